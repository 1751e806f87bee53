// The USB-CAN adapter's serial frame, both ways:
//
//   AA  Tn  I0 I1 I2 I3  D0 .. Dn-1  55
//
// a start byte; a type byte whose high nibble marks an extended data frame
// and whose low nibble counts the data bytes; the 29-bit CAN identifier,
// least significant byte first; the data; an end byte.
#pragma once

inline constexpr unsigned char frame_start_byte = 0xAA;
inline constexpr unsigned char frame_type_data_extended = 0xE0;  // low nibble: data byte count
inline constexpr unsigned char frame_type_mask = 0xF0;
inline constexpr unsigned char frame_count_mask = 0x0F;
inline constexpr unsigned char frame_end_byte = 0x55;
inline constexpr int frame_header_size = 6;  // start, type and four identifier bytes
inline constexpr int frame_identifier_offset = 2;

// Sending: at most frame_max_data bytes a frame, every frame to this identifier.
inline constexpr int frame_max_data = 8;
inline constexpr int frame_max_size = frame_header_size + frame_max_data + 1;
inline constexpr unsigned char sent_identifier[4] = {0xF0, 0xFF, 0x7E, 0x1D};

// Receiving: a reply carries the identifier below behind a lowest byte (the
// sender) that may be anything, and at most reply_max_data data bytes.
inline constexpr unsigned char reply_identifier_1 = 0xF0;
inline constexpr unsigned char reply_identifier_2 = 0x7E;
inline constexpr unsigned char reply_identifier_3 = 0x1D;
inline constexpr int reply_max_data = 12;
