// Binding SDL 1.2 and opening the display.
#include "binding/media.h"

#include <cstring>

#include "app/show.h"

namespace {
// Video drivers that show nothing to anyone. The SDL2-based build falls back
// to "offscreen" when it finds no display, and would play the show unseen.
bool draws_nowhere(const char* driver) {
  return std::strcmp(driver, "offscreen") == 0 || std::strcmp(driver, "dummy") == 0;
}
}  // namespace

namespace media {
MEDIA_ENTRY_POINTS(DEFINE_ENTRY_POINT)
void* library = nullptr;
bool initialised = false;
}  // namespace media

void open_media(int width, int height, int depth) {
  using namespace media;
  const char* library_name = "libSDL-1.2.so.0";
  library = open_library({library_name}, "install the package libsdl1.2debian or libsdl1.2-compat");
  MEDIA_ENTRY_POINTS(LOOK_UP_ENTRY_POINT)

  initialised = true;
  // Its result is not decisive: the SDL2-based build fails SDL_Init as a
  // whole when no audio back end starts, yet opens the display.
  SDL_Init(SDL_INIT_EVERYTHING);
  if (SDL_SetVideoMode(width, height, depth, SDL_FULLSCREEN_OPENGL) == nullptr) {
    fail_show("cannot open a %dx%d fullscreen OpenGL display (%s)", width, height, SDL_GetError());
  }
  char driver[32] = "";
  SDL_VideoDriverName(driver, sizeof driver);
  if (draws_nowhere(driver)) {
    fail_show(
        "cannot open a %dx%d fullscreen OpenGL display (no display found; only the %s video "
        "driver started)",
        width, height, driver);
  }
}
