#!/usr/bin/python3
"""Drives the real utility, as a separate process, against the simulated
regulator over a pseudo-terminal, beside a plain stop-and-wait script
(reference_sender.py) and a bare C sender (bare_sender.c) on the same
command file, and prints one table: each figure beside its target and
whether it is met. No figure makes the run
fail; the exit status is 1 only when a run itself went wrong (a wrong exit
status, a simulator that would not start), so that the table cannot hide
a broken run. run.sh builds what it needs and calls this.

Standard library only; run with /usr/bin/python3.
"""

import argparse
import contextlib
import os
import pathlib
import platform
import select
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = pathlib.Path(__file__).resolve().parent
REPOSITORY = HERE.parents[1]
sys.path[:0] = [str(REPOSITORY / "tools" / "regulator_simulator"),
                str(REPOSITORY / "tests" / "python")]

import regsim  # noqa: E402
import zelvo_protocol  # noqa: E402
import zelvo_settings  # noqa: E402
import zelvo_wine  # noqa: E402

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


def run_measured(command, output_path, environment=None, with_memory=True,
                 limit_s=RUN_LIMIT_S):
    """Runs command once. With with_memory it is started by /usr/bin/time,
    whose report of the peak resident memory is the command's own: wait4 on
    a child of this process would report at least this Python process's
    size, which the child inherits at the fork and keeps as its high-water
    mark across the exec. The processor time then includes that of the
    small launcher (well under a millisecond)."""
    memory_path = output_path + ".rss"
    if with_memory:
        command = [TIME, "-f", "%M", "-o", memory_path] + list(command)
    with open(output_path, "wb") as output:
        started = time.monotonic()
        process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=output,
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
    """The simulated regulator for one run, with its own port link and log."""
    simulator = regsim.start(regsim_path, link, log_path, port_links=[port_link],
                             plans=[plan] if plan else [], stderr=subprocess.STDOUT)
    if not simulator.started:
        stop_simulator(simulator)
        raise RunFailed("the simulated regulator did not start: %r" % simulator.first_line)
    if not simulator.wait_for_links(5):
        stop_simulator(simulator)
        raise RunFailed("the simulator made no link %s" % port_link)
    return simulator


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
                launcher=()):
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
                switch = "-C" if link == "can" else "-P"
                with self.port_name(target, port_link) as port:
                    command = list(launcher) + self.utility_command(target, switch, port,
                                                                    command_file)
                    measured = run_measured(command, output_path,
                                            environment or self.environment(target), with_memory,
                                            limit_s)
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


# ---------------------------------------------------------------------------
# The table


class Table:
    def __init__(self):
        self.rows = []
        self.targets = 0
        self.met = 0

    def section(self, title):
        self.rows.append((title,))

    def row(self, name, value, unit="", target=None, met=None):
        if value is None:
            shown = "n/a"
        elif isinstance(value, str):
            shown = value
        elif isinstance(value, int):
            shown = "%d" % value
        elif abs(value) >= 100:
            shown = "%.1f" % value
        elif abs(value) >= 1:
            shown = "%.3f" % value
        else:
            shown = "%.4f" % value
        verdict = "-"
        if target is not None:
            self.targets += 1
            verdict = "n/a" if met is None else ("yes" if met else "NO")
            if met:
                self.met += 1
        self.rows.append((name, (shown + " " + unit).rstrip(), target or "-", verdict))

    def print(self):
        width = max(len(row[0]) for row in self.rows if len(row) > 1)
        line = "%-*s  %16s  %-24s  %s"
        print(line % (width, "Figure", "Measured", "Target", "Met"))
        print("-" * (width + 52))
        for row in self.rows:
            if len(row) == 1:
                print(row[0])
            else:
                print(line % ((width,) + row))
        print("-" * (width + 52))
        print("%d of %d figures with a target met" % (self.met, self.targets))


def median_of(values):
    values = [value for value in values if value is not None]
    return statistics.median(values) if values else None


def ratio(numerator, denominator):
    if numerator is None or denominator is None or denominator == 0:
        return None
    return numerator / denominator


def at_most(value, limit):
    return None if value is None else value <= limit


