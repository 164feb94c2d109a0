"""A private sound server with a null sink, and what it plays, as heard: one
way to start PulseAudio or PipeWire, shared by the end-to-end tests and the
benchmarks.

Each server runs with a private HOME and XDG_RUNTIME_DIR under a folder the
caller gives, so that nothing else on the machine finds it and it finds
nothing of the machine's, and takes anonymous clients on its own socket. Its
one sink, `snd`, is a null sink at the tune's own format (44100 Hz, s16le,
stereo), so that nothing is resampled or converted on the way.

The null sink plays out in real time on the server's clock, as a sound card
would, and its monitor hands each block on as it is played: `parec` reads
the monitor with a small latency and every block is stamped
(CLOCK_MONOTONIC) when it arrives, so a sample was played at its block's
arrival, less the time of the samples after it in the block. The recorder's
latency is not taken away: a null sink renders ahead of its clock by the
smallest latency any client asks of it, so a monitor may see samples that
much early, never late; on both servers here the arrival of the show's
samples, measured against its callbacks, stayed the same whether parec asked
for 5, 30 or 60 ms.
"""

import array
import bisect
import os
import re
import shutil
import signal
import subprocess
import threading
import time
from pathlib import Path

from harness.machine import stop_group, wait_until
from harness.session import without_developers_session
from harness.show_numbers import BYTES_PER_FRAME, RATE

SILENT_FRAME = bytes(BYTES_PER_FRAME)
# What parec asks the server for, by default: small, so that blocks come
# often. PipeWire runs its whole graph in periods no longer than the smallest
# latency a client asks for: at 5 ms it runs dry far more often on a busy
# machine than it would on a desktop, so it is asked for 20 ms.
CAPTURE_LATENCY_MS = {"pulse": 5, "pipewire": 20}
# Generous, for a busy machine: these catch a server that never comes up.
READY_DEADLINE_S = 60.0
NAMES = {"pulse": "PulseAudio", "pipewire": "PipeWire"}
# The real-time priority a desktop's rtkit grants, and the browser tests'
# PulseAudio runs at.
REALTIME_PRIORITY = 5


class SoundServerError(Exception):
    """The server, or the recorder, did not come up."""


def start(kind: str, folder: Path) -> "SoundServer":
    """A server of that kind (pulse or pipewire), under `folder`, not yet
    started: use it as a context manager."""
    return {"pulse": PulseServer, "pipewire": PipeWireServer}[kind](folder)


