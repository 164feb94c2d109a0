// The only file of the web build that sees Emscripten's SDL records.
#include <SDL/SDL.h>

// After Emscripten's header, so that the compiler checks the declarations of
// this one against it.
#include "web/emscripten_sdl.h"

namespace emscripten_sdl {

int open_audio(const AudioFormat& wanted, AudioCallback callback, void* userdata,
               AudioFormat* granted) {
  SDL_AudioSpec request{};
  request.freq = wanted.frequency;
  request.format = wanted.format;
  request.channels = wanted.channels;
  request.samples = wanted.frames;
  request.callback = callback;
  request.userdata = userdata;
  SDL_AudioSpec obtained{};
  const int result = SDL_OpenAudio(&request, &obtained);
  if (granted != nullptr) {
    granted->frequency = obtained.freq;
    granted->format = obtained.format;
    granted->channels = obtained.channels;
    granted->frames = obtained.samples;
  }
  return result;
}

void* open_gl_display(int width, int height, int depth) {
  return SDL_SetVideoMode(width, height, depth, SDL_OPENGL);
}

Input next_input() {
  SDL_Event event;
  if (SDL_PollEvent(&event) == 0) return Input::none;
  if (event.type == SDL_KEYDOWN) return Input::key_down;
  if (event.type == SDL_QUIT) return Input::quit;
  return Input::other;
}

}  // namespace emscripten_sdl
