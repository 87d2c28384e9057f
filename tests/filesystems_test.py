#!/usr/bin/env python3
"""The tool on every file system a pair lives on: a table of file systems
by cases.

Each file system is made fresh (loop images, tmpfs, overlays, FUSE drivers
as Debian ships them) in a mount namespace of this suite's own, and every
case that the file system can hold runs on it: the end-to-end table's main
cases, a dozen runs at once, a name renamed over while a run looks at it
(stopped there by strace), and the attributes the file system keeps. Read-
only images (squashfs, erofs) hold candidates only. File systems run in
parallel, each its cases in turn. Needs root, which also plays the
unprivileged user through setpriv.
"""
import argparse
import atexit
import concurrent.futures
import errno
import hashlib
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import support
from support import (SANITIZER_ENV, TEMP, attach, mount, put, read_folder, read_text, sh, sh_on_image,
                     stopped_child, tool_anyone_may_run, unmount, wait_until)

TOOL = ""
NOBODY = support.NOBODY
TEAM = 4321  # a group the unprivileged caller shares with the old file's owner
OTHER = 1234  # the old file's owner
A = {"korvane.csk": b"csk A" * 3000, "korvane.db": b"db A" * 2000}
B = {"korvane.csk": b"csk B" * 2500, "korvane.db": b"db B" * 1500}
OLD = {"korvane.csk": b"old csk", "korvane.db": b"old db"}
SIDE = "korvane.db.ntfs-3g-%010d"
WAIT = 120  # seconds: a bound for what must happen, never a pause
HERE = os.path.dirname(os.path.abspath(__file__))
DEBIAN_PYTHON = "/usr/bin/python3"  # the one that python3-fusepy serves


def image(folder, mib, *mkfs):
    path = os.path.join(folder, "fs.img")
    with open(path, "wb") as f:
        f.truncate(mib << 20)
    sh_on_image(*(list(mkfs) + [path]))
    return attach(path)


class FileSystem:
    """One file system under test: where cases are staged, where they run,
    who runs the tool there, and what the file system keeps."""

    def __init__(self, name, keeps, user=None):
        self.name, self.keeps, self.user = name, set(keeps), user
        self.scratch = tempfile.mkdtemp(prefix="ensure-pair-fs-%s-" % name)
        os.chmod(self.scratch, 0o755)
        self.stage = self.live = os.path.join(self.scratch, "m")
        os.makedirs(self.stage)
        self.dests = None  # read-only images: where the destinations are instead
        self.beneath = None  # FUSE passthrough: the folder it shows

    def make(self):
        """Mounts the file system where cases are staged."""

    def go_live(self):
        """Makes what was staged the file system the cases run on."""

    def dest_root(self, live):
        return self.dests or self.cand_root(live)

    def cand_root(self, live):
        return self.live if live else self.stage


class Tmpfs(FileSystem):
    def make(self):
        mount("mount", "-t", "tmpfs", "-o", "size=256m", "tmpfs", self.stage, point=self.stage)


class Image(FileSystem):
    def __init__(self, name, keeps, mkfs, mounter, mib=96, user=None):
        super().__init__(name, keeps, user)
        self.mkfs, self.mounter, self.mib = mkfs, mounter, mib

    def make(self):
        loop = image(self.scratch, self.mib, *self.mkfs)
        mount(*(self.mounter + [loop, self.stage]), point=self.stage)
        if self.keeps & {"modes"}:
            os.chmod(self.stage, 0o755)


class Overlay(FileSystem):
    """Layout staged in the lower layer, so that every replacement copies up;
    the lower layer on another file system than the upper, or the same."""

    def __init__(self, name, keeps, lower_on_ext4):
        super().__init__(name, keeps)
        self.lower_on_ext4 = lower_on_ext4
        self.live = os.path.join(self.scratch, "merged")
        self.upper_fs = os.path.join(self.scratch, "u")

    def make(self):
        os.makedirs(self.upper_fs)
        mount("mount", "-t", "tmpfs", "tmpfs", self.upper_fs, point=self.upper_fs)
        if self.lower_on_ext4:
            loop = image(self.scratch, 64, "mkfs.ext4", "-q", "-F")
            mount("mount", loop, self.stage, point=self.stage)
        else:
            self.stage = os.path.join(self.upper_fs, "lower")
        os.makedirs(self.stage, exist_ok=True)
        os.chmod(self.stage, 0o755)

    def lower(self):
        return self.stage

    def go_live(self):
        for part in ("upper", "work"):
            os.makedirs(os.path.join(self.upper_fs, part))
        os.makedirs(self.live)
        options = "lowerdir=%s,upperdir=%s/upper,workdir=%s/work" % (self.lower(), self.upper_fs,
                                                                    self.upper_fs)
        mount("mount", "-t", "overlay", "overlay", "-o", options, self.live, point=self.live)


