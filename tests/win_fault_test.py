#!/usr/bin/env python3
"""Fault and crash suite for the Windows program, under Wine: the test build
(win_fault_hooks.cpp) fails every file-system and lock call in turn with
each error that call can give, or ends the process there, and the folders
are judged exactly as the Linux fault suite judges them. The same build
plays Windows 7 (no FileIdInfo) and a server whose files have zero
identities.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import support
from support import FAULT_NEW as NEW, TEMP, FaultOutcome, put, read_folder

TOOL = ""
PROBE = ""
LAUNCHER = []
KILLED = 99  # the status the hooks end a process with
OLD_DB, OLD_CSK = b"old db", b"old csk"
STALE = "korvane.csk.ensure-pair-00000000deadbeef.tmp"

ACCESS_DENIED, NOT_READY, SHARING, LOCK = 5, 21, 32, 33
NETNAME_DELETED, INVALID_PARAMETER, DISK_FULL, IO_DEVICE = 64, 87, 112, 1117
BUSY = {ACCESS_DENIED, SHARING, LOCK}

# The errors each call can give (ERROR_INVALID_PARAMETER where Windows 7
# gives it for what it lacks).
FITTING = {
    "CreateFileW": [ACCESS_DENIED, SHARING, NOT_READY, NETNAME_DELETED, IO_DEVICE, DISK_FULL],
    "ReadFile": [LOCK, NETNAME_DELETED, IO_DEVICE],
    "WriteFile": [DISK_FULL, LOCK, NETNAME_DELETED, IO_DEVICE],
    "FlushFileBuffers": [DISK_FULL, NETNAME_DELETED, IO_DEVICE],
    "CloseHandle": [IO_DEVICE],
    "GetFileType": [IO_DEVICE],
    "GetFileInformationByHandle": [NETNAME_DELETED, IO_DEVICE],
    "GetFileInformationByHandleEx": [INVALID_PARAMETER, NETNAME_DELETED, IO_DEVICE],
    "SetFileInformationByHandle": [ACCESS_DENIED, SHARING, DISK_FULL, INVALID_PARAMETER, IO_DEVICE],
    "GetFinalPathNameByHandleW": [NETNAME_DELETED, IO_DEVICE],
    "GetFullPathNameW": [INVALID_PARAMETER],
    "MoveFileExW": [ACCESS_DENIED, SHARING, DISK_FULL, IO_DEVICE],
    "DeleteFileW": [ACCESS_DENIED, SHARING, IO_DEVICE],
    "FindFirstFileW": [ACCESS_DENIED, NOT_READY, NETNAME_DELETED],
    "FindNextFileW": [NETNAME_DELETED, IO_DEVICE],
    "FindClose": [IO_DEVICE],
    "GetSecurityInfo": [ACCESS_DENIED, NETNAME_DELETED, IO_DEVICE],
    "SetSecurityInfo": [ACCESS_DENIED, INVALID_PARAMETER, IO_DEVICE],
    "ConvertStringSecurityDescriptorToSecurityDescriptorW": [INVALID_PARAMETER],
    "CreateMutexExW": [ACCESS_DENIED, INVALID_PARAMETER],
    "WaitForSingleObject": [INVALID_PARAMETER],
    "ReleaseMutex": [ACCESS_DENIED],
}

# The failures the tool rides out on purpose, so that a run may still exit
# 0 after one: (call, what its line holds, the errors it rides out (None:
# any), why). Any other failed call a run exits 0 after is a failure
# reported as success.
RIDE_OUT = [
    ("CloseHandle", r"^(?!.*ensure-pair-[0-9a-f]{16}\.tmp)", None,
     "closing what was only read, or what is being thrown away, loses nothing"),
    ("FindFirstFileW", "", None, "listing for dead runs' temporaries is best effort"),
    ("FindNextFileW", "", None, "listing for dead runs' temporaries is best effort"),
    ("FindClose", "", None, "a listing that does not close has lost nothing"),
    ("DeleteFileW", "", None, "a temporary left behind is removed by the next run"),
    ("CreateFileW", r"access=80000000 ", {ACCESS_DENIED, NOT_READY},
     "no access to a file, or no medium, means it is not there"),
    ("CreateFileW", r"\\ access=80 ", {ACCESS_DENIED, NOT_READY},
     "no access to a folder argument, or no medium, means its files are not there"),
    ("CreateFileW", r"\\ access=a0 ", {ACCESS_DENIED, SHARING, NOT_READY},
     "a folder that grants no traversal, or that another program holds sharing no reading, "
     "is held with attribute rights alone, as it is looked at; no medium means its files "
     "are not there"),
    ("GetFinalPathNameByHandleW", r"\\( play=\S+)?$", None,
     "where a folder gives no final path, its names are composed on the argument as given"),
    ("CreateFileW", r"access=40000000 ", {SHARING},
     "a file busy in another program for a moment is in use, not forbidden"),
    ("SetFileInformationByHandle", r"class=16\b", {INVALID_PARAMETER},
     "where the newer rename is refused (Windows 7), the rename of every version serves"),
    ("SetFileInformationByHandle", r"class=(16|3)\b", BUSY,
     "a name held for a moment by another program is renamed over once it is free"),
    ("MoveFileExW", "", BUSY, "a name held for a moment is moved once it is free"),
    # (access with WRITE_OWNER: 0x80000)
    ("CreateFileW", r"ensure-pair-[0-9a-f]{16}\.tmp access=[0-9a-f]*[89a-f][0-9a-f]{4} ", {ACCESS_DENIED},
     "where the right to set another owner is refused, the caller keeps the file as its own"),
    ("SetSecurityInfo", r" owner\b", None,
     "only a privileged caller may hand the file back to another owner"),
    ("GetSecurityInfo", r"ensure-pair-[0-9a-f]{16}\.tmp", None,
     "a temporary whose rules cannot be read is given the old file's all the same"),
    ("GetFileInformationByHandleEx", r"class=12\b", None,
     "without FileIdInfo (Windows 7) the file index serves"),
    ("GetFileInformationByHandle", r"play=(windows7|zero-index)", None,
     "a file whose identity cannot be read is taken for another file: a name is replaced, "
     "never written through; a folder's lock is then named by its final path"),
    ("CreateMutexExW", r"Global\\", None, "Local\\ serves where Global\\ cannot be had"),
    ("WaitForSingleObject", "", None, "where no mutex can be had at all, the run goes unlocked"),
    ("ReleaseMutex", "", None, "the mutex goes with the process, which ends at once"),
    ("GetFullPathNameW", "", None,
     "a long name whose full path cannot be had goes to the system as given, which takes it "
     "where long paths are enabled (as Wine does)"),
]


def rides_out(plan):
    name, _, action, line = plan
    return any(name == call and re.search(pattern, line) and (errors is None or action in errors)
               for call, pattern, errors, _ in RIDE_OUT)


# name -> (destination files before, extra entries, the system played)
SCENARIOS = {
    "empty destination": ({}, {}, ""),
    "destination with only the .db": ({"korvane.db": OLD_DB}, {}, ""),
    "destination with only the .csk": ({"korvane.csk": OLD_CSK}, {}, ""),
    "destination with a dead run's temporary": ({}, {STALE: b"left by a killed run"}, ""),
    # Its names are given to the system in the \\?\ form, from their full path.
    "a destination deeper than 240 characters": ({"korvane.db": OLD_DB}, {}, ""),
    "Windows 7, only the .db": ({"korvane.db": OLD_DB}, {}, "windows7"),
    "a server with zero file identities, only the .db": ({"korvane.db": OLD_DB}, {}, "zero-index"),
}


def windows(path):
    return "Z:" + path.replace("/", "\\")


def layout(root, scenario):
    dest_files, extra, _ = SCENARIOS[scenario]
    dest, src = os.path.join(root, "d"), os.path.join(root, "a")
    if "deeper" in scenario:
        dest = os.path.join(root, "d" * 60, "e" * 60, "f" * 60, "g" * 60)
    put(dest, dict(dest_files, **extra))
    put(src, NEW)
    # Rules of the old file's own (as Wine shows a mode) that the
    # replacement must carry.
    for name in dest_files:
        os.chmod(os.path.join(dest, name), 0o600)
    return dest, src


def env_for(scenario, **values):
    env = dict(os.environ, ENSURE_PAIR_PLAY=SCENARIOS[scenario][2])
    env.update(values)
    return env


def start(args, env, **options):
    return subprocess.run(LAUNCHER + [TOOL] + args, env=env, capture_output=True, timeout=120,
                          **options)


def read_log(path, results=False):
    """The calls a run logged, or (results) the answers it logged."""
    with open(path) as f:
        lines = [line.rstrip("\n").split(" ", 2) for line in f]
    return [line for line in lines if (line[0] == "=") == results]


CLEAN = {}  # scenario -> its recorded clean run


def record(scenario):
    """The clean run's calls, in order, as (name, count, what it was on)."""
    root = tempfile.mkdtemp(prefix="ensure-pair-winfault-")
    try:
        dest, src = layout(root, scenario)
        log = os.path.join(root, "log")
        done = start([windows(dest), windows(src)], env_for(scenario, ENSURE_PAIR_FAULT_LOG=windows(log)))
        assert (done.returncode, done.stdout, done.stderr) == (0, b"", b""), done
        assert read_folder(dest) == NEW, "the clean run did not install the pair"
        CLEAN[scenario] = done
        return read_log(log)
    finally:
        shutil.rmtree(root)


