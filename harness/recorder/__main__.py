"""Records the show to a file, frame-exact: the unchanged show runs on a
clock of the recorder's own, which moves only when it presents a frame, so
frame k is drawn at exactly k/FPS seconds however busy the machine is, and
its sound comes from its own audio callback, called in step with that clock.

usage: tools/record [--fps N] [--preview] [OUTPUT]

  --fps N     frames a second of the show's clock, 10 to 240 (default 60)
  --preview   a small H.264 and AAC file in MP4 to share (default: every
              pixel kept, H.264 RGB lossless with the tune in FLAC, Matroska)
  OUTPUT      default show.mkv, or show.mp4 with --preview

SHOW_BINARY names the show to run (default: build/show in this repository);
SHOW_CAPTURE_LIBRARY the capture library preloaded into it (default: the one
built beside the show, build/recorder/libshow_capture.so). The show's OpenGL
context lives on a private Xvfb; nothing waits for it.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

from harness import show_numbers
from harness.recorder.capture import (ENCODER_GONE, HEIGHT, HIGHEST_FPS, LOWEST_FPS, WIDTH,
                                      CapturedShow, library_for)
from harness.recorder.encoding import LOSSLESS, PREVIEW, Encoder, mux
from harness.recorder.processes import (Processes, RecordError, fail, start_session,
                                        start_x_server)

REPOSITORY = os.path.dirname(os.path.dirname(os.path.dirname(os.path.realpath(__file__))))


DEFAULT_FPS = 60
# The tune's length, for the progress bar only.
SHOW_SECONDS = show_numbers.TUNE_MS / 1000
# Generous against a busy machine: the show records in a fraction of its
# length, so one still running then is stuck.
SHOW_DEADLINE_S = 300
ENCODER_DEADLINE_S = 120


class Interrupted(Exception):
    pass


class UsageError(Exception):
    """The command line is wrong; the message says how."""


def check_tools(show, library):
    for tool, package in (("ffmpeg", "ffmpeg"), ("ffprobe", "ffmpeg"), ("Xvfb", "xvfb")):
        if shutil.which(tool) is None:
            fail(f"{tool} not found (install the package {package})")
    if not os.path.isfile(show) or not os.access(show, os.X_OK):
        fail(f"no show at {show} (build it, or set SHOW_BINARY)")
    if not os.path.isfile(library):
        fail(f"no capture library at {library} (build the show with CMake, "
             "or set SHOW_CAPTURE_LIBRARY)")


class ProgressBar:
    """A bar over the show's 24 seconds on a terminal; a line a quarter in
    a log."""

    def __init__(self, stream=sys.stderr, width=40):
        self.stream, self.width = stream, width
        self.on_terminal = stream.isatty()
        self.quarters_told = 0
        self.drawn = False

    def tick(self, show_seconds):
        fraction = min(show_seconds / SHOW_SECONDS, 1.0)
        if self.on_terminal:
            filled = int(fraction * self.width)
            self.stream.write(f"\rrecording [{'#' * filled}{'-' * (self.width - filled)}] "
                              f"{fraction * SHOW_SECONDS:4.1f}/{SHOW_SECONDS:g} s")
            self.drawn = True
        elif fraction >= (self.quarters_told + 1) / 4:
            self.quarters_told = int(fraction * 4)
            self.stream.write(f"recording: {self.quarters_told * 25}%\n")
        self.stream.flush()

    def finish(self):
        self.tick(SHOW_SECONDS)
        self.close()

    def close(self):
        if self.drawn:
            self.stream.write("\n")
            self.stream.flush()
            self.drawn = False


def run_show(processes, show, encoder, bar, fps):
    """Waits for the show to quit, then for the encoder to take its last
    frame; fails with the first thing that went wrong."""
    started = time.monotonic()
    while show.process.poll() is None:
        if time.monotonic() - started > SHOW_DEADLINE_S:
            fail(f"the show did not end within {SHOW_DEADLINE_S} s")
        bar.tick(encoder.frames / fps)
        time.sleep(0.05)
    processes.end(show.process)
    status = show.process.returncode
    if status == ENCODER_GONE:
        encoder.finish(ENCODER_DEADLINE_S)
    said = show.said("capture:")
    if said:
        fail(said[len("capture:"):].strip())
    if status != 0:
        said = show.said("show:")
        fail(f"the show failed (status {status})" + (f": {said}" if said else ""))
    encoded = encoder.finish(ENCODER_DEADLINE_S)
    frames = show.check_ending()
    if encoded != frames:
        fail(f"ffmpeg encoded {encoded} of the show's {frames} frames")
    bar.finish()


def record(show_binary, library, fps, kind, partial_output, bar):
    processes = Processes()
    scratch = tempfile.mkdtemp(prefix="record.")
    try:
        _, display = start_x_server(processes, scratch, WIDTH, HEIGHT)
        session_env = start_session(processes, scratch)
        video_path = os.path.join(scratch, "picture.mkv")
        read_fd, write_fd = os.pipe()
        try:
            encoder = Encoder(processes, read_fd, video_path, fps, kind, scratch)
            os.close(read_fd)
            read_fd = None
            show = CapturedShow(processes, show_binary, library, display, session_env, fps,
                                write_fd, scratch)
        finally:
            # Only the encoder reads and only the show writes, so that each
            # sees the other go.
            for fd in (read_fd, write_fd):
                if fd is not None:
                    os.close(fd)
        run_show(processes, show, encoder, bar, fps)
        processes.end_all()
        mux(video_path, show.sound_path, kind, partial_output, os.path.join(scratch, "mux.log"))
    finally:
        # Nothing may stop the cleaning up half-way.
        for signal_number in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(signal_number, signal.SIG_IGN)
        processes.end_all()
        shutil.rmtree(scratch, ignore_errors=True)


def duration_of(path):
    result = subprocess.run(
        ["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", path],
        capture_output=True, text=True)
    try:
        return float(result.stdout.strip())
    except ValueError:
        return float("nan")


def raise_interrupted(signal_number, _frame):
    raise Interrupted(signal.Signals(signal_number).name)


def parse(arguments):
    """(fps, kind, output) from the command line."""
    fps, kind, rest = DEFAULT_FPS, LOSSLESS, []
    arguments = list(arguments)
    while arguments:
        argument = arguments.pop(0)
        if argument == "--preview":
            kind = PREVIEW
        elif argument == "--fps" or argument.startswith("--fps="):
            value = argument.partition("=")[2] if "=" in argument else (
                arguments.pop(0) if arguments else "")
            if not value.isdigit() or not LOWEST_FPS <= int(value) <= HIGHEST_FPS:
                raise UsageError(f"--fps takes a whole number from {LOWEST_FPS} to {HIGHEST_FPS}")
            fps = int(value)
        elif argument.startswith("-") and argument != "-":
            raise UsageError(f"unknown option {argument}")
        else:
            rest.append(argument)
    if len(rest) > 1:
        raise UsageError("one OUTPUT at most")
    return fps, kind, rest[0] if rest else "show" + kind.extension


def main(arguments):
    began = time.monotonic()
    if any(argument in ("-h", "--help") for argument in arguments):
        print(__doc__.strip())
        return 0
    try:
        fps, kind, output = parse(arguments)
    except UsageError as error:
        print(f"record: {error} (usage: tools/record [--fps N] [--preview] [OUTPUT])",
              file=sys.stderr)
        return 2
    show = os.path.abspath(os.environ.get("SHOW_BINARY")
                           or os.path.join(REPOSITORY, "build", "show"))
    library = os.path.abspath(library_for(show))
    folder, name = os.path.split(os.path.abspath(output))
    # Beside the output, so that the finished file takes its name in one step.
    partial_output = os.path.join(folder, f".{name}.{os.getpid()}.part")
    for signal_number in (signal.SIGTERM, signal.SIGHUP):
        signal.signal(signal_number, raise_interrupted)
    bar = ProgressBar()
    try:
        check_tools(show, library)
        if not os.path.isdir(folder):
            fail(f"no folder {folder} to write {name} in")
        record(show, library, fps, kind, partial_output, bar)
        os.replace(partial_output, output)
    except RecordError as error:
        bar.close()
        print(f"record: {error}", file=sys.stderr)
        return 1
    except (KeyboardInterrupt, Interrupted):
        bar.close()
        print("record: interrupted; nothing written", file=sys.stderr)
        return 130
    finally:
        if os.path.exists(partial_output):
            os.remove(partial_output)
    size = os.path.getsize(output)
    print(f"{output}: {duration_of(output):.2f} s, {size / 1e6:.1f} MB ({size} bytes), "
          f"{fps} frames a second, {kind.name}; recorded in {time.monotonic() - began:.1f} s")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
