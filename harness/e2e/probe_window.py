#!/usr/bin/env python3
"""Maps a small window on an X display and waits until a window manager has
taken it in charge, as it will take the show's: mapped, reparented into a
frame and given _NET_FRAME_EXTENTS. Then destroys it and waits until the
manager has let it go (it is gone from _NET_CLIENT_LIST).

A manager that has only announced itself (_NET_SUPPORTING_WM_CHECK) may
still be starting: a window mapped then can wait for it. One that has
framed a window of ours handles the next.

  probe_window.py DISPLAY DEADLINE_S

Exits 0 once all that happened, 1 (saying what was missing) when the
deadline passed first. Run in a process of its own: python-xlib registers
extension events process-wide, which spoils the runner's next connections.
"""

import select
import sys
import time

import Xlib.display
import Xlib.error
from Xlib import X


def property_values(connection, window, name):
    reply = window.get_full_property(connection.intern_atom(name), X.AnyPropertyType)
    return list(reply.value) if reply is not None else None


def wait_for(connection, condition, limit):
    """Handles events until condition() holds; False if `limit` passed."""
    while True:
        while connection.pending_events():
            connection.next_event()
        if condition():
            return True
        left = limit - time.monotonic()
        if left <= 0:
            return False
        select.select([connection.fileno()], [], [], min(left, 0.05))


def main(display_name, deadline_s):
    limit = time.monotonic() + deadline_s
    connection = Xlib.display.Display(display_name)
    root = connection.screen().root
    window = root.create_window(0, 0, 64, 64, 0, X.CopyFromParent,
                                event_mask=X.StructureNotifyMask | X.PropertyChangeMask)
    window.set_wm_name("show-e2e-probe")
    window.map()
    connection.flush()
    seen = {"mapped": False, "reparented": False, "given _NET_FRAME_EXTENTS": False}

    def managed():
        attributes = window.get_attributes()
        seen["mapped"] = attributes.map_state == X.IsViewable
        seen["reparented"] = window.query_tree().parent != root
        seen["given _NET_FRAME_EXTENTS"] = property_values(
            connection, window, "_NET_FRAME_EXTENTS") is not None
        return all(seen.values())

    if not wait_for(connection, managed, limit):
        missing = [what for what, happened in seen.items() if not happened]
        print("the probe window was not %s within %.0f s" % (" nor ".join(missing), deadline_s))
        return 1
    window.destroy()
    connection.sync()

    def let_go():
        clients = property_values(connection, root, "_NET_CLIENT_LIST") or []
        return window.id not in clients

    if not wait_for(connection, let_go, limit):
        print("the destroyed probe window stayed in _NET_CLIENT_LIST for %.0f s" % deadline_s)
        return 1
    connection.close()
    return 0


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1], float(sys.argv[2])))
    except (Xlib.error.DisplayError, Xlib.error.ConnectionClosedError) as error:
        print("the probe lost %s: %s" % (sys.argv[1], error))
        sys.exit(1)
