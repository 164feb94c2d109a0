// Preloaded into the real show by the end-to-end runs (LD_PRELOAD, with
// SHOW_TRACE=FILE): hands the show wrappers that forward every call,
// unchanged, to the real libraries, and writes what the show did to FILE as
// it happens, so that a run is judged by the show's own clock and by what it
// really drew, whatever the machine's load.
//
// FILE gets one line per fact, each written at once (a run that dies keeps
// what it did up to then):
//   call NAME [RESULT]   each media call other than the clock, the event
//                        queue and the swap, in order (RESULT: SDL_OpenAudio)
//   callback T LEN       an audio callback for LEN bytes, written when it
//                        returns; T its first clock reading
//   ticks_after_open T   the first clock reading on the main thread after
//                        SDL_OpenAudio returned
//   event TYPE T         a key press (2) or quit request (12) handed to the
//                        show, with the clock when it was
//   frame T LR W S H     a swap: T the clock reading the frame's step was
//                        taken from (the one before the frame's own time),
//                        L and R 1 where the left (right) panel is lit at its
//                        outer edge in what was drawn, read back before the
//                        swap; W the wall clock (CLOCK_MONOTONIC) in us, S
//                        how long, in us since boot, some task on the machine
//                        has waited for a CPU (the kernel's pressure stall
//                        figure), or -1 where the kernel does not keep it; H
//                        how long the CPUs of this virtual machine, added up,
//                        have been taken away by its host (steal time), in
//                        us, or -1; I how long, in us since the start, the
//                        main thread has spent inside the libraries (and
//                        this tracer) in all: evidence of whether the
//                        machine, the libraries or the show's own code held
//                        a frame back
//   callbacks N          audio callbacks so far, at SDL_Quit
#include <fcntl.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "binding/graphics.h"
#include "binding/sdl_records.h"
#include "interpose/interpose.h"

namespace {
int trace = -1;

__attribute__((format(printf, 1, 2))) void note(const char* format, ...) {
  if (trace < 0) return;
  char line[256];
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  if (length > 0) {
    // O_APPEND: one write is one whole line, whichever thread writes it.
    const ssize_t written = write(trace, line, static_cast<size_t>(length));
    (void)written;
  }
}

__attribute__((constructor)) void open_trace() {
  const char* path = std::getenv("SHOW_TRACE");
  if (path != nullptr) trace = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

bool on_main_thread() {
  return syscall(SYS_gettid) == getpid();
}

long long wall_us() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1000000LL + now.tv_nsec / 1000;
}

// ---- Time inside the libraries -----------------------------------------------

// Main thread only.
long long library_us = 0;
thread_local const bool main_thread = on_main_thread();

// Counts the main thread's time from here to the end of the scope as spent
// inside the libraries.
class InLibraries {
 public:
  InLibraries() : entered_(main_thread ? wall_us() : 0) {}
  ~InLibraries() {
    if (main_thread) library_us += wall_us() - entered_;
  }
  InLibraries(const InLibraries&) = delete;
  InLibraries& operator=(const InLibraries&) = delete;

