// Streaming a checked command file to the regulator, one command line at a
// time, each acknowledged before the next is read.
#pragma once

#include <cstdio>

#include "protocol/command_file_lines.h"

enum class StreamOutcome {
    completed,     // every command line was acknowledged
    not_accepted,  // a command line was not acknowledged
    unreadable,    // the file could not be read to its end, or changed under way
    interrupted,   // an interrupt was noted; the command in progress went out whole
};

// Streams the file that check_command_file passed as checked; a line is
// sent only while the file is as it was checked.
StreamOutcome stream_command_file(std::FILE* file, const CheckedFile& checked);
