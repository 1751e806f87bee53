"""Command files that cannot be sent faithfully: changed while they are
sent, holding a Ctrl-Z or CR-only line ends, or no regular file; files
whose attributes alone change while they are sent, which go out whole;
control bytes shown escaped; and the command-file checker on the same
files."""

import dataclasses
import os
import pathlib
import stat
import subprocess
import threading
import time
import unittest

import end_to_end as e2e
import zelvo_utility
import zelvo_wine
from end_to_end import CAN, LINKS, USB, announced, failed, opening
from expected_messages import (CHANGED_WHILE_SENT, CHECK_PASSED, CLOSING, HOLDS_CTRL_Z,
                               LONE_CARRIAGE_RETURNS, NOT_A_REGULAR_FILE,
                               checker_line, checker_summary, command_file_not_opened,
                               refused_file)
from zelvo_protocol import LISTENING_CHECK, RESET
from zelvo_settings import NATIVE, WINDOWS

LINES = [b"$ABC:1", b"$DEF:2", b"$GHI:3"]
FILE_CONTENT = b"".join(line + b"\n" for line in LINES)

VERBOSITIES = ((False, []), (True, ["-v"]))

# How late the regulator answers the command after which the file changes:
# time enough to change it while the utility waits.
LATE_ANSWER_MS = 1500


def truncate_to_first_line(path):
    os.truncate(path, len(LINES[0]) + 1)


def append_a_line(path):
    with open(path, "ab") as file:
        file.write(b"$XYZ:9\n")


def rewrite_and_put_the_time_back(path):
    """The same size, and the modification time as it was, to the
    nanosecond: only the change time, which no program sets, tells."""
    before = os.stat(path)
    with open(path, "r+b") as file:
        file.write(FILE_CONTENT.replace(b"$GHI:3", b"$GHI:7"))
    os.utime(path, ns=(before.st_atime_ns, before.st_mtime_ns))
    after = os.stat(path)
    assert (after.st_size, after.st_mtime_ns) == (before.st_size, before.st_mtime_ns)


class ChangingFileCase(e2e.EndToEndCase):
    def change_on_arrival(self, regulator, command, path, change):
        """Changes the file once the command has reached the regulator."""
        def watch():
            e2e.await_condition(lambda: any(record.text() == command for record in
                                            regulator.simulator.records("command")),
                                e2e.LOG_WAIT_SECONDS, "the command %r" % command)
            change(path)
        watcher = threading.Thread(target=watch)
        watcher.start()
        self.addCleanup(watcher.join)
        return watcher


class ChangedWhileSent(ChangingFileCase):
    """Another program truncates, grows or rewrites the file while the
    utility waits for the answer to its second command line: the third is
    never sent."""

    def test_a_truncated_grown_or_rewritten_file_stops_before_its_next_line(self):
        changes = [("truncated", truncate_to_first_line), ("grown", append_a_line),
                   ("rewritten, its time put back", rewrite_and_put_the_time_back)]
        for index, (what, change) in enumerate(changes):
            for link in LINKS:
                for verbose, switch in VERBOSITIES:
                    with self.subTest(change=what, link=link, verbose=verbose):
                        name = self.write_file("changing%d.txt" % index, FILE_CONTENT)
                        regulator = self.start_regulator(
                            link, plan=['"%s" late %d' % (LINES[1].decode(), LATE_ANSWER_MS)])
                        watcher = self.change_on_arrival(regulator, LINES[1],
                                                         self.folder / name, change)
                        port = regulator.port_name.encode()
                        output, status = self.run_utility(regulator, ["-F" + name] + switch)
                        watcher.join()
                        self.assert_output(output, opening(verbose, link, port, name.encode())
                                           + e2e.only_verbose(verbose, CHECK_PASSED)
                                           + announced(verbose, LINES[:2])
                                           + refused_file(name.encode(), CHANGED_WHILE_SENT, 3)
                                           + failed(verbose, 5))
                        self.assertEqual(status, 5)
                        self.assert_reached(regulator,
                                            ["open", LISTENING_CHECK] + LINES[:2] + ["close"])


# Past the C runtime's buffer on either platform: after a change during the
# second line's wait, the file is looked at again before the third line
# goes out, and its last line is read after that.
LONG_FILE_LINES = LINES + [b"$JKL:4"]
LONG_FILE_CONTENT = (FILE_CONTENT + (b"#" + b"x" * 99 + b"\n") * 100
                     + LONG_FILE_LINES[-1] + b"\n")


def rename_and_back(path):
    away = path.with_name(path.name + ".away")
    os.rename(path, away)
    os.rename(away, path)


# What a backup, a sync client or an operator does to a file's attributes
# alone; every one of them moves its change time.
ATTRIBUTE_CHANGES = [
    ("chmod", lambda path: os.chmod(path, 0o600)),
    ("chmod to the same mode", lambda path: os.chmod(path, stat.S_IMODE(os.stat(path).st_mode))),
    ("chown to the same owner",
     lambda path: os.chown(path, os.stat(path).st_uid, os.stat(path).st_gid)),
    # As touch -a does: the access time now, the modification time as it is.
    ("access time", lambda path: os.utime(path, ns=(time.time_ns(), os.stat(path).st_mtime_ns))),
    ("a hard link", lambda path: os.link(path, path.with_name(path.name + ".link"))),
    ("an extended attribute", lambda path: os.setxattr(path, "user.zelvo.note", b"1")),
    ("renamed and back", rename_and_back),
]


