#!/usr/bin/env python3
"""Measures ensure-pair against what a user would otherwise run, and prints
ratios (absolute times vary between machines).

Needs Debian's hyperfine, valgrind and time packages; builds the release
preset first. Usage: python3 bench/run.py [--tool PATH] [--runs N] [--size-mib N]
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

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(HERE)
PAIR = ("korvane.csk", "korvane.db")


def hyperfine(commands, runs, prepare=None, shell=True, ignore_status=False):
    """Median wall seconds of each command. (CPU time comes from cpu_medians:
    hyperfine keeps none per run.)"""
    with tempfile.NamedTemporaryFile(suffix=".json") as out:
        args = ["hyperfine", "--style", "none", "--runs", str(runs), "--export-json", out.name]
        args += ["--warmup", "3"] if prepare is None else ["--prepare", prepare]
        args += [] if shell else ["-N"]
        args += ["--ignore-failure"] if ignore_status else []
        subprocess.run(args + commands, check=True, stdout=subprocess.DEVNULL)
        results = json.load(open(out.name))["results"]
    return [r["median"] for r in results]


def cpu_medians(commands, runs, prepare):
    """Median CPU seconds (user + system, with children) of each command,
    run in turn so that machine load falls on all alike."""
    spent = [[] for _ in commands]
    for _ in range(runs):
        for i, command in enumerate(commands):
            subprocess.run(prepare, shell=True, check=True)
            child = subprocess.Popen(command, shell=True)
            _, _, usage = os.wait4(child.pid, 0)
            child.returncode = 0
            spent[i].append(usage.ru_utime + usage.ru_stime)
    return [sorted(times)[len(times) // 2] for times in spent]


def instructions(command):
    done = subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=/dev/null"] + command,
                          capture_output=True, text=True)
    return int(re.search(r"Collected : (\d+)", done.stderr).group(1))


def peak_kib(command):
    done = subprocess.run(["/usr/bin/time", "-f", "%M"] + command, capture_output=True, text=True)
    return int(done.stderr.strip().splitlines()[-1])


def make_pair(folder, size_mib):
    os.makedirs(folder, exist_ok=True)
    for name in PAIR:
        with open(os.path.join(folder, name), "wb") as out:
            for _ in range(size_mib):
                out.write(os.urandom(1024 * 1024))


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", default=os.path.join(SOURCE, "build/release/ensure-pair"))
    parser.add_argument("--runs", type=int, default=10)
    parser.add_argument("--size-mib", type=int, default=256)
    options = parser.parse_args()
    if options.tool.endswith("build/release/ensure-pair"):
        subprocess.run(["cmake", "--preset", "release"], cwd=SOURCE, check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", "--preset", "release"], cwd=SOURCE, check=True,
                       stdout=subprocess.DEVNULL)
    tool = options.tool
    work = tempfile.mkdtemp(prefix="ensure-pair-bench-", dir=os.environ.get("BENCH_DIR"))
    try:
        src, dest, full = (os.path.join(work, n) for n in ("src", "dest", "full"))
        make_pair(src, options.size_mib)
        make_pair(full, 1)
        files = " ".join(os.path.join(src, n) for n in PAIR)
        synced = " ".join(os.path.join(dest, n) for n in PAIR) + " " + dest
        print("machine: %s, %d cores, %s" % (platform.processor() or platform.machine(),
                                             os.cpu_count(), platform.platform()))
        print()

        copying = [f"{tool} {dest} {src}", f"cp {files} {dest}/ && sync {synced}"]
        fresh = f"rm -rf {dest} && mkdir {dest} && sync"
        copy_wall, cp_wall = hyperfine(copying, options.runs, prepare=fresh)
        copy_cpu, cp_cpu = cpu_medians(copying, options.runs, fresh)
        print(f"copy of a 2 x {options.size_mib} MiB pair into an empty folder, against cp + sync:")
        print(f"  wall {copy_wall / cp_wall:.2f}x, cpu {copy_cpu / cp_cpu:.2f}x"
              f"  (tool {copy_wall:.3f} s, cp + sync {cp_wall:.3f} s)")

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
