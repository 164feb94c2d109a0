// The tune played in-process, buffer by buffer, the way the audio device
// asks for it after start_audio, but with no device and a clock that stands
// still. Every size comes from the show's own constants, so the calls made
// here are the calls the show's device makes.
#pragma once

#include <cstdint>
#include <vector>

#include "music/audio_stream.h"
#include "music/score.h"

constexpr int tune_frames = steps_in_tune * static_cast<int>(frames_per_step);
constexpr int bytes_per_buffer = frames_per_buffer * bytes_per_frame;
// The calls that carry the tune: the last one meets the end marker.
constexpr int tune_calls = (tune_frames + frames_per_buffer - 1) / frames_per_buffer;

// Puts the show back where start_audio leaves it just before the first
// callback: pitch table built (once), both voices started, play position at
// the first frame, nothing handed to the device yet. SDL_GetTicks, the only
// library call the callback makes, answers from a counter.
void rewind_tune();

// Plays the tune_calls calls of the whole tune through audio_callback in
// buffers of frames_per_buffer and returns the interleaved S16LE bytes the
// callback wrote, the tune only (the silence after the end marker is left
// off).
std::vector<uint8_t> render_tune();

// Null when the callback has just played the whole tune in exactly
// tune_calls calls, its last call meeting the end marker; otherwise what
// went otherwise, for the instrument to fail with.
const char* tune_played_wrongly(int calls_made);
