"""What a desktop session gives every program started in it, given to each
run of the show: a session bus of its own, and the session's variables
that SDL acts on. And the other way round: what the developer's own session
puts in the environment, kept from the harness's own servers and tools.

SDL2 opens the session bus as it starts (to inhibit the screensaver, to
look for an input method). With no bus in its environment and an X
display, libdbus starts one for that display when dbus-x11 is installed
(`dbus-launch --autolaunch`), and that bus outlives the show. A desktop
always gives its programs a bus, at $XDG_RUNTIME_DIR/bus and in
DBUS_SESSION_BUS_ADDRESS, so every run is given one there.
"""

import os
import shutil
import subprocess
from pathlib import Path

from harness.machine import start_in_own_session, stop_group, wait_until

# The developer's session, as far as it reaches a program: which display,
# which bus, which sound server, which runtime folder. None of it may reach
# what the harness starts: each run has its own of every one.
DEVELOPERS_SESSION = (
    "DISPLAY", "WAYLAND_DISPLAY", "XAUTHORITY", "DBUS_SESSION_BUS_ADDRESS",
    "DBUS_STARTER_ADDRESS", "DBUS_STARTER_BUS_TYPE", "PULSE_SERVER", "PULSE_SINK",
    "PULSE_SOURCE", "PULSE_COOKIE", "PULSE_RUNTIME_PATH", "PIPEWIRE_REMOTE",
    "PIPEWIRE_RUNTIME_DIR", "XDG_RUNTIME_DIR", "XDG_SESSION_TYPE", "XDG_SESSION_ID",
    "XDG_SESSION_CLASS", "XDG_SESSION_DESKTOP", "XDG_CURRENT_DESKTOP", "XDG_SEAT",
    "XDG_VTNR", "DESKTOP_SESSION", "SESSION_MANAGER", "XMODIFIERS", "SDL_IM_MODULE",
    "GTK_IM_MODULE", "QT_IM_MODULE", "AUDIODEV", "SDL_AUDIODRIVER", "SDL_VIDEODRIVER")

# Generous, for a busy machine: it catches a bus that never comes up.
BUS_DEADLINE_S = 60.0


def without_developers_session(env=None):
    """`env` (the harness's own environment by default) with nothing of the
    developer's session in it."""
    return {name: value for name, value in (os.environ if env is None else env).items()
            if name not in DEVELOPERS_SESSION}


def leave_developers_session():
    """Takes the developer's session out of this process's own environment,
    so that nothing it starts finds it, whether or not it is given an
    environment of its own: `xfwm4 --version`, asked only its version, found
    the developer's display and session bus, and GTK had that bus start its
    accessibility bus (at-spi-bus-launcher), which ran on in the developer's
    session after the tests."""
    for name in DEVELOPERS_SESSION:
        os.environ.pop(name, None)


def session_variables(runtime_dir, kind):
    """What a desktop session sets for every program in it that SDL reads:
    its bus, its kind (x11, wayland, or tty for a console) and a UTF-8
    locale (the input method SDL2 opens follows it)."""
    return {"DBUS_SESSION_BUS_ADDRESS": "unix:path=%s" % (Path(runtime_dir) / "bus"),
            "XDG_SESSION_TYPE": kind, "LANG": "C.UTF-8"}


def session_kind(env):
    """x11, wayland or tty: what a session with this display would be."""
    return "wayland" if "WAYLAND_DISPLAY" in env else "x11" if "DISPLAY" in env else "tty"


def bus_daemon():
    """Where the system's dbus-daemon is, whatever the caller's PATH (libdbus
    finds the one it autolaunches so too); None when there is none."""
    return shutil.which("dbus-daemon", path="/usr/bin:/bin")


class SessionBus:
    """A private `dbus-daemon --session` listening at RUNTIME_DIR/bus, where
    a desktop's user bus listens, started with `env` through
    `start_process` (start_in_own_session, or a wrapper that also keeps
    track of what it starts). Whatever it starts for its clients inherits
    `env`: a marker there finds anything left running."""

    def __init__(self, runtime_dir, env, start_process=start_in_own_session, **options):
        self.socket = Path(runtime_dir) / "bus"
        self.env = env
        self.start_process = start_process
        self.options = options
        self.process = None

    @property
    def address(self):
        return "unix:path=%s" % self.socket

    def start(self, log=subprocess.DEVNULL):
        daemon = bus_daemon()
        if daemon is None:
            raise RuntimeError("dbus-daemon not found (tools/setup tests installs it)")
        self.process = self.start_process(
            [daemon, "--session", "--nofork", "--nopidfile",
             "--address=%s" % self.address], env=self.env, stdin=subprocess.DEVNULL,
            stdout=log, stderr=log, **self.options)
        wait_until(self.socket.exists, "the session bus at %s" % self.socket, BUS_DEADLINE_S,
                   [("dbus-daemon", self.process)])
        return self

    def stop(self):
        """Stops the bus and whatever it started that is still in its
        process group."""
        stop_group(self.process)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exception):
        self.stop()
