// The utility's switches.
#pragma once

#include "link/link_mode.h"

inline constexpr int device_path_size = 31;
inline constexpr int port_name_limit = 20;  // a port name must be shorter
inline constexpr int file_name_size = 101;
inline constexpr int file_name_limit = 100;  // a file name must be shorter

struct TransferOptions {
    char device_path[device_path_size];  // prefix, then the port name
    char command_file_name[file_name_size];
    char json_file_name[file_name_size];
    LinkMode link_mode;
    bool factory_restore;
};

// Fills the destinations from the arguments; true when a port and at
// least one file are named.
bool parse_command_line(int argument_count, char** arguments, char* port_name,
                        char* command_file_name, char* json_file_name, LinkMode* link_mode,
                        bool* verbose_flag, bool* factory_restore);

// In verbose mode, behind a command line that was not understood: the next
// step for each mistake found in it (a value given as the next argument, a
// port switch without a value, a file named without -F).
void explain_command_line(int argument_count, char** arguments);
