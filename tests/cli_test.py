#!/usr/bin/env python3
"""End-to-end table: runs the built ensure-pair on real temporary folders.

The only platform facts are how the tool is started (--launcher, e.g. wine)
and how a folder is spelt for it (tool_path), so the same table runs
against the native build and the Windows build.
"""
import argparse
import fcntl
import os
import pathlib
import re
import random
import select
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import support
from support import as_nobody, read_bytes, read_text, tool_anyone_may_run

TOOL = ""
ANSI_CODE_PAGE = 0  # Windows: what Wine's locale gives, asked of the probe
PROBE = ""  # Windows: tests/win_probe.cpp, for what only Windows can do
LYING_FS = ""  # tests/lying_fs.cpp, built for the host
LAUNCHER = []
WINDOWS = False
NOBODY = support.NOBODY
FILE = object()  # in a layout: a plain file where a folder is expected
PAIR_A = {"korvane.csk": b"csk A\r\n\x1a\xff", "korvane.db": b"db A\n\r\x00"}
PAIR_B = {"korvane.csk": b"csk B", "korvane.db": b"db B"}
OLD = {"korvane.csk": b"old csk", "korvane.db": b"old db"}
# LeakSanitizer cannot run under ptrace, as the traced runs are.
UNTRACED_LEAKS = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")


def tool_path(path):
    """How the tool is given a folder on the host side."""
    if not WINDOWS or not os.path.isabs(path):
        return path.replace("/", "\\") if WINDOWS else path
    return "Z:" + path.replace("/", "\\")


def sep():
    return "\\" if WINDOWS else "/"


def as_written(message, code_page=None):
    """The bytes of a message on a redirected standard error: UTF-8 on
    POSIX; on Windows the ANSI code page, each UTF-16 unit it lacks a '?'."""
    if not WINDOWS:
        return message.encode()
    code_page = code_page or ANSI_CODE_PAGE
    return b"".join(c.encode("cp%d" % code_page, "replace") * (2 if ord(c) > 0xFFFF else 1)
                    if ord(c) > 0xFFFF else c.encode("cp%d" % code_page, "replace") for c in message)


def run(args, cwd=None, unprivileged=False, timeout=120):
    command = LAUNCHER + [TOOL] + args
    if unprivileged and os.geteuid() == 0:
        command = ["setpriv", f"--reuid={NOBODY}", f"--regid={NOBODY}", "--clear-groups"]
        command += LAUNCHER + [tool_anyone_may_run(TOOL)] + args
    done = subprocess.run(command, cwd=cwd, capture_output=True, timeout=timeout)
    return done.returncode, done.stdout, done.stderr


def build(root, layout):
    for folder, files in layout.items():
        path = os.path.join(root, folder)
        if files is FILE:
            with open(path, "wb") as out:
                out.write(b"not a folder")
            continue
        os.makedirs(path, exist_ok=True)
        for name, content in files.items():
            with open(os.path.join(path, name), "wb") as out:
                out.write(content)


def snapshot(root, leave_out=()):
    """Every file under root with its bytes (links by their target)."""
    seen = {}
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if os.path.join(folder, d) not in leave_out]
        for name in files:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                seen[path] = "-> " + os.readlink(path)
            elif stat.S_ISREG(os.lstat(path).st_mode):
                seen[path] = read_bytes(path)
    return seen


def folder_files(path):
    return {name: read_bytes(os.path.join(path, name)) for name in sorted(os.listdir(path))}


def give_to_nobody(root):
    if os.geteuid() != 0:
        return
    for folder, dirs, files in os.walk(root):
        for name in dirs + files + [""]:
            os.lchown(os.path.join(folder, name) if name else folder, NOBODY, NOBODY)


class Case:
    def __init__(self, name, layout, args, code, message="", dest=None, after=None,
                 unprivileged=False, mounts=(), timeout=120, root_only=False):
        self.name, self.layout, self.args, self.code = name, layout, args, code
        self.message, self.dest, self.after, self.unprivileged = message, dest, after, unprivileged
        # Folders of the layout that each get a fresh tmpfs of their own,
        # mounted in a mount namespace of the case's own.
        self.mounts, self.timeout = mounts, timeout
        # Its layout takes root to make (mounts, another user's files).
        self.root_only = root_only or bool(mounts)


def csk(folder):
    return "{" + folder + "}" + "{sep}korvane.csk"


def db(folder):
    return "{" + folder + "}" + "{sep}korvane.db"


# Folder names in args are relative to the scratch root and given to the
# tool as absolute paths; a leading "=" gives the text verbatim instead.
# `dest` is what the destination "d" holds afterwards (None: as before).
COMMON = [
    Case("copies into an empty destination", {"d": {}, "a": PAIR_A}, ["d", "a"], 0, dest=PAIR_A),
    Case("leaves a destination holding the pair alone, even with no candidate",
         {"d": OLD}, ["d", "missing"], 0),
    Case("rewrites both when the destination holds only one",
         {"d": {"korvane.db": b"old db"}, "a": PAIR_A}, ["d", "a"], 0, dest=PAIR_A),
    Case("passes over missing, half and file candidates",
         {"d": {}, "half": {"korvane.csk": b"x"}, "f": FILE, "b": PAIR_B, "a": PAIR_A},
         ["d", "missing", "half", "f", "b", "a"], 0, dest=PAIR_B),
    Case("passes over a folder where a file should be",
         {"d": {}, "odd/korvane.db": {}, "odd": {"korvane.csk": b"c"}, "a": PAIR_A},
         ["d", "odd", "a"], 0, dest=PAIR_A),
    Case("copies an empty pair over longer files",
         {"d": {"korvane.db": b"old db"}, "e": {"korvane.csk": b"", "korvane.db": b""}}, ["d", "e"],
         0, dest={"korvane.csk": b"", "korvane.db": b""}),
    Case("does nothing when no candidate holds the pair",
         {"d": {"korvane.csk": b"old csk"}, "half": {"korvane.db": b"x"}},
         ["d", "half", "missing"], 0),
    Case("takes the destination given again as a candidate as any other",
         {"d": {"korvane.db": b"old db"}, "a": PAIR_A}, ["d", "d", "a"], 0, dest=PAIR_A),
    Case("takes option-like arguments as folders",
         {"-x": {}, "--help": PAIR_A}, ["=-x", "=--help"], 0, after=("-x", PAIR_A)),
    Case("uses a trailing separator verbatim",
         {"d": {}, "a": PAIR_A}, ["d/", "a/"], 0, dest=PAIR_A),
    Case("names the .csk path when the destination is missing",
         {"a": PAIR_A}, ["nowhere/", "a"], 2, message="Unable to open {nowhere}{sep}{sep}korvane.csk for writing!"),
    Case("names the .csk path when the destination is a file",
         {"f": FILE, "a": PAIR_A}, ["f", "a"], 2, message="Unable to open " + csk("f") + " for writing!"),
    Case("takes a folder argument well past 115 characters",
         {"d" * 120 + "/" + "e" * 120: {}, "a" * 200: PAIR_A}, ["d" * 120 + "/" + "e" * 120, "a" * 200],
         0, after=("d" * 120 + "/" + "e" * 120, PAIR_A)),
    Case("copies into a folder named outside ASCII",
         {"données-数据": {}, "a": PAIR_A}, ["données-数据", "a"], 0, dest=PAIR_A),
    Case("names a folder outside ASCII exactly in its message",
         {"a": PAIR_A}, ["données-数据/missing", "a"], 2,
         message="Unable to open " + csk("données-数据/missing") + " for writing!"),
    Case("refuses a destination name hard-linked to the other source",
         {"d": {}, "a": PAIR_A}, ["d", "a"], 2,
         message="Unable to open " + csk("d") + " for writing!"),
    Case("treats a name too long for the system as a missing folder",
         {"a": PAIR_A}, ["=" + "n" * 5000, "a"], 2,
         message="Unable to open " + "n" * 5000 + "{sep}korvane.csk for writing!"),
]

