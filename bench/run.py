#!/usr/bin/env python3
"""Measures ensure-pair against what a user would otherwise run, and prints
ratios (absolute times vary between machines).

Needs Debian's hyperfine, valgrind and time packages (and, run as root,
btrfs-progs for the clone-capable file system); builds the release preset
first. Usage: python3 bench/run.py [--tool PATH] [--runs N]
[--only flushes|across|lock] [--baseline PATH]
"""
import argparse
import json
import os
import platform
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
PAIR = ("korvane.csk", "korvane.db")


def hyperfine(commands, runs, prepare=None, shell=True, ignore_status=False):
    """Median wall seconds of each command, for the short runs."""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        args = ["hyperfine", "--style", "none", "--runs", str(runs), "--export-json", out.name]
        args += ["--warmup", "3"] if prepare is None else ["--prepare", prepare]
        args += [] if shell else ["-N"]
        args += ["--ignore-failure"] if ignore_status else []
        subprocess.run(args + commands, check=True, stdout=subprocess.DEVNULL)
        results = json.load(open(out.name))["results"]
    return [r["median"] for r in results]


def medians_in_turn(commands, runs, prepare):
    """Median wall and CPU seconds (user + system, with children) of each
    command, run in turn with prepare untimed before each, so that the
    machine's drifts fall on all alike."""
    walls = [[] for _ in commands]
    spent = [[] for _ in commands]
    for _ in range(runs):
        for i, command in enumerate(commands):
            subprocess.run(prepare, shell=True, check=True)
            started = time.monotonic()
            # A command given as a list runs without a shell in between.
            child = subprocess.Popen(command, shell=isinstance(command, str))
            _, _, usage = os.wait4(child.pid, 0)
            walls[i].append(time.monotonic() - started)
            spent[i].append(usage.ru_utime + usage.ru_stime)
    median = lambda values: sorted(values)[len(values) // 2]
    return [median(w) for w in walls], [median(c) for c in spent]


def instructions(command):
    done = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + command,
                          capture_output=True, text=True)
    return int(re.search(r"Collected : (\d+)", done.stderr).group(1))


# C library functions for bind_now_floor's programs to import: their names
# only matter as symbols to look up.
LIBC_NAMES = ("close read write lseek fsync fstat openat unlinkat renameat fchmod fchown fcntl flock "
              "ftruncate fallocate sendfile readlinkat faccessat geteuid getegid getxattr fgetxattr "
              "listxattr flistxattr fsetxattr fremovexattr statx ioctl copy_file_range sync_file_range "
              "getrandom fdopendir readdir closedir memcmp memmove memset strlen strcmp strncmp malloc "
              "free realloc abort signal access open fstatat renameat2 name_to_handle_at "
              "open_by_handle_at memchr sprintf fputs fputc fwrite gettext pthread_once "
              "pthread_mutex_lock pthread_mutex_unlock").split()


def bind_now_floor(work, counts):
    """Instructions of a C program that only imports count functions, linked
    as the tool is (PIE, -z relro -z now): what binding at start costs
    before a program does anything at all."""
    found = []
    for count in counts:
        source, program = os.path.join(work, "floor%d.c" % count), os.path.join(work, "floor%d" % count)
        names = LIBC_NAMES[:count]
        with open(source, "w") as out:
            out.write("".join("extern void %s(void);\n" % n for n in names))
            out.write("void *volatile sink[%d];\nint main(int argc, char **argv) {\n" % (count + 1))
            out.write("  if (argc > 99) {\n%s  }\n  return 0;\n}\n"
                      % "".join("    sink[%d] = (void *)%s;\n" % (i, n) for i, n in enumerate(names)))
        subprocess.run(["cc", "-O2", "-w", "-fPIE", "-pie", "-Wl,-z,relro,-z,now", source, "-o", program],
                       check=True)
        found.append(instructions([program]))
    return found


def peak_kib(command):
    done = subprocess.run(["/usr/bin/time", "-f", "%M"] + command, capture_output=True, text=True)
    return int(done.stderr.strip().splitlines()[-1])


def dirty_kib():
    """Dirty plus Writeback memory, in KiB, as the kernel counts it now."""
    with open("/proc/meminfo") as f:
        fields = dict(line.split(":", 1) for line in f)
    return sum(int(fields[k].split()[0]) for k in ("Dirty", "Writeback"))


