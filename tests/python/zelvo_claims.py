"""The native utility's claims on ports: lock files in the UUCP convention.
A run whose terminal went away (a test's vanish or replug) keeps its claim
on the terminal's name until it ends, and the system hands that name to the
next terminal that any test makes; the tests that make terminals set such a
one aside and take another.

Standard library only.
"""

import os

# Where the native utility keeps its lock files: the first that is writable.
LOCK_DIRECTORIES = ("/run/lock", "/var/lock")
# How many terminals a test may set aside for a name that another run
# claims.
CLAIMED_TERMINAL_TRIES = 20


def lock_file_of(device):
    """The native utility's lock file for a device (a link's target's), or
    None where no lock directory is writable."""
    for directory in LOCK_DIRECTORIES:
        if os.access(directory, os.W_OK | os.X_OK):
            return os.path.join(directory, "LCK.." + os.path.basename(os.path.realpath(device)))
    return None


def claimed_by_a_live_process(device):
    """Whether a lock file claims the device for a process that still runs."""
    path = lock_file_of(device)
    try:
        with open(path, "rb") as lock:
            holder = int(lock.read())
        os.kill(holder, 0)
    except (TypeError, OSError, ValueError):
        return False
    return True
