#!/usr/bin/env python3
"""tools/record against the real show, judged exactly: every frame of a
recording shows the panels of the step the tune sounds at that frame's time
(the one panel judge, harness/judge/panels.py), the sound is the tune to the
bit, and two recordings of the same build decode to the same frames and
sound; and the ways a recording cannot be made, each refused in one line,
leaving no file and no process behind.

  record_test.py --show PATH --capture PATH [unittest arguments, e.g. ClassicTest]
"""
import hashlib
import os
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import unittest
import uuid
from fractions import Fraction
from pathlib import Path

from harness.judge.panels import judge_frames, steps_missed, tune_step_at
from harness.judge.pictures import (LEFT_EDGE_COLUMN, RIGHT_EDGE_COLUMN, SCREEN_HEIGHT as HEIGHT,
                                    SCREEN_WIDTH as WIDTH, near_magenta, near_yellow)
from harness.machine import command_line, marked_processes
from harness.show_numbers import (RATE, SDL12_COMPAT_FOLDER, TUNE_BYTES, TUNE_FRAMES,
                                  TUNE_SHA256)

HERE = Path(__file__).resolve().parent

TOOLS = HERE.parents[1] / "tools"
RECORD = TOOLS / "record"
SHOW = None  # set from --show
CAPTURE = None  # set from --capture


def frames_up_to_the_tune_end(fps):
    """Frame k stands at k/fps s; the recording holds every frame that
    begins before the tune's last sample ends."""
    return -(-TUNE_FRAMES * fps // RATE)


def marked_environment(**changes):
    """The test's environment with a marker that every process the recorder
    starts inherits, so that any one left behind can be found."""
    marker = str(uuid.uuid4())
    return ({**os.environ, "SHOW_BINARY": SHOW, "SHOW_CAPTURE_LIBRARY": CAPTURE,
             "RECORD_TEST_MARKER": marker, **changes}, f"RECORD_TEST_MARKER={marker}")


def processes_marked(marker):
    return [f"{pid} {command_line(pid)}" for pid in marked_processes(marker)]


def run_record(arguments, environment, timeout=600):
    return subprocess.run([str(RECORD), *arguments], env=environment,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=timeout)


def probe(path, entries, *options):
    result = subprocess.run(["ffprobe", "-v", "error", *options, "-show_entries", entries,
                             "-of", "default=noprint_wrappers=1", path],
                            capture_output=True, text=True, check=True)
    return dict(line.split("=", 1) for line in result.stdout.splitlines() if "=" in line)


def decoded_sound(path):
    return subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a", "-f", "s16le", "-"],
                          capture_output=True, check=True).stdout


def frame_digests(path):
    """One MD5 per decoded frame, with its timestamp."""
    lines = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:v", "-f", "framemd5",
                            "-"], capture_output=True, text=True, check=True).stdout.splitlines()
    return [line for line in lines if not line.startswith("#")]


def panel_pixels_of_frames(path):
    """For every frame, in order, how many pixels of the column at the
    display's left edge are near yellow and of the right edge near magenta:
    only a lit panel puts those colours there."""
    edges = (f"[0:v]split[a][b];[a]crop=1:{HEIGHT}:{LEFT_EDGE_COLUMN}:0[l];"
             f"[b]crop=1:{HEIGHT}:{RIGHT_EDGE_COLUMN}:0[r];[l][r]hstack,format=rgb24")
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-filter_complex", edges,
                          "-f", "rawvideo", "-"], capture_output=True, check=True).stdout
    frame_bytes = HEIGHT * 2 * 3
    panels = []
    for start in range(0, len(raw), frame_bytes):
        rows = [raw[at:at + 6] for at in range(start, start + frame_bytes, 6)]
        panels.append((sum(near_yellow(row[0:3]) for row in rows),
                       sum(near_magenta(row[3:6]) for row in rows)))
    return panels


def image_size_and_frames(path):
    """((width, height), frames) of a PNG or an animated WebP (which this
    ffmpeg's decoder cannot read), from their headers."""
    with open(path, "rb") as f:
        data = f.read()
    if data.startswith(b"\x89PNG"):
        return struct.unpack(">II", data[16:24]), 1
    if data[:4] != b"RIFF" or data[8:12] != b"WEBP":
        return None
    size, frames, at = None, 0, 12
    while at + 8 <= len(data):
        kind, length = data[at:at + 4], struct.unpack("<I", data[at + 4:at + 8])[0]
        body = data[at + 8:at + 8 + length]
        if kind == b"VP8X":
            # The canvas's width and height less one, 24 bits each.
            size = tuple(int.from_bytes(body[start:start + 3], "little") + 1
                         for start in (4, 7))
        frames += kind == b"ANMF"
        at += 8 + length + length % 2
    return size, frames