def report_stream_usb(table, notes, results, label="native"):
    utility = median_of(figures.per_command_ms for _, figures in results["utility"])
    script = median_of(figures.per_command_ms for _, figures in results["script"])
    floor = None if script is None else script + READ_INTERVAL_MS
    table.row("utility, ms per command", utility, "ms")
    table.row("script, ms per command (simulator + pty floor)", script, "ms")
    table.row("floor = script + 5 ms read interval", floor, "ms")
    value = ratio(utility, floor)
    table.row("utility / floor", value, "", "<= 1.05", at_most(value, 1.05))
    if results["bare"]:
        table.row("bare sender, ms per command",
                  median_of(figures.per_command_ms for _, figures in results["bare"]), "ms")
    latency = median_of(l for _, figures in results["utility"] for l in figures.latencies)
    notes.append("USB (%s): the simulator answers a command %s ms (median, whole ms) after its "
                 "last byte: the 3 ms pause that ends a USB command, inside both the script's "
                 "time and the floor. The script's own work per command is inside the floor "
                 "too, so the utility may come out a little under it. ms per command, run by "
                 "run: utility %s; script %s." % (label, latency, run_values(results["utility"]),
                                                  run_values(results["script"])))


def run_values(runs):
    return ", ".join("n/a" if figures.per_command_ms is None else "%.3f" % figures.per_command_ms
                     for _, figures in runs) or "none"


def processor_rows(table, results, commands, label_suffix=""):
    """The utility's processor time per command beside the script's and,
    where it ran, the bare sender's; the target is set against the bare
    sender, the least that this design can cost."""
    def per_command(who):
        return median_of(measured.cpu_s * 1000.0 / commands for measured, _ in results[who])
    utility = per_command("utility")
    table.row("utility, processor ms per command" + label_suffix, utility, "ms")
    if results["bare"]:
        bare = per_command("bare")
        table.row("bare sender, processor ms per command" + label_suffix, bare, "ms")
        value = ratio(utility, bare)
        table.row("utility / bare sender" + label_suffix, value, "", "<= 1.25",
                  at_most(value, 1.25))
    if results["script"]:
        script = per_command("script")
        table.row("script, processor ms per command" + label_suffix, script, "ms")
        table.row("utility / script" + label_suffix, ratio(utility, script), "")


def can_rows(table, notes, results, label="native", with_script=True):
    walls, floors, frames_seen = [], [], []
    for measured, figures in results["utility"]:
        walls.append(measured.wall_s * 1000.0)
        hidden = max(0.0, median_of(figures.latencies) or 0.0)
        # An answer that took longer than the pause behind the last frame
        # would show; one within it is hidden behind the pause.
        beyond_pause = max(0.0, hidden - FRAME_PAUSE_MS)
        floors.append(FRAME_PAUSE_MS * figures.frames +
                      (READ_INTERVAL_MS + beyond_pause) * figures.replies)
        frames_seen.append((figures.frames, figures.replies))
    wall = median_of(walls)
    floor = median_of(floors)
    table.row("utility, whole run", wall, "ms")
    table.row("floor = 50 ms x frames + 5 ms x replies", floor, "ms")
    value = ratio(wall, floor)
    table.row("utility whole run / floor", value, "", "<= 1.02", at_most(value, 1.02))
    per = median_of(figures.per_command_ms for _, figures in results["utility"])
    table.row("utility, ms per command (3 frames)", per, "ms")
    if with_script:
        script_walls, script_floors = [], []
        for measured, figures in results["script"]:
            script_walls.append(measured.wall_s * 1000.0)
            script_floors.append(FRAME_PAUSE_MS * figures.frames)
        table.row("script, ms per command (3 frames)",
                  median_of(figures.per_command_ms for _, figures in results["script"]), "ms")
        table.row("script whole run / (50 ms x frames)",
                  ratio(median_of(script_walls), median_of(script_floors)), "")
    latency = median_of(l for _, figures in results["utility"] for l in figures.latencies)
    if frames_seen:
        notes.append("CAN (%s): %d frames written and %d replies awaited per run; the simulator "
                     "answers %s ms (median, whole ms) after a command's last frame, within "
                     "the 50 ms pause behind that frame, so it adds nothing to the floor."
                     % (label, frames_seen[0][0], frames_seen[0][1], latency))


