#include "protocol/acknowledgement.h"

#include <cstdint>

#include "link/command_transmission.h"
#include "link/reply_reader.h"
#include "platform/platform.h"

namespace {

constexpr char acknowledgement[] = "AOK";

bool deadline_passed(std::int64_t start) {
    return platform_clock_ms() - start > acknowledgement_timeout_ms;
}

}  // namespace

bool wait_for_ack() {
    const std::int64_t start = platform_clock_ms();
    int matched = 0;
    // The deadline is tested before every read, also between bytes that
    // arrive back to back, so a stream that never completes "AOK" cannot
    // hold the wait open.
    while (!deadline_passed(start) && !platform_interrupt_requested()) {
        const int reply = read_reply_byte();
        if (reply == -1) continue;
        const char byte = static_cast<char>(reply);
        if (byte == '\0') continue;
        if (byte != acknowledgement[matched]) {
            // The byte that broke a partial match may itself begin a new
            // one ("AAOK", "AOAOK").
            matched = byte == acknowledgement[0] ? 0 : -1;
        }
        ++matched;
        if (acknowledgement[matched] == '\0') return true;
    }
    return false;
}

void explain_unaccepted_command() {}

bool ping_regulator() {
    send_command("$FRM:C@");
    return wait_for_ack();
}

bool request_factory_restore() {
    return send_command("$MSR:@");
}

bool request_reset() {
    return send_command("$RBT:@");
}
