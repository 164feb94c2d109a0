#!/usr/bin/env python3
"""The recorder's decisions that a single real recording seldom exercises:
which sound makes the tune, and which grabbed frame the recording opens on."""
import os
import sys
import unittest

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "tools"))
from recorder.picture import opening_frame  # noqa: E402
from recorder.processes import RecordError  # noqa: E402
from recorder.sound import BUFFER_BYTES, TUNE_BYTES, silent_buffers_before, take_tune  # noqa: E402

# A stand-in tune: no byte of it is zero, so no stretch of it passes for silence.
TUNE = bytes((index % 251) + 1 for index in range(TUNE_BYTES))
AFTER_THE_END = bytes(BUFFER_BYTES)


class SilenceTest(unittest.TestCase):
    CASES = [
        # what the driver wrote, whole silent buffers before the show's first
        ("no pause", TUNE[:BUFFER_BYTES], 0),
        ("one paused buffer", bytes(BUFFER_BYTES) + TUNE[:BUFFER_BYTES], 1),
        ("three paused buffers", bytes(3 * BUFFER_BYTES) + TUNE[:10], 3),
        # A buffer that starts quiet is the show's, not the pause's.
        ("quiet start of a buffer", bytes(BUFFER_BYTES - 4) + b"\1\0\0\0", 0),
        ("nothing", b"", 0),
    ]

    def test_counts_whole_silent_buffers_only(self):
        for name, sound, expected in self.CASES:
            with self.subTest(name):
                self.assertEqual(silent_buffers_before(sound), expected)


class TakeTuneTest(unittest.TestCase):
    def unpaced(self, sound):
        calls = []

        def run():
            calls.append(1)
            return sound
        return run, calls

    def test_whole_picture_run_needs_no_second_run(self):
        run, calls = self.unpaced(b"")
        self.assertEqual(take_tune(TUNE + AFTER_THE_END, run), TUNE)
        self.assertEqual(calls, [])

    def test_cut_short_picture_run_is_completed_by_an_unpaced_run(self):
        for kept in (0, BUFFER_BYTES, TUNE_BYTES - BUFFER_BYTES, TUNE_BYTES - 4):
            with self.subTest(kept=kept):
                run, calls = self.unpaced(TUNE + AFTER_THE_END)
                self.assertEqual(take_tune(TUNE[:kept], run), TUNE)
                self.assertEqual(calls, [1])

    def test_refuses_what_is_not_the_tune(self):
        changed = bytearray(TUNE)
        changed[100] ^= 1
        cases = [
            ("runs differ", TUNE[:BUFFER_BYTES], bytes(changed) + AFTER_THE_END, "differed"),
            ("unpaced run short too", TUNE[:BUFFER_BYTES], TUNE[:-4], "stopped after"),
        ]
        for name, picture_run, unpaced_run, message in cases:
            with self.subTest(name):
                run, _ = self.unpaced(unpaced_run)
                with self.assertRaisesRegex(RecordError, message):
                    take_tune(picture_run, run)


class OpeningFrameTest(unittest.TestCase):
    # Frames a thirtieth of a second apart from 1000 s on the wall clock;
    # frame 10 is the first the show drew on.
    TIMES = [1000 + index / 30 for index in range(40)]
    FIRST_DRAWN = 10
    CASES = [
        # sound start, opening frame
        ("nearest frame before", TIMES[7] + 0.010, 7),
        ("nearest frame after", TIMES[7] + 0.020, 8),
        ("on a frame", TIMES[8], 8),
        ("just before the first drawn frame", TIMES[10] - 0.001, 10),
        ("unknown", None, 10),
        ("after the first drawn frame: cannot be", TIMES[10] + 0.001, 10),
        ("long before it: another clock", TIMES[10] - 2.1, 10),
        ("before the grab began", TIMES[0] - 0.010, 0),
    ]

    def test_opens_on_the_frame_nearest_the_sound_start(self):
        for name, sound_start, expected in self.CASES:
            with self.subTest(name):
                self.assertEqual(opening_frame(self.TIMES, self.FIRST_DRAWN, sound_start), expected)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v", *sys.argv[1:]])
