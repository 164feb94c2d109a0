// The step clock: the tune's time as played, turned into panels.
#include "visuals/step_clock.h"

#include <gtest/gtest.h>

#include "app/show.h"
#include "binding/media.h"
#include "music/audio_stream.h"
#include "music/device_clock.h"
#include "tests/unit/fakes.h"
#include "visuals/scene.h"

namespace {
// The clock as start_audio leaves it without a device.
void silent_from(uint32_t start) {
  publish_device_clock(start, no_bound);
}

// The clock as the callback leaves it with one, just called at `start + handed_ms`.
void playing_from(uint32_t start, uint32_t handed_ms) {
  sound_device_open = true;
  publish_device_clock(start, handed_ms);
  last_callback_ticks = start + handed_ms;
}

// Main-loop passes every `pass_ms` from the clock's reading now until `until`.
void run_passes(uint32_t until, uint32_t pass_ms) {
  for (; static_cast<int32_t>(until - fake::ticks) >= 0; fake::ticks += pass_ms) {
    update_step();
  }
  fake::ticks -= pass_ms;
}
}  // namespace

TEST(StepClock, ElapsedTimeGivesTheStepAndItsPanels) {
  const struct {
    uint32_t elapsed_ms;
    int32_t step;
    int left_on;
    int right_on;
  } rows[] = {
      {0, 0, 1, 1},    {249, 0, 1, 1},    {250, 1, 0, 0},    {1000, 4, 1, 1},   {1250, 5, 0, 1},
      {2000, 8, 1, 0}, {12000, 48, 1, 1}, {22000, 88, 1, 1}, {23999, 95, 0, 0},
  };
  for (const auto& row : rows) {
    install_fakes();
    silent_from(5000);
    fake::ticks = 5000 + row.elapsed_ms;
    update_step();
    EXPECT_EQ(last_step, row.step) << row.elapsed_ms << " ms";
    EXPECT_EQ(left_note_on, row.left_on) << row.elapsed_ms << " ms";
    EXPECT_EQ(right_note_on, row.right_on) << row.elapsed_ms << " ms";
    EXPECT_TRUE(running) << row.elapsed_ms << " ms";
  }
}

TEST(StepClock, NeverRunsAheadOfTheSoundHandedToTheDevice) {
  install_fakes();
  // 1300 ms since the start, step 5, but the sound handed over ends in step 4.
  playing_from(5000, 1010);
  fake::ticks = 6300;
  update_step();
  EXPECT_EQ(last_step, 4);
  EXPECT_EQ(left_note_on, 1);
  publish_device_clock(5000, 1260);
  update_step();
  EXPECT_EQ(last_step, 5);
  EXPECT_EQ(left_note_on, 0);
}

TEST(StepClock, SecondCallInTheSameStepChangesNothing) {
  install_fakes();
  silent_from(0);
  fake::ticks = 100;
  update_step();
  left_note_on = 7;  // a value no step would set
  fake::ticks = 240;
  update_step();
  EXPECT_EQ(left_note_on, 7);
}

// Step 95 rests in both tracks; a stalled machine may jump from step 94,
// which lights the right panel, straight past the end.
TEST(StepClock, TheEndOfTheScoreEndsASilentShowWithThePanelsOfItsLastStep) {
  for (uint32_t elapsed : {24000u, 24249u, 90000u}) {
    install_fakes();
    silent_from(0);
    fake::ticks = 23500;
    update_step();
    ASSERT_EQ(right_note_on, 1) << "step 94";
    fake::ticks = elapsed;
    update_step();
    EXPECT_FALSE(running) << elapsed << " ms";
    EXPECT_EQ(left_note_on, 0) << elapsed << " ms";
    EXPECT_EQ(right_note_on, 0) << elapsed << " ms";
    running = true;
    update_step();
    EXPECT_TRUE(running) << "the same step again, " << elapsed << " ms";
  }
}

TEST(StepClock, WithADeviceTheEndOfTheScoreWaitsForTheTuneToBeHeardWithNoPanelLit) {
  install_fakes();
  playing_from(0, 23500);
  fake::ticks = 23500;
  update_step();
  ASSERT_EQ(right_note_on, 1) << "step 94";
  playing_from(0, 24002);
  fake::ticks = 24002;
  update_step();
  EXPECT_EQ(last_step, 96);
  EXPECT_TRUE(running);
  EXPECT_EQ(left_note_on, 0);
  EXPECT_EQ(right_note_on, 0) << "step 94's panel over the silence after the tune";
}

TEST(StepClock, CountsAcrossTheTickCounterWrappingAround) {
  install_fakes();
  silent_from(0xFFFFFF00u);
  fake::ticks = 0x000000F0u;  // 496 ms later
  update_step();
  EXPECT_EQ(last_step, 1);
}

