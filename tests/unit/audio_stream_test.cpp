// The audio stream: what each call of the callback writes, the step
// boundaries, the end of the tune, and how start_audio meets the device.
#include "music/audio_stream.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "app/show.h"
#include "binding/media.h"
#include "music/device_clock.h"
#include "music/device_threads.h"
#include "music/pitch_table.h"
#include "music/score.h"
#include "music/voice.h"
#include "tests/unit/fakes.h"
#include "tests/unit/sha256.h"

namespace {
constexpr int tune_frames = steps_in_tune * static_cast<int>(frames_per_step);

// The state start_audio leaves behind, without a device.
void prepare_tune() {
  install_fakes();
  build_pitch_table(10);
  left_voice.start(left_track);
  right_voice.start(right_track);
}

int16_t left_at(const std::vector<int16_t>& samples, int frame) {
  return samples[2 * static_cast<size_t>(frame)];
}
int16_t right_at(const std::vector<int16_t>& samples, int frame) {
  return samples[2 * static_cast<size_t>(frame) + 1];
}
}  // namespace

TEST(AudioCallback, WholeTuneIsBitExact) {
  prepare_tune();
  // 130 buffers hold the tune, the 131st the rest of the silent tail.
  const std::vector<int16_t> samples = render(131 * 8192, 8192);
  const auto* bytes = reinterpret_cast<const uint8_t*>(samples.data());
  EXPECT_EQ(sha256_hex(bytes, tune_frames * 4u), tune_sha256);
  for (size_t i = tune_frames * 2u; i < samples.size(); ++i) ASSERT_EQ(samples[i], 0) << i;
  EXPECT_FALSE(running);
}

TEST(AudioCallback, FirstCallPlaysStepZeroAndRecordsTheStartTime) {
  prepare_tune();
  fake::ticks = 4321;
  const std::vector<int16_t> samples = render(8192, 8192);
  EXPECT_EQ(left_at(samples, 0), 1061);
  EXPECT_EQ(right_at(samples, 0), 1191);
  EXPECT_EQ(step_frames, 8192u);
  EXPECT_EQ(step_index, 0);
  EXPECT_TRUE(audio_started);
  EXPECT_EQ(audio_start_ticks(), 4321u);
  EXPECT_TRUE(running);
}

TEST(AudioCallback, StepMovesOnAtTheEleventhThousandAndTwentySixthFrame) {
  prepare_tune();
  const std::vector<int16_t> samples = render(2 * 8192, 8192);
  // Step 1 is a rest in both tracks, so from the first frame of step 1 on
  // both channels hold the last sample of step 0: frame 11025.
  EXPECT_EQ(step_index, 1);
  EXPECT_EQ(step_frames, 2u * 8192 - 11026);
  EXPECT_NE(left_at(samples, 11024), left_at(samples, 11025));
  EXPECT_NE(right_at(samples, 11024), right_at(samples, 11025));
  for (int frame : {11026, 11027, 16383}) {
    EXPECT_EQ(left_at(samples, frame), left_at(samples, 11025)) << "frame " << frame;
    EXPECT_EQ(right_at(samples, frame), right_at(samples, 11025)) << "frame " << frame;
  }
}

TEST(AudioCallback, RestInOneChannelWhileTheOtherSounds) {
  prepare_tune();
  // Step 5: the left track rests, the right holds note 34.
  ASSERT_EQ(left_track[5], 0);
  ASSERT_EQ(right_track[5], 34);
  const std::vector<int16_t> samples = render(6 * 11026, 8192);
  const int first = 5 * 11026;
  for (int frame = first; frame < first + 11026; ++frame) {
    ASSERT_EQ(left_at(samples, frame), left_at(samples, first)) << "frame " << frame;
  }
  EXPECT_NE(right_at(samples, first), right_at(samples, first + 1));
  EXPECT_NE(right_at(samples, first + 1), right_at(samples, first + 2));
}

