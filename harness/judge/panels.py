"""Which panels the show must light, and when: one judge for every test and
benchmark that looks at the show's pictures.

The schedule is read from the score itself (music/score.cpp), so it cannot
drift from the tune. The show's step clock turns the milliseconds elapsed
since the sound started into a step of 250 ms; a frame must show exactly the
panels of the step its own clock reading falls in, at any speed, on any
machine. Judging against that reading, not the wall clock, is what keeps a
busy machine from failing a correct show.
"""

import re
from pathlib import Path

# The show's numbers, which the judges' users also take from here.
from harness.show_numbers import (FRAMES_PER_STEP, RATE, STEP_MS, STEPS,  # noqa: F401
                                  TAIL_FRAMES, TUNE_FRAMES, TUNE_MS)

SCORE = Path(__file__).resolve().parents[2] / "music" / "score.cpp"


def _track(source, name):
    match = re.search(r"%s\[[^\]]*\]\s*=\s*\{(.*?)\};" % name, source, re.S)
    if match is None:
        raise ValueError("%s not found in %s" % (name, SCORE))
    bytes_ = [int(word) for word in re.findall(r"-?\d+", match.group(1))]
    if len(bytes_) != STEPS or "end_marker" not in match.group(1):
        raise ValueError("%s in %s: %d steps, not %d and the end marker"
                         % (name, SCORE, len(bytes_), STEPS))
    return bytes_


def _schedule():
    source = SCORE.read_text()
    left, right = _track(source, "left_track"), _track(source, "right_track")
    return [(l != 0, r != 0) for l, r in zip(left, right)]


# SCHEDULE[step] = (left lit, right lit), for steps 0 to 95.
SCHEDULE = _schedule()


def step_at(clock_ms):
    """The step of a reading of the show's clock, in ms since the sound began."""
    return clock_ms // STEP_MS


def tune_step_at(tune_ms):
    """The step the tune itself sounds at tune_ms since its first sample
    (exactly, given a fractions.Fraction). A step of the sound lasts a hair
    longer than the step clock's 250 ms, so on a multiple of 250 ms and just
    after it the sound is still a step behind the step clock; a picture made
    on the tune's own time, such as a frame-exact recording, is judged by
    this."""
    return int(tune_ms * RATE // (1000 * FRAMES_PER_STEP))


def panels_at(clock_ms):
    """(left lit, right lit) at that reading; None once the tune has ended."""
    step = step_at(clock_ms)
    return SCHEDULE[step] if 0 <= step < STEPS else None


def describe(panels):
    return {(False, False): "no panel", (True, False): "the left panel",
            (False, True): "the right panel", (True, True): "both panels"}[tuple(panels)]


def judge_frames(frames, most_reported=5, step_of=step_at):
    """Judges frames given as (clock_ms, left lit, right lit), in the order
    they were shown. Returns (problems, steps_shown): a line per wrong frame
    (the first few, then a count) and the set of steps some frame showed.
    step_of turns a frame's time into its step: the step clock's reading by
    default, tune_step_at for times on the tune's own clock.

    A frame whose reading is past the tune's end is the one the show still
    draws in the pass that ended it; it must show the panels of the step
    before, which the show keeps.
    """
    problems, wrong, shown = [], 0, set()
    for index, (clock_ms, left, right) in enumerate(frames):
        step = step_of(clock_ms)
        expected = SCHEDULE[min(step, STEPS - 1)] if step >= 0 else None
        if expected is None:
            wrong += 1
            if wrong <= most_reported:
                problems.append("frame %d: clock reading %d ms is before the sound began"
                                % (index, clock_ms))
            continue
        if (left, right) != expected:
            wrong += 1
            if wrong <= most_reported:
                problems.append("frame %d at %d ms (step %d) shows %s; the score lights %s"
                                % (index, clock_ms, step, describe((left, right)),
                                   describe(expected)))
        elif step < STEPS:
            shown.add(step)
    if wrong > most_reported:
        problems.append("%d wrong frames in all, of %d" % (wrong, len(frames)))
    return problems, shown


def steps_missed(shown, last_step):
    """Steps from 0 to last_step that no frame showed correctly."""
    return [step for step in range(0, min(last_step, STEPS - 1) + 1) if step not in shown]
