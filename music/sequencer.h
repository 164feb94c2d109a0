// The sequencer: the tune written frame by frame, the play position moved on
// once a step has been played. Whatever plays the tune calls it: the audio
// callback on the desktop, the audio worklet's synthesiser in a browser.
#pragma once

#include <cstdint>

// A frame as written: a 16-bit sample for each of the two channels.
constexpr int bytes_per_frame = 4;

// Frames produced since the play position last moved. Written only by
// whoever writes the tune.
extern uint32_t step_frames;

// Writes up to `frames` frames of the tune into `stream`, interleaved 16-bit,
// left sample first, and returns how many: fewer when the tune reaches its
// end marker, which it then stands on. The step moves on at the 11026th
// frame of each step; both samples of a frame belong to the step current
// before it is counted. Takes no lock and allocates nothing.
int write_tune_frames(uint8_t* stream, int frames);