def peak_dirty_kib(command, prepare):
    """The highest Dirty + Writeback seen while command runs."""
    subprocess.run(prepare, shell=True, check=True)
    peak, done = [dirty_kib()], threading.Event()

    def poll():
        while not done.is_set():
            peak[0] = max(peak[0], dirty_kib())
            time.sleep(0.005)

    watcher = threading.Thread(target=poll)
    watcher.start()
    subprocess.run(command, shell=True, check=True)
    done.set()
    watcher.join()
    return peak[0]


def allocated_kib(path):
    return os.stat(path).st_blocks // 2


def make_pair(folder, size_mib):
    os.makedirs(folder, exist_ok=True)
    for name in PAIR:
        with open(os.path.join(folder, name), "wb") as out:
            for _ in range(size_mib):
                out.write(os.urandom(1024 * 1024))


def sparse_copies(work, tool):
    """A 1 GiB source with 8 KiB of data: what its copy allocates."""
    sparse = os.path.join(work, "sparse")
    os.makedirs(sparse)
    for name in PAIR:
        with open(os.path.join(sparse, name), "wb") as out:
            out.write(b"x" * 4096)
            out.seek(512 << 20)
            out.write(b"y" * 4096)
            out.truncate(1 << 30)
    for folder in ("sparse-tool", "sparse-cp"):
        os.makedirs(os.path.join(work, folder))
    subprocess.run([tool, os.path.join(work, "sparse-tool"), sparse], check=True)
    subprocess.run(["cp"] + [os.path.join(sparse, n) for n in PAIR] + [os.path.join(work, "sparse-cp")],
                   check=True)
    got = allocated_kib(os.path.join(work, "sparse-tool", PAIR[1]))
    cp = allocated_kib(os.path.join(work, "sparse-cp", PAIR[1]))
    print("a 1 GiB sparse source with 8 KiB of data, allocated by its copy:")
    print(f"  tool {got} KiB, cp {cp} KiB, source {allocated_kib(os.path.join(sparse, PAIR[1]))} KiB")


def measure_clones(work, tool, runs):
    """On btrfs, which shares extents, a 2 x 1 GiB copy against a tiny one."""
    if os.geteuid() != 0 or not shutil.which("mkfs.btrfs"):
        print("clone-capable file system: skipped (needs root and btrfs-progs)")
        return
    image, mount = os.path.join(work, "btrfs.img"), os.path.join(work, "btrfs")
    os.makedirs(mount)
    with open(image, "wb") as out:
        out.truncate(6 << 30)
    subprocess.run(["mkfs.btrfs", "-q", image], check=True)
    loop = subprocess.run(["losetup", "--find", "--show", image], check=True, capture_output=True,
                          text=True).stdout.strip()
    try:
        subprocess.run(["mount", loop, mount], check=True)
        try:
            make_pair(os.path.join(mount, "big"), 1024)
            os.makedirs(os.path.join(mount, "tiny"))
            for name in PAIR:
                with open(os.path.join(mount, "tiny", name), "wb") as out:
                    out.write(os.urandom(1024))
            dest = os.path.join(mount, "dest")
            fresh = f"rm -rf {dest} && mkdir {dest} && sync -f {mount}"
            big, tiny = hyperfine([f"{tool} {dest} {mount}/big", f"{tool} {dest} {mount}/tiny"], runs,
                                  prepare=fresh)
            print("on btrfs, which shares extents: a 2 x 1024 MiB copy against a 2 x 1 KiB one:")
            print(f"  {big / tiny:.2f}x  ({big * 1e3:.1f} ms, {tiny * 1e3:.1f} ms)")
        finally:
            subprocess.run(["umount", mount], check=True)
    finally:
        subprocess.run(["losetup", "-d", loop], check=True)


def flushes(loop):
    """Flush requests the block device has completed so far."""
    with open("/sys/block/%s/stat" % os.path.basename(loop)) as f:
        fields = f.read().split()
    return int(fields[15]) if len(fields) >= 17 else None


def settled_flushes(loop):
    """The flush count once the journal's own work after a sync is done:
    unchanged for half a second."""
    last, since = flushes(loop), time.monotonic()
    while time.monotonic() - since < 0.5:
        time.sleep(0.05)
        now = flushes(loop)
        if now != last:
            last, since = now, time.monotonic()
    return last


