"""Runs of the native utility racing for one port whose lock is stale, many
times over, and how often more than one took the port or the one that did
was left without its lock. Prints one line of figures for each number of
runs.

    python3 claim_races.py [--executable PATH] [--tries 200] [--runs 2 4]

Each try makes a pseudo-terminal that nobody answers, writes a stale lock
for it (a process that has ended) where this user may, and starts the runs
at once. A run refused ends at once (10); the run that took the port waits
for the regulator's answer, and is looked at then: whether it holds the
terminal, and whether the lock by the terminal's name (where one may be
written) and the utility's own lock (an flock in /tmp) name it. Run it
through tests/e2e/claim_environment.py for another system's lock
directories as an ordinary user. Linux, standard library only.
"""

import argparse
import os
import pathlib
import subprocess
import sys
import tempfile
import time

REPOSITORY = pathlib.Path(__file__).resolve().parents[2]
sys.path[:0] = [str(REPOSITORY / "tests" / "python")]

import zelvo_claims  # noqa: E402

# How long a refused run may take to end.
LOSER_END_SECONDS = 3.0


def holds_terminal(process_id, device):
    try:
        for descriptor in os.listdir("/proc/%d/fd" % process_id):
            if os.readlink("/proc/%d/fd/%s" % (process_id, descriptor)) == device:
                return True
    except OSError:
        pass
    return False


def ended_process():
    process = subprocess.Popen(["true"])
    process.wait()
    return process.pid


def one_try(executable, command_file, runs):
    """(how many took the port, whether the one that did has its locks)."""
    controller, terminal = os.openpty()
    device = os.ttyname(terminal)
    os.close(terminal)
    try:
        lock_file = zelvo_claims.lock_file_of(device)
        if lock_file is not None:
            with open(lock_file, "wb") as lock:
                lock.write(b"%10d\n" % ended_process())
        racers = [subprocess.Popen([executable, "-P" + device, "-F" + command_file],
                                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
                  for _ in range(runs)]
        deadline = time.monotonic() + LOSER_END_SECONDS
        while True:
            ended = sum(racer.poll() is not None for racer in racers)
            winners = [racer.pid for racer in racers
                       if racer.poll() is None and holds_terminal(racer.pid, device)]
            if (ended >= runs - 1 and winners) or time.monotonic() > deadline:
                break
            time.sleep(0.005)
        time.sleep(0.05)  # one more that opens late
        winners = [racer.pid for racer in racers
                   if racer.poll() is None and holds_terminal(racer.pid, device)]
        locked = len(winners) == 1
        if locked and lock_file is not None:
            locked = zelvo_claims.lock_file_holder(lock_file) == winners[0]
        own_holder = zelvo_claims.own_lock_holder(device)
        if locked and own_holder:
            locked = own_holder == winners[0]
        for racer in racers:
            racer.kill()
            racer.wait()
        if lock_file is not None and os.path.lexists(lock_file):
            os.unlink(lock_file)
        return len(winners), locked
    finally:
        os.close(controller)


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--executable", default=str(REPOSITORY / "build" / "native"
                                                    / "Zelvo_transfer"))
    parser.add_argument("--tries", type=int, default=200)
    parser.add_argument("--runs", type=int, nargs="+", default=[2, 4])
    options = parser.parse_args()
    folder = tempfile.mkdtemp()
    command_file = os.path.join(folder, "settings.txt")
    with open(command_file, "wb") as settings:
        settings.write(b"$ABC:1\r\n")
    environment = os.environ.get("ZELVO_CLAIM_ENVIRONMENT", "as found")
    print("environment %s, uid %d, lock directory written: %s"
          % (environment, os.getuid(), zelvo_claims.writable_lock_directory()))
    for runs in options.runs:
        started = time.monotonic()
        more_than_one = none = without_lock = 0
        for _ in range(options.tries):
            winners, locked = one_try(options.executable, command_file, runs)
            more_than_one += winners > 1
            none += winners == 0
            without_lock += winners == 1 and not locked
        print("%d runs, %d tries: more than one took the port %d, none did %d, the one that did "
              "lacked its lock %d (%.1f s)" % (runs, options.tries, more_than_one, none,
                                               without_lock, time.monotonic() - started))
    return 0


if __name__ == "__main__":
    sys.exit(main())
