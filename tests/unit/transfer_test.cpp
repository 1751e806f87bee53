#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/program.h"
#include "driver/run_state.h"
#include "link/serial_port.h"
#include "scripted_platform.h"

namespace {

const std::string greeting = "Hello from the Zelvo File Transfer utility \r\n\n";
const std::string closing =
    "\r\nAll done!  Reseting the regulator\r\nThank you for using the Zelvo File Transfer "
    "utility.\r\n";

struct RunResult {
    int status;
    std::string output;
};

// The text that one write carries: the bytes on USB, the data of a frame on CAN.
std::string text_of_write(std::string_view written) {
    if (serial_link.link_mode == LinkMode::USB) return std::string(written);
    return std::string(written.substr(6, written.size() - 7));
}

class Transfer : public testing::Test {
protected:
    void SetUp() override {
        reset_scripted_platform();
        char pattern[] = "/tmp/zelvo-transfer-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        write_file("commands.txt", "# settings\n$ABC:1\n\n$DEF:2\n");
        write_file("settings.json", "{}\n");
    }

    void TearDown() override {
        const std::string command = "rm -rf " + folder;
        EXPECT_EQ(std::system(command.c_str()), 0);
    }

    std::string path(const std::string& name) const { return folder + "/" + name; }

    void write_file(const std::string& name, const std::string& content) const {
        std::FILE* file = std::fopen(path(name).c_str(), "wb");
        std::fwrite(content.data(), 1, content.size(), file);
        std::fclose(file);
    }

    // A regulator that answers every command with "AOK\r\n", but the
    // restore and reset requests unless told to, and the refused ones.
    void regulator_answers(std::vector<std::string> refused = {}, bool answers_restore = false) {
        scripted.on_write = [refused, answers_restore](std::string_view written) {
            const std::string text = text_of_write(written);
            for (const std::string& refused_text : refused) {
                if (text == refused_text) return;
            }
            if (text == "$RBT:@" || (text == "$MSR:@" && !answers_restore)) return;
            const std::string answer = "AOK\r\n";
            scripted.planned_reads.push_back(
                serial_link.link_mode == LinkMode::CAN ? reply_frame(answer) : answer);
        };
    }

    RunResult run(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "Zelvo_transfer");
        std::vector<char*> vector;
        for (std::string& argument : arguments) vector.push_back(argument.data());
        RunResult result = {};
        testing::internal::CaptureStdout();
        try {
            result.status = run_transfer(static_cast<int>(vector.size()), vector.data());
        } catch (const ScriptedExit& exit) {
            result.status = exit.status;
        }
        result.output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(scripted.open_ports, 0) << "the port must be closed on the way out";
        EXPECT_EQ(command_file, nullptr);
        EXPECT_EQ(json_file, nullptr);
        return result;
    }

    std::vector<std::string> texts_sent() const {
        std::vector<std::string> texts;
        for (const std::string& written : scripted.writes) texts.push_back(text_of_write(written));
        return texts;
    }

    std::string folder;
};

TEST_F(Transfer, CompleteQuietRun) {
    regulator_answers();
    const RunResult result = run({"-PCOM3", "-F" + path("commands.txt")});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, greeting + ".." + closing);
    EXPECT_EQ(texts_sent(), (std::vector<std::string>{"$FRM:C@", "$ABC:1", "$DEF:2", "$RBT:@"}));
    EXPECT_EQ(scripted.events.front(), "open \\\\.\\COM3");
}

TEST_F(Transfer, CompleteVerboseRunOnCan) {
    regulator_answers();
    const RunResult result = run({"-CCOM3", "-v", "-F" + path("commands.txt")});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, greeting + "Sending ASCII file: " + path("commands.txt") +
                                 "\r\nTo regulator using a CAN connection via the COM3 port.\r\n"
                                 "COM3 port was opened successfully.\r\n\r\n"
                                 " Sending: $ABC:1\r\n Sending: $DEF:2\r\n" +
                                 closing);
    EXPECT_EQ(scripted.writes.front(), hex_bytes("AA E7 F0 FF 7E 1D") + "$FRM:C@\x55");
    EXPECT_EQ(scripted.written_line_settings.baud_rate, 2000000u);
    EXPECT_EQ(scripted.written_line_settings.byte_size, 8);
    EXPECT_EQ(scripted.written_line_settings.parity, 0);
    EXPECT_EQ(scripted.written_line_settings.stop_bits, 0);
}

TEST_F(Transfer, OnlyAJsonFileStreamsNothingAndResets) {
    regulator_answers();
    const RunResult result = run({"-PCOM3", "-v", "-J" + path("settings.json")});
    EXPECT_EQ(result.status, 0);
    EXPECT_NE(result.output.find("Sending ASCII file: \r\n"), std::string::npos);
    EXPECT_EQ(texts_sent(), (std::vector<std::string>{"$FRM:C@", "$RBT:@"}));
}

