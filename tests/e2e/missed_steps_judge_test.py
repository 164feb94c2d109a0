#!/usr/bin/env python3
"""The judge of steps no frame was drawn in (trace.judge_missed_steps),
on traces made up here: the machine, the libraries or the show's own code
held the show up, and only the last is a fault of the show."""

import os
import types
import unittest

from harness.tracefile import Frame
from harness.judge.trace import judge_missed_steps

CPUS = os.cpu_count() or 1


def judge(gap_ms, stalled_ms=0, stolen_ms=0, inside_ms=0):
    """Problems and notes for a show that drew a frame in step 0 and the
    next one gap_ms later in step 2, the machine and the libraries doing as
    told in between."""
    ms = 1000
    frames = [Frame(100, True, True, 1, 0, 0, 0, 0),
              Frame(100 + gap_ms, False, False, 2, gap_ms * ms, stalled_ms * ms,
                    stolen_ms * ms * CPUS, inside_ms * ms)]
    trace = types.SimpleNamespace(frames=frames)
    run = types.SimpleNamespace(problems=[], notes=[])
    run.problem = run.problems.append
    judge_missed_steps(run, trace, [frame.clock for frame in frames], [1], 2)
    return run.problems, run.notes


# (case, judge's arguments, words of the problem, or None and words of the note)
CASES = [
    ("CPUs all taken", dict(gap_ms=600, stalled_ms=590), None, "the machine held"),
    ("the host took the CPUs", dict(gap_ms=600, stolen_ms=590), None, "the machine held"),
    ("contention and steal together", dict(gap_ms=600, stalled_ms=300, stolen_ms=300), None,
     "the machine held"),
    ("inside SDL and OpenGL", dict(gap_ms=600, inside_ms=590), None, "SDL and OpenGL held"),
    ("the show's own code", dict(gap_ms=600, inside_ms=100), "the show held itself up", None),
    ("the show's own code, the machine busy only a while",
     dict(gap_ms=600, stalled_ms=100, inside_ms=100), "the show held itself up", None),
    ("the show's own code, held up while the machine was busy",
     dict(gap_ms=1880, stalled_ms=1430, inside_ms=716), None, "the machine held"),
]


class MissedStepsJudge(unittest.TestCase):
    def test_cases(self):
        for name, arguments, problem, note in CASES:
            with self.subTest(name):
                problems, notes = judge(**arguments)
                if problem is None:
                    self.assertEqual(problems, [], name)
                    self.assertTrue(any(note in line for line in notes), (name, notes))
                else:
                    self.assertTrue(any(problem in line for line in problems),
                                    "%s: %r should say %r" % (name, problems, problem))


if __name__ == "__main__":
    unittest.main()
