/*
 * Builds and recognises the adapter's frames in plain byte strings, with no state kept between
 * calls. The scanner removes nothing itself: for a frame or a rejection, length says how many
 * bytes to drop from the front, and need_more comes with length 0. Only a span reported as a frame
 * is fit for frame_data, which checks nothing.
 */
#include "adapter_frames.h"

namespace {

constexpr std::size_t type_offset = 1;
constexpr std::size_t identifier_offset = 2;
constexpr std::size_t data_offset = 6;
constexpr unsigned identifier_byte_count = 4;

unsigned byte_at(std::string_view bytes, std::size_t index) {
    // Where char is signed, 0xAA would otherwise widen to 0xFFFFFFAA and never equal the start
    // byte.
    return static_cast<unsigned char>(bytes[index]);
}

// Everything before the next start byte behind the front, or all of it.
std::size_t up_to_next_start(std::string_view received) {
    // Searching from 1 makes each rejection consume at least one byte; from 0 it would find the
    // same start byte again.
    const std::size_t next = received.find(static_cast<char>(frame_start_byte), 1);
    return next == std::string_view::npos ? received.size() : next;
}

}  // namespace

std::string encode_frame(std::uint32_t identifier, std::string_view data) {
    std::string frame;
    frame.reserve(data.size() + frame_overhead);
    frame.push_back(static_cast<char>(frame_start_byte));
    frame.push_back(static_cast<char>(extended_data_type | (data.size() & 0x0FU)));
    // 0x1D7EFFF0 goes out as F0 FF 7E 1D.
    for (unsigned shift = 0; shift < 8 * identifier_byte_count; shift += 8) {
        frame.push_back(static_cast<char>((identifier >> shift) & 0xFFU));
    }
    frame.append(data.substr(0, max_frame_data));
    frame.push_back(static_cast<char>(frame_end_byte));
    return frame;
}

FrameScan scan_command_frame(std::string_view received) {
    if (received.empty()) return {FrameScanOutcome::need_more, 0, nullptr};
    if (byte_at(received, 0) != frame_start_byte) {
        const std::size_t start = received.find(static_cast<char>(frame_start_byte));
        return {FrameScanOutcome::rejected,
                start == std::string_view::npos ? received.size() : start, "stray"};
    }
    if (received.size() <= type_offset) return {FrameScanOutcome::need_more, 0, nullptr};
    const unsigned type = byte_at(received, type_offset);
    const std::size_t data_count = type & 0x0FU;
    // Tested before waiting for the rest, so a bad count cannot stall the scan.
    if ((type & 0xF0U) != extended_data_type || data_count == 0 ||
        data_count > max_command_frame_data) {
        return {FrameScanOutcome::rejected, up_to_next_start(received), "type"};
    }
    const std::size_t length = data_count + frame_overhead;
    if (received.size() < length) return {FrameScanOutcome::need_more, 0, nullptr};
    if (byte_at(received, length - 1) != frame_end_byte) {
        return {FrameScanOutcome::rejected, up_to_next_start(received), "end"};
    }
    for (unsigned index = 0; index < identifier_byte_count; ++index) {
        const unsigned expected = (command_identifier >> (8 * index)) & 0xFFU;
        if (byte_at(received, identifier_offset + index) != expected) {
            // The end byte matched, so an AA inside this frame's data must not be taken for a
            // start.
            return {FrameScanOutcome::rejected, length, "identifier"};
        }
    }
    return {FrameScanOutcome::frame, length, nullptr};
}

std::string_view frame_data(std::string_view frame) {
    // A 15-byte frame gives 15 - 7 = 8 bytes.
    return frame.substr(data_offset, frame.size() - frame_overhead);
}
