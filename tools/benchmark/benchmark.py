#!/usr/bin/python3
"""Drives the real utility, as a separate process, against the simulated
regulator over a pseudo-terminal, beside a plain stop-and-wait script
(reference_sender.py) and a bare C sender (bare_sender.c) on the same
command file, and prints one table: each figure beside its target and
whether it is met. No figure makes the run
fail; the exit status is 1 only when a run itself went wrong (a wrong exit
status, a simulator that would not start), so that the table cannot hide
a broken run. run.sh builds what it needs and calls this. The runs are
in benchmark_runs.py, the table in benchmark_table.py.

Standard library only; run with /usr/bin/python3.
"""

import argparse
import os
import pathlib
import platform
import sys
import time

HERE = pathlib.Path(__file__).resolve().parent
REPOSITORY = HERE.parents[1]
sys.path[:0] = [str(REPOSITORY / "tools" / "regulator_simulator"),
                str(REPOSITORY / "tests" / "python")]

import zelvo_settings  # noqa: E402
import zelvo_wine  # noqa: E402
from benchmark_runs import (CAN_FRAME_DATA, MEGABYTE_FLOOD_PIECES,  # noqa: E402
                            PACKET_FLOOD_EVERY_US, PACKET_FLOOD_PIECES, SOAK_BASELINE_LINES,
                            Bench)
from benchmark_table import (Table, can_rows, flood_rows, median_of, output_rows,  # noqa: E402
                             processor_rows, report_stream_usb, silent_rows, soak_rows)

# ---------------------------------------------------------------------------


USB_LENGTH = CAN_LENGTH = 20        # characters of each command line


def parse_options():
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
    parser.add_argument("--output-only", action="store_true",
                        help="only the utility's standard output: terminal, /dev/null, file")
    parser.add_argument("--output-launcher", default="",
                        help="a command to start those runs with, as 'nice -n 19'")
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
    return options


def unanswered_waits(bench, options, silent):
    """The listening check left unanswered: silent, and under each flood."""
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
    return waits


def measure_outputs(bench, options):
    return bench.outputs(options.lines, USB_LENGTH, options.runs,
                         tuple(options.output_launcher.split()))


def measure(bench, options):
    """Every run of the benchmark, in the order that they have always run,
    the standard output's last."""
    if options.output_only:
        return {"outputs": measure_outputs(bench, options)}
    results = {"usb": bench.stream("usb", options.lines, USB_LENGTH, options.runs, with_bare=True),
               "can": bench.stream("can", options.can_lines, CAN_LENGTH, options.can_runs)}
    results["silent"] = bench.silent(options.silent_runs)
    results["waits"] = unanswered_waits(bench, options, results["silent"])
    results["nothing_kb"] = bench.do_nothing(max(3, options.runs))
    results["allocation_usb"] = bench.allocations("usb", options.lines, USB_LENGTH)
    results["allocation_can"] = bench.allocations("can", min(options.can_lines, 20), CAN_LENGTH)
    results["soak_baseline"] = results["soak"] = None
    if options.soak:
        results["soak_baseline"] = bench.allocations("usb", SOAK_BASELINE_LINES, USB_LENGTH,
                                                     name="soak", fixed_layout=True)
        results["soak"] = bench.allocations("usb", options.soak, USB_LENGTH, name="soak",
                                            fixed_layout=True)
    results["outputs"] = measure_outputs(bench, options)
    return results


def memory_rows(table, results):
    table.section("Peak resident memory (max RSS)")
    nothing_kb = results["nothing_kb"]
    utility_kb = median_of(measured.max_rss_kb for measured, _ in results["usb"]["utility"])
    script_kb = median_of(measured.max_rss_kb for measured, _ in results["usb"]["script"])
    table.row("do-nothing program, same compiler and flags", nothing_kb, "KB")
    limit = None if nothing_kb is None else nothing_kb + 512
    table.row("utility (USB run)", utility_kb, "KB",
              "<= %s KB" % ("%d" % limit if limit is not None else "do-nothing + 512"),
              None if utility_kb is None or limit is None else utility_kb <= limit)
    table.row("script (USB run)", script_kb, "KB")


def allocation_rows(table, notes, results):
    allocation_usb, allocation_can = results["allocation_usb"], results["allocation_can"]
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


def fill_table(table, notes, options, results, can_frames):
    if not options.output_only:
        fill_main_table(table, notes, options, results, can_frames)
    table.section("Standard output: USB, %d lines, processor time (user + system) by where it goes"
                  % options.lines)
    output_rows(table, notes, results["outputs"], options.lines + 1,
                tuple(options.output_launcher.split()))


def fill_main_table(table, notes, options, results, can_frames):
    table.section("USB, %d lines of %d characters, regulator answering at once"
                  % (options.lines, USB_LENGTH))
    report_stream_usb(table, notes, results["usb"])
    table.section("CAN, %d lines of %d characters (%d frames each)"
                  % (options.can_lines, CAN_LENGTH, can_frames))
    can_rows(table, notes, results["can"])
    table.section("Processor time (user + system), whole run over commands awaited")
    processor_rows(table, results["usb"], options.lines + 1, " (USB)")
    processor_rows(table, results["can"], options.can_lines + 1, " (CAN)")
    table.section("Silent regulator (listening check unanswered)")
    silent_rows(table, notes, results["silent"])
    table.section("Garbage while the listening check waits (5 s, never answered)")
    flood_rows(table, notes, results["waits"])
    memory_rows(table, results)
    allocation_rows(table, notes, results)
    if options.soak:
        table.section("Soak: %d commands on USB, beside %d (allocation counter preloaded)"
                      % (options.soak, SOAK_BASELINE_LINES))
        soak_rows(table, notes, results["soak_baseline"], results["soak"], options.soak)


def print_report(table, notes, failures, started):
    """The table, its notes and the runs that went wrong; the exit status."""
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
    if failures:
        print()
        print("Runs that went wrong:")
        for failure in failures:
            print("- " + failure)
        return 1
    return 0


def main():
    options = parse_options()
    bench = Bench(options)
    table = Table()
    notes = []
    can_frames = -(-CAN_LENGTH // CAN_FRAME_DATA)
    started = time.monotonic()
    try:
        print("Benchmark: %d USB lines x %d runs, %d CAN lines (%d characters, %d frames) x %d "
              "runs, %d runs of each unanswered wait, a soak of %d commands"
              % (options.lines, options.runs, options.can_lines, CAN_LENGTH, can_frames,
                 options.can_runs, options.silent_runs, options.soak), flush=True)
        results = measure(bench, options)
        fill_table(table, notes, options, results, can_frames)
        if options.windows_utility:
            windows_section(bench, table, notes, options, USB_LENGTH, CAN_LENGTH)
    finally:
        bench.work.remove()
    return print_report(table, notes, bench.failures, started)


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