class SoundServer:
    """What both kinds share: the private folders, the processes started
    (all ended on the way out, whatever happened), readiness, pactl. A kind
    gives its socket, start_processes() and make_sink()."""

    kind = ""
    tools = ("pactl", "parec")
    # Whether the server, once a stream that ran dry comes back, skips what
    # of it fell due meanwhile (never more than the silence it played).
    skips_after_running_dry = False
    # Whether, on a busy machine, it may play a period of a stream's sound
    # with one channel silent, or with one channel a period away from the
    # other.
    channels_out_of_step = False
    # Whether, now and then, it plays a short burst that no client wrote:
    # the same on both channels and louder than any sample the show writes.
    sound_of_its_own = False

    def __init__(self, folder: Path):
        self.folder = Path(folder) / self.kind
        self.run_dir = self.folder / "run"
        self.home = self.folder / "home"
        self.processes = []
        self.logs = []

    def server_environment(self) -> dict:
        # Nothing of the developer's own session: its display, bus or server.
        return dict(without_developers_session(), HOME=str(self.home),
                    XDG_CONFIG_HOME=str(self.home / ".config"),
                    XDG_STATE_HOME=str(self.home / ".local" / "state"),
                    XDG_DATA_HOME=str(self.home / ".local" / "share"),
                    XDG_CACHE_HOME=str(self.home / ".cache"),
                    XDG_RUNTIME_DIR=str(self.run_dir))

    def client_environment(self) -> dict:
        """What a client needs, beside its own settings, to reach this
        server and no other."""
        return {"PULSE_SERVER": f"unix:{self.socket}"}

    def tool_environment(self) -> dict:
        return dict(self.server_environment(), **self.client_environment())

    def spawn(self, name: str, arguments: list, env: dict) -> subprocess.Popen:
        log = open(self.folder / f"{name}.log", "wb")
        self.logs.append(log)
        # A session of its own: ended whole, children and all.
        process = subprocess.Popen(arguments, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                   stderr=log, start_new_session=True)
        self.processes.append((name, process))
        return process

    def __enter__(self):
        for tool in self.tools:
            if shutil.which(tool) is None:
                raise SoundServerError(f"{tool} not found (tools/setup tests installs it)")
        (self.home / ".config").mkdir(parents=True)
        self.run_dir.mkdir(mode=0o700)
        try:
            self.start_processes()
            self.wait_until(self.accepts_clients, "accept clients")
            self.make_sink()
            self.make_real_time()
        except BaseException:
            self.__exit__()
            raise
        return self

    # The processes whose main thread answers the PulseAudio clients.
    answers_clients = ()

    def make_real_time(self):
        """The thread that answers clients made real-time, as on a desktop
        with rtkit: the server makes its sink's (or graph's) threads
        real-time itself and leaves this one at niceness -11, where a
        loaded machine once kept PulseAudio's from a processor for 2.8 s
        (every request for a client's sound goes through it)."""
        for name, process in self.processes:
            if name in self.answers_clients:
                os.sched_setscheduler(process.pid, os.SCHED_RR,
                                      os.sched_param(REALTIME_PRIORITY))

    def pactl(self, *arguments, check=True) -> subprocess.CompletedProcess:
        return subprocess.run(["pactl", *arguments], env=self.tool_environment(),
                              stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=30, check=check)

    def info(self) -> dict:
        answer = self.pactl("info", check=False)
        if answer.returncode != 0:
            return {}
        return dict(line.split(":", 1) for line in answer.stdout.splitlines() if ":" in line)

    def accepts_clients(self) -> bool:
        return self.socket.exists() and bool(self.info())

    def wait_until(self, condition, what: str):
        """Waits for the server to bring `condition` about; its logs are in
        its folder."""
        wait_until(condition, f"{NAMES[self.kind]} to {what} ({self.folder})", READY_DEADLINE_S,
                   self.processes, SoundServerError)

    def default_sink_is_ours(self) -> bool:
        return self.info().get("Default Sink", "").strip() == "snd"

    def version(self) -> str:
        """The server's name and version, e.g. "PipeWire 0.3.65"."""
        info = self.info()
        # PipeWire's PulseAudio front gives the protocol's version as its
        # own and names PipeWire's in the server's name.
        found = re.search(r"PipeWire ([\w.~+-]+)", info.get("Server Name", ""))
        version = found.group(1) if found else info.get("Server Version", "?").strip()
        return f"{NAMES[self.kind]} {version}"

    def listen(self, latency_ms: int = 0) -> "Capture":
        """Starts recording the monitor; returns once blocks flow. The
        latency asked for is this kind's default unless given."""
        return Capture(self, latency_ms or CAPTURE_LATENCY_MS[self.kind])

    def send_signal(self, number: int):
        """Sends every process of the server the signal, SIGSTOP or SIGCONT
        to stall it as a whole."""
        for _, process in self.processes:
            try:
                os.killpg(process.pid, number)
            except ProcessLookupError:
                pass

    def kill(self):
        """Kills every process of the server at once, as a crash would; the
        way out then has nothing left to end."""
        self.send_signal(signal.SIGKILL)
        for _, process in self.processes:
            process.wait()

    def __exit__(self, *exception):
        # The last started first: clients of the bus and of pipewire before
        # what they lean on.
        for _, process in reversed(self.processes):
            stop_group(process)
        self.processes = []
        for log in self.logs:
            log.close()
        self.logs = []


class PulseServer(SoundServer):
    """pulseaudio with no desktop: anonymous clients on a private socket,
    one null sink."""

    kind = "pulse"
    tools = SoundServer.tools + ("pulseaudio",)
    answers_clients = ("pulseaudio",)

    @property
    def socket(self) -> Path:
        return self.run_dir / "native"

    def start_processes(self):
        config = self.home / ".config" / "pulse"
        config.mkdir(parents=True)
        # Otherwise the sink may run at another rate and resample the tune.
        (config / "daemon.conf").write_text(
            f"default-sample-rate = {RATE}\nalternate-sample-rate = {RATE}\n")
        # norewinds: a new stream would otherwise be mixed into what the
        # sink had already rendered ahead and handed to its monitor, which
        # then never hears the stream's first few milliseconds.
        # Its sink's thread real-time and the rest at niceness -11, as on
        # a desktop (it does that itself, as root here, by rtkit there).
        self.spawn("pulseaudio", [
            "pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
            "--realtime", "--high-priority",
            # Stamped, so that a stall shows in the log beside the show's trace.
            "--log-time=1",
            "-L", f"module-native-protocol-unix auth-anonymous=1 socket={self.socket}",
            "-L", f"module-null-sink sink_name=snd rate={RATE} format=s16le channels=2 "
                  "channel_map=front-left,front-right norewinds=1",
            "-L", "module-always-sink"], self.server_environment())

    def make_sink(self):
        self.pactl("set-default-sink", "snd")
        self.wait_until(self.default_sink_is_ours, "make snd its default sink")


