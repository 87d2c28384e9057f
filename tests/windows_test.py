#!/usr/bin/env python3
"""What only the Windows build does, run under Wine: how Windows callers
start it and read its message, a console, attributes and access rules,
files other programs hold, the folder lock, device and pipe paths, and
sizes that lie on a FUSE file system read through Wine.

The end-to-end table (cli_test.py) runs the cases both builds share.
"""
import argparse
import os
import pathlib
import re
import select
import shlex
import shutil
import signal
import stat
import subprocess
import sys
import unittest

import support
from support import LOCK_NAME, read_folder, read_text, wait_until

TOOL = ""
PROBE = ""  # tests/win_probe.cpp, for what only Windows can do
LYING_FS = ""  # tests/lying_fs.cpp, built for the host
LAUNCHER = []
ANSI_CODE_PAGE = 0  # what Wine's locale gives, asked of the probe
PAIR_A = {"korvane.csk": b"csk A\r\n\x1a\xff", "korvane.db": b"db A\n\r\x00"}
PAIR_B = {"korvane.csk": b"csk B", "korvane.db": b"db B"}
OLD = {"korvane.csk": b"old csk", "korvane.db": b"old db"}
tool_path = support.windows_path


def as_written(message, code_page=None):
    return support.ansi_bytes(message, code_page or ANSI_CODE_PAGE)


def run(args, cwd=None):
    done = support.tool_run(TOOL, args, LAUNCHER, cwd=cwd)
    return done.returncode, done.stdout, done.stderr


def build(root, layout):
    for folder, files in layout.items():
        support.put(os.path.join(root, folder), files)


class Scratch(support.Scratch):
    PREFIX = "ensure-pair-windows-"

    def arg(self, name):
        return tool_path(self.path(name))

    def exe(self):
        return tool_path(os.path.abspath(TOOL))

    def probe(self, *args):
        done = subprocess.run(LAUNCHER + [PROBE] + list(args), capture_output=True, check=True)
        return done.stdout.decode().strip()

    def probe_run(self, line, locale=None):
        """Runs command line as a C program would, standard error piped."""
        env = dict(os.environ, ENSURE_PAIR_WINE_LOCALE=locale) if locale else None
        hexed = line.encode("utf-16-le").hex()
        done = subprocess.run(LAUNCHER + [PROBE, "run", hexed], capture_output=True, check=True,
                              env=env, timeout=120)
        fields = dict(l.split("=", 1) for l in done.stdout.decode().split() if "=" in l)
        return int(fields["exit"]), bytes.fromhex(fields["stderr"])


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


class WindowsMessages(Scratch):
    """The message as a Windows caller reads it: on a console, redirected
    in the ANSI code page, and through a batch file."""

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

    def test_a_redirected_message_reads_back_in_the_ansi_code_page(self):
        # Best fit would write the fullwidth backslash and quotes as real
        # ones, naming another path: each is a '?', as for any character
        # the code page lacks.
        rows = [  # (the destination's folder, Wine's locale, its code page, what the message shows)
            ("Мой 😀 app", "ru_RU.UTF-8", 1251, "Мой".encode("cp1251")),
            ("Łódź\uff3c\uff02x\uff02 Ω 😀", "en_US.UTF-8", 1252, b"?\xf3d???x? ? ??\\missing"),
        ]
        build(self.root, {"a": PAIR_A})
        for folder, locale, code_page, shown in rows:
            with self.subTest(locale):
                dest = self.arg(folder + "/missing")
                line = '"%s" "%s" "%s"' % (self.exe(), dest, self.arg("a"))
                code, err = self.probe_run(line, locale=locale)
                message = "Unable to open %s\\korvane.csk for writing!" % dest
                self.assertEqual((code, err), (2, as_written(message, code_page)))
                self.assertIn(shown, err)

    def test_a_batch_file_gives_each_exit_status_and_message(self):
        build(self.root, {"app": {}, "a": PAIR_A, "half": {"korvane.csk": b"x"}})
        rows = [  # (arguments, exit status, message)
            ('"%~dp0"', 1, ""),
            ('"%~dp0" "{a}\\"', 0, ""),  # copies into the batch file's own folder
            ('"%~dp0" "{a}\\"', 0, ""),  # which now holds the pair
            ('"{root}\\empty\\" "{half}\\"', 0, ""),
            ('"{root}\\missing\\" "{a}\\"', 2, "Unable to open {root}\\missing\\\\korvane.csk for writing!"),
        ]
        os.makedirs(self.path("empty"))
        names = {"a": self.arg("a"), "half": self.arg("half"), "root": tool_path(self.root)}
        lines = ["@echo off"]
        for i, (arguments, _, _) in enumerate(rows):
            lines += ['"%s" %s 2> "%%~dp0err%d.txt"' % (self.exe(), arguments.format(**names), i),
                      # (the redirection first: "echo 2>" would redirect stderr)
                      "> \"%%~dp0code%d.txt\" echo %%ERRORLEVEL%%" % i,
                      "if errorlevel 2 echo two> \"%%~dp0two%d.txt\"" % i]
        batch = self.path("app", "run.bat")
        with open(batch, "w", newline="\r\n") as f:
            f.write("\n".join(lines) + "\n")
        # cmd's own status is the last command's; the files say each one's.
        subprocess.run(LAUNCHER + ["cmd", "/c", tool_path(batch)], capture_output=True, timeout=120)
        app = self.path("app")
        for i, (_, code, message) in enumerate(rows):
            with self.subTest(row=i):
                with open(os.path.join(app, "code%d.txt" % i), "rb") as f:
                    self.assertEqual(f.read().strip(), str(code).encode())
                with open(os.path.join(app, "err%d.txt" % i), "rb") as f:
                    self.assertEqual(f.read(), as_written(message.format(**names)))
                self.assertEqual(os.path.exists(os.path.join(app, "two%d.txt" % i)), code >= 2)
        self.assertEqual({k: v for k, v in read_folder(app).items() if k in PAIR_A}, PAIR_A)


