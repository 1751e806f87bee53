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

#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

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
                platform_close_port(port);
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

TEST(PosixPortClaim, TheLockFileKeepsThePortThroughTheLetGoAndGoesWithTheLastClose) {
    PseudoTerminal terminal = open_pseudo_terminal();
    const std::string lock_file = lock_file_of(terminal.device_path);
    if (lock_file.empty()) GTEST_SKIP() << "no writable lock directory here";
    const OtherProcess other = start_other_process();
    const std::string refused =
        "in use by " + std::to_string(static_cast<long>(getpid())) + " " + lock_file;

    PortHandle port = no_port;
    open_and_set_up(terminal.device_path, &port);
    EXPECT_EQ(file_text(lock_file), ten_character_process_id(getpid()));
    EXPECT_EQ(try_open_elsewhere(other, terminal.device_path), refused);
    platform_let_go_for_reopen(port);
    EXPECT_EQ(file_text(lock_file), ten_character_process_id(getpid()));
    EXPECT_EQ(try_open_elsewhere(other, terminal.device_path), refused);
    open_and_set_up(terminal.device_path, &port);
    platform_close_port(port);
    EXPECT_EQ(file_text(lock_file), "(none)");
    EXPECT_EQ(try_open_elsewhere(other, terminal.device_path), "opened");
    EXPECT_EQ(file_text(lock_file), "(none)");  // the other process's claim went with its close
    stop_other_process(other);
    close(terminal.master);
}

TEST(PosixPortClaim, StaleLocksAreTakenOverAndOthersRefuse) {
    PseudoTerminal terminal = open_pseudo_terminal();
    const std::string lock_file = lock_file_of(terminal.device_path);
    if (lock_file.empty()) GTEST_SKIP() << "no writable lock directory here";
    const pid_t ended = fork();
    if (ended == 0) _exit(0);
    waitpid(ended, nullptr, 0);
    const pid_t parent = getppid();  // alive, and not this process
    struct Case {
        const char* name;
        std::string text;
        bool taken_over;
        long holder;  // named in the refusal
    };
    const Case cases[] = {
        {"a process that ended", ten_character_process_id(ended), true, 0},
        {"a process that ended, without padding", std::to_string(ended) + "\n", true, 0},
        {"a live process", ten_character_process_id(parent), false, parent},
        {"an empty file, being written", "", false, 0},
        {"no process id", "locked\n", false, 0},
    };
    for (const Case& lock : cases) {
        SCOPED_TRACE(lock.name);
        write_file(lock_file, lock.text);
        const PortHandle port = platform_open_port(terminal.device_path.c_str());
        EXPECT_EQ(port != no_port, lock.taken_over);
        if (port != no_port) {
            EXPECT_EQ(file_text(lock_file), ten_character_process_id(getpid()));
            platform_close_port(port);
            EXPECT_EQ(file_text(lock_file), "(none)");
        } else {
            EXPECT_EQ(platform_port_failure(), PortFailure::in_use);
            EXPECT_STREQ(platform_port_claim(), lock_file.c_str());
            EXPECT_EQ(platform_port_claim_holder(), lock.holder);
            EXPECT_EQ(file_text(lock_file), lock.text);  // another's lock stays
        }
        unlink(lock_file.c_str());
    }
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
