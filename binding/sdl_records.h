// The two records the show exchanges with SDL 1.2, declared here so that the
// build needs no SDL development package. Their layout must match the
// library's binary layout on x86-64 and other LP64 targets exactly. The web
// build (32-bit WebAssembly) shares the names and fields but no layout: no
// library reads its records, since its binding copies their fields one by
// one into Emscripten's own.
#pragma once

#include <cstddef>
#include <cstdint>

// The library calls this on its own audio thread to fill `len` bytes.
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

// The show reads only the type byte, but SDL_PollEvent writes a whole
// event, so the record must be as large and as aligned as the library's
// biggest member, the user event.
union SDL_Event {
  uint8_t type;
  struct {
    uint8_t type;
    int code;
    void* data1;
    void* data2;
  } user;
};

#ifndef __EMSCRIPTEN__
static_assert(sizeof(void*) == 8, "the record layouts below are those of LP64 targets");
static_assert(offsetof(SDL_AudioSpec, freq) == 0);
static_assert(offsetof(SDL_AudioSpec, format) == 4);
static_assert(offsetof(SDL_AudioSpec, channels) == 6);
static_assert(offsetof(SDL_AudioSpec, silence) == 7);
static_assert(offsetof(SDL_AudioSpec, samples) == 8);
static_assert(offsetof(SDL_AudioSpec, size) == 12);
static_assert(offsetof(SDL_AudioSpec, callback) == 16);
static_assert(offsetof(SDL_AudioSpec, userdata) == 24);
static_assert(sizeof(SDL_AudioSpec) == 32);
static_assert(offsetof(SDL_Event, type) == 0);
static_assert(sizeof(SDL_Event) == 24 && alignof(SDL_Event) == 8);
#endif

constexpr uint8_t SDL_KEYDOWN = 2;
constexpr uint8_t SDL_QUIT = 12;
constexpr uint32_t SDL_INIT_EVERYTHING = 0xFFFF;
constexpr uint32_t SDL_FULLSCREEN_OPENGL = 0x80000002;
constexpr uint16_t AUDIO_S16LSB = 0x8010;
