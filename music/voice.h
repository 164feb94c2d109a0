// A sine oscillator that plays one note track, one 16-bit sample per frame.
//
// While its track has a note the pitch slides steadily; during a rest the
// phase and the slide are frozen, so the voice holds its last sample. The
// fields are single precision; every intermediate result is formed in double
// precision and only what is stored is rounded, which makes each sample
// exact to the bit.
#pragma once

#include <cstdint>

struct Voice {
  float phase;      // radians, kept at or below a full turn
  float increment;  // phase advance per frame, radians
  const int8_t* track;

  // Attaches `note_track` and tunes to its first note, phase 0.
  void start(const int8_t* note_track);
  // Tunes to the note at step_index; a rest leaves the slid increment as is.
  void retune();
  // The left voice: slides down by 2e-6 radians per frame per frame.
  int16_t next_sample_falling();
  // The right voice: slides up by 1e-6 radians per frame per frame.
  int16_t next_sample_rising();

 private:
  int16_t next_sample(double slide);
};

extern Voice left_voice;
extern Voice right_voice;

// Plays `frames` frames of the current step on both voices into `stream` as
// interleaved 16-bit frames, left sample first: each frame exactly what
// left_voice.next_sample_falling() and right_voice.next_sample_rising()
// would give, only faster. The step must not move on meanwhile. Audio thread
// only.
void play_frames(uint8_t* stream, int frames);