class AttributesChangedWhileSent(ChangingFileCase):
    """The file's attributes change while the utility waits for the answer
    to its second command line, its bytes stay: every line goes out."""

    def clear_the_archive_bit(self, path):
        """As a backup does on Windows, with Wine's own attrib."""
        subprocess.run([self.settings.wine, "attrib", "-A", "Z:" + str(path).replace("/", "\\")],
                       env=zelvo_wine.environment(self.settings), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=e2e.LOG_WAIT_SECONDS, check=True)

    def test_every_line_goes_out_and_the_run_ends_well(self):
        changes = list(ATTRIBUTE_CHANGES)
        if self.target == WINDOWS:
            changes.append(("the archive bit cleared", self.clear_the_archive_bit))
        for index, (what, change) in enumerate(changes):
            verbose, switch = VERBOSITIES[index % 2]
            for link in LINKS:
                with self.subTest(change=what, link=link, verbose=verbose):
                    name = self.write_file("attributes%d%s.txt" % (index, link.name),
                                           LONG_FILE_CONTENT)
                    path = self.folder / name
                    change_times = [os.stat(path).st_ctime_ns]

                    def change_and_note(changed_path, change=change):
                        change(changed_path)
                        change_times.append(os.stat(changed_path).st_ctime_ns)
                    regulator = self.start_regulator(
                        link, plan=['"%s" late %d' % (LINES[1].decode(), LATE_ANSWER_MS)])
                    watcher = self.change_on_arrival(regulator, LINES[1], path, change_and_note)
                    port = regulator.port_name.encode()
                    output, status = self.run_utility(regulator, ["-F" + name] + switch)
                    watcher.join()
                    self.assertEqual(len(change_times), 2, "the change was not made")
                    self.assertNotEqual(change_times[0], change_times[1],
                                        "the change time did not move")
                    self.assert_output(output, opening(verbose, link, port, name.encode())
                                       + e2e.only_verbose(verbose, CHECK_PASSED)
                                       + announced(verbose, LONG_FILE_LINES) + CLOSING)
                    self.assertEqual(status, 0)
                    self.assert_reached(regulator, ["open", LISTENING_CHECK] + LONG_FILE_LINES
                                        + [RESET, "close"])


# Files that the Windows C runtime's text mode and the old line-end rules
# judged otherwise: (name, content, the commands sent, or the refusal's
# reason and line).
CTRL_Z_AND_CARRIAGE_RETURNS = [
    ("ctrl-z-at-end.txt", b"$ABC:1\r\n$DEF:2\r\n\x1a", [b"$ABC:1", b"$DEF:2"], None),
    ("ctrl-z-ends-a-line.txt", b"$ABC:1\r\n$DEF:2\x1a", [b"$ABC:1", b"$DEF:2"], None),
    ("crs-before-lf.txt", b"$ABC:1\r\r\n$DEF:2\r", [b"$ABC:1", b"$DEF:2"], None),
    ("ctrl-z-inside.txt", b"$ABC:1\r\n# old\x1a notes\r\n$DEF:2\r\n", None, (HOLDS_CTRL_Z, 2)),
    ("cr-only.txt", b"# settings\r$ABC:1\r$DEF:2\r", None, (LONE_CARRIAGE_RETURNS, 1)),
    ("cr-only-no-comment.txt", b"$ABC:1\r$DEF:2\r", None, (LONE_CARRIAGE_RETURNS, 1)),
]


class JudgedAlike(e2e.EndToEndCase):
    """The same bytes give the same run on both platforms."""

    def test_ctrl_z_and_carriage_returns(self):
        for index, (name, content, sent, refusal) in enumerate(CTRL_Z_AND_CARRIAGE_RETURNS):
            self.write_file(name, content)
            link = LINKS[index % len(LINKS)]
            for verbose, switch in VERBOSITIES:
                with self.subTest(file=name, link=link, verbose=verbose):
                    regulator = self.start_regulator(link)
                    port = regulator.port_name.encode()
                    output, status = self.run_utility(regulator, ["-F" + name] + switch)
                    start = opening(verbose, link, port, name.encode())
                    if refusal is None:
                        self.assert_output(output, start + e2e.only_verbose(verbose, CHECK_PASSED)
                                           + announced(verbose, sent) + CLOSING)
                        self.assertEqual(status, 0)
                        self.assert_reached(regulator,
                                            ["open", LISTENING_CHECK] + sent + [RESET, "close"])
                    else:
                        reason, line = refusal
                        self.assert_output(output, start
                                           + refused_file(name.encode(), reason, line)
                                           + failed(verbose, 5))
                        self.assertEqual(status, 5)
                        self.assert_reached(regulator, ["open", "close"])

    def test_control_bytes_are_shown_escaped_and_sent_unchanged(self):
        command = b"$NAM:van\t\x1b[1mrear\x7f"
        name = self.write_file("names.txt", command + b"\n")
        regulator = self.start_regulator(USB)
        port = regulator.port_name.encode()
        output, status = self.run_utility(regulator, ["-F" + name, "-v"])
        self.assert_output(output, opening(True, USB, port, name.encode()) + CHECK_PASSED
                           + b" Sending: $NAM:van\\x09\\x1B[1mrear\\x7F\r\n" + CLOSING)
        self.assertEqual(status, 0)
        self.assert_reached(regulator, ["open", LISTENING_CHECK, command, RESET, "close"])

        # A file name as the messages print it.
        regulator = self.start_regulator(CAN)
        port = regulator.port_name.encode()
        output, status = self.run_utility(regulator, ["-Fmiss\x1bing.txt", "-v"])
        self.assert_output(output, opening(True, CAN, port, b"miss\\x1Bing.txt")
                           + failed(True, 2, command_file_not_opened(b"miss\\x1Bing.txt")))
        self.assertEqual(status, 2)
        self.assert_reached(regulator, ["open", "close"])


