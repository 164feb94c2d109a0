// What the tune player needs of the show besides its music, when it is built
// with the web build's compiler and flags: the show's flag, its two ways to
// end, and a media table whose clock bench/tune.cpp fills.
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "app/show.h"
#include "binding/media.h"

std::atomic<bool> running{true};

void end_show() {
  running = false;
}

void fail_show(const char* format, ...) {
  va_list arguments;
  va_start(arguments, format);
  std::fputs("tune: ", stderr);
  std::vfprintf(stderr, format, arguments);
  std::fputc('\n', stderr);
  va_end(arguments);
  std::exit(1);
}

namespace media {
MEDIA_ENTRY_POINTS(DEFINE_ENTRY_POINT)
void* library = nullptr;
bool initialised = false;
}  // namespace media
