"""The native utility's claim on the port, end to end: what a run leaves to
other runs and other programs, and what it takes from them. Every case
holds as root with a writable lock directory and, through
claim_environment.py, as an ordinary user where /run/lock is root's 0755,
where neither lock directory exists and where both are 1777; the locks of
"another program" are then written as root, through its helper."""

import fcntl
import os
import subprocess
import threading
import time
import unittest

import end_to_end as e2e
import zelvo_claims
import zelvo_utility
from end_to_end import USB, announced, failed, opening
from expected_messages import (CHECK_PASSED, CLAIMED_ONLY_WHILE_OPEN, CLOSING, GREETING, PORT_IN_USE, PORT_NOT_OPENED,
                               link_line, port_claimed, sending_file, verbose_opening)
from zelvo_protocol import FACTORY_RESTORE, LISTENING_CHECK, RESET
from zelvo_settings import WINDOWS

LINES = [b"$ABC:1", b"$DEF:2"]
FILE_CONTENT = b"".join(line + b"\r\n" for line in LINES)
# How long a run may take to open a port whose lock place holds no lock;
# one held by a FIFO would never get there.
RUN_LIMIT_SECONDS = 20.0
# How old a stale lock of no known form is made: well past the few
# seconds in which a lock may be still being written.
OLD_LOCK_SECONDS = 60
# The runs that race for one stale lock, each this many times (the
# benchmark-like loops of 200 set ZELVO_CLAIM_RACE_TRIES).
RACE_TRIES = int(os.environ.get("ZELVO_CLAIM_RACE_TRIES", "1"))


def lock_directories():
    """The lock directories that are there, each once."""
    found = []
    for directory in zelvo_claims.LOCK_DIRECTORIES:
        if os.path.isdir(directory) and os.path.realpath(directory) not in (
                os.path.realpath(other) for other in found):
            found.append(directory)
    return found


def ended_process():
    """The id of a process that has ended."""
    process = subprocess.Popen(["true"])
    process.wait()
    return process.pid


def lock_text(process_id):
    return b"%10d\n" % process_id



def remove_if_placed(path, identity):
    """Removes what a test put where a lock goes, unless the name has since
    gone to another test's terminal and holds another file."""
    try:
        found = os.lstat(path)
    except FileNotFoundError:
        return
    if (found.st_dev, found.st_ino) == identity:
        zelvo_claims.as_root(["rm", "-rf", path])

class ClaimCase(e2e.EndToEndCase):
    maxDiff = None

    def setUp(self):
        super().setUp()
        if self.target == WINDOWS:
            self.skipTest("the POSIX claim")

    def as_root(self, arguments):
        status = zelvo_claims.as_root(arguments)
        if status is None:
            self.skipTest("needs root, or a claim environment's helper")
        self.assertEqual(status, 0, arguments)

    def place_as_another_user(self, path, kind, text=b"", age_seconds=0):
        """Puts a lock (or a FIFO, a directory, a link) where a lock goes,
        as another program would: as root, so that an ordinary user's run
        may not remove it from a sticky directory."""
        staged = self.folder / "staged"
        staged.write_bytes(text)
        self.as_root(["rm", "-rf", path])  # left by a test that was killed
        commands = {"lock": ["cp", str(staged), path], "fifo": ["mkfifo", path],
                    "directory": ["mkdir", path],
                    "link": ["ln", "-s", str(staged), path]}
        self.as_root(commands[kind])
        if age_seconds:
            self.as_root(["touch", "-h", "-d", "@%d" % (time.time() - age_seconds), path])
        placed = os.lstat(path)
        self.addCleanup(remove_if_placed, path, (placed.st_dev, placed.st_ino))

    def sleeping_process(self):
        process = subprocess.Popen(["sleep", "120"])
        self.addCleanup(process.wait)
        self.addCleanup(process.kill)
        return process.pid

    def start_restore_run(self, regulator, name):
        """A first run with -R, in a thread; returns once it let go of the
        port for the pause."""
        first = {}
        thread = threading.Thread(target=lambda: first.update(zip(
            ("output", "status", "elapsed"),
            zelvo_utility.run(self.settings, ["-P" + regulator.port_name, "-F" + name, "-R"],
                              cwd=self.folder))))
        thread.start()
        self.addCleanup(thread.join)
        e2e.await_condition(lambda: regulator.simulator.records("close"), 30.0,
                            "the first run to let go of the port")
        return thread, first

    def refusal_by_run(self, device, port_name):
        """What a verbose run refused by another run's claim says: the lock
        file by which the port is known, else the utility's own lock."""
        holder = zelvo_claims.own_lock_holder(device)
        self.assertNotEqual(holder, 0, "the first run holds its own lock")
        lock_file = zelvo_claims.lock_file_of(device)
        if lock_file is None:
            claim = zelvo_claims.own_lock_file_of(device)
        elif os.path.realpath(port_name) == os.path.realpath(device):
            claim = lock_file
        else:  # another name: the lock by the device's numbers
            claim = zelvo_claims.device_lock_file_of(device)
        self.assertEqual(zelvo_claims.flock_holder(zelvo_claims.own_lock_file_of(device)), holder)
        return port_claimed(claim.encode(), holder)


