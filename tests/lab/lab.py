"""The field lab: the utility on the Linux kernel's own serial drivers.

A virtual machine (QEMU, software emulation) boots a Debian kernel with a
busybox initramfs that holds the utility, linked statically. Its ports are
real drivers on emulated chips: ttyUSB0 is ftdi_sio on an emulated USB
serial chip behind an xHCI controller, ttyS1 is the 8250 driver on an
emulated 16550 UART. The far end of each is a unix socket on the host,
where the simulated regulator (zelvo_regsim --socket) answers. ttyACM0 is
cdc_acm on a USB CDC ACM device made inside the guest (g_serial on
dummy_hcd): the regulator's own USB port. Its device side, ttyGS0, is
relayed (lab_probe relay) to the host's simulator over a virtio serial
port, so that the simulator, its plans and its log are the same for every
port; the relay costs the device's answers a hop that real firmware does
not have. Unplugging
and replugging go through QEMU's monitor (QMP); a simulator that closes its
socket unplugs the USB device as well.

    python3 lab.py run RESULTS      builds the guest (build_guest.sh), boots
                                    it, runs every scenario, writes one
                                    result file per scenario into RESULTS
    python3 lab.py report RESULTS NAME
                                    prints one scenario's result; exit 0
                                    passed, 1 failed, 77 not applicable

Readiness and the end of every step are lines that the guest prints on its
console ("@@..."), never sleeps. Standard library only.
"""

import contextlib
import json
import os
import pathlib
import queue
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]
sys.path[:0] = [str(REPOSITORY / "tests" / "python"),
                str(REPOSITORY / "tools" / "regulator_simulator")]

import regsim  # noqa: E402
from expected_messages import (CHECK_PASSED, CLEARING, CLOSING, GREETING, INTERRUPTED,  # noqa: E402
                               NOT_ACCEPTED, NOT_LISTENING, NOTHING_CAME_BACK, PORT_DOES_NOT_EXIST,
                               PORT_NOT_OPENED, PORT_STOPPED_WORKING, REOPEN_FAILED, dots,
                               error_exit, link_line, sending_file, sending_line,
                               verbose_opening)
from zelvo_protocol import (ACKNOWLEDGEMENT_TIMEOUT_MS, FACTORY_RESTORE,  # noqa: E402
                            FACTORY_RESTORE_PAUSE_MS, FRAME_PAUSE_MS, LISTENING_CHECK, RESET)

SKIPPED = 77

READY_SECONDS = 60
STEP_SECONDS = 60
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

SETTINGS_FILE = "/lab/files/van-settings.txt"
SETTINGS_LINES = [b"$CHG:14.4,13.6", b"$BAT:LFP,100", b"$NAM:Workshop van, rear bay"]
ONE_LINE_FILE = "/lab/files/one.txt"
ONE_LINE = [b"$CHG:14.4,13.6"]

# x86-64 system call numbers and terminal requests, to name what a trace shows.
SYSCALLS = {0: "read", 1: "write", 3: "close", 7: "poll", 13: "rt_sigaction",
            14: "rt_sigprocmask", 16: "ioctl", 23: "select", 35: "nanosleep", 73: "flock",
            222: "timer_create", 223: "timer_settime", 226: "timer_delete",
            230: "clock_nanosleep", 257: "openat", 270: "pselect6", 271: "ppoll"}
SLEEPS = {7, 23, 35, 230, 270, 271}
IOCTLS = {0x5401: "TCGETS", 0x5402: "TCSETS", 0x5403: "TCSETSW", 0x5404: "TCSETSF",
          0x5409: "TCSBRK (tcdrain)", 0x540B: "TCFLSH", 0x540C: "TIOCEXCL", 0x540D: "TIOCNXCL",
          0x5411: "TIOCOUTQ", 0x5415: "TIOCMGET", 0x5416: "TIOCMBIS", 0x5417: "TIOCMBIC",
          0x5418: "TIOCMSET", 0x541B: "FIONREAD", 0x541E: "TIOCGSERIAL", 0x541F: "TIOCSSERIAL",
          0x802C542A: "TCGETS2", 0x402C542B: "TCSETS2", 0x5425: "TCGETX"}


