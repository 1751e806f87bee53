"""The benchmark's runs: the utility, the stop-and-wait script and the bare
sender as measured processes against the simulated regulator, and what the
simulator's log shows of each. benchmark.py puts the modules that these
runs use on the path and prints the table that benchmark_table.py builds.
"""

import contextlib
import os
import pathlib
import select
import shutil
import statistics
import subprocess
import tempfile
import threading
import time

import regsim
import zelvo_protocol
from zelvo_claims import CLAIMED_TERMINAL_TRIES, claimed_by_a_live_process
import zelvo_wine

HERE = pathlib.Path(__file__).resolve().parent
REFERENCE_SENDER = HERE / "reference_sender.py"
PYTHON = "/usr/bin/python3"
TIME = "/usr/bin/time"
FIXED_LAYOUT = ("/usr/bin/setarch", "-R")   # no address-space randomisation

# What the runs rest on; see the notes printed under the table. As floats,
# like every figure that is worked out from them.
READ_INTERVAL_MS = float(zelvo_protocol.READ_INTERVAL_MS)
FRAME_PAUSE_MS = float(zelvo_protocol.FRAME_PAUSE_MS)
CAN_FRAME_DATA = zelvo_protocol.FRAME_DATA

PING = zelvo_protocol.LISTENING_CHECK.decode()
SYNC = "$SYN:%d"        # answered like any command; never seen by the utility

# Garbage that the simulator sends without end, every millisecond, once the
# listening check has arrived, in place of its answer. On USB plain bytes
# with no "K" in them, so that no "AOK" can ever form; on CAN a well-made
# frame carrying "AOK" from an identifier that is not ours (1C7EF001 in
# place of 1D7EF001), so that the reader has to judge each one and take
# none.
FLOOD_EVERY_MS = 1
FOREIGN_REPLY_IDENTIFIER = 0x1C7EF001


def foreign_frame(data):
    """A frame as a plan's raw bytes, from an identifier that is not ours."""
    return zelvo_protocol.frame(data, FOREIGN_REPLY_IDENTIFIER).hex().upper()


FLOOD_PIECES = {
    "usb": ('"AO\\r\\nAO\\r\\nAO"', 10),
    "can": ("raw0x" + foreign_frame(b"AOK"), 10),
}

# The same garbage at 1 MB/s, about what a USB full-speed device can send:
# 1000 bytes every millisecond. The processor share of one core that the
# utility takes during the wait has a target.
MEGABYTE_FLOOD_PIECES = {
    "usb": ('"%s"' % ("AO\\r\\n" * 250), 1000),
    "can": ("raw0x" + foreign_frame(b"AOK") * 100, 1000),
}
MEGABYTE_FLOOD_SHARE_TARGET = 0.10

# The same 1 MB/s in the 64-byte packets of a USB full-speed device: a
# piece every 64 microseconds.
PACKET_FLOOD_EVERY_US = 64
PACKET_FLOOD_PIECES = {
    "usb": ('"%s"' % ("AO\\r\\n" * 16), 64),
    "can": ("raw0x" + foreign_frame(b"AOK" * 3) * 4, 64),
}

# The soak's memory is set against that of a run of this many commands.
SOAK_BASELINE_LINES = 300

EXIT_OK = zelvo_protocol.EXIT_SUCCESS
EXIT_NOT_LISTENING = zelvo_protocol.EXIT_NOT_LISTENING
RUN_LIMIT_S = 900.0
RUN_LIMIT_PER_LINE_S = 0.05

class RunFailed(Exception):
    pass


# ---------------------------------------------------------------------------
# Processes


class Measured:
    """One finished process: exit status, wall time, processor time (from
    wait4, so the process and whatever it waited for) and peak resident
    memory."""

    def __init__(self, status, started, ended, usage, max_rss_kb):
        self.status = status
        self.ended = ended
        self.wall_s = ended - started
        self.cpu_s = usage.ru_utime + usage.ru_stime
        self.max_rss_kb = max_rss_kb


# Where a measured run's standard output goes: a file (kept for the report of
# a run that went wrong), the null device, or a pseudo-terminal that a
# reader drains into that file, as an operator's console does.
OUTPUT_KINDS = ("terminal", "null", "file")


