#!/usr/bin/env python3
"""The judge of the rows that hear the tune through a sound server
(sound.judge_heard_tune, on harness/sound_server.align), run on recordings
made up here: each case is a way a server or the show can spoil what is
heard, and what the judge must say of it. A judge that passes a spoilt
recording would let the rows on real servers pass whatever they heard."""

import random
import types
import unittest

from harness import sound_server
from harness.judge.sound import judge_heard_tune

FRAME = sound_server.BYTES_PER_FRAME
SILENCE = sound_server.SILENT_FRAME
# A stand-in for the tune: no silent frame, as in the real one, and no
# stretch that repeats, so that each place in it can be found.
RANDOM = random.Random(7)
TUNE = b"".join(RANDOM.randrange(1, 1 << 32).to_bytes(4, "little") for _ in range(30000))
EXIT_NS = 10_000_000_000


def frames(first, end):
    return TUNE[first * FRAME:end * FRAME]


def silence(count):
    return SILENCE * count


def burst(count):
    return b"".join(RANDOM.randrange(1, 1 << 32).to_bytes(4, "little") for _ in range(count))


def ringing(count, peak=32767):
    """A burst the same on both channels, falling from `peak`."""
    samples = [(-1) ** frame * max(1, peak - 40 * frame) for frame in range(count)]
    return b"".join(sample.to_bytes(2, "little", signed=True) * 2 for sample in samples)


def dropped(first, end, channel):
    """The tune's frames with one channel (0 left, 1 right) silent."""
    data = bytearray(frames(first, end))
    for frame in range(0, len(data), FRAME):
        data[frame + 2 * channel:frame + 2 * channel + 2] = bytes(2)
    return bytes(data)


def channel(data, side):
    """Each frame's sample of one channel (0 left, 1 right), as 2-byte pieces."""
    return [data[frame + 2 * side:frame + 2 * side + 2] for frame in range(0, len(data), FRAME)]


def corrupted(at):
    """The tune with one sample of frame `at` off by one."""
    sample = bytearray(TUNE[at * FRAME:at * FRAME + FRAME])
    sample[0] ^= 1
    return frames(0, at) + bytes(sample) + frames(at + 1, 30000)


def full_scale(count):
    """A burst at full scale on both channels, as PipeWire played one with no
    client connected."""
    return (-32768).to_bytes(2, "little", signed=True) * 2 * count


def judge(recorded, server, last_arrival_ns, asked_after_frames=None):
    """The problems and notes judge_heard_tune has for this recording, its
    last block arriving at `last_arrival_ns`, the show having exited at
    EXIT_NS; with `asked_after_frames`, the show asked for its device once
    that many frames had reached the recorder."""
    blocks = [(len(recorded), last_arrival_ns)]
    if asked_after_frames is not None:
        blocks.insert(0, (asked_after_frames * FRAME, 1_000_000_000))
    capture = types.SimpleNamespace(data=recorded, blocks=blocks)
    capture.played_ns = lambda frame: sound_server.Capture.played_ns(capture, frame)
    run = types.SimpleNamespace(problems=[], notes=[], capture=capture, exit_ns=EXIT_NS,
                                sound_server={"pulse": sound_server.PulseServer,
                                              "pipewire": sound_server.PipeWireServer}[server])
    run.problem = run.problems.append
    judge_heard_tune(run, TUNE, None if asked_after_frames is None else 1_000_000_001)
    return run.problems, run.notes