def injections(calls, scenario):
    play = SCENARIOS[scenario][2]
    plans = []
    for name, count, detail in calls:
        line = detail + (" play=" + play if play else "")
        for error in FITTING.get(name, []):
            # A full disk refuses what makes a file, not what only opens one.
            if name == "CreateFileW" and error == DISK_FULL and "disposition=1" not in detail:
                continue
            plans.append((name, int(count), error, line))
        plans.append((name, int(count), "kill", line))
    return plans


def attempt(scenario, plan):
    name, when, action, _ = plan
    root = tempfile.mkdtemp(prefix="ensure-pair-winfault-")
    try:
        dest, src = layout(root, scenario)
        before = read_folder(dest)
        log = os.path.join(root, "log")
        env = env_for(scenario, ENSURE_PAIR_FAULT="%s:%d:%s" % (name, when, action),
                      ENSURE_PAIR_FAULT_LOG=windows(log))
        done = start([windows(dest), windows(src)], env)
        injected = [name, str(when)] in [entry[:2] for entry in read_log(log)]
        after = read_folder(dest)
        sources = read_folder(src)
        if action != "kill" and after == before:
            # Left exactly as laid out, the destination's clean rerun is
            # the recorded one. A killed run is always followed by one:
            # the mutex it abandoned must not hold the next run.
            rerun, after_rerun = CLEAN[scenario], dict(NEW)  # as record() found it
        else:
            rerun = start([windows(dest), windows(src)], env_for(scenario))
            after_rerun = read_folder(dest)
        assert sources == NEW, "a source changed"
        return FaultOutcome(plan, done.returncode, done.stdout, done.stderr, injected, before, after,
                            after_rerun, rerun)
    finally:
        shutil.rmtree(root)


