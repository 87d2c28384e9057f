#!/usr/bin/env python3
"""Fault and crash suite: makes every call the tool makes fail, or kills the
tool there, and checks on the real folders that nothing is torn or lost.

strace's syscall tampering makes the N-th call of a syscall fail without
running (-e inject=S:error=E:when=N) or kills the tool as it enters it
(-e inject=S:signal=KILL:when=N). A test build's allocator fails the N-th
allocation in the same way, for every N.

A look at a path is failed by what the call does to the path (strace's
-P, with every call of the stat family), never by the one call that a
C library picks for it.

A run that exits 0 after one of its calls was failed fails the suite,
unless the tool rides that failure out on purpose: RIDE_OUT below lists
each such failure with why it loses nothing.
"""
import argparse
import concurrent.futures
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import unittest

import support
from support import (LOCK_NAME, NOBODY, PRIVATE_MOUNTS, SANITIZER_ENV, TEMP, FaultOutcome as Outcome, put,
                     read_folder, sparse, tool_anyone_may_run)

TOOL = ""
ALLOC_TOOL = ""  # the test build whose allocations can be made to fail
# The .db has long runs of zeros, which one scenario writes as holes.
DB_PARTS, DB_SIZE, NEW = support.FAULT_DB_PARTS, support.FAULT_DB_SIZE, support.FAULT_NEW
OLD_DB = b"old db"
STALE = "korvane.csk.ensure-pair-00000000deadbeef.tmp"
LOCK_NAME = ".ensure-pair.lock"

# Failing these means memory is exhausted, which ends any process much as a
# kill does (and the kills cover that), or they cannot fail at all.
NOT_INJECTED = {"mmap", "munmap", "mprotect", "brk", "madvise", "mremap", "exit_group",
                "umask", "geteuid", "getegid", "getuid", "getgid", "getpid", "gettid"}
WRITE_SIDE = {"write", "copy_file_range", "sendfile", "fsync", "close", "fchmod", "renameat",
              "renameat2", "sync_file_range", "ftruncate", "fallocate"}

# The failures the tool is meant to ride out, so that a run may still exit
# 0 after one of them: (call, what its strace line holds, the errors it
# rides out (None: any), why). Any other failed call that a run exits 0
# after is a failure reported as success.
RIDE_OUT = [
    ("close", r"opened by: (?!.*O_CREAT)", None,
     "closing what was only read, or what is being thrown away, loses nothing"),
    ("openat", r'"/proc"', None, "a /proc that cannot be looked at is taken for none"),
    ("fstatfs", "", None, "a /proc that cannot be shown to be procfs is taken for none"),
    ("newfstatat", r'"\.ensure-pair\.lock"', None,
     "a lock file left behind unlocked is a dead run's to the next run, which takes it over"),
    ("close", r"opened by: .*O_RDWR\|O_CREAT", None,
     "closing a lock's record loses nothing: it was written whole before the lock was taken"),
    ("renameat2", r'"\.ensure-pair\.lock/ensure-pair-record-', None,
     "a lock left behind at release is a dead run's to the next run, which clears it"),
    ("fchmod", r"opened by: .*(\.ensure-pair\.lock\..*(O_DIRECTORY|O_TMPFILE)|ensure-pair-record-)",
     {"EPERM"},
     "a file system whose modes are fixed refuses a lock's modes, which there mean nothing"),
    ("fchown", r"opened by: .*\.ensure-pair\.lock\..*O_DIRECTORY", None,
     "a lock's folder that other writers may not empty only holds up their runs for a moment"),
    ("readlinkat", r'"self/ns/pid"', None,
     "a run that cannot say which process it is is told alive by its record's write lock"),
    ("openat", r'"(self|\d+)/stat"|boot_id', None,
     "a run that cannot say which process it is is told alive by its record's write lock"),
    ("read", r"opened by: .*(/stat|boot_id)", None,
     "a run that cannot say which process it is is told alive by its record's write lock"),
    ("getdents64", "", None, "listing for dead runs' temporaries is best effort"),
    ("fstatfs", "", None, "a folder that cannot say whether a FUSE driver shows it keeps the "
     "side names that only such a driver leaves, as a folder that cannot be listed does"),
    ("openat", "00000000deadbeef", None, "a dead run's temporary is left for a later run"),
    ("openat", "O_PATH|/proc/self/fd/", {"EACCES"}, "no access to a file means it is not there"),
    ("unlinkat", "", None, "a temporary left behind is removed by the next run"),
    ("openat2", "RESOLVE_NO_SYMLINKS", None,
     "a folder that one call does not open is walked to part by part, which has the last word"),
    ("lseek", "SEEK_DATA|SEEK_HOLE", None, "a region the hole query cannot tell is copied as data"),
    ("ioctl", "FICLONE", None, "where no clone is made the bytes are copied"),
    ("fstatfs", r"ensure-pair-[0-9a-f]{16}\.tmp", None,
     "a temporary's file system that cannot say what it is is written as most are"),
    ("copy_file_range", "", None, "the next way copies"),
    ("sendfile", "", None, "the next way copies"),
    # Whichever call of the stat family the C library makes.
    ("%stat", r"ensure-pair-[0-9a-f]{16}\.tmp", None,
     "a temporary that cannot be confirmed as this run's is dropped for another"),
    # The tool asks for 8 random bytes of its own; the C library's own
    # randomness (and the signal mask it guards that with) has fallbacks.
    ("getrandom", r"^getrandom\((?!.*, 8, 0\))", None, "the C library's own randomness"),
    ("rt_sigprocmask", "", None, "the C library guarding its own randomness"),
]


