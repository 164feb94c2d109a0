"""The SDL 1.2 builds on this machine, each known by what it reports about
itself once loaded, never by the distribution or the file's place: the
classic library reports 1.2.15 or so, the SDL2-based one 1.2.50 or later."""

import glob
import os
import subprocess
import sys
from collections import namedtuple

from harness.show_numbers import MULTIARCH, SDL12_COMPAT_FOLDER

FIRST_SDL2_BASED = (1, 2, 50)

Library = namedtuple("Library", "kind folder path version")
Library.describe = lambda self: "%s SDL 1.2: %s reports %s%s" % (
    self.kind, self.path, ".".join(map(str, self.version)),
    " (LD_LIBRARY_PATH=%s)" % self.folder if self.folder else "")

PROBE = r"""
import ctypes
class Version(ctypes.Structure):
    _fields_ = [("major", ctypes.c_uint8), ("minor", ctypes.c_uint8), ("patch", ctypes.c_uint8)]
sdl = ctypes.CDLL("libSDL-1.2.so.0")
sdl.SDL_Linked_Version.restype = ctypes.POINTER(Version)
version = sdl.SDL_Linked_Version().contents
path = next(line.split()[-1] for line in open("/proc/self/maps") if "libSDL-1.2.so" in line)
print(version.major, version.minor, version.patch, path)
"""


def probe(folder):
    """(version, real path) of the libSDL-1.2.so.0 the loader finds with
    `folder` first on its path (None: its own path alone), or None."""
    env = {"PATH": "/usr/bin:/bin"}
    if folder:
        env["LD_LIBRARY_PATH"] = folder
    result = subprocess.run([sys.executable, "-c", PROBE], env=env, capture_output=True,
                            text=True, timeout=60)
    if result.returncode != 0:
        return None
    major, minor, patch, path = result.stdout.split()
    return (int(major), int(minor), int(patch)), os.path.realpath(path)


def find_libraries():
    """{"classic" or "compat": Library} for each build found."""
    found = {}
    # Debian puts the SDL2-based build beside the classic one; with only the
    # SDL2-based build installed it is the loader's own libSDL-1.2.so.0.
    for folder in (None, SDL12_COMPAT_FOLDER):
        if folder and not os.path.isdir(folder):
            continue
        probed = probe(folder)
        if probed is None:
            continue
        version, path = probed
        kind = "compat" if version >= FIRST_SDL2_BASED else "classic"
        if kind not in found:
            found[kind] = Library(kind, folder, path, version)
    return found


def mesa_drivers():
    """Mesa's software driver files, by real path: the runs under
    LeakSanitizer keep them loaded (see tests/standins/keep_loaded.cpp)."""
    paths = glob.glob(f"/usr/lib/{MULTIARCH}/dri/swrast_dri.so")
    paths += glob.glob(f"/usr/lib/{MULTIARCH}/libgallium-*.so")
    return sorted({os.path.realpath(path) for path in paths})
