#!/usr/bin/env python3
"""The Windows folder lock as an explicit-state model, checked over every
interleaving of three runs and a reader, each run killable after every
step, and one power cut.

The lock (src/lock_windows.cpp) is the file .ensure-pair.lock in the folder
the files land in, held open sharing nothing; each step below is one system
call and names the function of lock_windows.cpp that makes it. The system
is modelled as Windows keeps it (MS-FSA): a name leads to one file; a file
has its open handles, whether its rules let the runs open it, and whether
its deletion is pending; a handle either takes part in sharing (it asks to
read, write or delete: "x", sharing nothing) or only reads attributes
("a"), which anyone who may list the folder may open, whatever the file's
rules, and which no sharing mode keeps out. A pending deletion keeps the
name, refusing every open, until the file's last handle closes. A power cut
drops every handle and pending deletion and leaves the names as last made
durable (the file system's log, flushed at any moment, in order).

The reader may open attribute handles on any name and close them, and
nothing else: it may not add files, the lock file's rules grant it
nothing, and an open that asks for more is refused without a trace.

Checked in every reachable state:
  safety    never two live runs between "lock taken" and "lock released";
  progress  from every state in which no live run holds the lock, every
            live run can finish by its own steps and the other runs',
            the reader keeping every handle it holds (so nothing it does
            keeps a run waiting), without a power cut, kill or fault;
  no fault  without injected faults, no run ever refuses: nothing the
            reader does makes a run fail.
The same checks run on the protocols the chosen one replaces: the named
mutex it had (its steps name the functions it was made by: a failed wait
went on unlocked; any user could hold it) and a lock file deleted on
close, each of which fails one of them, with the trace printed.

Left out: a run that finds the pair in place takes the lock file only as
it would to copy (remove_dead_lock, through the same take_lock_file and
let_go), and removes set-aside names without the lock, which never
touches the lock's own name. lone_run_calls gives the calls one run alone
makes, which the Windows fault suite holds a traced run to.
"""
import collections
import sys
import time

RUNS = 3
READER = "R"
LOCK = "L"  # .ensure-pair.lock


def aside(run, era):
    """The fresh name run sets its lock file aside under (a random one in
    the code; one per run and power-cut era here)."""
    return "A%d%d" % (run, era)


def moved(run, era):
    """The fresh name run moves an unopenable leftover to."""
    return "M%d%d" % (run, era)


# --- The file system: state is (entries, durable), entries a frozenset of
# (name, pending, ours, handles): ours says the file's rules grant the runs;
# handles a frozenset of (who, kind). durable: the (name, ours) pairs a power
# cut leaves.

def entry(entries, name):
    for e in entries:
        if e[0] == name:
            return e
    return None


def replace(entries, old, new):
    s = set(entries)
    if old is not None:
        s.discard(old)
    if new is not None:
        s.add(new)
    return frozenset(s)


def close(entries, name, who, kind):
    """Closes who's handle of kind on name's file: a file whose deletion is
    pending goes with its last handle; a handle opened to delete on close
    makes its file's deletion pending."""
    e = entry(entries, name)
    handles = e[3] - {(who, kind)}
    pending = e[1] or kind == "xd"
    if pending and not handles:
        return replace(entries, e, None)
    return replace(entries, e, (e[0], pending, e[2], handles))


def close_all(entries, who):
    for e in sorted(entries):
        for h in sorted(e[3], key=repr):
            if h[0] == who:
                entries = close(entries, e[0], who, h[1])
    return entries


def holds_x(e):
    return any(kind in ("x", "xd") for _, kind in e[3])


def delete_name(entries, name):
    """A removal as the runs' rules allow: the name goes now where no
    handle is open, else its deletion is pending."""
    e = entry(entries, name)
    if e[3]:
        return replace(entries, e, (e[0], True, e[2], e[3]))
    return replace(entries, e, None)


