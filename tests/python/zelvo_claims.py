"""The native utility's claims on ports: an flock on a file of its own in
/tmp, named by the device's numbers, and lock files in the UUCP convention
(LCK..NAME, LK.MMM.mmm.nnn), read in both lock directories and written in
the first that is writable. A run whose terminal went away (a test's vanish
or replug) keeps its claim on the terminal until it ends, and the system
hands that name and those numbers to the next terminal that any test makes;
the tests that make terminals set such a one aside and take another.

Standard library only.
"""

import json
import os
import socket
import stat
import subprocess

import expected_messages

# Where lock files are read; the utility writes its own in the first that
# is writable.
LOCK_DIRECTORIES = ("/run/lock", "/var/lock")
# The utility's own lock: this prefix and the device's lock name, in /tmp.
OWN_LOCK_DIRECTORY = "/tmp"
OWN_LOCK_PREFIX = "zelvo-transfer-port-"
# How many terminals a test may set aside for a name that another run
# claims.
CLAIMED_TERMINAL_TRIES = 20


def writable_lock_directory():
    """The first lock directory that this user may write, or None."""
    for directory in LOCK_DIRECTORIES:
        if os.path.isdir(directory) and os.access(directory, os.W_OK | os.X_OK):
            return directory
    return None


def name_lock(device):
    """LCK.. and the device's last name (a link's target's)."""
    return "LCK.." + os.path.basename(os.path.realpath(device))


def device_lock(device):
    """LK. and the device's numbers: the file system's major number, the
    device's major and minor."""
    status = os.stat(device)
    return "LK.%03d.%03d.%03d" % (os.major(status.st_dev), os.major(status.st_rdev),
                                  os.minor(status.st_rdev))


def lock_file_of(device):
    """The native utility's lock file by name for a device, or None where no
    lock directory is writable."""
    directory = writable_lock_directory()
    return os.path.join(directory, name_lock(device)) if directory else None


def device_lock_file_of(device):
    """The same for the lock by the device's numbers."""
    directory = writable_lock_directory()
    return os.path.join(directory, device_lock(device)) if directory else None


def own_lock_file_of(device):
    """The file of the utility's own lock for a device."""
    return os.path.join(OWN_LOCK_DIRECTORY, OWN_LOCK_PREFIX + device_lock(device))


def flock_holder(path):
    """The process that holds an flock on the file, from /proc/locks, or 0."""
    try:
        status = os.stat(path, follow_symlinks=False)
        with open("/proc/locks") as locks:
            lines = locks.read().splitlines()
    except OSError:
        return 0
    wanted = "%02x:%02x:%d" % (os.major(status.st_dev), os.minor(status.st_dev), status.st_ino)
    for line in lines:
        fields = line.split()
        if len(fields) >= 6 and fields[1] == "FLOCK" and fields[5] == wanted:
            return int(fields[4])
    return 0


def own_lock_holder(device):
    """The process that holds the utility's own lock on the device, or 0."""
    try:
        return flock_holder(own_lock_file_of(device))
    except OSError:
        return 0


def lock_file_holder(path):
    """The process id that a lock file names, or 0."""
    try:
        # Neither a link followed nor a FIFO waited on, as the utility does.
        descriptor = os.open(path, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except OSError:
        return 0
    try:
        if not stat.S_ISREG(os.fstat(descriptor).st_mode):
            return 0
        return int(os.read(descriptor, 16))
    except (OSError, ValueError):
        return 0
    finally:
        os.close(descriptor)


def claimed_by_a_live_process(device):
    """Whether the utility's own lock or a lock file by name claims the
    device for a process that still runs."""
    if own_lock_holder(device):
        return True
    path = lock_file_of(device)
    holder = lock_file_holder(path) if path else 0
    if not holder:
        return False
    try:
        os.kill(holder, 0)
    except PermissionError:
        return True
    except OSError:
        return False
    return True


def claim_note(device):
    """The line that a verbose run prints after it opened the device, when
    it claimed it otherwise than by lock files."""
    if writable_lock_directory():
        return b""
    own = own_lock_file_of(device)
    try:
        descriptor = os.open(own, os.O_RDONLY | os.O_NOFOLLOW | os.O_NONBLOCK)
    except FileNotFoundError:
        usable = True
    except OSError:
        usable = False
    else:
        usable = os.path.isfile(own) and not os.path.islink(own)
        os.close(descriptor)
    if usable and os.stat(OWN_LOCK_DIRECTORY).st_mode & 0o1002 == 0o1002:
        return expected_messages.claimed_by_own_lock(own.encode())
    return expected_messages.CLAIMED_ONLY_WHILE_OPEN


def as_root(arguments):
    """Runs a command as root: directly in a process that is root, else
    through the helper of a claim environment (claim_environment.py).
    Returns its exit status, or None where neither is at hand."""
    if os.geteuid() == 0:
        return subprocess.run(arguments, stdin=subprocess.DEVNULL,
                              stdout=subprocess.DEVNULL).returncode
    helper = os.environ.get("ZELVO_ROOT_HELPER")
    if not helper:
        return None
    with socket.socket(fileno=os.dup(int(helper))) as connection:
        connection.send(json.dumps(list(arguments)).encode())
        return int(connection.recv(64))
