/*
 * Feeds read_reply_byte with planned port reads and checks, call by call, the byte it returns and
 * the size of the read it made. On CAN the reader collects bytes in a frame buffer, unpacks a
 * complete frame and returns its data over several calls before it reads the port again; on USB
 * the bytes come through unframed. This state lives in the global serial_link, so a test resets
 * the scripted platform first and then sets the link mode. Two further tests check that held bytes
 * outlast a reopened port and that a discard drops them.
 */
#include "link/reply_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "link/serial_port.h"
#include "scripted_platform.h"

namespace {

// What one call of read_reply_byte gave, and the read it made (0: none).
struct Call {
    // The byte as a signed value: 0xAA comes as -86, and a data byte 0xFF as -1, which is also the
    // result when there is nothing to give.
    int result;
    // On CAN a read asks for 100 less the bytes held: after parts of 3 and 4 bytes the sizes go
    // 100, 97, 93. On USB it asks for 9.
    int read_size;
};

struct ReaderCase {
    const char* name;
    LinkMode link_mode;
    std::vector<std::string> reads;  // hex, one per planned read
    std::vector<Call> calls;
    int frame_fill_after;  // -1: not checked
};

constexpr int none = 0;

// Start byte AA, then E3 whose low digit is the data length 3, then 00 F0 7E 1D, the data 41 4F 4B
// (AOK) and the end byte 55. The cases below also accept lengths 0, 8 and 12, but not 15, and
// other values in the third byte.
const std::string good_aok = "AA E3 00 F0 7E 1D 41 4F 4B 55";

// clang-format off
const ReaderCase cases[] = {
    {"can: a good frame in one read", LinkMode::CAN, {good_aok},
     {{65, 100}, {79, none}, {75, none}, {-1, 100}}, 0},
    {"can: any sender byte", LinkMode::CAN, {"AA E3 42 F0 7E 1D 41 4F 4B 55"},
     {{65, 100}, {79, none}, {75, none}}, 0},
    {"can: wrong second identifier byte, good frame behind",
     LinkMode::CAN, {"AA E3 00 11 7E 1D 58 58 58 55" + good_aok}, {{65, 100}, {79, none}}, -1},
    {"can: wrong type byte C3, good frame behind", LinkMode::CAN,
     {"AA C3 00 F0 7E 1D 58 58 58 55" + good_aok}, {{65, 100}}, -1},
    {"can: wrong type byte F3, good frame behind", LinkMode::CAN,
     {"AA F3 00 F0 7E 1D 58 58 58 55" + good_aok}, {{65, 100}}, -1},
    {"can: wrong end byte, good frame behind", LinkMode::CAN,
     {"AA E3 00 F0 7E 1D 58 58 58 54" + good_aok}, {{65, 100}}, -1},
    {"can: a frame split over reads", LinkMode::CAN, {"AA E3 00", "F0 7E 1D 41", "4F 4B 55"},
     {{-1, 100}, {-1, 97}, {65, 93}, {79, none}, {75, none}}, 0},
    {"can: the first bytes alone stay held", LinkMode::CAN, {"AA E3 00 F0"}, {{-1, 100}}, 4},
    {"can: a header without its end is kept from its start byte", LinkMode::CAN,
     {"AA E3 00 F0 7E 1D 41", "4F 4B 55"}, {{-1, 100}, {65, 93}, {79, none}, {75, none}}, 0},
    {"can: an incomplete candidate behind garbage", LinkMode::CAN,
     {"01 02 03 AA E3 00 F0", "7E 1D 41 4F 4B 55"}, {{-1, 100}, {65, 96}}, 0},
    {"can: five bytes without a start byte are dropped", LinkMode::CAN, {"01 02 03 04 05"},
     {{-1, 100}, {-1, 100}}, 0},
    {"can: an empty frame gives nothing and the next call reads", LinkMode::CAN,
     {"AA E0 00 F0 7E 1D 55"}, {{-1, 100}, {-1, 100}}, 0},
    {"can: 8 data bytes", LinkMode::CAN, {"AA E8 00 F0 7E 1D 31 32 33 34 35 36 37 38 55"},
     {{49, 100}, {50, none}, {51, none}, {52, none}, {53, none}, {54, none}, {55, none},
      {56, none}, {-1, 100}}, 0},
    {"can: 12 data bytes", LinkMode::CAN,
     {"AA EC 00 F0 7E 1D 31 32 33 34 35 36 37 38 39 3A 3B 3C 55"},
     {{49, 100}, {50, none}, {51, none}, {52, none}, {53, none}, {54, none}, {55, none},
      {56, none}, {57, none}, {58, none}, {59, none}, {60, none}, {-1, 100}}, 0},
    {"can: a length of 15 is no frame, a good frame behind it is", LinkMode::CAN,
     {"AA EF 00 F0 7E 1D 31 32 33 34 35 36 37 38 39 3A 3B 3C 3D 3E 3F 55" + good_aok},
     {{65, 100}, {79, none}, {75, none}}, -1},
    {"can: 0xFF in the data gives -1 and is consumed", LinkMode::CAN,
     {"AA E4 00 F0 7E 1D 41 FF 4F 4B 55"}, {{65, 100}, {-1, none}, {79, none}, {75, none}}, 0},
    {"can: start and end bytes inside data are data", LinkMode::CAN,
     {"AA E2 00 F0 7E 1D AA 55 55"}, {{-86, 100}, {85, none}, {-1, 100}}, 0},
    {"can: the second frame of one read comes without a further read", LinkMode::CAN,
     {good_aok + "AA E3 07 F0 7E 1D 78 79 7A 55"},
     {{65, 100}, {79, none}, {75, none}, {120, none}, {121, none}, {122, none}, {-1, 100}}, 0},
    {"can: a short tail behind a frame waits for the next read", LinkMode::CAN,
     {good_aok + "AA E3", "07 F0 7E 1D 78 79 7A 55"},
     {{65, 100}, {79, none}, {75, none}, {-1, none}, {120, 98}}, 0},
    {"can: a frame of another identifier behind a good one", LinkMode::CAN,
     {good_aok + "AA E3 00 F1 7E 1D 41 4F 4B 55"},
     {{65, 100}, {79, none}, {75, none}, {-1, none}, {-1, 100}}, 0},
    {"usb: bytes as they come", LinkMode::USB, {"41 4F 4B 0D 0A"},
     {{65, 9}, {79, none}, {75, none}, {13, none}, {10, none}, {-1, 9}}, 0},
    {"usb: twelve waiting bytes take two reads", LinkMode::USB,
     {"31 32 33 34 35 36 37 38 39 30 31 32"},
     {{49, 9}, {50, none}, {51, none}, {52, none}, {53, none}, {54, none}, {55, none}, {56, none},
      {57, none}, {48, 9}, {49, none}, {50, none}}, 0},
    {"usb: 0xFF gives -1", LinkMode::USB, {"FF 41"}, {{-1, 9}, {65, none}}, 0},
    {"either link: an empty read gives -1 and the next call reads again", LinkMode::USB,
     {"", "41"}, {{-1, 9}, {65, 9}}, 0},
};
// clang-format on

TEST(ReadReplyByte, Cases) {
    for (const ReaderCase& expected : cases) {
        SCOPED_TRACE(expected.name);
        // The reader must start empty: the case whose first bytes stay held leaves 4 in the
        // buffer, and the one after it expects a read of the full 100.
        reset_scripted_platform();
        serial_link.link_mode = expected.link_mode;
        for (const std::string& hex : expected.reads)
            scripted.planned_reads.push_back(hex_bytes(hex));
        for (std::size_t index = 0; index < expected.calls.size(); ++index) {
            SCOPED_TRACE("call " + std::to_string(index + 1));
            // Tells a read made by this call from earlier ones: back() alone would still give an
            // older size when the call made none.
            const std::size_t reads_before = scripted.read_sizes.size();
            EXPECT_EQ(read_reply_byte(), expected.calls[index].result);
            const int read_size =
                scripted.read_sizes.size() > reads_before ? scripted.read_sizes.back() : none;
            EXPECT_EQ(read_size, expected.calls[index].read_size);
            // One call may read at most once, even when the frame is still incomplete; it then
            // returns -1 and the caller has to call again.
            EXPECT_LE(scripted.read_sizes.size(), reads_before + 1);
            const ReplyReader& reader = serial_link.reply_reader;
            EXPECT_LE(0, reader.scan_position);
            EXPECT_LE(reader.scan_position, reader.frame_fill);
            EXPECT_LE(reader.frame_fill, frame_buffer_size);
            EXPECT_LE(reader.payload_size, payload_capacity);
            // With nothing scanned the buffer must have room left, or the next read could take no
            // byte and the reader would be stuck.
            if (reader.scan_position == 0) {
                EXPECT_LT(reader.frame_fill, frame_buffer_size);
            }
        }
        if (expected.frame_fill_after >= 0) {
            EXPECT_EQ(serial_link.reply_reader.frame_fill, expected.frame_fill_after);
        }
    }
}

TEST(ReadReplyByte, HeldBytesSurviveClosingAndReopening) {
    reset_scripted_platform();
    serial_link.link_mode = LinkMode::CAN;
    scripted.planned_reads = {hex_bytes(good_aok + "AA E3 00 F0")};
    EXPECT_EQ(read_reply_byte(), 65);
    // At this point O and K are unpacked but not yet returned, and the first 4 bytes of another
    // frame are held; both must outlast the reopening.
    close_link();
    ASSERT_EQ(open_link("COM1", LinkMode::CAN), PortStatus::ok);
    EXPECT_EQ(read_reply_byte(), 79);
    EXPECT_EQ(read_reply_byte(), 75);
    scripted.planned_reads = {hex_bytes("7E 1D 41 4F 4B 55")};
    EXPECT_EQ(read_reply_byte(), -1);  // the short tail is kept at the front
    EXPECT_EQ(read_reply_byte(), 65);
    // The first read brought 14 bytes and its frame used up 10, so the second asks for 100 - 4 =
    // 96. The call that gave -1 made no read.
    EXPECT_EQ(scripted.read_sizes, (std::vector<int>{100, 96}));
}

TEST(DiscardPendingReplies, ForgetsHeldAndWaitingBytes) {
    reset_scripted_platform();
    serial_link.link_mode = LinkMode::CAN;
    scripted.planned_reads = {hex_bytes(good_aok + good_aok)};
    EXPECT_EQ(read_reply_byte(), 65);
    // These stand for bytes waiting in the port, while O, K and a whole second frame are held in
    // the reader: the discard has to clear both places.
    scripted.planned_reads = {"stale bytes", "more stale"};
    const std::int64_t before = scripted.now_ms;
    discard_pending_replies();
    EXPECT_TRUE(scripted.planned_reads.empty());
    EXPECT_EQ(scripted.read_sizes.size(), 1u);  // the port was not read to empty it
    EXPECT_EQ(scripted.now_ms, before);         // nor waited on
    EXPECT_EQ(scripted.events, (std::vector<std::string>{"discard input"}));
    EXPECT_FALSE(reply_byte_held());
    // Had the second frame survived, this call would return 65 again.
    EXPECT_EQ(read_reply_byte(), -1);
    EXPECT_EQ(serial_link.reply_reader.frame_fill, 0);
}

}  // namespace
