#include "protocol/command_file.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "console/console.h"
#include "platform/platform.h"
#include "protocol/command_file_lines.h"

namespace {

constexpr int ctrl_z = 0x1A;

// The bytes read are kept as a 64-bit FNV-1a hash: there is nobody to
// outwit (whoever can write the file could have changed it before the
// check), only a change to tell from none; and each step maps the hash so
// far one to one, so that bytes of one length that differ in one byte alone
// never hash alike.
constexpr std::uint64_t empty_hash = 0xCBF29CE484222325U;
constexpr std::uint64_t hash_prime = 0x100000001B3U;

std::uint64_t hashed(std::uint64_t hash, unsigned char byte) {
    return (hash ^ byte) * hash_prime;
}

// The file read again in blocks of this size, on the stack.
constexpr int reread_block_size = 16384;

// Takes a byte ahead without handing it to the line.
int peek_character(LineSource* source) {
    // Refills only once every pending byte has been handed out, so restarting at slot 0 loses
    // nothing. The offset stays put: the byte counts when next_character hands it on.
    if (source->pending_position == source->pending_count) {
        const int character = std::getc(source->file);
        if (character == EOF) return EOF;
        source->pending_count = 0;
        source->pending_position = 0;
        source->pending[source->pending_count++] = static_cast<unsigned char>(character);
    }
    return source->pending[source->pending_position];
}

int next_character(LineSource* source) {
    const int character = source->pending_position < source->pending_count
                              ? source->pending[source->pending_position++]
                              : std::getc(source->file);
    if (character != EOF) {
        ++source->offset;
        source->bytes_hash = hashed(source->bytes_hash, static_cast<unsigned char>(character));
    }
    return character;
}

LineFate fate_of(const JudgedLine& line, std::int64_t first_dollar, char colon_candidate) {
    if (line.length == 0) return LineFate::blank;
    // Tested before the dollar, so "#$FRM:C@" is a comment and is not sent.
    if (line.text[0] == '#') return LineFate::comment;
    if (first_dollar < 0) return LineFate::no_dollar;
    return colon_candidate == ':' ? LineFate::command : LineFate::no_colon;
}

const char* reason_of(LineRead read) {
    switch (read) {
        case LineRead::nul_byte: return "holds a NUL byte";
        case LineRead::ctrl_z: return "holds a Ctrl-Z (end-of-file) byte";
        case LineRead::lone_carriage_return:
            return "uses carriage returns alone as line ends; save it with LF or CR LF line ends";
        case LineRead::read_error: return "read error";
        // The check asks for a reason only after a fault, so these two do not arrive from there;
        // naming them in place of a default lets a compiler warn when LineRead gains a value.
        case LineRead::line:
        case LineRead::end_of_file: break;
    }
    return "read error";
}

}  // namespace

void begin_reading(LineSource* source, std::FILE* file) {
    *source = LineSource{};
    source->file = file;
    source->bytes_hash = empty_hash;
    while (source->pending_count < 3) {
        const int character = std::getc(file);
        if (character == EOF) break;
        source->pending[source->pending_count++] = static_cast<unsigned char>(character);
    }
    const unsigned char* start = source->pending;
    if (source->pending_count >= 2 &&
        ((start[0] == 0xFF && start[1] == 0xFE) || (start[0] == 0xFE && start[1] == 0xFF))) {
        source->utf16 = true;
    }
    if (source->pending_count == 3 && start[0] == 0xEF && start[1] == 0xBB && start[2] == 0xBF) {
        source->pending_position = 3;
        source->offset = 3;
        for (const unsigned char byte : source->pending) {
            source->bytes_hash = hashed(source->bytes_hash, byte);
        }
    }
}

// A command has a "$", three characters and a ":"; characters before the
// "$" are allowed, "#" first marks a comment. The CRs right before the LF
// (or the end of the file) are the line's end; any other CR is a fault, as
// is a Ctrl-Z anywhere but as the file's very last byte, which is the old
// end-of-file mark.
LineRead read_line(LineSource* source, JudgedLine* line) {
    std::int64_t length = 0;
    std::int64_t held_returns = 0;  // CRs read and not yet known to end the line
    std::int64_t first_dollar = -1;
    char colon_candidate = '\0';
    // Counted before reading, so a fault part-way through names the line it is in.
    line->number = ++source->line_number;
    source->line_end_seen = false;
    for (bool first_byte = true;; first_byte = false) {
        const int character = next_character(source);
        if (character == EOF) {
            if (std::ferror(source->file)) return LineRead::read_error;
            // No byte at all means no further line; after at least one byte, the end of the file
            // closes an unterminated last line instead.
            if (first_byte) return LineRead::end_of_file;
            break;
        }
        if (character == '\n') {
            source->line_end_seen = true;
            break;
        }
        if (character == '\0') return LineRead::nul_byte;
        if (character == ctrl_z) {
            // Peeking leaves the next byte for the line. "abc" and a final Ctrl-Z give the line
            // "abc", while a final Ctrl-Z alone gives no line.
            if (peek_character(source) != EOF) return LineRead::ctrl_z;
            if (std::ferror(source->file)) return LineRead::read_error;
            if (first_byte) return LineRead::end_of_file;
            continue;  // the end of the file comes next
        }
        if (character == '\r') {
            ++held_returns;
            continue;
        }
        // Any byte that gets this far proves that the held CRs were not a line end.
        if (held_returns > 0) return LineRead::lone_carriage_return;
        const char byte = static_cast<char>(character);
        if (length < longest_command_line) line->text[length] = byte;
        if (byte == '$' && first_dollar < 0) first_dollar = length;
        // In "x$FRM:C@" the dollar is at 1 and the colon at 5. Judged as bytes pass, so it also
        // works beyond the part kept in text.
        if (first_dollar >= 0 && length == first_dollar + 4) colon_candidate = byte;
        ++length;
    }
    line->length = length;
    line->text[length < longest_command_line ? length : longest_command_line] = '\0';
    line->fate = fate_of(*line, first_dollar, colon_candidate);
    return LineRead::line;
}

