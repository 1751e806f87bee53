"""Runs that are interrupted or cut off from their output. An interrupt
(SIGINT, SIGTERM, SIGHUP) ends the run at its next safe point: the command
in progress reaches the regulator whole, the port is given back as it was
found (settings, exclusive flag, lock), and the process ends by the signal,
so that a shell sees 130, 143 or 129. A closed or broken standard output
never changes what reaches the regulator.

Under Wine, SIGINT reaches the Windows build as the console's Ctrl-C, and
the run ends with STATUS_CONTROL_C_EXIT, of which a POSIX parent sees the
low byte. SIGTERM and SIGHUP, and the standard descriptors, are POSIX
matters: native only."""

import fcntl
import os
import signal
import subprocess
import termios
import time
import unittest

import end_to_end as e2e
from end_to_end import CAN, FACTORY_RESTORE, LISTENING_CHECK, RESET, USB, await_condition
from expected_messages import GREETING, INTERRUPTED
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


class InterruptCase(e2e.EndToEndCase):
    def assert_probed_run(self, regulator, story):
        self.assert_reached(regulator, PROBED + story + PROBED)

    def start(self, regulator, arguments, stdout=subprocess.PIPE, preexec_fn=None):
        arguments = [e2e.SWITCH[regulator.link] + regulator.port_name] + list(arguments)
        return subprocess.Popen(zelvo_utility.command_for(self.settings, arguments),
                                cwd=self.folder, env=zelvo_utility.environment_for(self.settings),
                                stdin=subprocess.DEVNULL,
                                stdout=stdout, stderr=subprocess.DEVNULL, preexec_fn=preexec_fn)

    def native_only(self):
        self.only_on(NATIVE, "POSIX signals and descriptors")

    def interrupt_when(self, link, plan, arguments, condition, signal_number):
        """Starts a run, sends the signal once condition(regulator) holds,
        and returns the regulator, the output, how the run ended and how
        long it took from the signal to its end."""
        name = self.write_file("settings.txt", FILE_CONTENT)
        regulator = self.start_regulator(link, plan=plan)
        before = probe_before_run(regulator)
        process = self.start(regulator, ["-F" + name] + list(arguments))
        await_condition(lambda: condition(regulator), 30, "the moment to interrupt")
        signalled = time.monotonic()
        process.send_signal(signal_number)
        output = process.stdout.read()
        status = process.wait(30)
        ended = time.monotonic() - signalled
        self.exited_at = time.monotonic()
        after = PortState(regulator.simulator.terminal)
        regulator.finish(reset_expected=False)
        if self.target == WINDOWS:
            self.assertEqual(status, STATUS_CONTROL_C_EXIT & 0xFF)
        else:
            self.assertEqual(after.settings, before.settings, "the port's settings came back")
            self.assertFalse(after.exclusive, "the exclusive flag was cleared")
            self.assertFalse(after.locked_elsewhere, "the lock was released")
            self.assertEqual(status, -signal_number, "ended by the signal itself")
        return regulator, output, ended


def arrived(count, kind="command"):
    return lambda regulator: len(regulator.simulator.records(kind)) >= count


class Interrupted(InterruptCase):
    def test_sigint_during_the_wait_for_an_answer(self):
        regulator, output, ended = self.interrupt_when(
            USB, ['~"NAM" silent'], [], arrived(3), signal.SIGINT)
        self.assert_output(output, GREETING + b".." + INTERRUPTED)
        self.assert_probed_run(regulator, ["open", LISTENING_CHECK] + LINES[:2] + ["close"])
        self.assertLess(ended, CUT_SHORT_SECONDS)

    def test_sigterm_between_the_frames_of_a_command(self):
        self.native_only()
        # The second line takes three frames; the signal comes after the first.
        regulator, output, _ = self.interrupt_when(
            CAN, [], [], lambda r: len(r.simulator.records("frame")) >= 4, signal.SIGTERM)
        self.assert_output(output, GREETING + b".." + INTERRUPTED)
        self.assert_probed_run(regulator, ["open", LISTENING_CHECK] + LINES[:2] + ["close"])

    def test_sighup_during_the_restore_pause(self):
        self.native_only()
        for link in (USB, CAN):
            with self.subTest(link=link):
                regulator, output, ended = self.interrupt_when(
                    link, [], ["-R"], arrived(2), signal.SIGHUP)
                self.assert_output(output, GREETING + INTERRUPTED)
                self.assert_probed_run(regulator,
                                       ["open", LISTENING_CHECK, FACTORY_RESTORE, "close"])
                self.assertLess(ended, CUT_SHORT_SECONDS)

    def test_sigint_while_the_reopen_waits_for_the_port(self):
        # Unplugged by the restore and not back: the signal comes 1 s into
        # the tries that follow the pause, and ends them at once.
        unplugged = []

        def into_the_tries(regulator):
            if not unplugged and regulator.simulator.records("unplug"):
                unplugged.append(time.monotonic())
            return bool(unplugged) and time.monotonic() - unplugged[0] > 6.0

        regulator, output, ended = self.interrupt_when(
            USB, ['"$MSR:@" replug 60000'], ["-R"], into_the_tries, signal.SIGINT)
        self.assert_output(output, GREETING + INTERRUPTED)
        self.assert_probed_run(regulator, ["open", LISTENING_CHECK, FACTORY_RESTORE, "close"])
        self.assertLess(ended, CUT_SHORT_SECONDS)

    def test_sigint_while_streaming_answered_lines(self):
        regulator, output, _ = self.interrupt_when(
            USB, ["* late 300"], [], arrived(2), signal.SIGINT)
        # Interrupted while the first line waits for its late answer.
        self.assert_output(output, GREETING + b"." + INTERRUPTED)
        self.assert_probed_run(regulator, ["open", LISTENING_CHECK, LINES[0], "close"])


class OutputCutOff(InterruptCase):
    def setUp(self):
        super().setUp()
        self.native_only()

    def complete_run(self, stdout, preexec_fn=None, read_bytes=None):
        name = self.write_file("settings.txt", FILE_CONTENT)
        # Answers come late, so that the reader is gone before most output.
        regulator = self.start_regulator(USB, plan=["* late 100"])
        before = probe_before_run(regulator)
        process = self.start(regulator, ["-F" + name], stdout=stdout, preexec_fn=preexec_fn)
        if read_bytes is not None:
            head = process.stdout.read(read_bytes)
            process.stdout.close()
        else:
            head = None
        status = process.wait(60)
        self.exited_at = time.monotonic()
        self.assertEqual(status, 0)
        self.assertEqual(PortState(regulator.simulator.terminal).settings, before.settings)
        regulator.finish(reset_expected=True)
        self.assert_probed_run(regulator, ["open", LISTENING_CHECK] + LINES + [RESET, "close"])
        return head

    def test_standard_output_closed(self):
        # Started with descriptor 1 closed: the port must not become it.
        self.complete_run(subprocess.DEVNULL, preexec_fn=lambda: os.close(1))

    def test_standard_output_a_pipe_that_is_closed(self):
        # As `| head -c N`: the reader goes away after the first dot.
        head = self.complete_run(subprocess.PIPE, read_bytes=len(GREETING) + 1)
        self.assertEqual(head, GREETING + b".")


if __name__ == "__main__":
    unittest.main()