class SecondRunDuringThePause(ClaimCase):
    def test_is_refused_through_the_name_a_link_and_a_bind_mount(self):
        name = self.write_file("settings.txt", FILE_CONTENT)
        regulator = self.start_regulator(USB)
        device = regulator.simulator.terminal
        link = str(self.folder / "l")
        os.symlink(device, link)
        bound = str(self.folder / "b")
        (self.folder / "b").write_bytes(b"")
        thread, first = self.start_restore_run(regulator, name)
        second_names = [regulator.port_name, link]
        if zelvo_claims.as_root(["mount", "--bind", device, bound]) == 0:
            self.addCleanup(zelvo_claims.as_root, ["umount", bound])
            second_names.append(bound)
        for second_name in second_names:
            with self.subTest(second_name=second_name):
                refusal = self.refusal_by_run(device, second_name)
                output, status = self.run_bare(["-P" + second_name, "-F" + name, "-v"])
                self.assert_output(output, GREETING + sending_file(name.encode())
                                   + link_line(USB.shown_name, second_name.encode())
                                   + PORT_NOT_OPENED + failed(True, 10, refusal))
                self.assertEqual(status, 10)
        self.assertEqual(len(second_names), 3, "the bind mount was tried")
        thread.join()
        regulator.finish(reset_expected=first["status"] == 0)
        self.assertEqual(first["status"], 0)
        self.assertEqual(first["output"], self.console(
            opening(False, USB, regulator.port_name.encode()) + announced(False, LINES)
            + CLOSING))
        self.assert_reached(regulator, ["open", LISTENING_CHECK, FACTORY_RESTORE, "close", "open",
                                        LISTENING_CHECK] + LINES + [RESET, "close"])


class AnotherProgramsLiveLock(ClaimCase):
    def test_is_honoured_in_either_lock_directory_and_on_the_device(self):
        name = self.write_file("settings.txt", FILE_CONTENT)
        holder = self.sleeping_process()
        regulator = self.start_regulator(USB)
        device = regulator.simulator.terminal
        port = regulator.port_name.encode()
        places = [os.path.join(directory, lock_name)
                  for directory in lock_directories()
                  for lock_name in (zelvo_claims.name_lock(device),
                                    zelvo_claims.device_lock(device))]
        for place in places:
            with self.subTest(place=place):
                self.place_as_another_user(place, "lock", lock_text(holder))
                output, status = self.run_bare(["-P" + regulator.port_name, "-F" + name, "-v"])
                self.assert_output(output, GREETING + sending_file(name.encode())
                                   + link_line(USB.shown_name, port) + PORT_NOT_OPENED
                                   + failed(True, 10, port_claimed(place.encode(), holder)))
                self.assertEqual(status, 10)
                self.as_root(["rm", "-f", place])
        # A terminal program that locks the device itself (flock).
        with open(device, "rb", buffering=0) as held:
            fcntl.flock(held, fcntl.LOCK_EX | fcntl.LOCK_NB)
            output, status = self.run_bare(["-P" + regulator.port_name, "-F" + name, "-v"])
        self.assert_output(output, GREETING + sending_file(name.encode())
                           + link_line(USB.shown_name, port) + PORT_NOT_OPENED
                           + failed(True, 10, PORT_IN_USE))
        self.assertEqual(status, 10)
        regulator.finish(reset_expected=False)
        self.assertEqual(regulator.records("command"), [])


class NoLockWhereTheLockGoes(ClaimCase):
    def test_a_fifo_a_directory_or_a_link_never_holds_a_run(self):
        name = self.write_file("settings.txt", FILE_CONTENT)
        for kind in ("fifo", "directory", "link"):
            regulator = self.start_regulator(USB)
            device = regulator.simulator.terminal
            port = regulator.port_name.encode()
            places = [zelvo_claims.own_lock_file_of(device)] + [
                os.path.join(directory, lock_name)
                for directory in lock_directories()
                for lock_name in (zelvo_claims.name_lock(device),
                                  zelvo_claims.device_lock(device))]
            with self.subTest(kind=kind):
                holder = self.sleeping_process()
                for place in places:
                    # A link leads to a live lock: it must not be followed.
                    self.place_as_another_user(place, kind, lock_text(holder))
                # Nothing could be claimed but the open port, and a verbose
                # run says so.
                expected = verbose_opening(USB.shown_name, port, name.encode(),
                                           CLAIMED_ONLY_WHILE_OPEN)
                output, status, _ = zelvo_utility.run(
                    self.settings, ["-P" + regulator.port_name, "-F" + name, "-v"],
                    timeout=RUN_LIMIT_SECONDS, cwd=self.folder)
                # Looked at and removed while the simulator still holds the
                # terminal: once it lets go, the name may be another test's.
                left_alone = [os.path.lexists(place) for place in places]
                for place in places:
                    self.as_root(["rm", "-rf", place])
                regulator.finish(reset_expected=status == 0)
                self.assert_output(output, expected + CHECK_PASSED + announced(True, LINES) + CLOSING)
                self.assertEqual(status, 0)
                self.assertEqual(left_alone, [True] * len(places), places)


