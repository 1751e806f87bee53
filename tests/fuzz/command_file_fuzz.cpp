// Fuzzes the command-file check and the streaming: any bytes as a file,
// delivered in reads cut short at any points, and, while the file is sent,
// cut short or grown as another program might.
//
// Input: a flags byte (bit 0: verbose; bits 1 and 2: 1 cuts the file
// short, 2 grows it, else it stays), the streaming read at which the
// change shows, the size of the change, a count byte (1 + it modulo 8) and
// that many read sizes (0 counts as 1), used in turn; the rest is the file.
//
// The rules checked: the check passes exactly the files that a plain
// reading of the command-file rules passes, and tells of exactly their
// command lines; a refused file sends nothing; every text sent is a whole
// command line of the file as checked, in order; an unchanged file sends
// all of them. Every violated rule ends the run with __builtin_trap().

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "console/console.h"
#include "fuzz_platform.h"
#include "link/serial_port.h"
#include "protocol/command_file.h"
#include "protocol/command_streaming.h"

namespace {

using Bytes = std::vector<unsigned char>;

enum class Change { none, cut_short, grown };

// The file behind a stream that reads from memory in pieces of the planned
// sizes; once the streaming has made change_at reads, further reads see
// the changed bytes.
struct PieceFile {
    Bytes original;
    Bytes changed;
    std::vector<std::size_t> piece_sizes;
    std::size_t next_piece;
    std::size_t position;
    bool streaming;
    int streaming_reads;
    int change_at;
};

PieceFile piece_file;

ssize_t read_piece(void*, char* destination, std::size_t size) {
    PieceFile& file = piece_file;
    if (file.streaming) ++file.streaming_reads;
    const bool changed = file.streaming && file.streaming_reads > file.change_at;
    const Bytes& bytes = changed ? file.changed : file.original;
    if (file.position >= bytes.size()) return 0;
    std::size_t count = file.piece_sizes[file.next_piece++ % file.piece_sizes.size()];
    if (count > size) count = size;
    if (count > bytes.size() - file.position) count = bytes.size() - file.position;
    std::memcpy(destination, bytes.data() + file.position, count);
    file.position += count;
    return static_cast<ssize_t>(count);
}

int seek_piece(void*, off64_t* offset, int whence) {
    const auto size = static_cast<off64_t>(piece_file.original.size());
    off64_t target = *offset;
    if (whence == SEEK_CUR) target += static_cast<off64_t>(piece_file.position);
    if (whence == SEEK_END) target += size;
    if (target < 0) return -1;
    piece_file.position = static_cast<std::size_t>(target);
    *offset = target;
    return 0;
}

// The rules in their plainest reading: what the file holds for the
// regulator, or that it is refused.
struct Reading {
    bool accepted;
    std::vector<std::string> commands;
};

Reading read_plainly(const Bytes& file) {
    std::string bytes(file.begin(), file.end());
    if (bytes.size() >= 2 &&
        (bytes.compare(0, 2, "\xFF\xFE") == 0 || bytes.compare(0, 2, "\xFE\xFF") == 0)) {
        return {false, {}};
    }
    if (bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) bytes.erase(0, 3);
    if (!bytes.empty() && bytes.back() == '\x1A') bytes.pop_back();
    Reading reading = {true, {}};
    for (std::size_t start = 0; start < bytes.size();) {
        std::size_t end = bytes.find('\n', start);
        if (end == std::string::npos) end = bytes.size();
        std::string line = bytes.substr(start, end - start);
        start = end + 1;
        while (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_of(std::string("\r\x1A\0", 3)) != std::string::npos) {
            return {false, {}};
        }
        const std::size_t dollar = line.find('$');
        const bool command = !line.empty() && line[0] != '#' && dollar != std::string::npos &&
                             dollar + 4 < line.size() && line[dollar + 4] == ':';
        if (!command) continue;
        if (line.size() > 199) return {false, {}};
        reading.commands.push_back(line);
    }
    return reading;
}

std::vector<std::string> observed_commands;

void note_command(const JudgedLine& line) {
    if (line.fate == LineFate::command) observed_commands.emplace_back(line.text);
}

std::vector<std::string> texts_sent() {
    std::vector<std::string> texts;
    for (const Bytes& write : fuzz_port.writes) texts.emplace_back(write.begin(), write.end());
    return texts;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The dots, the echo and the refusals are of no interest here.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) __builtin_trap();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 4) return 0;
    const unsigned char flags = data[0];
    const auto change = static_cast<Change>((flags >> 1) & 0x03);
    const int piece_count = 1 + data[3] % 8;
    if (size < 4 + static_cast<std::size_t>(piece_count)) return 0;

    piece_file = PieceFile{};
    for (int k = 0; k < piece_count; ++k) {
        piece_file.piece_sizes.push_back(data[4 + k] == 0 ? 1 : data[4 + k]);
    }
    piece_file.original.assign(data + 4 + piece_count, data + size);
    piece_file.change_at = data[1];
    piece_file.changed = piece_file.original;
    if (change == Change::cut_short) {
        piece_file.changed.resize(piece_file.original.size() -
                                  data[2] % (piece_file.original.size() + 1));
    } else if (change == Change::grown) {
        // More of the file's own bytes, or a line end and a command.
        const std::size_t count = 1 + data[2] % 16;
        static constexpr unsigned char more[] = {'\n', '$', 'A', 'B', 'C', ':', '1'};
        const Bytes& source = piece_file.original;
        for (std::size_t k = 0; k < count; ++k) {
            piece_file.changed.push_back(k < source.size() ? source[k] : more[k % sizeof more]);
        }
    }

    reset_fuzz_port(LinkMode::USB);
    fuzz_port.answer_every_write = true;
    verbose = (flags & 0x01) != 0;
    const Reading expected = read_plainly(piece_file.original);

    static const cookie_io_functions_t piece_functions = {read_piece, nullptr, seek_piece, nullptr};
    std::FILE* file = fopencookie(nullptr, "rb", piece_functions);
    if (file == nullptr) __builtin_trap();
    observed_commands.clear();
    CheckedFile checked;
    const bool accepted = check_command_file(file, "fuzz.txt", &checked, note_command);
    if (accepted != expected.accepted) __builtin_trap();
    if (accepted && observed_commands != expected.commands) __builtin_trap();
    if (!fuzz_port.writes.empty()) __builtin_trap();

    piece_file.streaming = true;
    const StreamOutcome outcome = stream_command_file(file, checked);
    std::fclose(file);
    const std::vector<std::string> sent = texts_sent();
    if (!accepted) {
        // The utility never streams a refused file; were it streamed all
        // the same, nothing of it would go out.
        if (!sent.empty() || outcome != StreamOutcome::unreadable) __builtin_trap();
        return 0;
    }
    if (sent.size() > expected.commands.size()) __builtin_trap();
    for (std::size_t k = 0; k < sent.size(); ++k) {
        if (sent[k] != expected.commands[k]) __builtin_trap();
    }
    const bool all_sent = sent.size() == expected.commands.size();
    if (outcome == StreamOutcome::completed && !all_sent) __builtin_trap();
    if (outcome == StreamOutcome::not_accepted) __builtin_trap();
    if (change == Change::none && outcome != StreamOutcome::completed) __builtin_trap();
    return 0;
}
