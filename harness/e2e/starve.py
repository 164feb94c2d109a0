"""Threads of the show kept from a processor on demand, while the rest of
it runs: runnable, and not let run, as a busy machine keeps a thread whose
share has gone to others.

The threads and a busy loop share one processor and a CPU cgroup allowed
1 ms a second; in it the loop runs at niceness -20 and the threads at
SCHED_IDLE, so the loop takes that millisecond, the threads wait, and the
rest of the machine loses next to nothing. The cgroup is the v1 cpu
controller's where it is mounted (a thread is moved on its own), else a
threaded cgroup v2 (the process is moved into a domain of the harness's, a
thread into a threaded child of it). Everything is put back on the way out.
"""

import os
import subprocess
import sys
from pathlib import Path

V1 = Path("/sys/fs/cgroup/cpu")
V2 = Path("/sys/fs/cgroup")
PERIOD_US = 1000000
QUOTA_US = 1000


def threads_born_since(pid, since_ns):
    """The threads of `pid` that began at or after CLOCK_MONOTONIC
    `since_ns` (to the kernel's clock tick)."""
    tick_ns = 1e9 / os.sysconf("SC_CLK_TCK")
    found = []
    for entry in os.listdir("/proc/%d/task" % pid):
        try:
            fields = Path("/proc/%d/task/%s/stat" % (pid, entry)).read_text()
        except OSError:
            continue
        # Field 22, the start in ticks since boot, counted after the name.
        started_ns = int(fields[fields.rindex(")") + 2:].split()[19]) * tick_ns
        if started_ns >= since_ns - tick_ns:
            found.append(int(entry))
    return found


def write(path, text):
    Path(path).write_text(text)


class Starved:
    """While inside, the threads `tids` of `pid` wait for a processor."""

    def __init__(self, pid, tids, name):
        self.pid, self.tids, self.name = pid, tids, name
        self.cpu = max(os.sched_getaffinity(0))
        self.loop = None
        self.saved = {}
        self.group = None
        self.domain = None  # v2: the process's cgroup before, and the domain made

    def __enter__(self):
        try:
            self.loop = subprocess.Popen([sys.executable, "-c", "while True: pass"],
                                         stdin=subprocess.DEVNULL, start_new_session=True)
            os.sched_setaffinity(self.loop.pid, {self.cpu})
            os.setpriority(os.PRIO_PROCESS, self.loop.pid, -20)
            self.make_group()
            self.enter_group(self.loop.pid)
            for tid in self.tids:
                self.saved[tid] = (os.sched_getaffinity(tid),
                                   os.getpriority(os.PRIO_PROCESS, tid))
                os.sched_setaffinity(tid, {self.cpu})
                os.sched_setscheduler(tid, os.SCHED_IDLE, os.sched_param(0))
                self.enter_group(tid)
        except BaseException:
            self.__exit__()
            raise
        return self

    def make_group(self):
        if (V1 / "tasks").exists():
            self.group = V1 / self.name
            self.group.mkdir()
            write(self.group / "cpu.cfs_period_us", str(PERIOD_US))
            write(self.group / "cpu.cfs_quota_us", str(QUOTA_US))
            return
        # v2: a domain for the show and the loop, a threaded child throttled;
        # the cpu controller handed down from the root first, where systemd
        # may not have.
        if "cpu" not in (V2 / "cgroup.subtree_control").read_text().split():
            write(V2 / "cgroup.subtree_control", "+cpu")
        self.domain = V2 / self.name
        self.domain.mkdir()
        self.before = {}
        for pid in (self.pid, self.loop.pid):
            self.before[pid] = Path("/proc/%d/cgroup" % pid).read_text().strip().split("::", 1)[1]
            write(self.domain / "cgroup.procs", str(pid))
        # Threaded first: only a threaded domain takes the cpu controller
        # for a child while it holds processes itself.
        self.group = self.domain / "starved"
        self.group.mkdir()
        write(self.group / "cgroup.type", "threaded")
        write(self.domain / "cgroup.subtree_control", "+cpu")
        write(self.group / "cpu.max", "%d %d" % (QUOTA_US, PERIOD_US))

    def enter_group(self, tid):
        write(self.group / ("tasks" if self.domain is None else "cgroup.threads"), str(tid))

    def __exit__(self, *exception):
        for tid, (affinity, nice) in self.saved.items():
            try:
                if self.domain is None:
                    write(V1 / "tasks", str(tid))
                os.sched_setscheduler(tid, os.SCHED_OTHER, os.sched_param(0))
                os.setpriority(os.PRIO_PROCESS, tid, nice)
                os.sched_setaffinity(tid, affinity)
            except (ProcessLookupError, OSError):
                pass  # the show has gone
        if self.loop is not None:
            self.loop.kill()
            self.loop.wait()
        if self.domain is not None:
            try:
                # The show's threads back to its domain, then the show back.
                for tid in self.saved:
                    write(self.domain / "cgroup.threads", str(tid))
                write(V2 / self.before[self.pid].lstrip("/") / "cgroup.procs"
                      if self.before[self.pid] != "/" else V2 / "cgroup.procs", str(self.pid))
            except OSError:
                pass
        for group in (self.group, self.domain):
            if group is not None and group.exists():
                group.rmdir()
