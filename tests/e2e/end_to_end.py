"""Whole runs of the utility against the simulated regulator.

Every test starts zelvo_regsim on a pseudo-terminal of its own and runs the
real utility (native, or the Windows build under Wine) against it as a
separate process. A test then checks three things: the utility's standard
output to the byte, its exit status, and from the simulator's log what
reached the regulator (commands, CAN frames, opens and closes of the port),
in order.

A test file is run as

    python3 test_x.py [-v] [Class]

with the target, the utility and the simulator named by the environment
(ZELVO_TARGET, ZELVO_EXECUTABLE, ZELVO_REGSIM, ...; see
tests/python/zelvo_settings.py). Standard library only; run with
/usr/bin/python3.
"""

import contextlib
import os
import pathlib
import shutil
import string
import subprocess
import sys
import tempfile
import time

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]
sys.path[:0] = [str(REPOSITORY / "tests" / "python"),
                str(REPOSITORY / "tools" / "regulator_simulator")]

import regsim  # noqa: E402
import zelvo_case  # noqa: E402
import zelvo_utility  # noqa: E402
import zelvo_claims  # noqa: E402
import zelvo_wine  # noqa: E402
from zelvo_claims import CLAIMED_TERMINAL_TRIES, claimed_by_a_live_process  # noqa: E402
from expected_messages import (GREETING, dots, error_exit, sending_line, shown,  # noqa: E402
                               verbose_opening)
from zelvo_protocol import FRAME_PAUSE_MS, frames_of  # noqa: E402
from zelvo_settings import WINDOWS, current  # noqa: E402


def utilitys_link_kinds():
    regsim_path = current().regsim
    if not regsim_path or not os.access(regsim_path, os.X_OK):
        raise RuntimeError("no simulated regulator at %r; build the native preset" % regsim_path)
    return regsim.link_kinds(regsim_path)


# Every kind of link that the utility knows, as the simulator lists them
# (regsim.LinkKind): a run over them all asks a kind's row (framed,
# reopened_after_restore), never which kind it is. USB and CAN are for the
# runs of one kind's own behaviour.
LINKS = utilitys_link_kinds()
USB = next(link for link in LINKS if link.name == "usb")
CAN = next(link for link in LINKS if link.name == "can")

# A port name has at most 19 characters, and a native run is given the
# path of the simulator's link: the per-test folders live right here.
SHORT_ROOT = "/tmp/ze"
PORT_NAME_LIMIT = 19

# How long the end of an unanswered wait, which lets go of the port, may
# trail its time-out: the last read's time-out (up to 205 ms on a CAN link)
# and the scheduling of a loaded machine. A wait that started over on
# stray bytes would trail it by seconds.
WAIT_END_ALLOWANCE_MS = 300

# How long the process may take to end once the port is let go: the exit
# itself, and under Wine the end of a Windows process, which on a busy
# machine takes a few hundred milliseconds.
PROCESS_END_ALLOWANCE_MS = 1000

# The simulator stamps an open, a close or the arrival of a command when
# its loop gets to it, which on a loaded machine (all three builds' suites
# at once, the sanitizers, Wine) can be tens of milliseconds after the
# fact. A lower bound measured between two such stamps allows for it; a
# wait cut short by more than that still fails.
STAMP_LATENCY_MS = 50

# Generous bounds for things that the log shows soon after the utility ended.
LOG_WAIT_SECONDS = 15.0
RESET_EXIT_WAIT_SECONDS = 10.0

# The names of a test's port links, one a simulator.
LINK_LETTERS = string.ascii_lowercase + string.digits + string.ascii_uppercase

# ---------------------------------------------------------------------------
# What the utility prints, put together from expected_messages.


def opening(verbose, link, port, command_file=b""):
    """The greeting and, in verbose mode, the lines up to the open port
    (for a native run where no lock file can be written, the line that says
    how the port is claimed: looked at while the port is there)."""
    if not verbose:
        return GREETING
    note = b""
    if current().target != WINDOWS and os.path.exists(port):
        note = zelvo_claims.claim_note(os.fsdecode(port))
    return verbose_opening(link.shown_name, port, command_file, note)


