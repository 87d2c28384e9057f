"""What the Python test suites share."""
import atexit
import fcntl
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import threading

_COPIES = {}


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


def read_folder(path):
    """Every file in path with its bytes."""
    return {name: read_bytes(os.path.join(path, name)) for name in os.listdir(path)}


# CTest's SKIP_RETURN_CODE for the suites that can only run as root.
SKIPPED = 77


def skip_unless_root(suite, why):
    """Ends a suite that cannot run without root, in one line, as a skip
    that CTest reports; as root (as CI runs) it always runs."""
    if os.geteuid() != 0:
        print("%s skipped: %s, which needs root (CI runs it as root)" % (suite, why))
        sys.exit(SKIPPED)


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