TEST(AudioCallback, TuneEndsInTheHundredAndThirtiethCallAndItsTailEndsTheShow) {
  // The tune's last 1728 frames, rendered in one go from a fresh start
  // (the whole tune is checked to the bit above).
  prepare_tune();
  const std::vector<int16_t> tune = render(tune_frames, tune_frames);
  const std::vector<int16_t> last_frames(tune.end() - 2 * 1728, tune.end());

  prepare_tune();
  render(129 * 8192, 8192);
  const int16_t untouched = 0x5555;  // beyond the amplitude: no sample can equal it
  std::vector<int16_t> buffer(2 * 8192, untouched);
  audio_callback(nullptr, reinterpret_cast<uint8_t*>(buffer.data()), 32768);
  EXPECT_EQ(step_index, 96);
  EXPECT_EQ(std::vector<int16_t>(buffer.begin(), buffer.begin() + 2 * 1728), last_frames);
  for (size_t i = 2 * 1728; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0) << i;
  // 6464 frames of silence so far: the device may still be playing the tune.
  EXPECT_TRUE(running);

  const struct {
    int frames;
    bool running_after;
  } later_calls[] = {{1727, true}, {1, false}, {8192, false}};
  for (const auto& call : later_calls) {
    std::vector<int16_t> later(2 * static_cast<size_t>(call.frames), untouched);
    audio_callback(nullptr, reinterpret_cast<uint8_t*>(later.data()), call.frames * 4);
    EXPECT_EQ(later, std::vector<int16_t>(later.size(), 0)) << call.frames << " frames";
    EXPECT_EQ(running, call.running_after) << "after " << call.frames << " more frames";
    EXPECT_EQ(step_index, 96);
  }
}

TEST(AudioCallback, CallThatMeetsTheEndMarkerRecordsNoStartTime) {
  prepare_tune();
  step_index = 95;
  step_frames = 11025;
  fake::ticks = 777;
  std::vector<int16_t> buffer(2 * 8);
  audio_callback(nullptr, reinterpret_cast<uint8_t*>(buffer.data()), 32);
  EXPECT_FALSE(audio_started);
  EXPECT_EQ(audio_start_ticks(), 0u);
}

TEST(AudioCallback, ClockFollowsTheDeviceWhenItFallsBehindAndNeverRunsAheadOfTheSound) {
  prepare_tune();
  // Each call: when the device asks, for how many frames; then where the
  // tune's first frame was heard and how far into the tune the sound
  // reaches. The tick counter wraps 256 ms after the first call.
  constexpr uint32_t base = 0xFFFFFF00u;
  const struct {
    uint32_t asked;
    int frames;
    uint32_t start;
    uint32_t handed_ms;
    const char* what;
  } calls[] = {
      {base, 512, base, 11, "the first call sets the start"},
      {base + 5, 512, base, 23, "early: the device fills its queue"},
      {base + 23, 512, base, 34, "on time: 1024 frames are 23.2 ms"},
      {base + 100, 512, base + 66, 46, "late by 66 ms: the sound ran dry"},
      {base + 110, 512, base + 66, 58, "on time again from the new start"},
      {base + 300, 441, base + 242, 68, "late again, past the wrap"},
      {base + 310, 512, base + 242, 79, "on time after the wrap"},
  };
  for (const auto& call : calls) {
    fake::ticks = call.asked;
    std::vector<uint8_t> buffer(static_cast<size_t>(call.frames) * 4);
    audio_callback(nullptr, buffer.data(), static_cast<int>(buffer.size()));
    EXPECT_EQ(audio_start_ticks(), call.start) << call.what;
    EXPECT_EQ(sound_handed_ms(), call.handed_ms) << call.what;
    EXPECT_EQ(last_callback_ticks, call.asked) << call.what;
  }
  const struct {
    uint32_t now;
    uint32_t clock_ms;
  } readings[] = {{base + 250, 8}, {base + 260, 18}, {base + 5000, 79}};
  for (const auto& reading : readings) {
    fake::ticks = reading.now;
    EXPECT_EQ(sound_clock_ms(), reading.clock_ms) << "at " << reading.now - base << " ms";
  }
}

