// What a run holds open, and the one way out of it.
#pragma once

#include <cstdio>

// The process-wide slots of the two named files, empty until opened.
extern std::FILE* command_file;
extern std::FILE* json_file;

// Closes both files and the port. Returns on status 0 (success); any other
// status ends the process with it.
void shutdown_and_exit(int status);
