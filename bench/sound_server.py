"""A private PulseAudio server with a null sink, and what it plays, as heard.

The null sink plays out in real time on the server's clock, as a sound card
would, and its monitor hands each block on as it is played: `parec` reads the
monitor with a small latency and every block is stamped (CLOCK_MONOTONIC)
when it arrives, so a sample was heard at its block's arrival less the time
of the samples after it in the block.
"""

import os
import shutil
import subprocess
import threading
import time
from pathlib import Path

RATE = 44100
BYTES_PER_FRAME = 4
CAPTURE_LATENCY_MS = 5
SILENT_FRAME = bytes(BYTES_PER_FRAME)


class PulseServer:
    """pulseaudio started as the machine's guide says: no desktop, anonymous
    clients on a private socket, one null sink at the tune's own format."""

    def __init__(self, work: Path):
        self.folder = work / "pulse"
        self.socket = self.folder / "run" / "native"
        self.process = None

    def server_environment(self) -> dict:
        home = self.folder / "home"
        return dict(os.environ, HOME=str(home), XDG_CONFIG_HOME=str(home / ".config"),
                    XDG_RUNTIME_DIR=str(self.folder / "run"))

    def client_environment(self) -> dict:
        return {"PULSE_SERVER": f"unix:{self.socket}"}

    def __enter__(self):
        for tool in ("pulseaudio", "pactl", "parec"):
            if shutil.which(tool) is None:
                raise SystemExit(f"bench: {tool} not found (tools/setup bench installs it)")
        config = self.folder / "home" / ".config" / "pulse"
        config.mkdir(parents=True)
        (self.folder / "run").mkdir(mode=0o700)
        (config / "daemon.conf").write_text(
            f"default-sample-rate = {RATE}\nalternate-sample-rate = {RATE}\n")
        self.log = open(self.folder / "server.log", "wb")
        self.process = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "-L", f"module-native-protocol-unix auth-anonymous=1 socket={self.socket}",
             "-L", f"module-null-sink sink_name=snd rate={RATE} format=s16le channels=2 "
                   "channel_map=front-left,front-right",
             "-L", "module-always-sink"],
            env=self.server_environment(), stdin=subprocess.DEVNULL, stdout=self.log,
            stderr=self.log, start_new_session=True)
        try:
            self.wait_until_ready()
            self.pactl("set-default-sink", "snd")
        except BaseException:
            self.__exit__()
            raise
        return self

    def pactl(self, *arguments, check=True):
        return subprocess.run(["pactl", *arguments], env=self.tool_environment(),
                              capture_output=True, text=True, timeout=30, check=check)

    def tool_environment(self) -> dict:
        return dict(self.server_environment(), **self.client_environment())

    def wait_until_ready(self, deadline_s: float = 30):
        give_up = time.monotonic() + deadline_s
        while time.monotonic() < give_up:
            if self.process.poll() is not None:
                raise SystemExit(f"bench: pulseaudio ended at start ({self.folder}/server.log)")
            if self.socket.exists() and self.pactl("info", check=False).returncode == 0:
                return
            time.sleep(0.05)
        raise SystemExit("bench: pulseaudio did not accept clients in time")

    def version(self) -> str:
        for line in self.pactl("info", check=False).stdout.splitlines():
            if line.startswith("Server Version:"):
                return line.split(":", 1)[1].strip()
        return "unknown"

    def listen(self) -> "Capture":
        return Capture(self)

    def __exit__(self, *exception):
        if self.process is not None and self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        if getattr(self, "log", None):
            self.log.close()