def announced(verbose, lines):
    """How the streaming announces its command lines: echoed, or one dot each."""
    if verbose:
        return b"".join(sending_line(shown(line)) for line in lines)
    return dots(len(lines))


def only_verbose(verbose, text):
    return text if verbose else b""


def failed(verbose, status, verbose_message=b""):
    """A failure's verbose message and the exit line of a failed run."""
    return only_verbose(verbose, verbose_message + error_exit(status))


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


def stop_simulator(simulator, link_path):
    simulator.kill()
    simulator.close()
    regsim.remove_link(link_path)


class Regulator:
    """A running zelvo_regsim and, once the run is over, its log."""

    def __init__(self, case, link, plan, extra_arguments, stay_after_reset):
        self.case = case
        self.link = link
        self.folder = case.folder
        self.final = None
        self.stays_after_reset = stay_after_reset
        if stay_after_reset:
            extra_arguments = list(extra_arguments) + ["--reset-exit-ms", "off"]
        # A native run is refused a terminal that another run claims: that
        # simulator is set aside, keeping the name taken, and another made.
        for _ in range(CLAIMED_TERMINAL_TRIES):
            self.start(case, link, plan, extra_arguments)
            if case.target == WINDOWS or not claimed_by_a_live_process(self.simulator.terminal):
                break

    def start(self, case, link, plan, extra_arguments):
        # One letter a regulator, so that the link's path stays short.
        letter = LINK_LETTERS[case.regulators_started]
        case.regulators_started += 1
        self.link_path = str(self.folder / letter)
        self.errors_path = self.folder / ("regulator-%s.err" % letter)
        port_links = [self.link_path]
        if case.target == WINDOWS:
            number = case.enter_context(zelvo_wine.lend_com_number(case.settings))
            com_link = zelvo_wine.com_link(case.settings, number)
            case.addCleanup(regsim.remove_link, com_link)
            regsim.remove_link(com_link)  # left behind by a test that was killed
            port_links.append(com_link)
            self.port_name = "COM%d" % number
        else:
            if len(self.link_path) > PORT_NAME_LIMIT:
                raise RuntimeError("port link %s is longer than a port name may be"
                                   % self.link_path)
            self.port_name = self.link_path
        errors = open(self.errors_path, "wb")
        case.addCleanup(errors.close)
        self.simulator = regsim.start(case.settings.regsim, link.name,
                                      str(self.folder / ("regulator-%s.log" % letter)),
                                      port_links=port_links, plans=plan,
                                      arguments=extra_arguments,
                                      # Ends a simulator that outlived its test all the same.
                                      idle_exit_ms=120000, stderr=errors)
        case.addCleanup(stop_simulator, self.simulator, self.link_path)
        if not self.simulator.started:
            self.kill()
            raise AssertionError("simulator did not start: %r %r"
                                 % (self.simulator.first_line, self.errors_path.read_bytes()))

    # --- after the run -------------------------------------------------

    def finish(self, reset_expected):
        """Waits until the log holds all that the ended run did, then stops
        the simulator and keeps its records. Once the simulator is seen idle
        after the utility has ended, it has logged everything that the
        utility did (see regsim.Simulator.is_idle). Bytes pass through the
        terminal's buffer a moment later than the write that sent them, but
        every run that ends with a failure wrote its last bytes long before
        it ended; a complete run is awaited by the simulator's own exit. A
        simulator that stays after the reset logged the request by the
        utility's close, when it reads what the terminal holds."""
        if reset_expected and not self.stays_after_reset:
            # The simulator ends by itself shortly after the reset request.
            with contextlib.suppress(subprocess.TimeoutExpired):
                self.simulator.wait(RESET_EXIT_WAIT_SECONDS)
        if self.simulator.running():
            await_condition(self.simulator.is_idle, LOG_WAIT_SECONDS,
                            "the simulator to fall idle")
            self.simulator.terminate()
        self.simulator.wait(LOG_WAIT_SECONDS)
        self.final = self.simulator.records()

    def kill(self):
        stop_simulator(self.simulator, self.link_path)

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
        return start + (monotonic_seconds - self.simulator.started_at) * 1000.0


