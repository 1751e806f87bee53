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
#include "pseudo_terminal.h"

#if defined(__linux__)
#include <linux/serial.h>
#endif

namespace {

class PosixPort : public testing::Test {
protected:
    void SetUp() override {
        terminal = open_pseudo_terminal();
        port = platform_open_port(terminal.device_path.c_str());
        ASSERT_NE(port, no_port);
        ASSERT_TRUE(platform_configure_port(port));
    }
    void TearDown() override {
        if (port != no_port) platform_release_port(port, PortRelease::last);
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
    platform_release_port(port, PortRelease::last);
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
    platform_release_port(other_port, PortRelease::last);
    close(other.master);
}

}  // namespace
