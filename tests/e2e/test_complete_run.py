"""Complete runs on both links: the listening check, the command lines of
the file and nothing else, the reset, the closing lines and status 0."""

import unittest

import end_to_end as e2e
from end_to_end import CAN, LINKS, USB, announced, opening
from expected_messages import CHECK_PASSED, CLOSING
from zelvo_protocol import LISTENING_CHECK, RESET

LONGEST_COMMAND = b"$LNG:" + b"0123456789" * 19 + b"abcd"  # 199 characters

# A command file as operators write them: comments, blank lines, both kinds
# of line end, leading blanks, notes and lines that are no command. Beside
# each line, what reaches the regulator.
MIXED_FILE = [
    (b"\xef\xbb\xbf$BOM:1\r\n", b"$BOM:1"),          # UTF-8 mark dropped
    (b"# pump settings, east wing\r\n", None),
    (b"$ABC:1,2,3\r\n", b"$ABC:1,2,3"),
    (b"\n", None),
    (b"\r\n", None),
    (b"# $NOT:sent\n", None),
    (b"  $DEF:leading blanks\n", b"  $DEF:leading blanks"),
    (b"hello regulator\n", None),
    (b"$AB:\n", None),                                # too short
    (b"$ABCD:1\n", None),                             # no colon four behind "$"
    (b"$$ABC:1\n", None),
    (b"ABC:DEF\n", None),
    (b"x$GHI:with x\r\r\n", b"x$GHI:with x"),
    (b"$JKL:UU\t # a note\n", b"$JKL:UU\t # a note"),  # U is the frame end byte
    (b" #$MNO:1\n", b" #$MNO:1"),                     # "#" marks a comment only first
    (b"#" + b"-" * 249 + b"\n", None),                # a long comment is no command
    (LONGEST_COMMAND + b"\r\n", LONGEST_COMMAND),
    (b"$STU:123\n", b"$STU:123"),                     # exactly one full frame
    (b"$STU:1234\n", b"$STU:1234"),                   # one byte into a second
    (b"\r\r\n", None),
    (b"$XYZ:last line, no line end", b"$XYZ:last line, no line end"),
]
MIXED_CONTENT = b"".join(line for line, _ in MIXED_FILE)
MIXED_COMMANDS = [sent for _, sent in MIXED_FILE if sent is not None]


class CompleteRun(e2e.EndToEndCase):
    def test_sends_exactly_the_command_lines_then_resets(self):
        name = self.write_file("settings.txt", MIXED_CONTENT)
        for link in LINKS:
            for verbose in (False, True):
                with self.subTest(link=link, verbose=verbose):
                    regulator = self.start_regulator(link)
                    port = regulator.port_name.encode()
                    output, status = self.run_utility(
                        regulator, ["-F" + name] + (["-v"] if verbose else []))
                    self.assert_output(output,
                                       opening(verbose, link, port, name.encode())
                                       + e2e.only_verbose(verbose, CHECK_PASSED)
                                       + announced(verbose, MIXED_COMMANDS)
                                       + CLOSING)
                    self.assertEqual(status, 0)
                    self.assert_reached(regulator, ["open", LISTENING_CHECK] + MIXED_COMMANDS
                                        + [RESET, "close"])

    def test_runs_that_stream_nothing_still_reset(self):
        json_name = self.write_file("settings.json", b'{"pump": 1}\n')
        comments = self.write_file("comments.txt", b"# nothing to send\r\n\r\nhello\n")
        cases = [
            # link, verbose, switches, the command file shown in verbose mode
            (USB, True, ["-J" + json_name], b""),
            (CAN, False, ["-J" + json_name], b""),
            (USB, False, ["-F" + comments], comments.encode()),
            (CAN, True, ["-F" + comments, "-J" + json_name], comments.encode()),
        ]
        for link, verbose, switches, shown in cases:
            with self.subTest(link=link, verbose=verbose, switches=switches):
                regulator = self.start_regulator(link)
                output, status = self.run_utility(regulator,
                                                  switches + (["-v"] if verbose else []))
                self.assert_output(output,
                                   opening(verbose, link, regulator.port_name.encode(), shown)
                                   + e2e.only_verbose(verbose, CHECK_PASSED) + CLOSING)
                self.assertEqual(status, 0)
                self.assert_reached(regulator, ["open", LISTENING_CHECK, RESET, "close"])


if __name__ == "__main__":
    unittest.main()
