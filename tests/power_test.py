#!/usr/bin/env python3
"""Power-cut test on real file systems.

Small ext4, xfs and btrfs images, each on its own loop device, hold a
destination (an old .db, nothing, or both files with one unreadable). From
a clean traced run, every call that can change the disk is a cut point: the
tool is stopped as it enters that call (strace delivers SIGSTOP there; a
kill would close files, and closing starts writeback that a power cut never
does), and the image is copied as the device has it at that instant, with
no sync. A second copy is taken after the journals' commit interval, so
that metadata may be committed while unsynced data is not. Each copy is
mounted (journal replay, as after a reboot) and checked, then completed by
a rerun and checked by the file system's own checker.

An overlay whose upper and lower layers lie on one ext4 image is cut the
same way. exFAT and NTFS run through their FUSE drivers (exfat-fuse,
ntfs-3g), which write the loop device from user space: at a cut the driver
is stopped too, and two copies are taken, the loop's backing file (what
the driver has flushed to the device) and the loop device itself (all the
driver has written, as if the kernel had written all of it back just
before the cut); writes the driver still holds in its own memory are lost
with it, as a power cut loses them. Then the driver is killed. The drivers
write a rename as several writes, so each of the driver's writes inside
the tool's renames is a cut point of its own. Each copy is checked by its
file system's checker before it is mounted, and again after the rerun.

With --launcher, the tool is a Windows program run under Wine, the image a
drive of a Wine prefix of the test's own. Wine's server, not the program,
creates, renames and removes the files, in answer to the program's
requests; a call the server makes is cut by stopping the program as it
sends the request that asks for it, since the server does nothing to the
program's files in between.

The images live on an outer ext4 file system that is frozen while a copy is
taken, so that each copy is one instant. Needs root. The test runs in a
mount namespace of its own, so that no other process (another test that
makes a namespace of its own meanwhile) can take a copy of its mounts and
keep an image's file system alive after it is unmounted.
"""
import argparse
import atexit
import concurrent.futures
import os
import queue
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

import support
from support import (LOCK_NAME, NOBODY, PAIR, SANITIZER_ENV, TEMP, attach, detach, mount,
                     own_wine_prefix, put, read_folder, sh, sh_on_image, skip_unless_root, unmount)

TOOL = ""
LAUNCHER = []  # the command that runs a Windows tool: the test runs it under Wine
WORKERS = 2
# ntfs-3g renames over an existing name by a link to this side name, an
# unlink, a link and two unlinks: a cut in between may leave it, holding
# the file that had the name.
SIDE = re.compile(r"^(korvane\.(csk|db))\.ntfs-3g-\d+$")
# The FUSE library keeps a file removed while open under such a name until
# it is closed; a cut before that leaves it for good.
HIDDEN = re.compile(r"^\.fuse_hidden[0-9a-f]{16}$")
LOCK_ASIDE = re.compile(r"^\.ensure-pair\.lock\.ensure-pair-[0-9a-f]{16}\.tmp$")
NEW = {"korvane.csk": os.urandom(300 * 1024), "korvane.db": os.urandom(200 * 1024)}
OLD = {"korvane.csk": b"old csk " * 1000, "korvane.db": b"old db " * 1000}
LONE_CSK = os.urandom(5000)
COMMIT_WAIT = 2.5  # seconds: past every journal's commit interval below
MOUNT_WAIT = 30  # seconds a FUSE driver may take to mount, or to end once unmounted

