"""KDE Plasma's compositor, KWin, on Wayland with its Xwayland, on a
1920x1080 output: the show on Wayland itself (kwin-wayland, the SDL2-based
build) or through Xwayland (kwin-xwayland, both builds).

It runs as wayland.py's compositors run (an ordinary user, a runtime
folder of its own), beside a private session bus, which it needs for its
own interfaces. The native row's key goes through KWin's own way in, by
kwin_remote.py: the Wayland fake input org_kde_kwin_fake_input, which KWin
grants only to what a session trusts: here through
KWIN_WAYLAND_NO_PERMISSION_CHECKS=1 in its environment. X clients on its
Xwayland get their key from xdotool there, as on the other Xwaylands (its
root cannot be read: it is rootless).

Its output, and so its screenshots, by KWin's major version:
  5  headless (kwin_wayland --virtual); it composites with OpenGL there
     (EGL on Mesa's llvmpipe), and screenshots come through KWin's own
     D-Bus org.kde.KWin.ScreenShot2 (kwin_remote.py), granted by
     KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1
  6  a window on an Xvfb of the row's own (kwin_wayland --x11-display),
     its screenshots that Xvfb's root. Its virtual output composites with
     OpenGL only on a DRM render node (/dev/dri/renderD*), which a machine
     without a GPU lacks: then it paints with QPainter, and the screenshot
     effect that serves ScreenShot2 is not supported there (KWin says so:
     org.kde.kwin.Effects.isEffectSupported("screenshot") is false, and
     loadEffect fails), so it never offers ScreenShot2. Nested in an X
     server it paints with QPainter too, into its window there.

KWin needs its window decoration, Breeze, as every Plasma session has it
(tools/setup installs kwin-style-breeze). KWin 6 without one leaves
decorations to its clients, and SDL2 2.32 then draws its own (libdecor) and
never came back from opening the show's window: WAYLAND_DEBUG=1 showed the
window's own surface committed with no buffer and its frame callbacks never
done, for the 10 s until the show gave up. KWin 5.27 has its own Aurorae
decorations in kwin-common.
"""

import re
import shutil
from pathlib import Path

from harness.e2e.desktop import (DESKTOP_HEIGHT, DESKTOP_WIDTH, major_version, pid_of_child,
                                 wait_for, watch_x_server, x_tool)
from harness.e2e.wayland import Compositor, hand_over, read_ppm
from harness.xdisplay import XServer, screenshot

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
    """kwin_wayland with Xwayland started at once, on a virtual output
    (KWin 5) or in a window of an Xvfb of its own (KWin 6)."""

    name = "kwin"
    SOCKET = "wayland-show"

    def __init__(self, desktop, folder, runtime_dir):
        super().__init__(desktop, folder, runtime_dir)
        self.xserver = None  # the Xvfb KWin 6 draws its output on
        binary = self.runnable_kwin()
        hand_over(folder, self.uid, self.gid)
        self.bus = runtime_dir / "bus"
        self.env = dict(self.base_env(), DBUS_SESSION_BUS_ADDRESS="unix:path=%s" % self.bus)
        try:
            if (major_version(binary) or 5) >= 6:
                self.xserver = XServer(width=DESKTOP_WIDTH, height=DESKTOP_HEIGHT)
                output = ["--x11-display", self.xserver.display]
            else:
                output = ["--virtual"]
            bus = self.spawn("dbus-daemon", ["dbus-daemon", "--session", "--nofork",
                                             "--address=unix:path=%s" % self.bus], self.env)
            wait_for(self.bus.exists, "the session bus", bus)
            process = self.spawn("kwin", [binary] + output + [
                "--xwayland", "--width", str(DESKTOP_WIDTH),
                "--height", str(DESKTOP_HEIGHT), "--socket", self.SOCKET, "--no-lockscreen",
                "--no-global-shortcuts", "--no-kactivities"],
                dict(self.env, KWIN_SCREENSHOT_NO_PERMISSION_CHECKS="1",
                     KWIN_WAYLAND_NO_PERMISSION_CHECKS="1"))
            wait_for(lambda: self._announced(process), "kwin starting", process)
            if self.xserver is not None:
                wait_for(self._output_window, "kwin's output window on %s"
                         % self.xserver.display, process)
            self.wait_for_xwayland(process)
            # Its way in for screenshots and keys, there before the show, as
            # a session's input devices are.
            self.start_helper("kwin_remote.py", [str(runtime_dir / self.SOCKET)] + (
                ["keys-only"] if self.xserver is not None else []), self.env)
        except RuntimeError as error:
            self.fail(error)
        except BaseException:
            self.stop()
            raise

    def _output_window(self):
        """True once KWin's output is a window of the output's size on the
        Xvfb."""
        children = x_tool(self.xserver.display, "xwininfo", "-root", "-children").stdout
        return re.search(r"\)\s+%dx%d\+0\+0" % (DESKTOP_WIDTH, DESKTOP_HEIGHT),
                         children) is not None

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
        """Its socket taken and its X display known: KWin takes the
        display's socket itself (its lock file holds KWin's pid, 5.27 and 6
        alike); KWin 5 starts Xwayland at once, its display its first
        argument, KWin 6 on the first X client, as the window manager's
        probe is."""
        if not (self.runtime_dir / self.SOCKET).exists():
            return False
        display = None
        pid = pid_of_child(process.pid, "Xwayland")
        try:
            # Empty for a moment while the child execs: named Xwayland
            # already, its arguments not yet in place (4 starts in 20 beside
            # stress-ng --cpu 4, where reading the display failed the row).
            arguments = Path("/proc/%d/cmdline" % pid).read_bytes().split(b"\0") if pid else []
        except OSError:
            arguments = []
        if len(arguments) > 1 and arguments[1].startswith(b":"):
            display = arguments[1].decode()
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
        if self.xserver is not None:
            return DESKTOP_WIDTH, DESKTOP_HEIGHT, screenshot(
                self.xserver.display, width=DESKTOP_WIDTH, height=DESKTOP_HEIGHT)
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

    def watch(self, watch):
        if self.xserver is not None:
            watch_x_server(watch, self.xserver)
        super().watch(watch)

    def stop(self):
        super().stop()
        if self.xserver is not None:
            self.xserver.stop()
