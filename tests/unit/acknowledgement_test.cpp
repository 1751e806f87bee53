#include "protocol/acknowledgement.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/reply_reader.h"
#include "link/serial_port.h"
#include "scripted_platform.h"

namespace {

struct AckCase {
    const char* name;
    std::vector<std::string> reads;  // one per planned read; "" brings nothing
    bool acknowledged;
};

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
        for (const LinkMode link_mode : {LinkMode::USB, LinkMode::CAN}) {
            SCOPED_TRACE(std::string(expected.name) +
                         (link_mode == LinkMode::CAN ? " (can)" : " (usb)"));
            reset_scripted_platform();
            serial_link.link_mode = link_mode;
            for (const std::string& read : expected.reads) {
                scripted.planned_reads.push_back(
                    link_mode == LinkMode::CAN && !read.empty() ? reply_frame(read) : read);
            }
            EXPECT_EQ(wait_for_ack(), expected.acknowledged);
        }
    }
}

TEST(WaitForAck, BytesBehindTheKStayForTheNextWait) {
    reset_scripted_platform();
    scripted.planned_reads = {"AOK\r\nAOK"};
    EXPECT_TRUE(wait_for_ack());
    EXPECT_EQ(scripted.read_sizes.size(), 1u);
    EXPECT_TRUE(wait_for_ack());  // from the bytes already held
    EXPECT_EQ(scripted.read_sizes.size(), 1u);
    EXPECT_EQ(read_reply_byte(), -1);
}

TEST(WaitForAck, EveryWaitStartsFromA) {
    reset_scripted_platform();
    scripted.planned_reads = {"AO"};
    EXPECT_FALSE(wait_for_ack());
    scripted.planned_reads = {"K"};
    EXPECT_FALSE(wait_for_ack());
}

TEST(WaitForAck, NothingArrivesEndsJustAfter5000) {
    // Each empty read waits out its 23 ms time-out (9 bytes asked for).
    reset_scripted_platform();
    const std::int64_t start = scripted.now_ms;
    EXPECT_FALSE(wait_for_ack());
    EXPECT_EQ(scripted.read_sizes.size(), 5000u / 23 + 1);
    EXPECT_GT(scripted.now_ms - start, 5000);
    EXPECT_LE(scripted.now_ms - start, 5000 + 23);
}

TEST(WaitForAck, AReadingExactly5000AboveTheStartStillWaits) {
    // The read that brings "AO" ends exactly 5000 (then 5001) above the start.
    reset_scripted_platform();
    scripted.read_cost_ms = 5000;
    scripted.planned_reads = {"AO", "K"};
    EXPECT_TRUE(wait_for_ack());

    reset_scripted_platform();
    scripted.read_cost_ms = 5001;
    scripted.planned_reads = {"AO", "K"};
    EXPECT_FALSE(wait_for_ack());
}

TEST(WaitForAck, ChatterWithoutAnAnswerEndsAtTheDeadline) {
    reset_scripted_platform();
    scripted.endless_reply = "AOAO chatter ";
    scripted.read_cost_ms = 1;
    const std::int64_t start = scripted.now_ms;
    EXPECT_FALSE(wait_for_ack());
    EXPECT_GT(scripted.now_ms - start, 5000);
    EXPECT_LE(scripted.now_ms - start, 5001);
}

TEST(BuiltInCommands, TextsAndResults) {
    reset_scripted_platform();
    scripted.planned_reads = {"AOK"};
    EXPECT_TRUE(ping_regulator());
    EXPECT_TRUE(request_factory_restore());
    EXPECT_TRUE(request_reset());
    EXPECT_EQ(scripted.writes, (std::vector<std::string>{"$FRM:C@", "$MSR:@", "$RBT:@"}));
    EXPECT_EQ(scripted.read_sizes.size(), 1u);  // only the listening check reads

    for (const LinkMode link_mode : {LinkMode::USB, LinkMode::CAN}) {
        reset_scripted_platform();
        serial_link.link_mode = link_mode;
        scripted.failing_write = 1;
        EXPECT_FALSE(request_factory_restore());
        reset_scripted_platform();
        serial_link.link_mode = link_mode;
        scripted.failing_write = 1;
        EXPECT_FALSE(request_reset());
        EXPECT_TRUE(scripted.read_sizes.empty());
    }
}

TEST(BuiltInCommands, PingWhoseSendFailsStillWaits) {
    reset_scripted_platform();
    scripted.failing_write = 1;
    EXPECT_FALSE(ping_regulator());
    reset_scripted_platform();
    scripted.failing_write = 1;
    scripted.planned_reads = {"AOK"};
    EXPECT_TRUE(ping_regulator());
}

}  // namespace