KERNEL, OVERLAY, FUSE = "kernel", "overlay", "fuse"
# name -> (mkfs command, image MiB, kind, mount options or driver command,
# checker, layouts it cannot hold). A FUSE driver runs in the foreground,
# a child of the test; noatime keeps its writes to what the tool asks for.
FILESYSTEMS = {
    "ext4": (["mkfs.ext4", "-q", "-F"], 64, KERNEL, "commit=1", ["e2fsck", "-fn"], ()),
    "xfs": (["mkfs.xfs", "-q", "-f"], 320, KERNEL, "nouuid", ["xfs_repair", "-n", "-f"], ()),
    "btrfs": (["mkfs.btrfs", "-q", "-f"], 128, KERNEL, "commit=1", ["btrfs", "check", "--readonly"],
              ()),
    # Upper and lower layers on one ext4 image, as a container's storage
    # keeps them; the layout lies in the lower layer.
    "overlay": (["mkfs.ext4", "-q", "-F"], 64, OVERLAY, "commit=1", ["e2fsck", "-fn"], ()),
    # exFAT keeps no owner or mode, so no file there is closed to the caller,
    # and no symbolic link.
    "exfat": (["mkfs.exfat"], 64, FUSE, ["mount.exfat-fuse", "-d", "-o", "noatime"],
              ["fsck.exfat", "-n"], ("both, one unreadable, candidates on the image",
                                     "names linked into two folders, candidates on the image")),
    "ntfs": (["mkfs.ntfs", "-q", "-F", "-f"], 64, FUSE, ["ntfs-3g", "-o", "no_detach,noatime"],
             ["ntfsfix", "-n"], ()),
}
# exfat-fuse renames by marking the old entry deleted before it writes the
# new one: a cut inside any rename of an existing file may leave it under
# no name, whatever order of renames a program chooses. The pair is then
# visibly incomplete, and the next run completes it.
RENAME_MAY_LOSE_NAME = {"exfat"}
# Nor do the drivers order their writes for a crash: a cut among a rename's
# writes may leave a copy that the driver cannot mount or read, or that
# the checker finds faults in. No program's order of calls prevents that;
# such cuts are counted and reported, and the pair is judged wherever it
# can be read.
TORN_BY_DRIVER = []
# A rename on ntfs-3g is some forty writes; every third of them, and each
# rename's last, is a cut (all of them on exFAT's few).
DRIVER_SAMPLE = {"ntfs": 3}
# name -> (destination files before, candidates on the image, run unprivileged)
LAYOUTS = {
    "old .db, candidates on the image": ({"korvane.db": OLD["korvane.db"]}, True, False),
    "empty, candidates elsewhere": ({}, False, False),
    # The caller cannot read the .csk, so the run replaces both.
    "both, one unreadable, candidates on the image": (dict(OLD), True, True),
    # The names are links into two folders, each renamed into on its own.
    "names linked into two folders, candidates on the image": ({}, True, False),
}
# Each name of the pair -> the folder its link in the destination leads into.
LINKED = {"names linked into two folders, candidates on the image": {"korvane.csk": "x",
                                                                     "korvane.db": "y"}}
DISK_CALLS = {"copy_file_range", "sendfile", "write", "pwrite64", "ftruncate", "sync_file_range",
              "fallocate",
              "fchmod", "fchown", "fsetxattr", "fsync", "fdatasync", "renameat", "renameat2",
              "unlinkat",
              # Wine's calls for a Windows program's writes, times and attributes.
              "writev", "pwritev", "ftruncate64", "utimensat", "futimesat", "fchmodat"}
# What Wine's server does to the disk for its clients.
SERVER_CALLS = {"rename", "renameat", "renameat2", "unlink", "unlinkat", "link", "linkat",
                "truncate", "truncate64", "mkdir", "mkdirat", "rmdir"}
REQUEST_CALLS = ("write", "writev")  # a Wine client's requests to its server
# Wine's drives, one a worker (C: is the prefix's own, Z: the root).
DRIVES = "defghijklmnopqrstuvwxy"

FROZEN, ROOTS, DRIVERS = [], [], []
STATE = threading.Lock()
FREEZE = threading.Lock()
XFS_SYNC = "/proc/sys/fs/xfs/xfssyncd_centisecs"
SAVED_XFS_SYNC = []


def cleanup():
    """Undoes every freeze, driver, mount, loop and setting, whatever happened."""
    for point in list(FROZEN):
        sh("fsfreeze", "-u", point, check=False)
    for driver in list(DRIVERS):
        traced = tool_pid(driver)  # a driver run under strace, which killing strace leaves
        if traced:
            os.kill(traced, signal.SIGKILL)
        driver.kill()
        driver.wait()
    support.undo_mounts()
    if SAVED_XFS_SYNC:
        with open(XFS_SYNC, "w") as f:
            f.write(SAVED_XFS_SYNC.pop())
    FROZEN.clear()
    DRIVERS.clear()
    for root in ROOTS:
        shutil.rmtree(root, ignore_errors=True)


def dest_name(slot):
    """The destination folder a worker uses. Under Wine every worker has
    its own: the Windows program's lock is named from the folder's identity
    as Wine reports it, which every copy of one template shares (measured:
    runs waited for another worker's stopped run), so one folder would give
    all workers one lock."""
    return "d%02d" % slot if LAUNCHER else "d"


def kind_of(fs):
    return FILESYSTEMS[fs][2]


def driver_command(fs, layout):
    command = list(FILESYSTEMS[fs][3])
    if fs == "ntfs" and LAYOUTS[layout][2]:
        command[-1] += ",permissions"  # owners and modes, for a file closed to the caller
    return command


class Mounted:
    """An image's file system mounted at point: where the layout lies, the
    mounts to undo, innermost first, and a FUSE driver's process."""

    def __init__(self, point, mounts, driver=None, layers=None):
        self.point, self.mounts, self.driver, self.layers = point, mounts, driver, layers