class PipeWireServer(SoundServer):
    """pipewire, its PulseAudio front (pipewire-pulse) and its session
    manager (wireplumber), on a session bus of their own; the null sink is
    made through the PulseAudio front, as a user's pactl would."""

    kind = "pipewire"
    tools = SoundServer.tools + ("pipewire", "pipewire-pulse", "wireplumber", "dbus-daemon")
    answers_clients = ("pipewire-pulse",)
    # Its PulseAudio front keeps a stream on the graph's clock: seen here
    # with a plain paplay as much as with the show, right after the silence
    # it had put in (128 frames short of it) or up to a few tenths of a
    # second later (as much as it). The same when the front itself is late
    # for the graph (stopped 4 ms of every 8): each period it was late with
    # is lost, 128 or 256 frames, and silence is played in its place; that
    # may fall on a stream's first period.
    skips_after_running_dry = True
    # Seen here with both SDL builds beside stress-ng: now and then a period
    # (128 frames) of the stream, at its place or a little before, with the
    # left or the right channel all zero, sometimes a few periods in a row;
    # once, the left channel a period ahead of where it was due and the
    # right two periods ahead.
    channels_out_of_step = True
    # Seen here twice in the silence before the tune with the classic build,
    # at a load of 8 on 2 cores and with two copies of the tests beside
    # stress-ng: one period (512 frames) of a decaying ringing that clips at
    # full scale, the same on both channels.
    sound_of_its_own = True

    @property
    def socket(self) -> Path:
        return self.run_dir / "pulse" / "native"

    def server_environment(self) -> dict:
        env = super().server_environment()
        env["DBUS_SESSION_BUS_ADDRESS"] = f"unix:path={self.run_dir / 'bus'}"
        env["PIPEWIRE_RUNTIME_DIR"] = str(self.run_dir)
        return env

    def client_environment(self) -> dict:
        # SDL2 may reach PipeWire through its own back end rather than the
        # PulseAudio front: either way, this server's.
        return dict(super().client_environment(), PIPEWIRE_RUNTIME_DIR=str(self.run_dir))

    def start_processes(self):
        conf = self.home / ".config" / "pipewire" / "pipewire.conf.d"
        conf.mkdir(parents=True)
        # One rate for the whole graph: the tune is never resampled.
        (conf / "rate.conf").write_text(
            "context.properties = {\n"
            f"    default.clock.rate = {RATE}\n"
            f"    default.clock.allowed-rates = [ {RATE} ]\n"
            "}\n")
        env = self.server_environment()
        self.spawn("dbus-daemon", ["dbus-daemon", "--session", "--nofork", "--nopidfile",
                                   f"--address=unix:path={self.run_dir / 'bus'}"], env)
        self.wait_until(lambda: (self.run_dir / "bus").exists(), "start its session bus")
        self.spawn("pipewire", ["pipewire"], env)
        self.wait_until(lambda: (self.run_dir / "pipewire-0").exists(), "start pipewire")
        self.spawn("wireplumber", ["wireplumber"], env)
        self.spawn("pipewire-pulse", ["pipewire-pulse"], env)

    def make_sink(self):
        self.pactl("load-module", "module-null-sink", "sink_name=snd", f"rate={RATE}",
                   "format=s16le", "channels=2", "channel_map=front-left,front-right")
        # The sink comes a moment after its module has loaded (on a busy
        # machine, after pactl has asked for it as the default and been told
        # there is no such sink), and the session manager then takes the
        # default up: until then streams are not linked to the sink.
        self.wait_until(self.sink_made_default, "make snd its default sink")

    def sink_made_default(self) -> bool:
        self.pactl("set-default-sink", "snd", check=False)
        return self.default_sink_is_ours()


