// The scene: its fixed set-up and the exact calls of each frame.
#include "visuals/scene.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/show.h"
#include "tests/unit/fakes.h"

namespace {
using Calls = std::vector<std::string>;

// The left operand is taken by value, so appending to it leaves the shared constants below
// unchanged.
Calls operator+(Calls first, const Calls& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// The identity has to come before the translation, or each frame would move on from the last one's
// matrix. Two units back puts the origin beyond the near plane, which setup_scene() sets at 1.
const Calls frame_start = {"glClear(16640)", "glMatrixMode(5888)", "glLoadIdentity()",
                           "glTranslatef(0,0,-2)"};
// The closing translation undoes the opening one, so whatever follows is placed the same with or
// without this panel. Each colour covers two vertices, giving a blend from yellow on the left to
// cyan on the right.
const Calls left_panel = {"glTranslatef(-1,0,0)", "glBegin(7)",         "glColor3f(1,1,0)",
                          "glVertex3f(-1,-2,0)",  "glVertex3f(-1,2,0)", "glColor3f(0,1,1)",
                          "glVertex3f(1,2,0)",    "glVertex3f(1,-2,0)", "glEnd()",
                          "glTranslatef(1,0,0)"};
// Spans x from 0 to 2, against -2 to 0 for the left panel. Both are cyan along x = 0, so their
// colours meet there.
const Calls right_panel = {"glTranslatef(1,0,0)", "glBegin(7)",         "glColor3f(0,1,1)",
                           "glVertex3f(-1,-2,0)", "glVertex3f(-1,2,0)", "glColor3f(1,0,1)",
                           "glVertex3f(1,2,0)",   "glVertex3f(1,-2,0)", "glEnd()",
                           "glTranslatef(-1,0,0)"};

Calls tumble(const std::string& angle) {
  return {"glRotatef(" + angle + ",1,0,0)", "glRotatef(" + angle + ",0,0,1)"};
}

// Rotations are never undone between triangles, so each one starts from the orientation the
// previous one left, including its quarter turn about x.
Calls fan(const std::string& angle) {
  Calls calls;
  for (int triangle = 0; triangle < 4; ++triangle) {
    calls = calls + Calls{"glRotatef(" + angle + ",0,1,0)",
                          "glBegin(4)",
                          "glColor3f(1,1,1)",
                          "glVertex3f(0,0,0)",
                          "glColor3f(0,1,1)",
                          "glVertex3f(2,0,0)",
                          "glColor3f(0,0,1)",
                          "glVertex3f(0,2,0)",
                          "glEnd()",
                          "glRotatef(90,1,0,0)"};
  }
  return calls;
}
}  // namespace

TEST(Scene, SetUpFixesTheProjectionAndTakesTheFirstFrameTime) {
  install_fakes();
  fake::ticks = 900;
  setup_scene();
  // Comparing the whole list fixes the order too: glFrustum multiplies the current matrix, so the
  // identity must be loaded just before it.
  EXPECT_EQ(fake::calls,
            (Calls{"glClearColor(0,0,0,0)", "glViewport(0,0,640,480)", "glEnable(2929)",
                   "glMatrixMode(5889)", "glLoadIdentity()", "glFrustum(-1,1,-1,1,1,100)"}));
  // The first frame is therefore timed from set-up and not from tick zero.
  EXPECT_EQ(last_frame_ticks, 900u);
}

TEST(Scene, FrameCallsForEachPairOfPanelFlags) {
  const struct {
    int left_on;
    int right_on;
    Calls panels;
  } rows[] = {
      {0, 0, {}},
      {1, 0, left_panel},
      {0, 1, right_panel},
      {1, 1, left_panel + right_panel},
  };
  for (const auto& row : rows) {
    // Installed anew for each row, before the flags are set, because it clears both the recorded
    // calls and the flags.
    install_fakes();
    left_note_on = row.left_on;
    right_note_on = row.right_on;
    spin = 30;
    last_frame_ticks = 1000;
    fake::ticks = 1500;  // half a second: the fan turns 50 degrees further
    draw_frame();
    // The tumble uses the old angle and the fan the new one, so spin advances between them: 30
    // plus 100 degrees a second for 0.5 s is 80.
    EXPECT_EQ(fake::calls,
              frame_start + row.panels + tumble("30") + fan("80") + Calls{"SDL_GL_SwapBuffers()"})
        << "left " << row.left_on << ", right " << row.right_on;
    EXPECT_EQ(frame_seconds, 0.5f);
    EXPECT_EQ(spin, 80.0f);
    EXPECT_EQ(last_frame_ticks, 1500u);
  }
}

TEST(Scene, KeyOrQuitEndsTheShowBeforeAnythingIsTimedOrDrawn) {
  for (uint8_t ending : {SDL_KEYDOWN, SDL_QUIT}) {
    install_fakes();
    spin = 12;
    frame_seconds = 0.25f;
    last_frame_ticks = 400;
    fake::ticks = 1000;
    // Event 4 is passed over, the second entry ends the show, and the last two prove that polling
    // stops there.
    fake::events = {4, ending, SDL_KEYDOWN, 1};
    draw_frame();
    EXPECT_FALSE(running) << "event " << int{ending};
    EXPECT_TRUE(fake::calls.empty()) << "event " << int{ending};
    // Had the frame been timed, 600 ms would have turned spin from 12 to 72.
    EXPECT_EQ(spin, 12.0f);
    EXPECT_EQ(frame_seconds, 0.25f);
    EXPECT_EQ(last_frame_ticks, 400u);
    EXPECT_EQ(fake::events, (std::deque<uint8_t>{SDL_KEYDOWN, 1})) << "the rest stays queued";
  }
}

TEST(Scene, OtherEventsAreConsumedAndIgnored) {
  install_fakes();
  // One draw_frame() call must empty all eight entries and still draw, so a burst of events cannot
  // lag behind the picture.
  fake::events = {1, 3, 4, 5, 6, 16, 17, 24};  // focus, key up, mouse, resize, expose, user
  draw_frame();
  EXPECT_TRUE(running);
  EXPECT_TRUE(fake::events.empty());
  EXPECT_EQ(fake::calls.back(), "SDL_GL_SwapBuffers()");
}

TEST(Scene, TwoFramesInTheSameMillisecondDoNotTurnTheFan) {
  install_fakes();
  spin = 45;
  last_frame_ticks = 2000;
  fake::ticks = 2000;
  draw_frame();
  EXPECT_EQ(frame_seconds, 0.0f);
  EXPECT_EQ(spin, 45.0f);
  // A zero time step still draws the complete frame; only the angle stays put.
  EXPECT_EQ(fake::calls, frame_start + tumble("45") + fan("45") + Calls{"SDL_GL_SwapBuffers()"});
}

TEST(Scene, FrameTimeIsASignedDifference) {
  install_fakes();
  last_frame_ticks = 0xFFFFFFF0u;
  // Unsigned subtraction wraps: 0x10 minus 0xFFFFFFF0 is 0x20, or 32 ms. Widening the ticks before
  // subtracting would give a huge negative time instead.
  fake::ticks = 0x00000010u;  // 32 ms later, across the wrap
  draw_frame();
  EXPECT_EQ(frame_seconds, 0.032f);
}