def drain_terminal(controller, output):
    """Copies what the run shows on its terminal into output until the
    terminal's last user is gone."""
    while True:
        try:
            piece = os.read(controller, 65536)
        except OSError:  # EIO: every end of the terminal's user side is closed
            return
        if not piece:
            return
        output.write(piece)


@contextlib.contextmanager
def run_output(kind, output):
    """The descriptor to give the run as its standard output."""
    if kind == "file":
        yield output.fileno()
    elif kind == "null":
        with open(os.devnull, "wb") as null:
            yield null.fileno()
    else:
        controller, terminal = os.openpty()
        reader = threading.Thread(target=drain_terminal, args=(controller, output))
        reader.start()
        try:
            yield terminal
        finally:
            os.close(terminal)
            reader.join()
            os.close(controller)


def run_measured(command, output_path, environment=None, with_memory=True,
                 limit_s=RUN_LIMIT_S, output_kind="file"):
    """Runs command once, its standard output as output_kind says. With
    with_memory it is started by /usr/bin/time, whose report of the peak
    resident memory is the command's own: wait4 on a child of this process
    would report at least this Python process's size, which the child
    inherits at the fork and keeps as its high-water mark across the exec.
    The processor time then includes that of the small launcher (well
    under a millisecond)."""
    memory_path = output_path + ".rss"
    if with_memory:
        command = [TIME, "-f", "%M", "-o", memory_path] + list(command)
    with open(output_path, "wb") as output, run_output(output_kind, output) as standard_output:
        started = time.monotonic()
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=standard_output,
                                   stderr=subprocess.STDOUT, env=environment)
        killer = threading.Timer(limit_s, process.kill)
        killer.start()
        try:
            _, wait_status, usage = os.wait4(process.pid, 0)
        finally:
            killer.cancel()
        ended = time.monotonic()
    process.returncode = os.waitstatus_to_exitcode(wait_status)
    max_rss_kb = None
    if with_memory:
        with contextlib.suppress(OSError, ValueError, IndexError):
            with open(memory_path, encoding="ascii") as report:
                max_rss_kb = int(report.read().split()[-1])
    return Measured(process.returncode, started, ended, usage, max_rss_kb)


def start_simulator(regsim_path, link, port_link, log_path, plan=None):
    """The simulated regulator for one run, with its own port link and log.
    A terminal whose name another run still claims (one whose terminal went
    away in another suite) is set aside while another is made, then dropped
    without its exit, which would remove the port link that the next one
    has taken over."""
    set_aside = []
    try:
        for _ in range(CLAIMED_TERMINAL_TRIES):
            simulator = regsim.start(regsim_path, link, log_path, port_links=[port_link],
                                     plans=[plan] if plan else [], stderr=subprocess.STDOUT)
            if not simulator.started:
                stop_simulator(simulator)
                raise RunFailed("the simulated regulator did not start: %r"
                                % simulator.first_line)
            if not simulator.wait_for_links(5):
                stop_simulator(simulator)
                raise RunFailed("the simulator made no link %s" % port_link)
            if not claimed_by_a_live_process(simulator.terminal):
                return simulator
            set_aside.append(simulator)
        raise RunFailed("every terminal made was claimed by another run")
    finally:
        for simulator in set_aside:
            simulator.kill()
            simulator.close()


def finish_simulator(simulator, grace_s):
    """Waits for the simulator to end by itself (after a reset), else ends
    it."""
    with contextlib.suppress(subprocess.TimeoutExpired):
        simulator.wait(grace_s)
    stop_simulator(simulator)


def stop_simulator(simulator):
    if simulator.running():
        simulator.terminate()
        try:
            simulator.wait(5)
        except subprocess.TimeoutExpired:
            simulator.kill()
    simulator.close()


class Workspace:
    """Short paths for port links (a port name has at most 19 characters)."""

    def __init__(self):
        self.folder = tempfile.mkdtemp(prefix="zb", dir="/tmp")
        self.count = 0

    def next_run(self):
        self.count += 1
        return (os.path.join(self.folder, "p%d" % self.count),
                os.path.join(self.folder, "log%d.tsv" % self.count),
                os.path.join(self.folder, "out%d.txt" % self.count))

    def path(self, name):
        return os.path.join(self.folder, name)

    def remove(self):
        shutil.rmtree(self.folder, ignore_errors=True)


