// Binding by name on this machine's real OpenGL, and the failures a user
// sees when a library or an entry point is missing.
#include <gtest/gtest.h>

#include <cstdio>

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
