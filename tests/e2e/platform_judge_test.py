#!/usr/bin/env python3
"""How a desktop row tells a platform that failed under the show from a
fault of the show (Run.find_platform_faults, platform_failed), on
made-up orders of events; and the watch that sees processes end
(desktop.Watch), on real processes, one of them not our child, as Xwayland
is not. Only a run the platform broke is run a second time: a judge that
took a fault of the show for the platform's would give it a second try."""

import os
import signal
import subprocess
import types
import unittest

from harness import tracefile
from harness.e2e import desktop
from harness.e2e.run import SHOW, Run
from harness.judge.sound import server_stall

XWAYLAND = "Xwayland (pid 7) on :3"
STATUS = "exit status 1, not 0"

# (what, the processes that ended in this order, the run's problems,
#  platform faults found, whether the run is the platform's failure)
CASES = [
    ("weston dies while the show runs", ["weston", XWAYLAND, SHOW], [STATUS], 2, True),
    ("Xvfb dies while the show runs", ["Xvfb on :2", SHOW], [STATUS], 1, True),
    ("the show hangs and is killed after openbox died", ["openbox", SHOW],
     ["still running after the deadline of 60 s; killed"], 1, True),
    ("weston dies only after the show ended", [SHOW, "weston"], [STATUS], 1, False),
    ("a wrong frame is the show's, whatever the platform did", ["weston", SHOW],
     [STATUS, "panels: frame 12 at 3000 ms (step 12) shows the left panel"], 1, False),
    ("what the show writes on stdout is its own", ["weston", SHOW],
     ["stdout should be empty; it holds b'x'"], 1, False),
    ("Xwayland leaving with its last client is no fault", [SHOW, XWAYLAND], [], 0, False),
    ("nothing of the platform ended: the show's fault", [SHOW], [STATUS], 0, False),
]


def judged(ended, problems):
    """A run whose processes ended one millisecond apart in `ended` order."""
    watch = desktop.Watch()
    for index, name in enumerate(ended):
        watch.ended_ns[name] = 1_000_000_000 + index * 1_000_000
        watch.evidence[name] = lambda: "its log"
    run = types.SimpleNamespace(watch=watch, problems=list(problems), platform_faults=[],
                                started_ns=0, process=types.SimpleNamespace(poll=lambda: 0))
    Run.find_platform_faults(run)
    return run.platform_faults, Run.platform_failed(run)


class Classification(unittest.TestCase):
    def test_cases(self):
        for what, ended, problems, faults, platform in CASES:
            with self.subTest(what):
                found, failed = judged(ended, problems)
                self.assertEqual(len(found), faults, found)
                self.assertEqual(failed, platform)

    def test_desktop_that_never_got_ready(self):
        run = types.SimpleNamespace(watch=desktop.Watch(), problems=[STATUS], process=None,
                                    platform_faults=[(5, "the desktop never got ready")])
        self.assertTrue(Run.platform_failed(run))


# A show whose device asked last at 21400 ms of its clock, which was wall
# time 121.4 s, and which gave up on it 2 s of drawing later.
MS = 1_000_000
LAST_REQUEST_NS = 121_400 * MS
GAVE_UP_NS = 123_400 * MS


def stalled_show():
    frames = [tracefile.Frame(clock, False, False, 0, (100_000 + clock) * 1000, None, None, 0)
              for clock in range(21_000, 23_401, 50)]
    callbacks = [tracefile.Callback(clock, 2048, 0) for clock in range(20_000, 21_401, 12)]
    return types.SimpleNamespace(frames=frames, callback_records=callbacks)


def monitor(*quiet):
    """A monitor's blocks every 10 ms from 100 s to 130 s, but none inside
    each (from, until) in ms of the wall clock."""
    return [(index, at * MS) for index, at in enumerate(range(100_000, 130_000, 10))
            if not any(begin < at < end for begin, end in quiet)]


# (what, quiet stretches of the monitor, not before (ms), a platform fault)
STALLS = [
    ("the server stood still from the last request until after the give-up",
     [(121_400, 123_600)], 0, True),
    ("the sink went on playing: the show gave up on a server that ran", [], 0, False),
    ("the server came back before the show gave up: the show's fault",
     [(121_400, 122_900)], 0, False),
    ("the server stood still only long after the last request",
     [(122_500, 124_000)], 0, False),
    ("the row's own pause of the server is no fault of the platform",
     [(121_400, 123_600)], 124_000, False),
    ("the server stood still but for one block a second until after the give-up",
     [(121_400, 122_500), (122_500, 123_600)], 0, True),
    ("blocks in a row between two still stretches: the server ran, nothing is proven",
     [(121_400, 122_400), (122_420, 123_600)], 0, False),
]


class ServerStall(unittest.TestCase):
    def test_cases(self):
        for what, quiet, not_before_ms, fault in STALLS:
            with self.subTest(what):
                found = server_stall(stalled_show(), monitor(*quiet),
                                               not_before_ms * MS)
                self.assertEqual(found is not None, fault, found)
                if fault:
                    self.assertAlmostEqual(found[0], LAST_REQUEST_NS, delta=20 * MS)

    def test_a_stall_makes_the_run_the_platforms(self):
        run = types.SimpleNamespace(watch=desktop.Watch(), problems=[STATUS], process=None,
                                    platform_faults=[])
        run.platform_faults.append(server_stall(stalled_show(),
                                                          monitor((121_400, 123_600))))
        self.assertTrue(Run.platform_failed(run))


class WatchOnRealProcesses(unittest.TestCase):
    def test_order_of_ends_and_a_process_not_ours(self):
        child = subprocess.Popen(["sleep", "60"])
        # A grandchild, reaped by its own parent as Weston reaps Xwayland.
        parent = subprocess.Popen(["sh", "-c", "sleep 60 & echo $!; wait"],
                                  stdout=subprocess.PIPE, text=True)
        grandchild = int(parent.stdout.readline())
        watch = desktop.Watch()
        watch.add("grandchild", grandchild, None)
        watch.add("child", child.pid, None)
        try:
            os.kill(grandchild, signal.SIGKILL)
            self.assertIsNotNone(watch.settle("grandchild"))
            self.assertNotIn("child", watch.ended_ns)
            child.kill()
            self.assertLess(watch.settle("grandchild"), watch.settle("child"))
        finally:
            for process in (child, parent):
                process.kill()
                process.wait()
            parent.stdout.close()


if __name__ == "__main__":
    unittest.main()
