"""The field lab's scenarios on cdc_acm (ttyACM0): the regulator's own USB
port, a device made in the guest that the host's simulator answers
through a relay.
"""

import statistics
import time

from expected_messages import (CHECK_PASSED, CLEARING, CLOSING, GREETING, INTERRUPTED, NOT_ACCEPTED,
                               NOT_LISTENING, NOTHING_CAME_BACK, PORT_DOES_NOT_EXIST,
                               PORT_NOT_OPENED, PORT_STOPPED_WORKING, REOPEN_FAILED,
                               RESTORE_ORDERED, dots, error_exit, partly_sent, sending_line,
                               verbose_opening)
from lab_harness import (ACM, BARE_SENDER, ONE_LINE, ONE_LINE_FILE, SETTINGS_FILE, SETTINGS_LINES,
                         UTILITY, check_whole_file, host_ms, records_text, when_logged)
from lab_scenarios import (CLOSE_BOUND_MS, UNPLUG_END_BOUND_MS, describe_phase, ports_listed,
                           records_bad)
from lab_trace import SETITIMER, port_release, settings_written_at_close
from zelvo_protocol import (ACKNOWLEDGEMENT_TIMEOUT_MS, FACTORY_RESTORE, FACTORY_RESTORE_PAUSE_MS,
                            LISTENING_CHECK, LISTENING_CHECK_TIMEOUT_MS, RESET)

ACM_IDS = "USB 0525:a4a7"
# The run after a status line: the drain and the close, and what the
# emulation adds, within this.
AFTER_STATUS_BOUND_MS = 1000
ORDINARY_USER = 1000
HUPCL = 0o2000


def without_hangup(stty_text):
    """stty -g's text with HUPCL off: what the last close after the reset
    request leaves on a USB device's own port."""
    fields = stty_text.split(":")
    fields[2] = "%x" % (int(fields[2], 16) & ~HUPCL)
    return ":".join(fields)


def scenario_acm_whole_file(lab, result):
    simulator = lab.acm_peer("usb")
    before = lab.stty(ACM)
    sampled = lab.sample(ACM)
    run = lab.run(["-P" + ACM, "-F" + SETTINGS_FILE])
    after = lab.stty(ACM)
    records = lab.acm_finish(simulator)
    check_whole_file(result, run, records)
    # The last close after the reset request keeps the hang-up off: its DTR
    # request would go to the restarting regulator itself.
    result.equal(after, without_hangup(before), "stty -g after the run (as found, hupcl off)")
    result.note("run took %d ms in the guest; port before: %s"
                % (run.ms, " ".join("%s=%s" % item for item in sorted(sampled.items()))))


def scenario_acm_can_link(lab, result):
    simulator = lab.acm_peer("can")
    before = lab.stty(ACM)
    run = lab.run(["-C" + ACM, "-F" + SETTINGS_FILE])
    after = lab.stty(ACM)
    records = lab.acm_finish(simulator)
    check_whole_file(result, run, records)
    result.equal(after, before, "stty -g after the run")
    result.check(records_bad(records) == [], "bad frames: %s" % records_bad(records))
    result.note("run took %d ms in the guest" % run.ms)


# The long file of the output's cost: 200 lines, written in the guest.
LONG_FILE = "/tmp/long-settings.txt"
LONG_LINES = [b"$NAM:line %d" % number for number in range(1, 201)]
COST_ROUNDS = 5


