"""The end-to-end cases: the real show on the real libraries, one row each.

A row says which SDL 1.2 build the show finds, which sound driver SDL uses,
what is broken and how, what ends the show, and what must come of it: the
exit status, the show's own lines on stderr, which lines of the libraries'
own chatter may stand beside them, and the longest the run may take.
run.py turns each row into a real run under its own X server.

Libraries, each row run on the build that reports itself so once loaded
(libraries.py); a row whose build this machine lacks is skipped:
  classic          the classic SDL 1.2 (Debian 12's libsdl1.2debian)
  compat           the SDL2-based build (libsdl1.2-compat; Debian 13's only)
  compat-unscaled  the same with SDL12COMPAT_OPENGL_SCALING=0, so that it
                   draws straight to the window instead of scaling a copy
Endings:
  key              one `xdotool key space`, once the show's clock has passed
                   end_after_ms
  sigterm, sigint  the signal, likewise (SDL turns it into a quit request)
  close            the window manager's close request (WM_DELETE_WINDOW)
  tune             the tune played out: the device asked for the whole tune
                   and the silence the show waits for after it
  step-clock       no sound: the step clock's 96th step, about 24 s in
  gives-up         the show stops by itself with a message
The sound drivers (row.audio), the breakages (row.broken) and the faults
(row.fault) are each one entry of AUDIO, BROKEN and FAULTS below: what it
is, what it sets up, what it brings about and what it judges.
"""

import os
import re
import signal
import time
from dataclasses import dataclass, field
from typing import Callable, Optional

from harness.e2e import kwin, starve, wayland
from harness.judge import sound
from harness.show_numbers import DEVICE_DEADLINE_MS
from harness.tracefile import Trace

# The exit status AddressSanitizer gives a process whose leaks it reported.
LEAK_STATUS = 1

# The build each library name runs on.
KIND = {"classic": "classic", "compat": "compat", "compat-unscaled": "compat"}
# Endings a person brings about (harness/judge/trace.py: the event each
# must hand the show).
EARLY_ENDINGS = ("key", "sigterm", "sigint", "close")


def says(*words):
    """A line of the show's own: "show: ", then the words in this order."""
    return "show: .*" + ".*".join(re.escape(word) for word in words) + ".*"


def exactly(line):
    return re.escape(line)


# Lines the libraries print for themselves, by kind. A row allows the kinds
# it names and no others; the show's own lines are checked apart.
LIBRARY_CHATTER = {
    # alsa-lib explaining that there is no card.
    "alsa": [r"ALSA lib .*"],
    # Both SDL builds announce their disk writer.
    "disk-writer": [r"WARNING: You are using the SDL disk writer audio driver!",
                    r" Writing to file \[.*\]\.",
                    r"CRITICAL: You are using the SDL disk i/o audio driver!",
                    r"CRITICAL:  Writing to file \[.*\]\."],
    # ncurses, under the classic build's text-mode video driver, when there
    # is no terminal type to drive.
    "ncurses": [r"Error opening terminal: .*"],
}

NO_SOUND = says("no sound device (", "); the show goes on silent")
DISPLAY_FAILS = says("cannot open a 640x480 fullscreen OpenGL display (")
# The classic build with no X server: its console driver must not be blamed.
NO_X_DISPLAY = exactly(
    "show: cannot open a 640x480 fullscreen OpenGL display (no X display is set, and SDL's "
    "caca console driver has no OpenGL); on Wayland, the SDL2-based build of SDL 1.2 "
    "(package libsdl1.2-compat) runs natively")
LOST_DISPLAY = exactly("show: the display was lost (the X connection broke)")
NEVER_OPENS = exactly(
    "show: gave up while opening the 640x480 fullscreen OpenGL display after 10 s (the media "
    "library did not return); start the show once the desktop is up")
STOPPED_ASKING = exactly("show: the sound device stopped asking for sound")
CRASHED_OPENING = exactly(
    "show: the media library crashed while opening the 640x480 fullscreen OpenGL display")


