#!/usr/bin/env python3
"""The arm64 package in a fresh arm64 Debian root run through qemu-user; run
it through `tools/arm64 test`, which makes the package first.

In the root: the package installed with apt-get (which brings SDL 1.2, Mesa
and OpenGL for arm64), then the show run from it twice on a private Xvfb of
the host's, shared into the root:
  - through SDL's disk writer, to the end of the tune: the file must hold the
    tune to the bit (the digest every other check holds it to);
  - with no sound device, ended by a key once its picture is on the screen:
    status 0, before the tune's end.
Then the package is purged with what it brought, and dpkg must not know it.
Everything runs emulated, so it is slow; the deadlines are generous.
"""

import argparse
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from harness.judge.sound import tune_file_fault
from harness.machine import (DebianRoot, Failure, Stopped, create_roots, say, stop_group,
                             stop_on_signals, tail, wait_until)
from harness.show_numbers import TUNE_BYTES, TUNE_SHA256
from harness.xdisplay import XServer, screenshot
from package_test import TUNE_S, purge, user_environment

ARCH = "arm64"
# Emulated, the show starts and ends in seconds on a quiet machine; ten
# minutes leaves room for a busy one.
SHOW_DEADLINE_S = 600
KEY_EVERY_S = 2


def picture_drawn(display):
    """True once anything but black is on the screen: the show has drawn."""
    try:
        return any(screenshot(display))
    except (subprocess.SubprocessError, RuntimeError):
        return False


def run_until_key(debian, display):
    """Starts the show, presses a key every few seconds once its picture is
    on the screen, and returns how long after that the show ended."""
    label = debian.label
    with open(debian.log, "ab") as out:
        show = debian.start(*user_environment(display), "show", out=out)
    try:
        wait_until(lambda: picture_drawn(display), f"{label} the show's picture on the screen",
                   SHOW_DEADLINE_S, [("the show", show)], Failure, every_s=0.5)
        drawn = time.monotonic()
        say(f"{label} the picture is on the screen; pressing space every {KEY_EVERY_S} s")

        def ended_on_key():
            subprocess.run(["xdotool", "key", "space"], env={**os.environ, "DISPLAY": display},
                           stdin=subprocess.DEVNULL, capture_output=True)
            try:
                return show.wait(KEY_EVERY_S) is not None
            except subprocess.TimeoutExpired:
                return False

        wait_until(ended_on_key, f"{label} the show to end on a key", SHOW_DEADLINE_S,
                   error=Failure, every_s=0)
        if show.returncode != 0:
            raise Failure(f"{label} the show ended on the key with status {show.returncode}")
        return time.monotonic() - drawn
    finally:
        stop_group(show, grace_s=30)


def debian_root(release, work):
    return DebianRoot(work / release, work / f"{release}.log", f"[{release} {ARCH}]")


def try_root(release, deb, work, display):
    debian = debian_root(release, work)
    root, label = debian.folder, debian.label

    def in_root(what, *command, timeout_s=1800, progress=False):
        return debian.run(what, *command, timeout_s=timeout_s, progress=progress)

    say(f"{label} debootstrap (emulated: several minutes)")
    create_roots({release: debian}, 3600, arch=ARCH)
    say(f"{label} apt-get install ./{deb.name}")
    in_root("apt-get update", "apt-get", "update", "-q")
    shutil.copy(deb, root / "var" / "tmp" / deb.name)
    in_root("apt-get install", "sh", "-c", f"cd /var/tmp && apt-get install -y -q ./{deb.name}",
            progress=True)
    (root / "tmp" / "show-user").mkdir(mode=0o700)

    say(f"{label} show through the disk writer to the end of the tune")
    started = time.monotonic()
    in_root("show (disk)", *user_environment(display), "SDL_AUDIODRIVER=disk",
            "SDL_DISKAUDIOFILE=/var/tmp/tune.raw", "SDL_DISKAUDIODELAY=0", "show",
            timeout_s=SHOW_DEADLINE_S)
    # The file holds the tune to the bit (harness/judge/sound.py).
    fault, silent_frames = tune_file_fault(root / "var" / "tmp" / "tune.raw")
    if fault:
        raise Failure(f"{label} {fault}")
    say(f"{label} ended with status 0 after {time.monotonic() - started:.0f} s: {TUNE_BYTES} "
        f"bytes of tune with SHA-256 {TUNE_SHA256} after {silent_frames} silent frames")

    say(f"{label} show with no sound device, ended by a key")
    after = run_until_key(debian, display)
    if after >= TUNE_S:
        raise Failure(f"{label} the show ended {after:.0f} s after its picture came, not before "
                      "the tune's end")
    say(f"{label} ended with status 0, {after:.1f} s after its picture came")

    shutil.rmtree(root / "tmp" / "show-user")
    purge(debian, timeout_s=1800)
    say(f"{label} purged")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("deb", type=Path, help="the arm64 package")
    parser.add_argument("releases", nargs="*", default=["bookworm"], metavar="RELEASE",
                        help="Debian releases to try (default: %(default)s)")
    arguments = parser.parse_args()

    stop_on_signals()
    work = Path(tempfile.mkdtemp(prefix="show-arm64-", dir="/var/tmp"))
    failed = []
    try:
        with XServer() as server:
            for release in arguments.releases:
                started = time.monotonic()
                try:
                    try_root(release, arguments.deb.resolve(), work, server.display)
                    say(f"[{release} {ARCH}] passed in {time.monotonic() - started:.0f} s")
                except Failure as failure:
                    failed.append(release)
                    print(f"arm64: FAILED {failure}", file=sys.stderr, flush=True)
                    for line in tail(work / f"{release}.log"):
                        print(f"    {line}", file=sys.stderr)
    except Stopped as stopped:
        failed.append(str(stopped))
        print(f"arm64: FAILED {stopped}", file=sys.stderr, flush=True)
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        for release in arguments.releases:
            debian_root(release, work).remove()
        shutil.rmtree(work, ignore_errors=True)
    print(f"arm64: {len(arguments.releases) - len(failed)} passed, {len(failed)} failed",
          flush=True)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