class NoRegularFile(e2e.EndToEndCase):
    """A FIFO without a writer is refused at once, never opened for reading;
    as the JSON file, which is opened and never read, it does no harm."""

    def setUp(self):
        super().setUp()
        self.only_on(NATIVE, "FIFOs are POSIX")

    def test_a_fifo_without_a_writer(self):
        os.mkfifo(self.folder / "fifo")
        self.write_file("settings.txt", FILE_CONTENT)
        for link in LINKS:
            for verbose, switch in VERBOSITIES:
                with self.subTest(link=link, verbose=verbose, file="-F"):
                    regulator = self.start_regulator(link)
                    port = regulator.port_name.encode()
                    output, status = self.run_utility(regulator, ["-Ffifo"] + switch)
                    self.assert_output(output, opening(verbose, link, port, b"fifo")
                                       + refused_file(b"fifo", NOT_A_REGULAR_FILE)
                                       + failed(verbose, 5))
                    self.assertEqual(status, 5)
                    self.assert_reached(regulator, ["open", "close"])
                with self.subTest(link=link, verbose=verbose, file="-J"):
                    regulator = self.start_regulator(link)
                    port = regulator.port_name.encode()
                    output, status = self.run_utility(regulator,
                                                      ["-Fsettings.txt", "-Jfifo"] + switch)
                    self.assert_output(output, opening(verbose, link, port, b"settings.txt")
                                       + e2e.only_verbose(verbose, CHECK_PASSED)
                                       + announced(verbose, LINES) + CLOSING)
                    self.assertEqual(status, 0)
                    self.assert_reached(regulator,
                                        ["open", LISTENING_CHECK] + LINES + [RESET, "close"])


class Checker(e2e.EndToEndCase):
    """zelvo_check, the program beside the utility, on the files above."""

    def run_checker(self, arguments):
        name = "zelvo_check.exe" if self.target == WINDOWS else "zelvo_check"
        checker = str(pathlib.Path(self.settings.executable).parent / name)
        settings = dataclasses.replace(self.settings, executable=checker)
        output, status, _ = zelvo_utility.run(settings, arguments, cwd=self.folder)
        return output, status

    def test_every_line_and_the_verdict(self):
        settings = self.write_file("settings.txt", b"# van\r\n$CHG:14.4\r\n\r\nnotes\r\n"
                                   b"$CHG14.4\r\n  $NAM:a\tb\x1a")
        cases = [
            ([settings], 0,
             checker_line(1, b"comment") + checker_line(2, b"command: $CHG:14.4")
             + checker_line(3, b"blank") + checker_line(4, b'skipped: no "$"')
             + checker_line(5, b'skipped: no ":" four characters behind the first "$"')
             + checker_line(6, b"command:   $NAM:a\\x09b") + checker_summary(2, 1, 1, 2)),
        ]
        for name, content, _, _ in CTRL_Z_AND_CARRIAGE_RETURNS:
            self.write_file(name, content)
        both_commands = (checker_line(1, b"command: $ABC:1") + checker_line(2, b"command: $DEF:2")
                         + checker_summary(2, 0, 0, 0))
        cases += [
            (["ctrl-z-at-end.txt"], 0, both_commands),
            (["crs-before-lf.txt"], 0, both_commands),
            (["ctrl-z-inside.txt"], 5,
             checker_line(1, b"command: $ABC:1")
             + refused_file(b"ctrl-z-inside.txt", HOLDS_CTRL_Z, 2) + checker_summary(1, 0, 0, 0)),
            (["cr-only.txt"], 5,
             refused_file(b"cr-only.txt", LONE_CARRIAGE_RETURNS, 1) + checker_summary(0, 0, 0, 0)),
        ]
        for arguments, expected_status, expected_output in cases:
            with self.subTest(arguments=arguments):
                output, status = self.run_checker(arguments)
                self.assert_output(output, expected_output)
                self.assertEqual(status, expected_status)


if __name__ == "__main__":
    unittest.main()
