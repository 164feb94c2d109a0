"""The ffmpeg runs of a recording: one encodes the frames as the show
presents them, one puts the picture and the sound together."""
import os
import subprocess
import threading
from collections import namedtuple

from .capture import CHANNELS, HEIGHT, RATE, WIDTH
from .processes import fail, last_line

# The same input gives the same file, byte for byte.
BITEXACT = ["-fflags", "+bitexact", "-flags:v", "+bitexact", "-flags:a", "+bitexact"]
# Left to choose for itself on a 2-core machine, x264 took three times the
# processor time for the same frames, and the recording twice as long.
THREADS = ["-threads", str(len(os.sched_getaffinity(0)))]


# What a recording is made as: ffmpeg's options for the picture, the sound
# and the file.
Kind = namedtuple("Kind", "name video audio container extension")


# Every pixel as the show drew it, and the tune to the bit.
LOSSLESS = Kind("lossless",
                ["-c:v", "libx264rgb", "-preset", "ultrafast", "-qp", "0"],
                ["-c:a", "flac"], ["-f", "matroska"], ".mkv")
# A small file that plays anywhere it is shared, from its first byte.
PREVIEW = Kind("preview",
               ["-c:v", "libx264", "-preset", "veryfast", "-crf", "28", "-pix_fmt", "yuv420p"],
               ["-c:a", "aac", "-b:a", "128k"], ["-f", "mp4", "-movflags", "+faststart"], ".mp4")


class Encoder:
    """ffmpeg encoding the raw frames that come down `read_fd`, in the
    capture library's layout (BGR and a byte to ignore, top row first), as
    frames of `fps` a second."""

    def __init__(self, processes, read_fd, path, fps, kind, scratch):
        self.frames = 0
        self.log = os.path.join(scratch, "encoder.log")
        with open(self.log, "wb") as log:
            self.process = processes.start(
                ["ffmpeg", "-hide_banner", "-loglevel", "error", "-nostats", "-progress", "pipe:1",
                 "-f", "rawvideo", "-pix_fmt", "bgr0", "-video_size", f"{WIDTH}x{HEIGHT}",
                 "-framerate", str(fps), "-i", "pipe:0",
                 *kind.video, *THREADS, *BITEXACT, "-f", "matroska", "-y", path],
                stdin=read_fd, stdout=subprocess.PIPE, stderr=log)
        self.follower = threading.Thread(target=self._follow_progress, daemon=True)
        self.follower.start()

    def _follow_progress(self):
        for line in self.process.stdout:
            if line.startswith(b"frame="):
                self.frames = int(line[6:])

    def finish(self, deadline_s):
        """Waits for ffmpeg to encode the last frame; returns how many it
        encoded."""
        try:
            status = self.process.wait(deadline_s)
        except subprocess.TimeoutExpired:
            fail(f"ffmpeg did not finish the picture within {deadline_s} s")
        self.follower.join()
        if status != 0:
            complaint = last_line(self.log) or f"status {status}"
            fail(f"ffmpeg could not encode the picture: {complaint}")
        return self.frames


def mux(video_path, sound_path, kind, output_path, log_path):
    """The recording: the encoded picture as it is, and the tune."""
    arguments = [
        "ffmpeg", "-hide_banner", "-loglevel", "error", "-nostdin",
        "-i", video_path,
        "-f", "s16le", "-ar", str(RATE), "-ac", str(CHANNELS), "-i", sound_path,
        "-map", "0:v", "-map", "1:a", "-c:v", "copy", *kind.audio, *BITEXACT,
        *kind.container, "-y", output_path]
    with open(log_path, "wb") as log:
        if subprocess.run(arguments, stderr=log).returncode != 0:
            fail(f"ffmpeg could not write the recording: {last_line(log_path)}")
