"""What the Python test suites share."""
import atexit
import concurrent.futures
import fcntl
import os
import random
import re
import shutil
import stat
import subprocess
import sys
import tempfile
import threading
import time

_COPIES = {}

# LeakSanitizer cannot run under ptrace, nor in a process that strace or
# a stopped parent holds; every suite that traces or stops the tool runs it so.
SANITIZER_ENV = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")

# Exactly the names the tool gives the temporaries of the pair.
TEMP = re.compile(r"^korvane\.(csk|db)\.ensure-pair-[0-9a-f]{16}\.tmp$")

# A command put after this runs with mounts of its own, which end with it.
PRIVATE_MOUNTS = ["unshare", "-m", "--propagation", "private"]


def tool_anyone_may_run(tool):
    """A copy of tool that the unprivileged user may run, wherever the build
    tree lies (a clone under /root is closed to others); removed at exit."""
    if tool not in _COPIES:
        folder = tempfile.mkdtemp(prefix="ensure-pair-tool-")
        os.chmod(folder, 0o755)
        _COPIES[tool] = os.path.join(folder, os.path.basename(tool))
        shutil.copy2(tool, _COPIES[tool])
        os.chmod(_COPIES[tool], 0o755)
        atexit.register(shutil.rmtree, folder, True)
    return _COPIES[tool]


NOBODY = 65534


def as_nobody(function, *args):
    """Runs function(*args) in a child process with the unprivileged
    user's identity, as an attacker sharing the machine would."""
    pid = os.fork()
    if pid == 0:
        try:
            os.setgroups([])
            os.setgid(NOBODY)
            os.setuid(NOBODY)
            function(*args)
            os._exit(0)
        except BaseException:
            os._exit(1)
    _, status = os.waitpid(pid, 0)
    assert status == 0, "the unprivileged step failed"


# The files of tests/lying_fs.cpp: each folder's (name, what its size
# says, what its reads give, seed).
LYING_FILES = {
    "honest": [("korvane.csk", 5000, 5000, 1), ("korvane.db", 100000, 100000, 2)],
    "less": [("korvane.csk", 0, 100000, 1), ("korvane.db", 1000, 100000, 2)],
    "more": [("korvane.csk", 5000, 5000, 1), ("korvane.db", 100000, 40000, 2)],
    "restless": [("korvane.csk", 5000, 5000, 1), ("korvane.db", 100000, 100000, 2)],
    "once": [("korvane.csk", 5000, 5000, 1), ("korvane.db", 100000, 100000, 2)],
    # Its .db grows with every read and never ends: no run copies it whole.
    "growing": [("korvane.csk", 5000, 5000, 1), ("korvane.db", 100000, 1 << 40, 2)],
}
# A run from each folder: (folder, status, the file named in its message).
# A size that says less is read past, and a file that changed once while it
# was read is copied again; a size that says more, and a file that changes with
# every read, fail the run and leave the destination alone.
LYING_CASES = [("honest", 0, None), ("less", 0, None), ("more", 2, "korvane.db"),
               ("restless", 2, "korvane.db"), ("once", 0, None)]


def lying_content(gives, seed):
    """What lying_fs.cpp's reads give of a file."""
    return bytes((i * 131 + (i >> 12) + seed * 7) & 0xff for i in range(gives))


