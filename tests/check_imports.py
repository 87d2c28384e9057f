#!/usr/bin/env python3
"""Checks that the Windows executable is a self-contained PE32 console program."""
import re
import subprocess
import sys

# Exactly what the program loads at start: the command line is split by
# the program itself, so SHELL32 (CommandLineToArgvW) is not among them.
EXPECTED = {"kernel32.dll", "msvcrt.dll", "advapi32.dll"}

objdump, exe = sys.argv[1], sys.argv[2]
dump = subprocess.run([objdump, "-p", exe], capture_output=True, text=True, check=True).stdout
dlls = {name.lower() for name in re.findall(r"DLL Name: (\S+)", dump)}
problems = []
if "file format pei-i386" not in dump:
    problems.append("not a PE32 (i386) image")
if "(Windows CUI)" not in dump:
    problems.append("not a console program")
if dlls != EXPECTED:
    problems.append("imports %s, not %s" % (", ".join(sorted(dlls)), ", ".join(sorted(EXPECTED))))
print("imports:", ", ".join(sorted(dlls)))
for problem in problems:
    print("FAIL:", problem)
sys.exit(1 if problems else 0)
