#!/usr/bin/env python3
"""Runs the end-to-end cases of cases.py against the real show.

Each row gets its own X server, its own scratch folder and an environment
built from nothing, so that neither the machine's settings nor another row
can change its outcome. Rows run in parallel (--jobs). A failing row prints
itself, the command, the status, the time and both output streams; the
runner exits non-zero if any row fails and ends with "N passed, N failed".

  run_cases.py [--show PATH] [--standins DIR] [--asan-show PATH]
               [--jobs N] [--keep] [--list] [PATTERN ...]

PATTERNs are regular expressions searched for in row names; with none,
every row runs (the asan/ rows only when --asan-show is given).
"""

import argparse
import concurrent.futures
import hashlib
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))

import cases  # noqa: E402
import pictures  # noqa: E402
from xdisplay import XClient, XServer, screenshot, write_ppm  # noqa: E402

HERE = Path(__file__).resolve().parent
REPO = HERE.parents[1]
CLASSIC_SDL = "/usr/lib/x86_64-linux-gnu/libSDL-1.2.so.0"
COMPAT_DIR = "/usr/lib/x86_64-linux-gnu/sdl12-compat"
MESA_DRIVER = "/usr/lib/x86_64-linux-gnu/dri/swrast_dri.so"
DEVICE_BUFFER_BYTES = 8192 * 4
# How long the show may take to go once told to, and to draw once started:
# generous, for a busy machine; they catch hangs, not slowness.
ENDING_GRACE = 10.0
FIRST_FRAME_DEADLINE = 30.0


class Config:
    def __init__(self, show, asan_show, standins, keep):
        self.show = show
        self.asan_show = asan_show
        self.standins = standins
        self.keep = keep


