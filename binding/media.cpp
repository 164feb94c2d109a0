// Binding SDL 1.2 and opening the display.
#include "binding/media.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "app/show.h"

namespace {
bool is_one_of(const char* driver, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (std::strcmp(driver, name) == 0) return true;
  }
  return false;
}

// Video drivers that show nothing to anyone. The SDL2-based build falls back
// to "offscreen" when it finds no display, and would play the show unseen.
bool draws_nowhere(const char* driver) {
  return is_one_of(driver, {"offscreen", "dummy"});
}

// The classic build's drivers for a console without X. It tries its X11
// driver first and starts one of these only when no X server answers, so
// finding one of them after a failure means there was no X display: none
// of them has OpenGL, which is all SDL's own reason then says.
bool is_console_driver(const char* driver) {
  return is_one_of(driver, {"caca", "aalib", "fbcon", "directfb", "svgalib", "ggi"});
}

// A crash inside the library is the library's fault, but the user sees only
// the show die: the handler names what was being done. Filled before the
// handler is armed, since the handler itself may only write and exit.
char crash_line[160];
size_t crash_line_length = 0;
constexpr int crash_signals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE};
struct sigaction handlers_before[sizeof crash_signals / sizeof crash_signals[0]];

extern "C" void report_crash(int) {
  // Not SDL_Quit: the library's state is what just broke. The X server
  // takes back whatever a dead client held.
  ssize_t written = write(STDERR_FILENO, crash_line, crash_line_length);
  static_cast<void>(written);
  _exit(1);
}

void arm_crash_report(const char* doing) {
  std::snprintf(crash_line, sizeof crash_line, "show: the media library crashed %s\n", doing);
  crash_line_length = std::strlen(crash_line);
  struct sigaction report = {};
  report.sa_handler = report_crash;
  sigemptyset(&report.sa_mask);
  for (size_t i = 0; i < sizeof crash_signals / sizeof crash_signals[0]; ++i) {
    sigaction(crash_signals[i], &report, &handlers_before[i]);
  }
}

// Puts back whatever was there: the classic build's own parachute, or a
// sanitizer's handler, which are right for the rest of the show.
void disarm_crash_report() {
  for (size_t i = 0; i < sizeof crash_signals / sizeof crash_signals[0]; ++i) {
    sigaction(crash_signals[i], &handlers_before[i], nullptr);
  }
}

// The SDL2-based build waits without a bound for its window to be mapped,
// which a window manager that is still starting may never do; the library
// then also turns SIGTERM and Ctrl+C into quit events that no one reads.
char hang_line[256];
size_t hang_line_length = 0;
struct sigaction alarm_handler_before;

// How long the show's main thread has waited for a processor since it
// started, in ns, or -1 where not known; only what a signal handler may
// call. Not the machine's pressure figure: on a machine running anything
// else at all some task is nearly always waiting, and a library that never
// returns would be waited for to the cap.
int64_t main_thread_wait_ns() {
  int file = open("/proc/self/schedstat", O_RDONLY | O_CLOEXEC);
  if (file < 0) return -1;
  char text[128];
  ssize_t length = read(file, text, sizeof text - 1);
  close(file);
  if (length <= 0) return -1;
  text[length] = '\0';
  // "RUN_NS WAIT_NS SLICES": the figure after the first space.
  const char* at = std::strchr(text, ' ');
  if (at == nullptr || at[1] < '0' || at[1] > '9') return -1;
  int64_t figure = 0;
  for (++at; *at >= '0' && *at <= '9'; ++at) figure = figure * 10 + (*at - '0');
  return figure;
}

int64_t wait_when_deadline_set_ns = -1;
unsigned deadline_allowed_s = 0;

extern "C" void report_hang(int) {
  // A machine too busy to run the show is not a library that does not
  // return. Moved on only on the main thread, which cannot be disarming the
  // deadline meanwhile: it is inside the call.
  if (syscall(SYS_gettid) == getpid()) {
    int64_t wait = main_thread_wait_ns();
    int64_t waited =
        wait < 0 || wait_when_deadline_set_ns < 0 ? -1 : wait - wait_when_deadline_set_ns;
    unsigned more = display_deadline_extension(waited, deadline_allowed_s);
    if (more > 0) {
      wait_when_deadline_set_ns = wait;
      deadline_allowed_s += more;
      alarm(more);
      return;
    }
  }
  // Not SDL_Quit: the library is stuck inside the very call.
  ssize_t written = write(STDERR_FILENO, hang_line, hang_line_length);
  static_cast<void>(written);
  _exit(1);
}

