"""End-to-end tests of zelvo_regsim, the simulated regulator.

Each test starts the simulator on its own pseudo-terminal and plays the
utility's part through the --port-link, with plain os calls in raw mode.
The simulator's binary is the one that ZELVO_REGSIM names (see
tests/python/zelvo_settings.py).
"""

import fcntl
import os
import pathlib
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import termios
import time
import unittest

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]
sys.path[:0] = [str(REPOSITORY / "tests" / "python"),
                str(REPOSITORY / "tools" / "regulator_simulator")]

import regsim  # noqa: E402
import zelvo_settings  # noqa: E402
from regsim import hex_of  # noqa: E402
from zelvo_protocol import FRAME_PAUSE_MS, REPLY_IDENTIFIER as REPLY_ID, frame, frames_of  # noqa: E402

SIMULATOR = zelvo_settings.current().regsim

ACK = b"AOK\r\n"


class Simulator:
    """One running simulator, its port link and its log, and the
    descriptors of the port that the test holds."""

    def __init__(self, test, *arguments, link="usb", plan=None):
        self.folder = tempfile.mkdtemp(prefix="regsim-test-")
        test.addCleanup(shutil.rmtree, self.folder, True)
        self.port = os.path.join(self.folder, "port")
        self.descriptors = []
        self.simulator = regsim.start(SIMULATOR, link, os.path.join(self.folder, "log"),
                                      port_links=[self.port],
                                      plans=[] if plan is None else [plan],
                                      arguments=arguments, idle_exit_ms=30000)
        self.process = self.simulator.process
        test.addCleanup(self.stop)
        self.first_line = self.simulator.first_line
        test.assertTrue(self.simulator.started, self.first_line)

    def open(self):
        """Opens the port as the utility does: non-blocking and locked."""
        descriptor = os.open(self.port, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        fcntl.flock(descriptor, fcntl.LOCK_EX | fcntl.LOCK_NB)
        fcntl.ioctl(descriptor, termios.TIOCEXCL)
        self.descriptors.append(descriptor)
        return descriptor

    def close(self, descriptor):
        self.descriptors.remove(descriptor)
        os.close(descriptor)

    def wait(self, timeout=5.0):
        return self.simulator.wait(timeout)

    def stop(self):
        for descriptor in self.descriptors:
            os.close(descriptor)
        self.descriptors = []
        if self.simulator.running():
            self.simulator.terminate()
            self.simulator.wait(5)
        self.simulator.close()

    def records(self, *kinds):
        """The log's records (regsim.Record), of the kinds given."""
        return self.simulator.records(*kinds)

    def data_of(self, kind):
        return [record.data for record in self.records(kind)]


def read_for(descriptor, seconds):
    """Everything that arrives within the time given."""
    deadline = time.monotonic() + seconds
    received = b""
    while (remaining := deadline - time.monotonic()) > 0:
        if select.select([descriptor], [], [], remaining)[0]:
            received += os.read(descriptor, 4096)
    return received


def read_until(descriptor, expected, seconds=2.0):
    """Reads until `expected` bytes have arrived, or the time is up."""
    deadline = time.monotonic() + seconds
    received = b""
    while len(received) < len(expected) and (remaining := deadline - time.monotonic()) > 0:
        if select.select([descriptor], [], [], remaining)[0]:
            received += os.read(descriptor, 4096)
    return received


def send_frames(descriptor, text):
    """Sends a command as the utility does on a CAN link: 8 bytes a frame,
    the frame pause after every frame."""
    for each in frames_of(text):
        os.write(descriptor, each)
        time.sleep(FRAME_PAUSE_MS / 1000.0)


def wait_until(condition, seconds=2.0):
    deadline = time.monotonic() + seconds
    while not condition() and time.monotonic() < deadline:
        time.sleep(0.01)
    return condition()


class UsbLinkTest(unittest.TestCase):
    def test_answers_commands_on_a_raw_port(self):
        simulator = Simulator(self)
        port = simulator.open()
        attributes = termios.tcgetattr(port)
        self.assertEqual(attributes[0] & (termios.ICRNL | termios.IXON), 0)
        self.assertEqual(attributes[1] & termios.OPOST, 0)
        self.assertEqual(attributes[3] & (termios.ECHO | termios.ICANON | termios.ISIG), 0)

        # Each reply exactly as sent: no echo of the command, no CR to LF.
        conversation = [
            (b"$FRM:C@", ACK),
            (b"$MSR:@", b""),
            (b"  $ABC:1,2\t\\", ACK),
            (b"hello", b""),
            (b"$RBT:@", b""),
        ]
        written_at = []
        for command, reply in conversation:
            written_at.append(time.monotonic())
            os.write(port, command)
            self.assertEqual(read_for(port, 0.15), reply, command)
        simulator.close(port)
        self.assertEqual(simulator.wait(), 0)

        self.assertEqual(simulator.data_of("command"),
                         ["$FRM:C@", "$MSR:@", "  $ABC:1,2\\x09\\x5C", "hello", "$RBT:@"])
        self.assertEqual([record.kind for record in simulator.records("open", "close", "exit")],
                         ["open", "close", "exit"])
        self.assertEqual(simulator.data_of("reply"), [hex_of(ACK)] * 2)
        # Arrival times as the writer saw them, give or take scheduling.
        arrived = [record.ms - simulator.records("command")[0].ms
                   for record in simulator.records("command")]
        written = [round(1000 * (at - written_at[0])) for at in written_at]
        self.assertTrue(all(abs(a - w) <= 60 for a, w in zip(arrived, written)),
                        (arrived, written))

    def test_a_pause_ends_a_command(self):
        simulator = Simulator(self)
        port = simulator.open()
        long_command = b"$LNG:" + b"x" * 190
        os.write(port, long_command)
        self.assertEqual(read_until(port, ACK), ACK)
        os.write(port, b"$SPL:")
        time.sleep(0.1)
        os.write(port, b"1")
        self.assertEqual(read_for(port, 0.1), ACK)
        self.assertEqual(simulator.data_of("command"), [long_command.decode(), "$SPL:", "1"])


class CanLinkTest(unittest.TestCase):
    def test_reassembles_frames_and_answers_in_frames(self):
        simulator = Simulator(self, link="can")
        port = simulator.open()
        reply_frame = frame(ACK, REPLY_ID)
        commands = [
            b"$FRM:C@",               # one frame of 7
            b"$ABC:12345678901234",   # 8, 8 and 3
            b"$ABC:12\xaaUUxyz123",   # 8 and 8, start and end bytes inside
        ]
        for command in commands:
            send_frames(port, command)
            self.assertEqual(read_until(port, reply_frame), reply_frame, command)

        self.assertEqual(simulator.data_of("command"),
                         ["$FRM:C@", "$ABC:12345678901234", "$ABC:12\\xAAUUxyz123"])
        sent = [each for command in commands for each in frames_of(command)]
        self.assertEqual(simulator.data_of("frame"), [hex_of(each) for each in sent])
        self.assertEqual(simulator.data_of("reply"), [hex_of(reply_frame)] * 3)
        # A command that ends on a full frame is complete only after a pause.
        records = simulator.records("frame", "reply")
        self.assertGreaterEqual(records[-1].ms - records[-2].ms, 150)
        self.assertLess(records[1].ms - records[0].ms, 100)
        self.assertLess(records[5].ms - records[4].ms, 100)

    def test_logs_malformed_input_and_finds_the_frame_behind_it(self):
        simulator = Simulator(self, link="can")
        port = simulator.open()
        rejected = [
            (bytes.fromhex("01 02"), "stray"),
            (frame(b"ABC", 0x1D7EFFF1), "identifier"),
            (frame(b"ABC")[:-1] + b"\x54", "end"),
            (bytes([0xAA, 0xC3]) + frame(b"ABC")[2:], "type"),
            (frame(b"")[:-1], "type"),
        ]
        os.write(port, b"".join(data for data, _ in rejected) + frame(b"$FRM:C@"))
        self.assertEqual(read_until(port, frame(ACK, REPLY_ID)), frame(ACK, REPLY_ID))
        os.write(port, frame(b"$FRM:C@")[:5])
        time.sleep(0.25)
        os.write(port, frame(b"$FRM:C@"))
        self.assertEqual(read_until(port, frame(ACK, REPLY_ID)), frame(ACK, REPLY_ID))

        expected = [[hex_of(data), reason] for data, reason in rejected]
        expected.append([hex_of(frame(b"$FRM:C@")[:5]), "incomplete"])
        self.assertEqual([list(record.fields[1:]) for record in simulator.records("bad")],
                         expected)
        self.assertEqual(simulator.data_of("command"), ["$FRM:C@", "$FRM:C@"])


class ReplyPlanTest(unittest.TestCase):
    def test_scripted_answers(self):
        # (plan, [(command, expected reply, seconds to wait before sending)])
        cases = [
            ("* late 150; 3+ silent",
             [(b"$FRM:C@", ACK, 0), (b"$ABC:1", ACK, 0), (b"$ABC:2", b"", 0),
              (b"$ABC:3", b"", 0)]),
            ('2 refuse; 3 refuse "NAK"; ~"BAD" silent',
             [(b"$FRM:C@", ACK, 0), (b"$ABC:1", b"ERR\r\n", 0), (b"$ABC:2", b"NAK", 0),
              (b"$BAD:1", b"", 0), (b"$ABC:3", ACK, 0)]),
            ('"$MSR:@" answer',
             [(b"$MSR:@", ACK, 0), (b"$RBT:@", b"", 0)]),
            ('"$MSR:@" reboot 400',
             [(b"$MSR:@", b"", 0), (b"$FRM:C@", b"", 0), (b"$FRM:C@", ACK, 0.2)]),
        ]
        for plan, conversation in cases:
            with self.subTest(plan=plan):
                simulator = Simulator(self, "--reset-exit-ms", "off", plan=plan)
                port = simulator.open()
                for command, reply, pause in conversation:
                    time.sleep(pause)
                    os.write(port, command)
                    if reply:
                        received = read_until(port, reply) + read_for(port, 0.03)
                    else:
                        received = read_for(port, 0.25)
                    self.assertEqual(received, reply, command)
                self.assertEqual(simulator.data_of("command"),
                                 [command.decode() for command, _, _ in conversation])
                simulator.stop()

    def test_late_answer_is_timed_from_the_command(self):
        simulator = Simulator(self, plan="2 late 300")
        port = simulator.open()
        for command in (b"$FRM:C@", b"$ABC:1"):
            os.write(port, command)
            self.assertEqual(read_until(port, ACK), ACK)
        records = simulator.records("command", "reply")
        self.assertEqual([record.kind for record in records], ["command", "reply"] * 2)
        self.assertLess(records[1].ms - records[0].ms, 150)
        self.assertGreaterEqual(records[3].ms - records[2].ms, 300)

    def test_answer_at_a_time_from_the_last_byte(self):
        # USB: from the last byte, not from the end of the 3 ms pause that
        # completes the command; CAN: from the last frame.
        for link, delay in (("usb", 120), ("can", 170)):
            with self.subTest(link=link):
                simulator = Simulator(self, link=link, plan="1 at %d" % delay)
                port = simulator.open()
                expected = ACK if link == "usb" else frame(ACK, REPLY_ID)
                if link == "usb":
                    os.write(port, b"$FRM:C@")
                else:
                    send_frames(port, b"$FRM:C@")
                self.assertEqual(read_until(port, expected), expected)
                command, reply = simulator.records("command", "reply")
                self.assertGreaterEqual(reply.ms - command.ms, delay)
                # No later than a busy machine makes it.
                self.assertLess(reply.ms - command.ms, delay + 50)
                simulator.stop()

    def test_stale_bytes_wait_in_the_port_before_it_is_opened(self):
        for link, stale in (("usb", ACK + b"\x01"), ("can", frame(ACK, REPLY_ID) + b"\x01")):
            with self.subTest(link=link):
                simulator = Simulator(self, "--stale", r'"AOK\r\n"', "--stale", "raw0x01",
                                      link=link)
                time.sleep(0.05)
                port = simulator.open()
                self.assertEqual(read_for(port, 0.1), stale)
                self.assertEqual(simulator.data_of("stale"), [hex_of(stale)])
                self.assertEqual(simulator.data_of("reply"), [])
                simulator.stop()

    def test_reply_split_over_reads(self):
        simulator = Simulator(self, plan='1 reply "AO" pause=80 "K\\r\\n"')
        port = simulator.open()
        os.write(port, b"$FRM:C@")
        self.assertEqual(read_for(port, 0.05), b"AO")
        self.assertEqual(read_until(port, b"K\r\n"), b"K\r\n")
        records = simulator.records("reply")
        self.assertEqual([record.data for record in records], [hex_of(b"AO"), hex_of(b"K\r\n")])
        self.assertGreaterEqual(records[1].ms - records[0].ms, 80)

    def test_can_reply_with_noise_and_foreign_frames(self):
        plan = ('1 reply raw0x0102 id=1D7EF1A5 "AOK" raw"\\xAA\\xE3\\x00\\xF0" "A" pause=40 '
                'split=2 "OK\\r\\n" ""')
        simulator = Simulator(self, "--sender", "42", link="can", plan=plan)
        port = simulator.open()
        send_frames(port, b"$FRM:C@")
        reply_id = 0x1D7EF042
        first = (b"\x01\x02" + frame(b"AOK", 0x1D7EF1A5) + bytes.fromhex("AA E3 00 F0")
                 + frame(b"A", reply_id))
        second = frame(b"OK", reply_id) + frame(b"\r\n", reply_id) + frame(b"", reply_id)
        self.assertEqual(read_until(port, first + second), first + second)
        records = simulator.records("reply")
        self.assertEqual(len(records), 7)
        self.assertGreaterEqual(records[4].ms - records[3].ms, 40)

    def test_chatter_never_completes_an_acknowledgement(self):
        for link in ("usb", "can"):
            with self.subTest(link=link):
                simulator = Simulator(self, link=link, plan="2 chatter")
                port = simulator.open()
                write = (lambda text: send_frames(port, text)) if link == "can" else (
                    lambda text: os.write(port, text))
                unit = b"AO\r\n" if link == "usb" else frame(b"AO\r\n", REPLY_ID)
                write(b"$FRM:C@")
                self.assertEqual(read_until(port, ACK if link == "usb" else frame(ACK, REPLY_ID)),
                                 ACK if link == "usb" else frame(ACK, REPLY_ID))
                write(b"$ABC:1")
                received = read_for(port, 0.3)
                write(b"$ABC:2")
                received += read_for(port, 0.2)
                self.assertGreaterEqual(len(received), 20 * len(unit))
                cut = len(received) - len(received) % len(unit)
                self.assertEqual(received[:cut], unit * (cut // len(unit)))
                self.assertEqual(simulator.data_of("chatter"), [hex_of(unit)])
                self.assertEqual(len(simulator.data_of("reply")), 1)
                simulator.stop()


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
            (["--link", "rs232"], "usb or can"),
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


if __name__ == "__main__":
    if not os.access(SIMULATOR, os.X_OK):
        raise SystemExit("no zelvo_regsim at %s; build the native preset or set ZELVO_REGSIM"
                         % SIMULATOR)
    unittest.main()