# --- The protocols. Each run's state is (pc, era, count). A step function
# returns a list of (label, new run state, new entries, new shared).

CRITICAL = {"held", "writing"}


class LockFile:
    """The chosen protocol."""
    name = "lock file set aside before it is deleted"
    delete_on_close = False

    def initial_entries(self, leftover):
        if leftover == "stale":
            return frozenset({(LOCK, False, False, frozenset())})
        if leftover == "cut":
            return frozenset({(LOCK, False, True, frozenset())})
        return frozenset()

    def steps(self, r, run, entries, config):
        pc, era, count = run
        out = []
        kind = "xd" if self.delete_on_close else "x"
        if pc == "start":
            # take_lock_file: CreateFileW(L, DELETE, no sharing, OPEN_ALWAYS,
            # the rules of those who may add files)
            e = entry(entries, LOCK)
            if e is None:
                out.append(("take_lock_file: made", ("held", era, count),
                            replace(entries, None, (LOCK, False, True, frozenset({(r, kind)})))))
            elif e[1] or not e[2]:
                out.append(("take_lock_file: refused access", ("unopenable", era, count), entries))
            elif holds_x(e):
                out.append(("take_lock_file: sharing violation", ("waiting", era, count), entries))
            else:
                out.append(("take_lock_file: opened", ("held", era, count),
                            replace(entries, e, (LOCK, False, True, e[3] | {(r, kind)}))))
            if config.faults:
                out.append(("take_lock_file: failed", ("refused", era, count), entries))
        elif pc == "waiting":
            # wait_for_lock: Sleep, then take_lock_file again
            out.append(("wait_for_lock", ("start", era, count), entries))
        elif pc == "unopenable":
            # set_aside_unopenable: MoveFileExW(L, fresh name), which those
            # who may delete the folder's files can make
            e = entry(entries, LOCK)
            if count >= 2 or not config.delete_child:
                out.append(("set_aside_unopenable: refused", ("refused", era, count), entries))
            elif e is None:
                out.append(("set_aside_unopenable: gone", ("start", era, count + 1), entries))
            elif e[1]:
                out.append(("set_aside_unopenable: pending", ("refused", era, count), entries))
            elif holds_x(e):
                out.append(("set_aside_unopenable: sharing violation", ("waiting", era, count), entries))
            elif entry(entries, moved(r, era)) is None:
                out.append(("set_aside_unopenable: moved", ("start", era, count + 1),
                            replace(entries, e, (moved(r, era), e[1], e[2], e[3]))))
            else:
                out.append(("set_aside_unopenable: name taken", ("refused", era, count), entries))
        elif pc == "held":
            # remove_lock_leftovers: remove_if_own on every set-aside name of
            # the lock file (a live run's, held sharing nothing, refuses)
            cleaned = entries
            for e in sorted(entries):
                if e[0] != LOCK and not e[1] and not holds_x(e):
                    cleaned = delete_name(cleaned, e[0])
            out.append(("remove_lock_leftovers", ("writing", era, count), cleaned))
        elif pc == "writing":
            # release (unlock_folders -> let_go): the lock file renamed
            # through its own handle to a fresh name; the lock is released
            # once it no longer has the lock's name.
            e = entry(entries, LOCK)
            if self.delete_on_close:
                out.append(("let_go: CloseHandle", ("done", era, count), close(entries, LOCK, r, kind)))
            elif entry(entries, aside(r, era)) is None:
                out.append(("let_go: renamed aside", ("aside", era, count),
                            replace(entries, e, (aside(r, era), e[1], e[2], e[3]))))
                if config.faults:
                    out.append(("let_go: rename failed", ("close_lock", era, count), entries))
            else:
                out.append(("let_go: name taken", ("close_lock", era, count), entries))
        elif pc == "close_lock":
            # let_go: CloseHandle on the lock file left under its name,
            # unheld, for the next run to open
            out.append(("let_go: CloseHandle", ("done", era, count), close(entries, LOCK, r, kind)))
        elif pc == "aside":
            out.append(("let_go: CloseHandle", ("delete", era, count),
                        close(entries, aside(r, era), r, kind)))
        elif pc == "delete":
            # let_go: remove_if_own on the set-aside name, which opens it,
            # checks it is a plain file of the tool's name and removes it
            # through that handle
            name = aside(r, era)
            e = entry(entries, name)
            if e is None or e[1]:
                out.append(("let_go: remove_if_own, gone", ("done", era, count), entries))
            else:
                out.append(("let_go: remove_if_own", ("done", era, count), delete_name(entries, name)))
        return out


