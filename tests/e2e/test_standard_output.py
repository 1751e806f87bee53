"""Runs cut off from their output. A closed, broken or unread standard
output never changes what reaches the regulator, and one that nobody reads
never holds the run; an interrupt still ends a run whose output is held up.
The standard descriptors are POSIX matters: native only, but for the pipe
that nobody reads, which the Windows build meets as well."""

import fcntl
import os
import signal
import subprocess
import time
import unittest

import end_to_end as e2e
from end_to_end import USB, await_condition
from expected_messages import CHECK_PASSED, CLOSING, GREETING, THANK_YOU
from zelvo_protocol import LISTENING_CHECK, RESET
from zelvo_settings import NATIVE
from interrupt_case import (FILE_CONTENT, LINES, InterruptCase, arrived, probe_after_run,
                            probe_before_run)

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
