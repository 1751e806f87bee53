"""Command lines that name too little: the utility prints its verdict and
ends with status 1 before it touches any port."""

import unittest

import zelvo_process
from expected_messages import GREETING, HELP_TEXT, NOT_UNDERSTOOD, error_exit


class UnusableCommandLine(zelvo_process.ProcessTestCase):
    def test_ends_with_status_1(self):
        cases = [
            ([], GREETING + NOT_UNDERSTOOD),
            (["-v"], GREETING + NOT_UNDERSTOOD + error_exit(1)),
            (["-h"], GREETING + HELP_TEXT + NOT_UNDERSTOOD),
            (["-h", "-v"], GREETING + HELP_TEXT + NOT_UNDERSTOOD + error_exit(1)),
            # A port alone, or a file alone, is not enough; the port is not opened.
            (["-PCOM3"], GREETING + NOT_UNDERSTOOD),
            (["-Fconfig.txt", "-Jsettings.json"], GREETING + NOT_UNDERSTOOD),
        ]
        for arguments, text in cases:
            with self.subTest(arguments=arguments):
                self.assert_run(arguments, text, 1)


if __name__ == "__main__":
    unittest.main()
