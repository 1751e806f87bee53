// Standard output for every message of the utility, and the -v flag that
// decides which of them are printed. Core code, shared by every layer above
// the platform; tests link it as it is and read what it printed.
//
// Each call flushes, so that an operator (or a script reading a pipe) sees
// every message and every progress dot as it is printed.
//
// The texts that pass through here (the help text, every message, their
// spellings and spacing) are part of the output that operators' scripts
// rely on: they are kept as they are, misspellings included.
#pragma once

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

void console_char(char character);
