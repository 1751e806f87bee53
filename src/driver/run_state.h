// What a run holds open, and the one way out of it.
#pragma once

#include <cstdio>

// The process-wide slots of the two named files, empty until opened.
extern std::FILE* command_file;
extern std::FILE* json_file;

// Closes both files and the port. Returns on exit_success; any other
// status ends the process with it.
void shutdown_and_exit(int status);

// The failing way out: closes both files and the port, says the status in
// verbose mode and ends the process with it. Never returns, so a call to it
// is visibly where a helper may end the run.
[[noreturn]] void fail_run(int status);

// A safe point of the run: when an interrupt was noted, closes both files
// and the port, says that the run was interrupted and ends the process as
// the interrupt would have. Returns when none was noted.
void end_run_if_interrupted();