# ---------------------------------------------------------------------------
# The virtual machine


class Guest:
    """QEMU with the guest's console on its standard input and output."""

    def __init__(self, folder, guest_dir, trace_file):
        self.folder = folder
        self.usb_socket = str(folder / "usb.sock")
        self.uart_socket = str(folder / "uart.sock")
        self.qmp_socket = str(folder / "qmp.sock")
        self.acm_socket = str(folder / "acm.sock")
        self.lines = queue.Queue()
        self.console_log = bytearray()
        command = [
            "qemu-system-x86_64", "-accel", "tcg", "-m", "256", "-smp", "1",
            "-nodefaults", "-no-user-config", "-display", "none", "-no-reboot",
            "-kernel", str(guest_dir / "vmlinux"), "-initrd", str(guest_dir / "initramfs.gz"),
            "-append", "console=ttyS0 loglevel=1 panic=-1",
            "-chardev", "stdio,id=console", "-serial", "chardev:console",
            "-chardev", "socket,id=usb,path=%s,server=on,wait=off" % self.usb_socket,
            "-device", "qemu-xhci,id=xhci",
            "-device", "usb-serial,chardev=usb,id=usbserial",
            "-chardev", "socket,id=uart,path=%s,server=on,wait=off" % self.uart_socket,
            "-device", "isa-serial,chardev=uart,index=1",
            "-device", "virtio-serial-pci,id=virtio_serial",
            "-chardev", "socket,id=acm,path=%s,server=on,wait=off" % self.acm_socket,
            "-device", "virtserialport,chardev=acm,name=zelvo.acm",
            "-qmp", "unix:%s,server=on,wait=off" % self.qmp_socket,
        ]
        # QEMU's own trace of the emulated devices, for a look at the USB
        # requests: ZELVO_LAB_QEMU_TRACE=usb_xhci_xfer_*, say.
        trace_events = os.environ.get("ZELVO_LAB_QEMU_TRACE")
        if trace_events:
            command += ["-trace", "enable=" + trace_events, "-D", str(trace_file)]
        self.started_at = time.monotonic()
        self.process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                        stderr=subprocess.STDOUT)
        threading.Thread(target=self._read_console, daemon=True).start()
        self.qmp = None

    def _read_console(self):
        pending = b""
        while True:
            chunk = self.process.stdout.read1(4096)
            if not chunk:
                self.lines.put((time.monotonic(), None))
                return
            self.console_log += chunk
            pending += chunk
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                self.lines.put((time.monotonic(), line.rstrip(b"\r").decode("ascii", "replace")))

    def console_text(self, last=6000):
        return self.console_log[-last:].decode("ascii", "replace")

    def next_line(self, deadline):
        """The next "@@" line as (host time, text), or None at the deadline."""
        while True:
            remaining = deadline - time.monotonic()
            if remaining <= 0:
                return None
            try:
                stamp, line = self.lines.get(timeout=min(remaining, 0.005))
            except queue.Empty:
                return (None, None)
            if line is None:
                raise RuntimeError("the virtual machine ended:\n" + self.console_text())
            at = line.find("@@")
            if at >= 0:
                return stamp, line[at + 2:]

    def wait_ready(self):
        deadline = self.started_at + READY_SECONDS
        while True:
            answer = self.next_line(deadline)
            if answer is None:
                raise RuntimeError("the guest was not ready within %d s; its console:\n%s"
                                   % (READY_SECONDS, self.console_text()))
            stamp, line = answer
            if line is not None and line.startswith("MODULE"):
                raise RuntimeError("a module did not load: %s\n%s" % (line, self.console_text()))
            if line is not None and line.startswith("READY"):
                self.boot_seconds = stamp - self.started_at
                self.kernel = line.split()[1]
                self.qmp = Monitor(self.qmp_socket)
                return

    def send(self, text):
        self.process.stdin.write(text.encode("ascii") + b"\n")
        self.process.stdin.flush()

    def step(self, command, seconds=STEP_SECONDS, while_running=None):
        """Runs one shell command in the guest; its "@@" lines as (host time,
        text), up to its "DONE". while_running(lines) is called between lines."""
        self.send(command)
        deadline = time.monotonic() + seconds
        lines = []
        while True:
            answer = self.next_line(deadline)
            if answer is None:
                raise RuntimeError("no end of '%s' within %d s; console:\n%s"
                                   % (command, seconds, self.console_text()))
            stamp, line = answer
            if line is not None:
                if line.startswith("DONE"):
                    return lines
                lines.append((stamp, line))
            if while_running is not None:
                while_running(lines)

    def stop(self):
        if self.process.poll() is None:
            with contextlib.suppress(OSError):
                self.send("poweroff -f")
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


