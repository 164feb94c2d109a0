"""A private X server for each run, and the few X requests the runs make.

Xvfb picks a free display number itself (-displayfd), so runs in parallel
never collide. The client side uses python-xlib to find the show's windows
and to send them the window manager's close request, which no stock tool
does without a window manager running.
"""

import subprocess
import tempfile

import Xlib.display
import Xlib.error
from Xlib import X
from Xlib.protocol import event as xevent

from harness.judge.pictures import SCREEN_HEIGHT, SCREEN_WIDTH
from harness.machine import start_xvfb, stop_group, wait_until

START_DEADLINE = 30.0


class XServer:
    """Xvfb on a free display, answering, tried up to three times; stop()
    ends it and waits for it."""

    def __init__(self, depth=24, width=SCREEN_WIDTH, height=SCREEN_HEIGHT):
        self.process = self.log = None
        failures = []
        while len(failures) < 3:
            try:
                failure = self._start(width, height, depth)
            except BaseException:
                self.stop()  # the caller never gets hold of it to stop it
                raise
            if failure is None:
                return
            failures.append(failure)
            self.stop()
        raise RuntimeError("no X server: " + " / ".join(failures))

    def _start(self, width, height, depth):
        """Starts Xvfb; None once a client can connect, else why not."""
        self.log = tempfile.TemporaryFile()
        self.process, self.display = start_xvfb(width=width, height=height, depth=depth,
                                                 log=self.log)
        if self.display is None:
            return "Xvfb exited before it had a display: " + self.log_text()
        # Only a server that answers is used.
        try:
            wait_until(lambda: answers(self.display), "Xvfb on %s answering" % self.display,
                       START_DEADLINE, [("Xvfb", self.process)])
        except RuntimeError as error:
            return "%s: %s" % (error, self.log_text())
        return None

    def log_text(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace").strip()[-2000:]

    def stop(self):
        stop_group(self.process)
        if self.log is not None:
            self.log.close()
            self.log = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def screenshot(display, deadline=30.0, width=SCREEN_WIDTH, height=SCREEN_HEIGHT):
    """The whole screen as RGB bytes (640x480 unless told), taken the way a
    person would: ImageMagick's import of the root window."""
    shot = subprocess.run(
        ["import", "-display", display, "-window", "root", "-depth", "8", "rgb:-"],
        stdin=subprocess.DEVNULL, capture_output=True, timeout=deadline, check=True)
    if len(shot.stdout) != width * height * 3:
        raise RuntimeError("import gave %d bytes" % len(shot.stdout))
    return shot.stdout


def write_ppm(path, rgb, width=SCREEN_WIDTH, height=SCREEN_HEIGHT):
    with open(path, "wb") as picture:
        picture.write(b"P6\n%d %d\n255\n" % (width, height))
        picture.write(rgb)


def answers(display):
    """True when a client can connect to `display`."""
    try:
        Xlib.display.Display(display).close()
    except (Xlib.error.DisplayError, ConnectionError, OSError):
        return False
    return True


class XClient:
    """One connection to an X server."""

    def __init__(self, display):
        self.connection = Xlib.display.Display(display)
        self.root = self.connection.screen().root

    def close(self):
        if self.connection is not None:
            self.connection.close()
            self.connection = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _all_windows(self):
        pending, found = [self.root], []
        while pending:
            try:
                children = pending.pop().query_tree().children
            except Xlib.error.BadWindow:  # gone meanwhile
                continue
            found += children
            pending += children
        return found

    def pixel(self, x, y):
        """The colour at (x, y) of the screen, as the server holds it."""
        image = self.root.get_image(x, y, 1, 1, X.ZPixmap, 0xFFFFFFFF)
        return bytes(image.data[:3])

    def viewable_windows(self):
        """Top-level windows that are mapped and viewable."""
        viewable = []
        for window in self.root.query_tree().children:
            try:
                if window.get_attributes().map_state == X.IsViewable:
                    viewable.append(window)
            except Xlib.error.BadWindow:
                pass
        return viewable

    def request_close(self):
        """Sends WM_DELETE_WINDOW, as a window manager does when the user
        closes a window, to every window that takes it; returns how many."""
        protocols = self.connection.intern_atom("WM_PROTOCOLS")
        delete = self.connection.intern_atom("WM_DELETE_WINDOW")
        sent = 0
        for window in self._all_windows():
            try:
                if delete not in (window.get_wm_protocols() or []):
                    continue
                message = xevent.ClientMessage(window=window, client_type=protocols,
                                               data=(32, [delete, X.CurrentTime, 0, 0, 0]))
                # An empty event mask sends it to the client that made the window.
                window.send_event(message, event_mask=0)
                sent += 1
            except Xlib.error.BadWindow:
                pass
        self.connection.sync()
        return sent
