// Preloaded into the unchanged show by tools/record (LD_PRELOAD). It answers
// the show's own look-ups of a few SDL entry points with wrappers that put
// the show on the recorder's clock: time moves only when a frame is
// presented, each presented frame is read back and written to the encoder,
// no input reaches the show, and the show's audio callback is called from
// here, in step with that clock, instead of by a sound device. Every other
// entry point, and every look-up the libraries make themselves, passes
// straight through.
//
// Settings, from the environment:
//   SHOW_CAPTURE_FPS=N        frames a second of the show's clock
//   SHOW_CAPTURE_SIZE=WxH     the display the recorder expects the show to open
//   SHOW_CAPTURE_VIDEO_FD=FD  gets every presented frame, W x H x 4 bytes of
//                             B, G, R and a byte to ignore, top row first
//   SHOW_CAPTURE_SOUND=FILE   gets the tune when the show quits: raw signed
//                             16-bit little-endian stereo at 44100 Hz
//   SHOW_CAPTURE_REPORT=FILE  gets, when the show quits, "frames K",
//                             "sound_frames P" and "ending tune", "stopped"
//                             or "silent"
// Anything the recorder cannot take ends the process with one line
// "capture: ..." on stderr and status 3, or status 4 when the encoder has
// stopped taking frames (its own complaint then says why).
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "binding/sdl_records.h"
#include "interpose/interpose.h"
#include "music/audio_stream.h"
#include "recorder/clock.h"

namespace {

constexpr int failure_status = 3;
constexpr int encoder_gone_status = 4;
int exit_status = failure_status;

[[noreturn]] __attribute__((format(printf, 1, 2))) void fail(const char* format, ...) {
  char message[512];
  va_list arguments;
  va_start(arguments, format);
  std::vsnprintf(message, sizeof message, format, arguments);
  va_end(arguments);
  std::fprintf(stderr, "capture: %s\n", message);
  _exit(exit_status);
}

// ---- Settings ----------------------------------------------------------------

struct Settings {
  int64_t fps = 0;
  int width = 0;
  int height = 0;
  int video_fd = -1;
  const char* sound_path = nullptr;
  const char* report_path = nullptr;
};

const char* setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') {
    fail("%s is not set; run the show through tools/record", name);
  }
  return value;
}

long whole_number(const char* name, const char* text, long lowest, long highest) {
  char* end = nullptr;
  errno = 0;
  const long value = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || value < lowest || value > highest) {
    fail("%s=%s is not a whole number from %ld to %ld", name, text, lowest, highest);
  }
  return value;
}

Settings read_settings() {
  Settings settings;
  settings.fps = whole_number("SHOW_CAPTURE_FPS", setting("SHOW_CAPTURE_FPS"), capture::lowest_fps,
                              capture::highest_fps);
  const char* size = setting("SHOW_CAPTURE_SIZE");
  if (std::sscanf(size, "%dx%d", &settings.width, &settings.height) != 2 || settings.width <= 0 ||
      settings.height <= 0) {
    fail("SHOW_CAPTURE_SIZE=%s is not WIDTHxHEIGHT", size);
  }
  settings.video_fd = static_cast<int>(
      whole_number("SHOW_CAPTURE_VIDEO_FD", setting("SHOW_CAPTURE_VIDEO_FD"), 0, INT_MAX));
  if (fcntl(settings.video_fd, F_GETFD) < 0) fail("SHOW_CAPTURE_VIDEO_FD is not an open file");
  settings.sound_path = setting("SHOW_CAPTURE_SOUND");
  settings.report_path = setting("SHOW_CAPTURE_REPORT");
  // An encoder that has stopped reading must not kill the show unheard: the
  // write fails instead, and says so.
  signal(SIGPIPE, SIG_IGN);
  return settings;
}

Settings settings;
bool settings_read = false;

// Read when the show first looks up an entry point: only the show itself is
// told what to do, not a shell or any other program that runs it.
void take_settings() {
  if (settings_read) return;
  settings = read_settings();
  settings_read = true;
}

// ---- The libraries' own entry points -------------------------------------------

using SetVideoMode = void* (*)(int, int, int, uint32_t);
using PollEvent = int (*)(SDL_Event*);
using Plain = void (*)();
using ReadPixels = void (*)(int, int, int, int, unsigned, unsigned, void*);

SetVideoMode real_SetVideoMode = nullptr;
PollEvent real_PollEvent = nullptr;
Plain real_Quit = nullptr;
ReadPixels real_ReadPixels = nullptr;
void* graphics_library = nullptr;
constexpr unsigned GL_BGRA = 0x80E1;
constexpr unsigned GL_UNSIGNED_BYTE = 0x1401;

// ---- The clock and the sound -------------------------------------------------

// The frame the show is drawing: 0 until the first one is presented.
int64_t frame = 0;

