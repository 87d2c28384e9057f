#!/usr/bin/env python3
"""End-to-end table: runs the built ensure-pair on real temporary folders.

The only platform facts are how the tool is started (--launcher, e.g. wine)
and how a folder is spelt for it (tool_path), so the same table runs
against the native build and the Windows build. A case or class one
platform lacks shows on the other as skipped, with its reason; what only
the Windows build does is in windows_test.py, and what takes another user
or a hostile machine in hostile_test.py.
"""
import argparse
import fcntl
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import unittest

import support
from support import SANITIZER_ENV, put, read_bytes, read_folder, read_text, stopped_tool, wait_until


def options():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--probe", default="")  # Windows: tests/win_probe.cpp
    parser.add_argument("--launcher", default="")
    return parser.parse_known_args()


# Read before the classes, so that a class the other platform lacks shows
# as skipped, with its reason.
OPTIONS, UNITTEST_ARGS = options()
TOOL, PROBE, LAUNCHER = OPTIONS.tool, OPTIONS.probe, OPTIONS.launcher.split()
WINDOWS = TOOL.endswith(".exe")
POSIX_ONLY_WHY = "FIFOs, device nodes, throwaway roots and raw bytes in names are POSIX's"
WINDOWS_ONLY_WHY = "read-only attributes, NUL and forward slashes as text are Windows'"
ANSI_CODE_PAGE = 0  # Windows: what Wine's locale gives, asked of the probe
NOBODY = support.NOBODY
AS_NOBODY = " ".join(support.AS_NOBODY) + " "  # a shell command's start, in a throwaway root
FILE = object()  # in a layout: a plain file where a folder is expected
PAIR_A = {"korvane.csk": b"csk A\r\n\x1a\xff", "korvane.db": b"db A\n\r\x00"}
PAIR_B = {"korvane.csk": b"csk B", "korvane.db": b"db B"}
OLD = {"korvane.csk": b"old csk", "korvane.db": b"old db"}


def tool_path(path):
    """How the tool is given a folder on the host side."""
    return support.windows_path(path) if WINDOWS else path


def sep():
    return "\\" if WINDOWS else "/"


def as_written(message, code_page=None):
    """The bytes of a message on a redirected standard error: UTF-8 on
    POSIX; on Windows the ANSI code page's."""
    return support.ansi_bytes(message, code_page or ANSI_CODE_PAGE) if WINDOWS else message.encode()


def run(args, cwd=None, unprivileged=False, timeout=120):
    done = support.tool_run(TOOL, args, LAUNCHER, unprivileged, cwd=cwd, timeout=timeout)
    return done.returncode, done.stdout, done.stderr


def build(root, layout):
    """Makes each folder of layout (relative to root) hold its files, or be
    a plain file where it is FILE."""
    for folder, files in layout.items():
        if files is FILE:
            put(root, {folder: b"not a folder"})
        else:
            put(os.path.join(root, folder), files)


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


def give_to_nobody(root):
    if os.geteuid() == 0:
        support.give_to_nobody(root)


class Case:
    def __init__(self, name, layout, args, code, message="", dest=None, after=None,
                 unprivileged=False, mounts=(), timeout=120):
        self.name, self.layout, self.args, self.code = name, layout, args, code
        self.message, self.dest, self.after, self.unprivileged = message, dest, after, unprivileged
        # Folders of the layout that each get a fresh tmpfs of their own,
        # mounted in a mount namespace of the case's own.
        self.mounts, self.timeout = mounts, timeout
        # Its layout takes root to make.
        self.root_only = bool(mounts)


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