@dataclass
class Row:
    name: str
    library: str          # classic, compat, compat-unscaled, or none
    audio: str            # the sound driver: an entry of AUDIO
    ending: str           # key, sigterm, sigint, close, tune, step-clock, gives-up
    status: int
    show_lines: list = field(default_factory=list)  # regexes, in order
    chatter: tuple = ()   # kinds of LIBRARY_CHATTER allowed on stderr
    broken: str = ""      # what is broken: an entry of BROKEN
    deadline: float = 60.0  # the longest the run may take, in seconds
    at_least: float = 0.0   # the shortest it may take
    end_after_ms: int = 1000  # early endings: the show's clock before it is told
    tune_file: bool = False  # the disk driver's file must hold the tune
    heard: bool = False   # the sound server's monitor must hold the tune, played in time
    pictures: str = ""    # "triangles": screenshots must show them, and nothing foreign
    stdout: str = ""      # "" (nothing at all) or "terminal-control"
    build: str = "plain"  # plain, or asan (the sanitizer build)
    dies_inside_library: bool = False  # the process ends inside SDL: no SDL_Quit
    leaks: tuple = ()     # functions LeakSanitizer must report (the leak probe)
    note: str = ""        # why the expectation is what it is
    known_fault: str = ""  # a fault of the show this row shows; it fails
    # Library versions the row is not run on, and why: a fault outside the
    # show that makes the row fail now and then there.
    not_on_versions: tuple = ()
    not_on_why: str = ""
    fault: str = ""       # what happens mid-show: an entry of FAULTS
    fault_after_ms: int = 1500  # the show's clock before the fault comes
    desktop: str = ""     # "" (a bare 640x480 Xvfb), or a desktop on a 1920x1080 one:
                          # bare (no window manager), openbox, xfwm4-compositor-on,
                          # xfwm4-compositor-off, weston-xwayland, weston-wayland,
                          # kwin-x11 (see desktops.py); sway-wayland, sway-xwayland,
                          # mutter-wayland, mutter-xwayland (wayland.py), kwin-wayland,
                          # kwin-xwayland (kwin.py), each headless with no Xvfb
    # A fault of the desktop or of a library on it that this row shows,
    # whose it is and why; and regexes of the problems it brings about
    # (desktop_fault_shows), which the row then holds as notes. The row
    # fails once one of them matches no problem, so that a change in the
    # desktop or the library is seen.
    desktop_fault: str = ""
    desktop_fault_shows: tuple = ()


LIBRARIES = ("classic", "compat", "compat-unscaled")


def sound_rows():
    """Each library with each sound driver, the show running its course."""
    rows = []
    for library in LIBRARIES:
        rows += [
            Row("tune/%s/dummy" % library, library, "dummy", "tune", 0, deadline=90,
                note="the dummy device is paced at about real time"),
            Row("tune/%s/disk" % library, library, "disk", "tune", 0,
                chatter=("disk-writer",), deadline=60, tune_file=True),
            Row("tune/%s/alsa-no-card" % library, library, "alsa", "step-clock", 0,
                show_lines=[NO_SOUND], chatter=("alsa",), deadline=90),
            Row("tune/%s/disk-missing-dir" % library, library, "disk-missing-dir",
                "step-clock", 0, show_lines=[says("no sound device (Couldn't open ")],
                deadline=90),
        ]
    return rows


SERVERS = ("pulse", "pipewire")


def server_rows():
    """Each SDL build on each real sound server, the show running its course
    and heard through the null sink's monitor."""
    return [Row("server/%s/%s" % (library, server), library, server, "tune", 0, deadline=90,
                heard=True,
                note="a real server plays out in real time and runs dry now and then on a "
                     "busy machine; it puts silence in then, which is left out before the "
                     "sound is compared with the tune")
            for library in ("classic", "compat") for server in SERVERS]


def ending_rows():
    """Each way a person ends the show early, on each library."""
    rows = []
    for library in LIBRARIES:
        rows.append(Row("end/%s/key" % library, library, "dummy", "key", 0,
                        pictures="triangles", end_after_ms=3250,
                        note="steps 0-12 first: both panels lit and dark"))
    for library in ("classic", "compat"):
        for ending in ("sigterm", "sigint", "close"):
            rows.append(Row("end/%s/%s" % (library, ending), library, "dummy", ending, 0,
                            pictures="triangles" if ending == "close" else ""))
    return rows