class Monitor:
    """QEMU's machine protocol: one command at a time, events set aside."""

    def __init__(self, path):
        self.socket = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.socket.connect(path)
        self.reader = self.socket.makefile("rb")
        self.events = []
        json.loads(self.reader.readline())
        self.execute("qmp_capabilities")

    def execute(self, name, **arguments):
        message = {"execute": name}
        if arguments:
            message["arguments"] = arguments
        self.socket.sendall(json.dumps(message).encode() + b"\n")
        while True:
            reply = json.loads(self.reader.readline())
            if "event" in reply:
                self.events.append(reply)
                continue
            if "error" in reply:
                raise RuntimeError("QMP %s: %s" % (name, reply["error"]))
            return reply.get("return")

    def unplug(self):
        self.execute("device_del", id="usbserial")

    def replug(self):
        self.execute("device_add", driver="usb-serial", chardev="usb", id="usbserial")


# ---------------------------------------------------------------------------
# One run of the utility in the guest


class Run:
    """What lab_probe run reported."""

    def __init__(self, lines):
        self.lines = lines
        self.status = None
        self.ms = None
        self.stdout = b""
        self.stderr = b""
        self.samples = []
        self.calls = []
        self.signalled_ms = None
        self.started_host = None
        self.ended_host = None
        for stamp, line in lines:
            kind, _, rest = line.partition(" ")
            if kind == "STARTED":
                self.started_host = stamp
            elif kind == "EXIT":
                self.status, self.ms = (int(field) for field in rest.split())
                self.ended_host = stamp
            elif kind == "STDOUT":
                self.stdout = bytes.fromhex(rest)
            elif kind == "STDERR":
                self.stderr = bytes.fromhex(rest)
            elif kind == "SAMPLE":
                self.samples.append(parse_sample(rest))
            elif kind == "SC":
                self.calls.append(Call(rest))
            elif kind == "SIGNALLED":
                self.signalled_ms = int(rest)


def parse_sample(text):
    return dict(field.split("=", 1) for field in text.split())


class Call:
    """One traced system call: start and duration in ms, number, arguments."""

    def __init__(self, text):
        head, _, result = text.rpartition(" = ")
        start, duration, number, arguments = head.split(" ", 3)
        self.start = float(start)
        self.duration = float(duration)
        self.end = self.start + self.duration
        self.number = int(number)
        self.arguments = [int(argument, 16) for argument in arguments.split(", ")]
        self.result = int(result)

    def name(self):
        name = SYSCALLS.get(self.number, "syscall %d" % self.number)
        if self.number == 16:
            request = self.arguments[1]
            return "ioctl %s" % IOCTLS.get(request, "0x%X" % request)
        return name

    def __repr__(self):
        return "%s %.1f ms" % (self.name(), self.duration)


def release_before_pause(run):
    """The calls from the restore request's write up to the first call after
    the port's first close() (the pause, or the reopen when the close took
    the whole pause), and how long they took together: the port's close
    before the pause. The descriptor's last release (where a terminal drops
    DTR) runs on the way back from close(), after its trace record: the
    time up to the next call is counted, and shown as such."""
    calls = run.calls
    port = next((call.arguments[0] for call in calls
                 if call.number == 1 and call.arguments[0] > 2), None)
    closed = next((index for index, call in enumerate(calls)
                   if call.number == 3 and call.arguments[0] == port), None)
    if port is None or closed is None or closed + 1 >= len(calls):
        return None, []
    writes = [index for index in range(closed) if calls[index].number == 1]
    if not writes:
        return None, []
    phase = calls[writes[-1] + 1:closed + 2]
    return phase[-1].start - calls[writes[-1]].end, phase


