// The recorder's clock at every frame rate it takes: each frame's reading of
// the step clock falls in the step its sound is in, and the step clock and
// the sound reach the tune's end on the same frame, which also tells where
// the tune ends.
#include "recorder/clock.h"

#include <gtest/gtest.h>

#include "music/score.h"

namespace {
constexpr int64_t tune_sound_frames = steps_in_tune * capture::step_sound_frames;

TEST(RecorderClock, EveryFrameReadsTheStepItsSoundIsIn) {
  for (int64_t fps = capture::lowest_fps; fps <= capture::highest_fps; ++fps) {
    for (int64_t frame = 0;; ++frame) {
      const int64_t sound = capture::sound_frames_at(frame, fps);
      const int64_t step_clock = capture::ticks_at(sound) / capture::step_milliseconds;
      ASSERT_EQ(step_clock, sound / capture::step_sound_frames)
          << "at " << fps << " frames a second, frame " << frame;
      if (sound >= tune_sound_frames) break;
    }
  }
}

TEST(RecorderClock, TheStepClockAndTheSoundEndTogether) {
  for (int64_t fps = capture::lowest_fps; fps <= capture::highest_fps; ++fps) {
    int64_t frame = 0;
    while (capture::sound_frames_at(frame, fps) < tune_sound_frames) ++frame;
    // The first frame never drawn: the callback met the end marker while
    // making its sound, and its reading is the step clock's end.
    const int64_t sound = capture::sound_frames_at(frame, fps);
    EXPECT_GE(capture::ticks_at(sound), steps_in_tune * capture::step_milliseconds) << fps;
    EXPECT_LT(capture::ticks_at(capture::sound_frames_at(frame - 1, fps)),
              steps_in_tune * capture::step_milliseconds)
        << fps;
    EXPECT_EQ(capture::whole_steps(sound), tune_sound_frames) << fps;
  }
}
}  // namespace
