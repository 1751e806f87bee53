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

void console_char(char character) {
    std::fputc(character, stdout);
    std::fflush(stdout);
}