class Run:
    """One row being run: its folder, environment, processes and findings."""

    def __init__(self, row, config):
        self.row = row
        self.config = config
        self.folder = Path(tempfile.mkdtemp(prefix="show-e2e-%s-" % re.sub(r"\W", "_", row.name)))
        self.token = self.folder.name
        self.problems = []
        self.notes = []
        self.xserver = None
        self.process = None
        self.status = None
        self.seconds = None
        self.env = {}
        self.command = []

    def problem(self, text):
        self.problems.append(text)

    # --- setting the row up ---------------------------------------------

    def prepare(self):
        row, standins = self.row, self.config.standins
        executable = self.config.asan_show if row.build == "asan" else self.config.show
        self.command = [str(executable)]
        run_dir = self.folder / "run"
        run_dir.mkdir(mode=0o700)
        env = {"PATH": "/usr/bin:/bin", "HOME": str(self.folder),
               "XDG_RUNTIME_DIR": str(run_dir), "SHOW_E2E_CASE": self.token}
        library_path = []
        if row.library in ("compat", "compat-unscaled"):
            library_path.append(COMPAT_DIR)
        if row.library == "compat-unscaled":
            env["SDL12COMPAT_OPENGL_SCALING"] = "0"

        if row.audio == "disk-missing-dir":
            env["SDL_AUDIODRIVER"] = "disk"
            env["SDL_DISKAUDIOFILE"] = str(self.folder / "missing" / "tune.raw")
            env["SDL_DISKAUDIODELAY"] = "0"
        else:
            env["SDL_AUDIODRIVER"] = row.audio
        if row.audio == "disk":
            env["SDL_DISKAUDIOFILE"] = str(self.folder / "tune.raw")
            env["SDL_DISKAUDIODELAY"] = "0"

        broken = row.broken
        if broken in ("no-libsdl", "no-libgl"):
            env["LD_AUDIT"] = str(standins / "hide_libraries" / "libhide_libraries.so")
            env["STANDIN_HIDE"] = ("libSDL-1.2.so.0" if broken == "no-libsdl"
                                   else "libGL.so:libGL.so.1")
        elif broken == "missing-entry":
            library_path.insert(0, str(standins / "missing_entry"))
            env["STANDIN_TRACE"] = str(self.folder / "trace")
        elif broken == "silent-device":
            # The stand-in opens the real build by full path itself.
            library_path = [str(standins / "silent_device")]
            env["STANDIN_REAL_SDL"] = (CLASSIC_SDL if row.library == "classic"
                                       else COMPAT_DIR + "/libSDL-1.2.so.0")
            env["STANDIN_TRACE"] = str(self.folder / "trace")
        elif broken == "empty-libgl-first":
            empty = self.folder / "empty-libgl"
            empty.mkdir()
            (empty / "libGL.so").touch()
            library_path.insert(0, str(empty))
        elif broken == "no-display":
            env["TERM"] = "xterm"  # someone at a text terminal
        elif broken not in ("", "no-display-no-terminal", "depth-8"):
            raise ValueError("row %s: unknown breakage %r" % (row.name, broken))
        if library_path:
            env["LD_LIBRARY_PATH"] = ":".join(library_path)

        if row.build == "asan":
            env["ASAN_OPTIONS"] = "detect_leaks=1:halt_on_error=1:verify_asan_link_order=0"
            env["UBSAN_OPTIONS"] = "print_stacktrace=1:halt_on_error=1"
            env["LSAN_OPTIONS"] = "suppressions=%s:print_suppressions=0" % (HERE / "lsan.supp")
            if Path(MESA_DRIVER).exists():
                env["LD_PRELOAD"] = str(standins / "keep_loaded" / "libkeep_loaded.so")
                env["STANDIN_KEEP_LOADED"] = MESA_DRIVER

        if not broken.startswith("no-display"):
            self.xserver = XServer(depth=8 if broken == "depth-8" else 24)
            env["DISPLAY"] = self.xserver.display
        self.env = env

    # --- running it -----------------------------------------------------

    def start(self):
        self.stdout_path = self.folder / "stdout"
        self.stderr_path = self.folder / "stderr"
        with open(self.stdout_path, "wb") as out, open(self.stderr_path, "wb") as err:
            self.started = time.monotonic()
            # A session of its own: a hung show can be killed whole, and a ^C
            # at the runner's terminal does not reach it.
            self.process = subprocess.Popen(self.command, env=self.env, stdin=subprocess.DEVNULL,
                                            stdout=out, stderr=err, start_new_session=True)

    def elapsed(self):
        return time.monotonic() - self.started

    def wait(self, seconds):
        """The exit status, or None if the show is still running after `seconds`."""
        try:
            return self.process.wait(timeout=max(seconds, 0.01))
        except subprocess.TimeoutExpired:
            return None

    def wait_first_frame(self, client):
        limit = time.monotonic() + FIRST_FRAME_DEADLINE
        while time.monotonic() < limit:
            if self.process.poll() is not None:
                self.problem("ended (status %s) before it drew anything" % self.process.returncode)
                return None
            if client.anything_drawn():
                return time.monotonic()
            time.sleep(0.01)
        self.problem("drew nothing in %.0f s" % FIRST_FRAME_DEADLINE)
        return None

    def drive(self):
        """Watches and ends the show as the row says."""
        row = self.row
        if row.ending not in ("key", "sigterm", "sigint", "close"):
            return
        with XClient(self.xserver.display) as client:
            first_frame = self.wait_first_frame(client)
            if first_frame is None:
                return
            if row.pictures == "panels":
                watch_panels(self, client)
            elif row.pictures == "triangles":
                look_for_triangles(self, client)
            if self.process.poll() is not None:
                self.problem("ended by itself (status %s) before it was told to"
                             % self.process.returncode)
                return
            told = time.monotonic()
            if row.ending == "key":
                subprocess.run(["xdotool", "key", "space"], check=True, timeout=30,
                               env={"PATH": "/usr/bin:/bin", "DISPLAY": self.xserver.display})
            elif row.ending == "sigterm":
                self.process.send_signal(signal.SIGTERM)
            elif row.ending == "sigint":
                self.process.send_signal(signal.SIGINT)
            elif row.ending == "close":
                if client.request_close() == 0:
                    self.problem("no window of the show takes WM_DELETE_WINDOW")
            if self.wait(ENDING_GRACE) is None:
                self.problem("still running %.0f s after the %s" % (ENDING_GRACE, row.ending))
            else:
                self.notes.append("ended %.2f s after the %s" % (time.monotonic() - told,
                                                                 row.ending))

    def finish(self):
        status = self.wait(self.row.deadline - self.elapsed())
        self.seconds = self.elapsed()
        if status is None:
            self.problem("still running after the deadline of %.0f s; killed" % self.row.deadline)
            os.killpg(self.process.pid, signal.SIGKILL)
            status = self.process.wait()
        self.status = status
        for pid in processes_with(self.token):
            self.problem("left process %d behind (%s)" % (pid, command_line(pid)))
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass

    def stop(self):
        if self.process is not None and self.process.poll() is None:
            os.killpg(self.process.pid, signal.SIGKILL)
            self.process.wait()
        if self.xserver is not None:
            self.xserver.stop()

    # --- judging it -----------------------------------------------------

    def judge(self):
        row = self.row
        if self.status != row.status:
            self.problem("exit status %s, not %d" % (self.status, row.status))
        if self.seconds < row.at_least:
            self.problem("ended after %.1f s; it cannot end before %.1f s" % (self.seconds,
                                                                             row.at_least))
        judge_stderr(self)
        judge_stdout(self)
        if row.tune_file:
            judge_tune_file(self, self.folder / "tune.raw")
        if row.audio == "disk-missing-dir" and (self.folder / "missing").exists():
            self.problem("the missing folder for the sound file was created")
        trace = self.folder / "trace"
        if row.broken == "missing-entry" and trace.exists():
            self.problem("called the stand-in library: " + " ".join(trace.read_text().split()))
        if row.broken == "silent-device":
            calls = trace.read_text().split() if trace.exists() else []
            if calls.count("SDL_OpenAudio") != 1 or not calls or calls[-1] != "SDL_Quit":
                self.problem("the calls should end in SDL_Quit after one SDL_OpenAudio: "
                             + " ".join(calls))

    def output(self, which):
        path = self.stdout_path if which == "stdout" else self.stderr_path
        return path.read_bytes() if path.exists() else b""

    def cleanup(self, passed):
        tune = self.folder / "tune.raw"
        if tune.exists():
            tune.unlink()
        if passed and not self.config.keep:
            shutil.rmtree(self.folder, ignore_errors=True)

    def report(self):
        row = self.row
        passed = not self.problems
        head = "PASS" if passed else "FAIL"
        text = "%s %s (%.1f s%s)" % (head, row.name, self.seconds or 0,
                                      "; " + "; ".join(self.notes) if self.notes else "")
        if passed and row.known_fault:
            text += "\n  the row is marked with a known fault, yet passed: " + row.known_fault
        if passed:
            return text
        lines = [text]
        if row.known_fault:
            lines.append("  KNOWN FAULT OF THE SHOW: " + row.known_fault)
        lines += ["  problem: " + problem for problem in self.problems]
        lines.append("  row: " + repr(row))
        lines.append("  command: env -i " + " ".join(shlex.quote("%s=%s" % item)
                                                    for item in sorted(self.env.items()))
                     + " " + " ".join(shlex.quote(part) for part in self.command))
        lines.append("  status: %s, time: %.2f s, files kept in %s" % (self.status,
                                                                      self.seconds or 0,
                                                                      self.folder))
        for which in ("stdout", "stderr"):
            data = self.output(which)
            shown = data[:6000].decode(errors="replace")
            lines.append("  --- %s (%d bytes)%s" % (which, len(data),
                                                   ", first 6000 shown" if len(data) > 6000
                                                   else ""))
            lines += ["  | " + line for line in shown.splitlines()]
        return "\n".join(lines)


