// The score, the pitch table and the voices, free of any device.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "music/pitch_table.h"
#include "music/score.h"
#include "music/voice.h"
#include "tests/unit/fakes.h"

namespace {
// Copying the bytes compares a float's exact pattern without breaking the aliasing rules, as
// reading it through a uint32_t pointer would.
uint32_t bits_of(float value) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
}
}  // namespace

TEST(PitchTable, StartsOnTheExactBaseAndMultipliesWithSinglePrecisionRounding) {
  install_fakes();
  build_pitch_table(10);
  EXPECT_EQ(bits_of(pitch_table[0]), 0x4282D013u);
  // Each entry is built on the rounded one before it, so the order of rounding matters: multiply
  // in double, then round once to float. Computing entries directly from the base could differ in
  // the last bits.
  for (int i = 1; i < 120; ++i) {
    EXPECT_EQ(pitch_table[i], static_cast<float>(pitch_table[i - 1] * 1.0594630943592953))
        << "entry " << i;
  }
}

// Rounding builds up along the table: twice 65.40639 is 130.81278, yet entry 12 is 130.81281. Near
// 63217 neighbouring floats lie about 0.0039 apart, so a tolerance of 1e-3 still admits only one
// of them.
TEST(PitchTable, TellingRows) {
  install_fakes();
  build_pitch_table(10);
  const struct {
    int entry;
    double hertz;
    double tolerance;
  } rows[] = {
      {0, 65.40639, 1e-5},   {12, 130.81281, 1e-5},  {24, 261.62561, 1e-5}, {34, 466.16385, 1e-5},
      {36, 523.25122, 1e-5}, {38, 587.32965, 1e-5},  {39, 622.25409, 1e-5}, {41, 698.45660, 1e-5},
      {69, 3520.0007, 1e-4}, {119, 63217.074, 1e-3},
  };
  for (const auto& row : rows) {
    EXPECT_NEAR(pitch_table[row.entry], row.hertz, row.tolerance) << "entry " << row.entry;
  }
}

TEST(Score, EndMarkerStandsOnlyAtTheEndOfBothTracks) {
  for (const int8_t* track : {left_track, right_track}) {
    for (int step = 0; step < steps_in_tune; ++step) {
      EXPECT_NE(track[step], end_marker) << "step " << step;
      // Zero is a rest, and 1 to 119 index the 120-entry pitch table, so no note can use entry 0.
      EXPECT_TRUE(track[step] == 0 || (track[step] >= 1 && track[step] <= 119)) << "step " << step;
    }
    // The marker sits one past the last step, so each track holds steps_in_tune + 1 entries.
    EXPECT_EQ(track[steps_in_tune], end_marker);
  }
}

TEST(Score, RightTrackIsTheLeftTrackBegunTwentyStepsLater) {
  for (int step = 0; step < steps_in_tune; ++step) {
    // Right step 0 equals left step 20. The modulo wraps the final steps to the left track's start
    // and keeps its end marker out of the comparison.
    EXPECT_EQ(right_track[step], left_track[(step + 20) % steps_in_tune]) << "step " << step;
  }
}

TEST(Voice, FirstSamplesOfBothVoices) {
  install_fakes();
  build_pitch_table(10);
  left_voice.start(left_track);
  right_voice.start(right_track);
  // Braces evaluate their elements left to right, so these are three consecutive samples. The
  // phase moves before a sample is taken, which is why the first is not zero: 466.16385 Hz gives
  // an increment near 0.066417, whose sine times 16000 is about 1061.9, cut to 1061.
  const int16_t left[] = {left_voice.next_sample_falling(), left_voice.next_sample_falling(),
                          left_voice.next_sample_falling()};
  const int16_t right[] = {right_voice.next_sample_rising(), right_voice.next_sample_rising(),
                           right_voice.next_sample_rising()};
  EXPECT_EQ(left[0], 1061);
  EXPECT_EQ(left[1], 2119);
  EXPECT_EQ(left[2], 3166);
  EXPECT_EQ(right[0], 1191);
  EXPECT_EQ(right[1], 2376);
  EXPECT_EQ(right[2], 3548);
}

// A note, a rest, another note: enough to watch a voice hold and re-strike.
class VoiceOnShortTrack : public testing::Test {
 protected:
  // Tests choose the entry by setting step_index: 0 is note 34, 1 the rest and 2 note 36.
  const int8_t track[4] = {34, 0, 36, end_marker};
  Voice voice{};

  void SetUp() override {
    install_fakes();
    build_pitch_table(10);
    voice.start(track);
    // A hundred falling frames move phase and increment off their starting values, so a later
    // reset of either would show.
    for (int frame = 0; frame < 100; ++frame) voice.next_sample_falling();
  }
};

TEST_F(VoiceOnShortTrack, RestHoldsTheLastSampleAndFreezesPhaseAndSlide) {
  // Taken from the phase the last sounding frame left behind, with the same cut to an integer as a
  // sample.
  const int16_t last = static_cast<int16_t>(std::sin(voice.phase) * 16000.0);
  step_index = 1;
  const float phase = voice.phase;
  const float increment = voice.increment;
  for (int frame = 0; frame < 3; ++frame) {
    EXPECT_EQ(voice.next_sample_falling(), last);
    EXPECT_EQ(voice.next_sample_rising(), last);
  }
  EXPECT_EQ(voice.phase, phase);
  EXPECT_EQ(voice.increment, increment);
}

TEST_F(VoiceOnShortTrack, RetuneOnARestKeepsTheSlideAndTheNextNoteRestoresTheTable) {
  const float slid = voice.increment;
  // Proves the increment really slid; otherwise keeping it across the rest would show nothing.
  EXPECT_LT(slid, static_cast<float>(pitch_table[34] * 0.00014247585730565955));
  step_index = 1;
  voice.retune();
  EXPECT_EQ(voice.increment, slid);
  step_index = 2;
  voice.retune();
  EXPECT_EQ(voice.increment, static_cast<float>(pitch_table[36] * 0.00014247585730565955));
}

TEST_F(VoiceOnShortTrack, PhasePastAFullTurnComesBackInOneCall) {
  const double full_turn = 6.283185307179586;
  for (float start : {6.28f, 7.0f, 20.0f, 100.0f}) {
    voice.phase = start;
    // The increment is read before the call because a falling sample also lowers it. Starting at
    // 100, fifteen full turns must come off at once, so subtracting a single turn would not pass.
    const double advanced = static_cast<float>(start + static_cast<double>(voice.increment));
    voice.next_sample_falling();
    EXPECT_GT(voice.phase, 0.0f) << "from " << start;
    EXPECT_LE(voice.phase, full_turn) << "from " << start;
    EXPECT_NEAR(voice.phase, std::fmod(advanced, full_turn), 1e-4) << "from " << start;
  }
}
