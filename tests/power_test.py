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

from support import LOCK_NAME, find_and_set_up_loop, read_folder, skip_unless_root

TOOL = ""
WORKERS = 2
NOBODY = 65534
ENV = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
TEMP = re.compile(r"^korvane\.(csk|db)\.ensure-pair-[0-9a-f]{16}\.tmp$")
PAIR = ("korvane.csk", "korvane.db")
NEW = {"korvane.csk": os.urandom(300 * 1024), "korvane.db": os.urandom(200 * 1024)}
OLD = {"korvane.csk": b"old csk " * 1000, "korvane.db": b"old db " * 1000}
LONE_CSK = os.urandom(5000)
COMMIT_WAIT = 2.5  # seconds: past every journal's commit interval below

# name -> (mkfs command, image MiB, mount options, checker)
FILESYSTEMS = {
    "ext4": (["mkfs.ext4", "-q", "-F"], 64, "commit=1", ["e2fsck", "-fn"]),
    "xfs": (["mkfs.xfs", "-q", "-f"], 320, "nouuid", ["xfs_repair", "-n", "-f"]),
    "btrfs": (["mkfs.btrfs", "-q", "-f"], 128, "commit=1", ["btrfs", "check", "--readonly"]),
}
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
LINKED = {"names linked into two folders, candidates on the image": {"korvane.csk": "x", "korvane.db": "y"}}
DISK_CALLS = {"copy_file_range", "sendfile", "write", "pwrite64", "ftruncate", "sync_file_range",
              "fallocate",
              "fchmod", "fchown", "fsetxattr", "fsync", "fdatasync", "renameat", "renameat2",
              "unlinkat"}

MOUNTS, LOOPS, FROZEN, ROOTS = [], [], [], []
STATE = threading.Lock()
FREEZE = threading.Lock()
LOOP_ATTEMPTS = 20
XFS_SYNC = "/proc/sys/fs/xfs/xfssyncd_centisecs"
SAVED_XFS_SYNC = []
PRIVATE_MOUNTS = "ENSURE_PAIR_POWER_NAMESPACE"


def sh(*command, check=True):
    done = subprocess.run(command, capture_output=True, text=True)
    if check and done.returncode != 0:
        raise RuntimeError("%s failed (%d): %s%s" % (" ".join(command), done.returncode,
                                                      done.stdout, done.stderr))
    return done


def attach(image):
    # Another program may still take the device found between the two steps:
    # that attempt fails "busy", and the next finds another device.
    for attempt in range(LOOP_ATTEMPTS):
        done = find_and_set_up_loop(image)
        if done.returncode == 0 or "busy" not in done.stderr:
            break
        time.sleep(0.05 * (attempt + 1))
    if done.returncode != 0:
        raise RuntimeError("losetup --find --show %s failed (%d): %s" % (image, done.returncode,
                                                                       done.stderr))
    loop = done.stdout.strip()
    with STATE:
        LOOPS.append(loop)
    return loop


def detach(loop):
    sh("losetup", "-d", loop, check=False)
    with STATE:
        if loop in LOOPS:
            LOOPS.remove(loop)


def mount(device, point, options):
    sh("mount", "-o", options, device, point)
    with STATE:
        MOUNTS.append(point)


def unmount(point):
    # A process just killed may hold the mount for a moment longer.
    for attempt in range(100):
        done = sh("umount", point, check=attempt == 99)
        if done.returncode == 0:
            break
        time.sleep(0.05)
    with STATE:
        MOUNTS.remove(point)


def cleanup():
    """Undoes every freeze, mount, loop and setting, whatever happened."""
    for point in list(FROZEN):
        sh("fsfreeze", "-u", point, check=False)
    for point in reversed(list(MOUNTS)):
        sh("umount", "-l", point, check=False)
    for loop in list(LOOPS):
        sh("losetup", "-d", loop, check=False)
    if SAVED_XFS_SYNC:
        with open(XFS_SYNC, "w") as f:
            f.write(SAVED_XFS_SYNC.pop())
    MOUNTS.clear()
    LOOPS.clear()
    FROZEN.clear()
    for root in ROOTS:
        shutil.rmtree(root, ignore_errors=True)