POSIX_ONLY = [
    Case("reports an empty destination as the root's file",
         {"a": PAIR_A}, ["=", "a"], 2, message="Unable to open /korvane.csk for writing!",
         unprivileged=True),
    Case("refuses a read-only destination folder and changes nothing",
         {"d": {"korvane.db": b"old db"}, "a": PAIR_A}, ["d", "a"], 2,
         message="Unable to open " + csk("d") + " for writing!", unprivileged=True),
    Case("refuses a read-only .db before rewriting the .csk",
         {"d": {"korvane.csk": b"old csk", "korvane.db": b"old db",
                "korvane.db.ensure-pair-00000000deadbeef.tmp": b"a dead run's"}, "a": PAIR_A},
         ["d", "a"], 2,
         message="Unable to open " + db("d") + " for writing!", unprivileged=True),
    Case("refuses a destination .csk linked to the candidate's .db",
         {"d": {}, "a": PAIR_A}, ["d", "a"], 2,
         message="Unable to open " + csk("d") + " for writing!"),
    Case("refuses a destination .db linked to the missing destination .csk",
         {"d": {}, "a": PAIR_A}, ["d", "a"], 2,
         message="Unable to open " + db("d") + " for writing!"),
    Case("refuses two destination names linked to one missing file",
         {"d": {}, "a": PAIR_A}, ["d", "a"], 2,
         message="Unable to open " + db("d") + " for writing!"),
    # The lock, the listing and the folder sync need the folder open for
    # reading, which a folder that only takes new files refuses.
    Case("refuses a folder that may be written but not read",
         {"d": {}, "a": PAIR_A}, ["d", "a"], 2,
         message="Unable to open " + csk("d") + " for writing!", unprivileged=True),
    Case("passes over an unreadable candidate",
         {"d": {}, "locked": PAIR_B, "a": PAIR_A}, ["d", "locked", "a"], 0, dest=PAIR_A,
         unprivileged=True),
    Case("refuses a destination .db linked to the candidate's .csk",
         {"d": {}, "a": PAIR_A}, ["d", "a"], 2,
         message="Unable to open " + db("d") + " for writing!"),
    # Two fresh tmpfs mounts number their files alike: the old .csk and the
    # source's .csk share an inode number, on two devices.
    Case("replaces a file whose inode number its source shares on another device",
         {"d": {"korvane.csk": b"old csk"}, "a": PAIR_A}, ["d", "a"], 0, dest=PAIR_A,
         mounts=("d", "a")),
    Case("refuses a destination folder linked to itself",
         {"a": PAIR_A}, ["loop", "a"], 2, message="Unable to open " + csk("loop") + " for writing!",
         timeout=30),
    # As the kernel's fs.protected_symlinks does: the owner of a sticky
    # folder is trusted with the links in it, also by other users.
    # Only a sticky folder that others may write is shared.
    Case("follows another user's link in a sticky folder others may not write",
         {"sticky": {}, "d": {}, "a": PAIR_A}, ["sticky/theirs", "a"], 0, after=("d", PAIR_A),
         root_only=True),
    Case("follows the shared folder owner's link for another user",
         {"shared": {}, "d": {}, "a": PAIR_A}, ["shared/mine", "a"], 0, after=("d", PAIR_A),
         unprivileged=True, root_only=True),
]

WINDOWS_ONLY = [
    # Wine shows a file without write permission as read-only.
    Case("refuses a .db with the read-only attribute before anything changes",
         {"d": {"korvane.db": b"old db"}, "a": PAIR_A}, ["d", "a"], 2,
         message="Unable to open " + db("d") + " for writing!"),
    Case("refuses the null device as a destination folder",
         {"a": PAIR_A}, ["=NUL", "a"], 2, message="Unable to open NUL\\korvane.csk for writing!"),
    Case("passes over a folder given with forward slashes as any other text",
         {"d": {}, "a": PAIR_A}, ["d", "=./a"], 0, dest=PAIR_A),
]

# What a case needs beyond its layout, keyed by name.
PREPARE = {
    "refuses a destination name hard-linked to the other source":
        lambda root: os.link(os.path.join(root, "a/korvane.db"), os.path.join(root, "d/korvane.csk")),
    "refuses a destination .csk linked to the candidate's .db":
        lambda root: os.symlink("../a/korvane.db", os.path.join(root, "d/korvane.csk")),
    "refuses a destination .db linked to the candidate's .csk":
        lambda root: os.symlink("../a/korvane.csk", os.path.join(root, "d/korvane.db")),
    "replaces a file whose inode number its source shares on another device":
        lambda root: same_inode_numbers(os.path.join(root, "d/korvane.csk"),
                                        os.path.join(root, "a/korvane.csk")),
    "refuses a destination folder linked to itself":
        lambda root: os.symlink("loop", os.path.join(root, "loop")),
    "follows another user's link in a sticky folder others may not write":
        lambda root: (os.chmod(os.path.join(root, "sticky"), 0o1775),
                      os.symlink(os.path.join(root, "d"), os.path.join(root, "sticky/theirs")),
                      os.lchown(os.path.join(root, "sticky/theirs"), NOBODY, NOBODY)),
    "follows the shared folder owner's link for another user":
        lambda root: (os.chown(os.path.join(root, "shared"), 0, 0),
                      os.chmod(os.path.join(root, "shared"), 0o1777),
                      os.symlink(os.path.join(root, "d"), os.path.join(root, "shared/mine"))),
    "refuses a destination .db linked to the missing destination .csk":
        lambda root: os.symlink("korvane.csk", os.path.join(root, "d/korvane.db")),
    "refuses two destination names linked to one missing file":
        lambda root: (os.symlink("one", os.path.join(root, "d/korvane.csk")),
                      os.symlink("one", os.path.join(root, "d/korvane.db"))),
    "refuses a read-only destination folder and changes nothing":
        lambda root: os.chmod(os.path.join(root, "d"), 0o555),
    "refuses a read-only .db before rewriting the .csk":
        lambda root: (os.chmod(os.path.join(root, "d/korvane.db"), 0o444),
                      os.chmod(os.path.join(root, "d/korvane.csk"), 0o200)),
    "refuses a .db with the read-only attribute before anything changes":
        lambda root: os.chmod(os.path.join(root, "d/korvane.db"), 0o444),
    "passes over an unreadable candidate":
        lambda root: os.chmod(os.path.join(root, "locked"), 0o000),
    "refuses a folder that may be written but not read":
        lambda root: os.chmod(os.path.join(root, "d"), 0o300),
}


class Scratch(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="ensure-pair-cli-")
        os.chmod(self.root, 0o755)

    def tearDown(self):
        for folder, dirs, _ in os.walk(self.root):
            for d in dirs:
                os.chmod(os.path.join(folder, d), 0o755)
        shutil.rmtree(self.root)

    def arg(self, text):
        if text.startswith("="):
            return text[1:]
        return tool_path(os.path.join(self.root, text))


def same_inode_numbers(one, two):
    first, second = os.stat(one), os.stat(two)
    assert first.st_dev != second.st_dev and first.st_ino == second.st_ino, \
        "the fixture needs one inode number on two devices"


class Table(Scratch):
    def check(self, case):
        if case.root_only and os.geteuid() != 0:
            self.skipTest("making this layout needs root")
        if case.mounts:
            support.in_own_mount_namespace(self.check_mounted, case)
        else:
            self.check_here(case)

    def check_mounted(self, case):
        for folder in case.mounts:
            os.makedirs(os.path.join(self.root, folder))
            subprocess.run(["mount", "-t", "tmpfs", "tmpfs", os.path.join(self.root, folder)],
                           check=True)
        self.check_here(case)

    def check_here(self, case):
        build(self.root, case.layout)
        if case.name in PREPARE:
            if case.unprivileged:
                give_to_nobody(self.root)
            PREPARE[case.name](self.root)
        elif case.unprivileged:
            give_to_nobody(self.root)
        dest = os.path.join(self.root, case.args[0].lstrip("="))
        before = snapshot(self.root)
        code, out, err = run([self.arg(a) for a in case.args], cwd=self.root,
                             unprivileged=case.unprivileged, timeout=case.timeout)
        names = {k.lstrip("="): self.arg(k).rstrip("/\\") for k in case.args}
        names.update({k: self.arg(k) for k in case.layout})
        names.update({"nowhere": self.arg("nowhere"), "sep": sep()})
        expected = case.message.format(**names) if case.message else ""
        self.assertEqual((code, out, err), (case.code, b"", as_written(expected)))
        after = snapshot(self.root)
        if case.after:
            folder, files = case.after
            self.assertEqual(folder_files(os.path.join(self.root, folder)), files)
        elif case.dest is not None:
            self.assertEqual(folder_files(dest), case.dest)
        else:
            self.assertEqual(after, before, "the destination changed")
        # Sources never change, and nothing but the pair is ever added.
        written = os.path.join(self.root, case.after[0] if case.after else case.args[0].lstrip("="))
        for path, content in before.items():
            if os.path.dirname(path) != written.rstrip("/"):
                self.assertEqual(after.get(path), content, path)
        for path in after:
            if path not in before:
                self.assertEqual(os.path.dirname(path), written.rstrip("/"), path)
                self.assertIn(os.path.basename(path), PAIR_A)

    def test_table(self):
        for case in COMMON + (WINDOWS_ONLY if WINDOWS else POSIX_ONLY):
            with self.subTest(case.name):
                self.tearDown()
                self.setUp()
                self.check(case)