TEST_F(Transfer, FactoryRestoreOnUsbClosesAndReopensThePort) {
    regulator_answers();
    const RunResult result = run({"-PCOM3", "-R", "-v", "-F" + path("commands.txt")});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(texts_sent(), (std::vector<std::string>{"$FRM:C@", "$MSR:@", "$FRM:C@", "$ABC:1",
                                                      "$DEF:2", "$RBT:@"}));
    const std::vector<std::string> restore = {"write", "close", "sleep 5000", "open \\\\.\\COM3",
                                              "timeouts"};
    EXPECT_NE(
        std::search(scripted.events.begin(), scripted.events.end(), restore.begin(), restore.end()),
        scripted.events.end());
    // The carriage-return line comes once, before the stand-by line.
    EXPECT_NE(result.output.find("successfully.\r\n\r\n Clearing our old configuration "
                                 "information.  Please stand-by\r\n Sending: $ABC:1"),
              std::string::npos);
}

TEST_F(Transfer, FactoryRestoreOnCanKeepsThePortOpen) {
    regulator_answers();
    const RunResult result = run({"-CCOM3", "-R", "-F" + path("commands.txt")});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(std::count(scripted.events.begin(), scripted.events.end(), "close"), 1);
    EXPECT_EQ(std::count(scripted.events.begin(), scripted.events.end(), "sleep 5000"), 1);
    EXPECT_EQ(texts_sent()[1], "$MSR:@");
}

TEST_F(Transfer, AnAnswerToTheRestoreIsNotTakenForTheNextOne) {
    for (const char* port : {"-PCOM3", "-CCOM3"}) {
        SCOPED_TRACE(port);
        // The regulator answers the restore request, then is silent.
        reset_scripted_platform();
        scripted.on_write = [](std::string_view written) {
            if (text_of_write(written) == "$MSR:@" || scripted.writes.size() == 1) {
                scripted.planned_reads.push_back(
                    serial_link.link_mode == LinkMode::CAN ? reply_frame("AOK\r\n") : "AOK\r\n");
            }
        };
        EXPECT_EQ(run({port, "-R", "-F" + path("commands.txt")}).status, 6);

        // ... or refuses the last line.
        reset_scripted_platform();
        regulator_answers({"$DEF:2"}, true);
        EXPECT_EQ(run({port, "-R", "-F" + path("commands.txt")}).status, 4);
        EXPECT_EQ(texts_sent().back(), "$DEF:2");
    }
}

struct ExitCase {
    const char* name;
    std::vector<std::string> arguments;  // "@name" stands for a file in the test's folder
    int status;
    std::string output;  // after the greeting
    void (*prepare)();
};

void nothing() {}
void silent() {
    scripted.on_write = nullptr;
}
void refuse_second_line() {
    scripted.on_write = [](std::string_view written) {
        if (written != "$DEF:2" && written != "$RBT:@") scripted.planned_reads.emplace_back("AOK");
    };
}
void reset_write_fails() {
    scripted.on_write = [](std::string_view written) {
        scripted.planned_reads.emplace_back("AOK");
        if (written == "$DEF:2")
            scripted.failing_write = static_cast<int>(scripted.writes.size()) + 1;
    };
}
void restore_write_fails() {
    scripted.on_write = [](std::string_view) { scripted.planned_reads.emplace_back("AOK"); };
    scripted.failing_write = 2;
}
void reopen_fails() {
    scripted.on_write = [](std::string_view written) {
        if (written == "$MSR:@") scripted.open_fails = true;
        scripted.planned_reads.emplace_back("AOK");
    };
}
void open_fails() {
    scripted.open_fails = true;
}
void timeouts_fail() {
    scripted.timeouts_fail = true;
}
void line_read_fails() {
    scripted.line_read_fails = true;
}
void line_write_fails() {
    scripted.line_write_fails = true;
}

const std::string not_listening =
    " Sorry, seems the regulator is not listening at the moment.  Please check connections and "
    "try again.\r\n";
const std::string open_failed =
    "Oh No, Error in opening the communications port!  Verify COM port number.\r\n";

