"""What the harness asks of the machine, each written once: waiting for a
condition, ending a process with all it started, a private Xvfb on a free
display, and a fresh Debian root made, driven and removed through
tools/debian-root (the package tests)."""

import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

DEBIAN_ROOT = Path(__file__).resolve().parents[1] / "tools" / "debian-root"


# --- waiting, and ending what was started -----------------------------------

def wait_until(condition, what, deadline_s, processes=(), error=RuntimeError, every_s=0.05):
    """Polls `condition` every `every_s` until it holds. Raises `error`
    naming `what` when `deadline_s` passes first, or when one of `processes`
    ((name, Popen) pairs: what the condition waits on) ends first."""
    give_up = time.monotonic() + deadline_s
    while True:
        for name, process in processes:
            if process.poll() is not None:
                raise error("%s: %s ended (status %s) first" % (what, name, process.returncode))
        if condition():
            return
        if time.monotonic() > give_up:
            raise error("%s: not within %.0f s" % (what, deadline_s))
        time.sleep(every_s)


def start_in_own_session(arguments, **options):
    """A child that stop_group ends with all it starts, and that a Ctrl-C on
    the terminal does not reach."""
    return subprocess.Popen(arguments, start_new_session=True, **options)


def stop_group(child, grace_s=10):
    """Ends a child started in a session of its own, and everything it
    started: politely first (debian-root unmounts on its way out, a server
    closes its clients), then not."""
    if child is None or child.poll() is not None:
        return
    for sig in (signal.SIGTERM, signal.SIGKILL):
        try:
            os.killpg(child.pid, sig)
        except ProcessLookupError:
            return
        try:
            child.wait(grace_s)
            return
        except subprocess.TimeoutExpired:
            continue


def marked_processes(variable):
    """The processes whose environment holds `variable` ("NAME=VALUE"): a
    marker that whatever a run starts inherits, so that any process it left
    behind is found, whoever its parent now is."""
    marker = variable.encode()
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/environ" % entry, "rb") as environ:
                if marker in environ.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            pass
    return found


