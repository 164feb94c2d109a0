// sinf_calls OUTPUT
//
// Plays the whole tune through audio_callback, as tune_render does, with
// every sinf call the show's code makes caught on its way to the C library
// (the link wraps sinf), and writes each argument, in order, to OUTPUT as
// native floats. It prints how many calls that was. The benchmark's sinf
// floor then times exactly these calls: no more, no fewer than the callback
// makes.
#include <cstdio>
#include <vector>

#include "tests/tune/tune.h"

namespace {
std::vector<float> arguments;
}  // namespace

extern "C" float __real_sinf(float x);

extern "C" float __wrap_sinf(float x) {
  arguments.push_back(x);
  return __real_sinf(x);
}

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sinf_calls OUTPUT\n");
    return 2;
  }
  arguments.reserve(static_cast<size_t>(tune_frames) * 2);
  render_tune();
  if (const char* wrong = tune_played_wrongly(tune_calls)) {
    std::fprintf(stderr, "sinf_calls: %s\n", wrong);
    return 1;
  }
  FILE* out = std::fopen(argv[1], "wb");
  if (out == nullptr ||
      std::fwrite(arguments.data(), sizeof(float), arguments.size(), out) != arguments.size() ||
      std::fclose(out) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  std::printf("%zu\n", arguments.size());
  return 0;
}