def scenario_acm_output_cost(lab, result):
    """The utility beside the bare sender on the regulator's own port, a
    long file, the output on the guest's console as an operator sees it,
    and the utility once more with its output in a file: each run's time
    and processor time, the three taking turns. Reported, never judged:
    the emulation's own pace makes any bound a guess."""
    lab.guest.step("printf '$NAM:line %%d\\n' $(seq %d) >%s" % (len(LONG_LINES), LONG_FILE))
    # Who runs: the program, its arguments, and whether its output is on
    # the console.
    senders = {"bare sender": (BARE_SENDER, ["/dev/" + ACM, LONG_FILE], True),
               "utility": (UTILITY, ["-P" + ACM, "-F" + LONG_FILE], True),
               "utility, output in a file": (UTILITY, ["-P" + ACM, "-F" + LONG_FILE], False)}
    runs = {who: [] for who in senders}
    for _round in range(COST_ROUNDS):
        for who, (program, arguments, on_console) in senders.items():
            simulator = lab.acm_peer("usb")
            shown_from = len(lab.guest.console_log)
            run = lab.run(arguments, on_console=on_console, program=program)
            records = lab.acm_finish(simulator)
            if program == UTILITY:
                shown = lab.guest.console_log[shown_from:] if on_console else run.stdout
                result.check(GREETING + dots(len(LONG_LINES)) + CLOSING in shown,
                             "%s: the whole output is not where it goes" % who)
            commands = records_text([r for r in records if r.kind == "command"])
            result.equal(run.status, 0, "%s: exit status" % who)
            # The bare sender does not wait for the reset to leave.
            result.equal(commands[:len(LONG_LINES) + 1], [LISTENING_CHECK] + LONG_LINES,
                         "%s: commands received" % who)
            if run.ms is not None and run.cpu_ms is not None:
                runs[who].append((run.ms, run.cpu_ms))
    if not all(runs.values()):
        return
    for index, measure in enumerate(("time", "processor time")):
        medians = {who: statistics.median([run[index] for run in taken])
                   for who, taken in runs.items()}
        key = measure.replace(" ", "_")
        for who, taken in runs.items():
            result.figures["%s_%s_ms" % (who, key)] = [round(run[index]) for run in taken]
            result.note("%s, %s: %s ms" % (who, measure,
                                          " ".join("%.0f" % run[index] for run in taken)))
        ratios = (("utility", "bare sender"), ("utility", "utility, output in a file"))
        for first, second in ratios:
            ratio = medians[first] / medians[second]
            result.figures["%s: %s / %s" % (key, first, second)] = round(ratio, 3)
            result.note("%d commands, %s, medians: %s / %s %.2fx"
                        % (len(LONG_LINES) + 2, measure, first, second, ratio))


def acm_restore_run(lab, simulator, replug_after_ms, verbose=False):
    """One run with -R, the CDC ACM device unplugged once the simulator has
    the restore request, plugged in again (and relayed) replug_after_ms
    after that, or never (None)."""
    commands_before = len(simulator.records("command"))
    times = {}

    def hook(_lines):
        if "unplug" not in times:
            if any(record.text() == FACTORY_RESTORE
                   for record in simulator.records("command")[commands_before:]):
                lab.guest.send("sh acm_gadget unplug")
                times["unplug"] = time.monotonic()
        elif (replug_after_ms is not None and "replug" not in times
              and time.monotonic() >= times["unplug"] + replug_after_ms / 1000.0):
            lab.guest.send("sh acm_gadget plug; acm_gadget relay")
            times["replug"] = time.monotonic()

    arguments = ["-P" + ACM, "-F" + ONE_LINE_FILE, "-R"] + (["-v"] if verbose else [])
    run = lab.run(arguments, while_running=hook)
    lab.guest.step("acm_gadget stop")
    if "replug" not in times:
        lab.guest.step("acm_gadget unplug")
        lab.expect_wait("acm_gadget plug")
    lab.expect_wait("lab_probe wait /dev/%s present 30000" % ACM)
    return run, times


def scenario_acm_restore(lab, result):
    quiet_output = GREETING + dots(1) + CLOSING
    for name, replug_after_ms in (("back within the pause", 1000),
                                  ("back 2 s after the pause", FACTORY_RESTORE_PAUSE_MS + 2000)):
        simulator = lab.acm_peer("usb")
        run, times = acm_restore_run(lab, simulator, replug_after_ms)
        records = lab.acm_finish(simulator)
        result.check(run.status == 0 and run.stdout == quiet_output,
                     "%s: status %s, output %r" % (name, run.status, run.stdout))
        result.equal(records_text([r for r in records if r.kind == "command"]),
                     [LISTENING_CHECK, FACTORY_RESTORE, LISTENING_CHECK] + ONE_LINE + [RESET],
                     "%s: commands received" % name)
        result.note("%s: status %s after %d ms" % (name, run.status, run.ms))
    simulator = lab.acm_peer("usb")
    run, _times = acm_restore_run(lab, simulator, None, verbose=True)
    lab.acm_finish(simulator)
    expected = (verbose_opening(b"USB", ACM.encode(), ONE_LINE_FILE.encode()) + CHECK_PASSED
                + CLEARING + RESTORE_ORDERED + PORT_NOT_OPENED + REOPEN_FAILED
                + PORT_DOES_NOT_EXIST
                + error_exit(10))
    result.equal(run.status, 10, "never back: exit status")
    result.equal(run.stdout, expected, "never back: output")
    result.note("never back: status %s after %d ms" % (run.status, run.ms))


