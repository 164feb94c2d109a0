// The scene: two panels that light with the notes and a fan of four
// tumbling triangles, drawn on black with fixed-function OpenGL.
#pragma once

#include <cstdint>

// 1 while the left (right) voice has a note at the current step.
extern int left_note_on;
extern int right_note_on;
// Seconds between the two latest frames.
extern float frame_seconds;
// SDL_GetTicks at the previous frame.
extern uint32_t last_frame_ticks;
// The tumble angle in degrees; grows by 100 a second and is never wrapped.
extern float spin;

// The fixed projection and state, and the first frame's reference time.
// Once, after the audio has started.
void setup_scene();

// Draws both panels where no frame shows them: the next frame clears them
// before it is presented. A driver compiles what it draws with the first
// time it draws it (Mesa, with a cold shader cache, for tens of ms); done
// here, before the sound starts, that time is not taken from the first
// note's panels. Once, before the first frame.
void warm_up_panels();

// Drains input, then times, draws and presents one frame. A key press or a
// quit request ends the show at once: that call draws nothing and leaves the
// rest of the queue where it is.
void draw_frame();