def problems(outcome):
    return support.fault_problems(outcome, killed=outcome.plan[2] == "kill", killed_codes=(KILLED,),
                                  rides_out=rides_out(outcome.plan), message_failed=False,
                                  removal_failed=outcome.plan[0] == "DeleteFileW")


class Injection(unittest.TestCase):
    def test_every_failure_point_keeps_the_promise(self):
        workers = min(4, len(os.sched_getaffinity(0)))
        reached = set()
        for scenario in SCENARIOS:
            calls = record(scenario)
            reached |= {(name, detail.split()[-1]) for name, _, detail in calls}
            support.every_plan_keeps_the_promise(
                self, scenario, injections(calls, scenario), attempt, problems, workers, 40,
                lambda plan: "%s #%d %s" % (plan[0], plan[1], plan[3][:70]))
        # The replacement's own rules are carried, so failing that is tried.
        self.assertIn(("SetSecurityInfo", "dacl"), reached)


class Reach(unittest.TestCase):
    def test_every_call_the_hooks_can_fail_is_reached(self):
        # A call site that bypassed the table would drop out of every plan
        # unseen. Moving the old file aside is only for a destination
        # completed by someone else meanwhile, which no layout here makes.
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "win_fault_hooks.cpp")) as f:
            hooked = set(re.findall(r'injected\("(\w+)"', f.read()))
        reached = set()
        for scenario in SCENARIOS:
            reached |= {name for name, _, _ in record(scenario)}
        self.assertEqual(hooked - reached, {"MoveFileExW"})


