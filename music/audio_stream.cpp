#include "music/audio_stream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "app/show.h"
#include "binding/media.h"
#include "music/pitch_table.h"
#include "music/score.h"
#include "music/voice.h"

namespace {
constexpr int bytes_per_frame = 4;
// Longer than any real device takes to ask for its first buffer.
constexpr uint32_t first_buffer_deadline_ms = 2000;

void wait_for_first_buffer() {
  const uint32_t opened = media::SDL_GetTicks();
  while (!audio_started.load(std::memory_order_acquire)) {
    if (media::SDL_GetTicks() - opened > first_buffer_deadline_ms) {
      fail_show("the sound device never asked for sound");
    }
    // Leaves the core to the audio thread on a machine with few of them.
    std::this_thread::yield();
  }
}

// Writes up to `frames` frames and returns how many: fewer when the tune
// reaches its end marker, which ends the show.
int write_frames(uint8_t* stream, int frames) {
  for (int frame = 0; frame < frames;) {
    // Up to the end of the buffer or of the step, whichever comes first: both
    // samples of a frame belong to the step current before it is counted.
    const int run = std::min(frames - frame, std::max(1, static_cast<int>(frames_per_step) -
                                                             static_cast<int>(step_frames)));
    play_frames(stream + frame * bytes_per_frame, run);
    frame += run;
    step_frames += static_cast<uint32_t>(run);
    if (step_frames >= frames_per_step) {
      ++step_index;
      if (left_track[step_index] == end_marker) {
        end_show();
        return frame;
      }
      left_voice.retune();
      right_voice.retune();
      step_frames = 0;
    }
  }
  return frames;
}

// The step clock counts from now: the time is published by the flag.
void mark_audio_start() {
  audio_start_ticks = media::SDL_GetTicks();
  audio_started.store(true, std::memory_order_release);
}
}  // namespace

uint32_t step_frames = 0;
std::atomic<bool> audio_started{false};
uint32_t audio_start_ticks = 0;

void start_audio() {
  build_pitch_table(10);
  left_voice.start(left_track);
  right_voice.start(right_track);

  SDL_AudioSpec requested{};
  requested.freq = 44100;
  requested.format = AUDIO_S16LSB;
  requested.channels = 2;
  requested.samples = frames_per_buffer;
  requested.callback = audio_callback;
  requested.userdata = nullptr;
  // No record for the granted format: the library then converts from the
  // requested one, whatever the device really plays.
  if (media::SDL_OpenAudio(&requested, nullptr) < 0) {
    std::fprintf(stderr, "show: no sound device (%s); the show goes on silent\n",
                 media::SDL_GetError());
    // Without a device the step clock alone paces the show.
    mark_audio_start();
    return;
  }
  media::SDL_PauseAudio(0);
  wait_for_first_buffer();
}

void audio_callback(void* /*userdata*/, uint8_t* stream, int len) {
  const int length = len > 0 ? len : 0;
  const bool playing = left_track[step_index] != end_marker;
  const int written =
      playing ? write_frames(stream, length / bytes_per_frame) * bytes_per_frame : 0;
  std::memset(stream + written, 0, static_cast<size_t>(length - written));
  // A call that meets the end marker records no start time.
  if (left_track[step_index] == end_marker) return;
  if (!audio_started.load(std::memory_order_relaxed)) mark_audio_start();
}
