#include "protocol/acknowledgement.h"

#include <cstdint>

#include "console/console.h"
#include "link/command_transmission.h"
#include "link/reply_reader.h"
#include "link/serial_port.h"
#include "platform/platform.h"

namespace {

constexpr char acknowledgement[] = "AOK";

// The last bytes that the latest wait saw, in a ring buffer: `seen` counts
// every byte, so the newest sits just before seen % size.
constexpr int kept_reply_bytes = 40;
struct LastWait {
    char bytes[kept_reply_bytes];
    std::int64_t seen;
    // A reply came before the regulator could have seen the end of a
    // command whose frames went out of pace: it took the command in pieces.
    bool in_pieces;
};
LastWait last_wait = {};

bool deadline_passed(std::int64_t start, int timeout_ms) {
    return platform_clock_ms() - start > timeout_ms;
}

// Judges one result of the reply reader against "AOK"; true once it is
// complete. A byte that came before the regulator could have seen the end
// of the command is no answer to it: passed over, and behind frames that
// went out of pace the sign that it answered a piece of the command.
bool completes_acknowledgement(int reply, int* matched) {
    if (reply == -1) return false;
    if (reply_byte_early()) {
        if (sent_out_of_pace()) last_wait.in_pieces = true;
        *matched = 0;
        return false;
    }
    const char byte = static_cast<char>(reply);
    last_wait.bytes[last_wait.seen % kept_reply_bytes] = byte;
    ++last_wait.seen;
    if (byte == '\0') return false;
    if (byte != acknowledgement[*matched]) {
        // The byte that broke a partial match may itself begin a new one
        // ("AAOK", "AOAOK").
        *matched = byte == acknowledgement[0] ? 0 : -1;
    }
    ++*matched;
    return acknowledgement[*matched] == '\0';
}

// Judges what the reader holds already, to its end, without reading.
bool held_bytes_complete_acknowledgement(int* matched) {
    while (reply_byte_held() && !last_wait.in_pieces) {
        if (completes_acknowledgement(read_reply_byte(), matched)) return true;
    }
    return false;
}

// Judges what the reader holds and what waits in the port, reading without
// waiting until a read brings nothing, or waiting_read_limit bytes.
bool waiting_bytes_complete_acknowledgement(int* matched) {
    const std::int64_t first = reply_bytes_received();
    for (;;) {
        if (held_bytes_complete_acknowledgement(matched)) return true;
        const std::int64_t before = reply_bytes_received();
        if (last_wait.in_pieces || before - first > waiting_read_limit) return false;
        if (completes_acknowledgement(read_waiting_reply_byte(), matched)) return true;
        if (reply_bytes_received() == before) return false;
    }
}

bool port_stopped_working() {
    return platform_port_failure() == PortFailure::stopped_working;
}

}  // namespace

bool wait_for_ack(int timeout_ms) {
    const std::int64_t start = platform_clock_ms();
    last_wait.seen = 0;
    last_wait.in_pieces = false;
    int matched = 0;
    // The deadline is tested before every read of the port, also between
    // bytes that arrive back to back, so a stream that never completes "AOK"
    // cannot hold the wait open; bytes that the reader already holds are
    // judged without a look at the clock, which a flood would otherwise
    // read for every byte. A port that stopped working brings nothing more,
    // and an interrupt ends the wait at once.
    while (reply_byte_held() || !deadline_passed(start, timeout_ms)) {
        if (platform_interrupt_requested()) return false;
        const int reply = read_reply_byte();
        if (completes_acknowledgement(reply, &matched)) return true;
        if (last_wait.in_pieces) return false;
        if (reply == -1 && port_stopped_working()) break;
    }
    // The deadline stops new reads, not the judging of bytes that arrived
    // in time: what a read returned is judged to its end, and what already
    // waits in the port is read, without waiting, and judged whole.
    return waiting_bytes_complete_acknowledgement(&matched);
}

void explain_unaccepted_command() {
    if (!verbose) return;
    if (last_wait.in_pieces) {
        explain_unsent_command("The line", SendOutcome::held_up);
        return;
    }
    if (last_wait.seen == 0) {
        console_text(" Nothing came back from the regulator.\r\n");
    } else {
        // Oldest first: from the slot after the newest byte, wrapping round to it.
        const int count =
            last_wait.seen < kept_reply_bytes ? static_cast<int>(last_wait.seen) : kept_reply_bytes;
        const int first = static_cast<int>((last_wait.seen - count) % kept_reply_bytes);
        char in_order[kept_reply_bytes];
        for (int index = 0; index < count; ++index) {
            in_order[index] = last_wait.bytes[(first + index) % kept_reply_bytes];
        }
        console_text(" The regulator answered: ");
        console_escaped(in_order, static_cast<std::size_t>(count));
        console_text("\r\n");
    }
    explain_port_failure();
}

void explain_unsent_command(const char* subject, SendOutcome outcome) {
    if (!verbose) return;
    if (outcome == SendOutcome::held_up) {
        console_format(
            " %s went out in frames %d ms apart: the regulator may have taken it in pieces.\r\n",
            subject, held_up_frame_gap_ms());
    } else if (port_stopped_working()) {
        console_format(" %s could not be sent.\r\n", subject);
        explain_port_failure();
    } else {
        console_format(
            " %s could not be sent: the port did not take it within the write time-out.\r\n",
            subject);
    }
}

bool ping_regulator() {
    send_command("$FRM:C@");
    return wait_for_ack(listening_check_timeout_ms);
}

bool request_factory_restore() {
    return send_command("$MSR:@") == SendOutcome::sent;
}

bool request_reset() {
    return send_command("$RBT:@") == SendOutcome::sent;
}
