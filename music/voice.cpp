#include "music/voice.h"

#include <math.h>

#include <cstring>

#include "music/pitch_table.h"
#include "music/score.h"

namespace {
constexpr double radians_per_frame_per_hertz = 0.00014247585730565955;  // 2π / 44100
constexpr double full_turn = 6.283185307179586;
constexpr double amplitude = 16000.0;
constexpr double falling_slide = -2e-06;
constexpr double rising_slide = 1e-06;

float increment_for(int8_t note) {
  return static_cast<float>(pitch_table[note] * radians_per_frame_per_hertz);
}

bool sounds(const Voice& voice) {
  return voice.track[step_index] != 0;
}

// One frame of a sounding note: the pitch slides and the phase advances.
void slide_and_advance(Voice& voice, double slide) {
  voice.increment = static_cast<float>(voice.increment + slide);
  voice.phase = static_cast<float>(voice.phase + static_cast<double>(voice.increment));
  // A phase exactly on a full turn stays; anything beyond comes back.
  while (voice.phase > full_turn) voice.phase = static_cast<float>(voice.phase - full_turn);
}

// The product is formed in double and truncated toward zero, never rounded
// to single precision first.
int16_t sample_at(float phase) {
  return static_cast<int16_t>(static_cast<double>(sinf(phase)) * amplitude);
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
  return next_sample(falling_slide);
}

int16_t Voice::next_sample_rising() {
  return next_sample(rising_slide);
}

int16_t Voice::next_sample(double slide) {
  // During a rest phase and slide stay where they are.
  if (sounds(*this)) slide_and_advance(*this, slide);
  return sample_at(phase);
}

void play_frames(uint8_t* stream, int frames) {
  // Working copies that nothing else can see, so that they can stay in
  // registers: the voices themselves would be read back from memory after
  // every byte stored into the stream.
  Voice left = left_voice;
  Voice right = right_voice;
  // The step stays put, so each voice sounds or rests for the whole stretch;
  // a resting voice holds one sample, computed once.
  const bool left_sounds = sounds(left);
  const bool right_sounds = sounds(right);
  int16_t samples[2] = {left_sounds ? int16_t{0} : sample_at(left.phase),
                        right_sounds ? int16_t{0} : sample_at(right.phase)};
  for (int frame = 0; frame < frames; ++frame) {
    // Both phases before either sine: each slide is a chain of roundings,
    // frame after frame, that the processor can then work on alongside the
    // sines.
    if (left_sounds) slide_and_advance(left, falling_slide);
    if (right_sounds) slide_and_advance(right, rising_slide);
    if (left_sounds) samples[0] = sample_at(left.phase);
    if (right_sounds) samples[1] = sample_at(right.phase);
    std::memcpy(stream + static_cast<size_t>(frame) * sizeof samples, samples, sizeof samples);
  }
  left_voice = left;
  right_voice = right;
}