SDL_AudioCallback show_callback = nullptr;
void* show_userdata = nullptr;
bool sound_open = false;
bool sound_started = false;
// Every frame of sound the callback has made, interleaved 16-bit stereo.
std::vector<uint8_t> sound;
constexpr int64_t bytes_per_sound_frame = 4;

int64_t sound_frames_made() {
  return static_cast<int64_t>(sound.size()) / bytes_per_sound_frame;
}

// The recorder plays what it is handed at once, yet holds as much sound
// ahead of the picture (capture::queued_sound_frames) as the show asks a
// device to play out after its tune: then the tune ends the show on the
// frame its sound ends in, as it would on a device that held that much, and
// the sound handed over never holds back the show's clock.

// Asks the callback for the sound up to `sound_frames` and the queue after
// it, as a sound device would, only in step with the picture. The callback
// gives the same sound however its buffers are cut.
void make_sound_until(int64_t sound_frames) {
  const int64_t wanted = sound_frames + capture::queued_sound_frames - sound_frames_made();
  if (wanted < 0) return;
  const size_t start = sound.size();
  sound.resize(start + static_cast<size_t>(wanted * bytes_per_sound_frame));
  // A call for no sound still gets somewhere to write.
  uint8_t nothing[bytes_per_sound_frame] = {};
  uint8_t* stream = wanted > 0 ? sound.data() + start : nothing;
  show_callback(show_userdata, stream, static_cast<int>(wanted * bytes_per_sound_frame));
}

// ---- The picture ---------------------------------------------------------------

std::vector<uint8_t> pixels;
std::vector<iovec> rows;

void write_all(int fd, iovec* parts, size_t count) {
  while (count > 0) {
    const ssize_t written = writev(fd, parts, static_cast<int>(std::min<size_t>(count, IOV_MAX)));
    if (written < 0) {
      if (errno == EINTR) continue;
      exit_status = encoder_gone_status;
      fail("the encoder stopped taking frames (%s)", std::strerror(errno));
    }
    auto left = static_cast<size_t>(written);
    while (count > 0 && left >= parts->iov_len) {
      left -= parts->iov_len;
      ++parts;
      --count;
    }
    if (count > 0) {
      parts->iov_base = static_cast<uint8_t*>(parts->iov_base) + left;
      parts->iov_len -= left;
    }
  }
}

// Reads back what the show drew from whatever it draws into: the window's
// back buffer (classic build) or the framebuffer that the library would
// scale onto the window (SDL2-based build). OpenGL's rows run bottom to top;
// the encoder gets them top first.
void write_frame() {
  const auto row_bytes = static_cast<size_t>(settings.width) * 4;
  real_ReadPixels(0, 0, settings.width, settings.height, GL_BGRA, GL_UNSIGNED_BYTE, pixels.data());
  for (int row = 0; row < settings.height; ++row) {
    rows[static_cast<size_t>(row)] = {
        pixels.data() + static_cast<size_t>(settings.height - 1 - row) * row_bytes, row_bytes};
  }
  write_all(settings.video_fd, rows.data(), rows.size());
}

// ---- The ending --------------------------------------------------------------

bool finished = false;

void write_file(const char* path, const void* data, size_t size) {
  FILE* file = std::fopen(path, "wb");
  if (file == nullptr || std::fwrite(data, 1, size, file) != size || std::fclose(file) != 0) {
    fail("cannot write %s (%s)", path, std::strerror(errno));
  }
}

// The show has quit: the encoder gets the end of the picture, the recorder
// the tune and what became of the show.
void finish() {
  if (finished) return;
  finished = true;
  close(settings.video_fd);
  const char* ending = "silent";
  int64_t tune_frames = 0;
  if (sound_started) {
    // Once the tune has ended the callback writes only silence.
    // The picture's sound, without the queue made ahead of it.
    tune_frames = capture::whole_steps(
        std::max<int64_t>(0, sound_frames_made() - capture::queued_sound_frames));
    const auto tune_bytes = static_cast<size_t>(tune_frames * bytes_per_sound_frame);
    const bool silent_after = std::all_of(sound.begin() + static_cast<std::ptrdiff_t>(tune_bytes),
                                          sound.end(), [](uint8_t byte) { return byte == 0; });
    ending = tune_frames == 0 ? "silent" : silent_after ? "tune" : "stopped";
    write_file(settings.sound_path, sound.data(), tune_bytes);
  }
  char report[256];
  const int length =
      std::snprintf(report, sizeof report, "frames %lld\nsound_frames %lld\nending %s\n",
                    static_cast<long long>(frame), static_cast<long long>(tune_frames), ending);
  write_file(settings.report_path, report, static_cast<size_t>(length));
}

// ---- What the show is handed -------------------------------------------------------

