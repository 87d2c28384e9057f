#!/usr/bin/env python3
"""Fault and crash suite for the Windows program, under Wine: the test build
(win_fault_hooks.cpp) fails every file-system and lock call in turn with
each error that call can give, or ends the process there, and the folders
are judged exactly as the Linux fault suite judges them; where one failure
leads the run to a way out that can fail too (a move back), both are
failed in one run. The same build plays Windows 7 (no FileIdInfo), servers
whose files have zero or invalid (all ones) identities, and a file put in
place after each look, so that a run moves an old file aside.
"""
import argparse
import os
import pathlib
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import time
import unittest

import lock_model_windows
import support
from support import FAULT_NEW as NEW, TEMP, FaultOutcome, put, read_folder

TOOL = ""
PROBE = ""
LAUNCHER = []
KILLED = 99  # the status the hooks end a process with
OLD_DB, OLD_CSK = b"old db", b"old csk"
STALE = "korvane.csk.ensure-pair-00000000deadbeef.tmp"

ACCESS_DENIED, NOT_SAME_DEVICE, NOT_READY, SHARING, LOCK = 5, 17, 21, 32, 33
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
    "MoveFileExW": [ACCESS_DENIED, SHARING, NOT_SAME_DEVICE, DISK_FULL, IO_DEVICE, INVALID_PARAMETER],
    "FindFirstFileW": [ACCESS_DENIED, NOT_READY, NETNAME_DELETED],
    "FindNextFileW": [NETNAME_DELETED, IO_DEVICE],
    "FindClose": [IO_DEVICE],
    "GetSecurityInfo": [ACCESS_DENIED, NETNAME_DELETED, IO_DEVICE],
    "SetSecurityInfo": [ACCESS_DENIED, INVALID_PARAMETER, IO_DEVICE],
    "ConvertStringSecurityDescriptorToSecurityDescriptorW": [INVALID_PARAMETER],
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
    # (a removal's open: DELETE and FILE_READ_ATTRIBUTES, 0x10080)
    ("CreateFileW", r"access=10080 ", None, "a temporary left behind is removed by the next run"),
    (r"\w+", r" to-remove\b", None, "a temporary left behind is removed by the next run"),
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
    ("GetFinalPathNameByHandleW", r"korvane\.(csk|db)( play=\S+)?$", None,
     "where a file gives no final path, its own name tells that it is what was looked at"),
    ("GetFinalPathNameByHandleW", r"\\\.ensure-pair\.lock( play=\S+)?$", None,
     "where the lock file gives no final path, its own name tells that it is what was opened"),
    ("CreateFileW", r"access=40000000 ", {SHARING},
     "a file busy in another program for a moment is in use, not forbidden"),
    ("SetFileInformationByHandle", r"class=16\b", {INVALID_PARAMETER},
     "where the newer rename is refused (Windows 7), the rename of every version serves"),
    ("SetFileInformationByHandle", r"class=(16|3)\b", BUSY,
     "a name held for a moment by another program is renamed over once it is free"),
    ("MoveFileExW", "", BUSY, "a name held for a moment is moved once it is free"),
    ("SetFileInformationByHandle", r"class=0\b", {ACCESS_DENIED, INVALID_PARAMETER},
     "attributes a file system refuses to change are no failure where the file has them already"),
    # (access with WRITE_OWNER: 0x80000)
    ("CreateFileW", r"ensure-pair-[0-9a-f]{16}\.tmp access=[0-9a-f]*[89a-f][0-9a-f]{4} ", {ACCESS_DENIED},
     "where the right to set another owner is refused, the caller keeps the file as its own"),
    ("SetSecurityInfo", r" owner\b", None,
     "only a privileged caller may hand the file back to another owner"),
    ("GetSecurityInfo", r"ensure-pair-[0-9a-f]{16}\.tmp", None,
     "a temporary whose rules cannot be read is given the old file's all the same"),
    ("GetFileInformationByHandleEx", r"class=12\b", None,
     "without FileIdInfo (Windows 7) the file index serves"),
    ("GetFileInformationByHandle", r"play=(windows7|zero-index|invalid-id)", None,
     "a file whose identity cannot be read is taken for another file: a name is replaced, "
     "never written through"),
    ("CreateFileW", r"\\\.ensure-pair\.lock access=10002 ", {ACCESS_DENIED, SHARING},
     "a lock file this run may not open is moved aside, and one held is waited for, then taken"),
    ("SetFileInformationByHandle", r"\\\.ensure-pair\.lock class=3\b", None,
     "a lock file that cannot be set aside as the run lets go stays, unheld, for the next run"),
    ("GetFullPathNameW", "", None,
     "a long name whose full path cannot be had goes to the system as given, which takes it "
     "where long paths are enabled (as Wine does)"),
]