def broken_rows():
    """A machine that lacks something, or has it broken, for real."""
    rows = [
        Row("broken/no-libsdl", "none", "dummy", "gives-up", 1, broken="no-libsdl",
            show_lines=[says("cannot open libSDL-1.2.so.0 (", "libsdl1.2debian")],
            deadline=30),
        Row("broken/missing-entry", "classic", "dummy", "gives-up", 1,
            broken="missing-entry", deadline=30,
            show_lines=[exactly("show: libSDL-1.2.so.0 has no entry point SDL_PollEvent")]),
    ]
    for library in ("classic", "compat"):
        rows += [
            # The SDL builds load libGL.so.1 themselves to open an OpenGL
            # display, before the show binds OpenGL: without it the display
            # is what fails, and SDL's reason names the library.
            Row("broken/%s/no-libgl" % library, library, "dummy", "gives-up", 1,
                broken="no-libgl", show_lines=[says("OpenGL display (", "libGL.so.1")],
                deadline=30),
            Row("broken/%s/empty-libgl-first" % library, library, "dummy", "key", 0,
                broken="empty-libgl-first", pictures="triangles",
                note="libGL.so is not an object; the show goes on with libGL.so.1"),
            Row("broken/%s/silent-device" % library, library, "dummy", "gives-up", 1,
                broken="silent-device", deadline=10, at_least=1.9,
                show_lines=[exactly("show: the sound device never asked for sound")],
                note="gives up after its 2 s first-buffer deadline, shutting SDL down"),
            Row("broken/%s/device-stops" % library, library, "dummy", "gives-up", 1,
                broken="device-stops", deadline=30, at_least=3.9,
                show_lines=[exactly("show: the sound device stopped asking for sound")],
                note="the device asks for about 2.3 s of the tune, then no more: the show "
                     "gives up 2 s later, shutting SDL down"),
        ]
    for library in LIBRARIES:
        rows.append(Row("broken/%s/depth-8" % library, library, "dummy", "gives-up", 1,
                        broken="depth-8", show_lines=[DISPLAY_FAILS], deadline=30,
                        note="an 8-bit X server offers no OpenGL visual"))
    rows += [
        Row("broken/classic/no-display", "classic", "dummy", "gives-up", 1,
            broken="no-display", show_lines=[NO_X_DISPLAY], stdout="terminal-control",
            deadline=30,
            note="without X the classic build falls back to its text-mode video driver "
                 "(libcaca), which has no OpenGL; it sets up and restores the terminal. "
                 "A Wayland session without Xwayland is this case"),
        Row("broken/classic/depth-30", "classic", "dummy", "gives-up", 1,
            broken="depth-30", show_lines=[CRASHED_OPENING], deadline=30,
            dies_inside_library=True,
            note="the classic build crashes inside SDL_SetVideoMode on a 30-bit X screen; "
                 "the show names what crashed and leaves without touching the library"),
        Row("broken/compat/depth-30", "compat", "dummy", "key", 0, broken="depth-30",
            end_after_ms=500,
            note="the SDL2-based build runs on the same 30-bit screen"),
        Row("broken/classic/no-display-no-terminal", "classic", "dummy", "gives-up", 1,
            broken="no-display-no-terminal", chatter=("ncurses",), deadline=30,
            dies_inside_library=True,
            note="with no TERM either, ncurses inside the classic build's text-mode "
                 "video driver ends the process itself before SDL returns; "
                 "the show never gets to speak"),
    ]
    for library in ("compat", "compat-unscaled"):
        rows.append(Row(
            "broken/%s/no-display" % library, library, "dummy", "gives-up", 1,
            broken="no-display", show_lines=[says("OpenGL display (", "offscreen")],
            deadline=30,
            note="without X, SDL2 falls back to its offscreen video driver, which "
                 "opens a display no one sees; the show refuses it. That driver needs "
                 "EGL (package libegl1); without it SDL2 fails with 'Could not load EGL "
                 "library' instead and this row fails"))
    return rows