def final_close(run):
    """How long the port's last close took: from the last write to the
    first call after the port's close() (the process's exit), so that the
    release after close() is counted."""
    calls = run.calls
    closes = [index for index, call in enumerate(calls)
              if call.number == 3 and call.arguments[0] > 2 and index + 1 < len(calls)]
    writes = [index for index, call in enumerate(calls) if call.number == 1]
    if not closes or not writes or writes[-1] > closes[-1]:
        return None, []
    phase = calls[writes[-1] + 1:closes[-1] + 2]
    return phase[-1].start - calls[writes[-1]].end, phase


def port_release(run):
    """The port's last release: from the end of the last ioctl before the
    port's last close() (the give-back) to the first call after it, with
    the calls between. None when the trace has no close of the port."""
    calls = run.calls
    closes = [index for index, call in enumerate(calls)
              if call.number == 3 and call.arguments[0] > 2 and index + 1 < len(calls)]
    if not closes:
        return None, []
    closed = closes[-1]
    port = calls[closed].arguments[0]
    first = closed
    while first > 0 and calls[first - 1].arguments[:1] != [port] and calls[first - 1].number in (
            13, 14, 222, 223):
        first -= 1
    phase = calls[first:closed + 2]
    return phase[-1].start - phase[0].start, phase


# ---------------------------------------------------------------------------
# Checks


class Result:
    """One scenario's verdict and what it found."""

    def __init__(self, name, title):
        self.name = name
        self.title = title
        self.failures = []
        self.notes = []
        self.figures = {}
        self.skipped = None

    def check(self, condition, message):
        if not condition:
            self.failures.append(message)
        return condition

    def equal(self, actual, expected, what):
        return self.check(actual == expected, "%s: %r, expected %r" % (what, actual, expected))

    def note(self, text):
        self.notes.append(text)

    def verdict(self):
        if self.skipped is not None:
            return "not run (%s)" % self.skipped
        return "failed" if self.failures else "passed"

    def as_json(self):
        return {"name": self.name, "title": self.title, "failures": self.failures,
                "notes": self.notes, "figures": self.figures, "skipped": self.skipped}


def records_text(records):
    return [record.text() for record in records]


