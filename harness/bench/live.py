"""Running the real show on a virtual display, timed from outside.

show_launch notes the moment of the exec and of the exit (with the peak
memory and processor time), the tracer (tests/trace/show_tracer.cpp, timing),
preloaded into the show, its calls into SDL and OpenGL, libkey_sent.so,
preloaded into xdotool, the moment a key press leaves for the X server, and
screen_watch, a client of the same X server, the moment the show's windows
leave the screen. The show itself is run exactly as a user runs it, on a
bare Xvfb or on a desktop: Openbox on a full-HD Xvfb, started and made ready
as the end-to-end rows start it (harness/e2e/desktops.py).
"""

import os
import select
import signal
import subprocess
import time
from pathlib import Path
from typing import Optional

from harness import session, tracefile
from harness.e2e import desktops
from harness.machine import (end_marked_processes, start_in_own_session, start_xvfb,
                             stop_group, wait_until)
from harness.show_numbers import SDL12_COMPAT_FOLDER

SDL_BUILDS = {"classic": None, "compat": SDL12_COMPAT_FOLDER}
CLOCK_TICK_S = 1 / os.sysconf("SC_CLK_TCK")
# Carried by the bench's session bus, the show and all they start: whatever
# is still running once a display is put away was left behind.
SESSION_MARKER = "SHOW_BENCH_SESSION"
# The desktops the show can be run on beside the bare Xvfb, by name: each
# an X desktop class of the end-to-end rows, on a full-HD Xvfb of its own.
DESKTOPS = {"openbox": desktops.Openbox}


