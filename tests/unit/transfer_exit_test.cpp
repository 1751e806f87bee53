// Every way a run ends: its status, what it printed and what it sent.

#include "transfer_fixture.h"

namespace {

// One run of the utility: its arguments, the failure planned for it, and the exit status and
// complete output it must end with.
struct ExitCase {
    const char* name;
    std::vector<std::string> arguments;
    int status;
    std::string output;
    // Called after regulator_answers(), so it can replace the answering regulator, as silent does,
    // or leave it in place and only plan a failure, as open_fails does.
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
             failed(
                 true, 4,
                 expected::not_accepted + expected::nothing_came_back + expected::partly_sent(1)),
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
             failed(true, 4,
                    expected::not_accepted + expected::not_sent_in_time("The line") +
                        expected::partly_sent(1)),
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
    // The explicit length, 7 + 8 = 15, carries the zero byte of the second line into the file;
    // without it the string would end behind $DEF.
    write_file("bad.txt", std::string("$ABC:1\n$DEF\0:2\n", 15));
    for (const ExitCase& expected : exit_cases(folder)) {
        SCOPED_TRACE(expected.name);
        // The order matters: the reset drops the plan of the row before, and prepare comes last
        // because regulator_answers() would overwrite the on_write handler it sets.
        reset_scripted_platform();
        regulator_answers();
        expected.prepare();
        // run() also checks that the port is closed and both file pointers are null, so each row
        // tests the clean-up on its way out too.
        const RunResult result = run(expected.arguments);
        EXPECT_EQ(result.status, expected.status);
        EXPECT_EQ(result.output, expected.output);
    }
}

// A line that did not go out whole has no answer of its own: the run ends
// at once, without waiting for one and whatever comes back.
TEST_F(Transfer, ALineThatDidNotGoOutWholeEndsTheRunAtOnce) {
    for (const LinkMode link_mode : link_modes) {
        const std::string port = port_argument(link_mode);
        SCOPED_TRACE(port);
        reset_scripted_platform();
        regulator_answers();
        // The handler below keeps a reference to this local, so it must not run once the pass is
        // over; the next pass installs a new one.
        std::int64_t written_at = 0;
        // The capture copies the handler set by regulator_answers() before the assignment replaces
        // it, so commands are still answered.
        scripted.on_write = [previous = scripted.on_write, &written_at](std::string_view written) {
            previous(written);
            if (text_of_write(written) != "$ABC:1") return;
            // Writes count from 1: $FRM:C@ and $ABC:1 are the first two, so the third, $DEF:2, is
            // the one that fails.
            scripted.failing_write = static_cast<int>(scripted.writes.size()) + 1;
            written_at = scripted.now_ms;
        };
        EXPECT_EQ(run({port, "-F" + path("commands.txt")}).status, 4);
        // A failed write is recorded as well, so $DEF:2 is listed; no $RBT:@ may follow it.
        EXPECT_EQ(texts_sent(), (std::vector<std::string>{"$FRM:C@", "$ABC:1", "$DEF:2"}));
        // Measured from the write of $ABC:1, which leaves two frame pauses for all that comes
        // behind it, the failed write included.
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
                                 expected::partly_sent(0) + expected::error_exit(4));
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
                                 expected::partly_sent(0) + expected::error_exit(4));
    EXPECT_EQ(texts_sent(), (std::vector<std::string>{"$FRM:C@", "$CHG:14."}));
}

TEST_F(Transfer, ALineNotAcknowledgedOrdersNoReset) {
    // This handler compares the raw write with the command text, so it works only on an unframed
    // link such as the one -P picks here.
    refuse_second_line();
    EXPECT_EQ(run({"-PCOM3", "-F" + path("commands.txt")}).status, 4);
    // A reset request would show up as a fourth text, $RBT:@.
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
    // The failed read alone already decides status 13, but the write must still be tried, and just
    // once.
    EXPECT_EQ(std::count(scripted.events.begin(), scripted.events.end(), "write line settings"), 1);
    // Clears the planned read failure and the recorded events, so the count below covers the
    // second run alone.
    reset_scripted_platform();
    EXPECT_EQ(run({"-PCOM3", "-F" + path("missing.txt")}).status, 2);
    // A missing command file ends the run before the line settings are read.
    EXPECT_EQ(std::count(scripted.events.begin(), scripted.events.end(), "read line settings"), 0);
}

}  // namespace