class Lab:
    def __init__(self, guest, regsim_path, folder):
        self.guest = guest
        self.regsim_path = regsim_path
        self.folder = folder
        self.simulators = 0

    # The host's peers --------------------------------------------------

    def simulator(self, link, uart=False, plans=(), path=None):
        self.simulators += 1
        log = self.folder / ("regsim-%d.log" % self.simulators)
        if path is None:
            path = self.guest.uart_socket if uart else self.guest.usb_socket
        simulator = regsim.start(self.regsim_path, link, log, plans=plans,
                                 arguments=["--socket", path, "--reset-exit-ms", "off"])
        if not simulator.started:
            raise RuntimeError("the simulator did not start: %s %s"
                               % (simulator.first_line, simulator.process.stderr.read()))
        return simulator

    def usb_peer(self, link, plans=()):
        """A simulator on the USB device's socket, the device enumerated
        afresh in the guest."""
        self.expect_wait("lab_probe wait /dev/ttyUSB0 gone 20000")
        simulator = self.simulator(link, plans=plans)
        self.expect_wait("lab_probe wait /dev/ttyUSB0 present 30000")
        return simulator

    def acm_peer(self, link, plans=()):
        """A simulator behind the CDC ACM device, relayed to its ttyGS0."""
        self.guest.step("acm_gadget stop")
        simulator = self.simulator(link, plans=plans, path=self.guest.acm_socket)
        lines = self.guest.step("acm_gadget relay")
        if not any(line == "RELAY ok" for _, line in lines):
            raise RuntimeError("the relay did not start: %s" % lines)
        return simulator

    def acm_finish(self, simulator):
        self.guest.step("acm_gadget stop")
        return self.finish(simulator)

    def acm_fresh(self):
        """The CDC ACM device unplugged and plugged in afresh, its ttyGS0
        not opened since: a device whose endpoint takes no byte."""
        self.guest.step("acm_gadget unplug")
        self.expect_wait("acm_gadget plug")

    def expect_wait(self, command):
        lines = self.guest.step(command)
        if not any(line == "WAIT ok" for _, line in lines):
            raise RuntimeError("'%s' failed; console:\n%s" % (command, self.guest.console_text()))

    @staticmethod
    def finish(simulator):
        simulator.terminate()
        simulator.wait(10)
        simulator.close()
        return simulator.records()

    # The guest's side ----------------------------------------------------

    def run(self, arguments, port=None, trace=False, while_running=None, user=None):
        command = "lab_probe run"
        if port:
            command += " --port /dev/%s" % port
        if trace:
            command += " --trace"
        if user is not None:
            command += " --user %d" % user
        command += " /bin/Zelvo_transfer " + " ".join(arguments)
        return Run(self.guest.step(command, while_running=while_running))

    def run_sampled(self, simulator, arguments, port, user=None, occurrence=0):
        """A run whose port is looked at while the file's first command
        waits for its answer (the plan answers it late)."""
        sampled = when_logged(simulator, lambda _record: self.guest.send("sample"), "command",
                              SETTINGS_LINES[0], occurrence)
        return self.run(arguments, port=port, while_running=sampled, user=user)

    def sample(self, port):
        lines = self.guest.step("lab_probe sample /dev/%s" % port)
        return parse_sample(next(line for _, line in lines if line.startswith("SAMPLE"))[7:])

    def stty(self, port):
        lines = self.guest.step("settings %s" % port)
        return next(line for _, line in lines if line.startswith("STTY")).split(" ", 2)[2]

    def dmesg(self):
        lines = self.guest.step("dmesg -c | sed 's/^/@@K /'")
        return [line[2:] for _, line in lines if line.startswith("K ")]


def when_logged(simulator, action, kind, text=None, occurrence=0):
    """A while_running hook: action() once the simulator has logged the
    record (a command with that text, or any record of that kind)."""
    state = {"done": False}

    def hook(_lines):
        if state["done"]:
            return
        found = [record for record in simulator.records(kind)
                 if text is None or record.text() == text]
        if len(found) > occurrence:
            state["done"] = True
            action(found[occurrence])
    return hook


def host_ms(simulator, record):
    """A simulator record's stamp on this process's monotonic clock, in s."""
    return simulator.started_at + record.ms / 1000.0


# ---------------------------------------------------------------------------
# The scenarios


def scenario_usb_whole_file(lab, result):
    simulator = lab.usb_peer("usb")
    run = lab.run(["-PttyUSB0", "-F" + SETTINGS_FILE])
    records = lab.finish(simulator)
    result.equal(run.status, 0, "exit status")
    result.equal(run.stdout, GREETING + dots(3) + CLOSING, "output")
    result.equal(records_text([r for r in records if r.kind == "command"]),
                 [LISTENING_CHECK] + SETTINGS_LINES + [RESET], "commands received")
    result.note("run took %d ms in the guest" % run.ms)