class LiveSystem(Overlay):
    """A live system's overlay: a squashfs image, built from what was
    staged, under a tmpfs."""

    def __init__(self, name, keeps):
        super().__init__(name, keeps, False)

    def make(self):
        super().make()
        self.stage = os.path.join(self.scratch, "staged")
        os.makedirs(self.stage)
        os.chmod(self.stage, 0o755)

    def lower(self):
        path, point = os.path.join(self.scratch, "lower.img"), os.path.join(self.scratch, "lower")
        sh("mksquashfs", self.stage, path, "-quiet", "-noappend")
        os.makedirs(point)
        mount("mount", "-o", "ro", attach(path), point, point=point)
        return point


class BindFs(FileSystem):
    """A FUSE passthrough over an ext4 folder, whose flags are set beneath."""

    def make(self):
        under = os.path.join(self.scratch, "under")
        os.makedirs(under)
        mount("mount", image(self.scratch, 64, "mkfs.ext4", "-q", "-F"), under, point=under)
        self.beneath = os.path.join(under, "shown")
        os.makedirs(self.beneath)
        os.chmod(self.beneath, 0o755)
        mount("bindfs", self.beneath, self.stage, point=self.stage)


class BusyRenameFs(FileSystem):
    """A FUSE passthrough over a tmpfs folder that refuses to rename a file
    still open, as a Samba share through a FUSE client does."""

    def make(self):
        under = os.path.join(self.scratch, "under")
        os.makedirs(under)
        mount("mount", "-t", "tmpfs", "tmpfs", under, point=under)
        if sh(DEBIAN_PYTHON, "-c", "import fusepy", check=False).returncode != 0:
            raise RuntimeError("needs %s with fusepy (apt-get install python3-fusepy)"
                               % DEBIAN_PYTHON)
        self.driver = subprocess.Popen([DEBIAN_PYTHON, os.path.join(HERE, "busy_rename_fs.py"),
                                        under, self.stage], stdout=subprocess.DEVNULL,
                                       stderr=subprocess.PIPE)
        support.wait_for_mount(self.driver, self.stage, WAIT)
        support.mounted_at(self.stage)


class ReadOnlyImage(FileSystem):
    """Candidates on a read-only image, built from what was staged; the
    destinations on a tmpfs."""

    def __init__(self, name, keeps, build):
        super().__init__(name, keeps)
        self.build = build
        self.dests = os.path.join(self.scratch, "dest")
        self.live = os.path.join(self.scratch, "image")

    def make(self):
        os.makedirs(self.dests)
        mount("mount", "-t", "tmpfs", "tmpfs", self.dests, point=self.dests)
        os.chmod(self.dests, 0o755)

    def go_live(self):
        path = os.path.join(self.scratch, "fs.img")
        sh(*self.build(self.stage, path))
        os.makedirs(self.live)
        mount("mount", "-o", "ro", attach(path), self.live, point=self.live)


