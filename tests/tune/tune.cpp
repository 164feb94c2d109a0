/*
 * Drives audio_callback without a device and keeps the part of its output that belongs to the
 * tune. Rendering first resets the playback globals, which the callback then advances. The final
 * check reads those same globals, so it must follow a complete run, before another rewind.
 */
#include "tests/tune/tune.h"

#include "binding/media.h"
#include "music/audio_stream.h"
#include "music/pitch_table.h"
#include "music/score.h"
#include "music/voice.h"

namespace {
uint32_t frozen_ticks() {
  return 0;
}

// Bytes of the tune in a buffer: the callback writes silence after the end.
int tune_bytes_in(int buffer) {
  const int tune_bytes = tune_frames * bytes_per_frame;
  const int left = tune_bytes - buffer * bytes_per_buffer;
  // With 512-frame buffers, 1058496 tune frames leave 192 for the last call: 768 bytes kept of
  // 2048.
  return left < bytes_per_buffer ? left : bytes_per_buffer;
}
}  // namespace

void rewind_tune() {
  if (pitch_table == nullptr) build_pitch_table(10);
  // The replacement stays in place after rendering; nothing here restores the previous clock.
  media::SDL_GetTicks = frozen_ticks;
  step_index = 0;
  step_frames = 0;
  tune_frames_handed = 0;
  frames_after_tune = 0;
  left_voice.start(left_track);
  right_voice.start(right_track);
}

std::vector<uint8_t> render_tune() {
  rewind_tune();
  std::vector<uint8_t> tune;
  uint8_t buffer[bytes_per_buffer];
  for (int call = 0; call < tune_calls; ++call) {
    audio_callback(nullptr, buffer, bytes_per_buffer);
    tune.insert(tune.end(), buffer, buffer + tune_bytes_in(call));
  }
  return tune;
}

const char* tune_played_wrongly(int calls_made) {
  if (calls_made != tune_calls) return "not as many calls as the tune takes";
  // Only the left track's position is checked, since both tracks share step_index.
  if (left_track[step_index] != end_marker) return "the tune's calls did not reach its end marker";
  if (tune_frames_handed != static_cast<uint32_t>(tune_frames)) {
    return "the callback handed over more or less than the tune";
  }
  return nullptr;
}
