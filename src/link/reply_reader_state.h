// The reply reader's record, part of the process-wide serial link.
#pragma once

#include <cstdint>

#include "link/adapter_frame.h"

inline constexpr int frame_buffer_size = 100;
inline constexpr int payload_capacity = reply_max_data;
inline constexpr int usb_reply_read_size = 9;

struct ReplyReader {
    unsigned char frame_buffer[frame_buffer_size];  // CAN: received, not yet consumed
    std::int32_t frame_fill;                        // bytes held in frame_buffer
    std::int32_t scan_position;                     // where the next frame search begins
    unsigned char payload[payload_capacity];        // bytes being handed out
    std::int32_t payload_size;
    std::int32_t payload_position;
    std::int64_t received;  // bytes that reads of the port brought
};
