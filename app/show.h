// Show control: the flag that keeps the show going, the one way to end it,
// and the one way to give up on it.
#pragma once

#include <atomic>

// True from program start until end_show; read by the main loop, cleared
// from the main thread or the audio thread.
extern std::atomic<bool> running;

// Ends the show. Safe from any thread and any number of times; it shuts
// nothing down, so the audio callback may call it.
void end_show();

// Everything after the libraries are bound: begin_show, then play_pass
// while the show runs, then shut the media library down. The desktop's loop;
// the browser calls the same two from its own.
void play_show();

// Once the libraries are bound: sets up the scene, draws the panels unseen,
// draws a first frame and starts the sound, unless that frame's input ended
// the show.
void begin_show();

// One pass of the main loop: the step clock, then the frame. The caller
// tests running only before a pass, so a pass whose step clock ends the show
// still draws its frame.
void play_pass();

// The show cannot run: shuts the media library down if it was initialised,
// prints "show: <message>" on one line of stderr and exits with status 1.
// Main thread only.
[[noreturn]] void fail_show(const char* format, ...) __attribute__((format(printf, 1, 2)));
