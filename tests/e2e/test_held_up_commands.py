"""A CAN command of several frames that the regulator took in pieces never
ends in success, and a run that is held up never cuts a command itself. A
regulator finds the end of a command whose last frame is full only by the
quiet behind it (150 ms), so a run held up between two frames (stopped, or
starved of processor time) may cut the command in two: the frames that went
out before the gap become a command of their own, which the regulator
answers. A run held up so long that the regulator surely did so ends as not
accepted (status 4) as soon as the next frame is due; one held up less
sends every frame and ends with 4 only when a reply shows that the
regulator took a piece for a command. Verbose mode says how far apart the
frames went out. A stop from job control (Ctrl-Z, SIGTSTP) waits for the
whole command and the run goes on when continued. An answer that arrives
before the regulator could have seen a command's end is never its answer,
and no command reaches it before it has seen the end of the one before.

Job control is a POSIX matter: native only, but for the answers given
twice or without end."""

import os
import re
import signal
import subprocess
import time
import unittest

import end_to_end as e2e
from end_to_end import CAN, await_condition, opening
from expected_messages import (CHECK_PASSED, CLOSING, NOT_ACCEPTED, error_exit, frames_apart,
                               partly_sent, sending_line)
import zelvo_utility
from zelvo_protocol import (ACKNOWLEDGEMENT_TIMEOUT_MS, COMMAND_END_QUIET_MS, FRAME_GAP_CUT_MS,
                            LISTENING_CHECK, RESET)
from zelvo_settings import NATIVE

# The second line takes three frames (8, 8 and 6 data bytes).
LINES = [b"$ABC:1", b"$CHG:14.4,13.6,12.8,11", b"$DEF:2"]
FILE_CONTENT = b"".join(line + b"\n" for line in LINES)
FIRST_FRAME_OF_SECOND_LINE = 3  # behind the listening check and the first line
FRAMES_THROUGH_SECOND_LINE = 5

# Far longer than the quiet that ends a command, far shorter than a wait.
STOPPED_SECONDS = 0.3


def process_state(pid):
    """The state letter of /proc/PID/stat: "T" while stopped."""
    with open("/proc/%d/stat" % pid, "rb") as stat:
        return stat.read().rsplit(b")", 1)[1].split()[0].decode()


class HeldUpCase(e2e.EndToEndCase):
    def setUp(self):
        super().setUp()
        self.only_on(NATIVE, "POSIX job control")

    def start(self, regulator, arguments):
        name = self.write_file("settings.txt", FILE_CONTENT)
        arguments = [regulator.link.switch + regulator.port_name, "-F" + name] + arguments
        # A process group of its own whose parent is in another group of the
        # same session, so that a stop from job control is not discarded.
        return subprocess.Popen(zelvo_utility.command_for(self.settings, arguments),
                                cwd=self.folder, env=zelvo_utility.environment_for(self.settings),
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                stderr=subprocess.DEVNULL, preexec_fn=os.setpgrp)

    def stop_after_frames(self, regulator, process, count, signal_number):
        await_condition(lambda: len(regulator.simulator.records("frame")) >= count, 30,
                        "frame %d" % count)
        os.kill(process.pid, signal_number)
        await_condition(lambda: process_state(process.pid) == "T", 10, "the process to stop")

    def end_of(self, process):
        output = process.stdout.read()
        status = process.wait(30)
        self.exited_at = time.monotonic()
        self.last_status = status
        return output, status