def read_text(path):
    """What a file (a log being written) holds so far; "" before it exists."""
    try:
        with open(path) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def read_bytes(path):
    """What a file holds, whatever its mode. Cases leave files their owner
    may only write; root reads them as they stand, an ordinary user running
    the suites lends the file its read bit for the moment it reads."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except PermissionError:
        mode = os.stat(path).st_mode
        if os.geteuid() == 0 or mode & stat.S_IRUSR:
            raise
        os.chmod(path, stat.S_IMODE(mode) | stat.S_IRUSR)
        try:
            with open(path, "rb") as f:
                return f.read()
        finally:
            os.chmod(path, stat.S_IMODE(mode))


def read_folder(path, links=True):
    """Every file in path with its bytes, and every folder (the tool's lock,
    or one being made) with the sorted names in it; symbolic links left out
    unless links (then followed)."""
    def read(entry):
        return tuple(sorted(os.listdir(entry))) if os.path.isdir(entry) else read_bytes(entry)
    return {name: read(os.path.join(path, name)) for name in os.listdir(path)
            if links or not os.path.islink(os.path.join(path, name))}


def sparse(path, size, parts):
    """A file of size bytes holding parts, each (offset, bytes), with holes
    between them where the file system keeps holes."""
    with open(path, "wb") as out:
        for offset, data in parts:
            out.seek(offset)
            out.write(data)
        out.truncate(size)


# CTest's SKIP_RETURN_CODE for the suites that can only run as root.
SKIPPED = 77


def skip_unless_root(suite, why):
    """Ends a suite that cannot run without root, in one line, as a skip
    that CTest reports; as root (as CI runs) it always runs."""
    if os.geteuid() != 0:
        print("%s skipped: %s, which needs root (CI runs it as root)" % (suite, why))
        sys.exit(SKIPPED)


# The file whose maker's write lock keeps other runs out of a folder.
LOCK_NAME = ".ensure-pair.lock"


def numbered_calls(trace):
    """Each call in the strace log at trace, in order, as (name, how many
    calls of that name so far, line): what strace's when= counts."""
    seen = {}
    for line in read_text(trace).splitlines():
        call = re.match(r"^(\w+)\(", line)
        if call:
            seen[call.group(1)] = seen.get(call.group(1), 0) + 1
            yield call.group(1), seen[call.group(1)], line


