// The web build's sinf, in place of the C library's: it returns exactly what
// glibc 2.36's sinf returns on x86-64, at least for every float in [0, 2π],
// the only phases the show passes it. The tune is defined to the bit by the
// desktop build's samples, and Emscripten's musl-derived sinf rounds a few of
// those phases' sines to the neighbouring float, which after truncation to
// 16 bits moves a handful of samples by one step.
//
// glibc's sinf is Arm's, so this is Arm's algorithm with its constants, each
// step in double precision and in the same order as there: every
// intermediate value then rounds as it does in glibc. glibc on x86-64 picks a
// build of the same code with fused multiply-adds on processors that have
// them and a plain build elsewhere. WebAssembly neither fuses multiply-adds
// nor keeps excess precision, so this follows the plain build, which it
// matches for every float; the fused build returns the same floats across
// [0, 2π] and parts from the plain one on only 12 floats, all between 53 and
// 117 in magnitude. tests/web/sine_check.cpp compares this, compiled natively
// with -ffp-contract=off, with the host's glibc across [0, 2π].
//
// Derived from Arm's optimized-routines: math/sinf.c, math/sincosf.h and
// math/sincosf_data.c.
//   Copyright (c) 2018-2024, Arm Limited.
//   SPDX-License-Identifier: MIT OR Apache-2.0 WITH LLVM-exception
#include "web/sine.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

namespace {
struct Polynomials {
  double sign[4];  // of the sine, by quadrant
  // 2/π times 2^24: the quadrant is then had by rounding with integer
  // arithmetic, as glibc does on x86-64, where it has no round-to-integer
  // instruction to rely on.
  double hpi_inv;
  double hpi;  // π/2
  double c0, c1, c2, c3, c4;
  double s1, s2, s3;
};

// The second entry has the cosine negated, for quadrants 2 and 3, so that
// the sign comes free.
constexpr Polynomials polynomials[2] = {{{1.0, -1.0, -1.0, 1.0},
                                         0x1.45F306DC9C883p+23,
                                         0x1.921FB54442D18p0,
                                         0x1p0,
                                         -0x1.ffffffd0c621cp-2,
                                         0x1.55553e1068f19p-5,
                                         -0x1.6c087e89a359dp-10,
                                         0x1.99343027bf8c3p-16,
                                         -0x1.555545995a603p-3,
                                         0x1.1107605230bc4p-7,
                                         -0x1.994eb3774cf24p-13},
                                        {{1.0, -1.0, -1.0, 1.0},
                                         0x1.45F306DC9C883p+23,
                                         0x1.921FB54442D18p0,
                                         -0x1p0,
                                         0x1.ffffffd0c621cp-2,
                                         -0x1.55553e1068f19p-5,
                                         0x1.6c087e89a359dp-10,
                                         -0x1.99343027bf8c3p-16,
                                         -0x1.555545995a603p-3,
                                         0x1.1107605230bc4p-7,
                                         -0x1.994eb3774cf24p-13}};

// 4/π to 192 bits, 8 new bits an entry, so that no read is unaligned.
constexpr uint32_t inv_pio4[24] = {
    0xa2,       0xa2f9,     0xa2f983,   0xa2f9836e, 0xf9836e4e, 0x836e4e44, 0x6e4e4415, 0x4e441529,
    0x441529fc, 0x1529fc27, 0x29fc2757, 0xfc2757d1, 0x2757d1f5, 0x57d1f534, 0xd1f534dd, 0xf534ddc0,
    0x34ddc0db, 0xddc0db62, 0xc0db6295, 0xdb629599, 0x6295993c, 0x95993c43, 0x993c4390, 0x3c439041};

constexpr double pi63 = 0x1.921FB54442D18p-62;  // 2π·2^-64
constexpr float pio4f = 0x1.921FB6p-1f;

uint32_t bits_of(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}

// The exponent with the top of the mantissa: enough to pick the branch.
uint32_t abstop12(float value) {
  return (bits_of(value) >> 20) & 0x7ff;
}

// The sine polynomial in even quadrants, the cosine in odd ones; the double
// result is rounded to float only at the end.
float sinf_poly(double x, double x2, const Polynomials& p, int n) {
  if ((n & 1) == 0) {
    const double x3 = x * x2;
    const double s1 = p.s2 + x2 * p.s3;
    const double x7 = x3 * x2;
    const double s = x + x3 * p.s1;
    return static_cast<float>(s + x7 * s1);
  }
  const double x4 = x2 * x2;
  const double c2 = p.c3 + x2 * p.c4;
  const double c1 = p.c0 + x2 * p.c1;
  const double x6 = x4 * x2;
  const double c = c1 + x4 * p.c2;
  return static_cast<float>(c + x6 * c2);
}

// One multiply-subtract with π/2 in double, accurate for |x| <= 120.
double reduce_fast(double x, const Polynomials& p, int& n) {
  const double r = x * p.hpi_inv;
  n = (static_cast<int32_t>(r) + 0x800000) >> 24;
  return x - n * p.hpi;
}

// Beyond 120 the one multiply-subtract loses too much to cancellation, so the
// product with 4/π is formed exactly, in fixed point.
double reduce_large(uint32_t xi, int& n) {
  const uint32_t* arr = &inv_pio4[(xi >> 26) & 15];
  const uint32_t shift = (xi >> 23) & 7;
  xi = (xi & 0xffffff) | 0x800000;
  xi <<= shift;
  uint64_t res0 = xi * arr[0];  // only the low 32 bits count
  const uint64_t res1 = uint64_t{xi} * arr[4];
  const uint64_t res2 = uint64_t{xi} * arr[8];
  res0 = (res2 >> 32) | (res0 << 32);
  res0 += res1;
  const uint64_t quadrant = (res0 + (1ULL << 61)) >> 62;
  res0 -= quadrant << 62;
  n = static_cast<int>(quadrant);
  return static_cast<double>(static_cast<int64_t>(res0)) * pi63;
}
}  // namespace

float glibc_sinf(float y) {
  double x = y;
  const Polynomials* p = &polynomials[0];
  if (abstop12(y) < abstop12(pio4f)) {
    // glibc forces an underflow here for the tiniest y; WebAssembly has no
    // floating-point flags to raise, and the value is y either way.
    if (abstop12(y) < abstop12(0x1p-12f)) return y;
    return sinf_poly(x, x * x, *p, 0);
  }
  if (abstop12(y) < abstop12(120.0f)) {
    int n;
    x = reduce_fast(x, *p, n);
    const double s = p->sign[n & 3];
    if (n & 2) p = &polynomials[1];
    return sinf_poly(x * s, x * x, *p, n);
  }
  if (abstop12(y) < abstop12(std::numeric_limits<float>::infinity())) {
    const uint32_t xi = bits_of(y);
    const int sign = static_cast<int>(xi >> 31);
    int n;
    x = reduce_large(xi, n);
    const double s = p->sign[(n + sign) & 3];
    if ((n + sign) & 2) p = &polynomials[1];
    return sinf_poly(x * s, x * x, *p, n);
  }
  // An infinity or a NaN; glibc reports a domain error for the infinities.
  if (y == y) errno = EDOM;
  return (y - y) / (y - y);
}

// Natively the C library's own sinf has to stay reachable, for the check to
// compare against; in the web build the linker takes this definition before
// it looks in the C library's archive, for every caller.
#ifdef __EMSCRIPTEN__
extern "C" float sinf(float y) {
  return glibc_sinf(y);
}
#endif
