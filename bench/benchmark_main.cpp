// show_benchmarks' entry point: Google Benchmark's own, but with an exit
// status that says whether every benchmark measured what it claims.
#include <benchmark/benchmark.h>

#include "bench/failing.h"

namespace {
bool failed = false;
}  // namespace

void fail_benchmark(benchmark::State& state, const char* why) {
  failed = true;
  state.SkipWithError(why);
}

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return failed ? 1 : 0;
}
