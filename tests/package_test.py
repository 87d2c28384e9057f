#!/usr/bin/env python3
"""Builds the package from this build tree, checks that the same sources
unpacked from a source archive give it byte for byte, unpacks it into a
scratch root as an installation would, and runs the installed tool on the
example layout."""
import argparse
import glob
import gzip
import io
import os
import re
import shutil
import struct
import subprocess
import sys
import tarfile
import tempfile
import zipfile

import support

parser = argparse.ArgumentParser()
parser.add_argument("--build-dir", required=True)
parser.add_argument("--source-dir", required=True)
parser.add_argument("--launcher", default="")
parser.add_argument("--probe", default="")  # Windows: reads the version and the manifest
options = parser.parse_args()
if options.launcher:
    support.own_wine_prefix()

failures = []
passes = []


def check(condition, what):
    print(("ok   " if condition else "FAIL ") + what)
    (passes if condition else failures).append(what)


def step(command, env=None):
    """Runs a helper step; when it fails, the test fails with its output."""
    done = subprocess.run(command, capture_output=True, text=True, env=env)
    if done.returncode != 0:
        sys.exit("%s failed (%d):\n%s%s" % (" ".join(command), done.returncode, done.stdout,
                                            done.stderr))
    return done.stdout


def cache_value(build_dir, name):
    with open(os.path.join(build_dir, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith(name + ":"):
                return line.split("=", 1)[1].strip()
    return ""


def configured_epoch(build_dir):
    """The time stamp this build tree was configured to give its packages."""
    with open(os.path.join(build_dir, "cpack-config.cmake")) as f:
        return re.search(r'SOURCE_DATE_EPOCH\} "(\d+)"', f.read()).group(1)


def source_archive(into, epoch):
    """The source tree as a release tarball holds it: no git, no build
    trees, every file dated the commit's time as git archive dates it."""
    source = os.path.realpath(options.source_dir)
    build = os.path.realpath(options.build_dir)

    def left_out(folder, names):
        return [n for n in names if n in (".git", "__pycache__")
                or (os.path.realpath(folder) == source and n == "build")
                or os.path.realpath(os.path.join(folder, n)) == build]

    shutil.copytree(source, into, symlinks=True, ignore=left_out)
    for folder, folders, files in os.walk(into, topdown=False):
        for name in files + folders:
            os.utime(os.path.join(folder, name), (epoch, epoch), follow_symlinks=False)
    os.utime(into, (epoch, epoch))


def build_from_archive(source, into):
    """The same sources, unpacked from a source archive into source and
    built afresh with nothing to say the time but the files: its package."""
    shutil.rmtree(source, ignore_errors=True)
    source_archive(source, int(configured_epoch(options.build_dir)))
    tree = os.path.join(into, "tree")
    env = {k: v for k, v in os.environ.items() if k != "SOURCE_DATE_EPOCH"}
    settings = ["-DBUILD_TESTING=OFF"]
    for name in ("CMAKE_BUILD_TYPE", "CMAKE_TOOLCHAIN_FILE", "ENSURE_PAIR_SANITIZE"):
        value = cache_value(options.build_dir, name)
        if name == "CMAKE_TOOLCHAIN_FILE" and value:
            value = os.path.join(source, os.path.relpath(value, options.source_dir))
        if value:
            settings.append("-D%s=%s" % (name, value))
    step(["cmake", "-S", source, "-B", tree, "-G", "Ninja"] + settings, env)
    step(["cmake", "--build", tree], env)
    step(["cpack", "--config", os.path.join(tree, "CPackConfig.cmake"), "-B", into], env)
    return sorted(glob.glob(os.path.join(into, "*.deb")) + glob.glob(os.path.join(into, "*.zip")))


# The DllCharacteristics bits a Windows security review looks for.
DYNAMIC_BASE, NX_COMPAT, TERMINAL_SERVER_AWARE = 0x0040, 0x0100, 0x8000


def pe_header(exe):
    """The PE32 optional header's fields of exe that a review looks at,
    and its section names."""
    with open(exe, "rb") as f:
        image = f.read()
    pe = struct.unpack_from("<I", image, 0x3C)[0]
    sections, optional_size = struct.unpack_from("<H12xH", image, pe + 6)
    optional = pe + 24
    magic = struct.unpack_from("<H", image, optional)[0]
    fields = dict(zip(("os", "os_minor", "image", "image_minor", "subsystem_major",
                       "subsystem_minor"), struct.unpack_from("<6H", image, optional + 40)))
    fields["magic"] = magic
    fields["dll_characteristics"] = struct.unpack_from("<H", image, optional + 70)[0]
    directories = optional + 96
    # Entry 10 of the data directories: the load configuration.
    fields["load_config"] = struct.unpack_from("<II", image, directories + 10 * 8)
    table = optional + optional_size
    fields["sections"] = [image[table + 40 * i:table + 40 * i + 8].rstrip(b"\0").decode()
                          for i in range(sections)]
    return fields


def check_pe(exe, unstripped):
    """Checks the flags a reviewer expects of the Windows program; the
    stack protector shows only in the unstripped build's symbols."""
    pe = pe_header(exe)
    check(pe["magic"] == 0x10B, "a PE32 image")
    flags = pe["dll_characteristics"]
    for name, bit in (("DYNAMIC_BASE (ASLR)", DYNAMIC_BASE), ("NX_COMPAT (DEP)", NX_COMPAT),
                      ("TERMINAL_SERVER_AWARE", TERMINAL_SERVER_AWARE)):
        check(flags & bit == bit, "PE flag %s: characteristics %#06x" % (name, flags))
    check((pe["subsystem_major"], pe["subsystem_minor"]) == (6, 1),
          "subsystem version 6.1 (Windows 7): %d.%d" % (pe["subsystem_major"], pe["subsystem_minor"]))
    check((pe["os"], pe["os_minor"]) == (6, 1), "system version 6.1: %d.%d" % (pe["os"], pe["os_minor"]))
    check(".reloc" in pe["sections"], "relocations, so that ASLR can move it: %s" % pe["sections"])
    # GCC emits no SafeSEH table, so the image carries no load-config
    # directory that could hold one (CMakeLists.txt says why).
    check(pe["load_config"] == (0, 0), "no load-config directory: %r" % (pe["load_config"],))
    objdump = shutil.which("i686-w64-mingw32-objdump")
    symbols = subprocess.run([objdump, "-t", unstripped], capture_output=True, text=True,
                             check=True).stdout if objdump else ""
    check(re.search(r" ___stack_chk_fail$", symbols, re.M) is not None,
          "the stack protector is linked in (%s)" % os.path.basename(unstripped))


def same_bytes(one, other):
    if not (len(one) == len(other) == 1):
        return False
    with open(one[0], "rb") as a, open(other[0], "rb") as b:
        return a.read() == b.read()


work = tempfile.mkdtemp(prefix="ensure-pair-package-")
try:
    config = os.path.join(options.build_dir, "CPackConfig.cmake")
    step(["cpack", "--config", config, "-B", work])
    first = sorted(glob.glob(os.path.join(work, "*.deb")) + glob.glob(os.path.join(work, "*.zip")))
    source = os.path.join(work, "ensure-pair-1.0.0")
    one = build_from_archive(source, os.path.join(work, "archive"))
    other = build_from_archive(source, os.path.join(work, "archive-again"))
    check(same_bytes(one, other), "two builds of one source archive give byte-identical packages")
    # The sanitizers' reports name each source file by its full path, which
    # the prefix maps do not reach: only a build that names none is the
    # same from a tree elsewhere.
    if cache_value(options.build_dir, "ENSURE_PAIR_SANITIZE") != "ON":
        check(same_bytes(first, one), "a build from a source archive gives this tree's package")
    if one and one[0].endswith(".deb"):
        dates = {member.mtime for member in tarfile.open(fileobj=io.BytesIO(
            subprocess.run(["dpkg-deb", "--fsys-tarfile", one[0]], capture_output=True,
                           check=True).stdout))}
        check(dates == {int(configured_epoch(options.build_dir))},
              "the source archive's package is dated as its files: %s" % sorted(dates))
    root = os.path.join(work, "root")
    debs = glob.glob(os.path.join(work, "*.deb"))
    zips = glob.glob(os.path.join(work, "*.zip"))
    if debs:
        check(len(debs) == 1, "one Debian package: %s" % [os.path.basename(d) for d in debs])
        step(["dpkg", "-x", debs[0], root])
        info = step(["dpkg-deb", "-f", debs[0], "Package", "Depends"])
        check("Package: ensure-pair" in info and "libc6" in info, "control fields: " + info.strip())
        tool = [os.path.join(root, "usr/bin/ensure-pair")]
        doc = os.path.join(root, "usr/share/doc/ensure-pair")
        check(sorted(os.listdir(doc)) == ["changelog.gz", "copyright"], "changelog and copyright")
        with open(os.path.join(doc, "copyright")) as f:
            check("License: Expat" in f.read(), "the copyright file gives the license")
        lint = subprocess.run(["lintian", "--allow-root", "--pedantic", "--display-info", debs[0]],
                              capture_output=True, text=True)
        check(lint.returncode == 0 and not lint.stdout.strip(), "lintian finds nothing: " + lint.stdout)
        page = os.path.join(work, "ensure-pair.1")
        with gzip.open(os.path.join(root, "usr/share/man/man1/ensure-pair.1.gz")) as packed, \
                open(page, "wb") as out:
            out.write(packed.read())
        lint = subprocess.run(["groff", "-man", "-ww", "-z", page], capture_output=True, text=True)
        check(lint.returncode == 0 and not lint.stderr, "groff finds nothing to warn of " + lint.stderr)
        lint = subprocess.run(["mandoc", "-T", "lint", "-W", "warning", page], capture_output=True,
                              text=True)
        check(lint.returncode == 0 and not lint.stdout, "mandoc finds nothing to warn of " + lint.stdout)
    else:
        check(len(zips) == 1, "one zip: %s" % [os.path.basename(z) for z in zips])
        with zipfile.ZipFile(zips[0]) as archive:
            names = sorted(n for n in archive.namelist() if not n.endswith("/"))
            check(names == ["ensure-pair-1.0.0-win32/" + n for n in
                            ("LICENSE.txt", "README.txt", "ensure-pair.exe")], "zip holds %s" % names)
            for name in names:
                if name.endswith(".txt"):
                    text = archive.read(name)
                    check(text.count(b"\n") == text.count(b"\r\n") > 0, name + " has CRLF line ends")
            archive.extractall(root)
        found = glob.glob(os.path.join(root, "**", "ensure-pair.exe"), recursive=True)
        tool = options.launcher.split() + found[:1]
        check_pe(found[0], os.path.join(options.build_dir, "ensure-pair.exe"))
        shown = step(options.launcher.split() + [options.probe, "resources",
                                                 support.windows_path(found[0])])
        for line in ("FileVersion=1.0.0", "ProductVersion=1.0.0", "OriginalFilename=ensure-pair.exe",
                     "FileDescription=Keeps a folder holding the korvane file pair"):
            check(line in shown, "version information: " + line)
        for part in ('requestedExecutionLevel level="asInvoker"', "<longPathAware",
                     "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}"):
            check(part in shown, "manifest: " + part)
    layout = os.path.join(work, "layout")
    shutil.copytree(os.path.join(options.source_dir, "examples/layout"), layout)
    folder = support.windows_path if zips else (lambda p: p)
    done = subprocess.run(tool + [folder(os.path.join(layout, f)) for f in ("dest", "first", "second")],
                          capture_output=True)
    check((done.returncode, done.stdout, done.stderr) == (0, b"", b""),
          "the installed tool runs: %r" % ((done.returncode, done.stdout, done.stderr),))
    for name in ("korvane.csk", "korvane.db"):
        with open(os.path.join(layout, "dest", name), "rb") as got, \
                open(os.path.join(layout, "second", name), "rb") as want:
            check(got.read() == want.read(), "dest/%s copied from second" % name)
finally:
    shutil.rmtree(work)
print("%d passed, %d failed" % (len(passes), len(failures)))
sys.exit(1 if failures else 0)
