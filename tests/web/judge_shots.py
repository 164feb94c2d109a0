"""The browser test's screenshots, planned from the score and judged by the
same judges as the desktop show's pictures.

    judge_shots.py plan          prints, as JSON, when to take screenshots so
                                 that every combination of panels is seen
    judge_shots.py judge FILE    judges the shots FILE lists (JSON: a list of
                                 {"png": path, "reading": the show's clock for
                                 the frame on screen, in ms}); exits 1 with a
                                 line per problem

A shot holds exactly one frame (the test holds the page's animation frames
while it takes it), so its panels are judged against that frame's own clock
reading, whatever the machine's speed.
"""

import json
import struct
import sys
import zlib
from pathlib import Path

from harness.judge import panels, pictures

SHOTS_PER_COMBINATION = 2
GAP_STEPS = 4
# Into the step, so that a frame held a little late still belongs to it.
AIM_MS = 40
# Pixels only a triangle can make, as the desktop end-to-end test asks.
TRIANGLE_PIXELS = 100


def plan():
    """Steps in the order they come, SHOTS_PER_COMBINATION for each of the
    four combinations of panels, at least GAP_STEPS apart so that taking one
    shot never makes the test miss the next."""
    chosen, taken = [], {}
    for step, combination in enumerate(panels.SCHEDULE):
        if step < GAP_STEPS or taken.get(combination, 0) >= SHOTS_PER_COMBINATION:
            continue
        if chosen and step < chosen[-1][0] + GAP_STEPS:
            continue
        chosen.append((step, combination))
        taken[combination] = taken.get(combination, 0) + 1
    return [{"step": step, "from_ms": step * panels.STEP_MS + AIM_MS,
             "panels": panels.describe(combination)} for step, combination in chosen]


def read_png(path):
    """(width, height, RGB bytes) of an 8-bit RGB or RGBA PNG, as Chromium
    writes its screenshots."""
    data = Path(path).read_bytes()
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("%s is not a PNG" % path)
    position, header, compressed = 8, None, b""
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        position += 12 + length
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            compressed += body
    width, height, depth, colour, _, _, interlace = header
    if depth != 8 or colour not in (2, 6) or interlace:
        raise ValueError("%s: only 8-bit RGB or RGBA PNGs without interlacing are read" % path)
    channels = 3 if colour == 2 else 4
    raw = zlib.decompress(compressed)
    stride = width * channels
    rows, previous = [], bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        row = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            left = row[x - channels] if x >= channels else 0
            up = previous[x]
            corner = previous[x - channels] if x >= channels else 0
            if kind == 1:
                row[x] = (row[x] + left) & 255
            elif kind == 2:
                row[x] = (row[x] + up) & 255
            elif kind == 3:
                row[x] = (row[x] + (left + up) // 2) & 255
            elif kind == 4:
                guess = left + up - corner
                near = min((abs(guess - left), 0, left), (abs(guess - up), 1, up),
                           (abs(guess - corner), 2, corner))[2]
                row[x] = (row[x] + near) & 255
        rows.append(bytes(row))
        previous = row
    pixels = b"".join(rows)
    if channels == 4:
        pixels = b"".join(pixels[i:i + 3] for i in range(0, len(pixels), 4))
    return width, height, pixels


def column(rgb, width, x):
    return [tuple(rgb[(y * width + x) * 3:(y * width + x) * 3 + 3]) for y in range(len(rgb) // 3 // width)]


def judge(listing):
    shots = json.loads(Path(listing).read_text())
    problems, frames, triangles = [], [], 0
    for number, shot in enumerate(shots):
        width, height, rgb = read_png(shot["png"])
        if (width, height) != (pictures.SCREEN_WIDTH, 480):
            problems.append("shot %d (%s) is %dx%d, not 640x480" % (number, shot["png"], width, height))
            continue
        foreign = pictures.foreign_pixels(rgb)
        if foreign:
            problems.append("shot %d (%s) at %d ms holds colours the show cannot draw, e.g. %s"
                            % (number, shot["png"], shot["reading"], foreign))
        left = pictures.left_panel_lit(column(rgb, width, pictures.LEFT_EDGE_COLUMN))
        right = pictures.right_panel_lit(column(rgb, width, pictures.RIGHT_EDGE_COLUMN))
        frames.append((shot["reading"], left, right))
        whites, blues = pictures.triangle_evidence(rgb)
        if whites >= TRIANGLE_PIXELS and blues >= TRIANGLE_PIXELS:
            triangles += 1
    wrong, shown = panels.judge_frames(frames)
    problems += ["shots: " + line for line in wrong]
    seen = {panels.SCHEDULE[step] for step in shown}
    for combination in [(False, False), (True, False), (False, True), (True, True)]:
        if combination not in seen:
            problems.append("no shot showed %s as the score has it" % panels.describe(combination))
    if shots and triangles == 0:
        problems.append("none of %d shots showed the triangles (white and blue corners)" % len(shots))
    for line in problems:
        print(line)
    if not problems:
        print("%d shots as the score has them, triangles in %d" % (len(shots), triangles))
    return 1 if problems else 0


def main():
    if sys.argv[1:2] == ["plan"]:
        print(json.dumps(plan()))
        return 0
    if sys.argv[1:2] == ["judge"] and len(sys.argv) == 3:
        return judge(sys.argv[2])
    print("usage: judge_shots.py plan | judge FILE", file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main())
