#!/usr/bin/env python3
"""Runs the end-to-end cases of cases.py against the real show.

Each row gets its own X server, its own scratch folder and an environment
built from nothing, so that neither the machine's settings nor another row
can change its outcome. Rows run in parallel (--jobs). A failing row prints
itself, the command, the status, the time and both output streams; the
runner exits non-zero if any row fails and ends with "N passed, N failed".

  python3 -m harness.e2e.run_cases [--show PATH] [--standins DIR] [--asan-show PATH]
      [--tune-render PATH] [--jobs N] [--keep] [--list] [PATTERN ...]

(the repository's root and the build's harness folder on PYTHONPATH: see
harness/__init__.py)

PATTERNs are regular expressions searched for in row names; with none,
every row runs (the asan/ rows only when --asan-show is given).
"""

import argparse
import array
import bisect
import concurrent.futures
import hashlib
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import traceback
from pathlib import Path

import show_numbers
from harness import sound_server
from harness.e2e import cases, desktops, wayland
from harness.e2e.libraries import find_libraries, mesa_drivers
from harness.e2e.tracefile import Trace
from harness.judge import panels, pictures
from harness.xdisplay import XClient, XServer, screenshot, write_ppm

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
# How long the show may take to go once told to: short beside the tune's
# own end, which is 20 s later, and long for a busy machine.
ENDING_ALLOWANCE = 5.0
# Generous, for a busy machine: they catch hangs, not slowness.
FIRST_FRAME_DEADLINE = 30.0
STEPS_BEFORE_ENDING_DEADLINE = 60.0
# The recorder's latency on a real server's monitor: large enough that
# neither server needs to run its graph in tiny, fragile periods on a busy
# machine, which would have it run dry far more often than a desktop does.
HEARD_LATENCY_MS = 20
# A sample's play time is taken as its arrival at the recorder
# (harness/sound_server.py says why). A recorder (parec, then this runner's
# reading thread) scheduled late on a busy machine delays the arrival; this
# much is allowed for that. A sample a server was not given before its client went
# is never played at all, so the allowance cannot hide a lost ending.
SCHEDULING_ALLOWANCE_NS = 100_000_000
# The longest burst of a server's own that a row lets pass: two periods.
MOST_OWN_BURST_FRAMES = 1024
# Past a skip at the tune's end, how long a stream must have stayed open for
# the skip to be the server's: two of PipeWire's periods at their longest.
# Also the most a server that skips may lose of the tune's first frames.
MOST_CATCH_UP_FRAMES = 2048
# The show's name among the processes a run watches.
SHOW = "the show"
# Problems that are the show's own whatever the platform did: a frame it
# drew, read back from its own GL, that shows the wrong panels, and what it
# wrote on its standard output.
SHOW_ONLY = ("panels: ", "frame ", "stdout ")


class Config:
    def __init__(self, show, asan_show, standins, tracer, keep, libraries, tune=None):
        self.show = show
        self.tune = tune  # the tune's bytes, for rows that hear it
        self.asan_show = asan_show
        self.standins = standins
        self.tracer = tracer
        self.keep = keep
        self.libraries = libraries  # kind -> Library, from libraries.find_libraries


