// The show's SDL 1.2 records for the web build, found before the desktop
// header of the same name because the web build puts this folder first on
// its include path.
//
// The desktop header pins the records to the library's LP64 layout, which a
// 32-bit WebAssembly build cannot have. In the browser no library reads these
// records directly: the web binding copies their fields one by one into
// Emscripten's own records, so the show's code compiles unchanged against
// the same names and fields, and no layout has to match anything.
#pragma once

#include <cstdint>

using SDL_AudioCallback = void (*)(void* userdata, uint8_t* stream, int len);

struct SDL_AudioSpec {
  int freq;
  uint16_t format;
  uint8_t channels;
  uint8_t silence;
  uint16_t samples;
  uint16_t padding;
  uint32_t size;
  SDL_AudioCallback callback;
  void* userdata;
};

// Only the type byte is ever read; the web binding writes nothing else.
union SDL_Event {
  uint8_t type;
};

constexpr uint8_t SDL_KEYDOWN = 2;
constexpr uint8_t SDL_QUIT = 12;
constexpr uint32_t SDL_INIT_EVERYTHING = 0xFFFF;
constexpr uint32_t SDL_FULLSCREEN_OPENGL = 0x80000002;
constexpr uint16_t AUDIO_S16LSB = 0x8010;
