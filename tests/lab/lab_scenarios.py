"""The field lab's scenarios on ftdi_sio (ttyUSB0) and the 8250 UART
(ttyS1): whole files, the CAN link, the handshake lines, unplugs, the
restore, a peer that stops reading, interrupts, low latency and the port
finder. Each takes the lab and a result, and fills the result.
"""

import os
import threading
import time

from expected_messages import (CHECK_PASSED, CLEARING, CLOSING, GREETING, INTERRUPTED, NOT_ACCEPTED,
                               NOTHING_CAME_BACK, PORT_DOES_NOT_EXIST, PORT_NOT_OPENED,
                               PORT_STOPPED_WORKING, REOPEN_FAILED, RESTORE_ORDERED, dots,
                               error_exit, link_line, partly_sent, sending_file, sending_line,
                               verbose_opening)
from lab_guest import STEP_SECONDS
from lab_harness import (ONE_LINE, ONE_LINE_FILE, SETTINGS_FILE, SETTINGS_LINES,
                         check_whole_file, host_ms, records_text, when_logged)
from lab_trace import final_close, release_before_pause
from zelvo_protocol import (FACTORY_RESTORE, FACTORY_RESTORE_PAUSE_MS, FRAME_PAUSE_MS,
                            LISTENING_CHECK, RESET, WRITE_TOTAL_CONSTANT_MS,
                            WRITE_TOTAL_MULTIPLIER_MS)

# What TIOCGSERIAL shows for a port whose close does not wait for output.
CLOSING_WAIT_NONE = "65535"

# Emulated hardware on a busy two-core machine: bounds are wide.
UNPLUG_END_BOUND_MS = 1000
CLOSE_BOUND_MS = 500
# A restore run with one command line: the pause, which a slow close is
# part of, then the reopen and two commands.
RESTORE_RUN_BOUND_MS = FACTORY_RESTORE_PAUSE_MS + UNPLUG_END_BOUND_MS
# How late the simulator may stamp a frame's arrival. The lab has the
# machine to itself, so its stamps trail far less than on the loaded
# machine of the end-to-end suites (their STAMP_LATENCY_MS), and the
# pause between frames is held to a closer bound.
UNLOADED_STAMP_LATENCY_MS = 15
# How often the unplug at the restore request is repeated; more with
# ZELVO_LAB_RESTORE_REPEATS=60, say, for a closer look at the close's spread.
RESTORE_REPEATS = int(os.environ.get("ZELVO_LAB_RESTORE_REPEATS", "20"))



def scenario_usb_whole_file(lab, result):
    simulator = lab.usb_peer("usb")
    run = lab.run(["-PttyUSB0", "-F" + SETTINGS_FILE])
    records = lab.finish(simulator)
    check_whole_file(result, run, records)
    result.note("run took %d ms in the guest" % run.ms)


def scenario_can_link(lab, result):
    simulator = lab.usb_peer("can", plans=["2 late 1500"])
    before = lab.stty("ttyUSB0")
    run = lab.run_sampled(simulator, ["-CttyUSB0", "-F" + SETTINGS_FILE], "ttyUSB0")
    after = lab.stty("ttyUSB0")
    records = lab.finish(simulator)
    check_whole_file(result, run, records)
    if result.check(run.samples, "no sample of the port while the utility ran"):
        result.equal(run.samples[0].get("speed"), "2000000", "speed read back from the driver")
    frames = [record.ms for record in records if record.kind == "frame"]
    gaps = [later - earlier for earlier, later in zip(frames, frames[1:])]
    result.check(gaps and min(gaps) >= FRAME_PAUSE_MS - UNLOADED_STAMP_LATENCY_MS,
                 "frames closer than %d ms: %s" % (FRAME_PAUSE_MS, gaps))
    result.note("%d frames, shortest gap %d ms by the host's stamps" % (len(frames), min(gaps)))
    result.equal(after, before, "stty -g after the run")
    result.check(records_bad(records) == [], "bad frames: %s" % records_bad(records))


def records_bad(records):
    return [record for record in records if record.kind == "bad"]


def line_settings_refused(port_name):
    """The verbose line for a CAN port whose driver would not take the
    adapter's settings."""
    return b"Error configuring serial port %s \r\n" % port_name


def uart_message_forms(port_name):
    """That line as the port's name was typed, and with the Windows device
    prefix that builds before the fix put before it on every platform."""
    return [line_settings_refused(port_name), line_settings_refused(b"\\\\.\\" + port_name)]


