// The POSIX layer against real pseudo-terminals: the test holds the
// master side and plays the device.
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

#if defined(__linux__)
#include <linux/serial.h>
#endif

namespace {

struct PseudoTerminal {
    int master = -1;
    std::string device_path;  // the slave's path, as a port name
};

PseudoTerminal open_pseudo_terminal() {
    PseudoTerminal terminal;
    terminal.master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(terminal.master, 0);
    EXPECT_EQ(grantpt(terminal.master), 0);
    EXPECT_EQ(unlockpt(terminal.master), 0);
    terminal.device_path = ptsname(terminal.master);
    return terminal;
}

double elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
        .count();
}

double thread_processor_ms() {
    timespec now = {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000 + static_cast<double>(now.tv_nsec) / 1e6;
}

std::string drain(int descriptor) {
    std::string bytes;
    pollfd watched = {descriptor, POLLIN, 0};
    char buffer[256];
    while (poll(&watched, 1, 20) > 0 && (watched.revents & POLLIN) != 0) {
        const ssize_t count = read(descriptor, buffer, sizeof buffer);
        if (count <= 0) break;
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
    return bytes;
}

class PosixPort : public testing::Test {
protected:
    void SetUp() override {
        terminal = open_pseudo_terminal();
        port = platform_open_port(terminal.device_path.c_str());
        ASSERT_NE(port, no_port);
        ASSERT_TRUE(platform_configure_port(port));
    }
    void TearDown() override {
        if (port != no_port) platform_close_port(port);
        close(terminal.master);
    }
    PseudoTerminal terminal;
    PortHandle port = no_port;
};

// Allowance for a loaded machine: a time-out may end late, never early.
constexpr double late_allowance_ms = 15;

TEST_F(PosixPort, ReadTimeOuts) {
    unsigned char buffer[100];
    struct Case {
        int asked;
        std::string waiting;
        int expected_count;
        double lower_ms;  // the read may not return before this
        double upper_ms;
    };
    const Case cases[] = {
        {9, "", 0, read_total_timeout_ms(9), read_total_timeout_ms(9)},
        {100, "", 0, read_total_timeout_ms(100), read_total_timeout_ms(100)},
        // the interval after the last byte
        {9, "AOK\r\n", 5, read_interval_timeout_ms, read_interval_timeout_ms},
        {3, "AOK\r\n", 3, 0, 0},  // all that was asked for has arrived
    };
    for (const Case& expected : cases) {
        SCOPED_TRACE(std::to_string(expected.asked) + " asked, " +
                     std::to_string(expected.waiting.size()) + " waiting");
        drain(terminal.master);
        platform_sleep_ms(0);
        if (!expected.waiting.empty()) {
            ASSERT_EQ(write(terminal.master, expected.waiting.data(), expected.waiting.size()),
                      static_cast<ssize_t>(expected.waiting.size()));
            usleep(2000);
        }
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(platform_read_port(port, buffer, expected.asked), expected.expected_count);
        const double took = elapsed_ms(start);
        EXPECT_GE(took, expected.lower_ms);
        EXPECT_LE(took, expected.upper_ms + late_allowance_ms);
        unsigned char rest[100];
        while (platform_read_port(port, rest, 100) > 0) {
        }
    }
}

TEST_F(PosixPort, IntervalRunsFromTheLastByte) {
    // Bytes 3 ms apart keep a 100-byte read going; it ends 5 ms after the last.
    const auto start = std::chrono::steady_clock::now();
    const pid_t writer = fork();
    if (writer == 0) {
        for (int index = 0; index < 10; ++index) {
            usleep(3000);
            if (write(terminal.master, "x", 1) != 1) _exit(1);
        }
        _exit(0);
    }
    unsigned char buffer[100];
    const int count = platform_read_port(port, buffer, 100);
    const double took = elapsed_ms(start);
    int status = 0;
    waitpid(writer, &status, 0);
    EXPECT_GE(count, 2);  // a loaded machine may space the bytes further apart
    EXPECT_GE(took, 8.0);
    EXPECT_LE(took, read_total_timeout_ms(100) + late_allowance_ms);
}

TEST_F(PosixPort, RawBytesBothWays) {
    unsigned char buffer[9];
    ASSERT_EQ(write(terminal.master, "A\r\n\x11\x13\x03", 6), 6);
    EXPECT_EQ(platform_read_port(port, buffer, 9), 6);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 6), "A\r\n\x11\x13\x03");
    int written = 0;
    const unsigned char command[] = "$ABC:1\n";
    EXPECT_TRUE(platform_write_port(port, command, 7, &written));
    EXPECT_EQ(written, 7);
    EXPECT_EQ(drain(terminal.master), "$ABC:1\n");  // no echo, no CR added
}

