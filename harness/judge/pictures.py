"""What the show's pictures may hold, judged pixel by pixel.

Every colour the show draws is a blend of a few corners: the triangles blend
white (1,1,1), cyan (0,1,1) and blue (0,0,1), so blue is always full and
green never below red; the left panel runs yellow (1,1,0) to cyan, so green
is full and red + blue is full; the right panel runs cyan to magenta (1,0,1),
so blue is full and red + green is full. The background is black. Anything
else on the screen is a fault, whatever the moment.
"""

from collections import namedtuple

# The show's display, which every picture judged here fills.
SCREEN_WIDTH = 640
SCREEN_HEIGHT = 480

# Rounding to 8 bits and the renderer's interpolation move a channel by a
# step or two.
SLACK = 4
FULL = 255 - SLACK


def is_black(pixel):
    return max(pixel) <= SLACK


def is_triangle(pixel):
    red, green, blue = pixel
    return blue >= FULL and green >= red - SLACK


def is_left_panel(pixel):
    red, green, blue = pixel
    return green >= FULL and abs(red + blue - 255) <= 2 * SLACK


def is_right_panel(pixel):
    red, green, blue = pixel
    return blue >= FULL and abs(red + green - 255) <= 2 * SLACK


def near_yellow(pixel):
    """The left edge of the left panel."""
    red, green, blue = pixel
    return red >= 200 and green >= 200 and blue <= 60


def near_magenta(pixel):
    """The right edge of the right panel."""
    red, green, blue = pixel
    return red >= 200 and green <= 60 and blue >= 200


def near_white(pixel):
    """A triangle near the fan's shared corner; no panel holds it."""
    return min(pixel) >= 200


def deep_blue(pixel):
    """A triangle near its blue corner; no panel holds it."""
    red, green, blue = pixel
    return blue >= 200 and red <= 60 and green <= 60


def allowed(pixel, x):
    """May pixel column x show this colour at any moment?"""
    if is_black(pixel) or is_triangle(pixel):
        return True
    # The panels meet at the centre; either may own the columns beside it.
    if x <= SCREEN_WIDTH // 2 and is_left_panel(pixel):
        return True
    return x >= SCREEN_WIDTH // 2 - 1 and is_right_panel(pixel)


def foreign_pixels(rgb, limit=5):
    """Up to `limit` pixels of a whole-screen picture that the show cannot
    have drawn, as (x, y, colour)."""
    found = []
    for index in range(0, len(rgb), 3):
        y, x = divmod(index // 3, SCREEN_WIDTH)
        pixel = tuple(rgb[index:index + 3])
        if not allowed(pixel, x):
            found.append((x, y, pixel))
            if len(found) == limit:
                break
    return found


def triangle_evidence(rgb):
    """How many pixels only a triangle can have made: near-white ones by the
    shared corner and deep-blue ones by the blue corners."""
    return desktop_picture(rgb, SCREEN_WIDTH, stride=1)[:2]


# Pixel columns that show a panel's far edge and nothing of the other panel.
LEFT_EDGE_COLUMN = 5
RIGHT_EDGE_COLUMN = SCREEN_WIDTH - 6


def left_panel_lit(column):
    return any(near_yellow(pixel) for pixel in column)


def right_panel_lit(column):
    return any(near_magenta(pixel) for pixel in column)


DesktopPicture = namedtuple("DesktopPicture", "whites blues panel_rows stray")


def _table(test):
    """A bytes.translate table that maps a channel value to 1 where `test`
    holds, else 0."""
    return bytes(1 if test(value) else 0 for value in range(256))


HIGH = _table(lambda value: value >= 200)
LOW = _table(lambda value: value <= 60)


def _row_masks(pixels, stride):
    """For each channel of every `stride`-th pixel of an RGB row, the pixels
    where it is high and where it is low, one byte (0 or 1) each, as ints:
    ANDed and counted in C, a whole row at once."""
    step = 3 * stride
    masks = []
    for channel in range(3):
        values = pixels[channel::step]
        masks.append((int.from_bytes(values.translate(HIGH), "big"),
                      int.from_bytes(values.translate(LOW), "big")))
    return masks


def desktop_picture(rgb, width, box=None, stride=2):
    """What a whole-desktop screenshot shows of the show, sampled on every
    `stride`-th pixel of every `stride`-th row of `box` (x, y, w, h; None:
    the whole screen): pixels only a triangle can have made (whites, blues),
    the rows a panel's far edge spans (panel_rows: first and last, or None),
    and up to five (x, y) outside `box` that are not black (stray).

    Judged pixel by pixel in Python, a screenshot of mutter's took 5-9 s
    at a load average of 25: three fitted in the whole tune, and all three
    could fall on rests. With the masks of _row_masks it takes 0.1-0.4 s
    there. tests/e2e/pictures_judge_test.py holds it to near_white,
    deep_blue, near_yellow and near_magenta."""
    height = len(rgb) // (3 * width)
    x0, y0, box_width, box_height = box or (0, 0, width, height)
    whites = blues = 0
    panel_rows = None
    for y in range(y0, y0 + box_height, stride):
        start = 3 * (y * width + x0)
        (red, not_red), (green, not_green), (blue, not_blue) = _row_masks(
            rgb[start:start + 3 * box_width], stride)
        whites += (red & green & blue).bit_count()
        blues += (blue & not_red & not_green).bit_count()
        if red & green & not_blue or red & not_green & blue:  # yellow or magenta
            panel_rows = (panel_rows[0] if panel_rows else y, y)
    stray = []
    if box is not None:
        for y in range(height):
            line = rgb[3 * y * width:3 * (y + 1) * width]
            inside = y0 <= y < y0 + box_height
            for start, end in ((0, x0), (x0 + box_width, width)) if inside else ((0, width),):
                part = line[3 * start:3 * end]
                # max() of a bytes slice runs in C: only a row that fails is
                # looked at pixel by pixel.
                if part and max(part) > SLACK:
                    x = start + next(i for i, value in enumerate(part) if value > SLACK) // 3
                    stray.append((x, y))
                    if len(stray) == 5:
                        return DesktopPicture(whites, blues, panel_rows, stray)
    return DesktopPicture(whites, blues, panel_rows, stray)