# ---------------------------------------------------------------------------
# The base of the test cases


class EndToEndCase(zelvo_case.ZelvoCase):
    """A folder of its own for each test, a simulator, and the utility."""

    def setUp(self):
        super().setUp()
        if not os.path.isdir(SHORT_ROOT):
            with contextlib.suppress(FileExistsError):
                os.mkdir(SHORT_ROOT)
                os.chmod(SHORT_ROOT, 0o1777)  # shared, as /tmp is
        self.folder = pathlib.Path(tempfile.mkdtemp(prefix="", dir=SHORT_ROOT))
        self.addCleanup(shutil.rmtree, self.folder, True)
        self.exited_at = None
        self.last_status = None
        self.regulators_started = 0

    def enter_context(self, manager):
        stack = contextlib.ExitStack()
        self.addCleanup(stack.close)
        return stack.enter_context(manager)

    def start_regulator(self, link, plan=(), extra_arguments=(), stay_after_reset=False):
        """A simulated regulator; one that stays after the reset request
        keeps its terminal until the test stops it, for a test that opens
        the terminal itself once the run is over (the system gives the name
        of a terminal that has gone to the next one made at once)."""
        return Regulator(self, link, plan, extra_arguments, stay_after_reset)

    def write_file(self, name, content):
        (self.folder / name).write_bytes(content)
        return name

    def run_utility(self, regulator, arguments):
        """Runs the utility against the regulator's port; returns its
        output and status once the regulator's log is complete."""
        output, status = self.run_bare([regulator.link.switch + regulator.port_name]
                                       + list(arguments))
        regulator.finish(reset_expected=status == 0)
        return output, status

    def run_bare(self, arguments):
        output, status, _ = zelvo_utility.run(self.settings, arguments, cwd=self.folder)
        self.exited_at = time.monotonic()
        self.last_status = status
        return output, status

    def console(self, text):
        return zelvo_utility.console_text(self.target, text)

    def assert_output(self, output, text):
        # The status is checked after the output, but a run that printed
        # nothing at all is best explained by how it ended.
        self.assertEqual(output, self.console(text), "the run ended with status %s"
                         % self.last_status)

    def assert_reached(self, regulator, story):
        """Exactly these opens, closes and commands reached the regulator, in
        this order; on a CAN link every command in its exact frames, and no
        byte that was no good frame."""
        self.assertEqual(regulator.story(), story)
        if regulator.link.framed:
            commands = [entry for entry in story if isinstance(entry, bytes)]
            expected = [frame for command in commands for frame in frames_of(command)]
            self.assertEqual([record.bytes() for record in regulator.records("frame")], expected)
            self.assertEqual(regulator.records("bad"), [])

    def assert_wait_ran_out(self, regulator, command, timeout_ms, occurrence=0):
        """The run ended a little more than timeout_ms, the time-out of the
        wait for the command's answer, after the unanswered command reached
        the regulator: the port was let go no sooner and not much later,
        and the process ended soon after."""
        sent = regulator.command_record(command, occurrence).ms
        if regulator.link.framed:
            # The utility pauses behind every frame before it waits.
            sent += FRAME_PAUSE_MS * len(frames_of(command))
        let_go = regulator.records("close")[-1].ms - sent
        ended = regulator.to_simulator_ms(self.exited_at) - sent
        figures = "port let go %d ms, process ended %.0f ms after the wait began" % (let_go, ended)
        self.assertGreaterEqual(let_go, timeout_ms - STAMP_LATENCY_MS, figures)
        self.assertLessEqual(let_go, timeout_ms + WAIT_END_ALLOWANCE_MS, figures)
        self.assertLessEqual(ended - let_go, PROCESS_END_ALLOWANCE_MS, figures)