def sanitizer_rows():
    """A few runs of the AddressSanitizer + UBSan build."""
    rows = []
    for library in ("classic", "compat"):
        rows += [
            Row("asan/%s/key" % library, library, "dummy", "key", 0, build="asan",
                pictures="triangles"),
            Row("asan/%s/disk" % library, library, "disk", "tune", 0, build="asan",
                chatter=("disk-writer",), tune_file=True, deadline=120),
        ]
    for library in ("classic", "compat"):
        rows.append(Row(
            "asan/%s/leak-probe" % library, library, "dummy", "probe", LEAK_STATUS,
            build="leak-probe", leaks=("leak_on_main_thread", "leak_in_audio_callback"),
            deadline=60,
            note="the suppressions must not hide a leak of our own code, on the main "
                 "thread or the library's audio thread"))
    rows.append(Row("asan/classic/no-display", "classic", "dummy", "gives-up", 1,
                    build="asan", broken="no-display", show_lines=[NO_X_DISPLAY],
                    stdout="terminal-control", deadline=30))
    return rows


# Desktops, by name and major version, whose own faults make a row fail
# more often than one more run can tell apart, and why.
BROKEN_DESKTOPS = {
    ("weston", 14): "Weston 14 (Debian 13) itself crashes now and then as the show's "
                    "fullscreen window asks for the pointer to be confined: a SIGSEGV in "
                    "libweston's confinement handler, which uses the pointer's focus view "
                    "without checking that there is one; in one CI run it crashed in a row's "
                    "run and again in its one more run",
}
# Desktops, by name and major version, that the harness does not drive yet,
# and what was seen; and the program that tells each one's version.
UNDRIVEN_DESKTOPS = {}
VERSION_PROGRAM = {"kwin": "kwin_wayland"}


def desktop_rows():
    """Real desktops on a full-HD screen: each run ended by a key once the
    triangles are seen, the screen's size the same after as before."""
    rows = []
    for library in ("classic", "compat"):
        rows.append(Row("desktop/%s/openbox" % library, library, "dummy", "key", 0,
                        desktop="openbox", pictures="desktop", end_after_ms=500,
                        note="the window manager gives the show the whole screen and the "
                             "keyboard; started once Openbox has framed a window of the "
                             "runner's, as a session's window manager is ready before "
                             "anything is launched into it"))
        rows.append(Row("desktop/%s/weston-xwayland" % library, library, "dummy", "key", 0,
                        desktop="weston-xwayland", pictures="desktop", end_after_ms=500,
                        deadline=90,
                        note="through Xwayland; the key is typed into Weston's window on "
                             "the outer Xvfb, and Weston hands it on to the focused show. "
                             "Weston draws its panel and pointer, so only the triangles "
                             "are looked for"))
    rows.append(Row("desktop/compat-unscaled/bare", "compat-unscaled", "dummy", "key", 0,
                    desktop="bare", pictures="desktop", end_after_ms=500,
                    note="no window manager: scaling, the SDL2-based build takes the screen "
                         "to be the window's size, which no one changed, and shows a "
                         "magnified corner; SDL12COMPAT_OPENGL_SCALING=0, as the manual page "
                         "advises there, shows the whole picture, centred"))
    for library in ("classic", "compat"):
        for compositor in ("on", "off"):
            rows.append(Row("desktop/%s/xfwm4-compositor-%s" % (library, compositor), library,
                            "dummy", "key", 0, desktop="xfwm4-compositor-" + compositor,
                            pictures="desktop", end_after_ms=500,
                            note="XFCE's window manager, its compositor %s, beside a private "
                                 "session bus (it starts xfconfd there); as on Openbox"
                                 % compositor))
    for library in ("classic", "compat"):
        rows.append(Row("desktop/%s/kwin-x11" % library, library, "dummy", "key", 0,
                        desktop="kwin-x11", pictures="desktop", end_after_ms=500,
                        note="KDE Plasma's X11 session's KWin (kwin_x11), compositing, beside "
                             "a private session bus; as on Openbox"))
    rows.append(Row("desktop/compat/weston-wayland", "compat", "dummy", "key", 0,
                    desktop="weston-wayland", pictures="desktop", end_after_ms=500,
                    deadline=90,
                    note="SDL2's own Wayland back end (SDL_VIDEODRIVER=wayland), no X "
                         "display at all; the key reaches it the same way as through "
                         "Xwayland"))
    return rows


