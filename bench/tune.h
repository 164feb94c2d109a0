// The tune played in-process, buffer by buffer, the way the audio device
// asks for it after start_audio, but with no device and a clock that stands
// still.
#pragma once

#include <cstdint>
#include <vector>

constexpr int tune_frames = 1058496;  // 96 steps of 11026 frames
constexpr int bytes_per_buffer = 8192 * 4;

// Puts the show back where start_audio leaves it just before the first
// callback: pitch table built (once), both voices started, play position at
// the first frame. SDL_GetTicks, the only library call the callback makes,
// answers from a counter.
void rewind_tune();

// Plays the whole tune through audio_callback in 8192-frame buffers and
// returns the interleaved S16LE bytes the callback wrote, the tune only
// (the silence after the end marker is left off).
std::vector<uint8_t> render_tune();