class ArgumentCount(Scratch):
    def test_fewer_than_two_folders_is_a_usage_error(self):
        build(self.root, {"d": {}, "a": PAIR_A})
        for args in ([], [self.arg("d")]):
            with self.subTest(args=len(args)):
                self.assertEqual(run(args), (1, b"", b""))
        self.assertEqual(os.listdir(os.path.join(self.root, "d")), [])


class Search(Scratch):
    def test_thousands_of_candidates(self):
        build(self.root, {"d": {}, "half": {"korvane.db": b"x"}, "a": PAIR_A})
        # Relative names keep the list inside Windows' command-line limit.
        candidates = ["m%d" % i for i in range(2000)] + ["half"] * 1000 + ["a"]
        code, out, err = run(["d"] + candidates, cwd=self.root)
        self.assertEqual((code, out, err), (0, b"", b""))
        self.assertEqual(folder_files(os.path.join(self.root, "d")), PAIR_A)


class PosixOnly(Scratch):
    def test_non_utf8_folder_names(self):
        name = b"\xff\xfe-dest"
        root = os.fsencode(self.root)
        os.mkdir(root + b"/" + name)
        build(self.root, {"a": PAIR_A})
        code, out, err = run([root + b"/" + name, self.arg("a")])
        self.assertEqual((code, out, err), (0, b"", b""))
        self.assertEqual(folder_files(root + b"/" + name),
                         {os.fsencode(k): v for k, v in PAIR_A.items()})
        code, out, err = run([root + b"/\xffmissing", self.arg("a")])
        self.assertEqual(err, b"Unable to open " + root + b"/\xffmissing/korvane.csk for writing!")

    def test_fewer_than_two_folders_opens_nothing(self):
        build(self.root, {"d": OLD})
        trace = os.path.join(self.root, "trace")
        for args in ([], [self.arg("d")]):
            traced = subprocess.run(["strace", "-f", "-qq", "-e", "trace=%file,%desc", "-o", trace]
                                    + LAUNCHER + [TOOL] + args, capture_output=True)
            self.assertEqual(traced.returncode, 1)  # the tool ran, and said "usage"
            with open(trace) as f:
                self.assertNotIn("korvane", f.read())

    def test_fifo_in_a_candidate_never_blocks(self):
        build(self.root, {"d": {}, "fifo": {"korvane.csk": b"c"}, "a": PAIR_A})
        os.mkfifo(os.path.join(self.root, "fifo/korvane.db"))
        os.mkfifo(os.path.join(self.root, "d/korvane.csk"))
        code, out, err = run([self.arg("d"), self.arg("fifo"), self.arg("a")], timeout=30)
        # A FIFO where a destination file belongs is not replaced.
        self.assertEqual((code, out), (2, b""))
        self.assertEqual(err.decode(), "Unable to open %s/korvane.csk for writing!" % self.arg("d"))

    def test_a_temporary_held_by_a_live_run_is_left_alone(self):
        build(self.root, {"d": {STALE: b"live"}, "a": PAIR_A})
        with open(os.path.join(self.root, "d", STALE), "rb") as held:
            fcntl.flock(held, fcntl.LOCK_EX)
            self.assertEqual(run([self.arg("d"), self.arg("a")]), (0, b"", b""))
        self.assertIn(STALE, os.listdir(os.path.join(self.root, "d")))

    def test_symlinked_destination_stays_a_link(self):
        build(self.root, {"d": {}, "real": {"csk": b"old"}, "a": PAIR_A})
        os.symlink("../real/csk", os.path.join(self.root, "d/korvane.csk"))
        self.assertEqual(run([self.arg("d"), self.arg("a")]), (0, b"", b""))
        self.assertTrue(os.path.islink(os.path.join(self.root, "d/korvane.csk")))
        self.assertEqual(folder_files(os.path.join(self.root, "real")), {"csk": PAIR_A["korvane.csk"]})