def end_marked_processes(variable):
    """Ends, at once, every process marked with `variable` (as
    marked_processes finds them), and says which they were: (pid, command
    line) each, read before it was ended."""
    ended = []
    for pid in marked_processes(variable):
        ended.append((pid, command_line(pid)))
        try:
            os.kill(pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
    return ended


def command_line(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
            return cmdline.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "?"


# --- a private Xvfb ---------------------------------------------------------

def start_xvfb(start_process=start_in_own_session, width=640, height=480, depth=24,
               log=subprocess.DEVNULL):
    """Starts Xvfb through `start_process` (start_in_own_session, or a
    wrapper that also keeps track of what it starts) and returns (process,
    ":N") once the server accepts clients, or (process, None) when it exited
    before it had a display number; stop_group ends it."""
    read_end, write_end = os.pipe()
    try:
        server = start_process(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x{depth}",
             "-nolisten", "tcp",
             # A black root, repainted when a window goes: a screen that is
             # not black shows a window's drawing, not a past one's.
             "-br",
             # Without it the server resets whenever its last client leaves,
             # and turns away whoever connects meanwhile. The classic SDL
             # build connects, leaves and connects again as it starts; on a
             # desktop other clients keep the server up.
             "-noreset"],
            pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    finally:
        os.close(write_end)
    number = b""
    with os.fdopen(read_end, "rb") as reader:
        # The server writes its number once it accepts clients, and keeps the
        # pipe open: read up to the newline only.
        while not number.endswith(b"\n"):
            byte = reader.read(1)
            if not byte:
                return server, None
            number += byte
    return server, ":" + number.decode().strip()


# --- a fresh Debian root ----------------------------------------------------

class Failure(Exception):
    """One line that says what went wrong."""


class Stopped(Exception):
    """A signal asked the test to stop."""


BEGAN = time.monotonic()
PROGRESS_EVERY_S = 5


def say(text):
    elapsed = int(time.monotonic() - BEGAN)
    print(f"package: [{elapsed // 60}:{elapsed % 60:02d}] {text}", file=sys.stderr, flush=True)


def tail(path, lines=15):
    try:
        return path.read_text(errors="replace").splitlines()[-lines:]
    except OSError:
        return []


def stop_on_signals():
    """A signal to stop raises Stopped, so that every root is cleaned up."""
    def stop(signum, frame):
        raise Stopped(f"stopped by signal {signum}")

    for signum in (signal.SIGTERM, signal.SIGHUP, signal.SIGINT):
        signal.signal(signum, stop)


def run(command, log, what, timeout_s, progress=False):
    """Runs `command` in a session of its own with its output appended to
    `log`; with `progress`, repeats its latest line every few seconds. Returns
    its output; raises Failure, after the log's last lines, if it fails or
    outlasts `timeout_s`."""
    output = []

    def copy(stream, out):
        said_at = time.monotonic()
        for raw in iter(stream.readline, b""):
            out.write(raw)
            out.flush()
            line = raw.decode(errors="replace").rstrip()
            output.append(line)
            if progress and line and time.monotonic() - said_at >= PROGRESS_EVERY_S:
                say(f"  {line[:100]}")
                said_at = time.monotonic()

    with open(log, "ab") as out:
        out.write(f"$ {' '.join(map(str, command))}\n".encode())
        out.flush()
        child = subprocess.Popen([str(part) for part in command], stdout=subprocess.PIPE,
                                 stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL,
                                 start_new_session=True)
        reader = threading.Thread(target=copy, args=(child.stdout, out), daemon=True)
        reader.start()
        try:
            child.wait(timeout=timeout_s)
        except subprocess.TimeoutExpired:
            stop_group(child)
            raise Failure(f"{what} took longer than {timeout_s:.0f} s") from None
        except BaseException:
            stop_group(child)
            raise
        finally:
            # Something the command left running may hold its output open.
            reader.join(timeout=10)
    if child.returncode != 0:
        for line in tail(log):
            print(f"    {line}", file=sys.stderr)
        raise Failure(f"{what} failed with status {child.returncode}")
    return "\n".join(output)


class DebianRoot:
    """A fresh minimal Debian in `folder`, its commands' output appended to
    `log`, each step named after `label` in what is said."""

    def __init__(self, folder, log, label):
        self.folder, self.log, self.label = Path(folder), Path(log), label

    def start_creating(self, release, arch=None):
        """debootstrap, in a session of its own; the caller waits."""
        with open(self.log, "ab") as log:
            return subprocess.Popen(
                [DEBIAN_ROOT, "create", *(["--arch", arch] if arch else []), release,
                 self.folder], stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                start_new_session=True)

    def run(self, what, *command, timeout_s=900, progress=False):
        """COMMAND inside, as root, non-interactive; its output."""
        return run([DEBIAN_ROOT, "run", self.folder, "env", "DEBIAN_FRONTEND=noninteractive",
                    *command], self.log, f"{self.label} {what}", timeout_s, progress)

    def start(self, *command, out):
        """COMMAND inside, in a session of its own, writing to `out`; the
        caller waits for it."""
        return subprocess.Popen([DEBIAN_ROOT, "run", self.folder, *command],
                                stdin=subprocess.DEVNULL, stdout=out, stderr=subprocess.STDOUT,
                                start_new_session=True)

    def remove(self):
        if self.folder.exists():
            subprocess.run([DEBIAN_ROOT, "remove", self.folder], stdin=subprocess.DEVNULL)


def create_roots(roots, timeout_s, arch=None):
    """Makes each DebianRoot of `roots` ({release: root}) at the same time:
    mostly downloading."""
    children = {}
    try:
        for release, root in roots.items():
            children[release] = root.start_creating(release, arch)
        give_up = time.monotonic() + timeout_s
        for release, child in children.items():
            try:
                child.wait(timeout=max(1, give_up - time.monotonic()))
            except subprocess.TimeoutExpired:
                raise Failure(f"debootstrap {release} took longer than {timeout_s // 60:.0f} "
                              "minutes") from None
            if child.returncode != 0:
                for line in tail(roots[release].log):
                    print(f"    {line}", file=sys.stderr)
                raise Failure(f"debootstrap {release} failed")
            say(f"{roots[release].label} root made")
    except BaseException:
        for child in children.values():
            stop_group(child)
        raise
