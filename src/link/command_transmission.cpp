#include "link/command_transmission.h"

#include <cstdint>
#include <cstring>

#include "link/adapter_frame.h"
#include "link/reply_reader.h"
#include "link/serial_port.h"

namespace {

LastSend& last_send = serial_link.last_send;

void sleep_until(std::int64_t at_ms) {
    const std::int64_t left = at_ms - platform_clock_ms();
    if (left > 0) platform_sleep_ms(static_cast<int>(left));
}

// Notes in *widest_gap how long after the previous frame's write this
// moment is.
std::int64_t gap_since(std::int64_t previous_written_at, std::int64_t* widest_gap) {
    const std::int64_t gap = platform_clock_ms() - previous_written_at;
    if (gap > *widest_gap) *widest_gap = gap;
    return gap;
}

bool out_of_pace(std::int64_t widest_gap) {
    return widest_gap > frame_gap_limit_ms;
}

SendOutcome send_as_frames(const char* text, std::int64_t* widest_gap,
                           std::int64_t* replies_early_until) {
    unsigned char frame[frame_max_size] = {frame_start_byte,   frame_type_data_extended,
                                           sent_identifier[0], sent_identifier[1],
                                           sent_identifier[2], sent_identifier[3]};
    const std::size_t length = std::strlen(text);
    // A write happens between the clock's readings before and after it (a
    // loaded machine may let the process wait on either side): the gap
    // behind a frame is taken from the reading before its write, the widest
    // it can be, and the pause from the reading after it, the shortest.
    std::int64_t previous_write_began = 0;
    std::int64_t previous_written_at = 0;
    bool reply_out_of_pace = false;
    int piece = 0;
    for (std::size_t sent = 0; sent < length; sent += static_cast<std::size_t>(piece)) {
        const std::size_t remaining = length - sent;
        piece = remaining < frame_max_data ? static_cast<int>(remaining) : frame_max_data;
        const bool first = sent == 0;
        if (!first) {
            // Each frame is due a pause after the write before it, so a late
            // wake-up does not add up from frame to frame.
            sleep_until(previous_written_at + frame_pause_ms);
            // The regulator has taken the frames so far for a command: the
            // rest would only be one more.
            if (gap_since(previous_write_began, widest_gap) > frame_gap_cut_ms) {
                return SendOutcome::held_up;
            }
            if (out_of_pace(*widest_gap)) {
                // A reply now can only be the answer to a piece of this
                // command (or a late one to the command before it).
                reply_out_of_pace = discard_pending_replies_noting_any() || reply_out_of_pace;
            } else if (remaining <= frame_max_data) {
                // A regulator that answered the previous command twice may
                // have sent the second one meanwhile: no answer to this one.
                discard_pending_replies();
            }
        }
        frame[1] = static_cast<unsigned char>(frame_type_data_extended + piece);
        std::memcpy(frame + frame_header_size, text + sent, static_cast<std::size_t>(piece));
        frame[frame_header_size + piece] = frame_end_byte;
        const std::int64_t write_began = platform_clock_ms();
        if (!write_all(frame, frame_header_size + piece + 1)) return SendOutcome::not_sent;
        if (!first && gap_since(previous_write_began, widest_gap) > frame_gap_cut_ms) {
            return SendOutcome::held_up;
        }
        previous_write_began = write_began;
        previous_written_at = platform_clock_ms();
    }
    if (length == 0) return SendOutcome::sent;
    // Behind a full last frame (command_end_quiet_ms): no reply before the
    // end is seen is the command's answer, and the next command must not
    // reach the regulator before it, or the two run together.
    if (piece == frame_max_data) {
        *replies_early_until = previous_write_began + command_end_quiet_ms;
        last_send.end_seen_by_ms =
            previous_written_at + command_end_quiet_ms + link_delay_spread_ms;
    }
    sleep_until(previous_written_at + frame_pause_ms);
    return reply_out_of_pace ? SendOutcome::held_up : SendOutcome::sent;
}

SendOutcome send_text(const char* text, std::int64_t* widest_gap,
                      std::int64_t* replies_early_until) {
    if (link_kind(serial_link.link_mode).framed) {
        return send_as_frames(text, widest_gap, replies_early_until);
    }
    return write_all(reinterpret_cast<const unsigned char*>(text),
                     static_cast<int>(std::strlen(text)))
               ? SendOutcome::sent
               : SendOutcome::not_sent;
}

}  // namespace

SentCommand send_command(const char* text) {
    sleep_until(last_send.end_seen_by_ms);
    last_send = {};
    // Every command goes out through here (the listening check, every line,
    // the restore and reset requests), so this is where what came before it
    // is forgotten: bytes that arrived before a command was sent cannot be
    // its answer (a late answer of an earlier run left in a device's buffer,
    // a regulator that answered the previous command twice). Discarding
    // them costs no wait.
    discard_pending_replies();
    // A text of one write cannot be cut by a stop; one of several frames
    // can, between them.
    const bool several_frames =
        link_kind(serial_link.link_mode).framed && std::strlen(text) > frame_max_data;
    std::int64_t widest_gap = 0;
    std::int64_t replies_early_until = 0;
    if (several_frames) platform_hold_stop();
    const SendOutcome outcome = send_text(text, &widest_gap, &replies_early_until);
    if (several_frames) platform_release_stop();
    return SentCommand{outcome, static_cast<int>(widest_gap), replies_early_until};
}

bool sent_out_of_pace(const SentCommand& sent) {
    return out_of_pace(sent.widest_gap_ms);
}
