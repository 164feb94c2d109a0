"""The show's sound, as the media library's disk audio driver writes it."""
import os
import threading
import time

from .processes import fail

RATE, CHANNELS, BYTES_PER_FRAME = 44100, 2, 4
# The tune is 96 steps of 11026 frames (steps_in_tune, frames_per_step).
TUNE_FRAMES = 96 * 11026
TUNE_BYTES = TUNE_FRAMES * BYTES_PER_FRAME
TUNE_SECONDS = TUNE_FRAMES / RATE
# The show asks for 8192-frame buffers, and the driver writes whole ones.
BUFFER_BYTES = 8192 * BYTES_PER_FRAME


def driver_environment(display, sound_file, delay_ms):
    environment = dict(os.environ)
    environment.update(DISPLAY=display, SDL_AUDIODRIVER="disk",
                       SDL_DISKAUDIOFILE=sound_file, SDL_DISKAUDIODELAY=str(delay_ms))
    return environment


def silent_buffers_before(sound):
    """The driver writes whole buffers of silence while the device is still
    paused, before the show's first buffer."""
    silence = bytes(BUFFER_BYTES)
    count = 0
    while sound[count * BUFFER_BYTES:(count + 1) * BUFFER_BYTES] == silence:
        count += 1
    return count


def read_sound(path):
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        fail("the show wrote no sound (the disk audio driver did not open)")


def take_tune(picture_run_sound, run_unpaced_show):
    """The whole tune, bit-exact, from sounds stripped of the paused silence.

    The picture run's sound serves when it holds the whole tune. Mostly it
    does not: it is paced a hair slower than real time, so that the step
    clock and not the sound ends the show and the picture runs its full
    length, and the last buffer or two never reach the disk. The tune is
    deterministic: a second run with no pause between buffers, which its
    sound ends within a second or so, gives it whole; the picture run's sound
    must be the start of it, byte for byte."""
    if len(picture_run_sound) >= TUNE_BYTES:
        return picture_run_sound[:TUNE_BYTES]
    whole = run_unpaced_show()
    if len(whole) < TUNE_BYTES:
        fail(f"the show's sound stopped after {len(whole) // BYTES_PER_FRAME} of "
             f"{TUNE_FRAMES} frames")
    if not whole.startswith(picture_run_sound):
        fail("the show's sound differed between two runs")
    return whole[:TUNE_BYTES]


class SoundStartWatcher:
    """Notes on the wall clock when the sound file grows, from the opening of
    the device until a few buffers are on disk.

    The driver writes each buffer the moment the show's callback has filled
    it, and the show starts its step clock at the end of its first callback:
    the first byte of the first buffer that is not the paused silence marks
    the start of the show's clock to within a millisecond or so."""

    def __init__(self, path, buffers=16):
        self.path, self.limit = path, buffers * BUFFER_BYTES
        self.growth = []  # (time.time(), size), in order
        self.stopped = threading.Event()
        self.thread = threading.Thread(target=self._watch, daemon=True)
        self.thread.start()

    def _watch(self):
        size = -1
        while not self.stopped.is_set() and size < self.limit:
            try:
                now_size = os.stat(self.path).st_size
            except FileNotFoundError:
                now_size = -1
            if now_size != size:
                self.growth.append((time.time(), now_size))
                size = now_size
            time.sleep(0.0005)

    def stop(self):
        self.stopped.set()
        self.thread.join()

    def time_of_byte(self, offset):
        """When the file first held more than `offset` bytes, or None."""
        for moment, size in self.growth:
            if size > offset:
                return moment
        return None
