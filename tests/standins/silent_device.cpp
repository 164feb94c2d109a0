// A media library whose sound device opens but never asks for sound, or,
// with STANDIN_CALLS_BEFORE_SILENCE=N, opens for real and asks N times, then
// stops asking (it plays silence of its own from then on). Every other entry
// point goes to a real SDL 1.2 build, opened by full path: STANDIN_REAL_SDL
// names it, the loader's own by default. The show must give up after its
// deadline and still shut the library down, which the trace (see
// call_trace.h) shows.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "call_trace.h"
#include "matches_media_table.h"
#include "real_library.h"

namespace {
SDL_AudioCallback show_callback = nullptr;
void* show_userdata = nullptr;
// Set before the device opens; the device's thread alone counts it down.
int calls_left = 0;

void stop_asking(void*, uint8_t* stream, int len) {
  if (calls_left > 0) {
    --calls_left;
    show_callback(show_userdata, stream, len);
    return;
  }
  if (len > 0) std::memset(stream, 0, static_cast<size_t>(len));
}
}  // namespace

extern "C" {
int SDL_Init(uint32_t flags) {
  trace_call("SDL_Init");
  static const auto forward = real<int (*)(uint32_t)>("SDL_Init");
  return forward(flags);
}

void SDL_Quit() {
  trace_call("SDL_Quit");
  static const auto forward = real<void (*)()>("SDL_Quit");
  forward();
}

void* SDL_SetVideoMode(int width, int height, int depth, uint32_t flags) {
  trace_call("SDL_SetVideoMode");
  static const auto forward = real<void* (*)(int, int, int, uint32_t)>("SDL_SetVideoMode");
  return forward(width, height, depth, flags);
}

int SDL_PollEvent(SDL_Event* event) {
  static const auto forward = real<int (*)(SDL_Event*)>("SDL_PollEvent");
  return forward(event);
}

void SDL_GL_SwapBuffers() {
  static const auto forward = real<void (*)()>("SDL_GL_SwapBuffers");
  forward();
}

int SDL_OpenAudio(SDL_AudioSpec* requested, SDL_AudioSpec* granted) {
  trace_call("SDL_OpenAudio");
  const char* calls = std::getenv("STANDIN_CALLS_BEFORE_SILENCE");
  // Claims success and opens nothing, so no callback will ever come.
  if (calls == nullptr) return 0;
  calls_left = std::atoi(calls);
  show_callback = requested->callback;
  show_userdata = requested->userdata;
  SDL_AudioSpec stopping = *requested;
  stopping.callback = stop_asking;
  stopping.userdata = nullptr;
  static const auto forward = real<int (*)(SDL_AudioSpec*, SDL_AudioSpec*)>("SDL_OpenAudio");
  return forward(&stopping, granted);
}

void SDL_PauseAudio(int pause_on) {
  trace_call("SDL_PauseAudio");
  static const auto forward = real<void (*)(int)>("SDL_PauseAudio");
  forward(pause_on);
}

uint32_t SDL_GetTicks() {
  static const auto forward = real<uint32_t (*)()>("SDL_GetTicks");
  return forward();
}

const char* SDL_GetError() {
  trace_call("SDL_GetError");
  static const auto forward = real<const char* (*)()>("SDL_GetError");
  return forward();
}

char* SDL_VideoDriverName(char* name, int length) {
  static const auto forward = real<char* (*)(char*, int)>("SDL_VideoDriverName");
  return forward(name, length);
}
}

MEDIA_ENTRY_POINTS(STANDIN_MATCHES_ENTRY_POINT)