class Durability(unittest.TestCase):
    def test_each_file_is_flushed_before_its_rename(self):
        for scenario in SCENARIOS:
            with self.subTest(scenario=scenario):
                flushed, renames = set(), 0
                for name, _, detail in record(scenario):
                    path = detail.split()[0]
                    if name == "FlushFileBuffers":
                        flushed.add(path)
                    if name == "SetFileInformationByHandle" and detail.endswith("class=3"):
                        self.assertIn(path, flushed, "renamed before its data was flushed")
                        renames += 1
                self.assertEqual(renames, 2)


class Systems(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="ensure-pair-winfault-")
        self.addCleanup(shutil.rmtree, self.root)

    def test_without_identities_a_destination_is_completed(self):
        # Windows 7 and a server with zero file indexes, with each file the
        # destination may already have: identities that cannot be told
        # apart never make two files one, nor refuse the replacement.
        for play in ("windows7", "zero-index"):
            for files in ({"korvane.db": OLD_DB}, {"korvane.csk": OLD_CSK}, {}):
                with self.subTest(play=play, destination=sorted(files)):
                    dest, src = os.path.join(self.root, play + "-d"), os.path.join(self.root, "a")
                    shutil.rmtree(dest, True)
                    put(dest, files)
                    put(src, NEW)
                    done = start([windows(dest), windows(src)], dict(os.environ, ENSURE_PAIR_PLAY=play))
                    self.assertEqual((done.returncode, done.stderr), (0, b""))
                    self.assertEqual(read_folder(dest), NEW)

    def test_a_temporary_name_another_file_holds_is_passed_over(self):
        # A name some other file already holds (a guess of its random
        # digits) is left alone, and the next fresh name serves.
        file_exists = 80  # what making a name another file holds fails with
        made_temp = r"\\korvane\.(csk|db)\.ensure-pair-[0-9a-f]{16}\.tmp access=.* disposition=1$"
        when = next(int(count) for name, count, detail in record("empty destination")
                    if name == "CreateFileW" and re.search(made_temp, detail))
        dest, src = layout(self.root, "empty destination")
        log = os.path.join(self.root, "log")
        done = start([windows(dest), windows(src)],
                     env_for("empty destination", ENSURE_PAIR_FAULT="CreateFileW:%d:%d" % (when, file_exists),
                             ENSURE_PAIR_FAULT_LOG=windows(log)))
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertEqual(read_folder(dest), NEW)
        tried = [detail.split()[0] for name, _, detail in read_log(log)
                 if name == "CreateFileW" and re.search(made_temp, detail)]
        self.assertEqual(len(tried), 3, tried)  # two for the file whose first name was held
        self.assertEqual(len(set(tried)), 3, "a name was tried twice")

    def test_a_share_granting_change_rights(self):
        # Neither WRITE_DAC nor WRITE_OWNER: a new file, and a replacement
        # of a file that only has its folder's rules, work; a file with
        # rules of its own, which could not be carried, is left as it was.
        src = os.path.join(self.root, "a")
        put(src, NEW)
        rows = [("a new pair", {}, "change-rights", 0),
                ("an old .db with its folder's rules", {"korvane.db": OLD_DB},
                 "change-rights,inherited-rules", 0),
                ("an old .db with rules of its own", {"korvane.db": OLD_DB}, "change-rights", 2)]
        for name, files, play, code in rows:
            with self.subTest(name):
                dest = os.path.join(self.root, "d" + str(len(play)) + str(len(files)))
                os.makedirs(dest)
                put(dest, files)
                done = start([windows(dest), windows(src)], dict(os.environ, ENSURE_PAIR_PLAY=play))
                message = "Unable to open %s\\korvane.db for writing!" % windows(dest) if code else ""
                self.assertEqual((done.returncode, done.stderr.decode()), (code, message))
                self.assertEqual(read_folder(dest), files if code else NEW)

    def test_where_the_code_page_is_utf8_a_message_is_utf8(self):
        dest = windows(os.path.join(self.root, "Łódź＼ Ω 😀", "missing"))
        put(os.path.join(self.root, "a"), NEW)
        done = start([dest, windows(os.path.join(self.root, "a"))],
                     dict(os.environ, ENSURE_PAIR_PLAY="utf8"))
        self.assertEqual((done.returncode, done.stderr.decode("utf-8")),
                         (2, "Unable to open %s\\korvane.csk for writing!" % dest))

    def test_where_the_code_page_is_utf8_half_a_surrogate_pair_is_a_question_mark(self):
        # UTF-8 has no form for it: the message must stay UTF-8 all the same.
        put(os.path.join(self.root, "a"), NEW)
        dest = windows(os.path.join(self.root, "x\ud800y\udc00", "missing"))
        line = '"%s" "%s" "%s"' % (windows(os.path.abspath(TOOL)), dest,
                                   windows(os.path.join(self.root, "a")))
        hexed = line.encode("utf-16-le", "surrogatepass").hex()
        done = subprocess.run(LAUNCHER + [PROBE, "run", hexed], capture_output=True, check=True,
                              env=dict(os.environ, ENSURE_PAIR_PLAY="utf8"), timeout=120)
        fields = dict(l.split("=", 1) for l in done.stdout.decode().split() if "=" in l)
        shown = dest.replace("\ud800", "?").replace("\udc00", "?")
        self.assertEqual((fields["exit"], bytes.fromhex(fields["stderr"]).decode("utf-8")),
                         ("2", "Unable to open %s\\korvane.csk for writing!" % shown))