class Recording:
    """One run of tools/record into a folder of its own."""

    def __init__(self, arguments=(), name="show.mkv", **environment_changes):
        self.folder = tempfile.TemporaryDirectory(prefix="record-test.")
        self.output = os.path.join(self.folder.name, name)
        environment, self.marker = marked_environment(**environment_changes)
        self.result = run_record([*arguments, self.output], environment)

    def close(self):
        self.folder.cleanup()


class ExactRecordingTest:
    """What every lossless recording must be; a subclass says which library
    and frame rate."""
    FPS = 60
    LIBRARY = {}

    @classmethod
    def setUpClass(cls):
        cls.recording = Recording(["--fps", str(cls.FPS)], **cls.LIBRARY)

    @classmethod
    def tearDownClass(cls):
        cls.recording.close()

    def setUp(self):
        self.assertEqual(self.recording.result.returncode, 0, self.recording.result.stderr)

    def test_reports_the_file_and_leaves_nothing_else(self):
        recording = self.recording
        self.assertEqual(os.listdir(recording.folder.name), ["show.mkv"])
        self.assertEqual(processes_marked(recording.marker), [])
        size = os.path.getsize(recording.output)
        self.assertRegex(recording.result.stdout.strip(),
                         rf"^{recording.output}: 24\.\d\d s, .* \({size} bytes\), "
                         rf"{self.FPS} frames a second, lossless; recorded in \d+\.\d s$")
        self.assertIn("recording: 100%", recording.result.stderr)
        self.assertNotIn("record:", recording.result.stderr)

    def test_streams(self):
        video = probe(self.recording.output,
                      "stream=codec_name,width,height,pix_fmt,avg_frame_rate,nb_read_packets",
                      "-select_streams", "v", "-count_packets")
        self.assertEqual(video, {"codec_name": "h264", "width": str(WIDTH), "height": str(HEIGHT),
                                 "pix_fmt": "gbrp", "avg_frame_rate": f"{self.FPS}/1",
                                 "nb_read_packets": str(frames_up_to_the_tune_end(self.FPS))})
        audio = probe(self.recording.output, "stream=codec_name,sample_fmt,sample_rate,channels",
                      "-select_streams", "a")
        self.assertEqual(audio, {"codec_name": "flac", "sample_fmt": "s16",
                                 "sample_rate": str(RATE), "channels": "2"})

    def test_sound_is_the_whole_tune_to_the_bit(self):
        sound = decoded_sound(self.recording.output)
        self.assertEqual(len(sound), TUNE_BYTES)
        self.assertEqual(hashlib.sha256(sound).hexdigest(), TUNE_SHA256)

    def test_every_frame_shows_the_step_the_tune_sounds(self):
        pixels = panel_pixels_of_frames(self.recording.output)
        self.assertEqual(len(pixels), frames_up_to_the_tune_end(self.FPS))
        # A lit panel holds most of its edge, whatever the triangles cover;
        # a dark one none of it. Anything between is a frame drawn in part.
        self.assertEqual([(k, counts) for k, counts in enumerate(pixels)
                          if any(0 < count <= HEIGHT // 2 for count in counts)], [])
        # Frame k is drawn at exactly k/FPS s of the tune.
        frames = [(Fraction(1000 * k, self.FPS), left > 0, right > 0)
                  for k, (left, right) in enumerate(pixels)]
        problems, shown = judge_frames(frames, step_of=tune_step_at)
        self.assertEqual(problems, [])
        self.assertEqual(steps_missed(shown, 95), [])


class ClassicTest(ExactRecordingTest, unittest.TestCase):
    """The classic SDL 1.2 at the default rate, recorded twice."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.again = Recording()

    @classmethod
    def tearDownClass(cls):
        cls.again.close()
        super().tearDownClass()

    def test_a_second_recording_decodes_to_the_same_frames_and_sound(self):
        self.assertEqual(self.again.result.returncode, 0, self.again.result.stderr)
        first, second = self.recording.output, self.again.output
        # The recorder asks ffmpeg for the same bytes from the same input;
        # should an encoder not give them, the decoded frames must still
        # be the same.
        if Path(first).read_bytes() != Path(second).read_bytes():
            self.assertEqual(frame_digests(first), frame_digests(second))
        self.assertEqual(decoded_sound(first), decoded_sound(second))


    def test_contact_sheet_and_animation_are_made_from_it(self):
        # tool, image, its size, its frames
        cases = [("contact-sheet", "sheet.png", (4 * 200 + 5 * 6, 3 * 150 + 4 * 6), 1),
                 ("preview-animation", "preview.webp", (320, 240), 4 * 25)]
        for tool, name, size, frames in cases:
            with self.subTest(tool), tempfile.TemporaryDirectory(prefix="record-test.") as folder:
                image = os.path.join(folder, name)
                result = subprocess.run([str(TOOLS / tool), self.recording.output, image],
                                        capture_output=True, text=True, timeout=300)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(result.stdout, image + "\n")
                self.assertEqual(os.listdir(folder), [name])
                self.assertEqual(image_size_and_frames(image), (size, frames))


class CompatTest(ExactRecordingTest, unittest.TestCase):
    """The SDL2-based build, which has the show draw into a framebuffer of
    its own, at a rate whose frames do not fall on whole sound frames."""
    FPS = 24
    LIBRARY = {"LD_LIBRARY_PATH": SDL12_COMPAT_FOLDER}


class PreviewTest(unittest.TestCase):
    """--preview: a small file in formats that play anywhere."""

    @classmethod
    def setUpClass(cls):
        cls.recording = Recording(["--preview"], name="show.mp4")

    @classmethod
    def tearDownClass(cls):
        cls.recording.close()

    def test_small_h264_and_aac_in_mp4(self):
        recording = self.recording
        self.assertEqual(recording.result.returncode, 0, recording.result.stderr)
        self.assertEqual(os.listdir(recording.folder.name), ["show.mp4"])
        self.assertEqual(processes_marked(recording.marker), [])
        self.assertIn("format_name=mov,mp4", subprocess.run(
            ["ffprobe", "-v", "error", "-show_entries", "format=format_name", recording.output],
            capture_output=True, text=True).stdout)
        video = probe(recording.output, "stream=codec_name,pix_fmt,nb_frames", "-select_streams",
                      "v")
        self.assertEqual(video, {"codec_name": "h264", "pix_fmt": "yuv420p",
                                 "nb_frames": str(frames_up_to_the_tune_end(60))})
        audio = probe(recording.output, "stream=codec_name,sample_rate,channels",
                      "-select_streams", "a")
        self.assertEqual(audio, {"codec_name": "aac", "sample_rate": str(RATE), "channels": "2"})
        self.assertLess(os.path.getsize(recording.output), 5_000_000)


def bin_folder(folder, leave_out=None, stubs=None):
    """A folder for PATH with the tools the recorder runs (and the Python it
    runs on), less one, or with some of them replaced by shell scripts."""
    stubs = stubs or {}
    path = os.path.join(folder, "bin")
    os.mkdir(path)
    os.symlink(sys.executable, os.path.join(path, "python3"))
    for tool in ("ffmpeg", "ffprobe", "Xvfb"):
        if tool == leave_out:
            continue
        if tool in stubs:
            write_script(os.path.join(path, tool), stubs[tool])
        else:
            os.symlink(subprocess.run(["which", tool], capture_output=True, text=True,
                                      check=True).stdout.strip(), os.path.join(path, tool))
    return path


def write_script(path, script):
    with open(path, "w") as f:
        f.write("#!/bin/sh\n" + script + "\n")
    os.chmod(path, 0o755)
    return path


class FailureTest(unittest.TestCase):
    # name, how the machine differs, the line expected on stderr, the status
    CASES = [
        ("ffmpeg missing", {"path_without": "ffmpeg"},
         "record: ffmpeg not found (install the package ffmpeg)", 1),
        ("ffprobe missing", {"path_without": "ffprobe"},
         "record: ffprobe not found (install the package ffmpeg)", 1),
        ("Xvfb missing", {"path_without": "Xvfb"},
         "record: Xvfb not found (install the package xvfb)", 1),
        ("show missing", {"show": "/nonexistent/show"},
         "record: no show at /nonexistent/show (build it, or set SHOW_BINARY)", 1),
        ("capture library missing", {"capture": "/nonexistent/libshow_capture.so"},
         "record: no capture library at /nonexistent/libshow_capture.so (build the show with "
         "CMake, or set SHOW_CAPTURE_LIBRARY)", 1),
        ("show fails", {"stub": "echo 'show: cannot open the display (stub)' >&2; exit 1"},
         "record: the show failed (status 1): show: cannot open the display (stub)", 1),
        ("show makes no sound", {"stub": "exit 0"},
         "record: the show made no sound (it never started a sound device)", 1),
        ("ffmpeg cannot encode", {"ffmpeg": "echo 'stub: no encoder' >&2; exit 1"},
         "record: ffmpeg could not encode the picture: stub: no encoder", 1),
        ("frame rate too low", {"arguments": ["--fps", "9"]},
         "record: --fps takes a whole number from 10 to 240 "
         "(usage: tools/record [--fps N] [--preview] [OUTPUT])", 2),
        ("unknown option", {"arguments": ["--lossy"]},
         "record: unknown option --lossy (usage: tools/record [--fps N] [--preview] [OUTPUT])",
         2),
    ]

    def test_refused_in_one_line_leaving_nothing(self):
        for name, setting, expected, status in self.CASES:
            with self.subTest(name), tempfile.TemporaryDirectory(prefix="record-test.") as folder:
                changes = {}
                if "show" in setting:
                    changes["SHOW_BINARY"] = setting["show"]
                if "stub" in setting:
                    changes["SHOW_BINARY"] = write_script(os.path.join(folder, "stub-show"),
                                                          setting["stub"])
                if "capture" in setting:
                    changes["SHOW_CAPTURE_LIBRARY"] = setting["capture"]
                if "path_without" in setting:
                    changes["PATH"] = bin_folder(folder, leave_out=setting["path_without"])
                if "ffmpeg" in setting:
                    changes["PATH"] = bin_folder(folder, stubs={"ffmpeg": setting["ffmpeg"]})
                output_folder = os.path.join(folder, "out")
                os.mkdir(output_folder)
                environment, marker = marked_environment(**changes)
                result = run_record([*setting.get("arguments", []),
                                     os.path.join(output_folder, "show.mkv")], environment)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertEqual([line for line in result.stderr.splitlines()
                                  if line.startswith("record:")], [expected])
                self.assertEqual(result.stderr.strip().splitlines()[-1:], [expected])
                self.assertEqual(result.stdout, "")
                self.assertEqual(os.listdir(output_folder), [])
                self.assertEqual(processes_marked(marker), [])


class InterruptTest(unittest.TestCase):
    def test_a_recording_ended_half_way_leaves_nothing(self):
        for signal_number in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal.Signals(signal_number).name), \
                    tempfile.TemporaryDirectory(prefix="record-test.") as folder:
                environment, marker = marked_environment()
                recorder = subprocess.Popen(
                    [str(RECORD), os.path.join(folder, "show.mkv")],
                    env=environment, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                    stderr=subprocess.PIPE, text=True)
                quarter = threading.Event()
                lines = []

                def read_stderr():
                    for line in recorder.stderr:
                        lines.append(line)
                        if line.startswith("recording: 25%"):
                            quarter.set()
                reader = threading.Thread(target=read_stderr, daemon=True)
                reader.start()
                try:
                    self.assertTrue(quarter.wait(300), "".join(lines))
                    recorder.send_signal(signal_number)
                    self.assertEqual(recorder.wait(120), 130)
                finally:
                    if recorder.poll() is None:
                        recorder.kill()
                        recorder.wait()
                reader.join()
                self.assertEqual(lines[-1:], ["record: interrupted; nothing written\n"])
                self.assertEqual(recorder.stdout.read(), "")
                recorder.stdout.close()
                recorder.stderr.close()
                self.assertEqual(os.listdir(folder), [])
                self.assertEqual(processes_marked(marker), [])


if __name__ == "__main__":
    arguments = sys.argv[1:]
    for option in ("--show", "--capture"):
        if option in arguments:
            at = arguments.index(option)
            globals()[option[2:].upper()] = os.path.realpath(arguments[at + 1])
            del arguments[at:at + 2]
    if SHOW is None or CAPTURE is None:
        sys.exit("usage: record_test.py --show PATH --capture PATH [unittest arguments]")
    unittest.main(argv=[sys.argv[0], "-v", *arguments])
