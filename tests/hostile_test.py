#!/usr/bin/env python3
"""The replacement's promises on a hostile Linux machine: runs that meet
in a folder their links lead into, ACLs (kept, defaulted, very large,
missing), extended attributes, sources that change while they are copied
or lie about their holes or sizes (a FUSE file system of the tests' own),
other users' links and files in shared folders and in any part of a path,
leases, names near the system's limits, files that cannot be replaced in
place, and the tool's own temporaries while it runs.

Races are arranged, never hoped for: a run is made to wait on a lock the
test holds (seen in /proc/locks), or stopped by strace at a chosen call
while the test changes the world under it. Needs root, which plays the
caller and, through setpriv or a forked child, the other user.
"""
import argparse
import fcntl
import hashlib
import os
import random
import re
import signal
import stat
import subprocess
import sys
import time
import unittest

import support
from support import (AS_NOBODY, LOCK_NAME, PRIVATE_MOUNTS, SANITIZER_ENV, TEMP, WAIT, as_nobody,
                     changed_while_stopped, hold_tool_lock, kill_traced, lock_waiters, put,
                     read_folder, read_text, sparse, start_stopped, stopped_child, wait_until)

TOOL = ""
LYING_FS = ""
NOBODY = support.NOBODY
PAIR_A = {"korvane.csk": b"csk A" * 1000, "korvane.db": b"db A" * 1000}
PAIR_B = {"korvane.csk": b"csk B" * 1000, "korvane.db": b"db B" * 1000}
OLD = {"korvane.csk": b"old csk", "korvane.db": b"old db"}


def run(args, unprivileged=False, timeout=120, prefix=()):
    done = support.tool_run(TOOL, args, unprivileged=unprivileged, prefix=prefix, timeout=timeout)
    return done.returncode, done.stderr.decode("utf-8", "replace")


def summary(files):
    """Each file's size and digest: what a failing comparison shows, rather
    than a diff of megabytes."""
    return {name: (len(data), hashlib.sha256(data).hexdigest()[:16]) for name, data in files.items()}


def acl_of(path):
    return subprocess.run(["getfacl", "-cnp", path], capture_output=True, text=True,
                          check=True).stdout


def attributes_of(path):
    done = subprocess.run(["getfattr", "-d", "-m", "-", "--absolute-names", path],
                          capture_output=True, text=True, check=True)
    return sorted(line for line in done.stdout.splitlines() if "=" in line)


def dead_pid():
    """The number of a process that has ended."""
    done = subprocess.Popen(["true"])
    done.wait()
    return done.pid


def waiters_on(folder):
    """How many runs wait now for folder's lock."""
    return lock_waiters(os.path.join(folder, LOCK_NAME))


def pair_in(folder):
    """What folder holds besides a lock file held there, which is never
    opened: closing any descriptor on it would let go of the test's own
    lock."""
    result = {}
    for name in os.listdir(folder):
        if name != LOCK_NAME:
            with open(os.path.join(folder, name), "rb") as f:
                result[name] = f.read()
    return result


class Scratch(support.Scratch):
    PREFIX = "ensure-pair-hostile-"
    UNFIX = True

    def hold_lock(self, folder):
        """Holds folder's lock as a run of another user who may write it."""
        release = hold_tool_lock(folder)
        self.addCleanup(lambda: os.path.exists(os.path.join(folder, LOCK_NAME)) and release())
        return release

    def start(self, args):
        return subprocess.Popen([TOOL] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=SANITIZER_ENV)

    def finish(self, process):
        out, err = process.communicate(timeout=WAIT)
        return process.returncode, out + err


class Stepped:
    """A run under strace, stopped as each of calls returns and let go on,
    stop by stop, until it stands just after a chosen call."""

    def __init__(self, args, log, calls):
        self.log = log
        self.tracer = subprocess.Popen(["strace", "-qq", "-o", log, "-e", "trace=" + calls,
                                        "-e", "inject=%s:signal=SIGSTOP" % calls, TOOL] + args,
                                       env=SANITIZER_ENV, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE)
        self.handled = 0

    def stops(self):
        last, stopped = "", []
        for line in read_text(self.log).splitlines():
            if "stopped by SIGSTOP" in line:
                stopped.append(last)
            elif re.match(r"^\w+\(", line):
                last = line
        return stopped

    def go_on(self):
        if self.handled and self.tracer.poll() is None:
            os.kill(stopped_child(self.tracer.pid), signal.SIGCONT)

    def until(self, *parts):
        """Lets the run go on until it stops after a call whose line holds
        every one of parts: False where it ends first."""
        deadline = time.monotonic() + WAIT
        while True:
            self.go_on()
            while len(self.stops()) <= self.handled:
                if self.tracer.poll() is not None:
                    return False
                assert time.monotonic() < deadline, "never saw a stop of %r" % (parts,)
                time.sleep(0.005)
            self.handled += 1
            if all(part in self.stops()[self.handled - 1] for part in parts):
                return True

    def finish(self):
        """Lets the run go on to its end: its status and standard error."""
        self.until("no call holds this")
        out, err = self.tracer.communicate(timeout=WAIT)
        return self.tracer.returncode, err.decode()

    def kill(self):
        kill_traced(self.tracer)


