"""The programs beside the utility, zelvo_check and zelvo_ports, as a user
and a script meet them: help and version on standard output with status
0, errors on standard error; zelvo_check's reasons for a file it cannot
open and its summary's counts; zelvo_ports over a small sysfs tree (the
native build) and over the Wine prefix's COM ports (the Windows build).

Standard library only; run with /usr/bin/python3.
"""

import dataclasses
import os
import pathlib
import re
import subprocess
import tempfile
import unittest

import zelvo_process
import zelvo_utility
import zelvo_wine
from zelvo_settings import NATIVE, REPOSITORY, WINDOWS

VERSION = re.search(r"project\([^)]* VERSION ([0-9.]+)",
                    (REPOSITORY / "CMakeLists.txt").read_text()).group(1)


class HelperProgramCase(zelvo_process.ProcessTestCase):
    def run_helper(self, name, arguments):
        """(standard output, standard error, exit status), line ends as "\\n"."""
        if self.target == WINDOWS:
            name += ".exe"
        program = str(pathlib.Path(self.settings.executable).parent / name)
        settings = dataclasses.replace(self.settings, executable=program)
        with tempfile.TemporaryFile() as output, tempfile.TemporaryFile() as errors:
            status = subprocess.run(zelvo_utility.command_for(settings, arguments),
                                    cwd=self.folder, env=zelvo_utility.environment_for(settings),
                                    stdin=subprocess.DEVNULL, stdout=output, stderr=errors,
                                    timeout=zelvo_utility.RUN_TIMEOUT[self.target]).returncode
            output.seek(0)
            errors.seek(0)
            # Wine's own messages ("002c:err:wineboot:...") are not the program's.
            diagnostics = re.sub(rb"(?m)^[0-9a-f]{4}:(err|fixme|warn):.*\n", b"",
                                 errors.read().replace(b"\r\n", b"\n"))
            return output.read().replace(b"\r\n", b"\n"), diagnostics, status


class Conventions(HelperProgramCase):
    def test_help_version_and_wrong_command_lines(self):
        for name, wrong_status in (("zelvo_check", 1), ("zelvo_ports", 2)):
            for arguments in (["-h"], ["--help"]):
                with self.subTest(program=name, arguments=arguments):
                    output, errors, status = self.run_helper(name, arguments)
                    self.assertTrue(output.startswith(b"Usage: %s " % name.encode()), output)
                    self.assertEqual((errors, status), (b"", 0))
            with self.subTest(program=name, arguments="--version"):
                self.assertEqual(self.run_helper(name, ["--version"]),
                                 (b"%s %s\n" % (name.encode(), VERSION.encode()), b"", 0))
            with self.subTest(program=name, arguments="--no-such-option"):
                output, errors, status = self.run_helper(name, ["--no-such-option", "x"])
                self.assertEqual((output, status), (b"", wrong_status))
                self.assertIn(b"--help", errors)

    def test_checker_says_why_a_file_cannot_be_opened(self):
        (self.folder / "folder").mkdir()
        (self.folder / "locked.txt").write_bytes(b"$ABC:1\n")
        (self.folder / "locked.txt").chmod(0)
        cases = [("missing.txt", b"does not exist"), ("folder", b"is a folder")]
        if self.target == NATIVE and os.geteuid() != 0:
            cases.append(("locked.txt", b"permission denied"))
        for name, reason in cases:
            with self.subTest(name=name):
                self.assertEqual(self.run_helper("zelvo_check", [name]),
                                 (b"", b"Cannot open %s: %s\n" % (name.encode(), reason), 2))

    def test_checker_counts_in_the_singular_and_the_plural(self):
        (self.folder / "one.txt").write_bytes(b"# a\n\n$ABC:1\nnotes\n")
        (self.folder / "two.txt").write_bytes(b"# a\n# b\n\n\n$ABC:1\n$DEF:2\nx\ny\n")
        cases = [("one.txt", b"1 command, 1 comment, 1 blank line, 1 skipped line\n"),
                 ("two.txt", b"2 commands, 2 comments, 2 blank lines, 2 skipped lines\n")]
        for name, summary in cases:
            with self.subTest(name=name):
                output, errors, status = self.run_helper("zelvo_check", [name])
                self.assertTrue(output.endswith(summary), output)
                self.assertEqual((errors, status), (b"", 0))