class DeleteOnClose(LockFile):
    """A lock file opened FILE_FLAG_DELETE_ON_CLOSE, let go by closing it."""
    name = "lock file deleted on close"
    delete_on_close = True


class Mutex:
    """The named mutex, as it was: any local user may open and wait on it;
    a failed wait, or no mutex at all, went on unlocked. entries model the
    mutex's handles: (name, owner, abandoned, handles)."""
    name = "named mutex"

    def initial_entries(self, leftover):
        return frozenset()

    def steps(self, r, run, entries, config):
        pc, era, count = run
        out = []
        m = entry(entries, "M")
        if pc == "start":
            # folder_mutex: CreateMutexExW(Global\..., any local user)
            new = ("M", None, False, frozenset({r})) if m is None else ("M", m[1], m[2], m[3] | {r})
            out.append(("folder_mutex: made", ("wait", era, count), replace(entries, m, new)))
            if config.faults:
                # Global\ and Local\ both refused: no mutex at all
                out.append(("folder_mutex: none", ("unlocked", era, count), entries))
        elif pc == "wait":
            # lock_folders: WaitForSingleObject(INFINITE)
            if m[1] is None:
                out.append(("lock_folders: wait", ("held", era, count),
                            replace(entries, m, ("M", r, False, m[3]))))
            if config.faults:
                out.append(("lock_folders: wait failed", ("unlocked", era, count), entries))
        elif pc == "unlocked":
            out.append(("lock_folders: went on unlocked", ("held", era, count), entries))
        elif pc == "held":
            if m is None or r not in m[3]:
                out.append(("unlock_folders", ("done", era, count), entries))
            else:
                owner = None if m[1] == r else m[1]
                handles = m[3] - {r}
                out.append(("unlock_folders: ReleaseMutex, CloseHandle", ("done", era, count),
                            replace(entries, m, ("M", owner, False, handles) if handles else None)))
        return out

    def kill(self, r, entries):
        m = entry(entries, "M")
        if m is None or r not in m[3]:
            return entries
        handles = m[3] - {r}
        owner = None if m[1] == r else m[1]  # abandoned: the next wait takes it
        return replace(entries, m, ("M", owner, False, handles) if handles else None)

    def reader_steps(self, entries):
        m = entry(entries, "M")
        out = []
        if m is None:
            out.append(("reader: CreateMutexExW", replace(entries, None, ("M", None, False, frozenset({READER})))))
        elif READER not in m[3]:
            out.append(("reader: OpenMutex", replace(entries, m, ("M", m[1], m[2], m[3] | {READER}))))
        elif m[1] is None:
            out.append(("reader: WaitForSingleObject", replace(entries, m, ("M", READER, False, m[3]))))
        return out

    def cut(self, entries, durable):
        return frozenset()

    def durable(self, entries):
        return frozenset()


def file_kill(r, entries):
    return close_all(entries, r)


def file_reader_steps(entries):
    out = []
    held = sum(1 for e in entries for h in e[3] if h[0] == READER)
    for e in sorted(entries):
        if (READER, "a") in e[3]:
            out.append(("reader: CloseHandle " + e[0], close(entries, e[0], READER, "a")))
        elif not e[1] and held < 2:
            out.append(("reader: CreateFileW(FILE_READ_ATTRIBUTES) " + e[0],
                        replace(entries, e, (e[0], e[1], e[2], e[3] | {(READER, "a")}))))
    return out


