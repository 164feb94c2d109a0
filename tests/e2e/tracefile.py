"""Reads what the tracer (tests/trace/show_tracer.cpp) wrote about a run:
the show's calls, its own clock readings, the events it was handed and,
for every frame, the clock reading its step came from and the panels that
were really drawn."""

from collections import namedtuple
from pathlib import Path

Frame = namedtuple("Frame", "clock left right line")
Event = namedtuple("Event", "type clock line")


class Trace:
    def __init__(self):
        self.calls = []
        self.open_audio_result = None
        self.callback_ticks = None
        self.ticks_after_open = None
        self.events = []
        self.frames = []
        self.callbacks = None

    @staticmethod
    def read(path):
        trace = Trace()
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
            self.calls.append(words[1])
            if words[1] == "SDL_OpenAudio":
                self.open_audio_result = int(words[2])
        elif kind == "callback_ticks":
            self.callback_ticks = int(words[1])
        elif kind == "ticks_after_open":
            self.ticks_after_open = int(words[1])
        elif kind == "event":
            self.events.append(Event(int(words[1]), int(words[2]), number))
        elif kind == "frame":
            lit = words[2]
            read = lit[0] != "-"
            self.frames.append(Frame(int(words[1]), lit[0] == "1" if read else None,
                                     lit[1] == "1" if read else None, number))
        elif kind == "callbacks":
            self.callbacks = int(words[1])
        else:
            raise ValueError("line %d of the trace: %r" % (number + 1, " ".join(words)))

    def audio_start(self):
        """The show's clock reading its steps count from: taken in the first
        audio callback, or at once when there is no sound device."""
        if self.callback_ticks is not None:
            return self.callback_ticks
        if self.open_audio_result is not None and self.open_audio_result < 0:
            return self.ticks_after_open
        return None
