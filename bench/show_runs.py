"""Figures taken from runs of the real show: start-up and its parts, the way
out after a key and its parts, how far the picture trails the music, and
peak memory."""

import bisect
import math
import statistics
import subprocess
from pathlib import Path

from figures import Figure
from live import Runner, Trace

STEP_NS = 250_000_000
STEPS = 96
# The show's own calls that open the display; everything else it calls in the
# libraries before the first swap has returned is the first frame's.
DISPLAY_CALLS = ("SDL_Init", "SDL_SetVideoMode")


def milliseconds(nanoseconds: int) -> float:
    return nanoseconds / 1e6


def startup_parts(trace: Trace) -> dict:
    """From the exec to the return of the first buffer swap, split by where
    the time went."""
    total = trace.first_swap_ns - trace.exec_ns
    load = sum(exit - enter for name, enter, exit in trace.opens)
    display = sum(exit - enter for name, enter, exit in trace.calls if name in DISPLAY_CALLS)
    # From asking for the device to the driver's first request for sound:
    # opening it, unpausing it, and the wait.
    asked = next(enter for name, enter, exit in trace.calls if name == "SDL_OpenAudio")
    first_request = trace.callback[0]
    audio = first_request - asked
    first_frame = sum(exit - enter for name, enter, exit in trace.calls
                      if name not in DISPLAY_CALLS and not asked <= enter < first_request)
    own = total - load - display - audio - first_frame
    before_main = trace.main_ns - trace.exec_ns
    return {
        "": total,
        "load_libraries": load,
        "init_and_display": display,
        "first_buffer_wait": audio,
        "first_frame_in_libraries": first_frame,
        "show_own": own,
        "show_own.before_main": before_main,
        "show_own.from_main": own - before_main,
        "show_own.noticing_first_buffer": trace.first_graphics_call_ns - trace.callback[1],
    }


STARTUP_WHAT = {
    "": "from the exec to the return of the first SDL_GL_SwapBuffers (classic SDL, Mesa, Xvfb)",
    "load_libraries": "inside the show's dlopen of libSDL-1.2.so.0 and libGL.so",
    "init_and_display": "inside SDL_Init and SDL_SetVideoMode",
    "first_buffer_wait": "from SDL_OpenAudio to the driver's first call of the callback",
    "first_frame_in_libraries": "inside every other SDL and OpenGL call up to the first swap's "
                                "return (Mesa compiles its shaders at the first draw)",
    "show_own": "everything else: the show's own work, the exec and the dynamic linking of the "
                "executable included",
    "show_own.before_main": "of which from the exec to main: kernel and dynamic linker, before "
                            "any of the show's code runs",
    "show_own.from_main": "of which from main on",
    "show_own.noticing_first_buffer": "of which from the first callback's return to the show's "
                                      "first OpenGL call: start_audio noticing the first buffer",
}


def key_parts(trace: Trace) -> dict:
    if not trace.key_seen_ns:
        raise SystemExit("bench: the show never saw the key press")
    return {
        "": trace.exit_ns - trace.key_sent_ns,
        "loop_end": trace.quit[0] - trace.key_sent_ns,
        "loop_end.until_key_seen": trace.key_seen_ns - trace.key_sent_ns,
        "loop_end.after_key_seen": trace.quit[0] - trace.key_seen_ns,
        "sdl_quit": trace.quit[1] - trace.quit[0],
        "process_end": trace.exit_ns - trace.quit[1],
    }


KEY_WHAT = {
    "": "from xdotool's key press leaving for the X server to the show's exit (reaped)",
    "loop_end": "until the main loop has ended (SDL_Quit called): the show's own part",
    "loop_end.until_key_seen": "of which until SDL_PollEvent hands the show the key: the X "
                               "server, SDL, and the wait for the next frame's poll",
    "loop_end.after_key_seen": "of which after that",
    "sdl_quit": "inside SDL_Quit: the library's shut-down",
    "process_end": "from SDL_Quit's return to the process being reaped",
}


def step_panels(build: Path) -> list:
    output = subprocess.run([build / "bench" / "step_panels"], check=True, capture_output=True)
    return [int(line) for line in output.stdout.split()]


