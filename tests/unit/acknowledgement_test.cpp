#include "protocol/acknowledgement.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "console/console.h"
#include "expected_texts.h"
#include "link/command_transmission.h"
#include "link/reply_reader.h"
#include "link/serial_port.h"
#include "scripted_platform.h"

namespace {

struct AckCase {
    const char* name;
    std::vector<std::string> reads;  // one per planned read; "" brings nothing
    bool acknowledged;
};

// The match goes letter by letter. In "AOAOK" the second A breaks the match where K was due, but
// counts as a new first letter, so the O and K behind it complete the answer. The text with a zero
// byte is given its length of 4, as it would otherwise end after "AO".
const AckCase cases[] = {
    {"AOK in one read", {"AOK"}, true},
    {"AOK split over reads", {"A", "", "O", "K"}, true},
    {"line ends around AOK", {"\r\nAOK\r\n"}, true},
    {"behind other bytes", {"xyAOK"}, true},
    {"a broken match starts anew", {"AxAOK"}, true},
    {"the breaking A begins a new match", {"AAOK"}, true},
    {"the breaking A of AOAOK", {"AOAOK"}, true},
    {"a zero byte neither matches nor restarts", {std::string("AO\0K", 4)}, true},
    {"0xFF counts as no byte", {"AO\xFFK"}, true},
    {"the match survives empty reads", {"AO", "", "", "", "K"}, true},
    {"lower case is no answer", {"aok"}, false},
    {"a lone K", {"K"}, false},
    {"nothing at all", {}, false},
};

TEST(WaitForAck, Matching) {
    for (const AckCase& expected : cases) {
        SCOPED_TRACE(expected.name);
        for_each_link([&expected](LinkMode) {
            // Planned inside the body, since only there the link is set and the bytes get the
            // right framing.
            plan_reads(expected.reads);
            EXPECT_EQ(wait_for_ack(), expected.acknowledged);
        });
    }
}

TEST(WaitForAck, BytesBehindTheKStayForTheNextWait) {
    reset_scripted_platform();
    // All 8 bytes come in with one read. The first wait stops at its K, and the second must find
    // its answer in the 5 bytes left, without asking the port again.
    scripted.planned_reads = {"AOK\r\nAOK"};
    EXPECT_TRUE(wait_for_ack());
    EXPECT_EQ(scripted.read_sizes.size(), 1u);
    EXPECT_TRUE(wait_for_ack());  // from the bytes already held
    EXPECT_EQ(scripted.read_sizes.size(), 1u);
    // The second K was the last byte held and nothing more is planned, so -1 shows that neither
    // wait left anything behind.
    EXPECT_EQ(read_reply_byte(), -1);
}

// The first wait times out with "AO" matched. Were that progress kept, the lone K would wrongly
// complete an answer for the second wait.
TEST(WaitForAck, EveryWaitStartsFromA) {
    reset_scripted_platform();
    scripted.planned_reads = {"AO"};
    EXPECT_FALSE(wait_for_ack());
    scripted.planned_reads = {"K"};
    EXPECT_FALSE(wait_for_ack());
}

// What a read that brings nothing waits on each link: the total time-out
// for the bytes that it asks for.
constexpr std::int64_t usb_empty_read_ms = read_total_timeout_ms(usb_reply_read_size);
constexpr std::int64_t can_empty_read_ms = read_total_timeout_ms(frame_buffer_size);

TEST(WaitForAck, NothingArrivesEndsJustAfterTheTimeOut) {
    // Each empty read waits out its time-out.
    reset_scripted_platform();
    // A new read begins as long as the deadline has not passed, even exactly at it. With a
    // time-out of 90 and empty reads of 30, reads would end at 30, 60, 90 and 120: 90 / 30 + 1 =
    // 4. The overrun is thus at least 1 ms and at most one empty read.
    const std::int64_t start = scripted.now_ms;
    EXPECT_FALSE(wait_for_ack());
    EXPECT_EQ(scripted.read_sizes.size(),
              static_cast<std::size_t>(acknowledgement_timeout_ms / usb_empty_read_ms + 1));
    EXPECT_GT(scripted.now_ms - start, acknowledgement_timeout_ms);
    EXPECT_LE(scripted.now_ms - start, acknowledgement_timeout_ms + usb_empty_read_ms);
}

// Reads that end after the deadline, and bytes that wait in the port when it
// passes. Every read that brings bytes costs read_cost_ms; an empty planned
// read waits out its time-out (usb_empty_read_ms, can_empty_read_ms).
struct DeadlineCase {
    const char* name;
    std::int64_t read_cost_ms;
    bool silent_until_the_deadline;  // empty reads first, up to the deadline
    std::vector<std::string> reads;
    bool acknowledged;
};

TEST(WaitForAck, TheDeadlineStopsNewReadsNotTheJudging) {
    // One millisecond over is enough: the first read that brings bytes then ends after the
    // deadline, and no further waiting read may begin. What follows has to come from bytes already
    // held or waiting in the port. In the case of "AO", "", "K" the empty read ends that look, so
    // the K comes too late.
    constexpr std::int64_t past_the_deadline = acknowledgement_timeout_ms + 1;
    const DeadlineCase deadline_cases[] = {
        {"a read ending exactly at the deadline still waits",
         acknowledgement_timeout_ms,
         false,
         {"AO", "K"},
         true},
        {"a read that began in time returns AOK after it", past_the_deadline, false, {"AOK"}, true},
        {"AOK behind other bytes of that read", past_the_deadline, false, {"--ERR--AOK"}, true},
        {"the K already waits in the port", past_the_deadline, false, {"AO", "K"}, true},
        {"the K comes after the deadline", past_the_deadline, false, {"AO", "", "K"}, false},
        {"AOK waits in the port when the deadline passes", 0, true, {"AOK"}, true},
        {"AOK waits behind a burst of other bytes", 0, true, {std::string(150, '-') + "AOK"}, true},
        {"nothing waits then", 0, true, {}, false},
    };
    for (const DeadlineCase& expected : deadline_cases) {
        SCOPED_TRACE(expected.name);
        for_each_link([&expected](LinkMode link_mode) {
            scripted.read_cost_ms = expected.read_cost_ms;
            const std::int64_t empty_read_ms =
                link_kind(link_mode).framed ? can_empty_read_ms : usb_empty_read_ms;
            if (expected.silent_until_the_deadline) {
                // Just enough empty reads to carry the clock past the deadline, so that the
                // planned answer can only be met by the look into the port. The count depends on
                // the link, as an empty read lasts longer when more bytes are asked for.
                scripted.planned_reads.assign(
                    static_cast<std::size_t>(acknowledgement_timeout_ms / empty_read_ms + 1), "");
            }
            plan_reads(expected.reads);
            const std::int64_t start = scripted.now_ms;
            // The last waiting read may begin at the deadline and overrun it by its own length.
            // With "AO" and "K" at a cost of the whole time-out each, the wait takes twice the
            // time-out, which is just the limit below.
            EXPECT_EQ(wait_for_ack(), expected.acknowledged);
            // The look into the port after the deadline waits for nothing.
            EXPECT_LE(scripted.now_ms - start,
                      acknowledgement_timeout_ms + std::max(expected.read_cost_ms, empty_read_ms));
        });
    }
}

TEST(WaitForAck, BothFramesOfAReadAfterTheDeadlineAreJudged) {
    reset_scripted_platform();
    serial_link.link_mode = LinkMode::CAN;
    scripted.read_cost_ms = acknowledgement_timeout_ms + 1;
    // Put together by hand, as plan_reads would fit these 6 data bytes into one frame. The A and O
    // end the first frame and the K begins the second, so the match must carry over the frame
    // bytes between them.
    scripted.planned_reads = {reply_frame("xAO") + reply_frame("K\r\n")};
    EXPECT_TRUE(wait_for_ack());
    EXPECT_EQ(scripted.read_sizes.size(), 1u);
}

// What keeps arriving after the deadline is not read for ever.
TEST(WaitForAck, AFloodAfterTheDeadlineIsReadOnlySoFar) {
    for_each_link([](LinkMode) {
        // Repeated, this text holds "AO" again and again but never "AOK", so the wait cannot end
        // by success.
        scripted.endless_reply = as_the_link_delivers("AO garbage ");
        scripted.read_cost_ms = 1;
        EXPECT_FALSE(wait_for_ack());
        // Looks into the port leave the scripted clock alone, so the clock cannot end this
        // reading; it takes a limit of another kind. The bounds are wide on purpose: they ask that
        // a burst is read through and that the loop ends.
        const auto waiting_reads =
            std::count(scripted.events.begin(), scripted.events.end(), "read waiting");
        EXPECT_GT(waiting_reads, 100);
        EXPECT_LT(waiting_reads, 100000);
    });
}

// Bytes that keep coming must not extend the wait. Each waiting read costs 1 ms, so the clock may
// pass the deadline by that one read and no more.
TEST(WaitForAck, ChatterWithoutAnAnswerEndsAtTheDeadline) {
    reset_scripted_platform();
    scripted.endless_reply = "AOAO chatter ";
    scripted.read_cost_ms = 1;
    const std::int64_t start = scripted.now_ms;
    EXPECT_FALSE(wait_for_ack());
    EXPECT_GT(scripted.now_ms - start, acknowledgement_timeout_ms);
    EXPECT_LE(scripted.now_ms - start, acknowledgement_timeout_ms + scripted.read_cost_ms);
}

// Behind a full last frame the regulator sees the end of a command only
// after its quiet: a reply read before then (here the first read, right
// behind the pause) is no answer to it. Behind frames out of pace it shows
// that the regulator took the command in pieces, and the wait ends at once.
// A read that brings nothing lasts its time-out, longer than the quiet.
TEST(WaitForAck, AReplyBeforeTheRegulatorCouldSeeTheCommandsEnd) {
    struct EarlyCase {
        const char* name;
        const char* text;
        std::int64_t overrun_ms;  // in the pause behind the first frame
        std::vector<std::string> reads;
        bool acknowledged;
        std::string explanation;
    };
    const int late_frame_gap = frame_gap_limit_ms + 10;
    const std::string pieces = expected::frames_apart("The line", late_frame_gap);
    const std::int64_t overrun = late_frame_gap - frame_pause_ms;
    const EarlyCase early_cases[] = {
        {"full last frame: the first is no answer", "$ABC:123", 0, {"AOK", "", "AOK"}, true, ""},
        {"full last frame: only an early one",
         "$ABC:123",
         0,
         {"AOK"},
         false,
         expected::nothing_came_back},
        {"an early A and a later OK",
         "$ABC:123",
         0,
         {"A", "", "OK"},
         false,
         expected::regulator_answered("OK")},
        {"a short last frame ends the command at once", "$ABC:1234567", 0, {"AOK"}, true, ""},
        {"out of pace: an early reply is a piece's",
         "$ABC:12345678901",
         overrun,
         {"AOK", "", "AOK"},
         false,
         pieces},
        {"out of pace: one reply after the quiet",
         "$ABC:12345678901",
         overrun,
         {"", "AOK"},
         true,
         ""},
    };
    for (const EarlyCase& expected : early_cases) {
        SCOPED_TRACE(expected.name);
        reset_scripted_platform();
        serial_link.link_mode = LinkMode::CAN;
        verbose = true;
        const std::size_t frames = (std::string(expected.text).size() + 7) / 8;
        scripted.on_write = [&expected, frames](std::string_view) {
            if (scripted.writes.size() == 1) scripted.next_sleep_overrun_ms = expected.overrun_ms;
            if (scripted.writes.size() == frames) plan_reads(expected.reads);
        };
        const SentCommand sent = send_command(expected.text);
        ASSERT_EQ(sent.outcome, SendOutcome::sent);
        const std::int64_t waited_from = scripted.now_ms;
        RepliesSeen seen;
        EXPECT_EQ(wait_for_ack(sent, &seen), expected.acknowledged);
        if (expected.acknowledged) continue;
        if (expected.explanation == pieces) {
            EXPECT_LT(scripted.now_ms - waited_from, command_end_quiet_ms);
        }
        testing::internal::CaptureStdout();
        explain_unaccepted_command(sent, seen);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), expected.explanation);
    }
}