def silent_rows(table, notes, results, label="native"):
    share = median_of(result["share"] for result in results)
    to_exit = median_of(result["to_exit_ms"] for result in results)
    table.row("utility, share of one core while waiting", None if share is None else share * 100,
              "%", "<= 1 %", at_most(None if share is None else share * 100, 1.0))
    met = None if to_exit is None else 5000.0 <= to_exit <= 5030.0
    table.row("listening check's arrival to exit status 6", to_exit, "ms", "5000 .. 5030 ms", met)
    if results:
        spread = ", ".join("%.1f" % result["to_exit_ms"] for result in results)
        uncertainty = max(result["uncertainty_ms"] for result in results)
        notes.append("Silent (%s): arrival to exit per run: %s ms, each within +/- %.1f ms (the "
                     "simulator's log clock is tied to ours by answered sync commands)."
                     % (label, spread, uncertainty))


def flood_rows(table, notes, waits):
    """waits: {(link, flood): [results of unanswered_wait]}, flood False,
    True or "megabyte"."""
    for link in ("usb", "can"):
        for kind, label in (("megabyte", "flood at 1 MB/s"),
                            ("packets", "flood at 1 MB/s in 64-byte pieces")):
            share = median_of(result["share"] for result in waits[(link, kind)])
            table.row("%s, %s: share of one core during the wait" % (link.upper(), label),
                      None if share is None else share * 100.0, "%",
                      "<= %d %%" % round(MEGABYTE_FLOOD_SHARE_TARGET * 100),
                      None if share is None else share <= MEGABYTE_FLOOD_SHARE_TARGET)
    for link in ("usb", "can"):
        silent = waits[(link, False)]
        flood = waits[(link, True)]
        silent_ms = median_of(result["cpu_ms"] for result in silent)
        flood_ms = median_of(result["cpu_ms"] for result in flood)
        name = link.upper()
        table.row("%s, silent: processor ms over the wait" % name, silent_ms, "ms")
        table.row("%s, garbage flood: processor ms over the wait" % name, flood_ms, "ms")
        table.row("%s, garbage flood / silent" % name, ratio(flood_ms, silent_ms), "")
        piece, size = FLOOD_PIECES[link]
        notes.append("%s wait (listening check unanswered, exit status 6 after 5 s): silent, "
                     "%s of one core; flood of %s every %d ms (%d bytes/s), %s of one core, run "
                     "%s ms long."
                     % (name, percent(median_of(result["share"] for result in silent)), piece,
                        FLOOD_EVERY_MS, size * 1000 // FLOOD_EVERY_MS,
                        percent(median_of(result["share"] for result in flood)),
                        one_decimal(median_of(result["wall_ms"] for result in flood))))


def soak_rows(table, notes, baseline, soak, lines):
    if baseline is None or soak is None:
        table.row("soak", None)
        return
    table.row("utility, ms per command (%d commands)" % lines, soak["figures"].per_command_ms,
              "ms")
    table.row("ms per command, last tenth / first tenth", soak["drift"], "")
    table.row("peak resident memory, %d commands" % SOAK_BASELINE_LINES, baseline["peak_kb"],
              "KB")
    limit = baseline["peak_kb"]
    table.row("peak resident memory, %d commands" % lines, soak["peak_kb"], "KB",
              "<= %s KB" % ("n/a" if limit is None else "%d" % limit),
              None if soak["peak_kb"] is None or limit is None else soak["peak_kb"] <= limit)
    table.row("descriptors left open at exit (beyond 0, 1, 2)", soak["open"], "", "0",
              soak["open"] == 0)
    table.row("heap allocations after start-up", soak["after"], "", "0", soak["after"] == 0)
    notes.append("Soak: %d commands in %.0f s. Peak resident memory is the utility's own "
                 "VmHWM at exit, read by the preloaded allocation counter (which adds itself to "
                 "both runs), both runs without address-space randomisation (setarch -R), "
                 "which otherwise moves it by some 100 KB from run to run; descriptors open at "
                 "exit: %s (%d-command run), %s (soak)."
                 % (lines, soak["wall_s"], " ".join(baseline["open_names"]) or "none",
                    SOAK_BASELINE_LINES, " ".join(soak["open_names"]) or "none"))