class LandingFolders(Scratch):
    """The lock is on the folder the files land in, wherever links lead."""

    def linked_into(self, dest, folder):
        os.makedirs(dest)
        for name in PAIR_A:
            os.symlink(os.path.join(folder, name), os.path.join(dest, name))

    def test_two_destinations_linked_into_one_folder_never_mix(self):
        put(self.path("x"), {})
        put(self.path("a"), PAIR_A)
        put(self.path("b"), PAIR_B)
        self.linked_into(self.path("d1"), self.path("x"))
        self.linked_into(self.path("d2"), self.path("x"))
        release = self.hold_lock(self.path("x"))
        runs = [self.start([self.path("d1"), self.path("a")]),
                self.start([self.path("d2"), self.path("b")])]
        # Each run waits for the lock of the folder its links lead into,
        # not only its own, and writes nothing there meanwhile.
        wait_until(lambda: waiters_on(self.path("x")) == 2, "both runs wait for x's lock")
        self.assertEqual(pair_in(self.path("x")), {}, "written while x was locked")
        release()
        self.assertEqual([self.finish(r) for r in runs], [(0, b"")] * 2)
        self.assertIn(read_folder(self.path("x")), (PAIR_A, PAIR_B))

    def test_runs_through_a_fuse_view_and_beneath_keep_each_other_out(self):
        # bindfs shows a folder as a file system of its own, whose kernel
        # locks never reach the folder beneath, nor a second bindfs view:
        # runs meet on the lock's name, which every view shares. The first
        # run stands holding the lock; the second must wait (seen polling)
        # and then find the first's pair in place. A reader's flocks on the
        # folder hold neither.
        support.in_own_mount_namespace(self.views_keep_each_other_out)

    def views_keep_each_other_out(self):
        beneath = self.path("beneath")
        views = [self.path("view1"), self.path("view2")]
        put(self.path("a"), PAIR_A)
        put(self.path("b"), PAIR_B)
        put(beneath, {})
        for view in views:
            os.makedirs(view)
            subprocess.run(["bindfs", "-o", "allow_other", beneath, view], check=True)
        # A user who may only read the folder flocks it in every view, as
        # long as the runs go on: on FUSE that flock was once the lock.
        readers = [subprocess.Popen(
            AS_NOBODY + [sys.executable, "-c", "import fcntl, os, sys\n"
                         "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
                         "fcntl.flock(fd, fcntl.LOCK_EX)\n"
                         "print('held', flush=True)\n"
                         "sys.stdin.read()\n", folder],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE) for folder in [beneath] + views]
        for reader in readers:
            self.assertEqual(reader.stdout.readline(), b"held\n")
        try:
            # A folder of its own each time, which no view has looked at yet.
            for i, (first_in, second_in) in enumerate([(beneath, views[0]), (views[0], beneath),
                                                       (views[0], views[1])]):
                tag = "d%d" % i
                put(os.path.join(beneath, tag), {})
                # No subTest here: this runs in a child process, whose
                # subtests' failures would not reach the suite.
                self.one_view_then_another(os.path.join(beneath, tag),
                                           os.path.join(first_in, tag),
                                           os.path.join(second_in, tag), tag)
        finally:
            for reader in readers:
                reader.communicate(b"")
            for view in views:
                support.unmount_fuse(view)

    def one_view_then_another(self, beneath, first_in, second_in, tag):
        log, polls = self.path("log" + tag), self.path("polls" + tag)
        first = start_stopped([TOOL, first_in, self.path("a")], log, "renameat2", 1)
        second = None
        try:
            second = subprocess.Popen(
                ["strace", "-qq", "-o", polls, "-e", "trace=nanosleep,clock_nanosleep", TOOL,
                 second_in, self.path("b")], env=SANITIZER_ENV, stdout=subprocess.PIPE,
                stderr=subprocess.PIPE)
            wait_until(lambda: "nanosleep" in read_text(polls) or second.poll() is not None,
                       "the second run wait for the first")
            if second.poll() is not None:
                self.fail("the second run ended: %s" % (self.finish(second),))
            self.assertEqual(pair_in(beneath), {}, "written while another view's run held it")
            os.kill(stopped_child(first.pid), signal.SIGCONT)
            results = [self.finish(first), self.finish(second)]
        finally:
            kill_traced(first)
            if second is not None and second.poll() is None:
                second.kill()
                second.communicate()
        self.assertEqual(results, [(0, b""), (0, b"")], (first_in, second_in))
        self.assertEqual(read_folder(beneath), PAIR_A, (first_in, second_in))

    def test_a_runs_calls_on_the_lock_are_the_models_steps(self):
        # One run alone, traced: the calls that read or change the lock's
        # names, in order, are the steps the model gives one run.
        sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
        import lock_model
        state, steps = lock_model.entry_start(1)[0], []
        while True:
            mine = [(label, nxt) for actor, label, nxt in lock_model.entry_steps(state)
                    if actor == 0 and label != "kill"]
            if not mine:
                break
            label, state = mine[0]
            if label != "the pair written":
                steps.append(label.split(",")[0])
        put(self.path("d"), {})
        put(self.path("a"), PAIR_A)
        log = self.path("log")
        self.assertEqual(run([self.path("d"), self.path("a")], timeout=WAIT,
                             prefix=["strace", "-qq", "-y", "-o", log, "-e",
                                     "trace=mkdirat,openat,fcntl,linkat,renameat,renameat2,unlinkat,"
                                     "close"]),
                         (0, ""))
        kinds = [
            (r'^mkdirat\(.*"\.ensure-pair\.lock\.ensure-pair-[0-9a-f]+\.tmp"', "new_lock: mkdirat"),
            (r'^openat\(.*"ensure-pair-record-[0-9a-f]+", O_RDWR\|O_CREAT', "new_lock: openat record"),
            (r'^openat\(\d+<[^>]*\.ensure-pair\.lock\.ensure-pair-[0-9a-f]+\.tmp>, "\.", O_RDWR\|O_CREAT'
             r'|^openat\(.*O_TMPFILE', "new_lock: openat record"),
            (r'^linkat\(.*"ensure-pair-record-[0-9a-f]+"', "new_lock: openat record"),
            (r'^renameat2?\(.*"\.ensure-pair\.lock\.ensure-pair-[0-9a-f]+\.tmp", \d+<[^>]*>, '
             r'"\.ensure-pair\.lock"', "publish: renameat"),
            # The record as it was named, or, made unnamed and linked in, as
            # its descriptor still shows it.
            (r'^close\(\d+<[^>]*/\.ensure-pair\.lock/(ensure-pair-record-|#\d+>)',
             "unlock_one: close"),
            (r'^renameat2?\(.*"\.ensure-pair\.lock/ensure-pair-record-', "remove_record: renameat out"),
            (r'^unlinkat\(.*"\.ensure-pair\.lock", AT_REMOVEDIR', "unlock_one: unlinkat AT_REMOVEDIR"),
        ]
        traced = []
        for line in read_text(log).splitlines():
            kind = next((k for pattern, k in kinds if re.search(pattern, line)), None)
            if kind is not None and (not traced or traced[-1] != kind):
                traced.append(kind)
        self.assertEqual(traced, steps)

    def test_a_run_killed_at_any_lock_call_leaves_the_others_to_end_well(self):
        # A run stopped at each call that reads or changes its lock's names
        # (found in a clean run's trace), as root and as a user who owns the
        # folder, while one or two other runs start; then killed. Whatever
        # the others met (nothing yet, its private folder, its lock), each
        # ends well and one whole pair, and nothing else, is left.
        put(self.path("a"), PAIR_A)
        put(self.path("b"), PAIR_B)
        calls = "mkdirat,openat,fcntl,write,fchmod,renameat,renameat2,close,unlinkat"
        put(self.path("clean"), {})
        log = self.path("clean-log")
        subprocess.run(["strace", "-qq", "-y", "-o", log, "-e", "trace=" + calls, TOOL,
                        self.path("clean"), self.path("a")], env=SANITIZER_ENV, check=True)
        points = [(call, count) for call, count, line in support.numbered_calls(log)
                  if LOCK_NAME in line]
        self.assertGreaterEqual(len(points), 6, "the lock's calls were not found")
        cases = [(user, as_user, waiters, point) for user, as_user in (("root", []), ("a user", AS_NOBODY))
                 for waiters in (1, 2) for point in points]
        for i, (user, as_user, waiters, (call, when)) in enumerate(cases):
            with self.fresh(user, waiters=waiters, call="%s #%d" % (call, when)):
                self.killed_at(as_user, waiters, call, when, self.path("d"))

    def killed_at(self, as_user, waiters, call, when, dest):
        log = dest + "-log"
        tool = support.tool_anyone_may_run(TOOL) if as_user else TOOL
        put(self.path("a"), PAIR_A)
        put(self.path("b"), PAIR_B)
        put(dest, {})
        if as_user:
            for folder in (self.root, dest):
                os.chown(folder, support.NOBODY, support.NOBODY)
        tracer = subprocess.Popen(as_user + ["strace", "-qq", "-o", log, "-e", "trace=" + call, "-e",
                                  "inject=%s:signal=SIGSTOP:when=%d" % (call, when), tool, dest,
                                  self.path("a")], env=SANITIZER_ENV, stdout=subprocess.PIPE,
                                 stderr=subprocess.PIPE)
        others = []
        try:
            wait_until(lambda: "stopped by SIGSTOP" in read_text(log), "the run stop", tracer)
            others = [subprocess.Popen(as_user + [tool, dest, self.path("ab"[i % 2])],
                                       env=SANITIZER_ENV, stdout=subprocess.PIPE,
                                       stderr=subprocess.PIPE) for i in range(waiters)]
            os.kill(stopped_child(tracer.pid), signal.SIGKILL)
            results = [self.finish(other) for other in others]
        finally:
            kill_traced(tracer)
            for other in others:
                if other.poll() is None:
                    other.kill()
                    other.communicate()
        self.assertEqual(results, [(0, b"")] * waiters)
        landed = {k: v for k, v in read_folder(dest).items() if k in PAIR_A}
        self.assertIn(landed, (PAIR_A, PAIR_B))
        # What else may stay is the killed run's private lock folder, where
        # the others cleaned up while it still lived: the next run that
        # copies clears it.
        left = set(os.listdir(dest)) - set(PAIR_A)
        self.assertTrue(all(re.match(r"^\.ensure-pair\.lock\.ensure-pair-[0-9a-f]{16}\.tmp$", n)
                            for n in left), left)
        os.unlink(os.path.join(dest, "korvane.db"))
        again = subprocess.run(as_user + [tool, dest, self.path("a")], env=SANITIZER_ENV,
                               capture_output=True, timeout=WAIT)
        self.assertEqual((again.returncode, again.stderr), (0, b""))
        self.assertEqual(sorted(os.listdir(dest)), sorted(PAIR_A))

    def test_a_pair_put_in_place_while_a_run_waits_is_left_alone(self):
        put(self.path("d"), {})
        put(self.path("a"), PAIR_A)
        release = self.hold_lock(self.path("d"))
        run_ = self.start([self.path("d"), self.path("a")])
        wait_until(lambda: waiters_on(self.path("d")) == 1, "the run wait for the lock", run_)
        put(self.path("d"), OLD)  # what a run ahead of it would have done
        release()
        self.assertEqual(self.finish(run_), (0, b""))
        self.assertEqual(read_folder(self.path("d")), OLD)

    def test_names_landing_in_two_folders_wait_for_each_folders_lock(self):
        for held in ("x", "y"):
            # Two fresh tmpfs mounts: two folders with one inode number.
            for mounted in (False, True):
                with self.fresh(held=held, mounted=mounted):
                    if mounted:
                        support.in_own_mount_namespace(self.wait_for_each, held, True)
                    else:
                        self.wait_for_each(held, False)

    def wait_for_each(self, held, mounted):
        put(self.path("x"), {})
        put(self.path("y"), {})
        if mounted:
            for folder in ("x", "y"):
                subprocess.run(["mount", "-t", "tmpfs", "-o", "mode=755", "tmpfs", self.path(folder)],
                               check=True)
            assert os.stat(self.path("x")).st_ino == os.stat(self.path("y")).st_ino, \
                "the fixture needs one inode number on two devices"
        put(self.path("a"), PAIR_A)
        put(self.path("d"), {})
        os.symlink(self.path("x/korvane.csk"), self.path("d/korvane.csk"))
        os.symlink(self.path("y/korvane.db"), self.path("d/korvane.db"))
        release = self.hold_lock(self.path(held))
        run_ = self.start([self.path("d"), self.path("a")])
        wait_until(lambda: waiters_on(self.path(held)) == 1, "the run wait for the lock", run_)
        self.assertEqual((pair_in(self.path("x")), pair_in(self.path("y"))), ({}, {}))
        release()
        self.assertEqual(self.finish(run_), (0, b""))
        self.assertEqual(read_folder(self.path("x")), {"korvane.csk": PAIR_A["korvane.csk"]})
        self.assertEqual(read_folder(self.path("y")), {"korvane.db": PAIR_A["korvane.db"]})

    def test_links_turned_elsewhere_while_a_run_waits_are_locked_anew(self):
        # (how many times the links are turned, each time the run is seen
        # waiting, the folder that then holds the pair). Turned more often
        # than the run tries, it gives up rather than write where it holds
        # no lock.
        cases = [("turned once", 1, "f1"), ("turned every time", 12, None)]
        for name, turns, holder in cases:
            with self.fresh(name):
                gave_up = "Unable to open %s for writing!" % self.path("d", "korvane.csk")
                self.assertEqual(self.turned_while_waiting(turns),
                                 (0, b"") if holder else (2, gave_up.encode()))
                folders = ["f%d" % i for i in range(turns + 1)]
                self.assertEqual({f: read_folder(self.path(f)) for f in folders},
                                 {f: PAIR_A if f == holder else {} for f in folders})
                self.assertEqual(sorted(os.listdir(self.path("d"))), sorted(PAIR_A))
                self.assertEqual(read_folder(self.path("a")), PAIR_A)

    def turned_while_waiting(self, turns):
        """A run whose links lead into f0, turned at once (as a rename
        does) into f1, f2, ... each time it waits for the lock where they
        lead, up to turns times, while every f folder's lock is held: its
        status and message."""
        put(self.path("a"), PAIR_A)
        folders = [self.path("f%d" % i) for i in range(turns + 1)]
        for folder in folders:
            put(folder, {})
        self.linked_into(self.path("d"), folders[0])
        held = [self.hold_lock(folder) for folder in folders]
        run_ = self.start([self.path("d"), self.path("a")])
        try:
            for i in range(turns + 1):
                wait_until(lambda: run_.poll() is not None or waiters_on(folders[i]) == 1,
                           "the run wait for f%d's lock" % i)
                if run_.poll() is not None:
                    break
                self.assertEqual([pair_in(f) for f in folders], [{}] * len(folders),
                                 "written while f%d was locked" % i)
                if i < turns:
                    for name in PAIR_A:
                        os.symlink(os.path.join(folders[i + 1], name), self.path("d", name + ".new"))
                        os.rename(self.path("d", name + ".new"), self.path("d", name))
                held[i]()
                held[i] = None
        finally:
            for release in held:
                if release is not None:
                    release()
        return self.finish(run_)

    def test_crosswise_links_never_make_two_runs_wait_for_each_other(self):
        # d1's .csk lands in p and its .db in q; d2's the other way round.
        put(self.path("p"), {})
        put(self.path("q"), {})
        put(self.path("a"), PAIR_A)
        put(self.path("b"), PAIR_B)
        for dest, csk_in, db_in in (("d1", "p", "q"), ("d2", "q", "p")):
            put(self.path(dest), {})
            os.symlink(self.path(csk_in, "korvane.csk"), self.path(dest, "korvane.csk"))
            os.symlink(self.path(db_in, "korvane.db"), self.path(dest, "korvane.db"))
        log = self.path("log")
        # The first run stopped holding one folder's lock, as the rename that
        # puts its lock in place returns, while the second takes what it can
        # and waits.
        first = start_stopped([TOOL, self.path("d1"), self.path("a")], log, "renameat2", 1)
        second = None
        try:
            second = self.start([self.path("d2"), self.path("b")])
            wait_until(lambda: waiters_on(self.path("p")) + waiters_on(self.path("q")) == 1,
                       "the second run wait", second)
            os.kill(stopped_child(first.pid), signal.SIGCONT)
            # Both end: a deadlock fails here, after the bound, never hangs.
            try:
                results = [self.finish(first), self.finish(second)]
            except subprocess.TimeoutExpired:
                self.fail("the two runs wait for each other")
        finally:
            kill_traced(first)
            if second is not None:
                kill_traced(second)
        self.assertEqual(results, [(0, b""), (0, b"")])

    def test_a_run_that_finds_the_pair_removes_a_dead_runs_lock_and_only_that(self):
        # A killed run or a power cut can leave a lock on the disk after the
        # pair was put in place; a live run's lock stays.
        locks = {"a dead run's": lambda: support.make_tool_lock(self.path("d"), dead_pid(), False),
                 "an emptied one": lambda: os.mkdir(self.path("d", LOCK_NAME)),
                 "an older build's dead lock file":
                     lambda: put(self.path("d"), {LOCK_NAME: b""}, mode=0o644),
                 "a live run's": lambda: self.hold_lock(self.path("d"))}
        for name, plant in locks.items():
            with self.fresh(name):
                put(self.path("d"), OLD)
                plant()
                self.assertEqual(run([self.path("d"), self.path("a")], timeout=WAIT), (0, ""))
                live = name == "a live run's"
                self.assertEqual(sorted(os.listdir(self.path("d"))),
                                 sorted(list(OLD) + ([LOCK_NAME] if live else [])))

    def test_two_runs_taking_over_one_dead_lock_both_end_well(self):
        # One run stops just before it takes the dead run's record out of
        # the lock; the other takes the lock over, copies and lets go, so
        # that the record is gone when the first goes on. A third is
        # killed at the same point, which leaves nothing in the way.
        put(self.path("d"), {})
        put(self.path("a"), PAIR_A)
        put(self.path("b"), PAIR_B)
        support.make_tool_lock(self.path("d"), dead_pid(), False)
        # Its one kill() asks whether the dead run lives.
        killed = start_stopped([TOOL, self.path("d"), self.path("b")], self.path("killed"),
                               "kill", 1, trace="kill,renameat2")
        kill_traced(killed)
        other = []
        code, _, err = changed_while_stopped(
            [TOOL, self.path("d"), self.path("a")], self.path("log"), "kill", 1,
            lambda: other.append(run([self.path("d"), self.path("b")], timeout=WAIT)),
            trace="kill,renameat2")
        self.assertEqual(other, [(0, "")])
        self.assertIn("ensure-pair-record-", read_text(self.path("log")), "the stop was not before the take-over")
        # The first finds the pair in place under the lock, and leaves it.
        self.assertEqual((code, err.decode()), (0, ""))
        self.assertEqual(read_folder(self.path("d")), PAIR_B)

    def test_a_run_clearing_beside_a_pair_never_empties_a_lock_being_made(self):
        # x holds a pair of its own and a dead run's lock; d1 and d2 link
        # into x under other names. s (on x) finds the pair and clears the
        # dead lock with the private folders beside it, while r (on d1) has
        # cleared that lock first and stands with its record made but not
        # yet locked: s must not take that record, or r's lock is an empty
        # folder that t (on d2) removes and takes while r copies.
        put(self.path("x"), PAIR_A)
        put(self.path("b"), PAIR_B)
        put(self.path("c"), {"korvane.csk": b"csk C" * 1000, "korvane.db": b"db C" * 1000})
        for dest in ("d1", "d2"):
            os.makedirs(self.path(dest))
            for name in PAIR_A:
                os.symlink(self.path("x", "in" + name), self.path(dest, name))
        fd, _ = support.make_tool_lock(self.path("x"), pid=dead_pid(), locked=False)
        os.close(fd)
        s = Stepped([self.path("x"), self.path("b")], self.path("s.log"), "newfstatat,unlinkat")
        r = Stepped([self.path("d1"), self.path("b")], self.path("r.log"), "openat,linkat,renameat")
        self.addCleanup(s.kill)
        self.addCleanup(r.kill)
        self.assertTrue(s.until(LOCK_NAME + '"'))
        # Just after r's record gets its name: made so (O_CREAT) where the
        # file system makes no unnamed files, else linked in whole.
        self.assertTrue(r.until("ensure-pair-record-"))
        s.until("unlinkat", "ensure-pair-record-")  # what s may take out of r's lock
        self.assertTrue(r.until("renameat", '"inkorvane.csk"'))  # r holds x's lock
        self.assertEqual(s.finish(), (0, ""))
        t = self.start([self.path("d2"), self.path("c")])
        self.addCleanup(lambda: t.poll() is None and t.kill())
        # t waits for r's lock: were r's lock empty, t would take it and copy.
        wait_until(lambda: t.poll() is not None or waiters_on(self.path("x")) == 1,
                   "t end or wait for x's lock")
        if t.poll() is not None:
            self.fail("t took x's lock while r held it: %r" % (self.finish(t),))
        self.assertEqual(r.finish(), (0, ""))
        self.assertEqual(self.finish(t), (0, b""))
        landed = read_folder(self.path("x"))
        self.assertEqual({name: landed["in" + name] for name in PAIR_A}, PAIR_B)

    def test_what_else_stands_under_the_lock_name_is_refused_and_left_alone(self):
        # Never followed, opened to wait on, or removed: a link, a FIFO, a
        # folder, or a user's own file of that name.
        plants = {"a link": lambda p: os.symlink(self.path("a", "korvane.db"), p),
                  "a FIFO": os.mkfifo,
                  "a folder holding a file": lambda p: put(p, {"notes": b"mine"}),
                  "a file with content": lambda p: put(self.root, {p: b"my notes"})}
        for name, plant in plants.items():
            for copying in (True, False):
                with self.fresh(name, copying=copying):
                    put(self.path("a"), PAIR_A)
                    put(self.path("d"), {} if copying else OLD)
                    lock = self.path("d", LOCK_NAME)
                    plant(lock)
                    before = os.lstat(lock)
                    status = run([self.path("d"), self.path("a")], timeout=WAIT)
                    self.assertEqual(status, (2, "Unable to open %s for writing!"
                                              % self.path("d/korvane.csk")) if copying else (0, ""))
                    self.assertEqual(read_folder(self.path("a")), PAIR_A)
                    after_ = os.lstat(lock)
                    self.assertEqual((after_.st_ino, after_.st_mode, after_.st_size),
                                     (before.st_ino, before.st_mode, before.st_size))

    def test_a_folder_that_cannot_lock_refuses_and_changes_nothing(self):
        # Unlocked, two runs could mix their pairs without a word.
        put(self.path("d"), {"korvane.db": b"old db"})
        put(self.path("a"), PAIR_A)
        strace = ["strace", "-f", "-qq", "-o", os.devnull, "-e", "trace=fcntl", "-e",
                  "inject=fcntl:error=ENOLCK"]
        self.assertEqual(run([self.path("d"), self.path("a")], prefix=strace),
                         (2, "Unable to open %s for writing!" % self.path("d/korvane.csk")))
        self.assertEqual(read_folder(self.path("d")), {"korvane.db": b"old db"})


