"""Runs the real utility as a separate process, so that one test file runs
against the native build and against the Windows build under Wine: the
target, the executable and the Wine prefix come from the settings
(zelvo_settings.Settings) that every function takes.

Standard library only; run with /usr/bin/python3.
"""

import contextlib
import os
import subprocess
import sys
import tempfile
import time

import zelvo_wine
from zelvo_settings import NATIVE, WINDOWS

# Generous bounds for one run; a Wine session that starts cold takes seconds.
RUN_TIMEOUT = {NATIVE: 30.0, WINDOWS: 120.0}


def command_for(settings, arguments):
    if settings.target == WINDOWS:
        return [settings.wine, settings.executable] + list(arguments)
    return [settings.executable] + list(arguments)


def environment_for(settings):
    """The environment of a run of the target's utility; for the Windows
    build, in the Wine prefix, which is made first if need be."""
    if settings.target == WINDOWS:
        zelvo_wine.prepare_prefix(settings)
        return zelvo_wine.environment(settings)
    return dict(os.environ)


def run(settings, arguments, timeout=None, cwd=None):
    """Runs the utility once with standard input closed (at its end).
    Returns (standard output bytes, exit status, elapsed seconds).

    The utility prints its greeting before it does anything else, so a
    Windows run that printed nothing at all never got as far as the
    utility's own code: Wine did not start it, and on a busy machine it
    now and then does not, saying nothing. Such a run is started once more,
    and says so on standard error; a utility that really printed nothing
    still fails, the second time."""
    output, status, elapsed = _run_once(settings, arguments, timeout, cwd)
    if settings.target == WINDOWS and not output:
        sys.stderr.write("zelvo_utility: under Wine the run ended with status %d before the "
                         "utility printed anything; starting it once more\n" % status)
        output, status, elapsed = _run_once(settings, arguments, timeout, cwd)
    return output, status, elapsed


def _run_once(settings, arguments, timeout, cwd):
    if timeout is None:
        timeout = RUN_TIMEOUT[settings.target]
    environment = environment_for(settings)
    # Files, not pipes: a Wine helper that inherits a pipe would hold it
    # open long after the utility has ended.
    with tempfile.TemporaryFile() as output, tempfile.TemporaryFile() as errors:
        started = time.monotonic()
        process = subprocess.Popen(command_for(settings, arguments), cwd=cwd, env=environment,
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


def console_text(target, text):
    """What the target's console shows for text printed by the utility: the
    Windows C runtime writes its text-mode standard output with "\\r\\n" for
    every "\\n"."""
    if target == WINDOWS:
        return text.replace(b"\n", b"\r\n")
    return text


@contextlib.contextmanager
def port_name_for(settings, device_path):
    """The port name under which the utility of the target reaches the
    device: native, the path itself; windows, COMn mapped to the device
    for the length of the context."""
    if settings.target == NATIVE:
        yield device_path
        return
    with zelvo_wine.com_port_for(settings, device_path) as port_name:
        yield port_name


def missing_port_name(settings):
    """A port name that names no port on the target (and is short enough:
    a port name has at most 19 characters)."""
    if settings.target == NATIVE:
        return "/dev/zelvo-absent"
    return zelvo_wine.unmapped_com_port(settings)
