"""What the runs that are interrupted or cut off from their output share:
a command file, the state of the port as a probe finds it before and after
the run, and a run started as a process of its own, signalled once the
regulator's log shows the moment for it."""

import contextlib
import fcntl
import os
import subprocess
import termios
import time

import end_to_end as e2e
from end_to_end import await_condition
import zelvo_claims
import zelvo_utility
from zelvo_settings import NATIVE, WINDOWS

LINES = [b"$ABC:1", b"$NAM:World,and more", b"$DEF:2"]
FILE_CONTENT = b"".join(line + b"\n" for line in LINES)

# Far below the 5000 ms that an unanswered wait or the restore pause would
# last, far above the few milliseconds that an interrupt takes to act on.
CUT_SHORT_SECONDS = 2.5

STATUS_CONTROL_C_EXIT = 0xC000013A

TIOCGEXCL = 0x80045440  # Linux: whether the terminal is flagged exclusive


class PortState:
    """The terminal's settings and flags, read from its own path."""

    def __init__(self, terminal):
        descriptor = os.open(terminal, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            self.settings = termios.tcgetattr(descriptor)
            flag = bytearray(4)
            fcntl.ioctl(descriptor, TIOCGEXCL, flag)
            self.exclusive = int.from_bytes(flag, "little") != 0
            try:
                fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
                self.locked_elsewhere = False
            except BlockingIOError:
                self.locked_elsewhere = True
        finally:
            os.close(descriptor)


# The probes above open and close the port themselves, once before the run
# and once after it.
PROBED = ["open", "close"]


def probe_before_run(regulator):
    """The port's state before the run, once the simulator has logged the
    probe's own open and close, so that they cannot mix with the run's."""
    state = PortState(regulator.simulator.terminal)
    await_condition(lambda: regulator.simulator.records("close"), 10, "the probe's close")
    return state


def probe_after_run(regulator):
    """The port's state after the run. The simulator holds its terminal for
    as long as it runs, so a simulator still running after the probe means
    that the probe opened its terminal and no other: a run that ends in the
    reset needs a regulator that stays after it (start_regulator)."""
    state = PortState(regulator.simulator.terminal)
    if not regulator.simulator.running():
        raise AssertionError("the simulator ended before the probe after the run: the probe "
                             "may have opened another test's terminal")
    return state


class InterruptCase(e2e.EndToEndCase):
    def assert_probed_run(self, regulator, story):
        self.assert_reached(regulator, PROBED + story + PROBED)

    def start(self, regulator, arguments, stdout=subprocess.PIPE, preexec_fn=None):
        arguments = [regulator.link.switch + regulator.port_name] + list(arguments)
        return subprocess.Popen(zelvo_utility.command_for(self.settings, arguments),
                                cwd=self.folder, env=zelvo_utility.environment_for(self.settings),
                                stdin=subprocess.DEVNULL,
                                stdout=stdout, stderr=subprocess.DEVNULL, preexec_fn=preexec_fn)

    def native_only(self):
        self.only_on(NATIVE, "POSIX signals and descriptors")

    def assert_port_given_back(self, regulator, before, after=None):
        if after is None:
            after = probe_after_run(regulator)
        self.assertEqual(after.settings, before.settings, "the port's settings came back")
        self.assertFalse(after.exclusive, "the exclusive flag was cleared")
        self.assertFalse(after.locked_elsewhere, "the lock was released")

    def interrupt_when(self, link, plan, arguments, condition, signal_number, preexec_fn=None):
        """Starts a run, sends the signal once condition(regulator) holds,
        and returns the regulator, the output, how the run ended and how
        long it took from the signal to its end."""
        name = self.write_file("settings.txt", FILE_CONTENT)
        regulator = self.start_regulator(link, plan=plan)
        before = probe_before_run(regulator)
        process = self.start(regulator, ["-F" + name] + list(arguments), preexec_fn=preexec_fn)
        await_condition(lambda: condition(regulator), 30, "the moment to interrupt")
        signalled = self.signalled_at = time.monotonic()
        process.send_signal(signal_number)
        output = process.stdout.read()
        status = process.wait(30)
        ended = time.monotonic() - signalled
        self.exited_at = time.monotonic()
        after = probe_after_run(regulator)
        if self.target == WINDOWS:
            self.assertEqual(status, STATUS_CONTROL_C_EXIT & 0xFF)
        else:
            self.assert_port_given_back(regulator, before, after)
            self.assert_claim_given_up(regulator, process.pid)
            self.assertEqual(status, -signal_number, "ended by the signal itself")
        regulator.finish(reset_expected=False)
        return regulator, output, ended

    def assert_claim_given_up(self, regulator, process_id):
        """The run's lock file went with it (another run may have claimed
        the name since, where the terminal went away)."""
        lock_file = zelvo_claims.lock_file_of(regulator.simulator.terminal)
        if lock_file is None:
            return
        with contextlib.suppress(FileNotFoundError):
            with open(lock_file, "rb") as lock:
                self.assertNotEqual(lock.read().strip(), b"%d" % process_id,
                                    "the lock file was removed")


def arrived(count, kind="command"):
    return lambda regulator: len(regulator.simulator.records(kind)) >= count