# --- judging the streams and the sound file -------------------------------

def judge_stderr(run):
    row = run.row
    chatter = [re.compile(pattern) for kind in row.chatter
               for pattern in cases.LIBRARY_CHATTER[kind]]
    lines = run.output("stderr").decode(errors="replace").splitlines()
    own = [line for line in lines if not any(pattern.fullmatch(line) for pattern in chatter)]
    if len(own) != len(row.show_lines) or not all(
            re.fullmatch(pattern, line) for pattern, line in zip(row.show_lines, own)):
        run.problem("stderr should hold %s%s; it holds %s" % (
            " then ".join(repr(p) for p in row.show_lines) or "nothing",
            " beside the libraries' own %s lines" % "/".join(row.chatter) if row.chatter else "",
            "these other lines: %r" % own[:8] if own else "no other line"))


# Escape sequences a terminal library sends to set up and restore a screen.
TERMINAL_CONTROL = re.compile(rb"\x1b\][^\x07\x1b]*(?:\x07|\x1b\\)"  # operating system command
                              rb"|\x1b\[[0-?]*[ -/]*[@-~]"          # control sequence
                              rb"|\x1b[()*+][0-9A-Za-z]"             # character set choice
                              rb"|\x1b[ -~]"                         # other two-byte escapes
                              rb"|[\x00-\x1f\x7f]")                  # control characters


def judge_stdout(run):
    data = run.output("stdout")
    if run.row.stdout == "terminal-control":
        text = TERMINAL_CONTROL.sub(b"", data)
        if text:
            run.problem("stdout holds more than terminal control: %r" % text[:200])
    elif data:
        run.problem("stdout should be empty; it holds %r" % data[:200])


