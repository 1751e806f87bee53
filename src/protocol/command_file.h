// The command file: opened only when it is a regular file, checked whole
// before anything is sent, then streamed to the regulator one command line
// at a time, each line only while the file is still the one checked.
//
// The rules that judge a line and a file live here once; the utility and
// the command-file checker (tools/command_checker) both call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// The longest command line that can be sent; comments and other lines may
// be any length.
inline constexpr int longest_command_line = 199;

enum class StreamOutcome {
    completed,     // every command line was acknowledged
    not_accepted,  // a command line was not acknowledged
    unreadable,    // the file could not be read to its end, or changed under way
    interrupted,   // an interrupt was noted; the command in progress went out whole
};

// What becomes of one line of a command file.
enum class LineFate {
    command,    // a "$", three characters, a ":" and the arguments: sent
    comment,    // begins with "#"
    blank,      // nothing but its line end
    no_dollar,  // skipped: no "$"
    no_colon,   // skipped: no ":" four characters behind the first "$"
};

// One line of the file, its line end stripped.
struct JudgedLine {
    long number;  // from 1
    LineFate fate;
    // The line's first bytes, terminated; the whole of a command line.
    char text[longest_command_line + 1];
    std::int64_t length;  // of the whole line
};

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

// Checks the whole file before anything is sent, notes its size and
// modification time for the streaming, and leaves it at its start. On a
// fault prints a message naming the file and returns false. The observer,
// when given, is told of each line up to the end or the fault.
bool check_command_file(std::FILE* file, const char* file_name, LineObserver observer = nullptr);

// Streams the file last checked by check_command_file; a line is sent only
// while the file is as it was checked.
StreamOutcome stream_command_file(std::FILE* file);

// Prints length bytes of text with every control byte written as \xHH, so
// that a name or a line from a file cannot drive the operator's terminal.
void print_escaped(const char* text, std::size_t length);
void print_escaped(const char* text);
