"""A private Xvfb on a free display number: one way to start it, shared by
the recorder, the end-to-end tests and the benchmarks."""

import os
import subprocess


def start_xvfb(start_process=subprocess.Popen, width=640, height=480, depth=24,
               log=subprocess.DEVNULL):
    """Starts Xvfb through `start_process` (subprocess.Popen, or a wrapper
    that keeps track of what it starts) and returns (process, ":N") once the
    server accepts clients, or (process, None) when it exited before it had
    a display number."""
    read_end, write_end = os.pipe()
    try:
        server = start_process(
            ["Xvfb", "-displayfd", str(write_end), "-screen", "0", f"{width}x{height}x{depth}",
             "-nolisten", "tcp",
             # A black root, repainted when a window goes: a screen that is
             # not black shows a window's drawing, not a past one's.
             "-br",
             # Without it the server resets whenever its last client leaves,
             # and turns away whoever connects meanwhile. The classic SDL
             # build connects, leaves and connects again as it starts; on a
             # desktop other clients keep the server up.
             "-noreset"],
            pass_fds=(write_end,), stdin=subprocess.DEVNULL, stdout=log, stderr=log)
    finally:
        os.close(write_end)
    number = b""
    with os.fdopen(read_end, "rb") as reader:
        # The server writes its number once it accepts clients, and keeps the
        # pipe open: read up to the newline only.
        while not number.endswith(b"\n"):
            byte = reader.read(1)
            if not byte:
                return server, None
            number += byte
    return server, ":" + number.decode().strip()


def stop_xvfb(server, grace_s=10):
    """Ends a server from start_xvfb and waits for it: politely, then not."""
    if server.poll() is None:
        server.terminate()
        try:
            server.wait(grace_s)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()
