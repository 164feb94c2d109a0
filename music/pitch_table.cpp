/*
 * Fills a heap array of pitches by running multiplication, lowest first.
 */
#include "music/pitch_table.h"

#include <cstddef>

float* pitch_table = nullptr;

void build_pitch_table(int octaves) {
  const int entries = octaves * 12;
  pitch_table = new float[static_cast<size_t>(entries)];
  float pitch = 65.406395f;  // bits 0x4282D013
  for (int i = 0; i < entries; ++i) {
    pitch_table[i] = pitch;
    // The double factor makes the product double before narrowing: entry 1 is about 69.296.
    pitch = static_cast<float>(pitch * 1.0594630943592953);
  }
}