# ---------------------------------------------------------------------------
# What the simulator saw


class LogFigures:
    def __init__(self, records, file_commands):
        file_times = [record.ms for record in records
                      if record.kind == "command" and record.data in file_commands]
        self.per_command_ms = None
        if len(file_times) >= 2:
            self.per_command_ms = (file_times[-1] - file_times[0]) / (len(file_times) - 1)
        self.frames = sum(1 for record in records if record.kind == "frame")
        self.replies = sum(1 for record in records if record.kind == "reply")
        # From a command's arrival to the simulator's answer.
        latencies = []
        pending = None
        for record in records:
            if record.kind == "command":
                pending = record.ms
            elif record.kind == "reply" and pending is not None:
                latencies.append(record.ms - pending)
                pending = None
        self.latencies = latencies


def ratio(numerator, denominator):
    if numerator is None or denominator is None or denominator == 0:
        return None
    return numerator / denominator


def drift(records, file_commands):
    """ms per command over the last tenth of the file's commands, over that
    over the first tenth: above 1 when the utility slows down as it goes."""
    times = [record.ms for record in records
             if record.kind == "command" and record.data in file_commands]
    tenth = len(times) // 10
    if tenth < 2:
        return None
    first = (times[tenth - 1] - times[0]) / (tenth - 1)
    last = (times[-1] - times[-tenth]) / (tenth - 1)
    return ratio(last, first)


def command_text(length, number):
    """A command of exactly length characters (at least 10)."""
    head = "$SET:%04d," % (number % 10000)
    tail = "".join("0123456789"[(number + i) % 10] for i in range(length - len(head)))
    return head + tail


def write_command_file(path, count, length):
    lines = [command_text(length, number) for number in range(count)]
    with open(path, "w", encoding="ascii") as file:
        file.write("".join(line + "\n" for line in lines))
    return set(lines)


# ---------------------------------------------------------------------------
# The runs