# What "%stat" in RIDE_OUT stands for: every call that tells what a name
# or a descriptor is, whichever the C library makes.
STAT_FAMILY = {"stat", "lstat", "fstat", "newfstatat", "fstatat64", "statx"}


def rides_out(plan):
    name, _, action, line = plan
    error = action.split("=", 1)[1]
    return any((name == call or call == "%stat" and name in STAT_FAMILY) and re.search(pattern, line)
               and (errors is None or error in errors) for call, pattern, errors, _ in RIDE_OUT)


# Refusing the in-kernel copies makes the tool fall back to plain reads and
# writes, as on file systems and kernels without them.
NO_KERNEL_COPY = ("copy_file_range", "sendfile")

OLD_CSK = b"old csk"

# name -> (destination files before, extra entries for the destination,
#          calls refused throughout the run)
SCENARIOS = {
    "empty destination": ({}, {}, ()),
    "destination with only the .db": ({"korvane.db": OLD_DB}, {}, ()),
    "destination with a dead run's temporary": ({}, {STALE: b"left by a killed run"}, ()),
    "copy by plain reads and writes": ({"korvane.db": OLD_DB}, {}, NO_KERNEL_COPY),
    # A source with holes, copied by data regions.
    "a sparse source": ({}, {}, ()),
    # Its .csk cannot be read by the caller, so the run replaces both.
    "destination with both, one unreadable": ({"korvane.csk": OLD_CSK, "korvane.db": OLD_DB}, {}, ()),
    # Every attribute carried over is one more call that can fail.
    "an old .db with an ACL entry and a user attribute": ({"korvane.db": OLD_DB}, {}, ()),
    # The two names are links into two folders: two landing folders, each
    # with its own lock, temporaries, renames and folder syncs.
    "names linked into two folders": ({}, {}, ()),
}
# Scenarios run as the unprivileged user: root could read any file.
UNPRIVILEGED = {"destination with both, one unreadable"}
ATTRIBUTED = {"an old .db with an ACL entry and a user attribute"}
# Each name of the pair -> the folder it is linked into.
LINKED = {"names linked into two folders": {"korvane.csk": "x", "korvane.db": "y"}}


def as_user(scenario, command):
    """command, run as the scenario's user."""
    if scenario not in UNPRIVILEGED or os.geteuid() != 0:
        return command
    return ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"] + command


def tool_for(scenario):
    return tool_anyone_may_run(TOOL) if scenario in UNPRIVILEGED else TOOL


def refusals(scenario):
    refused = SCENARIOS[scenario][2]
    return ["-e", "inject=%s:error=ENOSYS" % ",".join(refused)] if refused else []


def layout(root, scenario):
    dest_files, extra, _ = SCENARIOS[scenario]
    dest, src = os.path.join(root, "d"), os.path.join(root, "a")
    put(dest, dict(dest_files, **extra))
    put(src, NEW)
    if scenario == "a sparse source":
        sparse(os.path.join(src, "korvane.db"), DB_SIZE, DB_PARTS)  # ends in a hole
    if scenario in UNPRIVILEGED and os.geteuid() == 0:
        for path in (root, dest, src) + tuple(os.path.join(dest, n) for n in os.listdir(dest)) \
                + tuple(os.path.join(src, n) for n in NEW):
            os.chown(path, NOBODY, NOBODY)
    if scenario in UNPRIVILEGED:
        os.chmod(os.path.join(dest, "korvane.csk"), 0o200)
    if scenario in ATTRIBUTED:
        subprocess.run(["setfacl", "-m", "u:%d:rw" % NOBODY, os.path.join(dest, "korvane.db")], check=True)
        os.setxattr(os.path.join(dest, "korvane.db"), "user.origin", b"kept")
        if os.geteuid() == 0:  # one the caller may set, not one it must
            os.setxattr(os.path.join(dest, "korvane.db"), "trusted.origin", b"kept")
    for name, folder in LINKED.get(scenario, {}).items():
        os.makedirs(os.path.join(root, folder))
        os.symlink(os.path.join("..", folder, name), os.path.join(dest, name))
    return dest, src


def landed(root, scenario):
    """What the pair's names lead to, and any temporaries beside them: the
    files in the destination, or in the folders its links lead into."""
    files = {}
    for folder in ["d"] + sorted(set(LINKED.get(scenario, {}).values())):
        path = os.path.join(root, folder)
        files.update(read_folder(path, links=False))
    return files


def attributes(root, scenario):
    """The .db's extended attributes, its access ACL among them."""
    path = os.path.join(root, LINKED.get(scenario, {}).get("korvane.db", "d"), "korvane.db")
    if not os.path.exists(path):
        return None
    return {name: os.getxattr(path, name) for name in os.listxattr(path)}


