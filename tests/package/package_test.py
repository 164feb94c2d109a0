#!/usr/bin/env python3
"""The Debian package on fresh Debian roots; run it through tests/package/run.

Builds the show and its .deb with CPack, checks the package's relations and
files, then for each release: debootstraps a minimal root, installs the .deb
with `apt-get install ./show_*.deb`, runs the command of its desktop entry
(the show, as a menu starts it) on a private Xvfb (shared into the root
through /tmp/.X11-unix) to the end of the tune, expecting status 0, purges it
with its dependencies, and compares the root's files and dpkg state with what
they were before the install. Then it holds the package to that release's
own checkers, installed in the root: lintian (no error, no warning),
desktop-file-validate on the desktop entry and appstreamcli on the AppStream
metadata (no error, no warning from either).

A fresh minimal root has no sound device: the show says so in one line and
runs silent to the end, which is what is checked here.
"""

import argparse
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from pathlib import Path

from harness.machine import (BEGAN, DebianRoot, Failure, Stopped, create_roots, run, say,
                             start_xvfb, stop_group, stop_on_signals)

ROOT = Path(__file__).resolve().parents[2]
RELEASES = {"bookworm": "Debian 12", "trixie": "Debian 13"}
# What the package must depend on besides the C and C++ runtimes that
# dpkg-shlibdeps finds: the show opens these at run time, unseen by it.
STATED_DEPENDS = ["libsdl1.2debian | libsdl1.2-compat", "libgl1"]
FOUND_DEPENDS = ["libc6", "libstdc++6"]
APP_ID = "example.c_seed_419a5079.show"
DESKTOP_ENTRY = f"./usr/share/applications/{APP_ID}.desktop"
METAINFO = f"./usr/share/metainfo/{APP_ID}.metainfo.xml"
METAINFO_SOURCE = f"packaging/{APP_ID}.metainfo.xml"
FILES = ["./usr/bin/show", "./usr/share/doc/show/README.md", "./usr/share/doc/show/copyright",
         "./usr/share/doc/show/changelog.gz", "./usr/share/man/man1/show.1.gz", DESKTOP_ENTRY,
         f"./usr/share/icons/hicolor/scalable/apps/{APP_ID}.svg", METAINFO]
# The checkers' own packages, installed once the show's own round is over.
CHECKERS = ["lintian", "desktop-file-utils", "appstream"]
TUNE_S = 24.0
# Whatever the package manager itself keeps: its logs, caches, lists and
# bookkeeping (dpkg's state is compared on its own).
VOLATILE = ("var/log/", "var/cache/apt/", "var/lib/apt/", "var/cache/debconf/", "var/lib/dpkg/",
            "var/cache/ldconfig/")
# What every installed Debian has and a minbase root leaves out: the init
# system (Priority important), with what it recommends. Without it, a chain
# of Recommends from the sound libraries brings it in with the show, and apt
# never removes an important package by itself.
# A desktop's system: a session bus for each login, and dbus-x11, which most
# desktop installs carry (with it, libdbus starts a bus of its own for a
# program on an X display that was given none).
AS_INSTALLED = ["systemd-sysv", "dbus-daemon", "dbus-x11"]


def build_package(work, log):
    build = work / "build"
    say("configuring the show (Release, no tests)")
    run(["cmake", "-S", ROOT, "-B", build, "-DCMAKE_BUILD_TYPE=Release", "-DBUILD_TESTING=OFF"],
        log, "cmake configure", 300)
    jobs = os.cpu_count() or 1
    say(f"building the show ({jobs} jobs)")
    run(["nice", "cmake", "--build", build, "--parallel", jobs], log, "cmake --build", 900,
        progress=True)
    say("making the .deb with cpack")
    run(["cpack", "-G", "DEB", "-B", work / "dist", "--config", build / "CPackConfig.cmake"],
        log, "cpack", 300)
    debs = sorted((work / "dist").glob("show_*.deb"))
    if len(debs) != 1:
        raise Failure(f"cpack made {len(debs)} show_*.deb files in {work / 'dist'}, not one")
    return debs[0]


