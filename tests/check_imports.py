#!/usr/bin/env python3
"""Checks that the Windows executable is a self-contained PE32 console program."""
import re
import subprocess
import sys

SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "shell32.dll", "advapi32.dll", "user32.dll",
               "ntdll.dll", "bcrypt.dll", "ucrtbase.dll"}

objdump, exe = sys.argv[1], sys.argv[2]
dump = subprocess.run([objdump, "-p", exe], capture_output=True, text=True, check=True).stdout
dlls = {name.lower() for name in re.findall(r"DLL Name: (\S+)", dump)}
problems = []
if "file format pei-i386" not in dump:
    problems.append("not a PE32 (i386) image")
if "(Windows CUI)" not in dump:
    problems.append("not a console program")
foreign = sorted(d for d in dlls if d not in SYSTEM_DLLS and not d.startswith("api-ms-win-"))
if foreign:
    problems.append("imports non-system DLLs: " + ", ".join(foreign))
print("imports:", ", ".join(sorted(dlls)))
for problem in problems:
    print("FAIL:", problem)
sys.exit(1 if problems else 0)
