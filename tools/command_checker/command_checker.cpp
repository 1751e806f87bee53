/*
 * Judges each line of a command file and prints the verdicts with a closing tally.
 * run_command_checker settles the options first, then opens the file and passes print_line_fate to
 * check_command_file as its callback. The callback prints one verdict and raises that fate's
 * counter in lines_of_fate, so the counters must be zeroed before the check and print_summary
 * called after it.
 */
#include "command_checker.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <vector>

#include "console/console.h"
#include "protocol/command_file.h"

namespace {

constexpr char usage[] =
    "Usage: zelvo_check FILE\n"
    "Shows what Zelvo_transfer would send from the command file FILE, line by line,\n"
    "without opening a port.\n"
    "\n"
    "  -h, --help  print this help\n"
    "  --version   print the version\n"
    "\n"
    "Exit status: 0 the file would be sent, 5 it would be refused, 2 it cannot be\n"
    "opened, 1 the command line is wrong.\n";

// What each fate prints behind "line N: ", in LineFate's order; a command's
// text follows its own.
constexpr const char* fate_texts[] = {
    "command: ",
    "comment",
    "blank",
    "skipped: no \"$\"",
    "skipped: no \":\" four characters behind the first \"$\"",
};
// Sizes the counters from the text table. A new LineFate value needs its text there, or
// print_line_fate would index past the end of both arrays.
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

// "1 command", "2 commands".
void print_count(long count, const char* noun, const char* after) {
    console_format("%ld %s%s%s", count, noun, count == 1 ? "" : "s", after);
}

void print_summary() {
    print_count(lines_of(LineFate::command), "command", ", ");
    print_count(lines_of(LineFate::comment), "comment", ", ");
    print_count(lines_of(LineFate::blank), "blank line", ", ");
    // Both skipped fates share one figure: two lines without "$" and one without ":" print "3
    // skipped lines".
    print_count(lines_of(LineFate::no_dollar) + lines_of(LineFate::no_colon), "skipped line", "\n");
}

// Why a file that the utility would not open cannot be opened.
const char* reason_not_opened(const char* file_name) {
    // Asks the file system again after the failed opening, so "permission denied" is what remains
    // when the path exists and is not a folder.
    struct stat status = {};
    if (stat(file_name, &status) != 0) {
        // ENOTDIR means that an earlier part of the path is not a folder, so the file cannot exist
        // either.
        return errno == ENOENT || errno == ENOTDIR ? "does not exist" : std::strerror(errno);
    }
    if (S_ISDIR(status.st_mode)) return "is a folder";
    return "permission denied";
}

bool is_option(const char* argument, const char* short_name, const char* long_name) {
    return std::strcmp(argument, short_name) == 0 || std::strcmp(argument, long_name) == 0;
}

}  // namespace

int run_command_checker(int argument_count, char** arguments) {
    std::fill(std::begin(lines_of_fate), std::end(lines_of_fate), 0L);
    const char* const first = argument_count >= 2 ? arguments[1] : "";
    if (argument_count == 2 &&
        (is_option(first, "-h", "--help") || std::strcmp(first, "-H") == 0)) {
        console_text(usage);
        return checker_would_send;
    }
    if (argument_count == 2 && std::strcmp(first, "--version") == 0) {
        console_format("zelvo_check %s\n", ZELVO_VERSION);
        return checker_would_send;
    }
    // A lone "-" counts as a file name, while "-x" is refused as an unknown option.
    if (argument_count != 2 || (first[0] == '-' && first[1] != '\0')) {
        std::fputs(argument_count < 2   ? "zelvo_check: no FILE named\n"
                   : argument_count > 2 ? "zelvo_check: one FILE only\n"
                                        : "zelvo_check: unknown option\n",
                   stderr);
        std::fputs("Try 'zelvo_check --help'.\n", stderr);
        return checker_bad_command_line;
    }
    const char* const file_name = first;
    std::FILE* file = nullptr;
    switch (open_command_file(file_name, &file)) {
        case FileOpening::opened: break;
        case FileOpening::cannot_open: {
            // The name is escaped before it is shown, in a buffer sized by escaped_size for this
            // very length.
            std::vector<char> shown(escaped_size(std::strlen(file_name)));
            escape_control_bytes(file_name, std::strlen(file_name), shown.data(), shown.size());
            std::fprintf(stderr, "Cannot open %s: %s\n", shown.data(),
                         reason_not_opened(file_name));
            return checker_cannot_open;
        }
        // No line has been judged here, so the summary reads "0 commands, 0 comments, 0 blank
        // lines, 0 skipped lines".
        case FileOpening::not_regular: print_summary(); return checker_would_refuse;
    }
    const bool passed = check_command_file(file, file_name, print_line_fate);
    std::fclose(file);
    print_summary();
    return passed ? checker_would_send : checker_would_refuse;
}
