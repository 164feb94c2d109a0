"""Reads what the tracer (tests/trace/show_tracer.cpp, whose opening comment
gives the line format) wrote about a run, judged or timed, and what
bench/launch.cpp added around it: the show's calls, its own clock readings,
the events it was handed, the audio callbacks and, for every frame, the
clock reading its step came from and the panels that were drawn.

The show's step clock follows the sound as its device plays it: each
callback publishes where the tune's first frame was heard (moved later when
the device asked late, having run dry) and how far the sound handed over
reaches, and a frame's clock is the time since that start, held to that
bound. Trace.frame_clocks works it out again from the callbacks, as the
show did."""

from collections import namedtuple
from pathlib import Path

from harness.judge import panels
from harness.show_numbers import BYTES_PER_FRAME

# wall_us: CLOCK_MONOTONIC just before the swap; stall_us: the machine's CPU
# pressure stall total then (some task waiting for a CPU); steal_us: the time
# its host has taken its CPUs away, added up over them; library_us: the main
# thread's time inside the libraries so far; swapped_ns: the swap's return;
# None where not taken (a judged trace has no swapped_ns, a timed one only
# that and the panels).
Frame = namedtuple("Frame", "clock left right line wall_us stall_us steal_us library_us "
                   "swapped_ns", defaults=(None,))
Event = namedtuple("Event", "type clock line ns", defaults=(None,))
Callback = namedtuple("Callback", "clock length line enter exit", defaults=(None, None))
Call = namedtuple("Call", "name enter exit result line")
# bench/launch.cpp: the show's exit, reaped.
Exit = namedtuple("Exit", "ns status peak_rss_kb user_us system_us")

def ms_of_frames(frames):
    return frames * 1000 // panels.RATE


def later(a, b):
    """Whether tick a comes after tick b, across the counter's wrap."""
    return 0 < (a - b) % 2**32 < 2**31


def figure(word):
    """A figure of the trace; None for -1, one the tracer did not take."""
    value = int(word)
    return None if value == -1 else value


class Trace:
    def __init__(self):
        self.calls = []
        self.opens = []  # (name, enter, exit), the show's dlopen calls
        self.open_audio_result = None
        self.open_audio_line = None
        self.ticks_after_open = None
        self.events = []
        self.frames = []
        self.callback_records = []
        self.main_ns = None
        self.exec_ns = None  # bench/launch.cpp: just before the exec
        self.exit = None  # bench/launch.cpp: an Exit

    @classmethod
    def read(cls, path):
        trace = cls()
        try:
            text = Path(path).read_text()
        except FileNotFoundError:
            return trace
        # A line still being written when a running show's trace is read
        # has no newline yet: leave it for the next reading.
        for number, line in enumerate(text.split("\n")[:-1]):
            trace._take(line.split(), number)
        return trace

    def _take(self, words, number):
        kind = words[0]
        if kind == "call":
            self.calls.append(Call(words[1], int(words[2]), int(words[3]), int(words[4]), number))
            if words[1] == "SDL_OpenAudio":
                self.open_audio_result = int(words[4])
                self.open_audio_line = number
        elif kind == "callback":
            self.callback_records.append(Callback(figure(words[1]), int(words[2]), number,
                                                  int(words[3]), int(words[4])))
        elif kind == "ticks_after_open":
            self.ticks_after_open = int(words[1])
        elif kind == "event":
            self.events.append(Event(int(words[1]), int(words[2]), number, int(words[3])))
        elif kind == "frame":
            lit = words[2]
            read = lit[0] != "-"
            wall, library = figure(words[3]), figure(words[7])
            self.frames.append(Frame(
                figure(words[1]), lit[0] == "1" if read else None, lit[1] == "1" if read else None,
                number, wall // 1000 if wall is not None else None, figure(words[5]),
                figure(words[6]), library // 1000 if library is not None else None,
                figure(words[4])))
        elif kind == "open":
            self.opens.append((words[1], int(words[2]), int(words[3])))
        elif kind == "main":
            self.main_ns = int(words[1])
        elif kind == "exec":
            self.exec_ns = int(words[1])
        elif kind == "exit":
            self.exit = Exit(*(int(word) for word in words[1:6]))
        else:
            raise ValueError("line %d of the trace: %r" % (number + 1, " ".join(words)))

    def call_names(self):
        return [call.name for call in self.calls]

    def clock_states(self):
        """After each callback, (start, bound) as the show published them;
        None before the first that played the tune."""
        states, start, bound, handed = [], None, None, 0
        for callback in self.callback_records:
            if handed < panels.TUNE_FRAMES:
                before = handed
                handed = min(panels.TUNE_FRAMES,
                             handed + max(callback.length, 0) // BYTES_PER_FRAME)
                # The call that meets the end marker moves no start.
                if handed < panels.TUNE_FRAMES:
                    asked_start = (callback.clock - ms_of_frames(before)) % 2**32
                    if start is None or later(asked_start, start):
                        start = asked_start
                bound = ms_of_frames(handed)
            states.append((start, bound) if start is not None else None)
        return states

    def frame_clocks(self):
        """For each frame, the readings of the show's clock its step may
        have come from: a callback that returned before the previous frame
        was presented had published, one that read the time after the
        frame's reading had not, and one in between may have either way.
        Empty for a frame drawn before the sound started."""
        if not self.callback_records:
            if self.open_audio_result is not None and self.open_audio_result < 0:
                start = self.ticks_after_open
                return [[(frame.clock - start) % 2**32] if frame.line > self.open_audio_line
                        else [] for frame in self.frames]
            return [[] for _ in self.frames]
        states = self.clock_states()
        clocks, surely, previous_line = [], -1, -1
        for frame in self.frames:
            while (surely + 1 < len(self.callback_records)
                   and self.callback_records[surely + 1].line < previous_line):
                surely += 1
            maybe = surely
            while (maybe + 1 < len(self.callback_records)
                   and not later(self.callback_records[maybe + 1].clock, frame.clock)):
                maybe += 1
            readings = []
            for index in range(max(surely, 0), maybe + 1):
                state = states[index]
                if state is not None:
                    start, bound = state
                    reading = min((frame.clock - start) % 2**32, bound)
                    if reading not in readings:
                        readings.append(reading)
            clocks.append(readings)
            previous_line = frame.line
        return clocks

    def judged_clocks(self):
        """For each frame, the reading that explains its panels if one does,
        else the latest it may have had; None where the clock was not set."""
        chosen = []
        for frame, readings in zip(self.frames, self.frame_clocks()):
            shown = (frame.left, frame.right)
            explaining = [reading for reading in readings
                          if panels.SCHEDULE[min(panels.step_at(reading), panels.STEPS - 1)]
                          == shown]
            chosen.append(explaining[0] if explaining else readings[-1] if readings else None)
        return chosen

    def latest_clock(self):
        """The show's clock at its latest frame, or None."""
        if not self.frames:
            return None
        readings = self.frame_clocks()[-1]
        return readings[-1] if readings else None

    def frames_asked(self):
        return sum(max(callback.length, 0) // BYTES_PER_FRAME
                   for callback in self.callback_records)

    def tune_played_out(self):
        """Whether the device asked for the tune and the silence after it
        that the show waits for before it ends."""
        return self.frames_asked() >= panels.TUNE_FRAMES + panels.TAIL_FRAMES