def rides_out(plan):
    """Whether the tool rides out every call that plan fails."""
    return all(any(re.fullmatch(call, name) and re.search(pattern, line) and
                   (errors is None or action in errors) for call, pattern, errors, _ in RIDE_OUT)
               for name, _, action, line in failed_calls(plan))


def failed_calls(plan):
    """The calls plan fails, or ends the run at: (name, count, action, line)
    each, the first one first."""
    return [plan[:4]] + list(plan[4])


# name -> (destination files before, extra entries, the system played,
# the destination file put in place after each look, if any)
SCENARIOS = {
    "empty destination": ({}, {}, "", None),
    "destination with only the .db": ({"korvane.db": OLD_DB}, {}, "", None),
    "destination with only the .csk": ({"korvane.csk": OLD_CSK}, {}, "", None),
    "destination with a dead run's temporary": ({}, {STALE: b"left by a killed run"}, "", None),
    # Its names are given to the system in the \\?\ form, from their full path.
    "a destination deeper than 240 characters": ({"korvane.db": OLD_DB}, {}, "", None),
    "Windows 7, only the .db": ({"korvane.db": OLD_DB}, {}, "windows7", None),
    "a server with zero file identities, only the .db": ({"korvane.db": OLD_DB}, {}, "zero-index", None),
    "a server with invalid file identities, only the .db": ({"korvane.db": OLD_DB}, {}, "invalid-id",
                                                            None),
    # Both files there by the time the run writes: the .db is moved aside
    # while the .csk goes into place, then removed (or moved back).
    "a destination completed meanwhile": ({"korvane.db": OLD_DB, "korvane.csk": OLD_CSK}, {}, "",
                                          "korvane.db"),
}


def windows(path):
    return "Z:" + path.replace("/", "\\")


def layout(root, scenario):
    dest_files, extra, _, _ = SCENARIOS[scenario]
    dest, src = os.path.join(root, "d"), os.path.join(root, "a")
    if "deeper" in scenario:
        dest = os.path.join(root, "d" * 60, "e" * 60, "f" * 60, "g" * 60)
    put(dest, dict(dest_files, **extra))
    put(src, NEW)
    # Rules of the old file's own (as Wine shows a mode) that the
    # replacement must carry: ones that admit others, which a temporary
    # never does until it is complete.
    for name in dest_files:
        os.chmod(os.path.join(dest, name), 0o604)
    return dest, src


def env_for(scenario, dest, **values):
    _, _, play, unseen = SCENARIOS[scenario]
    env = dict(os.environ, ENSURE_PAIR_PLAY=play)
    if unseen:
        env["ENSURE_PAIR_UNSEEN"] = windows(os.path.join(dest, unseen))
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
        done = start([windows(dest), windows(src)], env_for(scenario, dest, ENSURE_PAIR_FAULT_LOG=windows(log)))
        assert (done.returncode, done.stdout, done.stderr) == (0, b"", b""), done
        assert read_folder(dest) == NEW, "the clean run did not install the pair"
        CLEAN[scenario] = done
        return read_log(log)
    finally:
        shutil.rmtree(root)


def injections(calls, scenario):
    """One plan per call and error it can give, and per call a kill; and
    where a failed rename sends the run to move the old file back, that
    move failed too with each of its errors."""
    play = SCENARIOS[scenario][2]
    plans = []
    moves = [int(count) for name, count, _ in calls if name == "MoveFileExW"]
    renames = [detail.split()[0] for name, _, detail in calls
               if name == "SetFileInformationByHandle" and re.search(r"class=(16|3)$", detail)]
    for name, count, detail in calls:
        line = detail + (" play=" + play if play else "")
        for error in FITTING.get(name, []):
            # A full disk refuses what makes a file, not what only opens one.
            if name == "CreateFileW" and error == DISK_FULL and "disposition=1" not in detail:
                continue
            plans.append((name, int(count), error, line, ()))
        plans.append((name, int(count), "kill", line, ()))
        renaming = name == "SetFileInformationByHandle" and re.search(r"class=(16|3)$", detail)
        if renaming and moves and detail.split()[0] == renames[0]:
            # Only the first file's failed rename sends the run to move the
            # old file back, in the move after the move aside.
            for error in FITTING["MoveFileExW"]:
                back = ("MoveFileExW", moves[-1] + 1, error, "the move back")
                plans.append((name, int(count), IO_DEVICE, line, (back,)))
    return plans