class Run:
    """One row being run: its folder, environment, processes and findings."""

    def __init__(self, row, config):
        self.row = row
        self.config = config
        self.folder = Path(tempfile.mkdtemp(prefix="show-e2e-%s-" % re.sub(r"\W", "_", row.name)))
        self.token = self.folder.name
        self.problems = []
        self.notes = []
        self.xserver = None
        self.desktop = None       # an Openbox or a Weston, for desktop rows
        self.screens_before = {}  # display -> (width, height), once the desktop is up
        self.show_user = {}       # Popen's arguments for the user the show runs as
        self.process = None
        self.status = None
        self.seconds = None
        self.env = {}
        self.command = []
        self.trace_path = self.folder / "trace"
        self.stdout_path = self.folder / "stdout"
        self.stderr_path = self.folder / "stderr"
        self.told = None  # when the show was told to end, by the wall clock
        self.started_ns = None
        self.sound_server = None
        self.sound_server_names = []  # its processes, as the watch names them
        self.capture = None
        self.exit_ns = None  # CLOCK_MONOTONIC when the runner saw the show exit
        # The desktop's processes and the show, each one's end as it comes.
        self.watch = desktops.Watch()
        self.platform_faults = []  # (when, what): desktop processes that ended by themselves
        # CLOCK_MONOTONIC when the row let its sound server go on after
        # stopping it on purpose: the server's own stalls count from then.
        self.server_resumed_ns = 0

    def problem(self, text):
        self.problems.append(text)

    # --- setting the row up ---------------------------------------------

    def prepare(self):
        row, standins = self.row, self.config.standins
        executable = {"plain": self.config.show, "asan": self.config.asan_show,
                      "leak-probe": standins / "leak_probe" / "leak_probe"}[row.build]
        self.command = [str(executable)]
        run_dir = self.folder / "run"
        run_dir.mkdir(mode=0o700)
        env = {"PATH": "/usr/bin:/bin", "HOME": str(self.folder),
               "XDG_RUNTIME_DIR": str(run_dir), "SHOW_E2E_CASE": self.token}
        library_path = []
        library = self.config.libraries.get(cases.KIND.get(row.library))
        if library is not None and library.folder:
            library_path.append(library.folder)
        if row.library == "compat-unscaled":
            env["SDL12COMPAT_OPENGL_SCALING"] = "0"

        if row.audio == "disk-missing-dir":
            env["SDL_AUDIODRIVER"] = "disk"
            env["SDL_DISKAUDIOFILE"] = str(self.folder / "missing" / "tune.raw")
            env["SDL_DISKAUDIODELAY"] = "0"
        elif row.audio in cases.SERVERS:
            self.start_sound_server(env)
        else:
            env["SDL_AUDIODRIVER"] = row.audio
        if row.audio == "disk":
            env["SDL_DISKAUDIOFILE"] = str(self.folder / "tune.raw")
            env["SDL_DISKAUDIODELAY"] = "0"

        broken = row.broken
        if broken in ("no-libsdl", "no-libgl"):
            env["LD_AUDIT"] = str(standins / "hide_libraries" / "libhide_libraries.so")
            env["STANDIN_HIDE"] = ("libSDL-1.2.so.0" if broken == "no-libsdl"
                                   else "libGL.so:libGL.so.1")
        elif broken == "missing-entry":
            library_path.insert(0, str(standins / "missing_entry"))
            env["STANDIN_TRACE"] = str(self.folder / "standin-trace")
        elif broken in ("silent-device", "device-stops"):
            # The stand-in opens the real build by full path itself.
            library_path = [str(standins / "silent_device")]
            env["STANDIN_REAL_SDL"] = library.path
            env["STANDIN_TRACE"] = str(self.folder / "standin-trace")
            if broken == "device-stops":
                # About 2.3 s of sound in buffers of 512 frames.
                env["STANDIN_CALLS_BEFORE_SILENCE"] = "200"
        elif broken == "never-opens":
            library_path = [str(standins / "never_opens")]
            env["STANDIN_REAL_SDL"] = library.path
            env["STANDIN_TRACE"] = str(self.folder / "standin-trace")
        elif broken == "empty-libgl-first":
            empty = self.folder / "empty-libgl"
            empty.mkdir()
            (empty / "libGL.so").touch()
            library_path.insert(0, str(empty))
        elif broken == "no-display":
            env["TERM"] = "xterm"  # someone at a text terminal
        elif broken not in ("", "no-display-no-terminal", "depth-8", "depth-30"):
            raise ValueError("row %s: unknown breakage %r" % (row.name, broken))
        if library_path:
            env["LD_LIBRARY_PATH"] = ":".join(library_path)

        preload = []
        if row.build in ("asan", "leak-probe"):
            env["ASAN_OPTIONS"] = "detect_leaks=1:halt_on_error=1:verify_asan_link_order=0"
            env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"
            env["LSAN_OPTIONS"] = "suppressions=%s:print_suppressions=0" % (HERE / "lsan.supp")
            drivers = mesa_drivers()
            if drivers:
                preload.append(str(standins / "keep_loaded" / "libkeep_loaded.so"))
                env["STANDIN_KEEP_LOADED"] = ":".join(drivers)
        if row.build != "leak-probe":
            # Forwards every call unchanged and notes what the show did, by
            # its own clock: what the run is judged by.
            preload.append(str(self.config.tracer))
            env["SHOW_TRACE"] = str(self.trace_path)
        env["LD_PRELOAD"] = ":".join(preload)

        if row.desktop:
            self.start_desktop(env, run_dir)
        elif not broken.startswith("no-display"):
            depth = {"depth-8": 8, "depth-30": 30}.get(broken, 24)
            self.xserver = XServer(depth=depth)
            env["DISPLAY"] = self.xserver.display
            if broken == "depth-30":
                # A library that crashes while opening the display cannot
                # give a switched mode back.
                self.screens_before[self.xserver.display] = desktops.screen_size(
                    self.xserver.display)
        if self.xserver is not None:
            # An X server that ends by itself from here on is the platform
            # failing.
            log = self.xserver.log_text
            self.xserver_name = "Xvfb on %s" % self.xserver.display
            self.watch.add(self.xserver_name, self.xserver.process.pid,
                           lambda: "%s; its log ends: %s" % (desktops.status_text(
                               self.xserver.process), log()))
        self.env = env

    def start_desktop(self, env, run_dir):
        """A 1920x1080 Xvfb with the row's desktop on it, and where the show
        is to find it."""
        if wayland.is_wayland_desktop(self.row.desktop):
            self.start_wayland_desktop(env, run_dir)
            return
        self.xserver = XServer(width=desktops.DESKTOP_WIDTH, height=desktops.DESKTOP_HEIGHT)
        # The desktop's own processes get a plain environment: neither the
        # tracer nor the run's token, which marks the show's processes only.
        plain = {"PATH": "/usr/bin:/bin", "HOME": str(self.folder)}
        displays = [self.xserver.display]
        if self.row.desktop in ("bare", "openbox"):
            if self.row.desktop == "openbox":
                self.desktop = desktops.Openbox(self.xserver.display, self.folder, plain)
            env["DISPLAY"] = self.xserver.display
        else:
            self.desktop = desktops.Weston(self.xserver.display, self.folder, run_dir, plain)
            if self.row.desktop == "weston-wayland":
                env["WAYLAND_DISPLAY"] = desktops.Weston.SOCKET
                env["SDL_VIDEODRIVER"] = "wayland"
            else:
                self.desktop.start_xwayland()
                env["DISPLAY"] = self.desktop.xwayland_display
                displays.append(self.desktop.xwayland_display)
        for display in displays:
            self.screens_before[display] = desktops.screen_size(display)
        # Up and ready: from here on, whichever of them ends before the
        # runner stops it has failed by itself.
        if self.desktop is not None:
            self.desktop.watch(self.watch)

    def start_wayland_desktop(self, env, run_dir):
        """A headless Wayland compositor, its user's (wayland.py): the show
        runs as that user too, its files in the run's folder."""
        self.desktop = wayland.start(self.row.desktop, self.folder, run_dir)
        self.show_user = self.desktop.show_user()
        self.desktop.check_reachable([self.command[0]] + env["LD_PRELOAD"].split(":"))
        env.update(self.desktop.show_env(self.row.desktop.endswith("-wayland")))
        self.screens_before = self.desktop.screen_sizes()
        self.desktop.watch(self.watch)

    def start_sound_server(self, env):
        self.sound_server = sound_server.start(self.row.audio, self.folder / "sound")
        self.sound_server.__enter__()
        # Up and ready: a process of it that ends by itself from here on is
        # the platform failing.
        for name, process in self.sound_server.processes:
            self.sound_server_names.append(name)
            self.watch.add(name, process.pid, lambda name=name, process=process: (
                "%s; its log ends: %s" % (desktops.status_text(process), desktops.tail(
                    self.sound_server.folder / ("%s.log" % name)))))
        # Recording from before the show starts, so that its first sample is
        # heard too.
        self.capture = self.sound_server.listen(HEARD_LATENCY_MS)
        env.update(self.sound_server.client_environment())
        # The SDL2-based build finds the server by itself.
        if cases.KIND[self.row.library] == "classic":
            env["SDL_AUDIODRIVER"] = "pulse"

    # --- running it -----------------------------------------------------

    def start(self):
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.started = time.monotonic()
            self.started_ns = time.monotonic_ns()
            # A session of its own: a hung show can be killed whole, and a ^C
            # at the runner's terminal does not reach it.
            self.process = subprocess.Popen(self.command, env=self.env, stdin=subprocess.DEVNULL,
                                            stdout=out, stderr=err, start_new_session=True,
                                            **self.show_user)
        self.watch.add(SHOW, self.process.pid, None)
        if self.row.heard:
            # Stamped by a thread blocked on the exit itself: waits with a
            # timeout poll, and would see it late.
            threading.Thread(target=self.stamp_exit, daemon=True).start()

    def stamp_exit(self):
        self.process.wait()
        self.exit_ns = time.monotonic_ns()

    def elapsed(self):
        return time.monotonic() - self.started

    def wait(self, seconds):
        """The exit status, or None if the show is still running after `seconds`."""
        try:
            return self.process.wait(timeout=max(seconds, 0.01))
        except subprocess.TimeoutExpired:
            return None

    def wait_for_clock(self, clock_ms, deadline):
        """Waits until the show has drawn a frame at `clock_ms` or later of
        its own clock; the trace then, or None if it ended or the deadline
        passed first."""
        limit = time.monotonic() + deadline
        while time.monotonic() < limit:
            trace = Trace.read(self.trace_path)
            latest = trace.latest_clock()
            if latest is not None and latest >= clock_ms:
                return trace
            if self.process.poll() is not None:
                self.problem("ended (status %s) before it had drawn %d ms of the show"
                             % (self.process.returncode, clock_ms))
                return None
            time.sleep(0.02)
        self.problem("drew no frame %d ms into the show within %.0f s of waiting"
                     % (clock_ms, deadline))
        return None

    def drive(self):
        """Watches and ends the show as the row says."""
        row = self.row
        if row.fault:
            self.bring_fault()
        if row.ending not in cases.EARLY_ENDINGS:
            return
        if self.wait_for_clock(row.end_after_ms, STEPS_BEFORE_ENDING_DEADLINE) is None:
            return
        if row.pictures == "triangles":
            look_for_triangles(self)
        elif row.pictures == "desktop":
            look_on_desktop(self)
        if self.process.poll() is not None:
            self.problem("ended by itself (status %s) before it was told to"
                         % self.process.returncode)
            return
        self.told = time.monotonic()
        if row.ending == "key" and wayland.is_wayland_desktop(row.desktop):
            self.desktop.type_space()
        elif row.ending == "key":
            # Under Weston the key goes to its window on the outer Xvfb, which
            # has the keyboard while the pointer is over it (no window manager
            # there); Weston hands it on to the focused client.
            pointer = (["mousemove", str(desktops.DESKTOP_WIDTH // 2),
                        str(desktops.DESKTOP_HEIGHT // 2)]
                       if row.desktop.startswith("weston") else [])
            subprocess.run(["xdotool"] + pointer + ["key", "space"], check=True, timeout=30,
                           env={"PATH": "/usr/bin:/bin", "DISPLAY": self.xserver.display})
        elif row.ending == "sigterm":
            self.process.send_signal(signal.SIGTERM)
        elif row.ending == "sigint":
            self.process.send_signal(signal.SIGINT)
        elif row.ending == "close":
            with XClient(self.xserver.display) as client:
                if client.request_close() == 0:
                    self.problem("no window of the show takes WM_DELETE_WINDOW")
        if self.wait(ENDING_ALLOWANCE) is None:
            self.problem("still running %.0f s after the %s" % (ENDING_ALLOWANCE, row.ending))
        else:
            self.notes.append("ended %.2f s after the %s" % (time.monotonic() - self.told,
                                                             row.ending))

    def bring_fault(self):
        """The row's fault, once the show has drawn fault_after_ms of its clock."""
        row = self.row
        if self.wait_for_clock(row.fault_after_ms, STEPS_BEFORE_ENDING_DEADLINE) is None:
            return
        if row.fault == "kill-x-server":
            self.watch.release(self.xserver_name)
            self.xserver.process.kill()
            self.xserver.process.wait()
        elif row.fault in ("pause", "pause-with-server"):
            with_server = row.fault == "pause-with-server"
            os.kill(self.process.pid, signal.SIGSTOP)
            if with_server:
                self.sound_server.send_signal(signal.SIGSTOP)
            # The lengths of the fault itself, not waits for anything.
            time.sleep(cases.PAUSE_S)
            os.kill(self.process.pid, signal.SIGCONT)
            if with_server:
                time.sleep(cases.SERVER_LATER_S)
                self.sound_server.send_signal(signal.SIGCONT)
                self.server_resumed_ns = time.monotonic_ns()
        elif row.fault == "kill-sound-server":
            for name in self.sound_server_names:
                self.watch.release(name)
            self.sound_server.kill()
        else:
            raise ValueError("row %s: unknown fault %r" % (row.name, row.fault))
        self.notes.append("%s at %d ms of the show's clock" % (row.fault, row.fault_after_ms))

    def finish(self):
        status = self.wait(self.row.deadline - self.elapsed())
        self.seconds = self.elapsed()
        if status is None:
            self.problem("still running after the deadline of %.0f s; killed" % self.row.deadline)
            os.killpg(self.process.pid, signal.SIGKILL)
            status = self.process.wait()
        self.status = status
        if self.capture is not None:
            # What the sink still held when the show went comes meanwhile.
            self.capture.stop(linger_s=1.0)
        for pid in processes_with(self.token):
            self.problem("left process %d behind (%s)" % (pid, command_line(pid)))
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def find_platform_faults(self):
        """Notes each process of the display, the desktop or the sound
        server that ended by itself before the runner stopped it: the
        platform failed. Xwayland may end with its last client, so only its
        end before the show's counts."""
        show_ended = None
        if self.process is not None and self.process.poll() is not None:
            show_ended = self.watch.settle(SHOW)
        for name, ended in sorted(self.watch.ended_ns.items(), key=lambda item: item[1]):
            if name == SHOW or name in self.watch.released or (
                    name.startswith("Xwayland") and show_ended is not None
                    and ended >= show_ended):
                continue
            when = ("%.1f s into the show, %s it ended" % (
                (ended - self.started_ns) / 1e9,
                "before" if show_ended is None or ended < show_ended else "after")
                    if self.started_ns is not None else "before the show started")
            self.platform_faults.append((ended, "%s ended by itself %s: %s" % (
                name, when, self.watch.evidence[name]())))

    def platform_failed(self):
        """True when the run's problems all follow from the platform failing:
        the desktop never got ready, a process of the display, the desktop
        or the sound server ended by itself while the show still ran, or the
        sound server stood still until the show gave up on it. A frame that
        shows the wrong panels is the show's whatever happened around it."""
        show_ended = self.watch.ended_ns.get(SHOW)
        first = min((ended for ended, _ in self.platform_faults), default=None)
        return (first is not None and (show_ended is None or first < show_ended)
                and not any(problem.startswith(SHOW_ONLY) for problem in self.problems))

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        if self.desktop is not None:
            self.desktop.stop()
        if self.xserver is not None:
            self.xserver.stop()
        if self.capture is not None and self.capture.process.poll() is None:
            self.capture.stop(linger_s=0)
        if self.sound_server is not None:
            self.sound_server.__exit__()

    # --- judging it -----------------------------------------------------

    def judge(self):
        row = self.row
        if self.status != row.status:
            self.problem("exit status %s, not %d" % (self.status, row.status))
        if self.seconds < row.at_least:
            self.problem("ended after %.1f s; it cannot end before %.1f s" % (self.seconds,
                                                                             row.at_least))
        if row.leaks:
            judge_leak_report(self)
        else:
            judge_stderr(self)
        judge_stdout(self)
        if row.tune_file:
            judge_tune_file(self, self.folder / "tune.raw")
        if row.heard:
            # Kept with a failing row's files, to be looked into.
            (self.folder / "heard.raw").write_bytes(bytes(self.capture.data))
            # When each block reached the recorder: whether the server went
            # on playing its sink while the show heard nothing from it.
            (self.folder / "heard.blocks").write_text("".join(
                "%d %d\n" % block for block in self.capture.blocks))
            judge_heard_tune(self, self.config.tune)
        if row.audio == "disk-missing-dir" and (self.folder / "missing").exists():
            self.problem("the missing folder for the sound file was created")
        standin_trace = self.folder / "standin-trace"
        if row.broken == "missing-entry" and standin_trace.exists():
            self.problem("called the stand-in library: "
                         + " ".join(standin_trace.read_text().split()))
        if row.broken == "never-opens":
            calls = standin_trace.read_text().split() if standin_trace.exists() else []
            if calls != ["SDL_Init", "SDL_SetVideoMode"]:
                self.problem("the calls should be SDL_Init, SDL_SetVideoMode and no more: "
                             + " ".join(calls))
        if row.broken in ("silent-device", "device-stops"):
            calls = standin_trace.read_text().split() if standin_trace.exists() else []
            if calls.count("SDL_OpenAudio") != 1 or not calls or calls[-1] != "SDL_Quit":
                self.problem("the calls should end in SDL_Quit after one SDL_OpenAudio: "
                             + " ".join(calls))
        if row.build != "leak-probe" and self.status is not None:
            judge_trace(self, Trace.read(self.trace_path))
        if self.capture is not None and DEVICE_STOPPED in self.output("stderr").decode(
                errors="replace"):
            stall = server_stall(Trace.read(self.trace_path), self.capture.blocks,
                                 self.server_resumed_ns)
            if stall is not None:
                self.platform_faults.append(stall)
        sizes = (self.desktop.screen_sizes() if wayland.is_wayland_desktop(row.desktop)
                 else {display: desktops.screen_size(display) for display in self.screens_before})
        for display, before in self.screens_before.items():
            after = sizes[display]
            if after != before:
                self.problem("the screen of %s was %dx%d before the show and is %dx%d after"
                             % ((display,) + before + after))

    def output(self, which):
        path = self.stdout_path if which == "stdout" else self.stderr_path
        return path.read_bytes() if path.exists() else b""

    def cleanup(self, passed):
        if self.config.keep:
            return
        for bulky in ("tune.raw", "trace", "heard.raw", "heard.blocks"):
            if (self.folder / bulky).exists() and (passed or bulky == "tune.raw"):
                (self.folder / bulky).unlink()
        if passed and not self.config.keep:
            shutil.rmtree(self.folder, ignore_errors=True)

    def report(self):
        row = self.row
        passed = not self.problems
        head = "PASS" if passed else "PLATFORM FAILURE" if self.platform_failed() else "FAIL"
        text = "%s %s (%.1f s%s)" % (head, row.name, self.seconds or 0,
                                      "; " + "; ".join(self.notes) if self.notes else "")
        if passed and row.known_fault:
            text += "\n  the row is marked with a known fault, yet passed: " + row.known_fault
        if passed:
            # Not the show's fault, and it did not spoil the run; but said.
            return text + "".join("\n  platform: " + fault for _, fault in self.platform_faults)
        lines = [text]
        if row.known_fault:
            lines.append("  KNOWN FAULT OF THE SHOW: " + row.known_fault)
        lines += ["  platform: " + fault for _, fault in self.platform_faults]
        if isinstance(self.desktop, desktops.Weston) and not self.platform_faults:
            lines.append("  weston's log ends: " + self.desktop.log_text())
        if self.platform_failed():
            lines.append("  the problems below followed; the row runs once more")
        lines += ["  problem: " + problem for problem in self.problems]
        if self.capture is not None:
            lines.append("  the sink's monitor: " + monitor_flow(self.capture))
        lines.append("  row: " + repr(row))
        lines.append("  command: env -i " + " ".join(shlex.quote("%s=%s" % item)
                                                    for item in sorted(self.env.items()))
                     + " " + " ".join(shlex.quote(part) for part in self.command))
        lines.append("  status: %s, time: %.2f s, files kept in %s" % (self.status,
                                                                      self.seconds or 0,
                                                                      self.folder))
        for which in ("stdout", "stderr"):
            data = self.output(which)
            shown = data[:6000].decode(errors="replace")
            lines.append("  --- %s (%d bytes)%s" % (which, len(data),
                                                   ", first 6000 shown" if len(data) > 6000
                                                   else ""))
            lines += ["  | " + line for line in shown.splitlines()]
        return "\n".join(lines)


# --- judging the streams and the sound file -------------------------------

DEVICE_STOPPED = "show: the sound device stopped asking for sound"
# How far apart the device's last request and the sink's last block may be
# and still be one moment: a request, the server's answer and the monitor's
# block are milliseconds apart on a machine that runs them.
SAME_MOMENT_NS = 500_000_000


def server_stall(trace, blocks, not_before_ns=0):
    """(when, what) if the sound server itself stood still from the show's
    last request for sound until after the show gave up on its device, else
    None. A null sink plays in real time whether or not a stream feeds it,
    so while the server runs its monitor hands a block on every few
    milliseconds; a monitor that hands on nothing means a server that ran
    nothing, and a show that gave up on it did what it must. Stalls that
    began before not_before_ns (the row's own pause of the server) are the
    row's fault, not the platform's."""
    if not trace.callback_records or not trace.frames or len(blocks) < 2:
        return None
    last_request = trace.callback_records[-1].clock
    # The tracer's clock readings and wall times meet at the frames.
    near = min(trace.frames, key=lambda frame: abs(frame.clock - last_request))
    requested_ns = (near.wall_us + (last_request - near.clock) * 1000) * 1000
    gave_up_ns = trace.frames[-1].wall_us * 1000
    for (_, quiet_from), (_, quiet_until) in zip(blocks, blocks[1:]):
        if (quiet_from >= not_before_ns and abs(quiet_from - requested_ns) <= SAME_MOMENT_NS
                and quiet_until >= gave_up_ns):
            return quiet_from, (
                "the sound server stood still: its sink's monitor handed nothing on for %d ms, "
                "from the show's last request for sound (%d ms of its clock) until after the "
                "show gave up on its device" % ((quiet_until - quiet_from) // 1_000_000,
                                                last_request))
    return None

def monitor_flow(capture):
    """The longest wait between two blocks from the null sink's monitor: a
    server that stalled hands nothing on meanwhile, one that went on playing
    hands on its silence."""
    blocks = capture.blocks
    if len(blocks) < 2:
        return "%d blocks" % len(blocks)
    gap, when = max((later[1] - earlier[1], earlier[1])
                    for earlier, later in zip(blocks, blocks[1:]))
    return "%d blocks over %.1f s, the longest wait %.0f ms, %.1f s before the last block" % (
        len(blocks), (blocks[-1][1] - blocks[0][1]) / 1e9, gap / 1e6,
        (blocks[-1][1] - when) / 1e9)

def judge_stderr(run):
    row = run.row
    chatter = [re.compile(pattern) for kind in row.chatter
               for pattern in cases.LIBRARY_CHATTER[kind]]
    lines = run.output("stderr").decode(errors="replace").splitlines()
    own = [line for line in lines if not any(pattern.fullmatch(line) for pattern in chatter)]
    if len(own) != len(row.show_lines) or not all(
            re.fullmatch(pattern, line) for pattern, line in zip(row.show_lines, own)):
        run.problem("stderr should hold %s%s; it holds %s" % (
            " then ".join(repr(p) for p in row.show_lines) or "nothing",
            " beside the libraries' own %s lines" % "/".join(row.chatter) if row.chatter else "",
            "these other lines: %r" % own[:8] if own else "no other line"))


def judge_leak_report(run):
    report = run.output("stderr").decode(errors="replace")
    if "ERROR: LeakSanitizer: detected memory leaks" not in report:
        run.problem("LeakSanitizer reported no leak")
    for function in run.row.leaks:
        if function not in report:
            run.problem("LeakSanitizer's report does not name %s" % function)


# Escape sequences a terminal library sends to set up and restore a screen.
TERMINAL_CONTROL = re.compile(rb"\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)"  # operating system command
                              rb"|\x1b\[[0-?]*[ -/]*[@-~]"          # control sequence
                              rb"|\x1b[()*+][0-9A-Za-z]"             # character set choice
                              rb"|\x1b[ -~]"                         # other two-byte escapes
                              rb"|[\x00-\x1f\x7f]")                  # control characters


def judge_stdout(run):
    data = run.output("stdout")
    if run.row.stdout == "terminal-control":
        text = TERMINAL_CONTROL.sub(b"", data)
        if text:
            run.problem("stdout holds more than terminal control: %r" % text[:200])
    elif data:
        run.problem("stdout should be empty; it holds %r" % data[:200])


def judge_tune_file(run, path):
    if not path.exists():
        run.problem("the disk driver wrote no file")
        return
    data = path.read_bytes()
    # Classic SDL writes silence while the device is paused; the tune's
    # first frame is not silent.
    start = 0
    while data[start:start + 4] == bytes(4):
        start += 4
    tune = data[start:start + cases.TUNE_BYTES]
    digest = hashlib.sha256(tune).hexdigest()
    if len(tune) != cases.TUNE_BYTES or digest != cases.TUNE_SHA256:
        run.problem("after %d bytes of silence the file holds %d bytes of tune with SHA-256 %s, "
                    "not %d bytes with %s" % (start, len(tune), digest, cases.TUNE_BYTES,
                                             cases.TUNE_SHA256))
    elif data.count(0, start + cases.TUNE_BYTES) != len(data) - start - cases.TUNE_BYTES:
        run.problem("sound follows the end of the tune")
    else:
        run.notes.append("tune exact after %d silent frames" % (start // 4))


def judge_heard_tune(run, tune):
    """The sound server played the tune whole and bit-exact, silence it put
    in where it ran dry aside, and played its last sample before the show
    exited."""
    recorded = bytes(run.capture.data)
    tune_frames = len(tune) // sound_server.BYTES_PER_FRAME
    # The tune has no silent frame of its own: whatever silence is recorded
    # is the server's (before the show, after it, where the stream ran dry)
    # or the silent buffers SDL writes, never part of the tune.
    sound, where = sound_server.without_silence(recorded)
    if sound == tune:
        judge_last_sample(run, where[-1], "tune heard whole")
        return
    alignment = sound_server.align(recorded, tune)
    if alignment is None:
        run.problem("the tune is not in the recording of the null sink's monitor (%d frames, "
                    "%d of them not silent)" % (len(recorded) // 4, len(where)))
        return
    segments = alignment.segments
    begin, end, recorded_at = segments[-1]
    last_recorded = recorded_at + end - begin - 1
    unplaced = len(where) - bisect.bisect_left(where, last_recorded + 1) - sum(
        count for at, count, _ in alignment.foreign if at > last_recorded)
    bursts = alignment.foreign
    # Sound that is not the tune passes only where the server is known to
    # play the stream's channels out of step, and is just that.
    not_its_own = [(at, count) for at, count, _ in bursts
                   if not (run.sound_server.channels_out_of_step
                           and channels_near_their_place(recorded, tune, at, count,
                                                         tune_reached_before(segments, at)))
                   and not (run.sound_server.sound_of_its_own
                            and no_client_wrote(recorded, at, count))]
    # (tune frame, frames skipped, frames of silence put in) at each gap
    gaps = [(end, later - end, resumed - (recorded_at + end - begin))
            for (begin, end, recorded_at), (later, _, resumed) in zip(segments, segments[1:])]
    skipped = [(at, count, silence) for at, count, silence in gaps if count]
    # A server that keeps a stream on its own clock skips, by the time it
    # has caught up, as much as the silence it put in for it, some of it
    # later on; never more than all the silence put in so far.
    beyond, silence_so_far, skipped_so_far = [], 0, 0
    for at, count, silence in gaps:
        silence_so_far += silence
        skipped_so_far += count
        if skipped_so_far > silence_so_far:
            beyond.append((at, skipped_so_far, silence_so_far))
    short = tune_frames - alignment.found
    # Such a catch-up may fall on the tune's last frames, the silence after
    # the tune heard straight after them (seen with that silence marked).
    # The show cannot have cut them off if its stream stayed open well past
    # them: a server plays a stream's queue in order, so it had either
    # played or skipped them by then.
    open_after_ms = (run.exit_ns - run.capture.played_ns(last_recorded)) / 1e6 \
        if run.exit_ns is not None else 0
    skipped_at_end = (short and run.sound_server.skips_after_running_dry
                      and skipped_so_far + short <= silence_so_far
                      and open_after_ms >= (short + MOST_CATCH_UP_FRAMES) * 1000 / sound_server.RATE)
    # Both SDL builds stream silence until the device is unpaused, so a
    # period lost on the tune's first frames leaves its silence beside theirs:
    # the start looks cut, though no more was lost there than anywhere else.
    lost_at_start = alignment.lost_at_start
    lost_as_server_fell_behind = (lost_at_start and run.sound_server.skips_after_running_dry
                                  and lost_at_start <= MOST_CATCH_UP_FRAMES
                                  and lost_at_start <= segments[0][2])
    faults = []
    if lost_at_start and not lost_as_server_fell_behind:
        faults.append("the first %d frames lost" % lost_at_start)
    if skipped and not run.sound_server.skips_after_running_dry:
        faults.append("%d frames skipped where the server ran dry, first at tune frame %d"
                      % (alignment.dropped, skipped[0][0]))
    for at, count, silence in beyond[:3]:
        faults.append("%d frames skipped by tune frame %d, beyond the %d frames of silence put "
                      "in so far" % (count, at, silence))
    for at, count in not_its_own[:3]:
        faults.append("%d frames of sound that is not the tune at recorded frame %d%s"
                      % (count, at, ", nor the stream's own with its channels out of step"
                         if run.sound_server.channels_out_of_step else ""))
    if unplaced:
        faults.append("%d frames not silent after the last stretch of the tune found, which "
                      "are not the tune" % unplaced)
    if short and not skipped_at_end:
        faults.append("the tune's last sample never played: what was heard ends %d frames "
                      "(%.0f ms) before the tune's end, the stream open %.0f ms after"
                      % (short, short / sound_server.RATE * 1000, open_after_ms))
    if faults:
        run.problem("the recording holds %d of the tune's %d frames, in %d stretches: %s"
                    % (sum(end - begin for begin, end, _ in segments), tune_frames,
                       len(segments), "; ".join(faults)))
        return
    judge_last_sample(run, last_recorded, "tune heard whole but for %s" % " and ".join(
        text for text, count in (
            ("its first %d frames lost as the server fell behind at the start"
             % lost_at_start, lost_as_server_fell_behind),
            ("%d frames skipped in %d places after the server ran dry, never beyond the "
             "silence it had put in" % (alignment.dropped, len(skipped)), skipped),
            ("its last %d frames skipped as the server caught up, the stream open %.0f ms "
             "after" % (short, open_after_ms), skipped_at_end),
            ("%d bursts of the tune with a channel silent or out of step, or of the "
             "server's own (%d frames)"
             % (len(bursts), sum(count for _, count, _ in bursts)), bursts)) if count))


def no_client_wrote(recorded, at, count):
    """Whether the recorded frames from `at` are a short burst of the
    server's own: the same on both channels throughout, as the show's two
    voices never are for long, and louder somewhere than any sample the
    show writes."""
    samples = array.array("h", recorded[at * 4:(at + count) * 4])
    return (count <= MOST_OWN_BURST_FRAMES and samples[0::2] == samples[1::2]
            and max(abs(sample) for sample in samples) > show_numbers.AMPLITUDE)


def tune_reached_before(segments, recorded_frame):
    """How far into the tune what was heard had got before that recorded frame."""
    reached = 0
    for begin, end, recorded_at in segments:
        if recorded_at >= recorded_frame:
            break
        reached = end
    return reached


def channels_near_their_place(recorded, tune, at, count, tune_near):
    """Whether, in the recorded frames from `at`, each channel is, stretch
    by stretch, silent or that channel of the tune from near tune frame
    `tune_near` (within NEAR_FRAMES): the stream's own sound, played by a
    server that now and then drops a channel for a period or plays it a
    period out of step with the other."""
    samples = array.array("h", recorded[at * 4:(at + count) * 4])
    for channel, sound in enumerate(channels_of(tune)):
        played = samples[channel::2]
        frame = 0
        while frame < count:
            if played[frame] == 0:
                frame += 1
                continue
            end = frame
            while end < count and played[end] != 0:
                end += 1
            needle = played[frame:end].tobytes()
            low = max(0, tune_near - NEAR_FRAMES) * 2
            high = (tune_near + NEAR_FRAMES) * 2 + len(needle)
            found = sound.find(needle, low, high)
            while found >= 0 and found % 2:
                found = sound.find(needle, found + 1, high)
            if found < 0:
                return False
            frame = end
    return True


# PipeWire was seen to play a channel from up to 3155 frames before where
# the tune had got to.
NEAR_FRAMES = 8192
_CHANNELS = {}


def channels_of(tune):
    """(left, right): each channel of the tune as bytes of its own."""
    if id(tune) not in _CHANNELS:
        samples = array.array("h", tune)
        _CHANNELS.clear()
        _CHANNELS[id(tune)] = (samples[0::2].tobytes(), samples[1::2].tobytes())
    return _CHANNELS[id(tune)]


def judge_last_sample(run, recorded_frame, heard):
    """The tune's last sample, recorded as `recorded_frame`, was played
    before the show exited."""
    last_played = run.capture.played_ns(recorded_frame)
    if run.exit_ns is None:
        run.problem("the runner did not see the show exit")
    elif last_played > run.exit_ns + SCHEDULING_ALLOWANCE_NS:
        run.problem("the tune's last sample was played %.0f ms after the show exited"
                    % ((last_played - run.exit_ns) / 1e6))
    else:
        run.notes.append("%s; its last sample played %.0f ms before the exit"
                         % (heard, (run.exit_ns - last_played) / 1e6))


# --- judging the pictures --------------------------------------------------

def look_for_triangles(run, shots_at_most=10):
    """Screenshots until one shows the triangles; every one must show only
    what the show can draw."""
    taken = 0
    while taken < shots_at_most and run.process.poll() is None:
        rgb = screenshot(run.xserver.display)
        taken += 1
        foreign = pictures.foreign_pixels(rgb)
        if foreign:
            kept = run.folder / ("foreign-%d.ppm" % taken)
            write_ppm(kept, rgb)
            run.problem("screenshot %d holds colours the show cannot draw, e.g. %s (%s)"
                        % (taken, foreign, kept))
            return False
        whites, blues = pictures.triangle_evidence(rgb)
        if whites >= 100 and blues >= 100:
            run.notes.append("triangles in screenshot %d" % taken)
            return True
    run.problem("none of %d screenshots showed the triangles (white and blue corners)" % taken)
    return False


def look_on_desktop(run, shots_at_most=20):
    """Screenshots of the whole desktop until they have shown the triangles
    and a lit panel. On an X desktop the picture must be where and as large
    as it belongs: black around it, and a panel as tall as it; a picture
    left small, or showing a magnified corner, fails. Weston draws its own
    panel and pointer, so there only the triangles are looked for."""
    box = None
    if run.row.desktop in ("bare", "openbox"):
        box = cases.PICTURE_ON_X_DESKTOP[run.row.library]
    elif wayland.is_wayland_desktop(run.row.desktop):
        box = cases.PICTURE_ON_WAYLAND[(run.row.desktop, run.row.library)]
    width, height = desktops.DESKTOP_WIDTH, desktops.DESKTOP_HEIGHT
    taken = 0
    triangles = False
    panel = box is None  # looked for only where the picture's place is known
    while taken < shots_at_most and run.process.poll() is None and not (triangles and panel):
        if wayland.is_wayland_desktop(run.row.desktop):
            width, height, rgb = run.desktop.screenshot()
        else:
            rgb = screenshot(run.xserver.display, width=width, height=height)
        taken += 1
        seen = pictures.desktop_picture(rgb, width, box)
        kept = run.folder / ("desktop-%d.ppm" % taken)
        if seen.stray:
            write_ppm(kept, rgb, width, height)
            run.problem("screenshot %d is not black outside the picture's place %s, e.g. at "
                        "%s (%s)" % (taken, box, seen.stray, kept))
            return False
        triangles = triangles or (seen.whites >= 100 and seen.blues >= 100)
        if box is not None and seen.panel_rows is not None:
            top, bottom = seen.panel_rows
            # Sampled on every other row: the edge may be a row or two short.
            if top > box[1] + 3 or bottom < box[1] + box[3] - 4:
                write_ppm(kept, rgb, width, height)
                run.problem("screenshot %d shows a panel on rows %d-%d; the picture's place "
                            "%s has it on every row (%s)" % (taken, top, bottom, box, kept))
                return False
            panel = True
    if triangles and panel:
        run.notes.append("the picture in its place in %d desktop screenshots" % taken)
        return True
    run.problem("%d desktop screenshots showed %s" % (
        taken, "no triangles" if not triangles else "no lit panel"))
    return False


# --- judging the trace: the show's own calls, clock and frames -------------

def judge_trace(run, trace):
    row = run.row
    calls = trace.calls
    if "SDL_Init" in calls and not row.dies_inside_library:
        # Otherwise a desktop whose mode was switched would stay switched.
        if calls[-1] != "SDL_Quit" or calls.count("SDL_Quit") != 1:
            run.problem("SDL_Init was called, so the calls must end in one SDL_Quit: "
                        + " ".join(calls))
    if not trace.frames:
        if row.status == 0:
            run.problem("the show drew no frame")
        return
    unread = [frame for frame in trace.frames if frame.left is None]
    if unread:
        run.problem("%d frames could not be read back" % len(unread))
        return
    clocks = trace.judged_clocks()
    # The show draws its first frame before the sound starts, no panel lit.
    for index, (clock, frame) in enumerate(zip(clocks, trace.frames)):
        if clock is None and (frame.left or frame.right):
            run.problem("frame %d, drawn before the sound started, shows %s"
                        % (index, panels.describe((frame.left, frame.right))))
    frames = [(clock, frame.left, frame.right) for clock, frame in zip(clocks, trace.frames)
              if clock is not None]
    if not frames:
        if row.status == 0:
            run.problem("the show drew no frame once its sound had started")
        return
    problems, shown = panels.judge_frames(frames)
    for problem in problems:
        run.problem("panels: " + problem)
    last_step = min(panels.step_at(frames[-1][0]), panels.STEPS - 1)
    # Every frame drawn is judged above, so a step some frame was drawn in
    # and that still went unshown has failed already. A step no frame was
    # drawn in at all means the show was held up for longer than a step.
    judge_missed_steps(run, trace, clocks, panels.steps_missed(shown, last_step), last_step)
    if not problems:
        run.notes.append("%d frames, steps 0-%d as scored" % (len(frames), last_step))
    judge_ending(run, trace, frames[-1][0])


def judge_missed_steps(run, trace, clocks, missed, last_step):
    """A step no frame was drawn in, between the frames either side of it,
    is the machine's doing when CPU contention (the kernel's pressure stall
    figure: some task waiting for a CPU) and steal (its host taking its
    CPUs, averaged over them) left the show less than a step's time; the
    libraries' when the main thread spent all but less than a step inside
    SDL and OpenGL (drawing, the X server's answers); the show's own code
    held itself up only where it surely ran for a step while the machine
    was free (its time outside the libraries, less all the time the machine
    was busy). The tracer notes all three at each frame.
    Where the kernel keeps no such figures, a show that draws in fewer than
    half its steps fails."""
    if not missed:
        return
    if any(frame.stall_us is None or frame.steal_us is None for frame in trace.frames):
        if len(missed) > (last_step + 1) // 2:
            run.problem("no frame shown in %d of steps 0-%d: %s" % (len(missed), last_step,
                                                                    missed[:10]))
        else:
            run.notes.append("held up past steps %s" % missed[:10])
        return
    by_machine, by_libraries, by_show = [], [], []
    for step in missed:
        # The first frame after the step, and the one drawn before it.
        after = next((index for index, clock in enumerate(clocks)
                      if clock is not None and clock >= (step + 1) * panels.STEP_MS), None)
        if not after:
            by_show.append("step %d (no frame before it to measure from)" % step)
            continue
        before, later = trace.frames[after - 1], trace.frames[after]
        gap_ms = (later.wall_us - before.wall_us) / 1000
        steal_ms = (later.steal_us - before.steal_us) / (os.cpu_count() or 1) / 1000
        free_ms = max(0.0, gap_ms - (later.stall_us - before.stall_us) / 1000 - steal_ms)
        own_ms = max(0.0, gap_ms - (later.library_us - before.library_us) / 1000)
        if free_ms < panels.STEP_MS:
            by_machine.append((step, free_ms))
        elif own_ms < panels.STEP_MS:
            by_libraries.append((step, gap_ms - own_ms))
        elif own_ms - (gap_ms - free_ms) < panels.STEP_MS:
            by_machine.append((step, free_ms))
        else:
            by_show.append("step %d (no frame for %.0f ms, %.0f ms of it in the show's own code, "
                           "%.0f ms with no task on the machine waiting for a CPU and none "
                           "taken by its host)" % (step, gap_ms, own_ms, free_ms))
    if by_show:
        run.problem("the show held itself up past %d steps: %s"
                    % (len(by_show), "; ".join(by_show[:5])))
    if by_machine:
        run.notes.append("the machine held the show up past steps %s (between the frames "
                         "either side, at most %.0f ms free of CPU contention and of its host)"
                         % ([step for step, _ in by_machine][:10],
                            max(free for _, free in by_machine)))
    if by_libraries:
        run.notes.append("SDL and OpenGL held the show up past steps %s (up to %.0f ms inside "
                         "them)" % ([step for step, _ in by_libraries][:10],
                                    max(inside for _, inside in by_libraries)))


def judge_ending(run, trace, last_clock_ms):
    """The show ended for the row's reason, and for no other."""
    row = run.row
    wanted = cases.ENDING_EVENT.get(row.ending)
    if wanted is not None:
        if not trace.events:
            run.problem("the show was never handed the %s (event %d)" % (row.ending, wanted))
            return
        event = trace.events[0]
        if event.type != wanted:
            run.problem("the first ending event handed over was %d, not %d" % (event.type, wanted))
        if trace.frames[-1].line > event.line:
            run.problem("drew a frame after it was handed event %d" % event.type)
        if last_clock_ms >= panels.TUNE_MS:
            run.problem("the show ran to the tune's end (%d ms) although told to end earlier"
                        % last_clock_ms)
    elif trace.events:
        run.problem("the show was handed event %d, but nothing was meant to end it"
                    % trace.events[0].type)
    if row.ending == "step-clock" and last_clock_ms < panels.TUNE_MS:
        run.problem("ended at %d ms of its clock, before the step clock reached the tune's "
                    "end (%d ms)" % (last_clock_ms, panels.TUNE_MS))
    if row.ending == "tune" and not trace.tune_played_out():
        run.problem("ended after its device had asked for %d frames; the tune and the silence "
                    "the show waits for after it are %d"
                    % (trace.frames_asked(), panels.TUNE_FRAMES + panels.TAIL_FRAMES))


# --- processes -------------------------------------------------------------

def processes_with(token):
    """Processes whose environment carries this run's token."""
    marker = ("SHOW_E2E_CASE=%s" % token).encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as environ:
                if marker in environ.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            pass
    return found


def command_line(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
            return cmdline.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "?"


# --- the whole table -------------------------------------------------------

def run_row(row, config):
    """Runs one row, in a worker process of its own; returns (passed,
    report). A run that the platform broke (platform_failed) runs once more,
    and that second run decides; a fault of the show gets no second try."""
    first = run_once(row, config)
    if first.problems and first.platform_failed():
        second = run_once(row, config)
        return not second.problems, "%s\n%s" % (first.report(), second.report())
    return not first.problems, first.report()


def run_once(row, config):
    run = Run(row, config)
    try:
        try:
            run.prepare()
        except RuntimeError as error:
            # Nothing of the show's has run yet: a desktop that never got
            # ready is the platform's failure.
            if row.desktop:
                run.platform_faults.append((time.monotonic_ns(),
                                            "the desktop never got ready: %s" % error))
            raise
        run.start()
        run.drive()
        run.finish()
        run.judge()
    except Exception as error:  # a fault of the harness is a failed row too
        run.problem("the runner failed: %r\n%s" % (error, traceback.format_exc()))
        if run.seconds is None and run.process is not None:
            run.seconds = run.elapsed()
    finally:
        try:
            run.find_platform_faults()
        finally:
            run.stop()
    run.cleanup(not run.problems)
    return run


def expected_seconds(row):
    return max(row.at_least, 25 if "step-clock" in row.ending else 5)


def render_tune(renderer):
    """The tune, as the show's callback writes it, checked to the bit; None
    (after saying why) when it cannot be had."""
    if not renderer.is_file():
        print("no tune renderer at %s" % renderer, file=sys.stderr)
        return None
    tune = subprocess.run([str(renderer)], check=True, capture_output=True, timeout=120).stdout
    digest = hashlib.sha256(tune).hexdigest()
    if len(tune) != cases.TUNE_BYTES or digest != cases.TUNE_SHA256:
        print("%s wrote %d bytes with SHA-256 %s, not the tune's %d bytes with %s"
              % (renderer, len(tune), digest, cases.TUNE_BYTES, cases.TUNE_SHA256),
              file=sys.stderr)
        return None
    return tune


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("patterns", nargs="*", metavar="PATTERN",
                        help="run only rows whose name matches one of these regular expressions")
    parser.add_argument("--show", type=Path, default=REPO / "build" / "show",
                        help="the show executable (default: build/show)")
    parser.add_argument("--asan-show", type=Path,
                        help="the sanitizer build of the show; the asan/ rows run only with it")
    parser.add_argument("--standins", type=Path, default=REPO / "build" / "tests" / "standins",
                        help="the built stand-ins folder (default: build/tests/standins)")
    parser.add_argument("--tracer", type=Path,
                        default=REPO / "build" / "tests" / "trace" / "libshow_tracer.so",
                        help="the built tracer (default: build/tests/trace/libshow_tracer.so)")
    parser.add_argument("--tune-render", type=Path,
                        default=REPO / "build" / "tests" / "e2e" / "e2e_tune_render",
                        help="writes the tune's bytes, for the rows that hear it (default: "
                             "build/tests/e2e/e2e_tune_render)")
    parser.add_argument("--jobs", type=int, default=2, help="rows run at once (default 2)")
    parser.add_argument("--keep", action="store_true", help="keep every row's scratch folder")
    parser.add_argument("--list", action="store_true", help="list the rows and exit")
    args = parser.parse_args(argv)

    rows = [row for row in cases.ROWS
            if not args.patterns or any(re.search(p, row.name) for p in args.patterns)]
    if args.list:
        for row in rows:
            print("%-44s %-16s %-16s %-10s status %d%s" % (
                row.name, row.library, row.audio, row.ending, row.status,
                "  [known fault]" if row.known_fault else ""))
        return 0
    if args.asan_show is None and any(row.build != "plain" for row in rows):
        print("note: the asan/ rows need --asan-show; they are not run")
        rows = [row for row in rows if row.build == "plain"]
    if not rows:
        print("no row matches", file=sys.stderr)
        return 2
    libraries = find_libraries()
    for library in libraries.values():
        print(library.describe(), flush=True)
    if not libraries:
        print("no SDL 1.2 library here (libSDL-1.2.so.0)", file=sys.stderr)
        return 2
    skipped = [row for row in rows if row.library != "none"
               and cases.KIND[row.library] not in libraries]
    for row in skipped:
        print("SKIP %s: no %s SDL 1.2 build on this machine" % (row.name, cases.KIND[row.library]))
    rows = [row for row in rows if row not in skipped]
    unreliable = [row for row in rows if row.library != "none"
                  and tuple(libraries[cases.KIND[row.library]].version) in row.not_on_versions]
    for row in unreliable:
        print("SKIP %s: %s" % (row.name, row.not_on_why))
    rows = [row for row in rows if row not in unreliable]
    broken = {}
    for row in rows:
        kind = "weston" if row.desktop.startswith("weston") else row.desktop
        why = cases.BROKEN_DESKTOPS.get((kind, desktops.major_version(kind))) if kind else None
        if why:
            broken[row.name] = why
            print("SKIP %s: %s" % (row.name, why))
    rows = [row for row in rows if row.name not in broken]
    for path in [args.show] * any(row.build == "plain" for row in rows) + \
            [args.asan_show] * any(row.build == "asan" for row in rows):
        if not path.is_file():
            print("no executable at %s" % path, file=sys.stderr)
            return 2
    tune = None
    if any(row.heard for row in rows):
        tune = render_tune(args.tune_render)
        if tune is None:
            return 2
    config = Config(args.show.resolve(),
                    args.asan_show.resolve() if args.asan_show else None,
                    args.standins.resolve(), args.tracer.resolve(), args.keep, libraries, tune)
    # The longest rows first, so that the short ones fill in beside them.
    rows.sort(key=expected_seconds, reverse=True)
    print("%d rows, %d at a time" % (len(rows), args.jobs), flush=True)
    started = time.monotonic()
    failed = []
    passed = 0
    # Processes, not threads: judging a screenshot is plain Python, and
    # must not hold up another row's timed sampling.
    with concurrent.futures.ProcessPoolExecutor(max_workers=max(args.jobs, 1)) as pool:
        futures = {pool.submit(run_row, row, config): row for row in rows}
        try:
            for future in concurrent.futures.as_completed(futures):
                row_passed, report = future.result()
                print(report, flush=True)
                if row_passed:
                    passed += 1
                else:
                    failed.append(futures[future].name)
        except KeyboardInterrupt:
            # The workers have the ^C too, and stop their shows and servers.
            pool.shutdown(wait=True, cancel_futures=True)
            raise
    print("wall time %.0f s" % (time.monotonic() - started))
    if failed:
        print("failed rows: " + " ".join(failed))
    print("%d passed, %d failed, %d skipped" % (passed, len(failed), len(skipped)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
