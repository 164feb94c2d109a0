"""The processes a recording runs, and how they end."""
import os
import signal
import subprocess

from harness import session
from harness.machine import start_xvfb


class RecordError(Exception):
    """A recording cannot be made; the message says why, in one line."""


def fail(message):
    raise RecordError(message)


def last_line(path, prefix=""):
    try:
        with open(path, errors="replace") as f:
            lines = [line.strip() for line in f]
    except OSError:
        return ""
    lines = [line for line in lines if line and line.startswith(prefix)]
    return lines[-1] if lines else ""


class Processes:
    """Every process the recorder starts, each in a session of its own, so
    that a Ctrl-C on the terminal reaches only the recorder, which then ends
    them all itself."""

    def __init__(self):
        self.running = []
        self.stop_signals = {}

    def start(self, arguments, stop_signal=signal.SIGTERM, **options):
        """Starts a process that `stop_signal` ends when the recorder has to
        end it (SIGKILL for one that ignores the polite ones)."""
        process = subprocess.Popen(arguments, start_new_session=True, **options)
        self.running.append(process)
        self.stop_signals[process] = stop_signal
        return process

    def end(self, process, grace_s=5):
        if process.poll() is None:
            process.send_signal(self.stop_signals.get(process, signal.SIGTERM))
            try:
                process.wait(grace_s)
            except subprocess.TimeoutExpired:
                process.kill()
                process.wait()
        if process in self.running:
            self.running.remove(process)

    def end_all(self):
        for process in reversed(list(self.running)):
            self.end(process)


def start_x_server(processes, scratch, width, height):
    """A private Xvfb on a free display; returns the process and ":N"."""
    log_path = os.path.join(scratch, "xvfb.log")
    with open(log_path, "wb") as log:
        server, display = start_xvfb(processes.start, width, height, log=log)
    if display is None:
        fail(f"Xvfb did not start: {last_line(log_path)}")
    return server, display


def start_session(processes, scratch):
    """A desktop session's own for the show on the private display: a
    runtime folder and a session bus there. Without one, libdbus (with
    dbus-x11 installed) starts a bus for the display when the SDL2-based
    build opens it, which outlives the recording. Returns the show's
    session variables."""
    run_dir = os.path.join(scratch, "run")
    os.mkdir(run_dir, 0o700)
    env = dict(session.without_developers_session(), XDG_RUNTIME_DIR=run_dir)
    with open(os.path.join(scratch, "bus.log"), "wb") as log:
        try:
            session.SessionBus(run_dir, env, processes.start).start(log)
        except RuntimeError as error:
            fail(f"no session bus for the show: {error}")
    return dict(session.session_variables(run_dir, "x11"), XDG_RUNTIME_DIR=run_dir)