def start_driver(fs, layout, loop, point, prefix=()):
    driver = subprocess.Popen(list(prefix) + driver_command(fs, layout) + [loop, point],
                              stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    with STATE:
        DRIVERS.append(driver)
    try:
        support.wait_for_mount(driver, point, MOUNT_WAIT)
    except RuntimeError:
        end_driver(driver)
        raise
    support.mounted_at(point)
    return driver


def end_driver(driver):
    driver.kill()
    driver.wait(timeout=MOUNT_WAIT)
    with STATE:
        if driver in DRIVERS:
            DRIVERS.remove(driver)


def mount_fs(fs, layout, loop, point, driver_prefix=()):
    kind = kind_of(fs)
    if kind == KERNEL:
        mount("mount", "-o", FILESYSTEMS[fs][3], loop, point, point=point)
        return Mounted(point, [point])
    if kind == FUSE:
        return Mounted(point, [point], driver=start_driver(fs, layout, loop, point, driver_prefix))
    layers = point + ".layers"
    os.makedirs(layers, exist_ok=True)
    mount("mount", "-o", FILESYSTEMS[fs][3], loop, layers, point=layers)
    try:
        for part in ("lower", "upper", "work"):
            os.makedirs(os.path.join(layers, part), exist_ok=True)
        mount("mount", "-t", "overlay", "-o", "lowerdir=%s/lower,upperdir=%s/upper,workdir=%s/work"
              % (layers, layers, layers), "overlay", point, point=point)
    except RuntimeError:
        unmount(layers)
        raise
    return Mounted(point, [point, layers], layers=layers)


def unmount_fs(mounted):
    """Unmounts, ending a driver that is still running as unmounting would;
    one that was killed is only waited for."""
    for point in mounted.mounts:
        if point in support.MOUNTS:
            unmount(point)
    if mounted.driver is not None:
        try:
            mounted.driver.wait(timeout=MOUNT_WAIT)
        finally:
            end_driver(mounted.driver)
    if mounted.layers:
        os.rmdir(mounted.layers)


def process_stopped(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().rsplit(")", 1)[1].split()[0] in "tT"
    except FileNotFoundError:
        return True


def stop_process(pid):
    """SIGSTOP, returning once the process is stopped."""
    os.kill(pid, signal.SIGSTOP)
    deadline = time.monotonic() + 30
    while not process_stopped(pid):
        assert time.monotonic() < deadline, "process %d never stopped" % pid
        time.sleep(0.002)


def windows_path(path, drive=None, point=None):
    """path as the Windows program names it: on the image's drive, or
    through Z:, Wine's drive for the root."""
    if drive and point and (path + "/").startswith(point + "/"):
        return drive + ":" + path[len(point):].replace("/", "\\")
    return "Z:" + path.replace("/", "\\")


class Bench:
    """The scratch area: the outer file system, the tool's copy, the
    candidates kept off the images, and one template image per case."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="ensure-pair-power-")
        ROOTS.append(self.root)
        os.chmod(self.root, 0o755)
        outer = os.path.join(self.root, "outer.img")
        with open(outer, "wb") as f:
            f.truncate(4 << 30)
        sh("mkfs.ext4", "-q", "-F", outer)
        self.disk = os.path.join(self.root, "disk")
        os.makedirs(self.disk)
        mount("mount", "-o", "defaults", attach(outer), self.disk, point=self.disk)
        os.chmod(self.disk, 0o755)
        self.tool = os.path.join(self.root, os.path.basename(TOOL))
        shutil.copy2(TOOL, self.tool)
        os.chmod(self.tool, 0o755)
        self.elsewhere = os.path.join(self.root, "elsewhere")
        put(os.path.join(self.elsewhere, "c1"), {"korvane.csk": LONE_CSK})
        put(os.path.join(self.elsewhere, "c2"), NEW)
        self.templates = {}
        self.env = SANITIZER_ENV
        if LAUNCHER:
            self.start_wine()

    def start_wine(self):
        """A Wine prefix of the test's own, its server started here, inside
        the test's mount namespace, where the images are mounted; it is
        stopped at exit, before the images are unmounted."""
        prefix = own_wine_prefix()
        self.env = dict(SANITIZER_ENV, WINEPREFIX=prefix, WINEDEBUG="-all",
                        WINEDLLOVERRIDES="mscoree=;mshtml=")
        self.server = None
        for pid in sh("pgrep", "-f", "wineserver").stdout.split():
            try:
                with open("/proc/%s/environ" % pid, "rb") as f:
                    if ("WINEPREFIX=%s" % prefix).encode() in f.read().split(b"\0"):
                        self.server = int(pid)
            except OSError:
                pass  # another prefix's server, ended meanwhile
        assert self.server, "the prefix's Wine server is not running"

    def map_drive(self, drive, point):
        """Points the Wine drive at point (the last use of that drive is over)."""
        link = os.path.join(self.env["WINEPREFIX"], "dosdevices", drive + ":")
        new = link + ".new"
        os.symlink(point, new)
        os.replace(new, link)

    def template(self, fs, layout):
        """A synced image holding the layout, made once."""
        key = (fs, layout)
        if key not in self.templates:
            mkfs, mib = FILESYSTEMS[fs][:2]
            image = os.path.join(self.root, "%s-%d.img" % (fs, len(self.templates)))
            with open(image, "wb") as f:
                f.truncate(mib << 20)
            sh_on_image(*(mkfs + [image]))
            point = tempfile.mkdtemp(dir=self.root)
            loop = attach(image)
            mounted = mount_fs(fs, layout, loop, point)
            base = os.path.join(mounted.layers, "lower") if mounted.layers else point
            dest_files, on_image, unprivileged = LAYOUTS[layout]
            owner = NOBODY if unprivileged else None
            os.chmod(base, 0o755)
            for slot in range(WORKERS if LAUNCHER else 1):
                put(os.path.join(base, dest_name(slot)), dest_files, owner=owner)
                if unprivileged:
                    os.chmod(os.path.join(base, dest_name(slot), "korvane.csk"), 0o200)
                for name, folder in LINKED.get(layout, {}).items():
                    os.makedirs(os.path.join(base, folder), exist_ok=True)
                    os.symlink(os.path.join("..", folder, name),
                               os.path.join(base, dest_name(slot), name))
            if on_image:
                put(os.path.join(base, "c1"), {"korvane.csk": LONE_CSK})
                put(os.path.join(base, "c2"), NEW)
            sh("sync", "-f", base)
            unmount_fs(mounted)
            detach(loop)
            os.rmdir(point)
            self.templates[key] = image
        return self.templates[key]

    def arguments(self, point, layout, slot):
        candidates = point if LAYOUTS[layout][1] else self.elsewhere
        args = [os.path.join(point, dest_name(slot)), os.path.join(candidates, "c1"),
                os.path.join(candidates, "c2")]
        if LAUNCHER:
            self.map_drive(DRIVES[slot], point)
            args = [windows_path(a, DRIVES[slot], point) for a in args]
        return args

    def command(self, layout, args, prefix=()):
        """The tool's command line, run through prefix (strace, which stays
        root) and as the layout's user."""
        user = []
        if LAYOUTS[layout][2]:
            user = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]
        return list(prefix) + user + LAUNCHER + [self.tool] + args