# (case, recording, server, the problem's words or None for a pass)
CASES = [
    ("whole, silence around it", silence(3000) + TUNE + silence(3000), "pulse", None),
    ("whole, silence put in where the server ran dry",
     silence(100) + frames(0, 10000) + silence(700) + frames(10000, 30000) + silence(100),
     "pulse", None),
    ("the end never played", silence(100) + frames(0, 29000) + silence(5000), "pulse",
     "last sample never played"),
    ("the beginning lost", silence(100) + frames(300, 30000) + silence(100), "pulse",
     "the first 300 frames lost"),
    ("the first period lost, PipeWire",
     silence(3000) + frames(128, 30000) + silence(100), "pipewire", None),
    ("the beginning lost beyond two periods, PipeWire",
     silence(3000) + frames(2100, 30000) + silence(100), "pipewire",
     "the first 2100 frames lost"),
    ("the beginning lost beyond the silence before it, PipeWire",
     silence(100) + frames(300, 30000) + silence(100), "pipewire",
     "the first 300 frames lost"),
    ("one sample corrupted, PulseAudio", silence(100) + corrupted(15000) + silence(100),
     "pulse", "not the tune"),
    ("one sample corrupted, PipeWire", silence(100) + corrupted(15000) + silence(100),
     "pipewire", "not the tune"),
    ("skipped after running dry, PulseAudio",
     silence(100) + frames(0, 10000) + silence(700) + frames(10500, 30000), "pulse",
     "500 frames skipped where the server ran dry"),
    ("skipped after running dry, PipeWire, within the silence",
     silence(100) + frames(0, 10000) + silence(700) + frames(10500, 30000) + silence(100),
     "pipewire", None),
    ("skipped after running dry, PipeWire, beyond the silence",
     silence(100) + frames(0, 10000) + silence(300) + frames(10500, 30000) + silence(100),
     "pipewire", "beyond the 300 frames of silence"),
    ("silence put in, skipped later on, PipeWire",
     silence(100) + frames(0, 10000) + silence(512) + frames(10000, 16000)
     + frames(16512, 30000) + silence(100), "pipewire", None),
    ("skipped first, silence put in later on, PipeWire",
     silence(100) + frames(0, 10000) + frames(10512, 16000) + silence(512)
     + frames(16000, 30000) + silence(100), "pipewire", "beyond the 0 frames of silence"),
    ("skipped with no silence at all, PipeWire",
     silence(100) + frames(0, 10000) + frames(10500, 30000) + silence(100), "pipewire",
     "500 frames skipped by tune frame 10000, beyond the 0 frames of silence"),
    ("a burst after silence, PulseAudio",
     silence(100) + burst(512) + silence(100) + TUNE + silence(100), "pulse",
     "512 frames of sound that is not the tune"),
    ("a burst after silence, PipeWire",
     silence(100) + burst(512) + silence(100) + TUNE + silence(100), "pipewire",
     "512 frames of sound that is not the tune"),
    ("a burst straight after the tune stops, PipeWire",
     silence(100) + frames(0, 10000) + burst(100) + silence(10) + frames(10000, 30000)
     + silence(100), "pipewire", "100 frames of sound that is not the tune"),
    ("a period with a channel dropped, PulseAudio",
     silence(100) + frames(0, 10000) + dropped(10000, 10128, 0) + frames(10128, 30000)
     + silence(100), "pulse", "128 frames of sound that is not the tune"),
    ("a period with a channel dropped at its place, PipeWire",
     silence(100) + frames(0, 10000) + dropped(10000, 10128, 0) + frames(10128, 30000)
     + silence(100), "pipewire", None),
    ("periods with either channel dropped after silence, PipeWire",
     silence(100) + frames(0, 10000) + silence(256) + dropped(9900, 10028, 1)
     + dropped(10028, 10156, 0) + frames(10156, 30000) + silence(100), "pipewire", None),
    ("the channels a period out of step, PipeWire",
     silence(100) + frames(0, 10000) + b"".join(left + right for left, right in zip(
         *(channel(frames(10000 + shift, 10128 + shift), side)
           for side, shift in ((0, 128), (1, 256))))) + frames(10128, 30000) + silence(100),
     "pipewire", None),
    ("a period with a channel dropped from far away, PipeWire",
     silence(100) + frames(0, 10000) + dropped(25000, 25128, 0) + frames(10128, 30000)
     + silence(100), "pipewire", "nor the stream's own with its channels out of step"),
    ("a channel dropped and the other corrupted, PipeWire",
     silence(100) + frames(0, 10000) + dropped(10000, 10128, 0)[:-2] + b"\x01\x00"
     + frames(10128, 30000) + silence(100), "pipewire", "not the tune"),
    ("the end skipped as PipeWire caught up, the stream open long after",
     silence(100) + frames(0, 10000) + silence(700) + frames(10000, 29744) + silence(9000),
     "pipewire", None),
    ("the end skipped beyond the silence put in, PipeWire",
     silence(100) + frames(0, 10000) + silence(100) + frames(10000, 29744) + silence(9000),
     "pipewire", "last sample never played"),
    ("the end cut off as the stream closed, PipeWire",
     silence(100) + frames(0, 10000) + silence(700) + frames(10000, 29744) + silence(100),
     "pipewire", "last sample never played"),
    ("the end skipped, PulseAudio",
     silence(100) + frames(0, 10000) + silence(700) + frames(10000, 29744) + silence(9000),
     "pulse", "last sample never played"),
    ("a ringing of the server's own, PipeWire",
     silence(100) + ringing(512) + silence(100) + TUNE + silence(100), "pipewire", None),
    ("a ringing of the server's own, PulseAudio",
     silence(100) + ringing(512) + silence(100) + TUNE + silence(100), "pulse",
     "512 frames of sound that is not the tune"),
    ("a long ringing, PipeWire",
     silence(100) + ringing(3000) + silence(100) + TUNE + silence(100), "pipewire",
     "3000 frames of sound that is not the tune"),
    ("the same on both channels but no louder than the show, PipeWire",
     silence(100) + ringing(512, 16000) + silence(100) + TUNE + silence(100), "pipewire",
     "512 frames of sound that is not the tune"),
    ("the tune played twice",
     silence(100) + TUNE + silence(100) + TUNE + silence(100), "pulse", "not the tune"),
    ("the last sample played after the exit", silence(100) + TUNE, "pulse",
     "played 200 ms after the show exited"),
]