PERMISSIONS = {"modes", "owners", "unreadable"}
FILESYSTEMS = [
    lambda: Image("ext4", PERMISSIONS | {"acl", "xattr", "sparse", "flags", "ext4"},
                  ["mkfs.ext4", "-q", "-F", "-I", "256", "-b", "4096"], ["mount"]),
    lambda: Tmpfs("tmpfs", PERMISSIONS | {"acl", "xattr", "sparse", "flags"}),
    lambda: Overlay("overlay on one file system", PERMISSIONS | {"acl", "xattr", "sparse"}, False),
    lambda: Overlay("overlay on two file systems", PERMISSIONS | {"acl", "xattr", "sparse"}, True),
    lambda: LiveSystem("overlay on squashfs", PERMISSIONS | {"xattr", "sparse"}),
    lambda: Image("exFAT", set(), ["mkfs.exfat"], ["mount.exfat-fuse"]),
    lambda: Image("exFAT mounted by root, run by a user", set(), ["mkfs.exfat"],
                  ["mount.exfat-fuse"], user=NOBODY),
    lambda: Image("NTFS", {"xattr", "sparse", "dos", "ntfs"}, ["mkntfs", "-q", "-Q", "-F"],
                  ["ntfs-3g"]),
    lambda: Image("NTFS with permissions", PERMISSIONS | {"xattr", "sparse", "dos", "ntfs"},
                  ["mkntfs", "-q", "-Q", "-F"], ["ntfs-3g", "-o", "permissions"]),
    lambda: Image("NTFS mounted by root, run by a user", {"ntfs"}, ["mkntfs", "-q", "-Q", "-F"],
                  ["ntfs-3g"], user=NOBODY),
    lambda: Image("FAT", set(), ["mkfs.vfat"], ["fusefat", "-o", "rw+"]),
    lambda: BindFs("bindfs", PERMISSIONS | {"xattr", "sparse", "flags beneath"}),
    lambda: BusyRenameFs("FUSE refusing to rename an open file", {"busy rename"}),
    lambda: ReadOnlyImage("squashfs", {"image", "sparse"}, lambda src, out: ["mksquashfs", src, out, "-quiet",
                                                        "-noappend"]),
    # This erofs stores holes as data.
    lambda: ReadOnlyImage("erofs", {"image"}, lambda src, out: ["mkfs.erofs", "--quiet", out, src]),
]


def sparse(path, size, parts):
    """A file of size bytes holding parts; where the file system cannot
    leave holes (fusefat refuses to grow a file but by writing), dense."""
    try:
        support.sparse(path, size, parts)
    except PermissionError:
        content = bytearray(size)
        for offset, data in parts:
            content[offset:offset + len(data)] = data
        os.unlink(path)  # nor cut one short
        with open(path, "wb") as out:
            out.write(content)


def digest(files):
    """Each file's size and hash; a folder (a lock) as the names in it."""
    return {name: (len(data), hashlib.sha256(data).hexdigest()[:16]) if isinstance(data, bytes)
            else data for name, data in files.items()}


def owner_mode(path):
    info = os.stat(path)
    return info.st_uid, info.st_gid, stat.S_IMODE(info.st_mode)


def attributes_of(path):
    done = sh("getfattr", "-d", "-m", "-", "--absolute-names", path, check=False)
    return sorted(line for line in done.stdout.splitlines() if "=" in line)


def open_message(path):
    return "Unable to open %s for writing!" % path


class Run:
    """One case on one file system: its folders, staged then live."""

    def __init__(self, fs, case):
        self.fs, self.case = fs, case
        self.live = False

    def d(self, *parts):
        return os.path.join(self.fs.dest_root(self.live), self.case, "d", *parts)

    def c(self, name, *parts):
        return os.path.join(self.fs.cand_root(self.live), self.case, name, *parts)

    def beneath(self, path):
        return os.path.join(self.fs.beneath, os.path.relpath(path, self.fs.stage))

    def command(self, args, user=None, groups=(), prefix=()):
        user = user if user is not None else self.fs.user
        if user is None:
            return list(prefix) + [TOOL] + args
        ids = ["--reuid=%d" % user, "--regid=%d" % user]
        ids += ["--groups=" + ",".join(map(str, groups))] if groups else ["--clear-groups"]
        return list(prefix) + ["setpriv"] + ids + [tool_anyone_may_run(TOOL)] + args

    def run(self, cand="a", **options):
        done = subprocess.run(self.command([self.d(), self.c(cand)], **options),
                              capture_output=True, timeout=WAIT, env=SANITIZER_ENV)
        return done.returncode, done.stderr.decode("utf-8", "replace")

    def start(self, cand, prefix=()):
        return subprocess.Popen(self.command([self.d(), self.c(cand)], prefix=prefix),
                                env=SANITIZER_ENV, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)

    def dest(self):
        return read_folder(self.d())


# Each case: (name, what the file system must keep for it, stage, check).
# stage(run) builds the layout before the file system goes live; check(run)
# runs the tool and returns what went wrong.
CASES = []


