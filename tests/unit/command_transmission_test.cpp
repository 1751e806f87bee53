#include "link/command_transmission.h"

#include <gtest/gtest.h>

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
    bool result;
    std::vector<std::string> writes;  // hex
    std::vector<std::string> events;
};

// clang-format off
const TransmissionCase cases[] = {
    {"usb: the bare text in one write", LinkMode::USB, "$RBT:@", 0, true,
     {"24 52 42 54 3A 40"}, {"write"}},
    {"usb: empty text is one write of zero bytes", LinkMode::USB, "", 0, true, {""}, {"write"}},
    {"usb: a failed write", LinkMode::USB, "$RBT:@", 1, false, {"24 52 42 54 3A 40"}, {"write"}},
    {"can: one frame and its pause", LinkMode::CAN, "$RBT:@", 0, true,
     {"AA E6 F0 FF 7E 1D 24 52 42 54 3A 40 55"}, {"write", "sleep 50"}},
    {"can: 8 characters make one frame", LinkMode::CAN, "$ABC:123", 0, true,
     {"AA E8 F0 FF 7E 1D 24 41 42 43 3A 31 32 33 55"}, {"write", "sleep 50"}},
    {"can: 9 characters make two", LinkMode::CAN, "$ABC:1234", 0, true,
     {"AA E8 F0 FF 7E 1D 24 41 42 43 3A 31 32 33 55", "AA E1 F0 FF 7E 1D 34 55"},
     {"write", "sleep 50", "write", "sleep 50"}},
    {"can: empty text writes nothing", LinkMode::CAN, "", 0, true, {}, {}},
    {"can: a U is the data byte 0x55", LinkMode::CAN, "$USR:U", 0, true,
     {"AA E6 F0 FF 7E 1D 24 55 53 52 3A 55 55"}, {"write", "sleep 50"}},
    {"can: a failed second write of three stops there", LinkMode::CAN, "$ABC:1234567890123", 2,
     false, {"AA E8 F0 FF 7E 1D 24 41 42 43 3A 31 32 33 55", "AA E8 F0 FF 7E 1D 34 35 36 37 38 39 30 31 55"},
     {"write", "sleep 50", "write"}},
};
// clang-format on

TEST(SendCommand, WritesAndPauses) {
    for (const TransmissionCase& expected : cases) {
        SCOPED_TRACE(expected.name);
        reset_scripted_platform();
        serial_link.link_mode = expected.link_mode;
        scripted.failing_write = expected.failing_write;
        EXPECT_EQ(send_command(expected.text.c_str()), expected.result);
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
    EXPECT_TRUE(send_command("$ABC:0123456789abcde"));
    ASSERT_EQ(scripted.writes.size(), 3u);
    EXPECT_EQ(static_cast<unsigned char>(scripted.writes[0][1]), 0xE8);
    EXPECT_EQ(static_cast<unsigned char>(scripted.writes[1][1]), 0xE8);
    EXPECT_EQ(static_cast<unsigned char>(scripted.writes[2][1]), 0xE4);
    EXPECT_EQ(scripted.writes[2], hex_bytes("AA E4 F0 FF 7E 1D") + "bcde" + "\x55");
    EXPECT_EQ(scripted.sleeps, (std::vector<int>{50, 50, 50}));
}

}  // namespace