 private:
  long long entered_;
};

// A wrapper that only counts the time: for the OpenGL entry points.
#define GRAPHICS_ID(result, name, parameters) graphics_##name,
enum GraphicsEntry { GRAPHICS_ENTRY_POINTS(GRAPHICS_ID) graphics_entry_count };
#undef GRAPHICS_ID

template <GraphicsEntry entry, typename Function>
struct Counted;
template <GraphicsEntry entry, typename Result, typename... Arguments>
struct Counted<entry, Result (*)(Arguments...)> {
  static inline Result (*real)(Arguments...) = nullptr;
  static Result call(Arguments... arguments) {
    InLibraries inside;
    return real(arguments...);
  }
  static void* wrap(void* entry_point) {
    real = reinterpret_cast<Result (*)(Arguments...)>(entry_point);
    return reinterpret_cast<void*>(&call);
  }
};

// ---- The real entry points ---------------------------------------------

using GetTicks = uint32_t (*)();
using PollEvent = int (*)(SDL_Event*);
using Swap = void (*)();
using OpenAudio = int (*)(SDL_AudioSpec*, SDL_AudioSpec*);
using Plain = void (*)();
using PauseAudio = void (*)(int);
using Init = int (*)(uint32_t);
using SetVideoMode = void* (*)(int, int, int, uint32_t);
using VideoDriverName = char* (*)(char*, int);
using ReadPixels = void (*)(int, int, int, int, unsigned, unsigned, void*);

GetTicks real_GetTicks = nullptr;
PollEvent real_PollEvent = nullptr;
Swap real_Swap = nullptr;
OpenAudio real_OpenAudio = nullptr;
Plain real_Quit = nullptr;
PauseAudio real_PauseAudio = nullptr;
Init real_Init = nullptr;
SetVideoMode real_SetVideoMode = nullptr;
VideoDriverName real_VideoDriverName = nullptr;
ReadPixels real_ReadPixels = nullptr;
void* graphics_library = nullptr;

// ---- The clock ------------------------------------------------------------

thread_local bool in_callback = false;
thread_local bool callback_read_clock = false;
thread_local uint32_t callback_reading = 0;
std::atomic<int> callbacks{0};
bool audio_opened = false;
bool read_after_open = false;
// The main thread's two latest readings: the frame's own time is the later,
// its step the earlier.
uint32_t latest_reading = 0;
uint32_t reading_before = 0;

uint32_t traced_GetTicks() {
  InLibraries inside;
  const uint32_t now = real_GetTicks();
  if (in_callback) {
    if (!callback_read_clock) callback_reading = now;
    callback_read_clock = true;
  } else if (main_thread) {
    if (audio_opened && !read_after_open) {
      read_after_open = true;
      note("ticks_after_open %u\n", now);
    }
    reading_before = latest_reading;
    latest_reading = now;
  }
  return now;
}

// ---- Sound ------------------------------------------------------------------

SDL_AudioCallback show_callback = nullptr;

void traced_callback(void* userdata, uint8_t* stream, int len) {
  in_callback = true;
  callback_read_clock = false;
  callbacks.fetch_add(1, std::memory_order_relaxed);
  show_callback(userdata, stream, len);
  in_callback = false;
  if (callback_read_clock) note("callback %u %d\n", callback_reading, len);
}

int traced_SDL_OpenAudio(SDL_AudioSpec* requested, SDL_AudioSpec* granted) {
  InLibraries inside;
  show_callback = requested->callback;
  requested->callback = traced_callback;
  const int result = real_OpenAudio(requested, granted);
  requested->callback = show_callback;
  note("call SDL_OpenAudio %d\n", result);
  audio_opened = true;
  return result;
}

void traced_SDL_PauseAudio(int pause_on) {
  InLibraries inside;
  note("call SDL_PauseAudio\n");
  real_PauseAudio(pause_on);
}

// ---- Start and end ------------------------------------------------------------

int traced_SDL_Init(uint32_t flags) {
  InLibraries inside;
  note("call SDL_Init\n");
  return real_Init(flags);
}

void* traced_SDL_SetVideoMode(int width, int height, int depth, uint32_t flags) {
  InLibraries inside;
  note("call SDL_SetVideoMode\n");
  return real_SetVideoMode(width, height, depth, flags);
}

char* traced_SDL_VideoDriverName(char* name, int length) {
  InLibraries inside;
  note("call SDL_VideoDriverName\n");
  return real_VideoDriverName(name, length);
}

void traced_SDL_Quit() {
  InLibraries inside;
  note("callbacks %d\ncall SDL_Quit\n", callbacks.load());
  real_Quit();
}

// ---- Events and frames ------------------------------------------------------------

int traced_SDL_PollEvent(SDL_Event* event) {
  InLibraries inside;
  const int result = real_PollEvent(event);
  if (result != 0 && (event->type == SDL_KEYDOWN || event->type == SDL_QUIT)) {
    note("event %d %u\n", event->type, real_GetTicks());
  }
  return result;
}

constexpr int width = 640;
constexpr int height = 480;
constexpr unsigned GL_RGBA = 0x1908;
constexpr unsigned GL_UNSIGNED_BYTE = 0x1401;

// Only a lit panel puts these colours at the display's outer edges: the
// triangles always have full blue and at least as much green as red.
bool near_yellow(const uint8_t* pixel) {
  return pixel[0] >= 200 && pixel[1] >= 200 && pixel[2] <= 60;
}

bool near_magenta(const uint8_t* pixel) {
  return pixel[0] >= 200 && pixel[1] <= 60 && pixel[2] >= 200;
}

bool column_has(int x, bool (*colour)(const uint8_t*)) {
  static uint8_t column[height * 4];
  real_ReadPixels(x, 0, 1, height, GL_RGBA, GL_UNSIGNED_BYTE, column);
  for (int y = 0; y < height; ++y) {
    if (colour(column + 4 * y)) return true;
  }
  return false;
}

// The first line or so of a file of the kernel's, as text; false where the
// kernel does not keep it.
bool read_kernel_figures(const char* path, char (&text)[256]) {
  const int file = open(path, O_RDONLY | O_CLOEXEC);
  if (file < 0) return false;
  const ssize_t length = read(file, text, sizeof text - 1);
  close(file);
  if (length <= 0) return false;
  text[length] = '\0';
  return true;
}

// The "some" line's total of /proc/pressure/cpu: time in which at least one
// runnable task had no CPU.
long long cpu_stall_us() {
  char text[256];
  if (!read_kernel_figures("/proc/pressure/cpu", text)) return -1;
  const char* total = std::strstr(text, "total=");
  return total != nullptr ? std::atoll(total + 6) : -1;
}

// The "cpu" line of /proc/stat: its eighth figure is steal, in clock ticks.
long long steal_us() {
  char text[256];
  if (!read_kernel_figures("/proc/stat", text)) return -1;
  unsigned long long figures[8];
  if (std::sscanf(text, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &figures[0], &figures[1],
                  &figures[2], &figures[3], &figures[4], &figures[5], &figures[6],
                  &figures[7]) != 8) {
    return -1;
  }
  return static_cast<long long>(figures[7]) * 1000000 / sysconf(_SC_CLK_TCK);
}

void traced_SDL_GL_SwapBuffers() {
  InLibraries inside;
  if (real_ReadPixels == nullptr && graphics_library != nullptr) {
    real_ReadPixels = reinterpret_cast<ReadPixels>(real_dlsym(graphics_library, "glReadPixels"));
  }
  int left = -1;
  int right = -1;
  if (real_ReadPixels != nullptr) {
    left = column_has(5, near_yellow);
    right = column_has(width - 6, near_magenta);
  }
  note("frame %u %d%d %lld %lld %lld %lld\n", reading_before, left, right, wall_us(),
       cpu_stall_us(), steal_us(), library_us);
  real_Swap();
}

template <typename Function>
void* wrap(Function& real, void* entry, Function wrapper) {
  real = reinterpret_cast<Function>(entry);
  return reinterpret_cast<void*>(wrapper);
}
}  // namespace