# The cases that only read their candidates, which also run with the
# candidates on a read-only image.
ON_IMAGES = set()
# What a file system must not keep for a case to run on it.
NOT_WHERE = {}


def case(name, needs=(), on_images=False, not_where=()):
    def register(stage):
        CASES.append((name, set(needs), stage))
        if on_images:
            ON_IMAGES.add(name)
        NOT_WHERE[name] = set(not_where)
        return stage
    return register


def expect(problems, what, got, wanted):
    if got != wanted:
        problems.append("%s: %r, not %r" % (what, got, wanted))


def stage_candidates(r, files=A):
    put(r.c("a"), files)
    put(r.c("b"), B)


# ntfs-3g's side name, left by a rename cut short, as it leaves it: beside
# the name it replaced (holding the same file), or in its place.
# A mount's renames number their side names from 1, so a side name left
# by a cut one mount ago stops the first rename over that name now: the
# case runs first on its file system, and leaves side names of the first
# few numbers, as cuts later in a mount's life would.
SIDE_LAYOUTS = {
    "beside the old file": ({"korvane.db": OLD["korvane.db"]}, True),
    "in the old file's place": ({"korvane.csk": OLD["korvane.csk"]}, False),
}
# Names like a side name that the driver never gives: someone's, and kept.
NOT_SIDE = {name: b"keep" for name in ("korvane.db.ntfs-3g-00000000ab", "korvane.db.ntfs-3g-000000001",
                                       "korvane.db.ntfs-3g-00000000011")}


@case("completes the pair after a rename that the driver left half done", {"ntfs"})
def side_names(r):
    for layout, (files, beside) in SIDE_LAYOUTS.items():
        put(r.d(layout), dict(files, **NOT_SIDE))
        for number in range(1, 6):
            side = r.d(layout, SIDE % number)
            if beside:
                os.link(r.d(layout, "korvane.db"), side)
            else:
                put(r.d(layout), {os.path.basename(side): OLD["korvane.db"]})
    put(r.d("complete"), OLD)
    os.link(r.d("complete", "korvane.db"), r.d("complete", SIDE % 1))
    stage_candidates(r)

    def check(p):
        for layout in SIDE_LAYOUTS:
            done = subprocess.run(r.command([r.d(layout), r.c("a")]), capture_output=True,
                                  timeout=WAIT, env=SANITIZER_ENV)
            expect(p, layout, (done.returncode, done.stderr, read_folder(r.d(layout))),
                   (0, b"", dict(A, **NOT_SIDE)))
        # A pair that is complete is left untouched, side name and all.
        done = subprocess.run(r.command([r.d("complete"), r.c("a")]), capture_output=True,
                              timeout=WAIT, env=SANITIZER_ENV)
        expect(p, "complete", (done.returncode, read_folder(r.d("complete"))),
               (0, dict(OLD, **{SIDE % 1: OLD["korvane.db"]})))
    return check