# Sound heard before the show asked for its device is the server's, whatever
# it sounds like; the same sound after is not. (case, recording, server,
# frames recorded before the ask, the problem's words or None for a pass)
BEFORE_THE_DEVICE = [
    ("full scale before the show asked for its device, PipeWire",
     silence(100) + full_scale(2048) + silence(100) + TUNE + silence(100), "pipewire", 2248,
     None),
    ("full scale before the show asked for its device, PulseAudio",
     silence(100) + full_scale(2048) + silence(100) + TUNE + silence(100), "pulse", 2248,
     None),
    ("full scale reaching past the show's ask",
     silence(100) + full_scale(2048) + silence(100) + TUNE + silence(100), "pipewire", 2000,
     "2048 frames of sound that is not the tune at recorded frame 100"),
    ("full scale after the show asked for its device",
     silence(100) + full_scale(2048) + silence(100) + TUNE + silence(100), "pipewire", 50,
     "2048 frames of sound that is not the tune"),
]


class HeardJudge(unittest.TestCase):
    def test_cases(self):
        for name, recorded, server, expected in CASES:
            arrival = (EXIT_NS + 200_000_000 if "after the exit" in name
                       else EXIT_NS if "as the stream closed" in name else EXIT_NS - 200_000_000)
            with self.subTest(name):
                problems, notes = judge(recorded, server, arrival)
                if expected is None:
                    self.assertEqual(problems, [], name)
                    self.assertTrue(any("heard whole" in note for note in notes), notes)
                else:
                    self.assertTrue(any(expected in problem for problem in problems),
                                    "%s: %r should say %r" % (name, problems, expected))

    def test_sound_before_the_device_was_asked_for(self):
        for name, recorded, server, asked_after, expected in BEFORE_THE_DEVICE:
            with self.subTest(name):
                problems, _ = judge(recorded, server, EXIT_NS - 200_000_000, asked_after)
                if expected is None:
                    self.assertEqual(problems, [], name)
                else:
                    self.assertTrue(any(expected in problem for problem in problems),
                                    "%s: %r should say %r" % (name, problems, expected))


if __name__ == "__main__":
    unittest.main()
