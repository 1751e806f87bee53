/*
 * Stamps records with the time since start_clock and writes them as lines to one destination, a
 * file or standard output. The three log functions all end in write_line, which drops the record
 * while no destination is open. Clock origin, destination and last stamp are shared through
 * event_log without a lock, so the functions belong on a single thread. start_clock has to run
 * before the first record: an earlier one would carry the raw monotonic time, and last_time_us
 * would then hold later stamps up at that value.
 */
#include "event_log.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace {

struct EventLog {
    std::FILE* file = nullptr;
    bool owns_file = false;
    std::int64_t clock_origin_us = 0;
    std::int64_t last_time_us = 0;
};
EventLog event_log;

constexpr std::int64_t us_per_second = 1000000;
constexpr std::int64_t ns_per_us = 1000;
constexpr std::int64_t us_per_ms = 1000;

std::int64_t monotonic_us() {
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * us_per_second + now.tv_nsec / ns_per_us;
}

void append_hex_byte(std::string* out, unsigned char byte) {
    constexpr char digits[] = "0123456789ABCDEF";
    out->push_back(digits[byte >> 4U]);
    out->push_back(digits[byte & 0x0FU]);
}

void write_line(std::int64_t time_us, std::string_view kind, std::string_view data,
                std::string_view reason) {
    if (event_log.file == nullptr) return;
    // A command is stamped with the arrival of its last byte, which may lie
    // before a record written meanwhile; times in the log never go back.
    time_us = std::max(time_us, event_log.last_time_us);
    event_log.last_time_us = time_us;
    // The division drops the part below a millisecond, so 1999 us is printed as 1. The views need
    // not end in a zero byte, hence a length with each %.*s.
    std::fprintf(event_log.file, "%lld\t%.*s\t%.*s", static_cast<long long>(time_us / us_per_ms),
                 static_cast<int>(kind.size()), kind.data(), static_cast<int>(data.size()),
                 data.data());
    if (!reason.empty()) {
        std::fprintf(event_log.file, "\t%.*s", static_cast<int>(reason.size()), reason.data());
    }
    std::fputc('\n', event_log.file);
    std::fflush(event_log.file);
}

}  // namespace

void start_clock() {
    event_log.clock_origin_us = monotonic_us();
}

std::int64_t elapsed_us() {
    return monotonic_us() - event_log.clock_origin_us;
}

bool open_event_log(const std::string& path) {
    if (path.empty()) return true;
    if (path == "-") {
        event_log.file = stdout;
        return true;
    }
    event_log.file = std::fopen(path.c_str(), "w");
    event_log.owns_file = event_log.file != nullptr;
    return event_log.file != nullptr;
}

void close_event_log() {
    if (event_log.file == nullptr) return;
    // Standard output belongs to the process and stays open for other writers; only a stream that
    // fopen made is closed here.
    if (event_log.owns_file) {
        std::fclose(event_log.file);
    } else {
        std::fflush(event_log.file);
    }
    event_log.file = nullptr;
    event_log.owns_file = false;
}

void log_record(std::string_view kind, std::string_view data) {
    write_line(elapsed_us(), kind, data, {});
}

void log_record_at(std::int64_t time_us, std::string_view kind, std::string_view data) {
    write_line(time_us, kind, data, {});
}

void log_bad_input(std::string_view bytes, std::string_view reason) {
    write_line(elapsed_us(), "bad", hex_bytes(bytes), reason);
}

std::string hex_bytes(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size() * 3);
    for (const char byte : bytes) {
        // The blank goes ahead of every byte but the first, so none trails; empty input gives an
        // empty string.
        if (!out.empty()) out.push_back(' ');
        append_hex_byte(&out, static_cast<unsigned char>(byte));
    }
    return out;
}

std::string escaped_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char character : text) {
        const auto byte = static_cast<unsigned char>(character);
        if (byte >= 0x20 && byte <= 0x7E && byte != '\\') {
            out.push_back(character);
        } else {
            // Escaping the backslash too keeps the result unambiguous. A tab becomes \x09 and so
            // can't split a record into extra fields.
            out += "\\x";
            append_hex_byte(&out, byte);
        }
    }
    return out;
}
