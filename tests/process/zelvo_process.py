"""Runs the real utility as a separate process, so that one test file runs
against the native build and against the Windows build under Wine.

A target is "native" (the POSIX executable) or "windows" (the .exe run by
Wine in a prefix of its own inside the build folder). The paths come from
the command line of a test file (see main) or from the environment:

    ZELVO_TARGET       native | windows                  (default native)
    ZELVO_EXECUTABLE   the utility                       (default build/<target>/...)
    ZELVO_WINE         the wine64 loader                 (default /usr/lib/wine/wine64)
    ZELVO_WINEPREFIX   the Wine prefix                   (default beside the executable)

Standard library only; run with /usr/bin/python3.
"""

import argparse
import contextlib
import fcntl
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time
import tty
import unittest

NATIVE = "native"
WINDOWS = "windows"
TARGETS = (NATIVE, WINDOWS)

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]

# COM numbers handed out for pseudo-terminals. Wine maps the machine's own
# serial devices from COM1 upwards, so the range starts well above them.
FIRST_LENT_PORT = 100
LAST_LENT_PORT = 249
UNMAPPED_PORT = 250

# Generous bounds for one run; a Wine session that starts cold takes seconds.
RUN_TIMEOUT = {NATIVE: 30.0, WINDOWS: 120.0}
PREFIX_CREATION_TIMEOUT = 600.0

# The Wine server stays this long after its last client, so that runs in
# a row do not each start a new Wine session.
WINESERVER_LINGER_SECONDS = 60

_PREFIX_READY_MARK = ".zelvo-prefix-ready"


class Settings:
    """Where the executables and the Wine prefix are; one per process."""

    def __init__(self, environment):
        self.target = environment.get("ZELVO_TARGET", NATIVE)
        self.executable = environment.get("ZELVO_EXECUTABLE")
        self.wine = environment.get("ZELVO_WINE", "/usr/lib/wine/wine64")
        self.wineprefix = environment.get("ZELVO_WINEPREFIX")

    def complete(self):
        if self.target not in TARGETS:
            raise ValueError("unknown target %r; use one of %s" % (self.target, TARGETS))
        if self.executable is None:
            name = "Zelvo_transfer.exe" if self.target == WINDOWS else "Zelvo_transfer"
            self.executable = str(REPOSITORY / "build" / self.target / name)
        if self.wineprefix is None:
            self.wineprefix = str(pathlib.Path(self.executable).resolve().parent / "wineprefix")
        return self


settings = Settings(os.environ).complete()


def configure(arguments):
    """Takes --target, --executable, --wine and --wineprefix from the
    arguments; returns the arguments left for unittest."""
    global settings
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--target", choices=TARGETS)
    parser.add_argument("--executable")
    parser.add_argument("--wine")
    parser.add_argument("--wineprefix")
    known, rest = parser.parse_known_args(arguments)
    chosen = Settings(os.environ)
    for field in ("target", "executable", "wine", "wineprefix"):
        if getattr(known, field) is not None:
            setattr(chosen, field, getattr(known, field))
    settings = chosen.complete()
    return rest


def main():
    """The entry point of a test file: python3 test_x.py --target windows ..."""
    rest = configure(sys.argv[1:])
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest)


def current_target():
    return settings.target


# ---------------------------------------------------------------------------
# Wine


def wine_environment():
    environment = dict(os.environ)
    environment["WINEPREFIX"] = settings.wineprefix
    environment["WINEDEBUG"] = "-all"
    # No Mono or Gecko installer, no desktop menu entries, no display.
    environment["WINEDLLOVERRIDES"] = "mscoree,mshtml=;winemenubuilder.exe=d"
    environment.pop("DISPLAY", None)
    environment.pop("WAYLAND_DISPLAY", None)
    return environment


def _wineserver():
    return str(pathlib.Path(settings.wine).with_name("wineserver"))


def _run_quietly(command, timeout, check=True):
    # Wine's helper processes outlive the command and keep whatever it was
    # given as standard output, so nothing of ours is handed to them.
    subprocess.run(command, env=wine_environment(), stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=timeout, check=check)