bool take_stamp(std::FILE* file, FileStamp* stamp) {
    *stamp = FileStamp{};
    FileStatus status = {};
    switch (platform_file_status(file, &status)) {
        case FileStatusRead::no_system_file: return true;
        case FileStatusRead::failed: return false;
        case FileStatusRead::read: break;
    }
    stamp->taken = true;
    stamp->size = status.size;
    stamp->modified_ns = status.modified_ns;
    stamp->change_time = status.change_time;
    return true;
}

bool same_stamp(const FileStamp& first, const FileStamp& second) {
    return first.taken == second.taken && first.size == second.size &&
           first.modified_ns == second.modified_ns && first.change_time == second.change_time;
}

bool still_as_checked(std::FILE* file, const LineSource& source, const CheckedFile& checked) {
    FileStamp now;
    if (!take_stamp(file, &now)) return false;
    if (same_stamp(now, checked.stamp)) return true;
    const std::int64_t checked_end = checked.byte_count;
    if (!checked.passed || !now.taken || now.size != checked_end || source.offset > checked_end) {
        return false;
    }
    // The hash at the source's place too, for what it has read so far: a file
    // changed and changed back may have been read in between.
    unsigned char block[reread_block_size];
    std::uint64_t hash = empty_hash;
    std::uint64_t hash_at_source = empty_hash;
    for (std::int64_t position = 0; position < checked_end;) {
        std::int64_t wanted = std::min<std::int64_t>(reread_block_size, checked_end - position);
        if (position < source.offset) wanted = std::min(wanted, source.offset - position);
        const int count = platform_read_file_at(file, position, block, static_cast<int>(wanted));
        if (count <= 0) return false;
        for (int k = 0; k < count; ++k) hash = hashed(hash, block[k]);
        position += count;
        if (position == source.offset) hash_at_source = hash;
    }
    return hash_at_source == source.bytes_hash && hash == checked.bytes_hash;
}

void refuse_file(const char* file_name, long line_number, const char* reason) {
    console_text("Refused ASCII file: ");
    console_escaped(file_name, std::strlen(file_name));
    if (line_number > 0) {
        console_format(", line %ld: %s\r\n", line_number, reason);
    } else {
        console_format(": %s\r\n", reason);
    }
}

FileOpening open_command_file(const char* file_name, std::FILE** file) {
    switch (platform_open_named_file(file_name, false, file)) {
        case NamedFileKind::regular: return FileOpening::opened;
        case NamedFileKind::not_regular:
            refuse_file(file_name, 0, "is not a regular file");
            return FileOpening::not_regular;
        case NamedFileKind::missing:
        case NamedFileKind::folder: break;
    }
    return FileOpening::cannot_open;
}

bool check_command_file(std::FILE* file, const char* file_name, CheckedFile* checked,
                        LineObserver observer) {
    *checked = CheckedFile{false, file_name, 0, 0, {}};
    FileStamp stamp;
    if (!take_stamp(file, &stamp)) {
        refuse_file(file_name, 0, "read error");
        return false;
    }
    LineSource source;
    begin_reading(&source, file);
    if (source.utf16) {
        refuse_file(file_name, 0, "saved as UTF-16, not as ASCII or UTF-8");
        return false;
    }
    JudgedLine line;
    for (;;) {
        const LineRead read = read_line(&source, &line);
        if (read == LineRead::end_of_file) break;
        if (read != LineRead::line) {
            refuse_file(file_name, source.line_number, reason_of(read));
            return false;
        }
        if (line.fate == LineFate::command && line.length > longest_command_line) {
            refuse_file(file_name, source.line_number, "command longer than 199 characters");
            return false;
        }
        if (observer != nullptr) observer(line);
    }
    // A system file (procfs, sysfs) reports size 0 and yet holds bytes: its
    // size cannot tell whether it changed while it was being sent.
    FileStamp after;
    if (stamp.taken && stamp.size == 0 && source.offset > 0 && take_stamp(file, &after) &&
        after.size == 0) {
        refuse_file(file_name, 0, "its size is not known (a system file?)");
        return false;
    }
    if (std::fseek(file, 0, SEEK_SET) != 0) {
        refuse_file(file_name, 0, "cannot be read twice");
        return false;
    }
    *checked = CheckedFile{true, file_name, source.offset, source.bytes_hash, stamp};
    return true;
}

bool check_command_file(std::FILE* file, const char* file_name, LineObserver observer) {
    CheckedFile checked;
    return check_command_file(file, file_name, &checked, observer);
}