class StoppedBetweenFrames(HeldUpCase):
    def test_a_command_cut_by_a_stop_is_not_accepted(self):
        regulator = self.start_regulator(CAN)
        process = self.start(regulator, ["-v"])
        self.stop_after_frames(regulator, process, FIRST_FRAME_OF_SECOND_LINE, signal.SIGSTOP)
        time.sleep(STOPPED_SECONDS)
        os.kill(process.pid, signal.SIGCONT)
        output, status = self.end_of(process)
        regulator.finish(reset_expected=False)
        self.assertEqual(status, 4)
        # The regulator took the frames before the stop for a command.
        commands = [record.text() for record in regulator.records("command")]
        self.assertEqual(commands[:2], [LISTENING_CHECK, LINES[0]])
        self.assertEqual(len(commands), 3, commands)
        self.assertTrue(LINES[1].startswith(commands[2]) and commands[2] != LINES[1], commands)
        # How far apart the frames went out is a figure of this run.
        gap = re.search(rb"in frames (\d+) ms apart", output)
        self.assertIsNotNone(gap, output)
        gap_ms = int(gap.group(1))
        self.assertGreaterEqual(gap_ms, STOPPED_SECONDS * 1000)
        port = regulator.port_name.encode()
        self.assert_output(output, opening(True, CAN, port, b"settings.txt") + CHECK_PASSED
                           + sending_line(LINES[0]) + sending_line(LINES[1]) + NOT_ACCEPTED
                           + frames_apart(b"The line", gap_ms) + partly_sent(1) + error_exit(4))


class StoppedBetweenFramesBriefly(HeldUpCase):
    # Stops that hold the second line's second frame back to about 135 and
    # 165 ms behind its first: the regulator takes the line whole, or the
    # first frame for a command of its own; either way every frame goes out.
    STOPS_MS = (125, 155)

    def test_every_frame_goes_out_and_the_replies_tell(self):
        for stopped_ms in self.STOPS_MS:
            with self.subTest(stopped_ms=stopped_ms):
                self.stop_briefly(stopped_ms)

    def stop_briefly(self, stopped_ms):
        regulator = self.start_regulator(CAN)
        process = self.start(regulator, ["-v"])
        deadline = time.monotonic() + 30
        while len(regulator.simulator.records("frame")) < FIRST_FRAME_OF_SECOND_LINE:
            self.assertLess(time.monotonic(), deadline, "the second line's first frame")
            time.sleep(0.001)
        os.kill(process.pid, signal.SIGSTOP)
        time.sleep(stopped_ms / 1000.0)
        os.kill(process.pid, signal.SIGCONT)
        output, status = self.end_of(process)
        regulator.finish(reset_expected=status == 0)
        commands = [record.text() for record in regulator.records("command")]
        frames = regulator.records("frame")
        self.assertEqual(commands[:2], [LISTENING_CHECK, LINES[0]])
        if len(frames) == FIRST_FRAME_OF_SECOND_LINE:
            # Held up beyond the cut after all: the regulator has surely
            # taken the first frame for a command, and nothing more went.
            gap = re.search(rb"in frames (\d+) ms apart", output)
            self.assertIsNotNone(gap, output)
            self.assertGreater(int(gap.group(1)), FRAME_GAP_CUT_MS)
            self.assertEqual(status, 4)
            return
        # The refusal cut nothing: every frame of the line reached the regulator.
        self.assertGreaterEqual(len(frames), FRAMES_THROUGH_SECOND_LINE)
        if commands[2] == LINES[1]:
            self.assertEqual(status, 0, output)
            self.assertEqual(commands, [LISTENING_CHECK] + LINES + [RESET])
            return
        self.assertEqual(commands[2:], [LINES[1][:8], LINES[1][8:]])
        self.assertGreater(frames[FIRST_FRAME_OF_SECOND_LINE].ms
                           - frames[FIRST_FRAME_OF_SECOND_LINE - 1].ms, COMMAND_END_QUIET_MS)
        self.assertEqual(status, 4, output)
        self.assertIn(b"ms apart: the regulator may have taken it in pieces.", output)


