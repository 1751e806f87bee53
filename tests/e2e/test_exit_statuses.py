"""The runs that end before the regulator is asked anything (statuses 1, 2,
3, 5, 10 and 11), and the requests that cannot be written (7 and 8). These
are the checks of those statuses; tests/process adds only why a port that
exists did not open (held elsewhere, not permitted) and what a run sets on
a port."""

import unittest

import end_to_end as e2e
import zelvo_utility
from end_to_end import LINKS, announced, failed, only_verbose, opening
from expected_messages import (ALL_DONE, CHECK_PASSED, CLEARING, GREETING, HELP_TEXT,
                               NOT_UNDERSTOOD, PORT_DOES_NOT_EXIST, PORT_NOT_OPENED,
                               RESET_FAILED, RESTORE_FAILED, NOT_ACCEPTED,
                               command_file_not_opened, not_sent_in_time, error_exit, json_file_not_opened,
                               file_without_switch, link_line, no_space_after, partly_sent,
                               port_finder_hint, port_name_right_behind, port_not_configured,
                               refused_file, sending_file)
from zelvo_protocol import ACKNOWLEDGEMENT_TIMEOUT_MS, LISTENING_CHECK
from zelvo_settings import NATIVE, WINDOWS

LINES = [b"$ABC:1", b"$DEF:2", b"$GHI:3"]
FILE_CONTENT = b"".join(line + b"\n" for line in LINES)

VERBOSITIES = ((False, []), (True, ["-v"]))

# The program that lists the ports, as the operator types it on the target.
PORT_FINDER = {NATIVE: b"zelvo_ports", WINDOWS: b"zelvo_ports.exe"}

PORT_MISSING = b"Please supply a port name for parameter \r\n"
COMMAND_FILE_MISSING = b"Please supply a filename for parameter -F\r\n"