TEST(StartAudio, AsksForSixteenBitStereoAndLetsTheLibraryConvert) {
  install_fakes();
  fake::ticks = 50;
  start_audio();
  EXPECT_EQ(fake::requested.freq, 44100);
  EXPECT_EQ(fake::requested.format, 0x8010);
  EXPECT_EQ(fake::requested.channels, 2);
  EXPECT_EQ(fake::requested.samples, 512);
  EXPECT_EQ(fake::requested.callback, &audio_callback);
  EXPECT_EQ(fake::requested.userdata, nullptr);
  EXPECT_TRUE(fake::granted_was_null);
  EXPECT_TRUE(audio_started);
  EXPECT_EQ(audio_start_ticks(), 50u);
  ASSERT_NE(pitch_table, nullptr);
  EXPECT_EQ(left_voice.track, left_track);
  EXPECT_EQ(right_voice.track, right_track);
}

TEST(StartAudio, WithoutADeviceGoesOnSilentFromNow) {
  install_fakes();
  fake::open_audio_result = -1;
  fake::ticks = 1234;
  testing::internal::CaptureStderr();
  start_audio();
  const std::string said = testing::internal::GetCapturedStderr();
  EXPECT_EQ(said, "show: no sound device (no such device); the show goes on silent\n");
  EXPECT_TRUE(audio_started);
  EXPECT_EQ(audio_start_ticks(), 1234u);
  EXPECT_FALSE(sound_device_open);
  fake::ticks = 1234 + 600000;
  EXPECT_EQ(sound_clock_ms(), 600000u) << "unbounded by any sound handed over";
  EXPECT_TRUE(running);
}

// A process stopped while it waits (a shell's job control, a suspend) has
// held its device up too: a device that asks soon after is kept.
TEST(StartAudio, WaitingForTheFirstBufferDoesNotCountATimeTheProcessWasStopped) {
  install_fakes();
  fake::fill_on_unpause = false;
  static int readings = 0;
  readings = 0;
  media::SDL_GetTicks = [] {
    ++readings;
    if (readings == 3) fake::ticks += 60000;  // stopped for a minute
    if (readings == 3 + device_deadline_ms / 2) {
      uint8_t buffer[4 * 512];
      audio_callback(nullptr, buffer, sizeof buffer);
    }
    return fake::ticks++;
  };
  start_audio();
  EXPECT_TRUE(audio_started);
  EXPECT_TRUE(running);
}

TEST(StartAudioDeathTest, DeviceThatNeverAsksForSoundEndsTheShowAfterShuttingDown) {
  install_fakes();
  fake::fill_on_unpause = false;
  fake::ticks_step = 1;
  media::SDL_Quit = [] { std::fputs("shut down\n", stderr); };
  EXPECT_EXIT(start_audio(), testing::ExitedWithCode(1),
              "shut down\nshow: the sound device never asked for sound\n");
}

// A device on a busy machine: its thread starved for a processor looks
// like a device that stopped, to a watchdog that only counts time.
TEST(StartAudio, WaitingForTheFirstBufferDoesNotCountTimeTheDevicesThreadWaitedForAProcessor) {
  install_fakes();
  fake::fill_on_unpause = false;
  fake::device_thread_on = true;
  fake::device_thread = {0, 0, true};  // runnable, never let run
  static int readings = 0;
  readings = 0;
  media::SDL_GetTicks = [] {
    // Ten seconds of the main thread's own running, before the device
    // gets a processor and asks.
    if (++readings == 10000) {
      uint8_t buffer[4 * 512];
      audio_callback(nullptr, buffer, sizeof buffer);
    }
    return fake::ticks++;
  };
  start_audio();
  EXPECT_TRUE(audio_started);
  EXPECT_TRUE(running);
}