def scenario_can_link(lab, result):
    simulator = lab.usb_peer("can", plans=["2 late 1500"])
    before = lab.stty("ttyUSB0")
    run = lab.run_sampled(simulator, ["-CttyUSB0", "-F" + SETTINGS_FILE], "ttyUSB0")
    after = lab.stty("ttyUSB0")
    records = lab.finish(simulator)
    result.equal(run.status, 0, "exit status")
    result.equal(run.stdout, GREETING + dots(3) + CLOSING, "output")
    result.equal(records_text([r for r in records if r.kind == "command"]),
                 [LISTENING_CHECK] + SETTINGS_LINES + [RESET], "commands received")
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
    result.equal(run.status, 0, "exit status")
    result.equal(run.stdout, GREETING + dots(3) + CLOSING, "output")
    result.equal(records_text([r for r in records if r.kind == "command"]),
                 [LISTENING_CHECK] + SETTINGS_LINES + [RESET], "commands received")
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
                 + NOT_ACCEPTED + NOTHING_CAME_BACK + PORT_STOPPED_WORKING + error_exit(4),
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
                + CLEARING + PORT_NOT_OPENED + REOPEN_FAILED + PORT_DOES_NOT_EXIST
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
        # The write time-out for what waits, 50 ms + 10 ms a byte, bounded
        # here by a whole command file's worth, plus a margin.
        bound = 50 + 10 * 40 + 1000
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


def scenario_port_finder(lab, result):
    lines = lab.guest.step("[ -x /bin/zelvo_ports ] && { zelvo_ports; echo \"@@PORTS $?\"; }"
                           " | sed 's/^/@@L /' || echo '@@NOFINDER'")
    if any(line == "NOFINDER" for _, line in lines):
        result.skipped = "this build has no port finder (zelvo_ports)"
        return
    listed = [line[2:] for _, line in lines if line.startswith("L ")
              and not line.startswith("L @@")]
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


# ---------------------------------------------------------------------------
# The CDC ACM device: the regulator's own USB port on cdc_acm

ACM = "ttyACM0"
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
    result.equal(run.status, 0, "exit status")
    result.equal(run.stdout, GREETING + dots(3) + CLOSING, "output")
    result.equal(records_text([r for r in records if r.kind == "command"]),
                 [LISTENING_CHECK] + SETTINGS_LINES + [RESET], "commands received")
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
    result.equal(run.status, 0, "exit status")
    result.equal(run.stdout, GREETING + dots(3) + CLOSING, "output")
    result.equal(records_text([r for r in records if r.kind == "command"]),
                 [LISTENING_CHECK] + SETTINGS_LINES + [RESET], "commands received")
    result.equal(after, before, "stty -g after the run")
    result.check(records_bad(records) == [], "bad frames: %s" % records_bad(records))
    result.note("run took %d ms in the guest" % run.ms)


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
                + CLEARING + PORT_NOT_OPENED + REOPEN_FAILED + PORT_DOES_NOT_EXIST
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
                 + NOT_ACCEPTED + NOTHING_CAME_BACK + PORT_STOPPED_WORKING + error_exit(4),
                 "output")
    unplugged = [int(line.split()[1]) for _, line in run.lines if line.startswith("SH ")]
    if result.check(unplugged and run.ms is not None, "no unplug during the run"):
        late = run.ms - unplugged[0]
        result.check(late <= UNPLUG_END_BOUND_MS, "the run ended %d ms after the unplug (bound"
                     " %d ms)" % (late, UNPLUG_END_BOUND_MS))
        result.note("the run ended %d ms after the unplug began (rmmod of the gadget)" % late)


def scenario_acm_deaf_device(lab, result):
    lab.acm_fresh()
    deaf_runs(lab, result, ACM, "cdc_acm")
    after = lab.sample(ACM)
    result.note("the port: closing wait %s, output queued after the runs %s"
                % (after.get("closing_wait"), after.get("queued")))


def deaf_runs(lab, result, port, driver):
    """A run as the superuser and one as an ordinary user on a port whose
    device takes or answers nothing: status 6, over within the bound."""
    before = lab.sample(port)
    for who, user in (("the superuser", None), ("an ordinary user", ORDINARY_USER)):
        if user is not None:
            lab.guest.step("chmod o+rw /dev/%s" % port)
        run = lab.run(["-P" + port, "-F" + ONE_LINE_FILE, "-v"], port=port, user=user,
                      trace=True)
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
        result.equal(run.status, 6, "%s, %s: exit status" % (driver, who))
        result.check(NOT_LISTENING in run.stdout, "%s, %s: output %r" % (driver, who, run.stdout))
        if run.ms is not None:
            late = run.ms - ACKNOWLEDGEMENT_TIMEOUT_MS
            result.check(late <= AFTER_STATUS_BOUND_MS, "%s, %s: the run took %d ms, %d ms after"
                         " the wait for the answer (bound %d ms)"
                         % (driver, who, run.ms, late, AFTER_STATUS_BOUND_MS))
            result.note("%s, %s: status %s after %d ms, %d ms after the wait for the answer"
                        % (driver, who, run.status, run.ms, late))
        result.equal((after.get("closing_wait"), after.get("hupcl")),
                     (before.get("closing_wait"), before.get("hupcl")),
                     "%s, %s: closing wait and hang-up after the run" % (driver, who))


