"""bench/run [--quick] [--only sound|key|desktop] [--runs N]

Installs what it needs (tools/setup bench), builds the benchmarks (Release,
in build-bench), checks that the tune is still the show's to the bit,
measures the show in-process with Google Benchmark, times the recorder, and
runs the real show on its own Xvfb, on a private PulseAudio and a private
PipeWire, each with a null sink, and on the dummy audio driver, on classic
SDL 1.2 and on sdl12-compat: on a bare Xvfb, and ended by a key under
Openbox on a full-HD Xvfb, as the end-to-end rows start it. It prints one
line per figure -- `name value unit`, then the spread and the number of
runs -- and writes the same figures to docs/figures.md with the machine they
were taken on.

--quick takes fewer runs, to try the bench out; its figures are rougher.
--only sound takes only the figures of whole runs heard through each sound
server (the panels against the sound, the sound lost), prints them and leaves
docs/figures.md as it was; --only key likewise takes only the runs ended by a
key, on each sound server, and --only desktop only those under Openbox.
--runs N sets the number of whole runs of each kind (3, or 1 with --quick).
Takes about thirteen minutes in full, most of it in whole 24-second runs.
"""

import argparse
import datetime
import os
import re
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from harness import session, sound_server
from harness.bench import in_process, report, show_runs
from harness.bench.figures import Figure
from harness.bench.live import DESKTOPS, Display, Runner

ROOT = Path(__file__).resolve().parents[2]
BUILD = ROOT / "build-bench"

# show_capture: tools/record, timed here, preloads it from beside the show.
TARGETS = ["show", "show_capture", "tune_render", "sinf_calls", "show_benchmarks", "show_launch",
           "show_tracer", "key_sent", "screen_watch"]
PROGRESS = re.compile(rb"^\[\s*\d+%\] (Building|Linking)")


def say(text: str) -> None:
    print(f"bench: {text}", file=sys.stderr, flush=True)


