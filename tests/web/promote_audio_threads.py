"""Makes a browser's audio threads real-time as they begin, as rtkit would.

    promote_audio_threads.py BROWSER_PID NAME_REGEX PRIORITY LISTING

A desktop's rtkit makes a thread real-time when the thread asks, as it
begins; this private desktop has none. Chromium's renderer starts its
`AudioOutputDevice` thread only when the sound starts, and its audio service
the `threaded-ml` threads that answer PulseAudio as it opens a stream; each
then plays its first buffers at an ordinary priority until it is found.
Watched from the test's own event loop every 100 ms, they were found 80 to
400 ms after they began, at niceness 0 or -8: the very start of the tune.
Run real-time itself, this looks every 10 ms at the renderers and the audio
service, and every 100 ms for new processes and threads renamed late. Each thread made real-time is
listed in LISTING (epoch ms, pid, tid, name, how it ran until then).
"""
import os
import re
import sys
import time

LOOK_EVERY_S = 0.01
# A thread names itself just after it begins: one not named as an audio
# thread is looked at again every LOOK_EVERY_S for this long, and from then
# on every PROCESSES_EVERY_S: WebKit's GStreamer takes a thread of a pool made
# earlier and names it `webaudioSrc:src` only as the sound starts.
NAMING_S = 1.0
PROCESSES_EVERY_S = 0.1
POLICIES = {os.SCHED_OTHER: 'other', os.SCHED_FIFO: 'fifo', os.SCHED_RR: 'rr',
            os.SCHED_BATCH: 'batch', os.SCHED_IDLE: 'idle'}


def audio_processes(pids):
    """Those of `pids` that run sound: Chromium's renderers and its audio
    service (not its GPU, network or other helpers), or any process that is
    not Chromium's."""
    kept = []
    for pid in pids:
        try:
            # Chromium's helpers rewrite theirs as one line.
            with open(f'/proc/{pid}/cmdline', 'rb') as cmdline:
                line = cmdline.read().replace(b'\0', b' ')
        except OSError:
            continue
        if (b'--type=' not in line or b'--type=renderer' in line or
                b'--utility-sub-type=audio.mojom.AudioService' in line):
            kept.append(pid)
    return kept


def descendants(pid):
    """The process and every process it started, from each thread's children."""
    found, todo = [], [pid]
    while todo:
        current = todo.pop()
        found.append(current)
        try:
            for tid in os.listdir(f'/proc/{current}/task'):
                with open(f'/proc/{current}/task/{tid}/children') as children:
                    todo.extend(children.read().split())
        except OSError:
            pass
    return found


def state(pid, tid):
    """How the thread has run until now, in words."""
    try:
        with open(f'/proc/{pid}/task/{tid}/stat') as stat:
            fields = stat.read().rsplit(')', 1)[1].split()
        with open('/proc/uptime') as uptime:
            now_ms = float(uptime.read().split()[0]) * 1000
        began_ms = int(fields[19]) * 1000 / os.sysconf('SC_CLK_TCK')
        policy = POLICIES.get(int(fields[38]), fields[38])
        return f'began {now_ms - began_ms:.0f} ms before, {policy}, niceness {fields[16]}'
    except (OSError, IndexError, ValueError):
        return 'gone'


def main():
    browser, pattern, priority, listing_path = sys.argv[1:]
    names = re.compile(pattern)
    promoted = set()
    first_seen = {}
    processes, looked_for_processes = [], 0.0
    with open(listing_path, 'a', buffering=1) as listing:
        while os.path.exists(f'/proc/{browser}'):
            now = time.monotonic()
            look_at_all = now - looked_for_processes > PROCESSES_EVERY_S
            if look_at_all:
                processes, looked_for_processes = audio_processes(descendants(browser)), now
            for pid in processes:
                try:
                    tids = os.listdir(f'/proc/{pid}/task')
                except OSError:
                    continue
                for tid in tids:
                    if tid in promoted:
                        continue
                    if now - first_seen.setdefault(tid, now) > NAMING_S and not look_at_all:
                        continue
                    try:
                        with open(f'/proc/{pid}/task/{tid}/comm') as comm:
                            name = comm.read().strip()
                    except OSError:
                        continue
                    if not names.match(name):
                        continue
                    promoted.add(tid)
                    before = state(pid, tid)
                    try:
                        os.sched_setscheduler(int(tid), os.SCHED_RR, os.sched_param(int(priority)))
                        made = 'real-time'
                    except OSError:
                        made = 'not made real-time'
                    listing.write(f'{time.time() * 1000:.0f} {pid} {tid} {name}: {made}; it {before}\n')
            time.sleep(LOOK_EVERY_S)


if __name__ == '__main__':
    main()