@case("reports a rename the driver made but for the old name, which stays", {"ntfs"})
def old_name_stays(r):
    put(r.d(), {})
    stage_candidates(r)

    def check(p):
        # ntfs-3g may fail a rename it made in part, the new file linked at
        # the name, and then refuse to remove the old name (EIO, as for a
        # file whose record and index disagree): the .db's rename fails and
        # the run stands stopped there while the name is linked as the
        # driver leaves it; the removal of the old name that follows fails.
        # The file is not in place while its old name stays: the run says
        # so, and leaves no temporary.
        log = os.path.join(r.fs.scratch, "strace-%s.log" % r.case)
        subprocess.run(r.command([r.d(), r.c("a")], prefix=["strace", "-qq", "-o", log, "-e",
                                                             "trace=renameat,unlinkat"]),
                       capture_output=True, timeout=WAIT, env=SANITIZER_ENV, check=True)
        rename, removal, unlinks = None, None, 0
        for call, count, line in support.numbered_calls(log):
            unlinks = count if call == "unlinkat" else unlinks
            if rename is None and re.match(r'^renameat\(\d+, "korvane\.db\.ensure-pair-[0-9a-f]{16}\.tmp", '
                                           r'\d+, "korvane\.db"\)', line):
                rename, removal = count, unlinks + 1
        for name in os.listdir(r.d()):
            os.unlink(r.d(name))
        strace = ["strace", "-qq", "-o", log, "-e", "trace=renameat,unlinkat",
                  "-e", "inject=renameat:error=EIO:signal=SIGSTOP:when=%d" % rename,
                  "-e", "inject=unlinkat:error=EIO:when=%d" % removal]
        run_ = r.start("a", prefix=strace)
        try:
            wait_until(lambda: "stopped by SIGSTOP" in read_text(log), "the run stop", run_, WAIT)
            temp = [n for n in os.listdir(r.d()) if n.startswith("korvane.db.ensure-pair-")]
            os.link(r.d(temp[0]), r.d("korvane.db"))
            os.kill(stopped_child(run_.pid), signal.SIGCONT)
            _, err = run_.communicate(timeout=WAIT)
        finally:
            if run_.poll() is None:
                run_.kill()
                run_.wait()
        expect(p, "run", (run_.returncode, err.decode("utf-8", "replace")),
               (2, "Unable to write %s!" % r.d("korvane.db")))
        expect(p, "temporaries", [n for n in os.listdir(r.d()) if TEMP.match(n)], [])
        expect(p, "next run", r.run(), (0, ""))
        expect(p, "pair", {k: v for k, v in r.dest().items() if k in A}, A)
    return check


@case("keeps a user's own file named like a side name where no ntfs-3g renames", not_where={"ntfs"})
def not_a_side_name(r):
    mine = {"korvane.db": OLD["korvane.db"], SIDE % 1: b"the user's own"}
    put(r.d(), mine)
    stage_candidates(r)

    def check(p):
        expect(p, "run", r.run(), (0, ""))
        expect(p, "destination", digest(r.dest()), digest(dict(A, **{SIDE % 1: mine[SIDE % 1]})))
    return check


@case("copies into an empty destination", on_images=True)
def empty(r):
    put(r.d(), {})
    stage_candidates(r)
    return lambda p: (expect(p, "run", r.run(), (0, "")), expect(p, "pair", r.dest(), A))


@case("rewrites both when the file system's own root folder holds one")
def in_the_root(r):
    # A root folder is no folder's entry: some drivers keep no times or
    # attributes for it.
    put(r.fs.dest_root(False), {"korvane.db": OLD["korvane.db"]})
    stage_candidates(r)

    def check(p):
        root = r.fs.dest_root(True)
        done = subprocess.run(r.command([root, r.c("a")]), capture_output=True, timeout=WAIT,
                              env=SANITIZER_ENV)
        expect(p, "run", (done.returncode, done.stderr), (0, b""))
        expect(p, "pair", digest({n: support.read_bytes(os.path.join(root, n)) for n in A}),
               digest(A))
        expect(p, "temporaries", [n for n in os.listdir(root) if TEMP.match(n)], [])
    return check


@case("leaves a pair alone")
def both(r):
    put(r.d(), OLD)
    stage_candidates(r)
    return lambda p: (expect(p, "run", r.run(), (0, "")), expect(p, "pair", r.dest(), OLD))


@case("replaces both where one cannot be read", {"unreadable"})
def unreadable(r):
    put(r.d(), OLD)
    os.chmod(r.d("korvane.csk"), 0o200)
    for path in (r.d(), r.d("korvane.csk"), r.d("korvane.db")):
        os.chown(path, NOBODY, NOBODY)
    stage_candidates(r)
    return lambda p: (expect(p, "run", r.run(user=NOBODY), (0, "")), expect(p, "pair", r.dest(), A))


@case("copies a sparse file whole, its holes kept where the file system keeps them", on_images=True)
def sparse_copy(r):
    put(r.d(), {})
    put(r.c("a"), {"korvane.db": b"db"})
    sparse(r.c("a", "korvane.csk"), 16 << 20, [(0, os.urandom(65536)), (12 << 20, b"tail" * 1000)])
    put(r.c("b"), B)

    def check(p):
        expect(p, "run", r.run(), (0, ""))
        expect(p, "pair", digest(r.dest()), digest(read_folder(r.c("a"))))
        if "sparse" in r.fs.keeps and os.stat(r.d("korvane.csk")).st_blocks * 512 > 1 << 20:
            p.append("the holes were filled: %d bytes allocated"
                     % (os.stat(r.d("korvane.csk")).st_blocks * 512))
    return check


