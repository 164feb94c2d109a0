#!/usr/bin/env python3
"""What a whole-desktop screenshot shows of the show
(pictures.desktop_picture), on small screens painted here: each pixel
class counted by the colour tests it must agree with, at their edges, on
the sampled pixels only, and what lies outside the picture's place."""

import unittest

from harness.judge import pictures

WIDTH, HEIGHT = 12, 8
BOX = (2, 1, 8, 6)  # x, y, w, h

WHITE = (255, 255, 255)
BLUE = (0, 0, 255)
YELLOW = (255, 255, 0)
MAGENTA = (255, 0, 255)


def screen(painted):
    """A black WIDTH x HEIGHT screen with {(x, y): colour} painted on it."""
    rgb = bytearray(WIDTH * HEIGHT * 3)
    for (x, y), colour in painted.items():
        rgb[3 * (y * WIDTH + x):3 * (y * WIDTH + x) + 3] = bytes(colour)
    return bytes(rgb)


# (what, painted, stride, whites, blues, panel_rows, stray)
CASES = [
    ("a black screen shows nothing", {}, 1, 0, 0, None, []),
    ("white and deep blue, each counted once", {(2, 1): WHITE, (3, 1): WHITE, (4, 2): BLUE},
     1, 2, 1, None, []),
    ("at the edges of the colour tests", {(2, 1): (200, 200, 200), (3, 1): (199, 255, 255),
                                          (4, 1): (60, 60, 200), (5, 1): (61, 60, 200)},
     1, 1, 1, None, []),
    ("a panel's far edge: the rows it spans", {(2, 2): YELLOW, (9, 5): MAGENTA},
     1, 0, 0, (2, 5), []),
    ("yellow with too much blue is no panel edge", {(2, 2): (255, 255, 61)}, 1, 0, 0, None, []),
    ("only every other pixel of every other row is sampled",
     {(3, 1): WHITE, (2, 2): WHITE, (2, 1): BLUE, (4, 3): YELLOW}, 2, 0, 1, (3, 3), []),
    ("the picture's last column and row are inside it", {(9, 6): WHITE}, 1, 1, 0, None, []),
    ("anything lit outside the picture's place is stray",
     {(1, 1): (5, 0, 0), (10, 6): WHITE, (0, 7): BLUE}, 1, 0, 0, None,
     [(1, 1), (10, 6), (0, 7)]),
    ("a colour within the slack of black is not stray", {(0, 0): (4, 4, 4)}, 1, 0, 0, None, []),
]


class DesktopPictureTest(unittest.TestCase):
    def test_cases(self):
        for what, painted, stride, whites, blues, panel_rows, stray in CASES:
            with self.subTest(what):
                seen = pictures.desktop_picture(screen(painted), WIDTH, BOX, stride)
                self.assertEqual(seen, (whites, blues, panel_rows, stray))

    def test_the_whole_screen_without_a_box_has_no_stray(self):
        seen = pictures.desktop_picture(screen({(0, 0): WHITE, (11, 7): MAGENTA}), WIDTH,
                                        stride=1)
        self.assertEqual(seen, (1, 0, (7, 7), []))

    def test_names_the_first_stray_pixel_of_each_row_up_to_five(self):
        painted = {(x, y): WHITE for x in (0, 1) for y in range(HEIGHT)}
        seen = pictures.desktop_picture(screen(painted), WIDTH, BOX, 1)
        self.assertEqual(seen.stray, [(0, y) for y in range(5)])


if __name__ == "__main__":
    unittest.main()
