"""The machine the figures were taken on, and docs/figures.md."""

import datetime
import os
import platform
import subprocess
from pathlib import Path

from harness.bench.figures import number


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


def machine(build: Path, sound_servers: str) -> dict:
    return {
        "CPU": cpu_model(),
        "Cores": str(os.cpu_count()),
        "Kernel": platform.release(),
        "Distribution": distribution(),
        "Compiler": compiler(build) + ", CMake Release (-O3), -ffp-contract=off",
        "Libraries": (f"SDL 1.2 classic {package_version('libsdl1.2debian')}, "
                      f"sdl12-compat {package_version('libsdl1.2-compat')}, "
                      f"Mesa {package_version('libgl1-mesa-dri')} (llvmpipe) on Xvfb "
                      f"{package_version('xvfb')}, {sound_servers} (null sinks), "
                      f"Google Benchmark {package_version('libbenchmark-dev')}"),
    }


def markdown(figures: list, machine_facts: dict, started: datetime.datetime,
             load_before: str, load_after: str) -> str:
    lines = [
        "# Figures",
        "",
        "Taken by `bench/run`, which builds the benchmarks (Release, in `build-bench`), runs "
        "them, the real show and the recorder, and rewrote this file. Each figure is the median "
        "of its runs; the spread is the lowest and the highest run. A goal beside a figure says "
        "where it comes from; figures are reported, never asserted in tests.",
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
        "| Figure | Median | Unit | Spread | Runs | Goal, and where it comes from | | "
        "What it is |",
        "|---|---:|---|---|---:|---|---|---|",
    ]
    for figure in figures:
        spread = f"{number(figure.low)} – {number(figure.high)}" if len(figure.values) > 1 else ""
        lines.append(f"| `{figure.name}` | {number(figure.median)} | {figure.unit} | {spread} | "
                     f"{len(figure.values)} | {figure.goal} | {figure.verdict} | {figure.what} |")
    lines += browser_section()
    lines += ["", "## How they are taken", ""] + [f"- {line}" for line in METHOD]
    return "\n".join(lines) + "\n"


def browser_section() -> list:
    """The page's figures, as `tools/web figures` last wrote them: they need
    Emscripten and Chromium, which the bench does not set up."""
    source = Path(__file__).resolve().parents[2] / "docs" / "web-figures.md"
    if not source.exists():
        return ["", "## In a browser", "", "Not taken yet: run `tools/web figures`."]
    body = source.read_text().split("\n", 1)[1].strip()
    # One level down, under this document's own heading.
    body = "\n".join("#" + line if line.startswith("## ") else line
                      for line in body.splitlines())
    return ["", "## In a browser", "",
            "From `docs/web-figures.md`, which `tools/web figures` writes. Goals, from the same "
            "source as above: the page ready to start and the first frame after the click within "
            "1 s (the user's flow unbroken), a key to the show ended and silent within 100 ms "
            "(felt as instant).", "", body]


