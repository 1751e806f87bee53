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
    std::int64_t received;        // bytes that reads of the port brought
    std::int64_t replies_found;   // reply frames (USB: reads that brought bytes) handed out
    std::int64_t payload_end;     // how many bytes had been received at the payload's end
    std::int64_t early_until_ms;  // reads are marked early until the clock reaches this; 0: none
    std::int64_t early_through;   // the received bytes up to here came with reads marked early
};