def record(scenario):
    """The clean run's calls, in order, as (name, line) after start-up."""
    root = tempfile.mkdtemp(prefix="ensure-pair-fault-")
    try:
        dest, src = layout(root, scenario)
        trace = os.path.join(root, "trace")
        command = ["strace", "-qq", "-y", "-o", trace] + refusals(scenario) + [tool_for(scenario), dest, src]
        subprocess.run(as_user(scenario, command), env=SANITIZER_ENV, check=True)
        with open(trace) as f:
            lines = [line for line in f if re.match(r"^\w+\(", line)]
    finally:
        shutil.rmtree(root)
    calls = [(re.match(r"^(\w+)\(", line).group(1), line) for line in lines]
    # The dynamic loader's and the runtime's start-up calls come before the
    # tool's first look at the destination.
    start = next(i for i, (_, line) in enumerate(calls) if "korvane" in line)
    return calls, start


def injections(calls, start, refused):
    seen, opened_by = {}, {}
    plans = []
    for index, (name, line) in enumerate(calls):
        seen[name] = seen.get(name, 0) + 1
        opened = re.search(r"\) = (\d+)<", line)
        if opened and name in ("openat", "openat2", "fcntl", "dup", "dup2", "dup3"):
            opened_by[opened.group(1)] = line.strip()
        on = re.match(r"\w+\((\d+)<", line)
        if on:  # which open made a descriptor tells what it is for
            line = line.rstrip() + "  [opened by: %s]" % opened_by.get(on.group(1), "?")
        if index < start or name in NOT_INJECTED or name in refused:
            continue
        errors = ["EIO"] + (["ENOSPC"] if name in WRITE_SIDE or name == "fsetxattr" else [])
        errors += ["EACCES"] if name == "openat" else []
        # A file system's refusal to keep a mode or attribute at all is
        # ridden out only where the file already has it: never for the mode,
        # ACL or user.* (a trusted.* one the caller may not set stays behind).
        keeps = name == "fchmod" or name == "fsetxattr" and '"trusted.' not in line
        errors += ["EPERM"] if keeps else []
        for error in errors:
            plans.append((name, seen[name], "error=" + error, line.strip()))
        plans.append((name, seen[name], "signal=KILL", line.strip()))
    return plans


def attempt(scenario, plan):
    name, when, action, _ = plan
    root = tempfile.mkdtemp(prefix="ensure-pair-fault-")
    try:
        dest, src = layout(root, scenario)
        before = landed(root, scenario)
        attributes_before = attributes(root, scenario)
        log = os.path.join(root, "injected")
        traced = ",".join((name,) + SCENARIOS[scenario][2])
        command = ["strace", "-qq", "-o", log, "-e", "trace=" + traced] + refusals(scenario)
        command += ["-e", "inject=%s:%s:when=%d" % (name, action, when), tool_for(scenario), dest, src]
        done = subprocess.run(as_user(scenario, command), env=SANITIZER_ENV, capture_output=True,
                              timeout=60)
        with open(log) as f:
            injected = [line for line in f if line.startswith(name + "(") and "INJECTED" in line
                        or "killed by SIGKILL" in line]
        after = landed(root, scenario)
        kept = (attributes_before, attributes(root, scenario))
        sources = read_folder(src)
        rerun = subprocess.run(as_user(scenario, [tool_for(scenario), dest, src]),
                               env=SANITIZER_ENV, capture_output=True, timeout=60)
        after_rerun = landed(root, scenario)
        assert sources == NEW, "a source changed"
        return Outcome(plan, done.returncode, done.stdout, done.stderr, injected, before, after,
                       after_rerun, rerun, kept)
    finally:
        shutil.rmtree(root)


def problems(outcome):
    """What is wrong with one run, as text; empty when it kept every promise."""
    return support.fault_problems(
        outcome, killed=outcome.plan[2] == "signal=KILL", killed_codes=(-9, 137),
        rides_out=rides_out(outcome.plan),
        message_failed=outcome.plan[3].startswith("write(2"),  # the message itself was made to fail
        removal_failed=outcome.plan[3].startswith("unlinkat("))


class Injection(unittest.TestCase):
    def test_every_failure_point_keeps_the_promise(self):
        workers = min(8, os.cpu_count() or 2)
        for scenario in SCENARIOS:
            calls, start = record(scenario)
            plans = injections(calls, start, SCENARIOS[scenario][2])
            support.every_plan_keeps_the_promise(self, scenario, plans, attempt, problems, workers,
                                                 20, lambda plan: plan[3][:90])


def count_allocations(scenario):
    """How many allocations the test build makes in a clean run of scenario."""
    root = tempfile.mkdtemp(prefix="ensure-pair-alloc-")
    try:
        dest, src = layout(root, scenario)
        count = os.path.join(root, "count")
        env = dict(SANITIZER_ENV, ENSURE_PAIR_COUNT_ALLOCATIONS=count)
        subprocess.run(as_user(scenario, strace_refusing(scenario) + [alloc_tool_for(scenario), dest, src]),
                       env=env, check=True, timeout=60)
        with open(count) as f:
            return int(f.read())
    finally:
        shutil.rmtree(root)


def alloc_tool_for(scenario):
    return tool_anyone_may_run(ALLOC_TOOL) if scenario in UNPRIVILEGED else ALLOC_TOOL


