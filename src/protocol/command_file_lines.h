// The command file's lines as the check and the streaming read them: how a
// line is judged, the reader that both share, and what the check noted of
// the file.
#pragma once

#include <cstdint>
#include <cstdio>

// The longest command line that can be sent; comments and other lines may
// be any length.
inline constexpr int longest_command_line = 199;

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

// A file's size, modification time and change time as the operating
// system reports them; a program can set the modification time back, but
// not the change time, which also moves when only the file's attributes
// change (its mode, owner, links, access time). A stream with no
// descriptor lives in memory, where nothing else can change it; it has no
// stamp (taken is false).
struct FileStamp {
    bool taken;
    std::int64_t size;
    std::int64_t modified_ns;
    std::int64_t change_time;  // in the platform's units; 0 where it says none
};

// What check_command_file saw of a file, which the streaming is given.
struct CheckedFile {
    bool passed;  // nothing is streamed from a file that did not pass
    const char* file_name;
    std::int64_t byte_count;   // every byte from the start to the end
    std::uint64_t bytes_hash;  // of those bytes
    FileStamp stamp;           // taken before the first byte was read
};

// Reads the file line by line. The first bytes are looked at once, for a
// byte-order mark: UTF-8's is dropped, UTF-16's refuses the file.
struct LineSource {
    std::FILE* file;
    unsigned char pending[3];  // taken from the file, not yet handed to a line
    int pending_count;
    int pending_position;
    long line_number;          // of the line being read, from 1
    std::int64_t offset;       // bytes handed to lines so far, a dropped mark included
    std::uint64_t bytes_hash;  // of those bytes
    bool utf16;
    bool line_end_seen;  // the last line ended with its LF, not with the file
};

enum class LineRead {
    line,
    end_of_file,
    read_error,
    nul_byte,
    ctrl_z,                // a Ctrl-Z that is not the file's very last byte
    lone_carriage_return,  // a CR inside a line, not part of its line end
};

void begin_reading(LineSource* source, std::FILE* file);

// The next line, judged. A line longer than the text keeps only its start
// there, but is judged whole.
LineRead read_line(LineSource* source, JudgedLine* line);

bool take_stamp(std::FILE* file, FileStamp* stamp);
bool same_stamp(const FileStamp& first, const FileStamp& second);

// Whether the file still holds the bytes that the check passed, and the
// source has read nothing else from it so far. A stamp as the check took it
// says so at once; a stamp that moved (its attributes may have changed, or
// its bytes) has the file read again, to the size checked, into fixed
// storage, without moving the source's place in it.
bool still_as_checked(std::FILE* file, const LineSource& source, const CheckedFile& checked);

// Prints "Refused ASCII file: NAME[, line N]: REASON"; line 0 names none.
void refuse_file(const char* file_name, long line_number, const char* reason);
