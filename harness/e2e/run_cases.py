#!/usr/bin/env python3
"""Runs the end-to-end table of cases.py against the real show, each row
through the life in run.py.

Each row gets its own X server, its own scratch folder and an environment
built from nothing, so that neither the machine's settings nor another row
can change its outcome. Rows run in parallel (--jobs). A failing row prints
itself, the command, the status, the time and both output streams; the
runner exits non-zero if any row fails and ends with "N passed, N failed".
Its options: --help, and harness/README.md ("Running it by hand").
"""

import argparse
import concurrent.futures
import hashlib
import re
import subprocess
import sys
import time
import traceback
from pathlib import Path

from harness import session
from harness.e2e import cases
from harness.e2e.desktop import major_version
from harness.e2e.libraries import find_libraries
from harness.e2e.run import Config, Run
from harness.show_numbers import TUNE_BYTES, TUNE_SHA256

REPO = Path(__file__).resolve().parents[2]


# --- the whole table -------------------------------------------------------

def run_row(row, config):
    """Runs one row, in a worker process of its own; returns (passed,
    report). A run that the platform broke (platform_failed) runs once more,
    and that second run decides; a fault of the show gets no second try."""
    first = run_once(row, config)
    if first.problems and first.platform_failed():
        second = run_once(row, config)
        return not second.problems, "%s\n%s" % (first.report(), second.report())
    return not first.problems, first.report()


def run_once(row, config):
    run = Run(row, config)
    try:
        try:
            run.prepare()
        except RuntimeError as error:
            # Nothing of the show's has run yet: a desktop that never got
            # ready is the platform's failure.
            if row.desktop:
                run.platform_faults.append((time.monotonic_ns(),
                                            "the desktop never got ready: %s" % error))
            raise
        run.start()
        run.drive()
        run.finish()
        run.judge()
    except Exception as error:  # a fault of the harness is a failed row too
        run.problem("the runner failed: %r\n%s" % (error, traceback.format_exc()))
        if run.seconds is None and run.process is not None:
            run.seconds = run.elapsed()
    finally:
        try:
            run.find_platform_faults()
        finally:
            run.stop()
    run.cleanup(not run.problems)
    return run


def expected_seconds(row):
    return max(row.at_least, 25 if "step-clock" in row.ending else 5)


def why_skipped(row, libraries):
    """Why this machine cannot run the row, or None."""
    kind = cases.KIND.get(row.library)
    if kind is not None and kind not in libraries:
        return "no %s SDL 1.2 build on this machine" % kind
    if kind is not None and tuple(libraries[kind].version) in row.not_on_versions:
        return row.not_on_why
    desktop = row.desktop.split("-")[0]
    if not desktop:
        return None
    version = major_version(cases.VERSION_PROGRAM.get(desktop, desktop))
    return (cases.BROKEN_DESKTOPS.get((desktop, version))
            or cases.UNDRIVEN_DESKTOPS.get((desktop, version)))


def render_tune(renderer):
    """The tune, as the show's callback writes it, checked to the bit; None
    (after saying why) when it cannot be had."""
    if not renderer.is_file():
        print("no tune renderer at %s" % renderer, file=sys.stderr)
        return None
    tune = subprocess.run([str(renderer)], check=True, capture_output=True, timeout=120).stdout
    digest = hashlib.sha256(tune).hexdigest()
    if len(tune) != TUNE_BYTES or digest != TUNE_SHA256:
        print("%s wrote %d bytes with SHA-256 %s, not the tune's %d bytes with %s"
              % (renderer, len(tune), digest, TUNE_BYTES, TUNE_SHA256),
              file=sys.stderr)
        return None
    return tune


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("patterns", nargs="*", metavar="PATTERN",
                        help="run only rows whose name matches one of these regular expressions")
    parser.add_argument("--show", type=Path, default=REPO / "build" / "show",
                        help="the show executable (default: build/show)")
    parser.add_argument("--asan-show", type=Path,
                        help="the sanitizer build of the show; the asan/ rows run only with it")
    parser.add_argument("--standins", type=Path, default=REPO / "build" / "tests" / "standins",
                        help="the built stand-ins folder (default: build/tests/standins)")
    parser.add_argument("--tracer", type=Path,
                        default=REPO / "build" / "tests" / "trace" / "libshow_tracer.so",
                        help="the built tracer (default: build/tests/trace/libshow_tracer.so)")
    parser.add_argument("--tune-render", type=Path,
                        default=REPO / "build" / "tests" / "tune" / "tune_render",
                        help="writes the tune's bytes, for the rows that hear it (default: "
                             "build/tests/tune/tune_render)")
    parser.add_argument("--jobs", type=int, default=2, help="rows run at once (default 2)")
    parser.add_argument("--keep", action="store_true", help="keep every row's scratch folder")
    parser.add_argument("--list", action="store_true", help="list the rows and exit")
    args = parser.parse_args(argv)
    session.leave_developers_session()

    rows = [row for row in cases.ROWS
            if not args.patterns or any(re.search(p, row.name) for p in args.patterns)]
    if args.list:
        for row in rows:
            print("%-44s %-16s %-16s %-10s status %d%s" % (
                row.name, row.library, row.audio, row.ending, row.status,
                "  [known fault]" if row.known_fault else ""))
        return 0
    if args.asan_show is None and any(row.build != "plain" for row in rows):
        print("note: the asan/ rows need --asan-show; they are not run")
        rows = [row for row in rows if row.build == "plain"]
    if not rows:
        print("no row matches", file=sys.stderr)
        return 2
    libraries = find_libraries()
    for library in libraries.values():
        print(library.describe(), flush=True)
    if not libraries:
        print("no SDL 1.2 library here (libSDL-1.2.so.0)", file=sys.stderr)
        return 2
    skipped = {row.name: why for row in rows if (why := why_skipped(row, libraries))}
    for name, why in skipped.items():
        print("SKIP %s: %s" % (name, why))
    rows = [row for row in rows if row.name not in skipped]
    for path in [args.show] * any(row.build == "plain" for row in rows) + \
            [args.asan_show] * any(row.build == "asan" for row in rows):
        if not path.is_file():
            print("no executable at %s" % path, file=sys.stderr)
            return 2
    tune = None
    if any(row.heard for row in rows):
        tune = render_tune(args.tune_render)
        if tune is None:
            return 2
    config = Config(args.show.resolve(),
                    args.asan_show.resolve() if args.asan_show else None,
                    args.standins.resolve(), args.tracer.resolve(), args.keep, libraries, tune)
    # The longest rows first, so that the short ones fill in beside them.
    rows.sort(key=expected_seconds, reverse=True)
    print("%d rows, %d at a time" % (len(rows), args.jobs), flush=True)
    started = time.monotonic()
    failed = []
    passed = 0
    # Processes, not threads: judging a screenshot is plain Python, and
    # must not hold up another row's timed sampling.
    with concurrent.futures.ProcessPoolExecutor(max_workers=max(args.jobs, 1)) as pool:
        futures = {pool.submit(run_row, row, config): row for row in rows}
        try:
            for future in concurrent.futures.as_completed(futures):
                row_passed, report = future.result()
                print(report, flush=True)
                if row_passed:
                    passed += 1
                else:
                    failed.append(futures[future].name)
        except KeyboardInterrupt:
            # The workers have the ^C too, and stop their shows and servers.
            pool.shutdown(wait=True, cancel_futures=True)
            raise
    print("wall time %.0f s" % (time.monotonic() - started))
    if failed:
        print("failed rows: " + " ".join(failed))
    print("%d passed, %d failed, %d skipped" % (passed, len(failed), len(skipped)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())