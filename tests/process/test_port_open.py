"""Why a port that exists did not open: another program holds it, or this
user may not use it; and a real UART that keeps another rate than the
adapter's. With -v the reason follows the failure's message. (A port that
does not exist and a device that is no serial port:
tests/e2e/test_exit_statuses.py. What a run sets on a port that opens:
test_port_state.py.)"""

import grp
import os
import subprocess
import termios
import unittest

import zelvo_process
import zelvo_utility
from expected_messages import (GREETING, PORT_IN_USE, PORT_NOT_OPENED, PORT_OWNER_ONLY,
                               PORT_PERMISSION_DENIED, error_exit, line_settings_not_set,
                               link_line, maybe_not_the_regulators_port, port_add_to_group,
                               sending_file)
from zelvo_settings import NATIVE

# The user and group that a run without permission is made as.
NOBODY = 65534


def verbose_lines(verbose, *lines):
    return b"".join(lines) if verbose else b""


class PortOpening(zelvo_process.ProcessTestCase):
    def test_serial_port_without_the_adapter_rate_ends_with_status_13(self):
        # A real UART whose clock cannot make 2000000 baud (an 8250 with
        # its base of 115200) keeps another rate: the message shows the
        # port as typed, path or bare name.
        self.only_on(NATIVE, "a POSIX serial device")
        if not uart_refuses_adapter_rate(SERIAL_DEVICE):
            self.skipTest("no serial port here that refuses 2000000 baud")
        for port in (SERIAL_DEVICE, os.path.basename(SERIAL_DEVICE)):
            with self.subTest(port=port):
                text = (GREETING + sending_file(b"x") + link_line(b"CAN", port.encode())
                        + line_settings_not_set(port.encode()) + error_exit(13))
                output, status, _ = self.run_utility(["-C" + port, "-Fx", "-v"])
                if status == 10:
                    self.skipTest("%s is in use (another test of this machine's)" % port)
                self.assertEqual(output, text)
                self.assertEqual(status, 13)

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
                                + verbose_lines(verbose, PORT_IN_USE, error_exit(10)))
                        self.assert_run(arguments, text, 10)
            # Once the other program lets go, the port opens.
            self.assert_run(["-P" + device_path, "-Fmissing.txt"], GREETING, 2)

    def test_port_that_this_user_may_not_use_ends_with_status_10(self):
        self.only_on(NATIVE, "Wine runs as the user who owns its prefix")
        if os.geteuid() == 0:
            # The superuser opens anything: the run is made as nobody, whom
            # the terminal's mode and group keep out.
            group = group_nobody_is_not_in()
            cases = [(0o600, 0, PORT_OWNER_ONLY),
                     (0o660, 0, PORT_OWNER_ONLY),  # root's group
                     (0o640, group.gr_gid, PORT_OWNER_ONLY),  # the group may only read
                     (0o660, group.gr_gid, port_add_to_group(group.gr_name.encode()))]
            as_user = {"user": NOBODY, "group": NOBODY, "extra_groups": []}
        else:
            # The owner without any permission bits is kept out.
            cases = [(0, os.getegid(), PORT_OWNER_ONLY)]
            as_user = {}
        for mode, group_id, hint in cases:
            with self.subTest(mode=oct(mode), group=group_id):
                with zelvo_process.pseudo_terminal() as (_, _device, device_path):
                    os.chown(device_path, -1, group_id)
                    os.chmod(device_path, mode)
                    arguments = ["-P" + device_path, "-Fx", "-v"]
                    try:
                        run = subprocess.run([self.settings.executable] + arguments,
                                             cwd=self.folder, stdin=subprocess.DEVNULL,
                                             capture_output=True,
                                             timeout=zelvo_utility.RUN_TIMEOUT[NATIVE], **as_user)
                    except PermissionError as error:
                        self.skipTest("this machine cannot run the utility as nobody: %s" % error)
                if run.returncode == 126 or run.returncode == 127:
                    self.skipTest("nobody may not run the utility from here: %r" % run.stderr)
                text = (GREETING + sending_file(b"x") + link_line(b"USB", device_path.encode())
                        + PORT_NOT_OPENED + PORT_PERMISSION_DENIED
                        + maybe_not_the_regulators_port(b"zelvo_ports") + hint + error_exit(10))
                self.assertEqual(run.stdout, text)
                self.assertEqual(run.returncode, 10)


SERIAL_DEVICE = "/dev/ttyS0"


def uart_refuses_adapter_rate(path):
    """Whether path is a serial port that opens and keeps another rate
    when set to 2000000 baud (its settings are left as found)."""
    try:
        descriptor = os.open(path, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
    except OSError:
        return False
    try:
        found = termios.tcgetattr(descriptor)
        wanted = list(found)
        wanted[4] = wanted[5] = termios.B2000000
        termios.tcsetattr(descriptor, termios.TCSANOW, wanted)
        kept = termios.tcgetattr(descriptor)[5] != termios.B2000000
        termios.tcsetattr(descriptor, termios.TCSANOW, found)
        return kept
    except termios.error:
        return False
    finally:
        os.close(descriptor)


def group_nobody_is_not_in():
    """A group other than root's, nobody's and dialout (which the hint
    names when no group may use the port), so that the group named is seen
    to be the port's own."""
    for group in grp.getgrall():
        if (group.gr_gid not in (0, NOBODY) and group.gr_name != "dialout"
                and "nobody" not in group.gr_mem):
            return group
    raise unittest.SkipTest("this machine has no group to give the port to")

if __name__ == "__main__":
    unittest.main()