def remove(path):
    """Unlinks path; a FUSE driver that hides an open file by renaming it
    refuses while the last reading of it is still being let go."""
    deadline = time.monotonic() + WAIT
    while True:
        try:
            return os.unlink(path)
        except OSError as failure:
            if failure.errno != errno.EBUSY or time.monotonic() > deadline:
                raise
            time.sleep(0.01)


@case("a dozen runs at once never mix and all succeed", on_images=True)
def dozen(r):
    put(r.d(), {"korvane.db": OLD["korvane.db"]})
    stage_candidates(r)

    def check(p):
        for round_ in range(3):  # each from a half pair again
            for name in os.listdir(r.d()):
                remove(r.d(name))
            put(r.d(), {"korvane.db": OLD["korvane.db"]})
            runs = [r.start("ab"[i % 2]) for i in range(12)]
            results = []
            for run_ in runs:
                _, err = run_.communicate(timeout=WAIT)
                results.append((run_.returncode, err.decode("utf-8", "replace")))
            expect(p, "round %d's runs" % round_, sorted(set(results)), [(0, "")])
            dest = r.dest()
            if dest not in (A, B):
                p.append("round %d, not one pair: %s" % (round_, digest(dest)))
    return check


@case("a name renamed over while a run looks at it is looked at again")
def renamed_over(r):
    put(r.d(), {"korvane.db": OLD["korvane.db"]})
    stage_candidates(r)

    def check(p):
        # The first run is stopped as its first open of the .db returns, so
        # that its next look at that descriptor comes after the second run
        # has renamed a new file over the name. Both names are opened from
        # the folder's descriptor, the .csk (missing) first.
        log = os.path.join(r.fs.scratch, "strace-%s.log" % r.case)
        strace = ["strace", "-qq", "-o", log, "-P", r.d(), "-e", "trace=openat",
                  "-e", "inject=openat:signal=SIGSTOP:when=2"]
        first = r.start("a", prefix=strace)
        try:
            wait_until(lambda: "stopped by SIGSTOP" in read_text(log), "the first run stop", first,
                       WAIT)
            expect(p, "second run", r.run("b"), (0, ""))
            os.kill(stopped_child(first.pid), signal.SIGCONT)
            _, err = first.communicate(timeout=WAIT)
            expect(p, "first run", (first.returncode, err.decode("utf-8", "replace")), (0, ""))
            expect(p, "pair", r.dest(), B)
        finally:
            if first.poll() is None:
                first.kill()
                first.wait()
    return check


@case("gives up on a rename refused for as long as another holds the file open", {"busy rename"})
def held_open(r):
    put(r.d(), {})
    stage_candidates(r)

    def check(p):
        # The run is stopped as it syncs its first temporary, complete;
        # then another process opens the temporary and holds it past every
        # retry of its rename.
        log = os.path.join(r.fs.scratch, "strace-%s.log" % r.case)
        strace = ["strace", "-qq", "-o", log, "-e", "trace=fsync",
                  "-e", "inject=fsync:signal=SIGSTOP:when=1"]
        run_ = r.start("a", prefix=strace)
        held = None
        try:
            wait_until(lambda: "stopped by SIGSTOP" in read_text(log), "the run stop", run_, WAIT)
            temp = [n for n in os.listdir(r.d()) if n.startswith("korvane.csk.ensure-pair-")]
            held = os.open(r.d(temp[0]), os.O_RDONLY)
            os.kill(stopped_child(run_.pid), signal.SIGCONT)
            _, err = run_.communicate(timeout=WAIT)
            expect(p, "run", (run_.returncode, err.decode("utf-8", "replace")),
                   (2, "Unable to write %s!" % r.d("korvane.csk")))
            # The driver cannot unlink a file still open either: the
            # temporary stays for the next run, which removes it.
            expect(p, "pair", {k: v for k, v in r.dest().items() if k in A}, {})
            os.close(held)
            held = None
            expect(p, "next run", r.run(), (0, ""))
            expect(p, "after the next run", {k: v for k, v in r.dest().items() if k in A}, A)
            # This driver refuses to unlink a file still open, and the
            # cleaner holds a dead run's temporary open to try its lock.
            for name in os.listdir(r.d()):
                if name not in A:
                    os.unlink(r.d(name))
        finally:
            if held is not None:
                os.close(held)
            if run_.poll() is None:
                run_.kill()
                run_.wait()
    return check


