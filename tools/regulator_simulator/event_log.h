// The simulator's clock and its log: one record per line, flushed per line,
// "<milliseconds since start>\t<kind>\t<data>" (a bad record adds a fourth
// field, the reason).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// Starts the clock that every record is stamped against.
void start_clock();

// Microseconds on the monotonic clock since start_clock.
std::int64_t elapsed_us();

// Opens the log: a file name, "-" for standard output. An empty name keeps
// the log closed, and records are dropped.
bool open_event_log(const std::string& path);
void close_event_log();

void log_record(std::string_view kind, std::string_view data);
void log_record_at(std::int64_t time_us, std::string_view kind, std::string_view data);
void log_bad_input(std::string_view bytes, std::string_view reason);

// "AA E7 F0": upper-case hexadecimal, one blank between bytes.
std::string hex_bytes(std::string_view bytes);

// Printable ASCII as it is; a backslash and every other byte as \xHH.
std::string escaped_text(std::string_view text);
