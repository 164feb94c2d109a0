// The show's own work per pass of the main loop, update_step then
// draw_frame, with every graphics and media call doing nothing: what is
// left is the time the program itself spends on a frame.
#include <benchmark/benchmark.h>

#include "binding/graphics.h"
#include "binding/media.h"
#include "music/audio_stream.h"
#include "visuals/scene.h"
#include "visuals/step_clock.h"

namespace {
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

void main_loop_pass(benchmark::State& state) {
  silence_the_libraries();
  ticks = 0;
  audio_start_ticks = 0;
  setup_scene();
  for (auto _ : state) {
    // A millisecond a pass, round the whole tune and back to its start, so
    // that passes that change step and passes that do not both count.
    ticks = ticks + 1 < 24000 ? ticks + 1 : 0;
    update_step();
    draw_frame();
  }
}
}  // namespace

BENCHMARK(main_loop_pass)->Unit(benchmark::kNanosecond)->UseRealTime();
