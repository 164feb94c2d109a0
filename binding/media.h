// The media entry-point table: every SDL 1.2 function the show calls, bound by
// name at run time from "libSDL-1.2.so.0". Callers write media::SDL_GetTicks().
#pragma once

#include <cstdint>

#include "binding/entry_points.h"
#include "binding/sdl_records.h"

// In look-up order. SDL_GetError and SDL_VideoDriverName serve only to tell a
// user why the show cannot run.
#define MEDIA_ENTRY_POINTS(ENTRY)                                                    \
  ENTRY(int, SDL_Init, (uint32_t flags))                                             \
  ENTRY(void, SDL_Quit, ())                                                          \
  ENTRY(void*, SDL_SetVideoMode, (int width, int height, int depth, uint32_t flags)) \
  ENTRY(int, SDL_PollEvent, (SDL_Event * event))                                     \
  ENTRY(void, SDL_GL_SwapBuffers, ())                                                \
  ENTRY(int, SDL_OpenAudio, (SDL_AudioSpec * requested, SDL_AudioSpec * granted))    \
  ENTRY(void, SDL_PauseAudio, (int pause_on))                                        \
  ENTRY(uint32_t, SDL_GetTicks, ())                                                  \
  ENTRY(const char*, SDL_GetError, ())                                               \
  ENTRY(char*, SDL_VideoDriverName, (char* name, int length))

namespace media {
MEDIA_ENTRY_POINTS(DECLARE_ENTRY_POINT)
extern void* library;
// Set just before SDL_Init runs: from then on the library must be shut down
// on every way out, or a desktop whose mode was switched stays switched.
extern bool initialised;
}  // namespace media

// Binds the table, initialises the library and opens the fullscreen OpenGL
// display. Every failure ends the process with a one-line message.
void open_media(int width, int height, int depth);

// How long opening the display may take before the show gives up on it:
// seconds in which the show could run. Time the show spent waiting for a
// processor on a busy machine moves the deadline on, up to
// display_deadline_cap_s in all.
constexpr unsigned display_deadline_s = 10;
constexpr unsigned display_deadline_cap_s = 60;

// When the deadline passes: how many seconds more to allow, given how long
// the show's main thread waited for a processor since the deadline was last
// set (negative: not known) and how many seconds have been allowed so far;
// 0 to give up.
unsigned display_deadline_extension(int64_t waited_ns, unsigned allowed_s);

// Opens the fullscreen OpenGL display through the bound table, once SDL_Init
// has run. A crash inside the library meanwhile, or a call that has not
// returned after display_deadline_s, ends the process with status 1 and a
// line that says so, rather than a bare segmentation fault or a hang. Once
// the display is open, losing it (the X server going away) ends the process
// the same way, from whichever thread meets the loss.
void open_display(int width, int height, int depth);