class StaleLockTakenOver(ClaimCase):
    def test_a_stale_empty_unknown_or_reused_process_lock_holds_no_run(self):
        name = self.write_file("settings.txt", FILE_CONTENT)
        writable = zelvo_claims.writable_lock_directory()
        for kind, age in (("ended", 0), ("empty", OLD_LOCK_SECONDS),
                          ("unknown", OLD_LOCK_SECONDS), ("reused", OLD_LOCK_SECONDS)):
            with self.subTest(kind=kind):
                regulator = self.start_regulator(USB)
                device = regulator.simulator.terminal
                port = regulator.port_name.encode()
                text = {"ended": lock_text(ended_process()), "empty": b"",
                        "unknown": b"locked\n",
                        "reused": lock_text(self.sleeping_process())}[kind]
                places = [os.path.join(directory, lock_name)
                          for directory in lock_directories()
                          for lock_name in (zelvo_claims.name_lock(device),
                                            zelvo_claims.device_lock(device))]
                for place in places:
                    self.place_as_another_user(place, "lock", text, age)
                if writable is not None:
                    # The run's own directory: its lock is left by a run of
                    # this user, which may take it over.
                    for lock_name in (zelvo_claims.name_lock(device),
                                      zelvo_claims.device_lock(device)):
                        own = os.path.join(writable, lock_name)
                        zelvo_claims.as_root(["rm", "-f", own])
                        with open(own, "wb") as lock:
                            lock.write(text)
                        if age:
                            os.utime(own, (time.time() - age,) * 2)
                expected = opening(True, USB, port, name.encode())
                output, status = self.run_bare([regulator.link.switch + regulator.port_name,
                                                "-F" + name, "-v"])
                # Looked at while the simulator still holds the terminal: once
                # it lets go, the name may be another test's.
                lock_left = (writable is not None
                             and os.path.lexists(zelvo_claims.lock_file_of(device)))
                for place in places:
                    self.as_root(["rm", "-f", place])
                regulator.finish(reset_expected=status == 0)
                self.assert_output(output, expected + CHECK_PASSED + announced(True, LINES) + CLOSING)
                self.assertEqual(status, 0)
                # Taken over, then removed by the run's last close.
                self.assertFalse(lock_left)


class RunsRacingForAStaleLock(ClaimCase):
    def test_two_and_four_runs_never_both_win(self):
        name = self.write_file("settings.txt", FILE_CONTENT)
        figures = []
        for runs in (2, 4):
            both_won = 0
            lock_missing = 0
            for attempt in range(RACE_TRIES):
                regulator = self.start_regulator(USB)
                device = regulator.simulator.terminal
                lock_file = zelvo_claims.lock_file_of(device)
                if lock_file is not None:
                    with open(lock_file, "wb") as lock:
                        lock.write(lock_text(ended_process()))
                command = zelvo_utility.command_for(self.settings, [
                    "-P" + regulator.port_name, "-F" + name, "-R"])
                racers = [subprocess.Popen(command, cwd=self.folder, stdin=subprocess.DEVNULL,
                                           stdout=subprocess.DEVNULL) for _ in range(runs)]
                # The losers end at once; the winner keeps the port through
                # the pause.
                e2e.await_condition(
                    lambda: sum(racer.poll() is not None for racer in racers) >= runs - 1,
                    30.0, "the runs that lost to end")
                winners = [racer for racer in racers if racer.poll() is None]
                both_won += len(winners) > 1
                holder = zelvo_claims.own_lock_holder(device)
                there = holder in [racer.pid for racer in winners]
                if lock_file is not None:
                    there = there and zelvo_claims.lock_file_holder(lock_file) == holder
                lock_missing += not there
                for racer in racers:
                    racer.wait(60)
                regulator.finish(reset_expected=True)
                self.assertEqual(sorted(racer.returncode for racer in racers),
                                 [0] + [10] * (runs - 1), "%d runs, try %d" % (runs, attempt))
            figures.append("%d runs: %d of %d tries won twice, %d without the winner's lock"
                           % (runs, both_won, RACE_TRIES, lock_missing))
            self.assertEqual(both_won, 0)
            self.assertEqual(lock_missing, 0)
        print("\n".join(figures))


if __name__ == "__main__":
    unittest.main()
