// Proves that the LeakSanitizer suppressions of the sanitizer rows hide only
// memory the libraries keep, never ours: started like the show, on the real
// libraries, it loses memory on purpose from its own code, once on the main
// thread and once inside the audio callback on the library's own thread.
// The row that runs it wants LeakSanitizer to report both.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "binding/media.h"

namespace {
std::atomic<bool> called_back{false};

// Many blocks, each pointer dropped at once: a stale copy left on a stack
// could keep one block reachable, not all of them.
__attribute__((noinline)) void lose_memory(int blocks) {
  for (int i = 0; i < blocks; ++i) {
    void* block = std::malloc(64);
    std::memset(block, i, 64);
    asm volatile("" : : "r"(block) : "memory");
  }
}

// The barrier after each call keeps it from being a tail call, so that the
// report names the function that leaked.
__attribute__((noinline)) void leak_on_main_thread() {
  lose_memory(100);
  asm volatile("" ::: "memory");
}

__attribute__((noinline)) void leak_in_audio_callback(void*, uint8_t* stream, int len) {
  std::memset(stream, 0, static_cast<size_t>(len));
  if (!called_back.exchange(true)) lose_memory(100);
  asm volatile("" ::: "memory");
}
}  // namespace

int main() {
  open_media(640, 480, 32);
  leak_on_main_thread();
  SDL_AudioSpec requested{};
  requested.freq = 44100;
  requested.format = AUDIO_S16LSB;
  requested.channels = 2;
  requested.samples = 8192;
  requested.callback = leak_in_audio_callback;
  if (media::SDL_OpenAudio(&requested, nullptr) == 0) {
    media::SDL_PauseAudio(0);
    for (int waited = 0; !called_back && waited < 10000; ++waited) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  media::SDL_Quit();
  return called_back ? 0 : 2;
}
