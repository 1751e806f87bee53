// Puts one command text on the wire in the form the link needs: the bare
// text on USB, adapter frames of at most 8 data bytes on CAN, each followed
// by a pause that the adapter needs to pass it on.
#pragma once

inline constexpr int frame_pause_ms = 50;

// Discards every reply byte held or waiting in the port, then sends text
// without its terminating zero; true when every write succeeded.
bool send_command(const char* text);
