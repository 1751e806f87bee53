// Fuzzes the reply reader on both links, and the frame writer together with
// the reader on a CAN link.
//
// The first input byte picks the run. Bit 1 clear: a reader run, on the link
// kind that the other bits pick (with two kinds: CAN when bit 0 is set, USB
// otherwise); the rest of the input is a list of planned reads, each a
// length byte and that many bytes (length 0: a read that brings nothing). Bit 1 set: a round trip
// through send_command and read_reply_byte, laid out as told at round_trip.
//
// Every violated rule ends the run with __builtin_trap(), which libFuzzer
// reports as a crash.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "fuzz_platform.h"
#include "link/adapter_frame.h"
#include "link/command_transmission.h"
#include "link/reply_reader.h"
#include "link/serial_port.h"

namespace {

using Bytes = std::vector<unsigned char>;

constexpr int longest_round_trip_text = 60;
constexpr int longest_garbage_run = 7;

// The input, taken from the front; 0 once used up.
struct InputCursor {
    const std::uint8_t* data;
    std::size_t size;
    std::size_t next;
};

bool input_left(const InputCursor& input) {
    return input.next < input.size;
}

unsigned char take_byte(InputCursor& input) {
    return input_left(input) ? input.data[input.next++] : 0;
}

void check_reader_invariants() {
    const ReplyReader& reader = serial_link.reply_reader;
    if (reader.scan_position < 0 || reader.scan_position > reader.frame_fill) __builtin_trap();
    if (reader.frame_fill > frame_buffer_size) __builtin_trap();
    if (reader.scan_position == 0 && reader.frame_fill >= frame_buffer_size) __builtin_trap();
    if (reader.payload_size > payload_capacity) __builtin_trap();
    if (reader.payload_position < 0 || reader.payload_position > reader.payload_size) {
        __builtin_trap();
    }
    if (!link_kind(serial_link.link_mode).framed) {
        static const unsigned char zeros[frame_buffer_size] = {};
        if (reader.frame_fill != 0 || reader.scan_position != 0) __builtin_trap();
        if (std::memcmp(reader.frame_buffer, zeros, sizeof zeros) != 0) __builtin_trap();
    }
}

enum class Verdict { accepted, rejected, incomplete };

// The receive-side checks on the candidate at start of the held bytes.
Verdict judge_frame_at(const unsigned char* bytes, std::size_t held, std::size_t start) {
    struct HeaderCheck {
        std::size_t offset;
        unsigned char mask;
        unsigned char value;
    };
    constexpr HeaderCheck header_checks[] = {
        {1, frame_type_mask, frame_type_data_extended},
        {frame_identifier_offset + 1, 0xFF, reply_identifier_1},
        {frame_identifier_offset + 2, 0xFF, reply_identifier_2},
        {frame_identifier_offset + 3, 0xFF, reply_identifier_3}};
    for (const HeaderCheck& check : header_checks) {
        if (start + check.offset >= held) return Verdict::incomplete;
        if ((bytes[start + check.offset] & check.mask) != check.value) return Verdict::rejected;
    }
    const std::size_t data_count = bytes[start + 1] & frame_count_mask;
    if (data_count > reply_max_data) return Verdict::rejected;
    const std::size_t end = start + frame_header_size + data_count;
    if (end >= held) return Verdict::incomplete;
    return bytes[end] == frame_end_byte ? Verdict::accepted : Verdict::rejected;
}

// A read asks only for what fits: 9 bytes into the payload on a USB link,
// all the room behind the held bytes of frame_buffer on a CAN link.
void check_read_request(const ReplyReader& reader, const unsigned char* destination, int asked,
                        bool framed_link) {
    const ReplyReader& live = serial_link.reply_reader;
    if (!framed_link) {
        if (destination != live.payload || asked != usb_reply_read_size) __builtin_trap();
        return;
    }
    if (reader.scan_position != 0 || reader.frame_fill < 0) __builtin_trap();
    if (asked != frame_buffer_size - reader.frame_fill) __builtin_trap();
    if (destination < live.frame_buffer ||
        destination + asked > live.frame_buffer + frame_buffer_size) {
        __builtin_trap();
    }
}

struct ExpectedSearch {
    Bytes reply;            // the data bytes of the frames accepted, in order
    std::size_t held_from;  // where the bytes left held begin
};

// The search over bytes held after a read, run until it can go no further:
// a rejected candidate costs its start byte, 5 or more bytes without a
// start byte are dropped, and a tail of fewer than 5 bytes or a candidate
// that the held bytes end inside is kept.
ExpectedSearch search_held_bytes(const Bytes& held) {
    ExpectedSearch expected = {{}, held.size()};
    std::size_t position = 0;
    while (held.size() - position >= 5) {
        std::size_t start = position;
        while (start < held.size() && held[start] != frame_start_byte) ++start;
        if (start == held.size()) return expected;
        const Verdict verdict = judge_frame_at(held.data(), held.size(), start);
        if (verdict == Verdict::incomplete) {
            expected.held_from = start;
            return expected;
        }
        if (verdict == Verdict::rejected) {
            position = start + 1;
            continue;
        }
        const std::size_t data_count = held[start + 1] & frame_count_mask;
        const auto data = held.begin() + static_cast<std::ptrdiff_t>(start + frame_header_size);
        expected.reply.insert(expected.reply.end(), data,
                              data + static_cast<std::ptrdiff_t>(data_count));
        position = start + frame_header_size + data_count + 1;
    }
    expected.held_from = position;
    return expected;
}

// The reader as its rules describe it, moved on one read at a time: what it
// must have handed out, and on a CAN link what it must hold.
struct ReaderModel {
    Bytes reply;
    Bytes held;
    std::size_t received = 0;
};

// A read comes only once everything received before it has been searched:
// the bytes handed out and the bytes held must be what the model gives
// after taking in the previous read.
void check_reading_before_read(ReaderModel& model, const Bytes& handed, std::size_t received,
                               bool framed_link) {
    const unsigned char* arrived = fuzz_port.planned_bytes.data() + model.received;
    const std::size_t arrived_count = received - model.received;
    model.received = received;
    if (!framed_link) {
        model.reply.insert(model.reply.end(), arrived, arrived + arrived_count);
    } else if (arrived_count > 0) {
        model.held.insert(model.held.end(), arrived, arrived + arrived_count);
        const ExpectedSearch search = search_held_bytes(model.held);
        model.reply.insert(model.reply.end(), search.reply.begin(), search.reply.end());
        model.held.erase(model.held.begin(),
                         model.held.begin() + static_cast<std::ptrdiff_t>(search.held_from));
    }
    if (handed != model.reply) __builtin_trap();
    if (!framed_link) return;
    const ReplyReader& reader = fuzz_port.reader_at_last_read;
    if (static_cast<std::size_t>(reader.frame_fill) != model.held.size()) __builtin_trap();
    if (!model.held.empty() &&
        std::memcmp(reader.frame_buffer, model.held.data(), model.held.size()) != 0) {
        __builtin_trap();
    }
}

// Calls read_reply_byte until every planned read is used up and a read has
// come back empty, checking each call and each read, and returns the bytes
// handed out. A 0xFF data byte and "no byte" both give -1, so a handed byte
// is told by the payload position: a call that finds the payload exhausted
// zeroes it, and one that hands a byte leaves it just behind that byte.
Bytes run_reader() {
    const bool framed_link = link_kind(serial_link.link_mode).framed;
    ReplyReader& reader = serial_link.reply_reader;
    Bytes handed;
    ReaderModel model;
    // Every call hands a byte, takes bytes or an empty planned read from the
    // port, or searches behind an accepted frame; more calls mean the reader
    // has stopped making progress.
    const std::size_t call_limit =
        4 * (fuzz_port.planned_bytes.size() + fuzz_port.planned_read_ends.size()) + 16;
    for (std::size_t calls = 0;; ++calls) {
        if (calls == call_limit) __builtin_trap();
        const ReplyReader before = reader;
        const int reads_before = fuzz_port.reads_made;
        const std::size_t received_before = fuzz_port.bytes_served;
        const int result = read_reply_byte();
        const int reads = fuzz_port.reads_made - reads_before;
        check_reader_invariants();

        const bool payload_held = before.payload_position < before.payload_size;
        const bool search_held = framed_link && !payload_held && before.scan_position != 0;
        if (reads > 1 || ((payload_held || search_held) && reads != 0)) __builtin_trap();
        if (reads == 1) {
            check_read_request(fuzz_port.reader_at_last_read, fuzz_port.last_read_destination,
                               fuzz_port.last_read_asked, framed_link);
            check_reading_before_read(model, handed, received_before, framed_link);
        }
        if (payload_held && (reader.payload_position != before.payload_position + 1 ||
                             reader.payload_size != before.payload_size)) {
            __builtin_trap();
        }
        if (payload_held || reader.payload_position > 0) {
            const unsigned char byte = reader.payload[reader.payload_position - 1];
            if (result != static_cast<signed char>(byte)) __builtin_trap();
            handed.push_back(byte);
        } else if (result != -1) {
            __builtin_trap();
        }
        if (planned_reads_used_up() && reads == 1 && fuzz_port.last_read_count == 0) break;
    }
    // The last read came after the whole stream was received and searched,
    // so its check has compared `handed` with the model's whole reply.
    return handed;
}

void reader_run(InputCursor& input, LinkMode link_mode) {
    reset_fuzz_port(link_mode);
    while (input_left(input)) {
        std::size_t length = take_byte(input);
        if (length > input.size - input.next) length = input.size - input.next;
        plan_read(input.data + input.next, length);
        input.next += length;
    }
    run_reader();
}

// The frames send_command wrote for text, checked byte for byte: 8 data
// bytes in each but the last, which holds the remaining 1 to 8.
void check_sent_frames(const char* text, std::size_t length) {
    const std::size_t frame_count = (length + frame_max_data - 1) / frame_max_data;
    if (fuzz_port.writes.size() != frame_count) __builtin_trap();
    if (fuzz_port.sleeps_of_frame_pause != static_cast<int>(frame_count)) __builtin_trap();
    if (fuzz_port.other_sleeps != 0) __builtin_trap();
    for (std::size_t k = 0; k < frame_count; ++k) {
        const Bytes& frame = fuzz_port.writes[k];
        const std::size_t data_count =
            k + 1 < frame_count ? frame_max_data : length - frame_max_data * k;
        if (frame.size() != frame_header_size + data_count + 1) __builtin_trap();
        if (frame[0] != frame_start_byte || frame[1] != frame_type_data_extended + data_count) {
            __builtin_trap();
        }
        if (std::memcmp(frame.data() + frame_identifier_offset, sent_identifier, 4) != 0) {
            __builtin_trap();
        }
        if (std::memcmp(frame.data() + frame_header_size, text + frame_max_data * k, data_count) !=
            0) {
            __builtin_trap();
        }
        if (frame[frame_header_size + data_count] != frame_end_byte) __builtin_trap();
    }
}

void append_garbage(InputCursor& input, Bytes& stream) {
    const int count = take_byte(input) % (longest_garbage_run + 1);
    for (int k = 0; k < count; ++k) {
        const unsigned char byte = take_byte(input);
        stream.push_back(byte == frame_start_byte ? frame_start_byte + 1 : byte);
    }
}

// Round trip on a CAN link. Input after the first byte: a length byte (1 + it
// modulo 60 characters), the text (a NUL becomes 0x01; the text ends early
// with the input), the sender byte of the replies, a garbage run before each
// frame and one behind the last (a count byte modulo 8, then that many bytes,
// 0xAA made 0xAB), and then the sizes of the reads that serve the stream
// (0: a read that brings nothing), the rest in one read when the input ends.
// The frames written are turned into replies, identifier xx F0 7E 1D, and the
// reader must hand back exactly the text.
void round_trip(InputCursor& input) {
    reset_fuzz_port(LinkMode::CAN);
    char text[longest_round_trip_text + 1];
    const std::size_t wanted = 1u + take_byte(input) % longest_round_trip_text;
    std::size_t length = 0;
    while (length < wanted && input_left(input)) {
        const unsigned char byte = take_byte(input);
        text[length++] = static_cast<char>(byte == 0 ? 1 : byte);
    }
    text[length] = '\0';
    if (length == 0) return;
    const unsigned char sender = take_byte(input);

    if (send_command(text).outcome != SendOutcome::sent) __builtin_trap();
    check_sent_frames(text, length);

    Bytes stream;
    for (Bytes& frame : fuzz_port.writes) {
        append_garbage(input, stream);
        frame[frame_identifier_offset] = sender;
        frame[frame_identifier_offset + 1] = reply_identifier_1;
        stream.insert(stream.end(), frame.begin(), frame.end());
    }
    append_garbage(input, stream);

    for (std::size_t served = 0; served < stream.size();) {
        std::size_t size = stream.size() - served;
        if (input_left(input)) {
            const std::size_t chosen = take_byte(input);
            if (chosen < size) size = chosen;
        }
        plan_read(stream.data() + served, size);
        served += size;
    }
    const Bytes handed = run_reader();
    if (handed.size() != length || std::memcmp(handed.data(), text, length) != 0) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    InputCursor input = {data, size, 1};
    const unsigned char run = data[0];
    if ((run & 0x02) != 0) {
        round_trip(input);
    } else {
        // The run byte without bit 1 picks the kind: bit 0 alone while
        // there are two.
        const unsigned kind = ((run >> 2u) * 2u + (run & 0x01u)) % std::size(link_modes);
        reader_run(input, link_modes[kind]);
    }
    return 0;
}
