"""The X desktops of the end-to-end rows, each on a full-HD Xvfb of the
run's own: no window manager at all (Bare), Openbox, XFCE's xfwm4 with its
compositor on or off, KDE Plasma's KWin on X11 (KWinX11), and Weston nested
in the Xvfb. Each is one class keeping the contract of desktop.py;
X_DESKTOPS names them.

Openbox stands for an X desktop: it honours the show's fullscreen request,
where a bare Xvfb has no one to do so. xfwm4 is XFCE's, run as XFCE runs
it: beside a session bus, on which it starts its settings daemon
(xfconfd), and, composited, owning _NET_WM_CM_S0. kwin_x11 is Plasma's X11
session's window manager and compositor, beside a session bus likewise,
ready once it composites too. Weston stands for a
Wayland session nested in the Xvfb: its X11 back end draws its output into
one X window there, which screenshots and xdotool reach, with Xwayland for
X clients.

A desktop is ready the way a session's is before anything is launched
into it: a window manager once it has mapped and framed a window of ours
(probe_window.py); Weston once its shell has drawn the desktop and, for X
clients, its window manager is up on Xwayland.
"""

import re
import subprocess
import sys
from pathlib import Path

from harness.e2e.desktop import (DESKTOP_HEIGHT, DESKTOP_WIDTH, START_DEADLINE, Desktop,
                                 manages, pid_of_child, press_space, process_state,
                                 screen_size, status_text, tail, wait_for, watch_x_server,
                                 x_tool)
from harness.machine import stop_group
from harness.xdisplay import XClient, XServer, screenshot

# Where each build's picture lands on a 1920x1080 X desktop, as (x, y, w, h):
# the classic build gets a 640x480 window, centred on black, since the
# screen's mode does not change (Xvfb has one mode; a real desktop may
# switch); the SDL2-based one covers the screen and scales the picture to
# its full height, 4:3, black to either side. Unscaled, it keeps the window
# at 640x480, centred.
PICTURE_ON_X_DESKTOP = {"classic": (640, 300, 640, 480), "compat": (240, 0, 1440, 1080),
                        "compat-unscaled": (640, 300, 640, 480)}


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


class Bare(Desktop):
    """A 1920x1080 Xvfb with no window manager; the base of the others,
    which start theirs in start_session()."""

    def __init__(self, desktop, folder, runtime_dir):
        self.desktop = desktop  # the row's name for it
        self.folder = folder
        self.runtime_dir = runtime_dir
        self.processes = []  # (name, Popen, log path), in starting order
        self.logs = []
        self.xserver = XServer(width=DESKTOP_WIDTH, height=DESKTOP_HEIGHT)
        self.display = self.xserver.display
        # The desktop's own processes get a plain environment: neither the
        # tracer nor the run's token, which marks the show's processes only.
        self.plain = {"PATH": "/usr/bin:/bin", "HOME": str(folder)}
        try:
            self.start_session()
        except BaseException:
            self.stop()
            raise

    def start_session(self):
        pass

    def spawn(self, name, command, env, log_name=None):
        log_path = self.folder / (log_name or "%s.log" % name)
        log = open(log_path, "wb")
        self.logs.append(log)
        process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                   stderr=log, start_new_session=True)
        self.processes.append((name, process, log_path))
        return process

    def take_windows(self, name, process):
        """Waits until the window manager `process` has announced itself and
        framed a window of ours (announced is not yet ready: it may go on
        loading its settings and theme, and only then handle the windows
        mapped meanwhile)."""
        try:
            wait_for(lambda: manages(self.display), "%s taking %s" % (name, self.display),
                     process)
            probe(self.display, "%s framing a window on %s" % (name, self.display), process)
        except RuntimeError as error:
            # What it was doing meanwhile: waiting in the kernel (and where),
            # or busy; and what the screen holds.
            tree = x_tool(self.display, "xwininfo", "-root", "-tree").stdout.strip()[-1500:]
            raise RuntimeError("%s; %s: %s; %s; the windows: %s" % (
                error, name, process_state(process.pid), self.log_text(), tree)) from None

    def start_bus(self):
        """A private session bus at $XDG_RUNTIME_DIR/bus, as the desktop's
        session starts one (the show's too); the environment that names it.
        The bus has the display in its own environment, as a session hands
        it on (dbus-update-activation-environment), so that what it starts
        on demand finds the display."""
        bus = self.runtime_dir / "bus"
        env = dict(self.plain, DISPLAY=self.display, XDG_RUNTIME_DIR=str(self.runtime_dir),
                   DBUS_SESSION_BUS_ADDRESS="unix:path=%s" % bus)
        daemon = self.spawn("dbus-daemon", ["dbus-daemon", "--session", "--nofork",
                                            "--address=unix:path=%s" % bus], env)
        wait_for(bus.exists, "the session bus", daemon)
        return env

    def composited(self):
        """True once a compositing manager owns _NET_WM_CM_S0, as a window
        manager's compositor does once it runs."""
        owner = subprocess.run(
            [sys.executable, "-c", CM_OWNER_PY, self.display], capture_output=True,
            text=True, timeout=30, stdin=subprocess.DEVNULL,
            env={"PATH": "/usr/bin:/bin", "DISPLAY": self.display})
        return owner.returncode == 0 and owner.stdout.strip() not in ("", "0")

    def show_env(self):
        return {"DISPLAY": self.display}

    def screenshot(self):
        return DESKTOP_WIDTH, DESKTOP_HEIGHT, screenshot(
            self.display, width=DESKTOP_WIDTH, height=DESKTOP_HEIGHT)

    def type_key(self):
        press_space(self.display)

    def screen_sizes(self):
        return {self.display: screen_size(self.display)}

    def picture_box(self, library):
        return PICTURE_ON_X_DESKTOP[library]

    def watch(self, watch):
        watch_x_server(watch, self.xserver)
        for name, process, log_path in self.processes:
            watch.add(name, process.pid, lambda process=process, log_path=log_path: (
                "%s; its log ends: %s" % (status_text(process), tail(log_path, 1500))))

    def log_text(self):
        return "; ".join("%s's log ends: %s" % (name, tail(log_path, 1500))
                         for name, _, log_path in self.processes)

    def stop(self):
        for _, process, _ in reversed(self.processes):
            stop_group(process)
        for log in self.logs:
            log.close()
        self.logs = []
        self.xserver.stop()


