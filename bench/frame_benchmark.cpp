// The show's own work per pass of the main loop, update_step then
// draw_frame, with every graphics and media call doing nothing: what is
// left is the time the program itself spends on a frame.
//
// One iteration is a tour of the whole tune at a millisecond a pass, so that
// passes that change step and passes that do not both count in their true
// proportion; the counter per_pass reports the time of one pass. The tour
// must take the step clock through every step of the tune and on to its
// end, or the benchmark fails.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>

#include "app/show.h"
#include "bench/failing.h"
#include "binding/graphics.h"
#include "binding/media.h"
#include "music/device_clock.h"
#include "music/score.h"
#include "visuals/scene.h"
#include "visuals/step_clock.h"

namespace {
constexpr uint32_t tune_ms = steps_in_tune * milliseconds_per_step;
// The last pass stands on the end of the tune.
constexpr int64_t passes_per_tour = tune_ms + 1;

uint32_t ticks = 0;

uint32_t counted_ticks() {
  return ticks;
}
int no_events(SDL_Event*) {
  return 0;
}

template <typename Result, typename... Arguments>
Result do_nothing(Arguments...) {
  return Result();
}

void silence_the_libraries() {
#define DRAW_NOTHING(result, name, parameters) gl::name = do_nothing;
#define DO_NOTHING(result, name, parameters) media::name = do_nothing;
  GRAPHICS_ENTRY_POINTS(DRAW_NOTHING)
  MEDIA_ENTRY_POINTS(DO_NOTHING)
#undef DRAW_NOTHING
#undef DO_NOTHING
  media::SDL_GetTicks = counted_ticks;
  media::SDL_PollEvent = no_events;
}

// The clock of a show whose sound is handed over well ahead of the picture:
// the step clock follows the ticks alone.
void start_clock_at_zero() {
  ticks = 0;
  last_step = -1;
  running = true;
  publish_device_clock(0, no_bound);
}

void main_loop_pass(benchmark::State& state) {
  silence_the_libraries();
  setup_scene();
  for (auto _ : state) {
    start_clock_at_zero();
    int32_t steps_taken = 0;
    for (int64_t pass = 0; pass < passes_per_tour; ++pass) {
      const int32_t before = last_step;
      update_step();
      draw_frame();
      steps_taken += last_step != before ? 1 : 0;
      ++ticks;
    }
    // Each step of the tune once, then its end, which ends the show.
    if (steps_taken != steps_in_tune + 1 || last_step != steps_in_tune || running) {
      fail_benchmark(state, "a tour of the tune did not take the step clock through every step");
      return;
    }
  }
  state.counters["per_pass"] = benchmark::Counter(
      static_cast<double>(passes_per_tour),
      benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
}  // namespace

BENCHMARK(main_loop_pass)->Unit(benchmark::kMillisecond)->UseRealTime();