def strace_refusing(scenario):
    """What refuses the scenario's calls throughout a run, if any."""
    return ["strace", "-qq", "-o", os.devnull] + refusals(scenario) if refusals(scenario) else []


def attempt_allocation(scenario, plan):
    """A run of the test build whose plan[1]-th allocation fails, judged
    as attempt judges a failed call."""
    when = plan[1]
    root = tempfile.mkdtemp(prefix="ensure-pair-alloc-")
    try:
        dest, src = layout(root, scenario)
        before = landed(root, scenario)
        attributes_before = attributes(root, scenario)
        env = dict(SANITIZER_ENV, ENSURE_PAIR_FAIL_ALLOCATION=str(when))
        done = subprocess.run(as_user(scenario, strace_refusing(scenario) + [alloc_tool_for(scenario), dest, src]),
                              env=env, capture_output=True, timeout=60)
        after = landed(root, scenario)
        kept = (attributes_before, attributes(root, scenario))
        sources = read_folder(src)
        rerun = subprocess.run(as_user(scenario, [tool_for(scenario), dest, src]),
                               env=SANITIZER_ENV, capture_output=True, timeout=60)
        assert sources == NEW, "a source changed"
        outcome = Outcome(plan, done.returncode, done.stdout, done.stderr, [plan[3]], before, after,
                          landed(root, scenario), rerun, kept)
        outcome.root = root  # what the messages name; gone once judged
        return outcome
    finally:
        shutil.rmtree(root)


def allocation_problems(outcome):
    """What fault_problems finds, and anything but the pair's own names
    left beside them (a lock, a file moved aside); the message names a
    file of the pair in the destination or the source."""
    found = support.fault_problems(outcome, killed=False, killed_codes=(), rides_out=True,
                                   message_failed=False, removal_failed=False)
    left = set(outcome.after) - set(outcome.before) - set(support.PAIR)
    # Where the names land in two folders, memory running out between the
    # first folder's lock and the second's leaves the first: the locks are
    # the run's to let go of only once both are held, and a lock left so is
    # a dead run's, which the next run takes over (the rerun shows it).
    if outcome.plan[3].startswith(tuple(LINKED)):
        left.discard(LOCK_NAME)
    if left:
        found.append("left behind: %s" % sorted(left))
    named = {b"Unable to %s %s!" % (verb, os.path.join(outcome.root, folder, name).encode())
             for verb in (b"read", b"write") for folder in ("d", "a") for name in support.PAIR}
    if outcome.code == 2 and outcome.err not in named:
        found.append("a message naming no file of the pair: %r" % outcome.err)
    return found


class AllocationFailures(unittest.TestCase):
    """Every allocation a run makes, failed in turn: the run ends with exit
    2 and its one message, or as a run with enough memory does, and leaves
    the destination as any failed call does: no temporary, no torn file or
    mixed pair, and a rerun completes it."""

    def test_every_allocation_that_fails_keeps_the_promise(self):
        workers = min(8, os.cpu_count() or 2)
        for scenario in SCENARIOS:
            count = count_allocations(scenario)
            plans = [("allocation", n, "fail", "%s: allocation %d of %d" % (scenario, n, count))
                     for n in range(1, count + 1)]
            support.every_plan_keeps_the_promise(self, scenario, plans, attempt_allocation,
                                                 allocation_problems, workers, 10, lambda plan: plan[3])

    def test_memory_running_out_names_the_file_in_hand(self):
        # Over every allocation of a run into an empty destination, each
        # look names the file it looks at, and the write the destination
        # file it writes: every one of them comes up, but the look that
        # finds the candidate's .db, which needs no memory.
        scenario = "empty destination"
        count = count_allocations(scenario)
        with concurrent.futures.ThreadPoolExecutor(min(8, os.cpu_count() or 2)) as pool:
            outcomes = list(pool.map(lambda n: attempt_allocation(scenario, ("allocation", n, "fail", "")),
                                     range(1, count + 1)))
        said = {outcome.err.decode().replace(outcome.root + "/", "") for outcome in outcomes}
        self.assertEqual(said, {"Unable to %s %s/%s!" % (verb, folder, name) for verb, folder in
                                (("read", "d"), ("read", "a"), ("write", "d")) for name in support.PAIR}
                         - {"Unable to read a/korvane.db!"})

    def test_memory_running_out_in_the_first_look_names_its_file(self):
        # The run's first allocation composes the destination's .csk for
        # its look: that look fails, as any look that runs out of memory.
        outcome = attempt_allocation("empty destination", ("allocation", 1, "fail", "the first"))
        self.assertEqual((outcome.code, outcome.err.decode()),
                         (2, "Unable to read %s!" % os.path.join(outcome.root, "d", "korvane.csk")))


