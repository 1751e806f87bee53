// The USB-CAN adapter's serial frames: AA, type E0+n (extended identifier,
// n data bytes), the identifier least significant byte first, the data, 55.
// No checksum and no escaping: the end follows from n alone.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

inline constexpr unsigned char frame_start_byte = 0xAA;
inline constexpr unsigned char frame_end_byte = 0x55;
inline constexpr unsigned char extended_data_type = 0xE0;
inline constexpr std::size_t frame_overhead = 7;  // start, type, 4 identifier bytes, end
inline constexpr std::size_t max_command_frame_data = 8;
inline constexpr std::size_t max_frame_data = 15;

// What the utility addresses: every regulator on the bus.
inline constexpr std::uint32_t command_identifier = 0x1D7EFFF0;
// Replies go to 0x1D7EF0xx; xx is the sender.
inline constexpr std::uint32_t reply_identifier_base = 0x1D7EF000;

// One frame with an extended identifier; data holds at most 15 bytes.
std::string encode_frame(std::uint32_t identifier, std::string_view data);

enum class FrameScanOutcome {
    need_more,  // the front may still become a frame once more bytes arrive
    frame,      // a good frame to the regulator, `length` bytes long
    rejected,   // `length` bytes at the front belong to no good frame
};

struct FrameScan {
    FrameScanOutcome outcome;
    std::size_t length;
    const char* reason;  // for a rejection: stray, type, end or identifier
};

// Judges what the front of the received bytes holds. A rejected candidate
// gives up its bytes up to the next start byte, so a good frame behind it
// is still found; a well-formed frame of another identifier is dropped
// whole.
FrameScan scan_command_frame(std::string_view received);

// The data bytes of a frame that scan_command_frame accepted.
std::string_view frame_data(std::string_view frame);
