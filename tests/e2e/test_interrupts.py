"""Runs that are interrupted. An interrupt (SIGINT, SIGTERM, SIGHUP,
SIGQUIT and the other signals whose default ends a process) ends the run at
its next safe point: the command in progress reaches the regulator whole,
the port is given back as it was found (settings, exclusive flag, lock), and
the process ends by the signal, so that a shell sees 130, 143, 129 and so
on.

Under Wine, SIGINT reaches the Windows build as the console's Ctrl-C, and
the run ends with STATUS_CONTROL_C_EXIT, of which a POSIX parent sees the
low byte. SIGTERM and SIGHUP are POSIX matters: native only."""

import resource
import signal
import time
import unittest

import end_to_end as e2e
from end_to_end import CAN, LINKS, USB, await_condition
from expected_messages import CLOSING, GREETING, INTERRUPTED, dots
from zelvo_protocol import FACTORY_RESTORE, LISTENING_CHECK, RESET
from zelvo_settings import WINDOWS
from interrupt_case import (CUT_SHORT_SECONDS, FILE_CONTENT, LINES, InterruptCase, arrived,
                            probe_before_run)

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
        for link in LINKS:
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
# its total time-out first (5 ms + 2 ms a byte: 100 bytes on a framed link,
# 9 on plain bytes).
WAIT_INTERRUPTED_MS = 100


def read_in_progress_ms(link):
    return 5 + 2 * (100 if link.framed else 9)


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
                    link.name, let_go, ended)
                print(figures)
                bound = WAIT_INTERRUPTED_MS + e2e.STAMP_LATENCY_MS
                if self.target == WINDOWS:
                    bound += read_in_progress_ms(link)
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


if __name__ == "__main__":
    unittest.main()