TEST(BuiltInCommands, TextsAndResults) {
    reset_scripted_platform();
    // Every command gets an answer, yet the restore and the reset return without reading it. The
    // answer to the restore is dropped by the discard in front of the reset.
    scripted.on_write = [](std::string_view) { scripted.planned_reads.emplace_back("AOK"); };
    EXPECT_TRUE(ping_regulator());
    EXPECT_TRUE(request_factory_restore());
    EXPECT_TRUE(request_reset());
    EXPECT_EQ(scripted.writes, (std::vector<std::string>{"$FRM:C@", "$MSR:@", "$RBT:@"}));
    EXPECT_EQ(scripted.read_sizes.size(), 1u);  // only the listening check reads

    for_each_link([](LinkMode) {
        // Each pass starts with an empty record, so number 1 is the first write of the command
        // tested here.
        scripted.failing_write = 1;
        EXPECT_FALSE(request_factory_restore());
    });
    for_each_link([](LinkMode) {
        scripted.failing_write = 1;
        EXPECT_FALSE(request_reset());
        EXPECT_TRUE(scripted.read_sizes.empty());
    });
}

// A failed write does not call on_write, and planned reads fall to the discard, so endless_reply
// is what can still bring an answer.
TEST(BuiltInCommands, PingWhoseSendFailsStillWaits) {
    reset_scripted_platform();
    scripted.failing_write = 1;
    EXPECT_FALSE(ping_regulator());
    // An answer may still arrive: bytes that keep coming are not discarded.
    reset_scripted_platform();
    scripted.failing_write = 1;
    scripted.endless_reply = "AOK";
    EXPECT_TRUE(ping_regulator());
}

