"""Figures taken from runs of the real show: start-up and its parts, the way
out after a key, the first sound heard and the panels against the sound as
heard, how far the picture trails the show's own clock, processor time and
memory."""

import bisect
import statistics

from harness.bench.figures import Figure
from harness.bench.live import Runner, Trace
from harness.judge import panels as judge
from harness.sound_server import NAMES as SERVER_NAMES, align

STEP_NS = judge.STEP_MS * 1_000_000
STEPS = judge.STEPS
FRAMES_PER_STEP = judge.FRAMES_PER_STEP
# The show's own calls that open the display; everything else it calls in the
# libraries before the first swap has returned is the first frame's.
DISPLAY_CALLS = ("SDL_Init", "SDL_SetVideoMode")

# Goals from outside the program, each with where it comes from.
INSTANT = "<= 100 ms: felt as instant (Nielsen, Usability Engineering, 1993)"
FLOW = "<= 1 s: the user's flow of thought unbroken (Nielsen, Usability Engineering, 1993)"
# ITU-R BT.1359: sound later than the picture by more than 125 ms, or
# earlier by more than 45 ms, is noticed.
IN_SYNC = "-125 to +45 ms: unnoticed (ITU-R BT.1359, detectability)"
# The first change of the panels has no goal of its own from outside: it
# should sit where the later ones do, which are within 20 ms here.
AS_QUICK = "<= 25 ms late in every run: no later than the later changes sit (within 20 ms)"


def milliseconds(nanoseconds: int) -> float:
    return nanoseconds / 1e6


# Each step's panels, (left lit, right lit), as a frame of the trace has them.
PANELS = [judge.panels_at(step * judge.STEP_MS) for step in range(STEPS)]
# The steps at which the picture changes: a step's panels against the one
# before (the first against a black screen).
CHANGES = [step for step in range(STEPS)
           if PANELS[step] != (PANELS[step - 1] if step else (False, False))]


def panels(frame) -> tuple:
    return frame.left, frame.right


def startup_parts(trace: Trace) -> dict:
    """From the exec to the return of the first buffer swap, split by where
    the time went."""
    total = trace.first_swap_ns - trace.exec_ns
    load = sum(exit - enter for name, enter, exit in trace.opens)
    calls = [call for call in trace.calls if call.name != "SDL_Quit"]
    display = sum(call.exit - call.enter for call in calls if call.name in DISPLAY_CALLS)
    # From asking for the device to the driver's first request for sound:
    # opening it, unpausing it, and the wait.
    asked = next(call.enter for call in calls if call.name == "SDL_OpenAudio")
    first_request = trace.callback[0]
    audio = first_request - asked
    first_frame = sum(call.exit - call.enter for call in calls
                      if call.name not in DISPLAY_CALLS and not asked <= call.enter < first_request)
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
    "": "from the exec to the return of the first SDL_GL_SwapBuffers once the sound has started "
        "(classic SDL, PulseAudio)",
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
    if not trace.screen_released_ns:
        raise SystemExit("bench: the show's window never left the screen after the key")
    return {
        "screen": trace.screen_released_ns - trace.key_sent_ns,
        "": trace.exit.ns - trace.key_sent_ns,
        "loop_end": trace.quit[0] - trace.key_sent_ns,
        "sdl_quit": trace.quit[1] - trace.quit[0],
        "process_end": trace.exit.ns - trace.quit[1],
    }


AUDIO_NAMES = dict(SERVER_NAMES, dummy="dummy driver")


def key_what(part: str, sdl: str, audio: str, where: str = "") -> str:
    how = f"({sdl} SDL, {AUDIO_NAMES[audio]}{where})"
    return {
        "screen": f"from xdotool's key press leaving for the X server to the show's window "
                  f"leaving the screen, as another X client sees it {how}",
        "": f"from the key press to the show's exit (reaped) {how}",
        "loop_end": "of which until the main loop has ended: the X server, SDL, the wait for "
                    "the next frame's poll, and the show",
        "sdl_quit": "of which inside SDL_Quit: the library's shut-down" +
                    (" (the dummy driver's audio thread sleeps a buffer's time between calls, "
                     "and SDL waits for it)" if audio == "dummy" else ""),
        "process_end": "of which from SDL_Quit's return to the process being reaped",
    }[part]


