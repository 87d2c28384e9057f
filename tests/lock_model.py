#!/usr/bin/env python3
"""The folder lock as an explicit-state model, checked over every
interleaving of three runs and a reader, each run killable after every
step, with power cuts.

A model is a set of runs, each a small program whose steps are the system
calls that read or change the lock's names and locks; every step names the
function of src/lock_posix.cpp that makes it. The checker explores every
state reachable from the start and checks, in each:

- safety: never two live runs between "lock taken" and "lock released";
- no failure: no run ends refused (nothing in these models can refuse but
  the protocol itself);
- progress: from every reachable state in which no live run holds the
  lock, every live run that has not finished can finish by the runs' own
  steps, whatever a reader holds (the reader never has to let go).

`python3 lock_model.py` checks the tool's protocol (`folder_entry`: the
lock is a folder under one name holding its maker's record) and prints the
states explored and the time taken; `--old` checks the lock file kept by
exchanging names, which the tool once used, and prints a counterexample
for each fault it has, so that the checker is seen to find faults.

Kills: a killed run does nothing more; its kernel locks go at once (the
kernel drops them when a process dies); what it made under names stays.
A power cut kills every live run at once; what is on the disk after it is
what some earlier state held, and so is a state the model already reaches
by killing every run at that earlier point, which is why the cut needs no
step of its own beyond killing all. Runs that had not started yet then
start on what the cut left.
"""

import argparse
import collections
import sys
import time

RUNS = 3

# --- The tool's protocol: the lock is a folder entry.
#
# The lock of a folder F is F/.ensure-pair.lock, a folder holding exactly
# one file, its maker's record (boot, pid namespace, pid, start time, view).
# A run makes the whole thing under a private name first and renames it into
# place, which only succeeds where nothing or an empty folder stands under
# the name; so a lock is never seen half made. Its maker holds a write lock
# on the record for as long as it lives. A lock whose maker is dead is
# emptied by removing its record, which names that one maker (the record's
# name holds its token), so a remover can never take a newer lock's record;
# an empty folder under the name is removed by rmdir, which only removes an
# empty folder. Neither step can take a live run's lock.
#
# State: (name, tmps, pcs, alive, klock, seen)
#   name:  None, or (owner, has_record): the folder under the lock's name,
#          made by owner, with or without owner's record in it
#   tmps:  per run, None, "dir" or "rec": its private folder, made, or
#          holding its locked record
#   pcs:   per run, where it is in its program
#   alive: per run
#   klock: per run, whether its write lock on its record is held
#   seen:  per run, the maker whose record it last read, or None

HOLDING = {"held", "release_record"}


def entry_start(runs):
    """The runs on a clean folder, and on what a run of an earlier boot left
    (its lock, whole or emptied, and its private folder): the earlier
    boot's run is one more run, dead from the start."""
    ghost = runs
    pcs = ("idle",) * runs + ("killed",)
    alive = (True,) * runs + (False,)
    clean = (None,) * (runs + 1)
    starts = []
    for name in (None, (ghost, True), (ghost, False)):
        for tmp in (None, "dir", "rec"):
            starts.append((name, put(clean, ghost, tmp), pcs, alive, (False,) * (runs + 1), clean))
    return starts


def put(items, r, value):
    items = list(items)
    items[r] = value
    return tuple(items)


