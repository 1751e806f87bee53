// Puts one command text on the wire in the form the link needs: the bare
// text on USB, adapter frames of at most 8 data bytes on CAN, each followed
// by a pause that the adapter needs to pass it on.
#pragma once

inline constexpr int frame_pause_ms = 50;

// A regulator finds the end of a command whose last frame is full only by
// the quiet behind it (150 ms): frames written further apart than this (the
// rest is for the link's own delay, which may differ from frame to frame)
// may have been taken for a command of their own.
inline constexpr int frame_gap_limit_ms = 120;

enum class SendOutcome {
    sent,      // every byte went out, on CAN every frame in its pace
    not_sent,  // a write failed, went out short or timed out
    held_up,   // CAN: a frame came later than frame_gap_limit_ms behind the one before
};

// Discards every reply byte held or waiting in the port, then sends text
// without its terminating zero. On CAN what arrived before the last frame
// goes out is discarded too (no answer to this command can be among it),
// and no frame goes out behind one that was held up. A stop from job
// control (Ctrl-Z) takes effect only once all of a text's frames went out.
SendOutcome send_command(const char* text);

// How far apart the frames were that the last send found held up, in ms.
int held_up_frame_gap_ms();
