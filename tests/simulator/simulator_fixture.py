"""What the simulated regulator's tests share: the simulator they start on
a pseudo-terminal of its own, the port that they open as the utility
does, and their reads and waits on it. The simulator's binary is the one
that ZELVO_REGSIM names (see tests/python/zelvo_settings.py).
"""

import fcntl
import os
import pathlib
import select
import shutil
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
from zelvo_protocol import FRAME_PAUSE_MS, frames_of  # noqa: E402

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


def main():
    """Runs a test file's classes, once the simulator is there."""
    if not os.access(SIMULATOR, os.X_OK):
        raise SystemExit("no zelvo_regsim at %s; build the native preset or set ZELVO_REGSIM"
                         % SIMULATOR)
    unittest.main()
