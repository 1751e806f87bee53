"""Why a port that exists did not open: another program holds it, or this
user may not use it; with -v the reason follows the failure's message. (A
port that does not exist and a device that is no serial port:
tests/e2e/test_exit_statuses.py. What a run sets on a port that opens:
test_port_state.py.)"""

import os
import subprocess
import unittest

import zelvo_process
import zelvo_utility
from expected_messages import (GREETING, PORT_IN_USE, PORT_ADD_TO_GROUP, PORT_NOT_OPENED,
                               PORT_PERMISSION_DENIED, error_exit, link_line, sending_file)
from zelvo_settings import NATIVE

# The user and group that a run without permission is made as.
NOBODY = 65534


def verbose_lines(verbose, *lines):
    return b"".join(lines) if verbose else b""


class PortOpening(zelvo_process.ProcessTestCase):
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
        with zelvo_process.pseudo_terminal() as (_, _device, device_path):
            if os.geteuid() == 0:
                # The superuser opens anything: the run is made as nobody,
                # whom the terminal's mode keeps out.
                os.chmod(device_path, 0o600)
                as_user = {"user": NOBODY, "group": NOBODY, "extra_groups": []}
            else:
                # The owner without any permission bits is kept out.
                os.chmod(device_path, 0)
                as_user = {}
            arguments = ["-P" + device_path, "-Fx", "-v"]
            try:
                run = subprocess.run([self.settings.executable] + arguments, cwd=self.folder,
                                     stdin=subprocess.DEVNULL, capture_output=True,
                                     timeout=zelvo_utility.RUN_TIMEOUT[NATIVE], **as_user)
            except PermissionError as error:
                self.skipTest("this machine cannot run the utility as nobody: %s" % error)
        if run.returncode == 126 or run.returncode == 127:
            self.skipTest("nobody may not run the utility from here: %r" % run.stderr)
        text = (GREETING + sending_file(b"x") + link_line(b"USB", device_path.encode())
                + PORT_NOT_OPENED + PORT_PERMISSION_DENIED + PORT_ADD_TO_GROUP + error_exit(10))
        self.assertEqual(run.stdout, text)
        self.assertEqual(run.returncode, 10)


if __name__ == "__main__":
    unittest.main()