def judge_tune_file(run, path):
    if not path.exists():
        run.problem("the disk driver wrote no file")
        return
    data = path.read_bytes()
    silence = bytes(DEVICE_BUFFER_BYTES)
    start = 0
    while data[start:start + DEVICE_BUFFER_BYTES] == silence:
        start += DEVICE_BUFFER_BYTES
    tune = data[start:start + cases.TUNE_BYTES]
    digest = hashlib.sha256(tune).hexdigest()
    if len(tune) != cases.TUNE_BYTES or digest != cases.TUNE_SHA256:
        run.problem("after %d bytes of silence the file holds %d bytes of tune with SHA-256 %s, "
                    "not %d bytes with %s" % (start, len(tune), digest, cases.TUNE_BYTES,
                                             cases.TUNE_SHA256))
    elif data.count(0, start + cases.TUNE_BYTES) != len(data) - start - cases.TUNE_BYTES:
        run.problem("sound follows the end of the tune")
    else:
        run.notes.append("tune exact after %d silent buffers" % (start // DEVICE_BUFFER_BYTES))


# --- judging the pictures --------------------------------------------------

def look_for_triangles(run, client, shots_at_most=10):
    """Screenshots until one shows the triangles; every one must show only
    what the show can draw."""
    taken = 0
    while taken < shots_at_most and run.process.poll() is None:
        rgb = screenshot(client_display(run))
        taken += 1
        foreign = pictures.foreign_pixels(rgb)
        if foreign:
            kept = run.folder / ("foreign-%d.ppm" % taken)
            write_ppm(kept, rgb)
            run.problem("screenshot %d holds colours the show cannot draw, e.g. %s (%s)"
                        % (taken, foreign, kept))
            return False
        whites, blues = pictures.triangle_evidence(rgb)
        if whites >= 100 and blues >= 100:
            run.notes.append("triangles in screenshot %d" % taken)
            return True
    run.problem("none of %d screenshots showed the triangles (white and blue corners)" % taken)
    return False


def client_display(run):
    return run.xserver.display


# When each track is lit, in steps of 250 ms from the sound's start:
# left track steps 24-27 sound and 28-31 rest; right track 4-7 sound and
# 8-11 rest. Each window is the middle half of such a run.
PANEL_WINDOWS = [
    ("right", True, 1.25, 1.75, "right track steps 4-7 sound"),
    ("right", False, 2.25, 2.75, "right track steps 8-11 rest"),
    ("left", True, 6.25, 6.75, "left track steps 24-27 sound"),
    ("left", False, 7.25, 7.75, "left track steps 28-31 rest"),
]
STEP_SECONDS = 0.25


def watch_panels(run, client):
    """Samples the panels' far edges and judges them against the score.

    The show's clock starts with the sound, up to a few frames before its
    first frame shows, so it is found from the score itself: the right
    panel's first lit run longer than a step is steps 4-7, and the dark run
    after it, steps 8-11, is the first dark one longer than a step. The edge
    between them is 2 s in. A busy machine may hide a one-step rest from the
    sampler, so both runs must be long before the edge is trusted.
    """
    samples = []  # (time, left lit, right lit)
    start = None
    right_state, right_since = None, None
    lit_run = None  # (from, to) of the right panel's last lit run
    begun = time.monotonic()
    while True:
        now = time.monotonic()
        if run.process.poll() is not None:
            run.problem("ended (status %s) while the panels were watched" % run.process.returncode)
            return
        if start is None and now - begun > 8.0:
            run.problem("the right panel was never lit for steps 4-7 and then dark for 8-11 (%s)"
                        % describe_runs(samples, 2, begun))
            return
        if start is not None and now > start + PANEL_WINDOWS[-1][3] + 0.05:
            break
        left = client.column(pictures.LEFT_EDGE_COLUMN)
        right = client.column(pictures.RIGHT_EDGE_COLUMN)
        when = (now + time.monotonic()) / 2
        foreign = (pictures.foreign_in_column(left, pictures.LEFT_EDGE_COLUMN)
                   + pictures.foreign_in_column(right, pictures.RIGHT_EDGE_COLUMN))
        if foreign:
            run.problem("colours the show cannot draw at %.2f s: %s" % (when - begun, foreign))
            return
        left_lit, right_lit = pictures.left_panel_lit(left), pictures.right_panel_lit(right)
        samples.append((when, left_lit, right_lit))
        if right_lit != right_state:
            if right_state:
                lit_run = (right_since, when)
            right_state, right_since = right_lit, when
        long_run = 3 * STEP_SECONDS - 0.1
        if (start is None and not right_lit and lit_run is not None and lit_run[1] == right_since
                and lit_run[1] - lit_run[0] >= long_run and when - right_since >= long_run):
            start = lit_run[1] - 8 * STEP_SECONDS
            if lit_run[1] - lit_run[0] > 5 * STEP_SECONDS:
                run.problem("the right panel stayed lit %.2f s, longer than steps 4-7"
                            % (lit_run[1] - lit_run[0]))
        time.sleep(0.01)
    problems_before = len(run.problems)
    for side, lit, begin, end, what in PANEL_WINDOWS:
        index = 1 if side == "left" else 2
        seen = [sample[index] for sample in samples
                if start + begin <= sample[0] <= start + end]
        if not seen:
            run.problem("no sample of the %s panel while %s" % (side, what))
        elif lit not in seen:
            run.problem("the %s panel was never %s while %s (%d samples)"
                        % (side, "lit" if lit else "dark", what, len(seen)))
        elif (not lit) in seen[seen.index(lit):]:
            run.problem("the %s panel went %s again while %s: %s"
                        % (side, "dark" if lit else "lit", what,
                           "".join("#" if s else "." for s in seen)))
    if len(run.problems) == problems_before:
        run.notes.append("panels as scored")
    # After the timed part: screenshots are slow on a busy machine.
    look_for_triangles(run, client)


def describe_runs(samples, index, begun):
    """The lit runs seen so far, for a message."""
    runs, since = [], None
    for sample in samples:
        if sample[index] and since is None:
            since = sample[0]
        elif not sample[index] and since is not None:
            runs.append("%.2f-%.2f s" % (since - begun, sample[0] - begun))
            since = None
    return "lit " + (", ".join(runs) if runs else "never")


# --- processes -------------------------------------------------------------

def processes_with(token):
    """Processes whose environment carries this run's token."""
    marker = ("SHOW_E2E_CASE=%s" % token).encode()
    found = []
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open("/proc/%s/environ" % entry, "rb") as environ:
                if marker in environ.read().split(b"\0"):
                    found.append(int(entry))
        except OSError:
            pass
    return found


def command_line(pid):
    try:
        with open("/proc/%d/cmdline" % pid, "rb") as cmdline:
            return cmdline.read().replace(b"\0", b" ").decode(errors="replace").strip()
    except OSError:
        return "?"


# --- the whole table -------------------------------------------------------

def run_row(row, config):
    """Runs one row, in a worker process of its own; returns (passed, report)."""
    run = Run(row, config)
    try:
        run.prepare()
        run.start()
        run.drive()
        run.finish()
        run.judge()
    except Exception as error:  # a fault of the harness is a failed row too
        run.problem("the runner failed: %r" % error)
        if run.seconds is None and run.process is not None:
            run.seconds = run.elapsed()
    finally:
        run.stop()
    passed = not run.problems
    run.cleanup(passed)
    return passed, run.report()


def expected_seconds(row):
    return max(row.at_least, 10 if row.ending in ("key", "close", "sigterm", "sigint") else 2)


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
    parser.add_argument("--jobs", type=int, default=2, help="rows run at once (default 2)")
    parser.add_argument("--keep", action="store_true", help="keep every row's scratch folder")
    parser.add_argument("--list", action="store_true", help="list the rows and exit")
    args = parser.parse_args(argv)

    rows = [row for row in cases.ROWS
            if not args.patterns or any(re.search(p, row.name) for p in args.patterns)]
    if args.list:
        for row in rows:
            print("%-44s %-16s %-16s %-10s status %d%s" % (
                row.name, row.library, row.audio, row.ending, row.status,
                "  [known fault]" if row.known_fault else ""))
        return 0
    if args.asan_show is None and any(row.build == "asan" for row in rows):
        print("note: the asan/ rows need --asan-show; they are not run")
        rows = [row for row in rows if row.build != "asan"]
    if not rows:
        print("no row matches", file=sys.stderr)
        return 2
    for path in [args.show] * any(row.build == "plain" for row in rows) + \
            [args.asan_show] * any(row.build == "asan" for row in rows):
        if not path.is_file():
            print("no executable at %s" % path, file=sys.stderr)
            return 2
    config = Config(args.show.resolve(),
                    args.asan_show.resolve() if args.asan_show else None,
                    args.standins.resolve(), args.keep)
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
    print("%d passed, %d failed" % (passed, len(failed)))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
