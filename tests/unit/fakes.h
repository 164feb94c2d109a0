// Fakes for the two entry-point tables: a recording graphics library, a
// scripted event queue, a settable clock and an audio device that the test
// drives by hand. install_fakes() also puts every piece of process-wide show
// state back to its start value, so each test starts from a fresh show.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "binding/sdl_records.h"

namespace fake {
// Every graphics call and every buffer swap, in order, as text such as
// "glRotatef(45,1,0,0)" or "SDL_GL_SwapBuffers()", while recording is on.
extern std::vector<std::string> calls;
extern bool recording;
// Event type bytes that SDL_PollEvent hands out, front first.
extern std::deque<uint8_t> events;
// What SDL_GetTicks returns; advanced by ticks_step after every call.
extern std::atomic<uint32_t> ticks;
extern uint32_t ticks_step;
extern int quit_count;
// What SDL_OpenAudio returns, and the request it received.
extern int open_audio_result;
extern SDL_AudioSpec requested;
extern bool granted_was_null;
// When true, SDL_PauseAudio(0) fills one buffer through the callback on the
// calling thread, as a device would.
extern bool fill_on_unpause;
// Buffer swaps recorded so far. Past most_swaps, more than any test that
// records draws, the swap fails the test and ends the show.
extern int swaps;
constexpr int most_swaps = 10000;
// The sound device's one thread, as the watchdog finds it when it looks:
// each look, this much further on. No thread at all unless device_thread_on.
struct DeviceThread {
  int64_t ran_ns_per_look;
  int64_t waited_ns_per_look;
  bool runnable;
};
extern bool device_thread_on;
extern DeviceThread device_thread;
extern int device_thread_looks;
}  // namespace fake

void install_fakes();

// Renders `frames` frames through the callback in buffers of `buffer_frames`,
// returning the interleaved samples written.
std::vector<int16_t> render(int frames, int buffer_frames);
