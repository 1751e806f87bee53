"""Fails unless each Windows executable imports nothing but KERNEL32.dll,
WINMM.dll (the timer resolution), SETUPAPI.dll and ADVAPI32.dll (the port
finder's device list and registry) and the Microsoft C runtime, all part
of every Windows installation, so that it runs on a bare one.

usage: check_imported_dlls.py OBJDUMP EXECUTABLE...
"""

import re
import subprocess
import sys

ALLOWED = re.compile(r"^(kernel32\.dll|winmm\.dll|setupapi\.dll|advapi32\.dll|msvcrt\.dll|api-ms-win-crt-[a-z0-9-]+\.dll)$",
                     re.IGNORECASE)


def imported_dlls(objdump, executable):
    listing = subprocess.run([objdump, "-p", executable], capture_output=True, text=True,
                             check=True).stdout
    return re.findall(r"^\s*DLL Name:\s*(\S+)\s*$", listing, re.MULTILINE)


def main():
    objdump, executables = sys.argv[1], sys.argv[2:]
    for executable in executables:
        names = imported_dlls(objdump, executable)
        print("%s imports: %s" % (executable, ", ".join(names)))
        others = [name for name in names if not ALLOWED.match(name)]
        if others:
            sys.exit("%s imports beyond Windows' own DLLs: %s" % (executable, ", ".join(others)))
        if not any(name.lower() == "kernel32.dll" for name in names):
            sys.exit("%s does not import KERNEL32.dll; is it a Windows executable?" % executable)
    print("only Windows' own DLLs and the C runtime: ok")


if __name__ == "__main__":
    main()
