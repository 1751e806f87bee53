"""Runs with -R: two listening checks around the restore request and its
pause; on a USB link the port is let go for the pause and opened again."""

import os
import threading
import time
import unittest

import end_to_end as e2e
import zelvo_claims
import zelvo_utility
from end_to_end import CAN, USB, STAMP_LATENCY_MS, announced, failed, only_verbose, opening
from expected_messages import (CHECK_PASSED, CLEARING, CLOSING, GREETING, NOT_ACCEPTED,
                               NOT_LISTENING, PORT_DOES_NOT_EXIST, PORT_NOT_OPENED, REOPEN_FAILED,
                               RESTORE_ORDERED, link_line, partly_sent, port_claimed,
                               regulator_answered, sending_file)
from zelvo_protocol import (ACKNOWLEDGEMENT_TIMEOUT_MS, FACTORY_RESTORE, FACTORY_RESTORE_PAUSE_MS,
                            LISTENING_CHECK, LISTENING_CHECK_TIMEOUT_MS, OPEN_RETRY_INTERVAL_MS,
                            OPEN_RETRY_LIMIT_MS, RESET)
from zelvo_settings import NATIVE, WINDOWS

LINES = [b"$ABC:1", b"$DEF:2", b"$GHI:3"]
FILE_CONTENT = b"".join(line + b"\r\n" for line in LINES)


def restored_opening(verbose, link, port, name):
    """Up to the pause: the first check passed, the clearing line, the
    request gone out."""
    return (opening(verbose, link, port, name)
            + only_verbose(verbose, CHECK_PASSED + CLEARING + RESTORE_ORDERED))


def pause_story(link):
    """What the regulator sees of the pause: on a link reopened over the
    restore (USB), the port let go and taken again."""
    return ["close", "open"] if link.reopened_after_restore else []


class RestoreCase(e2e.EndToEndCase):
    def assert_restore_pause(self, regulator):
        """At least the pause between the restore request and the second
        listening check, and on a link reopened over the restore (USB) the
        port let go for all of the pause, give or take the simulator's
        stamping: the pause begins as soon as the request is written, and
        the simulator may stamp the request's arrival a little after that."""
        requested = regulator.command_record(FACTORY_RESTORE).ms
        checked_again = regulator.command_record(LISTENING_CHECK, 1).ms
        self.assertGreaterEqual(checked_again - requested,
                                FACTORY_RESTORE_PAUSE_MS - e2e.STAMP_LATENCY_MS)
        if regulator.link.reopened_after_restore:
            let_go = regulator.records("close")[0].ms
            taken_again = regulator.records("open")[1].ms
            self.assertGreaterEqual(taken_again - let_go,
                                    FACTORY_RESTORE_PAUSE_MS - e2e.STAMP_LATENCY_MS)

    def assert_complete_restore_run(self, link, verbose):
        name = self.write_file("settings.txt", FILE_CONTENT)
        regulator = self.start_regulator(link)
        port = regulator.port_name.encode()
        output, status = self.run_utility(regulator,
                                          ["-F" + name, "-R"] + (["-v"] if verbose else []))
        self.assert_output(output, restored_opening(verbose, link, port, name.encode())
                           + announced(verbose, LINES) + CLOSING)
        self.assertEqual(status, 0)
        self.assert_reached(regulator, ["open", LISTENING_CHECK, FACTORY_RESTORE]
                            + pause_story(link) + [LISTENING_CHECK] + LINES + [RESET, "close"])
        self.assert_restore_pause(regulator)


class FactoryRestoreUsb(RestoreCase):
    def test_quiet(self):
        self.assert_complete_restore_run(USB, verbose=False)

    def test_verbose(self):
        self.assert_complete_restore_run(USB, verbose=True)


class FactoryRestoreCan(RestoreCase):
    def test_quiet(self):
        self.assert_complete_restore_run(CAN, verbose=False)

    def test_verbose(self):
        self.assert_complete_restore_run(CAN, verbose=True)