TEST(BuiltInCommands, EachGoesOutBehindADiscardOfTheInput) {
    for_each_link([](LinkMode link_mode) {
        scripted.planned_reads = {"AOK", "AOK"};  // stale: they came before the command
        EXPECT_FALSE(ping_regulator());
        EXPECT_TRUE(request_factory_restore());
        EXPECT_TRUE(request_reset());
        std::vector<std::string> expected;
        // On USB this gives seven events: discard, write and read waiting for the ping, then
        // discard and write twice. CAN adds a pause behind each write. Only the ping waits for an
        // answer, so it alone looks into the port after its deadline.
        for (int command = 0; command < 3; ++command) {
            expected.insert(expected.end(), {"discard input", "write"});
            if (link_kind(link_mode).framed)
                expected.push_back("sleep " + std::to_string(frame_pause_ms));
            if (command == 0) expected.emplace_back("read waiting");
        }
        EXPECT_EQ(scripted.events, expected);
    });
}

// What the wait saw, as verbose mode shows it after a command line that
// was not accepted.
struct ExplanationCase {
    const char* name;
    std::vector<std::string> reads;
    std::string shown;
};

TEST(ExplainUnacceptedCommand, WhatCameBackInPlaceOfAOK) {
    const std::string forty = "0123456789abcdefghijklmnopqrstuvwxyzABCD";
    const ExplanationCase explanation_cases[] = {
        {"nothing", {}, expected::nothing_came_back},
        {"a refusal, line end escaped", {"ERR\r\n"}, expected::regulator_answered("ERR\\x0D\\x0A")},
        {"over several reads", {"NA", "", "K"}, expected::regulator_answered("NAK")},
        {"control bytes and a zero byte",
         {std::string("A\0\x1B[2J\x7F", 7)},
         expected::regulator_answered("A\\x00\\x1B[2J\\x7F")},
        {"exactly 40 bytes", {forty}, expected::regulator_answered(forty)},
        {"the last 40 of 52", {"first-12-cut", forty}, expected::regulator_answered(forty)},
        {"40 control bytes escaped whole",
         {std::string(45, '\x01')},
         expected::regulator_answered([] {
             std::string shown;
             for (int index = 0; index < 40; ++index) shown += "\\x01";
             return shown;
         }())},
    };
    for (const ExplanationCase& expected : explanation_cases) {
        SCOPED_TRACE(expected.name);
        for_each_link([&expected](LinkMode) {
            verbose = true;
            const SentCommand sent = {SendOutcome::sent, 0, 0};
            RepliesSeen seen;
            // An earlier wait's bytes are not shown for a later one.
            plan_reads({"earlier AOK"});
            ASSERT_TRUE(wait_for_ack(sent, &seen));
            scripted.planned_reads.clear();
            // CAN: only the data of the frames is shown, in pieces of at
            // most 12 bytes as an adapter sends them.
            plan_reads(expected.reads);
            ASSERT_FALSE(wait_for_ack(sent, &seen));
            testing::internal::CaptureStdout();
            explain_unaccepted_command(sent, seen);
            EXPECT_EQ(testing::internal::GetCapturedStdout(), expected.shown);
        });
    }
}

TEST(ExplainUnacceptedCommand, APortThatStoppedWorkingEndsTheWaitAtOnce) {
    const auto port_gone_at_the_write = [] {
        reset_scripted_platform();
        verbose = true;
        scripted.planned_reads = {"NA"};
        scripted.on_write = [](std::string_view) { scripted.port_gone = true; };
    };
    port_gone_at_the_write();
    const std::int64_t start = scripted.now_ms;
    EXPECT_FALSE(ping_regulator());
    EXPECT_LE(scripted.read_sizes.size(), 1u);  // no read loop on a dead port
    EXPECT_LE(scripted.now_ms - start, 1);

    // The same wait behind the same command, and what it saw.
    port_gone_at_the_write();
    const SentCommand sent = send_command("$FRM:C@");
    RepliesSeen seen;
    EXPECT_FALSE(wait_for_ack(sent, &seen));
    testing::internal::CaptureStdout();
    explain_unaccepted_command(sent, seen);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              expected::nothing_came_back + expected::port_stopped_working);

    // Without -v nothing is printed.
    verbose = false;
    testing::internal::CaptureStdout();
    explain_unaccepted_command(sent, seen);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

}  // namespace
