// Preloaded into the real show (LD_PRELOAD, SHOW_TRACE=FILE): hands the
// show's own look-ups of its SDL and OpenGL entry points wrappers that
// forward every call, unchanged, to the real library, and writes what the
// show did to FILE. The show is neither changed nor told; calls the
// libraries make themselves pass straight through. harness/tracefile.py
// reads FILE.
//
// Two modes, one line format:
//   judging (the end-to-end runs): each line written at once, with one write
//     (a run that dies keeps what it did up to then); every frame read back.
//   timing (the benchmarks, SHOW_TRACE_TIMING=1): lines kept in memory and
//     written at moments that time nothing (the first swap after the sound
//     started, and SDL_Quit), so that writing them costs none of the
//     intervals measured; the clock is not followed and nothing is read back.
//
// Times are CLOCK_MONOTONIC nanoseconds; CLOCK is a reading of the show's
// own clock (SDL_GetTicks, ms); -1 is a figure the mode does not take.
//   main NS                   the show's main is entered (timing)
//   open NAME ENTER EXIT      the show's dlopen of NAME
//   call NAME ENTER EXIT R    a call into the libraries, in order, R its
//                             result (SDL_OpenAudio's, else 0). Judging:
//                             SDL_Init, SDL_SetVideoMode, SDL_VideoDriverName,
//                             SDL_OpenAudio, SDL_PauseAudio and SDL_Quit.
//                             Timing: every call until the first buffer swap
//                             after SDL_OpenAudio has returned, and SDL_Quit
//   callback CLOCK LEN ENTER EXIT  an audio callback for LEN bytes, CLOCK
//                             its first clock reading. Judging: each that
//                             read the clock; timing: the first
//   ticks_after_open CLOCK    the first clock reading on the main thread
//                             after SDL_OpenAudio returned (judging)
//   event TYPE CLOCK NS       a key press (2) or quit request (12) handed to
//                             the show
//   frame CLOCK LR WALL SWAPPED STALL STEAL LIBRARY
//                             a buffer swap: CLOCK the reading the frame's
//                             step was taken from (the one before the frame's
//                             own time; judging); L and R 1 where the left
//                             (right) panel is lit (judging: at the outer
//                             edge of what was drawn, read back before the
//                             swap; timing: a quad drawn left (right) of the
//                             centre since the frame's clear); WALL just before
//                             the real swap (judging, whose line is written
//                             then); SWAPPED its return (timing). Judging
//                             also: STALL how long, in us since boot, some
//                             task on the machine has waited for a CPU (the
//                             kernel's pressure stall figure); STEAL how long
//                             the CPUs of this virtual machine, added up, have
//                             been taken away by its host, in us; LIBRARY the
//                             main thread's time inside the libraries (and
//                             this tracer) so far, in ns: evidence of whether
//                             the machine, the libraries or the show's own
//                             code held a frame back
#include <dlfcn.h>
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
#include <type_traits>

#include "binding/graphics.h"
#include "binding/media.h"
#include "binding/sdl_records.h"
#include "interpose/interpose.h"

