// The command file: opened only when it is a regular file and checked
// whole before anything is sent (command_streaming.h then sends it).
//
// The rules that judge a line and a file live here once; the utility and
// the command-file checker (tools/command_checker) both call them.
#pragma once

#include <cstdio>

#include "protocol/command_file_lines.h"

// Told of every line that passes the check, in order.
using LineObserver = void (*)(const JudgedLine& line);

enum class FileOpening {
    opened,
    cannot_open,  // missing, a folder, or not allowed
    not_regular,  // a FIFO, a device, a socket: refused, and said so
};

// Opens the named command file for reading as bytes. What the name is, is
// found out first, so that a FIFO without a writer or a device is never
// opened; anything but a regular file is refused with a message.
FileOpening open_command_file(const char* file_name, std::FILE** file);

// Checks the whole file before anything is sent, notes in *checked what
// the streaming needs of it (its bytes and its stamp), and leaves it at its
// start. On a fault prints a message naming the file and returns false,
// with checked->passed false. The observer, when given, is told of each
// line up to the end or the fault.
bool check_command_file(std::FILE* file, const char* file_name, CheckedFile* checked,
                        LineObserver observer = nullptr);

// The same for a caller that streams nothing of the file.
bool check_command_file(std::FILE* file, const char* file_name, LineObserver observer = nullptr);
