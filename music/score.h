// The tune: two note tracks and the play position they share.
//
// A track holds 96 steps and then the end marker. A step byte of 0 is a rest,
// 1 to 119 a note (an index into the pitch table).
#pragma once

#include <cstdint>

constexpr int steps_in_tune = 96;
constexpr int8_t end_marker = -1;  // the byte 0xFF
// The SHA-256 of the tune as the audio callback writes it, interleaved
// S16LE from its first frame to the end marker: the one value every test and
// instrument holds the sound to. The show itself never computes it.
constexpr char tune_sha256[] = "989bc8c5accf3f6b0dcccf4a36c2017bbcdcda3ff5a19088dc629344a42e5cda";

extern const int8_t left_track[steps_in_tune + 1];
extern const int8_t right_track[steps_in_tune + 1];

// The step both voices are playing: moved on only by the audio callback,
// one at a time, and never past the end marker.
extern int32_t step_index;
