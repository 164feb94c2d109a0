// Binding by name on this machine's real OpenGL, and the failures a user
// sees when a library or an entry point is missing.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iterator>

#include "app/show.h"
#include "binding/entry_points.h"
#include "binding/graphics.h"
#include "binding/media.h"

TEST(Binding, EveryGraphicsSlotIsBoundFromTheRealLibrary) {
  load_gl();
  ASSERT_NE(gl::library, nullptr);
#define EXPECT_BOUND(result, name, parameters) EXPECT_NE(gl::name, nullptr) << #name;
  GRAPHICS_ENTRY_POINTS(EXPECT_BOUND)
#undef EXPECT_BOUND
}

TEST(BindingDeathTest, LibraryThatCannotBeOpenedIsNamedWithTheLoadersReason) {
  EXPECT_EXIT(
      open_library({"libmissing-one.so.0", "libmissing-two.so.1"}, "install something"),
      testing::ExitedWithCode(1),
      "^show: cannot open libmissing-one.so.0 or libmissing-two.so.1 \\(libmissing-two.so.1: "
      "cannot open shared object file: No such file or directory\\); install something\n$");
}

TEST(BindingDeathTest, EntryPointThatCannotBeResolvedIsNamed) {
  load_gl();
  EXPECT_EXIT(find_entry_point(gl::library, "the OpenGL library", "glNoSuchFunction"),
              testing::ExitedWithCode(1),
              "^show: the OpenGL library has no entry point glNoSuchFunction\n$");
}

TEST(BindingDeathTest, FailureShutsTheMediaLibraryDownOnlyOnceItWasInitialised) {
  media::SDL_Quit = [] { std::fputs("shut down\n", stderr); };
  for (bool initialised : {false, true}) {
    media::initialised = initialised;
    EXPECT_EXIT(fail_show("no %s", "display"), testing::ExitedWithCode(1),
                initialised ? "^shut down\nshow: no display\n$" : "^show: no display\n$");
  }
}

// How the display fails, as the library's answers say. The fake library is
// set up through plain function pointers, so each case's behaviour is picked
// by a number the lambdas read.
namespace display_case {
int number = 0;
}

struct DisplayFailure {
  const char* name;
  const char* driver;    // what SDL_VideoDriverName reports afterwards
  bool opens;            // SDL_SetVideoMode returns a screen
  int crash_signal;      // raised inside SDL_SetVideoMode, or 0
  const char* display;   // DISPLAY as the failure is explained, or null
  const char* expected;  // the whole of stderr
};

// The one line a crash inside the library leaves, whichever signal it was.
constexpr const char* crashed_while_opening =
    "^show: the media library crashed while opening the 640x480 fullscreen OpenGL display\n$";

const DisplayFailure display_failures[] = {
    {"the library's own reason", "x11", false, 0, ":5",
     "^show: cannot open a 640x480 fullscreen OpenGL display \\(no such device\\)\n$"},
    {"an invisible driver is refused", "offscreen", true, 0, nullptr,
     "^show: cannot open a 640x480 fullscreen OpenGL display \\(no display found; only the "
     "offscreen video driver started\\)\n$"},
    {"no X display set: the console driver is not blamed", "caca", false, 0, nullptr,
     "^show: cannot open a 640x480 fullscreen OpenGL display \\(no X display is set, and SDL's "
     "caca console driver has no OpenGL\\); on Wayland, the SDL2-based build of SDL 1.2 "
     "\\(package libsdl1.2-compat\\) runs natively\n$"},
    {"an X display that does not answer is named", "aalib", false, 0, ":7",
     "^show: cannot open a 640x480 fullscreen OpenGL display \\(the X display :7 did not "
     "answer, and SDL's aalib console driver has no OpenGL\\); on Wayland, .*\n$"},
    {"a segmentation fault inside the library", "x11", false, SIGSEGV, ":5", crashed_while_opening},
    {"a bus error inside the library", "x11", false, SIGBUS, ":5", crashed_while_opening},
    {"an illegal instruction inside the library", "x11", false, SIGILL, ":5",
     crashed_while_opening},
    {"an arithmetic fault inside the library", "x11", false, SIGFPE, ":5", crashed_while_opening},
};

void install_display_case(int number) {
  display_case::number = number;
  media::initialised = true;
  media::SDL_Quit = [] {};
  media::SDL_GetError = [] { return "no such device"; };
  media::SDL_SetVideoMode = [](int, int, int, uint32_t) -> void* {
    static int screen;
    const DisplayFailure& failure = display_failures[display_case::number];
    if (failure.crash_signal != 0) raise(failure.crash_signal);
    return failure.opens ? &screen : nullptr;
  };
  media::SDL_VideoDriverName = [](char* name, int length) {
    std::snprintf(name, static_cast<size_t>(length), "%s",
                  display_failures[display_case::number].driver);
    return name;
  };
  const char* display = display_failures[number].display;
  if (display != nullptr) {
    setenv("DISPLAY", display, 1);
  } else {
    unsetenv("DISPLAY");
  }
}

