// The clock that follows the sound device: where the tune stands as the
// device plays it, for the picture to follow. The audio thread moves it as
// the device asks for sound; the main thread reads it once a frame.
#pragma once

#include <atomic>
#include <cstdint>

// A bound for a silent show: nothing holds its clock back.
constexpr uint32_t no_bound = UINT32_MAX;

// Set once, when the first buffer has been filled (or at once when there is
// no sound device); it publishes the clock below with release ordering.
extern std::atomic<bool> audio_started;

// The clock reading at which the tune's first frame would have been heard
// had the sound never stopped since, audio_start_ticks, in the low half;
// how far into the tune the sound handed to the device reaches, in ms,
// sound_handed_ms, in the high half. One word, stored and loaded whole, so
// that whoever reads a start reads the bound that came with it.
extern std::atomic<uint64_t> device_clock;

// Replaces both halves at once, with release ordering.
void publish_device_clock(uint32_t start_ticks, uint32_t handed_ms);

// The halves as last published.
//
// audio_start_ticks no longer means the reading of the first callback: it
// is taken there, then each callback moves it later when the device asks
// later than the sound so far would last, which it does only when the sound
// has fallen behind.
uint32_t audio_start_ticks();
// The picture never runs ahead of it. no_bound for a silent show.
uint32_t sound_handed_ms();

// The device asked, at `asked`, for the frame after `frames_before` frames
// of the tune; with this call `frames_handed` frames have gone to it. Moves
// the start when the device asks late (or first), and the bound. Audio
// thread.
void follow_device(uint32_t asked, uint32_t frames_before, uint32_t frames_handed);

// The call that met the tune's end marker: it moves the bound only.
void hand_over_last(uint32_t frames_handed);

// The tune's time in ms as the device plays it, for the picture to follow:
// the time since audio_start_ticks, held back to the sound handed over.
// Main thread, after start_audio.
uint32_t sound_clock_ms();