def small_pair_flushes(work, tool, runs, baseline=None):
    """A 2 x 4 KiB pair into an empty folder on ext4, xfs and btrfs images:
    device flushes and wall time, against cp + sync (and another build of
    the tool, where given, measured in the same turns)."""
    if os.geteuid() != 0:
        print("small pair on ext4, xfs, btrfs: skipped (needs root)")
        return
    print("a 2 x 4 KiB pair into an empty folder: device flushes, and wall time against cp + sync:")
    for name, loop, mount in mounted_images(work, "flush-", 512 << 20):
        src, dest = os.path.join(mount, "src"), os.path.join(mount, "dest")
        os.makedirs(src)
        for file in PAIR:
            with open(os.path.join(src, file), "wb") as out:
                out.write(os.urandom(4096))
        files = " ".join(os.path.join(src, n) for n in PAIR)
        synced = " ".join(os.path.join(dest, n) for n in PAIR) + " " + dest
        commands = [f"{tool} {dest} {src}", f"cp {files} {dest}/ && sync {synced}"]
        commands += [f"{baseline} {dest} {src}"] if baseline else []
        fresh = f"rm -rf {dest} && mkdir {dest} && sync -f {mount}"
        counted = []
        for command in commands:
            deltas = []
            for _ in range(5):
                subprocess.run(fresh, shell=True, check=True)
                before = settled_flushes(loop)
                subprocess.run(command, shell=True, check=True)
                deltas.append(flushes(loop) - before)
            counted.append(sorted(deltas)[2])
        walls, _ = medians_in_turn(commands, runs, fresh)
        if baseline:  # started directly, so that no shell's start-up dilutes the ratio
            direct, _ = medians_in_turn([[tool, dest, src], [baseline, dest, src]], runs, fresh)
        tool_wall, cp_wall = walls[:2]
        print(f"  {name}: tool {counted[0]} flushes, cp + sync {counted[1]};"
              f" wall {tool_wall / cp_wall:.2f}x (tool {tool_wall * 1e3:.2f} ms,"
              f" cp + sync {cp_wall * 1e3:.2f} ms)")
        if baseline:
            print(f"  {name}: the baseline build {counted[2]} flushes; started directly, the"
                  f" tool's wall is {direct[0] / direct[1]:.2f}x its ({direct[0] * 1e3:.2f} ms,"
                  f" {direct[1] * 1e3:.2f} ms)")


def make_fragmented(src):
    """A pair whose 1 GiB .db holds 10,000 data regions of 4 KiB."""
    os.makedirs(src)
    with open(os.path.join(src, PAIR[0]), "wb") as out:
        out.write(os.urandom(4096))
    with open(os.path.join(src, PAIR[1]), "wb") as out:
        step = (1 << 30) // 10000 // 4096 * 4096
        for i in range(10000):
            out.seek(i * step)
            out.write(os.urandom(4096))
        out.truncate(1 << 30)


def fragmented_sparse(work, tool, runs):
    """A 1 GiB .db holding 10,000 small data regions, against cp + sync."""
    src, dest = os.path.join(work, "fragmented"), os.path.join(work, "fragmented-dest")
    make_fragmented(src)
    files = " ".join(os.path.join(src, n) for n in PAIR)
    synced = " ".join(os.path.join(dest, n) for n in PAIR) + " " + dest
    commands = [f"{tool} {dest} {src}", f"cp {files} {dest}/ && sync {synced}"]
    fresh = f"rm -rf {dest} && mkdir {dest} && sync -f {work}"
    (tool_wall, cp_wall), _ = medians_in_turn(commands, runs, fresh)
    print("a 1 GiB sparse .db with 10,000 data regions of 4 KiB, against cp + sync:")
    print(f"  wall {tool_wall / cp_wall:.2f}x (tool {tool_wall:.3f} s, cp + sync {cp_wall:.3f} s)")
    shutil.rmtree(src)


def attach_loop(image):
    """A loop device on image, found and set up under the lock that the
    test suites' own loop devices are taken under."""
    return subprocess.run(["flock", "/dev/loop-control", "losetup", "--find", "--show", image],
                          check=True, capture_output=True, text=True).stdout.strip()


