// The synthesiser of the audio worklet: the show's own music code (score,
// pitch table, voices, sequencer) in a WebAssembly module of its own, which
// web/synth_worklet.js runs on the browser's audio rendering thread. It
// plays the tune as the desktop's audio callback does, quantum by quantum,
// then silence. It needs nothing of the page (it imports only the C library's
// way out), so the worklet makes it synchronously.
#include <emscripten/emscripten.h>

#include <cstring>

#include "music/audio_stream.h"
#include "music/pitch_table.h"
#include "music/score.h"
#include "music/sequencer.h"
#include "music/voice.h"

namespace {
// A render quantum is 128 frames in every browser today; the page may ask
// for any number up to this.
constexpr int most_frames = 1024;
int16_t quantum[most_frames * 2];
uint32_t tune_frames_written = 0;
uint32_t silence_after_tune = 0;
}  // namespace

extern "C" {

// Where synth_render writes: interleaved 16-bit frames, left sample first.
EMSCRIPTEN_KEEPALIVE int16_t* synth_quantum() {
  return quantum;
}

EMSCRIPTEN_KEEPALIVE int synth_most_frames() {
  return most_frames;
}

// Once, before the first quantum: as start_audio leaves the show.
EMSCRIPTEN_KEEPALIVE void synth_start() {
  build_pitch_table(10);
  left_voice.start(left_track);
  right_voice.start(right_track);
}

// Writes the next `frames` frames (at most synth_most_frames()): the tune
// while it lasts, silence after it. Returns the frames of the tune written.
EMSCRIPTEN_KEEPALIVE int synth_render(int frames) {
  const bool playing = left_track[step_index] != end_marker;
  auto* stream = reinterpret_cast<uint8_t*>(quantum);
  const int written = playing ? write_tune_frames(stream, frames) : 0;
  std::memset(stream + written * 4, 0, static_cast<size_t>(frames - written) * 4);
  tune_frames_written += static_cast<uint32_t>(written);
  if (left_track[step_index] == end_marker)
    silence_after_tune += static_cast<uint32_t>(frames - written);
  return written;
}

// The tune's frames written so far.
EMSCRIPTEN_KEEPALIVE uint32_t synth_tune_frames() {
  return tune_frames_written;
}

// True once the tune has been written and, after it, as much silence as a
// desktop device asks for before the show ends (tail_frames): by then the
// tune's last frame is on its way to the ear.
EMSCRIPTEN_KEEPALIVE int synth_tail_written() {
  return silence_after_tune >= tail_frames ? 1 : 0;
}
}
