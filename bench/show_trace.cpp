// Preloaded into the real show by bench/run (LD_PRELOAD=libshow_trace.so,
// SHOW_BENCH_TRACE=FILE). It hands the show's own look-ups of SDL and OpenGL
// entry points timing wrappers that forward every call, unchanged, to the
// real library, and writes what it saw to FILE. The show is neither changed
// nor told; calls made by the libraries themselves pass straight through.
//
// FILE gets, times in CLOCK_MONOTONIC nanoseconds:
//   main NS                     the show's main is entered
//   open NAME ENTER EXIT        the show's dlopen of NAME
//   call NAME ENTER EXIT        each call into the libraries until the
//                               first buffer swap after SDL_OpenAudio has
//                               returned (the show draws one frame before
//                               it starts the sound)
//   callback ENTER EXIT         the first audio callback
//   started                     that swap has returned (written then)
//   key NS                      SDL_PollEvent handed the show a key press
//   callbacks COUNT LAST        audio callbacks so far, when the last began
//   quit ENTER EXIT             SDL_Quit
// and FILE.frames one record per buffer swap, two little-endian int64: the
// moment the swap returned and the panels drawn in that frame (bit 0 the
// left one, bit 1 the right one).
#include <dlfcn.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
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
  timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// ---- The trace ------------------------------------------------------------

// Lines are kept in memory and written at moments that time nothing, so that
// writing them costs none of the intervals measured.
struct Call {
  const char* kind;
  const char* name;
  int64_t enter;
  int64_t exit;
};
constexpr int most_startup_calls = 4096;
Call startup_calls[most_startup_calls];
int startup_call_count = 0;
int64_t main_entered = 0;
std::atomic<bool> starting{true};
bool audio_asked = false;  // main thread only
std::atomic<int64_t> first_callback_enter{0};
std::atomic<int64_t> first_callback_exit{0};
std::atomic<int64_t> last_callback_enter{0};
std::atomic<int> callback_count{0};
int64_t key_seen = 0;

struct Frame {
  int64_t swapped;
  int64_t panels;
};
constexpr int most_frames = 1 << 20;
Frame frames[most_frames];
int frame_count = 0;
int64_t panels_this_frame = 0;
float last_translation_x = 0;

void note_startup(const char* kind, const char* name, int64_t enter) {
  if (!starting.load(std::memory_order_relaxed) || startup_call_count == most_startup_calls) return;
  startup_calls[startup_call_count++] = {kind, name, enter, now_ns()};
}

const char* trace_path() {
  return std::getenv("SHOW_BENCH_TRACE");
}

FILE* open_trace() {
  const char* path = trace_path();
  return path == nullptr ? nullptr : std::fopen(path, "a");
}

void write_startup() {
  FILE* trace = open_trace();
  if (trace == nullptr) return;
  std::fprintf(trace, "main %lld\n", static_cast<long long>(main_entered));
  for (int i = 0; i < startup_call_count; ++i) {
    const Call& call = startup_calls[i];
    std::fprintf(trace, "%s %s %lld %lld\n", call.kind, call.name,
                 static_cast<long long>(call.enter), static_cast<long long>(call.exit));
  }
  std::fprintf(trace, "callback %lld %lld\nstarted\n",
               static_cast<long long>(first_callback_enter.load()),
               static_cast<long long>(first_callback_exit.load()));
  std::fclose(trace);
}

void write_ending(int64_t quit_enter, int64_t quit_exit) {
  FILE* trace = open_trace();
  if (trace == nullptr) return;
  if (key_seen != 0) std::fprintf(trace, "key %lld\n", static_cast<long long>(key_seen));
  std::fprintf(trace, "callbacks %d %lld\n", callback_count.load(),
               static_cast<long long>(last_callback_enter.load()));
  std::fprintf(trace, "quit %lld %lld\n", static_cast<long long>(quit_enter),
               static_cast<long long>(quit_exit));
  std::fclose(trace);
  char frames_path[4096];
  std::snprintf(frames_path, sizeof frames_path, "%s.frames", trace_path());
  if (FILE* out = std::fopen(frames_path, "wb")) {
    std::fwrite(frames, sizeof(Frame), static_cast<size_t>(frame_count), out);
    std::fclose(out);
  }
}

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

// Forwards a call and, while the show is starting, notes how long it took.
template <Entry entry, typename Function>
struct Timed;
template <Entry entry, typename Result, typename... Arguments>
struct Timed<entry, Result (*)(Arguments...)> {
  static Result call(Arguments... arguments) {
    const int64_t enter = now_ns();
    if constexpr (std::is_void_v<Result>) {
      real<entry, Result (*)(Arguments...)>()(arguments...);
      note_startup("call", entry_names[entry], enter);
    } else {
      const Result result = real<entry, Result (*)(Arguments...)>()(arguments...);
      note_startup("call", entry_names[entry], enter);
      return result;
    }
  }
};

SDL_AudioCallback show_callback = nullptr;

