// A media library whose SDL_SetVideoMode never returns: it opens the real
// display and then waits for ever, as the SDL2-based build does when it
// waits for a window to be mapped that a window manager still starting
// never maps. Every other entry point goes to a real SDL 1.2 build (see
// real_library.h). The show must give up on the display by itself.
#include <unistd.h>

#include <cstdint>

#include "call_trace.h"
#include "matches_media_table.h"
#include "real_library.h"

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
  forward(width, height, depth, flags);
  for (;;) pause();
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
  static const auto forward = real<int (*)(SDL_AudioSpec*, SDL_AudioSpec*)>("SDL_OpenAudio");
  return forward(requested, granted);
}

void SDL_PauseAudio(int pause_on) {
  static const auto forward = real<void (*)(int)>("SDL_PauseAudio");
  forward(pause_on);
}

uint32_t SDL_GetTicks() {
  static const auto forward = real<uint32_t (*)()>("SDL_GetTicks");
  return forward();
}

const char* SDL_GetError() {
  static const auto forward = real<const char* (*)()>("SDL_GetError");
  return forward();
}

char* SDL_VideoDriverName(char* name, int length) {
  static const auto forward = real<char* (*)(char*, int)>("SDL_VideoDriverName");
  return forward(name, length);
}
}

MEDIA_ENTRY_POINTS(STANDIN_MATCHES_ENTRY_POINT)