def entry_steps(state, rename_over_empty=True):
    """Every step any run or the reader can take from state, as
    (actor, label, next state)."""
    name, tmps, pcs, alive, klock, seen = state
    for r, pc in enumerate(pcs):
        if not alive[r] or pc in ("done", "refused", "lost"):
            continue
        yield r, "kill", (name, tmps, put(pcs, r, "killed"), put(alive, r, False),
                          put(klock, r, False), seen)

        def go(pc_, name_=name, tmps_=tmps, klock_=klock, seen_=seen, label=pc):
            return r, label, (name_, tmps_, put(pcs, r, pc_), alive, klock_, seen_)

        if pc == "idle":
            # new_lock: mkdirat of the private folder, mode 0700.
            yield go("make_record", tmps_=put(tmps, r, "dir"), label="new_lock: mkdirat")
        elif pc == "make_record":
            # new_lock: the record created in it, write-locked, written.
            if tmps[r] is None:  # a holder's clean-up took it for a dead run's
                yield go("idle", label="new_lock: openat fails, its folder gone")
            else:
                yield go("publish", tmps_=put(tmps, r, "rec"), klock_=put(klock, r, True),
                         label="new_lock: openat record, F_OFD_SETLK, write")
        elif pc == "publish":
            # publish: renameat of the private folder onto the lock's name.
            if tmps[r] is None:
                yield go("idle", klock_=put(klock, r, False),
                         label="publish: renameat fails ENOENT, made again")
            elif name is None or (rename_over_empty and not name[1]):
                yield go("held", name_=(r, True), tmps_=put(tmps, r, None),
                         label="publish: renameat")
            else:
                yield go("inspect", label="publish: renameat fails, in use")
        elif pc == "inspect":
            # read_lock_entry: opens the name and reads the record in it.
            if name is None:
                yield go("publish", label="read_lock_entry: ENOENT")
            elif not name[1]:
                yield go("remove_empty", label="read_lock_entry: an empty folder")
            else:
                yield go("judge", seen_=put(seen, r, name[0]),
                         label="read_lock_entry: record of run %d" % name[0])
        elif pc == "judge":
            # maker_state: the record's maker, alive or not.
            m = seen[r]
            if alive[m]:
                yield go("wait", label="maker_state: run %d alive" % m)
            else:
                yield go("remove_record", label="maker_state: run %d dead" % m)
        elif pc == "wait":
            # wait_for_maker: returns once the maker has let go of its lock
            # (its write lock, or by polling its record and its liveness).
            m = seen[r]
            if not klock[m] or not alive[m] or name != (m, True):
                yield go("publish", label="wait_for_maker: run %d let go" % m)
        elif pc == "remove_record":
            # remove_dead_entry: unlinkat of the dead maker's own record in
            # the folder under the name, whichever folder that is now.
            m = seen[r]
            name_ = (m, False) if name == (m, True) else name
            yield go("remove_empty", name_=name_, label="remove_dead_entry: unlinkat record")
        elif pc == "remove_empty":
            # remove_dead_entry: rmdir of the name, which only an empty
            # folder lets go.
            name_ = None if name is not None and not name[1] else name
            yield go("publish", name_=name_, label="remove_dead_entry: unlinkat AT_REMOVEDIR")
        elif pc == "held":
            # Under the lock: the clean-up of dead runs' private folders
            # (remove_stale_entries), then the release.
            for d, tmp in enumerate(tmps):
                if tmp is not None and not alive[d]:
                    yield go("held", tmps_=put(tmps, d, None),
                             label="remove_stale_entries: run %d's" % d)
            yield go("release_record", label="the pair written")
        elif pc == "release_record":
            # unlock_one: unlinkat of its own record, then of the folder.
            if name != (r, True):
                yield go("lost", label="unlock_one: its lock is gone from the name")
            else:
                yield go("release_folder", name_=(r, False), label="unlock_one: unlinkat record")
        elif pc == "release_folder":
            name_ = None if name is not None and not name[1] else name
            yield go("release_close", name_=name_, label="unlock_one: unlinkat AT_REMOVEDIR")
        elif pc == "release_close":
            yield go("done", klock_=put(klock, r, False), label="unlock_one: close")
    # A reader may open a record and read-lock it, or flock the folder; in
    # this protocol no run ever waits on a lock a reader can take (the
    # wait is a read lock, which read locks never hold up), so the reader's
    # steps change nothing a run looks at, and none is modelled.


def entry_holding(state):
    return [r for r, pc in enumerate(state[2]) if pc in HOLDING and state[3][r]]