METHOD = [
    "In-process figures come from Google Benchmark (`build-bench/bench/show_benchmarks`), "
    "repetitions of the callback and of the floor interleaved at random. `callback_us` plays the "
    "whole tune through `audio_callback`, in exactly the calls and buffers the show's device "
    "asks for (`frames_per_buffer`), after the same preparation as `start_audio` (pitch table, "
    "both voices started), fails unless the last call meets the end marker, and divides by the "
    "number of calls. `sinf_calls` plays the tune the same way with the show's code linked with "
    "`-Wl,--wrap=sinf`, which catches every `sinf` call it makes and its argument; "
    "`sinf_floor_us` calls `sinf` on exactly those arguments, in order, and divides the same "
    "way. Debian's Google Benchmark library warns that it was built for debugging; that concerns "
    "its own bookkeeping, not the code measured.",
    "`frame_us` runs `update_step` and `draw_frame` with every OpenGL and SDL entry point filled "
    "with a function that does nothing, `SDL_GetTicks` a counter moving 1 ms a pass from the "
    "tune's start to its end, and `SDL_PollEvent` always empty; it fails unless each tour takes "
    "the step clock through every step, and divides by the passes of a tour.",
    "`record_s` times the command `tools/record OUTPUT` as a whole, with `SHOW_BINARY` naming "
    "the bench's build of the show; the recorder brings up its own X server.",
    "Live figures run the real, unchanged show (Release build) on an Xvfb of the bench's own, "
    "with a private PulseAudio or a private PipeWire (with its PulseAudio front and WirePlumber "
    "on a session bus of its own), both started by `harness/sound_server.py` (no desktop, "
    "anonymous clients on a private socket, one null sink at 44,100 Hz, 16-bit stereo), or with "
    "`SDL_AUDIODRIVER=dummy`, on the classic SDL 1.2 and on "
    "the SDL2-based build (`LD_LIBRARY_PATH` at its folder). The runs share a HOME of the "
    "bench's own, so Mesa's shader cache is warm after the first run, as on a user's machine; "
    "the first whole run heard of each build on each server has a HOME of its own, so it "
    "starts with no shader cache, as on a machine that has never run the show. `show_launch` notes the moment before the "
    "exec and reaps the show (exit time, peak memory and processor time from `wait4`). "
    "The tests' tracer `libshow_tracer.so`, preloaded in its timing mode "
    "(`SHOW_TRACE_TIMING=1`), hands the show's own `dlsym` look-ups wrappers that forward "
    "every call to the real library, and writes the times (CLOCK_MONOTONIC) to the file named "
    "by `SHOW_TRACE` at moments that time nothing; calls the libraries make themselves pass "
    "straight through. "
    "`libkey_sent.so`, preloaded into `xdotool`, notes when the key press leaves for the X "
    "server; `screen_watch`, an X client of the same server watching the root window, notes "
    "when a window is unmapped or destroyed.",
    "`startup_ms` and the key figures come from the same runs: the key is sent 0.3 s after the "
    "first swap. The start-up parts add up to the total; library time during the show's own "
    "part (its `dlsym` look-ups, `SDL_GetTicks`) is counted as the show's. The preload itself "
    "adds a little to `before_main`. `key_to_screen_ms` ends when the first window leaves the "
    "screen after the key: what a user sees. The dummy driver's audio thread sleeps between "
    "buffers and SDL_Quit waits for it, which inflates the way out on the dummy driver. The "
    "key's moment is taken just after xdotool has flushed it to the server, so a part counted "
    "from it can come out a fraction of a millisecond below zero.",
    "Under a desktop (the figures named `openbox`): Openbox on a 1920x1080 Xvfb of the "
    "bench's own, started and made ready as the end-to-end rows start it (the class of "
    "`harness/e2e/desktops.py`: ready once it has announced itself and framed a window of "
    "the bench's, `probe_window.py`), with a session bus of its own at "
    "`$XDG_RUNTIME_DIR/bus` named in `DBUS_SESSION_BUS_ADDRESS`, as on a desktop. The show is "
    "run and ended by the key as on the bare Xvfb, on each SDL build, on PulseAudio, PipeWire "
    "and the dummy driver, one server at a time, with a warm shader cache; on the servers the "
    "null sink's monitor is recorded meanwhile, and `first_sound_ms.openbox` is the exec to "
    "the tune's first sample as the server played it, found as in the whole runs. Under "
    "Openbox the classic build gets a 640x480 window centred on black (Xvfb cannot switch "
    "modes) and the SDL2-based build a fullscreen 1920x1080 window it scales the picture into; "
    "on the bare 640x480 Xvfb both draw 640x480. What leaves the screen first after the key "
    "is the show's window withdrawn (the UnmapNotify the library sends the root window, as "
    "ICCCM asks); Openbox unmaps its frame within 0.1 ms of it.",
    "Where the SDL2-based build's `SDL_Quit` goes, seen with `strace -f -ttt -T` of the show "
    "(in full once, then with only sleeps, thread exits and thread names traced, "
    "`--seccomp-bpf -e trace=clock_nanosleep,exit,prctl`, five runs each, which adds about "
    "5 ms), with `strace -k` for the calls' stacks: first SDL2 closes the sound device and "
    "waits for its audio thread (`SDLAudioP1`) to leave its wait for the next buffer, "
    "23-25 ms on PulseAudio, 26-29 ms on the dummy driver, whose thread sleeps between "
    "buffers. Then, destroying the fullscreen window (from sdl12-compat's "
    "`SDL_QuitSubSystem` into SDL2), SDL2 2.26 takes it out of fullscreen by asking the "
    "window manager (`_NET_WM_STATE` remove, through the root window) and moving it back, "
    "and waits for the window manager to have moved and resized it: an `XSync`, `XGetWindowAttributes` and "
    "`XTranslateCoordinates`, then a 10 ms `SDL_Delay`, until it has or 100 ms have passed. "
    "On the bare Xvfb nobody answers, so every run sleeps its ten 10 ms delays (about 102 ms "
    "asleep, 105 ms with the round trips); Openbox answers within the first delay (one "
    "10 ms sleep, none in one run of five). Last, 12-15 ms: the window and its GL context "
    "destroyed, the PulseAudio hot-plug thread (`PulseHotplug`), Mesa's shader-cache thread "
    "and SDL's timer thread joined, the X connections shut and the session bus's connection "
    "closed. SDL2 sends nothing on the session bus at the end (its screensaver inhibition "
    "never took: the private bus has no `org.freedesktop.ScreenSaver`), and the sound "
    "server's connection is closed with the device, before the window goes. So on a bare "
    "X server about 100 of the 135 ms are SDL2 waiting for a window manager that is not "
    "there; on Openbox SDL_Quit takes about 45 ms, half of it the audio thread.",
    "The sound as heard: `parec` records the null sink's monitor with a 5 ms latency on "
    "PulseAudio and 20 ms on PipeWire (`--latency-msec`; PipeWire runs its whole graph in "
    "periods no longer than the smallest latency asked for, and at 5 ms it runs dry far more "
    "often on a busy machine than on a desktop) while the show runs, on each server in turn, "
    "and each block is "
    "stamped as it arrives. The tune is found in the recording bit for bit (its first frame is "
    "the first one not silent; silence the server put in where it ran dry is stepped over and "
    "counted), so each step's first sample has a recorded frame. The server played it at its "
    "block's arrival, less the samples after it in the block (not less the recorder's latency: "
    "a null sink renders ahead of its clock, so its monitor sees samples early if anything, "
    "and the arrival of the show's samples did not move when parec asked for 5, 30 or 60 ms). "
    "The panels' changes are taken from the frames actually drawn, not from the show's clock: "
    "for each step where the score changes the panels, the swap of the first frame drawn with "
    "that step's panels (a quad after a translation to the left or the right, drawn after the "
    "frame's clear) after the previous change was shown. `first_panels_vs_sound_ms` is the "
    "first step's alone: its frame is the first to draw the panels where they are seen. `panels_vs_sound_ms` is that swap less the step's first sample "
    "as played, over the steps where the panels change, the only ones a viewer can see: the "
    "median and the step farthest from zero (`worst`) of each run. The panels of each step "
    "come from `harness/judge/panels.py`, which reads them from the score. The `step_skew` "
    "figures alone measure the picture against the show's own clock (the first callback's "
    "return plus 250 ms a step).",
    "Goals from outside: 100 ms and 1 s are the response times that feel instant and that keep "
    "the user's flow of thought (J. Nielsen, Usability Engineering, 1993, after R. B. Miller, "
    "1968); -125 to +45 ms is the range in which the sound lagging (negative) or leading "
    "(positive) the picture goes unnoticed (ITU-R BT.1359-1, 1998). The callback has no number "
    "to meet: it must fill a buffer well within the buffer's own time, which "
    "`callback_share_of_buffer` shows.",
    "`cpu_s` and `peak_rss_kb` come from whole runs with nothing preloaded. The show's main loop "
    "has no frame limiter, by design: it draws as fast as the library swaps buffers, so it keeps "
    "about one core busy for the whole show; `x_server_cpu_s` is the X server's share of that "
    "work, read from /proc before and after each run.",
    "Every figure is reported, none is asserted: nothing here runs in the tests or in CI.",
]
