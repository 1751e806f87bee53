"""What waits in the port is never taken for an answer, an answer that
reaches the port in time is never refused, and verbose mode tells what came
back in place of an answer and when the port stopped working."""

import resource
import unittest

import end_to_end as e2e
from end_to_end import CAN, USB, failed, opening
from expected_messages import (CHECK_PASSED, CLOSING, GREETING, NOT_ACCEPTED, NOTHING_CAME_BACK,
                               PORT_STOPPED_WORKING, dots, partly_sent, regulator_answered,
                               sending_line)
from zelvo_protocol import ACKNOWLEDGEMENT_TIMEOUT_MS, LISTENING_CHECK, RESET

LINES = [b"$ABC:1", b"$DEF:2", b"$GHI:3"]
FILE_CONTENT = b"".join(line + b"\n" for line in LINES)


def answered_twice(link):
    """Two answers in one burst: two frames written back to back on a
    framed link (CAN), one write of plain bytes (USB)."""
    return r'reply "AOK\r\n" "AOK\r\n"' if link.framed else r'reply "AOK\r\nAOK\r\n"'


# How long before the deadline the answer reaches the port.
EARLY_BY_MS = 5


def wait_begins_ms(link):
    """When the utility's wait begins after the command reached the
    regulator: behind the pause after the last frame on a framed link (CAN),
    at once on plain bytes (USB)."""
    return e2e.FRAME_PAUSE_MS if link.framed else 0


# A vanished port ends the run within this long after the command (an
# unanswered wait, then the process's end), and costs the utility no more
# processor time than this (a read loop that spins on the dead port would
# cost seconds).
VANISHED_END_MS = (ACKNOWLEDGEMENT_TIMEOUT_MS + e2e.WAIT_END_ALLOWANCE_MS
                   + e2e.PROCESS_END_ALLOWANCE_MS)
VANISHED_PROCESSOR_S = 1.0


