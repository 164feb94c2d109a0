"""Desktops for the end-to-end runs: a window manager, or a Wayland
compositor, on a full-HD Xvfb of the run's own (XDesktop). Every desktop,
these and the headless compositors of wayland.py, keeps one contract:
show_env() and show_user() (where and as whom the show finds it),
readable(path) (`path`, or a copy that user can read), screenshot()
((width, height, rgb), now), type_key() (a space, typed as a person types
it there), screen_sizes() ({name: (width, height)} of each screen the show
could change), picture_box(library) ((x, y, w, h) where the build's picture
belongs, or None where the desktop draws over it), watch(watch),
log_text() and stop().

Openbox stands for an X desktop: it honours the show's fullscreen request,
where a bare Xvfb has no one to do so. Weston stands for a Wayland session:
nested in the Xvfb (its X11 back end draws its output into one X window
there, which screenshots and xdotool reach), with Xwayland for X clients.
A desktop is ready the way a session's is before anything is launched
into it: Openbox once it has mapped and framed a window of ours
(probe_window.py); Weston once its shell has drawn the desktop and, for X
clients, its window manager is up on Xwayland. Every wait is for a
condition, under a generous deadline; stop() ends what was started even
when starting failed half-way.

Each process of the desktop is watched (Watch) from the moment it is up:
one that ends while the show runs has failed by itself, and says so with
its status and log; the runner then knows the platform, not the show, broke
the run.
"""

import os
import re
import select
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

from harness.machine import stop_group, wait_until
from harness.xdisplay import XClient, XServer, screenshot

DESKTOP_WIDTH = 1920
DESKTOP_HEIGHT = 1080
START_DEADLINE = 60.0

# Where each build's picture lands on a 1920x1080 X desktop, as (x, y, w, h):
# the classic build gets a 640x480 window, centred on black, since the
# screen's mode does not change (Xvfb has one mode; a real desktop may
# switch); the SDL2-based one covers the screen and scales the picture to
# its full height, 4:3, black to either side. Unscaled, it keeps the window
# at 640x480, centred. Weston draws its own panel and pointer: there only
# the triangles are looked for.
PICTURE_ON_X_DESKTOP = {"classic": (640, 300, 640, 480), "compat": (240, 0, 1440, 1080),
                        "compat-unscaled": (640, 300, 640, 480)}


def start(desktop, folder, runtime_dir):
    """The row's desktop, ready."""
    from harness.e2e import wayland  # it builds on this module
    compositor = wayland.COMPOSITORS.get(desktop.split("-")[0])
    if compositor is not None:
        return compositor(desktop, folder, runtime_dir)
    return XDesktop(desktop, folder, runtime_dir)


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


def probe(display, what, process):
    """Waits until the window manager of `display` has taken a window of
    ours in charge (probe_window.py); raises if it did not."""
    probed = subprocess.run(
        [sys.executable, str(Path(__file__).resolve().parent / "probe_window.py"), display,
         str(START_DEADLINE)],
        env={"PATH": "/usr/bin:/bin", "DISPLAY": display}, stdin=subprocess.DEVNULL,
        capture_output=True, text=True, timeout=START_DEADLINE + 30)
    if probed.returncode != 0:
        raise RuntimeError("%s: %s%s" % (what, probed.stdout.strip(), probed.stderr.strip()[-500:]))
    if process.poll() is not None:
        raise RuntimeError("%s: it exited (status %s)" % (what, process.returncode))


class Openbox:
    """Openbox managing `display`; up once it has framed a window of ours."""

    def __init__(self, display, folder, env):
        self.log_path = folder / "openbox.log"
        self.log = open(self.log_path, "wb")
        self.process = subprocess.Popen(
            # --debug: its log then shows what it did with each window.
            ["openbox", "--sm-disable", "--debug"], env=dict(env, DISPLAY=display),
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
            start_new_session=True)
        try:
            wait_for(lambda: manages(display), "openbox taking %s" % display, self.process)
            # Announced is not yet ready: it goes on loading its settings
            # and theme, and only then handles the windows mapped meanwhile.
            probe(display, "openbox framing a window on %s" % display, self.process)
        except RuntimeError as error:
            # What it was doing meanwhile: waiting in the kernel (and where),
            # or busy; and what the screen holds.
            state = process_state(self.process.pid)
            tree = x_tool(display, "xwininfo", "-root", "-tree").stdout.strip()[-1500:]
            self.stop()  # the caller never gets hold of it to stop it
            raise RuntimeError("%s; openbox: %s; its log ends: %s; the windows: %s" % (
                error, state, tail(self.log_path), tree)) from None
        except BaseException:
            self.stop()
            raise

    def watch(self, watch):
        watch.add("openbox", self.process.pid, lambda: "%s; its log ends: %s" % (
            status_text(self.process), tail(self.log_path, 1500)))

    def stop(self):
        stop_group(self.process)
        self.log.close()


def manages(display, x_tool=x_tool):
    """True when a window manager has announced itself on `display`."""
    check = x_tool(display, "xprop", "-root", "_NET_SUPPORTING_WM_CHECK")
    return check.returncode == 0 and "window id #" in check.stdout


