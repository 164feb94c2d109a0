// The recorder's clock: where the show's sound stands at each presented
// frame, and what SDL_GetTicks tells the show then. Pure arithmetic, so that
// it can be checked for every frame rate without a show.
#pragma once

#include <cstdint>

#include "music/audio_stream.h"
#include "visuals/step_clock.h"

namespace capture {

constexpr int64_t sound_rate = frames_per_second;
// One step of the tune is 11026 frames of the audio callback's sound and 250
// ms of the step clock, which lights the panels: the two clocks of the show
// count the same steps at slightly different lengths.
constexpr int64_t step_sound_frames = frames_per_step;
constexpr int64_t step_milliseconds = milliseconds_per_step;

// Frames of sound from the start to picture frame `frame`, which stands at
// frame / fps seconds. Rounded down: a sound frame belongs to the picture
// once it has begun.
constexpr int64_t sound_frames_at(int64_t frame, int64_t fps) {
  return frame * sound_rate / fps;
}

// The SDL_GetTicks reading the show is handed once `sound_frames` of its
// sound have been made, counted from the sound's start.
//
// Real milliseconds would put the picture ahead of the sound: the step clock
// turns to step s at s x 250 ms while the sound turns at s x 250.0227 ms, so
// a frame in between (every 15th at 60 frames a second lands exactly on a
// 250 ms mark) would light the panels of a step the tune does not sound yet,
// and the step clock would end the show at 24.000 s, 96 frames of sound
// before the callback meets the tune's end marker. Counted as the step clock
// counts them, 250 to a step of 11026 frames, the readings fall in the step
// the sound is in for every frame, and both ends of the show come together.
constexpr uint32_t ticks_at(int64_t sound_frames) {
  return static_cast<uint32_t>(sound_frames * step_milliseconds / step_sound_frames);
}

// The sound the recorder holds ahead of the picture: the show's tail
// (capture.cpp says why).
constexpr int64_t queued_sound_frames = tail_frames;

// The sound up to the end of the last whole step in `sound_frames`. The
// callback moves from step to step, and meets the tune's end marker, only
// at a step's end: when the show ends with its tune, the tune is this long.
constexpr int64_t whole_steps(int64_t sound_frames) {
  return sound_frames / step_sound_frames * step_sound_frames;
}

// The frame rates whose frames are closer together than a step, so that the
// sound made for one frame holds at most one step's end.
constexpr int64_t lowest_fps = 10;
constexpr int64_t highest_fps = 240;

}  // namespace capture
