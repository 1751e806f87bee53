#include "protocol/acknowledgement.h"

#include <cstdint>

#include "console/console.h"
#include "link/command_transmission.h"
#include "link/reply_reader.h"
#include "link/serial_port.h"
#include "platform/platform.h"

namespace {

constexpr char acknowledgement[] = "AOK";

// One wait in progress: whether its command went out of pace, what it saw,
// and how much of "AOK" the latest bytes match.
struct AckWait {
    bool out_of_pace;
    RepliesSeen* seen;
    int matched;
};

bool deadline_passed(std::int64_t start, int timeout_ms) {
    return platform_clock_ms() - start > timeout_ms;
}

// Judges one result of the reply reader against "AOK"; true once it is
// complete. An early byte is passed over, or behind frames out of pace
// marks the command taken in pieces (see wait_for_ack).
bool completes_acknowledgement(int reply, AckWait* wait) {
    if (reply == -1) return false;
    RepliesSeen& seen = *wait->seen;
    if (reply_byte_early()) {
        if (wait->out_of_pace) seen.in_pieces = true;
        wait->matched = 0;
        return false;
    }
    const char byte = static_cast<char>(reply);
    seen.bytes[seen.count % kept_reply_bytes] = byte;
    ++seen.count;
    if (byte == '\0') return false;
    if (byte != acknowledgement[wait->matched]) {
        // The byte that broke a partial match may itself begin a new one
        // ("AAOK", "AOAOK").
        wait->matched = byte == acknowledgement[0] ? 0 : -1;
    }
    ++wait->matched;
    return acknowledgement[wait->matched] == '\0';
}

// Judges what the reader holds already, to its end, without reading.
bool held_bytes_complete_acknowledgement(AckWait* wait) {
    while (reply_byte_held() && !wait->seen->in_pieces) {
        if (completes_acknowledgement(read_reply_byte(), wait)) return true;
    }
    return false;
}

// Judges what the reader holds and what waits in the port, reading without
// waiting until a read brings nothing, or waiting_read_limit bytes.
bool waiting_bytes_complete_acknowledgement(AckWait* wait) {
    const std::int64_t first = reply_bytes_received();
    for (;;) {
        if (held_bytes_complete_acknowledgement(wait)) return true;
        const std::int64_t before = reply_bytes_received();
        if (wait->seen->in_pieces || before - first > waiting_read_limit) return false;
        if (completes_acknowledgement(read_waiting_reply_byte(), wait)) return true;
        if (reply_bytes_received() == before) return false;
    }
}

bool port_stopped_working() {
    return platform_port_failure() == PortFailure::stopped_working;
}

}  // namespace

bool wait_for_ack(const SentCommand& sent, RepliesSeen* seen, int timeout_ms) {
    const std::int64_t start = platform_clock_ms();
    seen->count = 0;
    seen->in_pieces = false;
    mark_replies_early_until(sent.replies_early_until_ms);
    AckWait wait = {sent_out_of_pace(sent), seen, 0};
    // The deadline is tested before every read of the port, also between
    // bytes that arrive back to back, so a stream that never completes "AOK"
    // cannot hold the wait open; bytes that the reader already holds are
    // judged without a look at the clock, which a flood would otherwise
    // read for every byte. A port that stopped working brings nothing more,
    // and an interrupt ends the wait at once.
    while (reply_byte_held() || !deadline_passed(start, timeout_ms)) {
        if (platform_interrupt_requested()) return false;
        const int reply = read_reply_byte();
        if (completes_acknowledgement(reply, &wait)) return true;
        if (seen->in_pieces) return false;
        if (reply == -1 && port_stopped_working()) break;
    }
    // Past the deadline (see wait_for_ack): what arrived in time, judged whole.
    return waiting_bytes_complete_acknowledgement(&wait);
}

bool wait_for_ack() {
    RepliesSeen seen;
    return wait_for_ack(SentCommand{SendOutcome::sent, 0, 0}, &seen);
}

void explain_unaccepted_command(const SentCommand& sent, const RepliesSeen& seen) {
    if (!verbose) return;
    if (seen.in_pieces) {
        explain_unsent_command("The line",
                               SentCommand{SendOutcome::held_up, sent.widest_gap_ms, 0});
        return;
    }
    if (seen.count == 0) {
        console_text(" Nothing came back from the regulator.\r\n");
    } else {
        // Oldest first: from the slot after the newest byte, wrapping round to it.
        const int count =
            seen.count < kept_reply_bytes ? static_cast<int>(seen.count) : kept_reply_bytes;
        const int first = static_cast<int>((seen.count - count) % kept_reply_bytes);
        char in_order[kept_reply_bytes];
        for (int index = 0; index < count; ++index) {
            in_order[index] = seen.bytes[(first + index) % kept_reply_bytes];
        }
        console_text(" The regulator answered: ");
        console_escaped(in_order, static_cast<std::size_t>(count));
        console_text("\r\n");
    }
    explain_port_failure();
}

void explain_unsent_command(const char* subject, const SentCommand& sent) {
    if (!verbose) return;
    if (sent.outcome == SendOutcome::held_up) {
        console_format(
            " %s went out in frames %d ms apart: the regulator may have taken it in pieces.\r\n",
            subject, sent.widest_gap_ms);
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
    const SentCommand sent = send_command("$FRM:C@");
    RepliesSeen seen;
    return wait_for_ack(sent, &seen, listening_check_timeout_ms);
}

bool request_factory_restore() {
    return send_command("$MSR:@").outcome == SendOutcome::sent;
}

bool request_reset() {
    return send_command("$RBT:@").outcome == SendOutcome::sent;
}