class Display:
    """An Xvfb of the bench's own, on a free display number, with a session
    bus of its own and a watcher of the windows on its screen: bare
    (640x480, no window manager), or with `desktop` (a name of DESKTOPS)
    managing it, started ready as its end-to-end rows start it."""

    def __init__(self, build: Path, work: Path, desktop: Optional[str] = None):
        self.build = build
        self.desktop_name = desktop
        self.desktop = None
        self.folder = work / (desktop or "bare")
        self.screen_log = self.folder / "screen.log"
        self.server = self.watcher = None
        # The session's own, as a desktop's programs find them: a runtime
        # folder and a session bus there.
        self.run_dir = self.folder / "session"
        self.bus = None
        self.marker = {SESSION_MARKER: str(self.folder)}
        self.left_behind = []  # what was still running once it was put away

    def __enter__(self):
        self.folder.mkdir()
        self.run_dir.mkdir(mode=0o700)
        try:
            if self.desktop_name is None:
                self.server, self.name = start_xvfb()
                if self.name is None:
                    self.server.wait()
                    raise SystemExit("bench: Xvfb did not start")
            else:
                try:
                    self.desktop = DESKTOPS[self.desktop_name](self.desktop_name, self.folder,
                                                               self.run_dir)
                except RuntimeError as error:
                    raise SystemExit(f"bench: {self.desktop_name} did not get ready: {error}")
                self.server, self.name = self.desktop.xserver.process, self.desktop.display
            self.bus = session.SessionBus(self.run_dir, dict(
                session.without_developers_session(), XDG_RUNTIME_DIR=str(self.run_dir),
                **self.marker))
            self.bus.start()
            self.start_watcher()
        except BaseException:
            self.__exit__()
            raise
        return self

    def start_watcher(self):
        self.watcher = start_in_own_session(
            [self.build / "bench" / "screen_watch", self.screen_log],
            env=dict(session.without_developers_session(), DISPLAY=self.name),
            stdout=subprocess.PIPE, stdin=subprocess.DEVNULL)
        ready, _, _ = select.select([self.watcher.stdout], [], [], 30)
        if not ready or self.watcher.stdout.readline().strip() != b"ready":
            raise SystemExit("bench: screen_watch did not start watching the display")

    def __exit__(self, *exception):
        if self.watcher is not None and self.watcher.poll() is None:
            self.watcher.terminate()
            self.watcher.wait()
        if self.bus is not None:
            self.bus.stop()
        if self.desktop is not None:
            self.desktop.stop()
        else:
            stop_group(self.server)
        # What the show or its bus started and left running: said, and ended.
        self.left_behind += [command for _, command in
                             end_marked_processes(f"{SESSION_MARKER}={self.folder}")]
        if self.left_behind and exception[:1] in ((), (None,)):
            raise SystemExit("bench: left running after the runs on %s: %s" % (
                self.desktop_name or "the bare Xvfb", "; ".join(self.left_behind)))

    def windows_gone(self, after_ns: int) -> Optional[int]:
        """When a window first left the screen (unmapped or destroyed) after
        `after_ns`."""
        if not self.screen_log.exists():
            return None
        for line in self.screen_log.read_text().splitlines():
            kind, seen, _ = line.split()
            if kind in ("unmap", "destroy") and int(seen) >= after_ns:
                return int(seen)
        return None

    def server_cpu_s(self) -> float:
        """Processor time the X server has used so far."""
        fields = Path(f"/proc/{self.server.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) * CLOCK_TICK_S


class Trace(tracefile.Trace):
    """One run of the show as show_launch and the tracer (timing) wrote it,
    and what the runner adds; times in ns, CLOCK_MONOTONIC."""
    sdl = audio = ""
    server_cpu_s = 0.0  # the X server's, while the show ran
    key_sent_ns = 0
    screen_released_ns = 0  # the show's window left the screen after the key
    sound = None  # a harness/sound_server.py Capture, for runs that listened

    @property
    def callback(self) -> tuple:
        """The first audio callback: enter, exit."""
        first = self.callback_records[0] if self.callback_records else None
        return (first.enter, first.exit) if first else (0, 0)

    @property
    def quit(self) -> tuple:
        """SDL_Quit: enter, exit."""
        return next(((call.enter, call.exit) for call in self.calls if call.name == "SDL_Quit"),
                    (0, 0))

    @property
    def key_seen_ns(self) -> int:
        return next((event.ns for event in self.events if event.type == 2), 0)

    @property
    def first_graphics_call_ns(self) -> int:
        """The show's first call into OpenGL once the first buffer has been
        filled: it has seen it. (It draws one frame before it starts the
        sound.)"""
        return next(call.enter for call in self.calls
                    if call.name.startswith("gl") and call.enter > self.callback[1])

    @property
    def first_swap_ns(self) -> int:
        """The return of the first buffer swap once the sound has started."""
        return next(call.exit for call in self.calls
                    if call.name == "SDL_GL_SwapBuffers" and call.enter > self.callback[1])

    def swap_gaps_ms(self) -> list:
        """The gaps between buffer swaps, first frame left out."""
        times = [frame.swapped_ns for frame in self.frames]
        return [(later - earlier) / 1e6 for earlier, later in zip(times[1:], times[2:])]


class Runner:
    def __init__(self, build: Path, work: Path, display: Display, sound_servers: dict):
        self.build = build
        self.work = work
        self.display = display
        # Running servers by kind (harness/sound_server.py): "pulse", "pipewire".
        self.sound_servers = sound_servers
        self.count = 0
        # One home for every run: Mesa's shader cache is warm after the
        # first, as on a user's machine, and nothing is left in the real one.
        self.home = work / "home"
        self.home.mkdir(exist_ok=True)

    def environment(self, sdl: str, audio: str, traced: bool, trace: Path, home: Path) -> dict:
        env = {key: value for key, value in session.without_developers_session().items()
               if not key.startswith(("SDL_", "LD_PRELOAD", "LD_LIBRARY_PATH", "PULSE_", "XDG_",
                                      "PIPEWIRE_"))}
        env.update(self.display.marker)
        env.update(DISPLAY=self.display.name, HOME=str(home), XDG_CACHE_HOME=str(home / ".cache"),
                   XDG_RUNTIME_DIR=str(self.display.run_dir),
                   **session.session_variables(self.display.run_dir, "x11"))
        if audio == "dummy":
            env["SDL_AUDIODRIVER"] = "dummy"
        else:
            env.update(self.sound_servers[audio].client_environment())
            # The SDL2-based build finds the server by itself.
            if sdl == "classic":
                env["SDL_AUDIODRIVER"] = "pulse"
        if SDL_BUILDS[sdl]:
            env["LD_LIBRARY_PATH"] = SDL_BUILDS[sdl]
        if traced:
            env["LD_PRELOAD"] = str(self.build / "tests" / "trace" / "libshow_tracer.so")
            env["SHOW_TRACE"] = str(trace)
            env["SHOW_TRACE_TIMING"] = "1"
        return env

    def run(self, sdl: str = "classic", audio: str = "dummy", traced: bool = True,
            key: bool = False, listen: bool = False, settle_s: float = 0.3,
            deadline_s: float = 90, cold: bool = False) -> Trace:
        """Runs the show once: to the end of the tune, or, with `key`, until
        a key sent a little after the first frame ends it. `audio` is dummy
        or the kind of a running sound server; with `listen`, that server's
        output is recorded meanwhile; with `cold`, the run has a home of its
        own, so Mesa starts with no shader cache."""
        self.count += 1
        home = self.work / f"home{self.count}" if cold else self.home
        home.mkdir(exist_ok=True)
        trace_path = self.work / f"run{self.count}.{sdl}.trace"
        key_path = self.work / f"run{self.count}.{sdl}.key"
        errors_path = self.work / f"run{self.count}.{sdl}.stderr"
        for stale in (trace_path, key_path):
            stale.unlink(missing_ok=True)
        capture = self.sound_servers[audio].listen() if listen else None
        server_cpu_before = self.display.server_cpu_s()
        try:
            with open(errors_path, "wb") as errors:
                show = start_in_own_session(
                    [self.build / "bench" / "show_launch", trace_path, self.build / "show"],
                    env=self.environment(sdl, audio, traced, trace_path, home), stdout=errors,
                    stderr=errors)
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
        finally:
            if capture is not None:
                capture.stop()
        server_cpu = self.display.server_cpu_s() - server_cpu_before
        trace = Trace.read(trace_path)
        errors = errors_path.read_text(errors="replace").strip()
        if show.returncode != 0 or trace.exit is None or trace.exit.status != 0:
            raise SystemExit(f"bench: the show failed ({errors_path}): {errors}")
        if "no sound device" in errors:
            raise SystemExit(f"bench: the show found no sound device ({sdl} SDL, {audio}): "
                             f"{errors}")
        trace.sdl, trace.audio, trace.sound = sdl, audio, capture
        trace.server_cpu_s = server_cpu
        if key:
            trace.key_sent_ns = int(key_path.read_text().split()[1])
            trace.screen_released_ns = self.display.windows_gone(trace.key_sent_ns) or 0
        return trace

    def wait_for_first_frame(self, show: subprocess.Popen, trace_path: Path, deadline_s: float):
        """Until the tracer has written the show's start, which ends with its
        first buffer swap once the sound has started."""
        def started():
            calls = tracefile.Trace.read(trace_path).call_names()
            return ("SDL_OpenAudio" in calls
                    and "SDL_GL_SwapBuffers" in calls[calls.index("SDL_OpenAudio"):])
        try:
            wait_until(started, "bench: the show's first frame", deadline_s, [("the show", show)],
                       every_s=0.005)
        except RuntimeError as error:
            raise SystemExit(f"{error} ({trace_path})")

    def send_key(self, key_path: Path):
        env = dict(session.without_developers_session(), DISPLAY=self.display.name,
                   SHOW_BENCH_KEY_TRACE=str(key_path),
                   LD_PRELOAD=str(self.build / "bench" / "libkey_sent.so"))
        subprocess.run(["xdotool", "key", "--delay", "0", "space"], env=env, check=True,
                       timeout=30, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        if not key_path.exists():
            raise SystemExit("bench: xdotool sent no key press through XTest")