@case("keeps the old file's mode and access ACL under a folder's default ACL", {"acl"})
def acl_kept(r):
    put(r.d(), {"korvane.db": OLD["korvane.db"]}, mode=0o640)
    sh("setfacl", "-m", "u:%d:r" % OTHER, r.d("korvane.db"))
    sh("setfacl", "-d", "-m", "u:%d:rw" % NOBODY, r.d())
    stage_candidates(r)

    def check(p):
        before = sh("getfacl", "-cnp", r.d("korvane.db")).stdout
        expect(p, "run", r.run(), (0, ""))
        expect(p, "pair", r.dest(), A)
        expect(p, "ACL", sh("getfacl", "-cnp", r.d("korvane.db")).stdout, before)
        expect(p, "new .csk ACL has the default's entry",
               "user:%d:rw-" % NOBODY in sh("getfacl", "-cn", r.d("korvane.csk")).stdout, True)
    return check


def large_default_acl(r):
    entries = os.path.join(r.fs.scratch, "entries")
    with open(entries, "w") as f:
        # Large enough that the ACL a new file inherits and the old file's
        # attribute do not fit one block together, small enough that a new
        # folder (the lock's) takes the ACL twice, as access and default.
        f.writelines("u:%d:r--\n" % (20000 + i) for i in range(200))
    sh("setfacl", "-d", "-M", entries, r.d())
    sh("setfacl", "-d", "-m", "u::rw,g::r,o::r,m::r", r.d())
    sh("setfattr", "-n", "user.big", "-v", "0x" + "ab" * 2600, r.d("korvane.db"))


def shared_group(r):
    os.chown(r.d(), NOBODY, NOBODY)
    os.chown(r.d("korvane.db"), OTHER, TEAM)
    os.chmod(r.d("korvane.db"), 0o660)


def dos_attributes(path):
    got = sh("getfattr", "-n", "system.ntfs_attrib_be", "-e", "hex", path).stdout
    return got.split("=")[-1].strip()


# A destination holding an old .db, made ready by arrange(r), is completed
# by a run (its user and groups as named) and the new .db keeps what
# read(path) finds of the old one: its value before the run, or the value
# named.
KEEPS = [
    ("rewrites both when it holds one, keeping the old file's owner and mode", (),
     lambda r: None, {}, "owner and mode", owner_mode, None),
    ("keeps the old file's group for a caller of that group", {"owners"}, shared_group,
     {"user": NOBODY, "groups": [TEAM]}, "owner and mode", owner_mode, (NOBODY, TEAM, 0o660)),
    ("keeps the old file's extended attributes", {"xattr"},
     lambda r: sh("setfattr", "-n", "user.origin", "-v", "kept", r.d("korvane.db")), {},
     "attributes", attributes_of, None),
    ("a large attribute fits although the folder's default ACL is large", {"ext4"},
     large_default_acl, {}, "attributes", attributes_of, None),
    # read-only, hidden and archive
    ("keeps NTFS's DOS attributes", {"dos"},
     lambda r: sh("setfattr", "-n", "system.ntfs_attrib_be", "-v", "0x00000023",
                  r.d("korvane.db")), {}, "DOS attributes", dos_attributes, "0x00000023"),
]


def keeps(name, needs, arrange, caller, what, read, wanted):
    @case(name, needs)
    def stage(r):
        put(r.d(), {"korvane.db": OLD["korvane.db"]})
        arrange(r)
        stage_candidates(r)

        def check(p):
            before = read(r.d("korvane.db")) if wanted is None else wanted
            expect(p, "run", r.run(**caller), (0, ""))
            expect(p, "pair", r.dest(), A)
            expect(p, what, read(r.d("korvane.db")), before)
        return check


for row in KEEPS:
    keeps(*row)


def read_only_bind(r):
    mount("mount", "--bind", r.d(), r.d(), point=r.d())
    try:
        sh("mount", "-o", "remount,bind,ro", r.d())
    except RuntimeError:
        unmount(r.d())
        raise
    return lambda: unmount(r.d())


