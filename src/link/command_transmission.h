// Puts one command text on the wire in the form the link needs: the bare
// text on USB, adapter frames of at most frame_max_data bytes on CAN, each followed
// by a pause that the adapter needs to pass it on.
#pragma once

#include <cstdint>

inline constexpr int frame_pause_ms = 50;

// A regulator finds the end of a command whose last frame is full only by
// the quiet behind it: no further frame within this time.
inline constexpr int command_end_quiet_ms = 150;

// How much the link's own delay may differ from one frame to the next, so
// that frames written a gap apart arrive up to this much closer together or
// further apart.
inline constexpr int link_delay_spread_ms = 30;

// Frames written at most this far apart reach the regulator as one command.
inline constexpr int frame_gap_limit_ms = command_end_quiet_ms - link_delay_spread_ms;

// Frames written further apart than this reach it as two: by then the
// regulator has taken the frames before the gap for a command of their own.
inline constexpr int frame_gap_cut_ms = command_end_quiet_ms + link_delay_spread_ms;

enum class SendOutcome {
    sent,      // every byte went out; on CAN see sent_out_of_pace
    not_sent,  // a write failed, went out short or timed out
    // CAN: the regulator took the command in pieces: a frame came later
    // than frame_gap_cut_ms behind the one before (nothing more went out),
    // or a reply came while frames further apart than frame_gap_limit_ms
    // went out (every frame went out)
    held_up,
};

// What one send did, and on CAN how far apart its frames went out at the
// most, in ms (0 for a single frame), and until when a reply cannot be its
// answer: behind a full last frame the regulator has not seen its end
// before command_end_quiet_ms (0: any reply may be).
struct SentCommand {
    SendOutcome outcome;
    int widest_gap_ms;
    std::int64_t replies_early_until_ms;
};

// Discards every reply byte held or waiting in the port, then sends text
// without its terminating zero. On CAN what arrived before the last frame
// goes out is discarded too (no answer to this command can be among it).
// The frames are paced from the writes before them; a frame that comes
// later than frame_gap_limit_ms does not stop the rest, which would cut
// the command: the answers show whether the regulator took it whole. A
// command goes out only once the regulator has surely seen the end of the
// one before it. A stop from job control (Ctrl-Z) takes effect only once
// all of a text's frames went out.
SentCommand send_command(const char* text);

// Whether the send's frames went out further apart than frame_gap_limit_ms,
// so that the regulator may have taken the command in pieces: then any
// reply that came before it could have seen the end of the whole command
// shows that it did.
bool sent_out_of_pace(const SentCommand& sent);
