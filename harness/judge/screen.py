"""Judges of the screen: screenshots taken while the show runs, which must
show the triangles and nothing the show cannot draw, and on a desktop the
picture in its place and at its size, by the desktop's own screenshots and
its word on where the picture belongs (desktop.py)."""

import time

from harness.judge import pictures
from harness.xdisplay import screenshot, write_ppm


def look_for_triangles(run, shots_at_most=10):
    """Screenshots until one shows the triangles; every one must show only
    what the show can draw."""
    taken = 0
    while taken < shots_at_most and run.process.poll() is None:
        rgb = screenshot(run.xserver.display)
        taken += 1
        foreign = pictures.foreign_pixels(rgb)
        if foreign:
            kept = run.folder / ("foreign-%d.ppm" % taken)
            write_ppm(kept, rgb)
            run.problem("screenshot %d holds colours the show cannot draw, e.g. %s (%s)"
                        % (taken, foreign, kept))
            return False
        whites, blues = pictures.triangle_evidence(rgb)
        if whites >= 100 and blues >= 100:
            run.notes.append("triangles in screenshot %d" % taken)
            return True
    run.problem("none of %d screenshots showed the triangles (white and blue corners)" % taken)
    return False


def look_on_desktop(run, shots_at_most=20):
    """Screenshots of the whole desktop until they have shown the triangles
    and a lit panel, the picture where and as large as it belongs: black
    around it, and a panel as tall as it. A desktop may take a while to put
    a new window in its place (mutter 48 framed the show's X window before
    making it fullscreen), so a screenshot that does not show it there is
    taken again, and only a run whose screenshots never did fails, with the
    last of them kept: a picture left small, or showing a magnified corner,
    never gets there. Where the desktop draws over the picture (Weston: its
    panel and pointer), only the triangles are looked for."""
    box = run.desktop.picture_box(run.row.library)
    taken = 0
    triangles = False
    panel = box is None  # looked for only where the picture's place is known
    # How long each took: on a busy machine what bounds how many the tune
    # leaves time for.
    seconds = []
    not_yet = 0  # screenshots that showed nothing of the picture, or not in its place
    wrong = None  # the last of those that showed it elsewhere: (number, rgb, why)
    while taken < shots_at_most and run.process.poll() is None and not (triangles and panel):
        asked = time.monotonic()
        width, height, rgb = run.desktop.screenshot()
        seconds.append(time.monotonic() - asked)
        taken += 1
        seen = pictures.desktop_picture(rgb, width, box)
        shows_triangles = seen.whites >= 100 and seen.blues >= 100
        why = None
        if seen.stray:
            why = "is not black outside the picture's place %s, e.g. at %s" % (box, seen.stray)
        elif box is not None and seen.panel_rows is not None:
            top, bottom = seen.panel_rows
            # Sampled on every other row: the edge may be a row or two short.
            if top > box[1] + 3 or bottom < box[1] + box[3] - 4:
                why = ("shows a panel on rows %d-%d; the picture's place %s has it on every "
                       "row" % (top, bottom, box))
        if why or not (shows_triangles or seen.panel_rows is not None):
            not_yet += 1
            if why and (shows_triangles or seen.panel_rows is not None):
                wrong = (taken, rgb, width, height, why)
            continue
        triangles = triangles or shows_triangles
        panel = panel or seen.panel_rows is not None
    took = "%.1f-%.1f s each" % (min(seconds), max(seconds)) if seconds else ""
    if triangles and panel:
        run.notes.append("the picture in its place in %d desktop screenshots (%s)%s" % (
            taken, took, ", %d before it was" % not_yet if not_yet else ""))
        why = run.desktop.others_untouched()
        if why is not None:
            run.problem("while the show ran, " + why)
        return True
    if wrong is not None:
        number, rgb, width, height, why = wrong
        kept = run.folder / ("desktop-%d.ppm" % number)
        write_ppm(kept, rgb, width, height)
        run.problem("the picture was never in its place in %d desktop screenshots (%s); "
                    "screenshot %d %s (%s)" % (taken, took, number, why, kept))
        return False
    run.problem("%d desktop screenshots (%s) showed %s" % (
        taken, took, "no triangles" if not triangles else "no lit panel"))
    return False

