// The step clock: keeps the picture in step with the music by elapsed time
// alone, without touching the audio thread's state.
#pragma once

#include <cstdint>

constexpr uint32_t milliseconds_per_step = 250;

// The step most recently taken; -1 until the first call.
extern int32_t last_step;

// Turns the time since the audio started into a step and, when the step has
// changed, lights the panels whose tracks have a note there. The end of the
// score ends the show. Main thread, after start_audio has returned.
void update_step();
