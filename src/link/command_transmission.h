// Puts one command text on the wire in the form the link needs.
#pragma once

inline constexpr unsigned char frame_start_byte = 0xAA;
inline constexpr unsigned char frame_end_byte = 0x55;
inline constexpr unsigned char frame_type_data_extended = 0xE0;  // low nibble: data byte count
inline constexpr int frame_header_size = 6;
inline constexpr int frame_max_data = 8;
inline constexpr int frame_max_size = frame_header_size + frame_max_data + 1;
inline constexpr int frame_pause_ms = 50;

// The identifier bytes of every frame sent, least significant first.
inline constexpr unsigned char sent_identifier[4] = {0xF0, 0xFF, 0x7E, 0x1D};

// Sends text without its terminating zero; true when every write succeeded.
bool send_command(const char* text);
