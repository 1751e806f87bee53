// The run from start to exit.
#pragma once

#include <cstdio>

#include "driver/command_line.h"

// Exit statuses not owned by the serial port.
inline constexpr int exit_success = 0;
inline constexpr int exit_bad_command_line = 1;
inline constexpr int exit_command_file_unopened = 2;
inline constexpr int exit_json_file_unopened = 3;
inline constexpr int exit_line_not_accepted = 4;
inline constexpr int exit_command_file_unreadable = 5;
inline constexpr int exit_not_listening = 6;
inline constexpr int exit_reset_failed = 7;
inline constexpr int exit_restore_failed = 8;

extern std::FILE* command_file;
extern std::FILE* json_file;

int run_transfer(int argument_count, char** arguments);

// Closes whatever is open; a nonzero status ends the process.
void shutdown_and_exit(int status);

// The sequence that talks to the regulator, once the link and files are open.
void run_transfer_sequence(const TransferOptions& options);