def attempt_allocation(scenario, plan):
    """A run whose plan[1]-th allocation fails, judged as attempt judges a
    failed call."""
    root = tempfile.mkdtemp(prefix="ensure-pair-winfault-")
    try:
        dest, src = layout(root, scenario)
        before = read_folder(dest)
        done = start([windows(dest), windows(src)],
                     env_for(scenario, ENSURE_PAIR_FAIL_ALLOCATION=str(plan[1])))
        after = read_folder(dest)
        rerun = start([windows(dest), windows(src)], env_for(scenario))
        assert read_folder(src) == NEW, "a source changed"
        return FaultOutcome(plan, done.returncode, done.stdout, done.stderr, [plan[3]], before, after,
                            read_folder(dest), rerun)
    finally:
        shutil.rmtree(root)


class AllocationFailures(unittest.TestCase):
    """Every allocation a run makes, failed in turn: the run ends with exit
    2 and its one message, written without memory, and leaves the
    destination as any failed call does."""

    def test_every_allocation_that_fails_keeps_the_promise(self):
        workers = min(4, len(os.sched_getaffinity(0)))
        for scenario in ("empty destination", "destination with only the .db"):
            root = tempfile.mkdtemp(prefix="ensure-pair-winfault-")
            try:
                dest, src = layout(root, scenario)
                count = os.path.join(root, "count")
                done = start([windows(dest), windows(src)],
                             env_for(scenario, ENSURE_PAIR_COUNT_ALLOCATIONS=windows(count)))
                self.assertEqual(done.returncode, 0, done.stderr)
                with open(count) as f:
                    total = int(f.read())
            finally:
                shutil.rmtree(root)
            plans = [("allocation", n, "fail", "%s: allocation %d of %d" % (scenario, n, total))
                     for n in range(1, total + 1)]
            support.every_plan_keeps_the_promise(
                self, scenario, plans, attempt_allocation,
                lambda outcome: support.fault_problems(outcome, killed=False, killed_codes=(),
                                                       rides_out=True, message_failed=False,
                                                       removal_failed=False),
                workers, 10, lambda plan: plan[3])