class MovedNames(unittest.TestCase):
    """ntfs-3g and exfat-fuse fail fstat ENOENT on a descriptor whose name
    another run has just renamed over: each look that meets it, failed so
    once, is made again and the run still copies."""

    def test_a_look_that_finds_its_name_moved_on_looks_again(self):
        scenario = "destination with only the .db"
        calls, start = record(scenario)
        seen, looks, probe = {}, [], None
        for index, (name, line) in enumerate(calls):
            seen[name] = seen.get(name, 0) + 1
            if index >= start and probe and line.startswith(name + "(" + probe + "<"):
                looks.append((name, seen[name], "error=ENOENT", line.strip()))
            opened = re.match(r'openat\(.*"[^"]*korvane\.(csk|db)", [^)]*O_PATH.*\) = (\d+)<', line)
            probe = opened.group(2) if opened and name == "openat" else None
        self.assertGreaterEqual(len(looks), 4, "the destination and source looks were not found")
        assert_ridden_out(self, scenario, looks)

    def test_a_look_again_answers_for_itself(self):
        # The first candidate's .db is reopened (through /proc), and the
        # reopening finds the name moved on; while the run stands there the
        # name becomes a FIFO, which the next look passes over: the second
        # candidate is the source, as if the first had lacked the .db.
        root = tempfile.mkdtemp(prefix="ensure-pair-moved-")
        try:
            dest, first, second = (os.path.join(root, f) for f in ("d", "a", "b"))
            put(dest, {})
            put(first, NEW)
            other = {"korvane.csk": b"second csk", "korvane.db": b"second db"}
            put(second, other)
            opens = "open,openat,openat2"
            trace = os.path.join(root, "trace")
            subprocess.run(["strace", "-qq", "-y", "-o", trace, "-P", "/proc", "-e", "trace=" + opens,
                            TOOL, dest, first, second], env=SANITIZER_ENV, check=True)
            reopening = None
            for call, count, line in support.numbered_calls(trace):
                if re.search(r"= \d+<%s>$" % re.escape(os.path.join(first, "korvane.db")), line):
                    reopening = reopening or (call, count)
            self.assertIsNotNone(reopening, "the .db was never reopened through /proc")
            call, when = reopening
            for name in os.listdir(dest):
                os.unlink(os.path.join(dest, name))
            log = os.path.join(root, "stopped")
            tracer = subprocess.Popen(
                ["strace", "-qq", "-o", log, "-P", "/proc", "-e", "trace=" + opens, "-e",
                 "inject=%s:error=ESTALE:signal=SIGSTOP:when=%d" % (call, when), TOOL, dest, first,
                 second], env=SANITIZER_ENV, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            try:
                support.wait_until(lambda: "stopped by SIGSTOP" in support.read_text(log),
                                   "the run stop at its reopening of the .db", tracer)
                os.unlink(os.path.join(first, "korvane.db"))
                os.mkfifo(os.path.join(first, "korvane.db"))
                os.kill(support.stopped_child(tracer.pid), signal.SIGCONT)
                out, err = tracer.communicate(timeout=support.WAIT)
            finally:
                support.kill_traced(tracer)
            self.assertIn("ESTALE", support.read_text(log), "nothing was injected")
            self.assertEqual((tracer.returncode, out, err.decode()), (0, b"", ""))
            self.assertEqual(read_folder(dest), other)
        finally:
            shutil.rmtree(root)


class TakenNames(unittest.TestCase):
    """A random name for a temporary that some file holds already is given
    up for a fresh one, for each temporary a run makes: its lock file, each
    copy and the old file moved aside."""

    def test_a_name_already_taken_is_given_up_for_a_fresh_one(self):
        scenario = "destination with both, one unreadable"  # both replaced: one is moved aside
        calls, start = record(scenario)
        seen, makes = {}, []
        for index, (name, line) in enumerate(calls):
            seen[name] = seen.get(name, 0) + 1
            exclusive = {"openat": "O_EXCL", "renameat2": "RENAME_NOREPLACE"}.get(name)
            if index >= start and exclusive and exclusive in line:
                makes.append((name, seen[name], "error=EEXIST", line.strip()))
        self.assertGreaterEqual(len(makes), 4, "the lock, the copies and the move aside were not found")
        assert_ridden_out(self, scenario, makes)


def assert_ridden_out(test, scenario, plans):
    """Each plan, made on its own run of scenario, is ridden out: the run
    copies the pair and says nothing."""
    for plan in plans:
        with test.subTest(call=plan[3][:90]):
            outcome = attempt(scenario, plan)
            test.assertTrue(outcome.injected, "nothing was injected")
            test.assertEqual((outcome.code, outcome.err), (0, b""))
            test.assertEqual({k: v for k, v in outcome.after.items() if k in NEW}, NEW)


class PowerLoss(unittest.TestCase):
    def test_syncs_come_before_and_after_each_rename(self):
        """Each file's data is synced before its rename, and each rename's
        folder after it; where the destination had neither file and both
        land in one folder, one folder sync after the second rename serves
        both."""
        for scenario in SCENARIOS:
            with self.subTest(scenario=scenario):
                calls, _ = record(scenario)
                had_neither = not set(SCENARIOS[scenario][0]) & set(NEW)
                folders = set(LINKED[scenario].values()) if scenario in LINKED else {"d"}
                synced, pending, renames, folder_syncs = set(), set(), 0, 0
                for name, line in calls:
                    if name == "fsync":
                        path = re.search(r"<(.*)>", line).group(1)
                        if TEMP.match(os.path.basename(path)):
                            synced.add(path)
                        elif os.path.basename(path) in folders:
                            pending.discard(path)
                            folder_syncs += 1
                    if name in ("renameat", "renameat2") and LOCK_NAME not in line:
                        folder, moved = re.match(r'renameat2?\(\d+<([^>]*)>, "([^"]*)"', line).groups()
                        if not had_neither:
                            self.assertFalse(pending, "two renames without a folder sync between")
                        self.assertEqual(len(synced), 2, "a rename before both files were synced")
                        pending.add(folder)
                    if name == "renameat" and LOCK_NAME not in line and TEMP.match(moved):
                        self.assertIn(os.path.join(folder, moved), synced,
                                      "renamed before its data was synced")
                        renames += 1
                self.assertEqual(renames, 2)
                self.assertFalse(pending, "a rename was never made durable")
                if had_neither and len(folders) == 1:
                    self.assertEqual(folder_syncs, 1, "more folder syncs than the order needs")


class LookFailures(unittest.TestCase):
    """A look at a file that fails for want of descriptors, memory or a
    working disk says nothing about the file: the run stops, changing
    nothing, rather than taking the file for absent."""

    def test_a_failed_look_is_reported_and_changes_nothing(self):
        # (folder, file, which look at that path fails): the destination is
        # looked at once while searching and again under the lock. Each
        # look's first call that names the file (a look at the name, or its
        # open) is made to fail.
        points = [("d", "korvane.csk", 1), ("d", "korvane.db", 1), ("d", "korvane.csk", 2),
                  ("a", "korvane.csk", 1), ("a", "korvane.db", 1)]
        for folder, name, look in points:
            root = tempfile.mkdtemp(prefix="ensure-pair-look-")
            try:
                self.layout(root)
                call, when = self.first_call(root, folder, name, look)
            finally:
                shutil.rmtree(root)
            for error in ("EMFILE", "ENOMEM", "EIO") if call == "openat" else ("ENOMEM", "EIO"):
                with self.subTest(path=folder + "/" + name, look=look, error=error):
                    root = tempfile.mkdtemp(prefix="ensure-pair-look-")
                    try:
                        self.check(root, folder, name, ["-e", "trace=" + call, "-e",
                                                        "inject=%s:error=%s:when=%d" % (call, error, when)])
                    finally:
                        shutil.rmtree(root)

    def test_a_name_that_never_holds_still_is_reported_and_changes_nothing(self):
        # Every look at the file finds its name moved on, as when other runs
        # keep renaming over it: however often the name is looked at again,
        # it never answers, which says nothing about the file either. Each
        # stat of the file, by whichever call, fails.
        for folder, name in (("a", "korvane.csk"), ("a", "korvane.db"), ("d", "korvane.db")):
            for error in ("ENOENT", "ESTALE"):
                with self.subTest(path=folder + "/" + name, error=error):
                    root = tempfile.mkdtemp(prefix="ensure-pair-look-")
                    try:
                        self.check(root, folder, name, [
                            "-P", os.path.join(root, folder, name), "-e", "trace=%%stat",
                            "-e", "inject=%%stat:error=" + error + ":when=1+"])
                    finally:
                        shutil.rmtree(root)

    def layout(self, root):
        folders = [os.path.join(root, f) for f in ("d", "a", "b")]
        for folder, files in zip(folders, ({"korvane.db": OLD_DB}, NEW, NEW)):
            put(folder, files)
        return folders

    def first_call(self, root, folder, name, look):
        """(call, N): the look's first call naming folder/name is the N-th
        call of its kind in a clean run; the second look comes after the
        lock is taken."""
        trace = os.path.join(root, "trace")
        subprocess.run(["strace", "-qq", "-y", "-o", trace, "-e",
                        "trace=openat,openat2,%%stat,renameat,renameat2",
                        TOOL] + [os.path.join(root, f) for f in ("d", "a", "b")],
                       env=SANITIZER_ENV, check=True)
        # Whichever open or stat the C library makes of that name.
        names = re.compile(r'^(\w+)\(\d+<[^>]*/%s>, "%s"' % (folder, name))
        locked = False
        for call, count, line in support.numbered_calls(trace):
            locked = locked or (call.startswith("renameat") and '"%s"' % LOCK_NAME in line)
            if names.match(line) and locked == (look == 2):
                return call, count
        raise AssertionError("no look at %s/%s" % (folder, name))

    def check(self, root, folder, name, strace):
        dest, src, lower = self.layout(root)
        log = os.path.join(root, "injected")
        command = ["strace", "-qq", "-o", log] + strace + [TOOL, dest, src, lower]
        done = subprocess.run(command, env=SANITIZER_ENV, capture_output=True, timeout=60)
        self.assertIn("(INJECTED)", support.read_text(log), "nothing was injected")
        self.assertEqual((done.returncode, done.stdout, done.stderr.decode()),
                         (2, b"", "Unable to read %s!" % os.path.join(root, folder, name)))
        self.assertEqual(read_folder(dest), {"korvane.db": OLD_DB})
        self.assertEqual((read_folder(src), read_folder(lower)), (NEW, NEW))


class PairStates(unittest.TestCase):
    """The judge both the fault and the power suites rest on: a slip here
    would pass every mixed or missing pair in both at once."""

    def test_known_states(self):
        self.assertEqual(support.PAIR, ("korvane.csk", "korvane.db"))
        new = {"korvane.csk": b"new csk", "korvane.db": b"new db"}
        both_old = {"korvane.csk": OLD_CSK, "korvane.db": OLD_DB}
        csk_new_db_old = {"korvane.csk": b"new csk", "korvane.db": OLD_DB}
        # (files after, files before, the pair, each file)
        cases = [
            (new, {}, "new", ("new", "new")),
            (new, both_old, "new", ("new", "new")),
            (both_old, both_old, "old", ("old", "old")),
            ({"korvane.db": OLD_DB}, {"korvane.db": OLD_DB}, "old", ("absent", "old")),
            ({}, {}, "old", ("absent", "absent")),
            (csk_new_db_old, both_old, "mixed", ("new", "old")),
            ({"korvane.csk": OLD_CSK, "korvane.db": b"new db"}, both_old, "mixed", ("old", "new")),
            (csk_new_db_old, {"korvane.db": OLD_DB}, "mixed", ("new", "old")),
            ({"korvane.csk": b"new", "korvane.db": b"new db"}, {}, "torn", ("torn", "new")),
            ({"korvane.csk": OLD_CSK, "korvane.db": b"old"}, both_old, "torn", ("old", "torn")),
            ({"korvane.csk": b"new csk"}, {}, "incomplete", ("new", "absent")),
            ({"korvane.csk": b"new csk"}, {"korvane.db": OLD_DB}, "incomplete", ("new", "absent")),
            ({"korvane.csk": OLD_CSK}, both_old, "incomplete", ("old", "absent")),
            ({}, both_old, "incomplete", ("absent", "absent")),
        ]
        for after, before, pair, each in cases:
            with self.subTest(after=after, before=before):
                self.assertEqual(support.pair_state(after, new, before),
                                 (pair, dict(zip(support.PAIR, each))))


class DriverAnswers(unittest.TestCase):
    """What some FUSE drivers answer, made on any file system: a look at a
    name just renamed over that fails ESTALE (exfat-fuse 1.4) is made
    again, and a rename onto an existing name that is refused (EEXIST,
    fusefat 0.3) is made in steps that leave only the new pair."""

    def run_tool(self, root, had, strace):
        dest, src = os.path.join(root, "d"), os.path.join(root, "a")
        put(dest, had)
        put(src, NEW)
        log = os.path.join(root, "injected")
        command = ["strace", "-qq", "-o", log] + strace(dest) + [TOOL, dest, src]
        done = subprocess.run(command, env=SANITIZER_ENV, capture_output=True, timeout=60)
        self.assertIn("(INJECTED)", support.read_text(log), "nothing was injected")
        self.assertEqual((done.returncode, done.stderr.decode()), (0, ""))
        self.assertEqual(read_folder(dest), NEW)  # nothing moved aside is left

    def test_driver_answers(self):
        # The destination's .db is looked at while searching and again under
        # the lock, each time by the look and as the file to be replaced:
        # the when-th stat of it, by whichever call, fails.
        def stale_look(when):
            return lambda dest: ["-P", os.path.join(dest, "korvane.db"), "-e", "trace=%%stat",
                                 "-e", "inject=%%%%stat:error=ESTALE:when=%d" % when]

        # Each file found is reopened through /proc: the destination's .db
        # while searching, the candidate's two, then the .db under the lock.
        def stale_reopen(when):
            return lambda dest: ["-P", "/proc", "-e", "trace=openat",
                                 "-e", "inject=openat:error=ESTALE:when=%d" % when]

        def refused_rename(dest):
            return ["-e", "trace=renameat", "-e", "inject=renameat:error=EEXIST:when=1"]
        cases = [("look %d failing ESTALE" % when, {"korvane.db": OLD_DB}, stale_look(when))
                 for when in (1, 2, 4)]
        cases += [("reopen %d failing ESTALE" % when, {"korvane.db": OLD_DB}, stale_reopen(when))
                  for when in (2, 3, 4, 5)]
        cases += [("a rename over %s refused" % name, {name: b"old"}, refused_rename)
                  for name in ("korvane.db", "korvane.csk")]
        for name, had, strace in cases:
            with self.subTest(name):
                root = tempfile.mkdtemp(prefix="ensure-pair-driver-")
                try:
                    self.run_tool(root, had, strace)
                finally:
                    shutil.rmtree(root)


class Writeback(unittest.TestCase):
    """A source of several writeback steps: each start and each wait for a
    step's writeback, failed in turn, must fail the run, never be passed
    over for a final sync that no longer sees the error."""

    def test_every_writeback_call_that_fails_fails_the_run(self):
        root = tempfile.mkdtemp(prefix="ensure-pair-writeback-")
        try:
            dest, src = os.path.join(root, "d"), os.path.join(root, "a")
            put(dest, {})
            put(src, {"korvane.csk": os.urandom(17 << 20), "korvane.db": b"db"})
            trace = os.path.join(root, "trace")
            subprocess.run(["strace", "-qq", "-y", "-o", trace, "-e", "trace=sync_file_range", TOOL, dest,
                            src], env=SANITIZER_ENV, check=True)
            with open(trace) as f:
                calls = [line for line in f if line.startswith("sync_file_range(")]
            self.assertTrue(any("WAIT_BEFORE" in line for line in calls), "no step was waited for")
            for when, line in enumerate(calls, 1):
                for error in ("EIO", "ENOSPC"):
                    with self.subTest(call=line.strip()[:70], error=error):
                        for name in os.listdir(dest):
                            os.unlink(os.path.join(dest, name))
                        done = subprocess.run(
                            ["strace", "-qq", "-o", os.devnull, "-e", "trace=sync_file_range", "-e",
                             "inject=sync_file_range:error=%s:when=%d" % (error, when), TOOL, dest, src],
                            env=SANITIZER_ENV, capture_output=True, timeout=60)
                        name = re.search(r"/(korvane\.(?:csk|db))\.ensure-pair-", line).group(1)
                        self.assertEqual((done.returncode, done.stderr.decode()),
                                         (2, "Unable to write %s/%s!" % (dest, name)))
                        self.assertEqual(os.listdir(dest), [])
        finally:
            shutil.rmtree(root)


@unittest.skipUnless(os.geteuid() == 0, "mounting a small file system needs root")
class FullFileSystem(unittest.TestCase):
    def test_a_full_destination_reports_and_leaves_nothing(self):
        root = tempfile.mkdtemp(prefix="ensure-pair-full-")
        try:
            src, dest = os.path.join(root, "a"), os.path.join(root, "small")
            put(dest, {})
            put(src, {name: os.urandom(200 * 1024) for name in NEW})
            script = ('mount -t tmpfs -o size=256k tmpfs "$1" || exit 99; "$2" "$1" "$3"; code=$?; '
                      'echo; echo "status=$code"; ls -A "$1"')
            done = subprocess.run(PRIVATE_MOUNTS + ["sh", "-c", script, "sh", dest, TOOL, src],
                                  env=SANITIZER_ENV, capture_output=True, timeout=60)
            self.assertNotEqual(done.returncode, 99, "mounting failed: " + done.stderr.decode())
            message, status, *left = done.stdout.decode().split("\n")
            self.assertEqual(done.stderr.decode(), "Unable to write %s/korvane.db!" % dest)
            self.assertEqual((message, status, [x for x in left if x]), ("", "status=2", []))
        finally:
            shutil.rmtree(root)


class Stress(unittest.TestCase):
    def test_runs_at_once_while_a_reader_polls(self):
        root = tempfile.mkdtemp(prefix="ensure-pair-stress-")
        try:
            dest = os.path.join(root, "d")
            os.makedirs(dest)
            whole = {"korvane.csk": set(), "korvane.db": set()}
            candidates, pairs = [], []
            for i in range(12):
                folder = os.path.join(root, "c%d" % i)
                # Each file tells which candidate it came from.
                pair = {name: bytes([i * 2 + tag]) * (1024 * 1024 + i)
                        for tag, name in enumerate(whole)}
                for name, content in pair.items():
                    whole[name].add(content)
                put(folder, pair)
                candidates.append(folder)
                pairs.append(pair)
            torn, stop = [], threading.Event()

            def poll():
                while not stop.is_set():
                    for name in whole:
                        try:
                            with open(os.path.join(dest, name), "rb") as f:
                                content = f.read()
                        except FileNotFoundError:
                            continue
                        if content not in whole[name]:
                            torn.append((name, len(content)))

            reader = threading.Thread(target=poll)
            reader.start()
            try:
                for round_ in range(6):
                    for name in list(os.listdir(dest)):
                        os.unlink(os.path.join(dest, name))
                    if round_ % 2:  # half the rounds start with a .db in place
                        with open(os.path.join(root, "seed"), "wb") as out:
                            out.write(pairs[0]["korvane.db"])
                        os.rename(os.path.join(root, "seed"), os.path.join(dest, "korvane.db"))
                    runs = [subprocess.Popen([TOOL, dest, c], env=SANITIZER_ENV,
                                             stdout=subprocess.PIPE, stderr=subprocess.PIPE)
                            for c in candidates]
                    results = [(p.wait(timeout=120), p.stdout.read(), p.stderr.read()) for p in runs]
                    for p in runs:
                        p.stdout.close()
                        p.stderr.close()
                    self.assertEqual(results, [(0, b"", b"")] * 12)
                    self.assertIn(read_folder(dest), pairs, "not one candidate's pair")
            finally:
                stop.set()
                reader.join()
            self.assertEqual(torn, [])
        finally:
            shutil.rmtree(root)


def main():
    global TOOL, ALLOC_TOOL
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--alloc-tool", required=True)
    options, rest = parser.parse_known_args()
    TOOL, ALLOC_TOOL = options.tool, options.alloc_tool
    for tool in (TOOL, ALLOC_TOOL):  # the copies made once, before any workers start
        tool_anyone_may_run(tool)
    # A machine that refuses ptrace must fail the suite, not skip it.
    probe = subprocess.run(["strace", "-qq", "-o", os.devnull, "true"], capture_output=True)
    if probe.returncode != 0:
        sys.exit("strace cannot trace here: " + probe.stderr.decode())
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