class RestoreAnsweredThenLineRefused(RestoreCase):
    """A regulator that acknowledges the restore request, a second into the
    pause: that answer must not stand in for a later one, so the refused
    line is still found out. The second makes sure that on a USB link the
    answer falls due after the port was let go, however slowly a busy
    machine closes it."""

    def test_refused_line_ends_the_run_with_status_4(self):
        name = self.write_file("settings.txt", FILE_CONTENT)
        for link, verbose in ((USB, False), (CAN, True)):
            with self.subTest(link=link, verbose=verbose):
                regulator = self.start_regulator(link, plan=['"$MSR:@" answer',
                                                             '"$MSR:@" late 1000',
                                                             '"$DEF:2" refuse'])
                port = regulator.port_name.encode()
                output, status = self.run_utility(
                    regulator, ["-F" + name, "-R"] + (["-v"] if verbose else []))
                self.assert_output(output, restored_opening(verbose, link, port, name.encode())
                                   + announced(verbose, LINES[:2])
                                   + failed(verbose, 4, NOT_ACCEPTED
                                            + regulator_answered(b"ERR\\x0D\\x0A")
                                            + partly_sent(1)))
                self.assertEqual(status, 4)
                self.assert_reached(regulator, ["open", LISTENING_CHECK, FACTORY_RESTORE]
                                    + pause_story(link) + [LISTENING_CHECK] + LINES[:2]
                                    + ["close"])
                self.assert_wait_ran_out(regulator, b"$DEF:2", ACKNOWLEDGEMENT_TIMEOUT_MS)
                # The restore request was answered indeed: on a link kept
                # over the restore (CAN) the answer reached the port, on one
                # reopened (USB) it fell due while the port was let go.
                records = regulator.records()
                during_pause = records[records.index(regulator.command_record(FACTORY_RESTORE)):
                                       records.index(regulator.command_record(LISTENING_CHECK, 1))]
                answered = [record.kind for record in during_pause
                            if record.kind in ("reply", "drop")]
                self.assertEqual(answered, ["drop"] if link.reopened_after_restore else ["reply"])


class RestoreDeviceBackLate(RestoreCase):
    def test_device_back_7_s_after_the_request_completes_the_run(self):
        # The regulator's port goes away as it restarts and is back under its
        # name 7 s after the restore request, 2 s after the pause.
        name = self.write_file("settings.txt", FILE_CONTENT)
        regulator = self.start_regulator(USB, plan=['"$MSR:@" replug 7000'])
        port = regulator.port_name.encode()
        output, status = self.run_utility(regulator, ["-F" + name, "-R", "-v"])
        self.assert_output(output, restored_opening(True, USB, port, name.encode())
                           + announced(True, LINES) + CLOSING)
        self.assertEqual(status, 0)
        self.assert_reached(regulator, ["open", LISTENING_CHECK, FACTORY_RESTORE, "close", "open",
                                        LISTENING_CHECK] + LINES + [RESET, "close"])
        replugged = regulator.records("replug")[0].ms
        taken_again = regulator.records("open")[1].ms - replugged
        self.assertGreaterEqual(taken_again, -STAMP_LATENCY_MS)
        self.assertLessEqual(taken_again, OPEN_RETRY_INTERVAL_MS + e2e.WAIT_END_ALLOWANCE_MS)


# How long a first run under Wine may take to let go of the port.
LET_GO_WAIT_SECONDS = 60.0

# How long the port's name leads to something that is no terminal after
# the restore pause.
NO_TERMINAL_AFTER_PAUSE_MS = 1500


class RestoreNameBrieflyNoTerminal(RestoreCase):
    def test_name_no_terminal_for_a_while_after_the_pause_completes_the_run(self):
        # While the regulator restarts, its port's name leads to a regular
        # file, a FIFO or the null device, until 1.5 s after the pause; the
        # reopen waits that out as it does a missing port.
        self.only_on(NATIVE, "a POSIX name that leads to no terminal")
        name = self.write_file("settings.txt", FILE_CONTENT)
        makers = {"regular file": lambda path: open(path, "wb").close(),
                  "FIFO": os.mkfifo,
                  "link to /dev/null": lambda path: os.symlink("/dev/null", path)}
        for kind, make in makers.items():
            with self.subTest(kind=kind):
                regulator = self.start_regulator(USB)
                link = regulator.link_path
                terminal = os.readlink(link)
                first = {}
                thread = threading.Thread(target=lambda: first.update(zip(
                    ("output", "status", "elapsed"),
                    zelvo_utility.run(self.settings, ["-P" + link, "-F" + name, "-R", "-v"],
                                      cwd=self.folder))))
                thread.start()
                self.addCleanup(thread.join)
                e2e.await_condition(lambda: regulator.simulator.records("close"),
                                    LET_GO_WAIT_SECONDS, "the run to let go of the port")
                let_go = time.monotonic()
                stand_in = link + ".other"
                make(stand_in)
                os.replace(stand_in, link)
                time.sleep((FACTORY_RESTORE_PAUSE_MS + NO_TERMINAL_AFTER_PAUSE_MS) / 1000.0
                           - (time.monotonic() - let_go))
                os.symlink(terminal, stand_in)
                os.replace(stand_in, link)
                back = time.monotonic()
                thread.join()
                self.exited_at = time.monotonic()
                regulator.finish(reset_expected=first["status"] == 0)
                self.assertEqual(first["output"], self.console(
                    restored_opening(True, USB, link.encode(), name.encode())
                    + announced(True, LINES) + CLOSING))
                self.assertEqual(first["status"], 0)
                self.assert_reached(regulator, ["open", LISTENING_CHECK, FACTORY_RESTORE, "close",
                                                "open", LISTENING_CHECK] + LINES
                                    + [RESET, "close"])
                taken_again = regulator.records("open")[1].ms - regulator.to_simulator_ms(back)
                self.assertGreaterEqual(taken_again, -STAMP_LATENCY_MS)
                self.assertLessEqual(taken_again,
                                     OPEN_RETRY_INTERVAL_MS + e2e.WAIT_END_ALLOWANCE_MS)