void traced_callback(void* userdata, uint8_t* stream, int len) {
  const int64_t enter = now_ns();
  last_callback_enter.store(enter, std::memory_order_relaxed);
  callback_count.fetch_add(1, std::memory_order_relaxed);
  show_callback(userdata, stream, len);
  if (first_callback_enter.load(std::memory_order_relaxed) == 0) {
    first_callback_exit.store(now_ns());
    first_callback_enter.store(enter);
  }
}

int traced_SDL_OpenAudio(SDL_AudioSpec* requested, SDL_AudioSpec* granted) {
  const int64_t enter = now_ns();
  show_callback = requested->callback;
  requested->callback = traced_callback;
  const int result =
      real<entry_SDL_OpenAudio, decltype(media::SDL_OpenAudio)>()(requested, granted);
  requested->callback = show_callback;
  note_startup("call", "SDL_OpenAudio", enter);
  audio_asked = true;
  return result;
}

void traced_SDL_GL_SwapBuffers() {
  const int64_t enter = now_ns();
  real<entry_SDL_GL_SwapBuffers, decltype(media::SDL_GL_SwapBuffers)>()();
  const int64_t swapped = now_ns();
  if (frame_count < most_frames) frames[frame_count++] = {swapped, panels_this_frame};
  panels_this_frame = 0;
  note_startup("call", "SDL_GL_SwapBuffers", enter);
  if (starting.load(std::memory_order_relaxed) && audio_asked) {
    starting.store(false);
    write_startup();
  }
}

int traced_SDL_PollEvent(SDL_Event* event) {
  const int64_t enter = now_ns();
  const int result = real<entry_SDL_PollEvent, decltype(media::SDL_PollEvent)>()(event);
  if (result != 0 && event->type == SDL_KEYDOWN && key_seen == 0) key_seen = now_ns();
  note_startup("call", "SDL_PollEvent", enter);
  return result;
}

void traced_SDL_Quit() {
  const int64_t enter = now_ns();
  real<entry_SDL_Quit, decltype(media::SDL_Quit)>()();
  write_ending(enter, now_ns());
}

// A quad drawn after a translation to the left is the left panel.
void traced_glTranslatef(float x, float y, float z) {
  const int64_t enter = now_ns();
  real<entry_glTranslatef, decltype(gl::glTranslatef)>()(x, y, z);
  last_translation_x = x;
  note_startup("call", "glTranslatef", enter);
}

constexpr unsigned GL_QUADS = 7;

// Quads drawn before a frame's clear (the show warms the panels up unseen)
// are not on the screen.
void traced_glClear(unsigned mask) {
  const int64_t enter = now_ns();
  real<entry_glClear, decltype(gl::glClear)>()(mask);
  panels_this_frame = 0;
  note_startup("call", "glClear", enter);
}

void traced_glBegin(unsigned mode) {
  const int64_t enter = now_ns();
  real<entry_glBegin, decltype(gl::glBegin)>()(mode);
  if (mode == GL_QUADS) panels_this_frame |= last_translation_x < 0 ? 1 : 2;
  note_startup("call", "glBegin", enter);
}

// The wrapper the show is handed for an entry point, or null to hand it the
// real one.
void* wrapper_for(Entry entry) {
  switch (entry) {
    case entry_SDL_OpenAudio:
      return reinterpret_cast<void*>(traced_SDL_OpenAudio);
    case entry_SDL_GL_SwapBuffers:
      return reinterpret_cast<void*>(traced_SDL_GL_SwapBuffers);
    case entry_SDL_PollEvent:
      return reinterpret_cast<void*>(traced_SDL_PollEvent);
    case entry_SDL_Quit:
      return reinterpret_cast<void*>(traced_SDL_Quit);
    case entry_glTranslatef:
      return reinterpret_cast<void*>(traced_glTranslatef);
    case entry_glBegin:
      return reinterpret_cast<void*>(traced_glBegin);
    case entry_glClear:
      return reinterpret_cast<void*>(traced_glClear);
    // Called thousands of times while the show waits for the first buffer,
    // and too cheap to matter.
    case entry_SDL_GetTicks:
    case entry_SDL_GetError:
      return nullptr;
    default:
      break;
  }
#define TIMED(result, name, parameters) \
  case entry_##name:                    \
    return reinterpret_cast<void*>(&Timed<entry_##name, result(*) parameters>::call);
  switch (entry) {
    MEDIA_ENTRY_POINTS(TIMED)
    GRAPHICS_ENTRY_POINTS(TIMED)
    default:
      return nullptr;
  }
#undef TIMED
}

// ---- The show's look-ups and its main -----------------------------------------

using Main = int (*)(int, char**, char**);
using StartMain = int (*)(Main, int, char**, void (*)(), void (*)(), void (*)(), void*);

Main show_main = nullptr;
int64_t opening_enter = 0;

int timed_main(int argc, char** argv, char** environment) {
  main_entered = now_ns();
  return show_main(argc, argv, environment);
}
}  // namespace

void show_opening(const char*) {
  opening_enter = now_ns();
}

void show_opened(const char* name, void*) {
  note_startup("open", name, opening_enter);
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
  return start(timed_main, argc, argv, init, fini, rtld_fini, stack_end);
}
