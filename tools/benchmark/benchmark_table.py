"""The benchmark's table: each figure beside its target and whether it is
met, with the notes printed under it, worked out from the runs of
benchmark_runs.py.
"""

import statistics

from benchmark_runs import (FLOOD_EVERY_MS, FLOOD_PIECES, FRAME_PAUSE_MS,
                            MEGABYTE_FLOOD_SHARE_TARGET, READ_INTERVAL_MS, SOAK_BASELINE_LINES,
                            ratio)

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


def output_rows(table, notes, results, commands, launcher=()):
    """The utility's processor time with its standard output on a terminal
    that a reader drains, on /dev/null and in a file."""
    def per_thousand(kind):
        return median_of(measured.cpu_s * 1000.0 * 1000.0 / commands
                         for measured, _ in results[kind])
    figures = {kind: per_thousand(kind) for kind in results}
    behind = " (%s)" % " ".join(launcher) if launcher else ""
    for kind, shown in (("terminal", "a terminal"), ("null", "/dev/null"), ("file", "a file")):
        table.row("utility on %s, processor ms per 1000 commands%s" % (shown, behind),
                  figures[kind], "ms")
    value = ratio(figures["terminal"], figures["null"])
    table.row("terminal / null" + behind, value, "", "<= 1.05", at_most(value, 1.05))
    table.row("file / null" + behind, ratio(figures["file"], figures["null"]), "")
    notes.append("Standard output%s: processor ms per 1000 commands, run by run: %s."
                 % (behind, "; ".join(
                     "%s %s" % (kind, ", ".join("%.0f" % (measured.cpu_s * 1e6 / commands)
                                                for measured, _ in results[kind]))
                     for kind in results)))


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
