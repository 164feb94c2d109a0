"""The show's numbers, read from its own headers whenever this is imported:
the product states each once, every instrument outside it takes it from
here (cmake/show_numbers.cmake reads the same lines for the browser tests).
A number that cannot be found stops the import: a change in the product then
reaches every instrument or breaks it."""

import re
import sysconfig
from pathlib import Path

SOURCE = Path(__file__).resolve().parents[1]


def _number(header, name, pattern):
    """NAME's value in HEADER, declared `constexpr <type> NAME = <value>;`."""
    text = (SOURCE / header).read_text()
    found = re.search(r"constexpr [a-z0-9_]+ %s(\[\])? = (%s);" % (name, pattern), text)
    if found is None:
        raise ImportError("show: %s is not a `constexpr ... %s = %s;` in %s, where the "
                          "instruments take it from" % (name, name, pattern, header))
    return found.group(2)


RATE = int(_number("music/audio_stream.h", "frames_per_second", "[0-9]+"))
FRAMES_PER_STEP = int(_number("music/audio_stream.h", "frames_per_step", "[0-9]+"))
FRAMES_PER_BUFFER = int(_number("music/audio_stream.h", "frames_per_buffer", "[0-9]+"))
TAIL_FRAMES = int(_number("music/audio_stream.h", "tail_frames", "[0-9]+"))
DEVICE_DEADLINE_MS = int(_number("music/audio_stream.h", "device_deadline_ms", "[0-9]+"))
BYTES_PER_FRAME = int(_number("music/sequencer.h", "bytes_per_frame", "[0-9]+"))
STEPS = int(_number("music/score.h", "steps_in_tune", "[0-9]+"))
TUNE_SHA256 = _number("music/score.h", "tune_sha256", '"[0-9a-f]+"').strip('"')
STEP_MS = int(_number("visuals/step_clock.h", "milliseconds_per_step", "[0-9]+"))
AMPLITUDE = float(_number("music/voice.cpp", "amplitude", "[0-9.]+"))
TUNE_FRAMES = STEPS * FRAMES_PER_STEP
TUNE_BYTES = TUNE_FRAMES * BYTES_PER_FRAME
TUNE_MS = STEPS * STEP_MS
# Where Debian puts the SDL2-based SDL 1.2 beside the classic one, under this
# machine's multiarch triplet.
MULTIARCH = sysconfig.get_config_var("MULTIARCH") or None
SDL12_COMPAT_FOLDER = "/usr/lib/%s/sdl12-compat" % MULTIARCH if MULTIARCH else None