def shows_desktop(display):
    """True once the middle of `display` is not black: Weston has drawn its
    shell's background there (it starts black, and fades in once the shell
    has put up its background and panel)."""
    with XClient(display) as client:
        return client.pixel(DESKTOP_WIDTH // 2, DESKTOP_HEIGHT // 2) != bytes(3)


class Weston:
    """Weston nested in `display`, its Wayland socket in `runtime_dir`, with
    Xwayland on a display of its own choosing (xwayland_display)."""

    SOCKET = "wayland-show"

    def __init__(self, display, folder, runtime_dir, env):
        self.log_path = folder / "weston.log"
        self.socket = runtime_dir / self.SOCKET
        self.xwayland_display = None
        self.output = open(folder / "weston.out", "wb")
        self.process = subprocess.Popen(
            ["weston", "--backend=x11-backend.so", "--use-pixman", "--xwayland",
             # Never blank the screen mid-run on a slow machine.
             "--idle-time=0",
             # Its X window as large as the screen: the picture a person
             # would see on a Wayland desktop of that size.
             "--width=%d" % DESKTOP_WIDTH, "--height=%d" % DESKTOP_HEIGHT,
             "--socket=%s" % self.SOCKET, "--log=%s" % self.log_path],
            env=dict(env, DISPLAY=display, XDG_RUNTIME_DIR=str(runtime_dir)),
            stdin=subprocess.DEVNULL, stdout=self.output, stderr=self.output,
            start_new_session=True)
        self.xwayland_pid = None
        try:
            wait_for(self._ready, "weston starting on %s" % display, self.process)
            wait_for(lambda: shows_desktop(display), "weston's desktop shell drawing on %s"
                     % display, self.process)
        except RuntimeError as error:
            self.stop()  # the caller never gets hold of it to stop it
            raise RuntimeError("%s; its log ends: %s" % (error, self.log_text())) from None
        except BaseException:
            self.stop()
            raise

    def start_xwayland(self):
        """Xwayland, started as a session's first X client starts it, with
        Weston's window manager on it. That manager lives inside Weston:
        once it has announced itself, it handles windows. (No window of the
        runner's is mapped there: Weston 14 keeps a view of it after it is
        gone, and then aborts when the show confines the pointer.)"""
        display = self.xwayland_display
        try:
            wait_for(lambda: manages(display), "weston's window manager on %s" % display,
                     self.process)
            self.xwayland_pid = pid_of_child(self.process.pid, "Xwayland")
            if self.xwayland_pid is None:
                raise RuntimeError("no Xwayland among weston's processes")
        except RuntimeError as error:
            raise RuntimeError("%s; weston's log ends: %s" % (error, self.log_text())) from None

    def _ready(self):
        if not self.socket.exists():
            return False
        try:
            log = self.log_path.read_text(errors="replace")
        except OSError:
            return False
        # Xwayland is started on the first X client; its display is
        # reserved, and named in the log, before Weston takes clients.
        found = re.search(r"xserver listening on display (:\d+)", log)
        if found:
            self.xwayland_display = found.group(1)
        return self.xwayland_display is not None

    def log_text(self):
        return tail(self.log_path)

    def watch(self, watch):
        def evidence():
            return "%s; its log ends: %s; its output ends: %s" % (
                status_text(self.process), tail(self.log_path, 1500),
                tail(self.output.name, 1500))

        watch.add("weston", self.process.pid, evidence)
        if self.xwayland_pid is not None:
            watch.add("Xwayland (pid %d) on %s" % (self.xwayland_pid, self.xwayland_display),
                      self.xwayland_pid, lambda: "weston's log ends: %s; weston's (and "
                      "Xwayland's) output ends: %s" % (tail(self.log_path, 1500),
                                                       tail(self.output.name, 1500)))

    def stop(self):
        stop_group(self.process)
        self.output.close()


class XDesktop:
    """A 1920x1080 Xvfb with the row's desktop on it: Openbox, no window
    manager (bare), or Weston with the show on Wayland itself or on
    Weston's Xwayland."""

    def __init__(self, desktop, folder, runtime_dir):
        self.desktop = desktop
        self.xserver = XServer(width=DESKTOP_WIDTH, height=DESKTOP_HEIGHT)
        # The desktop's own processes get a plain environment: neither the
        # tracer nor the run's token, which marks the show's processes only.
        plain = {"PATH": "/usr/bin:/bin", "HOME": str(folder)}
        self.manager = None
        self.env = {"DISPLAY": self.xserver.display}
        self.displays = [self.xserver.display]
        try:
            if desktop == "openbox":
                self.manager = Openbox(self.xserver.display, folder, plain)
            elif desktop.startswith("weston"):
                self.manager = Weston(self.xserver.display, folder, runtime_dir, plain)
                if desktop == "weston-wayland":
                    self.env = {"WAYLAND_DISPLAY": Weston.SOCKET, "SDL_VIDEODRIVER": "wayland"}
                else:
                    self.manager.start_xwayland()
                    self.env = {"DISPLAY": self.manager.xwayland_display}
                    self.displays.append(self.manager.xwayland_display)
        except BaseException:
            self.stop()
            raise

    def show_env(self):
        return self.env

    def show_user(self):
        return {}

    def readable(self, path):
        return path

    def screenshot(self):
        return DESKTOP_WIDTH, DESKTOP_HEIGHT, screenshot(
            self.xserver.display, width=DESKTOP_WIDTH, height=DESKTOP_HEIGHT)

    def type_key(self):
        # Under Weston the key goes to its window on the outer Xvfb, which
        # has the keyboard while the pointer is over it (no window manager
        # there); Weston hands it on to the focused client.
        press_space(self.xserver.display, (DESKTOP_WIDTH // 2, DESKTOP_HEIGHT // 2)
                    if isinstance(self.manager, Weston) else ())

    def screen_sizes(self):
        return {display: screen_size(display) for display in self.displays}

    def picture_box(self, library):
        return None if isinstance(self.manager, Weston) else PICTURE_ON_X_DESKTOP[library]

    def watch(self, watch):
        watch_x_server(watch, self.xserver)
        if self.manager is not None:
            self.manager.watch(watch)

    def log_text(self):
        return self.manager.log_text() if isinstance(self.manager, Weston) else ""

    def stop(self):
        if self.manager is not None:
            self.manager.stop()
        self.xserver.stop()