namespace {
int64_t now_ns() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// ---- The trace file ---------------------------------------------------------

const char* trace_path = nullptr;
bool timing = false;
int trace = -1;

__attribute__((constructor)) void open_trace() {
  trace_path = std::getenv("SHOW_TRACE");
  if (trace_path == nullptr) return;
  timing = std::getenv("SHOW_TRACE_TIMING") != nullptr;
  // O_APPEND: one write is one whole line, whichever thread writes it.
  if (!timing) trace = open(trace_path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
}

__attribute__((format(printf, 1, 2))) void note(const char* format, ...) {
  if (trace < 0) return;
  char line[256];
  va_list arguments;
  va_start(arguments, format);
  const int length = std::vsnprintf(line, sizeof line, format, arguments);
  va_end(arguments);
  if (length > 0) {
    const ssize_t written = write(trace, line, static_cast<size_t>(length));
    (void)written;
  }
}

// Timing: what is kept until a moment that times nothing.
struct Call {
  const char* kind;
  const char* name;
  int64_t enter;
  int64_t exit;
  long long result;
};
constexpr int most_startup_calls = 4096;
Call startup_calls[most_startup_calls];
int startup_call_count = 0;
std::atomic<bool> starting{true};

struct Frame {
  int64_t swapped;
  int64_t panels;
};
constexpr int most_frames = 1 << 20;
Frame frames[most_frames];
int frame_count = 0;

struct Event {
  int type;
  long long clock;
  int64_t seen;
};
constexpr int most_events = 16;
Event events[most_events];
int event_count = 0;

// A call or an open: written at once when judging, kept while the show
// starts when timing.
void note_call(const char* kind, const char* name, int64_t enter, int64_t exit,
               long long result = 0) {
  if (!timing) {
    if (std::strcmp(kind, "call") == 0) {
      note("call %s %lld %lld %lld\n", name, static_cast<long long>(enter),
           static_cast<long long>(exit), result);
    } else {
      note("%s %s %lld %lld\n", kind, name, static_cast<long long>(enter),
           static_cast<long long>(exit));
    }
    return;
  }
  if (!starting.load(std::memory_order_relaxed) || startup_call_count == most_startup_calls) return;
  startup_calls[startup_call_count++] = {kind, name, enter, exit, result};
}

// ---- Time inside the libraries, on the main thread ------------------------------

bool on_main_thread() {
  return syscall(SYS_gettid) == getpid();
}

thread_local const bool main_thread = on_main_thread();
int64_t library_ns = 0;

// Counts the main thread's time from here to the end of the scope as spent
// inside the libraries.
class InLibraries {
 public:
  InLibraries() : entered_(now_ns()) {}
  ~InLibraries() {
    if (main_thread) library_ns += now_ns() - entered_;
  }
  int64_t entered() const { return entered_; }
  InLibraries(const InLibraries&) = delete;
  InLibraries& operator=(const InLibraries&) = delete;

 private:
  int64_t entered_;
};

// ---- The show's entry points ------------------------------------------------

#define ENTRY_ID(result, name, parameters) entry_##name,
enum Entry { MEDIA_ENTRY_POINTS(ENTRY_ID) GRAPHICS_ENTRY_POINTS(ENTRY_ID) entry_count };
#undef ENTRY_ID

#define ENTRY_NAME(result, name, parameters) #name,
const char* const entry_names[entry_count] = {MEDIA_ENTRY_POINTS(ENTRY_NAME)
                                                  GRAPHICS_ENTRY_POINTS(ENTRY_NAME)};
#undef ENTRY_NAME

void* real_entries[entry_count];

template <Entry entry, typename Function>
Function real() {
  return reinterpret_cast<Function>(real_entries[entry]);
}

#define REAL(name) real<entry_##name, decltype(media::name)>()

// Forwards a call and counts its time; notes it always (`noted`), or else
// only while the show starts when timing.
template <Entry entry, bool noted, typename Function>
struct Forward;
template <Entry entry, bool noted, typename Result, typename... Arguments>
struct Forward<entry, noted, Result (*)(Arguments...)> {
  static Result call(Arguments... arguments) {
    InLibraries inside;
    if constexpr (std::is_void_v<Result>) {
      real<entry, Result (*)(Arguments...)>()(arguments...);
      if (noted || timing) note_call("call", entry_names[entry], inside.entered(), now_ns());
    } else {
      const Result result = real<entry, Result (*)(Arguments...)>()(arguments...);
      if (noted || timing) note_call("call", entry_names[entry], inside.entered(), now_ns());
      return result;
    }
  }
};

template <Entry entry, bool noted = false, typename Function>
void* forward(Function) {
  return reinterpret_cast<void*>(&Forward<entry, noted, Function>::call);
}

// ---- The clock (judging) ------------------------------------------------------

thread_local bool in_callback = false;
thread_local bool callback_read_clock = false;
thread_local uint32_t callback_reading = 0;
bool audio_opened = false;  // main thread only
bool read_after_open = false;
// The main thread's two latest readings: the frame's own time is the later,
// its step the earlier.
uint32_t latest_reading = 0;
uint32_t reading_before = 0;

uint32_t traced_SDL_GetTicks() {
  InLibraries inside;
  const uint32_t now = REAL(SDL_GetTicks)();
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
// Timing: the first callback.
std::atomic<int64_t> first_callback_enter{0};
std::atomic<int64_t> first_callback_exit{0};
int first_callback_length = 0;

void traced_callback(void* userdata, uint8_t* stream, int len) {
  const int64_t enter = now_ns();
  in_callback = true;
  callback_read_clock = false;
  show_callback(userdata, stream, len);
  in_callback = false;
  if (!timing) {
    if (callback_read_clock) {
      note("callback %u %d %lld %lld\n", callback_reading, len, static_cast<long long>(enter),
           static_cast<long long>(now_ns()));
    }
  } else if (first_callback_enter.load(std::memory_order_relaxed) == 0) {
    first_callback_length = len;
    first_callback_exit.store(now_ns());
    first_callback_enter.store(enter);
  }
}

int traced_SDL_OpenAudio(SDL_AudioSpec* requested, SDL_AudioSpec* granted) {
  InLibraries inside;
  show_callback = requested->callback;
  requested->callback = traced_callback;
  const int result = REAL(SDL_OpenAudio)(requested, granted);
  requested->callback = show_callback;
  note_call("call", "SDL_OpenAudio", inside.entered(), now_ns(), result);
  audio_opened = true;
  return result;
}

// ---- Frames --------------------------------------------------------------------

constexpr int width = 640;
constexpr int height = 480;
constexpr unsigned GL_RGBA = 0x1908;
constexpr unsigned GL_UNSIGNED_BYTE = 0x1401;
constexpr unsigned GL_QUADS = 7;
using ReadPixels = void (*)(int, int, int, int, unsigned, unsigned, void*);
ReadPixels real_ReadPixels = nullptr;
void* graphics_library = nullptr;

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
  unsigned long long steal = 0;
  if (std::sscanf(text, "cpu %*s %*s %*s %*s %*s %*s %*s %llu", &steal) != 1) return -1;
  return static_cast<long long>(steal) * 1000000 / sysconf(_SC_CLK_TCK);
}

// Timing: the panels drawn since the frame's clear (the show warms them up
// unseen before a clear). A quad drawn after a translation to the left is
// the left panel.
int panels_drawn = 0;
float last_translation_x = 0;

void traced_glTranslatef(float x, float y, float z) {
  Forward<entry_glTranslatef, false, decltype(gl::glTranslatef)>::call(x, y, z);
  last_translation_x = x;
}

void traced_glClear(unsigned mask) {
  Forward<entry_glClear, false, decltype(gl::glClear)>::call(mask);
  panels_drawn = 0;
}

void traced_glBegin(unsigned mode) {
  Forward<entry_glBegin, false, decltype(gl::glBegin)>::call(mode);
  if (mode == GL_QUADS) panels_drawn |= last_translation_x < 0 ? 1 : 2;
}

void write_startup();

void traced_SDL_GL_SwapBuffers() {
  InLibraries inside;
  if (timing) {
    REAL(SDL_GL_SwapBuffers)();
    const int64_t swapped = now_ns();
    if (frame_count < most_frames) frames[frame_count++] = {swapped, panels_drawn};
    panels_drawn = 0;
    note_call("call", "SDL_GL_SwapBuffers", inside.entered(), swapped);
    if (starting.load(std::memory_order_relaxed) && audio_opened) {
      starting.store(false);
      write_startup();
    }
    return;
  }
  if (real_ReadPixels == nullptr && graphics_library != nullptr) {
    real_ReadPixels = reinterpret_cast<ReadPixels>(real_dlsym(graphics_library, "glReadPixels"));
  }
  int left = -1;
  int right = -1;
  if (real_ReadPixels != nullptr) {
    left = column_has(5, near_yellow);
    right = column_has(width - 6, near_magenta);
  }
  note("frame %u %d%d %lld -1 %lld %lld %lld\n", reading_before, left, right,
       static_cast<long long>(now_ns()), cpu_stall_us(), steal_us(),
       static_cast<long long>(library_ns));
  REAL(SDL_GL_SwapBuffers)();
}

// ---- Events, start and end ---------------------------------------------------

int traced_SDL_PollEvent(SDL_Event* event) {
  InLibraries inside;
  const int result = REAL(SDL_PollEvent)(event);
  if (result != 0 && (event->type == SDL_KEYDOWN || event->type == SDL_QUIT)) {
    const uint32_t clock = REAL(SDL_GetTicks)();
    if (!timing) {
      note("event %d %u %lld\n", event->type, clock, static_cast<long long>(now_ns()));
    } else if (event_count < most_events) {
      events[event_count++] = {event->type, clock, now_ns()};
    }
  }
  if (timing) note_call("call", "SDL_PollEvent", inside.entered(), now_ns());
  return result;
}

using Main = int (*)(int, char**, char**);
int64_t main_entered = 0;

// Writes what timing kept, with stdio: nothing is timed meanwhile.
FILE* open_for_writing() {
  return trace_path == nullptr ? nullptr : std::fopen(trace_path, "a");
}

void write_startup() {
  FILE* out = open_for_writing();
  if (out == nullptr) return;
  std::fprintf(out, "main %lld\n", static_cast<long long>(main_entered));
  if (first_callback_enter.load() != 0) {
    std::fprintf(out, "callback -1 %d %lld %lld\n", first_callback_length,
                 static_cast<long long>(first_callback_enter.load()),
                 static_cast<long long>(first_callback_exit.load()));
  }
  // The call of the swap that ends the start is the last line.
  for (int i = 0; i < startup_call_count; ++i) {
    const Call& call = startup_calls[i];
    std::fprintf(out, "%s %s %lld %lld", call.kind, call.name, static_cast<long long>(call.enter),
                 static_cast<long long>(call.exit));
    if (std::strcmp(call.kind, "call") == 0) std::fprintf(out, " %lld", call.result);
    std::fputc('\n', out);
  }
  std::fclose(out);
}

void write_ending(int64_t quit_enter, int64_t quit_exit) {
  FILE* out = open_for_writing();
  if (out == nullptr) return;
  for (int i = 0; i < event_count; ++i) {
    std::fprintf(out, "event %d %lld %lld\n", events[i].type, events[i].clock,
                 static_cast<long long>(events[i].seen));
  }
  // By hand, in blocks: the process's end is timed, and this is all that
  // stands between it and SDL_Quit's return.
  char block[1 << 16];
  size_t used = 0;
  for (int i = 0; i < frame_count; ++i) {
    if (used > sizeof block - 64) {
      std::fwrite(block, 1, used, out);
      used = 0;
    }
    char* line = block + used;
    std::memcpy(line, "frame -1 ", 9);
    line[9] = static_cast<char>('0' + (frames[i].panels & 1));
    line[10] = static_cast<char>('0' + (frames[i].panels >> 1));
    std::memcpy(line + 11, " -1 ", 4);
    char digits[24];
    int count = 0;
    for (int64_t left = frames[i].swapped; left > 0 || count == 0; left /= 10) {
      digits[count++] = static_cast<char>('0' + left % 10);
    }
    char* at = line + 15;
    while (count > 0) *at++ = digits[--count];
    std::memcpy(at, " -1 -1 -1\n", 10);
    used = static_cast<size_t>(at + 10 - block);
  }
  std::fwrite(block, 1, used, out);
  std::fprintf(out, "call SDL_Quit %lld %lld 0\n", static_cast<long long>(quit_enter),
               static_cast<long long>(quit_exit));
  std::fclose(out);
}

void traced_SDL_Quit() {
  InLibraries inside;
  REAL(SDL_Quit)();
  const int64_t quit_exit = now_ns();
  if (timing) {
    write_ending(inside.entered(), quit_exit);
  } else {
    note_call("call", "SDL_Quit", inside.entered(), quit_exit);
  }
}

// The wrapper the show is handed for an entry point, or null to hand it the
// real one.
void* wrapper_for(Entry entry) {
  switch (entry) {
    case entry_SDL_GetTicks:
      // Called thousands of times while the show waits for the first
      // buffer: followed only when judging.
      return timing ? nullptr : reinterpret_cast<void*>(traced_SDL_GetTicks);
    case entry_SDL_OpenAudio:
      return reinterpret_cast<void*>(traced_SDL_OpenAudio);
    case entry_SDL_PauseAudio:
      return forward<entry_SDL_PauseAudio, true>(media::SDL_PauseAudio);
    case entry_SDL_GL_SwapBuffers:
      return reinterpret_cast<void*>(traced_SDL_GL_SwapBuffers);
    case entry_SDL_PollEvent:
      return reinterpret_cast<void*>(traced_SDL_PollEvent);
    case entry_SDL_Quit:
      return reinterpret_cast<void*>(traced_SDL_Quit);
    case entry_SDL_Init:
      return forward<entry_SDL_Init, true>(media::SDL_Init);
    case entry_SDL_SetVideoMode:
      return forward<entry_SDL_SetVideoMode, true>(media::SDL_SetVideoMode);
    case entry_SDL_VideoDriverName:
      return forward<entry_SDL_VideoDriverName, true>(media::SDL_VideoDriverName);
    case entry_glTranslatef:
      return reinterpret_cast<void*>(traced_glTranslatef);
    case entry_glBegin:
      return reinterpret_cast<void*>(traced_glBegin);
    case entry_glClear:
      return reinterpret_cast<void*>(traced_glClear);
    default:
      break;
  }
#define FORWARD(result, name, parameters) \
  case entry_##name:                      \
    return forward<entry_##name>(gl::name);
  switch (entry) {
    GRAPHICS_ENTRY_POINTS(FORWARD)
    default:
      return nullptr;
  }
#undef FORWARD
}

// ---- The show's look-ups and its main -------------------------------------------

using StartMain = int (*)(Main, int, char**, void (*)(), void (*)(), void (*)(), void*);

Main show_main = nullptr;
int64_t opening_enter = 0;

int traced_main(int argc, char** argv, char** environment) {
  main_entered = now_ns();
  return show_main(argc, argv, environment);
}
}  // namespace

void show_opening(const char*) {
  opening_enter = now_ns();
}

void show_opened(const char* name, void* library) {
  if (std::strncmp(name, "libGL.", 6) == 0) graphics_library = library;
  note_call("open", name, opening_enter, now_ns());
}

void* show_entry_point(const char* name, void* entry) {
  for (int i = 0; i < entry_count; ++i) {
    if (std::strcmp(name, entry_names[i]) != 0) continue;
    real_entries[i] = entry;
    if (void* wrapper = wrapper_for(static_cast<Entry>(i))) return wrapper;
  }
  return entry;
}

extern "C" int __libc_start_main(Main main, int argc, char** argv, void (*init)(), void (*fini)(),
                                 void (*rtld_fini)(), void* stack_end) {
  show_main = main;
  const auto start = reinterpret_cast<StartMain>(real_dlsym(RTLD_NEXT, "__libc_start_main"));
  return start(traced_main, argc, argv, init, fini, rtld_fini, stack_end);
}
