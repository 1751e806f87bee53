#include "link/command_transmission.h"

#include <cstring>

#include "link/adapter_frame.h"
#include "link/reply_reader.h"
#include "link/serial_port.h"

namespace {

bool send_as_frames(const char* text) {
    unsigned char frame[frame_max_size] = {frame_start_byte,   frame_type_data_extended,
                                           sent_identifier[0], sent_identifier[1],
                                           sent_identifier[2], sent_identifier[3]};
    const std::size_t length = std::strlen(text);
    for (std::size_t sent = 0; sent < length;) {
        const std::size_t remaining = length - sent;
        const int piece = remaining < frame_max_data ? static_cast<int>(remaining) : frame_max_data;
        frame[1] = static_cast<unsigned char>(frame_type_data_extended + piece);
        std::memcpy(frame + frame_header_size, text + sent, static_cast<std::size_t>(piece));
        frame[frame_header_size + piece] = frame_end_byte;
        if (!write_all(frame, frame_header_size + piece + 1)) {
            return false;
        }
        platform_sleep_ms(frame_pause_ms);
        sent += static_cast<std::size_t>(piece);
    }
    return true;
}

}  // namespace

bool send_command(const char* text) {
    // Every command goes out through here (the listening check, every line,
    // the restore and reset requests), so this is where what came before it
    // is forgotten: bytes that arrived before a command was sent cannot be
    // its answer (a late answer of an earlier run left in a device's buffer,
    // a regulator that answered the previous command twice). Discarding
    // them costs no wait.
    discard_pending_replies();
    if (link_kind(serial_link.link_mode).framed) {
        return send_as_frames(text);
    }
    return write_all(reinterpret_cast<const unsigned char*>(text),
                     static_cast<int>(std::strlen(text)));
}
