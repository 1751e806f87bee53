"""The field lab's guest: QEMU with the guest's console on its standard
input and output, the steps that it runs there, and its monitor (QMP),
through which a USB device is unplugged and plugged in again.
"""

import contextlib
import json
import os
import queue
import socket
import subprocess
import threading
import time

READY_SECONDS = 60
STEP_SECONDS = 60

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
