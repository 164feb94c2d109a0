// A benchmark that measures something other than the show fails the whole
// run: show_benchmarks then exits with status 1, where Google Benchmark's own
// main would exit 0 after a skipped benchmark.
#pragma once

#include <benchmark/benchmark.h>

void fail_benchmark(benchmark::State& state, const char* why);