TEST(StepClockDeathTest, DeviceThatStopsAskingForSoundEndsTheShowAfterShuttingDown) {
  install_fakes();
  playing_from(0, 5000);
  fake::ticks = 5000;
  run_passes(5000 + device_deadline_ms, 10);
  EXPECT_TRUE(running) << "asked for sound exactly the deadline ago";
  media::SDL_Quit = [] { std::fputs("shut down\n", stderr); };
  fake::ticks += 10;
  EXPECT_EXIT(update_step(), testing::ExitedWithCode(1),
              "shut down\nshow: the sound device stopped asking for sound\n");
}

// The process stopped (SIGSTOP, a suspend, a stalled machine) stops the
// device's thread too: the time the main loop itself did not run is never
// the device's silence.
TEST(StepClock, AProcessHeldUpForAnyLengthDoesNotBlameItsDevice) {
  const struct {
    const char* name;
    uint32_t held_up_ms;
    uint32_t silent_after_ms;  // then passes every 10 ms, with no callback
  } cases[] = {
      {"stopped for 3 s, then asked again at once", 3000, 0},
      {"stopped for an hour, then asked again at once", 3600000, 0},
      {"stopped for 3 s, then slow to ask again", 3000, 1500},
      {"a pass of 2.5 s on a starved machine", 2500, 0},
  };
  for (const auto& held_up : cases) {
    install_fakes();
    playing_from(0, 5000);
    fake::ticks = 5000;
    run_passes(5100, 10);
    fake::ticks += held_up.held_up_ms;
    update_step();
    run_passes(fake::ticks + held_up.silent_after_ms, 10);
    EXPECT_TRUE(running) << held_up.name;
    last_callback_ticks = fake::ticks.load();  // the device asks again
    run_passes(fake::ticks + 1000, 10);
    EXPECT_TRUE(running) << held_up.name;
  }
}

TEST(StepClockDeathTest, DeviceSilentWhileTheLoopRunsAfterAHoldUpStillEndsTheShow) {
  install_fakes();
  playing_from(0, 5000);
  fake::ticks = 5000;
  update_step();
  fake::ticks += 3000;  // held up
  update_step();
  // The loop running on for the deadline, on top of what the hold-up's
  // pass counted: silent for longer than the deadline of the loop's own time.
  EXPECT_EXIT(run_passes(fake::ticks + device_deadline_ms, 10), testing::ExitedWithCode(1),
              "show: the sound device stopped asking for sound\n");
}

// The device's thread kept from a processor while the main loop runs (a
// busy machine, the thread's share of it gone to others): the device is not
// blamed for that time, however long.
TEST(StepClock, ADeviceWhoseThreadWaitsForAProcessorIsNotGivenUp) {
  constexpr int64_t ms = 1000000;
  const struct {
    const char* what;
    fake::DeviceThread thread;  // per 10 ms pass
  } cases[] = {
      {"runnable all along and never let run", {0, 0, true}},
      {"let run a little, waiting the rest", {1 * ms, 9 * ms, false}},
  };
  for (const auto& starved : cases) {
    install_fakes();
    playing_from(0, 5000);
    fake::ticks = 5000;
    fake::device_thread_on = true;
    fake::device_thread = starved.thread;
    run_passes(5000 + 15000, 10);
    EXPECT_TRUE(running) << starved.what;
    last_callback_ticks = fake::ticks.load();  // the device asks again
    run_passes(fake::ticks + 1000, 10);
    EXPECT_TRUE(running) << starved.what;
  }
}

// The watchdog's promise: a device that stops ends the show within a
// bounded time of the main loop's running, whatever its threads do.
TEST(StepClockDeathTest, ADeviceThatStopsEndsTheShowHoweverItsThreadsWait) {
  constexpr int64_t ms = 1000000;
  const struct {
    const char* what;
    fake::DeviceThread thread;  // per 10 ms pass
    uint32_t running_at_ms;     // of silence, still running; given up soon after
  } cases[] = {
      {"asleep", {0, 0, false}, device_deadline_ms},
      {"waiting half of each pass", {0, 5 * ms, false}, 2 * device_deadline_ms - 300},
      {"never let run, ever", {0, 0, true}, device_deadline_ms + most_silence_excused_ms - 300},
  };
  for (const auto& stopped : cases) {
    install_fakes();
    playing_from(0, 5000);
    fake::ticks = 5000;
    fake::device_thread_on = true;
    fake::device_thread = stopped.thread;
    run_passes(5000 + stopped.running_at_ms, 10);
    EXPECT_TRUE(running) << stopped.what;
    EXPECT_EXIT(run_passes(fake::ticks + 1000, 10), testing::ExitedWithCode(1),
                "show: the sound device stopped asking for sound\n")
        << stopped.what;
  }
}
