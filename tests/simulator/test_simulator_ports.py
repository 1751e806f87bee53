"""End-to-end tests of zelvo_regsim, the simulated regulator: its port as
the utility finds it (unplugged, replugged, stalled, closed and reopened),
the socket that stands in for a device, and how the simulator ends.

Each test starts the simulator on its own pseudo-terminal and plays the
utility's part through the --port-link, with plain os calls in raw mode.
"""

import os
import select
import shutil
import signal
import socket
import subprocess
import tempfile
import termios
import time
import unittest

# First: the fixture puts the simulator's helpers on the path.
from simulator_fixture import ACK, SIMULATOR, Simulator, main, read_for, read_until, wait_until
import regsim  # noqa: E402
from regsim import hex_of  # noqa: E402


def listed_link_names():
    """The --link names as the simulator's refusal lists them: "usb or can"."""
    names = [kind.name for kind in regsim.link_kinds(SIMULATOR)]
    return " or ".join([", ".join(names[:-1]), names[-1]]) if len(names) > 1 else names[0]


class PortControlTest(unittest.TestCase):
    def test_vanish_unplugs_the_port(self):
        for plan, reply in (("2 vanish", b""), ("2 vanish 150", ACK)):
            with self.subTest(plan=plan):
                simulator = Simulator(self, plan=plan)
                port = simulator.open()
                os.write(port, b"$FRM:C@")
                self.assertEqual(read_until(port, ACK), ACK)
                os.write(port, b"$ABC:1")
                self.assertEqual(read_until(port, reply, 0.1), reply)
                self.assertEqual(simulator.wait(), 0)
                self.assertFalse(os.path.lexists(simulator.port))
                # The utility's descriptor is hung up: writes fail, reads give end of file.
                with self.assertRaises(OSError):
                    os.write(port, b"$ABC:2")
                self.assertEqual(os.read(port, 10), b"")
                self.assertEqual([record.kind for record in simulator.records()][-2:],
                                 ["vanish", "exit"])
                simulator.stop()

    def test_replug_takes_the_name_away_for_a_while(self):
        simulator = Simulator(self, "--reset-exit-ms", "off", plan='"$MSR:@" replug 400')
        port = simulator.open()
        os.write(port, b"$MSR:@")
        deadline = time.monotonic() + 1
        while os.path.lexists(simulator.port) and time.monotonic() < deadline:
            time.sleep(0.005)
        self.assertFalse(os.path.lexists(simulator.port))
        simulator.close(port)
        while not os.path.lexists(simulator.port) and time.monotonic() < deadline + 1:
            time.sleep(0.005)
        # Back under its name, answering again.
        port = simulator.open()
        os.write(port, b"$FRM:C@")
        self.assertEqual(read_until(port, ACK), ACK)
        unplugged, replugged = simulator.records("unplug", "replug")
        self.assertEqual(replugged.data, "")
        self.assertGreaterEqual(replugged.ms - unplugged.ms, 400)

    def test_suspend_stalls_the_utilitys_writes(self):
        for plan, stalled_for in (("2 suspend", None), ("2 suspend 250", 0.25)):
            with self.subTest(plan=plan):
                simulator = Simulator(self, plan=plan)
                port = simulator.open()
                for command in (b"$FRM:C@", b"$ABC:1"):
                    os.write(port, command)
                    self.assertEqual(read_until(port, ACK), ACK)
                started = time.monotonic()
                with self.assertRaises(BlockingIOError):
                    os.write(port, b"$ABC:2")
                writable = select.select([], [port], [], 0.6)[1]
                if stalled_for is None:
                    self.assertFalse(writable)
                else:
                    self.assertTrue(writable)
                    self.assertGreaterEqual(time.monotonic() - started, stalled_for - 0.05)
                    os.write(port, b"$ABC:2")
                    self.assertEqual(read_until(port, ACK), ACK)
                kinds = [record.kind
                         for record in simulator.records("command", "suspend", "reply")]
                self.assertEqual(kinds[:5], ["command", "reply", "command", "suspend", "reply"])
                simulator.stop()

    def test_port_survives_the_utility_closing_and_reopening_it(self):
        simulator = Simulator(self)
        for _ in range(2):
            port = simulator.open()
            os.write(port, b"$FRM:C@")
            self.assertEqual(read_until(port, ACK), ACK)
            attributes = termios.tcgetattr(port)
            self.assertEqual(attributes[3] & (termios.ECHO | termios.ICANON), 0)
            # What the utility does before it closes: restore what it found.
            termios.tcsetattr(port, termios.TCSANOW, attributes)
            simulator.close(port)
            time.sleep(0.05)
        self.assertTrue(wait_until(lambda: len(simulator.records("close")) == 2))
        self.assertEqual([record.kind for record in simulator.records("open", "close", "command")],
                         ["open", "command", "close"] * 2)


    def test_a_closed_port_loses_what_was_sent(self):
        # The second answer falls due well after the close, so that a test
        # held up between its write and its close still closes first.
        simulator = Simulator(self, plan='"$MSR:@" answer; "$MSR:@" late 300')
        port = simulator.open()
        os.write(port, b"$FRM:C@")           # answered, never read
        time.sleep(0.05)
        simulator.close(port)
        port = simulator.open()
        os.write(port, b"$MSR:@")            # closed before the answer is due
        simulator.close(port)
        time.sleep(0.6)
        port = simulator.open()
        self.assertEqual(read_for(port, 0.1), b"")
        self.assertEqual([record.fields for record in simulator.records("discard", "drop")],
                         [("discard", "5"), ("drop", hex_of(ACK))])