class RestorePortGone(RestoreCase):
    def test_port_gone_after_the_pause_ends_with_status_10(self):
        # Unplugged by the restore, never back: the port cannot be opened
        # again, neither at the end of the pause nor in the 5000 ms after it.
        name = self.write_file("settings.txt", FILE_CONTENT)
        for verbose in (False, True):
            with self.subTest(verbose=verbose):
                regulator = self.start_regulator(USB, plan=['"$MSR:@" vanish'])
                port = regulator.port_name.encode()
                output, status = self.run_utility(
                    regulator, ["-F" + name, "-R"] + (["-v"] if verbose else []))
                self.assert_output(output, restored_opening(verbose, USB, port, name.encode())
                                   + PORT_NOT_OPENED + REOPEN_FAILED
                                   + failed(verbose, 10, PORT_DOES_NOT_EXIST))
                self.assertEqual(status, 10)
                requested = regulator.command_record(FACTORY_RESTORE).ms
                ended = regulator.to_simulator_ms(self.exited_at) - requested
                self.assertGreaterEqual(ended, FACTORY_RESTORE_PAUSE_MS + OPEN_RETRY_LIMIT_MS
                                        - STAMP_LATENCY_MS)
                self.assertLessEqual(ended, FACTORY_RESTORE_PAUSE_MS + OPEN_RETRY_LIMIT_MS
                                     + OPEN_RETRY_INTERVAL_MS + e2e.PROCESS_END_ALLOWANCE_MS)
                # The port vanishes as the restore request arrives, before or
                # after the utility lets go of it; either way it is not
                # opened again.
                self.assertIn(regulator.story(),
                              (["open", LISTENING_CHECK, FACTORY_RESTORE, "close"],
                               ["open", LISTENING_CHECK, FACTORY_RESTORE]))
                self.assertEqual(len(regulator.records("vanish")), 1)


class RestorePortClaimed(RestoreCase):
    def test_second_run_during_the_pause_ends_with_status_10(self):
        # The port stays the first run's while it is let go for the pause:
        # a second run started then sends nothing and names the holder.
        name = self.write_file("settings.txt", FILE_CONTENT)
        regulator = self.start_regulator(USB)
        port = regulator.port_name.encode()
        lock_file = None
        if self.target != WINDOWS:
            lock_file = zelvo_claims.lock_file_of(regulator.port_name)
            if lock_file is None:
                self.skipTest("no writable lock directory here")
        first = {}
        thread = threading.Thread(target=lambda: first.update(zip(
            ("output", "status", "elapsed"),
            zelvo_utility.run(self.settings, ["-P" + regulator.port_name, "-F" + name, "-R"],
                              cwd=self.folder))))
        thread.start()
        self.addCleanup(thread.join)
        e2e.await_condition(lambda: regulator.simulator.records("close"), LET_GO_WAIT_SECONDS,
                            "the first run to let go of the port")
        if self.target == WINDOWS:
            claim = b"Global\\zelvo-transfer-port-" + port.upper()
            refusal = port_claimed(claim)
        else:
            with open(lock_file, "rb") as lock:
                held = lock.read()
            self.assertRegex(held, rb"^ {0,9}[0-9]{1,10}\n$")
            self.assertEqual(len(held), 11)  # ten characters and the line feed
            holder = int(held)
            self.assertEqual(os.path.realpath("/proc/%d/exe" % holder),
                             os.path.realpath(self.settings.executable))
            refusal = port_claimed(lock_file.encode(), holder)
        second_started = time.monotonic()
        output, status = self.run_bare(["-P" + regulator.port_name, "-F" + name, "-v"])
        self.assert_output(output, GREETING + sending_file(name.encode())
                           + link_line(USB.shown_name, port) + PORT_NOT_OPENED
                           + failed(True, 10, refusal))
        self.assertEqual(status, 10)
        if lock_file is not None:
            with open(lock_file, "rb") as lock:
                self.assertEqual(lock.read(), held)  # the refused run left it alone

        thread.join()
        if lock_file is not None:
            # Gone with the first run's last close. Looked at while the
            # simulator still holds its terminal: once it has ended, another
            # test's simulator may be given the same terminal, and its run
            # the same lock file.
            self.assertFalse(os.path.exists(lock_file))
        regulator.finish(reset_expected=first["status"] == 0)
        self.assertEqual(first["output"], self.console(opening(False, USB, port)
                                                       + announced(False, LINES) + CLOSING))
        self.assertEqual(first["status"], 0)
        # Only the first run reached the regulator, and the second was
        # started while the port was let go.
        self.assert_reached(regulator, ["open", LISTENING_CHECK, FACTORY_RESTORE, "close", "open",
                                        LISTENING_CHECK] + LINES + [RESET, "close"])
        self.assertLess(regulator.to_simulator_ms(second_started),
                        regulator.records("open")[1].ms)