# A small sysfs: a USB-serial converter with a /dev/serial/by-id name, one
# whose serial number holds a quote, a dual one (two interfaces, a tty
# each), a CDC ACM device without a serial number, built-in UARTs (one
# behind the serial core's port devices, as newer kernels show them), a
# registered UART with nothing behind it, a Bluetooth serial port, which has
# no UART type, and a virtual terminal; and the system's group file.
USB = "sys/devices/pci0000:00/0000:00:14.0/usb1/"
FILES = {
    "etc/group": "root:x:0:\ndialout:x:20:\nuucp:x:10:",
    USB + "1-5/idVendor": "0403", USB + "1-5/idProduct": "6010", USB + "1-5/serial": "FT4Z2",
    USB + "1-5/1-5:1.0/bInterfaceNumber": "00", USB + "1-5/1-5:1.1/bInterfaceNumber": "01",
    USB + "1-2/1-2:1.0/bInterfaceNumber": "00",
    # A regular file: the tty's kind comes from sysfs, never from opening it.
    "dev/rfcomm0": "",
    USB + "1-2/idVendor": "0403", USB + "1-2/idProduct": "6001", USB + "1-2/manufacturer": "FTDI",
    USB + "1-2/product": "FT232R USB UART", USB + "1-2/serial": "A50285BI",
    USB + "1-3/idVendor": "2e8a", USB + "1-3/idProduct": "000a",
    USB + "1-3/manufacturer": "Zelvo\x1b[1m", USB + "1-3/product": "Regulator",
    USB + "1-3/1-3:1.0/interface": "CDC ACM",
    USB + "1-4/idVendor": "10c4", USB + "1-4/idProduct": "ea60", USB + "1-4/serial": 'x"y*',
    "sys/class/tty/ttyS0/type": "4", "sys/class/tty/ttyS1/type": "0",
    "sys/class/tty/ttyS10/type": "4", "sys/class/tty/tty0/dev": "4:0",
}
LINKS = {
    USB + "1-2/1-2:1.0/subsystem": "sys/bus/usb", USB + "1-2/1-2:1.0/driver": "sys/bus/usb/drivers/ftdi_sio",
    USB + "1-2/1-2:1.0/ttyUSB0/subsystem": "sys/bus/usb-serial",
    USB + "1-2/1-2:1.0/ttyUSB0/driver": "sys/bus/usb-serial/drivers/ftdi_sio",
    "sys/class/tty/ttyUSB0/device": USB + "1-2/1-2:1.0/ttyUSB0",
    "dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0": "dev/ttyUSB0",
    USB + "1-3/1-3:1.0/subsystem": "sys/bus/usb", USB + "1-3/1-3:1.0/driver": "sys/bus/usb/drivers/cdc_acm",
    "sys/class/tty/ttyACM0/device": USB + "1-3/1-3:1.0",
    USB + "1-4/1-4:1.0/subsystem": "sys/bus/usb", USB + "1-4/1-4:1.0/driver": "sys/bus/usb/drivers/cp210x",
    USB + "1-4/1-4:1.0/ttyUSB1/subsystem": "sys/bus/usb-serial",
    USB + "1-4/1-4:1.0/ttyUSB1/driver": "sys/bus/usb-serial/drivers/cp210x",
    "sys/class/tty/ttyUSB1/device": USB + "1-4/1-4:1.0/ttyUSB1",
    "sys/devices/pnp0/00:05/subsystem": "sys/bus/pnp",
    "sys/devices/pnp0/00:05/driver": "sys/bus/pnp/drivers/serial",
    "sys/devices/pnp0/00:05/00:05:0/subsystem": "sys/bus/serial-base",
    "sys/devices/pnp0/00:05/00:05:0/00:05:0.0/subsystem": "sys/bus/serial-base",
    "sys/devices/pnp0/00:05/00:05:0/00:05:0.0/driver": "sys/bus/serial-base/drivers/port",
    "sys/class/tty/ttyS0/device": "sys/devices/pnp0/00:05/00:05:0/00:05:0.0",
    "sys/devices/platform/serial8250/subsystem": "sys/bus/platform",
    "sys/devices/platform/serial8250/driver": "sys/bus/platform/drivers/serial8250",
    "sys/class/tty/ttyS1/device": "sys/devices/platform/serial8250",
    "sys/class/tty/ttyS10/device": "sys/devices/platform/serial8250",
    "sys/devices/virtual/bluetooth/hci0/subsystem": "sys/class/bluetooth",
    "sys/class/tty/rfcomm0/device": "sys/devices/virtual/bluetooth/hci0",
}
for interface, tty in (("1-5:1.0", "ttyUSB2"), ("1-5:1.1", "ttyUSB3")):
    LINKS.update({
        USB + "1-5/%s/subsystem" % interface: "sys/bus/usb",
        USB + "1-5/%s/driver" % interface: "sys/bus/usb/drivers/ftdi_sio",
        USB + "1-5/%s/%s/subsystem" % (interface, tty): "sys/bus/usb-serial",
        USB + "1-5/%s/%s/driver" % (interface, tty): "sys/bus/usb-serial/drivers/ftdi_sio",
        "sys/class/tty/%s/device" % tty: USB + "1-5/%s/%s" % (interface, tty),
    })
