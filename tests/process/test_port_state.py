"""What a run sets on the port and what it gives back: flow control left on
by another program is off while the utility uses the port and on again
after; a CAN link sets the adapter's line settings and a USB link keeps
the port's own; at the end every setting is back as it was.

The utility is watched while it waits for the answer to its listening
check, which never comes (status 6). Under Wine the Windows build's port
settings show on the terminal as Wine maps them: fOutxCtsFlow becomes
CRTSCTS, fOutX IXON, fInX IXOFF."""

import select
import sys
import termios
import threading
import time
import unittest

import zelvo_process
import zelvo_utility
from zelvo_settings import REPOSITORY, WINDOWS, current

sys.path.insert(0, str(REPOSITORY / "tools" / "regulator_simulator"))
import regsim  # noqa: E402

# Every kind of link that the utility knows, as the simulator lists them
# (regsim.LinkKind): its switch and the line settings it sets at open.
LINKS = regsim.link_kinds(current().regsim)

# The flags that another program left on the port.
FLOW_CONTROL_INPUT = termios.IXON | termios.IXOFF
FLOW_CONTROL_CONTROL = termios.CRTSCTS

# Long enough for a Wine session that starts cold.
FIRST_BYTES_TIMEOUT = {WINDOWS: 120.0}
FIRST_BYTES_DEFAULT_TIMEOUT = 30.0


def port_state(attributes):
    """What of a terminal's settings a Windows DCB carries as well:
    (input speed, output speed, two stop bits, CRTSCTS, IXON, IXOFF)."""
    return (attributes[4], attributes[5], bool(attributes[2] & termios.CSTOPB),
            bool(attributes[2] & termios.CRTSCTS), bool(attributes[0] & termios.IXON),
            bool(attributes[0] & termios.IXOFF))


class PortState(zelvo_process.ProcessTestCase):
    def run_in_background(self, arguments):
        """Starts the utility; returns the thread and the list that gets
        (output, status, seconds) when the run ends."""
        result = []
        thread = threading.Thread(target=lambda: result.append(self.run_utility(arguments)))
        thread.start()
        self.addCleanup(thread.join)
        return thread, result

    def wait_for_first_bytes(self, controller):
        timeout = FIRST_BYTES_TIMEOUT.get(self.target, FIRST_BYTES_DEFAULT_TIMEOUT)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            readable, _, _ = select.select([controller], [], [], 0.1)
            if readable:
                return
        self.fail("the utility sent nothing within %.0f s" % timeout)

    def test_flow_control_off_during_the_run_and_every_setting_back_after(self):
        (self.folder / "settings.txt").write_bytes(b"$CHG:14.4,13.6\n")
        for link in LINKS:
            with self.subTest(link=link):
                with zelvo_process.pseudo_terminal() as (controller, device, device_path):
                    attributes = termios.tcgetattr(device)
                    attributes[0] |= FLOW_CONTROL_INPUT
                    attributes[2] |= FLOW_CONTROL_CONTROL | termios.CSTOPB
                    attributes[4] = attributes[5] = termios.B9600
                    termios.tcsetattr(device, termios.TCSANOW, attributes)
                    before = port_state(termios.tcgetattr(device))
                    self.assertEqual(before, (termios.B9600, termios.B9600, True, True, True,
                                              True))

                    with zelvo_utility.port_name_for(self.settings, device_path) as port_name:
                        thread, result = self.run_in_background(
                            [link.switch + port_name, "-Fsettings.txt"])
                        # The listening check goes out once the port is set up.
                        self.wait_for_first_bytes(controller)
                        during = port_state(termios.tcgetattr(controller))
                        thread.join()
                    _, status, _ = result[0]
                    self.assertEqual(status, 6)

                    speed, two_stop_bits = before[0], before[2]
                    if link.line_settings is not None:
                        baud_rate, _, _, stop_bits = link.line_settings
                        speed, two_stop_bits = getattr(termios, "B%d" % baud_rate), stop_bits == 2
                    self.assertEqual(during, (speed, speed, two_stop_bits, False, False, False))
                    self.assertEqual(port_state(termios.tcgetattr(device)), before)


if __name__ == "__main__":
    unittest.main()
