"""The Wayland desktops most people have: sway (wlroots) and GNOME's
compositor, mutter, each headless on a 1920x1080 output of its own, with
its Xwayland.

Both refuse or misbehave as root, as they would in no real session, so they
run as an ordinary user that the harness makes (USER), with a runtime
folder of its own (mode 700); so does the show, which must then be able to
read its binary and libraries and write into the run's folder. Run as an
ordinary user already, the harness runs them as itself.

A compositor is ready the way a session's is before anything is launched
into it: its Wayland socket taken, its output on at its size, its Xwayland
up with the window manager on it (announced on the root window). Each
process is watched from then on (desktop.Watch): one that ends by itself
is the platform failing, said with its status and log.

Each keeps the desktops' contract (desktop.py). Screenshots and keys go
through the compositor, as a person's would:
  sway    grim (screencopy) for the picture, wtype (a virtual keyboard) for
          the key
  mutter  its own D-Bus interfaces, through mutter_remote.py: a screen cast
          of each monitor over PipeWire for the picture, a remote-desktop
          session for the key; so it runs beside a private session bus,
          PipeWire and WirePlumber (which links the cast to its reader)
"""

import fcntl
import json
import os
import pwd
import re
import shutil
import signal
import subprocess
import threading
import time
from pathlib import Path

from harness.e2e.desktop import (DESKTOP_HEIGHT, DESKTOP_WIDTH, Desktop, manages,
                                 screen_size, status_text, tail, wait_for)
from harness.machine import stop_group
from harness.xdisplay import write_ppm

USER = "show-e2e"
HERE = Path(__file__).resolve().parent
# Debian's interpreter, with Debian's python3-dbus and python3-gi: the helper
# runs as USER, who need not see the harness's own Python.
SYSTEM_PYTHON = "/usr/bin/python3"
X_SOCKETS = Path("/tmp/.X11-unix")
GST_REGISTRY = "/var/tmp/show-e2e-gstreamer-registry.bin"
# A screenshot, or a key, may take a while on a busy machine; a hang is not
# waited for beyond this.
TOOL_DEADLINE = 60
# Keysym of the space bar.
SPACE = 0x20

# Where each build's picture lands on a headless compositor's 1920x1080
# output, by desktop and library, as (x, y, w, h): the SDL2-based build
# scales it to the full height, 4:3, black to either side; the classic
# build's 640x480 mode change is one that Xwayland only emulates, and both
# compositors stretch that 640x480 over the whole output. Its keys are the
# Wayland rows.
PICTURE = {("sway-wayland", "compat"): (240, 0, 1440, 1080),
           ("sway-xwayland", "classic"): (0, 0, 1920, 1080),
           ("sway-xwayland", "compat"): (240, 0, 1440, 1080),
           ("mutter-wayland", "compat"): (240, 0, 1440, 1080),
           ("mutter-xwayland", "classic"): (0, 0, 1920, 1080),
           ("mutter-xwayland", "compat"): (240, 0, 1440, 1080),
           # A 2560x1600 output at scale 2, as many laptops have: the same,
           # in the output's pixels (on Xwayland, which draws at scale 1 and
           # is scaled up by the compositor, a pixel's width blurred either
           # side).
           ("sway-wayland-scale2", "compat"): (212, 0, 2136, 1600),
           ("sway-xwayland-scale2", "classic"): (0, 0, 2560, 1600),
           ("sway-xwayland-scale2", "compat"): (212, 0, 2136, 1600),
           ("mutter-wayland-scale2", "compat"): (212, 0, 2136, 1600),
           ("mutter-xwayland-scale2", "classic"): (0, 0, 2560, 1600),
           ("mutter-xwayland-scale2", "compat"): (212, 0, 2136, 1600),
           # Two outputs on sway (-two): the picture's, as above, and one to
           # its right at 1280x1024 with a solid background of its own
           # (swaybg), which must show nothing else, during the show and
           # after. The keyboard's focus is on the first, where every build
           # goes fullscreen; with it on the second (-focus2), the SDL2-based
           # build on Wayland still goes to the first (WAYLAND_FAULTS in
           # cases.py).
           ("sway-wayland-two", "compat"): (240, 0, 1440, 1080),
           ("sway-xwayland-two", "classic"): (0, 0, 1920, 1080),
           ("sway-xwayland-two", "compat"): (240, 0, 1440, 1080),
           ("sway-wayland-two-focus2", "compat"): (240, 0, 1440, 1080),
           # Two monitors on mutter: the picture's, as above, and one to its
           # right at 1280x1024 with the background mutter draws there,
           # which must show what it showed before the show, during it and
           # after.
           ("mutter-wayland-two", "compat"): (240, 0, 1440, 1080),
           ("mutter-xwayland-two", "classic"): (0, 0, 1920, 1080),
           ("mutter-xwayland-two", "compat"): (240, 0, 1440, 1080)}
