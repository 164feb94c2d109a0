// A media library whose sound device opens but never asks for sound, or,
// with STANDIN_CALLS_BEFORE_SILENCE=N, opens for real and asks N times, then
// stops asking (it plays silence of its own from then on). Every other entry
// point is handed on (forwards.cpp). The show must give up after its
// deadline and still shut the library down, which the trace (see
// call_trace.h) shows.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "binding/sdl_records.h"
#include "call_trace.h"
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

extern "C" int SDL_OpenAudio(SDL_AudioSpec* requested, SDL_AudioSpec* granted) {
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
