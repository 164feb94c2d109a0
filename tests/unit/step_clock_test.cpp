// The step clock: elapsed time since the audio started, turned into panels.
#include "visuals/step_clock.h"

#include <gtest/gtest.h>

#include "app/show.h"
#include "music/audio_stream.h"
#include "tests/unit/fakes.h"
#include "visuals/scene.h"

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
    audio_start_ticks = 5000;
    fake::ticks = 5000 + row.elapsed_ms;
    update_step();
    EXPECT_EQ(last_step, row.step) << row.elapsed_ms << " ms";
    EXPECT_EQ(left_note_on, row.left_on) << row.elapsed_ms << " ms";
    EXPECT_EQ(right_note_on, row.right_on) << row.elapsed_ms << " ms";
    EXPECT_TRUE(running) << row.elapsed_ms << " ms";
  }
}

TEST(StepClock, SecondCallInTheSameStepChangesNothing) {
  install_fakes();
  fake::ticks = 100;
  update_step();
  left_note_on = 7;  // a value no step would set
  fake::ticks = 240;
  update_step();
  EXPECT_EQ(left_note_on, 7);
}

TEST(StepClock, ReachingTheEndOfTheScoreEndsTheShowAndLeavesThePanels) {
  for (uint32_t elapsed : {24000u, 24249u, 90000u}) {
    install_fakes();
    left_note_on = 1;
    right_note_on = 0;
    fake::ticks = elapsed;
    update_step();
    EXPECT_FALSE(running) << elapsed << " ms";
    EXPECT_EQ(left_note_on, 1) << elapsed << " ms";
    EXPECT_EQ(right_note_on, 0) << elapsed << " ms";
    running = true;
    update_step();
    EXPECT_TRUE(running) << "the same step again, " << elapsed << " ms";
  }
}

TEST(StepClock, CountsAcrossTheTickCounterWrappingAround) {
  install_fakes();
  audio_start_ticks = 0xFFFFFF00u;
  fake::ticks = 0x000000F0u;  // 496 ms later
  update_step();
  EXPECT_EQ(last_step, 1);
}