FILE_SYSTEMS = {"ext4": ["mkfs.ext4", "-q", "-F"], "xfs": ["mkfs.xfs", "-q", "-f"],
                "btrfs": ["mkfs.btrfs", "-q", "-f"]}


def mounted_images(work, prefix, size):
    """Each of ext4, xfs and btrfs that this machine can make, on a fresh
    image of size bytes in work, mounted: (name, loop device, mount point).
    Each is unmounted, detached and its image removed before the next."""
    for name, mkfs in FILE_SYSTEMS.items():
        if not shutil.which(mkfs[0]):
            print(f"  {name}: skipped (no {mkfs[0]})")
            continue
        image, mount = os.path.join(work, "%s%s.img" % (prefix, name)), os.path.join(work, prefix + name)
        os.makedirs(mount)
        with open(image, "wb") as out:
            out.truncate(size)
        subprocess.run(mkfs + [image], check=True, stdout=subprocess.DEVNULL)
        loop = attach_loop(image)
        try:
            subprocess.run(["mount", loop, mount], check=True)
            try:
                yield name, loop, mount
            finally:
                subprocess.run(["umount", mount], check=True)
        finally:
            subprocess.run(["losetup", "-d", loop], check=True)
            os.unlink(image)


def onto_other_file_systems(work, tool, runs, baseline=None):
    """A 2 x 1 GiB pair and the fragmented sparse pair copied from the work
    folder's own file system onto ext4, xfs and btrfs images, where no
    kernel copy or clone crosses: wall and CPU time against cp + sync, and
    against another build of the tool where given, in the same turns."""
    if os.geteuid() != 0:
        print("onto other file systems: skipped (needs root)")
        return
    dense, fragmented = os.path.join(work, "cross-dense"), os.path.join(work, "cross-fragmented")
    make_pair(dense, 1024)
    make_fragmented(fragmented)
    print("copies from the work folder's file system onto another's, against cp + sync"
          + (" and the baseline build:" if baseline else ":"))
    for name, _, mount in mounted_images(work, "cross-", 8 << 30):
        dest = os.path.join(mount, "dest")
        fresh = f"rm -rf {dest} && mkdir {dest} && sync -f {mount}"
        synced = " ".join(os.path.join(dest, n) for n in PAIR) + " " + dest
        for what, src in (("2 x 1 GiB", dense), ("sparse, 10,000 regions", fragmented)):
            files = " ".join(os.path.join(src, n) for n in PAIR)
            commands = [f"{tool} {dest} {src}", f"cp {files} {dest}/ && sync {synced}"]
            commands += [f"{baseline} {dest} {src}"] if baseline else []
            walls, cpus = medians_in_turn(commands, runs, fresh)
            line = (f"  {name}, {what}: wall {walls[0] / walls[1]:.2f}x, cpu {cpus[0] / cpus[1]:.2f}x"
                    f" (tool {walls[0]:.3f} s, cp + sync {walls[1]:.3f} s")
            if baseline:
                line += (f"; baseline {walls[2] / walls[1]:.2f}x, cpu {cpus[2] / cpus[1]:.2f}x,"
                         f" {walls[2]:.3f} s")
            print(line + ")")
    shutil.rmtree(dense)
    shutil.rmtree(fragmented)