class RestorePortClaimedUnderAnotherName(RestoreCase):
    def test_second_name_of_the_port_during_the_pause_ends_with_status_10(self):
        # Windows opens a device path with trailing dots and spaces trimmed:
        # runs through such a name, started while the first run has let go
        # of the port, are refused by the first run's claim and send nothing.
        self.only_on(WINDOWS, "a COM port's other names, as Win32 trims them")
        name = self.write_file("settings.txt", FILE_CONTENT)
        regulator = self.start_regulator(USB)
        port = regulator.port_name
        first = {}
        thread = threading.Thread(target=lambda: first.update(zip(
            ("output", "status", "elapsed"),
            zelvo_utility.run(self.settings, ["-P" + port, "-F" + name, "-R"],
                              cwd=self.folder))))
        thread.start()
        self.addCleanup(thread.join)
        e2e.await_condition(lambda: regulator.simulator.records("close"), LET_GO_WAIT_SECONDS,
                            "the first run to let go of the port")
        # All at once, so that every one of them falls inside the pause.
        other_names = [port + ".", port + " ", port.lower() + ". ."]
        second_started = time.monotonic()
        seconds = {}
        threads = [threading.Thread(target=lambda other=other: seconds.update({other: (
            zelvo_utility.run(self.settings, ["-P" + other, "-F" + name, "-v"],
                              cwd=self.folder))})) for other in other_names]
        for second in threads:
            second.start()
        for second in threads:
            second.join()
        refusal = port_claimed(b"Global\\zelvo-transfer-port-" + port.upper().encode())
        for other in other_names:
            with self.subTest(name=other):
                output, status, _ = seconds[other]
                self.assertEqual(output, self.console(
                    GREETING + sending_file(name.encode()) + link_line(USB.shown_name,
                                                                       other.encode())
                    + PORT_NOT_OPENED + failed(True, 10, refusal)))
                self.assertEqual(status, 10)

        thread.join()
        regulator.finish(reset_expected=first["status"] == 0)
        self.assertEqual(first["status"], 0)
        self.assert_reached(regulator, ["open", LISTENING_CHECK, FACTORY_RESTORE, "close", "open",
                                        LISTENING_CHECK] + LINES + [RESET, "close"])
        self.assertLess(regulator.to_simulator_ms(second_started),
                        regulator.records("open")[1].ms)


class RestoreNotAnsweredAfterwards(RestoreCase):
    def test_regulator_silent_after_the_restore_ends_with_status_6(self):
        name = self.write_file("settings.txt", FILE_CONTENT)
        for link, verbose in ((USB, False), (CAN, True)):
            with self.subTest(link=link, verbose=verbose):
                # Command 3 is the second listening check.
                regulator = self.start_regulator(link, plan=["3+ silent"])
                port = regulator.port_name.encode()
                output, status = self.run_utility(
                    regulator, ["-F" + name, "-R"] + (["-v"] if verbose else []))
                self.assert_output(output, restored_opening(verbose, link, port, name.encode())
                                   + failed(verbose, 6, NOT_LISTENING))
                self.assertEqual(status, 6)
                self.assert_reached(regulator, ["open", LISTENING_CHECK, FACTORY_RESTORE]
                                    + pause_story(link) + [LISTENING_CHECK, "close"])
                self.assert_restore_pause(regulator)
                self.assert_wait_ran_out(regulator, LISTENING_CHECK, LISTENING_CHECK_TIMEOUT_MS,
                                         occurrence=1)


if __name__ == "__main__":
    unittest.main()
