"""Starts, drives and reads zelvo_regsim, the simulated regulator, for all
the Python that runs against it: the simulator's own tests
(tests/simulator), the end-to-end runs of the utility (tests/e2e) and the
benchmark (tools/benchmark).

It lives here, beside the simulator, because it speaks the simulator's own
interfaces (its options, the "PORT" line it starts with, its log and the
adapter frames it takes), which README.md in this folder describes and
which change together with the simulator's sources; the tests and the
benchmark both find it here.

    simulator = regsim.start(path, "can", log_path, port_links=[link],
                             plans=["2 refuse"])
    ...
    simulator.terminate()
    simulator.wait(5)
    records = simulator.records("command")

Standard library only; run with /usr/bin/python3.
"""

import collections
import contextlib
import os
import signal
import subprocess
import time


# A kind of link as the utility knows it (src/link/link_mode.h), as the
# simulator lists it: its --link name, the utility's switch for its port,
# its name in the utility's output, whether commands and replies travel in
# adapter frames, whether the utility lets the port go and opens it again
# over a factory restore, and the line settings that it sets at open, as
# (baud rate, byte size, parity letter, stop bits), or None for the port's
# own. It shows as its name.
class LinkKind(collections.namedtuple(
        "LinkKind", "name switch shown_name framed reopened_after_restore line_settings")):
    __slots__ = ()

    def __repr__(self):
        return self.name


def link_kinds(regsim):
    """Every link kind of the utility, in its own order, as the simulator
    at path regsim lists them."""
    listed = subprocess.run([regsim, "--link-kinds"], stdin=subprocess.DEVNULL,
                            capture_output=True, check=True, timeout=30).stdout
    kinds = []
    for line in listed.decode("ascii").splitlines():
        name, switch, shown_name, framing, restore, settings = line.split()
        line_settings = None
        if settings != "own":
            baud_rate, frame = settings.split("-")
            line_settings = (int(baud_rate), int(frame[0]), frame[1], int(frame[2]))
        kinds.append(LinkKind(name, switch, shown_name.encode("ascii"), framing == "framed",
                              restore == "reopened", line_settings))
    return tuple(kinds)

def hex_of(data):
    """Bytes as the log writes them: "AA E7 F0"."""
    return data.hex(" ").upper()


# ---------------------------------------------------------------------------
# The log


class Record:
    """One log record: ms (the time on the simulator's clock), kind, data,
    the reason of a "bad" record, and fields, all that follows the time."""

    def __init__(self, fields):
        self.ms = int(fields[0])
        self.fields = tuple(fields[1:])
        self.kind = fields[1]
        self.data = fields[2] if len(fields) > 2 else ""
        self.reason = fields[3] if len(fields) > 3 else ""

    def text(self):
        """The data of a command record as the bytes that arrived."""
        out = bytearray()
        index = 0
        while index < len(self.data):
            if self.data.startswith("\\x", index):
                out.append(int(self.data[index + 2:index + 4], 16))
                index += 4
            else:
                out.append(ord(self.data[index]))
                index += 1
        return bytes(out)

    def bytes(self):
        """The data of a frame or reply record."""
        return bytes.fromhex(self.data)

    def __repr__(self):
        return "%d\t%s\t%s" % (self.ms, self.kind, self.data)


def read_log(path):
    """The complete records written so far (none when there is no log yet)."""
    try:
        with open(path, "rb") as log:
            content = log.read().decode("ascii")
    except FileNotFoundError:
        return []
    lines = content.split("\n")[:-1]  # a last line without its end is not complete yet
    return [Record(line.split("\t")) for line in lines]


def remove_link(path):
    """Removes a port link that a simulator left behind (a simulator that
    was killed), if it is still a symbolic link."""
    with contextlib.suppress(FileNotFoundError):
        if os.path.islink(path):
            os.unlink(path)


# ---------------------------------------------------------------------------
# One running simulator


class Simulator:
    """A started zelvo_regsim: its process, the first line it printed,
    when that line arrived on this process's monotonic clock (the
    simulator's clock starts just before it prints it), and its log."""

    def __init__(self, process, log_path, port_links):
        self.process = process
        self.log_path = log_path
        self.port_links = list(port_links)
        self.first_line = process.stdout.readline().decode("ascii", "replace")
        self.started_at = time.monotonic()

    @property
    def started(self):
        """Whether it came up: its first line names its terminal (or its
        socket, with --socket)."""
        return self.first_line.startswith("PORT /")

    @property
    def terminal(self):
        """The terminal's own path, /dev/pts/N (give the utility a port link
        instead: terminal numbers are reused at once)."""
        return self.first_line[len("PORT "):].rstrip("\n")

    def wait_for_links(self, seconds):
        """Whether every port link is there within the time given."""
        deadline = time.monotonic() + seconds
        while not all(os.path.islink(link) for link in self.port_links):
            if time.monotonic() > deadline:
                return False
            time.sleep(0.001)
        return True

    def records(self, *kinds):
        """The complete records of the log so far, of the kinds given (all
        without any)."""
        return [record for record in read_log(self.log_path) if not kinds or record.kind in kinds]

    def running(self):
        return self.process.poll() is None

    def wait(self, timeout):
        """Its exit status; subprocess.TimeoutExpired if it runs on."""
        return self.process.wait(timeout)

    def terminate(self):
        """Asks it to end (SIGTERM): it flushes its log and removes its links."""
        if self.running():
            self.process.send_signal(signal.SIGTERM)

    def kill(self):
        if self.running():
            self.process.kill()
            self.process.wait()

    def is_idle(self):
        """Whether the simulator sleeps in its poll. It is one thread that
        sleeps nowhere else, and the kernel wakes it as soon as an open, a
        close or a byte arrives; so once it is seen asleep after its peer
        has stopped, it has logged everything that the peer did."""
        try:
            with open("/proc/%d/stat" % self.process.pid, encoding="ascii") as stat:
                fields = stat.read()
        except FileNotFoundError:
            return True  # ended
        return fields[fields.rindex(")") + 2] in "SZX"

    def close(self):
        """Closes this process's ends of its output pipes."""
        for stream in (self.process.stdout, self.process.stderr):
            if stream is not None:
                stream.close()


def start(regsim, link, log_path, port_links=(), plans=(), arguments=(), idle_exit_ms=None,
          stderr=subprocess.PIPE):
    """Starts the simulator at path regsim on a link (a LinkKind's name: "usb",
    "can"), with
    its log at log_path, a --port-link for each of port_links, a --plan for
    each of plans and further options in arguments (after the others, so
    that they override them); returns once it has printed its first line
    (see Simulator.started). Its standard error goes to stderr."""
    command = [regsim, "--link", link]
    for port_link in port_links:
        command += ["--port-link", str(port_link)]
    command += ["--log", str(log_path)]
    if idle_exit_ms is not None:
        command += ["--idle-exit-ms", str(idle_exit_ms)]
    for step in plans:
        command += ["--plan", step]
    command += list(arguments)
    process = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                               stderr=stderr)
    return Simulator(process, log_path, port_links)