def scenario_acm_unplug_during_wait(lab, result):
    simulator = lab.acm_peer("usb", plans=["2 silent"])
    unplug = when_logged(simulator, lambda _record: lab.guest.send("sh acm_gadget unplug"),
                         "command", SETTINGS_LINES[0])
    run = lab.run(["-P" + ACM, "-F" + SETTINGS_FILE, "-v"], while_running=unplug)
    lab.acm_finish(simulator)
    lab.expect_wait("acm_gadget plug")
    result.equal(run.status, 4, "exit status")
    result.equal(run.stdout, verbose_opening(b"USB", ACM.encode(), SETTINGS_FILE.encode())
                 + CHECK_PASSED + sending_line(SETTINGS_LINES[0])
                 + NOT_ACCEPTED + NOTHING_CAME_BACK + PORT_STOPPED_WORKING + partly_sent(0)
                 + error_exit(4),
                 "output")
    unplugged = [int(line.split()[1]) for _, line in run.lines if line.startswith("SH ")]
    if result.check(unplugged and run.ms is not None, "no unplug during the run"):
        late = run.ms - unplugged[0]
        result.check(late <= UNPLUG_END_BOUND_MS, "the run ended %d ms after the unplug (bound"
                     " %d ms)" % (late, UNPLUG_END_BOUND_MS))
        result.note("the run ended %d ms after the unplug began (rmmod of the gadget)" % late)


def scenario_acm_deaf_device(lab, result):
    lab.acm_fresh()
    deaf_runs(lab, result, ACM, "cdc_acm", output_stuck=True)
    after = lab.sample(ACM)
    result.note("the port: closing wait %s, output queued after the runs %s"
                % (after.get("closing_wait"), after.get("queued")))


# Who runs the utility on a deaf device: the superuser, an ordinary user,
# and one whose RLIMIT_SIGPENDING leaves no room for a POSIX timer, so that
# the close's bound is the interval timer.
DEAF_RUNNERS = (("the superuser", None, None), ("an ordinary user", ORDINARY_USER, None),
                ("an ordinary user with no queued signals", ORDINARY_USER, 0))


def deaf_runs(lab, result, port, driver, output_stuck=False):
    """Runs on a port whose device takes or answers nothing: status 6,
    over within the bound. output_stuck: a USB device that takes no byte,
    which the last close sends no request (no line settings, no DTR drop)."""
    before = lab.sample(port)
    for who, user, sigpending in DEAF_RUNNERS:
        if user is not None:
            lab.guest.step("chmod o+rw /dev/%s" % port)
        run = lab.run(["-P" + port, "-F" + ONE_LINE_FILE, "-v"], port=port, user=user,
                      sigpending=sigpending, trace=True)
        if user is not None:
            lab.guest.step("chmod o-rw /dev/%s" % port)
        after = lab.sample(port)
        released, phase = port_release(run)
        if released is not None:
            result.check(released <= CLOSE_BOUND_MS, "%s, %s: the close took %.1f ms (bound %d"
                         " ms): %s" % (driver, who, released, CLOSE_BOUND_MS,
                                       describe_phase(phase)))
            result.note("%s, %s: close %.1f ms (%s)" % (driver, who, released,
                                                        describe_phase(phase)))
            if sigpending == 0:
                result.check(any(call.number == SETITIMER for call in phase),
                             "%s, %s: the close armed no interval timer: %s"
                             % (driver, who, describe_phase(phase)))
        result.equal(run.status, 6, "%s, %s: exit status" % (driver, who))
        result.check(NOT_LISTENING in run.stdout, "%s, %s: output %r" % (driver, who, run.stdout))
        if run.ms is not None:
            late = run.ms - LISTENING_CHECK_TIMEOUT_MS
            result.check(late <= AFTER_STATUS_BOUND_MS, "%s, %s: the run took %d ms, %d ms after"
                         " the wait for the answer (bound %d ms)"
                         % (driver, who, run.ms, late, AFTER_STATUS_BOUND_MS))
            result.note("%s, %s: status %s after %d ms, %d ms after the wait for the answer"
                        % (driver, who, run.status, run.ms, late))
        # The hang-up at close as the run set it (off) where the output was
        # stuck, and no line settings written after the last write.
        hangup = "0" if output_stuck else before.get("hupcl")
        result.equal((after.get("closing_wait"), after.get("hupcl")),
                     (before.get("closing_wait"), hangup),
                     "%s, %s: closing wait and hang-up after the run" % (driver, who))
        if output_stuck:
            written = settings_written_at_close(run)
            result.check(written == [], "%s, %s: line settings written at the close of a device"
                         " whose output was stuck: %s" % (driver, who, written))