class WindowsPaths(Scratch):
    """Folders as Windows callers give them: raw command lines through
    CreateProcessW, long-form and device paths, a lone separator, a pipe
    named as a folder, and a Unix link that Wine follows."""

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
            with self.fresh(name):
                build(self.root, {"d": {}, "a": PAIR_A, "x yc": PAIR_B})
                code, err = self.probe_run('"%s" %s' % (self.exe(), arguments()))
                self.assertEqual((code, err), (0, b""))
                self.assertEqual(read_folder(self.path("d")), pair)

    def test_a_long_form_folder_with_a_trailing_separator(self):
        build(self.root, {"d": {}, "half": {"korvane.csk": b"x"}, "a": PAIR_A})
        long_form = lambda name: "\\\\?\\" + self.arg(name) + "\\"
        code, out, err = run([long_form("d"), long_form("half"), long_form("a")])
        self.assertEqual((code, out, err), (0, b"", b""))
        self.assertEqual(read_folder(self.path("d")), PAIR_A)

    def test_a_device_path_longer_than_240_characters(self):
        deep = os.path.join("d" * 60, "e" * 60, "f" * 60, "g" * 60)
        build(self.root, {deep: {}, "a": PAIR_A})
        dest = "\\\\.\\" + self.arg(deep)
        self.assertGreater(len(dest), 240)
        self.assertEqual(run([dest, self.arg("a")]), (0, b"", b""))
        self.assertEqual(read_folder(self.path(deep)), PAIR_A)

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
        self.assertEqual(read_folder(self.path("d")), PAIR_A)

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
                # The pipe the folder names as a run opens it (with its
                # separator, before any file), and one for each file in it.
                name = "\\\\.\\pipe\\" + folder.replace("/", "\\").split("pipe\\", 1)[1] + "\\"
                pipes = [name] + [name + file for file in PAIR_A]
                servers = [subprocess.Popen(LAUNCHER + [PROBE, "pipe", pipe], stdin=subprocess.PIPE,
                                            stdout=subprocess.PIPE) for pipe in pipes]
                try:
                    for server in servers:
                        self.assertEqual(server.stdout.readline().strip(), b"ready")
                    args = [folder, self.arg("a")] if as_dest else [self.arg("d"), folder]
                    code, out, err = run(args)
                finally:
                    seen = [server.communicate(b"", timeout=60)[0].strip() for server in servers]
                self.assertEqual(seen, [b"untouched"] * len(pipes))
                expected = (2, b"", as_written(
                    "Unable to open %s\\korvane.csk for writing!" % folder)) if as_dest else (0, b"", b"")
                self.assertEqual((code, out, err), expected)
                self.assertEqual(read_folder(self.path("d")), {})

    def test_a_unix_link_switched_between_the_two_files(self):
        # Wine follows Unix links. The run is stopped by strace as Wine
        # looks up a .db on the Unix side, after the .csk, and the link is
        # switched meanwhile: both files still come from, or go into, the
        # folder the link named when the run looked.
        cases = [  # (name, layout, the link's two targets, arguments, the folder expected to get PAIR_A)
            ("a candidate's", {"d": {}, "1": PAIR_A, "2": PAIR_B}, ("1", "2"), ["d", "link"], "d"),
            ("the destination's", {"x1": {"korvane.csk": b"x1"}, "x2": {"korvane.db": b"x2"},
                                   "a": PAIR_A}, ("x1", "x2"), ["link", "a"], "x1"),
        ]
        for name, layout, targets, args, written in cases:
            with self.fresh(name):
                build(self.root, layout)
                before = read_folder(self.path(targets[1]))
                link = self.path("link")
                os.symlink(targets[0], link)
                code, err = self.switched([self.arg(a) for a in args], link, targets)
                self.assertEqual((code, err), (0, b""))
                self.assertEqual(read_folder(self.path(written)), PAIR_A)
                self.assertEqual(read_folder(self.path(targets[1])), before)

    def switched(self, args, link, targets):
        """Runs the tool on args, stopped as Wine looks up the .db through
        link (which leads to targets[0]) while the link is switched to
        targets[1]; the run's status and standard error."""
        drive_z = os.path.join(os.environ.get("WINEPREFIX", os.path.expanduser("~/.wine")),
                               "dosdevices", "z:")
        looks = []
        for folder in (link, self.path(targets[0])):
            looks += ["-P", folder + "/korvane.db", "-P", drive_z + folder + "/korvane.db"]
        log = self.path("log")
        tracer = support.start_stopped(LAUNCHER + [TOOL] + args, log, "statx", 1, also=looks,
                                       follow=True, bound=120)
        try:
            pid = int(re.search(r"^(\d+) .*stopped by SIGSTOP", read_text(log), re.M).group(1))
            os.symlink(targets[1], link + ".new")
            os.rename(link + ".new", link)
            os.kill(pid, signal.SIGCONT)
            out, err = tracer.communicate(timeout=120)
        finally:
            support.kill_traced(tracer)
        # strace says on its standard error which path a link resolved to.
        err = b"".join(l for l in err.splitlines(True) if not l.startswith(b"strace: "))
        return tracer.returncode, err


