"""The show on the capture library's clock (recorder/capture.cpp): how it is
started, and what it reports when it quits."""
import os
import signal
import subprocess

from harness import session, show_numbers

from .processes import fail, last_line

WIDTH, HEIGHT = 640, 480
RATE, CHANNELS = show_numbers.RATE, 2
# Frame rates the capture library takes: frames closer together than one of
# the show's steps (recorder/clock.h).
LOWEST_FPS, HIGHEST_FPS = 10, 240
# The capture library's status when the encoder stopped taking frames.
ENCODER_GONE = 4


def library_for(show):
    """The capture library: SHOW_CAPTURE_LIBRARY, or the one built beside the
    show (build/recorder/ for build/show)."""
    return (os.environ.get("SHOW_CAPTURE_LIBRARY")
            or os.path.join(os.path.dirname(show), "recorder", "libshow_capture.so"))


class CapturedShow:
    """The unchanged show, with the capture library preloaded. Every frame
    it presents goes down `video_fd`; its sound and its report land in
    `scratch` when it quits."""

    def __init__(self, processes, show, library, display, session_env, fps, video_fd, scratch):
        self.sound_path = os.path.join(scratch, "sound.raw")
        self.report_path = os.path.join(scratch, "capture.report")
        self.log_path = os.path.join(scratch, "show.log")
        # The private display and session, and nothing of the user's own.
        environment = dict(session.without_developers_session(), **session_env)
        preload = " ".join(filter(None, [library, environment.get("LD_PRELOAD")]))
        environment.update(
            DISPLAY=display, LD_PRELOAD=preload,
            # The capture library is the sound device; SDL opens none, and
            # the dummy driver keeps SDL from probing real ones.
            SDL_AUDIODRIVER="dummy",
            SHOW_CAPTURE_FPS=str(fps), SHOW_CAPTURE_SIZE=f"{WIDTH}x{HEIGHT}",
            SHOW_CAPTURE_VIDEO_FD=str(video_fd), SHOW_CAPTURE_SOUND=self.sound_path,
            SHOW_CAPTURE_REPORT=self.report_path)
        with open(self.log_path, "wb") as log:
            # It takes no input, so no quit request either: only SIGKILL ends
            # it early.
            self.process = processes.start([show], stop_signal=signal.SIGKILL, env=environment,
                                           stdin=subprocess.DEVNULL, stdout=log, stderr=log,
                                           pass_fds=(video_fd,))

    def said(self, prefix):
        """The last line the show's process wrote that starts with `prefix`."""
        return last_line(self.log_path, prefix=prefix)

    def check_ending(self):
        """How many frames the show presented, once it has quit as the
        recorder needs it to: at the end of its tune, having drawn. The
        capture library reports the frames and how the show ended ("tune",
        "stopped" or "silent"); nothing, when the show never ran on its
        clock."""
        try:
            with open(self.report_path) as f:
                fields = dict(line.split(" ", 1) for line in f.read().splitlines() if " " in line)
        except FileNotFoundError:
            fields = {"ending": "silent"}
        if fields["ending"] == "silent":
            fail("the show made no sound (it never started a sound device)")
        if fields["ending"] != "tune":
            fail("the show stopped before the end of its tune")
        if int(fields["frames"]) == 0:
            fail("the show drew nothing")
        return int(fields["frames"])
