"""The field lab's trace: what strace -f -tt -T -e raw=all shows of one
run of the utility in the guest, read into calls, and the moments that
the scenarios judge (the let-go before the restore pause, the final
close, how long the port took to be released).
"""

# x86-64 system call numbers and terminal requests, to name what a trace shows.
SYSCALLS = {0: "read", 1: "write", 3: "close", 7: "poll", 13: "rt_sigaction",
            14: "rt_sigprocmask", 16: "ioctl", 23: "select", 35: "nanosleep", 38: "setitimer",
            73: "flock",
            222: "timer_create", 223: "timer_settime", 226: "timer_delete",
            230: "clock_nanosleep", 257: "openat", 270: "pselect6", 271: "ppoll"}
SLEEPS = {7, 23, 35, 230, 270, 271}
# What arms the close's bound: a POSIX timer, or the interval timer where
# none can be had.
CLOSE_TIMER_CALLS = (13, 14, 38, 222, 223)
SETITIMER = 38
IOCTLS = {0x5401: "TCGETS", 0x5402: "TCSETS", 0x5403: "TCSETSW", 0x5404: "TCSETSF",
          0x5409: "TCSBRK (tcdrain)", 0x540B: "TCFLSH", 0x540C: "TIOCEXCL", 0x540D: "TIOCNXCL",
          0x5411: "TIOCOUTQ", 0x5415: "TIOCMGET", 0x5416: "TIOCMBIS", 0x5417: "TIOCMBIC",
          0x5418: "TIOCMSET", 0x541B: "FIONREAD", 0x541E: "TIOCGSERIAL", 0x541F: "TIOCSSERIAL",
          0x802C542A: "TCGETS2", 0x402C542B: "TCSETS2", 0x5425: "TCGETX"}


# ---------------------------------------------------------------------------
# One run of the utility in the guest


class Run:
    """What lab_probe run reported."""

    def __init__(self, lines):
        self.lines = lines
        self.status = None
        self.ms = None
        self.cpu_ms = None  # user and system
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
            elif kind == "CPU":
                self.cpu_ms = sum(float(field) for field in rest.split())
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
    closed = port_close(calls)
    if closed is None or closed + 1 >= len(calls):
        return None, []
    port = calls[closed].arguments[0]
    writes = [index for index in range(closed)
              if calls[index].number == 1 and calls[index].arguments[:1] == [port]]
    if not writes:
        return None, []
    phase = calls[writes[-1] + 1:closed + 2]
    return phase[-1].start - calls[writes[-1]].end, phase


def port_close(calls):
    """The index of the port's last close(): the first close of the
    descriptor of the last terminal request above the standard streams. The
    claim's lock files are opened and closed after it, never asked a
    request, and may get the same number. None when there is none."""
    requests = [index for index, call in enumerate(calls)
                if call.number == 16 and call.arguments and call.arguments[0] > 2]
    if not requests:
        return None
    port = calls[requests[-1]].arguments[0]
    return next((index for index in range(requests[-1] + 1, len(calls))
                 if calls[index].number == 3 and calls[index].arguments[:1] == [port]), None)


def port_release(run):
    """The port's last release: from the end of the last ioctl before the
    port's last close() (the give-back) to the first call after it, with
    the calls between. None when the trace has no close of the port."""
    calls = run.calls
    closed = port_close(calls)
    if closed is None or closed + 1 >= len(calls):
        return None, []
    port = calls[closed].arguments[0]
    first = closed
    while (first > 0 and calls[first - 1].arguments[:1] != [port]
           and calls[first - 1].number in CLOSE_TIMER_CALLS):
        first -= 1
    phase = calls[first:closed + 2]
    return phase[-1].start - phase[0].start, phase


def settings_written_at_close(run):
    """The line settings written to the port (TCSETS) between its last write
    and its last close(); None when the trace has no close of the port."""
    calls = run.calls
    closed = port_close(calls)
    if closed is None:
        return None
    port = calls[closed].arguments[0]
    writes = [index for index in range(closed)
              if calls[index].number == 1 and calls[index].arguments[0] == port]
    first = writes[-1] if writes else 0
    return [call for call in calls[first:closed]
            if call.number == 16 and call.arguments[:2] == [port, 0x5402]]