class NothingSent(e2e.EndToEndCase):
    """The run ends before any byte goes to the regulator."""

    def test_command_line_without_a_file_ends_with_status_1(self):
        # Nothing named, or files without a port.
        cases = [
            ([], GREETING + NOT_UNDERSTOOD),
            (["-v"], GREETING + NOT_UNDERSTOOD + error_exit(1)),
            (["-h"], GREETING + HELP_TEXT + NOT_UNDERSTOOD),
            (["-h", "-v"], GREETING + HELP_TEXT + NOT_UNDERSTOOD + error_exit(1)),
            (["-Fconfig.txt", "-Jsettings.json"], GREETING + NOT_UNDERSTOOD),
        ]
        for arguments, text in cases:
            with self.subTest(arguments=arguments):
                output, status = self.run_bare(arguments)
                self.assert_output(output, text)
                self.assertEqual(status, 1)
        # A port alone.
        for link in LINKS:
            for verbose, switch in VERBOSITIES:
                with self.subTest(link=link, verbose=verbose):
                    regulator = self.start_regulator(link)
                    output, status = self.run_utility(regulator, switch)
                    self.assert_output(output, GREETING + NOT_UNDERSTOOD + failed(verbose, 1))
                    self.assertEqual(status, 1)
                    self.assert_reached(regulator, [])  # the port is not even opened

    def test_command_line_mistakes_name_the_next_step_with_v(self):
        # The fixed texts as they are; with -v one line a mistake behind them.
        self.write_file("settings.txt", FILE_CONTENT)
        cases = [
            # arguments, printed while parsing, the next steps
            (["-PCOM3", "settings.txt"], b"", file_without_switch(b"settings.txt")),
            (["-PCOM3", "absent.txt"], b"", b""),  # no file by that name: no hint
            (["-PCOM3", "-F", "settings.txt"], COMMAND_FILE_MISSING,
             no_space_after(b"-F", b"settings.txt")),
            (["-f", "absent.txt", "-PCOM3"], COMMAND_FILE_MISSING,
             no_space_after(b"-f", b"absent.txt")),
            (["-P", "/dev/ttyACM7", "-Fsettings.txt"], PORT_MISSING,
             no_space_after(b"-P", b"/dev/ttyACM7")),
            (["-Fsettings.txt", "-P"], PORT_MISSING, port_name_right_behind(b"-P")),
            (["-P", "-Fsettings.txt"], PORT_MISSING, port_name_right_behind(b"-P")),
        ] + [([link.switch, "-Fsettings.txt"], PORT_MISSING,
              port_name_right_behind(link.switch.encode())) for link in LINKS]
        for arguments, parsing, next_steps in cases:
            for verbose, switch in VERBOSITIES:
                with self.subTest(arguments=arguments, verbose=verbose):
                    output, status = self.run_bare(arguments + switch)
                    self.assert_output(output, GREETING + parsing + NOT_UNDERSTOOD
                                       + only_verbose(verbose, next_steps)
                                       + failed(verbose, 1))
                    self.assertEqual(status, 1)

    def test_files_that_cannot_be_opened_end_with_status_2_or_3(self):
        good = self.write_file("settings.txt", FILE_CONTENT)
        (self.folder / "a-folder").mkdir()
        cases = [
            # switches, the command file shown, its message, status
            (["-Fmissing.txt"], b"missing.txt", command_file_not_opened(b"missing.txt"), 2),
            (["-F."], b".", command_file_not_opened(b"."), 2),  # a folder is no file
            (["-Fa-folder"], b"a-folder", command_file_not_opened(b"a-folder"), 2),
            (["-F" + good, "-Jmissing.json"], good.encode(),
             json_file_not_opened(b"missing.json"), 3),
            # A JSON file alone makes a usable command line; the command
            # file's line then shows an empty name.
            (["-Jmissing.json"], b"", json_file_not_opened(b"missing.json"), 3),
        ]
        for link in LINKS:
            for switches, shown, message, expected_status in cases:
                for verbose, switch in VERBOSITIES:
                    with self.subTest(link=link, switches=switches, verbose=verbose):
                        regulator = self.start_regulator(link)
                        port = regulator.port_name.encode()
                        output, status = self.run_utility(regulator, switches + switch)
                        self.assert_output(output, opening(verbose, link, port, shown)
                                           + failed(verbose, expected_status, message))
                        self.assertEqual(status, expected_status)
                        self.assert_reached(regulator, ["open", "close"])

    def test_refused_command_files_end_with_status_5(self):
        long_command = b"$LNG:" + b"x" * 195  # 200 characters
        cases = [
            # file content (or an existing path), reason, line
            (b"$ABC:1\n# note\n$DEF:\x002\n$GHI:3\n", b"holds a NUL byte", 3),
            ("$ABC:1\r\n$DEF:2\r\n".encode("utf-16"), b"saved as UTF-16, not as ASCII or UTF-8",
             None),
            (b"\xfe\xff" + "$ABC:1\r\n".encode("utf-16-be"),
             b"saved as UTF-16, not as ASCII or UTF-8", None),
            (b"$ABC:1\r\n" + long_command + b"\r\n$GHI:3\r\n",
             b"command longer than 199 characters", 2),
            ("/proc/self/mem", b"read error", 1),  # opens, but cannot be read
        ]
        for index, (content, reason, line) in enumerate(cases):
            link = LINKS[index % len(LINKS)]
            if isinstance(content, str):
                name = content
            else:
                name = self.write_file("refused%d.txt" % index, content)
            for verbose, switch in VERBOSITIES:
                with self.subTest(reason=reason, link=link, verbose=verbose):
                    regulator = self.start_regulator(link)
                    port = regulator.port_name.encode()
                    output, status = self.run_utility(regulator, ["-F" + name] + switch)
                    # The refusal is printed also without -v.
                    self.assert_output(output, opening(verbose, link, port, name.encode())
                                       + refused_file(name.encode(), reason, line)
                                       + failed(verbose, 5))
                    self.assertEqual(status, 5)
                    self.assert_reached(regulator, ["open", "close"])

    def test_port_that_does_not_exist_ends_with_status_10(self):
        port = zelvo_utility.missing_port_name(self.settings).encode()
        for link in LINKS:
            for verbose, switch in VERBOSITIES:
                with self.subTest(link=link, verbose=verbose):
                    output, status = self.run_bare([link.switch + port.decode(), "-Fx.txt"]
                                                   + switch)
                    self.assert_output(output, GREETING
                                       + only_verbose(verbose, sending_file(b"x.txt")
                                                      + link_line(link.shown_name, port))
                                       + PORT_NOT_OPENED
                                       + failed(verbose, 10, PORT_DOES_NOT_EXIST
                                                + port_finder_hint(PORT_FINDER[self.target])))
                    self.assertEqual(status, 10)

    def test_device_that_is_no_serial_port_ends_with_status_11(self):
        self.only_on(NATIVE, "a POSIX device that is no terminal")
        for verbose, switch in VERBOSITIES:
            with self.subTest(verbose=verbose):
                output, status = self.run_bare(["-P/dev/null", "-Fx.txt"] + switch)
                self.assert_output(output, GREETING
                                   + only_verbose(verbose, sending_file(b"x.txt")
                                                  + link_line(b"USB", b"/dev/null"))
                                   + failed(verbose, 11,
                                            port_not_configured(b"/dev/null")))
                self.assertEqual(status, 11)