def process_state(pid):
    """(state, parent) of a process, from /proc."""
    with open("/proc/%s/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return fields[0], int(fields[1])


def stopped_tool(ancestor, *command):
    """The stopped process below ancestor whose command line is command (as
    the process gave it: inside a throwaway root, the executable's path seen
    from outside may be another)."""
    wanted = "\0".join(command).encode() + b"\0"
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                if f.read() != wanted:
                    continue
            state, parent = process_state(pid)
            while parent > 1 and parent != ancestor:
                parent = process_state(parent)[1]
        except (OSError, IndexError):
            continue
        if parent == ancestor and state in ("t", "T"):
            return int(pid)
    raise AssertionError("no stopped process runs " + " ".join(command))


@unittest.skipUnless(os.geteuid() == 0, "needs root to play both sides")
class SharedFolders(Scratch):
    """Run as root in a sticky folder that everyone may write, with the
    unprivileged user planting links and files."""

    def setUp(self):
        super().setUp()
        build(self.root, {"shared": {}, "a": PAIR_A, "victims": {"victim": b"precious"}})
        os.chmod(os.path.join(self.root, "shared"), 0o1777)
        self.victim = os.path.join(self.root, "victims/victim")
        os.chmod(self.victim, 0o4711)

    def test_another_users_link_is_refused_and_the_callers_own_followed(self):
        link = os.path.join(self.root, "shared/korvane.csk")
        as_nobody(os.symlink, self.victim, link)
        code, out, err = run([self.arg("shared"), self.arg("a")])
        self.assertEqual((code, out, err.decode()),
                         (2, b"", "Unable to open %s for writing!" % link))
        self.assertEqual(folder_files(os.path.join(self.root, "victims")), {"victim": b"precious"})
        self.assertEqual(os.listdir(os.path.join(self.root, "shared")), ["korvane.csk"])
        os.unlink(link)
        os.symlink(self.victim, link)  # root's own link is followed as before
        self.assertEqual(run([self.arg("shared"), self.arg("a")]), (0, b"", b""))
        self.assertEqual(folder_files(os.path.join(self.root, "victims")),
                         {"victim": PAIR_A["korvane.csk"]})

    def test_a_name_flipped_between_file_and_link_gains_nothing(self):
        shared = os.path.join(self.root, "shared")
        name = os.path.join(shared, "korvane.db")
        os.chmod(os.path.join(self.root, "a/korvane.db"), 0o644)

        def plant():  # the attacker's own file, mode 0640
            open(name, "wb").close()
            os.chmod(name, 0o640)

        def swap_after(delay):  # ... turned into a link to root's set-user-ID file
            time.sleep(delay)
            os.symlink(self.victim, name + ".x")
            try:
                os.rename(name + ".x", name)
            except PermissionError:  # the name is root's new file by now
                os.unlink(name + ".x")

        # The attacker waits, ready, so that its swap can fall anywhere in a
        # run: told a delay, it sleeps that long, swaps, and says so.
        orders, order_side = os.pipe()
        done_side, done = os.pipe()
        attacker = os.fork()
        if attacker == 0:
            try:
                os.close(order_side)  # or the orders would never end
                os.close(done_side)
                os.setgroups([])
                os.setgid(NOBODY)
                os.setuid(NOBODY)
                while order := os.read(orders, 64):
                    swap_after(float(order))
                    os.write(done, b".")
            finally:
                os._exit(0)
        os.close(orders)
        os.close(done)
        seen = set()
        try:
            # Each outcome arranged first: the link in place before the run
            # is refused; the attacker's own file, left alone, is replaced and
            # stays the attacker's.
            as_nobody(plant)
            os.write(order_side, b"0")
            self.assertEqual(os.read(done_side, 1), b".", "the attacker gave up")
            self.assertEqual(run([self.arg("shared"), self.arg("a")])[0], 2)
            os.unlink(name)
            as_nobody(plant)
            started = time.monotonic()
            self.assertEqual(run([self.arg("shared"), self.arg("a")])[0], 0)
            span = time.monotonic() - started
            info = os.lstat(name)
            self.assertEqual((info.st_uid, stat.S_IMODE(info.st_mode)), (NOBODY, 0o640))
            for round_ in range(300):
                for entry in os.listdir(shared):
                    os.unlink(os.path.join(shared, entry))
                as_nobody(plant)
                tool = subprocess.Popen(LAUNCHER + [TOOL, self.arg("shared"), self.arg("a")],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                os.write(order_side, b"%f" % random.uniform(0, span))
                self.assertEqual(os.read(done_side, 1), b".", "the attacker gave up")
                tool.wait(timeout=60)
                info = os.lstat(name)
                if tool.returncode == 0 and stat.S_ISREG(info.st_mode):
                    seen.add((info.st_uid, stat.S_IMODE(info.st_mode)))
                with open(self.victim, "rb") as f:
                    self.assertEqual(f.read(), b"precious")
                self.assertEqual(stat.S_IMODE(os.stat(self.victim).st_mode), 0o4711)
        finally:
            os.close(order_side)
            os.waitpid(attacker, 0)
        # Then swaps at random moments within a run: whatever the timing, a
        # replaced attacker's file keeps the attacker as owner and its
        # mode: never root's, never the victim's mode.
        self.assertLessEqual(seen, {(NOBODY, 0o640)})


@unittest.skipUnless(os.geteuid() == 0, "making device nodes and a throwaway root needs root")
class NotFiles(Scratch):
    def test_a_link_to_a_device_is_never_opened(self):
        build(self.root, {"d": {}, "c": {"korvane.csk": b"c"}, "a": PAIR_A})
        device = os.path.join(self.root, "zero")
        os.mknod(device, 0o666 | stat.S_IFCHR, os.makedev(1, 5))
        os.symlink(device, os.path.join(self.root, "c/korvane.db"))
        os.symlink(device, os.path.join(self.root, "d/korvane.csk"))
        trace = os.path.join(self.root, "trace")
        traced = subprocess.run(["strace", "-f", "-qq", "-yy", "-e", "trace=open,openat", "-o", trace,
                                 TOOL, self.arg("d"), self.arg("c"), self.arg("a")],
                                capture_output=True, env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))
        self.assertEqual(traced.returncode, 2)  # the destination's device is not replaced
        with open(trace) as f:
            opened = [line for line in f if "char 1:5" in line and "O_PATH" not in line]
        self.assertEqual(opened, [])

    def jail(self, files):
        """A throwaway root holding files and a copy of the tool."""
        jail = os.path.join(self.root, "jail")
        build(self.root, dict({"jail/tool": {}, "jail/usr": {}, "jail/proc": {}}, **files))
        for top in ("bin", "lib", "lib32", "lib64", "sbin"):
            if os.path.islink("/" + top):
                os.symlink(os.readlink("/" + top), os.path.join(jail, top))
        shutil.copy2(TOOL, os.path.join(jail, "tool"))
        return jail

    def run_jailed(self, jail, script, with_proc=True):
        """Runs script in the jail, $1 being the tool."""
        setup = 'mount --rbind -o ro /usr "$1/usr" && '
        setup += 'mount -t proc proc "$1/proc" && ' if with_proc else ""
        command = setup + 'exec chroot "$1" /bin/sh -c "$3" sh /tool/"$2"'
        return subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", command, "sh",
                               jail, os.path.basename(TOOL), script], capture_output=True, timeout=60,
                              env=dict(os.environ, ASAN_OPTIONS="detect_leaks=0"))

    def test_an_empty_destination_writes_nothing_even_as_root(self):
        # Were "" to mean "/", the pair would land in the jail's root.
        jail = self.jail({"jail/src": PAIR_A})
        done = self.run_jailed(jail, 'exec "$1" "" /src')
        self.assertEqual((done.returncode, done.stderr), (2, b"Unable to open /korvane.csk for writing!"))
        self.assertFalse([n for n in os.listdir(jail) if "korvane" in n])

    def test_an_empty_candidate_is_never_the_roots_pair(self):
        jail = self.jail({"jail": PAIR_B, "jail/d": {}, "jail/a": PAIR_A})
        done = self.run_jailed(jail, 'exec "$1" /d "" /a')
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertEqual(folder_files(os.path.join(jail, "d")), PAIR_A)

    def test_without_proc_a_dead_runs_temporary_is_still_removed(self):
        self.skip_under_sanitizers()
        jail = self.jail({"jail/d": {STALE: b"left by a killed run"}, "jail/a": PAIR_A})
        done = self.run_jailed(jail, 'exec "$1" /d /a', with_proc=False)
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertEqual(folder_files(os.path.join(jail, "d")), PAIR_A)

    def skip_under_sanitizers(self):
        with open(TOOL, "rb") as f:
            if b"__asan_init" in f.read():
                self.skipTest("sanitizer runtimes need /proc; the release workflow runs this")

    def test_without_proc_a_name_swapped_before_it_opens_is_not_taken(self):
        # The candidate's .db is looked at, then swapped for another file
        # before it is opened, with no /proc to tie the open to the look.
        # Root opens the very file looked at by its handle; another user's
        # run walks the name again and finds another file: not there.
        self.skip_under_sanitizers()
        for user, expected in (("root", PAIR_B), ("nobody", PAIR_A)):
            with self.subTest(user=user):
                self.tearDown()
                self.setUp()
                self.check_swap(user, expected)

    def test_without_proc_a_swap_for_a_link_to_a_device_never_opens_it(self):
        # Another user's run walks the name again and opens its last part
        # without following a link: the link swapped in is not there.
        self.skip_under_sanitizers()
        jail = self.jail({"jail/d": {}, "jail/c": PAIR_B, "jail/a": PAIR_A, "jail/out": {}})
        device = os.path.join(jail, "zero")
        os.mknod(device, 0o666 | stat.S_IFCHR, os.makedev(1, 5))
        os.symlink("/zero", os.path.join(jail, "out/link"))
        watch = support.OpenWatch(device)
        self.addCleanup(watch.close)
        done = self.stopped_before(jail, "nobody", lambda opens: next(
            i for i, line in enumerate(opens, 1)
            if "korvane.db" in line and "O_PATH" not in line and "/proc" not in line),
            lambda: os.rename(os.path.join(jail, "out/link"), os.path.join(jail, "c/korvane.db")))
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertEqual(folder_files(os.path.join(jail, "d")), PAIR_A)
        self.assertEqual(watch.opens(), 0, "the device was opened")

    def test_without_proc_a_planted_files_attributes_never_come_over(self):
        # The old .db is swapped for a planted file once the run has looked
        # at it and made its temporary, before its attributes are read
        # (without /proc, through the name again): the new .db must never
        # get the planted file's access rules, and a run that does not put
        # it in place says so.
        self.skip_under_sanitizers()
        jail = self.jail({"jail/d": {"korvane.db": b"old db"}, "jail/c": PAIR_A, "jail/a": PAIR_B,
                          "jail/out": {}, "jail/spare": {"korvane.db": b"planted"}})
        planted = os.path.join(jail, "spare/korvane.db")
        subprocess.run(["setfacl", "-m", "u:%d:rwx" % NOBODY, planted], check=True)
        os.setxattr(planted, "user.planted", b"yes")
        done = self.stopped_before(jail, "root", lambda opens: 1 + next(
            i for i, line in enumerate(opens, 1) if "korvane.db.ensure-pair-" in line and "O_CREAT" in line),
            lambda: os.rename(planted, os.path.join(jail, "d/korvane.db")))
        db_path = os.path.join(jail, "d/korvane.db")
        with open(db_path, "rb") as f:
            replaced = f.read() == PAIR_A["korvane.db"]
        if replaced:
            self.assertNotIn("user.planted", os.listxattr(db_path))
            acl = subprocess.run(["getfacl", "-cn", db_path], capture_output=True, text=True, check=True)
            self.assertNotIn("user:%d:" % NOBODY, acl.stdout)
        else:
            self.assertEqual((done.returncode, done.stderr), (2, b"Unable to write /d/korvane.db!"))

    def check_swap(self, user, expected):
        jail = self.jail({"jail/d": {}, "jail/c": PAIR_B, "jail/a": PAIR_A, "jail/out": {},
                          "jail/spare": {"korvane.db": b"swapped in"}})
        # The .db's reopen, the first open of that name that is more than a look.
        done = self.stopped_before(jail, user, lambda opens: next(
            i for i, line in enumerate(opens, 1)
            if "korvane.db" in line and "O_PATH" not in line and "/proc" not in line),
            lambda: os.rename(os.path.join(jail, "spare/korvane.db"), os.path.join(jail, "c/korvane.db")))
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertEqual(folder_files(os.path.join(jail, "d")), expected)

    def stopped_before(self, jail, user, pick, swap):
        """Runs the tool in the jail without /proc as user, "$1" /d /c /a,
        once to record its opens, then again stopped just before the open
        that pick chooses (a 1-based index into the recorded opens), where
        swap changes the world. Returns the stopped run's outcome."""
        for folder in ("d", "out"):
            os.chown(os.path.join(jail, folder), NOBODY, NOBODY)
        as_user = "" if user == "root" else "setpriv --reuid=%d --regid=%d --clear-groups " % (NOBODY, NOBODY)
        trace = as_user + 'strace -qq -o /out/trace -e trace=openat "$1" /d /c /a'
        # The destination as it was, attributes and all, for the second run.
        subprocess.run(["cp", "-a", os.path.join(jail, "d"), os.path.join(jail, "out/d")], check=True)
        recorded = self.run_jailed(jail, "exec " + trace, with_proc=False)
        self.assertEqual(recorded.returncode, 0, recorded.stderr)
        with open(os.path.join(jail, "out/trace")) as f:
            opens = [line for line in f if line.startswith("openat(")]
        index = pick(opens)
        shutil.rmtree(os.path.join(jail, "d"))
        os.rename(os.path.join(jail, "out/d"), os.path.join(jail, "d"))
        os.unlink(os.path.join(jail, "out/trace"))
        # The call before that open: stopped as it returns.
        stop = trace.replace("-e trace=openat", "-e trace=openat -e inject=openat:signal=SIGSTOP:when=%d"
                             % (index - 1))
        script = 'mount --rbind -o ro /usr "$1/usr" && exec chroot "$1" /bin/sh -c "$3" sh /tool/"$2"'
        runner = subprocess.Popen(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh",
                                   jail, os.path.basename(TOOL), "exec " + stop], stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE)
        try:
            deadline = time.monotonic() + 60
            while "stopped by SIGSTOP" not in read_text(os.path.join(jail, "out/trace")):
                self.assertIsNone(runner.poll(), "the run ended before the chosen open")
                self.assertLess(time.monotonic(), deadline, "the run never reached the chosen open")
                time.sleep(0.01)
            swap()
            os.kill(stopped_tool(runner.pid, "/tool/" + os.path.basename(TOOL), "/d", "/c", "/a"),
                    signal.SIGCONT)
            out, err = runner.communicate(timeout=60)
        finally:
            if runner.poll() is None:
                runner.kill()
        return subprocess.CompletedProcess(runner.args, runner.returncode, out, err)

    def test_without_proc_a_dead_runs_temporary_swapped_for_a_fifo_is_left_alone(self):
        # The cleanup looks at the name, then opens it by its name: what was
        # swapped in between is not the file looked at, and stays.
        self.skip_under_sanitizers()
        jail = self.jail({"jail/d": {STALE: b"left by a killed run"}, "jail/c": {}, "jail/a": PAIR_A,
                          "jail/out": {}})
        fifo = os.path.join(jail, "fifo")
        os.mkfifo(fifo)
        done = self.stopped_before(jail, "root", lambda opens: next(
            i for i, line in enumerate(opens, 1) if STALE in line and "O_PATH" not in line),
            lambda: os.rename(fifo, os.path.join(jail, "d", STALE)))
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertTrue(stat.S_ISFIFO(os.lstat(os.path.join(jail, "d", STALE)).st_mode))

    def test_without_proc_a_file_the_caller_may_only_write_is_replaced(self):
        self.skip_under_sanitizers()
        jail = self.jail({"jail/d": OLD, "jail/a": PAIR_A})
        for path in ("d", "d/korvane.csk", "d/korvane.db"):
            os.chown(os.path.join(jail, path), NOBODY, NOBODY)
        os.chmod(os.path.join(jail, "d/korvane.csk"), 0o200)
        as_nobody = "exec setpriv --reuid=%d --regid=%d --clear-groups " % (NOBODY, NOBODY)
        done = self.run_jailed(jail, as_nobody + '"$1" /d /a', with_proc=False)
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertEqual(folder_files(os.path.join(jail, "d")), PAIR_A)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(jail, "d/korvane.csk")).st_mode), 0o200)

    def test_without_proc_files_still_open_and_acls_are_kept(self):
        self.skip_under_sanitizers()
        jail = self.jail({"jail/d": {"korvane.db": b"old db"}, "jail/a": PAIR_A})
        subprocess.run(["setfacl", "-m", "u:%d:rw" % NOBODY, os.path.join(jail, "d/korvane.db")],
                       check=True)
        done = self.run_jailed(jail, 'exec "$1" /d /a', with_proc=False)
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertEqual(folder_files(os.path.join(jail, "d")), PAIR_A)
        acl = subprocess.run(["getfacl", "-cn", os.path.join(jail, "d/korvane.db")], capture_output=True,
                             text=True, check=True)
        self.assertIn("user:%d:rw-" % NOBODY, acl.stdout)