class WhoMayHold(Scratch):
    """Only a user who may write the folder can make a run into it wait:
    the other user here may read the folder, never write it."""

    def held_by_nobody(self, script, *args, then=""):
        """The other user, as a child process, once script (Python, on
        args) holds what it takes; it lets go, and does then, when its
        standard input ends."""
        script = "import fcntl, os, sys\n" + script + "print('held', flush=True)\nsys.stdin.read()\n" + then
        holder = subprocess.Popen(AS_NOBODY + [sys.executable, "-c", script] + list(args),
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        self.addCleanup(lambda: holder.communicate(b"", timeout=WAIT))
        self.assertEqual(holder.stdout.readline(), b"held\n")
        return holder

    def held_by_reader(self, folder, stale):
        """The other user holds every lock a reader can take on folder: an
        flock on the folder itself and, on a lock file a killed run left
        (stale), an flock and a read lock."""
        return self.held_by_nobody("folder = os.open(sys.argv[1], os.O_RDONLY | os.O_DIRECTORY)\n"
                                   "fcntl.flock(folder, fcntl.LOCK_EX)\n"
                                   "if sys.argv[2] == 'stale':\n"
                                   "    lock = os.open(os.path.join(sys.argv[1], sys.argv[3]), os.O_RDONLY)\n"
                                   "    fcntl.flock(lock, fcntl.LOCK_EX)\n"
                                   "    fcntl.lockf(lock, fcntl.LOCK_SH)\n",
                                   folder, "stale" if stale else "", LOCK_NAME)

    def test_a_user_who_may_only_read_the_folder_cannot_hold_a_run(self):
        for name, stale in (("the folder flocked", False),
                            ("a killed run's lock file flocked and read-locked", True)):
            with self.fresh(name):
                put(self.path("d"), {"korvane.db": b"old db"})
                put(self.path("a"), PAIR_A)
                if stale:  # as a run killed while it held the lock leaves it
                    put(self.path("d"), {LOCK_NAME: b""}, mode=0o644)
                self.held_by_reader(self.path("d"), stale)
                self.assertEqual(run([self.path("d"), self.path("a")], timeout=WAIT), (0, ""))
                self.assertEqual(read_folder(self.path("d")), PAIR_A)

    def test_a_user_who_may_write_the_folder_holds_a_run_until_it_lets_go(self):
        put(self.path("d"), {})
        put(self.path("a"), PAIR_A)
        os.chmod(self.path("d"), 0o777)
        holder = self.held_by_nobody("path = os.path.join(sys.argv[1], sys.argv[2])\n"
                                     "fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o644)\n"
                                     "fcntl.lockf(fd, fcntl.LOCK_EX)\n", self.path("d"), LOCK_NAME,
                                     then="os.unlink(path)\n")
        try:
            run_ = self.start([self.path("d"), self.path("a")])
            wait_until(lambda: waiters_on(self.path("d")) == 1, "the run wait for the lock", run_)
            self.assertIsNone(run_.poll())
            self.assertEqual(pair_in(self.path("d")), {}, "written while the folder was locked")
        finally:
            holder.communicate(b"", timeout=WAIT)
        self.assertEqual(self.finish(run_), (0, b""))
        self.assertEqual(read_folder(self.path("d")), PAIR_A)


class AccessRules(Scratch):
    """A replaced file keeps who may use it: its access ACL, its extended
    attributes and its mode; a folder's default ACL widens none of them."""

    def test_an_acl_entry_survives_a_replacement(self):
        # Without /proc (a throwaway root's), the old file's ACL is still
        # read by the handle the run holds.
        for with_proc in (True, False):
            with self.fresh(proc=with_proc):
                files = {"d": {"korvane.db": b"old db"}, "a": PAIR_A}
                if with_proc:
                    base = self.root
                    for folder, content in files.items():
                        put(self.path(folder), content)
                elif support.sanitized(TOOL):
                    self.skipTest("sanitizer runtimes need /proc; the release workflow runs this")
                else:
                    base = support.throwaway_root(self.root, TOOL, {"jail/" + folder: content
                                                                   for folder, content in files.items()})
                db = os.path.join(base, "d/korvane.db")
                subprocess.run(["setfacl", "-m", "u:%d:rw" % NOBODY, db], check=True)
                if with_proc:
                    outcome = run([os.path.join(base, "d"), os.path.join(base, "a")])
                else:
                    done = support.run_jailed(base, TOOL, 'exec "$1" /d /a', with_proc=False)
                    outcome = done.returncode, done.stderr.decode()
                self.assertEqual(outcome, (0, ""))
                self.assertEqual(read_folder(os.path.join(base, "d")), PAIR_A)
                self.assertIn("user:%d:rw-" % NOBODY, acl_of(db))

    def test_a_file_system_without_acls_still_gets_its_copy(self):
        # btrfs mounted with noacl answers "not supported" for every ACL.
        put(self.path("a"), PAIR_A)
        put(self.path("image"), {})
        script = ('truncate -s 128M "$1/img" && mkfs.btrfs -q -f "$1/img" >/dev/null 2>&1 && '
                  'mkdir "$1/m" && mount -o loop,noacl "$1/img" "$1/m" || exit 99; '
                  'mkdir "$1/m/d"; echo old > "$1/m/d/korvane.db"; '
                  'setfacl -m u:%d:rw "$1/m/d/korvane.db" 2>/dev/null && exit 98; '
                  '"$2" "$1/m/d" "$3"; echo "status=$?"; cat "$1/m/d/korvane.db"; umount "$1/m"' % NOBODY)
        done = subprocess.run(PRIVATE_MOUNTS + ["sh", "-c", script, "sh", self.path("image"), TOOL,
                                                self.path("a")], capture_output=True, timeout=WAIT)
        self.assertNotIn(done.returncode, (98, 99), "no file system without ACLs: " + done.stderr.decode())
        self.assertEqual(done.stdout, b"status=0\n" + PAIR_A["korvane.db"])

    def test_a_default_acl_never_widens_a_replaced_file(self):
        put(self.path("d"), {"korvane.db": b"old db"}, mode=0o640)
        put(self.path("a"), PAIR_A, mode=0o644)
        subprocess.run(["setfacl", "-d", "-m", "u:%d:r" % NOBODY, self.path("d")], check=True)
        before = acl_of(self.path("d/korvane.db"))
        self.assertNotIn("user:%d" % NOBODY, before)
        self.assertEqual(run([self.path("d"), self.path("a")]), (0, ""))
        self.assertEqual(read_folder(self.path("d")), PAIR_A)
        self.assertEqual(acl_of(self.path("d/korvane.db")), before)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("d/korvane.db")).st_mode), 0o640)

    def test_a_new_file_under_a_default_acl_is_made_as_cp_makes_it(self):
        put(self.path("a"), PAIR_A, mode=0o640)
        for folder in ("d", "by-cp"):
            put(self.path(folder), {})
            subprocess.run(["setfacl", "-d", "-m", "u:%d:rw,m::rwx" % NOBODY, self.path(folder)],
                           check=True)
        subprocess.run(["cp", self.path("a/korvane.csk"), self.path("by-cp")], check=True)
        self.assertEqual(run([self.path("d"), self.path("a")]), (0, ""))
        made, by_cp = self.path("d/korvane.csk"), self.path("by-cp/korvane.csk")
        self.assertEqual(acl_of(made), acl_of(by_cp))
        self.assertEqual(os.stat(made).st_mode, os.stat(by_cp).st_mode)

    def test_an_acl_of_any_size_is_carried(self):
        # tmpfs takes an ACL far larger than a 4 KiB buffer.
        entries = self.path("entries")
        with open(entries, "w") as f:
            f.writelines("u:%d:r--\n" % (20000 + i) for i in range(700))
        script = ('mount -t tmpfs tmpfs "$1" || exit 99; mkdir "$1/d"; echo old > "$1/d/korvane.db"; '
                  'setfacl -M "$4" "$1/d/korvane.db" || exit 98; getfacl -cn "$1/d/korvane.db" > "$1/b"; '
                  '"$2" "$1/d" "$3"; echo "status=$?"; getfacl -cn "$1/d/korvane.db" | cmp - "$1/b" '
                  '&& echo same; cat "$1/d/korvane.db"')
        put(self.path("m"), {})
        put(self.path("a"), PAIR_A)
        done = subprocess.run(PRIVATE_MOUNTS + ["sh", "-c", script, "sh",
                               self.path("m"), TOOL, self.path("a"), entries], capture_output=True,
                              timeout=WAIT, env=SANITIZER_ENV)
        self.assertNotIn(done.returncode, (98, 99), done.stderr.decode())
        self.assertEqual(done.stdout, b"status=0\nsame\n" + PAIR_A["korvane.db"])

    def test_extended_attributes_are_kept(self):
        put(self.path("d"), {"korvane.db": b"old db"})
        put(self.path("a"), PAIR_A)
        for name, value in (("user.origin", "kept"), ("trusted.mark", "root only")):
            subprocess.run(["setfattr", "-n", name, "-v", value, self.path("d/korvane.db")], check=True)
        before = attributes_of(self.path("d/korvane.db"))
        self.assertEqual(run([self.path("d"), self.path("a")]), (0, ""))
        self.assertEqual(read_folder(self.path("d")), PAIR_A)
        self.assertEqual(attributes_of(self.path("d/korvane.db")), before)

    def test_root_replaces_a_read_only_file_and_keeps_its_mode(self):
        put(self.path("d"), {"korvane.db": b"old db"}, mode=0o444)
        put(self.path("a"), PAIR_A)
        self.assertEqual(run([self.path("d"), self.path("a")]), (0, ""))
        self.assertEqual(read_folder(self.path("d")), PAIR_A)
        self.assertEqual(stat.S_IMODE(os.stat(self.path("d/korvane.db")).st_mode), 0o444)