TEST_F(PosixPort, WriteTimesOutWhenOutputIsSuspended) {
    ASSERT_EQ(tcflow(static_cast<int>(port), TCOOFF), 0);
    // Fill whatever the terminal buffers until a write stalls.
    const std::string block(15, 'x');
    int written = 0;
    double took = 0;
    for (int attempt = 0; attempt < 2000; ++attempt) {
        const auto start = std::chrono::steady_clock::now();
        ASSERT_TRUE(platform_write_port(port, reinterpret_cast<const unsigned char*>(block.data()),
                                        15, &written));
        took = elapsed_ms(start);
        if (written < 15) break;
    }
    EXPECT_LT(written, 15);
    const double write_timeout_ms = write_total_constant_ms + write_total_multiplier_ms * 15;
    EXPECT_GE(took, write_timeout_ms);
    EXPECT_LE(took, write_timeout_ms + late_allowance_ms);
    tcflow(static_cast<int>(port), TCOON);
}

TEST_F(PosixPort, ZeroByteWriteSucceeds) {
    int written = -1;
    EXPECT_TRUE(platform_write_port(port, nullptr, 0, &written));
    EXPECT_EQ(written, 0);
}

TEST_F(PosixPort, CanLineSettingsAreAppliedAndReadBack) {
    LineSettings settings = {};
    EXPECT_TRUE(platform_read_line_settings(port, &settings));
    settings = LineSettings{2000000, 8, 0, 0};
    EXPECT_TRUE(platform_set_line_settings(port, &settings));
    LineSettings applied = {};
    EXPECT_TRUE(platform_read_line_settings(port, &applied));
    EXPECT_EQ(applied.baud_rate, 2000000u);
    EXPECT_EQ(applied.byte_size, 8);
    EXPECT_EQ(applied.parity, 0);
    EXPECT_EQ(applied.stop_bits, 0);
}

TEST_F(PosixPort, WaitingInputIsDiscardedOrReadWithoutWaiting) {
    unsigned char buffer[100];
    ASSERT_EQ(write(terminal.master, "AOK\r\n", 5), 5);
    usleep(2000);
    platform_discard_input(port);
    // A blocking read of 100 bytes with nothing waiting takes its total time-out.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform_read_waiting(port, buffer, 100), 0);
    EXPECT_LT(elapsed_ms(start), 100.0);

    ASSERT_EQ(write(terminal.master, "AOK\r\n", 5), 5);
    usleep(2000);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(platform_read_waiting(port, buffer, 100), 5);
    EXPECT_LT(elapsed_ms(start), 100.0);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), 5), "AOK\r\n");
    EXPECT_EQ(platform_read_waiting(port, buffer, 2), 0);
    EXPECT_EQ(platform_port_failure(), PortFailure::none);
}

TEST_F(PosixPort, BytesReadAheadAreHandedOutInTheCallersPieces) {
    // One burst of 20 bytes, read 9 at a time: as if they all still waited
    // in the port, then the rest after the interval.
    const std::string burst = "AOK\r\nAOK\r\nAOK\r\nAOK\r\n";
    ASSERT_EQ(write(terminal.master, burst.data(), burst.size()),
              static_cast<ssize_t>(burst.size()));
    usleep(2000);
    std::string received;
    unsigned char buffer[9];
    for (const int expected : {9, 9, 2}) {
        const int count = platform_read_port(port, buffer, 9);
        EXPECT_EQ(count, expected);
        received.append(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(count));
    }
    EXPECT_EQ(received, burst);

    // A discard drops what was read ahead too; a read without waiting
    // serves it first.
    struct Case {
        const char* name;
        bool discard;
        std::string left;
    };
    for (const Case& expected : {Case{"discarded", true, ""}, Case{"kept", false, "AOK\r\n"}}) {
        SCOPED_TRACE(expected.name);
        ASSERT_EQ(write(terminal.master, "AOKAOK\r\n", 8), 8);
        usleep(2000);
        ASSERT_EQ(platform_read_port(port, buffer, 3), 3);
        if (expected.discard) platform_discard_input(port);
        const int count = platform_read_waiting(port, buffer, 9);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(buffer), static_cast<std::size_t>(count)),
                  expected.left);
    }
}

TEST_F(PosixPort, CloseWithOutputSuspendedReturnsWithinTheWriteTimeOut) {
    // The line holds the output, as a device that stopped reading or a
    // handshake line that stays low would: writes stall, and a serial
    // driver's close would wait up to 30 s for them to drain. A
    // pseudo-terminal queues nothing itself, so this shows that giving the
    // port back adds no wait of its own beyond the write time-out.
    const int device = open(terminal.device_path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK);
    ASSERT_GE(device, 0);
    ASSERT_EQ(tcflow(device, TCOOFF), 0);
    const std::string block(15, 'x');
    int written = 15;
    for (int attempt = 0; attempt < 2000 && written == 15; ++attempt) {
        ASSERT_TRUE(platform_write_port(port, reinterpret_cast<const unsigned char*>(block.data()),
                                        15, &written));
    }
    ASSERT_LT(written, 15);
    const auto start = std::chrono::steady_clock::now();
    platform_close_port(port);
    port = no_port;
    EXPECT_LE(elapsed_ms(start),
              write_total_constant_ms + write_total_multiplier_ms * 15 + late_allowance_ms);
    termios after = {};
    ASSERT_EQ(tcgetattr(device, &after), 0);
    EXPECT_NE(after.c_lflag & ICANON, 0u);  // given back as it was
    tcflow(device, TCOON);
    close(device);
}