class Runs(unittest.TestCase):
    """Runs that meet: one stopped at a chosen call, another started."""

    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="ensure-pair-winfault-")
        self.addCleanup(shutil.rmtree, self.root)
        self.dest = os.path.join(self.root, "d")
        os.makedirs(self.dest)
        put(os.path.join(self.root, "a"), NEW)
        put(os.path.join(self.root, "b"), {"korvane.csk": b"b csk", "korvane.db": b"b db"})

    def stopped(self, call, source, dest=None, play=""):
        """A run into d (as dest spells it) from source, stopped at call
        until resumed."""
        marker = os.path.join(self.root, "paused")
        env = dict(os.environ, ENSURE_PAIR_FAULT=call + ":pause", ENSURE_PAIR_PAUSE=windows(marker),
                   ENSURE_PAIR_PLAY=play)
        run = subprocess.Popen(LAUNCHER + [TOOL, dest or windows(self.dest), windows(source)], env=env,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 60
        while not os.path.exists(marker):
            self.assertIsNone(run.poll(), "the run ended before its stop")
            self.assertLess(time.monotonic(), deadline, "the run never reached its stop")
            time.sleep(0.01)
        return run, lambda: os.unlink(marker)

    def test_a_live_runs_temporary_outlives_another_runs_cleanup(self):
        # The first run holds its .csk's temporary, filled, when a second
        # run that could not lock (its wait failed) cleans the folder.
        first, resume = self.stopped("FlushFileBuffers:1", os.path.join(self.root, "a"))
        log = os.path.join(self.root, "log")
        try:
            held = sorted(n for n in os.listdir(self.dest) if TEMP.match(n))
            second = start([windows(self.dest), windows(os.path.join(self.root, "b"))],
                           dict(os.environ, ENSURE_PAIR_FAULT="WaitForSingleObject:1:%d" % INVALID_PARAMETER,
                                ENSURE_PAIR_FAULT_LOG=windows(log)))
            self.assertEqual((second.returncode, second.stderr), (0, b""))
        finally:
            resume()
            out, err = first.communicate(timeout=120)
        self.assertEqual((first.returncode, out, err), (0, b"", b""))
        # The system itself refused each removal (Wine, unlike Windows, would
        # let the first run rename a file whose removal is pending).
        answers = [detail for _, _, detail in read_log(log, results=True)]
        self.assertEqual(len(held), 2)
        self.assertEqual(sorted(a.split(" ", 1)[0] for a in answers if a.rsplit("\\", 1)[-1] in held),
                         ["refused", "refused"])
        self.assertEqual(read_folder(self.dest), NEW)

    def test_a_held_candidate_folder_can_be_neither_moved_nor_removed(self):
        # The run holds the candidate's folder from its look until it has
        # both files. Stopped as it opens the .db, another program moves
        # the folder away to put another pair at its name; stopped as it
        # opens the .csk, another removes the folder and all in it: the
        # system refuses to move or remove the folder, and the pair comes
        # from the one folder or, its files removed, from none.
        source, away = os.path.join(self.root, "a"), os.path.join(self.root, "a-away")
        log = os.path.join(self.root, "log")
        clean = start([windows(self.dest), windows(source)], dict(os.environ, ENSURE_PAIR_FAULT_LOG=windows(log)))
        self.assertEqual(clean.returncode, 0, clean.stderr)
        opens = {tuple(detail.split(" ", 1)[0].rsplit("\\", 2)[-2:]): count
                 for name, count, detail in read_log(log) if name == "CreateFileW"}
        cases = [("moved", "korvane.db", ["move", windows(source), windows(away)], (NEW,)),
                 ("removed", "korvane.csk", ["rmdir", "/s", "/q", windows(source)], ({},))]
        for what, stop_at, change, expected in cases:
            with self.subTest(what):
                for folder in (source, away):
                    shutil.rmtree(folder, ignore_errors=True)
                put(source, NEW)
                for name in os.listdir(self.dest):
                    os.unlink(os.path.join(self.dest, name))
                first, resume = self.stopped("CreateFileW:%s" % opens[("a", stop_at)], source)
                try:
                    subprocess.run(LAUNCHER + ["cmd", "/c"] + change, capture_output=True, timeout=120)
                    if os.path.exists(away):
                        put(source, {"korvane.csk": b"other csk", "korvane.db": b"other db"})
                finally:
                    resume()
                    out, err = first.communicate(timeout=120)
                self.assertFalse(os.path.exists(away), "the held folder was moved away")
                self.assertTrue(os.path.isdir(source), "the held folder was removed")
                self.assertEqual((first.returncode, out, err), (0, b"", b""))
                self.assertIn(read_folder(self.dest), expected)

    def test_spellings_of_one_folder_meet_without_identities(self):
        # Windows 7 locks by the file index; a server without identities,
        # by the folder's final path. A run stopped under its lock (at its
        # first listing) keeps out a run naming the folder otherwise.
        d = windows(self.dest)
        tail = d.rsplit("\\", 1)[1]
        spellings = [d + "\\", "\\\\?\\" + d, d + "\\..\\" + tail, d.replace("\\", "/"), d.upper()]
        for play in ("windows7", "zero-index"):
            for other in spellings:
                with self.subTest(play=play, spelling=other):
                    for name in os.listdir(self.dest):
                        os.unlink(os.path.join(self.dest, name))
                    first, resume = self.stopped("FindFirstFileW:1", os.path.join(self.root, "a"),
                                                 play=play)
                    try:
                        second = subprocess.Popen(
                            LAUNCHER + [TOOL, other, windows(os.path.join(self.root, "b"))],
                            env=dict(os.environ, ENSURE_PAIR_PLAY=play), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
                        with self.assertRaises(subprocess.TimeoutExpired):
                            second.wait(timeout=3)
                        self.assertFalse(set(os.listdir(self.dest)) & set(NEW), "written meanwhile")
                    finally:
                        resume()
                        first.communicate(timeout=120)
                    self.assertEqual((first.returncode, second.wait(timeout=120)), (0, 0))
                    self.assertEqual(read_folder(self.dest), NEW)

    def test_a_run_waits_for_a_holder_in_global(self):
        # The probe names the Global\ mutex itself, as a run in another
        # session would hold it, so the tool's own naming is what is tried.
        holder = subprocess.Popen(LAUNCHER + [PROBE, "lock-global", windows(self.dest)],
                                  stdin=subprocess.PIPE, stdout=subprocess.PIPE)
        try:
            self.assertEqual(holder.stdout.readline().strip(), b"held")
            run = subprocess.Popen(LAUNCHER + [TOOL, windows(self.dest), windows(os.path.join(self.root, "a"))],
                                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            with self.assertRaises(subprocess.TimeoutExpired):
                run.wait(timeout=5)
            self.assertEqual(os.listdir(self.dest), [])
        finally:
            holder.communicate(b"", timeout=60)
        self.assertEqual(run.wait(timeout=120), 0)
        self.assertEqual(read_folder(self.dest), NEW)


def main():
    global TOOL, PROBE, LAUNCHER
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--launcher", default="")
    options, rest = parser.parse_known_args()
    TOOL, PROBE, LAUNCHER = options.tool, options.probe, options.launcher.split()
    support.own_wine_prefix()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