def flag(letter, path):
    """Sets a file's flag (chattr's letter); returns what clears it."""
    sh("chattr", "+" + letter, path)
    return lambda: sh("chattr", "-" + letter, path)


# A destination holding an old .db that fence(r) closes (returning what
# opens it again) refuses each of runs runs with the message naming the
# file given, and keeps the old .db alone.
REFUSES = [
    ("refuses a read-only destination and changes nothing", (), read_only_bind, "korvane.db", 1),
    ("refuses an append-only destination folder before anything is copied", {"flags"},
     lambda r: flag("a", r.d()), "korvane.csk", 1),
    ("refuses an immutable file that the driver shows no flags for", {"flags beneath"},
     lambda r: flag("i", r.beneath(r.d("korvane.db"))), "korvane.db", 1),
    # The second run: nothing left that the next run could not clean.
    ("refuses an append-only folder that the driver shows no flags for", {"flags beneath"},
     lambda r: flag("a", r.beneath(r.d())), "korvane.csk", 2),
]


def refuses(name, needs, fence, named, runs):
    @case(name, needs)
    def stage(r):
        put(r.d(), {"korvane.db": OLD["korvane.db"]})
        stage_candidates(r)

        def check(p):
            reopen = fence(r)
            try:
                for _ in range(runs):
                    expect(p, "run", r.run(), (2, open_message(r.d(named))))
                expect(p, "destination", r.dest(), {"korvane.db": OLD["korvane.db"]})
            finally:
                reopen()
        return check


for row in REFUSES:
    refuses(*row)


def applies(fs, name, needs):
    if "image" in fs.keeps:
        return name in ON_IMAGES
    return needs <= fs.keeps and not NOT_WHERE[name] & fs.keeps


def run_file_system(make):
    """Every case that applies on one fresh file system: (fs, case, problems)."""
    fs = make()
    results = []
    try:
        fs.make()
        checks = []
        for name, needs, stage in CASES:
            if applies(fs, name, needs):
                r = Run(fs, "case%d" % len(checks))
                checks.append((name, r, stage(r)))
        fs.go_live()
        for name, r, check in checks:
            r.live = True
            problems = []
            try:
                check(problems)
                leftovers = [n for n in os.listdir(r.d()) if TEMP.match(n)] if os.path.isdir(
                    r.d()) else []
                if leftovers:
                    problems.append("temporaries left: %s" % leftovers)
            except (AssertionError, RuntimeError, OSError, subprocess.SubprocessError) as failure:
                problems.append("%s: %s" % (type(failure).__name__, failure))
            results.append((fs.name, name, problems))
    except Exception as failure:  # one file system's failure leaves the others to run
        results.append((fs.name, "setting up", [repr(failure)]))
    finally:
        for point in [m for m in reversed(support.MOUNTS) if m.startswith(fs.scratch + "/")]:
            try:
                unmount(point)
            except RuntimeError as failure:
                results.append((fs.name, "tearing down", [str(failure)]))
        shutil.rmtree(fs.scratch, ignore_errors=True)
    return results


class FileSystems(unittest.TestCase):
    def test_every_case_on_every_file_system(self):
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            results = [r for rs in pool.map(run_file_system, FILESYSTEMS) for r in rs]
        counts = {}
        for fs, _, _ in results:
            counts[fs] = counts.get(fs, 0) + 1
        print(", ".join("%s: %d cases" % item for item in counts.items()), file=sys.stderr)
        for fs, name, problems in results:
            with self.subTest(fs=fs, case=name):
                self.assertEqual(problems, [])


WORKERS = 4


def main():
    global TOOL, WORKERS
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--workers", type=int, default=max(2, min(4, os.cpu_count() or 2)))
    options, rest = parser.parse_known_args()
    TOOL, WORKERS = os.path.abspath(options.tool), options.workers
    tool_anyone_may_run(TOOL)  # made once, before the workers start
    support.skip_unless_root("filesystems", "it mounts file systems on loop devices and FUSE")
    support.private_mounts()
    atexit.register(support.undo_mounts)
    signal.signal(signal.SIGTERM, lambda *_: sys.exit("interrupted"))
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