# Faults of a library or a desktop that a Wayland row shows, by (desktop,
# library): whose, and the problems each brings about.
WAYLAND_FAULTS = {
    ("sway-xwayland-two", "classic"): (
        "the classic SDL 1.2's fault, and then Xwayland's or sway's: its fullscreen window "
        "covers the whole X screen, every output (it knows nothing of RandR's monitors), so "
        "the second output is black while it runs; and once it has exited the second output "
        "stays black, which comes of its XVidMode mode change as Xwayland 22.1.9 emulates it "
        "on sway 1.7 (with classic SDL's own SDL_VIDEO_X11_VIDMODE=0 the background comes "
        "back; which of the two keeps it is not pinned down). The show cannot place its "
        "window: SDL 1.2 has no say in which output a fullscreen window takes",
        (r"^while the show ran, HEADLESS-2 shows \(0, 0, 0\)",
         r"^after the show, HEADLESS-2 shows \(0, 0, 0\)")),
    ("sway-wayland-two-focus2", "compat"): (
        "SDL2's fault (2.26, 2.32): asked for a fullscreen window, it names the first "
        "wl_output the compositor announced (xdg_toplevel.set_fullscreen) rather than "
        "leaving the output to the compositor, which would put it where the keyboard's "
        "focus is; sway puts the show on the first "
        "output and keeps the keyboard on the second, so a key does nothing and the show "
        "runs to its end. SDL2's own SDL_VIDEO_FULLSCREEN_HEAD=1 puts it on the second, "
        "where the key works; the show, which has no say in outputs through SDL 1.2, does "
        "not set it",
        (r"^still running .* after the key$", r"^the show was never handed the key")),
    ("mutter-xwayland-two", "classic"): (
        "mutter's (43), with the classic SDL 1.2: the classic build's fullscreen window is an "
        "override-redirect X window at the 640x480 mode, which Xwayland's emulated mode change "
        "stretches over the first monitor, and mutter draws a window's shadow around it "
        "(around no fullscreen window of the other builds): the shadow's edge darkens the "
        "second monitor's first columns while the show runs (gone once it has exited). The "
        "show cannot choose another kind of window: classic SDL 1.2 makes its fullscreen "
        "window so whatever it is asked",
        (r"^while the show ran, Meta-1 shows .*: \d+ pixels changed, in columns 0-1?\d ",)),
}


def wayland_rows():
    """The Wayland desktops most people have, headless, run as an ordinary
    user: each run ended by a key typed through the compositor once the
    picture is seen in its place in the compositor's own screenshots."""
    notes = {"sway": "screenshots by grim, the key by wtype's virtual keyboard",
             "mutter": "GNOME's compositor; screenshots are frames of its D-Bus screen cast "
                       "over PipeWire, the key goes through its D-Bus remote-desktop session"}
    return [Row("desktop/%s/%s" % (library, desktop), library, "dummy", "key", 0,
                desktop=desktop, pictures="desktop", end_after_ms=500, deadline=90,
                note=notes[desktop.split("-")[0]] + (
                    "; SDL2's own Wayland back end (SDL_VIDEODRIVER=wayland)"
                    if desktop.split("-")[1] == "wayland" else "; through Xwayland") + (
                    "; on a 2560x1600 output at scale 2" if desktop.endswith("-scale2")
                    else "; beside a second output with a background of its own, which must "
                         "show only that" if desktop.endswith("-two") else ""),
                desktop_fault=WAYLAND_FAULTS.get((desktop, library), ("", ()))[0],
                desktop_fault_shows=WAYLAND_FAULTS.get((desktop, library), ("", ()))[1])
            for desktop, library in wayland.PICTURE]


def kwin_rows():
    """KDE Plasma's KWin on Wayland, run as an ordinary user: each run ended
    by a key through KWin once the picture is seen (or, where the row names
    a fault of KWin's, seen out of its place) in screenshots of its output
    (kwin.py: KWin's own, or of the Xvfb KWin 6 draws on)."""
    return [Row("desktop/%s/%s" % (library, desktop), library, "dummy", "key", 0,
                desktop=desktop, pictures="desktop", end_after_ms=500, deadline=90,
                desktop_fault=kwin.KWIN_FAULTS.get((desktop, library), ""),
                desktop_fault_shows=("the picture was never in its place",)
                if (desktop, library) in kwin.KWIN_FAULTS else (),
                note="screenshots by D-Bus org.kde.KWin.ScreenShot2 (KWin 5) or of the Xvfb "
                     "it draws its output on (KWin 6, kwin.py says why), the key by " + (
                    "KWin's fake input; SDL2's own Wayland back end (SDL_VIDEODRIVER=wayland)"
                    if desktop.endswith("-wayland") else "xdotool on its Xwayland"))
            for desktop, library in kwin.PICTURE]


