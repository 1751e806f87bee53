"""What every scenario of the field lab works with: its result (checks,
notes, a verdict) and the lab (the guest, the simulators on the host and
the runs of the utility in the guest, traced and sampled).
"""

import regsim
from expected_messages import CLOSING, GREETING, dots
from lab_trace import Run, parse_sample
from zelvo_protocol import LISTENING_CHECK, RESET

# The programs in the guest: the utility, and the least that a sender of
# its design does, as its yardstick.
UTILITY = "/bin/Zelvo_transfer"
BARE_SENDER = "/bin/zelvo_bare_sender"

# The regulator's own USB port in the guest: cdc_acm on a CDC ACM device.
ACM = "ttyACM0"

# The command files in the guest.
SETTINGS_FILE = "/lab/files/van-settings.txt"
SETTINGS_LINES = [b"$CHG:14.4,13.6", b"$BAT:LFP,100", b"$NAM:Workshop van, rear bay"]
ONE_LINE_FILE = "/lab/files/one.txt"
ONE_LINE = [b"$CHG:14.4,13.6"]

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
        """A simulator behind the CDC ACM device, relayed to its ttyGS0,
        once the host's side of the device is there."""
        self.expect_wait("lab_probe wait /dev/%s present 30000" % ACM)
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

    def run(self, arguments, port=None, trace=False, while_running=None, user=None,
            sigpending=None, on_console=False, program=UTILITY):
        """One run of program (the utility unless named) in the guest.
        on_console: its output on the guest's console, as an operator sees
        it, and not kept (run.stdout is empty)."""
        command = "lab_probe run"
        if port:
            command += " --port /dev/%s" % port
        if trace:
            command += " --trace"
        if user is not None:
            command += " --user %d" % user
        if sigpending is not None:
            command += " --sigpending %d" % sigpending
        if on_console:
            command += " --console"
        command += " %s %s" % (program, " ".join(arguments))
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


def check_whole_file(result, run, records):
    """A run that sent the settings file whole and ended well."""
    result.equal(run.status, 0, "exit status")
    result.equal(run.stdout, GREETING + dots(3) + CLOSING, "output")
    result.equal(records_text([r for r in records if r.kind == "command"]),
                 [LISTENING_CHECK] + SETTINGS_LINES + [RESET], "commands received")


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