def check_package(deb, log):
    depends = run(["dpkg-deb", "-f", deb, "Depends"], log, "dpkg-deb -f", 60).strip()
    relations = [relation.strip() for relation in depends.split(",")]
    names = [relation.split()[0] for relation in relations]
    for wanted in STATED_DEPENDS:
        if wanted not in relations:
            raise Failure(f"{deb.name}: Depends lacks '{wanted}': {depends}")
    for wanted in FOUND_DEPENDS:
        if wanted not in names:
            raise Failure(f"{deb.name}: Depends lacks {wanted}: {depends}")
    contents = run(["dpkg-deb", "-c", deb], log, "dpkg-deb -c", 60)
    files = {line.split()[-1] for line in contents.splitlines() if line.strip()}
    for wanted in FILES:
        if wanted not in files:
            raise Failure(f"{deb.name} has no {wanted}")
    # A release is written down by hand in the changelog and the metadata:
    # each must name the version the build gives the package.
    version = run(["dpkg-deb", "-f", deb, "Version"], log, "dpkg-deb -f", 60).strip()
    noted = {
        "packaging/changelog": run(["dpkg-parsechangelog", "-l", ROOT / "packaging" / "changelog",
                                    "-S", "Version"], log, "dpkg-parsechangelog", 60).strip(),
        METAINFO_SOURCE: re.search(r'<release version="([^"]*)"',
                                   (ROOT / METAINFO_SOURCE).read_text()).group(1),
    }
    for source, latest in noted.items():
        if latest != version:
            raise Failure(f"{source}'s latest release is {latest}, the package's version {version}")
    say(f"{deb.name}: Depends: {depends}")


def files_of(root):
    """Every path in the root, relative, outside what the package manager
    keeps for itself."""
    paths = set()
    for folder, subfolders, names in os.walk(root):
        relative = os.path.relpath(folder, root)
        relative = "" if relative == "." else relative + "/"
        if relative in ("proc/", "sys/", "dev/"):
            subfolders.clear()
            continue
        for name in subfolders + names:
            path = relative + name
            if not path.startswith(VOLATILE):
                paths.add(path)
    return paths


def dpkg_state(root):
    output = subprocess.run(
        ["dpkg-query", f"--admindir={root}/var/lib/dpkg", "-W", "-f",
         "${binary:Package} ${Version} ${db:Status-Abbrev}\n"],
        check=True, capture_output=True, text=True).stdout
    return set(output.splitlines())


def differences(before, after, limit=10):
    added, gone = sorted(after - before), sorted(before - after)
    lines = [f"+ {item}" for item in added[:limit]] + [f"- {item}" for item in gone[:limit]]
    if len(added) + len(gone) > len(lines):
        lines.append(f"... {len(added)} added and {len(gone)} gone in all")
    return lines


def user_environment(display):
    """`env` with what the show needs to run as a user on `display`, whose
    own files (Mesa's shader cache, the sound library's runtime files) go to
    /tmp/show-user, deleted after it: they are the user's, not the package's.
    Mesa finds the home from the password file, not HOME: it is told the
    cache's folder."""
    return ["env", f"DISPLAY={display}", *[f"{variable}=/tmp/show-user" for variable in (
        "HOME", "XDG_RUNTIME_DIR", "XDG_CACHE_HOME", "XDG_CONFIG_HOME")]]


def purge(debian, timeout_s=900):
    """apt-get purge --autoremove show: dpkg must not know it, and none of
    its files may be left."""
    say(f"{debian.label} apt-get purge --autoremove show")
    debian.run("apt-get purge", "apt-get", "purge", "-y", "-q", "--autoremove", "show",
               timeout_s=timeout_s, progress=True)
    if debian.run("dpkg-query", "sh", "-c", "dpkg-query -W show 2>/dev/null || true").strip():
        raise Failure(f"{debian.label} dpkg still knows show after the purge")
    for path in FILES:
        if (debian.folder / path).exists() or (debian.folder / path).is_symlink():
            raise Failure(f"{debian.label} {path.lstrip('./')} is still there after the purge")


def debian_root(release, work):
    return DebianRoot(work / release, work / f"{release}.log",
                      f"[{release}, {RELEASES.get(release, release)}]")