# How long the pause rows hold the show stopped, and how much longer the
# sound server when it is stopped too.
PAUSE_S = 3.0
SERVER_LATER_S = 0.5
# How long the starved rows keep the device's threads from a processor:
# well past the show's deadline for a silent device.
STARVE_S = 4.0
# A crash that comes 1 run in 4 slips through this many runs about 3 times
# in 100.
DISPLAY_LOST_RUNS = 12


def fault_rows():
    """Faults that real desktops bring about mid-show, on each SDL build: the
    show must end with a line of its own and status 1 where it cannot go on,
    and go on where it can."""
    rows = []
    for library in ("classic", "compat"):
        rows += [Row("fault/%s/display-lost/%d" % (library, run), library, "dummy", "gives-up",
                     1, fault="kill-x-server", show_lines=[LOST_DISPLAY], deadline=30,
                     dies_inside_library=True,
                     note="Xlib's own handler would exit() under the libraries' running "
                          "threads; the show leaves at once, no crash and no core")
                 for run in range(1, DISPLAY_LOST_RUNS + 1)]
        rows += [
            Row("fault/%s/paused" % library, library, "pulse", "tune", 0, fault="pause",
                fault_after_ms=3000, heard=True, deadline=120, at_least=24 + PAUSE_S,
                note="the sound device stopped with the process: after the pause the show "
                     "goes on, heard whole, the panels following the sound"),
            Row("fault/%s/paused-with-server" % library, library, "pulse", "tune", 0,
                fault="pause-with-server", fault_after_ms=3000, heard=True, deadline=120,
                at_least=24 + PAUSE_S,
                note="the device cannot ask for sound until the server is back, after the "
                     "show: the show must wait for it and go on"),
            Row("fault/%s/device-starved" % library, library, "dummy", "tune", 0,
                fault="starve-device", deadline=120, at_least=24,
                note="the device's thread waits for a processor (it is runnable and not let "
                     "run) for longer than the show waits for a silent device, while the "
                     "main loop runs on: the show must know a starved device from a stopped "
                     "one and play on"),
            Row("fault/%s/display-never-opens" % library, library, "dummy", "gives-up", 1,
                broken="never-opens", show_lines=[NEVER_OPENS], deadline=60, at_least=9.5,
                dies_inside_library=True,
                note="the stand-in's SDL_SetVideoMode opens the real display and never "
                     "returns, as SDL2 under a window manager still starting"),
        ]
    rows += [
        Row("fault/classic/sound-server-killed", "classic", "pulse", "gives-up", 1,
            fault="kill-sound-server", show_lines=[STOPPED_ASKING], deadline=60, at_least=3.4,
            note="the classic build stops calling back: the show gives up 2 s later, "
                 "shutting SDL down"),
        Row("fault/compat/sound-server-killed", "compat", "pulse", "tune", 0,
            fault="kill-sound-server", deadline=90,
            note="the SDL2-based build keeps calling back with nowhere to play: the show "
                 "plays on, silent, to the end"),
    ]
    return rows


ROWS = (sound_rows() + server_rows() + ending_rows() + broken_rows() + desktop_rows()
        + wayland_rows() + kwin_rows() + sanitizer_rows() + fault_rows())

assert len({row.name for row in ROWS}) == len(ROWS), "row names must be unique"


# --- what each kind of row sets up, brings about and judges -----------------

@dataclass
class Kind:
    """One kind of row: a sound driver, a breakage or a fault. env holds
    variables for the show ("{folder}": the run's own, "{standins}": the
    stand-ins'); set_up(run, env, library_path) does what else the show's
    start needs and returns its library path; bring(run) brings the fault
    about once the show's clock has passed the row's fault_after_ms;
    judge(run) looks at what the kind left behind once the show has ended."""
    what: str
    env: dict = field(default_factory=dict)
    set_up: Optional[Callable] = None
    bring: Optional[Callable] = None
    judge: Optional[Callable] = None
    depth: Optional[int] = 24  # the X server's depth; None: no X server


