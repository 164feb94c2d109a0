#include "visuals/step_clock.h"

#include "app/show.h"
#include "binding/media.h"
#include "music/audio_stream.h"
#include "music/score.h"
#include "visuals/scene.h"

int32_t last_step = -1;

void update_step() {
  const uint32_t elapsed = media::SDL_GetTicks() - audio_start_ticks;
  const auto step = static_cast<int32_t>(elapsed / milliseconds_per_step);
  if (step == last_step) return;
  last_step = step;
  if (step >= steps_in_tune) {
    end_show();
    return;
  }
  left_note_on = left_track[step] != 0;
  right_note_on = right_track[step] != 0;
}
