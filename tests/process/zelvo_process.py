"""The base of the whole-process tests: the real utility run as a separate
process (tests/python/zelvo_utility.py), so that one test file runs against
the native build and against the Windows build under Wine, with the
target and the paths named by the environment (ZELVO_TARGET,
ZELVO_EXECUTABLE, ...; see tests/python/zelvo_settings.py):

    ZELVO_TARGET=windows /usr/bin/python3 tests/process/test_port_open.py -v

Standard library only; run with /usr/bin/python3.
"""

import contextlib
import fcntl
import os
import pathlib
import sys
import tempfile
import tty

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "python"))

import zelvo_case  # noqa: E402
import zelvo_utility  # noqa: E402
from zelvo_claims import CLAIMED_TERMINAL_TRIES, claimed_by_a_live_process  # noqa: E402


# ---------------------------------------------------------------------------
# Serial ports for the tests


@contextlib.contextmanager
def pseudo_terminal():
    """A pseudo-terminal in raw mode: (controller fd, device fd, device path).

    Raw mode matters under Wine, which changes the terminal modes only in
    SetCommState: left in its default mode, the device would hold received
    bytes back until a line end, echo them, and stop sending on an XOFF byte.
    """
    set_aside = []
    controller, device = os.openpty()
    # A name that another run still claims is set aside, held open so that
    # it is not handed out again, and another terminal made.
    while (claimed_by_a_live_process(os.ttyname(device))
           and len(set_aside) < CLAIMED_TERMINAL_TRIES):
        set_aside += [controller, device]
        controller, device = os.openpty()
    try:
        tty.setraw(device)
        yield controller, device, os.ttyname(device)
    finally:
        for descriptor in [device, controller] + set_aside:
            os.close(descriptor)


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


class ProcessTestCase(zelvo_case.ZelvoCase):
    """Runs the utility of the chosen target in a fresh working folder."""

    def setUp(self):
        super().setUp()
        folder = tempfile.TemporaryDirectory(prefix="zelvo-process-")
        self.addCleanup(folder.cleanup)
        self.folder = pathlib.Path(folder.name)

    def run_utility(self, arguments):
        return zelvo_utility.run(self.settings, arguments, cwd=self.folder)

    def assert_run(self, arguments, text, status):
        """The run prints exactly text (as the target's console shows it)
        and ends with status."""
        output, actual_status, _ = self.run_utility(arguments)
        self.assertEqual(output, zelvo_utility.console_text(self.target, text))
        self.assertEqual(actual_status, status)
