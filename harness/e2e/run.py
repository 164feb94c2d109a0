"""The life of one end-to-end row: its folder, environment, X server,
desktop and sound server, the show's run and its ending, the platform's own
failures told apart from the show's, and the report. What a row's kinds set
up, bring about and judge is theirs (cases.py); the judges are harness/judge.
"""

import os
import re
import shlex
import shutil
import signal
import subprocess
import tempfile
import threading
import time
from pathlib import Path

from harness import session, sound_server
from harness.e2e import cases, desktop, desktops, kwin, wayland
from harness.e2e.libraries import mesa_drivers
from harness.tracefile import Trace
from harness.judge import screen, sound, streams, trace as trace_judge
from harness.machine import end_marked_processes, marked_processes
from harness.xdisplay import XClient, XServer

HERE = Path(__file__).resolve().parent
# How long the show may take to go once told to: short beside the tune's
# own end, which is 20 s later, and long for a busy machine.
ENDING_ALLOWANCE = 5.0
# Generous, for a busy machine: it catches hangs, not slowness.
STEPS_BEFORE_ENDING_DEADLINE = 60.0
# The recorder's latency on a real server's monitor: large enough that
# neither server needs to run its graph in tiny, fragile periods on a busy
# machine, which would have it run dry far more often than a desktop does.
HEARD_LATENCY_MS = 20
# Carried by the row's session bus and whatever it starts.
SESSION_MARKER = "SHOW_E2E_SESSION"
# The show's name among the processes a run watches.
SHOW = "the show"
# Problems that are the show's own whatever the platform did: a frame it
# drew, read back from its own GL, that shows the wrong panels, and what it
# wrote on its standard output.
SHOW_ONLY = ("panels: ", "frame ", "stdout ")
# Each desktop's class (desktop.py's contract), by the row's desktop name, or
# by that name up to its first "-".
DESKTOPS = dict(desktops.X_DESKTOPS, kwin=kwin.KWin, **wayland.COMPOSITORS)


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
        self.desktop = None       # the row's desktop (desktop.py's contract)
        self.screens_before = {}  # screen's name -> (width, height), once the desktop is up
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
        self.session_bus = None   # the row's own, unless its desktop brought one
        self.sound_server_names = []  # its processes, as the watch names them
        self.capture = None
        self.exit_ns = None  # CLOCK_MONOTONIC when the runner saw the show exit
        # The desktop's processes and the show, each one's end as it comes.
        self.watch = desktop.Watch()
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
        library = self.library()
        if library is not None and library.folder:
            library_path.append(library.folder)
        if row.library == "compat-unscaled":
            env["SDL12COMPAT_OPENGL_SCALING"] = "0"
        breakage = cases.BROKEN[row.broken]
        for kind in (cases.AUDIO[row.audio], breakage):
            env.update({name: value.format(folder=self.folder, standins=standins)
                        for name, value in kind.env.items()})
            if kind.set_up is not None:
                library_path = kind.set_up(self, env, library_path)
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
        elif breakage.depth is not None:
            self.xserver = XServer(depth=breakage.depth)
            env["DISPLAY"] = self.xserver.display
            if breakage.depth == 30:
                # The classic build crashes while opening this display, and
                # a library that crashes cannot give a switched mode back.
                self.screens_before[self.xserver.display] = desktop.screen_size(
                    self.xserver.display)
        if self.xserver is not None:
            # An X server that ends by itself from here on is the platform
            # failing.
            self.xserver_name = desktop.watch_x_server(self.watch, self.xserver)
        self.start_session(env, run_dir)
        self.env = env

    def library(self):
        """The SDL 1.2 build the row runs on (libraries.Library), or None."""
        return self.config.libraries.get(cases.KIND.get(self.row.library))

    def start_desktop(self, env, run_dir):
        """The row's desktop, up and ready, and where and as whom the show
        is to find it."""
        kind = DESKTOPS.get(self.row.desktop) or DESKTOPS[self.row.desktop.split("-")[0]]
        self.desktop = kind(self.row.desktop, self.folder, run_dir)
        self.show_user = self.desktop.show_user()
        self.command[0] = self.desktop.readable(self.command[0])
        env["LD_PRELOAD"] = ":".join(self.desktop.readable(path)
                                     for path in env["LD_PRELOAD"].split(":") if path)
        env.update(self.desktop.show_env())
        self.screens_before = self.desktop.screen_sizes()
        # Up and ready: from here on, whichever of its processes ends before
        # the runner stops it has failed by itself.
        self.desktop.watch(self.watch)

    def start_session(self, env, run_dir):
        """What a desktop session gives the show beside its display: a
        session bus of its own at $XDG_RUNTIME_DIR/bus (the desktops that
        need one, mutter, KWin and xfwm4, bring their own there), and the
        session's variables."""
        env.update(session.session_variables(run_dir, session.session_kind(env)))
        if (run_dir / "bus").exists():
            return
        self.session_bus = session.SessionBus(
            run_dir, {"PATH": "/usr/bin:/bin", "HOME": str(self.folder),
                      "XDG_RUNTIME_DIR": str(run_dir), SESSION_MARKER: self.token},
            **self.show_user)
        with open(self.folder / "bus.log", "wb") as log:
            self.session_bus.start(log)
        # Up and ready: a bus that ends by itself from here on is the
        # platform failing.
        process = self.session_bus.process
        self.watch.add("the session bus", process.pid, lambda: "%s; its log ends: %s" % (
            desktop.status_text(process), desktop.tail(self.folder / "bus.log")))

    def start_sound_server(self, env):
        self.sound_server = sound_server.start(self.row.audio, self.folder / "sound")
        self.sound_server.__enter__()
        # Up and ready: a process of it that ends by itself from here on is
        # the platform failing.
        for name, process in self.sound_server.processes:
            self.sound_server_names.append(name)
            self.watch.add(name, process.pid, lambda name=name, process=process: (
                "%s; its log ends: %s" % (desktop.status_text(process), desktop.tail(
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
            screen.look_for_triangles(self)
        elif row.pictures == "desktop":
            # A row whose desktop keeps the picture out of its place looks
            # a few times only: the key must still come within the tune.
            screen.look_on_desktop(self, 4 if row.desktop_fault else 20)
        if self.process.poll() is not None:
            self.problem("ended by itself (status %s) before it was told to"
                         % self.process.returncode)
            return
        self.told = time.monotonic()
        if row.ending == "key" and self.desktop is not None:
            self.desktop.type_key()
        elif row.ending == "key":
            desktop.press_space(self.xserver.display)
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
        cases.FAULTS[row.fault].bring(self)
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
        for pid, command in end_marked_processes("SHOW_E2E_CASE=%s" % self.token):
            self.problem("left process %d behind (%s)" % (pid, command))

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
        if self.session_bus is not None:
            self.session_bus.stop()
            # What the bus started for the show and left running after it.
            for pid, command in end_marked_processes("%s=%s" % (SESSION_MARKER, self.token)):
                self.problem("left process %d behind, started by the session bus (%s)"
                             % (pid, command))

    # --- judging it -----------------------------------------------------

    def judge(self):
        row = self.row
        # The show has ended: its trace is whole, and read once for every judge.
        trace = Trace.read(self.trace_path)
        if self.status != row.status:
            self.problem("exit status %s, not %d" % (self.status, row.status))
        if self.seconds < row.at_least:
            self.problem("ended after %.1f s; it cannot end before %.1f s" % (self.seconds,
                                                                             row.at_least))
        if row.leaks:
            streams.judge_leak_report(self)
        else:
            streams.judge_stderr(self, cases.LIBRARY_CHATTER)
        streams.judge_stdout(self)
        if row.heard:
            # Kept with a failing row's files, to be looked into.
            (self.folder / "heard.raw").write_bytes(bytes(self.capture.data))
            # When each block reached the recorder: whether the server went
            # on playing its sink while the show heard nothing from it.
            (self.folder / "heard.blocks").write_text("".join(
                "%d %d\n" % block for block in self.capture.blocks))
            asked = next((call.enter for call in trace.calls if call.name == "SDL_OpenAudio"),
                         None)
            sound.judge_heard_tune(self, self.config.tune, asked)
        for kind in (cases.AUDIO[row.audio], cases.BROKEN[row.broken], cases.FAULTS[row.fault]):
            if kind.judge is not None:
                kind.judge(self)
        if row.build != "leak-probe" and self.status is not None:
            trace_judge.judge_trace(self, trace)
        if self.capture is not None and sound.DEVICE_STOPPED in self.output("stderr").decode(
                errors="replace"):
            stall = sound.server_stall(trace, self.capture.blocks,
                                       self.server_resumed_ns)
            if stall is not None:
                self.platform_faults.append(stall)
        sizes = (self.desktop.screen_sizes() if self.desktop is not None
                 else {display: desktop.screen_size(display) for display in self.screens_before})
        for display, before in self.screens_before.items():
            after = sizes[display]
            if after != before:
                self.problem("the screen of %s was %dx%d before the show and is %dx%d after"
                             % ((display,) + before + after))
        if self.desktop is not None:
            why = self.desktop.others_untouched()
            if why is not None:
                self.problem("after the show, " + why)
        if row.desktop_fault:
            self.hold_desktop_fault()

    def hold_desktop_fault(self):
        """The problems the row's named fault brings are the fault's, said
        as notes; each of its marks (desktop_fault_shows) must match one,
        else the row fails: that part of the fault is gone."""
        for mark in self.row.desktop_fault_shows:
            shown = [problem for problem in self.problems if re.search(mark, problem)]
            if not shown:
                self.problem("the row names a fault that no longer shows (no problem matched "
                             "%r): %s" % (mark, self.row.desktop_fault))
            for problem in shown:
                self.problems.remove(problem)
                self.notes.append("as the fault named by the row has it: " + problem)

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
        if self.desktop is not None and self.desktop.log_text() and not self.platform_faults:
            lines.append("  the desktop's log ends: " + self.desktop.log_text())
        if self.platform_failed():
            lines.append("  the problems below followed; the row runs once more")
        lines += ["  problem: " + problem for problem in self.problems]
        if self.capture is not None:
            lines.append("  the sink's monitor: " + sound.monitor_flow(self.capture))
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


def processes_with(token):
    """Processes whose environment carries this run's token."""
    return marked_processes("SHOW_E2E_CASE=%s" % token)