def try_release(release, deb, work, display):
    debian = debian_root(release, work)
    root, label, in_root = debian.folder, debian.label, debian.run

    say(f"{label} apt-get update; apt-get install {' '.join(AS_INSTALLED)}")
    in_root("apt-get update", "apt-get", "update", "-q")
    in_root(f"apt-get install {' '.join(AS_INSTALLED)}", "apt-get", "install", "-y", "-q",
            *AS_INSTALLED, progress=True)
    # Whatever is there now is the user's system, never apt's to take away.
    in_root("apt-mark manual", "sh", "-c", "apt-mark showauto | xargs -r apt-mark manual -qq")
    files_before, state_before = files_of(root), dpkg_state(root)

    say(f"{label} apt-get install ./{deb.name}")
    shutil.copy(deb, root / "var" / "tmp" / deb.name)
    in_root("apt-get install", "sh", "-c", f"cd /var/tmp && apt-get install -y -q ./{deb.name}",
            progress=True)
    (root / "var" / "tmp" / deb.name).unlink()
    status = in_root("dpkg-query", "dpkg-query", "-W", "-f", "${Status}", "show").strip()
    if status != "install ok installed":
        raise Failure(f"{label} after apt-get install, show's status is '{status}'")
    added = len(dpkg_state(root) - state_before)
    say(f"{label} installed: show and {added - 1} packages it needs")

    # In a session of its own, as a desktop's menu runs it: with a bus that
    # ends with it.
    command = ["dbus-run-session", "--", *desktop_command(root)]
    say(f"{label} running the desktop entry's command, {shlex.join(command)}, on {display} to "
        f"the end of the tune ({TUNE_S:.0f} s)")
    home = root / "tmp" / "show-user"
    home.mkdir(mode=0o700)
    started = time.monotonic()
    output = in_root("show", *user_environment(display), *command, timeout_s=TUNE_S * 5)
    elapsed = time.monotonic() - started
    shutil.rmtree(home)
    for line in output.splitlines():
        if line.startswith("show:"):
            say(f"{label}   {line}")
    if elapsed < TUNE_S - 1:
        raise Failure(f"{label} show ended with status 0 after {elapsed:.1f} s, before the "
                      "tune's end")
    say(f"{label} show ran {elapsed:.1f} s and ended with status 0")

    purge(debian)
    kept = sorted(package.split()[0] for package in dpkg_state(root) - state_before)
    if kept:
        # apt's policy: an automatically installed package that something
        # still there recommends or suggests stays.
        say(f"{label} apt kept {len(kept)} packages that came with the show because packages "
            f"from before recommend or suggest them: {' '.join(kept)}")
        say(f"{label} apt-get autoremove --purge, recommendations and suggestions not kept")
        in_root("apt-get autoremove", "apt-get", "autoremove", "--purge", "-y", "-q",
                "-o", "APT::AutoRemove::RecommendsImportant=false",
                "-o", "APT::AutoRemove::SuggestsImportant=false", progress=True)
    state_left = differences(state_before, dpkg_state(root))
    files_left = differences(files_before, files_of(root))
    for line in state_left + files_left:
        print(f"    {line}", file=sys.stderr)
    if state_left:
        raise Failure(f"{label} dpkg's state after the removal differs from before the install")
    if files_left:
        raise Failure(f"{label} the root's files after the removal differ from before the install")
    say(f"{label} removed: the root's files and dpkg state are as before the install")
    check_with_release_tools(deb, root, label, in_root)


def desktop_command(root):
    """The installed desktop entry's command line, as a menu would run it."""
    lines = [line for line in (root / DESKTOP_ENTRY).read_text().splitlines()
             if line.startswith("Exec=")]
    if len(lines) != 1:
        raise Failure(f"{DESKTOP_ENTRY} has {len(lines)} Exec lines, not one")
    command = shlex.split(lines[0][len("Exec="):])
    if not command or any("%" in part for part in command):
        raise Failure(f"{DESKTOP_ENTRY}: '{lines[0]}' is empty or has field codes")
    return command