def prepare_wine_prefix():
    """Creates the Wine prefix once, under a lock that parallel tests share,
    and starts a Wine server that outlives the single runs."""
    prefix = pathlib.Path(settings.wineprefix)
    prefix.parent.mkdir(parents=True, exist_ok=True)
    with open(str(prefix) + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if not (prefix / _PREFIX_READY_MARK).exists():
            # A half-made prefix (an interrupted creation) makes wineboot
            # hang, so it starts over from nothing.
            shutil.rmtree(prefix, ignore_errors=True)
            _run_quietly([settings.wine, "wineboot", "-i"], PREFIX_CREATION_TIMEOUT)
            _run_quietly([_wineserver(), "-w"], PREFIX_CREATION_TIMEOUT)
            (prefix / _PREFIX_READY_MARK).touch()
        # Fails, harmlessly, when a server for this prefix runs already.
        _run_quietly([_wineserver(), "-p%d" % WINESERVER_LINGER_SECONDS], 60, check=False)


def com_link(number):
    """Where Wine looks up COM<number>: a symbolic link to the device."""
    return pathlib.Path(settings.wineprefix) / "dosdevices" / ("com%d" % number)


@contextlib.contextmanager
def lend_com_number():
    """A COM number that no other running test holds, for as long as the
    context lasts (for a test that makes its own link, such as a simulator's
    --port-link com_link(number)). The lock goes with the process, even
    when it is killed."""
    folder = pathlib.Path(str(settings.wineprefix) + "-ports")
    folder.mkdir(parents=True, exist_ok=True)
    count = LAST_LENT_PORT - FIRST_LENT_PORT + 1
    start = os.getpid() % count
    for step in range(count):
        number = FIRST_LENT_PORT + (start + step) % count
        lock = os.open(str(folder / ("com%d.lock" % number)), os.O_RDWR | os.O_CREAT, 0o644)
        try:
            fcntl.flock(lock, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except BlockingIOError:
            os.close(lock)
            continue
        try:
            yield number
        finally:
            os.close(lock)
        return
    raise RuntimeError("every COM number from %d to %d is in use"
                       % (FIRST_LENT_PORT, LAST_LENT_PORT))


@contextlib.contextmanager
def port_name_for(target, device_path):
    """The port name under which the utility of the target reaches the
    device: native, the path itself; windows, COMn mapped to the device
    for the length of the context."""
    if target == NATIVE:
        yield device_path
        return
    prepare_wine_prefix()
    with lend_com_number() as number:
        link = com_link(number)
        if os.path.lexists(link):
            link.unlink()  # left behind by a test that was killed
        os.symlink(device_path, link)
        try:
            yield "COM%d" % number
        finally:
            with contextlib.suppress(FileNotFoundError):
                link.unlink()


def missing_port_name(target):
    """A port name that names no port on the target (and is short enough:
    a port name has at most 19 characters)."""
    if target == NATIVE:
        return "/dev/zelvo-absent"
    prepare_wine_prefix()
    link = com_link(UNMAPPED_PORT)
    if os.path.lexists(link):
        link.unlink()
    return "COM%d" % UNMAPPED_PORT


# ---------------------------------------------------------------------------
# Running the utility


def command_for(target, arguments):
    if target == WINDOWS:
        return [settings.wine, settings.executable] + list(arguments)
    return [settings.executable] + list(arguments)


def run(target, arguments, timeout=None, cwd=None):
    """Runs the utility once with standard input closed (at its end).
    Returns (standard output bytes, exit status, elapsed seconds)."""
    if timeout is None:
        timeout = RUN_TIMEOUT[target]
    environment = dict(os.environ)
    if target == WINDOWS:
        prepare_wine_prefix()
        environment = wine_environment()
    # Files, not pipes: a Wine helper that inherits a pipe would hold it
    # open long after the utility has ended.
    with tempfile.TemporaryFile() as output, tempfile.TemporaryFile() as errors:
        started = time.monotonic()
        process = subprocess.Popen(command_for(target, arguments), cwd=cwd, env=environment,
                                   stdin=subprocess.DEVNULL, stdout=output, stderr=errors)
        try:
            status = process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
            raise
        finally:
            elapsed = time.monotonic() - started
            errors.seek(0)
            diagnostics = errors.read()
            if diagnostics:
                sys.stderr.write(diagnostics.decode("utf-8", "replace"))
        output.seek(0)
        return output.read(), status, elapsed


def expected_output(target, text):
    """What the target's console shows for text printed by the utility: the
    Windows C runtime writes its text-mode standard output with "\\r\\n" for
    every "\\n"."""
    if target == WINDOWS:
        return text.replace(b"\n", b"\r\n")
    return text


# ---------------------------------------------------------------------------
# Serial ports for the tests


@contextlib.contextmanager
def pseudo_terminal():
    """A pseudo-terminal in raw mode: (controller fd, device fd, device path).

    Raw mode matters under Wine, which changes the terminal modes only in
    SetCommState: left in its default mode, the device would hold received
    bytes back until a line end, echo them, and stop sending on an XOFF byte.
    """
    controller, device = os.openpty()
    try:
        tty.setraw(device)
        yield controller, device, os.ttyname(device)
    finally:
        os.close(device)
        os.close(controller)


@contextlib.contextmanager
def port_held_elsewhere(device_path):
    """Keeps a POSIX serial device taken, as another program that uses it
    would: open, with an exclusive flock, for the length of the context.
    (Wine does not enforce a share mode of 0 on serial devices, so a port
    cannot be taken from the utility's Windows build there.)"""
    descriptor = os.open(device_path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    try:
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        yield
    finally:
        os.close(descriptor)


# ---------------------------------------------------------------------------
# The base of the test cases


class ProcessTestCase(unittest.TestCase):
    """Runs the utility of the chosen target in a fresh working folder."""

    def setUp(self):
        self.target = current_target()
        folder = tempfile.TemporaryDirectory(prefix="zelvo-process-")
        self.addCleanup(folder.cleanup)
        self.folder = pathlib.Path(folder.name)

    def run_utility(self, arguments):
        return run(self.target, arguments, cwd=self.folder)

    def assert_run(self, arguments, text, status):
        """The run prints exactly text (as the target's console shows it)
        and ends with status."""
        output, actual_status, _ = self.run_utility(arguments)
        self.assertEqual(output, expected_output(self.target, text))
        self.assertEqual(actual_status, status)

    @contextlib.contextmanager
    def serial_port(self):
        """A port that opens: (port name for the command line, device fd)."""
        with pseudo_terminal() as (_, device, device_path):
            with port_name_for(self.target, device_path) as port_name:
                yield port_name, device

    def only_on(self, target, reason):
        if self.target != target:
            self.skipTest(reason)


if __name__ == "__main__":
    # python3 zelvo_process.py --target windows ... prepare
    remaining = configure(sys.argv[1:])
    if remaining != ["prepare"]:
        sys.exit("usage: zelvo_process.py [--target T] [--executable E] [--wine W] "
                 "[--wineprefix P] prepare")
    if settings.target == WINDOWS:
        prepare_wine_prefix()