class Openbox(Bare):
    """Openbox managing the Xvfb."""

    def start_session(self):
        # --debug: its log then shows what it did with each window.
        process = self.spawn("openbox", ["openbox", "--sm-disable", "--debug"],
                             dict(self.plain, DISPLAY=self.display))
        self.take_windows("openbox", process)


class Xfwm4(Bare):
    """XFCE's window manager, its compositor on (xfwm4-compositor-on) or
    off (xfwm4-compositor-off), beside a private session bus."""

    def start_session(self):
        env = self.start_bus()
        compositor = self.desktop.rsplit("-", 1)[1]
        process = self.spawn("xfwm4", ["xfwm4", "--compositor=%s" % compositor,
                                       "--sm-client-disable"], env)
        self.take_windows("xfwm4", process)
        if compositor == "on":
            wait_for(self.composited, "xfwm4's compositor taking %s" % self.display, process)


class KWinX11(Bare):
    """KDE Plasma's X11 session's window manager and compositor, kwin_x11,
    beside a private session bus, as Plasma starts it (kwin-x11)."""

    def start_session(self):
        env = self.start_bus()
        process = self.spawn("kwin_x11", ["kwin_x11"], env)
        self.take_windows("kwin_x11", process)
        # Plasma's KWin composites (OpenGL, here Mesa's llvmpipe on the
        # Xvfb's GLX); the show starts once it does, as it would on a
        # Plasma desktop that is up.
        wait_for(self.composited, "kwin_x11's compositor taking %s" % self.display, process)


# The owner of screen 0's compositing manager selection (0: none), asked in
# a process of its own: python-xlib registers extension events process-wide.
CM_OWNER_PY = """
import sys
import Xlib.display
display = Xlib.display.Display(sys.argv[1])
owner = display.get_selection_owner(display.intern_atom("_NET_WM_CM_S0"))
print(getattr(owner, "id", owner))
"""