def scratch_folder(parent):
    """A new folder that the unprivileged layout's user may pass through."""
    folder = tempfile.mkdtemp(dir=parent)
    os.chmod(folder, 0o755)
    return folder


def fresh_image(bench, fs, layout, folder):
    """A copy of the template that no other mounted image shares an
    identity with."""
    image = os.path.join(folder, "live.img")
    sh("cp", "--sparse=always", bench.template(fs, layout), image)
    if fs == "btrfs":
        sh_on_image("btrfstune", "-f", "-m", image)  # a fresh metadata UUID
    return image


def trace_lines(path):
    """A trace's calls: (pid, time, the call's text)."""
    lines = []
    with open(path) as f:
        for line in f:
            match = re.match(r"^(\d+)\s+([\d.]+)\s+(.*)$", line.rstrip("\n"))
            if match:
                lines.append((int(match.group(1)), float(match.group(2)), match.group(3)))
    return lines


def signature(call, content=True):
    """What a call must look like where a cut stops it: its name and
    arguments, strings cut to their start (paths differ from run to run
    past it, and data past it holds times) or, for a driver's metadata,
    which holds times and checksums throughout, dropped; descriptors'
    paths dropped."""
    call = call.split(" <unfinished")[0]
    call = re.sub(r'"((?:[^"\\]|\\.){0,8})(?:[^"\\]|\\.)*"(\.\.\.)?',
                  lambda m: '"%s"' % re.sub(r"[<>]", "?", m.group(1) if content else ""), call)
    call = re.sub(r"<[^<>]*>", "", call)
    # A file removed while still open (a run's own lock file) shows so in
    # one run and not yet in the other.
    call = call.replace("(deleted)", "")
    return re.sub(r"\) += .*$", ")", call)


def record(bench, fs, layout):
    """The cut points of a clean run: (who, syscall, its count so far,
    signature), who being the tool or the FUSE driver."""
    # At the depth of a worker's folder: the program's requests under Wine
    # hold the paths, and their lengths are part of the cut's signature.
    folder = scratch_folder(os.path.join(bench.disk, "w00"))
    point = os.path.join(folder, "m")
    os.makedirs(point)
    loop = attach(fresh_image(bench, fs, layout, folder))
    trace = os.path.join(folder, "trace")
    driver_trace = os.path.join(folder, "driver-trace")
    server_trace = os.path.join(folder, "server-trace")
    strace = ["strace", "-f", "-qq", "-y", "-ttt", "-T"]
    try:
        mounted = mount_fs(fs, layout, loop, point, strace + ["-o", driver_trace])
        server = None
        try:
            args = bench.arguments(point, layout, 0)
            if LAUNCHER:
                server = watch_server(bench, strace + [
                    "-o", server_trace, "-e", "trace=openat," + ",".join(sorted(SERVER_CALLS))])
            done = subprocess.run(bench.command(layout, args, strace + ["-o", trace]),
                                  env=bench.env, capture_output=True)
        finally:
            if server is not None:
                server.send_signal(signal.SIGINT)  # strace lets the server go on
                server.wait(timeout=60)
            unmount_fs(mounted)
        assert done.returncode == 0, done.stderr
        points = tool_points(trace_lines(trace), point)
        if LAUNCHER:
            drive = os.path.join(bench.env["WINEPREFIX"], "dosdevices", DRIVES[0] + ":")
            points += server_points(trace_lines(trace), trace_lines(server_trace),
                                    (point + "/", drive + "/"))
        if kind_of(fs) == FUSE:
            points += driver_points(fs, trace_lines(trace), trace_lines(driver_trace))
    finally:
        detach(loop)
        shutil.rmtree(folder)
    return points


