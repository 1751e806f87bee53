// The simulator's command line.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The utility's own list of link kinds: the simulator stands at the far end
// of every kind that the utility knows, framed or plain bytes as its row says.
#include "link/link_mode.h"

inline constexpr std::int64_t never = -1;

struct SimulatorOptions {
    LinkMode link = default_link_mode;
    std::vector<std::string> port_links;
    std::string socket_path;  // a virtual machine's serial device in place of a terminal
    std::string plan_text;
    std::string stale_text;  // reply pieces waiting in the port from the start
    std::string log_path;
    std::int64_t idle_exit_ms = never;
    std::int64_t reset_exit_ms = 200;
    unsigned reply_sender = 0x01;  // lowest byte of the reply identifier
};

// shown: the help or the list of link kinds went to standard output.
enum class OptionsOutcome { run, shown, invalid };

// A kind's name on the simulator's command line and in its log: the
// utility's name for it in lower case ("usb", "can").
std::string link_option_name(LinkMode mode);

// Fills *options; prints its own message on standard error when invalid.
OptionsOutcome parse_options(int argc, char** argv, SimulatorOptions* options);

void print_help(std::FILE* stream);