def file_cut(entries, durable):
    return frozenset((name, False, ours, frozenset()) for name, ours in durable)


def file_durable(entries):
    return frozenset((e[0], e[2]) for e in entries)


for cls in (LockFile,):
    cls.kill = staticmethod(file_kill)
    cls.reader_steps = staticmethod(file_reader_steps)
    cls.cut = staticmethod(file_cut)
    cls.durable = staticmethod(file_durable)

TERMINAL = {"done", "refused", "dead"}

# The system call each of the chosen protocol's steps makes, as the fault
# build logs it, so that a traced run can be held to the model.
# take_lock_file opens the name as itself (OPEN_EXISTING, never through a
# link), makes it only where that finds nothing (CREATE_NEW), and checks
# that what it opened is a plain file under that very name.
CHECKED = ["GetFileType", "GetFileInformationByHandle", "GetFinalPathNameByHandleW"]
CALLS = [("take_lock_file: made", ["CreateFileW", "CreateFileW"] + CHECKED),
         ("take_lock_file: opened", ["CreateFileW"] + CHECKED),
         ("take_lock_file", "CreateFileW"), ("wait_for_lock", None),
         ("set_aside_unopenable", "MoveFileExW"), ("remove_lock_leftovers", "FindFirstFileW"),
         ("let_go: renamed aside", "SetFileInformationByHandle"), ("let_go: CloseHandle", "CloseHandle"),
         ("let_go: remove_if_own", ["CreateFileW", "GetFileType", "GetFileInformationByHandle",
                                    "GetFinalPathNameByHandleW", "SetFileInformationByHandle",
                                    "CloseHandle"])]


def lone_run_calls(leftover="none"):
    """The calls on the lock's names that one run alone makes, by the
    model, where leftover ("none", or "cut": a lock file a kill or a power
    cut left) is what it finds."""
    protocol = LockFile()
    config = Config(False, True, leftover, False)
    entries, run, calls = protocol.initial_entries(leftover), ("start", 0, 0), []
    while run[0] not in TERMINAL:
        label, run, entries = protocol.steps(0, run, entries, config)[0]
        for step, call in CALLS:
            if label.startswith(step):
                calls += (call if isinstance(call, list) else [call]) if call else []
                break
    return calls


class Config:
    def __init__(self, faults, delete_child, leftover, power_cut, reader=True):
        self.faults, self.delete_child, self.reader = faults, delete_child, reader
        self.leftover, self.power_cut = leftover, power_cut

    def __str__(self):
        return "faults=%s delete_child=%s leftover=%s power_cut=%s" % (
            self.faults, self.delete_child, self.leftover, self.power_cut)


def successors(protocol, state, config):
    """Every step from state: (label, next state, quiet), quiet for the
    runs' own steps, which are neither kills, power cuts, the reader's nor
    faults."""
    runs, entries, durable, cut = state
    out = []
    for r, run in enumerate(runs):
        if run[0] in TERMINAL:
            continue
        for label, new_run, new_entries in protocol.steps(r, run, entries, config):
            new_runs = runs[:r] + (new_run,) + runs[r + 1:]
            out.append(("run %d %s" % (r, label), (new_runs, new_entries, durable, cut),
                        "failed" not in label and "none" not in label))
        new_runs = runs[:r] + (("dead",) + run[1:],) + runs[r + 1:]
        out.append(("run %d killed" % r, (new_runs, protocol.kill(r, entries), durable, cut), False))
    for label, new_entries in protocol.reader_steps(entries) if config.reader else ():
        out.append((label, (runs, new_entries, durable, cut), False))
    now = protocol.durable(entries) if config.power_cut else durable
    if now != durable:
        out.append(("log flushed", (runs, entries, now, cut), False))
    if config.power_cut and not cut:
        # Every run dies with the machine; a new one starts after it.
        fresh = (("start", 1, 0),) + tuple(("dead", 1, 0) for _ in runs[1:])
        out.append(("power cut", (fresh, protocol.cut(entries, durable), durable, True), False))
    return out