def attempt(scenario, plan):
    name, when, action, _ = plan[:4]
    root = tempfile.mkdtemp(prefix="ensure-pair-winfault-")
    try:
        dest, src = layout(root, scenario)
        before = read_folder(dest)
        log = os.path.join(root, "log")
        faults = ";".join("%s:%d:%s" % call[:3] for call in failed_calls(plan))
        env = env_for(scenario, dest, ENSURE_PAIR_FAULT=faults, ENSURE_PAIR_FAULT_LOG=windows(log))
        done = start([windows(dest), windows(src)], env)
        logged = [entry[:2] for entry in read_log(log)]
        injected = all([call[0], str(call[1])] in logged for call in failed_calls(plan))
        after = read_folder(dest)
        sources = read_folder(src)
        if action != "kill" and after == before:
            # Left exactly as laid out, the destination's clean rerun is
            # the recorded one. A killed run is always followed by one:
            # the lock it held must not hold the next run.
            rerun, after_rerun = CLEAN[scenario], dict(NEW)  # as record() found it
        else:
            rerun = start([windows(dest), windows(src)], env_for(scenario, dest))
            after_rerun = read_folder(dest)
        assert sources == NEW, "a source changed"
        return FaultOutcome(plan, done.returncode, done.stdout, done.stderr, injected, before, after,
                            after_rerun, rerun)
    finally:
        shutil.rmtree(root)


def leaves_a_file(plan):
    """Whether plan fails a removal, or the move back of a file moved
    aside: either leaves a file under a temporary's name for the next run."""
    return any(name == "MoveFileExW" or "to-remove" in line or "access=10080 " in line
               for name, _, _, line in failed_calls(plan))


def problems(outcome):
    killed = any(action == "kill" for _, _, action, _ in failed_calls(outcome.plan))
    return support.fault_problems(outcome, killed=killed, killed_codes=(KILLED,),
                                  rides_out=rides_out(outcome.plan), message_failed=False,
                                  removal_failed=leaves_a_file(outcome.plan))


class Injection(unittest.TestCase):
    def test_every_failure_point_keeps_the_promise(self):
        workers = min(4, len(os.sched_getaffinity(0)))
        reached = set()
        for scenario in SCENARIOS:
            calls = record(scenario)
            reached |= {(name, detail.split()[-1]) for name, _, detail in calls}
            support.every_plan_keeps_the_promise(
                self, scenario, injections(calls, scenario), attempt, problems, workers, 40,
                lambda plan: "%s #%d %s%s" % (plan[0], plan[1], plan[3][:70],
                                              "".join(" + %s #%d %s" % (c[0], c[1], c[2])
                                                      for c in plan[4])))
        # The replacement's own rules are carried, so failing that is tried.
        self.assertIn(("SetSecurityInfo", "dacl"), reached)


class Reach(unittest.TestCase):
    def test_every_call_the_hooks_can_fail_is_reached(self):
        # A call site that bypassed the table would drop out of every plan
        # unseen. Moving the old file aside, only for a destination
        # completed by someone else meanwhile, is reached by a layout that
        # plays that.
        with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "win_fault_hooks.cpp")) as f:
            hooked = set(re.findall(r'injected\("(\w+)"', f.read()))
        reached = set()
        for scenario in SCENARIOS:
            reached |= {name for name, _, _ in record(scenario)}
        self.assertEqual(hooked - reached, set())


class Durability(unittest.TestCase):
    def test_each_file_is_flushed_before_its_rename(self):
        for scenario in SCENARIOS:
            with self.subTest(scenario=scenario):
                flushed, renames = set(), 0
                for name, _, detail in record(scenario):
                    path = detail.split()[0]
                    if name == "FlushFileBuffers":
                        flushed.add(path)
                    # The lock file, set aside as the run lets go, holds no data.
                    if name == "SetFileInformationByHandle" and detail.endswith("class=3") \
                            and not path.endswith("\\.ensure-pair.lock"):
                        self.assertIn(path, flushed, "renamed before its data was flushed")
                        renames += 1
                self.assertEqual(renames, 2)


