"""A private X server for each run, and the few X requests the runs make.

Xvfb picks a free display number itself (-displayfd), so runs in parallel
never collide. The client side talks to libX11 through ctypes: it grabs the
screen fast enough to time the panels, finds the show's windows and sends
them the window manager's close request, which no stock tool does without a
window manager running.
"""

import ctypes
import ctypes.util
import subprocess
import tempfile
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "tools"))
from xvfb import start_xvfb, stop_xvfb  # noqa: E402

SCREEN_WIDTH = 640
SCREEN_HEIGHT = 480
START_DEADLINE = 30.0


class XServer:
    """Xvfb on a free display, answering; stop() kills it and waits for it."""

    def __init__(self, depth=24, attempts=3):
        self.depth = depth
        self.process = None
        self.log = None
        failures = []
        for _ in range(attempts):
            failure = self._start()
            if failure is None:
                return
            failures.append(failure)
            self.stop()
        raise RuntimeError("no X server: " + " / ".join(failures))

    def _start(self):
        """Starts Xvfb; None once a client can connect, else why not."""
        self.log = tempfile.TemporaryFile()
        self.process, self.display = start_xvfb(width=SCREEN_WIDTH, height=SCREEN_HEIGHT, depth=self.depth,
                                                 log=self.log)
        if self.display is None:
            return "Xvfb exited before it had a display: " + self._log_text()
        # Only a server that answers is used.
        limit = time.monotonic() + START_DEADLINE
        while time.monotonic() < limit:
            if self.process.poll() is not None:
                return "Xvfb on %s exited: %s" % (self.display, self._log_text())
            if _answers(self.display):
                return None
            time.sleep(0.05)
        return "Xvfb on %s took no connection in %.0f s" % (self.display, START_DEADLINE)

    def _log_text(self):
        self.log.seek(0)
        return self.log.read().decode(errors="replace").strip()[-2000:]

    def stop(self):
        if self.process is not None:
            stop_xvfb(self.process)
        if self.log is not None:
            self.log.close()
            self.log = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()


def screenshot(display, deadline=30.0):
    """The whole screen as 640x480 RGB bytes, taken the way a person would:
    ImageMagick's import of the root window."""
    shot = subprocess.run(
        ["import", "-display", display, "-window", "root", "-depth", "8", "rgb:-"],
        stdin=subprocess.DEVNULL, capture_output=True, timeout=deadline, check=True)
    if len(shot.stdout) != SCREEN_WIDTH * SCREEN_HEIGHT * 3:
        raise RuntimeError("import gave %d bytes" % len(shot.stdout))
    return shot.stdout


def write_ppm(path, rgb):
    with open(path, "wb") as picture:
        picture.write(b"P6\n%d %d\n255\n" % (SCREEN_WIDTH, SCREEN_HEIGHT))
        picture.write(rgb)


# --- libX11 through ctypes -------------------------------------------------

_Window = ctypes.c_ulong
_Atom = ctypes.c_ulong
_IS_VIEWABLE = 2
_CLIENT_MESSAGE = 33
_Z_PIXMAP = 2
_ALL_PLANES = ctypes.c_ulong(~0 & 0xFFFFFFFFFFFFFFFF)


class _XWindowAttributes(ctypes.Structure):
    _fields_ = [("x", ctypes.c_int), ("y", ctypes.c_int),
                ("width", ctypes.c_int), ("height", ctypes.c_int),
                ("border_width", ctypes.c_int), ("depth", ctypes.c_int),
                ("visual", ctypes.c_void_p), ("root", _Window),
                ("class_", ctypes.c_int), ("bit_gravity", ctypes.c_int),
                ("win_gravity", ctypes.c_int), ("backing_store", ctypes.c_int),
                ("backing_planes", ctypes.c_ulong), ("backing_pixel", ctypes.c_ulong),
                ("save_under", ctypes.c_int), ("colormap", ctypes.c_ulong),
                ("map_installed", ctypes.c_int), ("map_state", ctypes.c_int),
                ("all_event_masks", ctypes.c_long), ("your_event_mask", ctypes.c_long),
                ("do_not_propagate_mask", ctypes.c_long),
                ("override_redirect", ctypes.c_int), ("screen", ctypes.c_void_p)]


