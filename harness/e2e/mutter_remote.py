#!/usr/bin/python3
"""Screenshots and keys through mutter's own D-Bus interfaces, for a
headless mutter that has neither a screenshot tool nor a virtual keyboard
a client can bind.

  mutter_remote.py CONNECTOR

Run as the compositor's user, on its session bus, with GStreamer's
pipewiresrc on the path. It opens one remote-desktop session with a screen
cast of monitor CONNECTOR, prints "ready NODE" once the cast's PipeWire
stream is there, then reads commands, one a line, and answers each with
"ok ..." or "error ...":

  shot PATH       one frame of the cast, as a binary PPM at PATH
  key KEYSYM      the key pressed and released (KEYSYM in hex, e.g. 20)

Debian's Python (python3-dbus, python3-gi) rather than the harness's own:
this runs as another user, with the system's interpreter.
"""

import os
import re
import subprocess
import sys

import dbus
import dbus.mainloop.glib
from gi.repository import GLib

BUS_NAME_CAST = "org.gnome.Mutter.ScreenCast"
BUS_NAME_REMOTE = "org.gnome.Mutter.RemoteDesktop"
SHIFT_L = 0xffe1
# A frame may take a while on a busy machine; a hang is caught by the caller.
FRAME_TIMEOUT_S = 60


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


def one_frame(node, path):
    """The cast's next frame, written to `path` as a PPM; None, or why not."""
    raw = path + ".raw"
    # Caps printed with -v name the size the cast was negotiated at.
    launched = subprocess.run(
        ["gst-launch-1.0", "-v", "pipewiresrc", "path=%d" % node, "num-buffers=1",
         "always-copy=true", "!", "videoconvert", "!", "video/x-raw,format=RGB", "!",
         "filesink", "location=" + raw],
        capture_output=True, text=True, timeout=FRAME_TIMEOUT_S, stdin=subprocess.DEVNULL)
    if launched.returncode != 0:
        return "gst-launch-1.0 status %d: %s" % (launched.returncode,
                                                 (launched.stderr + launched.stdout)[-500:])
    sizes = [(re.search(r"width=\(int\)(\d+)", line), re.search(r"height=\(int\)(\d+)", line))
             for line in launched.stdout.splitlines() if "format=(string)RGB," in line
             or line.endswith("format=(string)RGB")]
    sizes = [(width.group(1), height.group(1)) for width, height in sizes if width and height]
    if not sizes:
        return "no RGB size in gst-launch-1.0's caps: %s" % launched.stdout[-500:]
    width, height = (int(value) for value in sizes[-1])
    with open(raw, "rb") as source:
        data = source.read()
    os.unlink(raw)
    if len(data) != width * height * 3:
        return "a frame of %d bytes, not %dx%dx3" % (len(data), width, height)
    with open(path, "wb") as out:
        out.write(b"P6\n%d %d\n255\n" % (width, height) + data)
    return None


def main():
    connector = sys.argv[1]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    remote = dbus.Interface(bus.get_object(BUS_NAME_REMOTE, "/org/gnome/Mutter/RemoteDesktop"),
                            BUS_NAME_REMOTE)
    session_path = remote.CreateSession()
    session_object = bus.get_object(BUS_NAME_REMOTE, session_path)
    session = dbus.Interface(session_object, BUS_NAME_REMOTE + ".Session")
    session_id = session_object.Get(BUS_NAME_REMOTE + ".Session", "SessionId",
                                    dbus_interface="org.freedesktop.DBus.Properties")
    cast = dbus.Interface(bus.get_object(BUS_NAME_CAST, "/org/gnome/Mutter/ScreenCast"),
                          BUS_NAME_CAST)
    cast_session_path = cast.CreateSession({"remote-desktop-session-id": session_id})
    cast_session = dbus.Interface(bus.get_object(BUS_NAME_CAST, cast_session_path),
                                  BUS_NAME_CAST + ".Session")
    # The pointer is left out of the picture: it is not the show's.
    stream_path = cast_session.RecordMonitor(connector, {"cursor-mode": dbus.UInt32(0)})
    stream = dbus.Interface(bus.get_object(BUS_NAME_CAST, stream_path),
                            BUS_NAME_CAST + ".Stream")
    loop = GLib.MainLoop()
    nodes = []

    def stream_added(node):
        nodes.append(int(node))
        loop.quit()

    stream.connect_to_signal("PipeWireStreamAdded", stream_added)
    session.Start()
    loop.run()
    # Mutter makes the session's keyboard on its first key, and clients
    # learn of it only then: that key is lost (seen with mutter 43: pressed
    # 9 ms after the keyboard was made, before any client had it). A shift
    # key, while no client of the run's is there, makes it beforehand.
    for state in (True, False):
        session.NotifyKeyboardKeysym(dbus.UInt32(SHIFT_L), state)
    # GStreamer scans its plugins on its first run under a new HOME, as
    # each run's is: done here, before the show, not in its first screenshot.
    subprocess.run(["gst-inspect-1.0", "pipewiresrc"], stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=FRAME_TIMEOUT_S)
    say("ready %d" % nodes[0])

    # Blocking calls need no running loop: the commands are served in turn.
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] == "shot":
            why = one_frame(nodes[0], words[1])
            say("ok shot" if why is None else "error " + why.replace("\n", " "))
        elif words[0] == "key":
            keysym = dbus.UInt32(int(words[1], 16))
            session.NotifyKeyboardKeysym(keysym, True)
            session.NotifyKeyboardKeysym(keysym, False)
            say("ok key")
        else:
            say("error unknown command %r" % words[0])
    session.Stop()


if __name__ == "__main__":
    main()