class SocketPortTest(unittest.TestCase):
    """--socket: the simulator connects to a listening unix socket, the far
    end of a virtual machine's serial device, in place of a terminal."""

    def start(self, plan):
        folder = tempfile.mkdtemp(prefix="regsim-test-")
        self.addCleanup(shutil.rmtree, folder, True)
        listener = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.addCleanup(listener.close)
        listener.bind(os.path.join(folder, "serial.sock"))
        listener.listen(1)
        simulator = regsim.start(SIMULATOR, "usb", os.path.join(folder, "log"), plans=[plan],
                                 arguments=["--socket", os.path.join(folder, "serial.sock")],
                                 idle_exit_ms=30000)
        self.addCleanup(simulator.close)
        self.addCleanup(simulator.kill)
        self.assertTrue(simulator.started, simulator.first_line)
        device, _ = listener.accept()
        self.addCleanup(device.close)
        device.settimeout(2)
        return simulator, device

    def test_answers_stops_reading_and_unplugs_over_the_socket(self):
        simulator, device = self.start("2 suspend 300; 3 vanish 100")
        device.sendall(b"$FRM:C@")
        self.assertEqual(device.recv(10), ACK)
        device.sendall(b"$ABC:1")
        self.assertEqual(device.recv(10), ACK)
        # Suspended: nothing is read until it resumes, then the command is
        # answered and the simulator closes its end, as an unplug.
        started = time.monotonic()
        device.sendall(b"$ABC:2")
        self.assertEqual(device.recv(10), ACK)
        self.assertGreaterEqual(time.monotonic() - started, 0.25)
        self.assertEqual(device.recv(10), b"")
        self.assertEqual(simulator.wait(2), 0)
        self.assertEqual([record.kind for record in simulator.records()
                          if record.kind not in ("reply",)],
                         ["start", "command", "command", "suspend", "resume", "command",
                          "vanish", "exit"])


class LifecycleTest(unittest.TestCase):
    def test_exits_after_the_reset_once_the_port_is_closed(self):
        simulator = Simulator(self)
        port = simulator.open()
        os.write(port, b"$RBT:@")
        time.sleep(0.5)
        self.assertIsNone(simulator.process.poll(), "exited while the port was still open")
        simulator.close(port)
        self.assertEqual(simulator.wait(2), 0)
        self.assertFalse(os.path.lexists(simulator.port))
        self.assertEqual(simulator.records()[-1].fields, ("exit", "reset"))

    def test_signals_and_idle_time_end_it_cleanly(self):
        for how in ("SIGTERM", "SIGINT", "idle"):
            with self.subTest(how=how):
                simulator = Simulator(self, *(["--idle-exit-ms", "200"] if how == "idle" else []))
                if how != "idle":
                    simulator.process.send_signal(getattr(signal, how))
                self.assertEqual(simulator.wait(2), 0)
                self.assertFalse(os.path.lexists(simulator.port))
                expected = "idle" if how == "idle" else "signal"
                self.assertEqual(simulator.records()[-1].fields, ("exit", expected))
                simulator.stop()

    def test_plan_file_and_command_line_errors(self):
        with tempfile.NamedTemporaryFile("w", suffix=".plan") as plan_file:
            plan_file.write('# restore answered\n"$MSR:@" answer   # ack it\n\n1 refuse\n')
            plan_file.flush()
            simulator = Simulator(self, "--plan-file", plan_file.name)
            port = simulator.open()
            for command, reply in ((b"$FRM:C@", b"ERR\r\n"), (b"$MSR:@", ACK)):
                os.write(port, command)
                self.assertEqual(read_until(port, reply), reply)

        cases = [
            (["--plan", "2 late"], "plan step 1"),
            (["--plan", "1 answer; x silent"], "plan step 2"),
            (["--plan", '1 reply "AOK'], "unterminated"),
            (["--plan", "1 reply pause=x"], "reply piece"),
            (["--plan", "1 at"], "plan step 1"),
            (["--stale", "pause=10"], "--stale"),
            (["--stale", "AOK"], "--stale"),
            (["--link", "rs232"], listed_link_names()),
            (["--idle-exit-ms"], "wants a value"),
            (["--colour", "on"], "unknown option"),
            (["--socket", "/tmp/x.sock", "--port-link", "/tmp/x"], "needs a terminal"),
        ]
        for arguments, message in cases:
            with self.subTest(arguments=arguments):
                result = subprocess.run([SIMULATOR, *arguments], capture_output=True, text=True,
                                        timeout=5, check=False)
                self.assertEqual(result.returncode, 2)
                self.assertIn(message, result.stderr)
                self.assertEqual(result.stdout, "")
        result = subprocess.run([SIMULATOR, "--help"], capture_output=True, text=True, timeout=5,
                                check=False)
        self.assertEqual(result.returncode, 0)
        self.assertIn("--plan", result.stdout)

    def test_lists_the_utilitys_link_kinds_for_the_tests_that_walk_them(self):
        # The end-to-end runs over every kind take them from this list.
        self.assertEqual([tuple(kind) for kind in regsim.link_kinds(SIMULATOR)],
                         [("usb", "-P", b"USB", False, True, None),
                          ("can", "-C", b"CAN", True, False, (2000000, 8, "N", 1))])


if __name__ == "__main__":
    main()
