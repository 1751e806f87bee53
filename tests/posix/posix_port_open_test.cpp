// The POSIX layer's open and close against real pseudo-terminals: what
// the open refuses and why, and what each close leaves behind.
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

// Flow control, and the hang-up at close (HUPCL), which would have the
// close before a reopen drop DTR with a request to a device going away.
TEST(PosixPortOpen, FlowControlAndHangUpOnCloseAreOffWhileOpenAndBackAfterClose) {
    PseudoTerminal terminal = open_pseudo_terminal();
    const int slave = open(terminal.device_path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios before = {};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    before.c_cflag |= CRTSCTS | HUPCL;
    before.c_iflag |= IXON | IXOFF;
    ASSERT_EQ(tcsetattr(slave, TCSANOW, &before), 0);
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    ASSERT_NE(before.c_cflag & CRTSCTS, 0u);  // the pseudo-terminal keeps the flag

    const PortHandle port = platform_open_port(terminal.device_path.c_str());
    ASSERT_NE(port, no_port);
    ASSERT_TRUE(platform_configure_port(port));
    termios during = {};
    ASSERT_EQ(tcgetattr(terminal.master, &during), 0);
    EXPECT_EQ(during.c_cflag & CRTSCTS, 0u);
    EXPECT_EQ(during.c_cflag & HUPCL, 0u);
    EXPECT_EQ(during.c_iflag & (IXON | IXOFF), 0u);
    // An XOFF byte from the device is data now, not a stop.
    ASSERT_EQ(write(terminal.master, "\x13", 1), 1);
    unsigned char buffer[9];
    EXPECT_EQ(platform_read_port(port, buffer, 9), 1);
    int written = 0;
    EXPECT_TRUE(
        platform_write_port(port, reinterpret_cast<const unsigned char*>("AOK"), 3, &written));
    EXPECT_EQ(written, 3);
    platform_release_port(port, PortRelease::last);

    termios after = {};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_cflag, before.c_cflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    close(slave);
    close(terminal.master);
}

termios settings_of(int descriptor) {
    termios settings = {};
    EXPECT_EQ(tcgetattr(descriptor, &settings), 0);
    return settings;
}

void expect_same_terminal_settings(const termios& actual, const termios& expected) {
    EXPECT_EQ(actual.c_lflag, expected.c_lflag);
    EXPECT_EQ(actual.c_iflag, expected.c_iflag);
    EXPECT_EQ(actual.c_oflag, expected.c_oflag);
    EXPECT_EQ(actual.c_cflag, expected.c_cflag);
}

TEST(PosixPortClose, TheCloseBeforeAReopenLeavesTheSettingsAndTheLastGivesBackTheFirstFound) {
    PseudoTerminal terminal = open_pseudo_terminal();
    const int device = open(terminal.device_path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(device, 0);
    const termios found = settings_of(device);
    ASSERT_NE(found.c_lflag & ICANON, 0u);

    PortHandle port = no_port;
    open_and_set_up(terminal.device_path, &port);
    const termios raw = settings_of(device);
    ASSERT_EQ(raw.c_lflag & ICANON, 0u);
    platform_release_port(port, PortRelease::before_reopen);
    expect_same_terminal_settings(settings_of(device), raw);  // nothing was sent back

    // The reopen finds the raw settings in the port, but what the run must
    // give back is still what the first open found.
    open_and_set_up(terminal.device_path, &port);
    platform_release_port(port, PortRelease::last);
    expect_same_terminal_settings(settings_of(device), found);
    close(device);
    close(terminal.master);
}

TEST(PosixPortClose, APortThatIsGoneIsOnlyClosed) {
    struct Case {
        const char* name;
        bool read_first;  // reported gone by a read; else only hung up
    };
    for (const Case& gone : {Case{"a read reported it", true}, Case{"hung up", false}}) {
        SCOPED_TRACE(gone.name);
        PseudoTerminal terminal = open_pseudo_terminal();
        PortHandle port = no_port;
        open_and_write(terminal.device_path, "$MSR:@", &port);
        ASSERT_FALSE(HasFatalFailure());
        close(terminal.master);  // the device goes away with the bytes unread
        if (gone.read_first) {
            unsigned char buffer[9];
            EXPECT_EQ(platform_read_port(port, buffer, 9), 0);
            EXPECT_EQ(platform_port_failure(), PortFailure::stopped_working);
        }
        // A hung-up terminal shows no settings any more, so only the bound
        // is seen here; the output left behind is not waited for.
        const auto start = std::chrono::steady_clock::now();
        platform_release_port(port, PortRelease::last);
        EXPECT_LE(elapsed_ms(start), 500.0);
        // The next open of another port starts afresh.
        const PseudoTerminal other = open_pseudo_terminal();
        open_and_set_up(other.device_path, &port);
        EXPECT_EQ(platform_port_failure(), PortFailure::none);
        platform_release_port(port, PortRelease::last);
        close(other.master);
    }
}

#if defined(__linux__)
// A real serial driver that offers TIOCGSERIAL (8250, ftdi_sio) is set to
// low latency while the port is open, and, for the superuser, to no wait
// for output at close; both are given back after.
TEST(PosixPortClose, LowLatencyWhileOpenWhereTheDriverOffersIt) {
    const char* const device_path = "/dev/ttyS0";
    const int device = open(device_path, O_RDWR | O_NOCTTY | O_NONBLOCK);
    serial_struct serial = {};
    if (device < 0 || ioctl(device, TIOCGSERIAL, &serial) != 0) {
        if (device >= 0) close(device);
        GTEST_SKIP() << "no serial port with TIOCGSERIAL here";
    }
    const serial_struct found = serial;
    serial.flags &= ~static_cast<int>(ASYNC_LOW_LATENCY);
    ASSERT_EQ(ioctl(device, TIOCSSERIAL, &serial), 0);
    auto low_latency = [device]() {
        serial_struct now = {};
        EXPECT_EQ(ioctl(device, TIOCGSERIAL, &now), 0);
        return (now.flags & static_cast<int>(ASYNC_LOW_LATENCY)) != 0;
    };
    auto closing_wait = [device]() {
        serial_struct now = {};
        EXPECT_EQ(ioctl(device, TIOCGSERIAL, &now), 0);
        return now.closing_wait;
    };
    const auto closing_wait_while_open =
        geteuid() == 0 ? static_cast<unsigned short>(ASYNC_CLOSING_WAIT_NONE) : found.closing_wait;

    PortHandle port = platform_open_port(device_path);
    if (port == no_port) {
        ioctl(device, TIOCSSERIAL, &found);
        close(device);
        GTEST_SKIP() << device_path << " is in use";
    }
    ASSERT_TRUE(platform_configure_port(port));
    EXPECT_TRUE(low_latency());
    EXPECT_EQ(closing_wait(), closing_wait_while_open);
    platform_release_port(port, PortRelease::before_reopen);
    open_and_set_up(device_path, &port);
    EXPECT_TRUE(low_latency());
    EXPECT_EQ(closing_wait(), closing_wait_while_open);
    platform_release_port(port, PortRelease::last);
    EXPECT_FALSE(low_latency());
    EXPECT_EQ(closing_wait(), found.closing_wait);
    ioctl(device, TIOCSSERIAL, &found);
    close(device);
}
#endif

constexpr int could_not_become_nobody = 100;
constexpr int opened_as_nobody = 101;

// The exit status of a child that drops to nobody and opens the port: the
// PortFailure that it saw, or one of the two above.
int open_as_nobody(const std::string& device_path) {
    const pid_t child = fork();
    if (child == 0) {
        constexpr gid_t nobody_group = 65534;
        constexpr uid_t nobody_user = 65534;
        if (setgroups(0, nullptr) != 0 || setgid(nobody_group) != 0 || setuid(nobody_user) != 0) {
            _exit(could_not_become_nobody);
        }
        if (platform_open_port(device_path.c_str()) != no_port) _exit(opened_as_nobody);
        _exit(static_cast<int>(platform_port_failure()));
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(PosixPortOpen, PermissionDeniedIsReportedAsSuch) {
    PseudoTerminal terminal = open_pseudo_terminal();
    PortFailure failure = PortFailure::none;
    if (geteuid() == 0) {
        // The superuser opens anything: a child that drops to nobody tries,
        // kept out by the terminal's mode.
        ASSERT_EQ(chmod(terminal.device_path.c_str(), 0600), 0);
        const int outcome = open_as_nobody(terminal.device_path);
        close(terminal.master);
        if (outcome == could_not_become_nobody) {
            GTEST_SKIP() << "this machine lets no process drop to nobody";
        }
        ASSERT_NE(outcome, opened_as_nobody);
        failure = static_cast<PortFailure>(outcome);
    } else {
        // The owner without any permission bits is kept out.
        ASSERT_EQ(chmod(terminal.device_path.c_str(), 0), 0);
        EXPECT_EQ(platform_open_port(terminal.device_path.c_str()), no_port);
        failure = platform_port_failure();
        close(terminal.master);
    }
    EXPECT_EQ(failure, PortFailure::permission_denied);
}

TEST(PosixPortOpen, WhyAPortDoesNotOpen) {
    PseudoTerminal terminal = open_pseudo_terminal();
    const int locked = open(terminal.device_path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(locked, 0);
    ASSERT_EQ(flock(locked, LOCK_EX | LOCK_NB), 0);
    PseudoTerminal other = open_pseudo_terminal();
    const int exclusive = open(other.device_path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(exclusive, 0);
    ASSERT_EQ(ioctl(exclusive, TIOCEXCL), 0);

    struct Case {
        std::string device_path;
        PortFailure expected;
    };
    const Case cases[] = {
        {"zelvo-no-such-port", PortFailure::does_not_exist},
        {"/dev/zelvo-no-such-port", PortFailure::does_not_exist},
        {"/dev/null/port", PortFailure::does_not_exist},
        {terminal.device_path, PortFailure::in_use},  // another program's lock
        {other.device_path, PortFailure::in_use},     // another program's TIOCEXCL
    };
    for (const Case& expected : cases) {
        SCOPED_TRACE(expected.device_path);
        EXPECT_EQ(platform_open_port(expected.device_path.c_str()), no_port);
        EXPECT_EQ(platform_port_failure(), expected.expected);
    }
    close(locked);
    close(exclusive);
    close(terminal.master);
    close(other.master);
}

TEST(PosixPortOpen, ExclusiveUseAndRestoredSettings) {
    PseudoTerminal terminal = open_pseudo_terminal();
    const int slave = open(terminal.device_path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios before = {};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    ASSERT_NE(before.c_lflag & ICANON, 0u);  // a fresh terminal is in canonical mode

    const PortHandle port = platform_open_port(terminal.device_path.c_str());
    ASSERT_NE(port, no_port);
    ASSERT_TRUE(platform_configure_port(port));
    EXPECT_EQ(platform_open_port(terminal.device_path.c_str()), no_port);
    platform_release_port(port, PortRelease::last);

    termios after = {};
    ASSERT_EQ(tcgetattr(slave, &after), 0);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
    EXPECT_EQ(after.c_iflag, before.c_iflag);
    EXPECT_EQ(after.c_oflag, before.c_oflag);
    EXPECT_EQ(after.c_cflag, before.c_cflag);

    // Another program's lock keeps the port from us.
    ASSERT_EQ(flock(slave, LOCK_EX | LOCK_NB), 0);
    EXPECT_EQ(platform_open_port(terminal.device_path.c_str()), no_port);
    close(slave);
    close(terminal.master);
}

TEST(PosixPortOpen, NamesAndDevicesThatAreNoPorts) {
    EXPECT_EQ(platform_open_port("zelvo-no-such-port"), no_port);
    EXPECT_EQ(platform_open_port("/dev/zelvo-no-such-port"), no_port);
    const PortHandle null_device = platform_open_port("/dev/null");
    ASSERT_NE(null_device, no_port);
    EXPECT_FALSE(platform_configure_port(null_device));
    platform_release_port(null_device, PortRelease::last);

    // What a port's name may briefly lead to while its device restarts:
    // each opens, is told from a terminal, and is not configured.
    char folder[] = "/tmp/zelvo-no-port-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string regular = std::string(folder) + "/regular";
    const std::string fifo = std::string(folder) + "/fifo";
    const int created = open(regular.c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(created, 0);
    close(created);
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    for (const std::string& name : {std::string("/dev/null"), regular, fifo}) {
        SCOPED_TRACE(name);
        const PortHandle port = platform_open_port(name.c_str());
        ASSERT_NE(port, no_port);
        EXPECT_EQ(platform_port_failure(), PortFailure::not_a_terminal);
        EXPECT_FALSE(platform_configure_port(port));
        platform_release_port(port, PortRelease::last);
    }
    unlink(regular.c_str());
    unlink(fifo.c_str());
    rmdir(folder);
    PseudoTerminal terminal = open_pseudo_terminal();
    const PortHandle port = platform_open_port(terminal.device_path.c_str());
    ASSERT_NE(port, no_port);
    EXPECT_EQ(platform_port_failure(), PortFailure::none);
    platform_release_port(port, PortRelease::last);
    close(terminal.master);
}

}  // namespace
