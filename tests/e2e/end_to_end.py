"""Whole runs of the utility against the simulated regulator.

Every test starts zelvo_regsim on a pseudo-terminal of its own and runs the
real utility (native, or the Windows build under Wine) against it as a
separate process. A test then checks three things: the utility's standard
output to the byte, its exit status, and from the simulator's log what
reached the regulator (commands, CAN frames, opens and closes of the port),
in order.

A test file is run as

    python3 test_x.py --regsim PATH [--target T --executable E ...] [-v] [Class]

where --regsim (or the environment variable ZELVO_REGSIM) names the
simulator and the other options are those of tests/process/zelvo_process.py.
Standard library only; run with /usr/bin/python3.
"""

import argparse
import contextlib
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[1] / "process"))

import zelvo_process  # noqa: E402
from zelvo_process import NATIVE, WINDOWS  # noqa: E402,F401
from messages import (GREETING, PORT_NOT_OPENED, error_exit, link_line,  # noqa: E402,F401
                      port_opened, sending_file)

SIMULATOR = os.environ.get("ZELVO_REGSIM", "")

USB = "usb"
CAN = "can"
LINKS = (USB, CAN)
SWITCH = {USB: "-P", CAN: "-C"}
LINK_NAME = {USB: b"USB", CAN: b"CAN"}

LISTENING_CHECK = b"$FRM:C@"
FACTORY_RESTORE = b"$MSR:@"
RESET = b"$RBT:@"

ACKNOWLEDGEMENT_TIMEOUT_MS = 5000
FRAME_PAUSE_MS = 50
FACTORY_RESTORE_PAUSE_MS = 5000

# A port name has at most 19 characters, and a native run is given the
# path of the simulator's link: the per-test folders live right here.
SHORT_ROOT = "/tmp/ze"
PORT_NAME_LIMIT = 19

# How long the end of an unanswered wait may trail its 5000 ms: the last
# read's time-out (up to 205 ms on a CAN link), the exit and the scheduling
# of a loaded machine.
WAIT_END_ALLOWANCE_MS = 300

# The simulator stamps an open, a close or the arrival of a command when
# its loop gets to it, which on a loaded machine can be some milliseconds
# after the fact. A lower bound measured between two such stamps allows
# for it.
STAMP_LATENCY_MS = 20

# Generous bounds for things that the log shows soon after the utility ended.
LOG_WAIT_SECONDS = 15.0
RESET_EXIT_WAIT_SECONDS = 10.0

# ---------------------------------------------------------------------------
# What the utility prints, as it prints it (puts adds one "\n").

CHECK_PASSED = b"\r\n"
CLEARING = b" Clearing our old configuration information.  Please stand-by\r\n"
ALL_DONE = b"\r\nAll done!  Reseting the regulator\r\n"
THANK_YOU = b"Thank you for using the Zelvo File Transfer utility.\r\n"
CLOSING = ALL_DONE + THANK_YOU
NOT_ACCEPTED = b"  SORRY!  That was not accepted by the regulator.\r\n"
NOT_LISTENING = (b" Sorry, seems the regulator is not listening at the moment.  Please check"
                 b" connections and try again.\r\n")
RESET_FAILED = (b"Sorry, Failed to reset regulator.\r\n Please verify the configuration change"
                b" was successful.\r\n")
RESTORE_FAILED = b"Sorry, Failed to do factory restore to regulator.\r\n"
REOPEN_FAILED = b"Sorry, Failed to reopen COM port after doing factory restore.\r\n"


def refused_file(name, reason, line=None):
    if line is None:
        return b"Refused ASCII file: %s: %s\r\n" % (name, reason)
    return b"Refused ASCII file: %s, line %d: %s\r\n" % (name, line, reason)


def opening(verbose, link, port, command_file=b""):
    """The greeting and, in verbose mode, the lines up to the open port."""
    if not verbose:
        return GREETING
    return (GREETING + sending_file(command_file) + link_line(LINK_NAME[link], port)
            + port_opened(port))


def announced(verbose, lines):
    """How the streaming announces its command lines: echoed, or one dot each."""
    if verbose:
        return b"".join(b" Sending: %s\r\n" % line for line in lines)
    return b"." * len(lines)


def only_verbose(verbose, text):
    return text if verbose else b""


def failed(verbose, status, verbose_message=b""):
    """A failure's verbose message and the exit line of a failed run."""
    return only_verbose(verbose, verbose_message + error_exit(status))


# ---------------------------------------------------------------------------
# The adapter's frames

COMMAND_IDENTIFIER = 0x1D7EFFF0


def frames_of(command):
    """The frames that carry a command on a CAN link: 8 data bytes each, the
    last one the rest."""
    return [bytes([0xAA, 0xE0 + len(piece)]) + COMMAND_IDENTIFIER.to_bytes(4, "little")
            + piece + b"\x55"
            for piece in (command[offset:offset + 8] for offset in range(0, len(command), 8))]