def lock_record(pid, folder):
    """What a run's lock record says of process pid, whose lock is in
    folder: as the tool writes it."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            start = f.read().rsplit(")", 1)[1].split()[19]
    except FileNotFoundError:
        start = "1"  # a process that has ended
    with open("/proc/sys/kernel/random/boot_id") as f:
        boot = f.read().strip()
    return ("ensure-pair lock\nboot %s\npidns %s\npid %d\nstart %s\nview %d\n"
            % (boot, os.readlink("/proc/self/ns/pid"), pid, start, os.stat(folder).st_dev))


def make_tool_lock(folder, pid=None, locked=True):
    """Puts in folder a lock as a run of process pid (this one unless
    given) makes it: a folder under the lock's name holding the record,
    write-locked where locked. Returns the open record and its path."""
    private = os.path.join(folder, LOCK_NAME + ".ensure-pair-%016x.tmp" % random.getrandbits(64))
    os.mkdir(private, 0o755)
    name = "ensure-pair-record-%016x" % random.getrandbits(64)
    fd = os.open(os.path.join(private, name), os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o644)
    if locked:
        fcntl.lockf(fd, fcntl.LOCK_EX)
    os.write(fd, lock_record(pid or os.getpid(), folder).encode())
    os.rename(private, os.path.join(folder, LOCK_NAME))
    return fd, os.path.join(folder, LOCK_NAME, name)


def hold_tool_lock(folder):
    """Holds folder's lock as a run of a user who may write the folder
    does. Returns a function that lets go, as such a run does when it ends.
    The lock is this process's own: closing any descriptor on the record
    lets go of its write lock."""
    fd, record = make_tool_lock(folder)

    def release():
        # As a run lets go: a waiting run may take the emptied folder first.
        os.close(fd)
        os.unlink(record)
        try:
            os.rmdir(os.path.dirname(record))
        except FileNotFoundError:
            pass
    return release


def lock_waiters(path):
    """How many processes wait now for a lock on the file at path (for a
    run's lock, a folder: on the record in it); 0 while there is none."""
    try:
        if os.path.isdir(path):
            path = os.path.join(path, next(n for n in os.listdir(path) if n.startswith("ensure-pair-record-")))
        info = os.stat(path)
    except (FileNotFoundError, NotADirectoryError, StopIteration):
        return 0
    # As /proc/locks names a file: device in hex, then inode. Other runs'
    # locks on other file systems may share the inode number.
    name = " %02x:%02x:%d " % (os.major(info.st_dev), os.minor(info.st_dev), info.st_ino)
    with open("/proc/locks") as f:
        return sum(1 for line in f if "->" in line and name in line)


_ATTACHING = threading.Lock()  # this process's threads, one at a time


def _loops_steady(command):
    """Runs command while no run of the suites on this machine attaches or
    detaches a loop device, each of them taking the lock losetup's manual
    advises, on the device every run shares."""
    with _ATTACHING, open("/dev/loop-control", "rb") as control:
        fcntl.flock(control, fcntl.LOCK_EX)
        return subprocess.run(command, capture_output=True, text=True)


def find_and_set_up_loop(image):
    """losetup --find --show: its find and set-up are two steps that nothing
    locks, so two suites could otherwise take one device."""
    return _loops_steady(["losetup", "--find", "--show", image])


def sh_on_image(*command, check=True):
    """As sh, for a file system's own tool run on an image: btrfs-progs and
    others look through every block device to tell whether the image is
    mounted, and fail the look on a loop device another suite detaches
    under it."""
    return _checked(_loops_steady(list(command)), check)

_LIBC = None


def _libc():
    global _LIBC
    if _LIBC is None:
        import ctypes
        _LIBC = ctypes.CDLL(None, use_errno=True)
    return _LIBC


def _check(result, what):
    if result < 0:
        import ctypes
        error = ctypes.get_errno()
        raise OSError(error, "%s: %s" % (what, os.strerror(error)))
    return result


CLONE_NEWNS = 0x00020000
MS_REC, MS_PRIVATE = 0x4000, 1 << 18


def in_own_mount_namespace(function, *args):
    """Runs function(*args) in a child process with a mount namespace of its
    own, so that whatever it mounts is seen by it and the programs it
    starts, and is gone once they end. A failure in the child (an
    assertion among them) comes back as an AssertionError with its text."""
    import traceback
    reader, writer = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(reader)
        code = 0
        try:
            _check(_libc().unshare(CLONE_NEWNS), "unshare")
            _check(_libc().mount(None, b"/", None, MS_REC | MS_PRIVATE, None), "mount --make-rprivate /")
            function(*args)
        except BaseException:
            os.write(writer, traceback.format_exc().encode())
            code = 1
        os._exit(code)
    os.close(writer)
    with os.fdopen(reader, "rb") as f:
        failure = f.read().decode()
    _, status = os.waitpid(pid, 0)
    if status != 0:
        raise AssertionError("in a mount namespace of its own:\n" + failure)


IN_OPEN = 0x20


class OpenWatch:
    """Counts the opens of one file (a device node among them) from the
    moment it is made until read: inotify sees every open, in any
    mount namespace or root, that is more than a look at the name."""

    def __init__(self, path):
        self.fd = _check(_libc().inotify_init1(os.O_NONBLOCK | os.O_CLOEXEC), "inotify_init1")
        _check(_libc().inotify_add_watch(self.fd, os.fsencode(path), IN_OPEN), "inotify_add_watch")

    def opens(self):
        count = 0
        while True:
            try:
                events = os.read(self.fd, 4096)
            except BlockingIOError:
                return count
            at = 0
            while at < len(events):
                mask = int.from_bytes(events[at + 4:at + 8], "little")
                name_length = int.from_bytes(events[at + 12:at + 16], "little")
                count += 1 if mask & IN_OPEN else 0
                at += 16 + name_length

    def close(self):
        os.close(self.fd)


def own_wine_prefix():
    """Gives this process, and every Wine program it starts, a Wine prefix
    of its own with a wineserver of its own: made and started now, stopped
    and removed at exit, so that test runs side by side never meet (a
    server stopped under another run would fail it)."""
    prefix = tempfile.mkdtemp(prefix="ensure-pair-wine-")
    os.environ["WINEPREFIX"] = prefix

    def stop():
        # Only this prefix's server: -k reaches the one WINEPREFIX names.
        subprocess.run(["wineserver", "-k"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)
        subprocess.run(["wineserver", "-w"], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=120)
        shutil.rmtree(prefix, True)

    atexit.register(stop)
    start = os.path.join(os.path.dirname(os.path.abspath(__file__)), "wine-start")
    subprocess.run([start], stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, check=True, timeout=600)
    return prefix


# The pair's two names.
PAIR = ("korvane.csk", "korvane.db")


def pair_state(files, new, before):
    """How the pair stands in files (a folder's names and bytes) after a run
    that found before there and installs new: (the whole pair, each file).
    A file is "new", "old" (as it was before), "absent", or "torn" (neither
    new nor as it was). The pair is "torn" (a file torn), "new", "old"
    (every name as it was, missing where it was missing), "mixed" (both
    there, one new and one old) or "incomplete" (a name missing that was
    not missing before, or is missing beside a new file)."""
    each = {name: "absent" if name not in files else "new" if files[name] == new[name]
            else "old" if files[name] == before.get(name) else "torn" for name in PAIR}
    states = set(each.values())
    if "torn" in states:
        return "torn", each
    if states == {"new"}:
        return "new", each
    if all(each[name] == "old" or each[name] == "absent" and name not in before for name in PAIR):
        return "old", each
    return ("incomplete" if "absent" in states else "mixed"), each


# What the fault suites (the Linux one under strace, the Windows one
# through its test build's hooks) share: the pair a run installs and how
# one failed or killed run is judged.
FAULT_MESSAGE = re.compile(rb"^(Unable to open .* for writing!|Unable to write .*!|Unable to read .*!)$")
FAULT_DB_PARTS = [(0, os.urandom(30000)), (1 << 20, os.urandom(1000))]  # data between holes
FAULT_DB_SIZE = 2 << 20
FAULT_NEW = {"korvane.csk": os.urandom(70000) + b"\x1a\r\n",
             "korvane.db": FAULT_DB_PARTS[0][1] + b"\0" * ((1 << 20) - 30000) + FAULT_DB_PARTS[1][1]
             + b"\0" * (FAULT_DB_SIZE - (1 << 20) - 1000)}


class FaultOutcome:
    """One run with one call failed (or the run killed there), and a clean
    rerun after it. plan: (call, its count, action, what the call was on)."""

    def __init__(self, plan, code, out, err, injected, before, after, after_rerun, rerun,
                 kept=None):
        self.plan, self.code, self.out, self.err = plan, code, out, err
        self.injected, self.before, self.after = injected, before, after
        self.after_rerun, self.rerun = after_rerun, rerun
        self.kept = kept  # (the .db's attributes before, after the run), where read


def fault_problems(outcome, killed, killed_codes, rides_out, message_failed, removal_failed):
    """What is wrong with one run, as text; empty when it kept every
    promise. killed: the plan killed it (its status one of killed_codes);
    rides_out: the failed call is one the tool rides out on purpose;
    message_failed: it was the message's own write; removal_failed: a
    removal, whose file is then left for the next run."""
    found = []
    new = FAULT_NEW
    if not outcome.injected:
        found.append("nothing was injected: the recorded run and this one differ")
    if outcome.out:
        found.append("wrote to standard output")
    if killed:
        if outcome.code not in killed_codes:
            found.append("was not killed (status %d)" % outcome.code)
    elif outcome.code not in (0, 2):
        found.append("exit status %d" % outcome.code)
    elif outcome.code == 2 and not FAULT_MESSAGE.match(outcome.err):
        if not message_failed:
            found.append("exit 2 without its message: %r" % outcome.err)
    elif outcome.code == 0 and outcome.err:
        found.append("exit 0 with a message")
    elif outcome.code == 0 and outcome.injected and not rides_out:
        found.append("exit 0 after a failed call it is not meant to ride out")
    state, each = pair_state(outcome.after, new, outcome.before)
    found += [name + " is torn" for name in PAIR if each[name] == "torn"]
    if state == "mixed":
        found.append("a mixed pair: %s" % sorted(each.items()))
    if outcome.code == 0 and not killed and state != "new" and outcome.after != outcome.before:
        found.append("exit 0 with the destination neither the new pair nor as it was")
    attributes_before, attributes_after = outcome.kept or (None, None)
    if outcome.code == 0 and not killed and attributes_before is not None \
            and attributes_after != attributes_before:
        found.append("exit 0 with the .db's attributes changed: %r" % attributes_after)
    leftovers = {k for k in outcome.after if TEMP.match(k)} - set(outcome.before)
    if leftovers and not killed and not removal_failed:
        found.append("left temporaries: %s" % sorted(leftovers))
    completed = pair_state(outcome.after_rerun, new, outcome.before)[0] == "new"
    if outcome.rerun.returncode != 0 or not completed:
        found.append("a clean rerun did not complete the pair: %r" % outcome.rerun.stderr)
    # What a killed run left goes with the next copying run; only a dead
    # run's temporary whose own removal was made to fail may outlive both.
    if {k for k in outcome.after_rerun if TEMP.match(k)} - set(outcome.before):
        found.append("temporaries outlived a clean rerun")
    return found


def every_plan_keeps_the_promise(case, scenario, plans, attempt, problems, workers, fewest,
                                 call_of):
    """Tries each of a scenario's plans (one call failed, or the run killed
    there) by attempt(scenario, plan), workers at a time, and judges each
    outcome by problems in a subtest of its own, named by the scenario,
    call_of(plan) and the action. Fewer than fewest plans means the clean
    run recorded was not the tool's."""
    case.assertGreater(len(plans), fewest, "too few calls recorded to be the tool's")
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        outcomes = list(pool.map(lambda plan: attempt(scenario, plan), plans))
    for outcome in outcomes:
        with case.subTest(scenario=scenario, call=call_of(outcome.plan), action=outcome.plan[2]):
            case.assertEqual(problems(outcome), [])


# What the suites that mount file systems share: a command's run, loop
# devices and mounts, each recorded as it is made so that whatever a
# failure leaves is undone at exit.
MOUNTS, LOOPS = [], []
_MADE = threading.Lock()  # the workers' threads record and undo one at a time
LOOP_ATTEMPTS = 20


def _checked(done, check):
    """done, a finished command; with check, its failure raises."""
    if check and done.returncode != 0:
        raise RuntimeError("%s failed (%d): %s%s" % (" ".join(done.args), done.returncode,
                                                      done.stdout, done.stderr))
    return done


def sh(*command, check=True, **options):
    """Runs command, its output as text; with check, a failure raises."""
    return _checked(subprocess.run(command, capture_output=True, text=True, **options), check)


def attach(image):
    """A loop device for image, recorded until detach."""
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
    with _MADE:
        LOOPS.append(loop)
    return loop


def detach(loop):
    _loops_steady(["losetup", "-d", loop])
    with _MADE:
        if loop in LOOPS:
            LOOPS.remove(loop)


def mounted_at(point):
    """Records a mount at point, made by a command or a FUSE driver."""
    with _MADE:
        MOUNTS.append(point)


def wait_for_mount(driver, point, wait):
    """Returns once driver (a FUSE driver's process) has mounted at point;
    raises if it ends first, or has not within wait seconds."""
    deadline = time.monotonic() + wait
    while not os.path.ismount(point):
        if driver.poll() is not None:
            # Read only once it has ended: a running driver's pipe may never close.
            said = driver.stderr.read() if driver.stderr else ""
            raise RuntimeError("the FUSE driver ended (%d) before mounting %s%s" % (
                driver.returncode, point, ": %r" % said if said else ""))
        if time.monotonic() > deadline:
            raise RuntimeError("the FUSE driver never mounted %s" % point)
        time.sleep(0.01)


def mount(*command, point):
    """Runs command, which mounts a file system at point."""
    sh(*command)
    mounted_at(point)


def unmount(point):
    # A FUSE driver or a process just ended may hold the mount a moment longer.
    for attempt in range(100):
        if sh("umount", point, check=attempt == 99).returncode == 0:
            break
        time.sleep(0.05)
    with _MADE:
        MOUNTS.remove(point)


def unmount_fuse(point):
    """Unmounts a FUSE file system that no MOUNTS record holds, so that its
    driver ends."""
    for attempt in range(100):
        if sh("umount", point, check=attempt == 99).returncode == 0:
            return
        time.sleep(0.05)


def undo_mounts():
    """Every mount, innermost first, and every loop device still recorded,
    undone whatever happened."""
    with _MADE:
        points, loops = list(reversed(MOUNTS)), list(LOOPS)
        MOUNTS.clear()
        LOOPS.clear()
    for point in points:
        sh("umount", "-l", point, check=False)
    for loop in loops:
        _loops_steady(["losetup", "-d", loop])


# Set in the run of a suite that private_mounts started again, to its pid.
_INSIDE = "ENSURE_PAIR_PRIVATE_MOUNTS"


def private_mounts():
    """Starts this suite again in a mount namespace of its own (unless it
    is that run already), so that no other process can take a copy of its
    mounts and keep them alive after they are undone. exec keeps the pid,
    which tells the new process it is the one inside."""
    if os.environ.get(_INSIDE) != str(os.getpid()):
        os.environ[_INSIDE] = str(os.getpid())
        os.execvp(PRIVATE_MOUNTS[0], PRIVATE_MOUNTS + [sys.executable] + sys.argv)


def put(folder, files, mode=None, owner=None):
    """Makes folder (and its parents) hold files, each name with its bytes,
    each given mode where one is named; owner (a user and group id, where
    named) owns the folder and each file."""
    os.makedirs(folder, exist_ok=True)
    for name, content in files.items():
        with open(os.path.join(folder, name), "wb") as out:
            out.write(content)
        if mode is not None:
            os.chmod(os.path.join(folder, name), mode)
    if owner is not None:
        for entry in [folder] + [os.path.join(folder, n) for n in files]:
            os.chown(entry, owner, owner)


def stopped_child(pid):
    """The run that the strace of process pid started (and stopped)."""
    with open("/proc/%d/task/%d/children" % (pid, pid)) as f:
        return int(f.read().split()[0])


# Running the tool
#
# How the end-to-end suites start the tool, stop it where they choose, and
# give each case a scratch folder of its own.
# (The section's own imports stand with it.)
import contextlib  # noqa: E402
import signal  # noqa: E402
import time  # noqa: E402
import unittest  # noqa: E402

# A command put after this runs as the unprivileged user, in no group.
AS_NOBODY = ["setpriv", "--reuid=%d" % NOBODY, "--regid=%d" % NOBODY, "--clear-groups"]

WAIT = 60  # seconds: a bound for what must happen, never a pause


def traced_env():
    """SANITIZER_ENV over the environment as it is now: a Wine prefix set
    since (own_wine_prefix) goes with it."""
    return dict(os.environ, ASAN_OPTIONS=SANITIZER_ENV["ASAN_OPTIONS"])


def tool_command(tool, args, launcher=(), unprivileged=False, prefix=()):
    """What starts tool on args: after prefix (strace, say) and through
    launcher (Wine); unprivileged, a copy the unprivileged user may run, as
    that user. A suite not run by root is that user already."""
    if unprivileged and os.geteuid() == 0:
        return AS_NOBODY + list(prefix) + list(launcher) + [tool_anyone_may_run(tool)] + list(args)
    return list(prefix) + list(launcher) + [tool] + list(args)


def tool_run(tool, args, launcher=(), unprivileged=False, prefix=(), cwd=None, timeout=120):
    """Runs tool_command(...) to its end. A traced run keeps no leak check
    (see SANITIZER_ENV); every other run keeps it."""
    return subprocess.run(tool_command(tool, args, launcher, unprivileged, prefix), cwd=cwd,
                          capture_output=True, timeout=timeout,
                          env=traced_env() if prefix else None)


def give_to_nobody(root):
    """Makes root and everything below it the unprivileged user's."""
    for folder, dirs, files in os.walk(root):
        for name in dirs + files + [""]:
            os.lchown(os.path.join(folder, name) if name else folder, NOBODY, NOBODY)


def windows_path(path):
    """How a Windows program under Wine is given a host path: an absolute
    one on Wine's Z: drive, and Windows' separator in either."""
    return ("Z:" if os.path.isabs(path) else "") + path.replace("/", "\\")


def ansi_bytes(message, code_page):
    """The bytes of a Windows program's message on a redirected standard
    error: the ANSI code page, each UTF-16 unit it lacks a '?'."""
    return b"".join(c.encode("cp%d" % code_page, "replace") * (2 if ord(c) > 0xFFFF else 1)
                    for c in message)


def start_wine(launcher, probe):
    """Gives this process a Wine prefix of its own (own_wine_prefix) and
    returns the ANSI code page its locale gives, as the probe asks it."""
    own_wine_prefix()
    return int(subprocess.run(list(launcher) + [probe, "acp"], capture_output=True,
                              check=True).stdout.strip())


def wait_until(condition, what, process=None, bound=WAIT):
    """Returns once condition() holds. Fails after bound seconds, or as soon
    as process, a run that should still be going, has ended."""
    deadline = time.monotonic() + bound
    while not condition():
        if process is not None and process.poll() is not None:
            raise AssertionError("the run ended (status %d) before %s" % (process.returncode, what))
        if time.monotonic() > deadline:
            raise AssertionError("never saw " + what)
        time.sleep(0.01)


def start_stopped(command, log, call, when, trace=None, also=(), follow=False, bound=WAIT):
    """Starts command under strace, which stops it (SIGSTOP) as its
    when-th call of call returns, and comes back once it stands there:
    strace's process, whose child (stopped_child) is the run. The log shows
    the calls trace names (call alone unless given); also: further strace
    options (another injection)."""
    tracer = subprocess.Popen(["strace", "-qq"] + (["-f"] if follow else []) + ["-o", log, "-e",
                              "trace=" + (trace or call)] + list(also)
                              + ["-e", "inject=%s:signal=SIGSTOP:when=%d" % (call, when)] + command,
                              env=traced_env(), stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        wait_until(lambda: "stopped by SIGSTOP" in read_text(log),
                   "the run stop at %s #%d" % (call, when), tracer, bound)
    except BaseException:
        kill_traced(tracer)
        raise
    return tracer


def changed_while_stopped(command, log, call, when, change, **options):
    """Runs command stopped as start_stopped(command, log, call, when,
    **options) stops it, makes change() while it stands, then lets it go on:
    its status, standard output and standard error."""
    tracer = start_stopped(command, log, call, when, **options)
    try:
        change()
        os.kill(stopped_child(tracer.pid), signal.SIGCONT)
        out, err = tracer.communicate(timeout=WAIT)
    finally:
        kill_traced(tracer)
    return tracer.returncode, out, err


def kill_traced(tracer):
    """Kills a run stopped under strace, and strace: nothing once strace
    has ended (its number may be another process's by then)."""
    if tracer.poll() is None:
        try:
            with open("/proc/%d/task/%d/children" % (tracer.pid, tracer.pid)) as f:
                for pid in f.read().split():
                    os.kill(int(pid), signal.SIGKILL)
        except (FileNotFoundError, ProcessLookupError):
            pass
        tracer.kill()
    tracer.communicate(timeout=WAIT)


def _process_state(pid):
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
            state, parent = _process_state(pid)
            while parent > 1 and parent != ancestor:
                parent = _process_state(parent)[1]
        except (OSError, IndexError):
            continue
        if parent == ancestor and state in ("t", "T"):
            return int(pid)
    raise AssertionError("no stopped process runs " + " ".join(command))


def sanitized(tool):
    """Whether tool carries the sanitizers' runtimes (which need /proc)."""
    with open(tool, "rb") as f:
        return b"__asan_init" in f.read()


def throwaway_root(scratch, tool, files):
    """A throwaway root in scratch/jail holding files (folder: its files,
    as put takes them, folders relative to scratch) and a copy of tool."""
    jail = os.path.join(scratch, "jail")
    for folder, content in dict({"jail/tool": {}, "jail/usr": {}, "jail/proc": {}}, **files).items():
        put(os.path.join(scratch, folder), content)
    for top in ("bin", "lib", "lib32", "lib64", "sbin"):
        if os.path.islink("/" + top):
            os.symlink(os.readlink("/" + top), os.path.join(jail, top))
    shutil.copy2(tool, os.path.join(jail, "tool"))
    return jail


def jailed_command(jail, tool, script, with_proc=True):
    """What runs script (sh, "$1" being the tool) in the throwaway root
    jail, with the host's /usr read-only and, with_proc, a /proc of its own:
    in mounts of its own, which end with it."""
    setup = 'mount --rbind -o ro /usr "$1/usr" && '
    setup += 'mount -t proc proc "$1/proc" && ' if with_proc else ""
    command = setup + 'exec chroot "$1" /bin/sh -c "$3" sh /tool/"$2"'
    return PRIVATE_MOUNTS + ["sh", "-c", command, "sh", jail, os.path.basename(tool), script]


def run_jailed(jail, tool, script, with_proc=True):
    """Runs jailed_command(...) to its end."""
    return subprocess.run(jailed_command(jail, tool, script, with_proc), capture_output=True,
                          timeout=WAIT, env=traced_env())


def new_scratch(prefix):
    root = tempfile.mkdtemp(prefix=prefix)
    os.chmod(root, 0o755)
    return root


def remove_scratch(root, unfix=False):
    """Removes a scratch folder whatever its cases left in it: folders
    closed to their owner and, unfix, files fixed in place (chattr)."""
    if unfix:
        subprocess.run(["chattr", "-R", "-ai", root], capture_output=True)
    for folder, dirs, _ in os.walk(root):
        for name in dirs:
            os.chmod(os.path.join(folder, name), 0o755)
    shutil.rmtree(root)


class Scratch(unittest.TestCase):
    """A test with a scratch folder of its own, self.root; each case of a
    table gets one of its own too, through fresh()."""
    PREFIX = "ensure-pair-"
    UNFIX = False  # whether cases fix files in place, which rmtree cannot remove

    def setUp(self):
        self.root = new_scratch(self.PREFIX)

    def tearDown(self):
        remove_scratch(self.root, self.UNFIX)

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    @contextlib.contextmanager
    def fresh(self, *name, **params):
        """A subTest in a new scratch folder, removed once the case ends."""
        with self.subTest(*name, **params):
            outer, self.root = self.root, new_scratch(self.PREFIX)
            try:
                yield
            finally:
                remove_scratch(self.root, self.UNFIX)
                self.root = outer