class WindowsLocks(Scratch):
    """Runs meet in the lock file of the folder the files land in."""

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
        landed appears; once it lets go, command ends with status 0. A run
        waiting on Windows shows as nothing but a run that does not end: on a very slow machine this proves less, never fails."""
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

    def test_a_lock_whose_holder_was_killed_is_held_by_the_run_that_takes_it(self):
        # The run waits on the probe's lock; the probe is killed, which lets
        # go of it (its lock file stays, unheld). While the run writes
        # (stopped there), a second holder must still wait for it.
        size = 192 * 1024 * 1024  # the run is still copying when it is stopped
        pair = {"korvane.csk": b"c" * size, "korvane.db": b"d" * 1024}
        build(self.root, {"d": {}, "a": pair})
        dest = self.path("d")
        first = subprocess.Popen(LAUNCHER + [PROBE, "lock", self.arg("d")], stdin=subprocess.PIPE,
                                 stdout=subprocess.PIPE)
        second = run_ = None
        try:
            self.assertEqual(first.stdout.readline().strip(), b"held")
            run_ = subprocess.Popen(LAUNCHER + [TOOL, self.arg("d"), self.arg("a")],
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            with self.assertRaises(subprocess.TimeoutExpired):
                run_.wait(timeout=5)
            self.assertEqual(os.listdir(dest), [LOCK_NAME], "written while the lock was held")
            waiting = windows_processes_below(run_.pid, os.path.basename(TOOL))
            self.assertTrue(waiting, "no process of the run's own to stop")
            first.kill()
            first.wait(timeout=60)
            wait_until(lambda: set(os.listdir(dest)) - {LOCK_NAME}, "the run take the lock and write",
                       run_)
            # Its first temporary is there: the run holds the lock, and writes.
            for pid in waiting:
                os.kill(pid, signal.SIGSTOP)
            try:
                self.assertNotIn("korvane.csk", os.listdir(dest), "the run finished before its stop")
                second = subprocess.Popen(LAUNCHER + [PROBE, "lock", self.arg("d")],
                                          stdin=subprocess.PIPE, stdout=subprocess.PIPE)
                # As in waits_while_held: the probe's wait is seen as a
                # "held" that does not come.
                said, _, _ = select.select([second.stdout], [], [], 5)
                self.assertEqual(said, [], "a second holder got the lock while the run wrote")
            finally:
                for pid in waiting:
                    os.kill(pid, signal.SIGCONT)
            self.assertEqual(run_.communicate(timeout=120), (b"", b""))
            self.assertEqual(run_.returncode, 0)
            self.assertEqual(second.stdout.readline().strip(), b"held")
            # The second holder's lock file is the one name beside the pair.
            self.assertEqual(sorted(os.listdir(dest)), sorted([LOCK_NAME, *pair]))
            self.assertEqual(os.path.getsize(os.path.join(dest, "korvane.csk")), size)
        finally:
            for process in (first, second, run_):
                if process is not None:
                    if process.poll() is None and process is not second:
                        process.kill()
                    process.communicate(b"" if process.stdin else None, timeout=60)

    def test_what_dead_runs_left_of_the_lock_goes_with_the_next_run(self):
        # A power cut (or a kill) leaves the lock file, unheld; a kill as
        # the run let go, the lock file under a set-aside name. A run that
        # copies takes the one and removes both; one that finds the pair in
        # place removes them too, and leaves nothing of its own.
        aside = LOCK_NAME + ".ensure-pair-00000000deadbeef.tmp"
        rows = [  # (the destination's files, what the run leaves there)
            ({LOCK_NAME: b""}, PAIR_A),
            ({LOCK_NAME: b"", aside: b""}, PAIR_A),
            ({LOCK_NAME: b"", **PAIR_B}, PAIR_B),
            ({aside: b"", **PAIR_B}, PAIR_B),
        ]
        build(self.root, {"a": PAIR_A})
        for number, (files, left) in enumerate(rows):
            with self.subTest(files=sorted(files)):
                dest = "d%d" % number
                build(self.root, {dest: files})
                done = subprocess.run(LAUNCHER + [TOOL, self.arg(dest), self.arg("a")],
                                      capture_output=True, timeout=120)
                self.assertEqual((done.returncode, done.stderr), (0, b""))
                self.assertEqual(read_folder(self.path(dest)), left)


class WindowsIdentity(Scratch):
    """A replaced file keeps its attributes and access rules. Its creation
    time is set on the temporary too, but Wine keeps none, so only a real
    Windows machine shows that one."""

    def test_attributes_and_access_rules_are_kept(self):
        build(self.root, {"d": {"korvane.db": b"old db"}, "a": PAIR_A})
        db_path = self.path("d/korvane.db")
        self.probe("open-to-all", tool_path(db_path))
        hidden_system = 0x2 | 0x4
        attributes = int(self.probe("attributes", tool_path(db_path), "%x" % hidden_system), 16)
        mode = stat.S_IMODE(os.stat(db_path).st_mode)  # how Wine shows that DACL
        self.assertNotEqual(mode, stat.S_IMODE(os.stat(self.path("a/korvane.db")).st_mode))
        self.assertEqual(run([self.arg("d"), self.arg("a")]), (0, b"", b""))
        self.assertEqual(read_folder(self.path("d")), PAIR_A)
        self.assertEqual(int(self.probe("attributes", tool_path(db_path)), 16), attributes)
        self.assertEqual(stat.S_IMODE(os.stat(db_path).st_mode), mode)


class OnlyItsOwnFiles(Scratch):
    """Only the tool's own files are removed: what merely has a dead run's
    temporary's name (a link, a folder) is left alone. Wine follows a Unix
    link wherever a Windows program opens one, so the link's target would
    go with it. (A destination name that is a link, moved aside, is in
    win_fault_test.py, which can stop a run to make one.)"""

    STALE = "korvane.csk.ensure-pair-0123456789abcdef.tmp"

    def test_what_only_has_a_temporarys_name_is_left_alone(self):
        # (what the stale name is in d: a link's target, None for a folder,
        # "" for a dead run's own temporary; whether the run removes it)
        rows = [("a link to a file in another folder", "../elsewhere/target", False),
                ("a link to another folder's file of a temporary's name", "../elsewhere/" + self.STALE,
                 False),
                ("a link to a folder", "../elsewhere", False),
                ("a folder", None, False),
                ("a dead run's own temporary", "", True)]
        elsewhere = {"target": b"keep me", self.STALE: b"keep me too"}
        for name, target, removed in rows:
            with self.fresh(name):
                build(self.root, {"d": {}, "a": PAIR_A, "elsewhere": elsewhere})
                stale = self.path("d", self.STALE)
                if target is None:
                    os.makedirs(stale)
                elif target:
                    os.symlink(target, stale)
                else:
                    pathlib.Path(stale).write_bytes(b"left by a killed run")
                self.assertEqual(run([self.arg("d"), self.arg("a")]), (0, b"", b""))
                self.assertEqual(read_folder(self.path("elsewhere")), elsewhere)
                self.assertEqual(os.path.lexists(stale), not removed)
                if target:
                    self.assertEqual(os.readlink(stale), target)
                self.assertEqual({n: pathlib.Path(self.path("d", n)).read_bytes() for n in PAIR_A},
                                 PAIR_A)


class HeldFiles(Scratch):
    """A running program holds a destination file, or a folder, open
    sharing nothing."""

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
            with self.fresh(name):
                build(self.root, {"d": dest_files, "a": PAIR_A})
                holder = self.hold(self.path("d", held))
                try:
                    code, out, err = run([self.arg("d"), self.arg("a")])
                finally:
                    holder.communicate(b"\n", timeout=60)
                path = self.arg("d") + "\\" + held
                self.assertEqual((code, out, err.decode()), (2, b"", "Unable to read %s!" % path))
                self.assertEqual(read_folder(self.path("d")), dest_files)

    def test_a_folder_another_program_holds_is_still_looked_in(self):
        # A folder held sharing nothing cannot be held to traverse it, but
        # its files are no less there: the run holds it as it can.
        for held in ("d", "a"):
            with self.fresh(held):
                build(self.root, {"d": {}, "a": PAIR_A})
                holder = self.hold(self.path(held))
                try:
                    self.assertEqual(run([self.arg("d"), self.arg("a")]), (0, b"", b""))
                finally:
                    holder.communicate(b"\n", timeout=60)
                self.assertEqual(read_folder(self.path("d")), PAIR_A)


@unittest.skipUnless(os.geteuid() == 0, "a FUSE file system is mounted as root")
class WindowsLyingSizes(Scratch):
    """Sources on the tests' FUSE file system (tests/lying_fs.cpp), read by
    the Windows build through Wine: sizes that say less or more than the
    reads give, a file that changes with every read, and one that grows
    forever."""

    def test_each_source_is_read_to_its_end_and_never_cut_short(self):
        self.assertTrue(LYING_FS, "no --lying-fs given")
        mount, prefix = self.path("fuse"), self.path("wine")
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
            self.assertEqual((int(read_text(self.path("status-growing"))),
                              read_text(self.path("err-growing"))),
                             (2, "Unable to read %s\\growing\\korvane.db!" % tool_path(mount)))
            self.assertEqual(read_text(self.path("left-growing")), "korvane.db\nold db")
        for folder, status, named in support.LYING_CASES:
            with self.subTest(folder):
                message = ("Unable to read %s\\%s\\%s!" % (tool_path(mount), folder, named)
                           if named else "")
                self.assertEqual((int(read_text(self.path("status-" + folder))),
                                  read_text(self.path("err-" + folder))), (status, message))
                holds = old if status else {name: support.lying_content(gives, seed)
                                            for name, _, gives, seed in support.LYING_FILES[folder]}
                self.assertEqual(read_folder(self.path("d-" + folder)), holds)


def main():
    global TOOL, LAUNCHER, PROBE, LYING_FS, ANSI_CODE_PAGE
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    parser.add_argument("--probe", required=True)
    parser.add_argument("--launcher", default="")
    parser.add_argument("--lying-fs", default="", help="tests/lying_fs.cpp, built for the host")
    options, rest = parser.parse_known_args()
    TOOL, PROBE, LYING_FS = options.tool, options.probe, options.lying_fs
    LAUNCHER = options.launcher.split()
    ANSI_CODE_PAGE = support.start_wine(LAUNCHER, PROBE)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()
