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

This file is the command line and the list of scenarios. lab_guest.py
drives the virtual machine, lab_trace.py reads the system-call trace of a
run, lab_harness.py holds a scenario's result and the lab that it works
with, and lab_scenarios.py (ftdi_sio, 8250) and lab_acm_scenarios.py
(cdc_acm) hold the scenarios themselves.
"""

import json
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import time

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]
sys.path[:0] = [str(REPOSITORY / "tests" / "python"),
                str(REPOSITORY / "tools" / "regulator_simulator")]

from lab_acm_scenarios import (scenario_acm_can_link, scenario_acm_deaf_device,  # noqa: E402
                               scenario_acm_interrupt, scenario_acm_output_cost,
                               scenario_acm_port_finder,
                               scenario_acm_restore, scenario_acm_stops_answering,
                               scenario_acm_unplug_during_wait, scenario_acm_whole_file,
                               scenario_deaf_on_ftdi_and_uart)
from lab_guest import Guest  # noqa: E402
from lab_harness import Lab, Result  # noqa: E402
from lab_scenarios import (scenario_can_link, scenario_can_on_uart,  # noqa: E402
                           scenario_handshake_state, scenario_interrupt, scenario_low_latency,
                           scenario_peer_stops_reading, scenario_port_finder_with_device,
                           scenario_unplug_at_restore, scenario_unplug_during_wait,
                           scenario_usb_whole_file)

SKIPPED = 77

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
    ("acm_output_cost", "ttyACM0, a long file, output on the console: the utility's time"
     " beside the bare sender's", scenario_acm_output_cost),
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
