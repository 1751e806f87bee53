// Hands the regulator's reply bytes out one at a time, on either link.
#pragma once

#include <cstdint>

inline constexpr int frame_buffer_size = 100;
inline constexpr int payload_capacity = 12;
inline constexpr int usb_reply_read_size = 9;

struct ReplyReader {
    unsigned char frame_buffer[frame_buffer_size];  // CAN: received, not yet consumed
    std::int32_t frame_fill;                        // bytes held in frame_buffer
    std::int32_t scan_position;                     // where the next frame search begins
    unsigned char payload[payload_capacity];        // bytes being handed out
    std::int32_t payload_size;
    std::int32_t payload_position;
};

// The next reply byte as a signed 8-bit value widened to int, or -1 when
// no byte is available at the moment (a received 0xFF also gives -1).
int read_reply_byte();

// Forgets every reply byte held and every byte already waiting in the port.
void discard_pending_replies();
