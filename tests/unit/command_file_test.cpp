#include "protocol/command_file.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "console/console.h"
#include "expected_texts.h"
#include "link/serial_port.h"
#include "scripted_platform.h"

namespace {

// A command file in a temporary file of its own, opened for reading as text.
std::FILE* file_holding(const std::string& content) {
    std::FILE* file = std::tmpfile();
    std::fwrite(content.data(), 1, content.size(), file);
    std::rewind(file);
    return file;
}

// The regulator accepts every command but the ones it is told to refuse.
void answer_every_command(const std::vector<std::string>& refused = {}) {
    scripted.on_write = [refused](std::string_view written) {
        for (const std::string& text : refused) {
            if (written == text) return;
        }
        scripted.planned_reads.emplace_back("AOK");
    };
}

struct StreamRun {
    StreamOutcome outcome;
    std::vector<std::string> sent;
    std::string output;
};

StreamRun stream(const std::string& content, bool verbose_mode = false,
                 const std::vector<std::string>& refused = {}) {
    reset_scripted_platform();
    verbose = verbose_mode;
    answer_every_command(refused);
    std::FILE* file = file_holding(content);
    testing::internal::CaptureStdout();
    const StreamOutcome outcome = stream_command_file(file);
    StreamRun run = {outcome, scripted.writes, testing::internal::GetCapturedStdout()};
    std::fclose(file);
    return run;
}

struct LineCase {
    std::string line;
    std::string sent;  // empty: skipped
};

TEST(StreamCommandFile, LinesAndTheirFates) {
    const LineCase cases[] = {
        {"$ABC:1,2,3", "$ABC:1,2,3"},
        {"$ABC:1,2,3\r\n", "$ABC:1,2,3"},
        {"$ABC:1,2,3\r\r\r\n", "$ABC:1,2,3"},
        {"$ABC:\n", "$ABC:"},
        {"  $ABC:1\n", "  $ABC:1"},
        {"x$ABC:\n", "x$ABC:"},
        {"$ABC:1  # note\n", "$ABC:1  # note"},
        {" #$ABC:1\n", " #$ABC:1"},
        {"$ABC:1 \t\n", "$ABC:1 \t"},
        {"#$ABC:1\n", ""},
        {"$AB:\n", ""},
        {"$ABCD:1\n", ""},
        {"$$ABC:1\n", ""},
        {"x$ABC\n", ""},
        {"ABC:DEF\n", ""},
        {"a$b$CMD:x\n", ""},
        {"\n", ""},
        {"\r\r\n", ""},
        {"\xEF\xBB\xBF$ABC:1\n", "$ABC:1"},
    };
    for (const LineCase& expected : cases) {
        SCOPED_TRACE(expected.line);
        const StreamRun run = stream(expected.line);
        EXPECT_EQ(run.outcome, StreamOutcome::completed);
        const std::vector<std::string> sent = expected.sent.empty()
                                                  ? std::vector<std::string>{}
                                                  : std::vector<std::string>{expected.sent};
        EXPECT_EQ(run.sent, sent);
    }
}

TEST(StreamCommandFile, QuietDotsAndVerboseEcho) {
    const std::string file = "# settings\n$ABC:1\r\n\n$DEF:2\nnot a command\n$GHI:3";
    const StreamRun quiet = stream(file);
    EXPECT_EQ(quiet.output, "...");
    EXPECT_EQ(quiet.sent, (std::vector<std::string>{"$ABC:1", "$DEF:2", "$GHI:3"}));

    const StreamRun loud = stream(file, true);
    EXPECT_EQ(loud.output, expected::sending("$ABC:1") + expected::sending("$DEF:2") +
                               expected::sending("$GHI:3"));
}

TEST(StreamCommandFile, ARefusedLineStopsTheStreaming) {
    const std::string file = "$ABC:1\n$DEF:2\n$GHI:3\n";
    const StreamRun quiet = stream(file, false, {"$DEF:2"});
    EXPECT_EQ(quiet.outcome, StreamOutcome::not_accepted);
    EXPECT_EQ(quiet.sent, (std::vector<std::string>{"$ABC:1", "$DEF:2"}));
    EXPECT_EQ(quiet.output, "..");

    const StreamRun loud = stream(file, true, {"$DEF:2"});
    EXPECT_EQ(loud.output, expected::sending("$ABC:1") + expected::sending("$DEF:2") +
                               expected::not_accepted + expected::nothing_came_back);
}

TEST(StreamCommandFile, LongLinesAreJudgedWhole) {
    const std::string command199 = "$ABC:" + std::string(194, '1');
    const std::string comment250 = "#" + std::string(200, 'c') + "$XYZ:" + std::string(44, 'c');
    // Read in pieces, its tail would pass for a command of its own.
    const std::string note250 =
        std::string(150, 'n') + "$" + std::string(48, 'n') + "$XYZ:tail" + std::string(42, 'n');
    const StreamRun run =
        stream(command199 + "\n" + command199 + "\r\r\n" + comment250 + "\n" + note250 + "\n");
    EXPECT_EQ(run.outcome, StreamOutcome::completed);
    EXPECT_EQ(run.sent, (std::vector<std::string>{command199, command199}));
}

struct FileCheckCase {
    const char* name;
    std::string content;
    bool accepted;
    std::string message;
};

TEST(CheckCommandFile, RefusesWhatCannotBeSentFaithfully) {
    const std::string command200 = "$ABC:" + std::string(195, '1');
    const FileCheckCase cases[] = {
        {"ordinary file", "# c\n$ABC:1\n", true, ""},
        {"199 characters", "$ABC:" + std::string(194, '1') + "\r\n", true, ""},
        {"long comment", "#" + std::string(500, 'x') + "\n$ABC:1\n", true, ""},
        {"UTF-8 mark", "\xEF\xBB\xBF$ABC:1\n", true, ""},
        {"empty file", "", true, ""},
        {"200 characters", "$ABC:1\n" + command200 + "\n", false,
         expected::refused("cmd.txt", 2, "command longer than 199 characters")},
        {"NUL at the start of a line", "$ABC:1\n\n" + std::string(1, '\0') + "$DEF:2\n", false,
         expected::refused("cmd.txt", 3, "holds a NUL byte")},
        {"NUL inside a line", std::string("$ABC:1\0tail\n", 12), false,
         expected::refused("cmd.txt", 1, "holds a NUL byte")},
        {"UTF-16 little endian", std::string("\xFF\xFE$\0A\0", 6), false,
         expected::refused("cmd.txt", "saved as UTF-16, not as ASCII or UTF-8")},
        {"UTF-16 big endian", std::string("\xFE\xFF\0$\0A", 6), false,
         expected::refused("cmd.txt", "saved as UTF-16, not as ASCII or UTF-8")},
    };
    for (const FileCheckCase& expected : cases) {
        SCOPED_TRACE(expected.name);
        reset_scripted_platform();
        std::FILE* file = file_holding(expected.content);
        testing::internal::CaptureStdout();
        EXPECT_EQ(check_command_file(file, "cmd.txt"), expected.accepted);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), expected.message);
        if (expected.accepted) {
            EXPECT_EQ(std::ftell(file), 0L);  // left at its start for the streaming
        }
        std::fclose(file);
    }
}

TEST(CheckCommandFile, AReadErrorRefusesTheFile) {
    // A stream opened for writing only cannot be read.
    std::FILE* file = std::fopen("/dev/null", "w");
    ASSERT_NE(file, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(check_command_file(file, "cmd.txt"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              expected::refused("cmd.txt", 1, "read error"));
    std::fclose(file);
}

TEST(StreamCommandFile, AReadErrorDuringStreamingIsAFailure) {
    reset_scripted_platform();
    std::FILE* file = std::fopen("/dev/null", "w");
    ASSERT_NE(file, nullptr);
    testing::internal::CaptureStdout();
    EXPECT_EQ(stream_command_file(file), StreamOutcome::unreadable);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected::read_failed(1));
    EXPECT_TRUE(scripted.writes.empty());
    std::fclose(file);
}

}  // namespace
