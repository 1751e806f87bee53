"""Answers that are valid but awkward: "AOK" split over reads and frames,
among other bytes, behind garbage and frames for someone else, late within
the time-out, "AAOK". And look-alikes that are no answer at all."""

import unittest

import end_to_end as e2e
from end_to_end import CAN, USB
from expected_messages import CLOSING, GREETING, dots
from zelvo_protocol import LISTENING_CHECK, RESET

LATE = b"$LAT:4000ms late"

# One command line per way of answering it; the plan step beside it.
USB_ANSWERS = [
    (b"$SPL:1", r'reply "AO" pause=30 "K\r\n"'),                  # over two reads
    (b"$SPL:2", r'reply "A" pause=20 "O" pause=20 "K"'),          # a read a byte
    (b"$SUR:1", r'reply "xyAOKzz\r\n"'),                          # among other bytes
    (b"$GAR:1", r'reply "\0\xff\xaa garbage AO\r\n" "AOK\r\n"'),  # behind garbage
    (b"$AAK:1", r'reply "AAOK\r\n"'),                             # the 2nd A starts anew
    (b"$AOA:1", r'reply "AOAOK\r\n"'),
    (b"$ZER:1", r'reply "AO\0K\r\n"'),                            # a zero byte is passed over
    (LATE, "late 4000"),
]

CAN_ANSWERS = [
    (b"$SPL:1", r'reply split=1 "AOK\r\n"'),                      # a frame a byte
    (b"$SPL:2", r'reply "A" pause=30 "OK"'),                      # over frames and reads
    (b"$SUR:1", r'reply "xyAOKzz\r\n"'),                          # among other bytes
    (b"$GAR:1", r'reply raw0x0102AAE300F0 raw"junk" "AOK\r\n"'),  # behind garbage
    (b"$OID:1", r'reply id=1D7EF1A5 "AOK" "AOK\r\n"'),            # behind a frame for another
    (b"$EMP:1", r'reply "" "AOK\r\n"'),                           # behind a frame with no data
    (b"$TWE:1", r'reply split=12 "---------AOK"'),                # a frame of 12 data bytes
    (b"$AAK:1", r'reply "AAOK\r\n"'),
    (b"$ZER:1", r'reply "AO\0K"'),
    (LATE, "late 4000"),
]

# Replies that only look like an acknowledgement.
USB_LOOK_ALIKES = r'reply "aok\r\n" "A-O-K\r\n" "AO\r\nK\r\n" "OK\r\n"'
CAN_LOOK_ALIKES = (r'reply id=1D7EF1A5 "AOK\r\n" id=1D7FF001 "AOK\r\n"'
                   r' raw0xAAE301F07E1D414F4B54'     # the end byte is wrong
                   r' raw0xAAC301F07E1D414F4B55')    # no data frame


def plan_for(answers):
    return ['"%s" %s' % (line.decode(), step) for line, step in answers]


class AwkwardCase(e2e.EndToEndCase):
    def assert_all_accepted(self, link, answers, extra_arguments=()):
        lines = [line for line, _ in answers]
        name = self.write_file("settings.txt", b"".join(line + b"\n" for line in lines))
        regulator = self.start_regulator(link, plan=plan_for(answers),
                                         extra_arguments=extra_arguments)
        output, status = self.run_utility(regulator, ["-F" + name])
        self.assert_output(output, GREETING + dots(len(lines)) + CLOSING)
        self.assertEqual(status, 0)
        self.assert_reached(regulator, ["open", LISTENING_CHECK] + lines + [RESET, "close"])
        # The late answer was late indeed.
        records = regulator.records()
        late = records.index(regulator.command_record(LATE))
        answer = next(record for record in records[late:] if record.kind == "reply")
        self.assertGreaterEqual(answer.ms - records[late].ms, 4000)

    def assert_not_accepted(self, link, look_alikes):
        lines = [b"$ABC:1", b"$LOK:1", b"$GHI:3"]
        name = self.write_file("settings.txt", b"".join(line + b"\n" for line in lines))
        regulator = self.start_regulator(link, plan=['"$LOK:1" ' + look_alikes])
        output, status = self.run_utility(regulator, ["-F" + name])
        self.assert_output(output, GREETING + dots(2))
        self.assertEqual(status, 4)
        self.assert_reached(regulator, ["open", LISTENING_CHECK] + lines[:2] + ["close"])


class AwkwardRepliesUsb(AwkwardCase):
    def test_awkward_answers_are_accepted(self):
        self.assert_all_accepted(USB, USB_ANSWERS)

    def test_look_alikes_are_not_accepted(self):
        self.assert_not_accepted(USB, USB_LOOK_ALIKES)


class AwkwardRepliesCan(AwkwardCase):
    def test_awkward_answers_are_accepted(self):
        # Answers come from a regulator whose identifier ends in 7F: any
        # sender is taken.
        self.assert_all_accepted(CAN, CAN_ANSWERS, ["--sender", "7F"])

    def test_look_alikes_are_not_accepted(self):
        self.assert_not_accepted(CAN, CAN_LOOK_ALIKES)


if __name__ == "__main__":
    unittest.main()
