"""Records a PulseAudio source with parec and stamps each block as it arrives.

    record_monitor.py SOUND STAMPS parec ARGS...

Runs parec, writes what it reads to SOUND, raw, and for every read a line
"END_BYTE MONOTONIC_NS" to STAMPS. Stamped here, in a process the caller makes
real-time, rather than in the test's own event loop: on a loaded machine that
loop read several blocks at once, up to hundreds of milliseconds late, and the
stamps then said the sound was played later than it was.
"""
import os
import subprocess
import sys
import time


def main():
    sound_path, stamps_path, *command = sys.argv[1:]
    recorder = subprocess.Popen(command, stdout=subprocess.PIPE)
    with open(sound_path, 'wb', buffering=0) as sound, open(stamps_path, 'w', buffering=1) as stamps:
        end = 0
        while True:
            block = os.read(recorder.stdout.fileno(), 1 << 16)
            arrived = time.monotonic_ns()
            if not block:
                break
            sound.write(block)
            end += len(block)
            stamps.write(f'{end} {arrived}\n')
    return recorder.wait()


if __name__ == '__main__':
    sys.exit(main())