class CtrlZ(HeldUpCase):
    def test_a_stop_waits_for_the_whole_command(self):
        regulator = self.start_regulator(CAN)
        process = self.start(regulator, [])
        self.stop_after_frames(regulator, process, FIRST_FRAME_OF_SECOND_LINE, signal.SIGTSTP)
        # Stopped behind the whole second line, before the third.
        time.sleep(STOPPED_SECONDS)
        self.assertEqual(process_state(process.pid), "T")
        frames = len(regulator.simulator.records("frame"))
        self.assertEqual(frames, FRAMES_THROUGH_SECOND_LINE)
        os.kill(process.pid, signal.SIGCONT)
        output, status = self.end_of(process)
        regulator.finish(reset_expected=status == 0)
        self.assert_output(output, e2e.GREETING + b"..." + CLOSING)
        self.assertEqual(status, 0)
        self.assert_reached(regulator, ["open", LISTENING_CHECK] + LINES + [RESET, "close"])


class AnsweredTwiceBeforeTheLastFrame(e2e.EndToEndCase):
    def test_a_second_answer_is_not_taken_for_the_next_command(self):
        # The first line is answered twice, 80 ms apart: the second answer
        # comes once the second line's first frame has gone out (one that
        # comes in the pause behind the first line's frame is discarded
        # before the second line goes out). The second line is not answered.
        name = self.write_file("settings.txt", FILE_CONTENT)
        regulator = self.start_regulator(CAN, plan=[r'2 reply "AOK\r\n" pause=80 "AOK\r\n"',
                                                    "3 silent"])
        output, status = self.run_utility(regulator, ["-F" + name])
        self.assert_output(output, e2e.GREETING + b"..")
        self.assertEqual(status, 4)
        self.assert_reached(regulator, ["open", LISTENING_CHECK] + LINES[:2] + ["close"])
        # The second line's wait ran its whole time, from the pause behind
        # its last frame (the command's stamp).
        let_go = regulator.records("close")[-1].ms - regulator.command_record(LINES[1]).ms
        self.assertGreaterEqual(let_go, ACKNOWLEDGEMENT_TIMEOUT_MS + e2e.FRAME_PAUSE_MS
                                - e2e.STAMP_LATENCY_MS)


class AnswersThatAreNoAnswer(e2e.EndToEndCase):
    """Lines of one full frame: the regulator sees the end of one only after
    its quiet, and an answer before then is not its answer."""

    def run_answered(self, lines, plan):
        name = self.write_file("settings.txt", b"".join(line + b"\n" for line in lines))
        regulator = self.start_regulator(CAN, plan=plan)
        output, status = self.run_utility(regulator, ["-F" + name])
        return regulator, status

    def test_a_second_answer_does_not_run_two_commands_together(self):
        # The first line's second answer comes 60 ms behind its first, when
        # the second line's only frame has just gone out.
        lines = [b"$AAA:1", b"$BBB:123", b"$CCC:1"]
        regulator, status = self.run_answered(lines, [r'2 reply "AOK\r\n" pause=60 "AOK\r\n"'])
        self.assert_reached(regulator, ["open", LISTENING_CHECK] + lines + [RESET, "close"])
        self.assertEqual(status, 0)
        # The second line was answered after its quiet, and the third
        # followed only once the regulator had seen the second's end.
        second = regulator.command_record(lines[1]).ms
        third = regulator.command_record(lines[2]).ms
        self.assertGreater(third - second, COMMAND_END_QUIET_MS)

    def test_a_babbling_regulator_does_not_run_commands_together(self):
        # From the end of the second line on the regulator babbles "AOK".
        lines = [b"$AAA:1", b"$BBB:123", b"$CCC:456", b"$DDD:789"]
        for every_ms in (2, 40):
            with self.subTest(every_ms=every_ms):
                regulator, status = self.run_answered(
                    lines, [r'3 chatter "AOK\r\n" every=%d' % every_ms])
                # Babble is taken for answers (stop and wait has nothing to
                # tell them apart by), but every command reached the
                # regulator as it was sent, the reset too.
                commands = [record.text() for record in regulator.records("command")]
                self.assertEqual(commands, [LISTENING_CHECK] + lines + [RESET])
                self.assertEqual(status, 0)


if __name__ == "__main__":
    unittest.main()