def check_with_release_tools(deb, root, label, in_root):
    """The release's own checkers on the package and on the files it holds."""
    say(f"{label} apt-get install {' '.join(CHECKERS)}")
    in_root("apt-get install", "apt-get", "install", "-y", "-q", *CHECKERS, progress=True)
    shutil.copy(deb, root / "var" / "tmp" / deb.name)
    versions = in_root("versions", "dpkg-query", "-W", "-f", "${Package} ${Version}  ", *CHECKERS)
    say(f"{label} {versions.strip()}")
    # Errors and warnings fail; informational tags are shown.
    output = in_root("lintian", "lintian", "--fail-on", "error,warning", "--display-info",
                     f"/var/tmp/{deb.name}")
    lines = [line for line in output.splitlines() if "root privileges" not in line]
    if any(line.startswith(("E:", "W:")) for line in lines):
        raise Failure(f"{label} lintian has errors or warnings on {deb.name}: {lines}")
    say(f"{label} lintian: no error, no warning; {len(lines)} informational tags")
    for line in lines:
        say(f"{label}   {line}")
    files = root / "var" / "tmp" / "show-files"
    in_root("dpkg-deb -x", "dpkg-deb", "-x", f"/var/tmp/{deb.name}", "/var/tmp/show-files")
    output = in_root("desktop-file-validate", "desktop-file-validate",
                     f"/var/tmp/show-files/{DESKTOP_ENTRY}").strip()
    if output:
        raise Failure(f"{label} desktop-file-validate: {output}")
    icons = [line[len("Icon="):] for line in (files / DESKTOP_ENTRY).read_text().splitlines()
             if line.startswith("Icon=")]
    if not icons or not list(files.glob(f"usr/share/icons/hicolor/*/apps/{icons[0]}.*")):
        raise Failure(f"{label} the package holds no icon named by the desktop entry's {icons}")
    say(f"{label} desktop-file-validate: nothing to say; the icon {icons[0]} is there")
    output = in_root("appstreamcli validate", "appstreamcli", "validate", "--no-net",
                     f"/var/tmp/show-files/{METAINFO}")
    for line in output.splitlines():
        if line.strip():
            say(f"{label} appstreamcli:   {line.strip()}")
    if any(line.startswith(("E:", "W:")) for line in output.splitlines()):
        raise Failure(f"{label} appstreamcli has errors or warnings on {METAINFO}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("releases", nargs="*", default=list(RELEASES), metavar="RELEASE",
                        help="Debian releases to try (default: %(default)s)")
    releases = parser.parse_args().releases
    if os.geteuid() != 0:
        raise SystemExit("package: must run as root (it makes Debian roots and mounts into them)")

    stop_on_signals()
    work = Path(tempfile.mkdtemp(prefix="show-package-", dir="/var/tmp"))
    server = None
    passed = failed = 0
    try:
        deb = build_package(work, work / "build.log")
        check_package(deb, work / "build.log")
        say(f"debootstrap {', '.join(releases)} (minbase, at the same time; a few minutes)")
        create_roots({release: debian_root(release, work) for release in releases}, 1200)
        server, display = start_xvfb()
        if display is None:
            raise Failure("Xvfb did not start")
        for release in releases:
            started = time.monotonic()
            try:
                try_release(release, deb, work, display)
                passed += 1
                say(f"[{release}] passed in {time.monotonic() - started:.0f} s")
            except Failure as failure:
                failed += 1
                print(f"package: FAILED {failure}", file=sys.stderr, flush=True)
    except (Failure, Stopped) as failure:
        failed = max(1, len(releases) - passed)
        print(f"package: FAILED {failure}", file=sys.stderr, flush=True)
    finally:
        signal.signal(signal.SIGINT, signal.SIG_IGN)
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
        stop_group(server)
        for release in releases:
            debian_root(release, work).remove()
        shutil.rmtree(work, ignore_errors=True)
    say(f"took {time.monotonic() - BEGAN:.0f} s")
    print(f"package: {passed} passed, {failed} failed", flush=True)
    sys.exit(0 if failed == 0 else 1)


if __name__ == "__main__":
    main()
