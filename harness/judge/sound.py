"""Judges of the show's sound: the disk writer's file, held to the bit, and
what a real sound server played, recorded from its null sink's monitor and
held to the tune, with the server's own skips and bursts told apart from a
fault of the show. Each judge takes the run (harness/e2e/run.py) and notes
its problems and findings on it."""

import array
import bisect
import hashlib

from harness import sound_server
from harness.show_numbers import AMPLITUDE, TUNE_BYTES, TUNE_SHA256

# A sample's play time is taken as its arrival at the recorder
# (harness/sound_server.py says why). A recorder (parec, then the runner's
# reading thread) scheduled late on a busy machine delays the arrival; this
# much is allowed for that. A sample a server was not given before its client went
# is never played at all, so the allowance cannot hide a lost ending.
SCHEDULING_ALLOWANCE_NS = 100_000_000
# The longest burst of a server's own that a row lets pass: two periods.
MOST_OWN_BURST_FRAMES = 1024
# Past a skip at the tune's end, how long a stream must have stayed open for
# the skip to be the server's: two of PipeWire's periods at their longest.
# Also the most a server that skips may lose of the tune's first frames.
MOST_CATCH_UP_FRAMES = 2048

DEVICE_STOPPED = "show: the sound device stopped asking for sound"
# How far apart the device's last request and the sink's last block may be
# and still be one moment: a request, the server's answer and the monitor's
# block are milliseconds apart on a machine that runs them.
SAME_MOMENT_NS = 500_000_000


def server_stall(trace, blocks, not_before_ns=0):
    """(when, what) if the sound server itself stood still from the show's
    last request for sound until after the show gave up on its device, else
    None. A null sink plays in real time whether or not a stream feeds it,
    so while the server runs its monitor hands a block on every few
    milliseconds; a monitor that hands on nothing means a server that ran
    nothing, and a show that gave up on it did what it must. A server held
    up that way may run for a moment now and then and hand on one block
    (seen once: 1.1 s still, one block, 1.1 s still); a server that has come
    back hands on block after block. Stalls that began before not_before_ns
    (the row's own pause of the server) are the row's fault, not the
    platform's."""
    if not trace.callback_records or not trace.frames or len(blocks) < 2:
        return None
    last_request = trace.callback_records[-1].clock
    # The tracer's clock readings and wall times meet at the frames.
    near = min(trace.frames, key=lambda frame: abs(frame.clock - last_request))
    requested_ns = (near.wall_us + (last_request - near.clock) * 1000) * 1000
    gave_up_ns = trace.frames[-1].wall_us * 1000
    arrivals = [arrived for _, arrived in blocks]
    for first, quiet_from in enumerate(arrivals[:-1]):
        if quiet_from < not_before_ns or abs(quiet_from - requested_ns) > SAME_MOMENT_NS:
            continue
        last = first
        while (last + 1 < len(arrivals) and arrivals[last] < gave_up_ns
               and arrivals[last + 1] - arrivals[last] >= SAME_MOMENT_NS):
            last += 1
        if last > first and arrivals[last] >= gave_up_ns:
            quiet_until = arrivals[last]
            alone = last - first - 1
            moments = " but for %d single block%s" % (alone, "s" * (alone > 1)) if alone else ""
            return quiet_from, (
                "the sound server stood still: its sink's monitor handed nothing on%s for %d ms, "
                "from the show's last request for sound (%d ms of its clock) until after the "
                "show gave up on its device" % (moments, (quiet_until - quiet_from) // 1_000_000,
                                                last_request))
    return None


def monitor_flow(capture):
    """The longest wait between two blocks from the null sink's monitor: a
    server that stalled hands nothing on meanwhile, one that went on playing
    hands on its silence."""
    blocks = capture.blocks
    if len(blocks) < 2:
        return "%d blocks" % len(blocks)
    gap, when = max((later[1] - earlier[1], earlier[1])
                    for earlier, later in zip(blocks, blocks[1:]))
    return "%d blocks over %.1f s, the longest wait %.0f ms, %.1f s before the last block" % (
        len(blocks), (blocks[-1][1] - blocks[0][1]) / 1e9, gap / 1e6,
        (blocks[-1][1] - when) / 1e9)


def tune_file_fault(path):
    """What is wrong with the disk writer's file at `path`, or None, and
    the silent frames before the tune. Classic SDL writes silence while the
    device is paused; the tune's first frame is not silent, and nothing but
    silence may follow its last."""
    if not path.exists():
        return "the disk driver wrote no file", 0
    data = path.read_bytes()
    start = 0
    while data[start:start + 4] == bytes(4):
        start += 4
    tune = data[start:start + TUNE_BYTES]
    digest = hashlib.sha256(tune).hexdigest()
    if len(tune) != TUNE_BYTES or digest != TUNE_SHA256:
        return ("after %d bytes of silence the file holds %d bytes of tune with SHA-256 %s, not "
                "%d bytes with %s" % (start, len(tune), digest, TUNE_BYTES, TUNE_SHA256)), 0
    if data.count(0, start + TUNE_BYTES) != len(data) - start - TUNE_BYTES:
        return "sound follows the end of the tune", 0
    return None, start // 4


