// A media library whose SDL_SetVideoMode never returns: it opens the real
// display and then waits for ever, as the SDL2-based build does when it
// waits for a window to be mapped that a window manager still starting
// never maps. Every other entry point is handed on (forwards.cpp). The show
// must give up on the display by itself.
#include <unistd.h>

#include <cstdint>

#include "call_trace.h"
#include "real_library.h"

extern "C" void* SDL_SetVideoMode(int width, int height, int depth, uint32_t flags) {
  trace_call("SDL_SetVideoMode");
  static const auto forward = real<void* (*)(int, int, int, uint32_t)>("SDL_SetVideoMode");
  forward(width, height, depth, flags);
  for (;;) pause();
}
