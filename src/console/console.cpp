#include "console/console.h"

#include <cstdarg>
#include <cstdio>

bool verbose = false;

void console_line(const char* text) {
    std::fputs(text, stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void console_text(const char* text) {
    std::fputs(text, stdout);
    std::fflush(stdout);
}

void console_format(const char* format, ...) {
    std::va_list values;
    va_start(values, format);
    std::vprintf(format, values);  // NOLINT(clang-analyzer-valist.Uninitialized): set just above
    va_end(values);
    std::fflush(stdout);
}

std::size_t escape_control_bytes(const char* text, std::size_t length, char* destination,
                                 std::size_t size) {
    static constexpr char hex_digits[] = "0123456789ABCDEF";
    std::size_t written = 0;
    std::size_t taken = 0;
    for (; taken < length; ++taken) {
        const auto byte = static_cast<unsigned char>(text[taken]);
        const bool control = byte < 0x20 || byte == 0x7F;
        const std::size_t needed = control ? 4 : 1;
        if (written + needed >= size) break;
        if (control) {
            destination[written++] = '\\';
            destination[written++] = 'x';
            destination[written++] = hex_digits[byte >> 4];
            destination[written++] = hex_digits[byte & 0x0F];
        } else {
            destination[written++] = static_cast<char>(byte);
        }
    }
    if (size > 0) destination[written] = '\0';
    return taken;
}

void console_escaped(const char* text, std::size_t length) {
    char piece[escaped_size(64)];
    while (length > 0) {
        const std::size_t taken = escape_control_bytes(text, length, piece, sizeof piece);
        console_text(piece);
        text += taken;
        length -= taken;
    }
}

void console_char(char character) {
    std::fputc(character, stdout);
    std::fflush(stdout);
}
