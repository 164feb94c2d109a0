// The audio stream: plays the tune through the media library's audio device
// and is the show's master clock.
#pragma once

#include <atomic>
#include <cstdint>

constexpr int frames_per_buffer = 8192;
constexpr uint32_t frames_per_step = 11026;  // about 250.02 ms at 44100 Hz

// Frames produced since the play position last moved. Audio thread only.
extern uint32_t step_frames;
// Set once, when the first buffer has been filled (or at once when there is
// no sound device); it publishes audio_start_ticks with release ordering.
extern std::atomic<bool> audio_started;
extern uint32_t audio_start_ticks;

// Builds the pitch table, starts both voices and the device, and returns once
// the first buffer has been filled, so that audio_start_ticks is known. With
// no sound device the show goes on silent, timed from now; a device that
// never asks for sound ends the process with a message. Main thread only.
void start_audio();

// The fill callback, called by the media library on its audio thread.
//
// `stream` receives `len` bytes of interleaved signed 16-bit frames, left
// sample first: stream[2f] is the left channel, stream[2f + 1] the right.
// Whole frames only are computed; every byte not computed, including all of
// them once the tune has ended, is silence. The step moves on at the
// 11026th frame of each step; the frame that reaches the end marker ends the
// show. Takes no lock and allocates nothing.
void audio_callback(void* userdata, uint8_t* stream, int len);
