#include "visuals/step_clock.h"

#include "app/show.h"
#include "music/audio_stream.h"
#include "music/device_clock.h"
#include "music/score.h"
#include "visuals/scene.h"

int32_t last_step = -1;

namespace {
void light_panels_of(int32_t step) {
  left_note_on = left_track[step] != 0;
  right_note_on = right_track[step] != 0;
}
}  // namespace

void update_step() {
  check_sound_device();
  const uint32_t elapsed = sound_clock_ms();
  const auto step = static_cast<int32_t>(elapsed / milliseconds_per_step);
  if (step == last_step) return;
  last_step = step;
  if (step >= steps_in_tune) {
    // Past the score's end nothing sounds, so the panels show what its last
    // step lights: a machine that stalled may never have given that step a
    // frame, and a device goes on drawing over the silence it plays out.
    light_panels_of(steps_in_tune - 1);
    // A device ends the show itself once it has played the tune out; the
    // step clock would cut the last sound short.
    if (!sound_device_open) end_show();
    return;
  }
  light_panels_of(step);
}