def put(folder, files, owner=None):
    os.makedirs(folder, exist_ok=True)
    for name, content in files.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(content)
    if owner is not None:
        for entry in [folder] + [os.path.join(folder, n) for n in files]:
            os.chown(entry, owner, owner)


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
        mount(attach(outer), self.disk, "defaults")
        os.chmod(self.disk, 0o755)
        self.tool = os.path.join(self.root, os.path.basename(TOOL))
        shutil.copy2(TOOL, self.tool)
        os.chmod(self.tool, 0o755)
        self.elsewhere = os.path.join(self.root, "elsewhere")
        put(os.path.join(self.elsewhere, "c1"), {"korvane.csk": LONE_CSK})
        put(os.path.join(self.elsewhere, "c2"), NEW)
        self.templates = {}

    def template(self, fs, layout):
        """A synced image holding the layout, made once."""
        key = (fs, layout)
        if key not in self.templates:
            mkfs, mib, options, _ = FILESYSTEMS[fs]
            image = os.path.join(self.root, "%s-%d.img" % (fs, len(self.templates)))
            with open(image, "wb") as f:
                f.truncate(mib << 20)
            sh(*(mkfs + [image]))
            point = tempfile.mkdtemp(dir=self.root)
            loop = attach(image)
            mount(loop, point, options)
            dest_files, on_image, unprivileged = LAYOUTS[layout]
            owner = NOBODY if unprivileged else None
            os.chmod(point, 0o755)
            put(os.path.join(point, "d"), dest_files, owner)
            if unprivileged:
                os.chmod(os.path.join(point, "d", "korvane.csk"), 0o200)
            for name, folder in LINKED.get(layout, {}).items():
                os.makedirs(os.path.join(point, folder), exist_ok=True)
                os.symlink(os.path.join("..", folder, name), os.path.join(point, "d", name))
            if on_image:
                put(os.path.join(point, "c1"), {"korvane.csk": LONE_CSK})
                put(os.path.join(point, "c2"), NEW)
            sh("sync", "-f", point)
            unmount(point)
            detach(loop)
            os.rmdir(point)
            self.templates[key] = image
        return self.templates[key]

    def arguments(self, point, layout):
        candidates = point if LAYOUTS[layout][1] else self.elsewhere
        return [os.path.join(point, "d"), os.path.join(candidates, "c1"),
                os.path.join(candidates, "c2")]

    def command(self, layout, args, prefix=()):
        """The tool's command line, run through prefix (strace, which stays
        root) and as the layout's user."""
        user = []
        if LAYOUTS[layout][2]:
            user = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]
        return list(prefix) + user + [self.tool] + args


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
        sh("btrfstune", "-f", "-m", image)  # a fresh metadata UUID
    return image


def record(bench, fs, layout):
    """The cut points of a clean run: (syscall, its count so far, line)."""
    folder = scratch_folder(bench.disk)
    point = os.path.join(folder, "m")
    os.makedirs(point)
    loop = attach(fresh_image(bench, fs, layout, folder))
    trace = os.path.join(bench.root, "trace")
    try:
        mount(loop, point, FILESYSTEMS[fs][2])
        try:
            done = subprocess.run(bench.command(layout, bench.arguments(point, layout),
                                                ["strace", "-f", "-qq", "-y", "-o", trace]),
                                  env=ENV, capture_output=True)
        finally:
            unmount(point)
        assert done.returncode == 0, done.stderr
    finally:
        detach(loop)
        shutil.rmtree(folder)
    with open(trace) as f:
        lines = [re.sub(r"^\d+\s+", "", line) for line in f]
    seen, points, created, started = {}, [], set(), False
    for line in lines:
        match = re.match(r"^(\w+)\((\d+)?", line)
        if not match:
            continue
        name, fd = match.group(1), match.group(2)
        seen[name] = seen.get(name, 0) + 1
        started = started or "korvane" in line
        if not started:
            continue
        creating = name == "openat" and "O_CREAT" in line
        if creating:
            created.add(re.search(r"= (\d+)", line).group(1))
        written = name in DISK_CALLS and not (name == "write" and fd in ("1", "2"))
        if creating or written or (name == "close" and fd in created):
            points.append((name, seen[name], line.strip()))
    return points