def allocated(path):
    return os.stat(path).st_blocks * 512


class HonestCopies(Scratch):
    """A copy holds only bytes its source held, whatever the kernel's copy
    calls and hole queries say."""

    def source(self, parts, size):
        """An empty destination, a candidate whose .csk holds parts within
        size."""
        put(self.path("d"), {})
        put(self.path("a"), {"korvane.db": b"db"})
        sparse(self.path("a/korvane.csk"), size, parts)

    def traced(self, inject):
        strace = ["strace", "-qq", "-o", os.devnull, "-e", "inject=" + inject]
        return run([self.path("d"), self.path("a")], prefix=strace)

    def test_what_the_kernel_says_never_pads_or_fills_a_copy(self):
        mib = 1 << 20
        # (what is injected, the .csk source's data regions and size, most the copy may allocate)
        cases = [
            ("a kernel copy that stops at once", "copy_file_range:retval=0:when=1",
             [(0, os.urandom(3 * mib))], 3 * mib, None),
            ("no data, says the hole query, of a file with data", "lseek:error=ENXIO:when=1",
             [(0, os.urandom(mib)), (30 * mib, os.urandom(mib))], 32 * mib, 4 * mib),
            ("all data, says the hole query, as without SEEK_DATA", "lseek:retval=%d:when=2" % (32 * mib),
             [(0, os.urandom(4096))], 32 * mib, 64 * 1024),
        ]
        for name, inject, parts, size, most in cases:
            with self.fresh(name):
                self.source(parts, size)
                self.assertEqual(self.traced(inject), (0, ""))
                self.assertEqual(summary(read_folder(self.path("d"))),
                                 summary(read_folder(self.path("a"))))
                if most is not None:
                    self.assertLessEqual(allocated(self.path("d/korvane.csk")), most)

    def test_a_source_that_shrinks_while_it_is_copied_is_copied_as_it_is(self):
        mib = 1 << 20
        # (the .csk source's data regions and size, the call the run is
        # stopped at, the size it then shrinks to). An interrupted copy is
        # restarted, so the stop falls before the second copy; a hole query
        # completes, so the stop falls after the one that finds only a hole
        # left (the fifth lseek: two queries and two seeks come first).
        cases = [("dense, 8 MiB in", [(0, os.urandom(20 * mib))], 20 * mib, ("copy_file_range", 2),
                  10 * mib),
                 ("ending in a hole, its data copied", [(0, os.urandom(mib))], 20 * mib, ("lseek", 5),
                  mib // 2)]
        for name, parts, size, stop, shrunk in cases:
            with self.fresh(name):
                self.source(parts, size)
                source = self.path("a/korvane.csk")
                self.assertEqual(self.change_while_copied(stop, lambda: os.truncate(source, shrunk)),
                                 (0, b""))
                self.assertEqual(summary(read_folder(self.path("d"))),
                                 summary(read_folder(self.path("a"))))
                # No block reserved for the longer source stays with the copy.
                self.assertLessEqual(allocated(self.path("d/korvane.csk")), shrunk + 64 * 1024)

    def test_a_source_rewritten_while_it_is_copied_is_copied_again(self):
        mib = 1 << 20
        # (the file whose copy the run is stopped in, the source then
        # rewritten in place): a file rewritten during its own copy, and one
        # rewritten after its copy while the other's goes on, which would
        # make a pair the folder never held.
        cases = [("korvane.csk", "korvane.csk", False), ("korvane.db", "korvane.csk", False),
                 ("korvane.db", "korvane.db", False),
                 # Rewritten at its own size, its modification time then put
                 # back as a writer keeping times does: only the change time
                 # tells.
                 ("korvane.db", "korvane.db", True)]
        for stopped_in, rewritten, time_kept in cases:
            with self.fresh(stopped_in=stopped_in, rewritten=rewritten, time_kept=time_kept):
                put(self.path("d"), {"korvane.db": b"old db"})
                put(self.path("a"), {"korvane.csk": os.urandom(24 * mib),
                                     "korvane.db": os.urandom(24 * mib)})
                stop = ("copy_file_range", self.second_kernel_copy_into(stopped_in))

                def rewrite():
                    before = os.stat(self.path("a", rewritten))
                    with open(self.path("a", rewritten), "r+b") as out:
                        out.write(os.urandom(24 * mib))
                    if time_kept:
                        os.utime(self.path("a", rewritten), ns=(before.st_atime_ns, before.st_mtime_ns))

                self.assertEqual(self.change_while_copied(stop, rewrite), (0, b""))
                self.assertEqual(summary(read_folder(self.path("d"))),
                                 summary(read_folder(self.path("a"))))

    def second_kernel_copy_into(self, name):
        """Which copy_file_range call of a clean run is the second that
        fills name's temporary (the run is then 8 MiB into that copy)."""
        log = self.path("calls")
        subprocess.run(["strace", "-qq", "-y", "-o", log, "-e", "trace=copy_file_range", TOOL,
                        self.path("d"), self.path("a")], env=SANITIZER_ENV, check=True, capture_output=True)
        put(self.path("d"), {"korvane.db": b"old db"})
        for entry in os.listdir(self.path("d")):
            if entry != "korvane.db":
                os.unlink(self.path("d", entry))
        with open(log) as f:
            calls = [line for line in f if line.startswith("copy_file_range(")]
        into = [i for i, line in enumerate(calls, 1) if re.search(r", \d+<[^>]*/%s\.ensure-pair-"
                                                                 % re.escape(name), line)]
        self.assertGreaterEqual(len(into), 2, "no kernel copy here: %r" % calls[:3])
        return into[1]

    def change_while_copied(self, stop, change):
        """Runs the tool held at stop (a call and its count), makes change
        while it stands, then lets it go on: its status and message."""
        code, _, err = changed_while_stopped([TOOL, self.path("d"), self.path("a")], self.path("log"),
                                             stop[0], stop[1], change)
        return code, err


class LyingSizes(Scratch):
    """Sources on a FUSE file system whose sizes disagree with their reads,
    and one whose modification time moves on with every read (as a file
    being rewritten all the time would)."""

    def test_each_source_is_read_to_its_end_and_never_cut_short(self):
        old = {"korvane.db": b"old db"}
        mount = self.path("fuse")
        for folder, status, named in support.LYING_CASES:
            holds = old if status else {name: support.lying_content(gives, seed)
                                        for name, _, gives, seed in support.LYING_FILES[folder]}
            with self.subTest(folder):
                put(self.path("d", folder), old)
                message = "Unable to read %s/%s/%s!" % (mount, folder, named) if named else ""
                self.assertEqual(self.run_from_fuse(self.path("d", folder), folder), (status, message))
                self.assertEqual(summary(read_folder(self.path("d", folder))), summary(holds))

    def test_a_source_that_grows_forever_ends_the_run_and_fills_nothing(self):
        # The destination is a small tmpfs of the run's own, so that a run
        # that read on would meet its end rather than the host's disk's.
        mount, dest, errors = self.path("fuse"), self.path("small"), self.path("errors")
        os.makedirs(mount), os.makedirs(dest)
        script = ('"$1" "$2" || exit 99; mount -t tmpfs -o size=16m none "$4" || exit 97; '
                  'printf "old db" >"$4/korvane.db"; "$3" "$4" "$2/growing" 2>"$5"; code=$?; '
                  'ls -A "$4" >"$5.left"; cat "$4/korvane.db" >>"$5.left"; '
                  'umount "$4"; umount "$2" || exit 98; exit $code')
        done = subprocess.run(PRIVATE_MOUNTS + ["sh", "-c", script, "sh",
                               LYING_FS, mount, TOOL, dest, errors], env=SANITIZER_ENV,
                              capture_output=True, timeout=WAIT)
        self.assertNotIn(done.returncode, (97, 98, 99), "mounting failed: %r" % done.stderr)
        self.assertEqual((done.returncode, read_text(errors)),
                         (2, "Unable to read %s/growing/korvane.db!" % mount))
        self.assertEqual(read_text(errors + ".left"), "korvane.db\nold db")

    def run_from_fuse(self, dest, folder):
        """Runs the tool from the FUSE file system's folder, mounted in a
        mount namespace of its own: its status and message."""
        mount, errors = self.path("fuse"), self.path("errors")
        os.makedirs(mount, exist_ok=True)
        # Without -f, the file system goes into the background once mounted.
        script = ('"$1" "$2" || exit 99; "$3" "$4" "$2/$5" 2>"$6"; code=$?; '
                  'umount "$2" || exit 98; exit $code')
        done = subprocess.run(PRIVATE_MOUNTS + ["sh", "-c", script, "sh",
                               LYING_FS, mount, TOOL, dest, folder, errors], env=SANITIZER_ENV,
                              capture_output=True, timeout=WAIT)
        self.assertNotIn(done.returncode, (98, 99), "mounting failed: %r" % done.stderr)
        return done.returncode, read_text(errors)


def stop_points(log, points):
    """(call, N) for the first of points, each (call, test), whose test
    some line of that call in the strace log passes, given the lines of
    that call so far: the run is to stop as its N-th such call returns."""
    with open(log) as f:
        lines = [line for line in f if re.match(r"^\w+\(", line)]
    for call, test in points:
        mine = [line for line in lines if line.startswith(call + "(")]
        for n in range(1, len(mine) + 1):
            if test(mine[:n]):
                return call, n
    raise AssertionError("no call of %s in the run" % [call for call, _ in points])


def after(marker, wanted):
    """A test for stop_points: the last line so far holds wanted, and some
    line so far holds marker."""
    return lambda lines: wanted in lines[-1] and any(marker in line for line in lines)


class OneFolder(Scratch):
    """Each folder argument is resolved once: a link switched under a run
    changes nothing the run does. Each switch falls at a chosen call,
    where strace stops the run."""

    def switched_at(self, args, points, reset, switch):
        """Runs the tool on args, stopped as the call that points choose
        (from a clean run's calls, after which reset() puts the folders
        back) returns, while switch() runs."""
        log = self.path("log")
        calls = ",".join(sorted({call for call, _ in points}))
        subprocess.run(["strace", "-qq", "-o", log, "-e", "trace=" + calls, TOOL] + args, env=SANITIZER_ENV,
                       capture_output=True, timeout=WAIT)
        call, n = stop_points(log, points)
        reset()
        code, _, err = changed_while_stopped([TOOL] + args, log, call, n, switch)
        return code, err.decode()

    def relink(self, link, target, as_user=None):
        def swap():
            os.symlink(target, link + ".new")
            os.rename(link + ".new", link)
        if as_user is None:
            swap()
        else:
            as_nobody(swap)

    def test_a_candidate_link_switched_between_the_two_opens(self):
        # A release switched while the run copies: both files come from
        # the release the link named when the run looked.
        for user in ("root", "the link's owner"):
            with self.fresh(user):
                put(self.path("releases/1"), PAIR_A)
                put(self.path("releases/2"), PAIR_B)
                put(self.path("d"), {})
                current = self.path("releases/current")
                if user == "root":
                    os.symlink("1", current)
                else:
                    os.chown(self.path("releases"), NOBODY, NOBODY)
                    as_nobody(os.symlink, "1", current)
                empty = lambda: [os.unlink(self.path("d", n)) for n in os.listdir(self.path("d"))]
                # Stopped as the candidate's .csk is opened, before its .db.
                points = [("openat", after("current", "korvane.csk"))]
                result = self.switched_at([self.path("d"), current], points, empty,
                                          lambda: self.relink(current, "2", None if user == "root"
                                                              else NOBODY))
                self.assertEqual(result, (0, ""))
                self.assertEqual(summary(read_folder(self.path("d"))), summary(PAIR_A))

    def test_a_destination_file_linked_into_another_folder_counts_as_the_destinations_own(self):
        # The destination is reached through a link (so its folder part is
        # walked part by part) and its .csk links into a folder that holds a
        # pair: only that file is the destination's, so its .db is missing
        # and the pair is copied, the .csk through its link.
        put(self.path("releases/1"), {})
        os.symlink("1", self.path("releases/current"))
        put(self.path("t"), PAIR_B)
        os.symlink(self.path("t/korvane.csk"), self.path("releases/1/korvane.csk"))
        put(self.path("a"), PAIR_A)
        self.assertEqual(run([self.path("releases/current"), self.path("a")]), (0, ""))
        self.assertEqual(summary(read_folder(self.path("releases/1"))), summary(PAIR_A))
        self.assertEqual(summary(read_folder(self.path("t"))),
                         summary({"korvane.csk": PAIR_A["korvane.csk"],
                                  "korvane.db": PAIR_B["korvane.db"]}))

    def test_a_destination_link_switched_between_the_look_the_lock_and_the_write(self):
        # x1 holds only the .csk, x2 only the .db: neither holds the pair.
        cases = [  # (where the switch falls, (call, test) for the stop)
            ("between the look's two opens", [("openat", lambda lines: "korvane.csk" in lines[-1])]),
            ("between the look and the lock", [("openat", after("/a", "korvane.db"))]),
            ("between the lock and the write", [("renameat2", after(".tmp", LOCK_NAME))]),
        ]
        for name, points in cases:
            with self.fresh(name):
                put(self.path("a"), PAIR_A)
                dest = self.path("dest")

                def undo():
                    for folder, files in (("x1", {"korvane.csk": b"x1 csk"}),
                                          ("x2", {"korvane.db": b"x2 db"})):
                        subprocess.run(["rm", "-rf", self.path(folder)], check=True)
                        put(self.path(folder), files)
                    if os.path.lexists(dest):
                        os.unlink(dest)
                    os.symlink("x1", dest)
                undo()
                result = self.switched_at([dest, self.path("a")], points, undo,
                                          lambda: self.relink(dest, "x2"))
                self.assertEqual(result, (0, ""))
                # Both files went where the link led when the run looked.
                self.assertEqual(summary(read_folder(self.path("x1"))), summary(PAIR_A))
                self.assertEqual(read_folder(self.path("x2")), {"korvane.db": b"x2 db"})


def tree(root):
    """Every entry below root, by its path from root: a link by where it
    leads, a file by its bytes, a folder as None."""
    seen = {}
    for folder, dirs, files in os.walk(root):
        for name in dirs + files:
            path = os.path.join(folder, name)
            if os.path.islink(path):
                seen[os.path.relpath(path, root)] = "-> " + os.readlink(path)
            else:
                seen[os.path.relpath(path, root)] = None if name in dirs else support.read_bytes(path)
    return seen


ABSENT = object()  # in a tree: what a path not there holds

# Only one file, so that a destination leading there lacks the pair.
VICTIMS = {"korvane.csk": b"precious"}


class SharedFolders(Scratch):
    """Root in a sticky folder that everyone may write, where the other
    user plants links and files. As the kernel's fs.protected_symlinks
    does, the owner of a sticky folder is trusted with the links in it,
    also by other users, and a sticky folder that others may not write is
    not shared. The destination's look follows only the links the write
    follows, whatever fs.protected_symlinks says: where it is 0, the kernel
    follows the others' links, the write never would."""

    def shared(self, mode=0o1777):
        """The shared folder, root's set-user-ID victim, another pair
        (theirs), a folder of root's own (mine) and the candidate a."""
        put(self.path("shared"), {})
        os.chmod(self.path("shared"), mode)
        put(self.path("victims"), VICTIMS)
        self.victim = self.path("victims/korvane.csk")
        os.chmod(self.victim, 0o4711)
        put(self.path("theirs"), PAIR_B)
        put(self.path("mine"), {})
        put(self.path("a"), PAIR_A)

    def plant(self, links):
        """Each link (owner, name, where it leads), names and targets
        within the scratch folder."""
        for owner, name, target in links:
            os.symlink(self.path(target), self.path(name))
            os.lchown(self.path(name), owner, owner)

    def test_another_users_link_anywhere_in_the_path_is_refused(self):
        rows = [  # (where it sits, the links (owner, name, where it leads), destination, name refused)
            ("as the destination's file", [(NOBODY, "shared/korvane.csk", "victims/korvane.csk")],
             "shared", "shared/korvane.csk"),
            ("as both files, leading to a pair", [(NOBODY, "shared/korvane.csk", "theirs/korvane.csk"),
                                                  (NOBODY, "shared/korvane.db", "theirs/korvane.db")],
             "shared", "shared/korvane.csk"),
            ("as a folder part of root's own link", [(NOBODY, "shared/data", "victims"),
                                                     (0, "shared/korvane.csk", "shared/data/korvane.csk")],
             "shared", "shared/korvane.csk"),
            ("as a folder part of the destination", [(NOBODY, "shared/data", "victims")],
             "shared/data", "shared/data/korvane.csk"),
        ]
        for where, links, dest, refused in rows:
            with self.fresh(where):
                self.shared()
                self.plant(links)
                before = tree(self.root)
                self.assertEqual(run([self.path(dest), self.path("a")]),
                                 (2, "Unable to open %s for writing!" % self.path(refused)))
                self.assertEqual(tree(self.root), before)

    def test_another_users_link_in_a_destination_longer_than_the_system_takes_whole(self):
        # The folder part is too long for one call, so it is opened a piece
        # at a time: a piece that holds another user's link in the shared
        # folder is refused as the walk by parts refuses it.
        self.shared()
        self.plant([(NOBODY, "shared/data", "victims")])
        parts, folders = [], [os.open(self.path("victims"), os.O_RDONLY)]
        while len(self.path("shared/data")) + sum(len(p) + 1 for p in parts) < 4300:
            parts.append("p" * 200)
            os.mkdir(parts[-1], dir_fd=folders[-1])
            folders.append(os.open(parts[-1], os.O_RDONLY, dir_fd=folders[-1]))

        dest = "/".join([self.path("shared/data")] + parts)
        try:
            before = tree(self.root)
            self.assertEqual(run([dest, self.path("a")]),
                             (2, "Unable to open %s/korvane.csk for writing!" % dest))
            self.assertEqual(tree(self.root), before)
        finally:  # from the bottom up: the scratch's own removal takes no such path
            for name in os.listdir(folders[-1]):
                os.unlink(name, dir_fd=folders[-1])
            for part, folder in reversed(list(zip(parts, folders))):
                os.rmdir(part, dir_fd=folder)
            for folder in folders:
                os.close(folder)

    def test_a_trusted_link_is_followed(self):
        rows = [  # (whose link, the shared folder's mode, the link, who runs, destination)
            ("root's own, to a file", 0o1777, (0, "shared/korvane.csk", "victims/korvane.csk"), False,
             "shared"),
            ("root's own, to a folder", 0o1777, (0, "shared/mine", "mine"), False, "shared/mine"),
            ("another user's, where others may not write", 0o1775, (NOBODY, "shared/theirs", "mine"),
             False, "shared/theirs"),
            ("the folder owner's, for another user", 0o1777, (0, "shared/mine", "mine"), True,
             "shared/mine"),
        ]
        for whose, mode, link, unprivileged, dest in rows:
            with self.fresh(whose):
                self.shared(mode)
                if unprivileged:
                    os.chown(self.path("mine"), NOBODY, NOBODY)
                self.plant([link])
                before = tree(self.root)
                self.assertEqual(run([self.path(dest), self.path("a")], unprivileged), (0, ""))
                self.assertEqual(read_folder(self.path(dest)), PAIR_A)
                # Nothing but the pair changes, and only where the link leads.
                landed = {os.path.relpath(os.path.realpath(self.path(dest, name)), self.root)
                          for name in PAIR_A}
                after = tree(self.root)
                self.assertLessEqual({path for path in set(before) | set(after)
                                      if before.get(path, ABSENT) != after.get(path, ABSENT)}, landed)

    def test_a_name_flipped_between_file_and_link_gains_nothing(self):
        self.shared()
        shared = self.path("shared")
        name = os.path.join(shared, "korvane.db")
        os.chmod(self.path("a/korvane.db"), 0o644)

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
            self.assertEqual(run([self.path("shared"), self.path("a")])[0], 2)
            os.unlink(name)
            as_nobody(plant)
            started = time.monotonic()
            self.assertEqual(run([self.path("shared"), self.path("a")])[0], 0)
            span = time.monotonic() - started
            info = os.lstat(name)
            self.assertEqual((info.st_uid, stat.S_IMODE(info.st_mode)), (NOBODY, 0o640))
            for round_ in range(300):
                for entry in os.listdir(shared):
                    os.unlink(os.path.join(shared, entry))
                as_nobody(plant)
                tool = subprocess.Popen([TOOL, self.path("shared"), self.path("a")],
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

    def test_a_folder_part_swapped_for_a_link_between_its_look_and_its_open(self):
        # Root's .db link leads through the other user's folder sub in the
        # shared folder. Each time root's run has looked at sub (a folder),
        # sub is turned into that user's link to a folder of root's own, and
        # back each time the run has opened it, so that every look sees a
        # folder: only the open itself can refuse the link. The run stops as
        # each look and open returns.
        self.shared()
        os.chmod(self.path("victims"), 0o700)
        as_nobody(os.mkdir, self.path("shared/sub"))
        as_nobody(os.symlink, self.path("victims"), self.path("shared/sub.link"))
        put(self.path("d"), {})
        os.symlink(self.path("shared/sub/korvane.db"), self.path("d/korvane.db"))

        def link_in():
            os.rename(self.path("shared/sub"), self.path("shared/sub.dir"))
            os.rename(self.path("shared/sub.link"), self.path("shared/sub"))

        def link_out():
            os.rename(self.path("shared/sub"), self.path("shared/sub.link"))
            os.rename(self.path("shared/sub.dir"), self.path("shared/sub"))

        log = self.path("log")
        looks, opens = ("newfstatat", "statx", "readlinkat"), ("openat", "openat2")
        calls = ",".join(looks + opens)
        tracer = subprocess.Popen(["strace", "-qq", "-o", log, "-e", "trace=" + calls,
                                   "-e", "inject=%s:signal=SIGSTOP" % calls,
                                   TOOL, self.path("d"), self.path("a")], env=SANITIZER_ENV,
                                  stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        try:
            handled, linked, swaps, deadline = 0, False, 0, time.monotonic() + WAIT
            while tracer.poll() is None:
                self.assertLess(time.monotonic(), deadline, "the run never ended")
                last, stopped = "", []
                for line in read_text(log).splitlines():
                    if "stopped by SIGSTOP" in line:
                        stopped.append(last)
                    elif re.match(r"^\w+\(", line):
                        last = line
                if len(stopped) == handled:
                    time.sleep(0.005)
                    continue
                call = stopped[handled].split("(", 1)[0]
                on_sub = ', "sub",' in stopped[handled]
                if on_sub and call in looks and not linked:
                    as_nobody(link_in)
                    linked, swaps = True, swaps + 1
                elif on_sub and call in opens and linked:
                    as_nobody(link_out)
                    linked = False
                handled += 1
                os.kill(stopped_child(tracer.pid), signal.SIGCONT)
            out, err = tracer.communicate(timeout=WAIT)
        finally:
            kill_traced(tracer)
        self.assertGreater(swaps, 0, "the run never looked at sub")
        self.assertEqual((tracer.returncode, err.decode()),
                         (2, "Unable to open %s for writing!" % self.path("d/korvane.db")))
        self.assertEqual(read_folder(self.path("victims")), VICTIMS)


class Refusals(Scratch):
    """What cannot be replaced in place is refused before any byte moves."""

    def test_a_name_fixed_in_place_is_refused_up_front(self):
        rows = [  # (how the .db is fixed in place, what fixes it, in a mount namespace of its own?)
            ("append-only", lambda db: subprocess.run(["chattr", "+a", db], check=True), False),
            ("immutable", lambda db: subprocess.run(["chattr", "+i", db], check=True), False),
            ("a file mounted over it", lambda db: subprocess.run(
                ["mount", "--bind", self.path("other/f"), db], check=True), True),
        ]
        for how, fix, mounts in rows:
            with self.fresh(how):
                put(self.path("d"), {"korvane.db": b"old db"})
                put(self.path("a"), PAIR_A)
                put(self.path("other"), {"f": b"mounted"})
                if mounts:
                    support.in_own_mount_namespace(self.refused_when, fix)
                else:
                    self.refused_when(fix)
                    subprocess.run(["chattr", "-ai", self.path("d/korvane.db")], check=True)
                self.assertEqual(read_folder(self.path("d")), {"korvane.db": b"old db"})
                self.assertEqual(read_folder(self.path("other")), {"f": b"mounted"})

    def refused_when(self, fix):
        """A run into d once fix(its .db) has fixed that file in place: it
        is refused, and adds nothing."""
        fix(self.path("d/korvane.db"))
        self.assertEqual(run([self.path("d"), self.path("a")]),
                         (2, "Unable to open %s for writing!" % self.path("d/korvane.db")))
        self.assertEqual(os.listdir(self.path("d")), ["korvane.db"])

    def test_a_lease_on_a_destination_file_fails_the_look_at_once(self):
        put(self.path("d"), {"korvane.db": b"old db"})
        put(self.path("a"), PAIR_A)
        holder = subprocess.Popen(
            [sys.executable, "-c",
             "import fcntl, os, signal, sys\n"
             "signal.signal(signal.SIGIO, signal.SIG_IGN)\n"
             "fd = os.open(sys.argv[1], os.O_WRONLY)\n"
             "fcntl.fcntl(fd, fcntl.F_SETLEASE, fcntl.F_WRLCK)\n"
             "print('held', flush=True)\n"
             "sys.stdin.read()\n", self.path("d/korvane.db")],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            self.assertEqual(holder.stdout.readline(), b"held\n")
            # The lease would hold an open that waits for fs.lease-break-time.
            self.assertEqual(run([self.path("d"), self.path("a")], timeout=20),
                             (2, "Unable to read %s!" % self.path("d/korvane.db")))
        finally:
            holder.communicate(b"", timeout=WAIT)
        self.assertEqual(read_folder(self.path("d")), {"korvane.db": b"old db"})


class Limits(Scratch):
    def test_a_link_to_a_file_with_a_long_name(self):
        long_name = "n" * 230
        put(self.path("t"), {long_name: b"old"})
        put(self.path("d"), {})
        put(self.path("a"), PAIR_A)
        os.symlink(self.path("t", long_name), self.path("d/korvane.csk"))
        self.assertEqual(run([self.path("d"), self.path("a")]), (0, ""))
        self.assertEqual(read_folder(self.path("t")), {long_name: PAIR_A["korvane.csk"]})

    def test_a_destination_longer_than_the_system_takes_whole(self):
        # A folder whose composed names pass PATH_MAX: the pair, once there,
        # is seen there, so an edit made to it is never copied over.
        parts, fd = [], os.open(self.root, os.O_RDONLY)
        while len(self.root) + sum(len(p) + 1 for p in parts) < 4089 - 200:
            parts.append("p" * 200)
            os.mkdir(parts[-1], dir_fd=fd)
            fd = os.open(parts[-1], os.O_RDONLY, dir_fd=fd)
        last = "q" * (4089 - len(self.root) - sum(len(p) + 1 for p in parts) - 1)
        parts.append(last)
        os.mkdir(last, dir_fd=fd)
        dest_fd = os.open(last, os.O_RDONLY, dir_fd=fd)
        dest = "/".join([self.root] + parts)
        self.assertEqual(len(dest), 4089)
        put(self.path("a"), PAIR_A)
        self.assertEqual(run([dest, self.path("a")]), (0, ""))
        edited = os.open("korvane.csk", os.O_WRONLY | os.O_TRUNC, dir_fd=dest_fd)
        os.write(edited, b"edited")
        os.close(edited)
        self.assertEqual(run([dest, self.path("a")]), (0, ""))
        kept = os.open("korvane.csk", os.O_RDONLY, dir_fd=dest_fd)
        self.assertEqual(os.read(kept, 100), b"edited")
        os.close(kept)
        self.assertEqual(sorted(os.listdir(dest_fd)), ["korvane.csk", "korvane.db"])


class RunningRun(Scratch):
    """The tool stopped while it writes: its temporaries are its own."""

    def test_temporaries_are_private_and_no_reader_holds_them(self):
        put(self.path("d"), {"korvane.db": b"old db"}, mode=0o640)
        put(self.path("a"), PAIR_A, mode=0o644)
        os.chmod(self.path("d"), 0o755)
        log = self.path("log")
        # Stopped as its first copy (a clone, tried first) returns: both
        # temporaries are made, neither is filled yet.
        tracer = start_stopped([TOOL, self.path("d"), self.path("a")], log, "ioctl", 1)
        reader = None
        try:
            temps = {n[:n.index(".ensure")]: n for n in os.listdir(self.path("d")) if TEMP.match(n)}
            self.assertEqual(sorted(temps), ["korvane.csk", "korvane.db"])
            # A replacement stays the caller's alone until it is complete.
            self.assertEqual(stat.S_IMODE(os.stat(self.path("d", temps["korvane.db"])).st_mode), 0o600)
            # A reader who may open the new file's temporary locks it every
            # way it can, and keeps the locks: the run still ends well.
            reader = subprocess.Popen(
                AS_NOBODY + [sys.executable, "-c", "import fcntl, sys\n"
                             "f = open(sys.argv[1], 'rb')\n"
                             "fcntl.flock(f, fcntl.LOCK_EX)\n"
                             "print('held', flush=True)\n"
                             "sys.stdin.read()\n", self.path("d", temps["korvane.csk"])],
                stdin=subprocess.PIPE, stdout=subprocess.PIPE)
            self.assertEqual(reader.stdout.readline(), b"held\n")
            os.kill(stopped_child(tracer.pid), signal.SIGCONT)
            out, err = tracer.communicate(timeout=WAIT)
            self.assertEqual((tracer.returncode, err), (0, b""))
            self.assertEqual(read_folder(self.path("d")), PAIR_A)
        finally:
            if reader is not None:
                reader.communicate(b"")
            kill_traced(tracer)

    def test_the_cleanup_opens_only_regular_files(self):
        put(self.path("d"), {"korvane.db": b"old db"})
        put(self.path("a"), PAIR_A)
        dead = "korvane.%s.ensure-pair-00000000deadbeef.tmp"
        os.mknod(self.path("d", dead % "db"), 0o666 | stat.S_IFCHR, os.makedev(1, 5))
        os.mkfifo(self.path("d", dead % "csk"))
        os.symlink("/dev/zero", self.path("d", "korvane.db.ensure-pair-0000000000c0ffee.tmp"))
        log = self.path("log")
        self.assertEqual(run([self.path("d"), self.path("a")],
                             prefix=["strace", "-f", "-qq", "-yy", "-o", log, "-e",
                                     "trace=open,openat,openat2"]), (0, ""))
        opened = [line for line in read_text(log).splitlines()
                  if ".ensure-pair-00000000" in line or "c0ffee" in line or "char 1:5" in line]
        self.assertEqual([line for line in opened if "O_PATH" not in line], [])
        # Not the tool's temporaries: left where they are.
        self.assertEqual(sorted(n for n in os.listdir(self.path("d")) if TEMP.match(n)),
                         sorted([dead % "csk", dead % "db",
                                 "korvane.db.ensure-pair-0000000000c0ffee.tmp"]))


def main():
    global TOOL, LYING_FS
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--lying-fs", required=True, help="tests/lying_fs.cpp, built")
    options, rest = parser.parse_known_args()
    TOOL = os.path.abspath(options.tool)
    LYING_FS = os.path.abspath(options.lying_fs)
    support.skip_unless_root("hostile", "it acts as two users and mounts file systems")
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