class Model(unittest.TestCase):
    def test_a_lone_runs_lock_calls_are_the_models_steps(self):
        # Every call a clean run makes on the lock's names, in order, is the
        # call of the model's next step for one run alone: from nothing,
        # and from a lock file a killed run left.
        def traced(log):
            # A listing, however long, is one step of the model's.
            return [name for name, _, detail in read_log(log)
                    if "\\.ensure-pair.lock" in detail.split()[0]
                    and name not in ("FindNextFileW", "FindClose")]

        for scenario in ("empty destination", "destination with only the .db"):
            with self.subTest(scenario=scenario):
                root = tempfile.mkdtemp(prefix="ensure-pair-winfault-")
                self.addCleanup(shutil.rmtree, root)
                dest, src = layout(root, scenario)
                for leftover in ("none", "cut"):
                    if leftover == "cut":
                        for name in os.listdir(dest):
                            os.unlink(os.path.join(dest, name))
                        put(dest, {".ensure-pair.lock": b""})
                    log = os.path.join(root, "log-" + leftover)
                    done = start([windows(dest), windows(src)],
                                 env_for(scenario, dest, ENSURE_PAIR_FAULT_LOG=windows(log)))
                    self.assertEqual((done.returncode, done.stderr), (0, b""))
                    self.assertEqual(traced(log), lock_model_windows.lone_run_calls(leftover))