def percent(share):
    return "n/a" if share is None else "%.3f %%" % (share * 100.0)


def one_decimal(value):
    return "n/a" if value is None else "%.1f" % value


# ---------------------------------------------------------------------------


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--lines", type=int, default=1000, help="USB command lines (1000)")
    parser.add_argument("--can-lines", type=int, default=200, help="CAN command lines (200)")
    parser.add_argument("--runs", type=int, default=5, help="runs of each USB figure (5)")
    parser.add_argument("--can-runs", type=int, default=3, help="runs of each CAN figure (3)")
    parser.add_argument("--silent-runs", type=int, default=3,
                        help="runs of each unanswered wait, silent or flooded (3)")
    parser.add_argument("--soak", type=int, default=3000,
                        help="commands in the USB soak (3000; 0 leaves it out)")
    parser.add_argument("--quick", action="store_true", help="tiny sizes, one run each")
    parser.add_argument("--utility", required=True)
    parser.add_argument("--regsim", required=True)
    parser.add_argument("--do-nothing", required=True)
    parser.add_argument("--bare-sender", required=True)
    parser.add_argument("--allocation-counter", required=True)
    parser.add_argument("--windows-utility", help="also run this Zelvo_transfer.exe under Wine")
    options = parser.parse_args()
    if options.quick:
        options.lines, options.can_lines, options.soak = 20, 4, SOAK_BASELINE_LINES + 100
        options.runs = options.can_runs = options.silent_runs = 1
    if options.lines < 2 or options.can_lines < 2:
        parser.error("--lines and --can-lines need at least 2")
    if 0 < options.soak < SOAK_BASELINE_LINES:
        parser.error("--soak needs at least %d commands, or 0" % SOAK_BASELINE_LINES)

    bench = Bench(options)
    table = Table()
    notes = []
    usb_length, can_length = 20, 20
    can_frames = -(-can_length // CAN_FRAME_DATA)
    started = time.monotonic()
    try:
        print("Benchmark: %d USB lines x %d runs, %d CAN lines (%d characters, %d frames) x %d "
              "runs, %d runs of each unanswered wait, a soak of %d commands"
              % (options.lines, options.runs, options.can_lines, can_length, can_frames,
                 options.can_runs, options.silent_runs, options.soak), flush=True)
        usb = bench.stream("usb", options.lines, usb_length, options.runs, with_bare=True)
        can = bench.stream("can", options.can_lines, can_length, options.can_runs)
        silent = bench.silent(options.silent_runs)
        waits = {("usb", False): [{"share": result["share"], "cpu_ms": result["cpu_ms"]}
                                  for result in silent]}
        waits[("usb", True)] = bench.unanswered_wait("usb", options.silent_runs, flood=True)
        waits[("can", False)] = bench.unanswered_wait("can", options.silent_runs, flood=False)
        waits[("can", True)] = bench.unanswered_wait("can", options.silent_runs, flood=True)
        for link in ("usb", "can"):
            waits[(link, "megabyte")] = bench.unanswered_wait(
                link, options.silent_runs, flood=True, pieces=MEGABYTE_FLOOD_PIECES)
            waits[(link, "packets")] = bench.unanswered_wait(
                link, options.silent_runs, flood=True, pieces=PACKET_FLOOD_PIECES,
                every="every_us=%d" % PACKET_FLOOD_EVERY_US)
        nothing_kb = bench.do_nothing(max(3, options.runs))
        allocation_usb = bench.allocations("usb", options.lines, usb_length)
        allocation_can = bench.allocations("can", min(options.can_lines, 20), can_length)
        soak_baseline = soak = None
        if options.soak:
            soak_baseline = bench.allocations("usb", SOAK_BASELINE_LINES, usb_length,
                                              name="soak", fixed_layout=True)
            soak = bench.allocations("usb", options.soak, usb_length, name="soak",
                                     fixed_layout=True)

        table.section("USB, %d lines of %d characters, regulator answering at once"
                      % (options.lines, usb_length))
        report_stream_usb(table, notes, usb)
        table.section("CAN, %d lines of %d characters (%d frames each)"
                      % (options.can_lines, can_length, can_frames))
        can_rows(table, notes, can)
        table.section("Processor time (user + system), whole run over commands awaited")
        processor_rows(table, usb, options.lines + 1, " (USB)")
        processor_rows(table, can, options.can_lines + 1, " (CAN)")
        table.section("Silent regulator (listening check unanswered)")
        silent_rows(table, notes, silent)
        table.section("Garbage while the listening check waits (5 s, never answered)")
        flood_rows(table, notes, waits)
        table.section("Peak resident memory (max RSS)")
        utility_kb = median_of(measured.max_rss_kb for measured, _ in usb["utility"])
        script_kb = median_of(measured.max_rss_kb for measured, _ in usb["script"])
        table.row("do-nothing program, same compiler and flags", nothing_kb, "KB")
        limit = None if nothing_kb is None else nothing_kb + 512
        table.row("utility (USB run)", utility_kb, "KB",
                  "<= %s KB" % ("%d" % limit if limit is not None else "do-nothing + 512"),
                  None if utility_kb is None or limit is None else utility_kb <= limit)
        table.row("script (USB run)", script_kb, "KB")
        table.section("Heap allocations after start-up (after the first write to the port)")
        for label, counted in (("USB", allocation_usb), ("CAN", allocation_can)):
            after = None if counted is None else counted["after"]
            table.row("utility, %s run" % label, after, "", "0",
                      None if after is None else after == 0)
        if allocation_usb is not None:
            notes.append("Allocations during start-up, before the first write to the port: %d "
                         "(USB run); after it: %d bytes in all (USB), %s (CAN)."
                         % (allocation_usb["startup"], allocation_usb["bytes"],
                            allocation_can["bytes"] if allocation_can else "n/a"))
        if options.soak:
            table.section("Soak: %d commands on USB, beside %d (allocation counter preloaded)"
                          % (options.soak, SOAK_BASELINE_LINES))
            soak_rows(table, notes, soak_baseline, soak, options.soak)

        if options.windows_utility:
            windows_section(bench, table, notes, options, usb_length, can_length)
    finally:
        bench.work.remove()

    print()
    table.print()
    print()
    print("Notes:")
    notes.append("Every figure is the median over its runs. A stream's ms per command is taken "
                 "from the simulator's log: the time between the arrivals of the first and the "
                 "last command-file line, over the lines between them.")
    notes.append("Machine: %s, %d processors, Python %s; benchmark took %.0f s."
                 % (platform.platform(), os.cpu_count() or 0, platform.python_version(),
                    time.monotonic() - started))
    for note in notes:
        print("- " + note)
    if bench.failures:
        print()
        print("Runs that went wrong:")
        for failure in bench.failures:
            print("- " + failure)
        return 1
    return 0


def windows_section(bench, table, notes, options, usb_length, can_length):
    """The Windows build under Wine, for information: no targets."""
    bench.windows = zelvo_settings.from_environment(
        dict(os.environ, ZELVO_TARGET="windows", ZELVO_EXECUTABLE=options.windows_utility))
    zelvo_wine.prepare_prefix(bench.windows)
    runs = max(1, min(options.runs, 3))
    usb = bench.stream("usb", options.lines, usb_length, runs, target="windows",
                       with_script=True)
    can_lines = min(options.can_lines, 40)
    can = bench.stream("can", can_lines, can_length, 1, target="windows", with_script=False)
    silent = bench.silent(1, target="windows")
    table.section("Windows build under Wine, for information (verdicts in brackets not counted)")
    scratch = Table()
    report_stream_usb(scratch, notes, usb, label="Wine")
    can_rows(scratch, notes, can, label="Wine", with_script=False)
    processor_rows(scratch, usb, options.lines + 1, " (USB)")
    notes.append("Wine: processor time is that of the Wine process of the utility alone; "
                 "the share of wineserver is not counted.")
    silent_rows(scratch, notes, silent, label="Wine")
    for row in scratch.rows:
        if len(row) == 1:
            table.section(row[0])
        else:
            name, value, target, verdict = row
            table.rows.append(("  " + name, value, target,
                               "(%s)" % verdict if verdict != "-" else "-"))


if __name__ == "__main__":
    sys.exit(main())
