// Prints, for each of the 96 steps, the panels a frame of that step shows
// (bit 0 the left one, bit 1 the right one), read from the show's own score,
// so that the bench can tell which frame first shows a step.
#include <cstdio>

#include "music/score.h"

int main() {
  for (int step = 0; step < steps_in_tune; ++step) {
    std::printf("%d\n", (left_track[step] != 0 ? 1 : 0) | (right_track[step] != 0 ? 2 : 0));
  }
  return 0;
}