def key_figures(traces: list, sdl: str, audio: str, desktop: str = "") -> list:
    """The way out after the key, and its parts, over runs ended by one;
    `desktop` names the desktop the runs had, if any."""
    where = f", under {DESKTOP_NAMES[desktop]}" if desktop else ""
    label = f"{desktop}.{sdl}.{audio}" if desktop else f"{sdl}.{audio}"
    parts = [key_parts(trace) for trace in traces]
    figures = [Figure(f"key_to_screen_ms.{label}", "ms",
                      [milliseconds(p["screen"]) for p in parts],
                      key_what("screen", sdl, audio, where), goal=INSTANT,
                      meets=lambda value: value <= 100)]
    for part in ("", "loop_end", "sdl_quit", "process_end"):
        name = f"key_to_exit_ms.{label}" + ("." + part if part else "")
        figures.append(Figure(name, "ms", [milliseconds(p[part]) for p in parts],
                              key_what(part, sdl, audio, where)))
    return figures


def startup_and_key_figures(runner: Runner, runs: int, audios=("pulse", "dummy"),
                            startup=True) -> list:
    """Runs ended by a key, on each SDL build with each of `audios`: how long
    the show takes to go, and, with `startup`, on PulseAudio with the classic
    build, to start."""
    figures = []
    for sdl in ("classic", "compat"):
        for audio in audios:
            traces = [runner.run(sdl=sdl, audio=audio, key=True) for _ in range(runs)]
            if startup and (sdl, audio) == ("classic", "pulse"):
                parts = [startup_parts(trace) for trace in traces]
                for part, what in STARTUP_WHAT.items():
                    name = "startup_ms" + ("." + part if part else "")
                    figure = Figure(name, "ms", [milliseconds(p[part]) for p in parts], what)
                    if not part:
                        figure.goal, figure.meets = FLOW, lambda value: value <= 1000
                    figures.append(figure)
            figures += key_figures(traces, sdl, audio)
            if audio == "pulse":
                figures.append(Figure(
                    f"frame_ms.{sdl}", "ms",
                    [statistics.median(trace.swap_gaps_ms()[-200:]) for trace in traces],
                    f"gap between buffer swaps just before the key ({sdl} SDL)"))
    return figures


# The desktops of the bench's runs, as the figures name them.
DESKTOP_NAMES = {"openbox": "Openbox on a 1920x1080 Xvfb, with a session bus of its own"}


def desktop_figures(runner: Runner, desktop: str, runs: int, audios: tuple, tune: bytes) -> list:
    """Runs ended by a key on a desktop (the runner's display has it), on
    each SDL build with each of `audios`, heard through the sound server
    meanwhile: the start-up to the first frame and to the first sound
    heard, and the way out after the key."""
    figures = []
    where = f", under {DESKTOP_NAMES[desktop]}"
    for sdl in ("classic", "compat"):
        for audio in audios:
            heard_too = audio != "dummy"
            traces = [runner.run(sdl=sdl, audio=audio, key=True, listen=heard_too)
                      for _ in range(runs)]
            label = f"{desktop}.{sdl}.{audio}"
            how = f"({sdl} SDL, {AUDIO_NAMES[audio]}{where})"
            parts = [startup_parts(trace) for trace in traces]
            figures += [
                Figure(f"startup_ms.{label}", "ms", [milliseconds(p[""]) for p in parts],
                       f"from the exec to the return of the first SDL_GL_SwapBuffers once the "
                       f"sound has started {how}", goal=FLOW, meets=lambda value: value <= 1000),
                Figure(f"startup_ms.{label}.init_and_display", "ms",
                       [milliseconds(p["init_and_display"]) for p in parts],
                       STARTUP_WHAT["init_and_display"] + " (the window manager takes the "
                       "window in charge meanwhile)"),
            ]
            if heard_too:
                first = [milliseconds(heard(trace, tune)[1][0] - trace.exec_ns)
                         for trace in traces]
                figures.append(Figure(
                    f"first_sound_ms.{desktop}.{audio}.{sdl}", "ms", first,
                    f"from the exec to the tune's first sample as the sound server plays it "
                    f"{how}", goal=FLOW, meets=lambda value: value <= 1000))
            figures += key_figures(traces, sdl, audio, desktop)
    return figures


def picture_of_step(trace: Trace, step: int):
    """When the picture first showed a step: the first swap, from the step's
    start by the show's own clock (the return of the first callback plus
    250 ms a step), of a frame with its panels; a step none of whose frames
    shows them counts until the first swap after it ended. Returns (swap ns,
    swaps after the step's start), or None once the show had ended."""
    times = [frame.swapped_ns for frame in trace.frames]
    begins = trace.callback[1] + step * STEP_NS
    first = bisect.bisect_left(times, begins)
    if first == len(times):
        return None
    ends = bisect.bisect_left(times, begins + STEP_NS)
    showing = next((index for index in range(first, ends)
                    if panels(trace.frames[index]) == PANELS[step]), min(ends, len(times) - 1))
    return times[showing], showing - first + 1


