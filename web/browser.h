// What the web build asks of the browser, written in JavaScript in
// browser.js: the show's clock, the sound in its audio worklet, input, and
// the page.
#pragma once

#include <cstdint>

extern "C" {

// Milliseconds for the show's SDL_GetTicks. Until the sound is asked for,
// the page's own monotonic time; from then on the reading taken at that
// moment plus how much of the tune has been heard, so that the show's step
// clock follows the sound as heard. Should the sound not start in time, or
// stop, the page's own time again from where the clock stood. During a
// frame, the reading taken when it began.
uint32_t browser_ticks();

// The frame begins and ends: one instant of the clock for all of it.
void browser_begin_frame();
void browser_end_frame();

// Asks for the sound: makes the audio context (inside the click that
// started the show, so that the browser lets it play) and the worklet, at
// the tune's rate. False when the browser cannot make sound at all; the show
// is then silent.
bool browser_start_sound(uint32_t frames_per_second);

// True once the page has given up on the sound: it did not start in time or
// stopped. Said on the page too.
bool browser_sound_silent();

// Silences the show at once and lets go of the keyboard.
void browser_close_sound();

// Emscripten's SDL_SetVideoMode with an OpenGL context on the page's canvas.
// A page cannot take the screen without a gesture of its own, so this is
// never fullscreen: the page scales the canvas to the window instead.
void* browser_open_display(int width, int height, int depth);

// The next input from Emscripten's SDL event queue, reduced to what the
// show tells apart: 0 none, 1 a key pressed, 2 a quit request, 3 anything
// else.
int browser_next_input();

// Tells the page of a frame presented, with the step clock's reading for
// it, and of the show's end.
void browser_frame_presented(uint32_t elapsed_ms);
void browser_show_ended(int by_key);
}