TEST(BindingDeathTest, DisplayThatCannotOpenSaysWhyInOneLineWithStatusOne) {
  for (int i = 0; i < static_cast<int>(std::size(display_failures)); ++i) {
    const DisplayFailure& failure = display_failures[i];
    EXPECT_EXIT(
        {
          install_display_case(i);
          open_display(640, 480, 32);
        },
        testing::ExitedWithCode(1), failure.expected)
        << failure.name;
  }
}

TEST(Binding, CrashReportIsArmedOnlyWhileTheDisplayOpens) {
  struct sigaction before = {};
  sigaction(SIGSEGV, nullptr, &before);
  install_display_case(0);
  media::SDL_SetVideoMode = [](int, int, int, uint32_t) -> void* {
    static int screen;
    return &screen;
  };
  open_display(640, 480, 32);
  struct sigaction after = {};
  sigaction(SIGSEGV, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

TEST(Binding, HangReportIsArmedOnlyWhileTheDisplayOpens) {
  struct sigaction before = {};
  sigaction(SIGALRM, nullptr, &before);
  install_display_case(0);
  media::SDL_SetVideoMode = [](int, int, int, uint32_t) -> void* {
    static int screen;
    EXPECT_GT(alarm(display_deadline_s), 0u) << "no deadline while the display opens";
    return &screen;
  };
  open_display(640, 480, 32);
  EXPECT_EQ(alarm(0), 0u) << "a deadline left running after the display opened";
  struct sigaction after = {};
  sigaction(SIGALRM, nullptr, &after);
  EXPECT_EQ(after.sa_handler, before.sa_handler);
}

// Time spent waiting for a processor moves the deadline on, but never past
// its cap; less than a second of it is no reason to wait longer.
TEST(Binding, DisplayDeadlineMovesOnByTheTimeTheMachineKeptTheShowWaiting) {
  constexpr int64_t second = 1000000000;
  struct Case {
    int64_t waited_ns;
    unsigned allowed_s;
    unsigned more_s;
  } cases[] = {
      {-1, display_deadline_s, 0},          // not known: the library did not return
      {0, display_deadline_s, 0},           // a quiet machine
      {second - 1, display_deadline_s, 0},  // what any machine costs
      {second, display_deadline_s, 1},
      {9 * second + 1, display_deadline_s, 10},      // rounded up to whole seconds
      {30 * second, display_deadline_cap_s - 5, 5},  // no further than the cap
      {30 * second, display_deadline_cap_s, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(display_deadline_extension(c.waited_ns, c.allowed_s), c.more_s)
        << "waited " << c.waited_ns << " ns with " << c.allowed_s << " s allowed";
  }
}

TEST(BindingDeathTest, DisplayThatNeverOpensIsGivenUpOnInOneLine) {
  install_display_case(0);
  media::SDL_SetVideoMode = [](int, int, int, uint32_t) -> void* {
    // As if the deadline had passed: the library is still inside the call.
    raise(SIGALRM);
    return nullptr;
  };
  EXPECT_EXIT(open_display(640, 480, 32), testing::ExitedWithCode(1),
              "^show: gave up while opening the 640x480 fullscreen OpenGL display after 10 s "
              "\\(the media library did not return\\); start the show once the desktop is up\n$");
}

// Xlib calls its I/O error handler when the X connection breaks; the one
// the show leaves in place once the display is open must end the show at
// once with its own line.
TEST(BindingDeathTest, LostDisplayEndsTheShowInOneLine) {
  // Loaded as the media library's X11 driver loads it.
  void* xlib = dlopen("libX11.so.6", RTLD_NOW);
  if (xlib == nullptr) GTEST_SKIP() << "no libX11.so.6 here";
  using IOErrorHandler = int (*)(void*);
  auto set_handler =
      reinterpret_cast<IOErrorHandler (*)(IOErrorHandler)>(dlsym(xlib, "XSetIOErrorHandler"));
  ASSERT_NE(set_handler, nullptr);
  install_display_case(0);
  media::SDL_SetVideoMode = [](int, int, int, uint32_t) -> void* {
    static int screen;
    return &screen;
  };
  open_display(640, 480, 32);
  const IOErrorHandler left_in_place = set_handler(nullptr);
  EXPECT_EXIT(left_in_place(nullptr), testing::ExitedWithCode(1),
              "^show: the display was lost \\(the X connection broke\\)\n$");
}
