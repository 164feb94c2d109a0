#!/usr/bin/env python3
"""Starts and stops the real show over and over, classic and compat SDL in
turn, each time with a key at a random moment in its first 3 seconds.

Every run must end with status 0 within 2 s of the key, print nothing, take
its windows with it and leave no process behind. The moments come from a
seeded generator; the seed is printed, and --seed replays a soak.

A key pressed before the show's window exists reaches no one, so a moment
that falls before the first frame waits for it. The key is sent again every
second until the show is gone (a lost press would show as a late exit),
and the time is taken from the first.

  soak.py [--show PATH] [--runs N] [--seed N]
"""

import argparse
import random
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

from run_cases import COMPAT_DIR, REPO, command_line, processes_with  # noqa: E402
from xdisplay import XClient, XServer  # noqa: E402

KEY_WINDOW = 3.0
EXIT_WITHIN = 2.0
START_DEADLINE = 30.0
KEY_REPEAT = 1.0


def soak_once(number, library, moment, show, xserver, client):
    """One run; returns a list of problems and a line describing it."""
    problems = []
    folder = Path(tempfile.mkdtemp(prefix="show-soak-%d-" % number))
    run_dir = folder / "run"
    run_dir.mkdir(mode=0o700)
    env = {"PATH": "/usr/bin:/bin", "HOME": str(folder), "XDG_RUNTIME_DIR": str(run_dir),
           "DISPLAY": xserver.display, "SDL_AUDIODRIVER": "dummy",
           "SHOW_E2E_CASE": folder.name}
    if library == "compat":
        env["LD_LIBRARY_PATH"] = COMPAT_DIR
    key_env = {"PATH": "/usr/bin:/bin", "DISPLAY": xserver.display}
    started = time.monotonic()
    with open(folder / "stdout", "wb") as out, open(folder / "stderr", "wb") as err:
        process = subprocess.Popen([str(show)], env=env, stdin=subprocess.DEVNULL,
                                   stdout=out, stderr=err, start_new_session=True)
    first_frame = None
    first_key = None
    presses = 0
    status = None
    try:
        while time.monotonic() - started < START_DEADLINE and process.poll() is None:
            if client.viewable_windows() and client.anything_drawn():
                first_frame = time.monotonic() - started
                break
            time.sleep(0.01)
        if first_frame is None:
            problems.append("drew nothing (status %s)" % process.poll())
        else:
            delay = started + moment - time.monotonic()
            if delay > 0:
                time.sleep(delay)
            first_key = time.monotonic()
            # Repeated until the show is gone; the limit only stops a hang.
            while time.monotonic() - first_key < 4 * EXIT_WITHIN:
                if process.poll() is None:
                    subprocess.run(["xdotool", "key", "space"], env=key_env, timeout=30,
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                    presses += 1
                try:
                    status = process.wait(KEY_REPEAT)
                    break
                except subprocess.TimeoutExpired:
                    pass
        if status is None:
            try:
                status = process.wait(START_DEADLINE)
            except subprocess.TimeoutExpired:
                problems.append("still running; killed")
                process.send_signal(signal.SIGKILL)
                status = process.wait()
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    ended = time.monotonic()
    if status != 0:
        problems.append("exit status %s" % status)
    if first_key is not None and ended - first_key > EXIT_WITHIN:
        problems.append("ended %.2f s after the first key, later than %.0f s"
                        % (ended - first_key, EXIT_WITHIN))
    for which in ("stdout", "stderr"):
        text = (folder / which).read_bytes()
        if text:
            problems.append("%s: %r" % (which, text[:2000]))
    for pid in processes_with(folder.name):
        problems.append("left process %d behind (%s)" % (pid, command_line(pid)))
        subprocess.run(["kill", "-9", str(pid)])
    # The X server drops a client's windows once it sees the client gone.
    limit = time.monotonic() + 10
    while client.viewable_windows() and time.monotonic() < limit:
        time.sleep(0.05)
    if client.viewable_windows():
        problems.append("windows left on the screen")
    line = ("run %2d %-7s key at %.2f s (first frame %s), %d press%s, ended %s after it, "
            "status %s" % (number, library, moment,
                           "%.2f s" % first_frame if first_frame is not None else "never",
                           presses, "" if presses == 1 else "es",
                           "%.2f s" % (ended - first_key) if first_key is not None else "-",
                           status))
    if problems:
        line += "\n  kept in %s" % folder
    else:
        shutil.rmtree(folder, ignore_errors=True)
    return problems, line


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--show", type=Path, default=REPO / "build" / "show")
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--seed", type=int, default=None)
    args = parser.parse_args(argv)
    if not args.show.is_file():
        print("no executable at %s" % args.show, file=sys.stderr)
        return 2
    seed = args.seed if args.seed is not None else random.SystemRandom().randrange(2**32)
    print("seed %d (replay with --seed %d)" % (seed, seed), flush=True)
    generator = random.Random(seed)
    passed = failed = 0
    with XServer() as xserver, XClient(xserver.display) as client:
        for number in range(args.runs):
            library = "classic" if number % 2 == 0 else "compat"
            moment = generator.uniform(0, KEY_WINDOW)
            problems, line = soak_once(number, library, moment, args.show.resolve(), xserver,
                                       client)
            print(("FAIL " if problems else "PASS ") + line, flush=True)
            for problem in problems:
                print("  problem: " + problem)
            if problems:
                failed += 1
            else:
                passed += 1
    print("%d passed, %d failed" % (passed, failed))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
