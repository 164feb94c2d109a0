// The audio stream: plays the tune through the media library's audio device
// and is the show's master clock.
#pragma once

#include <atomic>
#include <cstdint>

#include "music/device_threads.h"
#include "music/sequencer.h"

// Small, so that a device holds little sound ahead of what is heard: the
// callback's own timing then tells the picture where the sound is.
constexpr int frames_per_buffer = 512;
constexpr uint32_t frames_per_step = 11026;  // about 250.02 ms at 44100 Hz
constexpr uint32_t frames_per_second = 44100;
// Silence the device must ask for after the tune before the show ends: it
// asks for more only as it plays, so by then the tune's last frame has left
// its queue. Every device tried played it out within a quarter of this.
constexpr uint32_t tail_frames = 8192;
// Longer than any real device takes to ask for a buffer.
constexpr uint32_t device_deadline_ms = 2000;
// A device whose threads were kept from a processor is given that time
// back, up to this much in one silence: a device that stopped on a machine
// that stays starved still ends the show, after device_deadline_ms plus
// this of the main loop's running time at most.
constexpr uint32_t most_silence_excused_ms = 58000;
// A silence longer than any a running device leaves, by far (a buffer is
// 12 ms): only then are the device's threads looked at.
constexpr uint32_t silence_looked_into_ms = 250;
// The most of one main-loop pass that counts towards a device's silence:
// far longer than a frame takes, far shorter than the deadline.
constexpr uint32_t longest_pass_counted_ms = 100;

// Tune frames handed to the device in all; silent frames handed after the
// tune. Audio thread only. (step_frames, the sequencer's, is declared in
// music/sequencer.h.)
extern uint32_t tune_frames_handed;
extern uint32_t frames_after_tune;
// The clock reading of the latest callback.
extern std::atomic<uint32_t> last_callback_ticks;
// True when a device plays the tune; then the tune's end, once heard, ends
// the show, and a device that stops asking for sound gives it up.
extern bool sound_device_open;
// The watchdog's own record, main thread only: whether it has looked yet,
// the latest callback's clock reading as it last saw it, the clock reading
// of its last look, and how long the device has been silent while the main
// loop ran.
extern bool device_watched;
extern uint32_t callback_seen_ticks;
extern uint32_t watched_ticks;
extern uint32_t device_silent_ms;
// In the silence so far: how much time its threads' waits for a processor
// excused, whether they have been looked at, and how they were then.
extern uint32_t device_excused_ms;
extern bool device_threads_looked;
extern DeviceThreads device_threads_seen;

// Builds the pitch table, starts both voices and the device, and returns once
// the first buffer has been filled, so that the clock that follows the device
// (music/device_clock.h) is set. With no sound
// device the show goes on silent, timed from now; a device that never asks
// for sound ends the process with a message. Main thread only.
void start_audio();

// True once the callback has met the tune's end marker: all of the tune,
// tune_frames_handed frames, has gone to the device. Read where the callback
// runs, as in the browser, whose one thread runs it between frames.
bool tune_handed_over();

// Gives the show up with a message when a device has not asked for sound for
// device_deadline_ms of the main loop's running time: each pass counts for
// at most longest_pass_counted_ms, so a process stopped for any length of
// time does not blame its device for it, and less the time the device's
// threads waited for a processor meanwhile (up to most_silence_excused_ms),
// so a machine that keeps the device from running does not either. Main
// thread, after start_audio; called once a pass.
void check_sound_device();

// The fill callback, called by the media library on its audio thread.
//
// `stream` receives `len` bytes of interleaved signed 16-bit frames, left
// sample first: stream[2f] is the left channel, stream[2f + 1] the right.
// Whole frames only are computed; every byte not computed, including all of
// them once the tune has ended, is silence. The step moves on at the
// 11026th frame of each step. Once the device has asked for tail_frames of
// silence after the tune's end marker, the show ends. Each call that plays
// the tune moves the clock that follows the device on. Takes no lock and allocates nothing.
void audio_callback(void* userdata, uint8_t* stream, int len);