const ExitCase exit_cases[] = {
    {"no arguments",
     {},
     1,
     "Did not understand the command line, use -h options to view help file\r\n\r\n",
     nothing},
    {"verbose alone",
     {"-v"},
     1,
     "Did not understand the command line, use -h options to view help file\r\n\r\n"
     "\r\n ERROR EXIT 1",
     nothing},
    {"missing command file", {"-PCOM3", "-F@missing.txt"}, 2, "", nothing},
    {"command file is a folder", {"-PCOM3", "-F@"}, 2, "", nothing},
    {"missing json file", {"-PCOM3", "-F@commands.txt", "-J@missing.json"}, 3, "", nothing},
    {"refused line", {"-PCOM3", "-F@commands.txt"}, 4, "..", refuse_second_line},
    {"refused line, verbose",
     {"-PCOM3", "-F@commands.txt", "-v"},
     4,
     "<verbose>\r\n Sending: $ABC:1\r\n Sending: $DEF:2\r\n"
     "  SORRY!  That was not accepted by the regulator.\r\n\r\n ERROR EXIT 4",
     refuse_second_line},
    {"unusable command file",
     {"-PCOM3", "-F@bad.txt"},
     5,
     "Refused ASCII file: @bad.txt, line 2: holds a NUL byte\r\n",
     nothing},
    {"silent regulator", {"-PCOM3", "-F@commands.txt"}, 6, "", silent},
    {"silent regulator, verbose",
     {"-PCOM3", "-F@commands.txt", "-v"},
     6,
     "<verbose>" + not_listening + "\r\n ERROR EXIT 6",
     silent},
    {"reset cannot be sent",
     {"-PCOM3", "-F@commands.txt"},
     7,
     "..\r\nAll done!  Reseting the regulator\r\nSorry, Failed to reset regulator.\r\n Please "
     "verify the configuration change was successful.\r\n",
     reset_write_fails},
    {"restore cannot be sent",
     {"-PCOM3", "-F@commands.txt", "-R"},
     8,
     "Sorry, Failed to do factory restore to regulator.\r\n",
     restore_write_fails},
    {"port cannot be opened", {"-PCOM3", "-F@commands.txt"}, 10, open_failed, open_fails},
    {"port cannot be reopened after the restore",
     {"-PCOM3", "-F@commands.txt", "-R"},
     10,
     open_failed + "Sorry, Failed to reopen COM port after doing factory restore.\r\n",
     reopen_fails},
    {"time-outs cannot be set, verbose",
     {"-PCOM3", "-F@commands.txt", "-v"},
     11,
     "<verbose-no-open>Oh No!  Error configuring the communications port \\\\.\\COM3\r\n"
     "\r\n ERROR EXIT 11",
     timeouts_fail},
    {"time-outs cannot be set", {"-CCOM3", "-F@commands.txt"}, 11, "", timeouts_fail},
    {"line settings cannot be read",
     {"-CCOM3", "-F@commands.txt", "-v"},
     13,
     "<verbose-no-open>Error configuring serial port \\\\.\\COM3 \r\n\r\n ERROR EXIT 13",
     line_read_fails},
    {"line settings cannot be written", {"-CCOM3", "-F@commands.txt"}, 13, "", line_write_fails},
};

TEST_F(Transfer, ExitStatusesAndMessages) {
    write_file("bad.txt", std::string("$ABC:1\n$DEF\0:2\n", 15));
    for (const ExitCase& expected : exit_cases) {
        SCOPED_TRACE(expected.name);
        reset_scripted_platform();
        regulator_answers();
        expected.prepare();
        std::vector<std::string> arguments;
        for (std::string argument : expected.arguments) {
            const std::size_t at = argument.find('@');
            if (at != std::string::npos) argument.replace(at, 1, folder + "/");
            arguments.push_back(argument);
        }
        const RunResult result = run(arguments);
        EXPECT_EQ(result.status, expected.status);

        std::string output = expected.output;
        const bool can = !arguments.empty() && arguments.front().rfind("-C", 0) == 0;
        const std::string verbose_head = "Sending ASCII file: " + path("commands.txt") +
                                         "\r\nTo regulator using a " + (can ? "CAN" : "USB") +
                                         " connection via the COM3 port.\r\n";
        const std::size_t at_bad = output.find("@bad.txt");
        if (at_bad != std::string::npos) output.replace(at_bad, 1, folder + "/");
        if (output.rfind("<verbose>", 0) == 0) {
            output.replace(0, 9, verbose_head + "COM3 port was opened successfully.\r\n");
        } else if (output.rfind("<verbose-no-open>", 0) == 0) {
            output.replace(0, 17, verbose_head);
        }
        EXPECT_EQ(result.output, greeting + output);
        if (expected.status == 4) {
            EXPECT_EQ(std::count(scripted.writes.begin(), scripted.writes.end(), "$RBT:@"), 0);
        }
        if (expected.status == 5) {
            EXPECT_TRUE(scripted.writes.empty());
        }
    }
}

TEST_F(Transfer, LineSettingsAreWrittenEvenWhenTheyCouldNotBeRead) {
    scripted.line_read_fails = true;
    EXPECT_EQ(run({"-CCOM3", "-F" + path("commands.txt")}).status, 13);
    EXPECT_EQ(std::count(scripted.events.begin(), scripted.events.end(), "write line settings"), 1);
    reset_scripted_platform();
    EXPECT_EQ(run({"-PCOM3", "-F" + path("missing.txt")}).status, 2);
    EXPECT_EQ(std::count(scripted.events.begin(), scripted.events.end(), "read line settings"), 0);
}

}  // namespace
