// Binding OpenGL.
#include "binding/graphics.h"

namespace gl {
GRAPHICS_ENTRY_POINTS(DEFINE_ENTRY_POINT)
void* library = nullptr;
}  // namespace gl

void load_gl() {
  using namespace gl;
  // "libGL.so" exists only where OpenGL development files are installed;
  // every OpenGL runtime installs "libGL.so.1".
  library = open_library({"libGL.so", "libGL.so.1"}, "install an OpenGL runtime such as libgl1");
  const char* library_name = "the OpenGL library";
  GRAPHICS_ENTRY_POINTS(LOOK_UP_ENTRY_POINT)
}
