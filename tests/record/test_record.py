#!/usr/bin/env python3
"""tools/record against the real show: one recording checked for its
streams, its sound to the bit and its panels against the score; and the
ways a recording cannot be made, each refused in one line, leaving no file
and no process behind.

  test_record.py --show PATH [unittest arguments, e.g. RecordingTest]
"""
import hashlib
import os
import subprocess
import sys
import tempfile
import unittest
import uuid

HERE = os.path.dirname(os.path.realpath(__file__))
RECORD = os.path.join(os.path.dirname(os.path.dirname(HERE)), "tools", "record")
SHOW = None  # set from --show

TUNE_SHA256 = "989bc8c5accf3f6b0dcccf4a36c2017bbcdcda3ff5a19088dc629344a42e5cda"
TUNE_BYTES = 1_058_496 * 4
STEP_SECONDS = 0.25
WIDTH, HEIGHT = 640, 480

# Runs of steps in which a panel is lit or dark throughout, from the score.
# A panel is judged in the middle of its run, half a run away from any edge.
PANEL_RUNS = [
    # panel, first step, last step, lit
    ("right", 4, 7, True),      # right track 34 34 34 34
    ("right", 8, 11, False),    # right track rests
    ("left", 24, 27, True),     # left track 34 34 34 34
    ("left", 28, 31, False),    # left track rests
    ("left", 40, 42, True),     # left track 41 41 41
    ("right", 68, 71, True),    # right track 34 34 34 34
    ("right", 72, 75, False),   # right track rests
]
# Where each panel is judged, and the colour its edge there has when lit.
# The triangles are mixes of white, cyan and blue, always full blue, so
# they are never near yellow nor near magenta: only a lit panel is.
PANEL_COLUMNS = {"left": (5, (255, 255, 0)), "right": (WIDTH - 6, (255, 0, 255))}
NEAR = 60


def marked_environment(**changes):
    """The test's environment with a marker that every process the recorder
    starts inherits, so that any one left behind can be found."""
    marker = f"RECORD_TEST_MARKER={uuid.uuid4()}"
    environment = dict(os.environ, **changes)
    name, value = marker.split("=")
    environment[name] = value
    return environment, marker.encode()


def processes_marked(marker):
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open(f"/proc/{pid}/environ", "rb") as f:
                if marker in f.read().split(b"\0"):
                    with open(f"/proc/{pid}/cmdline", "rb") as g:
                        command = g.read().replace(b"\0", b" ").decode(errors="replace")
                    found.append(f"{pid} {command}")
        except OSError:
            pass
    return found


def run_record(arguments, environment, timeout=240):
    return subprocess.run([sys.executable, RECORD, *arguments], env=environment,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)


def probe(path, entries):
    result = subprocess.run(["ffprobe", "-v", "error", "-show_entries", entries,
                             "-of", "default=noprint_wrappers=1", path],
                            capture_output=True, text=True, check=True)
    return result.stdout


def column_at(path, seconds, column):
    """The RGB pixels of one column of the frame shown at `seconds`."""
    raw = subprocess.run(
        ["ffmpeg", "-v", "error", "-ss", f"{seconds:.3f}", "-i", path, "-frames:v", "1",
         "-vf", f"format=rgb24,crop=1:{HEIGHT}:{column}:0", "-f", "rawvideo", "-"],
        capture_output=True, check=True).stdout
    return [tuple(raw[i:i + 3]) for i in range(0, len(raw), 3)]


class RecordingTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = tempfile.TemporaryDirectory(prefix="record-test.")
        cls.output = os.path.join(cls.folder.name, "show.mkv")
        environment, cls.marker = marked_environment(SHOW_BINARY=SHOW)
        cls.result = run_record([cls.output], environment)

    @classmethod
    def tearDownClass(cls):
        cls.folder.cleanup()

    def setUp(self):
        self.assertEqual(self.result.returncode, 0, self.result.stderr)

    def test_reports_the_file_and_leaves_nothing_else(self):
        self.assertEqual(os.listdir(self.folder.name), ["show.mkv"])
        self.assertEqual(processes_marked(self.marker), [])
        size = os.path.getsize(self.output)
        self.assertRegex(self.result.stdout.strip(),
                         rf"^{self.output}: 24\.\d\d s, .* \({size} bytes\)$")
        self.assertIn("100%", self.result.stderr)
        self.assertNotIn("record:", self.result.stderr)

    def test_streams(self):
        video = probe(self.output, "stream=width,height,avg_frame_rate:stream_tags=:format=")
        self.assertIn(f"width={WIDTH}\nheight={HEIGHT}", video)
        audio = probe(self.output, "stream=codec_name,sample_rate,channels,sample_fmt")
        self.assertIn("codec_name=flac\nsample_fmt=s16\nsample_rate=44100\nchannels=2", audio)
        frame_rate = next(line.split("=")[1] for line in video.splitlines()
                          if line.startswith("avg_frame_rate="))
        numerator, denominator = map(int, frame_rate.split("/"))
        self.assertGreaterEqual(numerator / denominator, 30)
        duration = float(probe(self.output, "format=duration").split("=")[1])
        self.assertAlmostEqual(duration, 24, delta=0.2)

    def test_sound_is_the_whole_tune_to_the_bit(self):
        sound = subprocess.run(["ffmpeg", "-v", "error", "-i", self.output, "-map", "0:a",
                                "-f", "s16le", "-"], capture_output=True, check=True).stdout
        self.assertEqual(len(sound), TUNE_BYTES)
        self.assertEqual(hashlib.sha256(sound).hexdigest(), TUNE_SHA256)

    def test_panels_light_with_the_score(self):
        for panel, first, last, lit in PANEL_RUNS:
            seconds = (first + last + 1) / 2 * STEP_SECONDS
            column, colour = PANEL_COLUMNS[panel]
            with self.subTest(panel=panel, steps=f"{first}-{last}", seconds=seconds):
                pixels = column_at(self.output, seconds, column)
                self.assertEqual(len(pixels), HEIGHT)
                near = sum(all(abs(p - c) <= NEAR for p, c in zip(pixel, colour))
                           for pixel in pixels)
                if lit:
                    self.assertGreaterEqual(near, HEIGHT // 20, f"{panel} panel not lit")
                else:
                    self.assertEqual(near, 0, f"{panel} panel lit")


def bin_folder(folder, leave_out):
    """A folder for PATH with the tools the recorder runs, less one."""
    path = os.path.join(folder, "bin-without-" + leave_out)
    os.mkdir(path)
    for tool in ("ffmpeg", "ffprobe", "Xvfb"):
        if tool != leave_out:
            os.symlink(subprocess.run(["which", tool], capture_output=True, text=True,
                                      check=True).stdout.strip(), os.path.join(path, tool))
    return path


def stub_show(folder, script):
    path = os.path.join(folder, "stub-show")
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + script + "\n")
    os.chmod(path, 0o755)
    return path


class FailureTest(unittest.TestCase):
    # name, how the machine differs, the line expected on stderr
    CASES = [
        ("ffmpeg missing", {"path_without": "ffmpeg"},
         "record: ffmpeg not found (install the package ffmpeg)"),
        ("ffprobe missing", {"path_without": "ffprobe"},
         "record: ffprobe not found (install the package ffmpeg)"),
        ("Xvfb missing", {"path_without": "Xvfb"},
         "record: Xvfb not found (install the package xvfb)"),
        ("show missing", {"show": "/nonexistent/show"},
         "record: no show at /nonexistent/show (build it, or set SHOW_BINARY)"),
        ("show fails", {"stub": "echo 'show: cannot open the display (stub)' >&2; exit 1"},
         "record: the show failed (status 1): show: cannot open the display (stub)"),
        ("show makes no sound", {"stub": "exit 0"},
         "record: the show wrote no sound (the disk audio driver did not open)"),
    ]

    def test_refused_in_one_line_leaving_nothing(self):
        for name, setting, expected in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="record-test.") as folder:
                show = setting.get("show", SHOW)
                if "stub" in setting:
                    show = stub_show(folder, setting["stub"])
                changes = {"SHOW_BINARY": show}
                if "path_without" in setting:
                    changes["PATH"] = bin_folder(folder, setting["path_without"])
                output_folder = os.path.join(folder, "out")
                os.mkdir(output_folder)
                environment, marker = marked_environment(**changes)
                result = run_record([os.path.join(output_folder, "show.mkv")], environment)
                self.assertNotEqual(result.returncode, 0)
                self.assertEqual(result.stderr.strip().splitlines()[-1:], [expected], result.stderr)
                self.assertEqual([line for line in result.stderr.splitlines()
                                  if line.startswith("record:")], [expected])
                self.assertEqual(result.stdout, "")
                self.assertEqual(os.listdir(output_folder), [])
                self.assertEqual(processes_marked(marker), [])


if __name__ == "__main__":
    arguments = sys.argv[1:]
    if "--show" in arguments:
        at = arguments.index("--show")
        SHOW = os.path.realpath(arguments[at + 1])
        del arguments[at:at + 2]
    if SHOW is None:
        sys.exit("usage: test_record.py --show PATH [unittest arguments]")
    unittest.main(argv=[sys.argv[0], "-v", *arguments])