class Scratch(support.Scratch):
    PREFIX = "ensure-pair-cli-"

    def arg(self, text):
        if text.startswith("="):
            return text[1:]
        return tool_path(self.path(text))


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
            os.makedirs(self.path(folder))
            subprocess.run(["mount", "-t", "tmpfs", "tmpfs", self.path(folder)],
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
        dest = self.path(case.args[0].lstrip("="))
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
            self.assertEqual(read_folder(self.path(folder)), files)
        elif case.dest is not None:
            self.assertEqual(read_folder(dest), case.dest)
        else:
            self.assertEqual(after, before, "the destination changed")
        # Sources never change, and nothing but the pair is ever added.
        written = self.path(case.after[0] if case.after else case.args[0].lstrip("="))
        for path, content in before.items():
            if os.path.dirname(path) != written.rstrip("/"):
                self.assertEqual(after.get(path), content, path)
        for path in after:
            if path not in before:
                self.assertEqual(os.path.dirname(path), written.rstrip("/"), path)
                self.assertIn(os.path.basename(path), PAIR_A)

    def test_table(self):
        for cases, elsewhere in ((COMMON, None), (POSIX_ONLY, WINDOWS and POSIX_ONLY_WHY),
                                 (WINDOWS_ONLY, not WINDOWS and WINDOWS_ONLY_WHY)):
            for case in cases:
                with self.fresh(case.name):
                    if elsewhere:
                        self.skipTest(elsewhere)
                    self.check(case)


class ArgumentCount(Scratch):
    def test_fewer_than_two_folders_is_a_usage_error(self):
        build(self.root, {"d": {}, "a": PAIR_A})
        for args in ([], [self.arg("d")]):
            with self.subTest(args=len(args)):
                self.assertEqual(run(args), (1, b"", b""))
        self.assertEqual(os.listdir(self.path("d")), [])


class Search(Scratch):
    def test_thousands_of_candidates(self):
        build(self.root, {"d": {}, "half": {"korvane.db": b"x"}, "a": PAIR_A})
        # Relative names keep the list inside Windows' command-line limit.
        candidates = ["m%d" % i for i in range(2000)] + ["half"] * 1000 + ["a"]
        code, out, err = run(["d"] + candidates, cwd=self.root)
        self.assertEqual((code, out, err), (0, b"", b""))
        self.assertEqual(read_folder(self.path("d")), PAIR_A)


@unittest.skipIf(WINDOWS, POSIX_ONLY_WHY)
class PosixOnly(Scratch):
    def test_non_utf8_folder_names(self):
        name = b"\xff\xfe-dest"
        root = os.fsencode(self.root)
        os.mkdir(root + b"/" + name)
        build(self.root, {"a": PAIR_A})
        code, out, err = run([root + b"/" + name, self.arg("a")])
        self.assertEqual((code, out, err), (0, b"", b""))
        self.assertEqual(read_folder(root + b"/" + name),
                         {os.fsencode(k): v for k, v in PAIR_A.items()})
        code, out, err = run([root + b"/\xffmissing", self.arg("a")])
        self.assertEqual(err, b"Unable to open " + root + b"/\xffmissing/korvane.csk for writing!")

    def test_fewer_than_two_folders_opens_nothing(self):
        build(self.root, {"d": OLD})
        trace = self.path("trace")
        for args in ([], [self.arg("d")]):
            traced = subprocess.run(["strace", "-f", "-qq", "-e", "trace=%file,%desc", "-o", trace]
                                    + LAUNCHER + [TOOL] + args, capture_output=True)
            self.assertEqual(traced.returncode, 1)  # the tool ran, and said "usage"
            with open(trace) as f:
                self.assertNotIn("korvane", f.read())

    def test_fifo_in_a_candidate_never_blocks(self):
        build(self.root, {"d": {}, "fifo": {"korvane.csk": b"c"}, "a": PAIR_A})
        os.mkfifo(self.path("fifo/korvane.db"))
        os.mkfifo(self.path("d/korvane.csk"))
        code, out, err = run([self.arg("d"), self.arg("fifo"), self.arg("a")], timeout=30)
        # A FIFO where a destination file belongs is not replaced.
        self.assertEqual((code, out), (2, b""))
        self.assertEqual(err.decode(), "Unable to open %s/korvane.csk for writing!" % self.arg("d"))

    @unittest.skipIf(WINDOWS, POSIX_ONLY_WHY)
    def test_a_dead_runs_temporary_is_removed_whoever_holds_it_locked(self):
        # Temporaries are made only under the folder's lock: a run that holds
        # it knows every one it finds for a dead run's, whatever locks a
        # reader keeps on it.
        build(self.root, {"d": {STALE: b"dead"}, "a": PAIR_A})
        holder = subprocess.Popen(
            [sys.executable, "-c", "import fcntl, os, sys\n"
             "f = open(sys.argv[1], 'rb')\n"
             "fcntl.flock(f, fcntl.LOCK_SH)\n"
             "fcntl.lockf(f, fcntl.LOCK_SH)\n"
             "print('held', flush=True)\n"
             "sys.stdin.read()\n", self.path("d", STALE)],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            self.assertEqual(holder.stdout.readline(), b"held\n")
            self.assertEqual(run([self.arg("d"), self.arg("a")]), (0, b"", b""))
        finally:
            holder.communicate(b"")
        self.assertEqual(sorted(os.listdir(self.path("d"))), sorted(PAIR_A))

    def test_symlinked_destination_stays_a_link(self):
        build(self.root, {"d": {}, "real": {"csk": b"old"}, "a": PAIR_A})
        os.symlink("../real/csk", self.path("d/korvane.csk"))
        self.assertEqual(run([self.arg("d"), self.arg("a")]), (0, b"", b""))
        self.assertTrue(os.path.islink(self.path("d/korvane.csk")))
        self.assertEqual(read_folder(self.path("real")), {"csk": PAIR_A["korvane.csk"]})


@unittest.skipIf(WINDOWS, POSIX_ONLY_WHY)
@unittest.skipUnless(os.geteuid() == 0, "making device nodes and a throwaway root needs root")
class NotFiles(Scratch):
    def test_a_link_to_a_device_is_never_opened(self):
        build(self.root, {"d": {}, "c": {"korvane.csk": b"c"}, "a": PAIR_A})
        device = self.path("zero")
        os.mknod(device, 0o666 | stat.S_IFCHR, os.makedev(1, 5))
        os.symlink(device, self.path("c/korvane.db"))
        os.symlink(device, self.path("d/korvane.csk"))
        trace = self.path("trace")
        traced = subprocess.run(["strace", "-f", "-qq", "-yy", "-e", "trace=open,openat", "-o", trace,
                                 TOOL, self.arg("d"), self.arg("c"), self.arg("a")],
                                capture_output=True, env=SANITIZER_ENV)
        self.assertEqual(traced.returncode, 2)  # the destination's device is not replaced
        with open(trace) as f:
            opened = [line for line in f if "char 1:5" in line and "O_PATH" not in line]
        self.assertEqual(opened, [])

    def jail(self, files):
        """A throwaway root holding files and a copy of the tool."""
        return support.throwaway_root(self.root, TOOL, files)

    def run_jailed(self, jail, script, with_proc=True):
        """Runs script in the jail, $1 being the tool."""
        return support.run_jailed(jail, TOOL, script, with_proc)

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
        self.assertEqual(read_folder(os.path.join(jail, "d")), PAIR_A)

    def test_without_proc_a_dead_runs_temporary_is_still_removed(self):
        self.skip_under_sanitizers()
        jail = self.jail({"jail/d": {STALE: b"left by a killed run"}, "jail/a": PAIR_A})
        done = self.run_jailed(jail, 'exec "$1" /d /a', with_proc=False)
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertEqual(read_folder(os.path.join(jail, "d")), PAIR_A)

    def skip_under_sanitizers(self):
        if support.sanitized(TOOL):
            self.skipTest("sanitizer runtimes need /proc; the release workflow runs this")

    def test_without_proc_a_name_swapped_before_it_opens_is_not_taken(self):
        # The candidate's .db is looked at, then swapped for another file
        # before it is opened, with no /proc to tie the open to the look.
        # Root opens the very file looked at by its handle; another user's
        # run walks the name again and finds another file: not there.
        self.skip_under_sanitizers()
        for user, expected in (("root", PAIR_B), ("nobody", PAIR_A)):
            with self.fresh(user=user):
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
        self.assertEqual(read_folder(os.path.join(jail, "d")), PAIR_A)
        self.assertEqual(watch.opens(), 0, "the device was opened")

    def test_without_proc_a_planted_files_attributes_never_come_over(self):
        # The old .db is swapped for a planted file once the run has looked
        # at it and made its temporary, before its attributes are read
        # (without /proc, through the name again): the new .db must never
        # get the planted file's access rules, and a run that does not put
        # it in place says so. Root reads them by handle; another user's
        # run opens the name again and must find the file it looked at.
        self.skip_under_sanitizers()
        for user in ("root", "nobody"):
            with self.fresh(user=user):
                self.check_planted(user)

    def check_planted(self, user):
        jail = self.jail({"jail/d": {"korvane.db": b"old db"}, "jail/c": PAIR_A, "jail/a": PAIR_B,
                          "jail/out": {}, "jail/spare": {"korvane.db": b"planted"}})
        if user != "root":
            os.chown(os.path.join(jail, "d/korvane.db"), NOBODY, NOBODY)
        planted = os.path.join(jail, "spare/korvane.db")
        subprocess.run(["setfacl", "-m", "u:%d:rwx" % (NOBODY - 1), planted], check=True)
        os.setxattr(planted, "user.planted", b"yes")
        done = self.stopped_before(jail, user, lambda opens: 1 + next(
            i for i, line in enumerate(opens, 1) if "korvane.db.ensure-pair-" in line and "O_CREAT" in line),
            lambda: os.rename(planted, os.path.join(jail, "d/korvane.db")))
        db_path = os.path.join(jail, "d/korvane.db")
        with open(db_path, "rb") as f:
            replaced = f.read() == PAIR_A["korvane.db"]
        if replaced:
            self.assertNotIn("user.planted", os.listxattr(db_path))
            acl = subprocess.run(["getfacl", "-cn", db_path], capture_output=True, text=True, check=True)
            self.assertNotIn("user:%d:" % (NOBODY - 1), acl.stdout)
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
        self.assertEqual(read_folder(os.path.join(jail, "d")), expected)

    def stopped_before(self, jail, user, pick, swap):
        """Runs the tool in the jail without /proc as user, "$1" /d /c /a,
        once to record its opens, then again stopped just before the open
        that pick chooses (a 1-based index into the recorded opens), where
        swap changes the world. Returns the stopped run's outcome."""
        for folder in ("d", "out"):
            os.chown(os.path.join(jail, folder), NOBODY, NOBODY)
        as_user = "" if user == "root" else AS_NOBODY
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
        return self.stopped_jailed(jail, stop, swap, "the run stop before the chosen open")

    def stopped_jailed(self, jail, trace, swap, what):
        """Runs trace (strace, its log /out/trace, stopping "$1" /d ...) in
        the jail without /proc; once the run stands stopped, swap() changes
        the world and the run goes on. Returns its outcome."""
        runner = subprocess.Popen(support.jailed_command(jail, TOOL, "exec " + trace, with_proc=False),
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            wait_until(lambda: "stopped by SIGSTOP" in read_text(os.path.join(jail, "out/trace")), what,
                       runner)
            swap()
            os.kill(stopped_tool(runner.pid, "/tool/" + os.path.basename(TOOL),
                                 *trace.split('"$1" ', 1)[1].split()), signal.SIGCONT)
            out, err = runner.communicate(timeout=60)
        finally:
            if runner.poll() is None:
                runner.kill()
        return subprocess.CompletedProcess(runner.args, runner.returncode, out, err)

    def test_a_proc_that_is_not_procfs_is_taken_for_none(self):
        # A throwaway root's /proc is a plain folder whose "fd" entries are
        # planted files: a reopen through it would copy them as the pair,
        # and take a planted file for the destination's.
        self.skip_under_sanitizers()
        for user in ("root", "nobody"):
            with self.fresh(user=user):
                jail = self.jail({"jail/d": {"korvane.db": b"old db"}, "jail/a": PAIR_A})
                fds = os.path.join(jail, "proc/self/fd")
                os.makedirs(fds)
                for n in range(64):
                    with open(os.path.join(fds, str(n)), "wb") as f:
                        f.write(b"planted")
                as_user = ""
                if user == "nobody":
                    for path in ("d", "d/korvane.db"):
                        os.chown(os.path.join(jail, path), NOBODY, NOBODY)
                    as_user = AS_NOBODY
                done = self.run_jailed(jail, "exec " + as_user + '"$1" /d /a', with_proc=False)
                self.assertEqual((done.returncode, done.stderr), (0, b""))
                self.assertEqual(read_folder(os.path.join(jail, "d")), PAIR_A)

    def test_without_proc_a_device_swapped_in_for_the_replaced_file_is_never_opened(self):
        # The .db to be replaced is swapped for a device node after both
        # copies and before its attributes are read: root reads them by the
        # old file's handle; another user's run looks first and refuses.
        self.skip_under_sanitizers()
        for user, code in (("root", 0), ("nobody", 2)):
            with self.fresh(user=user):
                self.check_device_swap(user, code)

    def check_device_swap(self, user, code):
        jail = self.jail({"jail/d": {"korvane.db": b"old db"}, "jail/a": PAIR_A, "jail/out": {}})
        os.mknod(os.path.join(jail, "zero"), 0o666 | stat.S_IFCHR, os.makedev(1, 5))
        as_user = ""
        if user == "nobody":
            for path in ("d", "d/korvane.db", "out"):
                os.chown(os.path.join(jail, path), NOBODY, NOBODY)
            as_user = AS_NOBODY
        # The .db's copy starts with a clone (ioctl), tried second: stopped
        # as it returns.
        trace = (as_user + 'strace -qq -o /out/trace -e trace=ioctl,openat -e '
                 'inject=ioctl:signal=SIGSTOP:when=2 "$1" /d /a')
        done = self.stopped_jailed(jail, trace, lambda: os.rename(os.path.join(jail, "zero"), os.path.join(
            jail, "d/korvane.db")), "the run copy its .db")
        self.assertEqual(done.returncode, code, done.stderr)
        with open(os.path.join(jail, "out/trace")) as f:
            after = f.read().split("stopped by SIGSTOP", 1)[1].splitlines()
        opened = [line for line in after if re.match(r'^openat\(\d+, "korvane\.db", ', line)
                  and "O_PATH" not in line and not re.search(r"= -1 ", line)]
        self.assertEqual(opened, [], "the name was opened after the swap")

    def test_without_proc_a_file_the_caller_may_only_write_is_replaced(self):
        self.skip_under_sanitizers()
        jail = self.jail({"jail/d": OLD, "jail/a": PAIR_A})
        for path in ("d", "d/korvane.csk", "d/korvane.db"):
            os.chown(os.path.join(jail, path), NOBODY, NOBODY)
        os.chmod(os.path.join(jail, "d/korvane.csk"), 0o200)
        done = self.run_jailed(jail, "exec " + AS_NOBODY + '"$1" /d /a', with_proc=False)
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertEqual(read_folder(os.path.join(jail, "d")), PAIR_A)
        self.assertEqual(stat.S_IMODE(os.stat(os.path.join(jail, "d/korvane.csk")).st_mode), 0o200)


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
        self.assertEqual(sorted(os.listdir(self.path("d"))),
                         sorted(NOT_OURS + list(PAIR_A)))

    def test_a_run_with_nothing_to_copy_touches_nothing(self):
        build(self.root, {"d": dict(OLD, **{STALE: b"dead"})})
        self.assertEqual(run([self.arg("d"), self.arg("missing")]), (0, b"", b""))
        self.assertIn(STALE, os.listdir(self.path("d")))


class RunsAtOnce(Scratch):
    """Runs that meet in one destination: at once, or after one was killed."""

    def test_runs_at_once_leave_one_candidates_whole_pair(self):
        size, runs = 256 * 1024, 12
        pairs = [{"korvane.csk": bytes([i]) * (size + i), "korvane.db": bytes([i + 100]) * (size + i)}
                 for i in range(runs)]
        build(self.root, {"c%d" % i: pair for i, pair in enumerate(pairs)})
        dest = self.path("d")
        for round_ in range(6):
            with self.subTest(round=round_, db_in_place=bool(round_ % 2)):
                shutil.rmtree(dest, ignore_errors=True)
                build(self.root, {"d": {"korvane.db": b"old db"} if round_ % 2 else {}})
                started = [subprocess.Popen(LAUNCHER + [TOOL, self.arg("d"), self.arg("c%d" % i)],
                                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                           for i in range(runs)]
                results = [proc.communicate(timeout=300) + (proc.returncode,) for proc in started]
                self.assertEqual(results, [(b"", b"", 0)] * runs)
                self.assertIn(read_folder(dest), pairs, "not one candidate's pair")

    def test_a_run_killed_while_it_writes_lets_the_next_one_in(self):
        # Large enough that the first run is still copying when it is killed.
        size = 192 * 1024 * 1024
        build(self.root, {"d": {}, "a": {"korvane.csk": b"c" * size, "korvane.db": b"d" * 1024}})
        dest = self.path("d")
        first = subprocess.Popen(LAUNCHER + [TOOL, self.arg("d"), self.arg("a")],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_until(lambda: any(".ensure-pair-" in n for n in os.listdir(dest)),
                   "the first run start writing", first)
        first.kill()
        first.wait(timeout=60)
        self.assertNotIn("korvane.csk", os.listdir(dest), "the first run finished before the kill")
        # Whatever it held, or left, of its lock must not keep the next
        # run waiting.
        self.assertEqual(run([self.arg("d"), self.arg("a")], timeout=120), (0, b"", b""))
        self.assertEqual(sorted(os.listdir(dest)), ["korvane.csk", "korvane.db"])
        self.assertEqual(os.path.getsize(os.path.join(dest, "korvane.csk")), size)


def main():
    global ANSI_CODE_PAGE
    if WINDOWS:
        ANSI_CODE_PAGE = support.start_wine(LAUNCHER, PROBE)
    unittest.main(argv=[sys.argv[0]] + UNITTEST_ARGS, verbosity=2)


if __name__ == "__main__":
    main()
