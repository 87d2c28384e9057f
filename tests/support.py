"""What the Python test suites share."""
import atexit
import os
import re
import shutil
import subprocess
import tempfile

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


def read_folder(path):
    """Every file in path with its bytes."""
    result = {}
    for name in os.listdir(path):
        with open(os.path.join(path, name), "rb") as f:
            result[name] = f.read()
    return result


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


# What the fault suites (the Linux one under strace, the Windows one
# through its test build's hooks) share: the pair a run installs and how
# one failed or killed run is judged.
FAULT_TEMP = re.compile(r"^korvane\.(csk|db)\.ensure-pair-[0-9a-f]{16}\.tmp$")
FAULT_MESSAGE = re.compile(rb"^(Unable to open .* for writing!|Unable to write .*!|Unable to read .*!)$")
FAULT_DB_PARTS = [(0, os.urandom(30000)), (1 << 20, os.urandom(1000))]  # data between holes
FAULT_DB_SIZE = 2 << 20
FAULT_NEW = {"korvane.csk": os.urandom(70000) + b"\x1a\r\n",
             "korvane.db": FAULT_DB_PARTS[0][1] + b"\0" * ((1 << 20) - 30000) + FAULT_DB_PARTS[1][1]
             + b"\0" * (FAULT_DB_SIZE - (1 << 20) - 1000)}


class FaultOutcome:
    """One run with one call failed (or the run killed there), and a clean
    rerun after it. plan: (call, its count, action, what the call was on)."""

    def __init__(self, plan, code, out, err, injected, before, after, after_rerun, rerun):
        self.plan, self.code, self.out, self.err = plan, code, out, err
        self.injected, self.before, self.after = injected, before, after
        self.after_rerun, self.rerun = after_rerun, rerun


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
    pair = {k: v for k, v in outcome.after.items() if k in new}
    for name, content in pair.items():
        if content not in (new[name], outcome.before.get(name)):
            found.append(name + " is torn")
    # Both files present means both new or both as they were.
    states = {"new" if content == new[name] else "old" for name, content in pair.items()}
    if len(pair) == 2 and states == {"new", "old"} and pair != new:
        found.append("a mixed pair: %s" % sorted((k, v == new[k]) for k, v in pair.items()))
    if outcome.code == 0 and not killed and pair != new and outcome.after != outcome.before:
        found.append("exit 0 with the destination neither the new pair nor as it was")
    leftovers = {k for k in outcome.after if FAULT_TEMP.match(k)} - set(outcome.before)
    if leftovers and not killed and not removal_failed:
        found.append("left temporaries: %s" % sorted(leftovers))
    rerun_pair = {k: v for k, v in outcome.after_rerun.items() if k in new}
    if outcome.rerun.returncode != 0 or rerun_pair != new:
        found.append("a clean rerun did not complete the pair: %r" % outcome.rerun.stderr)
    # What a killed run left goes with the next copying run; only a dead
    # run's temporary whose own removal was made to fail may outlive both.
    if {k for k in outcome.after_rerun if FAULT_TEMP.match(k)} - set(outcome.before):
        found.append("temporaries outlived a clean rerun")
    return found
