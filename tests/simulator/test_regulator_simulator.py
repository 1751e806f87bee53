"""End-to-end tests of zelvo_regsim, the simulated regulator: its USB and
CAN links and its reply plans (test_simulator_ports.py has its port, its
socket and how it ends).

Each test starts the simulator on its own pseudo-terminal and plays the
utility's part through the --port-link, with plain os calls in raw mode.
The simulator's binary is the one that ZELVO_REGSIM names (see
tests/python/zelvo_settings.py).
"""

import os
import termios
import time
import unittest

# First: the fixture puts the simulator's helpers on the path.
from simulator_fixture import ACK, Simulator, main, read_for, read_until, send_frames
from regsim import hex_of  # noqa: E402
from zelvo_protocol import REPLY_IDENTIFIER as REPLY_ID, frame, frames_of  # noqa: E402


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


if __name__ == "__main__":
    main()
