// Note number to frequency in hertz, one entry per semitone.
#pragma once

// Entry 0 is the C two octaves below middle C. Allocated by
// build_pitch_table and never freed.
extern float* pitch_table;

// Fills pitch_table with `octaves` × 12 entries. Each entry is the previous
// one times the twelfth root of two, rounded to single precision, so the
// table's exact bits depend on that order of rounding.
void build_pitch_table(int octaves);