# --- The lock file kept by exchanging names.
#
# The lock is a file under the lock's name, made under a temporary name,
# write-locked, and linked into place; a run that finds one waits with a
# read lock, and takes a dead one over by exchanging its own for it, then
# checks that what it moved aside is what it waited on, and else exchanges
# back. Release checks that the name still holds its file, then unlinks
# the name.
#
# State: (name, temps, pcs, alive, wlock, mine, theirs, next_inode, flags)
#   name:   inode under the lock's name, or None
#   temps:  per run, inode under its temporary name, or None
#   wlock:  per run, the inode it holds the write lock of, or None
#   mine, theirs: per run, the inode it made, the inode it waited on
#   flags:  what happened that no state shows: "unlinked another's"


def old_start(runs):
    """The runs on a clean folder, and on the lock file a run of an earlier
    boot left (inode 0, whose maker is gone)."""
    clean = (None,) * runs
    return [(None, clean, ("idle",) * runs, (True,) * runs, clean, clean, clean, 1, frozenset()),
            (0, clean, ("idle",) * runs, (True,) * runs, clean, clean, clean, 1, frozenset())]


def old_canonical(state):
    """The state with its inodes numbered in the order they appear, so that
    runs that retry do not make states without end that differ only in
    the numbers of inodes no longer named or held. An inode that is still
    somewhere keeps its part; the earlier boot's lock file (inode 0) keeps
    its number, since it alone has no maker."""
    name, temps, pcs, alive, wlock, mine, theirs, nxt, flags = state
    numbers = {0: 0}

    def number(i):
        if i is None:
            return None
        if i not in numbers:
            numbers[i] = len(numbers)
        return numbers[i]

    name = number(name)
    temps = tuple(number(i) for i in temps)
    wlock = tuple(number(i) for i in wlock)
    mine = tuple(number(i) for i in mine)
    theirs = tuple(number(i) for i in theirs)
    return (name, temps, pcs, alive, wlock, mine, theirs, len(numbers), flags)


def old_steps(state):
    for actor, label, nxt in old_raw_steps(state):
        yield actor, label, old_canonical(nxt)


def old_raw_steps(state):
    name, temps, pcs, alive, wlock, mine, theirs, nxt, flags = state
    locked = {i for r, i in enumerate(wlock) if i is not None and alive[r]}
    for r, pc in enumerate(pcs):
        if not alive[r] or pc in ("done", "refused"):
            continue
        yield r, "kill", (name, temps, put(pcs, r, "killed"), put(alive, r, False),
                          put(wlock, r, None), mine, theirs, nxt, flags)

        def go(pc_, name_=name, temps_=temps, wlock_=wlock, mine_=mine, theirs_=theirs,
               nxt_=nxt, flags_=flags, label=pc):
            return r, label, (name_, temps_, put(pcs, r, pc_), alive, wlock_, mine_, theirs_,
                              nxt_, flags_)

        if pc in ("idle", "take_new"):
            # new_lock: a fresh file under a temporary name, write-locked.
            yield go("link" if pc == "idle" else "exchange", temps_=put(temps, r, nxt),
                     wlock_=put(wlock, r, nxt), mine_=put(mine, r, nxt), nxt_=nxt + 1,
                     label="new_lock")
        elif pc == "link":
            # lock_one: linkat of the temporary onto the name.
            if name is None:
                yield go("unlink_temp_held", name_=temps[r], label="lock_one: linkat")
            else:
                yield go("unlink_temp_wait", label="lock_one: linkat EEXIST")
        elif pc == "unlink_temp_held":
            yield go("held", temps_=put(temps, r, None), label="lock_one: unlinkat temporary")
        elif pc == "unlink_temp_wait":
            yield go("open_theirs", temps_=put(temps, r, None), wlock_=put(wlock, r, None),
                     label="lock_one: unlinkat temporary, close")
        elif pc == "open_theirs":
            # wait_for_lock: opens what the name holds.
            if name is None:
                yield go("idle", label="wait_for_lock: ENOENT")
            else:
                yield go("read_lock", theirs_=put(theirs, r, name),
                         label="wait_for_lock: openat")
        elif pc == "read_lock":
            # wait_for_lock: F_OFD_SETLKW read lock, until no write lock.
            if theirs[r] not in locked:
                yield go("still_named", label="wait_for_lock: F_OFD_SETLKW")
        elif pc == "still_named":
            if name == theirs[r]:
                yield go("take_new", label="wait_for_lock: still named")
            else:
                yield go("idle", label="wait_for_lock: gone from the name")
        elif pc == "exchange":
            # take_over: RENAME_EXCHANGE of its new file and the name.
            if name is None:
                yield go("idle", temps_=put(temps, r, None), wlock_=put(wlock, r, None),
                         label="take_over: exchange ENOENT")
            else:
                yield go("check_aside", name_=temps[r], temps_=put(temps, r, name),
                         label="take_over: RENAME_EXCHANGE")
        elif pc == "check_aside":
            if temps[r] == theirs[r]:
                yield go("unlink_aside", label="take_over: what went aside is theirs")
            else:
                yield go("exchange_back", label="take_over: another's went aside")
        elif pc == "unlink_aside":
            yield go("held", temps_=put(temps, r, None), label="take_over: unlinkat aside")
        elif pc == "exchange_back":
            if name is None or temps[r] is None:
                yield go("refused", wlock_=put(wlock, r, None),
                         label="take_over: exchange back fails")
            else:
                yield go("unlink_back", name_=temps[r], temps_=put(temps, r, name),
                         label="take_over: RENAME_EXCHANGE back")
        elif pc == "unlink_back":
            yield go("idle", temps_=put(temps, r, None), wlock_=put(wlock, r, None),
                     label="take_over: unlinkat, close")
        elif pc == "held":
            yield go("release_check", label="the pair written")
        elif pc == "release_check":
            # unlock_one: still_named, then unlinkat of the name.
            if name == mine[r]:
                yield go("release_unlink", label="unlock_one: still named")
            else:
                yield go("release_close", label="unlock_one: not named")
        elif pc == "release_unlink":
            flags_ = flags | {"unlinked another's"} if name != mine[r] else flags
            yield go("release_close", name_=None, flags_=flags_, label="unlock_one: unlinkat")
        elif pc == "release_close":
            yield go("done", wlock_=put(wlock, r, None), label="unlock_one: close")


