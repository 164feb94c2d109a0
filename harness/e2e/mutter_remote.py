#!/usr/bin/python3
"""Screenshots and keys through mutter's own D-Bus interfaces, for a
headless mutter that has neither a screenshot tool nor a virtual keyboard
a client can bind.

  mutter_remote.py SCALE CONNECTOR [CONNECTOR...]

Run as the compositor's user, on its session bus. It first gives the
first monitor its scale through org.gnome.Mutter.DisplayConfig, as a person
does in the display settings (applying a configuration ends any running
screen cast, so this comes first). Then it opens one remote-desktop session
with a screen cast of each monitor CONNECTOR (RecordMonitor, in mutter 43 as
in 48), reads each cast with one GStreamer pipeline (pipewiresrc) for as
long as it lives, prints "ready NODE..." once every cast has said its size,
then reads commands, one a line, and answers each with "ok ..." or
"error ...":

  shot CONNECTOR PATH  the cast's first frame after the command, as a
                       binary PPM
  held CONNECTOR PATH  the newest frame the cast has given (its first, once
                       it comes, if none yet): mutter casts a monitor only
                       when it repaints it, so a still monitor brings no
                       frame after now, and the one it gave last is what
                       it shows
  fresh CONNECTOR PATH the first frame of a new cast of the monitor, made for
                       it and ended: what the monitor shows now, whatever the
                       running cast has brought (mutter 48's was seen never
                       to bring the repaint of a monitor a window had left)
  size CONNECTOR       "ok size WIDTH HEIGHT": the cast's size now
  key KEYSYM           the key pressed and released (KEYSYM in hex, e.g. 20)

One pipeline, not one per screenshot: a new reader costs a new process,
a new PipeWire link and mutter's first frame for it, each waiting its turn
for a core; beside stress-ng that came to 4-14 s a screenshot, while
mutter went on handing a running reader a frame every 1-3 s.

Debian's Python (python3-dbus, python3-gi, GStreamer's introspection data)
rather than the harness's own: this runs as another user, with the
system's interpreter.
"""

import sys

import dbus
import dbus.mainloop.glib
import gi

gi.require_version("Gst", "1.0")
from gi.repository import GLib, Gst  # noqa: E402

BUS_NAME_CAST = "org.gnome.Mutter.ScreenCast"
BUS_NAME_REMOTE = "org.gnome.Mutter.RemoteDesktop"
BUS_NAME_DISPLAY = "org.gnome.Mutter.DisplayConfig"
# ApplyMonitorsConfig's methods: verify, temporary, persistent.
TEMPORARY = 1
SHIFT_L = 0xffe1
# A frame may take a while on a busy machine; a hang is caught by the caller.
FRAME_TIMEOUT_S = 60


def say(line):
    sys.stdout.write(line + "\n")
    sys.stdout.flush()


class Cast:
    """One monitor's cast: the pipeline reading it, its sink, and the newest
    frame taken from the sink. The sink keeps only the newest frame, as
    mutter gave it: a frame is converted only when asked for, not every
    frame mutter paints."""

    def __init__(self, node):
        self.node = node
        self.pipeline = Gst.parse_launch(
            "pipewiresrc path=%d ! video/x-raw,format=BGRx ! "
            "appsink name=sink sync=false max-buffers=1 drop=true" % node)
        self.pipeline.set_state(Gst.State.PLAYING)
        self.sink = self.pipeline.get_by_name("sink")
        self.newest = None

    def pull(self, seconds):
        """The sink's frame, waiting up to `seconds` for one; kept as the
        newest."""
        sample = self.sink.emit("try-pull-sample", int(seconds * Gst.SECOND))
        if sample is not None:
            self.newest = sample
        return sample


def frame_size(caps):
    structure = caps.get_structure(0)
    return structure.get_value("width"), structure.get_value("height")