def holders(state):
    return [r for r, run in enumerate(state[0]) if run[0] in CRITICAL]


def trace(parents, ids, state):
    steps = []
    while parents[ids[state]] is not None:
        state, label = parents[ids[state]]
        steps.append(label)
    return list(reversed(steps))


def check(protocol, config):
    """Explores every reachable state; returns (states, the first broken
    property with its trace, or None)."""
    entries = protocol.initial_entries(config.leftover)
    durable = protocol.durable(entries) if config.power_cut else frozenset()
    start = (tuple(("start", 0, 0) for _ in range(RUNS)), entries, durable, False)
    ids, states, parents = {start: 0}, [start], [None]
    back = [[]]  # the states each state is reached from by a quiet step
    queue = collections.deque([start])
    while queue:
        state = queue.popleft()
        here = ids[state]
        if len(holders(state)) > 1:
            return len(states), ("safety: runs %s hold the lock at once" % holders(state),
                                 trace(parents, ids, state))
        for r, run in enumerate(state[0]):
            if run[0] == "refused" and not config.faults and config.delete_child:
                return len(states), ("no fault: run %d refused" % r, trace(parents, ids, state))
        for label, nxt, quiet in successors(protocol, state, config):
            if nxt not in ids:
                ids[nxt] = len(states)
                states.append(nxt)
                parents.append((state, label))
                back.append([])
                queue.append(nxt)
            if quiet:
                back[ids[nxt]].append(here)
    # progress: the states from which each run finishes by quiet steps,
    # found backwards from those in which it has finished.
    for r in range(RUNS):
        finished = [s[0][r][0] in TERMINAL for s in states]
        frontier = [i for i, f in enumerate(finished) if f]
        while frontier:
            i = frontier.pop()
            for j in back[i]:
                if not finished[j]:
                    finished[j] = True
                    frontier.append(j)
        for i, state in enumerate(states):
            if not finished[i] and not holders(state):
                return len(states), ("progress: run %d can never finish" % r,
                                     trace(parents, ids, state))
    return len(states), None


# Faults (any call failing otherwise) only ever end a run, refused: tried
# where the lock is taken from nothing and from a power cut's leftover.
CONFIGS = [Config(False, True, leftover, cut)
           for leftover, cut in (("none", True), ("cut", False), ("stale", False))]
CONFIGS += [Config(True, True, leftover, cut) for leftover, cut in (("none", True), ("cut", False))]
# A writer who may add files but not delete others' cannot move an
# unopenable leftover aside: it refuses, and never waits for ever.
CONFIGS.append(Config(False, False, "stale", False))


def main():
    failed = False
    started = time.monotonic()
    total = 0
    for config in CONFIGS:
        states, broken = check(LockFile(), config)
        total += states
        print("%s, %s: %d states, %s" % (LockFile.name, config, states, "passes" if broken is None
                                          else broken[0]))
        if broken is not None:
            failed = True
            print("  " + "\n  ".join(broken[1]))
    # The protocols replaced: each must break the property it is there for.
    for protocol, config, expected in (
            (Mutex(), Config(True, True, "none", False, reader=False), ("safety",)),
            (Mutex(), Config(False, True, "none", False), ("progress",)),
            (DeleteOnClose(), Config(False, True, "none", False), ("progress", "no fault"))):
        states, broken = check(protocol, config)
        total += states
        print("%s, %s: %d states, %s" % (protocol.name, config, states,
                                         "passes" if broken is None else broken[0]))
        if broken is None or not broken[0].startswith(expected):
            failed = True
            print("  expected to break %s" % " or ".join(expected))
        else:
            print("  " + "\n  ".join(broken[1]))
    print("%d states in %.1f s" % (total, time.monotonic() - started))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
