// The whole show on fakes: start-up order, the main loop, the one shut-down,
// and the audio callback running on its own thread beside the main loop.
#include "app/show.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include "binding/media.h"
#include "music/audio_stream.h"
#include "music/device_clock.h"
#include "music/score.h"
#include "tests/unit/fakes.h"
#include "visuals/scene.h"
#include "visuals/step_clock.h"

namespace {
int count_of(const std::string& call) {
  int count = 0;
  for (const std::string& made : fake::calls) count += made == call;
  return count;
}
}  // namespace

TEST(Show, KeyBeforeTheFirstFrameShutsDownOnceWithoutAFrame) {
  install_fakes();
  fake::events = {SDL_KEYDOWN};
  play_show();
  EXPECT_FALSE(audio_started) << "a show already over starts no sound";
  // Set-up and the unseen panels only: no frame is cleared or presented.
  EXPECT_EQ(std::vector<std::string>(fake::calls.begin(), fake::calls.begin() + 6),
            (std::vector<std::string>{"glClearColor(0,0,0,0)", "glViewport(0,0,640,480)",
                                      "glEnable(2929)", "glMatrixMode(5889)", "glLoadIdentity()",
                                      "glFrustum(-1,1,-1,1,1,100)"}));
  EXPECT_EQ(count_of("glClear(16640)"), 0);
  EXPECT_EQ(count_of("SDL_GL_SwapBuffers()"), 0);
  EXPECT_EQ(fake::quit_count, 1);
}

TEST(Show, FirstFrameIsDrawnWithNoPanelBeforeTheSoundStarts) {
  install_fakes();
  static int swaps_before_sound;
  swaps_before_sound = 0;
  media::SDL_GL_SwapBuffers = [] {
    if (!audio_started) ++swaps_before_sound;
    fake::events.push_back(SDL_KEYDOWN);  // ends the show at the next frame
  };
  play_show();
  EXPECT_EQ(swaps_before_sound, 1);
  EXPECT_TRUE(audio_started);
  // Panels are quads: both are drawn once before the first frame's clear,
  // where nothing shows them, and the first frame has only the triangles.
  const auto clear = std::find(fake::calls.begin(), fake::calls.end(), "glClear(16640)");
  ASSERT_EQ(std::count(clear, fake::calls.end(), "glClear(16640)"), 1) << "one frame only";
  EXPECT_EQ(std::count(fake::calls.begin(), clear, "glBegin(7)"), 2);
  EXPECT_EQ(std::count(clear, fake::calls.end(), "glBegin(7)"), 0);
  EXPECT_GE(std::count(clear, fake::calls.end(), "glBegin(4)"), 1);
  EXPECT_EQ(fake::quit_count, 1);
}

TEST(Show, PassThatReachesTheEndOfTheScoreStillDrawsItsFrame) {
  install_fakes();
  // Silent: only then does the step clock end the show.
  fake::open_audio_result = -1;
  fake::ticks_step = 3000;  // each pass jumps a dozen steps
  testing::internal::CaptureStderr();
  play_show();
  testing::internal::GetCapturedStderr();
  EXPECT_FALSE(running);
  EXPECT_GE(last_step, steps_in_tune);
  EXPECT_GE(count_of("SDL_GL_SwapBuffers()"), 1);
  EXPECT_EQ(count_of("glClear(16640)"), count_of("SDL_GL_SwapBuffers()"));
  EXPECT_EQ(fake::quit_count, 1);
}

TEST(Show, EndingTwiceInOnePassStillShutsDownOnce) {
  install_fakes();
  fake::events = {SDL_QUIT};
  fake::open_audio_result = -1;
  fake::ticks_step = 30000;  // the step clock ends the silent show in the first pass too
  testing::internal::CaptureStderr();
  play_show();
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of("SDL_GL_SwapBuffers()"), 0);
  EXPECT_EQ(fake::quit_count, 1);
}

TEST(Show, EndDuringAFrameFinishesThatFrameFirst) {
  install_fakes();
  static int swaps;
  swaps = 0;
  media::SDL_GL_SwapBuffers = [] {
    if (++swaps == 3) end_show();  // as the audio thread would, mid-frame
  };
  play_show();
  EXPECT_EQ(swaps, 3);
  EXPECT_EQ(fake::quit_count, 1);
}

// Built with ThreadSanitizer in CI: the callback's writes and the main
// loop's reads of the shared state must be ordered.
TEST(Show, CallbackOnItsOwnThreadBesideTheMainLoop) {
  install_fakes();
  fake::fill_on_unpause = false;
  // The main loop spins for as long as the device thread takes: as many
  // frames as it likes, none of them looked at.
  fake::recording = false;
  // A clock that stands still: the tune played out on the device's thread
  // is what ends this show, however slowly that thread runs.
  fake::ticks = 1000;
  static std::atomic<bool> device_open;
  static std::thread device;
  device_open = true;
  media::SDL_PauseAudio = [](int) {
    device = std::thread([] {
      std::vector<uint8_t> buffer(32768);
      while (device_open) audio_callback(nullptr, buffer.data(), static_cast<int>(buffer.size()));
    });
  };
  media::SDL_Quit = [] {
    ++fake::quit_count;
    device_open = false;
    device.join();
  };
  play_show();
  EXPECT_FALSE(running);
  EXPECT_EQ(fake::quit_count, 1);
  EXPECT_EQ(step_index, 96);
  EXPECT_EQ(audio_start_ticks(), 1000u);
}