class _XImage(ctypes.Structure):
    # Only the leading fields that are read.
    _fields_ = [("width", ctypes.c_int), ("height", ctypes.c_int),
                ("xoffset", ctypes.c_int), ("format", ctypes.c_int),
                ("data", ctypes.c_void_p), ("byte_order", ctypes.c_int),
                ("bitmap_unit", ctypes.c_int), ("bitmap_bit_order", ctypes.c_int),
                ("bitmap_pad", ctypes.c_int), ("depth", ctypes.c_int),
                ("bytes_per_line", ctypes.c_int), ("bits_per_pixel", ctypes.c_int),
                ("red_mask", ctypes.c_ulong), ("green_mask", ctypes.c_ulong),
                ("blue_mask", ctypes.c_ulong)]


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong),
                ("send_event", ctypes.c_int), ("display", ctypes.c_void_p),
                ("window", _Window), ("message_type", _Atom),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _XClientMessageEvent), ("pad", ctypes.c_long * 24)]


_ERROR_HANDLER = ctypes.CFUNCTYPE(ctypes.c_int, ctypes.c_void_p, ctypes.c_void_p)
# A window may vanish between listing it and asking about it; Xlib's default
# handler would end this process for that.
_ignore_errors = _ERROR_HANDLER(lambda display, error: 0)
_xlib = None
_xlib_lock = threading.Lock()


def _library():
    global _xlib
    with _xlib_lock:
        if _xlib is None:
            _xlib = _load_library()
    return _xlib


def _load_library():
    xlib = ctypes.CDLL(ctypes.util.find_library("X11") or "libX11.so.6")
    # Runs in parallel threads each hold a connection of their own.
    xlib.XInitThreads()
    xlib.XOpenDisplay.restype = ctypes.c_void_p
    xlib.XOpenDisplay.argtypes = [ctypes.c_char_p]
    xlib.XCloseDisplay.argtypes = [ctypes.c_void_p]
    xlib.XDefaultRootWindow.restype = _Window
    xlib.XDefaultRootWindow.argtypes = [ctypes.c_void_p]
    xlib.XQueryTree.argtypes = [ctypes.c_void_p, _Window, ctypes.POINTER(_Window),
                                ctypes.POINTER(_Window),
                                ctypes.POINTER(ctypes.POINTER(_Window)),
                                ctypes.POINTER(ctypes.c_uint)]
    xlib.XGetWindowAttributes.argtypes = [ctypes.c_void_p, _Window,
                                          ctypes.POINTER(_XWindowAttributes)]
    xlib.XInternAtom.restype = _Atom
    xlib.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    xlib.XGetWMProtocols.argtypes = [ctypes.c_void_p, _Window,
                                     ctypes.POINTER(ctypes.POINTER(_Atom)),
                                     ctypes.POINTER(ctypes.c_int)]
    xlib.XSendEvent.argtypes = [ctypes.c_void_p, _Window, ctypes.c_int, ctypes.c_long,
                                ctypes.POINTER(_XEvent)]
    xlib.XFlush.argtypes = [ctypes.c_void_p]
    xlib.XSync.argtypes = [ctypes.c_void_p, ctypes.c_int]
    xlib.XFree.argtypes = [ctypes.c_void_p]
    xlib.XGetImage.restype = ctypes.POINTER(_XImage)
    xlib.XGetImage.argtypes = [ctypes.c_void_p, _Window, ctypes.c_int, ctypes.c_int,
                               ctypes.c_uint, ctypes.c_uint, ctypes.c_ulong, ctypes.c_int]
    xlib.XDestroyImage.argtypes = [ctypes.POINTER(_XImage)]
    xlib.XSetErrorHandler.argtypes = [_ERROR_HANDLER]
    xlib.XSetErrorHandler.restype = ctypes.c_void_p
    xlib.XSetErrorHandler(_ignore_errors)
    return xlib


def _answers(display):
    xlib = _library()
    connection = xlib.XOpenDisplay(display.encode())
    if not connection:
        return False
    xlib.XCloseDisplay(connection)
    return True


def _shift(mask):
    return (mask & -mask).bit_length() - 1