def step_skews(trace: Trace) -> list:
    """(ms, swaps) from each step's start by the show's clock to the picture
    showing it, for the steps that begin while the show still draws."""
    skews = []
    for step in range(STEPS):
        picture = picture_of_step(trace, step)
        if picture is None:
            break
        swapped, swaps = picture
        skews.append((milliseconds(swapped - trace.callback[1] - step * STEP_NS), swaps))
    return skews


def heard(trace: Trace, tune: bytes):
    """The tune as heard, and when the server played each step's first
    sample (the first step's on the sink's clock, should the server have
    dropped it)."""
    alignment = align(bytes(trace.sound.data), tune)
    if alignment is None:
        raise SystemExit(f"bench: the tune was not heard from the show ({trace.sdl} SDL, "
                         f"{AUDIO_NAMES[trace.audio]})")
    starts = {}
    for step in range(STEPS):
        frame = alignment.recorded_frame(step * FRAMES_PER_STEP)
        if frame is not None:
            starts[step] = trace.sound.played_ns(frame)
    return alignment, starts


def panel_changes(trace: Trace) -> dict:
    """When each change of the panels reached the screen, from the frames
    actually drawn, whatever the show's clock said: for each step where the
    score changes the panels, the swap of the first frame that shows the
    step's panels after the previous change was shown. Steps last far longer
    than a frame, so the first such frame is that step's."""
    shown = {}
    index = 0
    for step in CHANGES:
        while index < len(trace.frames) and panels(trace.frames[index]) != PANELS[step]:
            index += 1
        if index == len(trace.frames):
            break
        shown[step] = trace.frames[index].swapped_ns
    return shown


