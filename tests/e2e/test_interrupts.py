"""Runs that are interrupted or cut off from their output. An interrupt
(SIGINT, SIGTERM, SIGHUP, SIGQUIT and the other signals whose default ends
a process) ends the run at its next safe point: the command in progress
reaches the regulator whole, the port is given back as it was found
(settings, exclusive flag, lock), and the process ends by the signal, so
that a shell sees 130, 143, 129 and so on. A closed, broken or unread
standard output never changes what reaches the regulator, and one that
nobody reads never holds the run.

Under Wine, SIGINT reaches the Windows build as the console's Ctrl-C, and
the run ends with STATUS_CONTROL_C_EXIT, of which a POSIX parent sees the
low byte. SIGTERM and SIGHUP, and the standard descriptors, are POSIX
matters: native only."""

import contextlib
import fcntl
import os
import resource
import signal
import subprocess
import termios
import time
import unittest

import end_to_end as e2e
from end_to_end import CAN, LINKS, USB, await_condition
from expected_messages import CHECK_PASSED, CLOSING, GREETING, INTERRUPTED, THANK_YOU, dots
import zelvo_claims
import zelvo_utility
from zelvo_protocol import FACTORY_RESTORE, LISTENING_CHECK, RESET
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
        arguments = [e2e.SWITCH[regulator.link] + regulator.port_name] + list(arguments)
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


# How long a wait may take to end on an interrupt: at once where the
# system's wait wakes up (POSIX); under Windows a read in progress runs to
# its total time-out first (5 ms + 2 ms a byte: 9 bytes on USB, 100 on CAN).
WAIT_INTERRUPTED_MS = 100
READ_IN_PROGRESS_MS = {USB: 5 + 2 * 9, CAN: 5 + 2 * 100}


class InterruptedWaitEnds(InterruptCase):
    def test_an_unanswered_wait_ends_soon_after_the_interrupt(self):
        for link in LINKS:
            with self.subTest(link=link):
                regulator, _, _ = self.interrupt_when(
                    link, ['~"NAM" silent'], [], arrived(3), signal.SIGINT)
                signalled = regulator.to_simulator_ms(self.signalled_at)
                let_go = regulator.records("close")[-1].ms - signalled
                ended = regulator.to_simulator_ms(self.exited_at) - signalled
                figures = "%s: port let go %.0f ms, process ended %.0f ms after the signal" % (
                    link, let_go, ended)
                print(figures)
                bound = WAIT_INTERRUPTED_MS + e2e.STAMP_LATENCY_MS
                if self.target == WINDOWS:
                    bound += READ_IN_PROGRESS_MS[link]
                self.assertLessEqual(let_go, bound, figures)
                self.assertLessEqual(ended - let_go, e2e.PROCESS_END_ALLOWANCE_MS, figures)


class EveryEndingSignal(InterruptCase):
    def test_each_gives_the_port_back_and_ends_the_run_by_itself(self):
        self.native_only()
        # SIGQUIT's default leaves a core; the limit keeps it off the disk.
        no_core = lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0))  # noqa: E731
        for link in LINKS:
            for signal_number in (signal.SIGQUIT, signal.SIGUSR1, signal.SIGALRM, signal.SIGPWR,
                                  signal.SIGIO, signal.SIGSTKFLT, signal.SIGRTMIN,
                                  signal.SIGRTMAX):
                with self.subTest(link=link, signal=signal_number.name):
                    regulator, output, _ = self.interrupt_when(
                        link, ["* late 300"], [], arrived(2), signal_number, preexec_fn=no_core)
                    self.assert_output(output, GREETING + b"." + INTERRUPTED)
                    self.assert_probed_run(regulator,
                                           ["open", LISTENING_CHECK, LINES[0], "close"])


class IgnoredSignal(InterruptCase):
    def test_one_that_the_parent_left_ignored_does_not_end_the_run(self):
        # nohup's SIGHUP; the SIGINT and SIGQUIT of a script's background job.
        self.native_only()
        for signal_number in (signal.SIGHUP, signal.SIGINT, signal.SIGQUIT):
            with self.subTest(signal=signal_number.name):
                name = self.write_file("settings.txt", FILE_CONTENT)
                regulator = self.start_regulator(USB, plan=["* late 300"],
                                                 stay_after_reset=True)
                before = probe_before_run(regulator)
                process = self.start(
                    regulator, ["-F" + name],
                    preexec_fn=lambda number=signal_number: signal.signal(number, signal.SIG_IGN))
                await_condition(lambda: arrived(2)(regulator), 30, "the first line")
                process.send_signal(signal_number)
                output = process.stdout.read()
                self.last_status = process.wait(30)
                self.assertEqual(self.last_status, 0)
                self.exited_at = time.monotonic()
                self.assert_port_given_back(regulator, before)
                regulator.finish(reset_expected=True)
                self.assert_output(output, GREETING + dots(len(LINES)) + CLOSING)
                self.assert_probed_run(regulator,
                                       ["open", LISTENING_CHECK] + LINES + [RESET, "close"])