def judge_tune_file(run, path):
    fault, silent_frames = tune_file_fault(path)
    if fault:
        run.problem(fault)
    else:
        run.notes.append("tune exact after %d silent frames" % silent_frames)


def judge_heard_tune(run, tune, device_asked_ns=None):
    """The sound server played the tune whole and bit-exact, silence it put
    in where it ran dry aside, and played its last sample before the show
    exited. `device_asked_ns`: when the show asked for its sound device, if
    it did (CLOCK_MONOTONIC, as the recorder's blocks are stamped)."""
    recorded = bytes(run.capture.data)
    tune_frames = len(tune) // sound_server.BYTES_PER_FRAME
    # The tune has no silent frame of its own: whatever silence is recorded
    # is the server's (before the show, after it, where the stream ran dry)
    # or the silent buffers SDL writes, never part of the tune.
    sound, where = sound_server.without_silence(recorded)
    if sound == tune:
        judge_last_sample(run, where[-1], "tune heard whole")
        return
    alignment = sound_server.align(recorded, tune)
    if alignment is None:
        run.problem("the tune is not in the recording of the null sink's monitor (%d frames, "
                    "%d of them not silent)" % (len(recorded) // 4, len(where)))
        return
    segments = alignment.segments
    begin, end, recorded_at = segments[-1]
    last_recorded = recorded_at + end - begin - 1
    unplaced = len(where) - bisect.bisect_left(where, last_recorded + 1) - sum(
        count for at, count, _ in alignment.foreign if at > last_recorded)
    bursts = alignment.foreign
    before_device = frames_before(run.capture, device_asked_ns)
    # Sound that is not the tune passes only where no client of the show's
    # can have written it, or where the server is known to play the
    # stream's channels out of step, and is just that.
    not_its_own = [(at, count) for at, count, _ in bursts
                   if at + count > before_device
                   and not (run.sound_server.channels_out_of_step
                           and channels_near_their_place(recorded, tune, at, count,
                                                         tune_reached_before(segments, at)))
                   and not (run.sound_server.sound_of_its_own
                            and no_client_wrote(recorded, at, count))]
    # (tune frame, frames skipped, frames of silence put in) at each gap
    gaps = [(end, later - end, resumed - (recorded_at + end - begin))
            for (begin, end, recorded_at), (later, _, resumed) in zip(segments, segments[1:])]
    skipped = [(at, count, silence) for at, count, silence in gaps if count]
    # A server that keeps a stream on its own clock skips, by the time it
    # has caught up, as much as the silence it put in for it, some of it
    # later on; never more than all the silence put in so far.
    beyond, silence_so_far, skipped_so_far = [], 0, 0
    for at, count, silence in gaps:
        silence_so_far += silence
        skipped_so_far += count
        if skipped_so_far > silence_so_far:
            beyond.append((at, skipped_so_far, silence_so_far))
    short = tune_frames - alignment.found
    # Such a catch-up may fall on the tune's last frames, the silence after
    # the tune heard straight after them (seen with that silence marked).
    # The show cannot have cut them off if its stream stayed open well past
    # them: a server plays a stream's queue in order, so it had either
    # played or skipped them by then.
    open_after_ms = (run.exit_ns - run.capture.played_ns(last_recorded)) / 1e6 \
        if run.exit_ns is not None else 0
    skipped_at_end = (short and run.sound_server.skips_after_running_dry
                      and skipped_so_far + short <= silence_so_far
                      and open_after_ms >= (short + MOST_CATCH_UP_FRAMES) * 1000 / sound_server.RATE)
    # Both SDL builds stream silence until the device is unpaused, so a
    # period lost on the tune's first frames leaves its silence beside theirs:
    # the start looks cut, though no more was lost there than anywhere else.
    lost_at_start = alignment.lost_at_start
    lost_as_server_fell_behind = (lost_at_start and run.sound_server.skips_after_running_dry
                                  and lost_at_start <= MOST_CATCH_UP_FRAMES
                                  and lost_at_start <= segments[0][2])
    faults = []
    if lost_at_start and not lost_as_server_fell_behind:
        faults.append("the first %d frames lost" % lost_at_start)
    if skipped and not run.sound_server.skips_after_running_dry:
        faults.append("%d frames skipped where the server ran dry, first at tune frame %d"
                      % (alignment.dropped, skipped[0][0]))
    for at, count, silence in beyond[:3]:
        faults.append("%d frames skipped by tune frame %d, beyond the %d frames of silence put "
                      "in so far" % (count, at, silence))
    for at, count in not_its_own[:3]:
        faults.append("%d frames of sound that is not the tune at recorded frame %d%s"
                      % (count, at, ", nor the stream's own with its channels out of step"
                         if run.sound_server.channels_out_of_step else ""))
    if unplaced:
        faults.append("%d frames not silent after the last stretch of the tune found, which "
                      "are not the tune" % unplaced)
    if short and not skipped_at_end:
        faults.append("the tune's last sample never played: what was heard ends %d frames "
                      "(%.0f ms) before the tune's end, the stream open %.0f ms after"
                      % (short, short / sound_server.RATE * 1000, open_after_ms))
    if faults:
        run.problem("the recording holds %d of the tune's %d frames, in %d stretches: %s"
                    % (sum(end - begin for begin, end, _ in segments), tune_frames,
                       len(segments), "; ".join(faults)))
        return
    judge_last_sample(run, last_recorded, "tune heard whole but for %s" % " and ".join(
        text for text, count in (
            ("its first %d frames lost as the server fell behind at the start"
             % lost_at_start, lost_as_server_fell_behind),
            ("%d frames skipped in %d places after the server ran dry, never beyond the "
             "silence it had put in" % (alignment.dropped, len(skipped)), skipped),
            ("its last %d frames skipped as the server caught up, the stream open %.0f ms "
             "after" % (short, open_after_ms), skipped_at_end),
            ("%d bursts of the tune with a channel silent or out of step, or of the "
             "server's own (%d frames)"
             % (len(bursts), sum(count for _, count, _ in bursts)), bursts)) if count))


def frames_before(capture, asked_ns):
    """How many recorded frames had reached the recorder before `asked_ns`,
    when the show asked for its sound device: whatever they sound like, no
    stream of the show's wrote them. PipeWire was heard to play 2048 frames
    at full scale there, under load, with no client at all."""
    if asked_ns is None:
        return 0
    return max((end for end, arrived in capture.blocks if arrived < asked_ns),
               default=0) // sound_server.BYTES_PER_FRAME


def no_client_wrote(recorded, at, count):
    """Whether the recorded frames from `at` are a short burst of the
    server's own: the same on both channels throughout, as the show's two
    voices never are for long, and louder somewhere than any sample the
    show writes."""
    samples = array.array("h", recorded[at * 4:(at + count) * 4])
    return (count <= MOST_OWN_BURST_FRAMES and samples[0::2] == samples[1::2]
            and max(abs(sample) for sample in samples) > AMPLITUDE)


def tune_reached_before(segments, recorded_frame):
    """How far into the tune what was heard had got before that recorded frame."""
    reached = 0
    for begin, end, recorded_at in segments:
        if recorded_at >= recorded_frame:
            break
        reached = end
    return reached


def channels_near_their_place(recorded, tune, at, count, tune_near):
    """Whether, in the recorded frames from `at`, each channel is, stretch
    by stretch, silent or that channel of the tune from near tune frame
    `tune_near` (within NEAR_FRAMES): the stream's own sound, played by a
    server that now and then drops a channel for a period or plays it a
    period out of step with the other."""
    samples = array.array("h", recorded[at * 4:(at + count) * 4])
    for channel, sound in enumerate(channels_of(tune)):
        played = samples[channel::2]
        frame = 0
        while frame < count:
            if played[frame] == 0:
                frame += 1
                continue
            end = frame
            while end < count and played[end] != 0:
                end += 1
            needle = played[frame:end].tobytes()
            low = max(0, tune_near - NEAR_FRAMES) * 2
            high = (tune_near + NEAR_FRAMES) * 2 + len(needle)
            found = sound.find(needle, low, high)
            while found >= 0 and found % 2:
                found = sound.find(needle, found + 1, high)
            if found < 0:
                return False
            frame = end
    return True


# PipeWire was seen to play a channel from up to 3155 frames before where
# the tune had got to.
NEAR_FRAMES = 8192
_CHANNELS = {}


def channels_of(tune):
    """(left, right): each channel of the tune as bytes of its own."""
    if id(tune) not in _CHANNELS:
        samples = array.array("h", tune)
        _CHANNELS.clear()
        _CHANNELS[id(tune)] = (samples[0::2].tobytes(), samples[1::2].tobytes())
    return _CHANNELS[id(tune)]


def judge_last_sample(run, recorded_frame, heard):
    """The tune's last sample, recorded as `recorded_frame`, was played
    before the show exited."""
    last_played = run.capture.played_ns(recorded_frame)
    if run.exit_ns is None:
        run.problem("the runner did not see the show exit")
    elif last_played > run.exit_ns + SCHEDULING_ALLOWANCE_NS:
        run.problem("the tune's last sample was played %.0f ms after the show exited"
                    % ((last_played - run.exit_ns) / 1e6))
    else:
        run.notes.append("%s; its last sample played %.0f ms before the exit"
                         % (heard, (run.exit_ns - last_played) / 1e6))
