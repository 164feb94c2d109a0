"""Desktops for the end-to-end runs: a window manager, or a Wayland
compositor, on a full-HD Xvfb of the run's own.

Openbox stands for an X desktop: it honours the show's fullscreen request,
where a bare Xvfb has no one to do so. Weston stands for a Wayland session:
nested in the Xvfb (its X11 back end draws its output into one X window
there, which screenshots and xdotool reach), with Xwayland for X clients.
Every wait is for a condition, under a generous deadline; stop() ends what
was started even when starting failed half-way.
"""

import os
import re
import signal
import subprocess
import time

DESKTOP_WIDTH = 1920
DESKTOP_HEIGHT = 1080
START_DEADLINE = 60.0


# X is asked through x11-utils' tools, not python-xlib: a python-xlib
# process that has met Xwayland's set of extensions fails to connect to the
# next Xvfb (it registers extension events process-wide).


def x_tool(display, *command):
    return subprocess.run(list(command), env={"PATH": "/usr/bin:/bin", "DISPLAY": display},
                          stdin=subprocess.DEVNULL, capture_output=True, text=True,
                          timeout=30)


def screen_size(display):
    """(width, height) of screen 0 of `display`."""
    info = x_tool(display, "xdpyinfo")
    found = re.search(r"dimensions:\s+(\d+)x(\d+) pixels", info.stdout)
    if info.returncode != 0 or not found:
        raise RuntimeError("xdpyinfo on %s: %s" % (display, info.stderr.strip()[-500:]))
    return int(found.group(1)), int(found.group(2))


def wait_until(condition, what, process=None, deadline=START_DEADLINE):
    limit = time.monotonic() + deadline
    while time.monotonic() < limit:
        if process is not None and process.poll() is not None:
            raise RuntimeError("%s: it exited (status %s) first" % (what, process.returncode))
        if condition():
            return
        time.sleep(0.05)
    raise RuntimeError("%s: not within %.0f s" % (what, deadline))


def stop_process(process, grace_s=10):
    if process is None or process.poll() is not None:
        return
    # Each was started in a session of its own, with whatever it spawned.
    try:
        os.killpg(process.pid, signal.SIGTERM)
        process.wait(grace_s)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.wait()
    except ProcessLookupError:
        pass


class Openbox:
    """Openbox managing `display`; up once it has claimed the screen."""

    def __init__(self, display, folder, env):
        self.log = open(folder / "openbox.log", "wb")
        self.process = subprocess.Popen(
            ["openbox", "--sm-disable"], env=dict(env, DISPLAY=display),
            stdin=subprocess.DEVNULL, stdout=self.log, stderr=self.log,
            start_new_session=True)
        try:
            wait_until(lambda: manages(display), "openbox taking %s" % display, self.process)
        except BaseException:
            self.stop()  # the caller never gets hold of it to stop it
            raise

    def stop(self):
        stop_process(self.process)
        self.log.close()


def manages(display):
    """True when a window manager has announced itself on `display`."""
    check = x_tool(display, "xprop", "-root", "_NET_SUPPORTING_WM_CHECK")
    return check.returncode == 0 and "window id #" in check.stdout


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
        try:
            wait_until(self._ready, "weston starting on %s" % display, self.process)
        except RuntimeError as error:
            self.stop()  # the caller never gets hold of it to stop it
            raise RuntimeError("%s; its log ends: %s" % (error, self.log_text())) from None
        except BaseException:
            self.stop()
            raise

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
        try:
            return self.log_path.read_text(errors="replace")[-3000:]
        except OSError:
            return ""

    def stop(self):
        stop_process(self.process)
        self.output.close()
