// The simulator's command line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

enum class SimulatedLink {
    usb,  // the regulator on its own virtual COM port: plain bytes
    can,  // the USB-CAN adapter with one regulator behind it: adapter frames
};

inline constexpr std::int64_t never = -1;

struct SimulatorOptions {
    SimulatedLink link = SimulatedLink::usb;
    std::vector<std::string> port_links;
    std::string socket_path;  // a virtual machine's serial device in place of a terminal
    std::string plan_text;
    std::string stale_text;  // reply pieces waiting in the port from the start
    std::string log_path;
    std::int64_t idle_exit_ms = never;
    std::int64_t reset_exit_ms = 200;
    unsigned reply_sender = 0x01;  // lowest byte of the reply identifier
};

enum class OptionsOutcome { run, help_shown, invalid };

// Fills *options; prints its own message on standard error when invalid.
OptionsOutcome parse_options(int argc, char** argv, SimulatorOptions* options);

void print_help(std::FILE* stream);