class RequestNotWritten(e2e.EndToEndCase):
    """The port stops taking bytes, so that the next request's write times
    out."""

    def assert_request_not_written(self, plan_step, switches, printed, expected_status, story,
                                   let_go_within_ms=None):
        """On both links, quiet and verbose: the run that the plan step
        stalls prints the opening lines and then printed(verbose), ends with
        expected_status, and the regulator sees story; with let_go_within_ms,
        the port is let go within that long after the last command arrived."""
        name = self.write_file("settings.txt", FILE_CONTENT)
        for link in LINKS:
            for verbose, switch in VERBOSITIES:
                with self.subTest(link=link, verbose=verbose):
                    regulator = self.start_regulator(link, plan=[plan_step])
                    port = regulator.port_name.encode()
                    output, status = self.run_utility(regulator,
                                                      ["-F" + name] + switches + switch)
                    self.assert_output(output, opening(verbose, link, port, name.encode())
                                       + printed(verbose))
                    self.assertEqual(status, expected_status)
                    self.assert_reached(regulator, story)
                    if let_go_within_ms is not None:
                        let_go = (regulator.records("close")[-1].ms
                                  - regulator.records("command")[-1].ms)
                        self.assertLess(let_go, let_go_within_ms)

    def test_reset_request_that_cannot_be_written_ends_with_status_7(self):
        self.assert_request_not_written(
            '"$GHI:3" suspend', [],
            lambda verbose: (only_verbose(verbose, CHECK_PASSED) + announced(verbose, LINES)
                             + ALL_DONE + RESET_FAILED
                             + failed(verbose, 7, not_sent_in_time(b"The request"))),
            7, ["open", LISTENING_CHECK] + LINES + ["close"])

    def test_restore_request_that_cannot_be_written_ends_with_status_8(self):
        self.assert_request_not_written(
            "1 suspend", ["-R"],
            lambda verbose: (only_verbose(verbose, CHECK_PASSED + CLEARING) + RESTORE_FAILED
                             + failed(verbose, 8, not_sent_in_time(b"The request"))),
            8, ["open", LISTENING_CHECK, "close"])

    def test_line_that_cannot_be_written_ends_with_status_4_at_once(self):
        # Without waiting for an answer to a line that never went out.
        self.assert_request_not_written(
            '"$ABC:1" suspend', [],
            lambda verbose: (only_verbose(verbose, CHECK_PASSED) + announced(verbose, LINES[:2])
                             + failed(verbose, 4, NOT_ACCEPTED + not_sent_in_time(b"The line")
                                      + partly_sent(1))),
            4, ["open", LISTENING_CHECK, LINES[0], "close"],
            let_go_within_ms=ACKNOWLEDGEMENT_TIMEOUT_MS // 2)


if __name__ == "__main__":
    unittest.main()
