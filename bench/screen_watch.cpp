// screen_watch OUTPUT
//
// Watches the X server named by DISPLAY, as any other client of it would, for
// windows appearing on and leaving the screen, and appends each to OUTPUT with
// the moment it was seen (CLOCK_MONOTONIC nanoseconds):
//   map NS WINDOW       a top-level window was mapped
//   unmap NS WINDOW     one was unmapped
//   destroy NS WINDOW   one was destroyed
// It prints "ready" on stdout once it is watching, and runs until it is
// killed. bench/run reads from it when the show gave the screen back after a
// key press: the first unmap or destroy after the key.
#include <X11/Xlib.h>
#include <time.h>

#include <cstdio>

namespace {
long long now_ns() {
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1000000000 + now.tv_nsec;
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: screen_watch OUTPUT\n");
    return 2;
  }
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) {
    std::fprintf(stderr, "screen_watch: cannot open the display\n");
    return 1;
  }
  FILE* out = std::fopen(argv[1], "a");
  if (out == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  XSelectInput(display, DefaultRootWindow(display), SubstructureNotifyMask);
  // Selected before anything is reported as ready.
  XSync(display, False);
  std::printf("ready\n");
  std::fflush(stdout);
  for (;;) {
    XEvent event;
    XNextEvent(display, &event);
    const long long seen = now_ns();
    const char* what = nullptr;
    Window window = 0;
    switch (event.type) {
      case MapNotify:
        what = "map";
        window = event.xmap.window;
        break;
      case UnmapNotify:
        what = "unmap";
        window = event.xunmap.window;
        break;
      case DestroyNotify:
        what = "destroy";
        window = event.xdestroywindow.window;
        break;
      default:
        break;
    }
    if (what == nullptr) continue;
    std::fprintf(out, "%s %lld %lu\n", what, seen, window);
    std::fflush(out);
  }
}