def stopped_holder(tool, dest, src, log):
    """A run stopped (SIGSTOP by strace) as its lock's rename returns: it
    holds the lock. The strace process and the run."""
    tracer = subprocess.Popen(["strace", "-qq", "-o", log, "-e", "trace=renameat2",
                               "-e", "inject=renameat2:signal=SIGSTOP:when=1", tool, dest, src],
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    while "stopped by SIGSTOP" not in (open(log).read() if os.path.exists(log) else ""):
        if tracer.poll() is not None:
            raise RuntimeError("the holder ended before it held the lock")
        time.sleep(0.001)
    with open("/proc/%d/task/%d/children" % (tracer.pid, tracer.pid)) as f:
        return tracer, int(f.read().split()[0])


def runs_at_once_with_the_holder_killed(work, tool, trials, waiters=8):
    """Trials of waiters runs (half from each of two candidates) waiting on a
    lock whose holder is then killed: how many ended with a mixed pair, and
    how many runs failed; both must be 0."""
    import signal
    sources = [os.path.join(work, "lock-a"), os.path.join(work, "lock-b")]
    for i, src in enumerate(sources):
        os.makedirs(src, exist_ok=True)
        for name in PAIR:
            with open(os.path.join(src, name), "wb") as f:
                f.write(("%s of %d\n" % (name, i)).encode() * 100)
    wanted = [tuple(open(os.path.join(src, n), "rb").read() for n in PAIR) for src in sources]
    mixed = failed = 0
    for trial in range(trials):
        dest = os.path.join(work, "lock-dest")
        shutil.rmtree(dest, ignore_errors=True)
        os.makedirs(dest)
        log = os.path.join(work, "lock-log")
        if os.path.exists(log):
            os.unlink(log)
        tracer, holder = stopped_holder(tool, dest, sources[0], log)
        runs = [subprocess.Popen([tool, dest, sources[i % 2]], stderr=subprocess.DEVNULL)
                for i in range(waiters)]
        time.sleep(0.02)  # most of them waiting by now; the result needs none to be
        os.kill(holder, signal.SIGKILL)
        tracer.wait()
        codes = [r.wait() for r in runs]
        failed += sum(1 for code in codes if code != 0)
        try:
            got = tuple(open(os.path.join(dest, n), "rb").read() for n in PAIR)
        except FileNotFoundError:
            got = None  # no pair at all, which no run may leave reporting success
            print("  trial %d: no pair: %s, runs %s" % (trial, sorted(os.listdir(dest)), codes))
        mixed += got not in wanted
    print(f"{waiters} runs at once, their lock's holder killed, {trials} trials:")
    print(f"  mixed pairs {mixed}, failed runs {failed}")


def lock_attempts_of_a_herd(work, tool, runs=16):
    """How many locks runs started at once into one destination make (each
    private lock folder one attempt), counted by strace."""
    src = os.path.join(work, "lock-a")
    dest = os.path.join(work, "herd-dest")
    shutil.rmtree(dest, ignore_errors=True)
    os.makedirs(dest)
    logs = [os.path.join(work, "herd-%d" % i) for i in range(runs)]
    started = [subprocess.Popen(["strace", "-qq", "-o", log, "-e", "trace=mkdirat", tool, dest, src],
                                stderr=subprocess.DEVNULL) for log in logs]
    for run in started:
        run.wait()
    attempts = sum(open(log).read().count(".ensure-pair.lock.ensure-pair-") for log in logs)
    print(f"{runs} runs at once into one destination: {attempts} lock attempts")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", default=os.path.join(SOURCE, "build/release/ensure-pair"))
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--baseline", help="another build of the tool, to measure the small pair "
                        "beside (in the same turns, which the machine's drifts fall on alike)")
    parser.add_argument("--only", choices=("flushes", "across", "lock"), help="measure only the "
                        "small pair and the fragmented sparse source (flushes), only the copies onto "
                        "other file systems (across), or only runs at once (lock)")
    options = parser.parse_args()
    if options.tool.endswith("build/release/ensure-pair"):
        subprocess.run(["cmake", "--preset", "release"], cwd=SOURCE, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "--preset", "release"], cwd=SOURCE, check=True,
                       stdout=subprocess.DEVNULL)
    tool = options.tool
    work = tempfile.mkdtemp(prefix="ensure-pair-bench-", dir=os.environ.get("BENCH_DIR"))
    try:
        src, dest, full = (os.path.join(work, n) for n in ("src", "dest", "full"))
        make_pair(full, 1)
        print("machine: %s, %d cores, %s" % (platform.processor() or platform.machine(),
                                             os.cpu_count(), platform.platform()))
        print()
        if options.only == "across":
            onto_other_file_systems(work, tool, options.runs, options.baseline)
            return 0
        if options.only == "lock":
            runs_at_once_with_the_holder_killed(work, tool, options.runs * 30)
            lock_attempts_of_a_herd(work, tool)
            return 0
        small_pair_flushes(work, tool, options.runs * 3, options.baseline)
        fragmented_sparse(work, tool, options.runs)
        if options.only:
            return 0

        synced = " ".join(os.path.join(dest, n) for n in PAIR) + " " + dest
        # Untimed before every run: an empty destination, nothing left dirty.
        fresh = f"rm -rf {dest} && mkdir {dest} && sync -f {work}"
        for size_mib, runs in ((256, 2 * options.runs), (1024, options.runs)):
            shutil.rmtree(src, ignore_errors=True)
            make_pair(src, size_mib)
            files = " ".join(os.path.join(src, n) for n in PAIR)
            copying = [f"{tool} {dest} {src}", f"cp {files} {dest}/ && sync {synced}"]
            (copy_wall, cp_wall), (copy_cpu, cp_cpu) = medians_in_turn(copying, runs, fresh)
            print(f"copy of a 2 x {size_mib} MiB pair into an empty folder, against cp + sync:")
            print(f"  wall {copy_wall / cp_wall:.2f}x, cpu {copy_cpu / cp_cpu:.2f}x"
                  f"  (tool {copy_wall:.3f} s, cp + sync {cp_wall:.3f} s)")
        tool_dirty, cp_dirty = (peak_dirty_kib(c, fresh) for c in copying)
        print("peak dirty memory (Dirty + Writeback) while copying 2 x 1024 MiB:")
        print(f"  tool {tool_dirty / 1024:.0f} MiB, cp + sync {cp_dirty / 1024:.0f} MiB")
        sparse_copies(work, tool)
        measure_clones(work, tool, options.runs)
        onto_other_file_systems(work, tool, options.runs, options.baseline)
        src = os.path.join(work, "src")

        noop, cpn, true = hyperfine([f"{tool} {full} {src}",
                                     f"cp -n {os.path.join(src, PAIR[0])} {os.path.join(src, PAIR[1])} {full}/",
                                     "/bin/true"], max(options.runs, 200), shell=False)
        print("a run that finds the pair already in place:")
        print(f"  wall {noop / true:.2f}x /bin/true, {noop / cpn:.2f}x cp -n")
        tool_ins = instructions([tool, full, src])
        true_ins = instructions(["/bin/true"])
        cpn_ins = instructions(["cp", "-n", os.path.join(src, PAIR[0]), os.path.join(src, PAIR[1]), full + "/"])
        print(f"  instructions {tool_ins / true_ins:.2f}x /bin/true, {tool_ins / cpn_ins:.2f}x cp -n"
              f"  ({tool_ins}, {true_ins}, {cpn_ins})")
        floor_counts = (0, 40, 60)
        floors = bind_now_floor(work, floor_counts)
        print("a C program that does nothing but import N functions (and the C runtime's own five),"
              " bound at start (-z now):")
        print("  " + ", ".join(f"{n}: {ins / true_ins:.2f}x /bin/true" for n, ins in zip(floor_counts, floors)))

        counts = (50, 500, 5000)
        for i in range(counts[-1] - 1):
            os.makedirs(os.path.join(work, "c", str(i)))
        make_pair(os.path.join(work, "c", "last"), 0)
        commands = []
        for count in counts:
            names = [os.path.join("c", str(i)) for i in range(count - 1)] + [os.path.join("c", "last")]
            with open(os.path.join(work, "args%d" % count), "w") as out:
                out.write("\0".join(names))
            # The destination does not exist, so every run searches; its
            # failing write at the end costs the same for every list.
            commands.append(f"cd {work} && xargs -0 -a args{count} {tool} never-made")
        times = hyperfine(commands, options.runs * 3, ignore_status=True)
        slopes = [(times[i + 1] - times[i]) / (counts[i + 1] - counts[i]) * 1e6 for i in range(2)]
        print("a search of 50, 500 and 5000 candidates, the pair in the last:")
        print(f"  {times[0] * 1e3:.1f} ms, {times[1] * 1e3:.1f} ms, {times[2] * 1e3:.1f} ms;"
              f" each further candidate costs {slopes[0]:.1f} us from 50 to 500"
              f" and {slopes[1]:.1f} us from 500 to 5000 (linear when these agree)")

        shutil.rmtree(dest, ignore_errors=True)
        os.makedirs(dest)
        tool_kib = peak_kib([tool, dest, src])
        shutil.rmtree(dest)
        os.makedirs(dest)
        cp_kib = peak_kib(["cp", os.path.join(src, PAIR[0]), os.path.join(src, PAIR[1]), dest + "/"])
        print("peak memory of the copy:")
        print(f"  {tool_kib / cp_kib:.2f}x cp  ({tool_kib} KiB, cp {cp_kib} KiB)")
    finally:
        shutil.rmtree(work)


if __name__ == "__main__":
    sys.exit(main())