def step_skews(trace: Trace, panels: list) -> list:
    """For each step that begins while the show still draws: from its start
    by the audio clock (the return of the first callback plus 250 ms a step)
    to the first swap of a frame that shows its panels, in ms, and how many
    swaps came after its start up to and including that one. A step none of
    whose frames shows its panels counts until the first swap after it ended:
    250 ms or more, whether the picture stalled or showed the wrong panels."""
    audio_start = trace.callback[1]
    times = [swapped for swapped, drawn in trace.frames]
    skews = []
    for step in range(STEPS):
        begins = audio_start + step * STEP_NS
        first = bisect.bisect_left(times, begins)
        if first == len(times):
            break  # the show had ended
        ends = bisect.bisect_left(times, begins + STEP_NS)
        showing = next((index for index in range(first, ends)
                        if trace.frames[index][1] == panels[step]), min(ends, len(times) - 1))
        skews.append((milliseconds(times[showing] - begins), showing - first + 1))
    return skews


def startup_and_key_figures(runner: Runner, runs: int) -> list:
    figures = []
    for sdl in ("classic", "compat"):
        traces = [runner.run(sdl=sdl, key=True) for _ in range(runs)]
        if sdl == "classic":
            parts = [startup_parts(trace) for trace in traces]
            for part, what in STARTUP_WHAT.items():
                name = "startup_ms" + ("." + part if part else "")
                figure = Figure(name, "ms", [milliseconds(p[part]) for p in parts], what)
                if part == "show_own":
                    figure.goal, figure.meets = "< 2 ms", lambda value: value < 2
                figures.append(figure)
        frame = Figure(f"frame_ms.{sdl}", "ms",
                       [statistics.median(trace.swap_gaps_ms()[-200:]) for trace in traces],
                       f"gap between buffer swaps just before the key ({sdl} SDL)")
        parts = [key_parts(trace) for trace in traces]
        for part, what in KEY_WHAT.items():
            name = f"key_to_exit_ms.{sdl}" + ("." + part if part else "")
            figure = Figure(name, "ms", [milliseconds(p[part]) for p in parts],
                            f"{what} ({sdl} SDL)")
            if part == "loop_end":
                figure.goal = f"<= one frame ({sdl} {frame.median:.2f} ms)"
                figure.meets = lambda value, limit=frame.median: value <= limit
            figures.append(figure)
        figures.append(frame)
    return figures


def whole_run_figures(runner: Runner, runs: int, build: Path) -> list:
    panels = step_panels(build)
    traces = [runner.run() for _ in range(runs)]
    skews = [step_skews(trace, panels) for trace in traces]
    frame = Figure("frame_ms.whole_run", "ms",
                   [statistics.median(trace.swap_gaps_ms()) for trace in traces],
                   "gap between buffer swaps over whole real-time runs (classic SDL)")
    limit = frame.median + 1
    return [
        Figure("step_skew_ms", "ms", [max(ms for ms, swaps in run) for run in skews],
               "largest gap, over the steps of a whole run, between a step's start by the "
               "audio clock and the first swap of a frame showing its panels",
               goal=f"<= one frame + 1 ms ({limit:.2f} ms)",
               meets=lambda value: value <= limit),
        Figure("step_skew_ms.step_0", "ms", [run[0][0] for run in skews],
               "the first step alone: the audio clock starts before the first frame is drawn"),
        Figure("step_skew_ms.later_steps", "ms", [max(ms for ms, swaps in run[1:]) for run in skews],
               "the largest over every later step"),
        Figure("step_skew_swaps", "swaps", [max(swaps for ms, swaps in run[1:]) for run in skews],
               "after step 0, the most buffer swaps from a step's start to the first showing it "
               "(1: the frame in flight at the step's start already did)"),
        Figure("steps_never_shown", "steps", [STEPS - len(run) for run in skews],
               "steps that begin by the audio clock only after the show has ended"),
        Figure("show_length_ms", "ms", [milliseconds(t.quit[0] - t.callback[1]) for t in traces],
               "from the first callback's return to the end of the main loop (the tune itself "
               "lasts 24,002 ms)"),
        Figure("last_callback_ms", "ms",
               [milliseconds(t.last_callback_ns - t.callback[1]) for t in traces],
               "from the first callback's return to the start of the last one, the call that "
               "meets the end marker"),
        frame,
        Figure("frame_ms.whole_run.longest", "ms", [max(t.swap_gaps_ms()) for t in traces],
               "longest gap between two buffer swaps in each whole run"),
    ]


def memory_figures(runner: Runner, runs: int) -> list:
    traces = [runner.run(traced=False) for _ in range(runs)]
    return [Figure("peak_rss_kb", "kB", [trace.peak_rss_kb for trace in traces],
                   "peak resident memory of whole runs on classic SDL and Mesa, nothing "
                   "preloaded")]