LISTING = (
    b"/dev/rfcomm0  serial port\n"
    b"/dev/ttyACM0  USB 2e8a:000a  Zelvo?[1m  Regulator  driver cdc_acm\n"
    b"/dev/ttyS0  built-in 16550A UART  driver serial\n"
    b"/dev/ttyS10  built-in 16550A UART  driver serial8250\n"
    b"/dev/ttyUSB0  USB 0403:6001  FTDI  FT232R USB UART  serial A50285BI  driver ftdi_sio"
    b"  /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\n"
    b"/dev/ttyUSB1  USB 10c4:ea60  serial x\"y*  driver cp210x\n"
    b"/dev/ttyUSB2  USB 0403:6010  serial FT4Z2  driver ftdi_sio\n"
    b"/dev/ttyUSB3  USB 0403:6010  serial FT4Z2  driver ftdi_sio\n")
VERBOSE_LISTING = (
    b"/dev/rfcomm0  serial port\n"
    b"    device: /sys/devices/virtual/bluetooth/hci0\n    subsystem: bluetooth\n"
    b"/dev/ttyACM0  USB 2e8a:000a  Zelvo?[1m  Regulator  driver cdc_acm\n"
    b"    device: /sys/devices/pci0000:00/0000:00:14.0/usb1/1-3/1-3:1.0\n"
    b"    subsystem: usb\n    location: 1-3:1.0\n    interface: CDC ACM\n"
    b"/dev/ttyS0  built-in 16550A UART  driver serial\n"
    b"    device: /sys/devices/pnp0/00:05\n    subsystem: pnp\n"
    b"/dev/ttyS10  built-in 16550A UART  driver serial8250\n"
    b"    device: /sys/devices/platform/serial8250\n    subsystem: platform\n"
    b"/dev/ttyUSB0  USB 0403:6001  FTDI  FT232R USB UART  serial A50285BI  driver ftdi_sio"
    b"  /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\n"
    b"    device: /sys/devices/pci0000:00/0000:00:14.0/usb1/1-2/1-2:1.0/ttyUSB0\n"
    b"    subsystem: usb-serial\n    location: 1-2:1.0\n"
    b"/dev/ttyUSB1  USB 10c4:ea60  serial x\"y*  driver cp210x\n"
    b"    device: /sys/devices/pci0000:00/0000:00:14.0/usb1/1-4/1-4:1.0/ttyUSB1\n"
    b"    subsystem: usb-serial\n    location: 1-4:1.0\n"
    b"/dev/ttyUSB2  USB 0403:6010  serial FT4Z2  driver ftdi_sio\n"
    b"    device: /sys/devices/pci0000:00/0000:00:14.0/usb1/1-5/1-5:1.0/ttyUSB2\n"
    b"    subsystem: usb-serial\n    location: 1-5:1.0\n"
    b"/dev/ttyUSB3  USB 0403:6010  serial FT4Z2  driver ftdi_sio\n"
    b"    device: /sys/devices/pci0000:00/0000:00:14.0/usb1/1-5/1-5:1.1/ttyUSB3\n"
    b"    subsystem: usb-serial\n    location: 1-5:1.1\n")
RULE_END = b'SYMLINK+="zelvo-usb", GROUP="dialout", MODE="0660", ENV{ID_MM_DEVICE_IGNORE}="1"\n'


def rule_end(group):
    return RULE_END.replace(b'"dialout"', b'"%s"' % group)


def make_tree(root):
    for path, text in FILES.items():
        (root / path).parent.mkdir(parents=True, exist_ok=True)
        (root / path).write_text(text + "\n")
    for path, target in LINKS.items():
        for folder in ((root / path).parent, root / target):
            folder.mkdir(parents=True, exist_ok=True)
        os.symlink(os.path.relpath(root / target, (root / path).parent), root / path)