def old_holding(state):
    return [r for r, pc in enumerate(state[2])
            if pc in ("held", "release_check", "release_unlink") and state[3][r]]


# --- The folder's own flock, which FUSE kept per mount: a run on a view
# of the folder and a run on the folder beneath take locks that never meet,
# and a reader may flock the folder too.
#
# State: (flocks, pcs, alive): flocks: per view, the holder or "reader"

VIEW_OF = (0, 1, 0)


def flock_start(runs):
    return [((None, None), ("idle",) * runs, (True,) * runs)]


def flock_steps(state):
    flocks, pcs, alive = state
    for r, pc in enumerate(pcs):
        if not alive[r] or pc == "done":
            continue
        view = VIEW_OF[r]
        yield r, "kill", (put(flocks, view, None) if flocks[view] == r else flocks,
                          put(pcs, r, "killed"), put(alive, r, False))
        if pc == "idle" and flocks[view] is None:
            yield r, "flock_folder: LOCK_EX", (put(flocks, view, r), put(pcs, r, "held"), alive)
        elif pc == "held":
            yield r, "close", (put(flocks, view, None), put(pcs, r, "done"), alive)
    if flocks[0] is None:
        yield "reader", "flock LOCK_SH", (put(flocks, 0, "reader"), pcs, alive)


def flock_holding(state):
    return [r for r, pc in enumerate(state[1]) if pc == "held" and state[2][r]]


# --- The checker.

Model = collections.namedtuple("Model", "name start steps holding pcs_of")

MODELS = {
    "folder entry": Model("folder entry", entry_start, entry_steps, entry_holding,
                          lambda s: s[2]),
    "folder entry, no rename over an empty folder (fusefat)": Model(
        "folder entry, no rename over an empty folder",
        entry_start, lambda s: entry_steps(s, rename_over_empty=False), entry_holding,
        lambda s: s[2]),
    "lock file exchanged": Model("lock file exchanged", old_start, old_steps, old_holding,
                                 lambda s: s[2]),
    "folder flock on FUSE": Model("folder flock on FUSE", flock_start, flock_steps,
                                  flock_holding, lambda s: s[1]),
}


