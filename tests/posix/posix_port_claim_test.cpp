// The POSIX layer's claim on the port, the lock file, against real
// pseudo-terminals and another process that tries the port.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "pseudo_terminal.h"

#if defined(__linux__)
#include <linux/serial.h>
#endif

namespace {

// Another process that tries to open a port when told, through a pipe:
// forked before this one claims anything, so that it holds no claim of
// its own.
struct OtherProcess {
    pid_t process = -1;
    int request = -1;  // a path to open, a line each
    int answer = -1;   // "opened", or "in use by PID CLAIM", or "failed N"
};

OtherProcess start_other_process() {
    int requests[2];
    int answers[2];
    EXPECT_EQ(pipe(requests), 0);
    EXPECT_EQ(pipe(answers), 0);
    OtherProcess other;
    other.process = fork();
    if (other.process == 0) {
        close(requests[1]);
        close(answers[0]);
        char path[256];
        for (;;) {
            const ssize_t length = read(requests[0], path, sizeof path - 1);
            if (length <= 0) _exit(0);
            path[length] = '\0';
            char reply[512];
            const PortHandle port = platform_open_port(path);
            if (port != no_port) {
                std::snprintf(reply, sizeof reply, "opened");
                platform_release_port(port, PortRelease::last);
            } else if (platform_port_claim()[0] != '\0') {
                std::snprintf(reply, sizeof reply, "in use by %ld %s", platform_port_claim_holder(),
                              platform_port_claim());
            } else {
                std::snprintf(reply, sizeof reply, "failed %d",
                              static_cast<int>(platform_port_failure()));
            }
            if (write(answers[1], reply, std::strlen(reply)) < 0) _exit(1);
        }
    }
    close(requests[0]);
    close(answers[1]);
    other.request = requests[1];
    other.answer = answers[0];
    return other;
}

std::string try_open_elsewhere(const OtherProcess& other, const std::string& path) {
    EXPECT_EQ(write(other.request, path.data(), path.size()), static_cast<ssize_t>(path.size()));
    char reply[512];
    const ssize_t length = read(other.answer, reply, sizeof reply);
    return length > 0 ? std::string(reply, static_cast<std::size_t>(length)) : "";
}

void stop_other_process(const OtherProcess& other) {
    close(other.request);
    close(other.answer);
    waitpid(other.process, nullptr, 0);
}

std::string file_text(const std::string& path) {
    const int descriptor = open(path.c_str(), O_RDONLY);
    if (descriptor < 0) return "(none)";
    char text[64];
    const ssize_t length = read(descriptor, text, sizeof text);
    close(descriptor);
    return length >= 0 ? std::string(text, static_cast<std::size_t>(length)) : "(unreadable)";
}

void write_file(const std::string& path, const std::string& text) {
    const int descriptor = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(descriptor, 0);
    ASSERT_EQ(write(descriptor, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    close(descriptor);
}

std::string ten_character_process_id(pid_t process) {
    char text[16];
    std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(process));
    return text;
}

// Where no lock directory is writable (an ordinary user on many systems)
// the utility's own lock is the claim, and the refusal names it.
TEST(PosixPortClaim, TheClaimKeepsThePortThroughTheLetGoAndGoesWithTheLastClose) {
    PseudoTerminal terminal = open_pseudo_terminal();
    const std::string lock_file = lock_file_of(terminal.device_path);
    const std::string device_lock_file = device_lock_file_of(terminal.device_path);
    const std::string own_lock_file = own_lock_file_of(terminal.device_path);
    const OtherProcess other = start_other_process();
    const std::string refused = "in use by " + std::to_string(static_cast<long>(getpid())) + " " +
                                (lock_file.empty() ? own_lock_file : lock_file);
    const std::string own_process_id = ten_character_process_id(getpid());

    PortHandle port = no_port;
    open_and_set_up(terminal.device_path, &port);
    const PortClaimTaken taken = platform_port_claim_taken();
    EXPECT_EQ(taken.kind, lock_file.empty() ? PortClaimKind::own_lock_only : PortClaimKind::usual);
    EXPECT_EQ(taken.own_lock_file, own_lock_file);
    for (int release = 0; release < 2; ++release) {
        SCOPED_TRACE(release == 0 ? "open" : "let go");
        if (!lock_file.empty()) {
            EXPECT_EQ(file_text(lock_file), own_process_id);
            EXPECT_EQ(file_text(device_lock_file), own_process_id);
        }
        EXPECT_TRUE(flocked_elsewhere(own_lock_file));
        EXPECT_EQ(try_open_elsewhere(other, terminal.device_path), refused);
        if (release == 0) platform_release_port(port, PortRelease::before_reopen);
    }
    open_and_set_up(terminal.device_path, &port);
    platform_release_port(port, PortRelease::last);
    for (const std::string& file : {lock_file, device_lock_file, own_lock_file}) {
        if (!file.empty()) {
            EXPECT_EQ(file_text(file), "(none)") << file;
        }
    }
    EXPECT_EQ(try_open_elsewhere(other, terminal.device_path), "opened");
    // The other process's claim went with its close.
    for (const std::string& file : {lock_file, device_lock_file, own_lock_file}) {
        if (!file.empty()) {
            EXPECT_EQ(file_text(file), "(none)") << file;
        }
    }
    stop_other_process(other);
    close(terminal.master);
}

// Sets a file's time stamps this many seconds back.
void age_file(const std::string& path, int seconds) {
    timespec times[2] = {};
    clock_gettime(CLOCK_REALTIME, &times[0]);
    times[0].tv_sec -= seconds;
    times[1] = times[0];
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A child that lives until the test ends: a process started just now.
pid_t start_sleeping_child() {
    const pid_t child = fork();
    if (child == 0) {
        pause();
        _exit(0);
    }
    return child;
}

TEST(PosixPortClaim, StaleLocksAreTakenOverAndOthersRefuse) {
    PseudoTerminal terminal = open_pseudo_terminal();
    const std::string by_name = lock_file_of(terminal.device_path);
    if (by_name.empty()) GTEST_SKIP() << "no writable lock directory here";
    const pid_t ended = fork();
    if (ended == 0) _exit(0);
    waitpid(ended, nullptr, 0);
    const pid_t parent = getppid();  // alive, and not this process
    const pid_t started_now = start_sleeping_child();
    struct Case {
        const char* name;
        std::string text;
        int age_s;  // how long ago it was written
        bool taken_over;
        long holder;  // named in the refusal
    };
    const Case cases[] = {
        {"a process that ended", ten_character_process_id(ended), 0, true, 0},
        {"a process that ended, without padding", std::to_string(ended) + "\n", 0, true, 0},
        {"a process started after the lock was written", ten_character_process_id(started_now), 60,
         true, 0},
        {"an old empty file", "", 60, true, 0},
        {"an old lock of no known form", "locked\n", 60, true, 0},
        {"a live process", ten_character_process_id(parent), 0, false, parent},
        {"a live process older than its old lock", ten_character_process_id(1), 60, false, 1},
        {"an empty file, being written", "", 0, false, 0},
        {"no process id, just written", "locked\n", 0, false, 0},
    };
    for (const std::string& lock_file : {by_name, device_lock_file_of(terminal.device_path)}) {
        for (const Case& lock : cases) {
            SCOPED_TRACE(lock_file + ": " + lock.name);
            write_file(lock_file, lock.text);
            if (lock.age_s != 0) age_file(lock_file, lock.age_s);
            const PortHandle port = platform_open_port(terminal.device_path.c_str());
            EXPECT_EQ(port != no_port, lock.taken_over);
            if (port != no_port) {
                EXPECT_EQ(file_text(lock_file), ten_character_process_id(getpid()));
                platform_release_port(port, PortRelease::last);
                EXPECT_EQ(file_text(lock_file), "(none)");
            } else {
                EXPECT_EQ(platform_port_failure(), PortFailure::in_use);
                EXPECT_STREQ(platform_port_claim(), lock_file.c_str());
                EXPECT_EQ(platform_port_claim_holder(), lock.holder);
                EXPECT_EQ(file_text(lock_file), lock.text);  // another's lock stays
            }
            unlink(lock_file.c_str());
        }
    }
    kill(started_now, SIGKILL);
    waitpid(started_now, nullptr, 0);
    close(terminal.master);
}

// A FIFO would hold an open for ever, a link may lead to anybody's file:
// neither, nor a directory, is a lock, and each is left where it is.
TEST(PosixPortClaim, NoRegularFileWhereALockGoesNeverHoldsTheRun) {
    PseudoTerminal terminal = open_pseudo_terminal();
    const std::string live_lock = "/tmp/zelvo-claim-test-live-lock-" + std::to_string(getpid());
    write_file(live_lock, ten_character_process_id(getppid()));
    std::vector<std::string> places = {own_lock_file_of(terminal.device_path)};
    if (!lock_file_of(terminal.device_path).empty()) {
        places.push_back(lock_file_of(terminal.device_path));
        places.push_back(device_lock_file_of(terminal.device_path));
    }
    const char* kinds[] = {"fifo", "directory", "link to a live lock"};
    for (const std::string& place : places) {
        for (const char* kind : kinds) {
            SCOPED_TRACE(place + ": " + kind);
            struct stat before = {};
            if (std::strcmp(kind, "fifo") == 0) {
                ASSERT_EQ(mkfifo(place.c_str(), 0644), 0);
            }
            if (std::strcmp(kind, "directory") == 0) {
                ASSERT_EQ(mkdir(place.c_str(), 0755), 0);
            }
            if (std::strcmp(kind, "link to a live lock") == 0) {
                ASSERT_EQ(symlink(live_lock.c_str(), place.c_str()), 0);
            }
            ASSERT_EQ(lstat(place.c_str(), &before), 0);
            const auto started = std::chrono::steady_clock::now();
            const PortHandle port = platform_open_port(terminal.device_path.c_str());
            EXPECT_NE(port, no_port);
            EXPECT_LT(elapsed_ms(started), 1000.0);
            if (port != no_port) platform_release_port(port, PortRelease::last);
            struct stat after = {};
            EXPECT_EQ(lstat(place.c_str(), &after), 0);
            EXPECT_EQ(after.st_ino, before.st_ino);
            if (std::strcmp(kind, "directory") == 0) {
                rmdir(place.c_str());
            } else {
                unlink(place.c_str());
            }
        }
    }
    unlink(live_lock.c_str());
    close(terminal.master);
}

// Holds a port open, claimed, until stopped: another run.
struct HoldingProcess {
    pid_t process = -1;
    int stop = -1;
};

HoldingProcess start_holding_process(const std::string& device_path) {
    int opened[2];
    int stop[2];
    EXPECT_EQ(pipe(opened), 0);
    EXPECT_EQ(pipe(stop), 0);
    HoldingProcess holding;
    holding.process = fork();
    if (holding.process == 0) {
        close(opened[0]);
        close(stop[1]);
        const PortHandle port = platform_open_port(device_path.c_str());
        const char told = port != no_port ? 'y' : 'n';
        if (write(opened[1], &told, 1) != 1) _exit(1);
        char ignored = 0;
        while (read(stop[0], &ignored, 1) > 0) {
        }
        if (port != no_port) platform_release_port(port, PortRelease::last);
        _exit(0);
    }
    close(opened[1]);
    close(stop[0]);
    char told = 0;
    EXPECT_EQ(read(opened[0], &told, 1), 1);
    EXPECT_EQ(told, 'y');
    close(opened[0]);
    holding.stop = stop[1];
    return holding;
}

void stop_holding_process(const HoldingProcess& holding) {
    close(holding.stop);
    waitpid(holding.process, nullptr, 0);
}

// Another name of the device (a bind mount, a second node) shares its lock
// by the device's numbers.
TEST(PosixPortClaim, ALockByTheDevicesNumbersRefusesEveryName) {
    PseudoTerminal terminal = open_pseudo_terminal();
    const std::string device_lock_file = device_lock_file_of(terminal.device_path);
    if (device_lock_file.empty()) GTEST_SKIP() << "no writable lock directory here";
    write_file(device_lock_file, ten_character_process_id(getppid()));
    EXPECT_EQ(platform_open_port(terminal.device_path.c_str()), no_port);
    EXPECT_EQ(platform_port_failure(), PortFailure::in_use);
    EXPECT_EQ(platform_port_claim(), device_lock_file);
    EXPECT_EQ(platform_port_claim_holder(), static_cast<long>(getppid()));
    EXPECT_EQ(file_text(lock_file_of(terminal.device_path)), "(none)");  // none left behind
    unlink(device_lock_file.c_str());
    close(terminal.master);
}

// A link to the port that is pointed elsewhere while the run has let go:
// the reopen takes the device that it leads to only when nobody else
// claims it, and then in place of the first.
TEST(PosixPortClaim, TheReopenTakesTheClaimedDeviceOrOneThatNobodyClaims) {
    PseudoTerminal first = open_pseudo_terminal();
    PseudoTerminal claimed = open_pseudo_terminal();
    PseudoTerminal unclaimed = open_pseudo_terminal();
    const std::string link = "/tmp/zelvo-claim-test-port-" + std::to_string(getpid());
    ASSERT_EQ(symlink(first.device_path.c_str(), link.c_str()), 0);
    const HoldingProcess other = start_holding_process(claimed.device_path);
    // Each found at a rate of its own, to be given back at the last close.
    const int unclaimed_side = open(unclaimed.device_path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(unclaimed_side, 0);
    termios found = {};
    ASSERT_EQ(tcgetattr(unclaimed_side, &found), 0);
    cfsetspeed(&found, B38400);
    ASSERT_EQ(tcsetattr(unclaimed_side, TCSANOW, &found), 0);
    const int first_side = open(first.device_path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(first_side, 0);
    termios first_found = found;
    cfsetspeed(&first_found, B9600);
    ASSERT_EQ(tcsetattr(first_side, TCSANOW, &first_found), 0);
    close(first_side);
    PortHandle port = no_port;
    open_and_set_up(link, &port);
    platform_release_port(port, PortRelease::before_reopen);

    unlink(link.c_str());
    ASSERT_EQ(symlink(claimed.device_path.c_str(), link.c_str()), 0);
    EXPECT_EQ(platform_open_port(link.c_str()), no_port);
    EXPECT_EQ(platform_port_failure(), PortFailure::in_use);
    EXPECT_EQ(platform_port_claim_holder(), static_cast<long>(other.process));
    EXPECT_TRUE(flocked_elsewhere(own_lock_file_of(first.device_path)));  // still this run's

    unlink(link.c_str());
    ASSERT_EQ(symlink(unclaimed.device_path.c_str(), link.c_str()), 0);
    open_and_set_up(link, &port);
    EXPECT_FALSE(flocked_elsewhere(own_lock_file_of(first.device_path)));
    EXPECT_TRUE(flocked_elsewhere(own_lock_file_of(unclaimed.device_path)));
    if (!lock_file_of(first.device_path).empty()) {
        EXPECT_EQ(file_text(lock_file_of(first.device_path)), "(none)");
        EXPECT_EQ(file_text(lock_file_of(unclaimed.device_path)),
                  ten_character_process_id(getpid()));
    }
    platform_release_port(port, PortRelease::last);
    EXPECT_FALSE(flocked_elsewhere(own_lock_file_of(unclaimed.device_path)));
    termios given_back = {};
    ASSERT_EQ(tcgetattr(unclaimed_side, &given_back), 0);
    EXPECT_EQ(cfgetospeed(&given_back), B38400) << "given back as it was found there";
    EXPECT_EQ(given_back.c_lflag, found.c_lflag);
    close(unclaimed_side);
    stop_holding_process(other);
    unlink(link.c_str());
    for (const PseudoTerminal* terminal : {&first, &claimed, &unclaimed}) close(terminal->master);
}

// Runs that start together on a stale lock: exactly one takes the port,
// and its lock is there. Each try forks the runs afresh.
TEST(PosixPortClaim, RunsRacingForAStaleLockNeverBothWin) {
    PseudoTerminal terminal = open_pseudo_terminal();
    const std::string lock_file = lock_file_of(terminal.device_path);
    const std::string own_lock_file = own_lock_file_of(terminal.device_path);
    const pid_t ended = fork();
    if (ended == 0) _exit(0);
    waitpid(ended, nullptr, 0);
    constexpr int tries = 200;
    constexpr int most_runs = 4;
    for (const int runs : {2, most_runs}) {
        int double_wins = 0;
        int lost_locks = 0;
        for (int attempt = 0; attempt < tries; ++attempt) {
            if (!lock_file.empty()) write_file(lock_file, ten_character_process_id(ended));
            int go[2];
            int results[2];
            int stop[2];
            ASSERT_EQ(pipe(go), 0);
            ASSERT_EQ(pipe(results), 0);
            ASSERT_EQ(pipe(stop), 0);
            pid_t racers[most_runs] = {};
            for (int run = 0; run < runs; ++run) {
                racers[run] = fork();
                if (racers[run] == 0) {
                    close(go[1]);
                    close(results[0]);
                    close(stop[1]);
                    char ignored = 0;
                    while (read(go[0], &ignored, 1) > 0) {
                    }
                    const PortHandle port = platform_open_port(terminal.device_path.c_str());
                    const char told = port != no_port ? 'w' : 'r';
                    if (write(results[1], &told, 1) != 1) _exit(1);
                    while (read(stop[0], &ignored, 1) > 0) {
                    }
                    if (port != no_port) platform_release_port(port, PortRelease::last);
                    _exit(0);
                }
            }
            close(go[0]);
            close(results[1]);
            close(stop[0]);
            close(go[1]);  // all at once
            int winners = 0;
            for (int run = 0; run < runs; ++run) {
                char told = 0;
                ASSERT_EQ(read(results[0], &told, 1), 1);
                winners += told == 'w' ? 1 : 0;
            }
            double_wins += winners > 1 ? 1 : 0;
            bool lock_there = flocked_elsewhere(own_lock_file);
            if (!lock_file.empty()) {
                long holder = 0;
                lock_there = lock_there &&
                             std::sscanf(file_text(lock_file).c_str(), "%ld", &holder) == 1 &&
                             std::find(racers, racers + runs, holder) != racers + runs;
            }
            lost_locks += winners == 1 && !lock_there ? 1 : 0;
            EXPECT_EQ(winners, 1) << runs << " runs, try " << attempt;
            close(stop[1]);
            close(results[0]);
            for (int run = 0; run < runs; ++run) waitpid(racers[run], nullptr, 0);
        }
        EXPECT_EQ(double_wins, 0) << runs << " runs";
        EXPECT_EQ(lost_locks, 0) << runs << " runs";
    }
    if (!lock_file.empty()) unlink(lock_file.c_str());
    close(terminal.master);
}

TEST(PosixPortClaim, AMissingDeviceIsNotClaimedButAnotherRunsClaimIsNamed) {
    // Another run that let go of the port while its device restarts.
    const std::string device_path = "/dev/zelvo-restarting-port";
    const std::string lock_file = lock_file_of(device_path);
    if (lock_file.empty()) GTEST_SKIP() << "no writable lock directory here";
    char holder[16];
    std::snprintf(holder, sizeof holder, "%10ld\n", static_cast<long>(getppid()));
    write_file(lock_file, holder);
    EXPECT_EQ(platform_open_port(device_path.c_str()), no_port);
    EXPECT_EQ(platform_port_failure(), PortFailure::in_use);
    EXPECT_EQ(platform_port_claim(), lock_file);
    EXPECT_EQ(platform_port_claim_holder(), static_cast<long>(getppid()));
    EXPECT_EQ(file_text(lock_file), holder);  // left to its holder
    unlink(lock_file.c_str());
}

TEST(PosixPortClaim, AnOpenThatFailsLeavesNoLockFile) {
    const std::string lock_file = lock_file_of("/dev/zelvo-no-such-port");
    if (lock_file.empty()) GTEST_SKIP() << "no writable lock directory here";
    EXPECT_EQ(platform_open_port("/dev/zelvo-no-such-port"), no_port);
    EXPECT_EQ(platform_port_failure(), PortFailure::does_not_exist);
    EXPECT_STREQ(platform_port_claim(), "");
    EXPECT_EQ(file_text(lock_file), "(none)");
}

}  // namespace