def watch_server(bench, strace):
    """Wine's server traced from now on: returns once strace holds it."""
    tracer = subprocess.Popen(strace[:1] + [a for a in strace[1:] if a != "-qq"] +
                              ["-p", str(bench.server)],
                              stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    line = tracer.stderr.readline()
    assert "attached" in line, "strace could not hold Wine's server: %s" % line
    threading.Thread(target=drain, args=(tracer.stderr,), daemon=True).start()
    return tracer


def drain(stream):
    with stream:
        stream.read()


def tool_points(lines, point):
    """The tool's own calls that can change the disk, from its first look
    at the pair; under Wine, only those on the image's files (the program
    also writes its requests to the server)."""
    seen, points, created, started = {}, [], set(), False
    for pid, _, line in lines:
        match = re.match(r"^(\w+)\((\d+)?(<([^>]*)>)?", line)
        if not match:
            continue
        name, fd, fd_path = match.group(1), match.group(2), match.group(4)
        key = (pid, name)
        seen[key] = seen.get(key, 0) + 1
        started = started or "korvane" in line
        if not started:
            continue
        creating = name == "openat" and "O_CREAT" in line
        if creating:
            created.add(re.search(r"= (\d+)", line).group(1))
        written = name in DISK_CALLS and not (name == "write" and fd in ("1", "2"))
        if LAUNCHER and not (fd_path and fd_path.startswith(point + "/")):
            continue
        if creating or written or (name == "close" and fd in created):
            points.append(("tool", name, seen[key], signature(line)))
    return points


def server_points(lines, server_lines, roots):
    """Each change Wine's server makes on the image (a path under one of
    roots), as the program's request that asks for it: the program's last
    request before it, since the program waits for each answer."""
    requests, seen = [], {}
    for pid, stamp, line in lines:
        name = line.split("(", 1)[0]
        seen[(pid, name)] = seen.get((pid, name), 0) + 1
        if name in REQUEST_CALLS and re.match(r"^\w+\(\d+<(pipe|socket):", line):
            requests.append((stamp, ("request", name, seen[(pid, name)], signature(line))))
    points = []
    for _, stamp, line in server_lines:
        name = line.split("(", 1)[0]
        changes = name in SERVER_CALLS or (name == "openat" and re.search(r"O_CREAT|O_TRUNC", line))
        paths = re.findall(r'"([^"]*)"', line) + re.findall(r"<([^<>]*)>", line)
        if not changes or not any(p.startswith(roots) for p in paths):
            continue
        before = [r for s, r in requests if s < stamp]
        if before and before[-1] not in points:
            points.append(before[-1])
    return points


def driver_points(fs, lines, driver_lines):
    """The FUSE driver's writes to its device while it carries out the
    tool's renames: a cut inside a rename."""
    spans = []
    for _, stamp, line in lines:
        took = re.search(r"<([\d.]+)>$", line)
        if line.startswith("rename") and took:
            spans.append((stamp, stamp + float(took.group(1))))
    inside, seen = [[] for _ in spans], {}
    for pid, stamp, line in driver_lines:
        name = line.split("(", 1)[0]
        seen[(pid, name)] = seen.get((pid, name), 0) + 1
        for span, (start, end) in zip(inside, spans):
            if name == "pwrite64" and start < stamp < end:
                span.append(("driver", name, seen[(pid, name)], signature(line, False)))
    every = DRIVER_SAMPLE.get(fs, 1)
    return [p for span in inside for i, p in enumerate(span)
            if i % every == 0 or i == len(span) - 1]


def wait_for_stop(tracer, log, expected, content=True):
    """Returns once strace reports the process stopped at the cut point,
    which must be the call the clean run made there."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        with open(log) if os.path.exists(log) else open(os.devnull) as f:
            text = f.read()
        if "stopped by SIGSTOP" in text:
            stopped = [l for l in text.splitlines() if "(INJECTED)" in l]
            call = re.sub(r"^\d+\s+", "", stopped[-1]) if stopped else ""
            assert signature(call, content) == expected, "the cut stopped %r, not %r" % (
                signature(call, content), expected)
            return
        assert tracer.poll() is None, "the process ended before the cut point"
        time.sleep(0.005)
    raise AssertionError("the process never reached the cut point")


def tool_pid(tracer):
    """The process that strace started as its child."""
    try:
        with open("/proc/%d/task/%d/children" % (tracer.pid, tracer.pid)) as f:
            children = f.read().split()
    except FileNotFoundError:
        return None
    return int(children[0]) if children else None


def snapshot(bench, live, into):
    """Copies the live image as the device has it now: one instant."""
    with FREEZE:
        sh("fsfreeze", "-f", bench.disk)
        FROZEN.append(bench.disk)
        try:
            sh("cp", "--sparse=always", live, into)
        finally:
            sh("fsfreeze", "-u", FROZEN.pop())


def take_copies(bench, fs, live, loop, mounted, copies):
    """The images a power cut now may leave: on a journalling file system,
    now and after its commit interval; behind a FUSE driver, stopped here
    for good, what reached the device and all the driver wrote."""
    if kind_of(fs) != FUSE:
        snapshot(bench, live, copies[0])
        time.sleep(COMMIT_WAIT)
        snapshot(bench, live, copies[1])
        return copies
    if not process_stopped(mounted.driver.pid):
        stop_process(mounted.driver.pid)
    snapshot(bench, live, copies[0])
    sh("cp", "--sparse=always", loop, copies[1])
    return copies


def cut(bench, fs, layout, plan, slot):
    """Runs the tool to the cut point (or to its end) and keeps the copies."""
    folder = scratch_folder(os.path.join(bench.disk, "w%02d" % slot))
    point = os.path.join(folder, "m")
    os.makedirs(point)
    live = fresh_image(bench, fs, layout, folder)
    loop = attach(live)
    copies = [os.path.join(bench.root, "w%d-%s.img" % (slot, n)) for n in ("now", "later")]
    code, mounted, tracers = None, None, []
    log = os.path.join(folder, "strace.log")
    try:
        driver_prefix = ()
        if plan is not None and plan[0] == "driver":
            _, name, when, _ = plan
            driver_prefix = ["strace", "-qq", "-o", log, "-e", "trace=" + name,
                             "-e", "inject=%s:error=EIO:signal=SIGSTOP:when=%d" % (name, when)]
        mounted = mount_fs(fs, layout, loop, point, driver_prefix)
        args = bench.arguments(point, layout, slot)
        if plan is None:
            done = subprocess.run(bench.command(layout, args), env=bench.env, capture_output=True)
            code = done.returncode
            take_copies(bench, fs, live, loop, mounted, copies)
        elif plan[0] == "driver":
            # The driver stops inside the tool's rename; the tool waits for it.
            tool = subprocess.Popen(bench.command(layout, args), env=bench.env,
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            tracers.append(tool)
            wait_for_stop(mounted.driver, log, plan[3], content=False)
            sh("cp", "--sparse=always", loop, copies[1])
            copies = copies[1:]
        else:
            _, name, when, expected = plan
            # The error keeps the call from running; the tool never sees it,
            # since it stays stopped until it is killed.
            strace = ["strace", "-f", "-qq", "-o", log, "-e", "trace=" + name,
                      "-e", "inject=%s:error=EIO:signal=SIGSTOP:when=%d" % (name, when)]
            tracer = subprocess.Popen(bench.command(layout, args, strace), env=bench.env,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            tracers.append(tracer)
            wait_for_stop(tracer, log, expected)
            take_copies(bench, fs, live, loop, mounted, copies)
    finally:
        # The driver dies first, as the power does; then what waited on it.
        if mounted is not None and mounted.driver is not None and mounted.driver.poll() is None:
            driver = tool_pid(mounted.driver) if driver_prefix else mounted.driver.pid
            if driver:
                os.kill(driver, signal.SIGKILL)
        for tracer in tracers:
            pid = tool_pid(tracer)
            if pid:
                os.kill(pid, signal.SIGKILL)
            tracer.kill()
            tracer.wait(timeout=60)
        if mounted is not None:
            unmount_fs(mounted)
        detach(loop)
        shutil.rmtree(folder)
    return code, copies


def landed(point, layout, slot):
    """The files where the destination's names lead, and what lies beside
    them: the destination's own, or those of the folders its links lead into."""
    files = {}
    for folder in [dest_name(slot)] + sorted(set(LINKED.get(layout, {}).values())):
        files.update(read_folder(os.path.join(point, folder), links=False))
    return files


def pair_files(dest, before):
    """The pair's files in dest; a file found only under ntfs-3g's side
    name is the old file, still there."""
    pair = {k: v for k, v in dest.items() if k in PAIR}
    for name, content in dest.items():
        side = SIDE.match(name)
        if side and side.group(1) not in pair and content == before.get(side.group(1)):
            pair[side.group(1)] = content
    return pair


def examine(bench, fs, layout, copy, code, slot, inside_rename=False):
    """What is wrong with one copy, after replay, rerun and check."""
    try:
        found = judge(bench, fs, layout, copy, code, slot, inside_rename)
    except (OSError, RuntimeError) as error:
        if not inside_rename:
            raise
        found = [str(error)]
    finally:
        os.unlink(copy)
    if inside_rename:
        torn = [f for f in found if f.startswith(DRIVER_FAULTS)]
        if torn:
            TORN_BY_DRIVER.append((fs, layout, torn))
        found = [f for f in found if not f.startswith(DRIVER_FAULTS)]
    return found


DRIVER_FAULTS = ("the checker found faults", "the destination cannot be read", "[Errno",
                 "the FUSE driver ended")


def names_their_files_lack(image, folders):
    """Names an NTFS folder's index holds that the file they lead to does
    not carry in its own record. A cut between the two writes of one of
    ntfs-3g's links or unlinks leaves one; ntfsfix does not look, and
    ntfs-3g can neither remove such a name nor rename over it."""
    lacking = []
    for folder in folders:
        listed = sh("ntfsls", "-i", "-p", "/" + folder, image)
        for line in listed.stdout.splitlines():
            number, _, name = line.strip().partition(" ")
            if name in ("", ".", ".."):
                continue
            record = sh("ntfsinfo", "-i", number, image).stdout
            if name not in re.findall(r"Filename:\s+'(.*)'", record):
                lacking.append("%s/%s" % (folder, name))
    return lacking


def judge(bench, fs, layout, copy, code, slot, inside_rename):
    found = []
    checker = FILESYSTEMS[fs][4]
    if kind_of(fs) == FUSE:
        # Nothing replays here: the copy is checked as the cut left it.
        checked = sh_on_image(*(checker + [copy]), check=False)
        if checked.returncode != 0:
            found.append("the checker found faults at the cut:\n" + checked.stdout +
                         checked.stderr)
    lacking = []
    if fs == "ntfs":
        lacking = names_their_files_lack(
            copy, [dest_name(slot)] + sorted(set(LINKED.get(layout, {}).values())))
        if lacking:
            found.append("the checker found faults: names their files do not carry: %s" %
                         lacking)
    point = os.path.join(bench.root, "w%d-check" % slot)
    os.makedirs(point, exist_ok=True)
    loop = attach(copy)
    before = LAYOUTS[layout][0]
    mounted = None
    try:
        try:
            mounted = mount_fs(fs, layout, loop, point)
            dest = landed(point, layout, slot)
        except (OSError, RuntimeError) as error:
            return found + ["the destination cannot be read: %s" % error]
        pair = pair_files(dest, before)
        state, states = support.pair_state(pair, NEW, before)
        for name in PAIR:
            if states[name] == "torn":
                found.append("%s is torn or empty (%d bytes)" % (name, len(pair[name])))
            lost_by_driver = inside_rename and fs in RENAME_MAY_LOSE_NAME
            if states[name] == "absent" and name in before and len(before) < 2 and not lost_by_driver:
                found.append("%s, which was there, is gone" % name)
        if len(pair) == 2 and state not in ("new", "old"):
            found.append("both present but not one pair: %s" % states)
        if code is not None and code != 0:
            found.append("the uninterrupted run exited %d" % code)
        if code == 0 and state != "new":
            found.append("the run exited 0 but the pair is %s" % states)
        # A run's lock file is there while it runs, and after a cut until
        # the next run; so is one set aside as its run let go (Windows).
        others = [k for k in dest if k not in PAIR and not TEMP.match(k) and not SIDE.match(k)
                  and not HIDDEN.match(k) and k != LOCK_NAME and not LOCK_ASIDE.match(k)]
        if others:
            found.append("unexpected entries: %s" % others)
        if LAYOUTS[layout][1]:
            sources = (read_folder(os.path.join(point, "c1")), read_folder(os.path.join(point, "c2")))
            if sources != ({"korvane.csk": LONE_CSK}, NEW):
                found.append("a source changed")
        # The next run completes the pair, whatever the cut left, and
        # leaves no temporary; a driver's side name and the FUSE library's
        # hidden file are theirs. A cut inside ntfs-3g's rename may leave
        # the side name beside the name it stood for, or a temporary still
        # linked to the pair's file: the next run must complete the pair
        # all the same. There a dead run's temporary may stay beside a
        # complete new pair, often as a second name of the pair's own file
        # (the cut may leave that name the only one the file's record
        # keeps): a run that finds the pair complete leaves it untouched,
        # and the next run that copies removes it.
        rerun = subprocess.run(bench.command(layout, bench.arguments(point, layout, slot)),
                               env=bench.env, capture_output=True)
        left = inside_rename and rerun.returncode == 0
        after = {k: v for k, v in landed(point, layout, slot).items()
                 if not SIDE.match(k) and not HIDDEN.match(k) and not (left and TEMP.match(k))}
        # A pair's name that ntfs-3g can neither remove nor rename over
        # keeps every run from replacing it: that is the file system's tear.
        blocked = [n for n in lacking if os.path.basename(n) in PAIR and
                   ("/%s!" % os.path.basename(n)).encode() in rerun.stderr]
        if rerun.returncode == 2 and blocked:
            found.append("the checker found faults: a rerun could not replace %s: %r" % (
                blocked, rerun.stderr))
        elif rerun.returncode != 0 or after != NEW:
            found.append("a rerun did not leave just the new pair: %d %r %s" % (
                rerun.returncode, rerun.stderr, sorted(landed(point, layout, slot))))
    finally:
        if mounted is not None:
            unmount_fs(mounted)
        detach(loop)
    checked = sh_on_image(*(checker + [copy]), check=False)
    if checked.returncode != 0:
        found.append("the checker found faults:\n" + checked.stdout + checked.stderr)
    return found


class PowerCut(unittest.TestCase):
    def test_every_cut_leaves_the_old_pair_the_new_pair_or_an_incomplete_one(self):
        bench = Bench()
        os.makedirs(os.path.join(bench.disk, "w00"))
        cases = [(fs, layout) for fs in SELECTED for layout in LAYOUTS
                 if layout not in FILESYSTEMS[fs][5] and not (LAUNCHER and LAYOUTS[layout][2])]
        plans = []
        for fs, layout in cases:
            points = record(bench, fs, layout)
            tool = [p for p in points if p[0] != "driver"]
            self.assertGreater(len(tool), 8, "too few cut points recorded for %s, %s" % (fs, layout))
            if kind_of(fs) == FUSE:
                self.assertGreater(len(points), len(tool), "no driver writes inside the renames")
            plans += [(fs, layout, p) for p in points] + [(fs, layout, None)]
            print("%s, %s: %s" % (fs, layout, ", ".join(
                "%d at the %s" % (len([p for p in points if p[0] == who]), who)
                for who in ("tool", "request", "driver"))), file=sys.stderr)
        slots = queue.Queue()
        for slot in range(WORKERS):
            os.makedirs(os.path.join(bench.disk, "w%02d" % slot), exist_ok=True)
            slots.put(slot)

        def attempt(case):
            fs, layout, plan = case
            slot = slots.get()
            try:
                code, copies = cut(bench, fs, layout, plan, slot)
                return case, [problem for copy in copies for problem in
                              ("%s: %s" % (copy_name(fs, plan, copy), p) for p in
                               examine(bench, fs, layout, copy, code, slot,
                                       plan is not None and plan[0] == "driver"))]
            except (AssertionError, RuntimeError, OSError, subprocess.TimeoutExpired) as failure:
                return case, [str(failure)]
            finally:
                slots.put(slot)

        print("%d cut points on %d cases" % (len(plans), len(cases)), file=sys.stderr)
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            results = list(pool.map(attempt, plans))
        for fs in SELECTED:
            torn = [t for t in TORN_BY_DRIVER if t[0] == fs]
            inside = [p for p in plans if p[0] == fs and p[2] is not None and p[2][0] == "driver"]
            if inside:
                print("%s: %d of %d cuts inside the driver's renames tore the file system itself "
                      "(a copy the driver could not mount or read, or the checker's faults)" % (
                          fs, len(torn), len(inside)), file=sys.stderr)
        for (fs, layout, plan), problems in results:
            where = "finished run" if plan is None else "%s %s #%d: %s" % (plan[0], plan[1],
                                                                          plan[2], plan[3][:70])
            with self.subTest(fs=fs, layout=layout, cut=where):
                self.assertEqual(problems, [])


def copy_name(fs, plan, copy):
    if kind_of(fs) != FUSE:
        return "at the cut" if copy.endswith("-now.img") else "later"
    if copy.endswith("-now.img"):
        return "what reached the device"
    return "all the driver wrote"


SELECTED = list(FILESYSTEMS)


def main():
    global TOOL, WORKERS, LAUNCHER, SELECTED
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--launcher", default="",
                        help="runs the tool, a Windows program, under Wine (tests/wine-run)")
    parser.add_argument("--filesystems", default="",
                        help="comma-separated, of %s; a Windows program's default is the "
                             "kernel's own" % ",".join(FILESYSTEMS))
    # Most of a cut point's time is the wait for the commit interval, so
    # workers outnumber cores.
    parser.add_argument("--workers", type=int, default=max(8, min(16, 2 * (os.cpu_count() or 2))))
    options, rest = parser.parse_known_args()
    TOOL, WORKERS = os.path.abspath(options.tool), options.workers
    if options.launcher:
        LAUNCHER = [os.path.abspath(options.launcher)]
        WORKERS = min(WORKERS, len(DRIVES))
        SELECTED = [fs for fs in FILESYSTEMS if kind_of(fs) == KERNEL]
    if options.filesystems:
        SELECTED = options.filesystems.split(",")
        unknown = [fs for fs in SELECTED if fs not in FILESYSTEMS]
        if unknown:
            parser.error("no such file system here: %s" % ",".join(unknown))
    skip_unless_root("power", "it mounts file systems on loop devices")
    support.private_mounts()
    atexit.register(cleanup)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("interrupted"))
    if os.path.exists(XFS_SYNC):
        with open(XFS_SYNC) as f:
            SAVED_XFS_SYNC.append(f.read())
        with open(XFS_SYNC, "w") as f:
            f.write("100")  # xfs's metadata flush every second, like commit=1
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
