// The command file: checked once when it is opened, then streamed to the
// regulator one command line at a time.
#pragma once

#include <cstdio>

enum class StreamOutcome {
    completed,     // every command line was acknowledged
    not_accepted,  // a command line was not acknowledged
    unreadable,    // the file could not be read to its end
    interrupted,   // an interrupt was noted; the command in progress went out whole
};

// Checks the whole file before anything is sent, and leaves it at its
// start. On a fault prints a message naming the file and returns false.
bool check_command_file(std::FILE* file, const char* file_name);

StreamOutcome stream_command_file(std::FILE* file);
