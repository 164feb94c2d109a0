#!/usr/bin/env python3
"""Starts and stops the real show over and over, on each SDL 1.2 build
here in turn, each time with one key press at a random moment of its first
3 seconds, by the show's own clock.

Every run must be handed the key, draw nothing after it, end with status 0
within a few seconds of it, print nothing, take its windows with it and
leave no process behind; a show still running then fails the soak, named
with its seed. The moments come from a seeded generator: the seed is fixed
and printed, and --seed gives another.

  python3 -m harness.e2e.soak [--show PATH] [--tracer PATH] [--runs N] [--seed N]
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

from harness.e2e.libraries import find_libraries
from harness.e2e.run import processes_with
from harness.e2e.run_cases import REPO
from harness import session
from harness.machine import command_line, marked_processes, wait_until
from harness.tracefile import Trace
from harness.xdisplay import XClient, XServer

KEY_WINDOW_MS = 3000
# Short beside the tune's own end, 20 s later; long for a busy machine.
EXIT_WITHIN = 5.0
START_DEADLINE = 60.0
DEFAULT_SEED = 20261216


def soak_once(number, library, moment_ms, show, tracer, xserver, client, run_dir):
    """One run, in the session whose runtime folder is `run_dir`; returns a
    list of problems and a line describing it."""
    problems = []
    folder = Path(tempfile.mkdtemp(prefix="show-soak-%d-" % number))
    trace_path = folder / "trace"
    env = {"PATH": "/usr/bin:/bin", "HOME": str(folder), "XDG_RUNTIME_DIR": str(run_dir),
           "DISPLAY": xserver.display, "SDL_AUDIODRIVER": "dummy",
           "SHOW_E2E_CASE": folder.name, "LD_PRELOAD": str(tracer),
           "SHOW_TRACE": str(trace_path),
           **session.session_variables(run_dir, "x11")}
    if library.folder:
        env["LD_LIBRARY_PATH"] = library.folder
    key_env = {"PATH": "/usr/bin:/bin", "DISPLAY": xserver.display}
    with open(folder / "stdout", "wb") as out, open(folder / "stderr", "wb") as err:
        process = subprocess.Popen([str(show)], env=env, stdin=subprocess.DEVNULL,
                                   stdout=out, stderr=err, start_new_session=True)
    pressed = None
    status = None
    try:
        # The key goes once the show's own clock has reached the moment: a
        # key pressed before its window exists would reach no one.
        def reached():
            latest = Trace.read(trace_path).latest_clock()
            return latest is not None and latest >= moment_ms
        try:
            wait_until(reached, "the moment", START_DEADLINE, [("the show", process)],
                       every_s=0.01)
            subprocess.run(["xdotool", "key", "space"], env=key_env, timeout=30,
                           stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            pressed = time.monotonic()
        except RuntimeError:
            problems.append("never drew %d ms of the show (status %s)"
                            % (moment_ms, process.poll()))
        try:
            status = process.wait(EXIT_WITHIN if pressed else START_DEADLINE)
        except subprocess.TimeoutExpired:
            problems.append("still running %.0f s after the key; killed" % EXIT_WITHIN)
            process.send_signal(signal.SIGKILL)
            process.wait()
    finally:
        if process.poll() is None:
            process.kill()
            process.wait()
    ended = time.monotonic()
    if status not in (0, None):
        problems.append("exit status %s" % status)
    trace = Trace.read(trace_path)
    keys = [event for event in trace.events if event.type == 2]
    if pressed is not None and not keys:
        problems.append("the show was never handed the key")
    elif keys and trace.frames and trace.frames[-1].line > keys[0].line:
        problems.append("drew a frame after it was handed the key")
    if trace.call_names()[-1:] != ["SDL_Quit"]:
        problems.append("the calls do not end in SDL_Quit: %s" % " ".join(trace.call_names()))
    for which in ("stdout", "stderr"):
        text = (folder / which).read_bytes()
        if text:
            problems.append("%s: %r" % (which, text[:2000]))
    for pid in processes_with(folder.name):
        problems.append("left process %d behind (%s)" % (pid, command_line(pid)))
        subprocess.run(["kill", "-9", str(pid)])
    # The X server drops a client's windows once it sees the client gone.
    try:
        wait_until(lambda: not client.viewable_windows(), "the windows gone", 10)
    except RuntimeError:
        problems.append("windows left on the screen")
    line = ("run %2d %-7s key at %4d ms of the show, ended %s after it, status %s"
            % (number, library.kind, moment_ms,
               "%.2f s" % (ended - pressed) if pressed is not None else "-", status))
    if problems:
        line += "\n  kept in %s" % folder
    else:
        shutil.rmtree(folder, ignore_errors=True)
    return problems, line


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--show", type=Path, default=REPO / "build" / "show")
    parser.add_argument("--tracer", type=Path,
                        default=REPO / "build" / "tests" / "trace" / "libshow_tracer.so")
    parser.add_argument("--runs", type=int, default=30)
    parser.add_argument("--seed", type=int, default=DEFAULT_SEED)
    args = parser.parse_args(argv)
    for path in (args.show, args.tracer):
        if not path.is_file():
            print("no file at %s" % path, file=sys.stderr)
            return 2
    libraries = list(find_libraries().values())
    if not libraries:
        print("no SDL 1.2 library here (libSDL-1.2.so.0)", file=sys.stderr)
        return 2
    print("seed %d (another: --seed N)" % args.seed, flush=True)
    generator = random.Random(args.seed)
    failed_runs = []
    # One desktop session for all the runs, as a person's: one display, one
    # session bus, one runtime folder.
    session_folder = Path(tempfile.mkdtemp(prefix="show-soak-session-"))
    run_dir = session_folder / "run"
    run_dir.mkdir(mode=0o700)
    marker = "SHOW_SOAK_SESSION=%s" % session_folder.name
    bus = session.SessionBus(run_dir, {"PATH": "/usr/bin:/bin", "HOME": str(session_folder),
                                       "XDG_RUNTIME_DIR": str(run_dir),
                                       marker.split("=")[0]: session_folder.name})
    with XServer() as xserver, XClient(xserver.display) as client, bus:
        for number in range(args.runs):
            library = libraries[number % len(libraries)]
            moment_ms = generator.randrange(KEY_WINDOW_MS)
            problems, line = soak_once(number, library, moment_ms, args.show.resolve(),
                                       args.tracer.resolve(), xserver, client, run_dir)
            print(("FAIL " if problems else "PASS ") + line, flush=True)
            for problem in problems:
                print("  problem: " + problem)
            if problems:
                failed_runs.append(number)
    left = marked_processes(marker)
    for pid in left:
        print("FAIL the session bus left process %d behind (%s)" % (pid, command_line(pid)))
        subprocess.run(["kill", "-9", str(pid)])
    shutil.rmtree(session_folder, ignore_errors=True)
    print("%d passed, %d failed" % (args.runs - len(failed_runs), len(failed_runs)))
    if failed_runs:
        print("failed runs %s of the soak with seed %d" % (failed_runs, args.seed))
    return 1 if failed_runs or left else 0


if __name__ == "__main__":
    sys.exit(main())
