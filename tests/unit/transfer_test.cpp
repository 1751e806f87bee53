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
#include "driver/transfer_sequence.h"
#include "expected_texts.h"
#include "link/command_transmission.h"
#include "link/serial_port.h"
#include "scripted_platform.h"

namespace {

struct RunResult {
    int status;
    std::string output;
};

// The event of the restore pause.
const std::string restore_pause = "sleep " + std::to_string(factory_restore_pause_ms);

// What a run prints up to the open port: the greeting and, in verbose mode,
// the file, the link and the port's success.
std::string opening(bool verbose, const std::string& command_file, const char* link = "USB") {
    if (!verbose) return expected::greeting;
    return expected::greeting + expected::sending_file(command_file) +
           expected::link_line(link, "COM3") + expected::port_opened("COM3");
}

// The same for a port that opened but could not be set up.
std::string opening_without_port(const std::string& command_file, const char* link) {
    return expected::greeting + expected::sending_file(command_file) +
           expected::link_line(link, "COM3");
}

// A failure's verbose message and the exit line of a failed run.
std::string failed(bool verbose, int status, const std::string& verbose_message = "") {
    return verbose ? verbose_message + expected::error_exit(status) : "";
}

// The text that one write carries: the bytes on USB, the data of a frame on CAN.
std::string text_of_write(std::string_view written) {
    if (!link_kind(serial_link.link_mode).framed) return std::string(written);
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
    void regulator_answers(const std::vector<std::string>& refused = {},
                           bool answers_restore = false) {
        scripted.on_write = [refused, answers_restore](std::string_view written) {
            const std::string text = text_of_write(written);
            for (const std::string& refused_text : refused) {
                if (text == refused_text) return;
            }
            if (text == "$RBT:@" || (text == "$MSR:@" && !answers_restore)) return;
            scripted.planned_reads.push_back(as_the_link_delivers("AOK\r\n"));
        };
    }

    RunResult run(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "Zelvo_transfer");
        std::vector<char*> vector;
        vector.reserve(arguments.size());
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
    EXPECT_EQ(result.output, expected::greeting + ".." + expected::closing);
    EXPECT_EQ(texts_sent(), (std::vector<std::string>{"$FRM:C@", "$ABC:1", "$DEF:2", "$RBT:@"}));
    ASSERT_GE(scripted.events.size(), 2u);
    EXPECT_EQ(scripted.events[0], "prepare process");
    EXPECT_EQ(scripted.events[1], "open COM3");
}

TEST_F(Transfer, CompleteVerboseRunOnCan) {
    regulator_answers();
    const RunResult result = run({"-CCOM3", "-v", "-F" + path("commands.txt")});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(result.output, opening(true, path("commands.txt"), "CAN") + "\r\n" +
                                 expected::sending("$ABC:1") + expected::sending("$DEF:2") +
                                 expected::closing);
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
    EXPECT_EQ(result.output, opening(true, "") + "\r\n" + expected::closing);
    EXPECT_EQ(texts_sent(), (std::vector<std::string>{"$FRM:C@", "$RBT:@"}));
}

TEST_F(Transfer, FactoryRestoreOnUsbClosesAndReopensThePort) {
    regulator_answers();
    const RunResult result = run({"-PCOM3", "-R", "-v", "-F" + path("commands.txt")});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(texts_sent(), (std::vector<std::string>{"$FRM:C@", "$MSR:@", "$FRM:C@", "$ABC:1",
                                                      "$DEF:2", "$RBT:@"}));
    // Let go for the pause, as a device that restarts; given back at the end.
    const std::vector<std::string> restore = {"write", "close before reopen", restore_pause,
                                              "open COM3", "configure port"};
    EXPECT_NE(
        std::search(scripted.events.begin(), scripted.events.end(), restore.begin(), restore.end()),
        scripted.events.end());
    EXPECT_EQ(scripted.events.back(), "close after reset");
    // The carriage-return line comes once, before the stand-by line.
    EXPECT_EQ(result.output, opening(true, path("commands.txt")) + "\r\n" + expected::stand_by +
                                 expected::sending("$ABC:1") + expected::sending("$DEF:2") +
                                 expected::closing);
}

// The reset restarts the regulator; on USB that is the device behind the
// port, which the last close then asks nothing that would wait on it.
TEST_F(Transfer, TheLastCloseAfterTheResetSparesARestartingDevice) {
    struct Case {
        const char* name;
        const char* link;
        std::vector<std::string> refused;
        int status;
        const char* last_close;
    };
    const Case cases[] = {
        {"USB, reset sent", "-PCOM3", {}, 0, "close after reset"},
        {"CAN, reset sent: the adapter does not restart", "-CCOM3", {}, 0, "close"},
        {"USB, a line not accepted: no reset", "-PCOM3", {"$DEF:2"}, 4, "close"},
    };
    for (const Case& expected : cases) {
        SCOPED_TRACE(expected.name);
        reset_scripted_platform();
        regulator_answers(expected.refused);
        const RunResult result = run({expected.link, "-F" + path("commands.txt")});
        EXPECT_EQ(result.status, expected.status);
        ASSERT_FALSE(scripted.events.empty());
        EXPECT_EQ(scripted.events.back(), expected.last_close);
        EXPECT_EQ(
            std::count_if(scripted.events.begin(), scripted.events.end(),
                          [](const std::string& event) { return event.rfind("close", 0) == 0; }),
            1);
    }
}

TEST_F(Transfer, TheRestorePauseRunsFromTheRequestSoThatASlowCloseIsPartOfIt) {
    struct Case {
        const char* name;
        std::int64_t close_ms;
        std::vector<std::string> after_the_close;
    };
    const Case cases[] = {
        {"a close that takes no time", 0, {restore_pause, "open COM3"}},
        {"a close of 1200 ms", 1200, {"sleep 3800", "open COM3"}},
        {"a close longer than the pause", 6000, {"open COM3"}},
    };
    for (const Case& expected : cases) {
        SCOPED_TRACE(expected.name);
        reset_scripted_platform();
        regulator_answers();
        scripted.close_cost_ms = expected.close_ms;
        const RunResult result = run({"-PCOM3", "-R", "-F" + path("commands.txt")});
        EXPECT_EQ(result.status, 0);
        const auto close =
            std::find(scripted.events.begin(), scripted.events.end(), "close before reopen");
        ASSERT_NE(close, scripted.events.end());
        ASSERT_EQ(*(close - 1), "write");
        const auto after = close + 1;
        ASSERT_GE(scripted.events.end() - after,
                  static_cast<std::ptrdiff_t>(expected.after_the_close.size()));
        EXPECT_EQ(std::vector<std::string>(
                      after, after + static_cast<std::ptrdiff_t>(expected.after_the_close.size())),
                  expected.after_the_close);
    }
}

TEST_F(Transfer, FactoryRestoreOnCanKeepsThePortOpen) {
    regulator_answers();
    const RunResult result = run({"-CCOM3", "-R", "-F" + path("commands.txt")});
    EXPECT_EQ(result.status, 0);
    EXPECT_EQ(std::count(scripted.events.begin(), scripted.events.end(), "close"), 1);
    EXPECT_EQ(std::count(scripted.events.begin(), scripted.events.end(), restore_pause), 1);
    EXPECT_EQ(texts_sent()[1], "$MSR:@");
}

TEST_F(Transfer, AnAnswerToTheRestoreIsNotTakenForTheNextOne) {
    for (const char* port : {"-PCOM3", "-CCOM3"}) {
        SCOPED_TRACE(port);
        // The regulator answers the restore request, then is silent.
        reset_scripted_platform();
        scripted.on_write = [](std::string_view written) {
            if (text_of_write(written) == "$MSR:@" || scripted.writes.size() == 1) {
                scripted.planned_reads.push_back(as_the_link_delivers("AOK\r\n"));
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
void line_write_times_out() {
    scripted.on_write = [](std::string_view written) {
        scripted.planned_reads.emplace_back("AOK");
        if (written == "$ABC:1")
            scripted.failing_write = static_cast<int>(scripted.writes.size()) + 1;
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

TEST_F(Transfer, WhatWaitsInThePortIsDiscardedBeforeEveryCommand) {
    for (const char* port : {"-PCOM3", "-CCOM3"}) {
        SCOPED_TRACE(port);
        reset_scripted_platform();
        regulator_answers();
        EXPECT_EQ(run({port, "-R", "-F" + path("commands.txt")}).status, 0);
        // Listening check, restore, listening check, two lines, reset: each
        // one's first write comes right behind a discard, and no discard
        // reads the port.
        std::vector<std::string> texts;
        std::size_t writes_seen = 0;
        for (std::size_t index = 0; index < scripted.events.size(); ++index) {
            if (scripted.events[index] == "write") ++writes_seen;
            if (scripted.events[index] != "discard input") continue;
            ASSERT_LT(index + 1, scripted.events.size());
            EXPECT_EQ(scripted.events[index + 1], "write");
            texts.push_back(text_of_write(scripted.writes[writes_seen]));
        }
        EXPECT_EQ(texts, (std::vector<std::string>{"$FRM:C@", "$MSR:@", "$FRM:C@", "$ABC:1",
                                                   "$DEF:2", "$RBT:@"}));
    }
}

TEST_F(Transfer, NothingStaleIsTakenForAnAnswer) {
    for (const char* port : {"-PCOM3", "-CCOM3"}) {
        SCOPED_TRACE(port);
        const bool can = port[1] == 'C';
        const std::string stale = can ? reply_frame("AOK\r\n") : "AOK\r\n";
        // A late answer of an earlier run waits in the port; the listening
        // check is answered, the first line is not.
        reset_scripted_platform();
        scripted.planned_reads = {stale};
        scripted.on_write = [stale](std::string_view written) {
            if (text_of_write(written) == "$FRM:C@") scripted.planned_reads.push_back(stale);
        };
        EXPECT_EQ(run({port, "-F" + path("commands.txt")}).status, 4);
        EXPECT_EQ(texts_sent(), (std::vector<std::string>{"$FRM:C@", "$ABC:1"}));

        // A regulator that answers every command twice, and the second
        // line not at all.
        reset_scripted_platform();
        scripted.on_write = [stale](std::string_view written) {
            if (text_of_write(written) == "$DEF:2") return;
            scripted.planned_reads.push_back(stale + stale);
        };
        EXPECT_EQ(run({port, "-F" + path("commands.txt")}).status, 4);
        EXPECT_EQ(texts_sent(), (std::vector<std::string>{"$FRM:C@", "$ABC:1", "$DEF:2"}));
    }
}

TEST_F(Transfer, VerboseSaysWhatCameBackInPlaceOfAnAnswer) {
    scripted.on_write = [](std::string_view written) {
        scripted.planned_reads.emplace_back(written == "$DEF:2" ? "ERR 17\r\n" : "AOK\r\n");
    };
    const RunResult result = run({"-PCOM3", "-v", "-F" + path("commands.txt")});
    EXPECT_EQ(result.status, 4);
    EXPECT_EQ(result.output,
              opening(true, path("commands.txt")) + "\r\n" + expected::sending("$ABC:1") +
                  expected::sending("$DEF:2") + expected::not_accepted +
                  expected::regulator_answered("ERR 17\\x0D\\x0A") + expected::error_exit(4));
}

int opens_tried() {
    return static_cast<int>(
        std::count_if(scripted.events.begin(), scripted.events.end(),
                      [](const std::string& event) { return event.rfind("open ", 0) == 0; }));
}

// Why the port failed, in verbose mode only, behind the messages that say
// that it did.
struct FailureReasonCase {
    PortFailure failure;
    std::string reason;      // the verbose lines
    std::string port_group;  // the group that may use the device, for permission_denied
    std::string claim;       // another's claim that refused the open, for in_use
    long claim_holder;
};

TEST_F(Transfer, VerboseSaysWhyThePortDidNotOpen) {
    const FailureReasonCase reasons[] = {
        {PortFailure::does_not_exist, expected::port_does_not_exist, "", "", 0},
        {PortFailure::permission_denied,
         expected::port_permission_denied + expected::port_permission_hint("uucp"), "uucp", "", 0},
        {PortFailure::permission_denied,
         expected::port_permission_denied + expected::port_permission_hint(""), "", "", 0},
        {PortFailure::in_use, expected::port_in_use, "", "", 0},
        {PortFailure::in_use, expected::port_claimed("/run/lock/LCK..ttyUSB0", 4321), "",
         "/run/lock/LCK..ttyUSB0", 4321},
        {PortFailure::in_use, expected::port_claimed("Global\\zelvo-COM3", 0), "",
         "Global\\zelvo-COM3", 0},
        {PortFailure::other, "", "", "", 0},
        {PortFailure::none, "", "", "", 0},
    };
    const std::string commands = path("commands.txt");
    for (const FailureReasonCase& expected : reasons) {
        SCOPED_TRACE(expected.reason);
        for (const bool verbose_run : {false, true}) {
            reset_scripted_platform();
            scripted.open_fails = true;
            scripted.port_failure = expected.failure;
            scripted.port_group = expected.port_group;
            scripted.port_claim = expected.claim;
            scripted.port_claim_holder = expected.claim_holder;
            std::vector<std::string> arguments = {"-PCOM3", "-F" + commands};
            if (verbose_run) arguments.emplace_back("-v");
            RunResult result = run(arguments);
            EXPECT_EQ(result.status, 10);
            EXPECT_EQ(opens_tried(), 1);
            EXPECT_EQ(result.output, verbose_run ? opening_without_port(commands, "USB") +
                                                       expected::open_failed + expected.reason +
                                                       expected::error_exit(10)
                                                 : expected::greeting + expected::open_failed);

            // The reopen after a factory restore.
            reset_scripted_platform();
            scripted.port_failure = expected.failure;
            scripted.port_group = expected.port_group;
            scripted.port_claim = expected.claim;
            scripted.port_claim_holder = expected.claim_holder;
            reopen_fails();
            arguments.emplace_back("-R");
            result = run(arguments);
            EXPECT_EQ(result.status, 10);
            std::string printed = verbose_run ? opening(true, commands) : expected::greeting;
            if (verbose_run) printed.append("\r\n").append(expected::stand_by);
            printed.append(expected::open_failed).append(expected::reopen_failed);
            if (verbose_run) printed.append(expected.reason).append(expected::error_exit(10));
            EXPECT_EQ(result.output, printed);
        }
    }
}

// The device comes back (opens succeed) this long after the restore
// request, or never; unplugged by the request (the open port gone) or not.
void device_back_after_restore(PortFailure failure, std::int64_t back_after_ms,
                               bool unplugged = false) {
    scripted.on_write = [failure, back_after_ms, unplugged](std::string_view written) {
        if (written == "$MSR:@") {
            scripted.port_gone = unplugged;
            scripted.port_failure = failure;
            scripted.opens_fail_until_ms =
                back_after_ms < 0 ? INT64_MAX : scripted.now_ms + back_after_ms;
        } else if (written != "$RBT:@") {
            scripted.planned_reads.emplace_back("AOK\r\n");
        }
    };
}

TEST_F(Transfer, TheReopenWaitsForTheDeviceToComeBack) {
    struct Case {
        const char* name;
        PortFailure failure;
        std::int64_t back_after_ms;  // after the restore request; -1: never
        int status;
        int reopens_tried;  // the first at the end of the restore pause, then every 100 ms
        bool unplugged = false;
    };
    const Case cases[] = {
        {"back at the end of the pause", PortFailure::does_not_exist, factory_restore_pause_ms, 0,
         1},
        {"back 7 s after the request", PortFailure::does_not_exist, 7000, 0, 21},
        {"unplugged by the request, back after 6 s", PortFailure::does_not_exist, 6000, 0, 11,
         true},
        {"group given late", PortFailure::permission_denied, 5450, 0, 6},
        {"held until the last try", PortFailure::in_use, 10000, 0, 51},
        {"never back", PortFailure::does_not_exist, -1, 10, 51},
        // A USB device still coming up: cdc_acm's EIO, Windows' 31, 433, 1167.
        {"an I/O error while it comes up", PortFailure::other, 7000, 0, 21},
        {"I/O errors until the last try", PortFailure::other, -1, 10, 51},
    };
    const std::string commands = path("commands.txt");
    for (const Case& expected : cases) {
        SCOPED_TRACE(expected.name);
        reset_scripted_platform();
        device_back_after_restore(expected.failure, expected.back_after_ms, expected.unplugged);
        const RunResult result = run({"-PCOM3", "-R", "-v", "-F" + commands});
        EXPECT_EQ(result.status, expected.status);
        EXPECT_EQ(opens_tried(), 1 + expected.reopens_tried);
        // Let go for the pause without a give-back; the last close, of a
        // port that came back, gives back.
        EXPECT_EQ(std::count(scripted.events.begin(), scripted.events.end(), "close before reopen"),
                  1);
        EXPECT_EQ(std::count(scripted.events.begin(), scripted.events.end(), "close after reset"),
                  expected.status == 0 ? 1 : 0);
        // Between the tries only the 100 ms sleeps.
        const auto pause =
            std::find(scripted.sleeps.begin(), scripted.sleeps.end(), factory_restore_pause_ms);
        ASSERT_NE(pause, scripted.sleeps.end());
        EXPECT_EQ(std::vector<int>(pause + 1, pause + expected.reopens_tried),
                  std::vector<int>(static_cast<std::size_t>(expected.reopens_tried - 1), 100));
        std::string printed = opening(true, commands) + "\r\n" + expected::stand_by;
        if (expected.status == 0) {
            printed +=
                expected::sending("$ABC:1") + expected::sending("$DEF:2") + expected::closing;
        } else {
            printed +=
                expected::open_failed + expected::reopen_failed +
                (expected.failure == PortFailure::other ? "" : expected::port_does_not_exist) +
                expected::error_exit(10);
        }
        EXPECT_EQ(result.output, printed);
    }

    // The first open of a run is not tried again.
    reset_scripted_platform();
    scripted.port_failure = PortFailure::does_not_exist;
    scripted.opens_fail_until_ms = scripted.now_ms + 200;
    EXPECT_EQ(run({"-PCOM3", "-F" + commands}).status, 10);
    EXPECT_EQ(opens_tried(), 1);
}

TEST_F(Transfer, AnInterruptEndsTheReopenTriesAtOnce) {
    device_back_after_restore(PortFailure::does_not_exist, -1);
    scripted.on_write = [previous = scripted.on_write](std::string_view written) {
        previous(written);
        if (written == "$MSR:@") scripted.interrupt_at_ms = scripted.now_ms + 6050;
    };
    const RunResult result = run({"-PCOM3", "-R", "-F" + path("commands.txt")});
    EXPECT_EQ(result.status, scripted_interrupted_status);
    EXPECT_EQ(result.output, expected::greeting + expected::interrupted);
    EXPECT_EQ(scripted.now_ms, scripted.interrupt_at_ms);
    EXPECT_EQ(opens_tried(), 1 + 11);
}

TEST_F(Transfer, VerboseSaysThatThePortStoppedWorking) {
    const std::string commands = path("commands.txt");
    // Unplugged right behind the listening check...
    scripted.on_write = [](std::string_view) { scripted.port_gone = true; };
    RunResult result = run({"-PCOM3", "-v", "-F" + commands});
    EXPECT_EQ(result.status, 6);
    EXPECT_EQ(result.output, opening(true, commands) + expected::not_listening +
                                 expected::port_stopped_working + expected::error_exit(6));

    // ... or behind a command line, in the middle of a run on CAN.
    reset_scripted_platform();
    regulator_answers();
    scripted.on_write = [previous = scripted.on_write](std::string_view written) {
        if (text_of_write(written) == "$DEF:2") {
            scripted.port_gone = true;
            return;
        }
        previous(written);
    };
    const std::int64_t start = scripted.now_ms;
    result = run({"-CCOM3", "-v", "-F" + commands});
    EXPECT_EQ(result.status, 4);
    EXPECT_EQ(result.output, opening(true, commands, "CAN") + "\r\n" + expected::sending("$ABC:1") +
                                 expected::sending("$DEF:2") + expected::not_accepted +
                                 expected::nothing_came_back + expected::port_stopped_working +
                                 expected::error_exit(4));
    // The wait gave up at once: no read loop on a port that is gone.
    EXPECT_LT(scripted.now_ms - start, 1000);
    EXPECT_LE(scripted.read_sizes.size(), 4u);

    // ... or between the last answer and the reset request.
    reset_scripted_platform();
    regulator_answers();
    scripted.port_gone_at_write = 4;
    result = run({"-PCOM3", "-v", "-F" + commands});
    EXPECT_EQ(result.status, 7);
    EXPECT_EQ(result.output, opening(true, commands) + "\r\n" + expected::sending("$ABC:1") +
                                 expected::sending("$DEF:2") + expected::all_done +
                                 expected::reset_failed + expected::not_sent("The request") +
                                 expected::port_stopped_working + expected::error_exit(7));

    // Quiet runs say nothing of it.
    reset_scripted_platform();
    scripted.on_write = [](std::string_view) { scripted.port_gone = true; };
    EXPECT_EQ(run({"-PCOM3", "-F" + commands}).output, expected::greeting);
}

struct ExitCase {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::string output;
    void (*prepare)();
};

std::vector<ExitCase> exit_cases(const std::string& folder) {
    const std::string commands = folder + "/commands.txt";
    const std::string bad = folder + "/bad.txt";
    const std::string device = "COM3";
    return {
        {"no arguments", {}, 1, expected::greeting + expected::bad_command_line, nothing},
        {"verbose alone",
         {"-v"},
         1,
         expected::greeting + expected::bad_command_line + failed(true, 1),
         nothing},
        {"missing command file",
         {"-PCOM3", "-F" + folder + "/missing.txt"},
         2,
         expected::greeting,
         nothing},
        {"command file is a folder",
         {"-PCOM3", "-F" + folder + "/"},
         2,
         expected::greeting,
         nothing},
        {"missing json file",
         {"-PCOM3", "-F" + commands, "-J" + folder + "/missing.json"},
         3,
         expected::greeting,
         nothing},
        {"refused line",
         {"-PCOM3", "-F" + commands},
         4,
         expected::greeting + "..",
         refuse_second_line},
        {"refused line, verbose",
         {"-PCOM3", "-F" + commands, "-v"},
         4,
         opening(true, commands) + "\r\n" + expected::sending("$ABC:1") +
             expected::sending("$DEF:2") +
             failed(true, 4, expected::not_accepted + expected::nothing_came_back),
         refuse_second_line},
        {"unusable command file",
         {"-PCOM3", "-F" + bad},
         5,
         expected::greeting + expected::refused(bad, 2, "holds a NUL byte"),
         nothing},
        {"silent regulator", {"-PCOM3", "-F" + commands}, 6, expected::greeting, silent},
        {"silent regulator, verbose",
         {"-PCOM3", "-F" + commands, "-v"},
         6,
         opening(true, commands) + failed(true, 6, expected::not_listening),
         silent},
        {"line cannot be sent",
         {"-PCOM3", "-F" + commands},
         4,
         expected::greeting + "..",
         line_write_times_out},
        {"line cannot be sent, verbose",
         {"-PCOM3", "-F" + commands, "-v"},
         4,
         opening(true, commands) + "\r\n" + expected::sending("$ABC:1") +
             expected::sending("$DEF:2") +
             failed(true, 4, expected::not_accepted + expected::not_sent_in_time("The line")),
         line_write_times_out},
        {"reset cannot be sent",
         {"-PCOM3", "-F" + commands},
         7,
         expected::greeting + ".." + expected::all_done + expected::reset_failed,
         reset_write_fails},
        {"reset cannot be sent, verbose",
         {"-PCOM3", "-F" + commands, "-v"},
         7,
         opening(true, commands) + "\r\n" + expected::sending("$ABC:1") +
             expected::sending("$DEF:2") + expected::all_done + expected::reset_failed +
             failed(true, 7, expected::not_sent_in_time("The request")),
         reset_write_fails},
        {"restore cannot be sent, verbose",
         {"-PCOM3", "-F" + commands, "-R", "-v"},
         8,
         opening(true, commands) + "\r\n" + expected::stand_by + expected::restore_failed +
             failed(true, 8, expected::not_sent_in_time("The request")),
         restore_write_fails},
        {"restore cannot be sent",
         {"-PCOM3", "-F" + commands, "-R"},
         8,
         expected::greeting + expected::restore_failed,
         restore_write_fails},
        {"port cannot be opened",
         {"-PCOM3", "-F" + commands},
         10,
         expected::greeting + expected::open_failed,
         open_fails},
        {"port cannot be reopened after the restore",
         {"-PCOM3", "-F" + commands, "-R"},
         10,
         expected::greeting + expected::open_failed + expected::reopen_failed,
         reopen_fails},
        {"time-outs cannot be set, verbose",
         {"-PCOM3", "-F" + commands, "-v"},
         11,
         opening_without_port(commands, "USB") +
             failed(true, 11, expected::timeouts_failed(device)),
         timeouts_fail},
        {"time-outs cannot be set",
         {"-CCOM3", "-F" + commands},
         11,
         expected::greeting,
         timeouts_fail},
        {"line settings cannot be read",
         {"-CCOM3", "-F" + commands, "-v"},
         13,
         opening_without_port(commands, "CAN") +
             failed(true, 13, expected::line_settings_failed(device)),
         line_read_fails},
        {"line settings cannot be written",
         {"-CCOM3", "-F" + commands},
         13,
         expected::greeting,
         line_write_fails},
    };
}

TEST_F(Transfer, ExitStatusesAndMessages) {
    write_file("bad.txt", std::string("$ABC:1\n$DEF\0:2\n", 15));
    for (const ExitCase& expected : exit_cases(folder)) {
        SCOPED_TRACE(expected.name);
        reset_scripted_platform();
        regulator_answers();
        expected.prepare();
        const RunResult result = run(expected.arguments);
        EXPECT_EQ(result.status, expected.status);
        EXPECT_EQ(result.output, expected.output);
    }
}

// A line that did not go out whole has no answer of its own: the run ends
// at once, without waiting for one and whatever comes back.
TEST_F(Transfer, ALineThatDidNotGoOutWholeEndsTheRunAtOnce) {
    for (const char* port : {"-PCOM3", "-CCOM3"}) {
        SCOPED_TRACE(port);
        reset_scripted_platform();
        regulator_answers();
        std::int64_t written_at = 0;
        scripted.on_write = [previous = scripted.on_write, &written_at](std::string_view written) {
            previous(written);
            if (text_of_write(written) != "$ABC:1") return;
            scripted.failing_write = static_cast<int>(scripted.writes.size()) + 1;
            written_at = scripted.now_ms;
        };
        EXPECT_EQ(run({port, "-F" + path("commands.txt")}).status, 4);
        EXPECT_EQ(texts_sent(), (std::vector<std::string>{"$FRM:C@", "$ABC:1", "$DEF:2"}));
        EXPECT_LE(scripted.now_ms - written_at, 2 * frame_pause_ms);
    }
}

// On CAN a command of several frames is answered only behind its last one:
// an answer that came before it is the regulator's to a piece (it took a
// pause for the end of a command) or a late one of an earlier command.
TEST_F(Transfer, AnAnswerBeforeTheLastFrameIsNoAnswer) {
    write_file("pieces.txt", "$CHG:14.4,13.6,12.8,11\n");
    regulator_answers({"4,13.6,1", "2.8,11"});
    const RunResult result = run({"-CCOM3", "-v", "-F" + path("pieces.txt")});
    EXPECT_EQ(result.status, 4);
    EXPECT_EQ(result.output, opening(true, path("pieces.txt"), "CAN") + "\r\n" +
                                 expected::sending("$CHG:14.4,13.6,12.8,11") +
                                 expected::not_accepted + expected::nothing_came_back +
                                 expected::error_exit(4));
}

// A frame held up far behind its pace (the process was stopped, the machine
// hung) may have cut the line in two: the run ends at once, and -v says so.
TEST_F(Transfer, ALineHeldUpBetweenItsFramesIsNotAccepted) {
    write_file("pieces.txt", "$CHG:14.4,13.6,12.8,11\n$ABC:1\n");
    regulator_answers();
    scripted.on_write = [previous = scripted.on_write](std::string_view written) {
        previous(written);
        if (text_of_write(written) == "$CHG:14.") scripted.next_sleep_overrun_ms = 300;
    };
    const RunResult result = run({"-CCOM3", "-v", "-F" + path("pieces.txt")});
    EXPECT_EQ(result.status, 4);
    EXPECT_EQ(result.output, opening(true, path("pieces.txt"), "CAN") + "\r\n" +
                                 expected::sending("$CHG:14.4,13.6,12.8,11") +
                                 expected::not_accepted +
                                 expected::frames_apart("The line", frame_pause_ms + 300) +
                                 expected::error_exit(4));
    EXPECT_EQ(texts_sent(), (std::vector<std::string>{"$FRM:C@", "$CHG:14."}));
}

TEST_F(Transfer, ALineNotAcknowledgedOrdersNoReset) {
    refuse_second_line();
    EXPECT_EQ(run({"-PCOM3", "-F" + path("commands.txt")}).status, 4);
    EXPECT_EQ(texts_sent(), (std::vector<std::string>{"$FRM:C@", "$ABC:1", "$DEF:2"}));
}

TEST_F(Transfer, ARefusedCommandFileSendsNothing) {
    write_file("bad.txt", std::string("$ABC:1\n$DEF\0:2\n", 15));
    regulator_answers();
    EXPECT_EQ(run({"-PCOM3", "-F" + path("bad.txt")}).status, 5);
    EXPECT_TRUE(scripted.writes.empty());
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

namespace {

struct InterruptCase {
    const char* name;
    std::vector<std::string> arguments;  // the command file is added
    int interrupt_after_writes;
    std::string interrupt_on_output;
    std::vector<std::string> texts_sent;  // whole texts: no command is cut short
    std::string output;                   // after the greeting
};

TEST_F(Transfer, AnInterruptEndsTheRunAtTheNextSafePoint) {
    write_file("long.txt", "$NAM:World,and more\n$ABC:1\n");
    const std::vector<InterruptCase> cases = {
        {"during the listening check's wait", {"-PCOM3"}, 1, "", {"$FRM:C@"}, ""},
        {"during a command's wait", {"-PCOM3"}, 2, "", {"$FRM:C@", "$NAM:World,and more"}, "."},
        // The interrupt comes after the first of the command's three frames.
        {"between the frames of a command",
         {"-CCOM3"},
         2,
         "",
         {"$FRM:C@", "$NAM:Wor", "ld,and m", "ore"},
         "."},
        {"after the restore request, before its pause",
         {"-PCOM3", "-R"},
         2,
         "",
         {"$FRM:C@", "$MSR:@"},
         ""},
        {"after the last command, before the reset",
         {"-PCOM3"},
         3,
         "",
         {"$FRM:C@", "$NAM:World,and more", "$ABC:1"},
         ".."},
        // A message may wait on the output: what it was to announce stays unsent.
        {"while a line's dot is printed", {"-PCOM3"}, 0, ".", {"$FRM:C@"}, "."},
        {"while the reset is announced",
         {"-PCOM3"},
         0,
         "All done",
         {"$FRM:C@", "$NAM:World,and more", "$ABC:1"},
         "..\r\nAll done!  Reseting the regulator\r\n"},
    };
    for (const InterruptCase& expected : cases) {
        SCOPED_TRACE(expected.name);
        reset_scripted_platform();
        regulator_answers();
        scripted.interrupt_after_writes = expected.interrupt_after_writes;
        scripted.interrupt_on_output = expected.interrupt_on_output;
        std::vector<std::string> arguments = expected.arguments;
        arguments.push_back("-F" + path("long.txt"));
        const RunResult result = run(arguments);
        EXPECT_EQ(result.status, scripted_interrupted_status);
        std::string wanted = expected::greeting;
        wanted += expected.output;
        wanted += expected::interrupted;
        EXPECT_EQ(result.output, wanted);
        EXPECT_EQ(texts_sent(), expected.texts_sent);
        EXPECT_EQ(std::count(scripted.events.begin(), scripted.events.end(), restore_pause), 0)
            << "no pause runs after the interrupt";
    }
}

TEST_F(Transfer, AnInterruptInVerboseModeSaysNothingElse) {
    regulator_answers();
    scripted.interrupt_after_writes = 2;
    const RunResult result = run({"-PCOM3", "-v", "-F" + path("commands.txt")});
    EXPECT_EQ(result.status, scripted_interrupted_status);
    EXPECT_EQ(result.output, opening(true, path("commands.txt")) + "\r\n" +
                                 expected::sending("$ABC:1") + expected::interrupted);
}

}  // namespace
