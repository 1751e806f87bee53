#include "protocol/command_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "console/console.h"
#include "expected_texts.h"
#include "link/serial_port.h"
#include "platform/platform.h"
#include "protocol/command_streaming.h"
#include "scripted_platform.h"

namespace {

// A command file in a temporary file of its own, opened for reading.
std::FILE* file_holding(const std::string& content) {
    std::FILE* file = std::tmpfile();
    std::fwrite(content.data(), 1, content.size(), file);
    // The rewind also puts the buffered bytes into the file itself, so that its size can be read
    // from the descriptor, and takes the position back to the first byte.
    std::rewind(file);
    return file;
}

// What another program does to the file while a command is out.
using FileChange = std::function<void(int descriptor)>;

// The regulator accepts every command but the ones it is told to refuse;
// change, when given, is done to the file as the change_after-th command
// (from 1) goes out.
void answer_every_command(const std::vector<std::string>& refused, std::FILE* file,
                          const FileChange& change = nullptr, int change_after = 0) {
    // The handler outlives this call, so it holds copies of the list and the change; file is only
    // a pointer and has to stay open while commands go out.
    scripted.on_write = [refused, file, change, change_after](std::string_view written) {
        // The write under way is already counted, so with change_after 1 the change falls on the
        // first command, before its reply is planned.
        if (change && static_cast<int>(scripted.writes.size()) == change_after) {
            change(fileno(file));
        }
        for (const std::string& text : refused) {
            // A refusal is silence: no read is planned, so the streaming finds no answer.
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

// Checks the file, as the utility does, then streams it.
StreamRun stream(const std::string& content, bool verbose_mode = false,
                 const std::vector<std::string>& refused = {}, const FileChange& change = nullptr,
                 int change_after = 0) {
    reset_scripted_platform();
    std::FILE* file = file_holding(content);
    testing::internal::CaptureStdout();
    CheckedFile checked;
    const bool passed = check_command_file(file, "cmd.txt", &checked);
    const std::string check_output = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(passed) << check_output;
    verbose = verbose_mode;
    answer_every_command(refused, file, change, change_after);
    testing::internal::CaptureStdout();
    const StreamOutcome outcome = stream_command_file(file, checked);
    StreamRun run = {outcome, scripted.writes, testing::internal::GetCapturedStdout()};
    std::fclose(file);
    return run;
}

// Filled by note_fate, which is given a line and no place to store it. It has to be cleared before
// each check.
std::vector<LineFate> observed_fates;

void note_fate(const JudgedLine& line) {
    observed_fates.push_back(line.fate);
}

struct LineCase {
    std::string line;
    LineFate fate;
    std::string sent;  // empty: skipped
};

TEST(StreamCommandFile, LinesAndTheirFates) {
    using enum LineFate;
    // A command has a colon four places behind its first dollar sign. In x$ABC: the dollar is at
    // index 1 and the colon at 5, so it counts; in $$ABC:1 the first dollar is at 0 and index 4
    // holds C, so it does not, though the second dollar would fit. A hash marks a comment only as
    // the very first character. Line ends, a closing Ctrl-Z and a leading UTF-8 mark are cut off;
    // blanks and trailing notes are sent.
    const LineCase cases[] = {
        {"$ABC:1,2,3", command, "$ABC:1,2,3"},
        {"$ABC:1,2,3\r\n", command, "$ABC:1,2,3"},
        {"$ABC:1,2,3\r\r\r\n", command, "$ABC:1,2,3"},
        {"$ABC:1,2,3\r", command, "$ABC:1,2,3"},  // its CR ends the file's last line
        {"$ABC:\n", command, "$ABC:"},
        {"  $ABC:1\n", command, "  $ABC:1"},
        {"x$ABC:\n", command, "x$ABC:"},
        {"$ABC:1  # note\n", command, "$ABC:1  # note"},
        {" #$ABC:1\n", command, " #$ABC:1"},
        {"$ABC:1 \t\n", command, "$ABC:1 \t"},
        {"$ABC:\x1B[2J\x7F\n", command, "$ABC:\x1B[2J\x7F"},  // sent as it stands
        {"$ABC:1\x1A", command, "$ABC:1"},  // the old end-of-file mark is no part of it
        {"#$ABC:1\n", comment, ""},
        {"#\n", comment, ""},
        {"$AB:\n", no_colon, ""},
        {"$ABCD:1\n", no_colon, ""},
        {"$$ABC:1\n", no_colon, ""},
        {"x$ABC\n", no_colon, ""},
        {"a$b$CMD:x\n", no_colon, ""},
        {"ABC:DEF\n", no_dollar, ""},
        {"   \n", no_dollar, ""},
        {"\n", blank, ""},
        {"\r\r\n", blank, ""},
        {"\r\x1A", blank, ""},
        {"\xEF\xBB\xBF$ABC:1\n", command, "$ABC:1"},
    };
    for (const LineCase& expected : cases) {
        SCOPED_TRACE(expected.line);
        const StreamRun run = stream(expected.line);
        EXPECT_EQ(run.outcome, StreamOutcome::completed);
        const std::vector<std::string> sent = expected.sent.empty()
                                                  ? std::vector<std::string>{}
                                                  : std::vector<std::string>{expected.sent};
        EXPECT_EQ(run.sent, sent);

        observed_fates.clear();
        std::FILE* file = file_holding(expected.line);
        testing::internal::CaptureStdout();
        EXPECT_TRUE(check_command_file(file, "cmd.txt", note_fate));
        testing::internal::GetCapturedStdout();
        // Comparing the whole list also shows that a line end starts no further line: $ABC: with
        // its LF gives one fate, not two.
        EXPECT_EQ(observed_fates, std::vector<LineFate>{expected.fate});
        std::fclose(file);
    }
}

TEST(StreamCommandFile, QuietDotsAndVerboseEcho) {
    // Six lines, three of them commands. The comment, the blank line and the text without a dollar
    // sign leave neither dot nor echo.
    const std::string file = "# settings\n$ABC:1\r\n\n$DEF:2\nnot a command\n$GHI:3";
    const StreamRun quiet = stream(file);
    EXPECT_EQ(quiet.output, "...");
    EXPECT_EQ(quiet.sent, (std::vector<std::string>{"$ABC:1", "$DEF:2", "$GHI:3"}));

    const StreamRun loud = stream(file, true);
    EXPECT_EQ(loud.output, expected::sending("$ABC:1") + expected::sending("$DEF:2") +
                               expected::sending("$GHI:3"));
}

TEST(StreamCommandFile, TheEchoShowsControlBytesAndSendsThemUnchanged) {
    const StreamRun loud = stream("$NAM:\x1B]0;x\x07\tvan\x7F\n", true);
    // Each doubled backslash is one real backslash, so the echo spells the tab as the four
    // characters \x09. A raw ESC could be acted on by the terminal.
    EXPECT_EQ(loud.output, expected::sending("$NAM:\\x1B]0;x\\x07\\x09van\\x7F"));
    EXPECT_EQ(loud.sent, std::vector<std::string>{"$NAM:\x1B]0;x\x07\tvan\x7F"});
}

TEST(StreamCommandFile, ARefusedLineStopsTheStreaming) {
    const std::string file = "$ABC:1\n$DEF:2\n$GHI:3\n";
    const StreamRun quiet = stream(file, false, {"$DEF:2"});
    EXPECT_EQ(quiet.outcome, StreamOutcome::not_accepted);
    EXPECT_EQ(quiet.sent, (std::vector<std::string>{"$ABC:1", "$DEF:2"}));
    EXPECT_EQ(quiet.output, "..");

    const StreamRun loud = stream(file, true, {"$DEF:2"});
    EXPECT_EQ(loud.output, expected::sending("$ABC:1") + expected::sending("$DEF:2") +
                               expected::not_accepted + expected::nothing_came_back +
                               expected::partly_sent(1));
    // How many went before it, whichever line it is.
    EXPECT_EQ(stream(file, true, {"$ABC:1"}).output,
              expected::sending("$ABC:1") + expected::not_accepted + expected::nothing_came_back +
                  expected::partly_sent(0));
    EXPECT_EQ(stream(file, true, {"$GHI:3"}).output,
              expected::sending("$ABC:1") + expected::sending("$DEF:2") +
                  expected::sending("$GHI:3") + expected::not_accepted +
                  expected::nothing_came_back + expected::partly_sent(2));
}

TEST(StreamCommandFile, LongLinesAreJudgedWhole) {
    // The prefix has 5 characters, so 194 more make 199, the longest command that passes the
    // check.
    const std::string command199 = "$ABC:" + std::string(194, '1');
    const std::string comment250 = "#" + std::string(200, 'c') + "$XYZ:" + std::string(44, 'c');
    // Read in pieces, its tail would pass for a command of its own.
    const std::string note250 =
        std::string(150, 'n') + "$" + std::string(48, 'n') + "$XYZ:tail" + std::string(42, 'n');
    // In note250, 150 + 1 + 48 characters come before $XYZ:tail, so a reader taking 199 at a time
    // would begin its second piece exactly there. Judged whole, the line has its first dollar at
    // index 150 with no colon four places on, and is skipped.
    const StreamRun run =
        stream(command199 + "\n" + command199 + "\r\r\n" + comment250 + "\n" + note250 + "\n");
    EXPECT_EQ(run.outcome, StreamOutcome::completed);
    EXPECT_EQ(run.sent, (std::vector<std::string>{command199, command199}));
}

// The file's modification time, moved on by a second: a rewrite that a
// coarse clock could otherwise hide.
void touch_later(int descriptor) {
    struct stat status = {};
    ASSERT_EQ(fstat(descriptor, &status), 0);
    struct timespec times[2] = {{0, UTIME_OMIT}, status.st_mtim};
    ++times[1].tv_sec;
    ASSERT_EQ(futimens(descriptor, times), 0);
}

void write_at(int descriptor, const std::string& bytes, off_t offset) {
    // pwrite goes past the stream's buffer and leaves the file position where it was, so the
    // streaming reads on undisturbed. A short write counts as a failure.
    ASSERT_EQ(pwrite(descriptor, bytes.data(), bytes.size(), offset),
              static_cast<ssize_t>(bytes.size()));
}

// A rewrite that puts the modification time back as it was, to the
// nanosecond; only the change time, which no program can set, tells.
void rewrite_and_put_the_time_back(int descriptor, const std::string& bytes) {
    struct stat before = {};
    ASSERT_EQ(fstat(descriptor, &before), 0);
    write_at(descriptor, bytes, 0);
    // Size and modification time end up unchanged, so this step of the scripted change time is all
    // the streaming has left to notice.
    ++scripted.file_change_time;
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(futimens(descriptor, times), 0);
    // Proves the disguise: if the size or the modification time differed, the case could pass
    // without the change time being compared at all.
    struct stat after = {};
    ASSERT_EQ(fstat(descriptor, &after), 0);
    ASSERT_EQ(after.st_size, before.st_size);
    ASSERT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
    ASSERT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

// One way to alter the file during streaming. refused_line counts from 1 and is the line due next
// when the change is noticed.
struct ChangeCase {
    const char* name;
    FileChange change;
    int change_after;  // commands out when it happens
    std::vector<std::string> sent;
    long refused_line;
};

TEST(StreamCommandFile, AFileChangedUnderWayStopsBeforeTheNextLine) {
    // 21 bytes; every line is read from the stream's buffer, from before
    // the change, so only the file's size and time can tell.
    const std::string file = "$ABC:1\n$DEF:2\n$GHI:3\n";
    const ChangeCase cases[] = {
        {"truncated behind a line",
         [](int fd) { ASSERT_EQ(ftruncate(fd, 7), 0); },
         1,
         {"$ABC:1"},
         2},
        {"truncated inside a line",
         [](int fd) { ASSERT_EQ(ftruncate(fd, 17), 0); },
         2,
         {"$ABC:1", "$DEF:2"},
         3},
        {"grown", [](int fd) { write_at(fd, "$XYZ:9\n", 21); }, 1, {"$ABC:1"}, 2},
        {"rewritten, same size",
         [](int fd) {
             write_at(fd, "$ABC:1\n$DEF:7\n$GHI:3\n", 0);
             touch_later(fd);
         },
         1,
         {"$ABC:1"},
         2},
        {"rewritten, same size, its time put back",
         [](int fd) { rewrite_and_put_the_time_back(fd, "$ABC:1\n$DEF:7\n$GHI:3\n"); },
         1,
         {"$ABC:1"},
         2},
        {"grown behind its last line",
         [](int fd) { write_at(fd, "$XYZ:9\n", 21); },
         3,
         {"$ABC:1", "$DEF:2", "$GHI:3"},
         4},
    };
    for (const ChangeCase& expected : cases) {
        // Both modes are run because the stop has to come before the next line is announced: dots
        // or echoes may appear for sent commands only.
        for (const bool verbose_mode : {false, true}) {
            SCOPED_TRACE(std::string(expected.name) + (verbose_mode ? ", verbose" : ""));
            const StreamRun run =
                stream(file, verbose_mode, {}, expected.change, expected.change_after);
            EXPECT_EQ(run.outcome, StreamOutcome::unreadable);
            EXPECT_EQ(run.sent, expected.sent);
            std::string announced;
            for (const std::string& text : expected.sent) {
                announced += verbose_mode ? expected::sending(text) : ".";
            }
            EXPECT_EQ(run.output, announced + expected::refused("cmd.txt", expected.refused_line,
                                                                "changed while it was being sent"));
        }
    }
}

// Two commands, a comment longer than the stream's buffer, and a third
// command, which is read from the file only after a change while the second
// is out.
const std::string comment_block = [] {
    std::string lines;
    for (int k = 0; k < 100; ++k) lines += "#" + std::string(99, 'x') + "\n";
    return lines;
}();
const std::string beyond_the_buffer = "$ABC:1\n$DEF:2\n" + comment_block + "$GHI:3\n";
const std::string last_command_changed = "$ABC:1\n$DEF:2\n" + comment_block + "$GHI:7\n";
constexpr long last_command_line = 103;

struct SameBytesCase {
    const char* name;
    std::function<FileChange(const std::string& content)> change_of;
};

TEST(StreamCommandFile, AFileWhoseBytesDidNotChangeIsSentWhole) {
    // The stamp moves, the bytes stay: the file is read again, and holds
    // what the check read.
    const SameBytesCase cases[] = {
        {"its attributes changed",
         [](const std::string&) { return [](int) { ++scripted.file_change_time; }; }},
        {"saved again unchanged", [](const std::string&) { return touch_later; }},
        {"changed, and changed back before it was read",
         [](const std::string& content) {
             return [content](int fd) {
                 std::string other = content;
                 std::replace(other.begin(), other.end(), '$', '%');
                 write_at(fd, other, 0);
                 write_at(fd, content, 0);
                 ++scripted.file_change_time;
             };
         }},
    };
    const std::vector<std::string> all_three = {"$ABC:1", "$DEF:2", "$GHI:3"};
    const std::string contents[] = {
        "$ABC:1\n$DEF:2\n$GHI:3\n",
        "\xEF\xBB\xBF$ABC:1\r\n$DEF:2\r\n$GHI:3\r\n\x1A",  // the mark and the Ctrl-Z not sent
        beyond_the_buffer,
    };
    for (const std::string& content : contents) {
        for (const SameBytesCase& expected : cases) {
            for (const int change_after : {1, 2}) {
                SCOPED_TRACE(std::string(expected.name) + ", " + std::to_string(content.size()) +
                             " bytes, after command " + std::to_string(change_after));
                const StreamRun run =
                    stream(content, false, {}, expected.change_of(content), change_after);
                EXPECT_EQ(run.outcome, StreamOutcome::completed);
                EXPECT_EQ(run.sent, all_three);
                EXPECT_EQ(run.output, "...");
            }
        }
    }
}

TEST(StreamCommandFile, BytesReadWhileTheFileWasChangedAreNotSentThoughItWasChangedBack) {
    // The third command is read from the changed file; by the time the
    // stream looks again, the file holds the checked bytes once more.
    bool changed_back = false;
    const FileChange change = [&changed_back](int fd) {
        write_at(fd, last_command_changed, 0);
        ++scripted.file_change_time;
        scripted.on_file_read = [fd, &changed_back] {
            if (changed_back) return;
            changed_back = true;
            write_at(fd, beyond_the_buffer, 0);
            ++scripted.file_change_time;
        };
    };
    const StreamRun run = stream(beyond_the_buffer, false, {}, change, 2);
    EXPECT_TRUE(changed_back);
    EXPECT_EQ(run.outcome, StreamOutcome::unreadable);
    EXPECT_EQ(run.sent, (std::vector<std::string>{"$ABC:1", "$DEF:2"}));
    EXPECT_EQ(run.output, ".." + expected::refused("cmd.txt", last_command_line,
                                                   "changed while it was being sent"));

    // Left changed, the file is refused at the same line.
    const StreamRun left = stream(
        beyond_the_buffer, false, {},
        [](int fd) { rewrite_and_put_the_time_back(fd, last_command_changed); }, 2);
    EXPECT_EQ(left.sent, (std::vector<std::string>{"$ABC:1", "$DEF:2"}));
    EXPECT_EQ(left.output, ".." + expected::refused("cmd.txt", last_command_line,
                                                    "changed while it was being sent"));
}

struct BytesChangeCase {
    const char* name;
    std::string streamed;
    std::vector<std::string> sent;
    long refused_line;
};

TEST(StreamCommandFile, ALineIsSentOnlyWhereTheCheckedBytesSayItEnds) {
    // Memory streams have no size or time to compare: what is read must
    // itself end each line within the bytes checked, or exactly at their end.
    std::string checked = "$ABC:1\n$DEF:22\n";
    const BytesChangeCase cases[] = {
        {"cut inside a line", "$ABC:1\n$DEF:2", {"$ABC:1"}, 2},
        {"cut behind a line", "$ABC:1\n", {"$ABC:1"}, 2},
        {"grown", "$ABC:1\n$DEF:22\n$GHI:3", {"$ABC:1", "$DEF:22"}, 3},
        {"grown inside its last line", "$ABC:1\n$DEF:223\n", {"$ABC:1"}, 2},
    };
    for (const BytesChangeCase& expected : cases) {
        SCOPED_TRACE(expected.name);
        reset_scripted_platform();
        std::FILE* checked_stream = fmemopen(checked.data(), checked.size(), "rb");
        std::string streamed = expected.streamed;
        std::FILE* streamed_stream = fmemopen(streamed.data(), streamed.size(), "rb");
        testing::internal::CaptureStdout();
        CheckedFile checked_file;
        ASSERT_TRUE(check_command_file(checked_stream, "cmd.txt", &checked_file));
        answer_every_command({}, streamed_stream);
        EXPECT_EQ(stream_command_file(streamed_stream, checked_file), StreamOutcome::unreadable);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  std::string(expected.sent.size(), '.') +
                      expected::refused("cmd.txt", expected.refused_line,
                                        "changed while it was being sent"));
        EXPECT_EQ(scripted.writes, expected.sent);
        std::fclose(checked_stream);
        std::fclose(streamed_stream);
    }
}

struct FileCheckCase {
    const char* name;
    std::string content;
    bool accepted;
    std::string message;
};

TEST(CheckCommandFile, RefusesWhatCannotBeSentFaithfully) {
    const std::string command200 = "$ABC:" + std::string(195, '1');
    const std::string lone_returns =
        "uses carriage returns alone as line ends; save it with LF or CR LF line ends";
    const std::string ctrl_z = "holds a Ctrl-Z (end-of-file) byte";
    // Strings with a NUL inside need their length given, or they would end at it: $ABC:1, the NUL,
    // tail and the LF make 12. A UTF-16 file holds NULs too, yet is reported by its mark and
    // without a line number. Ctrl-Z passes only as the very last byte, so of two at the end the
    // first is refused. A CR passes when only CRs stand between it and an LF or the end of the
    // file. The length limit is for commands, not comments.
    const FileCheckCase cases[] = {
        {"ordinary file", "# c\n$ABC:1\n", true, ""},
        {"199 characters", "$ABC:" + std::string(194, '1') + "\r\n", true, ""},
        {"long comment", "#" + std::string(500, 'x') + "\n$ABC:1\n", true, ""},
        {"UTF-8 mark", "\xEF\xBB\xBF$ABC:1\n", true, ""},
        {"empty file", "", true, ""},
        {"Ctrl-Z as the last byte", "$ABC:1\r\n\x1A", true, ""},
        {"Ctrl-Z alone", "\x1A", true, ""},
        {"CRs before the line end", "$ABC:1\r\r\n$DEF:2\r", true, ""},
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
        {"Ctrl-Z inside a comment", "$ABC:1\n# old\x1A\n$DEF:2\n", false,
         expected::refused("cmd.txt", 2, ctrl_z)},
        {"Ctrl-Z behind the last line end", "$ABC:1\n\x1A\n", false,
         expected::refused("cmd.txt", 2, ctrl_z)},
        {"two Ctrl-Zs at the end", "$ABC:1\n\x1A\x1A", false,
         expected::refused("cmd.txt", 2, ctrl_z)},
        {"CR-only line ends", "# settings\r$ABC:1\r$DEF:2\r", false,
         expected::refused("cmd.txt", 1, lone_returns)},
        {"a CR inside a command", "$ABC:1\n$DEF:2\r3\n", false,
         expected::refused("cmd.txt", 2, lone_returns)},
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

TEST(CheckCommandFile, TheNameInARefusalShowsItsControlBytes) {
    std::FILE* file = file_holding(std::string("$ABC:\0", 6));
    testing::internal::CaptureStdout();
    EXPECT_FALSE(check_command_file(file, "a\x1B[31m\x7F.txt"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              expected::refused("a\\x1B[31m\\x7F.txt", 1, "holds a NUL byte"));
    std::fclose(file);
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

// A stream that delivers its bytes, then fails the next read.
struct FailingAfter {
    std::string bytes;
    bool delivered;
};

ssize_t read_then_fail(void* cookie, char* destination, std::size_t size) {
    auto* source = static_cast<FailingAfter*>(cookie);
    if (source->delivered) {
        // For a stream's read function 0 would mean the end of the file; -1 with errno set makes
        // it a read error.
        errno = EIO;
        return -1;
    }
    source->delivered = true;
    // Bytes beyond size are not delivered later, so the content has to fit into one read; the
    // longest here has 8.
    const std::size_t count = std::min(size, source->bytes.size());
    source->bytes.copy(destination, count);
    return static_cast<ssize_t>(count);
}

TEST(CheckCommandFile, AReadErrorBehindACtrlZIsNoEndOfFile) {
    // The byte behind a Ctrl-Z is looked at to learn whether it is the
    // file's last; a failure there is a read error, not the end.
    for (const std::string content : {"\x1A", "$ABC:1\n\x1A"}) {
        SCOPED_TRACE(content.size());
        FailingAfter source = {content, false};
        const cookie_io_functions_t functions = {read_then_fail, nullptr, nullptr, nullptr};
        std::FILE* file = fopencookie(&source, "rb", functions);
        ASSERT_NE(file, nullptr);
        const long line = content.size() == 1 ? 1 : 2;
        testing::internal::CaptureStdout();
        // Were the failed read taken for the end, the Ctrl-Z would pass as the last byte and the
        // file be accepted.
        EXPECT_FALSE(check_command_file(file, "cmd.txt"));
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  expected::refused("cmd.txt", line, "read error"));
        std::fclose(file);
    }
}

TEST(CheckCommandFile, AFileWhoseSizeReadsZeroButHoldsBytesIsRefused) {
    // A procfs file: size 0, and the process's name as its content.
    std::FILE* file = std::fopen("/proc/self/comm", "rb");
    if (file == nullptr) GTEST_SKIP() << "no procfs here";
    testing::internal::CaptureStdout();
    // A size of 0 would fit an empty file, which passes; the bytes that can still be read are what
    // contradicts it.
    EXPECT_FALSE(check_command_file(file, "comm"));
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              expected::refused("comm", "its size is not known (a system file?)"));
    std::fclose(file);
}

TEST(StreamCommandFile, AReadErrorDuringStreamingIsAFailure) {
    reset_scripted_platform();
    std::FILE* file = std::fopen("/dev/null", "w");
    ASSERT_NE(file, nullptr);
    testing::internal::CaptureStdout();
    const CheckedFile checked = {true, "cmd.txt", 0, 0, {}};
    EXPECT_EQ(stream_command_file(file, checked), StreamOutcome::unreadable);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected::read_failed(1));
    EXPECT_TRUE(scripted.writes.empty());
    std::fclose(file);
}

// One path given to both opening functions. They differ for a FIFO or a device: open_command_file
// gives no stream there, while open_named_file_for_reading names the kind and still hands over an
// open one.
struct OpeningCase {
    const char* name;
    std::string path;
    FileOpening command_file;
    NamedFileKind any_file;  // as the JSON file is opened
    bool opened_as_any;
};

TEST(OpenCommandFile, OnlyARegularFileIsOpenedAndNothingWaits) {
    char pattern[] = "/tmp/zelvo-open-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    const std::string folder = pattern;
    const std::string regular = folder + "/settings.txt";
    std::FILE* made = std::fopen(regular.c_str(), "wb");
    ASSERT_NE(made, nullptr);
    std::fclose(made);
    const std::string fifo = folder + "/fifo";  // no writer: an open for reading would wait
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    const OpeningCase cases[] = {
        {"regular file", regular, FileOpening::opened, NamedFileKind::regular, true},
        {"missing", folder + "/missing.txt", FileOpening::cannot_open, NamedFileKind::missing,
         false},
        {"folder", folder, FileOpening::cannot_open, NamedFileKind::folder, false},
        {"FIFO", fifo, FileOpening::not_regular, NamedFileKind::not_regular, true},
        {"device", "/dev/null", FileOpening::not_regular, NamedFileKind::not_regular, true},
    };
    for (const OpeningCase& expected : cases) {
        SCOPED_TRACE(expected.name);
        std::FILE* file = nullptr;
        testing::internal::CaptureStdout();
        EXPECT_EQ(open_command_file(expected.path.c_str(), &file), expected.command_file);
        const std::string refusal = expected.command_file == FileOpening::not_regular
                                        ? expected::refused(expected.path, "is not a regular file")
                                        : "";
        EXPECT_EQ(testing::internal::GetCapturedStdout(), refusal);
        EXPECT_EQ(file != nullptr, expected.command_file == FileOpening::opened);
        if (file != nullptr) std::fclose(file);

        EXPECT_EQ(platform_open_named_file(expected.path.c_str(), true, &file), expected.any_file);
        EXPECT_EQ(file != nullptr, expected.opened_as_any);
        if (file != nullptr) std::fclose(file);
    }
    const std::string command = "rm -rf " + folder;
    EXPECT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
