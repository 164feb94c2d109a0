// Preloaded into xdotool by bench/run (LD_PRELOAD=libkey_sent.so,
// SHOW_BENCH_KEY_TRACE=FILE): pushes each key press out to the X server the
// moment xdotool makes it and appends that moment to FILE ("sent NS", in
// CLOCK_MONOTONIC nanoseconds), so that the time from a key to the show's
// exit does not include xdotool's own start-up.
#include <dlfcn.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>

struct Display;

extern "C" int XTestFakeKeyEvent(Display* display, unsigned keycode, int is_press,
                                 unsigned long delay) {
  using FakeKey = int (*)(Display*, unsigned, int, unsigned long);
  using Flush = int (*)(Display*);
  static const auto fake_key = reinterpret_cast<FakeKey>(dlsym(RTLD_NEXT, "XTestFakeKeyEvent"));
  static const auto flush = reinterpret_cast<Flush>(dlsym(RTLD_DEFAULT, "XFlush"));
  const int result = fake_key(display, keycode, is_press, delay);
  if (is_press == 0) return result;
  flush(display);
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  if (const char* path = std::getenv("SHOW_BENCH_KEY_TRACE")) {
    if (FILE* trace = std::fopen(path, "a")) {
      std::fprintf(trace, "sent %lld\n",
                   static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec);
      std::fclose(trace);
    }
  }
  return result;
}
