"""Opening the command file and the JSON file once the port is open; the
port is closed again on the way out."""

import unittest

import zelvo_process
from expected_messages import (GREETING, command_file_not_opened, error_exit,
                               json_file_not_opened, link_line, port_opened, sending_file)


class FileOpening(zelvo_process.ProcessTestCase):
    def verbose_start(self, command_file_name, port_name):
        return (GREETING + sending_file(command_file_name) + link_line(b"USB", port_name)
                + port_opened(port_name))

    def test_command_file_that_cannot_be_opened_ends_with_status_2(self):
        (self.folder / "a-folder").mkdir()
        for name in (b"missing.txt", b"a-folder"):
            with self.subTest(name=name):
                with self.serial_port() as (port_name, _):
                    arguments = ["-P" + port_name, "-F" + name.decode()]
                    self.assert_run(arguments, GREETING, 2)
                    verbose_text = (self.verbose_start(name, port_name.encode())
                                    + command_file_not_opened(name) + error_exit(2))
                    self.assert_run(arguments + ["-v"], verbose_text, 2)

    def test_json_file_that_cannot_be_opened_ends_with_status_3(self):
        (self.folder / "commands.txt").write_bytes(b"# no commands\n")
        with self.serial_port() as (port_name, _):
            # A JSON file alone makes a usable command line; the command
            # file's line then shows an empty name.
            verbose_text = (self.verbose_start(b"", port_name.encode())
                            + json_file_not_opened(b"missing.json") + error_exit(3))
            self.assert_run(["-P" + port_name, "-Jmissing.json", "-v"], verbose_text, 3)
            # Behind a command file that opens.
            self.assert_run(["-P" + port_name, "-Fcommands.txt", "-Jmissing.json"], GREETING, 3)


if __name__ == "__main__":
    unittest.main()