# A verbose run long enough to fill a pipe of one page midway: a line
# "Sending: $ABC:N" for each command.
MANY_LINES = [b"$ABC:%d" % number for number in range(400)]
MANY_LINES_CONTENT = b"".join(line + b"\n" for line in MANY_LINES)
PAGE = 4096

# How much longer than with its output on /dev/null a run may take when its
# output is a pipe that nobody reads.
UNREAD_OUTPUT_ALLOWANCE_SECONDS = 2.0

# How soon an interrupt ends a run whose output is held up, and what a
# loaded machine may add to it (the process's own end, this test's wake-up).
INTERRUPT_END_SECONDS = 0.1
INTERRUPT_END_ALLOWANCE_SECONDS = 0.4


def pipe_never_read(filled):
    """A pipe of one page, full from the start or empty; returns both ends."""
    reading, writing = os.pipe()
    fcntl.fcntl(writing, fcntl.F_SETPIPE_SZ, PAGE)
    if filled:
        os.set_blocking(writing, False)
        try:
            while True:
                os.write(writing, b"#" * PAGE)
        except BlockingIOError:
            pass
        os.set_blocking(writing, True)
    return reading, writing


def read_waiting(descriptor):
    os.set_blocking(descriptor, False)
    content = b""
    try:
        while True:
            piece = os.read(descriptor, 65536)
            if not piece:
                return content
            content += piece
    except BlockingIOError:
        return content


def read_to_the_end(descriptor):
    content = b""
    while True:
        piece = os.read(descriptor, 65536)
        if not piece:
            return content
        content += piece


