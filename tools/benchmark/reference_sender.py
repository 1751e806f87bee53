#!/usr/bin/python3
"""Sends a command file to a Zelvo regulator the plain way: one line, wait
for "AOK", the next line. The benchmark runs it beside the utility on the
same file and the same simulated regulator, as the yardstick of what a
stop-and-wait sender costs.

    reference_sender.py --usb PORT FILE
    reference_sender.py --can PORT FILE

Like the utility it asks first whether the regulator listens ("$FRM:C@")
and ends with the reset request ("$RBT:@", not answered). A CAN link sends
every command in adapter frames of at most 8 data bytes, 50 ms after each
frame. Exit status 0 when every line was acknowledged, 4 when one was not
within 5 s, 6 when the regulator did not answer the listening check.

Needs pyserial (Debian: python3-serial).
"""

import argparse
import pathlib
import sys
import time

import serial

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "tests" / "python"))

from zelvo_protocol import (ACKNOWLEDGEMENT, ACKNOWLEDGEMENT_TIMEOUT_MS,  # noqa: E402
                            EXIT_LINE_NOT_ACCEPTED, EXIT_NOT_LISTENING, EXIT_SUCCESS, FRAME_END,
                            FRAME_PAUSE_MS, FRAME_START, FRAME_TYPE_EXTENDED, LISTENING_CHECK,
                            REPLY_IDENTIFIER, RESET, frames_of)

ACK_TIMEOUT = ACKNOWLEDGEMENT_TIMEOUT_MS / 1000.0
FRAME_PAUSE = FRAME_PAUSE_MS / 1000.0
REPLY_ID = REPLY_IDENTIFIER.to_bytes(4, "little")[1:]   # top three bytes of a reply to us


def is_command(line):
    dollar = line.find(b"$")
    return not line.startswith(b"#") and dollar >= 0 and line[dollar + 4:dollar + 5] == b":"


def send_usb(port, text):
    port.write(text)


def wait_usb(port):
    port.timeout = ACK_TIMEOUT
    return port.read_until(ACKNOWLEDGEMENT).endswith(ACKNOWLEDGEMENT)


def send_can(port, text):
    for frame in frames_of(text):
        port.write(frame)
        time.sleep(FRAME_PAUSE)


class FrameReader:
    """Picks the data of frames addressed to us out of the adapter's stream."""

    def __init__(self, port):
        self.port = port
        self.pending = b""
        self.data = b""

    def wait(self):
        deadline = time.monotonic() + ACK_TIMEOUT
        while True:
            found = self.data.find(ACKNOWLEDGEMENT)
            if found >= 0:
                self.data = self.data[found + len(ACKNOWLEDGEMENT):]
                return True
            left = deadline - time.monotonic()
            if left <= 0:
                return False
            self.port.timeout = left
            self.pending += self.port.read(max(1, self.port.in_waiting))
            self.take_frames()

    def take_frames(self):
        while True:
            start = self.pending.find(bytes([FRAME_START]))
            if start < 0:
                self.pending = b""
                return
            frame = self.pending[start:]
            if len(frame) < 2:
                self.pending = frame
                return
            count = frame[1] & 0x0F
            end = 6 + count
            if len(frame) <= end:
                self.pending = frame
                return
            if ((frame[1] & 0xF0) == FRAME_TYPE_EXTENDED and frame[3:6] == REPLY_ID
                    and frame[end] == FRAME_END):
                self.data += frame[6:end]
                self.pending = frame[end + 1:]
            else:
                self.pending = frame[1:]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    link = parser.add_mutually_exclusive_group(required=True)
    link.add_argument("--usb", metavar="PORT")
    link.add_argument("--can", metavar="PORT")
    parser.add_argument("file")
    options = parser.parse_args()

    if options.can:
        port = serial.Serial(options.can, baudrate=2000000, timeout=ACK_TIMEOUT)
        send, wait = send_can, FrameReader(port).wait
    else:
        port = serial.Serial(options.usb, timeout=ACK_TIMEOUT)
        send, wait = send_usb, lambda: wait_usb(port)

    send(port, LISTENING_CHECK)
    if not wait():
        print("regulator not listening")
        return EXIT_NOT_LISTENING
    with open(options.file, "rb") as commands:
        for number, raw in enumerate(commands, 1):
            line = raw.rstrip(b"\r\n")
            if not is_command(line):
                continue
            send(port, line)
            if not wait():
                print("line %d not acknowledged: %r" % (number, line))
                return EXIT_LINE_NOT_ACCEPTED
    send(port, RESET)
    port.close()
    return EXIT_SUCCESS


if __name__ == "__main__":
    sys.exit(main())
