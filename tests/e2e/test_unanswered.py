"""Waits that run out: a refused command line (status 4) and a regulator
that does not answer the listening check (status 6). Each ends a little
more than 5000 ms after the unanswered command arrived."""

import unittest

import end_to_end as e2e
from end_to_end import CAN, USB, announced, failed, only_verbose, opening
from expected_messages import (CHECK_PASSED, NOT_ACCEPTED, NOT_LISTENING,
                               NOTHING_CAME_BACK, partly_sent, regulator_answered)
from zelvo_protocol import ACKNOWLEDGEMENT_TIMEOUT_MS, LISTENING_CHECK, LISTENING_CHECK_TIMEOUT_MS

LINES = [b"$ABC:1", b"$DEF:2,refused", b"$GHI:3"]
FILE_CONTENT = b"".join(line + b"\r\n" for line in LINES)


class UnansweredCase(e2e.EndToEndCase):
    def assert_refused_line(self, link, verbose, plan, came_back):
        """The refused line is the last thing sent: no later line and no
        reset follow it. Verbose mode shows what came back in its place."""
        name = self.write_file("settings.txt", FILE_CONTENT)
        regulator = self.start_regulator(link, plan=plan)
        port = regulator.port_name.encode()
        output, status = self.run_utility(regulator, ["-F" + name] + (["-v"] if verbose else []))
        self.assert_output(output, opening(verbose, link, port, name.encode())
                           + only_verbose(verbose, CHECK_PASSED)
                           + announced(verbose, LINES[:2])
                           + failed(verbose, 4, NOT_ACCEPTED + came_back + partly_sent(1)))
        self.assertEqual(status, 4)
        self.assert_reached(regulator, ["open", LISTENING_CHECK] + LINES[:2] + ["close"])
        self.assert_wait_ran_out(regulator, LINES[1], ACKNOWLEDGEMENT_TIMEOUT_MS)

    def assert_not_listening(self, link, verbose, plan):
        name = self.write_file("settings.txt", FILE_CONTENT)
        regulator = self.start_regulator(link, plan=plan)
        port = regulator.port_name.encode()
        output, status = self.run_utility(regulator, ["-F" + name] + (["-v"] if verbose else []))
        self.assert_output(output, opening(verbose, link, port, name.encode())
                           + failed(verbose, 6, NOT_LISTENING))
        self.assertEqual(status, 6)
        self.assert_reached(regulator, ["open", LISTENING_CHECK, "close"])
        self.assert_wait_ran_out(regulator, LISTENING_CHECK, LISTENING_CHECK_TIMEOUT_MS)


REFUSE = '~"refused" refuse'
IGNORE = '~"refused" silent'


def refused_line(link, verbose, plan_step):
    """A test of assert_refused_line, for a table of cases."""
    came_back = NOTHING_CAME_BACK if plan_step == IGNORE else regulator_answered(b"ERR\\x0D\\x0A")
    return lambda case: case.assert_refused_line(link, verbose, [plan_step], came_back)


def not_listening(link, verbose, plan_step):
    """A test of assert_not_listening, for a table of cases."""
    return lambda case: case.assert_not_listening(link, verbose, [plan_step])


class RefusedLineUsb(UnansweredCase):
    test_refused_quiet = refused_line(USB, False, REFUSE)
    test_unanswered_verbose = refused_line(USB, True, IGNORE)


class RefusedLineCan(UnansweredCase):
    test_refused_verbose = refused_line(CAN, True, REFUSE)
    test_unanswered_quiet = refused_line(CAN, False, IGNORE)


class SilentRegulator(UnansweredCase):
    test_usb_quiet = not_listening(USB, False, "* silent")
    test_can_verbose = not_listening(CAN, True, "* silent")


class EndlessChatter(UnansweredCase):
    """Bytes that arrive back to back and never make "AOK" do not hold the
    wait open beyond its time-out."""

    test_usb = not_listening(USB, True, "1 chatter")
    test_can = not_listening(CAN, False, "1 chatter")


if __name__ == "__main__":
    unittest.main()
