"""The picture: grabbed from the show's X server, then cut to the sound."""
import bisect
import os
import subprocess
import threading

from .processes import fail, last_line, wait_until
from .sound import CHANNELS, RATE, TUNE_SECONDS

WIDTH, HEIGHT = 640, 480
FRAME_RATE = 30
# A grabbed frame counts as drawn when some pixel is brighter than this: the
# screen is black until the show draws.
DRAWN_LEVEL = 24
# The show draws its first frame well within this after its sound starts;
# a sound start further back is on another clock than the grab.
FIRST_FRAME_DELAY_LIMIT_S = 2.0
START_DEADLINE_S = 30


class Grabber:
    """ffmpeg grabbing the whole screen, losslessly. x11grab stamps each
    frame with the wall-clock time (gettimeofday, as Python's time.time) just
    before taking it, and the grab keeps those stamps: any moment of the run
    that the recorder notes can be found in it."""

    def __init__(self, processes, display, path, scratch):
        self.frames = 0
        self.log = os.path.join(scratch, "grab.log")
        with open(self.log, "wb") as log:
            self.process = processes.start(
                ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:1",
                 "-f", "x11grab", "-draw_mouse", "0", "-framerate", str(FRAME_RATE),
                 "-video_size", f"{WIDTH}x{HEIGHT}", "-i", display,
                 "-copyts", "-vsync", "passthrough",
                 "-c:v", "libx264rgb", "-preset", "ultrafast", "-qp", "0",
                 "-f", "matroska", "-y", path],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=log)
        threading.Thread(target=self._follow_progress, daemon=True).start()

    def _follow_progress(self):
        for line in self.process.stdout:
            if line.startswith(b"frame="):
                self.frames = int(line[6:])

    def wait_for_frames(self, count, what):
        def grabbed():
            if self.process.poll() is not None:
                fail(f"ffmpeg stopped grabbing the screen: {last_line(self.log)}")
            return self.frames >= count
        wait_until(grabbed, START_DEADLINE_S, what)

    def stop(self):
        self.process.stdin.write(b"q")
        self.process.stdin.close()
        try:
            status = self.process.wait(START_DEADLINE_S)
        except Exception:
            fail("ffmpeg did not finish the screen grab")
        if status != 0:
            fail(f"ffmpeg failed to grab the screen: {last_line(self.log)}")


def frame_times(grab_path):
    """The wall-clock time of every grabbed frame, in order, and the time
    that the file's own timeline starts from."""
    result = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
         "packet=pts_time:format=start_time", "-of", "csv=p=0", grab_path],
        capture_output=True, text=True)
    values = [float(field) for field in result.stdout.replace(",", " ").split()]
    if len(values) < 2:
        fail("the screen grab holds no frame")
    # The format's start time comes last.
    return sorted(values[:-1]), values[-1]


def first_drawn_frame(grab_path, times, start_time):
    """The index in `times` of the first grabbed frame on which the show has
    drawn. Each frame is judged with its own timestamp as it is decoded,
    before ffmpeg could repeat or drop any to make a constant rate."""
    decoder = subprocess.Popen(
        ["ffmpeg", "-hide_banner", "-loglevel", "error", "-i", grab_path, "-vf",
         "format=gray,signalstats,metadata=print:key=lavfi.signalstats.YMAX:file=-",
         "-f", "null", "-"],
        stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        seconds = None
        for line in decoder.stdout:
            if line.startswith("frame:"):
                seconds = float(line.rsplit("pts_time:", 1)[1])
            elif line.startswith("lavfi.signalstats.YMAX=") and seconds is not None:
                if int(line.split("=")[1]) > DRAWN_LEVEL:
                    moment = start_time + seconds
                    return min(range(len(times)), key=lambda index: abs(times[index] - moment))
        fail("the show drew nothing on the screen")
    finally:
        decoder.kill()
        decoder.wait()


def opening_frame(times, first_drawn, sound_start):
    """The grabbed frame that the recording opens with, its sound with it.

    The show draws nothing until its first sound buffer is filled, the moment
    its step clock starts: the first grabbed frame that is not black marks
    the latest the sound can have started. It is not close enough to open
    on. The show's first draw also sets up the renderer, and here it came 20
    to 90 ms (one to three frames) after the sound began, with either SDL
    build, while each later frame follows the step clock to within a frame.
    Opening on the first drawn frame would put the sound that much behind
    the picture for the whole show.

    The moment the first sound buffer reached the disk is known on the grab's
    own clock (see SoundStartWatcher), so the recording opens on the frame
    taken nearest to it, within half a frame of the sound's start. A moment
    that cannot be right, after the first drawn frame or seconds before it,
    or none, leaves the first drawn frame to open on."""
    drawn_at = times[first_drawn]
    if sound_start is None or not drawn_at - FIRST_FRAME_DELAY_LIMIT_S <= sound_start <= drawn_at:
        return first_drawn
    after = bisect.bisect_left(times, sound_start)
    if after > 0 and sound_start - times[after - 1] < times[after] - sound_start:
        return after - 1
    return after


def mux(grab_path, times, start_time, opening, tune_path, output_path, log_path):
    """Writes the recording: the grab from the opening frame for as long as
    the tune, at a constant frame rate, and the tune as FLAC."""
    # Cut by the frames' own times, just before the opening frame so that no
    # rounding drops it (frames are about a thirtieth of a second apart); the
    # fps filter then puts each frame in the slot nearest its time.
    start = times[opening] - start_time - 0.0005
    # Frames up to the tune's last moment, the last one covering it.
    end = start + TUNE_SECONDS + 0.5 / FRAME_RATE
    picture = f"trim=start={start:.6f}:end={end:.6f},setpts=PTS-STARTPTS,fps={FRAME_RATE}"
    arguments = [
        "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
        "-i", grab_path,
        "-f", "s16le", "-ar", str(RATE), "-ac", str(CHANNELS), "-i", tune_path,
        "-map", "0:v", "-map", "1:a", "-vf", picture,
        "-c:v", "libx264", "-preset", "veryfast", "-crf", "18", "-pix_fmt", "yuv420p",
        "-c:a", "flac", "-f", "matroska", "-y", output_path]
    with open(log_path, "wb") as log:
        if subprocess.run(arguments, stderr=log).returncode != 0:
            fail(f"ffmpeg could not write the recording: {last_line(log_path)}")
