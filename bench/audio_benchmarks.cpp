// The audio callback against the floor under it: the sinf calls it really
// makes, the very arguments, read from the file that sinf_calls wrote (named
// by SHOW_BENCH_SINF_CALLS; bench/run sets it).
//
// Both report, as the counter per_buffer, the time per buffer of the show's
// own frames_per_buffer, averaged over the whole tune, so notes, rests and
// step boundaries all count. A resting voice computes its held sample once a
// stretch, so a buffer averages fewer sinf calls than its samples.
#include <benchmark/benchmark.h>
#include <math.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "bench/failing.h"
#include "music/audio_stream.h"
#include "tests/tune/tune.h"

namespace {
void report_per_buffer(benchmark::State& state) {
  state.counters["per_buffer"] = benchmark::Counter(
      tune_calls, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

void audio_callback_whole_tune(benchmark::State& state) {
  alignas(64) uint8_t buffer[bytes_per_buffer];
  for (auto _ : state) {
    rewind_tune();
    int calls = 0;
    for (; calls < tune_calls; ++calls) {
      audio_callback(nullptr, buffer, bytes_per_buffer);
      benchmark::DoNotOptimize(buffer);
    }
    // Timed is what the device asks of the show, or nothing.
    if (const char* wrong = tune_played_wrongly(calls)) {
      fail_benchmark(state, wrong);
      return;
    }
  }
  report_per_buffer(state);
}

std::vector<float> read_sinf_calls() {
  std::vector<float> arguments;
  const char* path = std::getenv("SHOW_BENCH_SINF_CALLS");
  FILE* in = path == nullptr ? nullptr : std::fopen(path, "rb");
  if (in == nullptr) return arguments;
  float argument;
  while (std::fread(&argument, sizeof argument, 1, in) == 1) arguments.push_back(argument);
  std::fclose(in);
  return arguments;
}

void sinf_floor_whole_tune(benchmark::State& state) {
  static const std::vector<float> phases = read_sinf_calls();
  if (phases.empty()) {
    fail_benchmark(state, "SHOW_BENCH_SINF_CALLS names no file of sinf arguments (see sinf_calls)");
    return;
  }
  constexpr size_t samples_per_buffer = 2 * frames_per_buffer;
  alignas(64) float sines[samples_per_buffer];
  for (auto _ : state) {
    for (size_t first = 0; first < phases.size(); first += samples_per_buffer) {
      const size_t count = std::min(samples_per_buffer, phases.size() - first);
      for (size_t i = 0; i < count; ++i) sines[i] = sinf(phases[first + i]);
      benchmark::DoNotOptimize(sines);
    }
  }
  report_per_buffer(state);
}
}  // namespace

BENCHMARK(audio_callback_whole_tune)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(sinf_floor_whole_tune)->Unit(benchmark::kMillisecond)->UseRealTime();
