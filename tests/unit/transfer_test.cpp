#include "transfer_fixture.h"

namespace {

TEST_F(Transfer, CompleteQuietRun) {
    regulator_answers();
    const RunResult result = run({"-PCOM3", "-F" + path("commands.txt")});
    EXPECT_EQ(result.status, 0);
    // Between greeting and closing a quiet run prints two dots, as many as the command lines
    // accepted, $ABC:1 and $DEF:2.
    EXPECT_EQ(result.output, expected::greeting + ".." + expected::closing);
    EXPECT_EQ(texts_sent(), (std::vector<std::string>{"$FRM:C@", "$ABC:1", "$DEF:2", "$RBT:@"}));
    // ASSERT, not EXPECT: with fewer than two events the indexing below would read past the end.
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
    // This compares the raw bytes of the first write: on CAN the text goes out between six leading
    // bytes and a closing 0x55. The helpers texts_sent() and text_of_write() give the text alone,
    // so they would not notice a wrong frame.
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
    // With no command file there is nothing between the listening check and the reset, yet both
    // are still sent.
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
                                 expected::restore_ordered + expected::sending("$ABC:1") +
                                 expected::sending("$DEF:2") + expected::closing);
}

// The reset restarts the regulator; on USB that is the device behind the
// port, which the last close then asks nothing that would wait on it.
TEST_F(Transfer, TheLastCloseAfterTheResetSparesARestartingDevice) {
    struct Case {
        const char* name;
        const char* link;
        // Texts that the scripted regulator refuses. With $DEF:2 refused the run ends with status
        // 4 and no reset goes out, so even on USB the plain close is expected.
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
        // rfind with position 0 tests for a prefix, so this counts every kind of close event,
        // whichever wording it has, and wants a single one per run.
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
    // The pause is 5000 ms counted from the request. A close of 1200 ms leaves 5000 - 1200 = 3800
    // ms to sleep; one of 6000 ms has used it up, so the port is opened with no sleep event at
    // all, not even one of zero.
    const Case cases[] = {
        {"a close that takes no time", 0, {restore_pause, "open COM3"}},
        {"a close of 1200 ms", 1200, {"sleep 3800", "open COM3"}},
        {"a close longer than the pause", 6000, {"open COM3"}},
    };
    for (const Case& expected : cases) {
        SCOPED_TRACE(expected.name);
        reset_scripted_platform();
        regulator_answers();
        // Set after the reset of the script, which starts each case afresh.
        scripted.close_cost_ms = expected.close_ms;
        const RunResult result = run({"-PCOM3", "-R", "-F" + path("commands.txt")});
        EXPECT_EQ(result.status, 0);
        const auto close =
            std::find(scripted.events.begin(), scripted.events.end(), "close before reopen");
        ASSERT_NE(close, scripted.events.end());
        // The close comes directly behind the request's write, so nothing else takes up time
        // between the start of the pause and the close.
        ASSERT_EQ(*(close - 1), "write");
        const auto after = close + 1;
        // Guards the range built below, which would run past the end if the run had stopped early.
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
    // On CAN no close takes time off the pause, so it is slept in full.
    EXPECT_EQ(std::count(scripted.events.begin(), scripted.events.end(), restore_pause), 1);
    EXPECT_EQ(texts_sent()[1], "$MSR:@");
}

TEST_F(Transfer, AnAnswerToTheRestoreIsNotTakenForTheNextOne) {
    for (const LinkMode link_mode : link_modes) {
        const std::string port = port_argument(link_mode);
        SCOPED_TRACE(port);
        // The regulator answers the restore request, then is silent.
        reset_scripted_platform();
        // Answers the first listening check and the restore request, and nothing else. Both
        // listening checks have the same text, so the count of writes tells them apart; this
        // relies on a write being recorded before on_write is called.
        scripted.on_write = [](std::string_view written) {
            if (text_of_write(written) == "$MSR:@" || scripted.writes.size() == 1) {
                scripted.planned_reads.push_back(as_the_link_delivers("AOK\r\n"));
            }
        };
        // Status 6 comes from the second listening check, which gets no answer. If the answer to
        // $MSR:@ were taken for it, the run would go on to $ABC:1 and end differently.
        EXPECT_EQ(run({port, "-R", "-F" + path("commands.txt")}).status, 6);

        // ... or refuses the last line.
        reset_scripted_platform();
        regulator_answers({"$DEF:2"}, true);
        EXPECT_EQ(run({port, "-R", "-F" + path("commands.txt")}).status, 4);
        // A refused line is the last thing sent: no $RBT:@ follows it.
        EXPECT_EQ(texts_sent().back(), "$DEF:2");
    }
}

TEST_F(Transfer, WhatWaitsInThePortIsDiscardedBeforeEveryCommand) {
    for (const LinkMode link_mode : link_modes) {
        const std::string port = port_argument(link_mode);
        SCOPED_TRACE(port);
        reset_scripted_platform();
        regulator_answers();
        EXPECT_EQ(run({port, "-R", "-F" + path("commands.txt")}).status, 0);
        // Listening check, restore, listening check, two lines, reset: each
        // one's first write comes right behind a discard, and no discard
        // reads the port.
        std::vector<std::string> texts;
        // Counts the writes before the current event, which makes it the index of the next one in
        // scripted.writes. At the first discard it is 0, so writes[0], the listening check, is the
        // text collected.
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
    for (const LinkMode link_mode : link_modes) {
        const std::string port = port_argument(link_mode);
        SCOPED_TRACE(port);
        // The same answer in the form that the link carries: wrapped in a reply frame where the
        // link is framed, bare otherwise.
        const std::string stale = link_kind(link_mode).framed ? reply_frame("AOK\r\n") : "AOK\r\n";
        // A late answer of an earlier run waits in the port; the listening
        // check is answered, the first line is not.
        reset_scripted_platform();
        // Two answers exist in this run, the one waiting here and the one to $FRM:C@. If the
        // waiting one were read as the answer to the check, the other would be left over and pass
        // for the answer to $ABC:1, and $DEF:2 would be sent too.
        scripted.planned_reads = {stale};
        scripted.on_write = [stale](std::string_view written) {
            if (text_of_write(written) == "$FRM:C@") scripted.planned_reads.push_back(stale);
        };
        EXPECT_EQ(run({port, "-F" + path("commands.txt")}).status, 4);
        EXPECT_EQ(texts_sent(), (std::vector<std::string>{"$FRM:C@", "$ABC:1"}));

        // A regulator that answers every command twice, and the second
        // line not at all.
        reset_scripted_platform();
        // Each answered command leaves a spare answer behind. The spare from $ABC:1 would pass for
        // the missing answer to $DEF:2, and the run would end with a reset and status 0 instead of
        // 4.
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
    EXPECT_EQ(result.output, opening(true, path("commands.txt")) + "\r\n" +
                                 expected::sending("$ABC:1") + expected::sending("$DEF:2") +
                                 expected::not_accepted +
                                 expected::regulator_answered("ERR 17\\x0D\\x0A") +
                                 expected::partly_sent(1) + expected::error_exit(4));
}

}  // namespace