class Capture:
    """Everything the null sink plays while it runs, each block stamped on
    arrival (CLOCK_MONOTONIC, ns)."""

    def __init__(self, server: SoundServer, latency_ms: int):
        self.latency_ns = latency_ms * 1_000_000
        self.data = bytearray()
        self.blocks = []  # (end offset in bytes, arrival ns)
        self.lock = threading.Lock()
        self.stopped = False
        self.log = open(server.folder / "parec.log", "ab")
        self.process = subprocess.Popen(
            ["parec", "--raw", "--format=s16le", f"--rate={RATE}", "--channels=2",
             f"--latency-msec={latency_ms}", "-d", "snd.monitor"],
            env=server.tool_environment(), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
            stderr=self.log, start_new_session=True)
        self.reader = threading.Thread(target=self.read, daemon=True)
        self.reader.start()
        try:
            self.wait_for_flow()
        except BaseException:
            self.stop(linger_s=0)
            raise

    def read(self):
        fd = self.process.stdout.fileno()
        while True:
            block = os.read(fd, 65536)
            arrived = time.monotonic_ns()
            if not block:
                return
            with self.lock:
                self.data += block
                self.blocks.append((len(self.data), arrived))

    def wait_for_flow(self):
        """Returns once the monitor hands blocks on as they are played. An
        idle null sink may render up to 2 s of silence ahead in one go; what
        comes after that must not be taken for the show's timing."""
        def flowing():
            with self.lock:
                blocks = list(self.blocks)
            if len(blocks) < 4:
                return False
            recent = blocks[-4:]
            spans = [(end - start) / BYTES_PER_FRAME / RATE
                     for (start, _), (end, _) in zip(recent, recent[1:])]
            return blocks[-1][1] - blocks[0][1] > 300_000_000 and max(spans) < 0.1

        wait_until(flowing, "the null sink's monitor to hand on small blocks", READY_DEADLINE_S,
                   [("parec", self.process)], SoundServerError, every_s=0.02)

    def stop(self, linger_s: float = 0.5):
        """Stops recording `linger_s` from now: what the sink still holds
        of the end of the tune comes meanwhile."""
        if self.stopped:
            return
        self.stopped = True
        time.sleep(linger_s)
        stop_group(self.process)
        self.reader.join(10)
        self.log.close()

    def played_ns(self, frame: int) -> int:
        """When the sink played the recorded frame `frame`, as near as the
        recorder can tell (the module's opening says why): its block's
        arrival less the time of the samples after it in the block."""
        offset = (frame + 1) * BYTES_PER_FRAME
        low = bisect.bisect_left(self.blocks, offset, hi=len(self.blocks) - 1,
                                 key=lambda block: block[0])
        end, arrived = self.blocks[low]
        return arrived - round((end - offset) / BYTES_PER_FRAME / RATE * 1e9)


class Alignment:
    """Where each stretch of the tune lies in what was played.

    What was heard begins at the first frame that is not silent, which may
    be a few milliseconds into the tune should the server drop the first
    frames a stream brings as it takes it in. Where the server ran dry it
    put silence in; should it drop frames when the stream comes back, the
    tune goes on a little further on. Each stretch heard whole is a segment
    (first tune frame, end, recorded frame of the first). Sound that is not
    the tune, found between silence and where the tune goes on, is foreign:
    (recorded frame, frames, frames of silence just before).
    """

    def __init__(self, segments: list, inserted: int, foreign: list):
        self.segments = segments
        self.inserted = inserted  # frames of silence put in
        self.foreign = foreign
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
    segments, inserted, foreign = [], 0, []
    r = j = 0  # the next recorded frame and tune frame to place
    while r < frames and j < tune_frames:
        resumes = r
        while resumes < frames and recorded[resumes * 4:resumes * 4 + 4] == SILENT_FRAME:
            resumes += 1
        if resumes == frames:
            break
        # Where the tune goes on: a little after where it stopped.
        at = tune_goes_on(recorded, resumes, tune, j)
        if at is None:
            # Sound that is not the tune: up to the next silence or to where
            # the tune goes on, if that comes soon.
            end = resumes + 1
            while end < min(frames, resumes + MOST_FOREIGN_FRAMES):
                if recorded[end * 4:end * 4 + 4] == SILENT_FRAME or \
                        tune_goes_on(recorded, end, tune, j) is not None:
                    break
                end += 1
            else:
                break  # not the tune: the capture ends here
            foreign.append((resumes, end - resumes, resumes - r))
            inserted += resumes - r
            r = end
            continue
        if segments:
            inserted += resumes - r
        same = common_prefix_frames(recorded, resumes, tune, at,
                                    min(tune_frames - at, frames - resumes))
        segments.append((at, at + same, resumes))
        r, j = resumes + same, at + same
    return Alignment(segments, inserted, foreign) if segments else None


# The longest burst of sound that is not the tune which align steps over.
MOST_FOREIGN_FRAMES = 4096


def tune_goes_on(recorded: bytes, frame: int, tune: bytes, tune_frame: int):
    """The tune frame, from `tune_frame` and at most a second on, where the
    recorded sound from `frame` on is the tune; None if it is not. A stretch
    between two gaps can be shorter than the longer needle."""
    for needle in (64, 8):
        at = find_frames(tune, recorded[frame * 4:(frame + needle) * 4], tune_frame, RATE)
        if at is not None:
            return at
    return None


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


def without_silence(sound: bytes) -> tuple:
    """The sound with every all-zero frame left out, and for each frame
    kept, the recorded frame it came from."""
    frames = array.array("I", sound[:len(sound) // BYTES_PER_FRAME * BYTES_PER_FRAME])
    where = [index for index, frame in enumerate(frames) if frame]
    return array.array("I", (frames[index] for index in where)).tobytes(), where