class Capture:
    """Everything the null sink plays while it runs, each block stamped."""

    def __init__(self, server: PulseServer):
        self.data = bytearray()
        self.blocks = []  # (end offset in bytes, arrival ns)
        self.process = subprocess.Popen(
            ["parec", "--raw", "--format=s16le", f"--rate={RATE}", "--channels=2",
             f"--latency-msec={CAPTURE_LATENCY_MS}", "-d", "snd.monitor"],
            env=server.tool_environment(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=subprocess.DEVNULL, start_new_session=True)
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        # The monitor's first block: the capture is running.
        give_up = time.monotonic() + 30
        while not self.blocks:
            if time.monotonic() > give_up or self.process.poll() is not None:
                self.stop()
                raise SystemExit("bench: parec recorded nothing from the null sink's monitor")
            time.sleep(0.01)

    def read(self):
        fd = self.process.stdout.fileno()
        while True:
            block = os.read(fd, 65536)
            arrived = time.monotonic_ns()
            if not block:
                return
            self.data += block
            self.blocks.append((len(self.data), arrived))

    def stop(self):
        # What the sink still holds of the end of the tune.
        time.sleep(0.5)
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait()
        self.reader.join(10)

    def heard_ns(self, frame: int) -> int:
        """When the sink played the recorded frame `frame`."""
        offset = (frame + 1) * BYTES_PER_FRAME
        low, high = 0, len(self.blocks) - 1
        while low < high:
            middle = (low + high) // 2
            if self.blocks[middle][0] >= offset:
                high = middle
            else:
                low = middle + 1
        end, arrived = self.blocks[low]
        return arrived - round((end - offset) / BYTES_PER_FRAME / RATE * 1e9)


class Alignment:
    """Where each stretch of the tune lies in what was played.

    What was heard begins at the first frame that is not silent, which may
    be a few milliseconds into the tune: the server drops the first frames a
    stream brings as it takes it in. Where the server ran dry it put silence
    in, and when the stream came back it dropped a few frames again. Each
    stretch heard whole is a segment (first tune frame, end, recorded frame
    of the first).
    """

    def __init__(self, segments: list, inserted: int):
        self.segments = segments
        self.inserted = inserted  # frames of silence put in
        first = segments[0][0]
        self.lost_at_start = first
        heard = sum(end - begin for begin, end, _ in segments)
        self.dropped = segments[-1][1] - first - heard  # frames skipped after the start
        self.found = segments[-1][1]  # how far into the tune it was heard

    def recorded_frame(self, tune_frame: int):
        """The recorded frame that played `tune_frame`; for one lost at the
        start, where the sink's clock would have played it; None for one
        dropped later or never played."""
        begin, _, recorded = self.segments[0]
        if tune_frame < begin:
            return recorded - (begin - tune_frame)
        for begin, end, recorded in self.segments:
            if begin <= tune_frame < end:
                return recorded + tune_frame - begin
        return None


def align(recorded: bytes, tune: bytes):
    """Finds the tune in what was played; None when it is not there."""
    frames = len(recorded) // BYTES_PER_FRAME
    tune_frames = len(tune) // BYTES_PER_FRAME
    segments, inserted = [], 0
    r = j = 0  # the next recorded frame and tune frame to place
    while r < frames and j < tune_frames:
        resumes = r
        while resumes < frames and recorded[resumes * 4:resumes * 4 + 4] == SILENT_FRAME:
            resumes += 1
        if resumes == frames:
            break
        # Where the tune goes on: a little after where it stopped.
        at = find_frames(tune, recorded[resumes * 4:resumes * 4 + 256], j, RATE)
        if at is None:
            break  # not the tune: the capture ends here
        if segments:
            inserted += resumes - r
        same = common_prefix_frames(recorded, resumes, tune, at,
                                    min(tune_frames - at, frames - resumes))
        segments.append((at, at + same, resumes))
        r, j = resumes + same, at + same
    return Alignment(segments, inserted) if segments else None


def find_frames(haystack: bytes, needle: bytes, first: int, limit: int):
    """The first frame of `haystack`, from frame `first` and at most `limit`
    frames on, where `needle` begins."""
    start, stop = first * 4, (first + limit) * 4 + len(needle)
    at = haystack.find(needle, start, stop)
    while at >= 0 and at % 4:
        at = haystack.find(needle, at + 1, stop)
    return at // 4 if at >= 0 else None


def common_prefix_frames(a: bytes, a_frame: int, b: bytes, b_frame: int, count: int) -> int:
    """How many frames from the given ones on are the same in both."""
    low, high = 0, count
    a0, b0 = a_frame * BYTES_PER_FRAME, b_frame * BYTES_PER_FRAME
    if a[a0:a0 + count * 4] == b[b0:b0 + count * 4]:
        return count
    # The longest equal prefix, by halving.
    while low < high:
        middle = (low + high + 1) // 2
        if a[a0:a0 + middle * 4] == b[b0:b0 + middle * 4]:
            low = middle
        else:
            high = middle - 1
    return low