def write_frame(sample, path):
    """`sample` written to `path` as a PPM; None, or why not."""
    width, height = frame_size(sample.get_caps())
    buffer = sample.get_buffer()
    bgrx = buffer.extract_dup(0, buffer.get_size())
    if len(bgrx) != width * height * 4:
        return "a frame of %d bytes, not %dx%dx4" % (len(bgrx), width, height)
    rgb = bytearray(width * height * 3)
    for channel in range(3):
        rgb[channel::3] = bgrx[2 - channel::4]
    with open(path, "wb") as out:
        out.write(b"P6\n%d %d\n255\n" % (width, height) + rgb)
    return None


def next_frame(cast, path):
    """The first frame after now, written to `path`; None, or why not."""
    cast.pull(0)  # the one held since, painted before now
    sample = cast.pull(FRAME_TIMEOUT_S)
    if sample is None:
        return "no frame within %d s" % FRAME_TIMEOUT_S
    return write_frame(sample, path)


def held_frame(cast, path):
    """The newest frame the cast has given, written to `path`; None, or why
    not."""
    if cast.pull(0) is None and cast.newest is None and cast.pull(FRAME_TIMEOUT_S) is None:
        return "no frame within %d s" % FRAME_TIMEOUT_S
    return write_frame(cast.newest, path)


def cast_size(sink):
    """The size the cast is negotiated at, once it is; else None."""
    caps = sink.get_static_pad("sink").get_current_caps()
    return frame_size(caps) if caps is not None else None


def wait_for_size(pipeline, sink):
    """None once mutter has said the cast's size (its first frame is on the
    way); else why not."""
    bus = pipeline.get_bus()
    for _ in range(FRAME_TIMEOUT_S * 10):
        if cast_size(sink) is not None:
            return None
        failure = bus.timed_pop_filtered(100 * Gst.MSECOND, Gst.MessageType.ERROR)
        if failure is not None:
            return "the cast's pipeline: %s" % failure.parse_error()[0].message
    return "the cast said no size within %d s" % FRAME_TIMEOUT_S


def set_scale(bus, connector, scale):
    """The monitor on `connector` alone at (0, 0), in its current mode, at
    `scale`; None once mutter has taken it, or why not."""
    config = dbus.Interface(bus.get_object(BUS_NAME_DISPLAY, "/org/gnome/Mutter/DisplayConfig"),
                            BUS_NAME_DISPLAY)
    serial, monitors, logical, _ = config.GetCurrentState()
    for (name, _, _, _), modes, _ in monitors:
        if name != connector:
            continue
        mode = next((mode for mode in modes if mode[6].get("is-current")), None)
        if mode is None:
            return "%s has no current mode" % connector
        if scale not in [float(supported) for supported in mode[5]]:
            return "%s's mode %s takes scales %s, not %s" % (connector, mode[0],
                                                             list(mode[5]), scale)
        config.ApplyMonitorsConfig(
            serial, dbus.UInt32(TEMPORARY),
            [(dbus.Int32(0), dbus.Int32(0), dbus.Double(scale), dbus.UInt32(0), True,
              [(connector, mode[0], dbus.Dictionary({}, signature="sv"))])],
            dbus.Dictionary({}, signature="sv"))
        _, _, logical, _ = config.GetCurrentState()
        if float(logical[0][2]) != scale:
            return "mutter kept scale %s" % float(logical[0][2])
        return None
    return "no monitor on %s" % connector