class XClient:
    """One connection to an X server."""

    def __init__(self, display):
        self.xlib = _library()
        self.connection = self.xlib.XOpenDisplay(display.encode())
        if not self.connection:
            raise RuntimeError("cannot connect to X display " + display)
        self.root = self.xlib.XDefaultRootWindow(self.connection)

    def close(self):
        if self.connection:
            self.xlib.XCloseDisplay(self.connection)
            self.connection = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def _children(self, window):
        root, parent = _Window(), _Window()
        children = ctypes.POINTER(_Window)()
        count = ctypes.c_uint()
        if not self.xlib.XQueryTree(self.connection, window, ctypes.byref(root),
                                    ctypes.byref(parent), ctypes.byref(children),
                                    ctypes.byref(count)):
            return []
        found = [children[i] for i in range(count.value)]
        if children:
            self.xlib.XFree(children)
        return found

    def _all_windows(self):
        pending, found = [self.root], []
        while pending:
            children = self._children(pending.pop())
            found += children
            pending += children
        return found

    def top_level_windows(self):
        return self._children(self.root)

    def viewable_windows(self):
        """Top-level windows that are mapped and viewable."""
        viewable = []
        for window in self.top_level_windows():
            attributes = _XWindowAttributes()
            if (self.xlib.XGetWindowAttributes(self.connection, window, ctypes.byref(attributes))
                    and attributes.map_state == _IS_VIEWABLE):
                viewable.append(window)
        return viewable

    def request_close(self):
        """Sends WM_DELETE_WINDOW, as a window manager does when the user
        closes a window, to every window that takes it; returns how many."""
        protocols_atom = self.xlib.XInternAtom(self.connection, b"WM_PROTOCOLS", False)
        delete_atom = self.xlib.XInternAtom(self.connection, b"WM_DELETE_WINDOW", False)
        sent = 0
        for window in self._all_windows():
            atoms = ctypes.POINTER(_Atom)()
            count = ctypes.c_int()
            if not self.xlib.XGetWMProtocols(self.connection, window, ctypes.byref(atoms),
                                             ctypes.byref(count)):
                continue
            takes_delete = any(atoms[i] == delete_atom for i in range(count.value))
            self.xlib.XFree(atoms)
            if not takes_delete:
                continue
            event = _XEvent()
            event.xclient.type = _CLIENT_MESSAGE
            event.xclient.window = window
            event.xclient.message_type = protocols_atom
            event.xclient.format = 32
            event.xclient.data[0] = delete_atom
            event.xclient.data[1] = 0  # CurrentTime
            # An empty event mask sends it to the client that made the window.
            self.xlib.XSendEvent(self.connection, window, False, 0, ctypes.byref(event))
            sent += 1
        self.xlib.XSync(self.connection, False)
        return sent

    def grab(self, x, y, width, height):
        """A rectangle of the screen as RGB bytes, row by row."""
        image = self.xlib.XGetImage(self.connection, self.root, x, y, width, height,
                                    _ALL_PLANES, _Z_PIXMAP)
        if not image:
            raise RuntimeError("XGetImage failed")
        try:
            fields = image.contents
            if fields.bits_per_pixel != 32:
                raise RuntimeError("cannot read %d bits per pixel" % fields.bits_per_pixel)
            raw = ctypes.string_at(fields.data, fields.bytes_per_line * height)
            if fields.bytes_per_line != 4 * width:
                raise RuntimeError("unexpected padding in the screen image")
            rgb = bytearray(3 * width * height)
            for channel, mask in enumerate((fields.red_mask, fields.green_mask,
                                            fields.blue_mask)):
                if mask not in (0xFF, 0xFF00, 0xFF0000):
                    raise RuntimeError("cannot read a colour mask of %#x" % mask)
                byte = _shift(mask) // 8
                if fields.byte_order != 0:  # most significant byte first
                    byte = 3 - byte
                rgb[channel::3] = raw[byte::4]
            return bytes(rgb)
        finally:
            self.xlib.XDestroyImage(image)

    def column(self, x):
        """Pixel column x, top to bottom, as a list of (r, g, b)."""
        rgb = self.grab(x, 0, 1, SCREEN_HEIGHT)
        return [tuple(rgb[i:i + 3]) for i in range(0, len(rgb), 3)]

    def anything_drawn(self):
        """True once the screen holds a pixel that is not black."""
        return any(self.grab(0, 0, SCREEN_WIDTH, SCREEN_HEIGHT))
