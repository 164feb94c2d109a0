// A media library that lacks one entry point the show binds: SDL_PollEvent.
// The show must notice while binding and give up before it calls anything,
// so every entry here records the call and aborts: a call is a fault.
#include <cstdint>
#include <cstdlib>

#include "call_trace.h"
#include "matches_media_table.h"

namespace {
[[noreturn]] void called(const char* name) {
  trace_call(name);
  std::abort();
}
}  // namespace

extern "C" {
int SDL_Init(uint32_t) {
  called("SDL_Init");
}
void SDL_Quit() {
  called("SDL_Quit");
}
void* SDL_SetVideoMode(int, int, int, uint32_t) {
  called("SDL_SetVideoMode");
}
// Declared for the check below, never defined: the library lacks it.
int SDL_PollEvent(SDL_Event*);
void SDL_GL_SwapBuffers() {
  called("SDL_GL_SwapBuffers");
}
int SDL_OpenAudio(SDL_AudioSpec*, SDL_AudioSpec*) {
  called("SDL_OpenAudio");
}
void SDL_PauseAudio(int) {
  called("SDL_PauseAudio");
}
uint32_t SDL_GetTicks() {
  called("SDL_GetTicks");
}
const char* SDL_GetError() {
  called("SDL_GetError");
}
char* SDL_VideoDriverName(char*, int) {
  called("SDL_VideoDriverName");
}
}

MEDIA_ENTRY_POINTS(STANDIN_MATCHES_ENTRY_POINT)