# ---------------------------------------------------------------------------
# The simulator's log


class Record:
    """One log record: time in ms on the simulator's clock, kind, data, and
    the reason of a "bad" record."""

    def __init__(self, fields):
        self.ms = int(fields[0])
        self.kind = fields[1]
        self.data = fields[2] if len(fields) > 2 else ""
        self.reason = fields[3] if len(fields) > 3 else ""

    def text(self):
        """The data of a command record as the bytes that arrived."""
        out = bytearray()
        index = 0
        while index < len(self.data):
            if self.data.startswith("\\x", index):
                out.append(int(self.data[index + 2:index + 4], 16))
                index += 4
            else:
                out.append(ord(self.data[index]))
                index += 1
        return bytes(out)

    def bytes(self):
        """The data of a frame or reply record."""
        return bytes.fromhex(self.data)

    def __repr__(self):
        return "%d\t%s\t%s" % (self.ms, self.kind, self.data)


def read_log(path):
    """The complete records written so far."""
    try:
        with open(path, "rb") as log:
            content = log.read().decode("ascii")
    except FileNotFoundError:
        return []
    lines = content.split("\n")[:-1]  # a last line without its end is not complete yet
    return [Record(line.split("\t")) for line in lines]


def await_condition(condition, seconds, what):
    deadline = time.monotonic() + seconds
    while True:
        result = condition()
        if result:
            return result
        if time.monotonic() > deadline:
            raise AssertionError("gave up waiting for %s" % what)
        time.sleep(0.01)


# ---------------------------------------------------------------------------
# One simulated regulator


class Regulator:
    """A running zelvo_regsim and, once the run is over, its log."""

    def __init__(self, case, link, plan, extra_arguments):
        self.case = case
        self.link = link
        self.folder = case.folder
        # One letter a regulator, so that the link's path stays short.
        letter = "abcdefghijklmnopqrstuvwxyz"[case.regulators_started]
        case.regulators_started += 1
        self.link_path = str(self.folder / letter)
        self.log_path = str(self.folder / ("regulator-%s.log" % letter))
        self.errors_path = self.folder / ("regulator-%s.err" % letter)
        self.final = None
        command = [SIMULATOR, "--link", link, "--port-link", self.link_path,
                   "--log", self.log_path,
                   # Ends a simulator that outlived its test all the same.
                   "--idle-exit-ms", "120000"]
        if case.target == WINDOWS:
            number = case.enter_context(zelvo_process.lend_com_number())
            com_link = zelvo_process.com_link(number)
            case.addCleanup(remove_link, com_link)
            remove_link(com_link)  # left behind by a test that was killed
            command += ["--port-link", str(com_link)]
            self.port_name = "COM%d" % number
        else:
            if len(self.link_path) > PORT_NAME_LIMIT:
                raise RuntimeError("port link %s is longer than a port name may be"
                                   % self.link_path)
            self.port_name = self.link_path
        for step in plan:
            command += ["--plan", step]
        command += list(extra_arguments)
        errors = open(self.errors_path, "wb")
        case.addCleanup(errors.close)
        self.process = subprocess.Popen(command, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.PIPE, stderr=errors)
        case.addCleanup(self.kill)
        first_line = self.process.stdout.readline().decode("ascii", "replace")
        # The simulator's clock starts just before it prints this line.
        self.started_at = time.monotonic()
        if not first_line.startswith("PORT /dev/pts/"):
            self.kill()
            raise AssertionError("simulator did not start: %r %r"
                                 % (first_line, self.errors_path.read_bytes()))

    # --- after the run -------------------------------------------------

    def finish(self, reset_expected):
        """Waits until the log holds all that the ended run did, then stops
        the simulator and keeps its records."""
        if reset_expected:
            # The simulator ends by itself shortly after the reset request.
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.process.wait(RESET_EXIT_WAIT_SECONDS)
        if self.process.poll() is None:
            await_condition(self.is_idle, LOG_WAIT_SECONDS, "the simulator to fall idle")
            self.process.send_signal(signal.SIGTERM)
        self.process.wait(LOG_WAIT_SECONDS)
        self.final = read_log(self.log_path)

    def is_idle(self):
        """Whether the simulator sleeps in its poll. It is one thread that
        sleeps nowhere else, and the kernel wakes it as soon as an open, a
        close or a byte arrives; so once it is seen asleep after the utility
        has ended, it has logged everything that the utility did. (Bytes
        pass through the terminal's buffer a moment later than the write
        that sent them, but every run that ends with a failure wrote its
        last bytes long before it ended; a complete run is awaited by the
        simulator's own exit.)"""
        try:
            with open("/proc/%d/stat" % self.process.pid, encoding="ascii") as stat:
                fields = stat.read()
        except FileNotFoundError:
            return True  # ended
        return fields[fields.rindex(")") + 2] in "SZX"

    def kill(self):
        if self.process.poll() is None:
            self.process.kill()
            self.process.wait()
        self.process.stdout.close()
        remove_link(self.link_path)

    # --- the log of the run ----------------------------------------------

    def records(self, *kinds):
        if self.final is None:
            raise RuntimeError("the run is not finished")
        return [record for record in self.final if not kinds or record.kind in kinds]

    def story(self):
        """Opens, closes and commands, in the order the regulator saw them:
        "open", "close" and each command's bytes."""
        return [record.text() if record.kind == "command" else record.kind
                for record in self.records("open", "close", "command")]

    def command_record(self, text, occurrence=0):
        matches = [record for record in self.records("command") if record.text() == text]
        return matches[occurrence]

    def to_simulator_ms(self, monotonic_seconds):
        """A moment of this process's clock on the simulator's clock."""
        start = self.records("start")[0].ms
        return start + (monotonic_seconds - self.started_at) * 1000.0