def wait_for_stop(tracer, log):
    """Returns once strace reports the tool stopped at the cut point."""
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        with open(log) if os.path.exists(log) else open(os.devnull) as f:
            if "stopped by SIGSTOP" in f.read():
                return
        assert tracer.poll() is None, "the tool ended before the cut point"
        time.sleep(0.005)
    raise AssertionError("the tool never reached the cut point")


def tool_pid(tracer):
    """The tool, which strace started as its child."""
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


def cut(bench, fs, layout, plan, slot):
    """Runs the tool to the cut point (or to its end) and keeps two copies."""
    folder = scratch_folder(os.path.join(bench.disk, "w%d" % slot))
    point = os.path.join(folder, "m")
    os.makedirs(point)
    live = fresh_image(bench, fs, layout, folder)
    loop = attach(live)
    copies = [os.path.join(bench.root, "w%d-%s.img" % (slot, n)) for n in ("now", "later")]
    code = None
    try:
        mount(loop, point, FILESYSTEMS[fs][2])
        args = bench.arguments(point, layout)
        if plan is None:
            done = subprocess.run(bench.command(layout, args), env=ENV, capture_output=True)
            code = done.returncode
            snapshot(bench, live, copies[0])
            time.sleep(COMMIT_WAIT)
            snapshot(bench, live, copies[1])
        else:
            name, when, _ = plan
            # The error keeps the call from running; the tool never sees it,
            # since it stays stopped until it is killed.
            log = os.path.join(folder, "strace.log")
            strace = ["strace", "-f", "-qq", "-o", log, "-e", "trace=" + name,
                      "-e", "inject=%s:error=EIO:signal=SIGSTOP:when=%d" % (name, when)]
            tracer = subprocess.Popen(bench.command(layout, args, strace), env=ENV,
                                      stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            try:
                wait_for_stop(tracer, log)
                snapshot(bench, live, copies[0])
                time.sleep(COMMIT_WAIT)
                snapshot(bench, live, copies[1])
            finally:
                pid = tool_pid(tracer)
                if pid:
                    os.kill(pid, signal.SIGKILL)
                tracer.kill()
                tracer.wait(timeout=30)
    finally:
        if point in MOUNTS:
            unmount(point)
        detach(loop)
        shutil.rmtree(folder)
    return code, copies


def landed(point, layout):
    """The files where the destination's names lead, and what lies beside
    them: the destination's own, or those of the folders its links lead into."""
    files = {}
    for folder in ["d"] + sorted(set(LINKED.get(layout, {}).values())):
        files.update(read_folder(os.path.join(point, folder), links=False))
    return files


def examine(bench, fs, layout, copy, code, slot):
    """What is wrong with one copy, after replay, rerun and check."""
    found = []
    point = os.path.join(bench.root, "w%d-check" % slot)
    os.makedirs(point, exist_ok=True)
    loop = attach(copy)
    before = LAYOUTS[layout][0]
    try:
        mount(loop, point, FILESYSTEMS[fs][2])
        dest = landed(point, layout)
        pair = {k: v for k, v in dest.items() if k in PAIR}
        states = {}
        for name in PAIR:
            content = pair.get(name)
            states[name] = ("absent" if content is None else "new" if content == NEW[name]
                            else "old" if content == before.get(name) else "torn")
            if states[name] == "torn":
                found.append("%s is torn or empty (%d bytes)" % (name, len(content)))
            if states[name] == "absent" and name in before and len(before) < 2:
                found.append("%s, which was there, is gone" % name)
        if len(pair) == 2 and set(states.values()) != {"new"} and pair != before:
            found.append("both present but not one pair: %s" % states)
        if code is not None and code != 0:
            found.append("the uninterrupted run exited %d" % code)
        if code == 0 and pair != NEW:
            found.append("the run exited 0 but the pair is %s" % states)
        # A run's lock file is there while it runs, and after a cut until
        # the next run.
        others = [k for k in dest if k not in PAIR and not TEMP.match(k) and k != LOCK_NAME]
        if others:
            found.append("unexpected entries: %s" % others)
        if LAYOUTS[layout][1]:
            sources = (read_folder(os.path.join(point, "c1")), read_folder(os.path.join(point, "c2")))
            if sources != ({"korvane.csk": LONE_CSK}, NEW):
                found.append("a source changed")
        rerun = subprocess.run(bench.command(layout, bench.arguments(point, layout)), env=ENV,
                               capture_output=True)
        if rerun.returncode != 0 or landed(point, layout) != NEW:
            found.append("a rerun did not leave just the new pair: %r %s" % (
                rerun.stderr, sorted(landed(point, layout))))
    finally:
        if point in MOUNTS:
            unmount(point)
        detach(loop)
    checked = sh(*(FILESYSTEMS[fs][3] + [copy]), check=False)
    if checked.returncode != 0:
        found.append("the checker found faults:\n" + checked.stdout + checked.stderr)
    os.unlink(copy)
    return found


class PowerCut(unittest.TestCase):
    def test_every_cut_leaves_the_old_pair_the_new_pair_or_an_incomplete_one(self):
        bench = Bench()
        cases = [(fs, layout) for fs in FILESYSTEMS for layout in LAYOUTS]
        plans = []
        for fs, layout in cases:
            points = record(bench, fs, layout)
            self.assertGreater(len(points), 8, "too few cut points recorded for %s, %s" % (fs, layout))
            plans += [(fs, layout, p) for p in points] + [(fs, layout, None)]
        slots = queue.Queue()
        for slot in range(WORKERS):
            os.makedirs(os.path.join(bench.disk, "w%d" % slot))
            slots.put(slot)

        def attempt(case):
            fs, layout, plan = case
            slot = slots.get()
            try:
                code, copies = cut(bench, fs, layout, plan, slot)
                return case, [problem for copy, when in zip(copies, ("at the cut", "later"))
                              for problem in (when + ": " + p for p in
                                              examine(bench, fs, layout, copy, code, slot))]
            except (AssertionError, RuntimeError) as failure:
                return case, [str(failure)]
            finally:
                slots.put(slot)

        print("%d cut points on %d cases" % (len(plans), len(cases)), file=sys.stderr)
        with concurrent.futures.ThreadPoolExecutor(WORKERS) as pool:
            results = list(pool.map(attempt, plans))
        for (fs, layout, plan), problems in results:
            with self.subTest(fs=fs, layout=layout, cut=plan[2][:90] if plan else "finished run"):
                self.assertEqual(problems, [])


def main():
    global TOOL, WORKERS
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", required=True)
    # Most of a cut point's time is the wait for the commit interval, so
    # workers outnumber cores.
    parser.add_argument("--workers", type=int, default=max(8, min(16, 2 * (os.cpu_count() or 2))))
    options, rest = parser.parse_known_args()
    TOOL, WORKERS = os.path.abspath(options.tool), options.workers
    skip_unless_root("power", "it mounts file systems on loop devices")
    if os.environ.get(PRIVATE_MOUNTS) != str(os.getpid()):
        # Re-run inside a private mount namespace: exec keeps the pid, which
        # tells the new process it is the one inside.
        os.environ[PRIVATE_MOUNTS] = str(os.getpid())
        os.execvp("unshare", ["unshare", "-m", "--propagation", "private", sys.executable]
                  + sys.argv)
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
