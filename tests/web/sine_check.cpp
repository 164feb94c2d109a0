// Checks the web build's sinf (web/sine.cpp), compiled natively with
// -ffp-contract=off as WebAssembly leaves it, against the host C library's
// sinf for every float in [0, 2π], the phases the show uses, and both zeros.
// Built by tools/web test and run by tests/web/tune_test.mjs. The tune is
// defined by glibc 2.36's sinf on x86-64, so only on such a host does a pass
// mean the web build's tune is the desktop's.
#include <gnu/libc-version.h>
#include <math.h>

#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstring>

#include "web/sine.h"

namespace {
// The turn at which music/voice.cpp brings a phase back: no phase exceeds it.
constexpr double full_turn = 6.283185307179586;

float float_of(uint32_t bits) {
  float value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

uint32_t bits_of(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

struct Tally {
  uint64_t checked = 0;
  uint64_t mismatches = 0;

  void check(uint32_t bits) {
    const float phase = float_of(bits);
    const float expected = sinf(phase);
    const float actual = glibc_sinf(phase);
    ++checked;
    if (bits_of(expected) == bits_of(actual)) return;
    if (++mismatches <= 20) {
      std::printf("sine check: sinf(%a) [0x%08" PRIx32 "]: C library %a, web build %a\n",
                  static_cast<double>(phase), bits, static_cast<double>(expected),
                  static_cast<double>(actual));
    }
  }
};
}  // namespace

int main() {
  Tally tally;
  tally.check(bits_of(-0.0f));
  for (uint32_t bits = 0; static_cast<double>(float_of(bits)) <= full_turn; ++bits) {
    tally.check(bits);
  }
  std::printf("sine check: %" PRIu64 " floats, [0, 2π] and -0, against glibc %s's sinf: %" PRIu64
              " mismatches\n",
              tally.checked, gnu_get_libc_version(), tally.mismatches);
  return tally.mismatches == 0 ? 0 : 1;
}
