"""What the Python test suites share."""
import atexit
import concurrent.futures
import fcntl
import os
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
    """Every file in path with its bytes; symbolic links left out unless
    links (then followed)."""
    return {name: read_bytes(os.path.join(path, name)) for name in os.listdir(path)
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


def hold_tool_lock(folder):
    """Holds folder's lock as a run of a user who may write the folder
    does: its lock file made and write-locked. Returns a function that lets
    go, as such a run does when it ends. The lock is this process's own:
    closing any descriptor on the file lets go of it."""
    path = os.path.join(folder, LOCK_NAME)
    fd = os.open(path, os.O_RDWR | os.O_CREAT | os.O_EXCL, 0o644)
    fcntl.lockf(fd, fcntl.LOCK_EX)

    def release():
        os.unlink(path)
        os.close(fd)
    return release


def lock_waiters(path):
    """How many processes wait now for a lock on the file at path; 0 while
    there is no such file."""
    try:
        info = os.stat(path)
    except FileNotFoundError:
        return 0
    # As /proc/locks names a file: device in hex, then inode. Other runs'
    # locks on other file systems may share the inode number.
    name = " %02x:%02x:%d " % (os.major(info.st_dev), os.minor(info.st_dev), info.st_ino)
    with open("/proc/locks") as f:
        return sum(1 for line in f if "->" in line and name in line)


_ATTACHING = threading.Lock()  # this process's threads, one at a time


def find_and_set_up_loop(image):
    """losetup --find --show, one at a time among this machine's runs of the
    suites: losetup's find and set-up are two steps that nothing locks, so
    the suites lock them as losetup's manual advises, on the device every
    run shares."""
    with _ATTACHING, open("/dev/loop-control", "rb") as control:
        fcntl.flock(control, fcntl.LOCK_EX)
        return subprocess.run(["losetup", "--find", "--show", image], capture_output=True,
                              text=True)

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


def sh(*command, check=True, **options):
    """Runs command, its output as text; with check, a failure raises."""
    done = subprocess.run(command, capture_output=True, text=True, **options)
    if check and done.returncode != 0:
        raise RuntimeError("%s failed (%d): %s%s" % (" ".join(command), done.returncode,
                                                      done.stdout, done.stderr))
    return done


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
    sh("losetup", "-d", loop, check=False)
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
        sh("losetup", "-d", loop, check=False)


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
