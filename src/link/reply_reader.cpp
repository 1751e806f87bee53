#include "link/reply_reader.h"

#include <cstring>

#include "link/adapter_frame.h"
#include "link/serial_port.h"
#include "platform/platform.h"

namespace {

ReplyReader& reader = serial_link.reply_reader;

// Fewer held bytes than this cannot be judged yet: they wait for more.
constexpr int shortest_judged_tail = 5;

enum class Candidate { accepted, rejected, incomplete };

int as_reply_byte(unsigned char byte) {
    return static_cast<signed char>(byte);
}

int hand_out_payload_byte() {
    const unsigned char byte = reader.payload[reader.payload_position];
    ++reader.payload_position;
    return as_reply_byte(byte);
}

// Keeps the held bytes from `from` on at the front, for the next read to
// complete.
int keep_for_next_read(int from, int held) {
    std::memmove(reader.frame_buffer, reader.frame_buffer + from,
                 static_cast<std::size_t>(held - from));
    reader.frame_fill = held - from;
    reader.scan_position = 0;
    return -1;
}

Candidate judge_candidate(int start, int held) {
    const unsigned char* bytes = reader.frame_buffer;
    const int type = start + 1;
    if (type >= held) return Candidate::incomplete;
    if ((bytes[type] & frame_type_mask) != frame_type_data_extended) return Candidate::rejected;
    // The sender's byte comes first and may be anything.
    const unsigned char expected[] = {reply_identifier_1, reply_identifier_2, reply_identifier_3};
    for (int index = 0; index < 3; ++index) {
        const int position = start + frame_identifier_offset + 1 + index;
        if (position >= held) return Candidate::incomplete;
        if (bytes[position] != expected[index]) return Candidate::rejected;
    }
    // A length nibble of 13 to 15 states more data than a payload holds;
    // no such frame can be handed out whole, so it is not taken for a frame.
    const int data_count = bytes[type] & frame_count_mask;
    if (data_count > payload_capacity) return Candidate::rejected;
    const int end = start + frame_header_size + data_count;
    if (end >= held) return Candidate::incomplete;
    if (bytes[end] != frame_end_byte) return Candidate::rejected;
    return Candidate::accepted;
}

// Counts what a read of the port brought, and marks it early while the
// clock has not reached the end of the marking.
void note_received(int received) {
    reader.received += received;
    if (reader.early_until_ms == 0) return;
    if (platform_clock_ms() < reader.early_until_ms) {
        reader.early_through = reader.received;
    } else {
        reader.early_until_ms = 0;
    }
}

int accept_frame(int start, int held) {
    const int data_count = reader.frame_buffer[start + 1] & frame_count_mask;
    ++reader.replies_found;
    std::memcpy(reader.payload, reader.frame_buffer + start + frame_header_size,
                static_cast<std::size_t>(data_count));
    reader.payload_size = data_count;
    // The bytes behind the frame are searched by the next call before the
    // port is read again (a nonzero scan position means "no read first"),
    // so a second frame of the same burst is not held back. Bytes before
    // the frame were passed over already and are dropped at the next
    // compaction.
    const int behind = start + frame_header_size + data_count + 1;
    reader.payload_end = reader.received - held + behind;
    if (behind == held) {
        reader.frame_fill = 0;
        reader.scan_position = 0;
    } else {
        reader.frame_fill = held;
        reader.scan_position = behind;
    }
    if (data_count == 0) return -1;
    reader.payload_position = 1;
    return as_reply_byte(reader.payload[0]);
}

// One read of the port: under its time-outs, or only what already waits.
using PortRead = int (*)(PortHandle port, unsigned char* destination, int count);

int search_for_frame(PortRead read_port) {
    int held = reader.frame_fill;
    int position = reader.scan_position;
    if (position == 0) {
        const int received =
            read_port(serial_link.port_handle, reader.frame_buffer + reader.frame_fill,
                      frame_buffer_size - reader.frame_fill);
        if (received <= 0) return -1;
        note_received(received);
        held += received;
    }
    for (;;) {
        if (held - position < shortest_judged_tail) return keep_for_next_read(position, held);
        const void* found = std::memchr(reader.frame_buffer + position, frame_start_byte,
                                        static_cast<std::size_t>(held - position));
        if (found == nullptr) {
            reader.frame_fill = 0;
            reader.scan_position = 0;
            return -1;
        }
        const int start =
            static_cast<int>(static_cast<const unsigned char*>(found) - reader.frame_buffer);
        switch (judge_candidate(start, held)) {
            case Candidate::accepted: return accept_frame(start, held);
            case Candidate::incomplete: return keep_for_next_read(start, held);
            case Candidate::rejected: position = start + 1; break;
        }
    }
}

int next_reply_byte(PortRead read_port) {
    if (reader.payload_position < reader.payload_size) return hand_out_payload_byte();
    reader.payload_position = 0;
    reader.payload_size = 0;
    if (link_kind(serial_link.link_mode).framed) return search_for_frame(read_port);

    const int received = read_port(serial_link.port_handle, reader.payload, usb_reply_read_size);
    if (received <= 0) return -1;
    note_received(received);
    ++reader.replies_found;
    reader.payload_end = reader.received;
    reader.payload_size = received;
    reader.payload_position = 1;
    return as_reply_byte(reader.payload[0]);
}

}  // namespace

int read_reply_byte() {
    return next_reply_byte(platform_read_port);
}

int read_waiting_reply_byte() {
    return next_reply_byte(platform_read_waiting);
}

std::int64_t reply_bytes_received() {
    return reader.received;
}

bool reply_byte_held() {
    return reader.payload_position < reader.payload_size ||
           (link_kind(serial_link.link_mode).framed && reader.scan_position != 0);
}

void discard_pending_replies() {
    reader = ReplyReader{};
    platform_discard_input(serial_link.port_handle);
}

bool discard_pending_replies_noting_any() {
    const std::int64_t first = reader.received;
    while (reader.replies_found == 0 && reader.received - first <= waiting_read_limit) {
        const std::int64_t before = reader.received;
        const bool held = reply_byte_held();
        read_waiting_reply_byte();
        if (!held && reader.received == before) break;
    }
    const bool any = reader.replies_found > 0;
    discard_pending_replies();
    return any;
}

void mark_replies_early_until(std::int64_t until_ms) {
    reader.early_until_ms = until_ms;
}

bool reply_byte_early() {
    return reader.early_through > 0 && reader.payload_end <= reader.early_through;
}
