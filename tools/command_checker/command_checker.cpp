#include "command_checker.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "console/console.h"
#include "protocol/command_file.h"

namespace {

constexpr char usage[] =
    "Usage: zelvo_check FILE\n"
    "Shows what Zelvo_transfer would send from the command file FILE, line by line,\n"
    "without opening a port. Exit status: 0 the file would be sent, 5 it would be\n"
    "refused, 2 it cannot be opened.\n";

// What each fate prints behind "line N: ", in LineFate's order; a command's
// text follows its own.
constexpr const char* fate_texts[] = {
    "command: ",
    "comment",
    "blank",
    "skipped: no \"$\"",
    "skipped: no \":\" four characters behind the first \"$\"",
};
constexpr int fate_count = sizeof fate_texts / sizeof fate_texts[0];

long lines_of_fate[fate_count];

void print_line_fate(const JudgedLine& line) {
    const int fate = static_cast<int>(line.fate);
    ++lines_of_fate[fate];
    console_format("line %ld: %s", line.number, fate_texts[fate]);
    if (line.fate == LineFate::command) {
        console_escaped(line.text, static_cast<std::size_t>(line.length));
    }
    console_text("\n");
}

long lines_of(LineFate fate) {
    return lines_of_fate[static_cast<int>(fate)];
}

void print_summary() {
    console_format("%ld commands, %ld comments, %ld blank lines, %ld skipped lines\n",
                   lines_of(LineFate::command), lines_of(LineFate::comment),
                   lines_of(LineFate::blank),
                   lines_of(LineFate::no_dollar) + lines_of(LineFate::no_colon));
}

}  // namespace

int run_command_checker(int argument_count, char** arguments) {
    std::fill(std::begin(lines_of_fate), std::end(lines_of_fate), 0L);
    if (argument_count == 2 &&
        (std::strcmp(arguments[1], "-h") == 0 || std::strcmp(arguments[1], "-H") == 0)) {
        console_text(usage);
        return checker_would_send;
    }
    if (argument_count != 2) {
        console_text(usage);
        return checker_bad_command_line;
    }
    const char* const file_name = arguments[1];
    std::FILE* file = nullptr;
    switch (open_command_file(file_name, &file)) {
        case FileOpening::opened: break;
        case FileOpening::cannot_open:
            console_text("Cannot open ");
            console_escaped(file_name, std::strlen(file_name));
            console_text("\n");
            return checker_cannot_open;
        case FileOpening::not_regular: print_summary(); return checker_would_refuse;
    }
    const bool passed = check_command_file(file, file_name, print_line_fate);
    std::fclose(file);
    print_summary();
    return passed ? checker_would_send : checker_would_refuse;
}
