#include "link/command_transmission.h"

#include <cstdint>
#include <cstring>

#include "link/adapter_frame.h"
#include "link/reply_reader.h"
#include "link/serial_port.h"

namespace {

std::int64_t held_up_gap_ms = 0;

// True when the frame about to go out, or just gone out, comes too long
// after the one before it.
bool held_up_since(std::int64_t previous_written_at) {
    held_up_gap_ms = platform_clock_ms() - previous_written_at;
    return held_up_gap_ms > frame_gap_limit_ms;
}

SendOutcome send_as_frames(const char* text) {
    unsigned char frame[frame_max_size] = {frame_start_byte,   frame_type_data_extended,
                                           sent_identifier[0], sent_identifier[1],
                                           sent_identifier[2], sent_identifier[3]};
    const std::size_t length = std::strlen(text);
    std::int64_t previous_written_at = 0;
    for (std::size_t sent = 0; sent < length;) {
        const std::size_t remaining = length - sent;
        const int piece = remaining < frame_max_data ? static_cast<int>(remaining) : frame_max_data;
        const bool first = sent == 0;
        if (!first && held_up_since(previous_written_at)) return SendOutcome::held_up;
        // A regulator that took the frames so far for a command may have
        // answered them: that is no answer to this command.
        if (!first && remaining <= frame_max_data) discard_pending_replies();
        frame[1] = static_cast<unsigned char>(frame_type_data_extended + piece);
        std::memcpy(frame + frame_header_size, text + sent, static_cast<std::size_t>(piece));
        frame[frame_header_size + piece] = frame_end_byte;
        if (!write_all(frame, frame_header_size + piece + 1)) return SendOutcome::not_sent;
        if (!first && held_up_since(previous_written_at)) return SendOutcome::held_up;
        previous_written_at = platform_clock_ms();
        platform_sleep_ms(frame_pause_ms);
        sent += static_cast<std::size_t>(piece);
    }
    return SendOutcome::sent;
}

SendOutcome send_text(const char* text) {
    if (link_kind(serial_link.link_mode).framed) return send_as_frames(text);
    return write_all(reinterpret_cast<const unsigned char*>(text),
                     static_cast<int>(std::strlen(text)))
               ? SendOutcome::sent
               : SendOutcome::not_sent;
}

}  // namespace

SendOutcome send_command(const char* text) {
    // Every command goes out through here (the listening check, every line,
    // the restore and reset requests), so this is where what came before it
    // is forgotten: bytes that arrived before a command was sent cannot be
    // its answer (a late answer of an earlier run left in a device's buffer,
    // a regulator that answered the previous command twice). Discarding
    // them costs no wait.
    discard_pending_replies();
    held_up_gap_ms = 0;
    // A text of one write cannot be cut by a stop; one of several frames
    // can, between them.
    const bool several_frames =
        link_kind(serial_link.link_mode).framed && std::strlen(text) > frame_max_data;
    if (!several_frames) return send_text(text);
    platform_hold_stop();
    const SendOutcome outcome = send_text(text);
    platform_release_stop();
    return outcome;
}

int held_up_frame_gap_ms() {
    return static_cast<int>(held_up_gap_ms);
}