def scenario_can_on_uart(lab, result):
    simulator = lab.simulator("can", uart=True)
    before = lab.stty("ttyS1")
    run = lab.run(["-CttyS1", "-F" + SETTINGS_FILE, "-v"])
    after = lab.stty("ttyS1")
    records = lab.finish(simulator)
    result.equal(run.status, 13, "exit status")
    expected = [GREETING + sending_file(SETTINGS_FILE.encode()) + link_line(b"CAN", b"ttyS1")
                + message + error_exit(13) for message in uart_message_forms(b"ttyS1")]
    if result.check(run.stdout in expected, "output %r, expected %r" % (run.stdout, expected[0])):
        if run.stdout == expected[1]:
            result.note("the message names the port with the Windows prefix \\\\.\\ (fixed"
                        " where the POSIX device path is the name as typed)")
    result.equal(after, before, "stty -g after the run")
    result.equal([r for r in records if r.kind == "command"], [], "commands received")


def scenario_handshake_state(lab, result):
    simulator = lab.simulator("usb", uart=True, plans=["2 late 1500"])
    lab.guest.step("stty -F /dev/ttyS1 crtscts ixon")
    before = lab.sample("ttyS1")
    before_stty = lab.stty("ttyS1")
    run = lab.run_sampled(simulator, ["-PttyS1", "-F" + SETTINGS_FILE], "ttyS1")
    after = lab.sample("ttyS1")
    after_stty = lab.stty("ttyS1")
    records = lab.finish(simulator)
    lab.guest.step("stty -F /dev/ttyS1 -crtscts -ixon")
    check_whole_file(result, run, records)
    result.equal((before["crtscts"], before["ixon"]), ("1", "1"), "flow control before")
    if result.check(run.samples, "no sample of the port while the utility ran"):
        during = run.samples[0]
        result.equal((during["crtscts"], during["ixon"], during["ixoff"]), ("0", "0", "0"),
                     "flow control while the utility runs")
        result.equal((during.get("dtr"), during.get("rts")), ("1", "1"),
                     "DTR and RTS while the utility runs")
        # DTR drops at the last close only, with the port's own HUPCL given back.
        result.equal(during.get("hupcl"), "0", "hang-up on close while the utility runs")
    result.equal(before["hupcl"], "1", "hang-up on close before")
    result.equal(after["hupcl"], "1", "hang-up on close after")
    result.equal((after["crtscts"], after["ixon"]), ("1", "1"), "flow control after")
    result.equal(after_stty, before_stty, "stty -g after the run")


def scenario_unplug_during_wait(lab, result):
    simulator = lab.usb_peer("usb", plans=["2 vanish"])
    run = lab.run(["-PttyUSB0", "-F" + SETTINGS_FILE, "-v"])
    records = lab.finish(simulator)
    result.equal(run.status, 4, "exit status")
    result.equal(run.stdout, verbose_opening(b"USB", b"ttyUSB0", SETTINGS_FILE.encode())
                 + CHECK_PASSED + sending_line(SETTINGS_LINES[0])
                 + NOT_ACCEPTED + NOTHING_CAME_BACK + PORT_STOPPED_WORKING + partly_sent(0)
                 + error_exit(4),
                 "output")
    vanished = [record for record in records if record.kind == "vanish"]
    if result.check(vanished, "the simulator never unplugged the device"):
        late = (run.ended_host - host_ms(simulator, vanished[0])) * 1000
        result.check(late <= UNPLUG_END_BOUND_MS,
                     "the run ended %.0f ms after the unplug (bound %d ms)"
                     % (late, UNPLUG_END_BOUND_MS))
        result.note("the run ended %.0f ms after the unplug" % late)


def bytes_read(simulator):
    """How many bytes the simulator's process has read: on its socket alone,
    it reads nothing else once it runs."""
    with open("/proc/%d/io" % simulator.process.pid, encoding="ascii") as counters:
        for line in counters:
            if line.startswith("rchar:"):
                return int(line.split()[1])
    return 0