class Systems(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="ensure-pair-winfault-")
        self.addCleanup(shutil.rmtree, self.root)

    def test_without_identities_a_destination_is_completed(self):
        # Windows 7, a server with zero file indexes and one whose every
        # identity is the invalid one (all ones), with each file the
        # destination may already have: identities that cannot be told
        # apart never make two files one, nor refuse the replacement.
        for play in ("windows7", "zero-index", "invalid-id"):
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
                     env_for("empty destination", dest,
                             ENSURE_PAIR_FAULT="CreateFileW:%d:%d" % (when, file_exists),
                             ENSURE_PAIR_FAULT_LOG=windows(log)))
        self.assertEqual((done.returncode, done.stderr), (0, b""))
        self.assertEqual(read_folder(dest), NEW)
        tried = [detail.split()[0] for name, _, detail in read_log(log)
                 if name == "CreateFileW" and re.search(made_temp, detail)]
        self.assertEqual(len(tried), 3, tried)  # two for the file whose first name was held
        self.assertEqual(len(set(tried)), 3, "a name was tried twice")

    def fail_first(self, scenario, call, pattern, error, dest, src, also=()):
        """Runs scenario's layout in dest from src with the first call of
        call whose line matches pattern (in its clean run) failed with
        error, and with also (further plans); the run's status and message."""
        when = next(int(count) for name, count, detail in record(scenario)
                    if name == call and re.search(pattern, detail))
        plans = ";".join(["%s:%d:%d" % (call, when, error)] + list(also))
        done = start([windows(dest), windows(src)], env_for(scenario, dest, ENSURE_PAIR_FAULT=plans))
        return done.returncode, done.stderr.decode()

    def test_attributes_the_file_system_will_not_change(self):
        # FAT under Wine refuses every change of a file's attributes: that is
        # no failure where the replacement has the old file's already, and
        # the one message where it lacks them (here: hidden).
        hidden = 0x2
        for refused in (ACCESS_DENIED, INVALID_PARAMETER):
            for attributes, code in ((0, 0), (hidden, 2)):
                with self.subTest(error=refused, attributes=attributes):
                    root = tempfile.mkdtemp(dir=self.root)
                    dest, src = layout(root, "destination with only the .db")
                    if attributes:
                        subprocess.run(LAUNCHER + [PROBE, "attributes", windows(os.path.join(dest, "korvane.db")),
                                                   "%x" % attributes], check=True, capture_output=True)
                    got = self.fail_first("destination with only the .db", "SetFileInformationByHandle",
                                          r"class=0$", refused, dest, src)
                    message = "Unable to write %s\\korvane.db!" % windows(dest) if code else ""
                    self.assertEqual(got, (code, message))
                    self.assertEqual(read_folder(dest), NEW if code == 0 else {"korvane.db": OLD_DB})

    def test_a_link_turning_up_as_the_db_is_never_moved_aside(self):
        # The .db turns up, as a link to another folder's file, after the
        # run looked, so it would be moved aside while the .csk goes into
        # place. Wine opens and renames a Unix link as what it leads to, so
        # that move would carry the other folder's file in, for removal: the
        # run refuses, with nothing changed.
        dest, src, elsewhere = (os.path.join(self.root, n) for n in ("d", "a", "elsewhere"))
        put(dest, {"korvane.csk": OLD_CSK})
        put(src, NEW)
        put(elsewhere, {"db": OLD_DB})
        os.symlink("../elsewhere/db", os.path.join(dest, "korvane.db"))
        done = start([windows(dest), windows(src)],
                     dict(os.environ, ENSURE_PAIR_UNSEEN=windows(os.path.join(dest, "korvane.db"))))
        self.assertEqual((done.returncode, done.stderr.decode()),
                         (2, "Unable to write %s\\korvane.db!" % windows(dest)))
        self.assertEqual(read_folder(elsewhere), {"db": OLD_DB})
        self.assertEqual(sorted(os.listdir(dest)), sorted(NEW))
        self.assertEqual(os.readlink(os.path.join(dest, "korvane.db")), "../elsewhere/db")
        self.assertEqual(pathlib.Path(dest, "korvane.csk").read_bytes(), OLD_CSK)

    def test_what_a_failure_part_way_through_the_renames_leaves(self):
        # The .db was moved aside (a destination completed meanwhile). A
        # failed flush after the .csk's rename leaves the new .csk alone,
        # the old .db removed so that no mixed pair stays; a failed .csk
        # rename whose move back fails too leaves the old .csk and the old
        # .db under a temporary's name. Both are incomplete pairs, which the
        # next run completes.
        scenario = "a destination completed meanwhile"
        flush = r"\\korvane\.csk\.ensure-pair-[0-9a-f]{16}\.tmp$"
        rows = [("the flush after the .csk's rename", "FlushFileBuffers", flush, (),
                 {"korvane.csk": NEW["korvane.csk"]}),
                ("the .csk's rename and the move back", "SetFileInformationByHandle",
                 r"\\korvane\.csk\.ensure-pair-[0-9a-f]{16}\.tmp class=(16|3)$", ("MoveFileExW:2:%d" % IO_DEVICE,),
                 {"korvane.csk": OLD_CSK, "aside": OLD_DB})]
        for name, call, pattern, also, left in rows:
            with self.subTest(name):
                root = tempfile.mkdtemp(dir=self.root)
                dest, src = layout(root, scenario)
                calls = [int(c) for n, c, d in record(scenario) if n == call and re.search(pattern, d)]
                # A temporary is flushed before its rename and after it.
                when = calls[1] if call == "FlushFileBuffers" else calls[0]
                plans = ";".join(["%s:%d:%d" % (call, when, IO_DEVICE)] + list(also))
                done = start([windows(dest), windows(src)], env_for(scenario, dest, ENSURE_PAIR_FAULT=plans))
                self.assertEqual(done.returncode, 2)
                got = read_folder(dest)
                asides = [n for n in got if TEMP.match(n)]
                self.assertEqual({("aside" if n in asides else n): v for n, v in got.items()}, left)
                self.assertEqual(start([windows(dest), windows(src)], env_for(scenario, dest)).returncode, 0)
                self.assertEqual(read_folder(dest), NEW)

    def test_the_lock_files_rules_grant_only_who_may_add_files_to_the_folder(self):
        # Wine shows a folder's rules as its mode: everyone is granted adding
        # files where others may write it. The lock file's rules (the text
        # the run has them made from) follow, protected; a reader, who may
        # not add files, gets nothing.
        put(os.path.join(self.root, "a"), NEW)
        for mode, everyone in ((0o755, False), (0o777, True)):
            with self.subTest(mode=oct(mode)):
                dest, log = os.path.join(self.root, "d%o" % mode), os.path.join(self.root, "log%o" % mode)
                os.makedirs(dest)
                os.chmod(dest, mode)
                done = start([windows(dest), windows(os.path.join(self.root, "a"))],
                             dict(os.environ, ENSURE_PAIR_FAULT_LOG=windows(log)))
                self.assertEqual((done.returncode, done.stderr), (0, b""))
                self.assertEqual(read_folder(dest), NEW)
                made = [detail for name, _, detail in read_log(log)
                        if name == "ConvertStringSecurityDescriptorToSecurityDescriptorW"]
                self.assertEqual(len(made), 1)
                self.assertTrue(made[0].startswith("D:P("), made[0])
                granted = re.search(r"\(A;;0x10002;;;(S-1-1-0|WD)\)", made[0]) is not None
                self.assertEqual(granted, everyone, made[0])
                self.assertTrue(made[0].endswith("(A;;0x10002;;;S-1-3-4)"), made[0])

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
                     env_for(scenario, dest, ENSURE_PAIR_FAIL_ALLOCATION=str(plan[1])))
        after = read_folder(dest)
        rerun = start([windows(dest), windows(src)], env_for(scenario, dest))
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
                             env_for(scenario, dest, ENSURE_PAIR_COUNT_ALLOCATIONS=windows(count)))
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

    def lock_opens(self, log):
        """How often a run, by its log, has opened or made the lock file."""
        if not os.path.exists(log):
            return 0
        return sum(1 for name, _, detail in read_log(log)
                   if name == "CreateFileW" and "\\.ensure-pair.lock access=" in detail)

    def test_a_lock_that_cannot_be_had_refuses_and_changes_nothing(self):
        # A second run comes while the first holds the lock and its filled
        # temporaries. Each way its own lock can fail refuses it, with the
        # one message, before it touches anything; the first run then
        # completes its pair.
        lock_open = next(int(count) for name, count, detail in record("empty destination")
                         if name == "CreateFileW" and "\\.ensure-pair.lock access=" in detail)
        failures = [("the lock file's open fails", "CreateFileW:%d:%d" % (lock_open, IO_DEVICE)),
                    ("the lock file's share goes", "CreateFileW:%d:%d" % (lock_open, NETNAME_DELETED)),
                    ("the folder's rules cannot be read", "GetSecurityInfo:1:%d" % ACCESS_DENIED),
                    ("the lock file's rules cannot be made",
                     "ConvertStringSecurityDescriptorToSecurityDescriptorW:1:%d" % INVALID_PARAMETER)]
        first, resume = self.stopped("FlushFileBuffers:1", os.path.join(self.root, "a"))
        try:
            held = read_folder(self.dest)
            self.assertEqual(len([n for n in held if TEMP.match(n)]), 2)
            for number, (what, fault) in enumerate(failures):
                with self.subTest(what):
                    log = os.path.join(self.root, "log%d" % number)
                    second = start([windows(self.dest), windows(os.path.join(self.root, "b"))],
                                   dict(os.environ, ENSURE_PAIR_FAULT=fault,
                                        ENSURE_PAIR_FAULT_LOG=windows(log)))
                    self.assertEqual((second.returncode, second.stderr.decode()),
                                     (2, "Unable to open %s\\korvane.csk for writing!" % windows(self.dest)))
                    self.assertEqual(read_folder(self.dest), held)
                    touched = [entry for entry in read_log(log)
                               if entry[0] in ("DeleteFileW", "MoveFileExW", "WriteFile", "FindFirstFileW")]
                    self.assertEqual(touched, [], "went past the lock")
        finally:
            resume()
            out, err = first.communicate(timeout=120)
        self.assertEqual((first.returncode, out, err), (0, b"", b""))
        self.assertEqual(read_folder(self.dest), NEW)

    def test_a_replacements_temporary_is_private_while_it_is_written(self):
        # Stopped at its first write, the run holds both temporaries: the
        # one that replaces the .csk admits only the caller (and SYSTEM)
        # until it is complete, as Wine shows those rules: no mode bits for
        # others, which the old file's rules admitted. (Wine enforces no
        # rules, so no other program can be shown refused.)
        put(self.dest, {"korvane.csk": OLD_CSK})
        os.chmod(os.path.join(self.dest, "korvane.csk"), 0o644)
        run, resume = self.stopped("WriteFile:1", os.path.join(self.root, "a"))
        try:
            temps = {TEMP.match(n).group(1): n for n in os.listdir(self.dest) if TEMP.match(n)}
            self.assertEqual(sorted(temps), ["csk", "db"])
            mode = os.stat(os.path.join(self.dest, temps["csk"])).st_mode
            self.assertEqual(stat.S_IMODE(mode) & 0o007, 0, oct(mode))
        finally:
            resume()
            out, err = run.communicate(timeout=120)
        self.assertEqual((run.returncode, err), (0, b""))
        self.assertEqual(read_folder(self.dest), NEW)
        # Complete, it has the old file's rules again, which admit others
        # (Wine's mapping of rules to modes does not keep the mode exactly).
        self.assertTrue(os.stat(os.path.join(self.dest, "korvane.csk")).st_mode & 0o004,
                        "the replacement stayed private")

    def test_a_held_lock_keeps_a_second_run_waiting_until_it_is_let_go(self):
        # The first run stops holding the lock (at its first listing, of the
        # lock's leftovers); the second, meeting it held, looks again and
        # again and writes nothing. Let go, the first run's pair is in
        # place, and the second, finding it there under the lock, copies
        # nothing from its own source.
        first, resume = self.stopped("FindFirstFileW:1", os.path.join(self.root, "a"))
        log = os.path.join(self.root, "log")
        second = None
        try:
            second = subprocess.Popen(
                LAUNCHER + [TOOL, windows(self.dest), windows(os.path.join(self.root, "b"))],
                env=dict(os.environ, ENSURE_PAIR_FAULT_LOG=windows(log)), stdout=subprocess.PIPE,
                stderr=subprocess.PIPE)
            support.wait_until(lambda: self.lock_opens(log) >= 3,
                               "the second run look at the held lock again", second)
            self.assertEqual(os.listdir(self.dest), [".ensure-pair.lock"])
        finally:
            resume()
            out, err = first.communicate(timeout=120)
        self.assertEqual((first.returncode, out, err), (0, b"", b""))
        self.assertEqual(second.communicate(timeout=120), (b"", b""))
        self.assertEqual(second.returncode, 0)
        self.assertEqual(read_folder(self.dest), NEW)
        made = [detail for name, _, detail in read_log(log)
                if name == "CreateFileW" and "disposition=1" in detail
                and ".ensure-pair.lock" not in detail]
        self.assertEqual(made, [], "the second run copied after the first")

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

    def test_every_spelling_of_a_folder_meets_in_its_lock(self):
        # A run stopped under its lock keeps out a run naming the folder
        # otherwise (it looks at the held lock again and again, writing
        # nothing), whether or not the system can tell files' identities.
        d = windows(self.dest)
        drive_y = os.path.join(os.environ["WINEPREFIX"], "dosdevices", "y:")
        os.symlink(self.root, drive_y)  # Y:\ is the root folder the tests make
        self.addCleanup(os.unlink, drive_y)
        short = subprocess.run(LAUNCHER + [PROBE, "short", d], capture_output=True, check=True,
                               timeout=120).stdout.decode().strip()
        self.assertNotEqual(short.upper(), d.upper(), "no 8.3 name to try")
        spellings = [d + "\\", "\\\\?\\" + d, d + "\\..\\d", d.replace("\\", "/"), d.upper(),
                     "Y:\\d", "y:/D/", short]
        for play in ("", "zero-index"):
            for other in spellings:
                with self.subTest(play=play, spelling=other):
                    for name in os.listdir(self.dest):
                        os.unlink(os.path.join(self.dest, name))
                    log = os.path.join(self.root, "log")
                    if os.path.exists(log):
                        os.unlink(log)
                    first, resume = self.stopped("FindFirstFileW:1", os.path.join(self.root, "a"),
                                                 play=play)
                    try:
                        second = subprocess.Popen(
                            LAUNCHER + [TOOL, other, windows(os.path.join(self.root, "b"))],
                            env=dict(os.environ, ENSURE_PAIR_PLAY=play, ENSURE_PAIR_FAULT_LOG=windows(log)),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                        support.wait_until(lambda: self.lock_opens(log) >= 3,
                                           "the second run look at the held lock again", second)
                        self.assertFalse(set(os.listdir(self.dest)) & set(NEW), "written meanwhile")
                    finally:
                        resume()
                        first.communicate(timeout=120)
                    self.assertEqual((first.returncode, second.wait(timeout=120)), (0, 0))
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
