"""The processes a recording runs, and how they end."""
import os
import subprocess
import time


class RecordError(Exception):
    """A recording cannot be made; the message says why, in one line."""


def fail(message):
    raise RecordError(message)


def wait_until(condition, deadline_s, what):
    deadline = time.monotonic() + deadline_s
    while not condition():
        if time.monotonic() > deadline:
            fail(f"{what} within {deadline_s} s")
        time.sleep(0.05)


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

    def start(self, arguments, **options):
        process = subprocess.Popen(arguments, start_new_session=True, **options)
        self.running.append(process)
        return process

    def end(self, process, grace_s=5):
        if process.poll() is None:
            process.terminate()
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
    read_end, write_end = os.pipe()
    with open(log_path, "wb") as log:
        server = processes.start(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x24",
             "-nolisten", "tcp",
             # Black until the show draws: its first frame stands out.
             "-br",
             # Without it the server resets when its last client leaves and
             # turns away whoever connects meanwhile; the classic SDL build
             # connects, leaves and connects again as it starts, and in the
             # second run it is the only client.
             "-noreset"],
            pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    os.close(write_end)
    number = b""
    with os.fdopen(read_end, "rb") as reader:
        # The server writes its number once it accepts clients, and keeps
        # the pipe open: read up to the newline only.
        while not number.endswith(b"\n"):
            byte = reader.read(1)
            if not byte:
                fail(f"Xvfb did not start: {last_line(log_path)}")
            number += byte
    return server, ":" + number.decode().strip()