@unittest.skipUnless(os.geteuid() == 0, "a file-system image is mounted as root")
class Identity(Scratch):
    """A replaced file keeps who may use it."""

    def test_an_acl_entry_survives_a_replacement(self):
        build(self.root, {"d": {"korvane.db": b"old db"}, "a": PAIR_A})
        db_path = os.path.join(self.root, "d/korvane.db")
        subprocess.run(["setfacl", "-m", "u:%d:rw" % NOBODY, db_path], check=True)
        self.assertEqual(run([self.arg("d"), self.arg("a")]), (0, b"", b""))
        self.assertEqual(folder_files(os.path.join(self.root, "d")), PAIR_A)
        acl = subprocess.run(["getfacl", "-cn", db_path], capture_output=True, text=True, check=True)
        self.assertIn("user:%d:rw-" % NOBODY, acl.stdout)

    def test_a_file_system_without_acls_still_gets_its_copy(self):
        # btrfs mounted with noacl answers "not supported" for every ACL.
        build(self.root, {"a": PAIR_A, "image": {}})
        image = os.path.join(self.root, "image")
        script = ('truncate -s 128M "$1/img" && mkfs.btrfs -q -f "$1/img" >/dev/null 2>&1 && '
                  'mkdir "$1/m" && mount -o loop,noacl "$1/img" "$1/m" || exit 99; '
                  'mkdir "$1/m/d"; echo old > "$1/m/d/korvane.db"; '
                  'setfacl -m u:%d:rw "$1/m/d/korvane.db" 2>/dev/null && exit 98; '
                  '"$2" "$1/m/d" "$3"; echo "status=$?"; cat "$1/m/d/korvane.db"; umount "$1/m"' % NOBODY)
        done = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c", script, "sh",
                               image, TOOL, self.arg("a")], capture_output=True, timeout=60)
        self.assertNotIn(done.returncode, (98, 99), "no file system without ACLs: " + done.stderr.decode())
        self.assertEqual(done.stdout, b"status=0\n" + PAIR_A["korvane.db"])


STALE = "korvane.csk.ensure-pair-0123456789abcdef.tmp"
NOT_OURS = ["korvane.csk.ensure-pair-0123456789ABCDEF.tmp", "korvane.csk.ensure-pair-1.tmp",
            "korvane.csk.ensure-pair-0123456789abcdeg.tmp",
            "korvane.db.ensure-pair-0123456789abcdef.tmp.bak", "other.ensure-pair-0123456789abcdef.tmp",
            # ntfs-3g's side name, on a file system where no FUSE driver left it
            "korvane.db.ntfs-3g-0000000001"]


class StaleTemps(Scratch):
    def test_a_copying_run_removes_what_dead_runs_left_and_nothing_else(self):
        build(self.root, {"d": {STALE: b"dead", "korvane.db.ensure-pair-fedcba9876543210.tmp": b"dead"},
                          "a": PAIR_A})
        build(self.root, {"d": {name: b"keep" for name in NOT_OURS}})
        self.assertEqual(run([self.arg("d"), self.arg("a")]), (0, b"", b""))
        self.assertEqual(sorted(os.listdir(os.path.join(self.root, "d"))),
                         sorted(NOT_OURS + list(PAIR_A)))

    def test_a_run_with_nothing_to_copy_touches_nothing(self):
        build(self.root, {"d": dict(OLD, **{STALE: b"dead"})})
        self.assertEqual(run([self.arg("d"), self.arg("missing")]), (0, b"", b""))
        self.assertIn(STALE, os.listdir(os.path.join(self.root, "d")))


