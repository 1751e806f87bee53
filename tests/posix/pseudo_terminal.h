// What the tests of the POSIX layer share: a pseudo-terminal whose master
// side the test holds, playing the device, and the clocks and the reads
// that the tests judge it by.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "platform/platform.h"
#include "unclaimed_terminal.h"

struct PseudoTerminal {
    int master = -1;
    std::string device_path;  // the slave's path, as a port name
};

inline PseudoTerminal open_pseudo_terminal() {
    PseudoTerminal terminal;
    terminal.master = open_unclaimed_pseudo_terminal();
    EXPECT_GE(terminal.master, 0);
    terminal.device_path = ptsname(terminal.master);
    return terminal;
}

inline double elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since)
        .count();
}

inline double thread_processor_ms() {
    timespec now = {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return static_cast<double>(now.tv_sec) * 1000 + static_cast<double>(now.tv_nsec) / 1e6;
}

inline std::string drain(int descriptor) {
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

// Opens the port and readies it for a run, as the utility does.
inline void open_and_set_up(const std::string& device_path, PortHandle* port) {
    *port = platform_open_port(device_path.c_str());
    ASSERT_NE(*port, no_port);
    ASSERT_TRUE(platform_configure_port(*port));
}

// Opens the port, readies it and writes one request to it, as a run does
// before its last close.
inline void open_and_write(const std::string& device_path, const char* request, PortHandle* port) {
    open_and_set_up(device_path, port);
    if (*port == no_port) return;
    const int count = static_cast<int>(std::char_traits<char>::length(request));
    int written = 0;
    ASSERT_TRUE(platform_write_port(*port, reinterpret_cast<const unsigned char*>(request), count,
                                    &written));
}
