"""Opening the port: a port that does not exist, one that is not a serial
port, one that another program holds, and the line settings of a CAN link."""

import termios
import unittest

import zelvo_process
import zelvo_utility
from expected_messages import (DEVICE_PATH_PREFIX, GREETING, PORT_NOT_OPENED,
                               command_file_not_opened, error_exit, link_line,
                               port_not_configured, port_opened, sending_file)
from zelvo_settings import NATIVE, WINDOWS

LINKS = [("-P", b"USB"), ("-C", b"CAN")]


def verbose_lines(verbose, *lines):
    return b"".join(lines) if verbose else b""


class PortOpening(zelvo_process.ProcessTestCase):
    def test_port_that_does_not_exist_ends_with_status_10(self):
        port = zelvo_utility.missing_port_name(self.settings).encode()
        for switch, link in LINKS:
            for verbose in (False, True):
                with self.subTest(switch=switch, verbose=verbose):
                    arguments = [switch + port.decode(), "-Fx"] + (["-v"] if verbose else [])
                    text = (GREETING
                            + verbose_lines(verbose, sending_file(b"x"), link_line(link, port))
                            + PORT_NOT_OPENED
                            + verbose_lines(verbose, error_exit(10)))
                    self.assert_run(arguments, text, 10)

    def test_device_that_is_not_a_serial_port_ends_with_status_11(self):
        self.only_on(NATIVE, "a POSIX device path")
        text = (GREETING + sending_file(b"x") + link_line(b"USB", b"/dev/null")
                + port_not_configured(DEVICE_PATH_PREFIX + b"/dev/null") + error_exit(11))
        self.assert_run(["-P/dev/null", "-Fx", "-v"], text, 11)

    def test_port_that_another_program_holds_ends_with_status_10(self):
        self.only_on(NATIVE, "Wine does not enforce a share mode of 0 on serial devices")
        with zelvo_process.pseudo_terminal() as (_, _device, device_path):
            with zelvo_process.port_held_elsewhere(device_path):
                for verbose in (False, True):
                    with self.subTest(verbose=verbose):
                        arguments = ["-P" + device_path, "-Fx"] + (["-v"] if verbose else [])
                        text = (GREETING
                                + verbose_lines(verbose, sending_file(b"x"),
                                                link_line(b"USB", device_path.encode()))
                                + PORT_NOT_OPENED
                                + verbose_lines(verbose, error_exit(10)))
                        self.assert_run(arguments, text, 10)
            # Once the other program lets go, the port opens.
            self.assert_run(["-P" + device_path, "-Fmissing.txt"], GREETING, 2)

    def test_can_link_sets_the_adapter_line_settings_and_usb_link_does_not(self):
        # The POSIX layer gives the terminal its settings back when it closes
        # the port, so what a run left behind is seen on Windows alone. A
        # pseudo-terminal always has 8 data bits and no parity; its speed
        # and stop bits show what was set.
        self.only_on(WINDOWS, "the POSIX layer restores the terminal on close")
        for switch, link in LINKS:
            with self.subTest(switch=switch):
                with self.serial_port() as (port_name, device):
                    attributes = termios.tcgetattr(device)
                    attributes[2] |= termios.CSTOPB
                    attributes[4] = attributes[5] = termios.B9600
                    termios.tcsetattr(device, termios.TCSANOW, attributes)

                    text = (GREETING + sending_file(b"missing.txt")
                            + link_line(link, port_name.encode())
                            + port_opened(port_name.encode())
                            + command_file_not_opened(b"missing.txt") + error_exit(2))
                    self.assert_run([switch + port_name, "-Fmissing.txt", "-v"], text, 2)

                    attributes = termios.tcgetattr(device)
                    two_stop_bits = bool(attributes[2] & termios.CSTOPB)
                    if link == b"CAN":
                        self.assertEqual(attributes[5], termios.B2000000)
                        self.assertFalse(two_stop_bits)
                    else:
                        self.assertEqual(attributes[5], termios.B9600)
                        self.assertTrue(two_stop_bits)


if __name__ == "__main__":
    unittest.main()
