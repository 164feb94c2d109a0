// Emscripten's SDL 1.2 as the web binding reaches it.
//
// The web binding also sees the show's own SDL records, whose names clash
// with Emscripten's, so this header names none of Emscripten's records. The
// calls that take no record are declared here with the show's plain types;
// emscripten_sdl.cpp includes Emscripten's header beside these lines, so a
// declaration that disagreed with it would not compile. The calls that take
// records are reached through the functions below, which copy fields one by
// one.
#pragma once

#include <cstdint>

extern "C" {
int SDL_Init(uint32_t flags);
void SDL_GL_SwapBuffers(void);
void SDL_PauseAudio(int pause_on);
const char* SDL_GetError(void);
const char* SDL_VideoDriverName(char* name, int length);
}

namespace emscripten_sdl {

// What the show asks of the audio device, and what it is granted.
struct AudioFormat {
  int frequency;
  uint16_t format;
  uint8_t channels;
  uint16_t frames;  // per buffer
};

using AudioCallback = void (*)(void* userdata, uint8_t* stream, int length);

// SDL_OpenAudio. `granted` may be null.
int open_audio(const AudioFormat& wanted, AudioCallback callback, void* userdata,
               AudioFormat* granted);

// SDL_SetVideoMode with an OpenGL context on the page's canvas. A page
// cannot take the screen without a gesture of its own, so this is never
// fullscreen: the page scales the canvas to the window instead.
void* open_gl_display(int width, int height, int depth);

enum class Input { none, key_down, quit, other };

// SDL_PollEvent, reduced to what the show tells apart.
Input next_input();

}  // namespace emscripten_sdl
