#include "tests/unit/fakes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>

#include "app/show.h"
#include "binding/graphics.h"
#include "binding/media.h"
#include "music/audio_stream.h"
#include "music/device_clock.h"
#include "music/pitch_table.h"
#include "music/score.h"
#include "music/voice.h"
#include "visuals/scene.h"
#include "visuals/step_clock.h"

namespace fake {
std::vector<std::string> calls;
std::deque<uint8_t> events;
std::atomic<uint32_t> ticks;
uint32_t ticks_step;
int quit_count;
int open_audio_result;
SDL_AudioSpec requested;
bool granted_was_null;
bool fill_on_unpause;
int swaps;
bool device_thread_on;
DeviceThread device_thread;
int device_thread_looks;
bool recording;
}  // namespace fake

namespace {
// %g prints the floats of this scene exactly enough to tell them apart.
template <typename... Numbers>
void record(const char* name, Numbers... numbers) {
  if (!fake::recording) return;
  std::string text = std::string(name) + "(";
  const char* separator = "";
  for (double number : {static_cast<double>(numbers)...}) {
    char formatted[32];
    std::snprintf(formatted, sizeof formatted, "%s%g", separator, number);
    text += formatted;
    separator = ",";
  }
  fake::calls.push_back(text + ")");
}

// A call without numbers needs its own overload: the template would loop over empty braces, which
// have no element type to deduce.
void record(const char* name) {
  if (!fake::recording) return;
  fake::calls.push_back(std::string(name) + "()");
}
}  // namespace

void install_fakes() {
  gl::glClearColor = [](float r, float g, float b, float a) { record("glClearColor", r, g, b, a); };
  gl::glClear = [](unsigned mask) { record("glClear", mask); };
  gl::glViewport = [](int x, int y, int w, int h) { record("glViewport", x, y, w, h); };
  gl::glMatrixMode = [](unsigned mode) { record("glMatrixMode", mode); };
  gl::glLoadIdentity = [] { record("glLoadIdentity"); };
  gl::glFrustum = [](double l, double r, double b, double t, double n, double f) {
    record("glFrustum", l, r, b, t, n, f);
  };
  gl::glBegin = [](unsigned mode) { record("glBegin", mode); };
  gl::glEnd = [] { record("glEnd"); };
  gl::glTranslatef = [](float x, float y, float z) { record("glTranslatef", x, y, z); };
  gl::glRotatef = [](float a, float x, float y, float z) { record("glRotatef", a, x, y, z); };
  gl::glColor3f = [](float r, float g, float b) { record("glColor3f", r, g, b); };
  gl::glVertex3f = [](float x, float y, float z) { record("glVertex3f", x, y, z); };
  gl::glEnable = [](unsigned capability) { record("glEnable", capability); };

  media::SDL_Init = [](uint32_t) { return 0; };
  media::SDL_Quit = [] { ++fake::quit_count; };
  media::SDL_SetVideoMode = [](int, int, int, uint32_t) -> void* { return nullptr; };
  media::SDL_PollEvent = [](SDL_Event* event) {
    if (fake::events.empty()) return 0;
    event->type = fake::events.front();
    fake::events.pop_front();
    return 1;
  };
  media::SDL_GL_SwapBuffers = [] {
    record("SDL_GL_SwapBuffers");
    // A show that never ends would otherwise record calls until the
    // machine runs out of memory.
    if (fake::recording && ++fake::swaps > fake::most_swaps) {
      ADD_FAILURE() << "the show is still drawing after " << fake::most_swaps
                    << " frames; it has lost its ending";
      end_show();
    }
  };
  media::SDL_OpenAudio = [](SDL_AudioSpec* requested, SDL_AudioSpec* granted) {
    fake::requested = *requested;
    fake::granted_was_null = granted == nullptr;
    return fake::open_audio_result;
  };
  media::SDL_PauseAudio = [](int pause_on) {
    if (pause_on == 0 && fake::fill_on_unpause) {
      std::vector<uint8_t> buffer(frames_per_buffer * 4);
      fake::requested.callback(nullptr, buffer.data(), static_cast<int>(buffer.size()));
    }
  };
  media::SDL_GetTicks = [] { return fake::ticks.fetch_add(fake::ticks_step); };
  look_at_device_threads = [] {
    DeviceThreads now{};
    if (!fake::device_thread_on) return now;
    ++fake::device_thread_looks;
    now.count = 1;
    now.threads[0] = {4242, fake::device_thread.ran_ns_per_look * fake::device_thread_looks,
                      fake::device_thread.waited_ns_per_look * fake::device_thread_looks,
                      fake::device_thread.runnable};
    return now;
  };
  media::SDL_GetError = [] { return "no such device"; };
  media::SDL_VideoDriverName = [](char* name, int) { return name; };
  media::initialised = true;

  fake::calls.clear();
  fake::events.clear();
  fake::ticks = 0;
  fake::ticks_step = 0;
  fake::quit_count = 0;
  fake::open_audio_result = 0;
  fake::requested = {};
  fake::granted_was_null = false;
  fake::fill_on_unpause = true;
  fake::swaps = 0;
  fake::recording = true;
  fake::device_thread_on = false;
  fake::device_thread = {};
  fake::device_thread_looks = 0;

  running = true;
  delete[] pitch_table;
  pitch_table = nullptr;
  step_index = 0;
  step_frames = 0;
  tune_frames_handed = 0;
  frames_after_tune = 0;
  audio_started = false;
  device_clock = 0;
  last_callback_ticks = 0;
  sound_device_open = false;
  device_watched = false;
  callback_seen_ticks = 0;
  watched_ticks = 0;
  device_silent_ms = 0;
  device_excused_ms = 0;
  device_threads_looked = false;
  device_threads_seen = {};
  left_voice = {};
  right_voice = {};
  last_step = -1;
  left_note_on = 0;
  right_note_on = 0;
  frame_seconds = 0;
  last_frame_ticks = 0;
  spin = 0;
}

// The last buffer may be short: 1000 frames in buffers of 512 make callbacks of 2048 and 1952
// bytes. The offset counts samples, two a frame, while the length counts bytes, four a frame.
// buffer_frames must be above zero or the loop never advances.
std::vector<int16_t> render(int frames, int buffer_frames) {
  std::vector<int16_t> samples(static_cast<size_t>(frames) * 2);
  for (int done = 0; done < frames; done += buffer_frames) {
    const int length = std::min(buffer_frames, frames - done) * 4;
    audio_callback(nullptr, reinterpret_cast<uint8_t*>(samples.data() + done * 2), length);
  }
  return samples;
}
