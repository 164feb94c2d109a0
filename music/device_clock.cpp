#include "music/device_clock.h"

#include <algorithm>

#include "binding/media.h"
#include "music/audio_stream.h"

namespace {
uint32_t frames_to_ms(uint32_t frames) {
  return static_cast<uint32_t>(static_cast<uint64_t>(frames) * 1000 / frames_per_second);
}

uint64_t packed(uint32_t start_ticks, uint32_t handed_ms) {
  return static_cast<uint64_t>(handed_ms) << 32 | start_ticks;
}

uint32_t start_of(uint64_t clock) {
  return static_cast<uint32_t>(clock);
}

uint32_t bound_of(uint64_t clock) {
  return static_cast<uint32_t>(clock >> 32);
}
}  // namespace

std::atomic<bool> audio_started{false};
std::atomic<uint64_t> device_clock{0};

void publish_device_clock(uint32_t start_ticks, uint32_t handed_ms) {
  device_clock.store(packed(start_ticks, handed_ms), std::memory_order_release);
}

uint32_t audio_start_ticks() {
  return start_of(device_clock.load(std::memory_order_acquire));
}

uint32_t sound_handed_ms() {
  return bound_of(device_clock.load(std::memory_order_acquire));
}

// Had the sound never stopped, the frame asked for would be heard
// frames_before later than the tune's first; a device that asks later than
// that has run dry, and the clock moves to follow it. One that asks earlier
// is filling its queue ahead, which changes nothing heard.
void follow_device(uint32_t asked, uint32_t frames_before, uint32_t frames_handed) {
  const uint32_t start = asked - frames_to_ms(frames_before);
  // Only this thread stores the clock once the sound has started.
  const uint32_t current = start_of(device_clock.load(std::memory_order_relaxed));
  const bool later = static_cast<int32_t>(start - current) > 0;
  const bool first = !audio_started.load(std::memory_order_relaxed);
  publish_device_clock(first || later ? start : current, frames_to_ms(frames_handed));
}

void hand_over_last(uint32_t frames_handed) {
  const uint32_t current = start_of(device_clock.load(std::memory_order_relaxed));
  publish_device_clock(current, frames_to_ms(frames_handed));
}

uint32_t sound_clock_ms() {
  // One load gives a start and its bound; the time, read after it, is no
  // earlier than the start.
  const uint64_t clock = device_clock.load(std::memory_order_acquire);
  return std::min(media::SDL_GetTicks() - start_of(clock), bound_of(clock));
}
