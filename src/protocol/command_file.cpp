#include "protocol/command_file.h"

#include <cstdint>

#include "console/console.h"
#include "link/command_transmission.h"
#include "protocol/acknowledgement.h"

namespace {

constexpr int line_buffer_size = 200;
constexpr int longest_command_line = line_buffer_size - 1;

// One whole line of the file, its line end stripped. A line longer than
// the buffer keeps only its start in text, but is judged whole.
struct FileLine {
    char text[line_buffer_size];
    std::int64_t length;
    bool is_command;
};

// Reads the file line by line. The first bytes are looked at once, for a
// byte-order mark: UTF-8's is dropped, UTF-16's refuses the file.
struct LineSource {
    std::FILE* file;
    unsigned char pending[3];
    int pending_count;
    int pending_position;
    long line_number;  // of the line being read, from 1
    bool utf16;
};

enum class LineRead { line, end_of_file, read_error, nul_byte };

void begin_reading(LineSource& source, std::FILE* file) {
    source = LineSource{};
    source.file = file;
    while (source.pending_count < 3) {
        const int character = std::getc(file);
        if (character == EOF) break;
        source.pending[source.pending_count++] = static_cast<unsigned char>(character);
    }
    const unsigned char* start = source.pending;
    if (source.pending_count >= 2 &&
        ((start[0] == 0xFF && start[1] == 0xFE) || (start[0] == 0xFE && start[1] == 0xFF))) {
        source.utf16 = true;
    }
    if (source.pending_count == 3 && start[0] == 0xEF && start[1] == 0xBB && start[2] == 0xBF) {
        source.pending_position = 3;
    }
}

int next_character(LineSource& source) {
    if (source.pending_position < source.pending_count) {
        return source.pending[source.pending_position++];
    }
    return std::getc(source.file);
}

// A command has a "$", three characters and a ":"; characters before the
// "$" are allowed, "#" first marks a comment.
LineRead read_line(LineSource& source, FileLine& line) {
    std::int64_t raw_length = 0;
    std::int64_t trailing_returns = 0;
    std::int64_t first_dollar = -1;
    char colon_candidate = '\0';
    ++source.line_number;
    int character = next_character(source);
    if (character == EOF) {
        return std::ferror(source.file) ? LineRead::read_error : LineRead::end_of_file;
    }
    for (; character != EOF && character != '\n'; character = next_character(source)) {
        if (character == '\0') return LineRead::nul_byte;
        const char byte = static_cast<char>(character);
        if (raw_length < longest_command_line) line.text[raw_length] = byte;
        if (byte == '$' && first_dollar < 0) first_dollar = raw_length;
        if (first_dollar >= 0 && raw_length == first_dollar + 4) colon_candidate = byte;
        trailing_returns = byte == '\r' ? trailing_returns + 1 : 0;
        ++raw_length;
    }
    if (character == EOF && std::ferror(source.file)) return LineRead::read_error;

    line.length = raw_length - trailing_returns;
    line.text[line.length < longest_command_line ? line.length : longest_command_line] = '\0';
    line.is_command = line.length > 4 && line.text[0] != '#' && first_dollar >= 0 &&
                      first_dollar + 4 < line.length && colon_candidate == ':';
    return LineRead::line;
}

void refuse_file(const char* file_name, long line_number, const char* reason) {
    if (line_number > 0) {
        console_format("Refused ASCII file: %s, line %ld: %s\r\n", file_name, line_number, reason);
    } else {
        console_format("Refused ASCII file: %s: %s\r\n", file_name, reason);
    }
}

}  // namespace

bool check_command_file(std::FILE* file, const char* file_name) {
    LineSource source;
    begin_reading(source, file);
    if (source.utf16) {
        refuse_file(file_name, 0, "saved as UTF-16, not as ASCII or UTF-8");
        return false;
    }
    FileLine line;
    for (;;) {
        switch (read_line(source, line)) {
            case LineRead::end_of_file:
                if (std::fseek(file, 0, SEEK_SET) != 0) {
                    refuse_file(file_name, 0, "cannot be read twice");
                    return false;
                }
                return true;
            case LineRead::read_error:
                refuse_file(file_name, source.line_number, "read error");
                return false;
            case LineRead::nul_byte:
                refuse_file(file_name, source.line_number, "holds a NUL byte");
                return false;
            case LineRead::line:
                if (line.is_command && line.length > longest_command_line) {
                    refuse_file(file_name, source.line_number,
                                "command longer than 199 characters");
                    return false;
                }
                break;
        }
    }
}

StreamOutcome stream_command_file(std::FILE* file) {
    LineSource source;
    begin_reading(source, file);
    FileLine line;
    for (;;) {
        const LineRead read = source.utf16 ? LineRead::read_error : read_line(source, line);
        if (read == LineRead::end_of_file) return StreamOutcome::completed;
        // The file was checked when it was opened; a fault now means that
        // it changed or failed underneath, and the run must not pass for
        // complete.
        if (read != LineRead::line || (line.is_command && line.length > longest_command_line)) {
            console_format("Failed to read ASCII file at line %ld \r\n", source.line_number);
            return StreamOutcome::unreadable;
        }
        if (!line.is_command) continue;

        if (verbose) {
            console_format(" Sending: %s\r\n", line.text);
        } else {
            console_char('.');
        }
        send_command(line.text);
        if (!wait_for_ack()) {
            if (verbose) {
                console_line("  SORRY!  That was not accepted by the regulator.\r");
                explain_unaccepted_command();
            }
            return StreamOutcome::not_accepted;
        }
    }
}