def scenario_deaf_on_ftdi_and_uart(lab, result):
    # ftdi_sio: the emulated chip takes every byte, the regulator behind it
    # answers none.
    simulator = lab.usb_peer("usb", plans=["1 silent", "2 silent"])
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
    lines = lab.guest.step("[ -x /bin/zelvo_ports ] && { zelvo_ports; echo \"@@PORTS $?\"; }"
                           " | sed 's/^/@@L /' || echo '@@NOFINDER'")
    if any(line == "NOFINDER" for _, line in lines):
        result.skipped = "this build has no port finder (zelvo_ports)"
        return
    listed = [line[2:] for _, line in lines if line.startswith("L ")
              and not line.startswith("L @@")]
    acm = [line for line in listed if line.split()[:1] in ([ACM], ["/dev/" + ACM])]
    result.note("zelvo_ports: " + " | ".join(acm))
    if result.check(acm, "%s not listed: %s" % (ACM, listed)):
        result.check(ACM_IDS in acm[0], "%s without its USB ids: %s" % (ACM, acm[0]))
        result.check("cdc_acm" in acm[0], "%s without its driver: %s" % (ACM, acm[0]))


SCENARIOS = [
    ("usb_whole_file", "USB link on ttyUSB0: a whole file", scenario_usb_whole_file),
    ("can_link", "CAN link on ttyUSB0: 2000000 baud, frame pauses, settings given back",
     scenario_can_link),
    ("can_on_uart", "CAN link on ttyS1: the 8250 keeps its rate, status 13",
     scenario_can_on_uart),
    ("handshake_state", "ttyS1: flow control off while the utility runs, DTR and RTS raised",
     scenario_handshake_state),
    ("unplug_during_wait", "Unplugged during a wait: status 4 within 1 s",
     scenario_unplug_during_wait),
    ("unplug_at_restore", "Unplugged right after the factory-restore request",
     scenario_unplug_at_restore),
    ("peer_stops_reading", "A peer that stops reading ttyS1: the close does not wait",
     scenario_peer_stops_reading),
    ("interrupt", "SIGINT during a wait on ttyUSB0: status 130", scenario_interrupt),
    ("low_latency", "Low latency on ttyUSB0 while the utility runs", scenario_low_latency),
    ("port_finder", "The port finder lists ttyUSB0 and ttyS1", scenario_port_finder_with_device),
    ("acm_whole_file", "USB link on ttyACM0 (cdc_acm): a whole file", scenario_acm_whole_file),
    ("acm_can_link", "CAN link on ttyACM0: a whole file, settings given back",
     scenario_acm_can_link),
    ("acm_restore", "ttyACM0: factory restore, the device back in the pause, after it, never",
     scenario_acm_restore),
    ("acm_unplug_during_wait", "ttyACM0 unplugged during a wait: status 4 within 1 s",
     scenario_acm_unplug_during_wait),
    ("acm_deaf_device", "A deaf device on ttyACM0: status 6, over within 1 s of the wait",
     scenario_acm_deaf_device),
    ("deaf_on_ftdi_and_uart", "A deaf device on ttyUSB0 and ttyS1: status 6, over within 1 s",
     scenario_deaf_on_ftdi_and_uart),
    ("acm_stops_answering", "ttyACM0 stops answering: status 4 within 1 s of the wait",
     scenario_acm_stops_answering),
    ("acm_interrupt", "SIGINT during a wait on ttyACM0: status 130", scenario_acm_interrupt),
    ("acm_port_finder", "The port finder names ttyACM0 with its ids and cdc_acm",
     scenario_acm_port_finder),
]