def shows_desktop(display):
    """True once the middle of `display` is not black: Weston has drawn its
    shell's background there (it starts black, and fades in once the shell
    has put up its background and panel)."""
    with XClient(display) as client:
        return client.pixel(DESKTOP_WIDTH // 2, DESKTOP_HEIGHT // 2) != bytes(3)


class Weston(Bare):
    """Weston nested in the Xvfb, its Wayland socket in `runtime_dir`, the
    show on Wayland itself (weston-wayland) or on Weston's Xwayland
    (weston-xwayland), on a display of Weston's choosing."""

    SOCKET = "wayland-show"

    def start_session(self):
        self.log_path = self.folder / "weston.log"
        self.socket = self.runtime_dir / self.SOCKET
        self.xwayland_display = None
        self.xwayland_pid = None
        self.output_path = self.folder / "weston.out"
        self.process = self.spawn("weston", [
            "weston", "--backend=x11-backend.so", "--use-pixman", "--xwayland",
            # Never blank the screen mid-run on a slow machine.
            "--idle-time=0",
            # Its X window as large as the screen: the picture a person
            # would see on a Wayland desktop of that size.
            "--width=%d" % DESKTOP_WIDTH, "--height=%d" % DESKTOP_HEIGHT,
            "--socket=%s" % self.SOCKET, "--log=%s" % self.log_path],
            dict(self.plain, DISPLAY=self.display, XDG_RUNTIME_DIR=str(self.runtime_dir)),
            log_name=self.output_path.name)
        try:
            wait_for(self._ready, "weston starting on %s" % self.display, self.process)
            wait_for(lambda: shows_desktop(self.display), "weston's desktop shell drawing "
                     "on %s" % self.display, self.process)
            if self.desktop == "weston-xwayland":
                self.start_xwayland()
        except RuntimeError as error:
            raise RuntimeError("%s; its log ends: %s" % (error, self.log_text())) from None

    def start_xwayland(self):
        """Xwayland, started as a session's first X client starts it, with
        Weston's window manager on it. That manager lives inside Weston:
        once it has announced itself, it handles windows. (No window of the
        runner's is mapped there: Weston 14 keeps a view of it after it is
        gone, and then aborts when the show confines the pointer.)"""
        display = self.xwayland_display
        wait_for(lambda: manages(display), "weston's window manager on %s" % display,
                 self.process)
        self.xwayland_pid = pid_of_child(self.process.pid, "Xwayland")
        if self.xwayland_pid is None:
            raise RuntimeError("no Xwayland among weston's processes")

    def _ready(self):
        if not self.socket.exists():
            return False
        log = tail(self.log_path, 10**6)
        # Xwayland is started on the first X client; its display is
        # reserved, and named in the log, before Weston takes clients.
        found = re.search(r"xserver listening on display (:\d+)", log)
        if found:
            self.xwayland_display = found.group(1)
        return self.xwayland_display is not None

    def show_env(self):
        if self.desktop == "weston-wayland":
            return {"WAYLAND_DISPLAY": self.SOCKET, "SDL_VIDEODRIVER": "wayland"}
        return {"DISPLAY": self.xwayland_display}

    def type_key(self):
        # The key goes to Weston's window on the outer Xvfb, which has the
        # keyboard while the pointer is over it (no window manager there);
        # Weston hands it on to the focused client.
        press_space(self.display, (DESKTOP_WIDTH // 2, DESKTOP_HEIGHT // 2))

    def screen_sizes(self):
        sizes = super().screen_sizes()
        if self.desktop == "weston-xwayland":
            sizes[self.xwayland_display] = screen_size(self.xwayland_display)
        return sizes

    def picture_box(self, library):
        # Weston draws its own panel and pointer: only the triangles are
        # looked for.
        return None

    def watch(self, watch):
        def evidence():
            return "%s; its log ends: %s; its output ends: %s" % (
                status_text(self.process), tail(self.log_path, 1500),
                tail(self.output_path, 1500))

        watch_x_server(watch, self.xserver)
        watch.add("weston", self.process.pid, evidence)
        if self.xwayland_pid is not None:
            watch.add("Xwayland (pid %d) on %s" % (self.xwayland_pid, self.xwayland_display),
                      self.xwayland_pid, lambda: "weston's log ends: %s; weston's (and "
                      "Xwayland's) output ends: %s" % (tail(self.log_path, 1500),
                                                       tail(self.output_path, 1500)))

    def log_text(self):
        return tail(self.log_path)


# The row's desktop name, up to its first "-" (or whole: kwin-x11, where
# kwin alone is KWin on Wayland, kwin.py), to its class.
X_DESKTOPS = {"bare": Bare, "openbox": Openbox, "xfwm4": Xfwm4, "weston": Weston,
              "kwin-x11": KWinX11}
