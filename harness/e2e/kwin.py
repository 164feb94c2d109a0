"""KDE Plasma's compositor, KWin, headless on Wayland (kwin_wayland
--virtual) with its Xwayland, on a 1920x1080 virtual output: the show on
Wayland itself (kwin-wayland, the SDL2-based build) or through Xwayland
(kwin-xwayland, both builds).

It runs as wayland.py's compositors run (an ordinary user, a runtime
folder of its own), beside a private session bus, which it needs for its
own interfaces. Screenshots and the native row's key go through KWin's own
ways in, by kwin_remote.py: D-Bus org.kde.KWin.ScreenShot2 and the Wayland
fake input org_kde_kwin_fake_input, which KWin grants only to what a
session trusts: here through KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1 and
KWIN_WAYLAND_NO_PERMISSION_CHECKS=1 in its environment. X clients on its
Xwayland get their key from xdotool there, as on the other Xwaylands (its
root cannot be read: it is rootless).
"""

import shutil
from pathlib import Path

from harness.e2e.desktop import DESKTOP_HEIGHT, DESKTOP_WIDTH, pid_of_child, wait_for
from harness.e2e.wayland import Compositor, hand_over, read_ppm

KWIN = "/usr/bin/kwin_wayland"
# The Linux input keycode of the space bar.
KEY_SPACE = 57

# Where each build's picture belongs on KWin's 1920x1080 output, as (x, y,
# w, h), as on the other compositors (wayland.PICTURE): the SDL2-based
# build's scaled to the full height, 4:3; the classic build's emulated
# 640x480 mode stretched over the whole output, as sway and mutter size a
# window that asks for it. KWin does not (KWIN_FAULTS). Its keys are the
# rows.
PICTURE = {("kwin-wayland", "compat"): (240, 0, 1440, 1080),
           ("kwin-xwayland", "classic"): (0, 0, 1920, 1080),
           ("kwin-xwayland", "compat"): (240, 0, 1440, 1080)}
# The desktop's own faults a row shows, by row key: its picture is never
# where it belongs, and the row fails once it is (the fault mended in
# KWin, or avoided by the library).
KWIN_FAULTS = {
    ("kwin-xwayland", "classic"):
        "KWin's fault: on KWin's Xwayland the classic build's 640x480 fullscreen window "
        "(a mode Xwayland only emulates) stays 640x480 at the output's top left and shows "
        "a magnified top-left corner of the picture (about 213x213 of it), while the same "
        "Xwayland and library on sway and mutter stretch the whole picture over the "
        "output; mutter sizes such a window by Xwayland's _XWAYLAND_RANDR_EMU_MONITOR_RECTS, "
        "which KWin 5.27 does not read. The show cannot avoid it: classic SDL's own "
        "SDL_VIDEO_X11_XRANDR=0 SDL_VIDEO_X11_VIDMODE=0 would, but set by the show they "
        "would take the real mode change away from every X desktop that has one"}


class KWin(Compositor):
    """kwin_wayland with a virtual output and Xwayland started at once."""

    name = "kwin"
    SOCKET = "wayland-show"

    def __init__(self, desktop, folder, runtime_dir):
        super().__init__(desktop, folder, runtime_dir)
        binary = self.runnable_kwin()
        hand_over(folder, self.uid, self.gid)
        self.bus = runtime_dir / "bus"
        self.env = dict(self.base_env(), DBUS_SESSION_BUS_ADDRESS="unix:path=%s" % self.bus)
        try:
            bus = self.spawn("dbus-daemon", ["dbus-daemon", "--session", "--nofork",
                                             "--address=unix:path=%s" % self.bus], self.env)
            wait_for(self.bus.exists, "the session bus", bus)
            process = self.spawn("kwin", [
                binary, "--virtual", "--xwayland", "--width", str(DESKTOP_WIDTH),
                "--height", str(DESKTOP_HEIGHT), "--socket", self.SOCKET, "--no-lockscreen",
                "--no-global-shortcuts", "--no-kactivities"],
                dict(self.env, KWIN_SCREENSHOT_NO_PERMISSION_CHECKS="1",
                     KWIN_WAYLAND_NO_PERMISSION_CHECKS="1"))
            wait_for(lambda: self._announced(process), "kwin starting", process)
            self.wait_for_xwayland(process)
            # Its way in for screenshots and keys, there before the show, as
            # a session's input devices are.
            self.start_helper("kwin_remote.py", [str(runtime_dir / self.SOCKET)], self.env)
        except RuntimeError as error:
            self.fail(error)
        except BaseException:
            self.stop()
            raise

    def runnable_kwin(self):
        """kwin_wayland, or a plain copy of it where this user may not run
        it: Debian 12's carries the file capability cap_sys_resource, and a
        process that may not gain it (a container's bounding set) fails to
        exec it ("Operation not permitted"). The copy lacks only that."""
        try:
            self.run_tool([KWIN, "--version"])
            return KWIN
        except PermissionError:
            pass
        copy = self.folder / "kwin_wayland"
        shutil.copy(KWIN, copy)
        return str(copy)

    def _announced(self, process):
        """Its socket taken and its X display known: KWin 5 starts Xwayland
        at once, its display its first argument; KWin 6 takes the display's
        socket itself (its lock file holds KWin's pid) and starts Xwayland
        on the first X client, as the window manager's probe is."""
        if not (self.runtime_dir / self.SOCKET).exists():
            return False
        display = None
        pid = pid_of_child(process.pid, "Xwayland")
        if pid is not None:
            display = Path("/proc/%d/cmdline" % pid).read_bytes().split(b"\0")[1].decode()
        for lock in Path("/tmp").glob(".X*-lock"):
            try:
                if int(lock.read_text().strip()) == process.pid:
                    display = ":" + lock.name[2:-len("-lock")]
            except (OSError, ValueError):
                pass
        if display is None:
            return False
        self.wayland_display = self.SOCKET
        self.xwayland_display = display
        return True

    def picture_box(self, library):
        return PICTURE[(self.desktop, library)]

    def screenshot(self):
        """(width, height, rgb) of the workspace: its one output."""
        path = self.folder / "shot.ppm"
        self.ask("shot %s" % path)
        data = path.read_bytes()
        path.unlink()
        return read_ppm(data)

    def output_size(self):
        return self.screenshot()[:2]

    def type_key(self):
        if self.native:
            self.ask("key %d" % KEY_SPACE)
            return
        typed = self.x_tool(self.xwayland_display, "xdotool", "key", "space")
        if typed.returncode != 0:
            raise RuntimeError("xdotool on %s: status %d: %s" % (
                self.xwayland_display, typed.returncode, typed.stderr))