void* captured_SDL_SetVideoMode(int width, int height, int depth, uint32_t flags) {
  if (width != settings.width || height != settings.height) {
    fail("the show opens a %dx%d display; the recorder takes %dx%d", width, height, settings.width,
         settings.height);
  }
  const auto bytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 4;
  pixels.resize(bytes);
  rows.resize(static_cast<size_t>(height));
  return real_SetVideoMode(width, height, depth, flags);
}

// The show's clock: it stands still between presented frames.
uint32_t captured_SDL_GetTicks() {
  return capture::ticks_at(capture::sound_frames_at(frame, settings.fps));
}

// The real library's events are still taken, so that its window lives on,
// but none reaches the show: no key, no quit request.
int captured_SDL_PollEvent(SDL_Event* event) {
  while (real_PollEvent(event) != 0) {
  }
  return 0;
}

void captured_SDL_GL_SwapBuffers() {
  // The show draws a first frame before its sound starts, with no panel
  // lit; the recording starts with the tune.
  if (!sound_started) return;
  if (pixels.empty()) fail("the show presented a frame before it opened its display");
  if (real_ReadPixels == nullptr && graphics_library != nullptr) {
    real_ReadPixels = reinterpret_cast<ReadPixels>(real_dlsym(graphics_library, "glReadPixels"));
  }
  if (real_ReadPixels == nullptr) fail("the show presented a frame without OpenGL to read it with");
  write_frame();
  // The frame goes to the file instead of the screen. Nobody watches the
  // recorder's X server, and presenting there (a copy to the server, after a
  // scaled copy with the SDL2-based build) would cost more than the drawing.
  ++frame;
  make_sound_until(capture::sound_frames_at(frame, settings.fps));
}

// No device is opened: the recorder is the device.
int captured_SDL_OpenAudio(SDL_AudioSpec* requested, SDL_AudioSpec* granted) {
  if (sound_open) fail("the show opened its sound device twice");
  if (requested->freq != capture::sound_rate || requested->format != AUDIO_S16LSB ||
      requested->channels != 2) {
    fail(
        "the show asks for sound at %d Hz, format 0x%x, %d channels; the recorder takes %lld Hz "
        "signed 16-bit stereo",
        requested->freq, requested->format, requested->channels,
        static_cast<long long>(capture::sound_rate));
  }
  show_callback = requested->callback;
  show_userdata = requested->userdata;
  sound_open = true;
  if (granted != nullptr) {
    *granted = *requested;
    granted->silence = 0;
    granted->size = static_cast<uint32_t>(requested->samples) * 4;
  }
  return 0;
}

// Unpausing starts the sound at the present moment, before the first frame:
// the first call asks for the queue, and the show's clock starts at 0.
void captured_SDL_PauseAudio(int pause_on) {
  if (!sound_open) return;
  if (pause_on != 0) {
    if (sound_started) fail("the show paused its sound; the recorder cannot record a pause");
    return;
  }
  if (sound_started) return;
  if (frame != 0) fail("the show started its sound after its first frame");
  sound_started = true;
  make_sound_until(0);
}

void captured_SDL_Quit() {
  finish();
  real_Quit();
}

template <typename Function>
void* wrap(Function& real, void* entry, Function wrapper) {
  real = reinterpret_cast<Function>(entry);
  return reinterpret_cast<void*>(wrapper);
}

// A show that returns from main without shutting the library down has
// quit all the same.
__attribute__((destructor)) void finish_at_exit() {
  if (settings_read) finish();
}
}  // namespace

void show_opened(const char* name, void* library) {
  if (std::strncmp(name, "libGL.", 6) == 0) graphics_library = library;
}

void* show_entry_point(const char* name, void* real) {
  take_settings();
  struct Wrapper {
    const char* name;
    void* (*wrap)(void*);
  };
  static const Wrapper wrappers[] = {
      {"SDL_SetVideoMode",
       [](void* e) { return wrap(real_SetVideoMode, e, captured_SDL_SetVideoMode); }},
      {"SDL_GetTicks", [](void*) { return reinterpret_cast<void*>(captured_SDL_GetTicks); }},
      {"SDL_PollEvent", [](void* e) { return wrap(real_PollEvent, e, captured_SDL_PollEvent); }},
      {"SDL_GL_SwapBuffers",
       [](void*) { return reinterpret_cast<void*>(captured_SDL_GL_SwapBuffers); }},
      {"SDL_OpenAudio", [](void*) { return reinterpret_cast<void*>(captured_SDL_OpenAudio); }},
      {"SDL_PauseAudio", [](void*) { return reinterpret_cast<void*>(captured_SDL_PauseAudio); }},
      {"SDL_Quit", [](void* e) { return wrap(real_Quit, e, captured_SDL_Quit); }},
  };
  for (const Wrapper& wrapper : wrappers) {
    if (std::strcmp(name, wrapper.name) == 0) return wrapper.wrap(real);
  }
  return real;
}
