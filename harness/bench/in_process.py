"""Figures measured inside one process with Google Benchmark: the audio
callback, the sinf calls it makes timed alone, and the show's own time per
frame."""

import hashlib
import json
import os
import subprocess
from collections import defaultdict
from pathlib import Path

from harness.bench.figures import Figure
from harness.show_numbers import FRAMES_PER_BUFFER, RATE, TUNE_FRAMES, TUNE_SHA256

# The calls the device makes for the tune, the last one meeting its end marker.
TUNE_CALLS = -(-TUNE_FRAMES // FRAMES_PER_BUFFER)
BUFFER_US = FRAMES_PER_BUFFER / RATE * 1e6


def check_tune(build: Path) -> bytes:
    """The figures mean something only for the show's own sound, bit for bit.
    Returns the tune, as the callback writes it."""
    tune = subprocess.run([build / "tests" / "tune" / "tune_render"], check=True,
                          capture_output=True).stdout
    digest = hashlib.sha256(tune).hexdigest()
    if digest != TUNE_SHA256:
        raise SystemExit(f"bench: the tune's SHA-256 is {digest}, not {TUNE_SHA256}")
    print(f"tune_sha256 {digest[:16]}... ok ({len(tune)} bytes)")
    return tune


def record_sinf_calls(build: Path, work: Path) -> tuple:
    """Every sinf argument of the whole tune, as the callback passes them."""
    out = work / "sinf_calls.f32"
    calls = subprocess.run([build / "bench" / "sinf_calls", out], check=True,
                           capture_output=True, text=True).stdout
    return out, int(calls)


def run_benchmarks(build: Path, work: Path, repetitions: int, min_time: float,
                   sinf_calls: Path) -> dict:
    """Microseconds per unit of each benchmark (its per_buffer or per_pass
    counter), one value a repetition, in repetition order."""
    out = work / "benchmarks.json"
    benchmark = subprocess.run(
        [
            build / "bench" / "show_benchmarks",
            f"--benchmark_repetitions={repetitions}",
            f"--benchmark_min_time={min_time}",
            # Repetitions of the callback and of the floor take turns, so
            # that both see the same machine.
            "--benchmark_enable_random_interleaving=true",
            f"--benchmark_out={out}",
            "--benchmark_out_format=json",
        ],
        env=dict(os.environ, SHOW_BENCH_SINF_CALLS=str(sinf_calls)),
        capture_output=True,
        text=True,
    )
    if benchmark.returncode != 0:
        raise SystemExit(f"bench: show_benchmarks failed:\n{benchmark.stderr}")
    runs = defaultdict(dict)
    for row in json.loads(out.read_text())["benchmarks"]:
        if row.get("run_type") != "iteration":
            continue
        if row.get("error_occurred"):
            raise SystemExit(f"bench: {row['run_name']}: {row.get('error_message')}")
        name = row["run_name"].split("/")[0]
        per_unit = row.get("per_buffer", row.get("per_pass"))
        if per_unit is None:
            raise SystemExit(f"bench: {row['run_name']} reports neither per_buffer nor per_pass")
        runs[name][row["repetition_index"]] = per_unit * 1e6
    return {name: [by_index[i] for i in sorted(by_index)] for name, by_index in runs.items()}


def figures(build: Path, work: Path, repetitions: int, min_time: float) -> list:
    sinf_calls, calls = record_sinf_calls(build, work)
    runs = run_benchmarks(build, work, repetitions, min_time, sinf_calls)
    callback = runs["audio_callback_whole_tune"]
    floor = runs["sinf_floor_whole_tune"]
    return [
        Figure("callback_us", "us", callback,
               f"audio_callback filling one {FRAMES_PER_BUFFER}-frame buffer, averaged over the "
               f"{TUNE_CALLS} calls of the whole tune (notes, rests, step boundaries)"),
        Figure("sinf_calls_per_buffer", "calls", [calls / TUNE_CALLS],
               f"the sinf calls the callback makes, {calls:,} over the whole tune, per buffer: "
               f"fewer than a buffer's {2 * FRAMES_PER_BUFFER:,} samples, since a resting voice "
               "computes its held sample once"),
        Figure("sinf_floor_us", "us", floor,
               "those sinf calls alone, on the very arguments, per buffer"),
        Figure("callback_vs_floor", "x", [c / f for c, f in zip(callback, floor)],
               "callback_us over sinf_floor_us, repetition by repetition: what the callback "
               "costs beyond its sines"),
        Figure("callback_share_of_buffer", "%", [us / BUFFER_US * 100 for us in callback],
               f"callback_us over the {BUFFER_US:,.0f} us one buffer lasts: the share of the "
               "sound's own time the audio thread is busy"),
        Figure("frame_us", "us", runs["main_loop_pass"],
               "update_step then draw_frame with every graphics and media call doing nothing, "
               "averaged over a pass a millisecond through every step of the tune"),
    ]