TEST_F(PosixPort, AVanishedDeviceWaitsOutTheTimeOutAndReportsIt) {
    close(terminal.master);
    terminal.master = open("/dev/null", O_RDONLY);
    unsigned char buffer[9];
    const auto start = std::chrono::steady_clock::now();
    const double processor_start = thread_processor_ms();
    for (int read = 0; read < 3; ++read) EXPECT_EQ(platform_read_port(port, buffer, 9), 0);
    const double took = elapsed_ms(start);
    EXPECT_GE(took, 3.0 * read_total_timeout_ms(9));
    EXPECT_LT(thread_processor_ms() - processor_start, took / 2);  // slept, did not spin
    EXPECT_EQ(platform_port_failure(), PortFailure::stopped_working);
    EXPECT_EQ(platform_read_waiting(port, buffer, 9), 0);
    int written = 0;
    EXPECT_FALSE(platform_write_port(port, buffer, 9, &written));
    EXPECT_EQ(platform_port_failure(), PortFailure::stopped_working);

    // The next port that opens starts with a clean record.
    const PseudoTerminal other = open_pseudo_terminal();
    const PortHandle other_port = platform_open_port(other.device_path.c_str());
    ASSERT_NE(other_port, no_port);
    EXPECT_EQ(platform_port_failure(), PortFailure::none);
    platform_close_port(other_port);
    close(other.master);
}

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
    platform_close_port(port);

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

void open_and_set_up(const std::string& device_path, PortHandle* port) {
    *port = platform_open_port(device_path.c_str());
    ASSERT_NE(*port, no_port);
    ASSERT_TRUE(platform_configure_port(*port));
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
    platform_let_go_for_reopen(port);
    expect_same_terminal_settings(settings_of(device), raw);  // nothing was sent back

    // The reopen finds the raw settings in the port, but what the run must
    // give back is still what the first open found.
    open_and_set_up(terminal.device_path, &port);
    platform_close_port(port);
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
        open_and_set_up(terminal.device_path, &port);
        int written = 0;
        ASSERT_TRUE(platform_write_port(port, reinterpret_cast<const unsigned char*>("$MSR:@"), 6,
                                        &written));
        close(terminal.master);  // the device goes away with the bytes unread
        if (gone.read_first) {
            unsigned char buffer[9];
            EXPECT_EQ(platform_read_port(port, buffer, 9), 0);
            EXPECT_EQ(platform_port_failure(), PortFailure::stopped_working);
        }
        // A hung-up terminal shows no settings any more, so only the bound
        // is seen here; the output left behind is not waited for.
        const auto start = std::chrono::steady_clock::now();
        platform_close_port(port);
        EXPECT_LE(elapsed_ms(start), 500.0);
        // The next open of another port starts afresh.
        const PseudoTerminal other = open_pseudo_terminal();
        open_and_set_up(other.device_path, &port);
        EXPECT_EQ(platform_port_failure(), PortFailure::none);
        platform_close_port(port);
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
    platform_let_go_for_reopen(port);
    open_and_set_up(device_path, &port);
    EXPECT_TRUE(low_latency());
    EXPECT_EQ(closing_wait(), closing_wait_while_open);
    platform_close_port(port);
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
    platform_close_port(port);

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

// The lock file of a pseudo-terminal, in the first writable lock directory,
// or "" when there is none.
std::string lock_file_of(const std::string& device_path) {
    for (const char* directory : {"/run/lock", "/var/lock"}) {
        if (access(directory, W_OK | X_OK) != 0) continue;
        return std::string(directory) + "/LCK.." + device_path.substr(device_path.rfind('/') + 1);
    }
    return "";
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

TEST(PosixPortClaim, AnOpenThatFailsLeavesNoLockFile) {
    const std::string lock_file = lock_file_of("/dev/zelvo-no-such-port");
    if (lock_file.empty()) GTEST_SKIP() << "no writable lock directory here";
    EXPECT_EQ(platform_open_port("/dev/zelvo-no-such-port"), no_port);
    EXPECT_EQ(platform_port_failure(), PortFailure::does_not_exist);
    EXPECT_STREQ(platform_port_claim(), "");
    EXPECT_EQ(file_text(lock_file), "(none)");
}

TEST(PosixPortOpen, NamesAndDevicesThatAreNoPorts) {
    EXPECT_EQ(platform_open_port("zelvo-no-such-port"), no_port);
    EXPECT_EQ(platform_open_port("/dev/zelvo-no-such-port"), no_port);
    const PortHandle null_device = platform_open_port("/dev/null");
    ASSERT_NE(null_device, no_port);
    EXPECT_FALSE(platform_configure_port(null_device));
    platform_close_port(null_device);
}

}  // namespace
