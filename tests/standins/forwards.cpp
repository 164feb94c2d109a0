// Every media entry point the show binds, handed on unchanged to the real
// library (see real_library.h). Weak: a stand-in that breaks one of them
// defines its own, which the linker takes instead. The calls a test looks
// for are traced (see call_trace.h); the clock, the event queue and the swap
// are called too often to be worth a line.
#include <cstdint>

#include "call_trace.h"
#include "matches_media_table.h"
#include "real_library.h"

#define STANDIN_FORWARD extern "C" __attribute__((weak))

STANDIN_FORWARD int SDL_Init(uint32_t flags) {
  trace_call("SDL_Init");
  static const auto forward = real<int (*)(uint32_t)>("SDL_Init");
  return forward(flags);
}

STANDIN_FORWARD void SDL_Quit() {
  trace_call("SDL_Quit");
  static const auto forward = real<void (*)()>("SDL_Quit");
  forward();
}

STANDIN_FORWARD void* SDL_SetVideoMode(int width, int height, int depth, uint32_t flags) {
  trace_call("SDL_SetVideoMode");
  static const auto forward = real<void* (*)(int, int, int, uint32_t)>("SDL_SetVideoMode");
  return forward(width, height, depth, flags);
}

STANDIN_FORWARD int SDL_PollEvent(SDL_Event* event) {
  static const auto forward = real<int (*)(SDL_Event*)>("SDL_PollEvent");
  return forward(event);
}

STANDIN_FORWARD void SDL_GL_SwapBuffers() {
  static const auto forward = real<void (*)()>("SDL_GL_SwapBuffers");
  forward();
}

STANDIN_FORWARD int SDL_OpenAudio(SDL_AudioSpec* requested, SDL_AudioSpec* granted) {
  trace_call("SDL_OpenAudio");
  static const auto forward = real<int (*)(SDL_AudioSpec*, SDL_AudioSpec*)>("SDL_OpenAudio");
  return forward(requested, granted);
}

STANDIN_FORWARD void SDL_PauseAudio(int pause_on) {
  trace_call("SDL_PauseAudio");
  static const auto forward = real<void (*)(int)>("SDL_PauseAudio");
  forward(pause_on);
}

STANDIN_FORWARD uint32_t SDL_GetTicks() {
  static const auto forward = real<uint32_t (*)()>("SDL_GetTicks");
  return forward();
}

STANDIN_FORWARD const char* SDL_GetError() {
  trace_call("SDL_GetError");
  static const auto forward = real<const char* (*)()>("SDL_GetError");
  return forward();
}

STANDIN_FORWARD char* SDL_VideoDriverName(char* name, int length) {
  static const auto forward = real<char* (*)(char*, int)>("SDL_VideoDriverName");
  return forward(name, length);
}

MEDIA_ENTRY_POINTS(STANDIN_MATCHES_ENTRY_POINT)