class UnreadOutput(InterruptCase):
    def timed_run(self, stdout, before_start=None):
        name = self.write_file("many.txt", MANY_LINES_CONTENT)
        regulator = self.start_regulator(USB, stay_after_reset=True)
        before = probe_before_run(regulator)
        started = time.monotonic()
        process = self.start(regulator, ["-v", "-F" + name], stdout=stdout)
        status = process.wait(120)
        elapsed = time.monotonic() - started
        self.exited_at = time.monotonic()
        self.assertEqual(status, 0)
        after = probe_after_run(regulator)
        if self.target == NATIVE:
            self.assert_port_given_back(regulator, before, after)
        regulator.finish(reset_expected=True)
        self.assert_probed_run(regulator, ["open", LISTENING_CHECK] + MANY_LINES
                               + [RESET, "close"])
        return regulator, elapsed

    def test_a_pipe_that_nobody_reads_never_holds_the_run(self):
        _, on_null = self.timed_run(subprocess.DEVNULL)
        for filled in (True, False):
            with self.subTest(full_from_the_start=filled):
                reading, writing = pipe_never_read(filled)
                try:
                    regulator, elapsed = self.timed_run(writing)
                    print("pipe %s: %.2f s, on /dev/null %.2f s"
                          % ("full from the start" if filled else "filling midway", elapsed,
                             on_null))
                    self.assertLessEqual(elapsed, on_null + UNREAD_OUTPUT_ALLOWANCE_SECONDS,
                                         "%.2f s, %.2f s on /dev/null" % (elapsed, on_null))
                    # The descriptor is shared with this process: it is left as found.
                    self.assertTrue(os.get_blocking(writing))
                    shown = read_waiting(reading)
                finally:
                    os.close(reading)
                    os.close(writing)
                if filled:
                    self.assertEqual(shown, b"#" * len(shown))
                    continue
                # What went before the pipe filled, in whole messages.
                expected = self.console(
                    e2e.opening(True, USB, regulator.port_name.encode(), b"many.txt")
                    + CHECK_PASSED + b"".join(e2e.sending_line(line) for line in MANY_LINES) + CLOSING)
                self.assertGreater(len(shown), PAGE // 2)
                self.assertLess(len(shown), len(expected))
                self.assertEqual(shown, expected[:len(shown)])
                self.assertTrue(shown.endswith(b"\n"), shown[-40:])

    def test_a_script_that_writes_to_the_same_pipe_never_finds_it_without_waits(self):
        # As `{ Zelvo_transfer ... & seq 1 200000; } | { sleep 2.5; wc -c; }`,
        # the run killed midway: the pipe's flags are those of every writer.
        self.native_only()
        name = self.write_file("settings.txt", FILE_CONTENT)
        regulator = self.start_regulator(USB, plan=["* late 300"])
        reading, writing = pipe_never_read(False)
        try:
            process = self.start(regulator, ["-F" + name], stdout=writing)
            other = subprocess.Popen(["seq", "1", "200000"], stdout=writing,
                                     stderr=subprocess.PIPE)
            await_condition(lambda: arrived(2)(regulator), 30, "the first line")
            self.assertTrue(os.get_blocking(writing), "the pipe waits while the run lasts")
            process.kill()
            process.wait(30)
            self.exited_at = time.monotonic()
            self.assertTrue(os.get_blocking(writing), "the pipe waits after SIGKILL")
            os.close(writing)
            writing = None
            shown = read_to_the_end(reading)
            self.assertEqual(other.wait(30), 0, other.stderr.read())
            other.stderr.close()
        finally:
            os.close(reading)
            if writing is not None:
                os.close(writing)
        self.assertTrue(shown.endswith(b"\n199999\n200000\n"), shown[-40:])
        regulator.finish(reset_expected=False)

    def test_the_closing_line_goes_once_the_pipe_is_read_again(self):
        # Full from the start, the pipe drops the first message; read again
        # before the run ends, it gets the last one, which the end of the
        # run waits for. Under Wine whether the writer thread is done with
        # the message before the last within the output's bound depends on
        # Wine's own pipe writes on a busy machine; the Windows layer's wait
        # for the last message is shown over the scripted kernel32.
        self.only_on(NATIVE, "Wine's own pipe writes set the pace")
        name = self.write_file("settings.txt", FILE_CONTENT)
        regulator = self.start_regulator(USB, plan=["* late 300"])
        reading, writing = pipe_never_read(True)
        try:
            process = self.start(regulator, ["-F" + name], stdout=writing)
            os.close(writing)
            await_condition(lambda: arrived(2)(regulator), 30, "the first line")
            shown = read_to_the_end(reading)
            self.last_status = process.wait(30)
            self.exited_at = time.monotonic()
        finally:
            os.close(reading)
        self.assertEqual(self.last_status, 0)
        self.assertTrue(shown.endswith(self.console(THANK_YOU)), shown[-80:])
        regulator.finish(reset_expected=True)

    def test_an_interrupt_ends_a_run_whose_output_is_held_up(self):
        self.native_only()
        for kind in ("paused terminal", "full pipe"):
            with self.subTest(output=kind):
                self.interrupt_held_up_output(kind)

    def interrupt_held_up_output(self, kind):
        name = self.write_file("many.txt", MANY_LINES_CONTENT)
        regulator = self.start_regulator(USB, plan=["* late 20"])
        before = probe_before_run(regulator)
        if kind == "paused terminal":
            reading, writing = os.openpty()
        else:
            reading, writing = pipe_never_read(True)
        try:
            process = self.start(regulator, ["-v", "-F" + name], stdout=writing)
            await_condition(lambda: arrived(10)(regulator), 30, "ten commands")
            if kind == "paused terminal":
                os.write(reading, b"\x13")  # Ctrl-S: the terminal's output stops
                # The run stops in a message, with no command in flight.
                count = len(regulator.simulator.records("command"))
                while True:
                    time.sleep(0.3)
                    now = len(regulator.simulator.records("command"))
                    if now == count:
                        break
                    count = now
            sent_before = len(regulator.simulator.records("command"))
            signalled = time.monotonic()
            process.send_signal(signal.SIGINT)
            status = process.wait()
            ended = time.monotonic() - signalled
            self.exited_at = time.monotonic()
        finally:
            os.close(reading)
            os.close(writing)
        self.assertEqual(status, -signal.SIGINT)
        self.assertLessEqual(ended, INTERRUPT_END_SECONDS + INTERRUPT_END_ALLOWANCE_SECONDS,
                             "%.0f ms from the signal to the end" % (ended * 1000))
        self.assert_port_given_back(regulator, before)
        regulator.finish(reset_expected=False)
        commands = [record.text() for record in regulator.records("command")]
        if kind == "paused terminal":
            self.assertEqual(len(commands), sent_before, "no command after the signal")
        self.assertEqual(commands, [LISTENING_CHECK] + MANY_LINES[:len(commands) - 1])
        print("%s: %.1f ms from the signal to the end" % (kind, ended * 1000))


class OutputCutOff(InterruptCase):
    def setUp(self):
        super().setUp()
        self.native_only()

    def complete_run(self, stdout, preexec_fn=None, read_bytes=None):
        name = self.write_file("settings.txt", FILE_CONTENT)
        # Answers come late, so that the reader is gone before most output.
        regulator = self.start_regulator(USB, plan=["* late 100"], stay_after_reset=True)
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
        self.assertEqual(probe_after_run(regulator).settings, before.settings)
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
