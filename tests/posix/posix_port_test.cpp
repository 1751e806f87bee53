// The POSIX layer against real pseudo-terminals: the test holds the
// master side and plays the device.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/platform.h"

namespace {

struct PseudoTerminal {
    int master = -1;
    std::string device_path;  // "\\.\" and the slave's path
    std::string slave_path;
};

PseudoTerminal open_pseudo_terminal() {
    PseudoTerminal terminal;
    terminal.master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(terminal.master, 0);
    EXPECT_EQ(grantpt(terminal.master), 0);
    EXPECT_EQ(unlockpt(terminal.master), 0);
    terminal.slave_path = ptsname(terminal.master);
    terminal.device_path = "\\\\.\\" + terminal.slave_path;
    return terminal;
}

double elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
        .count();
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
        ASSERT_TRUE(platform_set_port_timeouts(port));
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
        {9, "", 0, 23, 23},       // total: 5 + 2 * 9
        {100, "", 0, 205, 205},   // total: 5 + 2 * 100
        {9, "AOK\r\n", 5, 5, 5},  // interval: 5 ms after the last byte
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
    EXPECT_LE(took, 205 + late_allowance_ms);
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
    EXPECT_GE(took, 200.0);  // 50 + 10 * 15
    EXPECT_LE(took, 200 + late_allowance_ms);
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
    EXPECT_TRUE(platform_write_line_settings(port, &settings));
    LineSettings applied = {};
    EXPECT_TRUE(platform_read_line_settings(port, &applied));
    EXPECT_EQ(applied.baud_rate, 2000000u);
    EXPECT_EQ(applied.byte_size, 8);
    EXPECT_EQ(applied.parity, 0);
    EXPECT_EQ(applied.stop_bits, 0);
}

TEST_F(PosixPort, AVanishedDeviceWaitsOutTheTimeOut) {
    close(terminal.master);
    terminal.master = open("/dev/null", O_RDONLY);
    unsigned char buffer[9];
    const auto start = std::chrono::steady_clock::now();
    for (int read = 0; read < 3; ++read) EXPECT_EQ(platform_read_port(port, buffer, 9), 0);
    EXPECT_GE(elapsed_ms(start), 3 * 23.0);
}

TEST(PosixPortOpen, ExclusiveUseAndRestoredSettings) {
    PseudoTerminal terminal = open_pseudo_terminal();
    const int slave = open(terminal.slave_path.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios before = {};
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    ASSERT_NE(before.c_lflag & ICANON, 0u);  // a fresh terminal is in canonical mode

    const PortHandle port = platform_open_port(terminal.device_path.c_str());
    ASSERT_NE(port, no_port);
    ASSERT_TRUE(platform_set_port_timeouts(port));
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

TEST(PosixPortOpen, NamesAndDevicesThatAreNoPorts) {
    EXPECT_EQ(platform_open_port("\\\\.\\zelvo-no-such-port"), no_port);
    EXPECT_EQ(platform_open_port("\\\\.\\/dev/zelvo-no-such-port"), no_port);
    const PortHandle null_device = platform_open_port("\\\\.\\/dev/null");
    ASSERT_NE(null_device, no_port);
    EXPECT_FALSE(platform_set_port_timeouts(null_device));
    platform_close_port(null_device);
}

}  // namespace