def fresh_frame(bus, connector, path):
    """The first frame of a cast of `connector` in a screen-cast session of
    its own, written to `path`, the session then ended; None, or why not."""
    screen_cast = dbus.Interface(bus.get_object(BUS_NAME_CAST, "/org/gnome/Mutter/ScreenCast"),
                                 BUS_NAME_CAST)
    session = dbus.Interface(bus.get_object(BUS_NAME_CAST, screen_cast.CreateSession({})),
                             BUS_NAME_CAST + ".Session")
    stream_path = session.RecordMonitor(connector, {"cursor-mode": dbus.UInt32(0)})
    stream = dbus.Interface(bus.get_object(BUS_NAME_CAST, stream_path), BUS_NAME_CAST + ".Stream")
    loop = GLib.MainLoop()
    nodes = []

    def added(node):
        nodes.append(int(node))
        loop.quit()

    def timed_out():
        loop.quit()
        return False

    # The handler and the timer both end with this wait, so that neither
    # can end a later one.
    match = stream.connect_to_signal("PipeWireStreamAdded", added)
    session.Start()
    timer = GLib.timeout_add_seconds(FRAME_TIMEOUT_S, timed_out)
    loop.run()
    match.remove()
    if nodes:
        GLib.source_remove(timer)
    try:
        if not nodes:
            return "a new cast of %s had no stream within %d s" % (connector, FRAME_TIMEOUT_S)
        cast = Cast(nodes[0])
        try:
            sample = cast.pull(FRAME_TIMEOUT_S)
            if sample is None:
                return "a new cast of %s gave no frame within %d s" % (connector, FRAME_TIMEOUT_S)
            return write_frame(sample, path)
        finally:
            cast.pipeline.set_state(Gst.State.NULL)
    finally:
        session.Stop()


def main():
    scale = float(sys.argv[1])
    connectors = sys.argv[2:]
    dbus.mainloop.glib.DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    if scale != 1:
        why = set_scale(bus, connectors[0], scale)
        if why is not None:
            say("error " + why)
            return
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
    loop = GLib.MainLoop()
    nodes = {}

    def stream_added(connector, node):
        nodes[connector] = int(node)
        if len(nodes) == len(connectors):
            loop.quit()

    for connector in connectors:
        # The pointer is left out of the picture: it is not the show's.
        stream_path = cast_session.RecordMonitor(connector, {"cursor-mode": dbus.UInt32(0)})
        stream = dbus.Interface(bus.get_object(BUS_NAME_CAST, stream_path),
                                BUS_NAME_CAST + ".Stream")
        stream.connect_to_signal("PipeWireStreamAdded",
                                 lambda node, connector=connector: stream_added(connector, node))
    session.Start()
    loop.run()
    # Mutter makes the session's keyboard on its first key, and clients
    # learn of it only then: that key is lost (seen with mutter 43: pressed
    # 9 ms after the keyboard was made, before any client had it). A shift
    # key, while no client of the run's is there, makes it beforehand.
    for state in (True, False):
        session.NotifyKeyboardKeysym(dbus.UInt32(SHIFT_L), state)
    Gst.init(None)
    casts = {connector: Cast(nodes[connector]) for connector in connectors}
    why = next((why for why in (wait_for_size(cast.pipeline, cast.sink)
                                for cast in casts.values()) if why is not None), None)
    say("ready " + " ".join(str(nodes[connector]) for connector in connectors)
        if why is None else "error " + why)

    # Blocking calls need no running loop: the commands are served in turn.
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        if words[0] in ("shot", "held", "size") and (len(words) < 2 or words[1] not in casts):
            say("error %s of no monitor cast: %r" % (words[0], line.strip()))
        elif words[0] in ("shot", "held"):
            why = (next_frame if words[0] == "shot" else held_frame)(casts[words[1]], words[2])
            say("ok " + words[0] if why is None else "error " + why.replace("\n", " "))
        elif words[0] == "fresh" and len(words) == 3:
            why = fresh_frame(bus, words[1], words[2])
            say("ok fresh" if why is None else "error " + why.replace("\n", " "))
        elif words[0] == "size":
            say("ok size %d %d" % cast_size(casts[words[1]].sink))
        elif words[0] == "key":
            keysym = dbus.UInt32(int(words[1], 16))
            session.NotifyKeyboardKeysym(keysym, True)
            session.NotifyKeyboardKeysym(keysym, False)
            say("ok key")
        else:
            say("error unknown command %r" % words[0])
    for cast in casts.values():
        cast.pipeline.set_state(Gst.State.NULL)
    session.Stop()


if __name__ == "__main__":
    main()