def restore_run(lab, simulator, replug_after_ms, verbose=False, unplug_delay_ms=0.0):
    """One run with -R, the USB device unplugged unplug_delay_ms after the
    restore request's bytes reach the host (its simulator has read them;
    the port is then being closed in the guest), replugged replug_after_ms
    after the unplug (never when None). Returns the run and the host's
    unplug and replug times."""
    times = {}
    before = bytes_read(simulator)
    awaited = before + len(LISTENING_CHECK) + len(FACTORY_RESTORE)

    # A thread of its own, so that the unplug follows the bytes' arrival
    # within a fraction of a millisecond.
    def unplug_on_arrival():
        deadline = time.monotonic() + STEP_SECONDS
        while bytes_read(simulator) < awaited:
            if time.monotonic() > deadline or simulator.process.poll() is not None:
                return
            time.sleep(0.0001)
        arrived = time.monotonic()
        while time.monotonic() < arrived + unplug_delay_ms / 1000.0:
            pass
        lab.guest.qmp.unplug()
        times["unplug"] = time.monotonic()

    unplugger = threading.Thread(target=unplug_on_arrival, daemon=True)
    unplugger.start()

    def hook(_lines):
        if ("unplug" in times and "replug" not in times and replug_after_ms is not None
                and time.monotonic() >= times["unplug"] + replug_after_ms / 1000.0):
            lab.guest.qmp.replug()
            times["replug"] = time.monotonic()

    arguments = ["-PttyUSB0", "-F" + ONE_LINE_FILE, "-R"] + (["-v"] if verbose else [])
    run = lab.run(arguments, trace=True, while_running=hook)
    unplugger.join(STEP_SECONDS)
    if "replug" not in times:
        lab.guest.qmp.replug()
    lab.expect_wait("lab_probe wait /dev/ttyUSB0 present 30000")
    return run, times


def describe_phase(phase):
    """The calls in the order they first came, each with its count and
    total time; the last call closes the stretch and is not shown. Time
    after a close() returned, up to the next call, is shown as the release."""
    groups = {}
    for call, following in zip(phase, phase[1:]):
        entries = [(call.name(), call.duration)]
        if call.number == 3:
            entries.append(("release after close()", following.start - call.end))
        for name, duration in entries:
            group = groups.setdefault(name, [name, 0, 0.0])
            group[1] += 1
            group[2] += duration
    groups = list(groups.values())
    return ", ".join("%s%s %.1f ms" % (name, " x%d" % count if count > 1 else "", total)
                     for name, count, total in groups) or "no calls"


def spread(values):
    """Smallest, median, 95th percentile and largest, in ms."""
    ordered = sorted(values)
    def at(fraction):
        return ordered[min(len(ordered) - 1, int(fraction * len(ordered)))]
    return ("%.1f / %.1f / %.1f / %.1f ms (least / median / 95th percentile / most)"
            % (ordered[0], at(0.5), at(0.95), ordered[-1]))


def scenario_unplug_at_restore(lab, result):
    simulator = lab.usb_peer("usb")
    quiet_output = GREETING + dots(1) + CLOSING
    closes = []
    statuses = []
    totals = []
    lab.dmesg()
    for repeat in range(RESTORE_REPEATS):
        commands_before = len(simulator.records("command"))
        # Spread over the close: from the bytes' arrival to 2 ms later.
        delay = (repeat % 5) * 0.5
        run, _times = restore_run(lab, simulator, replug_after_ms=1000, unplug_delay_ms=delay)
        statuses.append(run.status)
        totals.append(run.ms)
        if run.status != 0 or run.stdout != quiet_output:
            result.failures.append("replugged within the pause, run %d: status %s, output %r"
                                   % (repeat + 1, run.status, run.stdout))
        if run.ms is not None and run.ms > RESTORE_RUN_BOUND_MS:
            result.failures.append("replugged within the pause, run %d took %d ms (bound %d ms)"
                                   % (repeat + 1, run.ms, RESTORE_RUN_BOUND_MS))
        commands = records_text(simulator.records("command")[commands_before:])
        if repeat == 0:
            result.equal(commands, [LISTENING_CHECK, FACTORY_RESTORE, LISTENING_CHECK]
                         + ONE_LINE + [RESET], "commands received, replugged within the pause")
        kernel = [line for line in lab.dmesg()
                  if "error from" in line or "failed" in line or "disconnect," in line]
        released, phase = release_before_pause(run)
        if released is None:
            result.failures.append("run %d: no close of the port found in the trace"
                                   % (repeat + 1))
            continue
        closes.append(released)
        if released > CLOSE_BOUND_MS:
            result.failures.append("run %d (unplugged %.1f ms after the request arrived): the"
                                   " close before the pause took %.1f ms (bound %d ms): %s%s"
                                   % (repeat + 1, delay, released, CLOSE_BOUND_MS,
                                      describe_phase(phase),
                                      "; kernel: " + " | ".join(kernel) if kernel else ""))
    if closes:
        result.note("replugged 1 s into the pause, %d runs: statuses %s; close before the pause"
                    " %s; %d over %d ms; the whole run %s"
                    % (len(closes), sorted(set(statuses)), spread(closes),
                       sum(1 for close in closes if close > CLOSE_BOUND_MS), CLOSE_BOUND_MS,
                       spread(totals)))
        result.figures["close_before_pause_ms"] = [round(close, 1) for close in closes]
        result.figures["run_ms"] = totals

    # Back 2 s after the pause: only the reopen retry finds it.
    run, times = restore_run(lab, simulator, replug_after_ms=FACTORY_RESTORE_PAUSE_MS + 2000)
    result.check(run.status == 0 and run.stdout == quiet_output,
                 "replugged 2 s after the pause: status %s, output %r (needs the reopen retry)"
                 % (run.status, run.stdout))
    result.note("replugged 2 s after the pause: status %s after %d ms" % (run.status, run.ms))

    # Never back.
    run, times = restore_run(lab, simulator, replug_after_ms=None, verbose=True)
    records = lab.finish(simulator)
    expected = (verbose_opening(b"USB", b"ttyUSB0", ONE_LINE_FILE.encode()) + CHECK_PASSED
                + CLEARING + RESTORE_ORDERED + PORT_NOT_OPENED + REOPEN_FAILED
                + PORT_DOES_NOT_EXIST
                + error_exit(10))
    result.equal(run.status, 10, "never replugged: exit status")
    result.equal(run.stdout, expected, "never replugged: output")
    result.note("never replugged: status %s after %d ms" % (run.status, run.ms))
    del records


