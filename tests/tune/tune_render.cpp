// Writes the whole tune, as audio_callback produces it in the show's own
// buffers, to stdout as raw interleaved S16LE, so that its SHA-256 can be
// compared before and after any change to the audio code.
#include <cstdio>

#include "tests/tune/tune.h"

int main() {
  const std::vector<uint8_t> tune = render_tune();
  if (const char* wrong = tune_played_wrongly(tune_calls)) {
    std::fprintf(stderr, "tune_render: %s\n", wrong);
    return 1;
  }
  return std::fwrite(tune.data(), 1, tune.size(), stdout) == tune.size() ? 0 : 1;
}
