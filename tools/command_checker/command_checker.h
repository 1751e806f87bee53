// The command-file checker: what the utility would make of every line of a
// command file, judged by the utility's own code, with no port opened.
#pragma once

inline constexpr int checker_would_send = 0;
inline constexpr int checker_bad_command_line = 1;
inline constexpr int checker_cannot_open = 2;
inline constexpr int checker_would_refuse = 5;  // the utility's own status for it

// The whole run of zelvo_check; returns its exit status.
int run_command_checker(int argument_count, char** arguments);