def scenario_peer_stops_reading(lab, result):
    # The peer answers the marker, stops reading, and acknowledges whatever
    # comes by chattering "AOK": the utility's commands then sit in a line
    # that never drains, and its close must not wait for them.
    simulator = lab.simulator("usb", uart=True,
                              plans=['1 suspend; 1 chatter "AOK\\r\\n" every=100'])
    go = when_logged(simulator, lambda _record: lab.guest.send("go"), "suspend")
    lines = lab.guest.step("lab_probe fill /dev/ttyS1", while_running=go)
    filled = [line for _, line in lines if line.startswith("FILLED")]
    if not result.check(filled and "stalled_queue=" in filled[0] and "error" not in filled[0],
                        "the line could not be stalled: %s" % filled):
        lab.finish(simulator)
        return
    result.note(filled[0])
    run = lab.run(["-PttyS1", "-F" + ONE_LINE_FILE], port="ttyS1", trace=True)
    after = lab.sample("ttyS1")
    records = lab.finish(simulator)
    result.equal(run.status, 0, "exit status")
    result.equal(run.stdout, GREETING + dots(1) + CLOSING, "output")
    received = records_text([r for r in records if r.kind == "command"])
    result.equal(received, [b"$LAB:stall"], "commands received (none got through)")
    closing, phase = final_close(run)
    if result.check(closing is not None, "no close in the trace"):
        queued = [call for call in phase if call.number == 16 and call.arguments[1] == 0x5411]
        result.note("close after the reset: %.1f ms (%s)" % (closing, describe_phase(phase)))
        # The write time-out for what waits, bounded here by a whole
        # command file's worth (40 bytes), plus a margin.
        bound = WRITE_TOTAL_CONSTANT_MS + WRITE_TOTAL_MULTIPLIER_MS * 40 + 1000
        result.check(closing <= bound, "the close took %.1f ms (bound %d ms)" % (closing, bound))
        result.check(queued, "the close never asked how much output waits")
    result.equal(after.get("queued"), "0", "output queued after the run")


def scenario_interrupt(lab, result):
    simulator = lab.usb_peer("usb", plans=["2 silent"])
    before = lab.stty("ttyUSB0")
    interrupt = when_logged(simulator, lambda _record: lab.guest.send("int"), "command",
                            SETTINGS_LINES[0])
    run = lab.run(["-PttyUSB0", "-F" + SETTINGS_FILE], while_running=interrupt)
    after = lab.stty("ttyUSB0")
    records = lab.finish(simulator)
    result.equal(run.status, 130, "exit status")
    result.equal(run.stdout, GREETING + dots(1) + INTERRUPTED, "output")
    result.equal(records_text([r for r in records if r.kind == "command"]),
                 [LISTENING_CHECK, SETTINGS_LINES[0]], "commands received")
    result.equal(after, before, "stty -g after the run")
    if run.signalled_ms is not None:
        result.note("SIGINT %d ms into the run, exit %d ms after it"
                    % (run.signalled_ms, run.ms - run.signalled_ms))
        result.check(run.ms - run.signalled_ms <= UNPLUG_END_BOUND_MS,
                     "the run ended %d ms after SIGINT" % (run.ms - run.signalled_ms))


NOBODY = 65534


