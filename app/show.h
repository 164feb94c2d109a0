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

// Everything after the libraries are bound: set up the scene, draw a first
// frame, start the sound, run the main loop until the show ends, shut the
// media library down.
void play_show();

// The show cannot run: shuts the media library down if it was initialised,
// prints "show: <message>" on one line of stderr and exits with status 1.
// Main thread only.
[[noreturn]] void fail_show(const char* format, ...) __attribute__((format(printf, 1, 2)));