def disk_file(path):
    """The disk driver writing to `path` in the run's folder, as fast as the
    show fills its buffers."""
    return {"SDL_AUDIODRIVER": "disk", "SDL_DISKAUDIOFILE": "{folder}/" + path,
            "SDL_DISKAUDIODELAY": "0"}


def sound_server_up(run, env, library_path):
    run.start_sound_server(env)
    return library_path


def missing_dir_left_alone(run):
    if (run.folder / "missing").exists():
        run.problem("the missing folder for the sound file was created")


def tune_file_exact(run):
    if run.row.tune_file:
        sound.judge_tune_file(run, run.folder / "tune.raw")


AUDIO = {
    "dummy": Kind("paced at about real time, the sound thrown away",
                  env={"SDL_AUDIODRIVER": "dummy"}),
    "disk": Kind("every buffer written raw to a file, checked to the bit",
                 env=disk_file("tune.raw"), judge=tune_file_exact),
    "alsa": Kind("ALSA on a machine with no sound card: the device fails",
                 env={"SDL_AUDIODRIVER": "alsa"}),
    "disk-missing-dir": Kind("the disk driver asked to write under a folder that does not "
                             "exist: the device fails", env=disk_file("missing/tune.raw"),
                             judge=missing_dir_left_alone),
    # The rows that hear it judge what the monitor recorded (row.heard).
    "pulse": Kind("a private PulseAudio with a null sink whose monitor is recorded "
                  "(harness/sound_server.py)", set_up=sound_server_up),
    "pipewire": Kind("PipeWire with its PulseAudio front and session manager, likewise",
                     set_up=sound_server_up),
}


def hidden(names):
    """The show's look-ups of these library names fail, as on a machine
    without them."""
    return {"LD_AUDIT": "{standins}/hide_libraries/libhide_libraries.so", "STANDIN_HIDE": names}


def standin(name, first=True, **settings):
    """A stand-in library of that name ahead of the real SDL: first on the
    path, or alone on it when it opens the real build itself."""
    def set_up(run, env, library_path):
        env["STANDIN_TRACE"] = str(run.folder / "standin-trace")
        if not first:
            env["STANDIN_REAL_SDL"] = run.library().path
        env.update(settings)
        folder = str(run.config.standins / name)
        return [folder] + library_path if first else [folder]
    return set_up


def standin_calls(run):
    path = run.folder / "standin-trace"
    return path.read_text().split() if path.exists() else []


def no_standin_call(run):
    if (run.folder / "standin-trace").exists():
        run.problem("called the stand-in library: " + " ".join(standin_calls(run)))


def opened_then_waited(run):
    calls = standin_calls(run)
    if calls != ["SDL_Init", "SDL_SetVideoMode"]:
        run.problem("the calls should be SDL_Init, SDL_SetVideoMode and no more: "
                    + " ".join(calls))


def quit_after_one_open(run):
    calls = standin_calls(run)
    if calls.count("SDL_OpenAudio") != 1 or not calls or calls[-1] != "SDL_Quit":
        run.problem("the calls should end in SDL_Quit after one SDL_OpenAudio: "
                    + " ".join(calls))


def empty_libgl_first(run, env, library_path):
    empty = run.folder / "empty-libgl"
    empty.mkdir()
    (empty / "libGL.so").touch()
    return [str(empty)] + library_path