TEST(DeviceThreads, StarvedTimeIsTheLongestWaitOfAnyOfTheDevicesThreads) {
  constexpr int64_t ms = 1000000;
  const struct {
    const char* what;
    DeviceThreads before;
    DeviceThreads now;
    uint32_t starved_ms;
  } cases[] = {
      {"no threads", {0, {}}, {0, {}}, 0},
      {"asleep all pass", {1, {{7, 5 * ms, 2 * ms, false}}}, {1, {{7, 5 * ms, 2 * ms, false}}}, 0},
      {"ran, waited 30 ms",
       {1, {{7, 5 * ms, 2 * ms, false}}},
       {1, {{7, 6 * ms, 32 * ms, false}}},
       30},
      {"waited longer than the pass",
       {1, {{7, 0, 0, false}}},
       {1, {{7, ms, 500 * ms, false}}},
       100},
      {"runnable and not run since",
       {1, {{7, 5 * ms, 2 * ms, true}}},
       {1, {{7, 5 * ms, 2 * ms, true}}},
       100},
      {"runnable now, but it ran meanwhile",
       {1, {{7, 5 * ms, 2 * ms, false}}},
       {1, {{7, 9 * ms, 3 * ms, true}}},
       1},
      {"the longest of two",
       {2, {{7, 0, 0, false}, {8, 0, 0, false}}},
       {2, {{7, ms, 10 * ms, false}, {8, ms, 40 * ms, false}}},
       40},
      {"a thread not seen before is not judged yet",
       {1, {{7, 0, 0, false}}},
       {2, {{7, ms, 0, false}, {9, 0, 0, true}}},
       0},
      {"a thread gone", {1, {{7, 0, 0, true}}}, {0, {}}, 0},
  };
  for (const auto& look : cases) {
    EXPECT_EQ(starved_ms(look.before, look.now, 100), look.starved_ms) << look.what;
  }
}

// On this machine's own kernel: the threads born after the note are the
// device's, each read as it is. A sanitizer may start a thread of its own
// beside the first one a test starts, so only these two are looked for.
TEST(DeviceThreads, ThreadsBornAfterTheNoteAreTheDevicesAndAreReadFromTheKernel) {
  note_threads_before_device();
  std::atomic<int> asleep_tid{0};
  std::atomic<int> busy_tid{0};
  std::promise<void> go;
  std::thread asleep([&asleep_tid, done = go.get_future()] {
    asleep_tid = static_cast<int>(syscall(SYS_gettid));
    done.wait();
  });
  std::atomic<bool> spin{true};
  std::thread busy([&spin, &busy_tid] {
    busy_tid = static_cast<int>(syscall(SYS_gettid));
    while (spin.load()) {
    }
  });
  const auto find = [](const DeviceThreads& threads, int tid) -> const ThreadLook* {
    for (int i = 0; i < threads.count; ++i) {
      if (threads.threads[i].tid == tid) return &threads.threads[i];
    }
    return nullptr;
  };
  DeviceThreads now{};
  // Until the one is asleep and the other has run: each is read as it is.
  for (auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < give_up;) {
    now = look_at_device_threads_in_proc();
    const ThreadLook* spinning = find(now, busy_tid);
    const ThreadLook* sleeping = find(now, asleep_tid);
    if (sleeping != nullptr && !sleeping->runnable && spinning != nullptr && spinning->ran_ns > 0) {
      break;
    }
  }
  spin = false;
  go.set_value();
  busy.join();
  asleep.join();
  const ThreadLook* spinning = find(now, busy_tid);
  const ThreadLook* sleeping = find(now, asleep_tid);
  ASSERT_NE(spinning, nullptr);
  ASSERT_NE(sleeping, nullptr);
  EXPECT_EQ(find(now, getpid()), nullptr) << "the main thread was there before";
  EXPECT_GT(spinning->ran_ns, 0);
  EXPECT_GE(spinning->waited_ns, 0);
  EXPECT_FALSE(sleeping->runnable);
  const DeviceThreads after = look_at_device_threads_in_proc();
  EXPECT_EQ(find(after, busy_tid), nullptr) << "ended";
  EXPECT_EQ(find(after, asleep_tid), nullptr) << "ended";
}