class WindowsConsole(Scratch):
    def test_a_message_reads_correctly_on_a_console(self):
        # Under a terminal, Wine gives the program a console, so the message
        # goes out through the console API rather than as bytes.
        build(self.root, {"a": PAIR_A})
        dest = self.arg("données-数据/missing")
        command = " ".join(shlex.quote(a) for a in LAUNCHER + [TOOL, dest, self.arg("a")])
        done = subprocess.run(["script", "-qec", "stty cols 1000; " + command, "/dev/null"], capture_output=True,
                              timeout=60)
        shown = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", done.stdout.decode("utf-8", "replace"))
        self.assertEqual((done.returncode, shown.strip()),
                         (2, "Unable to open %s\\korvane.csk for writing!" % dest))


class Concurrency(Scratch):
    def test_runs_at_once_leave_one_candidates_whole_pair(self):
        size, runs = 256 * 1024, 12
        pairs = [{"korvane.csk": bytes([i]) * (size + i), "korvane.db": bytes([i + 100]) * (size + i)}
                 for i in range(runs)]
        build(self.root, {"c%d" % i: pair for i, pair in enumerate(pairs)})
        dest = os.path.join(self.root, "d")
        for round_ in range(6):
            with self.subTest(round=round_, db_in_place=bool(round_ % 2)):
                shutil.rmtree(dest, ignore_errors=True)
                build(self.root, {"d": {"korvane.db": b"old db"} if round_ % 2 else {}})
                started = [subprocess.Popen(LAUNCHER + [TOOL, self.arg("d"), self.arg("c%d" % i)],
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                           for i in range(runs)]
                results = [proc.communicate(timeout=300) + (proc.returncode,) for proc in started]
                self.assertEqual(results, [(b"", b"", 0)] * runs)
                self.assertIn(folder_files(dest), pairs, "not one candidate's pair")


class WindowsIdentity(Scratch):
    """A replaced file keeps its attributes and access rules. Its creation
    time is set on the temporary too, but Wine keeps none, so only a real
    Windows machine shows that one."""

    def probe(self, *args):
        done = subprocess.run(LAUNCHER + [PROBE] + list(args), capture_output=True, check=True)
        return done.stdout.decode().strip()

    def test_attributes_and_access_rules_are_kept(self):
        build(self.root, {"d": {"korvane.db": b"old db"}, "a": PAIR_A})
        db_path = os.path.join(self.root, "d/korvane.db")
        self.probe("open-to-all", tool_path(db_path))
        hidden_system = 0x2 | 0x4
        attributes = int(self.probe("attributes", tool_path(db_path), "%x" % hidden_system), 16)
        mode = stat.S_IMODE(os.stat(db_path).st_mode)  # how Wine shows that DACL
        self.assertNotEqual(mode, stat.S_IMODE(os.stat(os.path.join(self.root, "a/korvane.db")).st_mode))
        self.assertEqual(run([self.arg("d"), self.arg("a")]), (0, b"", b""))
        self.assertEqual(folder_files(os.path.join(self.root, "d")), PAIR_A)
        self.assertEqual(int(self.probe("attributes", tool_path(db_path)), 16), attributes)
        self.assertEqual(stat.S_IMODE(os.stat(db_path).st_mode), mode)

    def test_a_long_form_folder_with_a_trailing_separator(self):
        build(self.root, {"d": {}, "half": {"korvane.csk": b"x"}, "a": PAIR_A})
        long_form = lambda name: "\\\\?\\" + self.arg(name) + "\\"
        code, out, err = run([long_form("d"), long_form("half"), long_form("a")])
        self.assertEqual((code, out, err), (0, b"", b""))
        self.assertEqual(folder_files(os.path.join(self.root, "d")), PAIR_A)


class KilledRun(Scratch):
    def test_a_run_killed_while_it_writes_lets_the_next_one_in(self):
        # Large enough that the first run is still copying when it is killed.
        size = 192 * 1024 * 1024
        build(self.root, {"d": {}, "a": {"korvane.csk": b"c" * size, "korvane.db": b"d" * 1024}})
        dest = os.path.join(self.root, "d")
        first = subprocess.Popen(LAUNCHER + [TOOL, self.arg("d"), self.arg("a")],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 60
        while not any(".ensure-pair-" in n for n in os.listdir(dest)) and first.poll() is None:
            self.assertLess(time.monotonic(), deadline, "the first run never started writing")
            time.sleep(0.001)
        first.kill()
        first.wait(timeout=60)
        self.assertNotIn("korvane.csk", os.listdir(dest), "the first run finished before the kill")
        # Whatever it held (a lock, or on Windows a mutex it now abandons)
        # must not keep the next run waiting.
        self.assertEqual(run([self.arg("d"), self.arg("a")], timeout=120), (0, b"", b""))
        self.assertEqual(sorted(os.listdir(dest)), ["korvane.csk", "korvane.db"])
        self.assertEqual(os.path.getsize(os.path.join(dest, "korvane.csk")), size)


def windows_processes_below(ancestor, program):
    """The host processes, ancestor or below it, that run program (under
    Wine, the process of a Windows program started through a launcher)."""
    found, todo = [], [ancestor]
    while todo:
        pid = todo.pop()
        try:
            with open("/proc/%d/cmdline" % pid, "rb") as f:
                if program.encode() in f.read():
                    found.append(pid)
            with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
                todo += [int(child) for child in f.read().split()]
        except FileNotFoundError:
            continue
    return found


def wine_drive_c():
    return os.path.join(os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine")), "drive_c")


class WindowsCallers(Scratch):
    """The tool as Windows callers start it: raw command lines through
    CreateProcessW, batch files, a drive-relative folder, device paths, and
    what a caller reads back from a redirected message."""

    def exe(self):
        return tool_path(os.path.abspath(TOOL))

    def probe_run(self, line, locale=None):
        """Runs command line as a C program would, standard error piped."""
        env = dict(os.environ, ENSURE_PAIR_WINE_LOCALE=locale) if locale else None
        hexed = line.encode("utf-16-le").hex()
        done = subprocess.run(LAUNCHER + [PROBE, "run", hexed], capture_output=True, check=True,
                              env=env, timeout=120)
        fields = dict(l.split("=", 1) for l in done.stdout.decode().split() if "=" in l)
        return int(fields["exit"]), bytes.fromhex(fields["stderr"])

    def test_command_lines_split_as_callers_write_them(self):
        q = lambda name: '"%s"' % self.arg(name)
        slash = lambda name: '"%s\\"' % self.arg(name)
        cases = [  # (name, arguments after the program, what the destination gets)
            ("a quoted folder ending in a backslash", lambda: slash("d") + " " + slash("a"), PAIR_A),
            ("more arguments after one", lambda: slash("d") + " " + slash("missing") + " " + slash("a"),
             PAIR_A),
            ("an escaped backslash still names the folder", lambda: '"%s\\\\" %s' % (self.arg("d"), q("a")),
             PAIR_A),
            ("quotes only group", lambda: q("d") + ' "%s y"c' % self.arg("x"), PAIR_B),
            ("an empty argument is a candidate passed over", lambda: q("d") + ' "" ' + q("a"), PAIR_A),
            ("tabs separate", lambda: "\t" + q("d") + "\t \t" + q("a"), PAIR_A),
        ]
        for name, arguments, pair in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                build(self.root, {"d": {}, "a": PAIR_A, "x yc": PAIR_B})
                code, err = self.probe_run('"%s" %s' % (self.exe(), arguments()))
                self.assertEqual((code, err), (0, b""))
                self.assertEqual(folder_files(os.path.join(self.root, "d")), pair)

    def test_a_batch_file_gives_each_exit_status_and_message(self):
        build(self.root, {"app": {}, "a": PAIR_A, "half": {"korvane.csk": b"x"}})
        rows = [  # (arguments, exit status, message)
            ('"%~dp0"', 1, ""),
            ('"%~dp0" "{a}\\"', 0, ""),  # copies into the batch file's own folder
            ('"%~dp0" "{a}\\"', 0, ""),  # which now holds the pair
            ('"{root}\\empty\\" "{half}\\"', 0, ""),
            ('"{root}\\missing\\" "{a}\\"', 2, "Unable to open {root}\\missing\\\\korvane.csk for writing!"),
        ]
        os.makedirs(os.path.join(self.root, "empty"))
        names = {"a": self.arg("a"), "half": self.arg("half"), "root": tool_path(self.root)}
        lines = ["@echo off"]
        for i, (arguments, _, _) in enumerate(rows):
            lines += ['"%s" %s 2> "%%~dp0err%d.txt"' % (self.exe(), arguments.format(**names), i),
                      # (the redirection first: "echo 2>" would redirect stderr)
                      "> \"%%~dp0code%d.txt\" echo %%ERRORLEVEL%%" % i,
                      "if errorlevel 2 echo two> \"%%~dp0two%d.txt\"" % i]
        batch = os.path.join(self.root, "app", "run.bat")
        with open(batch, "w", newline="\r\n") as f:
            f.write("\n".join(lines) + "\n")
        # cmd's own status is the last command's; the files say each one's.
        subprocess.run(LAUNCHER + ["cmd", "/c", tool_path(batch)], capture_output=True, timeout=120)
        app = os.path.join(self.root, "app")
        for i, (_, code, message) in enumerate(rows):
            with self.subTest(row=i):
                with open(os.path.join(app, "code%d.txt" % i), "rb") as f:
                    self.assertEqual(f.read().strip(), str(code).encode())
                with open(os.path.join(app, "err%d.txt" % i), "rb") as f:
                    self.assertEqual(f.read(), as_written(message.format(**names)))
                self.assertEqual(os.path.exists(os.path.join(app, "two%d.txt" % i)), code >= 2)
        self.assertEqual({k: v for k, v in folder_files(app).items() if k in PAIR_A}, PAIR_A)

    def test_a_drive_relative_destination_locks_its_drive_root(self):
        # "C:" with C:\work current composes C:\korvane.csk: the files land in
        # C:\, so the lock must be C:\'s, which the probe holds meanwhile.
        drive_c = wine_drive_c()
        work = os.path.join(drive_c, "ensure-pair-work-%d" % os.getpid())
        os.makedirs(work, exist_ok=True)
        build(self.root, {"a": PAIR_A})
        landed = [os.path.join(drive_c, name) for name in PAIR_A]
        self.addCleanup(lambda: [os.unlink(p) for p in landed if os.path.exists(p)])
        self.addCleanup(shutil.rmtree, work, True)
        batch = os.path.join(work, "run.bat")
        with open(batch, "w", newline="\r\n") as f:
            f.write('@echo off\ncd /d "%%~dp0"\n"%s" C: "%s"\n> "%%~dp0code.txt" echo %%ERRORLEVEL%%\n'
                    % (self.exe(), self.arg("a")))
        # Started by its C: name, so that its own folder is C:'s current one
        # (from a Z: name, C: would stay at C:\ and hide the difference). A
        # run that locked that folder instead would be done at once.
        self.waits_while_held(["lock", "C:\\"],
                              ["cmd", "/c", "C:\\%s\\run.bat" % os.path.basename(work)], landed)
        with open(os.path.join(work, "code.txt"), "rb") as f:
            self.assertEqual(f.read().strip(), b"0")
        self.assertEqual({n: open(os.path.join(drive_c, n), "rb").read() for n in PAIR_A}, PAIR_A)

    def waits_while_held(self, lock, command, landed):
        """While the probe holds lock, command does not finish and none of
        landed appears; once it lets go, command ends with status 0. Wine
        shows no waiter on a mutex, so the wait is seen as a run that does
        not end: on a very slow machine this proves less, never fails."""
        holder = subprocess.Popen(LAUNCHER + [PROBE] + lock, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE)
        try:
            self.assertEqual(holder.stdout.readline().strip(), b"held")
            run_ = subprocess.Popen(LAUNCHER + command, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            with self.assertRaises(subprocess.TimeoutExpired):
                run_.wait(timeout=5)
            self.assertFalse(any(os.path.exists(p) for p in landed))
        finally:
            holder.communicate(b"", timeout=60)
        self.assertEqual(run_.wait(timeout=120), 0)

    def test_a_lock_its_killed_holder_abandoned_is_held_by_the_run_that_takes_it(self):
        # The run waits on the probe's lock; the probe is killed, which
        # abandons the mutex to the run. While the run writes (stopped
        # there), a second holder must still wait for it.
        size = 192 * 1024 * 1024  # the run is still copying when it is stopped
        pair = {"korvane.csk": b"c" * size, "korvane.db": b"d" * 1024}
        build(self.root, {"d": {}, "a": pair})
        dest = os.path.join(self.root, "d")
        first = subprocess.Popen(LAUNCHER + [PROBE, "lock", self.arg("d")], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE)
        second = run_ = None
        try:
            self.assertEqual(first.stdout.readline().strip(), b"held")
            run_ = subprocess.Popen(LAUNCHER + [TOOL, self.arg("d"), self.arg("a")],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            with self.assertRaises(subprocess.TimeoutExpired):
                run_.wait(timeout=5)
            self.assertEqual(os.listdir(dest), [], "written while the lock was held")
            waiting = windows_processes_below(run_.pid, os.path.basename(TOOL))
            self.assertTrue(waiting, "no process of the run's own to stop")
            first.kill()
            first.wait(timeout=60)
            deadline = time.monotonic() + 60
            while not os.listdir(dest):
                self.assertIsNone(run_.poll(), "the run ended before it wrote")
                self.assertLess(time.monotonic(), deadline, "the run never took the abandoned lock")
                time.sleep(0.001)
            # Its first temporary is there: the run holds the lock, and writes.
            for pid in waiting:
                os.kill(pid, signal.SIGSTOP)
            try:
                self.assertNotIn("korvane.csk", os.listdir(dest), "the run finished before its stop")
                second = subprocess.Popen(LAUNCHER + [PROBE, "lock", self.arg("d")],
                                          stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                # As in waits_while_held: Wine shows no waiter on a mutex, so
                # the wait is seen as a "held" that does not come.
                said, _, _ = select.select([second.stdout], [], [], 5)
                self.assertEqual(said, [], "a second holder got the lock while the run wrote")
            finally:
                for pid in waiting:
                    os.kill(pid, signal.SIGCONT)
            self.assertEqual(run_.communicate(timeout=120), (b"", b""))
            self.assertEqual(run_.returncode, 0)
            self.assertEqual(second.stdout.readline().strip(), b"held")
            self.assertEqual(sorted(os.listdir(dest)), sorted(pair))
            self.assertEqual(os.path.getsize(os.path.join(dest, "korvane.csk")), size)
        finally:
            for process in (first, second, run_):
                if process is not None:
                    if process.poll() is None and process is not second:
                        process.kill()
                    process.communicate(b"" if process.stdin else None, timeout=60)

    def test_where_global_mutexes_are_closed_runs_meet_in_local_ones(self):
        # Global\ refused outright (here: a mutex of that name closed to
        # everyone), the run falls back to Local\, where the probe waits.
        build(self.root, {"d": {}, "a": PAIR_A})
        dest = os.path.join(self.root, "d")
        self.waits_while_held(["lock-local", self.arg("d")], [TOOL, self.arg("d"), self.arg("a")],
                              [os.path.join(dest, n) for n in PAIR_A])
        self.assertEqual(folder_files(dest), PAIR_A)

    def test_a_pipe_named_as_a_folder_is_never_opened(self):
        # Its server would see the caller connect, and could act as it.
        build(self.root, {"d": {}, "a": PAIR_A})
        rows = [  # (how the pipe's folder is spelt, as destination?)
            ("\\\\.\\pipe\\ensure-pair-%d", False), ("\\\\?\\pipe\\ensure-pair-%d", False),
            ("//./pipe/ensure-pair-%d", False), ("\\\\.\\pipe\\ensure-pair-%d", True),
            ("\\\\.\\C:\\..\\pipe\\ensure-pair-%d", False)]  # the system resolves ".." first
        for i, (spelling, as_dest) in enumerate(rows):
            with self.subTest(spelling=spelling, destination=as_dest):
                folder = spelling % (os.getpid() * 10 + i)
                pipe = "\\\\.\\pipe\\" + folder.replace("/", "\\").split("pipe\\", 1)[1] + "\\korvane.csk"
                server = subprocess.Popen(LAUNCHER + [PROBE, "pipe", pipe], stdin=subprocess.PIPE,
                                          stdout=subprocess.PIPE)
                try:
                    self.assertEqual(server.stdout.readline().strip(), b"ready")
                    args = [folder, self.arg("a")] if as_dest else [self.arg("d"), folder]
                    code, out, err = run(args)
                finally:
                    seen = server.communicate(b"", timeout=60)[0].strip()
                self.assertEqual(seen, b"untouched")
                expected = (2, b"", as_written(
                    "Unable to open %s\\korvane.csk for writing!" % folder)) if as_dest else (0, b"", b"")
                self.assertEqual((code, out, err), expected)
                self.assertEqual(folder_files(os.path.join(self.root, "d")), {})

    def test_a_lone_separator_is_the_drive_root_not_a_server(self):
        drive_c = wine_drive_c()
        work = os.path.join(drive_c, "ensure-pair-root-%d" % os.getpid())
        os.makedirs(work)
        build(self.root, {"a": PAIR_A, "d": {}})
        landed = [os.path.join(drive_c, name) for name in PAIR_A]
        self.addCleanup(lambda: [os.unlink(p) for p in landed if os.path.exists(p)])
        self.addCleanup(shutil.rmtree, work, True)
        # As the destination, from a folder on C:, it is C:\. (Wine takes a
        # leading "/" for its own Unix root, so "/" is shown on Windows only.)
        self.assertEqual(run(["\\", self.arg("a")], cwd=work), (0, b"", b""))
        self.assertEqual({n: pathlib.Path(drive_c, n).read_bytes() for n in PAIR_A}, PAIR_A)
        # As a candidate holding the pair, it is copied from.
        self.assertEqual(run([self.arg("d"), "\\"], cwd=work), (0, b"", b""))
        self.assertEqual(folder_files(os.path.join(self.root, "d")), PAIR_A)

    def test_a_redirected_message_never_shows_a_look_alike(self):
        # Best fit would write the fullwidth backslash and quotes as real
        # ones, naming another path: each is a '?', as for any character
        # the code page lacks.
        build(self.root, {"a": PAIR_A})
        dest = self.arg("Łódź\uff3c\uff02x\uff02 Ω 😀/missing")
        line = '"%s" "%s" "%s"' % (self.exe(), dest, self.arg("a"))
        code, err = self.probe_run(line, locale="en_US.UTF-8")
        message = "Unable to open %s\\korvane.csk for writing!" % dest
        self.assertEqual((code, err), (2, as_written(message, 1252)))
        self.assertIn(b"?\xf3d???x? ? ??\\missing", err)

    def test_a_device_path_longer_than_240_characters(self):
        deep = os.path.join("d" * 60, "e" * 60, "f" * 60, "g" * 60)
        build(self.root, {deep: {}, "a": PAIR_A})
        dest = "\\\\.\\" + self.arg(deep)
        self.assertGreater(len(dest), 240)
        self.assertEqual(run([dest, self.arg("a")]), (0, b"", b""))
        self.assertEqual(folder_files(os.path.join(self.root, deep)), PAIR_A)

    def test_a_redirected_message_reads_back_in_the_ansi_code_page(self):
        build(self.root, {"a": PAIR_A})
        dest = self.arg("Мой 😀 app/missing")
        line = '"%s" "%s" "%s"' % (self.exe(), dest, self.arg("a"))
        code, err = self.probe_run(line, locale="ru_RU.UTF-8")
        message = "Unable to open %s\\korvane.csk for writing!" % dest
        self.assertEqual((code, err), (2, as_written(message, 1251)))
        self.assertIn("Мой".encode("cp1251"), err)


class HeldFiles(Scratch):
    """A running program holds a destination file open, sharing nothing."""

    def hold(self, path):
        holder = subprocess.Popen(LAUNCHER + [PROBE, "hold", tool_path(path)], stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE)
        self.assertEqual(holder.stdout.readline().strip(), b"held")
        return holder

    def test_a_held_file_is_reported_and_nothing_changes(self):
        cases = [("both present, .csk held", OLD, "korvane.csk"),
                 ("both present, .db held", OLD, "korvane.db"),
                 ("only the .db, held", {"korvane.db": b"old db"}, "korvane.db")]
        for name, dest_files, held in cases:
            with self.subTest(name):
                self.tearDown()
                self.setUp()
                build(self.root, {"d": dest_files, "a": PAIR_A})
                holder = self.hold(os.path.join(self.root, "d", held))
                try:
                    code, out, err = run([self.arg("d"), self.arg("a")])
                finally:
                    holder.communicate(b"\n", timeout=60)
                path = self.arg("d") + "\\" + held
                self.assertEqual((code, out, err.decode()), (2, b"", "Unable to read %s!" % path))
                self.assertEqual(folder_files(os.path.join(self.root, "d")), dest_files)


@unittest.skipUnless(os.geteuid() == 0, "a FUSE file system is mounted as root")
class WindowsLyingSizes(Scratch):
    """Sources on the tests' FUSE file system (tests/lying_fs.cpp), read by
    the Windows build through Wine: sizes that say less or more than the
    reads give, a file that changes with every read, and one that grows
    forever."""

    def test_each_source_is_read_to_its_end_and_never_cut_short(self):
        self.assertTrue(LYING_FS, "no --lying-fs given")
        mount, prefix = os.path.join(self.root, "fuse"), os.path.join(self.root, "wine")
        os.makedirs(mount)
        os.makedirs(prefix)
        old = {"korvane.db": b"old db"}
        start = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wine-start")
        q = shlex.quote
        # The Wine server opens the files, so it runs in the mount's own
        # namespace: a prefix and server of its own, stopped before the end.
        lines = ["%s %s || exit 99" % (q(LYING_FS), q(mount)),
                 "export WINEPREFIX=%s; %s || exit 97" % (q(prefix), q(start))]
        for folder, _, _ in support.LYING_CASES:
            build(self.root, {"d-" + folder: old})
            command = " ".join(q(x) for x in LAUNCHER + [TOOL, self.arg("d-" + folder),
                                                         tool_path(os.path.join(mount, folder))])
            lines.append("%s 2>%s; echo $? >%s" % (command, q(self.path("err-" + folder)),
                                                     q(self.path("status-" + folder))))
        # A source that grows forever, copied onto a small tmpfs of its own, so
        # that a run that read on would meet its end rather than the host's.
        small = self.path("d-growing")
        command = " ".join(q(x) for x in LAUNCHER + [TOOL, tool_path(small),
                                                     tool_path(os.path.join(mount, "growing"))])
        lines += ["mkdir %s && mount -t tmpfs -o size=16m none %s || exit 96" % (q(small), q(small)),
                  "printf 'old db' >%s/korvane.db" % q(small),
                  "%s 2>%s; echo $? >%s" % (command, q(self.path("err-growing")),
                                            q(self.path("status-growing"))),
                  "{ ls -A %s; cat %s/korvane.db; } >%s; umount %s" % (
                      q(small), q(small), q(self.path("left-growing")), q(small))]
        lines += ["wineserver -k; wineserver -w", "umount %s || exit 98" % q(mount)]
        done = subprocess.run(["unshare", "-m", "--propagation", "private", "sh", "-c",
                               "\n".join(lines)], capture_output=True, timeout=600)
        self.assertEqual(done.returncode, 0, "mounting or Wine failed: %r" % done.stderr)
        with self.subTest("growing"):
            self.assertEqual((int(support.read_text(self.path("status-growing"))),
                              support.read_text(self.path("err-growing"))),
                             (2, "Unable to read %s\\growing\\korvane.db!" % tool_path(mount)))
            self.assertEqual(support.read_text(self.path("left-growing")), "korvane.db\nold db")
        for folder, status, named in support.LYING_CASES:
            with self.subTest(folder):
                message = ("Unable to read %s\\%s\\%s!" % (tool_path(mount), folder, named)
                           if named else "")
                self.assertEqual((int(support.read_text(self.path("status-" + folder))),
                                  support.read_text(self.path("err-" + folder))), (status, message))
                holds = old if status else {name: support.lying_content(gives, seed)
                                            for name, _, gives, seed in support.LYING_FILES[folder]}
                self.assertEqual(folder_files(os.path.join(self.root, "d-" + folder)), holds)

    def path(self, name):
        return os.path.join(self.root, name)


def main():
    global TOOL, LAUNCHER, WINDOWS, PROBE, LYING_FS
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--probe", default="")
    parser.add_argument("--launcher", default="")
    parser.add_argument("--lying-fs", default="", help="tests/lying_fs.cpp, built for the host")
    options, rest = parser.parse_known_args()
    TOOL, PROBE, LYING_FS = options.tool, options.probe, options.lying_fs
    LAUNCHER = options.launcher.split()
    WINDOWS = TOOL.endswith(".exe")
    if WINDOWS:
        support.own_wine_prefix()
        global ANSI_CODE_PAGE
        ANSI_CODE_PAGE = int(subprocess.run(LAUNCHER + [PROBE, "acp"], capture_output=True,
                                            check=True).stdout.strip())
        for posix_only in ("PosixOnly", "SharedFolders", "NotFiles", "Identity"):
            del globals()[posix_only]  # FIFOs, links, devices and raw bytes in names
    else:
        del globals()["WindowsCallers"]
        del globals()["WindowsConsole"]
        del globals()["HeldFiles"]
        del globals()["WindowsIdentity"]
        del globals()["WindowsLyingSizes"]  # the hostile suite reads them natively
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
