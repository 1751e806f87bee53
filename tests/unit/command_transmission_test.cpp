#include "link/command_transmission.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "link/serial_port.h"
#include "scripted_platform.h"

namespace {

struct TransmissionCase {
    const char* name;
    LinkMode link_mode;
    std::string text;
    int failing_write;
    SendOutcome result;
    std::vector<std::string> writes;  // hex
    std::vector<std::string> events;
};

// clang-format off
const TransmissionCase cases[] = {
    {"usb: the bare text in one write", LinkMode::USB, "$RBT:@", 0, SendOutcome::sent,
     {"24 52 42 54 3A 40"}, {"write"}},
    {"usb: empty text is one write of zero bytes", LinkMode::USB, "", 0, SendOutcome::sent, {""}, {"write"}},
    {"usb: a failed write", LinkMode::USB, "$RBT:@", 1, SendOutcome::not_sent, {"24 52 42 54 3A 40"}, {"write"}},
    {"can: one frame and its pause", LinkMode::CAN, "$RBT:@", 0, SendOutcome::sent,
     {"AA E6 F0 FF 7E 1D 24 52 42 54 3A 40 55"}, {"write", "sleep 50"}},
    {"can: 8 characters make one frame", LinkMode::CAN, "$ABC:123", 0, SendOutcome::sent,
     {"AA E8 F0 FF 7E 1D 24 41 42 43 3A 31 32 33 55"}, {"write", "sleep 50"}},
    {"can: 9 characters make two", LinkMode::CAN, "$ABC:1234", 0, SendOutcome::sent,
     {"AA E8 F0 FF 7E 1D 24 41 42 43 3A 31 32 33 55", "AA E1 F0 FF 7E 1D 34 55"},
     {"write", "sleep 50", "discard input", "write", "sleep 50"}},
    {"can: empty text writes nothing", LinkMode::CAN, "", 0, SendOutcome::sent, {}, {}},
    {"can: a U is the data byte 0x55", LinkMode::CAN, "$USR:U", 0, SendOutcome::sent,
     {"AA E6 F0 FF 7E 1D 24 55 53 52 3A 55 55"}, {"write", "sleep 50"}},
    {"can: a failed second write of three stops there", LinkMode::CAN, "$ABC:1234567890123", 2,
     SendOutcome::not_sent, {"AA E8 F0 FF 7E 1D 24 41 42 43 3A 31 32 33 55", "AA E8 F0 FF 7E 1D 34 35 36 37 38 39 30 31 55"},
     {"write", "sleep 50", "write"}},
};
// clang-format on

TEST(SendCommand, WritesAndPauses) {
    for (const TransmissionCase& expected : cases) {
        SCOPED_TRACE(expected.name);
        reset_scripted_platform();
        serial_link.link_mode = expected.link_mode;
        scripted.failing_write = expected.failing_write;
        EXPECT_EQ(send_command(expected.text.c_str()).outcome, expected.result);
        std::vector<std::string> writes;
        for (const std::string& hex : expected.writes) writes.push_back(hex_bytes(hex));
        EXPECT_EQ(scripted.writes, writes);
        // Whatever waits in the port is discarded before anything goes out.
        std::vector<std::string> events = {"discard input"};
        events.insert(events.end(), expected.events.begin(), expected.events.end());
        EXPECT_EQ(scripted.events, events);
    }
}

TEST(SendCommand, TwentyCharactersMakeFramesOfEightEightAndFour) {
    reset_scripted_platform();
    serial_link.link_mode = LinkMode::CAN;
    EXPECT_EQ(send_command("$ABC:0123456789abcde").outcome, SendOutcome::sent);
    ASSERT_EQ(scripted.writes.size(), 3u);
    EXPECT_EQ(static_cast<unsigned char>(scripted.writes[0][1]), 0xE8);
    EXPECT_EQ(static_cast<unsigned char>(scripted.writes[1][1]), 0xE8);
    EXPECT_EQ(static_cast<unsigned char>(scripted.writes[2][1]), 0xE4);
    EXPECT_EQ(scripted.writes[2], hex_bytes("AA E4 F0 FF 7E 1D") + "bcde" + "\x55");
    EXPECT_EQ(scripted.sleeps, (std::vector<int>{50, 50, 50}));
}

// How far apart the frames went out (the process was stopped in a pause, a
// write stalled). Up to the limit the regulator takes them for one command.
// Beyond frame_gap_cut_ms it has taken those before the gap for a command
// of their own: nothing more goes out, since another frame would only make
// one more. In between every frame goes out, out of pace, and the replies
// tell.
TEST(SendCommand, FramesHeldUpApart) {
    struct HeldUpCase {
        const char* name;
        int write;                // 1-based: the write during or behind which the clock jumps
        std::int64_t stall_ms;    // during that write
        std::int64_t overrun_ms;  // in the pause behind it
        SendOutcome result;
        std::size_t writes;
        int gap_ms;  // the send's widest_gap_ms
        bool out_of_pace;
    };
    constexpr std::int64_t to_limit = frame_gap_limit_ms - frame_pause_ms;
    constexpr std::int64_t to_cut = frame_gap_cut_ms - frame_pause_ms;
    const HeldUpCase held_up_cases[] = {
        {"exactly the limit", 1, 0, to_limit, SendOutcome::sent, 3, frame_gap_limit_ms, false},
        {"beyond the limit", 1, 0, to_limit + 1, SendOutcome::sent, 3, frame_gap_limit_ms + 1,
         true},
        {"exactly the cut", 2, 0, to_cut, SendOutcome::sent, 3, frame_gap_cut_ms, true},
        {"stopped in the pause behind the first frame", 1, 0, 300, SendOutcome::held_up, 1,
         frame_pause_ms + 300, true},
        {"the second write stalls beyond the cut", 2, to_cut + 10, 0, SendOutcome::held_up, 2,
         frame_gap_cut_ms + 10, true},
        {"the last write stalls beyond the cut", 3, to_cut + 10, 0, SendOutcome::held_up, 3,
         frame_gap_cut_ms + 10, true},
        // A write happened somewhere within its call: the gaps on both
        // sides of it count the call whole.
        {"the first write stalls", 1, to_limit + 1, 0, SendOutcome::sent, 3, frame_gap_limit_ms + 1,
         true},
        {"stopped behind the last frame", 3, 0, 300, SendOutcome::sent, 3, frame_pause_ms, false},
    };
    for (const HeldUpCase& expected : held_up_cases) {
        SCOPED_TRACE(expected.name);
        reset_scripted_platform();
        serial_link.link_mode = LinkMode::CAN;
        scripted.on_write = [&expected](std::string_view) {
            if (static_cast<int>(scripted.writes.size()) != expected.write) return;
            scripted.now_ms += expected.stall_ms;
            scripted.next_sleep_overrun_ms = expected.overrun_ms;
        };
        const SentCommand sent = send_command("$CHG:14.4,13.6,12.8,11");
        EXPECT_EQ(sent.outcome, expected.result);
        EXPECT_EQ(scripted.writes.size(), expected.writes);
        EXPECT_EQ(sent.widest_gap_ms, expected.gap_ms);
        EXPECT_EQ(sent_out_of_pace(sent), expected.out_of_pace);
    }
}

// The regulator answered the first frame as a command: behind frames out of
// pace that shows the command taken in pieces, once every frame went out.
// In pace it can only be a second answer to the command before, discarded.
TEST(SendCommand, AReplyAmongFramesOutOfPaceShowsPieces) {
    for (const bool out_of_pace : {false, true}) {
        SCOPED_TRACE(out_of_pace ? "out of pace" : "in pace");
        reset_scripted_platform();
        serial_link.link_mode = LinkMode::CAN;
        scripted.on_write = [out_of_pace](std::string_view) {
            if (scripted.writes.size() != 1) return;
            if (out_of_pace) scripted.next_sleep_overrun_ms = frame_gap_cut_ms - frame_pause_ms;
            plan_reads({"AOK\r\n"});
        };
        EXPECT_EQ(send_command("$CHG:14.4,13.6,12.8,11").outcome,
                  out_of_pace ? SendOutcome::held_up : SendOutcome::sent);
        EXPECT_EQ(scripted.writes.size(), 3u);
    }
}

// Behind a full last frame the regulator sees the end of a command only by
// the quiet behind it: the next command goes out no sooner than that and
// the link's spread after it, lest the two run together.
TEST(SendCommand, TheNextCommandWaitsForTheEndOfOneWithAFullLastFrame) {
    struct HoldCase {
        const char* text;
        std::int64_t next_after_ms;  // from the last frame's write to the next command's
    };
    constexpr std::int64_t end_seen = command_end_quiet_ms + link_delay_spread_ms;
    const HoldCase hold_cases[] = {
        {"$ABC:123", end_seen},
        {"$ABC:1234567890", frame_pause_ms},
        {"$ABC:12345678901", end_seen},
    };
    for (const HoldCase& expected : hold_cases) {
        SCOPED_TRACE(expected.text);
        reset_scripted_platform();
        serial_link.link_mode = LinkMode::CAN;
        std::vector<std::int64_t> written_at;
        scripted.on_write = [&written_at](std::string_view) {
            written_at.push_back(scripted.now_ms);
        };
        EXPECT_EQ(send_command(expected.text).outcome, SendOutcome::sent);
        EXPECT_EQ(send_command("$RBT:@").outcome, SendOutcome::sent);
        ASSERT_GE(written_at.size(), 2u);
        EXPECT_EQ(written_at.back() - written_at[written_at.size() - 2], expected.next_after_ms);
    }
}

// Ctrl-Z during a command stops the run only once its last frame and pause
// are over, on either link.
TEST(SendCommand, AStopWaitsForTheWholeCommand) {
    for_each_link([](LinkMode) {
        scripted.stop_after_writes = 1;
        EXPECT_EQ(send_command("$CHG:14.4,13.6,12.8,11").outcome, SendOutcome::sent);
        ASSERT_FALSE(scripted.events.empty());
        EXPECT_EQ(scripted.events.back(), "stopped");
        EXPECT_EQ(std::count(scripted.events.begin(), scripted.events.end(), "stopped"), 1);
        const auto stopped = std::find(scripted.events.begin(), scripted.events.end(), "stopped");
        EXPECT_EQ(std::count(stopped, scripted.events.end(), "write"), 0);
    });
}

}  // namespace
