// The checker and the utility over one table of files: the same verdict,
// the same refusal line, and the checker's command lines exactly the texts
// that the utility sends.
#include "command_checker.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "console/console.h"
#include "expected_texts.h"
#include "protocol/command_file.h"
#include "protocol/command_streaming.h"
#include "scripted_platform.h"

namespace {

// What one run of either program showed: 0 for a file carried through, 2 for one that cannot be
// opened, 5 for one refused. sent stays empty for the checker, which only lists commands.
struct Verdict {
    int status;
    std::string output;
    std::vector<std::string> sent;
};

// The utility's way with the file: open, check, stream to a regulator that
// answers every command.
Verdict utility_verdict(const std::string& path) {
    reset_scripted_platform();
    scripted.on_write = [](std::string_view) { scripted.planned_reads.emplace_back("AOK"); };
    Verdict verdict = {};
    std::FILE* file = nullptr;
    CheckedFile checked;
    testing::internal::CaptureStdout();
    const FileOpening opening = open_command_file(path.c_str(), &file);
    if (opening == FileOpening::cannot_open) {
        verdict.status = 2;
    } else if (opening == FileOpening::not_regular ||
               !check_command_file(file, path.c_str(), &checked)) {
        verdict.status = 5;
    } else {
        verdict.status = stream_command_file(file, checked) == StreamOutcome::completed ? 0 : 5;
    }
    if (file != nullptr) std::fclose(file);
    verdict.output = testing::internal::GetCapturedStdout();
    verdict.sent = scripted.writes;
    return verdict;
}

Verdict checker_verdict(const std::string& path) {
    std::string program = "zelvo_check";
    std::string argument = path;
    // The arguments are writable copies, as argv takes char pointers. The closing null is not part
    // of the count of 2.
    char* arguments[] = {program.data(), argument.data(), nullptr};
    testing::internal::CaptureStdout();
    Verdict verdict = {};
    verdict.status = run_command_checker(2, arguments);
    verdict.output = testing::internal::GetCapturedStdout();
    return verdict;
}

std::string escaped(const std::string& text) {
    std::vector<char> shown(escaped_size(text.size()));
    escape_control_bytes(text.data(), text.size(), shown.data(), shown.size());
    // The result is read up to its zero byte, so the buffer must have room for that byte besides
    // the escaped text.
    return shown.data();
}

// The texts of the checker's "line N: command: TEXT" lines.
std::vector<std::string> listed_commands(const std::string& output) {
    std::vector<std::string> commands;
    const std::string mark = ": command: ";
    std::size_t start = 0;
    // Only lines that end in a line feed are looked at; a last line without one would be left out.
    for (std::size_t end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
        const std::string line = output.substr(start, end - start);
        const std::size_t at = line.find(mark);
        if (line.rfind("line ", 0) == 0 && at != std::string::npos) {
            commands.push_back(line.substr(at + mark.size()));
        }
    }
    return commands;
}

struct CheckerCase {
    const char* name;
    std::string content;  // written to cmd.txt
    int status;
    std::string checker_output;  // with NAME for the path
};

// The path must not hold "NAME" itself: each search starts from the front again and would find it
// without end.
std::string replace_name(std::string text, const std::string& path) {
    for (std::size_t at; (at = text.find("NAME")) != std::string::npos;) {
        text.replace(at, 4, path);
    }
    return text;
}

class CommandChecker : public testing::Test {
protected:
    void SetUp() override {
        // An array and not a pointer to a literal, because mkdtemp writes the name it made over
        // the X characters.
        char pattern[] = "/tmp/zelvo-checker-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
    }
    void TearDown() override {
        const std::string command = "rm -rf " + folder;
        EXPECT_EQ(std::system(command.c_str()), 0);
    }
    std::string write_file(const std::string& content) const {
        std::string path = folder + "/cmd.txt";
        // Binary mode and an explicit length keep zero bytes, CR and Ctrl-Z as the case gives
        // them. Each call replaces the file of the call before.
        std::FILE* file = std::fopen(path.c_str(), "wb");
        std::fwrite(content.data(), 1, content.size(), file);
        std::fclose(file);
        return path;
    }

    // Both verdicts on path; the checker's output must be expected_output.
    void compare(const std::string& path, int status, const std::string& expected_output) const {
        const Verdict utility = utility_verdict(path);
        const Verdict checker = checker_verdict(path);
        EXPECT_EQ(checker.output, expected_output);
        EXPECT_EQ(checker.status, status);
        EXPECT_EQ(utility.status, status);
        if (status == 0) {
            std::vector<std::string> sent_as_shown;
            // The checker shows control bytes escaped while the utility sends them raw. A sent tab
            // is turned into \x09 here so that both sides can be compared.
            for (const std::string& text : utility.sent) sent_as_shown.push_back(escaped(text));
            EXPECT_EQ(listed_commands(checker.output), sent_as_shown);
        } else {
            // Quiet, the utility printed its refusal, if any, and nothing else.
            EXPECT_NE(checker.output.find(utility.output), std::string::npos) << utility.output;
            // Even the commands that the checker listed ahead of the bad line must not have gone
            // out.
            EXPECT_TRUE(utility.sent.empty());
        }
    }

