"""Every document that lists the utility's exit statuses lists exactly the
statuses that src/driver/exit_status.h defines: an operator's script is
written from one of them, so a status added, dropped or renumbered in the
code must show in each. Each document keeps its own wording for its own
reader; only the numbers are compared.

usage: python3 check_exit_statuses.py [-v]
"""

import pathlib
import re
import sys
import unittest

SOURCE = pathlib.Path(__file__).resolve().parents[2]
sys.path.insert(0, str(SOURCE / "tests" / "python"))

import zelvo_protocol  # noqa: E402


def named_statuses_in_code():
    text = (SOURCE / "src/driver/exit_status.h").read_text()
    return {name: int(value) for name, value in
            re.findall(r"inline constexpr int (exit_\w+)\s*=\s*(\d+)\s*;", text)}


def statuses_in_code():
    return set(named_statuses_in_code().values())


def section(text, start, end):
    """The lines from the first that matches start up to the next that
    matches end."""
    lines = text.splitlines()
    first = next(index for index, line in enumerate(lines) if re.match(start, line))
    rest = lines[first + 1:]
    last = next((index for index, line in enumerate(rest) if re.match(end, line)), len(rest))
    return rest[:last]


def numbers(lines, pattern):
    return {int(match.group(1)) for line in lines if (match := re.match(pattern, line))}


# Where each document lists the statuses, and how one of its entries starts.
# Interrupt statuses (128 and more, or Windows' negative one) come from the
# signal or the console and are not the utility's own.
DOCUMENTS = [
    ("README.md", r"### Exit statuses", r"#", r"\| (\d+) \|"),
    ("docs/operators-guide.md", r"## Exit statuses", r"#", r"- Status (\d+)[:,]"),
    ("man/zelvo_transfer.1", r"\.SH EXIT STATUS", r"\.SH", r"\.B (\d+)$"),
    ("packaging/windows/README.txt", r"What the status means", r"[A-Za-z]",
     r"  (\d+) {2,}\S"),
    ("packaging/windows/send-settings.bat", r"set \"MEANING=unknown status\"", r"echo ",
     r"if \"%STATUS%\"==\"(\d+)\""),
]


class ExitStatusesTest(unittest.TestCase):

    def test_the_code_defines_the_statuses_that_scripts_know(self):
        self.assertEqual(statuses_in_code(), {0, 1, 2, 3, 4, 5, 6, 7, 8, 10, 11, 13})

    def test_the_test_tools_know_each_status_by_its_name_in_the_code(self):
        self.assertEqual({name.lower(): value
                          for name, value in zelvo_protocol.EXIT_STATUSES.items()},
                         named_statuses_in_code())

    def test_every_document_lists_the_codes_statuses(self):
        expected = statuses_in_code()
        for path, start, end, entry in DOCUMENTS:
            with self.subTest(document=path):
                text = (SOURCE / path).read_text()
                listed = {status for status in numbers(section(text, start, end), entry)
                          if status < 128}
                self.assertEqual(listed, expected)


if __name__ == "__main__":
    unittest.main()