def scenario_low_latency(lab, result):
    # Commands count across both runs: the second run's first line is the 7th.
    simulator = lab.usb_peer("usb", plans=["2 late 1500", "7 late 1500"])
    before = lab.sample("ttyUSB0")
    run = lab.run_sampled(simulator, ["-PttyUSB0", "-F" + SETTINGS_FILE], "ttyUSB0")
    after = lab.sample("ttyUSB0")
    # An ordinary user may set low latency but not the closing wait: the
    # refusal of the one takes nothing of the other with it.
    lab.guest.step("chmod o+rw /dev/ttyUSB0")
    user_run = lab.run_sampled(simulator, ["-PttyUSB0", "-F" + SETTINGS_FILE], "ttyUSB0",
                               user=NOBODY, occurrence=1)
    lab.guest.step("chmod o-rw /dev/ttyUSB0")
    user_after = lab.sample("ttyUSB0")
    lab.finish(simulator)
    result.equal(user_run.status, 0, "an ordinary user's run: exit status")
    if result.check(user_run.samples, "no sample of the port while an ordinary user's run ran"):
        result.note("an ordinary user's run: serial flags during %s, closing wait during %s"
                    % (user_run.samples[0].get("serial_flags"),
                       user_run.samples[0].get("closing_wait")))
        result.equal((user_run.samples[0].get("low_latency"),
                      user_run.samples[0].get("closing_wait")),
                     ("1", before.get("closing_wait")),
                     "an ordinary user's run: low latency and closing wait while it runs")
    result.equal((user_after.get("serial_flags"), user_after.get("closing_wait")),
                 (before.get("serial_flags"), before.get("closing_wait")),
                 "an ordinary user's run: serial flags and closing wait afterwards")
    result.equal(run.status, 0, "exit status")
    result.equal(before.get("low_latency"), "0", "low latency before the run")
    if result.check(run.samples, "no sample of the port while the utility ran"):
        result.equal(run.samples[0].get("low_latency"), "1",
                     "low latency while the utility runs (needs the low-latency open)")
        # The guest runs the utility as the superuser, who may change it.
        result.equal(run.samples[0].get("closing_wait"), CLOSING_WAIT_NONE,
                     "closing wait while the utility runs")
        result.note("serial flags before %s, during %s, after %s; closing wait before %s,"
                    " during %s, after %s"
                    % (before.get("serial_flags"), run.samples[0].get("serial_flags"),
                       after.get("serial_flags"), before.get("closing_wait"),
                       run.samples[0].get("closing_wait"), after.get("closing_wait")))
    result.equal(after.get("serial_flags"), before.get("serial_flags"),
                 "serial flags after the run")
    result.equal(after.get("closing_wait"), before.get("closing_wait"),
                 "closing wait after the run")


def ports_listed(lab, result):
    """What the port finder lists in the guest, or None (the result marked
    skipped) in a build without it."""
    lines = lab.guest.step("[ -x /bin/zelvo_ports ] && { zelvo_ports; echo \"@@PORTS $?\"; }"
                           " | sed 's/^/@@L /' || echo '@@NOFINDER'")
    if any(line == "NOFINDER" for _, line in lines):
        result.skipped = "this build has no port finder (zelvo_ports)"
        return None
    return [line[2:] for _, line in lines if line.startswith("L ")
            and not line.startswith("L @@")]


def scenario_port_finder(lab, result):
    listed = ports_listed(lab, result)
    if listed is None:
        return
    result.note("zelvo_ports: " + " | ".join(listed))
    def named(name):
        return [line for line in listed if line.split()[:1] in ([name], ["/dev/" + name])]

    usb = named("ttyUSB0")
    uart = named("ttyS1")
    if result.check(usb, "ttyUSB0 not listed"):
        result.check("USB 0403:6001" in usb[0], "ttyUSB0 without its USB ids: %s" % usb[0])
        by_id = lab.guest.step("ls /dev/serial/by-id 2>/dev/null | sed 's/^/@@B /'")
        names = [line[2:] for _, line in by_id if line.startswith("B ")]
        if names:
            result.check(any(name in usb[0] for name in names),
                         "ttyUSB0 without its by-id name %s" % names)
        else:
            result.note("the guest has no /dev/serial/by-id (no udev)")
    if result.check(uart, "ttyS1 not listed"):
        result.check("USB" not in uart[0], "ttyS1 listed as a USB port: %s" % uart[0])
    empty = named("ttyS2") + named("ttyS3")
    result.equal(empty, [], "ttyS ports without a port behind them")


def scenario_port_finder_with_device(lab, result):
    simulator = lab.usb_peer("usb")
    try:
        scenario_port_finder(lab, result)
    finally:
        lab.finish(simulator)