def build(folder: Path) -> None:
    subprocess.run(["cmake", "-S", ROOT, "-B", folder, "-DCMAKE_BUILD_TYPE=Release",
                    "-DSHOW_BENCHMARKS=ON", "-DBUILD_TESTING=OFF"],
                   check=True, stdout=subprocess.DEVNULL)
    # The build's own progress, less the lines that say nothing was to do.
    builder = subprocess.Popen(["nice", "cmake", "--build", folder, "--parallel",
                                str(os.cpu_count() or 2), "--target", *TARGETS],
                               stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = []
    for line in builder.stdout:
        output.append(line)
        if PROGRESS.match(line):
            say("  " + line.decode(errors="replace").rstrip())
    if builder.wait() != 0:
        sys.stderr.write(b"".join(output[-30:]).decode(errors="replace"))
        raise SystemExit("bench: building the benchmarks failed")


def binary_size(folder: Path, work: Path) -> Figure:
    stripped = work / "show.stripped"
    subprocess.run(["strip", "-o", stripped, folder / "show"], check=True)
    return Figure("binary_bytes", "bytes", [stripped.stat().st_size],
                  "the show's executable, Release, stripped")


def recording_figures(folder: Path, work: Path, runs: int) -> list:
    """The recorder as a user runs it, whatever it does inside."""
    seconds = []
    for run in range(runs):
        output = work / f"recording{run}.mkv"
        started = time.monotonic()
        recorder = subprocess.run([ROOT / "tools" / "record", output], capture_output=True,
                                  text=True, env=dict(os.environ, SHOW_BINARY=str(
                                      folder / "show")), stdin=subprocess.DEVNULL)
        seconds.append(time.monotonic() - started)
        if recorder.returncode != 0:
            said = recorder.stderr.strip().splitlines()
            raise SystemExit(f"bench: tools/record failed: {said[-1] if said else ''}")
        output.unlink(missing_ok=True)
    return [Figure("record_s", "s", seconds,
                   "`tools/record OUTPUT` as a whole, from its start to its exit (the tune it "
                   "records lasts 24 s)")]


def desktop_runs(work: Path, key_runs: int, tune: bytes) -> list:
    """The runs ended by a key on each desktop, one sound server at a time
    (on PulseAudio's turn the dummy driver's runs too)."""
    figures = []
    for desktop in DESKTOPS:
        with Display(BUILD, work, desktop) as display:
            for kind in sound_server.NAMES:
                audios = (kind, "dummy") if kind == "pulse" else (kind,)
                say(f"key runs under {desktop}: 2 SDL builds x ({', '.join(audios)}) x "
                    f"{key_runs}, heard")
                with sound_server.start(kind, work / f"sound-{desktop}") as server:
                    runner = Runner(BUILD, work, display, {kind: server})
                    figures += show_runs.desktop_figures(runner, desktop, key_runs, audios, tune)
    return figures


def main() -> None:
    parser = argparse.ArgumentParser(prog="bench/run", description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="fewer runs, rougher figures")
    parser.add_argument("--only", choices=["sound", "key", "desktop"],
                        help="only the figures of whole runs heard through each sound server, "
                             "of runs ended by a key on each, or of those on a desktop; "
                             "docs/figures.md is left as it was")
    parser.add_argument("--runs", type=int, help="whole runs of each kind (3; 1 with --quick)")
    options = parser.parse_args()
    session.leave_developers_session()
    try:
        take_figures(options)
    except sound_server.SoundServerError as error:
        raise SystemExit(f"bench: {error}")


def take_figures(options) -> None:
    repetitions, min_time = (5, 0.2) if options.quick else (15, 0.5)
    key_runs, whole_runs, recordings = (3, 1, 1) if options.quick else (11, 3, 2)
    if options.runs:
        whole_runs = options.runs
    everything = options.only is None

    if subprocess.run([ROOT / "tools" / "setup", "bench"]).returncode != 0:
        raise SystemExit(1)
    began = time.monotonic()
    started = datetime.datetime.now(datetime.timezone.utc)
    load_before = report.load_average()
    if os.getloadavg()[0] > 0.5 * (os.cpu_count() or 1):
        say(f"load average {load_before} on {os.cpu_count()} cores: other work is running, the "
            "figures will be noisier")
    say("building the benchmarks in build-bench (Release)")
    build(BUILD)
    with tempfile.TemporaryDirectory(prefix="show-bench-") as scratch:
        work = Path(scratch)
        tune = in_process.check_tune(BUILD)
        figures = []
        if everything:
            say(f"in-process benchmarks ({repetitions} repetitions of each)")
            figures += in_process.figures(BUILD, work, repetitions, min_time)
            say(f"tools/record, timed ({recordings} run{'s' if recordings > 1 else ''})")
            figures += recording_figures(BUILD, work, recordings)
        servers = []
        with Display(BUILD, work) as display:
            # One server at a time: the other's threads stay out of the figures.
            for kind in (sound_server.NAMES if options.only != "desktop" else ()):
                with sound_server.start(kind, work / "sound") as server:
                    runner = Runner(BUILD, work, display, {kind: server})
                    name = sound_server.NAMES[kind]
                    if everything and kind == "pulse":
                        say(f"start-up and key runs: 2 SDL builds x ({name}, dummy) x {key_runs}")
                        figures += show_runs.startup_and_key_figures(runner, key_runs)
                    elif everything or options.only == "key":
                        say(f"key runs: 2 SDL builds x {name} x {key_runs}")
                        figures += show_runs.startup_and_key_figures(runner, key_runs, (kind,),
                                                                     startup=everything)
                    if options.only == "key":
                        continue
                    say(f"whole runs heard through {name}: 2 SDL builds x {whole_runs} x 24 s")
                    figures += show_runs.sound_figures(runner, kind, whole_runs, tune)
                    if everything and kind == "pulse":
                        say(f"whole runs with nothing preloaded: 2 SDL builds x {whole_runs} x "
                            "24 s")
                        figures += show_runs.cost_figures(runner, whole_runs)
                    servers.append(server.version())
        if everything or options.only == "desktop":
            figures += desktop_runs(work, key_runs, tune)
        if everything:
            figures.append(binary_size(BUILD, work))
    for figure in figures:
        print(figure.line())
    if not everything:
        say(f"only the {options.only} figures: docs/figures.md left as it was")
        return
    document = report.markdown(figures, report.machine(BUILD, " and ".join(servers)), started,
                               load_before, report.load_average())
    (ROOT / "docs").mkdir(exist_ok=True)
    (ROOT / "docs" / "figures.md").write_text(document)
    say(f"written to {ROOT / 'docs' / 'figures.md'} in {(time.monotonic() - began) / 60:.1f} min")


if __name__ == "__main__":
    main()