    std::string folder;
};

TEST_F(CommandChecker, AgreesWithTheUtilityOnEveryFile) {
    const std::string summary_none = "0 commands, 0 comments, 0 blank lines, 0 skipped lines\n";
    const CheckerCase cases[] = {
        {"every fate",
         "# settings\n$CHG:14.4,13.6\r\n\n  $LOG:1\nnotes\n$CHG14.4\n$NAM:van\t\x1B[1m\x1A", 0,
         "line 1: comment\n"
         "line 2: command: $CHG:14.4,13.6\n"
         "line 3: blank\n"
         "line 4: command:   $LOG:1\n"
         "line 5: skipped: no \"$\"\n"
         "line 6: skipped: no \":\" four characters behind the first \"$\"\n"
         "line 7: command: $NAM:van\\x09\\x1B[1m\n"
         "3 commands, 1 comment, 1 blank line, 2 skipped lines\n"},
        {"empty", "", 0, summary_none},
        {"UTF-8 mark", "\xEF\xBB\xBF$ABC:1\n", 0,
         "line 1: command: $ABC:1\n1 command, 0 comments, 0 blank lines, 0 skipped lines\n"},
        {"NUL", std::string("$ABC:1\n#\n$DEF:\0\n", 16), 5,
         "line 1: command: $ABC:1\nline 2: comment\n" +
             expected::refused("NAME", 3, "holds a NUL byte") +
             "1 command, 1 comment, 0 blank lines, 0 skipped lines\n"},
        {"Ctrl-Z inside", "$ABC:1\n\x1A$DEF:2\n", 5,
         "line 1: command: $ABC:1\n" +
             expected::refused("NAME", 2, "holds a Ctrl-Z (end-of-file) byte") +
             "1 command, 0 comments, 0 blank lines, 0 skipped lines\n"},
        {"CR-only line ends", "# a\r$ABC:1\r", 5,
         expected::refused("NAME", 1,
                           "uses carriage returns alone as line ends; save it with LF or CR LF "
                           "line ends") +
             summary_none},
        {"200 characters", "$ABC:" + std::string(195, '1') + "\n", 5,
         expected::refused("NAME", 1, "command longer than 199 characters") + summary_none},
        {"UTF-16", std::string("\xFF\xFE$\0A\0", 6), 5,
         expected::refused("NAME", "saved as UTF-16, not as ASCII or UTF-8") + summary_none},
    };
    for (const CheckerCase& expected : cases) {
        SCOPED_TRACE(expected.name);
        const std::string path = write_file(expected.content);
        // The expected text can be completed only now, since the folder gets a new name for each
        // test.
        compare(path, expected.status, replace_name(expected.checker_output, path));
    }
}

TEST_F(CommandChecker, AgreesOnNamesThatAreNoFile) {
    const std::string fifo = folder + "/fifo";
    // The pipe has no writer, so an ordinary blocking open for reading would hang the test here.
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    compare(fifo, 5,
            expected::refused(fifo, "is not a regular file") +
                "0 commands, 0 comments, 0 blank lines, 0 skipped lines\n");
    // Linux only, so the check is left out where the file is missing. It holds the process name, a
    // line without "$", which is why one skipped line is reported ahead of the refusal.
    if (access("/proc/self/comm", R_OK) == 0) {
        compare("/proc/self/comm", 5,
                "line 1: skipped: no \"$\"\n" +
                    expected::refused("/proc/self/comm", "its size is not known (a system file?)") +
                    "0 commands, 0 comments, 0 blank lines, 1 skipped line\n");
    }
    // Why is said on standard error (tests/process/test_helper_programs.py).
    compare(folder + "/missing.txt", 2, "");
    // A folder ends like a missing file, with 2 for "cannot open" and not with the 5 that the pipe
    // gets.
    compare(folder, 2, "");
}

TEST(CommandCheckerCommandLine, UsageOnRequestAndOneLineOnStandardErrorWhenWrong) {
    struct UsageCase {
        std::vector<std::string> arguments;
        int status;
    };
    const UsageCase cases[] = {{{"-h"}, 0}, {{"-H"}, 0}, {{"--help"}, 0},
                               {{}, 1},     {{"-x"}, 1}, {{"a.txt", "b.txt"}, 1}};
    for (const UsageCase& expected : cases) {
        std::vector<std::string> arguments = {"zelvo_check"};
        arguments.insert(arguments.end(), expected.arguments.begin(), expected.arguments.end());
        std::vector<char*> pointers;
        pointers.reserve(arguments.size() + 1);
        // The pointers lead into the strings of arguments, so that vector must not grow or change
        // from here until the call is over.
        for (std::string& argument : arguments) pointers.push_back(argument.data());
        pointers.push_back(nullptr);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_EQ(run_command_checker(static_cast<int>(arguments.size()), pointers.data()),
                  expected.status);
        const std::string errors = testing::internal::GetCapturedStderr();
        const std::string output = testing::internal::GetCapturedStdout();
        if (expected.status == 0) {
            // rfind with position 0 looks only at the front, so the output has to begin with the
            // usage line.
            EXPECT_EQ(output.rfind("Usage: zelvo_check FILE\n", 0), 0u);
            EXPECT_EQ(errors, "");
        } else {
            // A wrong command line leaves standard output empty, so that usage help is never taken
            // for a listing.
            EXPECT_EQ(output, "");
            EXPECT_NE(errors.find("Try 'zelvo_check --help'.\n"), std::string::npos) << errors;
        }
    }
}

}  // namespace
