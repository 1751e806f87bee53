// Standard output for every message of the utility, and the -v flag that
// decides which of them are printed. Core code, shared by every layer above
// the platform; tests link it as it is and read what it printed.
//
// Each call's text goes out at once, so that an operator (or a script
// reading a pipe) sees every message and every progress dot as it is
// printed. To a pipe or a socket the pieces of one line go out together,
// so that an output that nobody reads loses whole messages only (see
// platform_write_standard_output).
//
// The texts that pass through here (the help text, every message, their
// spellings and spacing) are part of the output that operators' scripts
// rely on: they are kept as they are, misspellings included.
#pragma once

#include <cstddef>

// Set by -v; most messages are printed only when it is set.
extern bool verbose;

// puts: the text and one line feed.
void console_line(const char* text);

// The text as it stands, nothing added.
void console_text(const char* text);

// printf with a constant format; values are passed as arguments, never
// as the format.
#if defined(__GNUC__)
__attribute__((format(printf, 1, 2)))
#endif
void console_format(const char* format, ...);

// A progress dot: it goes out at once.
void console_char(char character);

// Hands out a text that was left without a line end (the last words before
// an exit); done by itself at exit.
void console_flush();

// Room for text of length n once escaped, terminating zero included.
inline constexpr std::size_t escaped_size(std::size_t length) {
    return length * 4 + 1;
}

// Copies length bytes of text into destination with every control byte
// (below 0x20, and 0x7F) written as \xHH, so that text from a file or a
// device cannot drive the operator's terminal. Stops where the next byte
// would not fit size (terminating zero included); returns the bytes of
// text taken.
std::size_t escape_control_bytes(const char* text, std::size_t length, char* destination,
                                 std::size_t size);

// Prints length bytes of text, control bytes escaped as above: the way to
// show a name or a line from a file, or bytes from the regulator.
void console_escaped(const char* text, std::size_t length);
