// The run from start to exit: greeting, command line, port and files, the
// transfer sequence, and the exit status.
#pragma once

// Returns 0 when the run completed; every failure ends the process with
// its exit status before this returns.
int run_transfer(int argument_count, char** arguments);