def remove_link(path):
    with contextlib.suppress(FileNotFoundError):
        if os.path.islink(path):
            os.unlink(path)


# ---------------------------------------------------------------------------
# The base of the test cases


class EndToEndCase(unittest.TestCase):
    """A folder of its own for each test, a simulator, and the utility."""

    def setUp(self):
        if not SIMULATOR or not os.access(SIMULATOR, os.X_OK):
            raise RuntimeError("no simulated regulator at %r; build the native preset" % SIMULATOR)
        self.target = zelvo_process.current_target()
        if not os.path.isdir(SHORT_ROOT):
            with contextlib.suppress(FileExistsError):
                os.mkdir(SHORT_ROOT)
                os.chmod(SHORT_ROOT, 0o1777)  # shared, as /tmp is
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="", dir=SHORT_ROOT))
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.exited_at = None
        self.regulators_started = 0

    def enter_context(self, manager):
        stack = contextlib.ExitStack()
        self.addCleanup(stack.close)
        return stack.enter_context(manager)

    def start_regulator(self, link, plan=(), extra_arguments=()):
        return Regulator(self, link, plan, extra_arguments)

    def write_file(self, name, content):
        (self.folder / name).write_bytes(content)
        return name

    def run_utility(self, regulator, arguments):
        """Runs the utility against the regulator's port; returns its
        output and status once the regulator's log is complete."""
        output, status = self.run_bare([SWITCH[regulator.link] + regulator.port_name]
                                       + list(arguments))
        regulator.finish(reset_expected=status == 0)
        return output, status

    def run_bare(self, arguments):
        output, status, _ = zelvo_process.run(self.target, arguments, cwd=self.folder)
        self.exited_at = time.monotonic()
        return output, status

    def console(self, text):
        return zelvo_process.expected_output(self.target, text)

    def assert_output(self, output, text):
        self.assertEqual(output, self.console(text))

    def assert_reached(self, regulator, story):
        """Exactly these opens, closes and commands reached the regulator, in
        this order; on a CAN link every command in its exact frames, and no
        byte that was no good frame."""
        self.assertEqual(regulator.story(), story)
        if regulator.link == CAN:
            commands = [entry for entry in story if isinstance(entry, bytes)]
            expected = [frame for command in commands for frame in frames_of(command)]
            self.assertEqual([record.bytes() for record in regulator.records("frame")], expected)
            self.assertEqual(regulator.records("bad"), [])

    def assert_wait_ran_out(self, regulator, command, occurrence=0):
        """The run ended a little more than the acknowledgement time-out
        after the unanswered command reached the regulator: the port was
        let go no sooner, and the process ended not much later."""
        sent = regulator.command_record(command, occurrence).ms
        if regulator.link == CAN:
            # The utility pauses behind every frame before it waits.
            sent += FRAME_PAUSE_MS * len(frames_of(command))
        let_go = regulator.records("close")[-1].ms - sent
        ended = regulator.to_simulator_ms(self.exited_at) - sent
        figures = "port let go %d ms, process ended %.0f ms after the wait began" % (let_go, ended)
        self.assertGreaterEqual(let_go, ACKNOWLEDGEMENT_TIMEOUT_MS - STAMP_LATENCY_MS, figures)
        self.assertLessEqual(ended, ACKNOWLEDGEMENT_TIMEOUT_MS + WAIT_END_ALLOWANCE_MS, figures)

    def only_on(self, target, reason):
        if self.target != target:
            self.skipTest(reason)


def main():
    """The entry point of a test file."""
    global SIMULATOR
    parser = argparse.ArgumentParser(add_help=False)
    parser.add_argument("--regsim")
    known, rest = parser.parse_known_args(sys.argv[1:])
    if known.regsim:
        SIMULATOR = known.regsim
    rest = zelvo_process.configure(rest)
    unittest.main(module="__main__", argv=[sys.argv[0]] + rest)