BROKEN = {
    "": Kind("nothing"),
    "no-libsdl": Kind("no libSDL-1.2.so.0 to be found", env=hidden("libSDL-1.2.so.0")),
    "no-libgl": Kind("neither libGL.so nor libGL.so.1 to be found",
                     env=hidden("libGL.so:libGL.so.1")),
    "missing-entry": Kind("an SDL 1.2 without SDL_PollEvent", set_up=standin("missing_entry"),
                          judge=no_standin_call),
    "silent-device": Kind("a sound device that never asks for sound",
                          set_up=standin("silent_device", first=False),
                          judge=quit_after_one_open),
    # About 2.3 s of sound in buffers of 512 frames.
    "device-stops": Kind("a sound device that stops asking for sound",
                         set_up=standin("silent_device", first=False,
                                        STANDIN_CALLS_BEFORE_SILENCE="200"),
                         judge=quit_after_one_open),
    "never-opens": Kind("an SDL_SetVideoMode that opens the display and never returns",
                        set_up=standin("never_opens", first=False), judge=opened_then_waited),
    "empty-libgl-first": Kind("an empty file named libGL.so first on the library path",
                              set_up=empty_libgl_first),
    "no-display": Kind("no X server, at a text terminal", env={"TERM": "xterm"}, depth=None),
    "no-display-no-terminal": Kind("no X server and no terminal type", depth=None),
    "depth-8": Kind("an 8-bit X server", depth=8),
    "depth-30": Kind("a 30-bit X server", depth=30),
}


def kill_x_server(run):
    run.watch.release(run.xserver_name)
    run.xserver.process.kill()
    run.xserver.process.wait()


def pause(with_server):
    def bring(run):
        os.kill(run.process.pid, signal.SIGSTOP)
        if with_server:
            run.sound_server.send_signal(signal.SIGSTOP)
        # The lengths of the fault itself, not waits for anything.
        time.sleep(PAUSE_S)
        os.kill(run.process.pid, signal.SIGCONT)
        if with_server:
            time.sleep(SERVER_LATER_S)
            run.sound_server.send_signal(signal.SIGCONT)
            run.server_resumed_ns = time.monotonic_ns()
    return bring


def starve_device(run):
    """Keeps the threads the library started for the device (those born
    since the show asked for it) from a processor for STARVE_S."""
    trace = Trace.read(run.trace_path)
    asked = next(call.enter for call in trace.calls if call.name == "SDL_OpenAudio")
    run.starved_threads = starve.threads_born_since(run.process.pid, asked)
    with starve.Starved(run.process.pid, run.starved_threads, run.token):
        time.sleep(STARVE_S)


def device_was_starved(run):
    """The row proves something only if the device really went silent for
    longer than the show's deadline."""
    trace = Trace.read(run.trace_path)
    enters = [callback.enter for callback in trace.callback_records
              if callback.enter is not None]
    # Up to the show's last frame too: a show that gave up drew no more.
    if enters and trace.frames and trace.frames[-1].wall_us is not None:
        enters.append(max(enters[-1], trace.frames[-1].wall_us * 1000))
    longest = max((b - a for a, b in zip(enters, enters[1:])), default=0) / 1e9
    run.notes.append("the device's threads %s starved; its longest silence %.2f s"
                     % (getattr(run, "starved_threads", []), longest))
    if longest * 1000 <= DEVICE_DEADLINE_MS:
        run.problem("the device was never silent for longer than the show's deadline "
                    "(%.2f s at most): its threads were not kept from a processor" % longest)


def kill_sound_server(run):
    for name in run.sound_server_names:
        run.watch.release(name)
    run.sound_server.kill()


FAULTS = {
    "": Kind("none"),
    "kill-x-server": Kind("the show's X server killed (SIGKILL), as a crash, a logout or a "
                          "dropped remote display does", bring=kill_x_server),
    "pause": Kind("the whole show stopped (SIGSTOP) for PAUSE_S, then let go on (SIGCONT), as "
                  "a shell's job control or a stalled or suspended machine does",
                  bring=pause(with_server=False)),
    "pause-with-server": Kind("the show and the sound server stopped together for PAUSE_S, the "
                              "server let go on SERVER_LATER_S after the show, as a whole "
                              "machine stalled or suspended: the device can ask for sound only "
                              "once the server is back", bring=pause(with_server=True)),
    "kill-sound-server": Kind("every process of the sound server killed (SIGKILL)",
                              bring=kill_sound_server),
    "starve-device": Kind("the threads the library started for the sound device kept from a "
                          "processor for STARVE_S while the rest of the show runs "
                          "(harness/e2e/starve.py)", bring=starve_device,
                          judge=device_was_starved),
}

for _row in ROWS:
    assert _row.audio in AUDIO and _row.broken in BROKEN and _row.fault in FAULTS, _row.name