class PortFinder(HelperProgramCase):
    def setUp(self):
        super().setUp()
        self.root = self.folder / "root"
        make_tree(self.root)

    def ports(self, arguments):
        return self.run_helper("zelvo_ports", ["--root", str(self.root)] + arguments)

    def test_lists_the_ports_behind_which_a_device_is(self):
        self.only_on(NATIVE, "the sysfs tree is Linux's")
        self.assertEqual(self.ports([]), (LISTING, b"", 0))
        output, _, status = self.ports(["-v"])
        self.assertEqual(output, VERBOSE_LISTING)
        (self.root / "sys/class/tty").rename(self.root / "sys/class/gone")
        self.assertEqual(self.ports([]), (b"", b"No serial ports found.\n", 1))

    def test_udev_rules(self):
        self.only_on(NATIVE, "udev is Linux's")
        ftdi = (b'SUBSYSTEM=="tty", ATTRS{idVendor}=="0403", ATTRS{idProduct}=="6001", '
                b'ATTRS{serial}=="A50285BI", ' + RULE_END)
        acm = b'SUBSYSTEM=="tty", ATTRS{idVendor}=="2e8a", ATTRS{idProduct}=="000a", ' + RULE_END
        quoted = (b'SUBSYSTEM=="tty", ATTRS{idVendor}=="10c4", ATTRS{idProduct}=="ea60", '
                  b'ATTRS{serial}=="x?y?", ' + RULE_END)
        # Two ttys of one device: the rule names the interface.
        dual = (b'SUBSYSTEM=="tty", ATTRS{idVendor}=="0403", ATTRS{idProduct}=="6010", '
                b'ATTRS{serial}=="FT4Z2", ENV{ID_USB_INTERFACE_NUM}=="%s", ' + RULE_END)
        for port, rule in (("/dev/ttyUSB0", ftdi), ("ttyUSB0", ftdi), (
                "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0", ftdi),
                ("/dev/ttyACM0", acm), ("ttyUSB1", quoted), ("ttyUSB2", dual % b"00"),
                ("ttyUSB3", dual % b"01")):
            with self.subTest(port=port):
                output, errors, status = self.ports(["--udev-rule", port, "zelvo-usb"])
                self.assertEqual((errors, status), (b"", 0))
                self.assertTrue(output.startswith(b"# /dev/"), output)
                self.assertTrue(output.endswith(b"\n" + rule), output)
        for arguments, status in ((["/dev/ttyS0", "zelvo-usb"], 1), (["/dev/ttyS1", "zelvo-usb"], 1),
                                  (["/dev/ttyUSB0", "a/b"], 2), (["/dev/ttyUSB0", "x" * 15], 2),
                                  (["/dev/ttyUSB0"], 2)):
            with self.subTest(arguments=arguments):
                output, errors, actual = self.ports(["--udev-rule"] + arguments)
                self.assertEqual((output, actual), (b"", status))
                if status == 1:
                    self.assertEqual(errors.count(b"\n"), 1, errors)
                self.assertTrue(errors.startswith(b"zelvo_ports: "), errors)

    def test_udev_rule_group(self):
        # dialout where the system has it, else uucp, else the device's own.
        self.only_on(NATIVE, "udev is Linux's")
        device_group = os.stat(self.root / "dev/ttyUSB0").st_gid
        for groups, group in ((b"uucp:x:10:\ndialout:x:20:\n", b"dialout"),
                              (b"root:x:0:\nuucp:x:10:\n", b"uucp"),
                              (b"devices:x:%d:\n" % device_group, b"devices"),
                              (b"", b"%d" % device_group)):
            with self.subTest(groups=groups):
                (self.root / "etc/group").write_bytes(groups)
                output, errors, status = self.ports(["--udev-rule", "ttyUSB0", "zelvo-usb"])
                self.assertEqual((errors, status), (b"", 0))
                self.assertTrue(output.endswith(rule_end(group)), output)

    def test_lists_the_wine_prefixs_com_ports(self):
        self.only_on(WINDOWS, "the prefix's COM ports are Wine's")
        registry = zelvo_wine.registry_values(self.settings,
                                              "HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM")
        names = re.findall(rb"REG_SZ\s+(COM\d+)", registry)
        output, errors, status = self.run_helper("zelvo_ports", ["-v"])
        listed = re.findall(rb"^(COM\d+)  ", output, re.MULTILINE)
        self.assertTrue(names, registry)
        self.assertEqual(listed, sorted(names, key=lambda name: int(name[3:])))
        self.assertEqual((errors, status), (b"", 0))
        self.assertIn(b"    device: \\Device\\Serial", output)


if __name__ == "__main__":
    unittest.main()
