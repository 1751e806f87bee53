#include "console/console.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

bool verbose = false;

namespace {

// The message being put together. To a pipe it goes in one piece once it
// ends a line (or is a progress dot), so that output which has to be
// dropped is dropped in whole messages.
constexpr std::size_t message_capacity = standard_output_message_limit;
char message[message_capacity];
std::size_t message_length = 0;
bool flushed_at_exit = false;

void hand_out() {
    if (message_length == 0) return;
    platform_write_standard_output(message, message_length);
    message_length = 0;
}

void append(const char* text, std::size_t length) {
    while (length > 0) {
        if (message_length == message_capacity) hand_out();
        const std::size_t room = message_capacity - message_length;
        const std::size_t piece = length < room ? length : room;
        std::memcpy(message + message_length, text, piece);
        message_length += piece;
        text += piece;
        length -= piece;
    }
}

// A piece of a message is done. A terminal or a file is given every piece
// at once, as it always was; a pipe or a socket gets the message when it
// ends a line, and a text left without one goes with the next, or at exit.
void piece_done() {
    if (message_length == 0) return;
    if (message[message_length - 1] == '\n' || !platform_standard_output_is_pipe()) {
        hand_out();
    } else if (!flushed_at_exit) {
        flushed_at_exit = std::atexit(console_flush) == 0;
    }
}

}  // namespace

void console_flush() {
    hand_out();
}

void console_line(const char* text) {
    append(text, std::strlen(text));
    append("\n", 1);
    piece_done();
}

void console_text(const char* text) {
    append(text, std::strlen(text));
    piece_done();
}

void console_format(const char* format, ...) {
    char text[1024];
    std::va_list values;
    va_start(values, format);
    // NOLINTNEXTLINE(clang-analyzer-valist.Uninitialized): set just above
    const int length = std::vsnprintf(text, sizeof text, format, values);
    va_end(values);
    if (length < 0) return;
    append(text, static_cast<std::size_t>(length) < sizeof text ? static_cast<std::size_t>(length)
                                                                : sizeof text - 1);
    piece_done();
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
        append(piece, std::strlen(piece));
        text += taken;
        length -= taken;
    }
    piece_done();
}

void console_char(char character) {
    append(&character, 1);
    hand_out();
}
