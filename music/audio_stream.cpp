#include "music/audio_stream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <thread>

#include "app/show.h"
#include "binding/media.h"
#include "music/device_clock.h"
#include "music/device_threads.h"
#include "music/pitch_table.h"
#include "music/score.h"
#include "music/sequencer.h"
#include "music/voice.h"

namespace {
// The time between two readings that the show itself was running: a gap
// longer than any it leaves by itself means the whole process was held up
// (stopped, suspended, starved), and its sound device with it.
uint32_t running_ms(uint32_t from, uint32_t to) {
  return std::min(to - from, longest_pass_counted_ms);
}

// A new silence of the device, silent_ms long so far.
void restart_silence(uint32_t silent_ms) {
  device_silent_ms = silent_ms;
  device_excused_ms = 0;
  device_threads_looked = false;
}

// Counts a pass of pass_ms of the main loop's running time towards the
// device's silence, less whatever of it the device's threads spent waiting
// for a processor, up to most_silence_excused_ms in one silence. The
// threads are looked at only in a silence longer than any a running device
// leaves.
void count_silence(uint32_t pass_ms) {
  uint32_t starved = 0;
  if (device_silent_ms >= silence_looked_into_ms) {
    const DeviceThreads now = look_at_device_threads();
    if (device_threads_looked) {
      starved = std::min(starved_ms(device_threads_seen, now, pass_ms),
                         most_silence_excused_ms - device_excused_ms);
    }
    device_threads_seen = now;
    device_threads_looked = true;
  }
  device_excused_ms += starved;
  device_silent_ms += pass_ms - starved;
}

void wait_for_first_buffer() {
  uint32_t before = media::SDL_GetTicks();
  restart_silence(0);
  while (!audio_started.load(std::memory_order_acquire)) {
    const uint32_t now = media::SDL_GetTicks();
    count_silence(running_ms(before, now));
    before = now;
    if (device_silent_ms > device_deadline_ms) {
      fail_show("the sound device never asked for sound");
    }
    // Leaves the core to the audio thread on a machine with few of them.
    std::this_thread::yield();
  }
}

// A silent show: the step clock counts from now, unbounded.
void start_silent() {
  publish_device_clock(media::SDL_GetTicks(), no_bound);
  audio_started.store(true, std::memory_order_release);
}
}  // namespace

uint32_t tune_frames_handed = 0;
uint32_t frames_after_tune = 0;
std::atomic<uint32_t> last_callback_ticks{0};
bool sound_device_open = false;
bool device_watched = false;
uint32_t callback_seen_ticks = 0;
uint32_t watched_ticks = 0;
uint32_t device_silent_ms = 0;
uint32_t device_excused_ms = 0;
bool device_threads_looked = false;
DeviceThreads device_threads_seen{};

void start_audio() {
  build_pitch_table(10);
  left_voice.start(left_track);
  right_voice.start(right_track);

  note_threads_before_device();
  SDL_AudioSpec requested{};
  requested.freq = static_cast<int>(frames_per_second);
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
    start_silent();
    return;
  }
  sound_device_open = true;
  media::SDL_PauseAudio(0);
  wait_for_first_buffer();
}

bool tune_handed_over() {
  return left_track[step_index] == end_marker;
}

void check_sound_device() {
  if (!sound_device_open) return;
  // The callback's reading first, so that the time now is no earlier.
  const uint32_t last = last_callback_ticks.load(std::memory_order_relaxed);
  const uint32_t now = media::SDL_GetTicks();
  if (!device_watched || last != callback_seen_ticks) {
    // A device that has asked since the last pass is silent only since then.
    device_watched = true;
    callback_seen_ticks = last;
    restart_silence(running_ms(last, now));
  } else {
    // The device is not blamed for time the whole process was held up, nor
    // for time its threads were kept from running.
    count_silence(running_ms(watched_ticks, now));
  }
  watched_ticks = now;
  if (device_silent_ms > device_deadline_ms) {
    fail_show("the sound device stopped asking for sound");
  }
}

void audio_callback(void* /*userdata*/, uint8_t* stream, int len) {
  const uint32_t asked = media::SDL_GetTicks();
  last_callback_ticks.store(asked, std::memory_order_relaxed);
  const int length = len > 0 ? len : 0;
  const bool playing = left_track[step_index] != end_marker;
  const uint32_t frames_before = tune_frames_handed;
  const int written = playing ? write_tune_frames(stream, length / bytes_per_frame) : 0;
  tune_frames_handed += static_cast<uint32_t>(written);
  std::memset(stream + written * bytes_per_frame, 0,
              static_cast<size_t>(length - written * bytes_per_frame));
  const bool ended = left_track[step_index] == end_marker;
  // A call that meets the end marker records no start time.
  if (playing && !ended) follow_device(asked, frames_before, tune_frames_handed);
  if (playing && ended) hand_over_last(tune_frames_handed);
  if (ended) {
    frames_after_tune += static_cast<uint32_t>(length / bytes_per_frame - written);
    if (frames_after_tune >= tail_frames) end_show();
  } else if (!audio_started.load(std::memory_order_relaxed)) {
    audio_started.store(true, std::memory_order_release);
  }
}