class Bench:
    def __init__(self, options):
        self.options = options
        self.work = Workspace()
        self.failures = []
        self.windows = None  # the Windows build's settings (zelvo_settings), for its section

    def utility_command(self, target, link_switch, port, command_file):
        if target == "windows":
            return [self.windows.wine, self.windows.executable,
                    "%s%s" % (link_switch, port), "-F" + command_file]
        return [self.options.utility, "%s%s" % (link_switch, port), "-F" + command_file]

    def environment(self, target):
        return zelvo_wine.environment(self.windows) if target == "windows" else None

    @contextlib.contextmanager
    def port_name(self, target, port_link):
        if target == "windows":
            with zelvo_wine.com_port_for(self.windows, port_link) as name:
                yield name
        else:
            yield port_link

    def one_run(self, who, link, command_file, file_commands, target="native", plan=None,
                expected=EXIT_OK, environment=None, before=None, with_memory=True,
                launcher=(), output_kind="file"):
        """Runs the utility (or the script, or the bare sender: who is
        "utility", "script" or "bare") once against a fresh simulator; the
        utility behind the launcher command given, if any.
        Returns (Measured, LogFigures, records, extra)."""
        port_link, log_path, output_path = self.work.next_run()
        simulator = start_simulator(self.options.regsim, link, port_link, log_path, plan)
        extra = None
        limit_s = RUN_LIMIT_S + RUN_LIMIT_PER_LINE_S * len(file_commands)
        try:
            if before is not None:
                extra = before(port_link)
            if who == "script":
                switch = "--can" if link == "can" else "--usb"
                command = [PYTHON, str(REFERENCE_SENDER), switch, port_link, command_file]
                measured = run_measured(command, output_path, environment, with_memory, limit_s)
            elif who == "bare":
                command = [self.options.bare_sender, port_link, command_file]
                measured = run_measured(command, output_path, environment, with_memory, limit_s)
            else:
                switch = next(kind.switch for kind in regsim.link_kinds(self.options.regsim)
                              if kind.name == link)
                with self.port_name(target, port_link) as port:
                    command = list(launcher) + self.utility_command(target, switch, port,
                                                                    command_file)
                    measured = run_measured(command, output_path,
                                            environment or self.environment(target), with_memory,
                                            limit_s, output_kind)
        finally:
            finish_simulator(simulator, grace_s=2.0 if expected == EXIT_OK else 0.0)
        if measured.status != expected:
            with open(output_path, "rb") as output:
                tail = output.read()[-300:].decode("ascii", "replace")
            self.failures.append("%s %s %s run: exit status %d, expected %d; output ends %r"
                                 % (target if who == "utility" else who, link,
                                    os.path.basename(command_file), measured.status, expected,
                                    tail))
        records = simulator.records()
        return measured, LogFigures(records, file_commands), records, extra

    # --- USB and CAN streams, utility and script in turn -------------------

    def stream(self, link, lines, length, runs, target="native", with_script=True,
               with_bare=False):
        command_file = self.work.path("%s-%d.txt" % (link, lines))
        file_commands = write_command_file(command_file, lines, length)
        results = {"utility": [], "script": [], "bare": []}
        for _ in range(runs):
            results["utility"].append(self.one_run("utility", link, command_file, file_commands,
                                                   target)[:2])
            if with_script:
                results["script"].append(self.one_run("script", link, command_file,
                                                      file_commands)[:2])
            if with_bare:
                results["bare"].append(self.one_run("bare", link, command_file,
                                                    file_commands)[:2])
        return results

    def outputs(self, lines, length, runs, launcher=()):
        """The utility's USB stream with its standard output on each of
        OUTPUT_KINDS in turn, behind the launcher command given, if any:
        {kind: [(Measured, LogFigures)]}."""
        command_file = self.work.path("output-%d.txt" % lines)
        file_commands = write_command_file(command_file, lines, length)
        results = {kind: [] for kind in OUTPUT_KINDS}
        for _ in range(runs):
            for kind in OUTPUT_KINDS:
                results[kind].append(self.one_run("utility", "usb", command_file, file_commands,
                                                  launcher=launcher, output_kind=kind)[:2])
        return results

    # --- Silent regulator ---------------------------------------------------

    def synchronise(self, port_link, rounds=5):
        """Puts the simulator's log clock on this process's monotonic clock:
        a few answered commands, each bracketed by the time it was written
        and the time its answer arrived. Returns the sync texts and their
        brackets (monotonic ms)."""
        brackets = []
        descriptor = os.open(port_link, os.O_RDWR | os.O_NOCTTY | os.O_NONBLOCK)
        try:
            for number in range(rounds):
                text = SYNC % number
                sent = time.monotonic() * 1000.0
                os.write(descriptor, text.encode("ascii"))
                received = b""
                answered = None
                deadline = time.monotonic() + 2.0
                while len(received) < 5 and time.monotonic() < deadline:
                    select.select([descriptor], [], [], 0.1)
                    with contextlib.suppress(BlockingIOError):
                        received += os.read(descriptor, 16)
                    if answered is None and b"AOK" in received:
                        answered = time.monotonic() * 1000.0
                if answered is None:
                    raise RunFailed("the simulator did not answer %s" % text)
                brackets.append((text, sent, answered))
                time.sleep(0.0013 + 0.0007 * number)   # spread over the log's ms steps
        finally:
            os.close(descriptor)
        return brackets

    @staticmethod
    def clock_offset(brackets, records):
        """(offset, uncertainty) in ms with log time = monotonic - offset.
        A log time is the true time cut to whole ms; the command arrived
        after it was sent, the answer was written before it arrived."""
        lower, upper = -1e18, 1e18
        for text, sent, answered in brackets:
            index = next(i for i, record in enumerate(records)
                         if record.kind == "command" and record.data == text)
            arrival = records[index].ms
            reply = next(record.ms for record in records[index:] if record.kind == "reply")
            lower = max(lower, sent - arrival - 1.0)
            upper = min(upper, answered - reply)
        return (lower + upper) / 2.0, max(0.0, (upper - lower) / 2.0)

    def silent(self, runs, target="native"):
        command_file = self.work.path("silent.txt")
        file_commands = write_command_file(command_file, 1, 20)
        results = []
        for _ in range(runs):
            measured, _, records, brackets = self.one_run(
                "utility", "usb", command_file, file_commands, target,
                plan='~"%s" silent' % PING, expected=EXIT_NOT_LISTENING,
                before=self.synchronise, with_memory=False)
            offset, uncertainty = self.clock_offset(brackets, records)
            arrival = next((record.ms for record in records
                            if record.kind == "command" and record.data == PING), None)
            if arrival is None:
                self.failures.append("silent run: the listening check never reached the simulator")
                continue
            # Mid-point of the ms step in which the check arrived.
            arrival_monotonic = arrival + 0.5 + offset
            results.append({
                "share": measured.cpu_s / measured.wall_s,
                "cpu_ms": measured.cpu_s * 1000.0,
                "to_exit_ms": measured.ended * 1000.0 - arrival_monotonic,
                "uncertainty_ms": uncertainty + 0.5,
            })
        return results

    # --- Waiting through garbage -------------------------------------------

    def unanswered_wait(self, link, runs, flood, pieces=FLOOD_PIECES,
                        every="every=%d" % FLOOD_EVERY_MS):
        """Runs in which the listening check is never answered: the utility
        waits its 5 s and ends with status 6. With flood, garbage arrives
        all the while (pieces[link], FLOOD_PIECES unless told, at the pace
        every); without, the line stays silent. Returns the share of one
        core and the processor ms of each run."""
        command_file = self.work.path("wait.txt")
        file_commands = write_command_file(command_file, 1, 20)
        if flood:
            plan = '~"%s" chatter %s %s' % (PING, pieces[link][0], every)
        else:
            plan = '~"%s" silent' % PING
        results = []
        for _ in range(runs):
            measured, _, records, _ = self.one_run("utility", link, command_file, file_commands,
                                                   plan=plan, expected=EXIT_NOT_LISTENING,
                                                   with_memory=False)
            if flood and not any(record.kind == "chatter" for record in records):
                self.failures.append("%s flood run: the simulator never started its garbage"
                                     % link)
                continue
            results.append({"share": measured.cpu_s / measured.wall_s,
                            "cpu_ms": measured.cpu_s * 1000.0,
                            "wall_ms": measured.wall_s * 1000.0})
        return results

    # --- Memory, allocations and what is left open --------------------------

    def do_nothing(self, runs):
        values = []
        for number in range(runs):
            measured = run_measured([self.options.do_nothing],
                                    self.work.path("nothing%d.txt" % number))
            values.append(measured.max_rss_kb)
        return statistics.median(values)

    def allocations(self, link, lines, length, name="allocation", fixed_layout=False):
        """One utility run with the allocation counter preloaded: its
        allocations before and after start-up, the descriptors it left
        open at exit, its own peak resident memory (VmHWM) and its stream
        figures. With fixed_layout the run has no address-space
        randomisation (setarch -R): where the program, its libraries and
        its stack land moves the peak by some pages from run to run, so
        only runs with one fixed layout can be compared."""
        command_file = self.work.path("%s-%s-%d.txt" % (name, link, lines))
        file_commands = write_command_file(command_file, lines, length)
        count_file = self.work.path("%s-%s-%d.count" % (name, link, lines))
        environment = dict(os.environ)
        environment["LD_PRELOAD"] = self.options.allocation_counter
        environment["ZELVO_ALLOCATION_COUNT_FILE"] = count_file
        # Started directly: the preloaded counter must see the utility alone.
        measured, figures, records, _ = self.one_run("utility", link, command_file,
                                                     file_commands, environment=environment,
                                                     with_memory=False,
                                                     launcher=FIXED_LAYOUT if fixed_layout else ())
        try:
            with open(count_file, encoding="ascii") as counts:
                fields = counts.read().rstrip("\n").split("\t")
        except OSError:
            self.failures.append("%s %s run: the counter wrote nothing" % (link, name))
            return None
        startup, after, after_bytes, _, armed, open_count, peak_kb = (
            int(field) for field in fields[:7])
        if not armed:
            self.failures.append("%s %s run: no write to the port was seen" % (link, name))
            return None
        return {"startup": startup, "after": after, "bytes": after_bytes,
                "open": open_count, "open_names": fields[7:],
                "peak_kb": None if peak_kb < 0 else peak_kb,
                "wall_s": measured.wall_s, "figures": figures,
                "drift": drift(records, file_commands)}
