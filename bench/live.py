"""Running the real show on a virtual display, timed from outside.

show_launch notes the moment of the exec and of the exit (and the peak
memory), libshow_trace.so, preloaded into the show, its calls into SDL and
OpenGL, and libkey_sent.so, preloaded into xdotool, the moment a key press
leaves for the X server. The show itself is run exactly as a user runs it.
"""

import array
import os
import signal
import subprocess
import sys
import time
from dataclasses import dataclass, field
from pathlib import Path
from typing import Optional

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tools"))
from xvfb import start_xvfb, stop_xvfb  # noqa: E402

COMPAT_FOLDER = "/usr/lib/x86_64-linux-gnu/sdl12-compat"
SDL_BUILDS = {"classic": None, "compat": COMPAT_FOLDER}


class Display:
    """An Xvfb of the bench's own, on a free display number."""

    def __enter__(self):
        self.server, display = start_xvfb(
            lambda arguments, **options: subprocess.Popen(arguments, start_new_session=True,
                                                          **options))
        if display is None:
            self.server.wait()
            raise SystemExit("bench: Xvfb did not start")
        self.name = display
        return self

    def __exit__(self, *exception):
        stop_xvfb(self.server)


@dataclass
class Trace:
    """What one run of the show left behind; times in ns, CLOCK_MONOTONIC."""
    exec_ns: int = 0
    main_ns: int = 0
    exit_ns: int = 0
    status: Optional[int] = None
    peak_rss_kb: int = 0
    opens: list = field(default_factory=list)  # (name, enter, exit)
    calls: list = field(default_factory=list)  # (name, enter, exit), until the first swap
    callback: tuple = (0, 0)  # the first audio callback: enter, exit
    key_seen_ns: int = 0
    quit: tuple = (0, 0)  # SDL_Quit: enter, exit
    callbacks: int = 0
    last_callback_ns: int = 0  # when the last audio callback began
    frames: list = field(default_factory=list)  # (swap returned, panels)
    key_sent_ns: int = 0

    @property
    def first_graphics_call_ns(self) -> int:
        """The show's first call into OpenGL: it has seen the first buffer."""
        return next(enter for name, enter, exit in self.calls if name.startswith("gl"))

    @property
    def first_swap_ns(self) -> int:
        return next(exit for name, enter, exit in self.calls if name == "SDL_GL_SwapBuffers")

    def swap_gaps_ms(self) -> list:
        """The gaps between buffer swaps, first frame left out."""
        times = [swapped for swapped, panels in self.frames]
        return [(later - earlier) / 1e6 for earlier, later in zip(times[1:], times[2:])]


def read_trace(path: Path, key_path: Path) -> Trace:
    trace = Trace()
    for line in path.read_text().splitlines():
        word, *rest = line.split()
        if word == "exec":
            trace.exec_ns = int(rest[0])
        elif word == "exit":
            trace.exit_ns, trace.status, trace.peak_rss_kb = map(int, rest)
        elif word == "main":
            trace.main_ns = int(rest[0])
        elif word in ("open", "call"):
            (trace.opens if word == "open" else trace.calls).append(
                (rest[0], int(rest[1]), int(rest[2])))
        elif word == "callback":
            trace.callback = (int(rest[0]), int(rest[1]))
        elif word == "key":
            trace.key_seen_ns = int(rest[0])
        elif word == "callbacks":
            trace.callbacks, trace.last_callback_ns = int(rest[0]), int(rest[1])
        elif word == "quit":
            trace.quit = (int(rest[0]), int(rest[1]))
    frames_path = path.with_name(path.name + ".frames")
    if frames_path.exists():
        records = array.array("q", frames_path.read_bytes())
        trace.frames = list(zip(records[0::2], records[1::2]))
    if key_path.exists():
        trace.key_sent_ns = int(key_path.read_text().split()[1])
    return trace


class Runner:
    def __init__(self, build: Path, work: Path, display: Display):
        self.build = build
        self.work = work
        self.display = display
        self.count = 0

    def environment(self, sdl: str, traced: bool, trace: Path) -> dict:
        env = {key: value for key, value in os.environ.items()
               if not key.startswith(("SDL_", "LD_PRELOAD", "LD_LIBRARY_PATH"))}
        env.update(DISPLAY=self.display.name, SDL_AUDIODRIVER="dummy")
        if SDL_BUILDS[sdl]:
            env["LD_LIBRARY_PATH"] = SDL_BUILDS[sdl]
        if traced:
            env["LD_PRELOAD"] = str(self.build / "bench" / "libshow_trace.so")
            env["SHOW_BENCH_TRACE"] = str(trace)
        return env

    def run(self, sdl: str = "classic", traced: bool = True, key: bool = False,
            settle_s: float = 0.3, deadline_s: float = 90) -> Trace:
        """Runs the show once: to the end of the tune, or, with `key`, until
        a key sent a little after the first frame ends it."""
        self.count += 1
        trace_path = self.work / f"run{self.count}.{sdl}.trace"
        key_path = self.work / f"run{self.count}.{sdl}.key"
        errors_path = self.work / f"run{self.count}.{sdl}.stderr"
        for stale in (trace_path, key_path, trace_path.with_name(trace_path.name + ".frames")):
            stale.unlink(missing_ok=True)
        with open(errors_path, "wb") as errors:
            show = subprocess.Popen(
                [self.build / "bench" / "show_launch", trace_path, self.build / "show"],
                env=self.environment(sdl, traced, trace_path), stdout=errors, stderr=errors,
                start_new_session=True)
        try:
            if key:
                self.wait_for_first_frame(show, trace_path, deadline_s)
                time.sleep(settle_s)  # into the steady run of frames
                self.send_key(key_path)
            show.wait(timeout=deadline_s)
        except BaseException:
            os.killpg(show.pid, signal.SIGKILL)
            show.wait()
            raise
        trace = read_trace(trace_path, key_path)
        if show.returncode != 0 or trace.status != 0:
            raise SystemExit(f"bench: the show failed ({errors_path}): "
                             f"{errors_path.read_text().strip()}")
        return trace

    def wait_for_first_frame(self, show: subprocess.Popen, trace_path: Path, deadline_s: float):
        give_up = time.monotonic() + deadline_s
        while time.monotonic() < give_up:
            if trace_path.exists() and "started" in trace_path.read_text():
                return
            if show.poll() is not None:
                raise SystemExit(f"bench: the show ended before its first frame ({trace_path})")
            time.sleep(0.005)
        raise SystemExit("bench: the show drew no frame in time")

    def send_key(self, key_path: Path):
        env = dict(os.environ, DISPLAY=self.display.name, SHOW_BENCH_KEY_TRACE=str(key_path),
                   LD_PRELOAD=str(self.build / "bench" / "libkey_sent.so"))
        subprocess.run(["xdotool", "key", "--delay", "0", "space"], env=env, check=True,
                       timeout=30, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not key_path.exists():
            raise SystemExit("bench: xdotool sent no key press through XTest")
