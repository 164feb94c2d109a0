// The show's entry point. It takes no arguments and reads no settings.
#include "app/show.h"
#include "binding/graphics.h"
#include "binding/media.h"

int main() {
  open_media(640, 480, 32);
  // After the display exists: only then is an OpenGL context there to use.
  load_gl();
  play_show();
  return 0;
}