def sound_figures(runner: Runner, server: str, runs: int, tune: bytes) -> list:
    """Whole runs on a sound server, heard through its null sink's monitor."""
    figures = []
    for sdl in ("classic", "compat"):
        # The first run starts with no shader cache, as on a machine that
        # has never run the show (or has a new Mesa).
        traces = [runner.run(sdl=sdl, audio=server, listen=True, cold=run == 0)
                  for run in range(runs)]
        first, after_picture, median_skew, worst_skew, skewed_steps = [], [], [], [], []
        first_change = []
        lost_ms, silence, dropped_ms, end_missing_ms, unheard = [], [], [], [], []
        foreign_ms = []
        for trace in traces:
            alignment, starts = heard(trace, tune)
            first.append(milliseconds(starts[0] - trace.exec_ns))
            after_picture.append(milliseconds(starts[0] - trace.first_swap_ns))
            shown = panel_changes(trace)
            skews = [milliseconds(shown[step] - starts[step]) for step in CHANGES
                     if step in starts and step in shown]
            first_change.append(milliseconds(shown[0] - starts[0]))
            median_skew.append(statistics.median(skews))
            worst_skew.append(max(skews, key=abs))  # farthest from zero, with its sign
            skewed_steps.append(len(skews))
            lost_ms.append(alignment.lost_at_start / 44.1)
            silence.append(alignment.inserted / 44.1)
            dropped_ms.append(alignment.dropped / 44.1)
            end_missing_ms.append((len(tune) // 4 - alignment.found) / 44.1)
            foreign_ms.append(sum(count for _, count, _ in alignment.foreign) / 44.1)
            unheard.append(STEPS - len(starts))
        how = f"({sdl} SDL, {AUDIO_NAMES[server]} null sink)"
        name = f"{server}.{sdl}"
        figures += [
            Figure(f"first_sound_ms.{name}", "ms", first,
                   f"from the exec to the tune's first sample as the sound server plays it "
                   f"{how}",
                   goal=FLOW, meets=lambda value: value <= 1000),
            Figure(f"first_sound_ms.{name}.after_first_frame", "ms", after_picture,
                   "the same from the first frame on the screen (negative: heard before it)"),
            Figure(f"panels_vs_sound_ms.{name}", "ms", median_skew,
                   f"at each of the {len(CHANGES)} steps where the panels change, the swap of "
                   f"the first frame drawn with the new panels less the moment the server "
                   f"played the step's first sample, median over the steps (negative: the "
                   f"picture comes first) {how}",
                   goal=IN_SYNC, meets=lambda value: -125 <= value <= 45),
            Figure(f"first_panels_vs_sound_ms.{name}", "ms", first_change,
                   "the same at the first step alone, whose frame is the first to draw "
                   "the panels; the first run with no shader cache",
                   goal=AS_QUICK, meets=lambda value: value <= 25, every_run=True),
            Figure(f"panels_vs_sound_ms.{name}.worst", "ms", worst_skew,
                   "the same at the step farthest from the sound, either way (the first "
                   "step counts too: its sound may begin before the first frame is drawn)"),
            Figure(f"panels_vs_sound_steps.{name}", "steps", skewed_steps,
                   f"of the {len(CHANGES)} changes, those both drawn and heard"),
            Figure(f"sound_lost_at_start_ms.{name}", "ms", lost_ms,
                   "the tune's beginning that the server dropped as it took the new stream in"),
            Figure(f"sound_gaps_ms.{name}", "ms", silence,
                   "silence the server put into the tune where it ran dry"),
            Figure(f"sound_dropped_ms.{name}", "ms", dropped_ms,
                   "the tune the server skipped when the stream came back after running dry"),
            Figure(f"sound_not_tune_ms.{name}", "ms", foreign_ms,
                   "sound that is not the tune, in bursts after silence"),
            Figure(f"sound_end_missing_ms.{name}", "ms", end_missing_ms,
                   "the tune's end that was never played: the show closed the device first"),
            Figure(f"steps_not_heard.{name}", "steps", unheard,
                   "steps whose first sample was not played: dropped, or after the show closed "
                   "the device"),
        ]
        if (server, sdl) == ("pulse", "classic"):
            figures += show_clock_figures(traces)
    return figures


def show_clock_figures(traces: list) -> list:
    skews = [step_skews(trace) for trace in traces]
    frame = Figure("frame_ms.whole_run", "ms",
                   [statistics.median(trace.swap_gaps_ms()) for trace in traces],
                   "gap between buffer swaps over whole real-time runs (classic SDL)")
    return [
        Figure("step_skew_ms.step_0", "ms", [run[0][0] for run in skews],
               "the first step: from the first callback's return, where the show's clock "
               "starts, to the first frame on the screen"),
        Figure("step_skew_ms.later_steps", "ms", [max(ms for ms, swaps in run[1:])
                                                  for run in skews],
               "every later step: the largest gap between the step's start by the show's own "
               "clock and the first swap of a frame showing its panels"),
        Figure("step_skew_swaps", "swaps", [max(swaps for ms, swaps in run[1:]) for run in skews],
               "after step 0, the most buffer swaps from a step's start to the first showing it "
               "(1: the frame in flight at the step's start already did)"),
        Figure("show_length_ms", "ms", [milliseconds(t.quit[0] - t.callback[1]) for t in traces],
               "from the first callback's return to the end of the main loop (the tune itself "
               "lasts 24,002 ms)"),
        frame,
        Figure("frame_ms.whole_run.longest", "ms", [max(t.swap_gaps_ms()) for t in traces],
               "longest gap between two buffer swaps in each whole run"),
    ]


def cost_figures(runner: Runner, runs: int) -> list:
    """Whole runs with nothing preloaded, on PulseAudio."""
    figures = []
    for sdl in ("classic", "compat"):
        traces = [runner.run(sdl=sdl, audio="pulse", traced=False) for _ in range(runs)]
        cpu = [(t.exit.user_us + t.exit.system_us) / 1e6 for t in traces]
        wall = [(t.exit.ns - t.exec_ns) / 1e9 for t in traces]
        figures += [
            Figure(f"cpu_s.{sdl}", "s", cpu,
                   f"processor time of a whole show, user and system ({sdl} SDL, Mesa, "
                   "PulseAudio): the main loop draws as fast as it can, by design"),
            Figure(f"cpu_s.{sdl}.system", "s", [t.exit.system_us / 1e6 for t in traces],
                   "of which in the kernel"),
            Figure(f"cpu_share.{sdl}", "%", [c / w * 100 for c, w in zip(cpu, wall)],
                   "that time over the show's length: 100 % is one core busy throughout"),
            Figure(f"x_server_cpu_s.{sdl}", "s", [t.server_cpu_s for t in traces],
                   "the X server's processor time meanwhile (Xvfb, taking each frame)"),
            Figure(f"peak_rss_kb.{sdl}", "kB", [t.exit.peak_rss_kb for t in traces],
                   f"peak resident memory of the show ({sdl} SDL, Mesa, PulseAudio)"),
        ]
    return figures