class Result:
    def __init__(self):
        self.states = 0
        self.seconds = 0.0
        self.faults = {}  # what went wrong: the shortest trace to it


def trace_to(parents, state):
    steps = []
    while parents[state] is not None:
        state, actor, label = parents[state]
        steps.append("run %s: %s" % (actor, label) if actor != "reader" else "reader: " + label)
    return list(reversed(steps))


def explore(model, runs=RUNS, kills=True):
    """Every state reachable from the start, breadth first, so that each
    fault's trace is a shortest one; and the edges, for progress."""
    began = time.monotonic()
    starts = model.start(runs)
    parents = {start: None for start in starts}
    edges = {}
    frontier = collections.deque(starts)
    result = Result()
    while frontier:
        state = frontier.popleft()
        out = []
        for actor, label, nxt in model.steps(state):
            if label == "kill" and not kills:
                continue
            out.append((actor, label, nxt))
            if nxt not in parents:
                parents[nxt] = (state, actor, label)
                frontier.append(nxt)
        edges[state] = out
        holders = model.holding(state)
        if len(holders) > 1:
            result.faults.setdefault("two runs hold the lock", trace_to(parents, state))
        pcs = model.pcs_of(state)
        if "refused" in pcs:
            result.faults.setdefault("a run refused", trace_to(parents, state))
        if "lost" in pcs:
            result.faults.setdefault("a holder's lock was taken from under it",
                                     trace_to(parents, state))
        if len(state) > 8 and "unlinked another's" in state[8]:
            result.faults.setdefault("a release removed another run's lock",
                                     trace_to(parents, state))
    stuck = progress_faults(model, edges)
    if stuck is not None:
        result.faults["a run cannot finish"] = trace_to(parents, stuck)
    result.states = len(parents)
    result.seconds = time.monotonic() - began
    return result


def progress_faults(model, edges):
    """A reachable state with no live holder from which some live,
    unfinished run cannot finish by the runs' own steps (no kills, nothing
    from the reader), or None."""
    pcs_of = model.pcs_of
    sample = next(iter(edges))
    runs = len(pcs_of(sample))
    # Backwards over the runs' own steps.
    into = collections.defaultdict(list)
    for state, out in edges.items():
        for actor, label, nxt in out:
            if actor != "reader" and label != "kill":
                into[nxt].append(state)
    for r in range(runs):
        can = {s for s in edges if pcs_of(s)[r] in ("done", "killed")}
        work = list(can)
        while work:
            s = work.pop()
            for p in into[s]:
                if p not in can:
                    can.add(p)
                    work.append(p)
        for s in edges:
            if s not in can and not model.holding(s) and pcs_of(s)[r] not in ("refused", "lost"):
                return s
    return None


def report(model, result, out):
    out.write("%s: %d states, %.2f s\n" % (model.name, result.states, result.seconds))
    for fault, steps in sorted(result.faults.items()):
        out.write("  %s, in %d steps:\n" % (fault, len(steps)))
        for step in steps:
            out.write("    %s\n" % step)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--old", action="store_true",
                        help="check the earlier protocols and show their faults")
    parser.add_argument("--runs", type=int, default=RUNS,
                        help="runs at once (4 takes about a minute for each model)")
    args = parser.parse_args()
    if args.old:
        for key in ("lock file exchanged", "folder flock on FUSE"):
            for kills in (False, True):
                result = explore(MODELS[key], kills=kills)
                sys.stdout.write("%s kills: " % ("with" if kills else "without"))
                report(MODELS[key], result, sys.stdout)
        return 0
    failed = False
    for key in ("folder entry", "folder entry, no rename over an empty folder (fusefat)"):
        result = explore(MODELS[key], runs=args.runs)
        sys.stdout.write("%d runs: " % args.runs)
        report(MODELS[key], result, sys.stdout)
        failed = failed or bool(result.faults)
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
