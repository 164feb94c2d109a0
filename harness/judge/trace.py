"""Judges of the trace the tracer wrote (harness/tracefile.py reads it):
the show's calls into SDL, its clock and the panels of every frame it drew,
held to the score; a step no frame was drawn in, blamed on the machine, the
libraries or the show; and the show's ending, for the row's reason alone."""

import os

from harness.judge import panels

# The event each early ending must hand the show: a key press, or a quit
# request.
ENDING_EVENT = {"key": 2, "sigterm": 12, "sigint": 12, "close": 12}


def judge_trace(run, trace):
    row = run.row
    calls = trace.call_names()
    if "SDL_Init" in calls and not row.dies_inside_library:
        # Otherwise a desktop whose mode was switched would stay switched.
        if calls[-1] != "SDL_Quit" or calls.count("SDL_Quit") != 1:
            run.problem("SDL_Init was called, so the calls must end in one SDL_Quit: "
                        + " ".join(calls))
    if not trace.frames:
        if row.status == 0:
            run.problem("the show drew no frame")
        return
    unread = [frame for frame in trace.frames if frame.left is None]
    if unread:
        run.problem("%d frames could not be read back" % len(unread))
        return
    clocks = trace.judged_clocks()
    # The show draws its first frame before the sound starts, no panel lit.
    for index, (clock, frame) in enumerate(zip(clocks, trace.frames)):
        if clock is None and (frame.left or frame.right):
            run.problem("frame %d, drawn before the sound started, shows %s"
                        % (index, panels.describe((frame.left, frame.right))))
    frames = [(clock, frame.left, frame.right) for clock, frame in zip(clocks, trace.frames)
              if clock is not None]
    if not frames:
        if row.status == 0:
            run.problem("the show drew no frame once its sound had started")
        return
    problems, shown = panels.judge_frames(frames)
    for problem in problems:
        run.problem("panels: " + problem)
    last_step = min(panels.step_at(frames[-1][0]), panels.STEPS - 1)
    # Every frame drawn is judged above, so a step some frame was drawn in
    # and that still went unshown has failed already. A step no frame was
    # drawn in at all means the show was held up for longer than a step.
    judge_missed_steps(run, trace, clocks, panels.steps_missed(shown, last_step), last_step)
    if not problems:
        run.notes.append("%d frames, steps 0-%d as scored" % (len(frames), last_step))
    judge_ending(run, trace, frames[-1][0])


def judge_missed_steps(run, trace, clocks, missed, last_step):
    """A step no frame was drawn in, between the frames either side of it,
    is the machine's doing when CPU contention (the kernel's pressure stall
    figure: some task waiting for a CPU) and steal (its host taking its
    CPUs, averaged over them) left the show less than a step's time; the
    libraries' when the main thread spent all but less than a step inside
    SDL and OpenGL (drawing, the X server's answers); the show's own code
    held itself up only where it surely ran for a step while the machine
    was free (its time outside the libraries, less all the time the machine
    was busy). The tracer notes all three at each frame.
    Where the kernel keeps no such figures, a show that draws in fewer than
    half its steps fails."""
    if not missed:
        return
    if any(frame.stall_us is None or frame.steal_us is None for frame in trace.frames):
        if len(missed) > (last_step + 1) // 2:
            run.problem("no frame shown in %d of steps 0-%d: %s" % (len(missed), last_step,
                                                                    missed[:10]))
        else:
            run.notes.append("held up past steps %s" % missed[:10])
        return
    by_machine, by_libraries, by_show = [], [], []
    for step in missed:
        # The first frame after the step, and the one drawn before it.
        after = next((index for index, clock in enumerate(clocks)
                      if clock is not None and clock >= (step + 1) * panels.STEP_MS), None)
        if not after:
            by_show.append("step %d (no frame before it to measure from)" % step)
            continue
        before, later = trace.frames[after - 1], trace.frames[after]
        gap_ms = (later.wall_us - before.wall_us) / 1000
        steal_ms = (later.steal_us - before.steal_us) / (os.cpu_count() or 1) / 1000
        free_ms = max(0.0, gap_ms - (later.stall_us - before.stall_us) / 1000 - steal_ms)
        own_ms = max(0.0, gap_ms - (later.library_us - before.library_us) / 1000)
        if free_ms < panels.STEP_MS:
            by_machine.append((step, free_ms))
        elif own_ms < panels.STEP_MS:
            by_libraries.append((step, gap_ms - own_ms))
        elif own_ms - (gap_ms - free_ms) < panels.STEP_MS:
            by_machine.append((step, free_ms))
        else:
            by_show.append("step %d (no frame for %.0f ms, %.0f ms of it in the show's own code, "
                           "%.0f ms with no task on the machine waiting for a CPU and none "
                           "taken by its host)" % (step, gap_ms, own_ms, free_ms))
    if by_show:
        run.problem("the show held itself up past %d steps: %s"
                    % (len(by_show), "; ".join(by_show[:5])))
    if by_machine:
        run.notes.append("the machine held the show up past steps %s (between the frames "
                         "either side, at most %.0f ms free of CPU contention and of its host)"
                         % ([step for step, _ in by_machine][:10],
                            max(free for _, free in by_machine)))
    if by_libraries:
        run.notes.append("SDL and OpenGL held the show up past steps %s (up to %.0f ms inside "
                         "them)" % ([step for step, _ in by_libraries][:10],
                                    max(inside for _, inside in by_libraries)))


def judge_ending(run, trace, last_clock_ms):
    """The show ended for the row's reason, and for no other."""
    row = run.row
    wanted = ENDING_EVENT.get(row.ending)
    if wanted is not None:
        if not trace.events:
            run.problem("the show was never handed the %s (event %d)" % (row.ending, wanted))
            return
        event = trace.events[0]
        if event.type != wanted:
            run.problem("the first ending event handed over was %d, not %d" % (event.type, wanted))
        if trace.frames[-1].line > event.line:
            run.problem("drew a frame after it was handed event %d" % event.type)
        if last_clock_ms >= panels.TUNE_MS:
            run.problem("the show ran to the tune's end (%d ms) although told to end earlier"
                        % last_clock_ms)
    elif trace.events:
        run.problem("the show was handed event %d, but nothing was meant to end it"
                    % trace.events[0].type)
    if row.ending == "step-clock" and last_clock_ms < panels.TUNE_MS:
        run.problem("ended at %d ms of its clock, before the step clock reached the tune's "
                    "end (%d ms)" % (last_clock_ms, panels.TUNE_MS))
    if row.ending == "tune" and not trace.tune_played_out():
        run.problem("ended after its device had asked for %d frames; the tune and the silence "
                    "the show waits for after it are %d"
                    % (trace.frames_asked(), panels.TUNE_FRAMES + panels.TAIL_FRAMES))