# ---------------------------------------------------------------------------
# Entry points


def write_result(results, result, seconds):
    data = result.as_json()
    data["seconds"] = seconds
    (results / (result.name + ".json")).write_text(json.dumps(data, indent=1))


def qemu_version():
    output = subprocess.run(["qemu-system-x86_64", "--version"], capture_output=True, text=True)
    return output.stdout.splitlines()[0] if output.stdout else "unknown"


def run_lab(results):
    started = time.monotonic()
    results.mkdir(parents=True, exist_ok=True)
    for stale in list(results.glob("*.json")) + list(results.glob("summary.txt")):
        stale.unlink()
    lab_dir = pathlib.Path(os.environ.get("ZELVO_LAB_DIR", REPOSITORY / "build" / "lab"))
    regsim_path = os.environ.get("ZELVO_REGSIM", str(REPOSITORY / "build/native/tools/zelvo_regsim"))
    only = [name for name in os.environ.get("ZELVO_LAB_ONLY", "").split(",") if name]
    subprocess.run(["bash", str(REPOSITORY / "tests/lab/build_guest.sh"), str(lab_dir)],
                   check=True)
    built = time.monotonic()
    folder = pathlib.Path(tempfile.mkdtemp(prefix="zelvo-lab-"))
    guest = Guest(folder, lab_dir / "guest", results / "qemu-trace.log")
    summary = []
    try:
        guest.wait_ready()
        lab = Lab(guest, regsim_path, folder)
        header = ("%s; guest kernel %s; ready %.1f s after QEMU started (software emulation)"
                  % (qemu_version(), guest.kernel, guest.boot_seconds))
        print(header, flush=True)
        summary.append(header)
        for name, title, scenario in SCENARIOS:
            if only and name not in only:
                continue
            result = Result(name, title)
            began = time.monotonic()
            try:
                scenario(lab, result)
            except Exception as error:  # one broken scenario does not hide the others
                result.failures.append("%s: %s" % (type(error).__name__, error))
            seconds = time.monotonic() - began
            write_result(results, result, seconds)
            line = "%-20s %-8s %5.1f s  %s" % (name, result.verdict(), seconds, title)
            print(line, flush=True)
            for text in result.failures:
                print("    FAIL: " + text, flush=True)
            for text in result.notes:
                print("    " + text, flush=True)
            summary.append(line)
    except Exception as error:
        print("lab: %s" % error, flush=True)
        for name, title, _scenario in SCENARIOS:
            if not (results / (name + ".json")).exists():
                result = Result(name, title)
                result.failures.append("the lab did not get to it: %s" % error)
                write_result(results, result, 0)
        return 1
    finally:
        guest.stop()
        shutil.rmtree(folder, ignore_errors=True)
    total = ("lab: build %.1f s, whole lab %.1f s" % (built - started, time.monotonic() - started))
    print(total, flush=True)
    summary.append(total)
    (results / "summary.txt").write_text("\n".join(summary) + "\n")
    return 0


def report(results, name):
    summary = results / "summary.txt"
    if summary.exists():
        print(summary.read_text().splitlines()[0])
    path = results / (name + ".json")
    if not path.exists():
        print("no result for %s: the lab did not run it" % name)
        return 1
    data = json.loads(path.read_text())
    print("%s: %s (%.1f s)" % (data["name"], data["title"], data["seconds"]))
    for text in data["notes"]:
        print("  " + text)
    for text in data["failures"]:
        print("  FAIL: " + text)
    if data["skipped"] is not None:
        print("  not run: " + data["skipped"])
        return SKIPPED
    return 1 if data["failures"] else 0


def main(arguments):
    if len(arguments) == 2 and arguments[0] == "run":
        return run_lab(pathlib.Path(arguments[1]))
    if len(arguments) == 3 and arguments[0] == "report":
        return report(pathlib.Path(arguments[1]), arguments[2])
    print(__doc__)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
