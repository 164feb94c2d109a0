#include "music/sequencer.h"

#include <algorithm>

#include "music/audio_stream.h"
#include "music/score.h"
#include "music/voice.h"

uint32_t step_frames = 0;

int write_tune_frames(uint8_t* stream, int frames) {
  for (int frame = 0; frame < frames;) {
    // Up to the end of the buffer or of the step, whichever comes first: both
    // samples of a frame belong to the step current before it is counted.
    const int run = std::min(frames - frame, std::max(1, static_cast<int>(frames_per_step) -
                                                             static_cast<int>(step_frames)));
    play_frames(stream + frame * bytes_per_frame, run);
    frame += run;
    step_frames += static_cast<uint32_t>(run);
    if (step_frames >= frames_per_step) {
      ++step_index;
      if (left_track[step_index] == end_marker) return frame;
      left_voice.retune();
      right_voice.retune();
      step_frames = 0;
    }
  }
  return frames;
}