class PortInputCase(e2e.EndToEndCase):
    def run_lines(self, link, plan, lines=LINES, arguments=(), extra_arguments=()):
        name = self.write_file("settings.txt", b"".join(line + b"\n" for line in lines))
        regulator = self.start_regulator(link, plan=plan, extra_arguments=extra_arguments)
        output, status = self.run_utility(regulator, ["-F" + name] + list(arguments))
        return regulator, name.encode(), output, status

    def assert_stale_answer_is_discarded(self, link):
        # A late answer of an earlier run waits in the port; the listening
        # check is answered, the only command line is not.
        regulator, _, output, status = self.run_lines(
            link, ["2 silent"], lines=LINES[:1], extra_arguments=["--stale", r'"AOK\r\n"'])
        self.assert_output(output, GREETING + dots(1))
        self.assertEqual(status, 4)
        self.assert_reached(regulator, ["open", LISTENING_CHECK, LINES[0], "close"])
        self.assert_wait_ran_out(regulator, LINES[0], ACKNOWLEDGEMENT_TIMEOUT_MS)

    def assert_next_command_waits_for_its_own_answer(self, link):
        late_ms = 1000
        regulator, _, output, status = self.run_lines(
            link, ["2 " + answered_twice(link), "3 late %d" % late_ms])
        self.assert_output(output, GREETING + dots(3) + CLOSING)
        self.assertEqual(status, 0)
        self.assert_reached(regulator, ["open", LISTENING_CHECK] + LINES + [RESET, "close"])
        waited = regulator.command_record(LINES[2]).ms - regulator.command_record(LINES[1]).ms
        self.assertGreaterEqual(waited, late_ms - e2e.STAMP_LATENCY_MS)

    def assert_answer_just_before_the_deadline_is_taken(self, link):
        due = ACKNOWLEDGEMENT_TIMEOUT_MS + wait_begins_ms(link) - EARLY_BY_MS
        regulator, _, output, status = self.run_lines(link, ["2 at %d" % due], lines=LINES[:2])
        self.assert_output(output, GREETING + dots(2) + CLOSING)
        self.assertEqual(status, 0)
        self.assert_reached(regulator, ["open", LISTENING_CHECK] + LINES[:2] + [RESET, "close"])
        command, answer = [record for record in regulator.records("command", "reply")][2:4]
        self.assertEqual(command.text(), LINES[0])
        self.assertGreaterEqual(answer.ms - command.ms, due)

    def assert_what_came_back_is_shown(self, link, plan, came_back):
        regulator, name, output, status = self.run_lines(link, [plan], arguments=["-v"])
        port = regulator.port_name.encode()
        self.assert_output(output, opening(True, link, port, name) + CHECK_PASSED
                           + sending_line(LINES[0]) + sending_line(LINES[1])
                           + failed(True, 4, NOT_ACCEPTED + came_back + partly_sent(1)))
        self.assertEqual(status, 4)
        self.assert_reached(regulator, ["open", LISTENING_CHECK] + LINES[:2] + ["close"])

    def assert_vanished_port_ends_the_run(self, link):
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        regulator, name, output, status = self.run_lines(link, ["3 vanish"], arguments=["-v"])
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        self.assertEqual(status, 4)
        self.assertEqual(regulator.story(), ["open", LISTENING_CHECK] + LINES[:2])
        ended = (regulator.to_simulator_ms(self.exited_at)
                 - regulator.command_record(LINES[1]).ms)
        self.assertLessEqual(ended, VANISHED_END_MS)
        processor = (after.ru_utime + after.ru_stime) - (before.ru_utime + before.ru_stime)
        self.assertLess(processor, VANISHED_PROCESSOR_S)
        port = regulator.port_name.encode()
        self.assert_output(output, opening(True, link, port, name) + CHECK_PASSED
                           + sending_line(LINES[0]) + sending_line(LINES[1])
                           + failed(True, 4, NOT_ACCEPTED + NOTHING_CAME_BACK
                                    + PORT_STOPPED_WORKING + partly_sent(1)))


class StaleAnswer(PortInputCase):
    def test_usb(self):
        self.assert_stale_answer_is_discarded(USB)

    def test_can(self):
        self.assert_stale_answer_is_discarded(CAN)


class AnsweredTwice(PortInputCase):
    def test_usb(self):
        self.assert_next_command_waits_for_its_own_answer(USB)

    def test_can(self):
        self.assert_next_command_waits_for_its_own_answer(CAN)


class AnswerJustBeforeTheDeadline(PortInputCase):
    def test_usb(self):
        self.assert_answer_just_before_the_deadline_is_taken(USB)

    def test_can(self):
        self.assert_answer_just_before_the_deadline_is_taken(CAN)


class WhatCameBack(PortInputCase):
    """The last 40 bytes that the wait saw, control bytes escaped; on CAN
    the data of the frames alone."""

    def test_usb_refusal(self):
        # 45 bytes over two reads: the first 5 are cut.
        self.assert_what_came_back_is_shown(
            USB, r'3 refuse "cut off here: " pause=30 "ERR 17\x1b[2J value out of range\r\n"',
            regulator_answered(b"ff here: ERR 17\\x1B[2J value out of range\\x0D\\x0A"))

    def test_can_refusal(self):
        self.assert_what_came_back_is_shown(
            CAN, r'3 refuse id=1D7EF1A5 "AOK" "NAK 7\r\n"',
            regulator_answered(b"NAK 7\\x0D\\x0A"))

    def test_nothing(self):
        self.assert_what_came_back_is_shown(USB, "3 silent", NOTHING_CAME_BACK)


class PortVanishes(PortInputCase):
    def test_usb(self):
        self.assert_vanished_port_ends_the_run(USB)

    def test_can(self):
        self.assert_vanished_port_ends_the_run(CAN)


if __name__ == "__main__":
    unittest.main()
