"""Fails unless a Windows executable imports nothing but KERNEL32.dll,
WINMM.dll (the timer resolution) and the Microsoft C runtime, all part of
every Windows installation, so that it runs on a bare one.

usage: check_imported_dlls.py OBJDUMP EXECUTABLE
"""

import re
import subprocess
import sys

ALLOWED = re.compile(r"^(kernel32\.dll|winmm\.dll|msvcrt\.dll|api-ms-win-crt-[a-z0-9-]+\.dll)$",
                     re.IGNORECASE)


def imported_dlls(objdump, executable):
    listing = subprocess.run([objdump, "-p", executable], capture_output=True, text=True,
                             check=True).stdout
    return re.findall(r"^\s*DLL Name:\s*(\S+)\s*$", listing, re.MULTILINE)


def main():
    objdump, executable = sys.argv[1:3]
    names = imported_dlls(objdump, executable)
    print("imported DLLs: %s" % ", ".join(names))
    others = [name for name in names if not ALLOWED.match(name)]
    if others:
        sys.exit("imports beyond KERNEL32, WINMM and the C runtime: %s" % ", ".join(others))
    if not any(name.lower() == "kernel32.dll" for name in names):
        sys.exit("KERNEL32.dll is not imported; is this a Windows executable?")
    print("only KERNEL32, WINMM and the C runtime: ok")


if __name__ == "__main__":
    main()