# The scaled output's size, in its own pixels, and its scale.
SCALED_OUTPUT = (2560, 1600, 2)
SECOND_OUTPUT = ("HEADLESS-2", 1280, 1024)
BACKGROUND = (0x34, 0x65, 0xa4)
# How long mutter's cast of a monitor may lag what mutter shows there, and
# how far, in levels of a channel, two paints of its background may differ.
SETTLE_DEADLINE = 10
BACKGROUND_LEVELS = 2


# --- the user ----------------------------------------------------------------

def desktop_user():
    """(uid, gid) the desktop and the show run as: USER, made here when
    missing (as root), or this process's own when it is not root."""
    if os.geteuid() != 0:
        return os.geteuid(), os.getegid()
    # Rows start at once in several processes: one makes the user.
    with open("/run/show-e2e-user.lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        try:
            entry = pwd.getpwnam(USER)
        except KeyError:
            subprocess.run(["useradd", "--system", "--no-create-home", "--home-dir",
                            "/nonexistent", "--shell", "/usr/sbin/nologin", USER],
                           check=True, capture_output=True, timeout=60)
            entry = pwd.getpwnam(USER)
    return entry.pw_uid, entry.pw_gid


def as_user(uid, gid):
    """subprocess.Popen's arguments that run a process as uid/gid, with no
    other groups."""
    if os.geteuid() != 0:
        return {}
    return {"user": uid, "group": gid, "extra_groups": []}


def hand_over(folder, uid, gid):
    """`folder` and all in it made the user's, so that the show writes its
    trace there and the compositor its runtime files."""
    for path in [folder] + list(folder.rglob("*")):
        os.chown(path, uid, gid)


def x_sockets_folder():
    """Xwayland's socket folder as an X server run by root makes it: a
    compositor run as a user that finds none makes it its own, and no other
    user's X server could then start."""
    if not X_SOCKETS.exists():
        try:
            X_SOCKETS.mkdir(mode=0o1777)
            os.chmod(X_SOCKETS, 0o1777)
        except FileExistsError:
            pass


def xwayland_serving(display):
    """The pid of the Xwayland that serves `display`, or None. wlroots
    starts it through a double fork, so it is no child of sway's; the
    display, its first argument, is the machine's only one of that name."""
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            arguments = Path("/proc/%s/cmdline" % entry).read_bytes().split(b"\0")
        except OSError:
            continue
        if (arguments[0].endswith(b"Xwayland") and len(arguments) > 1
                and arguments[1].decode(errors="replace") == display):
            return int(entry)
    return None


def read_ppm(data):
    """(width, height, rgb) of a binary PPM."""
    found = re.match(rb"P6\s+(\d+)\s+(\d+)\s+255\s", data)
    if not found:
        raise RuntimeError("not a binary PPM: %r" % data[:40])
    width, height = int(found.group(1)), int(found.group(2))
    rgb = data[found.end():]
    if len(rgb) != width * height * 3:
        raise RuntimeError("a %dx%d PPM with %d bytes of pixels" % (width, height, len(rgb)))
    return width, height, rgb


# --- the compositors ---------------------------------------------------------

class Compositor(Desktop):
    """What the headless compositors have: the user, the folder, the processes and their logs,
    the Xwayland, and what the runner asks of them."""

    name = ""

    def __init__(self, desktop, folder, runtime_dir):
        # The row's: COMPOSITOR-wayland or COMPOSITOR-xwayland (the show on
        # Wayland itself, or on the Xwayland), then -scale2 where the output
        # is scaled, -two where there are two.
        self.desktop = desktop
        self.native = desktop.split("-")[1] == "wayland"
        self.scale = 2 if desktop.endswith("-scale2") else 1
        self.two_outputs = "-two" in desktop
        # -two-focus2: the keyboard's focus on the second output as the show
        # starts, as when a person last clicked there.
        self.focus = "HEADLESS-2" if desktop.endswith("-focus2") else "HEADLESS-1"
        self.folder = folder
        self.runtime_dir = runtime_dir
        self.uid, self.gid = desktop_user()
        self.processes = []  # (name, Popen, log path), in starting order
        self.remote = None  # a helper of ours (start_helper), where there is one
        self.wayland_display = None
        self.xwayland_display = None
        self.xauthority = None
        self.xwayland_pid = None
        self.logs = []
        x_sockets_folder()

    def base_env(self):
        return {"PATH": "/usr/bin:/bin", "HOME": str(self.folder),
                "XDG_RUNTIME_DIR": str(self.runtime_dir)}

    def spawn(self, name, command, env):
        log_path = self.folder / ("%s.log" % name)
        log = open(log_path, "wb")
        self.logs.append(log)
        process = subprocess.Popen(command, env=env, stdin=subprocess.DEVNULL, stdout=log,
                                   stderr=log, start_new_session=True,
                                   **as_user(self.uid, self.gid))
        self.processes.append((name, process, log_path))
        return process

    def show_user(self):
        """Popen's arguments that run the show as the desktop's user."""
        return as_user(self.uid, self.gid)

    def readable(self, path):
        """`path`, or where the desktop's user can read it: a copy in this
        desktop's folder when a folder on the way lets only root in, as a
        clone under /root does."""
        if self.run_tool(["test", "-r", path]).returncode == 0:
            return path
        copy = self.folder / "readable" / Path(path).name
        copy.parent.mkdir(mode=0o755, exist_ok=True)
        shutil.copy2(path, copy)
        return str(copy)

    def show_env(self):
        """What the show needs to find this desktop: its Wayland socket and
        SDL2's Wayland back end, or its Xwayland."""
        if self.native:
            return {"WAYLAND_DISPLAY": self.wayland_display, "SDL_VIDEODRIVER": "wayland"}
        return self.x_env(self.xwayland_display)

    def x_env(self, display):
        return dict({"DISPLAY": display}, **({"XAUTHORITY": self.xauthority}
                                             if self.xauthority else {}))

    def run_tool(self, command, env=None, text=False):
        return subprocess.run(command, env=dict(self.base_env(), **(env or {})),
                              stdin=subprocess.DEVNULL, capture_output=True, text=text,
                              timeout=TOOL_DEADLINE, **as_user(self.uid, self.gid))

    def x_tool(self, display, *command):
        """An X client on the Xwayland, run as the desktop's user: sway's
        Xwayland lets in no other."""
        return self.run_tool(list(command), self.x_env(display), text=True)

    def wait_for_xwayland(self, process):
        wait_for(lambda: manages(self.xwayland_display, self.x_tool),
                 "%s's window manager on its Xwayland %s" % (self.name, self.xwayland_display),
                 process)
        self.xwayland_pid = xwayland_serving(self.xwayland_display)
        if self.xwayland_pid is None:
            raise RuntimeError("no Xwayland process serves %s" % self.xwayland_display)

    def screen_sizes(self):
        """Each screen the show could change, by name, and its size now:
        the output's and the Xwayland's root."""
        return {"%s's output" % self.name: self.output_size(),
                "Xwayland %s" % self.xwayland_display: screen_size(self.xwayland_display,
                                                                   self.x_tool)}

    def picture_box(self, library):
        return PICTURE[(self.desktop, library)]

    def watch(self, watch):
        for name, process, log_path in self.processes:
            watch.add(name, process.pid, lambda process=process, log_path=log_path: (
                "%s; its log ends: %s" % (status_text(process), tail(log_path, 1500))))
        if self.xwayland_pid is not None:
            main_log = self.processes[-1][2]
            watch.add("Xwayland (pid %d) on %s" % (self.xwayland_pid, self.xwayland_display),
                      self.xwayland_pid, lambda: "%s's (and Xwayland's) log ends: %s" % (
                          self.name, tail(main_log, 1500)))

    def log_text(self):
        return "; ".join("%s's log ends: %s" % (name, tail(log_path, 1500))
                         for name, _, log_path in self.processes)

    def stop(self):
        self.stop_helper()
        for _, process, _ in reversed(self.processes):
            stop_group(process)
            # What the process forked after its group was told to end, and
            # so never got the signal, ended too: sway, ending, restarts the
            # Xwayland that ended with it, and the fork that waits for that
            # Xwayland to be ready (and the Xwayland) outlived sway: its log
            # ends "Shutting down sway", then "Starting Xwayland"; 2 of 30
            # sway rows beside stress-ng --cpu 4.
            try:
                os.killpg(process.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        for log in self.logs:
            log.close()

    # --- a helper of ours, run as the desktop's user, that speaks the
    # compositor's own interfaces: one command a line, one answer a line.

    def start_helper(self, script, arguments, env):
        """HERE/script started, once it has said "ready"; self.remote."""
        self.helper_log = self.folder / (Path(script).stem + ".log")
        self.logs.append(open(self.helper_log, "wb"))
        self.remote = subprocess.Popen(
            [SYSTEM_PYTHON, str(HERE / script)] + arguments, env=env,
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.logs[-1], text=True,
            start_new_session=True, **as_user(self.uid, self.gid))
        line = self.answer()
        if not line.startswith("ready"):
            raise RuntimeError("%s: %r; its log ends: %s" % (script, line,
                                                              tail(self.helper_log)))
        return self.remote

    def answer(self):
        """The helper's next line; its whole answer, or why there is none."""
        ready = [None]

        def read():
            ready[0] = self.remote.stdout.readline()

        reader = threading.Thread(target=read, daemon=True)
        reader.start()
        reader.join(TOOL_DEADLINE)
        name = self.helper_log.stem
        if ready[0] is None:
            raise RuntimeError("%s answered nothing within %d s" % (name, TOOL_DEADLINE))
        if not ready[0]:
            raise RuntimeError("%s ended (%s); its log ends: %s" % (
                name, status_text(self.remote), tail(self.helper_log)))
        return ready[0].strip()

    def ask(self, command):
        """The helper's answer to `command`, after its "ok WHAT"."""
        self.remote.stdin.write(command + "\n")
        self.remote.stdin.flush()
        answer = self.answer()
        if not answer.startswith("ok"):
            raise RuntimeError("%s, asked %r: %s" % (self.helper_log.stem, command, answer))
        return answer.split()[2:]

    def stop_helper(self):
        if self.remote is not None:
            stop_group(self.remote)
            self.remote.stdin.close()
            self.remote.stdout.close()
            self.remote = None

    def fail(self, error):
        """Ends what was started (the caller never gets hold of it to stop
        it) and says what the processes logged."""
        self.stop()
        raise RuntimeError("%s; %s" % (error, self.log_text())) from None


class Sway(Compositor):
    """sway 1.7 or later, headless (wlroots' headless back end and its
    software renderer), with Xwayland started at once."""

    name = "sway"

    def __init__(self, desktop, folder, runtime_dir):
        super().__init__(desktop, folder, runtime_dir)
        config = folder / "sway.config"
        self.output = SCALED_OUTPUT if self.scale == 2 else (DESKTOP_WIDTH, DESKTOP_HEIGHT, 1)
        lines = ["output HEADLESS-1 resolution %dx%d position 0 0 scale %d" % self.output,
                 # Started with sway, not on the first X client, as a
                 # session that offers X offers it.
                 "xwayland force"]
        if self.two_outputs:
            lines += ["output %s resolution %dx%d position %d 0 bg #%02x%02x%02x solid_color"
                      % (SECOND_OUTPUT + (self.output[0] // self.output[2],) + BACKGROUND)]
        config.write_text("\n".join(lines) + "\n")
        hand_over(folder, self.uid, self.gid)
        # One output at start; a second is added once sway is up, as a
        # monitor plugged in: clients learn of the outputs in that order.
        # Both at start (WLR_HEADLESS_OUTPUTS=2), wlroots 0.18's headless back
        # end (sway 1.10) announced HEADLESS-2 first, where 0.15's (sway 1.7)
        # announced HEADLESS-1 first.
        env = dict(self.base_env(), WLR_BACKENDS="headless", WLR_RENDERER="pixman",
                   WLR_LIBINPUT_NO_DEVICES="1", WLR_HEADLESS_OUTPUTS="1")
        process = self.spawn("sway", ["sway", "--debug", "--config", str(config)], env)
        try:
            wait_for(self._announced, "sway starting", process)
            if self.two_outputs:
                wait_for(lambda: "HEADLESS-1" in self.outputs(), "sway's first output",
                         process)
                added = self.swaymsg("create_output")
                if added.returncode != 0:
                    raise RuntimeError("swaymsg create_output: status %d: %s" % (
                        added.returncode, added.stdout + added.stderr))
            wait_for(self._output_on, "sway's output on at %dx%d, scale %d" % self.output,
                     process)
            self.wait_for_xwayland(process)
            if self.two_outputs:
                wait_for(lambda: self.others_untouched() is None,
                         "swaybg painting %s" % SECOND_OUTPUT[0], process)
                self.swaymsg("focus", "output", self.focus)
                wait_for(lambda: self.outputs().get(self.focus, {}).get("focused"),
                         "the focus on %s" % self.focus, process)
        except RuntimeError as error:
            self.fail(error)
        except BaseException:
            self.stop()
            raise

    def _announced(self):
        log = tail(self.processes[0][2], 10**6)
        wayland = re.search(r"Running compositor on wayland display '([^']+)'", log)
        xwayland = re.search(r"Starting Xwayland on (:\d+)", log)
        sockets = list(self.runtime_dir.glob("sway-ipc.*.sock"))
        if wayland and xwayland and sockets:
            self.wayland_display = wayland.group(1)
            self.xwayland_display = xwayland.group(1)
            self.ipc_socket = str(sockets[0])
            return True
        return False

    def swaymsg(self, *command):
        return self.run_tool(["swaymsg"] + list(command), {"SWAYSOCK": self.ipc_socket})

    def outputs(self):
        """sway's outputs, by name, as its IPC has them now ({} if it does
        not answer)."""
        answer = self.swaymsg("-t", "get_outputs", "--raw")
        if answer.returncode != 0:
            return {}
        return {output["name"]: output for output in json.loads(answer.stdout)}

    def _output_on(self):
        outputs = self.outputs()
        wanted = [("HEADLESS-1",) + self.output] + (
            [SECOND_OUTPUT + (1,)] if self.two_outputs else [])
        return all(name in outputs and outputs[name]["active"]
                   and outputs[name]["current_mode"]["width"] == width
                   and outputs[name]["current_mode"]["height"] == height
                   and outputs[name]["scale"] == scale
                   for name, width, height, scale in wanted)

    def grim(self, output=None):
        """(width, height, rgb) of `output`, or of all outputs, through grim."""
        shot = self.run_tool(["grim", "-t", "ppm"] + (["-o", output] if output else []) + ["-"],
                             {"WAYLAND_DISPLAY": self.wayland_display})
        if shot.returncode != 0:
            raise RuntimeError("grim: status %d: %s" % (shot.returncode,
                                                        shot.stderr.decode(errors="replace")))
        return read_ppm(shot.stdout)

    def others_untouched(self):
        if not self.two_outputs:
            return None
        width, height, rgb = self.grim(SECOND_OUTPUT[0])
        if (width, height) != SECOND_OUTPUT[1:]:
            return "%s is %dx%d, not %dx%d" % ((SECOND_OUTPUT[0], width, height)
                                                + SECOND_OUTPUT[1:])
        if rgb == bytes(BACKGROUND) * (width * height):
            return None
        at = next(i for i in range(0, len(rgb), 3) if tuple(rgb[i:i + 3]) != BACKGROUND) // 3
        return "%s shows %s at (%d, %d), not only its background %s" % (
            SECOND_OUTPUT[0], tuple(rgb[3 * at:3 * at + 3]), at % width, at // width,
            BACKGROUND)

    def screenshot(self):
        """(width, height, rgb) of the picture's output."""
        return self.grim("HEADLESS-1")

    def output_size(self):
        return self.screenshot()[:2]

    def type_key(self):
        # A key typed at once is lost: wtype's virtual keyboard must be
        # bound (its keymap taken) first, hence its own pause before typing.
        typed = self.run_tool(["wtype", "-s", "700", "-k", "space"],
                              {"WAYLAND_DISPLAY": self.wayland_display})
        if typed.returncode != 0:
            raise RuntimeError("wtype: status %d: %s" % (typed.returncode,
                                                         typed.stderr.decode(errors="replace")))


class Mutter(Compositor):
    """GNOME's compositor, headless, with a virtual monitor and its
    Xwayland, on a private session bus, beside PipeWire and WirePlumber for
    its screen cast."""

    name = "mutter"
    SOCKET = "wayland-show"
    # The connectors of mutter's virtual monitors, in the order they are
    # asked for: mutter lays them out left to right, the first primary.
    MONITOR = "Meta-0"
    SECOND_MONITOR = "Meta-1"

    def __init__(self, desktop, folder, runtime_dir):
        super().__init__(desktop, folder, runtime_dir)
        hand_over(folder, self.uid, self.gid)
        self.bus = runtime_dir / "bus"
        env = dict(self.base_env(), DBUS_SESSION_BUS_ADDRESS="unix:path=%s" % self.bus)
        self.env = env
        try:
            bus = self.spawn("dbus-daemon", ["dbus-daemon", "--session", "--nofork",
                                             "--address=unix:path=%s" % self.bus], env)
            wait_for(self.bus.exists, "the session bus", bus)
            pipewire = self.spawn("pipewire", ["pipewire"], env)
            wait_for((runtime_dir / "pipewire-0").exists, "pipewire", pipewire)
            manager = self.spawn("wireplumber", ["wireplumber"], env)
            wait_for(lambda: self._pipewire_has_client("WirePlumber"),
                     "wireplumber on pipewire", manager)
            # Mutter alone (no GNOME Shell) zooms and fades each new window
            # in from half its size, over its own background: a screenshot
            # during that showed the show's picture at 0.7 of its size. GNOME
            # Shell brings animations of its own; the row judges where the
            # picture lands, so mutter's own are off.
            monitors = ["--virtual-monitor", "%dx%d" % self.monitor_size()] + (
                ["--virtual-monitor", "%dx%d" % SECOND_OUTPUT[1:]] if self.two_outputs else [])
            process = self.spawn("mutter", [
                "mutter", "--headless", "--wayland", "--wayland-display=%s" % self.SOCKET]
                + monitors, dict(env, MUTTER_DEBUG_DISABLE_ANIMATIONS="1"))
            wait_for(self._announced, "mutter starting", process)
            self.wait_for_xwayland(process)
            # Its way in for screenshots and keys, and the keyboard that
            # comes with it, there before the show as a session's are.
            self.remote = self._start_remote()
            # What the second monitor shows before the show: mutter alone
            # draws a background of its own on each monitor (a colour and
            # its shading, the same on every run), which must still be all
            # it shows during the show and after.
            self.second_before = self.held(self.SECOND_MONITOR) if self.two_outputs else None
            if self.second_before is not None and not any(self.second_before[2]):
                raise RuntimeError("mutter's %s shows black before the show: the picture "
                                   "spilling onto it could not be told" % self.SECOND_MONITOR)
        except RuntimeError as error:
            self.fail(error)
        except BaseException:
            self.stop()
            raise

    def _pipewire_has_client(self, name):
        answer = self.run_tool(["pw-cli", "ls", "Client"], self.env)
        return answer.returncode == 0 and ('application.name = "%s"' % name).encode() \
            in answer.stdout

    def _announced(self):
        log = tail(self.processes[-1][2], 10**6)
        xwayland = re.search(r"Using public X11 display (:\d+)", log)
        auth = list(self.runtime_dir.glob(".mutter-Xwaylandauth.*"))
        if xwayland and auth and (self.runtime_dir / self.SOCKET).exists():
            self.wayland_display = self.SOCKET
            self.xwayland_display = xwayland.group(1)
            self.xauthority = str(auth[0])
            return True
        return False

    def monitor_size(self):
        return SCALED_OUTPUT[:2] if self.scale == 2 else (DESKTOP_WIDTH, DESKTOP_HEIGHT)

    def _start_remote(self):
        # GStreamer's list of its plugins, kept between runs: made afresh
        # under each run's new HOME, it took over a minute beside stress-ng.
        monitors = [self.MONITOR] + ([self.SECOND_MONITOR] if self.two_outputs else [])
        return self.start_helper("mutter_remote.py", [str(self.scale)] + monitors,
                                 dict(self.env, GST_REGISTRY_1_0=GST_REGISTRY))

    def cast_frame(self, command, connector):
        path = self.folder / "cast.ppm"
        self.ask("%s %s %s" % (command, connector, path))
        data = path.read_bytes()
        path.unlink()
        return read_ppm(data)

    def screenshot(self):
        """(width, height, rgb) of the picture's virtual monitor: the first
        frame of its screen cast after now."""
        return self.cast_frame("shot", self.MONITOR)

    def held(self, connector):
        """(width, height, rgb) of the newest frame the cast of `connector`
        has given: mutter casts a monitor as it repaints it, so one that
        nothing changes brings no new frame."""
        return self.cast_frame("held", connector)

    def others_untouched(self):
        """The second monitor's background, once mutter has cast what it
        owes it: its cast is mutter's own and lags its paints (the classic
        build's window gone, the repaint came 0.1-0.5 s later), so a change
        is waited on, up to SETTLE_DEADLINE, and then seen in a new cast
        before it is said: mutter 48's running cast of the second monitor
        now and then never brought the repaint after the SDL2-based build's
        window, on its way out, had crossed it (its last frame black over the
        left 625 columns for 10 s, where a new cast showed the background)."""
        if not self.two_outputs:
            return None
        give_up = time.monotonic() + SETTLE_DEADLINE
        while True:
            width, height, rgb = self.held(self.SECOND_MONITOR)
            why = self._second_changed(width, height, rgb)
            if why is None:
                return None
            if time.monotonic() > give_up:
                return self._second_changed(*self.cast_frame("fresh", self.SECOND_MONITOR))
            time.sleep(0.1)

    def _second_changed(self, width, height, rgb):
        if (width, height) != SECOND_OUTPUT[1:]:
            return "%s is %dx%d, not %dx%d" % ((self.SECOND_MONITOR, width, height)
                                                + SECOND_OUTPUT[1:])
        before = self.second_before[2]
        if rgb == before:
            return None
        # Each repaint of mutter's background may differ from the last by a
        # level or two (mutter 43: by 1 in half its pixels): within that it
        # is the same background.
        changed = [i for i, (now, then) in enumerate(zip(rgb, before))
                   if abs(now - then) > BACKGROUND_LEVELS]
        if not changed:
            return None
        pixels = sorted({i // 3 for i in changed})
        columns = [pixel % width for pixel in pixels]
        at = 3 * pixels[0]
        kept = [self.folder / ("%s-%s.ppm" % (self.SECOND_MONITOR, when))
                for when in ("before", "now")]
        for path, shown in zip(kept, (before, rgb)):
            write_ppm(path, shown, width, height)
        return ("%s shows %s at (%d, %d), not its background %s: %d pixels changed, in "
                "columns %d-%d (%s, %s)" % (
                    self.SECOND_MONITOR, tuple(rgb[at:at + 3]), pixels[0] % width,
                    pixels[0] // width, tuple(before[at:at + 3]), len(pixels), min(columns),
                    max(columns), kept[0], kept[1]))

    def output_size(self):
        """The picture's virtual monitor's size, as its screen cast has it
        now: a still screen brings no new frame."""
        width, height = self.ask("size %s" % self.MONITOR)
        return int(width), int(height)

    def type_key(self):
        self.ask("key %x" % SPACE)


COMPOSITORS = {"sway": Sway, "mutter": Mutter}
