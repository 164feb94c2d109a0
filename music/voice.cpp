#include "music/voice.h"

#include <math.h>

#include "music/pitch_table.h"
#include "music/score.h"

namespace {
constexpr double radians_per_frame_per_hertz = 0.00014247585730565955;  // 2π / 44100
constexpr double full_turn = 6.283185307179586;
constexpr double amplitude = 16000.0;

float increment_for(int8_t note) {
  return static_cast<float>(pitch_table[note] * radians_per_frame_per_hertz);
}
}  // namespace

Voice left_voice;
Voice right_voice;

void Voice::start(const int8_t* note_track) {
  track = note_track;
  phase = 0;
  increment = increment_for(track[0]);
}

void Voice::retune() {
  const int8_t note = track[step_index];
  if (note != 0) increment = increment_for(note);
}

int16_t Voice::next_sample_falling() {
  return next_sample(-2e-06);
}

int16_t Voice::next_sample_rising() {
  return next_sample(1e-06);
}

int16_t Voice::next_sample(double slide) {
  if (track[step_index] != 0) {
    increment = static_cast<float>(increment + slide);
    phase = static_cast<float>(phase + static_cast<double>(increment));
    // A phase exactly on a full turn stays; anything beyond comes back.
    while (phase > full_turn) phase = static_cast<float>(phase - full_turn);
  }
  // The product is formed in double and truncated toward zero, never
  // rounded to single precision first.
  return static_cast<int16_t>(static_cast<double>(sinf(phase)) * amplitude);
}