def scenario_deaf_on_ftdi_and_uart(lab, result):
    # ftdi_sio: the emulated chip takes every byte, the regulator behind it
    # answers none, in every one of the runs.
    simulator = lab.usb_peer("usb", plans=["* silent"])
    deaf_runs(lab, result, "ttyUSB0", "ftdi_sio")
    lab.finish(simulator)
    # 8250: a line that takes nothing more (the peer stopped reading).
    simulator = lab.simulator("usb", uart=True, plans=["1 suspend"])
    go = when_logged(simulator, lambda _record: lab.guest.send("go"), "suspend")
    lines = lab.guest.step("lab_probe fill /dev/ttyS1", while_running=go)
    filled = [line for _, line in lines if line.startswith("FILLED")]
    if result.check(filled and "stalled_queue=" in filled[0] and "error" not in filled[0],
                    "the line could not be stalled: %s" % filled):
        deaf_runs(lab, result, "ttyS1", "8250")
    lab.finish(simulator)


def scenario_acm_stops_answering(lab, result):
    simulator = lab.acm_peer("usb", plans=["2 silent"])
    run = lab.run(["-P" + ACM, "-F" + SETTINGS_FILE])
    records = lab.acm_finish(simulator)
    result.equal(run.status, 4, "exit status")
    result.equal(run.stdout, GREETING + dots(1), "output")
    unanswered = [r for r in records if r.kind == "command" and r.text() == SETTINGS_LINES[0]]
    if result.check(unanswered and run.ended_host is not None, "the command never arrived"):
        after = (run.ended_host - host_ms(simulator, unanswered[0])) * 1000
        late = after - ACKNOWLEDGEMENT_TIMEOUT_MS
        result.check(late <= AFTER_STATUS_BOUND_MS, "the run ended %.0f ms after the wait for"
                     " the answer (bound %d ms)" % (late, AFTER_STATUS_BOUND_MS))
        result.note("the run ended %.0f ms after the unanswered command arrived" % after)


def scenario_acm_interrupt(lab, result):
    simulator = lab.acm_peer("usb", plans=["2 silent"])
    before = lab.stty(ACM)
    interrupt = when_logged(simulator, lambda _record: lab.guest.send("int"), "command",
                            SETTINGS_LINES[0])
    run = lab.run(["-P" + ACM, "-F" + SETTINGS_FILE], while_running=interrupt)
    after = lab.stty(ACM)
    lab.acm_finish(simulator)
    result.equal(run.status, 130, "exit status")
    result.equal(run.stdout, GREETING + dots(1) + INTERRUPTED, "output")
    result.equal(after, before, "stty -g after the run")
    if run.signalled_ms is not None and run.ms is not None:
        result.note("SIGINT %d ms into the run, exit %d ms after it"
                    % (run.signalled_ms, run.ms - run.signalled_ms))
        result.check(run.ms - run.signalled_ms <= UNPLUG_END_BOUND_MS,
                     "the run ended %d ms after SIGINT" % (run.ms - run.signalled_ms))


def scenario_acm_port_finder(lab, result):
    listed = ports_listed(lab, result)
    if listed is None:
        return
    acm = [line for line in listed if line.split()[:1] in ([ACM], ["/dev/" + ACM])]
    result.note("zelvo_ports: " + " | ".join(acm))
    if result.check(acm, "%s not listed: %s" % (ACM, listed)):
        result.check(ACM_IDS in acm[0], "%s without its USB ids: %s" % (ACM, acm[0]))
        result.check("cdc_acm" in acm[0], "%s without its driver: %s" % (ACM, acm[0]))
