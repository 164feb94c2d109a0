// What the web build asks of the browser, written in JavaScript in
// browser.js: the show's clock, the sound's queue and end, and the page.
#pragma once

#include <cstdint>

extern "C" {

// Milliseconds for the show's SDL_GetTicks. Until the first buffer of sound
// is queued, the page's own monotonic time; from then on the reading taken
// just before that moment plus how much of the tune has been heard, so that
// the show's step clock, which counts from its first buffer, follows the
// sound as heard. During a frame, the reading taken when it began.
uint32_t browser_ticks();

// The frame begins and ends: one instant of the clock for all of it.
void browser_begin_frame();
void browser_end_frame();

// Frames of the tune heard so far.
double browser_heard_frames();

// Around Emscripten's SDL_OpenAudio: sets how many buffers it keeps queued,
// then, when the device opened, starts noting when each buffer is heard.
void browser_before_open_audio();
void browser_audio_opened();

// Asks for the buffers the queue lacks now, rather than from a timer.
void browser_fill_audio_queue();

// Silences the show at once and lets go of the keyboard.
void browser_close_audio();

// Tells the page of a frame presented, with the step clock's reading for
// it, and of the show's end.
void browser_frame_presented(uint32_t elapsed_ms);
void browser_show_ended(int by_key);
}
