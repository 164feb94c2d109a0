"""The one contract every desktop of the end-to-end rows keeps (Desktop),
and what the desktops share: the watch on their processes, the waits, and
the X tools they ask X with.

A desktop is one class, started by its constructor as a session's is:
ready before anything is launched into it, every wait for a condition
under a generous deadline, and whatever it started ended again when
starting failed half-way. The row's life (run.py) and the screen's judge
call only what Desktop names. The desktops themselves: on a full-HD Xvfb
of the run's own, desktops.py (a bare X server, Openbox, XFCE's xfwm4,
KDE Plasma's KWin on X11, Weston nested in the Xvfb); Wayland compositors
with their Xwayland, wayland.py (sway, GNOME's mutter, headless) and
kwin.py (KDE's KWin, headless or, KWin 6, in a window on an Xvfb).
"""

import os
import re
import select
import signal
import subprocess
import threading
import time
from pathlib import Path

from harness.machine import wait_until

DESKTOP_WIDTH = 1920
DESKTOP_HEIGHT = 1080
START_DEADLINE = 60.0


class Desktop:
    """What the runner asks of a desktop, once it is ready."""

    def show_env(self):
        """The variables the show needs to find this desktop."""
        raise NotImplementedError

    def show_user(self):
        """Popen's arguments for the user the show runs as ({}: the runner's)."""
        return {}

    def readable(self, path):
        """`path`, or a copy the show's user can read."""
        return path

    def screenshot(self):
        """(width, height, rgb) of the screen, now, taken through the desktop."""
        raise NotImplementedError

    def type_key(self):
        """A space, typed as a person types it on this desktop."""
        raise NotImplementedError

    def screen_sizes(self):
        """{name: (width, height)} of each screen the show could change."""
        raise NotImplementedError

    def picture_box(self, library):
        """(x, y, w, h) where `library`'s picture belongs, or None where the
        desktop draws over it (then only the triangles are looked for)."""
        raise NotImplementedError

    def others_untouched(self):
        """None when every output but the picture's shows what it showed
        before the show (its background), now; else what it shows."""
        return None

    def watch(self, watch):
        """Each process of the desktop handed to `watch` (Watch), now that
        it is up: one that ends from here on has failed by itself."""
        raise NotImplementedError

    def log_text(self):
        """What the desktop's processes logged last, for a failing row."""
        return ""

    def stop(self):
        """Ends all it started; safe to call more than once."""
        raise NotImplementedError


# X is asked through x11-utils' tools, not python-xlib: a python-xlib
# process that has met Xwayland's set of extensions fails to connect to the
# next Xvfb (it registers extension events process-wide).


def x_tool(display, *command):
    return subprocess.run(list(command), env={"PATH": "/usr/bin:/bin", "DISPLAY": display},
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=30)


def screen_size(display, x_tool=x_tool):
    """(width, height) of screen 0 of `display`, asked by `x_tool`."""
    info = x_tool(display, "xdpyinfo")
    found = re.search(r"dimensions:\s+(\d+)x(\d+) pixels", info.stdout)
    if info.returncode != 0 or not found:
        raise RuntimeError("xdpyinfo on %s: %s" % (display, info.stderr.strip()[-500:]))
    return int(found.group(1)), int(found.group(2))


def press_space(display, pointer=()):
    """A space typed on `display` by xdotool, the pointer moved first to
    `pointer` (x, y) if given."""
    move = ["mousemove", str(pointer[0]), str(pointer[1])] if pointer else []
    subprocess.run(["xdotool"] + move + ["key", "space"], check=True, timeout=30,
                   env={"PATH": "/usr/bin:/bin", "DISPLAY": display})


def watch_x_server(watch, xserver):
    """The X server watched; its name there."""
    name = "Xvfb on %s" % xserver.display
    watch.add(name, xserver.process.pid, lambda: "%s; its log ends: %s" % (
        status_text(xserver.process), xserver.log_text()))
    return name


def wait_for(condition, what, process):
    """Waits for a desktop's `process` to bring `condition` about."""
    wait_until(condition, what, START_DEADLINE, [("it", process)])


def major_version(program):
    """The major version `program --version` prints, or None."""
    try:
        answer = subprocess.run([program, "--version"], capture_output=True, text=True,
                                timeout=30, stdin=subprocess.DEVNULL)
    except (OSError, subprocess.TimeoutExpired):
        return None
    found = re.search(r"(\d+)\.\d+", answer.stdout + answer.stderr)
    return int(found.group(1)) if found else None


def status_text(process):
    status = process.poll()
    if status is not None and status < 0:
        return "killed by %s" % signal.Signals(-status).name
    return "status %s" % status


def tail(path, characters=3000):
    try:
        return Path(path).read_text(errors="replace")[-characters:].strip()
    except OSError:
        return ""


class Watch:
    """The moment each watched process ends, whoever ends it: a pidfd
    (which works for processes that are not our children, like Xwayland)
    waited on by a thread of its own, so that no later wait skews it."""

    def __init__(self):
        self.ended_ns = {}   # name -> CLOCK_MONOTONIC when it was seen to end
        self.evidence = {}   # name -> a function that says what became of it
        self.waiters = {}
        self.released = set()  # names the runner itself is about to end

    def release(self, name):
        """`name` is about to be ended on purpose: its end says nothing of
        the platform."""
        self.released.add(name)

    def add(self, name, pid, evidence):
        self.evidence[name] = evidence
        try:
            descriptor = os.pidfd_open(pid)
        except ProcessLookupError:
            self.ended_ns[name] = time.monotonic_ns()
            return
        self.waiters[name] = threading.Thread(target=self._wait, args=(name, descriptor),
                                              daemon=True)
        self.waiters[name].start()

    def settle(self, name):
        """When `name` ended, for one known to have ended by now."""
        if name in self.waiters:
            self.waiters[name].join(10)
        return self.ended_ns.get(name)

    def _wait(self, name, descriptor):
        select.select([descriptor], [], [])
        self.ended_ns[name] = time.monotonic_ns()
        os.close(descriptor)


def pid_of_child(parent_pid, command):
    """The pid of `parent_pid`'s child running `command`, or None."""
    try:
        children = Path("/proc/%d/task/%d/children" % (parent_pid, parent_pid)).read_text()
    except OSError:
        return None
    for pid in children.split():
        try:
            if Path("/proc/%s/comm" % pid).read_text().strip() == command:
                return int(pid)
        except OSError:
            pass
    return None


def process_state(pid):
    """The kernel's word on what `pid` is doing: its state, and where it
    waits."""
    try:
        status = Path("/proc/%d/status" % pid).read_text()
        wchan = Path("/proc/%d/wchan" % pid).read_text().strip()
    except OSError:
        return "gone"
    found = re.search(r"^State:\s*(.*)$", status, re.M)
    state = found.group(1) if found else "?"
    # Kernels that hide addresses give "0".
    return state if wchan in ("", "0") else "%s in %s" % (state, wchan)


def manages(display, x_tool=x_tool):
    """True when a window manager has announced itself on `display`."""
    check = x_tool(display, "xprop", "-root", "_NET_SUPPORTING_WM_CHECK")
    return check.returncode == 0 and "window id #" in check.stdout
