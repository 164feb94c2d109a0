// The step clock: keeps the picture in step with the music as the device
// plays it, reading only the clock that follows the device
// (music/device_clock.h).
#pragma once

#include <cstdint>

constexpr uint32_t milliseconds_per_step = 250;

// The step most recently taken; -1 until the first call.
extern int32_t last_step;

// Turns the tune's time as played into a step and, when the step has
// changed, lights the panels whose tracks have a note there. The end of the
// score ends a silent show; a device that stopped asking for sound ends it
// with a message. Main thread, after start_audio has returned.
void update_step();