void show_opened(const char* name, void* library) {
  if (std::strncmp(name, "libGL.", 6) == 0) graphics_library = library;
}

void* show_entry_point(const char* name, void* real) {
  struct Wrapper {
    const char* name;
    void* (*wrap)(void*);
  };
  static const Wrapper wrappers[] = {
      {"SDL_GetTicks", [](void* e) { return wrap(real_GetTicks, e, traced_GetTicks); }},
      {"SDL_PollEvent", [](void* e) { return wrap(real_PollEvent, e, traced_SDL_PollEvent); }},
      {"SDL_GL_SwapBuffers", [](void* e) { return wrap(real_Swap, e, traced_SDL_GL_SwapBuffers); }},
      {"SDL_OpenAudio", [](void* e) { return wrap(real_OpenAudio, e, traced_SDL_OpenAudio); }},
      {"SDL_PauseAudio", [](void* e) { return wrap(real_PauseAudio, e, traced_SDL_PauseAudio); }},
      {"SDL_Quit", [](void* e) { return wrap(real_Quit, e, traced_SDL_Quit); }},
      {"SDL_Init", [](void* e) { return wrap(real_Init, e, traced_SDL_Init); }},
      {"SDL_SetVideoMode",
       [](void* e) { return wrap(real_SetVideoMode, e, traced_SDL_SetVideoMode); }},
      {"SDL_VideoDriverName",
       [](void* e) { return wrap(real_VideoDriverName, e, traced_SDL_VideoDriverName); }},
  };
  for (const Wrapper& wrapper : wrappers) {
    if (std::strcmp(name, wrapper.name) == 0) return wrapper.wrap(real);
  }
#define COUNTED(result, entry_name, parameters)                              \
  if (std::strcmp(name, #entry_name) == 0) {                                 \
    return Counted<graphics_##entry_name, result(*) parameters>::wrap(real); \
  }
  GRAPHICS_ENTRY_POINTS(COUNTED)
#undef COUNTED
  return real;
}
