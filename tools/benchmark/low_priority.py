"""Healthy CAN runs at low priority on a busy core: how often a run that
should succeed is refused, whether a refusal leaves a piece of a command
behind, and whether a run ever succeeds although the regulator took a
command in pieces.

    /usr/bin/python3 tools/benchmark/low_priority.py [--runs 100] [--loops 4]
        [--core N] [--nice 19] [--utility PATH [--utility PATH]] [--regsim PATH]

Two utilities (an earlier build beside this one) take turns, run by run,
so that both see the same load.

Each run streams five commands of three frames (8, 8 and 4 data bytes) to
the simulated regulator with the utility pinned to one core (taskset) at
the given nice value, beside busy loops pinned to the same core at nice 0.
The simulator runs unpinned at nice 0. Its log says what the regulator took:

- whole: every command as it was sent;
- in pieces: a command record that is only part of a line, or two lines
  run together;
- cut by the refusal: the last piece of the run is the front of a line
  whose remaining frames never came, and the utility stopped within the
  regulator's end-of-command quiet (150 ms), before the regulator could
  have ended the command itself.

A false success is status 0 with anything but the whole run in the log.
Prints one line per kind of outcome and the gaps that the utility reported.
Linux only; figures, never a pass or a fail: the exit status is nonzero only
when a run could not be made. Kept out of the test suite: it loads a core
for minutes.
"""

import argparse
import collections
import contextlib
import os
import pathlib
import re
import subprocess
import sys
import tempfile
import time

HERE = pathlib.Path(__file__).resolve().parent
ROOT = HERE.parents[1]
sys.path[:0] = [str(ROOT / "tests" / "python"), str(ROOT / "tools" / "regulator_simulator")]

import regsim  # noqa: E402
from zelvo_claims import CLAIMED_TERMINAL_TRIES  # noqa: E402
from zelvo_protocol import (COMMAND_END_QUIET_MS, EXIT_PORT_CANNOT_OPEN, LISTENING_CHECK,  # noqa: E402
                            RESET)

COMMANDS = [("$CM%d:0,0,0,0,0,0,0,%d" % (index, index)).encode() for index in range(1, 6)]
BUSY_LOOP = "while :; do :; done"


def one_run(arguments, utility, folder, number):
    log = folder / ("log%d.txt" % number)
    # A port name has at most 19 characters.
    link = pathlib.Path("/tmp/zlp%d-%d" % (os.getpid() % 100000, number % 1000))
    simulator = regsim.start(arguments.regsim, "can", log, port_links=[link],
                             arguments=["--reset-exit-ms", "100"])
    try:
        if not simulator.started or not simulator.wait_for_links(10):
            raise RuntimeError("the simulator did not start: %r" % simulator.first_line)
        command = ["taskset", "-c", str(arguments.core), "nice", "-n", str(arguments.nice),
                   utility, "-C%s" % link, "-F%s" % (folder / "commands.txt"), "-v"]
        # Into a file: a pipe's messages may be dropped when the utility's
        # writer gets no processor time for 100 ms, as at low priority.
        with open(folder / "output.txt", "w+b") as output:
            process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=output,
                                       stderr=subprocess.DEVNULL)
            try:
                status = process.wait(120)
            except subprocess.TimeoutExpired:
                # A run that never ends: what it waits in, for the record.
                child = subprocess.run(["pgrep", "-P", str(process.pid)], capture_output=True,
                                       text=True).stdout.split() or [str(process.pid)]
                for pid in child:
                    for name in ("wchan", "syscall", "stat"):
                        with contextlib.suppress(OSError):
                            print("hung %s %s: %s" % (pid, name, pathlib.Path(
                                "/proc/%s/%s" % (pid, name)).read_text().strip()), flush=True)
                process.kill()
                status = process.wait()
                print("  simulator log:\n" + log.read_text(errors="replace"), flush=True)
            output.seek(0)
            printed = output.read()
        deadline = time.monotonic() + 10
        while simulator.running() and time.monotonic() < deadline:
            if status != 0 and simulator.is_idle():
                break
            time.sleep(0.01)
        simulator.terminate()
        simulator.wait(10)
        commands = [record.text() for record in simulator.records("command")]
    finally:
        simulator.kill()
        simulator.close()
    gap = re.search(rb"in frames (\d+) ms apart", printed)
    return status, commands, int(gap.group(1)) if gap else None, printed


def judge(status, commands, gap):
    expected = [LISTENING_CHECK] + COMMANDS + ([RESET] if status == 0 else [])
    whole = commands == expected or (status != 0 and commands == expected[:len(commands)])
    if status == 0:
        return "0, taken whole" if whole else "0 with a command in pieces: FALSE SUCCESS"
    if whole:
        return "%d, every command taken whole" % status
    last = commands[-1]
    cut = any(line.startswith(last) and line != last for line in COMMANDS) and (
        gap is not None and gap <= COMMAND_END_QUIET_MS)
    if cut:
        return "%d, a piece cut by the refusal" % status
    return "%d, a command in pieces" % status


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runs", type=int, default=100)
    parser.add_argument("--loops", type=int, default=4)
    parser.add_argument("--core", type=int, default=os.cpu_count() - 1)
    parser.add_argument("--nice", type=int, default=19)
    parser.add_argument("--utility", action="append")
    parser.add_argument("--regsim", default=str(ROOT / "build/native/tools/zelvo_regsim"))
    arguments = parser.parse_args()
    utilities = arguments.utility or [str(ROOT / "build/native/Zelvo_transfer")]

    loops = [subprocess.Popen(["taskset", "-c", str(arguments.core), "sh", "-c", BUSY_LOOP])
             for _ in range(arguments.loops)]
    outcomes = {utility: collections.Counter() for utility in utilities}
    gaps = {utility: [] for utility in utilities}
    try:
        with tempfile.TemporaryDirectory(prefix="zelvo-low-", dir="/tmp") as name:
            folder = pathlib.Path(name)
            (folder / "commands.txt").write_bytes(b"".join(line + b"\n" for line in COMMANDS))
            for number in range(arguments.runs * len(utilities)):
                utility = utilities[number % len(utilities)]
                # A terminal whose name another run still claims (its lock)
                # cannot be opened (status 10): that run is made again.
                for attempt in range(CLAIMED_TERMINAL_TRIES):
                    status, commands, gap, output = one_run(
                        arguments, utility, folder, number * CLAIMED_TERMINAL_TRIES + attempt)
                    if status != EXIT_PORT_CANNOT_OPEN:
                        break
                outcome = judge(status, commands, gap)
                outcomes[utility][outcome] += 1
                if gap is not None:
                    gaps[utility].append(gap)
                if not outcome.startswith("0, taken whole"):
                    print("%s, run %d: %s; gap %s; %r" % (
                        utility, number // len(utilities) + 1, outcome, gap,
                        [c.decode("latin-1") for c in commands]), flush=True)
                    print("  " + output.decode("latin-1").strip().replace("\r\n", "\n  "),
                          flush=True)
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()
    for utility in utilities:
        print("%s: %d runs, nice %d on core %d beside %d busy loops:" % (
            utility, arguments.runs, arguments.nice, arguments.core, arguments.loops))
        for outcome, count in sorted(outcomes[utility].items()):
            print("  %3d  %s" % (count, outcome))
        if gaps[utility]:
            print("  gaps reported (ms): %s" % " ".join(str(gap) for gap in sorted(gaps[utility])))

if __name__ == "__main__":
    main()