void arm_hang_report(const char* doing) {
  std::snprintf(hang_line, sizeof hang_line,
                "show: gave up %s after %u s (the media library did not return); start the show "
                "once the desktop is up\n",
                doing, display_deadline_s);
  hang_line_length = std::strlen(hang_line);
  struct sigaction report = {};
  report.sa_handler = report_hang;
  sigemptyset(&report.sa_mask);
  sigaction(SIGALRM, &report, &alarm_handler_before);
  wait_when_deadline_set_ns = main_thread_wait_ns();
  deadline_allowed_s = display_deadline_s;
  alarm(display_deadline_s);
}

void disarm_hang_report() {
  alarm(0);
  sigaction(SIGALRM, &alarm_handler_before, nullptr);
}

// Xlib's own answer to a lost X connection is exit(), on whichever thread
// met the loss: the exit handlers then unload the OpenGL driver while the
// library's threads and the driver's still run, and one of them may crash
// the show on its way out. The show leaves at once instead, running
// nothing; the X server has already let go of all it held.
constexpr char lost_display_line[] = "show: the display was lost (the X connection broke)\n";

extern "C" int report_lost_display(void* /*display*/) {
  ssize_t written = write(STDERR_FILENO, lost_display_line, sizeof lost_display_line - 1);
  static_cast<void>(written);
  _exit(1);
}

// Bound by name from the Xlib the media library has already loaded, once
// the display is open: the classic build sets a handler of its own while
// it starts, which chains to Xlib's. A display that is not X (Wayland)
// loaded no Xlib and needs nothing.
void leave_when_display_is_lost() {
  void* xlib = dlopen("libX11.so.6", RTLD_LAZY | RTLD_NOLOAD);
  if (xlib == nullptr) return;
  using IOErrorHandler = int (*)(void*);
  using SetIOErrorHandler = IOErrorHandler (*)(IOErrorHandler);
  auto set_handler = reinterpret_cast<SetIOErrorHandler>(dlsym(xlib, "XSetIOErrorHandler"));
  if (set_handler != nullptr) set_handler(report_lost_display);
}
}  // namespace

unsigned display_deadline_extension(int64_t waited_ns, unsigned allowed_s) {
  constexpr int64_t second_ns = 1000000000;
  // Less than a second's wait is what any machine costs: the library did
  // not return.
  if (waited_ns < second_ns || allowed_s >= display_deadline_cap_s) return 0;
  int64_t more = (waited_ns + second_ns - 1) / second_ns;
  int64_t room = display_deadline_cap_s - allowed_s;
  return static_cast<unsigned>(more < room ? more : room);
}

namespace media {
MEDIA_ENTRY_POINTS(DEFINE_ENTRY_POINT)
void* library = nullptr;
bool initialised = false;
}  // namespace media

void open_display(int width, int height, int depth) {
  using namespace media;
  char doing[96];
  std::snprintf(doing, sizeof doing, "while opening the %dx%d fullscreen OpenGL display", width,
                height);
  arm_crash_report(doing);
  arm_hang_report(doing);
  void* screen = SDL_SetVideoMode(width, height, depth, SDL_FULLSCREEN_OPENGL);
  disarm_hang_report();
  disarm_crash_report();

  char driver[32] = "";
  SDL_VideoDriverName(driver, sizeof driver);
  if (screen == nullptr && is_console_driver(driver)) {
    // DISPLAY is read only to explain a failure already met, never to choose.
    const char* display = std::getenv("DISPLAY");
    char why[96] = "no X display is set";
    if (display != nullptr && *display != '\0') {
      std::snprintf(why, sizeof why, "the X display %s did not answer", display);
    }
    fail_show(
        "cannot open a %dx%d fullscreen OpenGL display (%s, and SDL's %s console driver has no "
        "OpenGL); on Wayland, the SDL2-based build of SDL 1.2 (package libsdl1.2-compat) runs "
        "natively",
        width, height, why, driver);
  }
  if (screen == nullptr) {
    fail_show("cannot open a %dx%d fullscreen OpenGL display (%s)", width, height, SDL_GetError());
  }
  if (draws_nowhere(driver)) {
    fail_show(
        "cannot open a %dx%d fullscreen OpenGL display (no display found; only the %s video "
        "driver started)",
        width, height, driver);
  }
  leave_when_display_is_lost();
}

void open_media(int width, int height, int depth) {
  using namespace media;
  const char* library_name = "libSDL-1.2.so.0";
  library = open_library({library_name}, "install the package libsdl1.2debian or libsdl1.2-compat");
  MEDIA_ENTRY_POINTS(LOOK_UP_ENTRY_POINT)

  initialised = true;
  // Its result is not decisive: the SDL2-based build fails SDL_Init as a
  // whole when no audio back end starts, yet opens the display.
  SDL_Init(SDL_INIT_EVERYTHING);
  open_display(width, height, depth);
}
