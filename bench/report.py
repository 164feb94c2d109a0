"""The machine the figures were taken on, and docs/figures.md."""

import datetime
import os
import platform
import subprocess
from pathlib import Path

from figures import number


def first_line(command: list) -> str:
    try:
        output = subprocess.run(command, capture_output=True, text=True, check=True).stdout
    except (OSError, subprocess.CalledProcessError):
        return "unknown"
    return output.splitlines()[0].strip() if output.strip() else "unknown"


def cpu_model() -> str:
    facts = {}
    for line in Path("/proc/cpuinfo").read_text().splitlines():
        key, _, value = line.partition(":")
        facts.setdefault(key.strip(), value.strip())
    model = facts.get("model name") or platform.processor() or "unknown"
    return (f"{model} (family {facts.get('cpu family', '?')}, model {facts.get('model', '?')}, "
            f"{facts.get('cpu MHz', '?')} MHz)")


def distribution() -> str:
    for line in Path("/etc/os-release").read_text().splitlines():
        if line.startswith("PRETTY_NAME="):
            return line.split("=", 1)[1].strip('"')
    return "unknown"


def package_version(package: str) -> str:
    return first_line(["dpkg-query", "-W", "-f", "${Version}\n", package])


def compiler(build: Path) -> str:
    for line in (build / "CMakeCache.txt").read_text().splitlines():
        if line.startswith("CMAKE_CXX_COMPILER:"):
            return first_line([line.split("=", 1)[1], "--version"])
    return "unknown"


def load_average() -> str:
    return " ".join(f"{value:.2f}" for value in os.getloadavg())


def machine(build: Path) -> dict:
    return {
        "CPU": cpu_model(),
        "Cores": str(os.cpu_count()),
        "Kernel": platform.release(),
        "Distribution": distribution(),
        "Compiler": compiler(build) + ", CMake Release (-O3), -ffp-contract=off",
        "Libraries": (f"SDL 1.2 classic {package_version('libsdl1.2debian')}, "
                      f"sdl12-compat {package_version('libsdl1.2-compat')}, "
                      f"Mesa {package_version('libgl1-mesa-dri')} (llvmpipe) on Xvfb, "
                      f"Google Benchmark {package_version('libbenchmark-dev')}"),
    }


def markdown(figures: list, machine_facts: dict, started: datetime.datetime,
             load_before: str, load_after: str) -> str:
    lines = [
        "# Figures",
        "",
        "Taken by `bench/run`, which builds the benchmarks (Release, in `build-bench`), runs "
        "them and the real show, and rewrote this file. Each figure is the median of its runs; "
        "the spread is the lowest and the highest run. Goals are reported here, never asserted "
        "in tests.",
        "",
        "## Machine",
        "",
        "| | |",
        "|---|---|",
    ]
    facts = dict(machine_facts)
    facts["Date"] = started.strftime("%Y-%m-%d %H:%M UTC")
    facts["Load average (1, 5, 15 min)"] = f"{load_before} before, {load_after} after"
    lines += [f"| {key} | {value} |" for key, value in facts.items()]
    lines += [
        "",
        "## Figures",
        "",
        "| Figure | Median | Unit | Spread | Runs | Goal | | What it is |",
        "|---|---:|---|---|---:|---|---|---|",
    ]
    for figure in figures:
        spread = f"{number(figure.low)} – {number(figure.high)}" if len(figure.values) > 1 else ""
        lines.append(f"| `{figure.name}` | {number(figure.median)} | {figure.unit} | {spread} | "
                     f"{len(figure.values)} | {figure.goal} | {figure.verdict} | {figure.what} |")
    lines += ["", "## How they are taken", ""] + [f"- {line}" for line in METHOD]
    return "\n".join(lines) + "\n"


METHOD = [
    "In-process figures come from Google Benchmark (`build-bench/bench/show_benchmarks`), "
    "repetitions of the callback and of the floor interleaved at random. `callback_us` plays the "
    "whole tune through `audio_callback` in 8192-frame buffers after the same preparation as "
    "`start_audio` (pitch table, both voices started) and divides by the 129.2 buffers of the "
    "tune. `sinf_floor_us` calls `sinf` on every phase the voices visit, recorded frame by frame "
    "from a real render, and divides the same way. Debian's Google Benchmark library warns that "
    "it was built for debugging; that concerns its own bookkeeping, not the code measured.",
    "`frame_us` runs `update_step` and `draw_frame` with every OpenGL and SDL entry point filled "
    "with a function that does nothing, `SDL_GetTicks` a counter moving 1 ms a pass round the "
    "whole tune, and `SDL_PollEvent` always empty.",
    "Live figures run the real, unchanged show (Release build) on an Xvfb of the bench's own "
    "with `SDL_AUDIODRIVER=dummy`. `show_launch` notes the moment before the exec and reaps the "
    "show (exit time, peak memory from `wait4`). `libshow_trace.so`, preloaded, hands the show's "
    "own `dlsym` look-ups timing wrappers that forward every call to the real library, and "
    "writes the times (CLOCK_MONOTONIC) to a file named by `SHOW_BENCH_TRACE`; calls the "
    "libraries make themselves pass straight through. `libkey_sent.so`, preloaded into "
    "`xdotool`, notes when the key press leaves for the X server.",
    "`startup_ms` and `key_to_exit_ms` come from the same runs: the key is sent 0.3 s after the "
    "first swap. The start-up parts add up to the total; library time during the show's own "
    "part (its `dlsym` look-ups, `SDL_GetTicks`) is counted as the show's. The preload itself "
    "adds a little to `before_main`.",
    "`step_skew_ms` follows whole runs of the tune. A frame shows the left panel when it "
    "drew a quad after a translation to the left, the right one after a translation to the "
    "right; a frame's time is the return of its `SDL_GL_SwapBuffers`. `peak_rss_kb` comes from "
    "whole runs with nothing preloaded.",
    "Every figure is reported, none is asserted: nothing here runs in the tests or in CI.",
]
