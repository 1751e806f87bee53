"""The Wine side of running the utility's Windows build: a prefix of its own
inside the build folder, created once for all the tests that run in it; a
Wine server that outlives the single runs; and COM names, which Wine looks
up as symbolic links in the prefix's dosdevices folder, lent to
pseudo-terminals.

Every function takes the settings (zelvo_settings.Settings) whose wine
loader and prefix it uses. CTest creates the prefix before the tests that
need it with

    python3 zelvo_wine.py prepare

Standard library only; run with /usr/bin/python3.
"""

import contextlib
import fcntl
import os
import pathlib
import shutil
import subprocess
import sys

import zelvo_settings

# COM numbers handed out for pseudo-terminals. Wine maps the machine's own
# serial devices from COM1 upwards, so the range starts well above them.
FIRST_LENT_PORT = 100
LAST_LENT_PORT = 249
UNMAPPED_PORT = 250

PREFIX_CREATION_TIMEOUT = 600.0

# The Wine server stays this long after its last client, so that runs in
# a row do not each start a new Wine session.
WINESERVER_LINGER_SECONDS = 60

_PREFIX_READY_MARK = ".zelvo-prefix-ready"


def environment(settings):
    """The environment of a Wine process in the settings' prefix."""
    result = dict(os.environ)
    result["WINEPREFIX"] = settings.wineprefix
    # Wine's own errors stay on: they are what tells a run that Wine could
    # not start from one that the utility ended. Its fixme notes are noise.
    result["WINEDEBUG"] = "fixme-all"
    # No Mono or Gecko installer, no desktop menu entries, no display.
    result["WINEDLLOVERRIDES"] = "mscoree,mshtml=;winemenubuilder.exe=d"
    result.pop("DISPLAY", None)
    result.pop("WAYLAND_DISPLAY", None)
    return result


def _wineserver(settings):
    return str(pathlib.Path(settings.wine).with_name("wineserver"))


def _run_quietly(settings, command, timeout, check=True):
    # Wine's helper processes outlive the command and keep whatever it was
    # given as standard output, so nothing of ours is handed to them.
    subprocess.run(command, env=environment(settings), stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                   timeout=timeout, check=check)


def prepare_prefix(settings):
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
            _run_quietly(settings, [settings.wine, "wineboot", "-i"], PREFIX_CREATION_TIMEOUT)
            _run_quietly(settings, [_wineserver(settings), "-w"], PREFIX_CREATION_TIMEOUT)
            (prefix / _PREFIX_READY_MARK).touch()
        # Fails, harmlessly, when a server for this prefix runs already.
        _run_quietly(settings, [_wineserver(settings), "-p%d" % WINESERVER_LINGER_SECONDS], 60,
                     check=False)


def com_link(settings, number):
    """Where Wine looks up COM<number>: a symbolic link to the device."""
    return pathlib.Path(settings.wineprefix) / "dosdevices" / ("com%d" % number)


@contextlib.contextmanager
def lend_com_number(settings):
    """A COM number that no other running test holds, for as long as the
    context lasts (for a test that makes its own link, such as a simulator's
    --port-link com_link(settings, number)). The lock goes with the
    process, even when it is killed."""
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
def com_port_for(settings, device_path):
    """COMn, mapped to the device for the length of the context."""
    prepare_prefix(settings)
    with lend_com_number(settings) as number:
        link = com_link(settings, number)
        if os.path.lexists(link):
            link.unlink()  # left behind by a test that was killed
        os.symlink(device_path, link)
        try:
            yield "COM%d" % number
        finally:
            with contextlib.suppress(FileNotFoundError):
                link.unlink()


def unmapped_com_port(settings):
    """A COM name that Wine maps to no device."""
    prepare_prefix(settings)
    link = com_link(settings, UNMAPPED_PORT)
    if os.path.lexists(link):
        link.unlink()
    return "COM%d" % UNMAPPED_PORT


def registry_values(settings, key):
    """What Wine's reg.exe prints for a query of the key. Wine now and then
    fails to start a program on a busy machine ("ShellExecuteEx failed"):
    such a query, which printed no key at all, is made once more, and says
    so on standard error."""
    prepare_prefix(settings)
    command = [settings.wine, "reg", "query", key]
    output = b""
    for attempt in range(2):
        output = subprocess.run(command, env=environment(settings), stdin=subprocess.DEVNULL,
                                capture_output=True, timeout=120).stdout
        if b"HKEY_" in output:
            break
        if attempt == 0:
            sys.stderr.write("zelvo_wine: reg.exe printed no key; starting it once more\n")
    return output


def main(arguments):
    if arguments != ["prepare"]:
        sys.exit("usage: zelvo_wine.py prepare  (the prefix of ZELVO_WINEPREFIX, see "
                 "zelvo_settings.py)")
    settings = zelvo_settings.current()
    if settings.target == zelvo_settings.WINDOWS:
        prepare_prefix(settings)


if __name__ == "__main__":
    main(sys.argv[1:])
