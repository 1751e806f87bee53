// The regulator's acknowledgement and the utility's own commands.
#pragma once

#include <cstdint>

#include "link/command_transmission.h"

inline constexpr int acknowledgement_timeout_ms = 5000;
// The listening check's wait for its answer.
inline constexpr int listening_check_timeout_ms = acknowledgement_timeout_ms;

// The last bytes that one wait saw, in a ring buffer: `count` counts every
// byte, so the newest sits just before count % kept_reply_bytes.
inline constexpr int kept_reply_bytes = 40;
struct RepliesSeen {
    char bytes[kept_reply_bytes];
    std::int64_t count;
    // A reply came before the regulator could have seen the end of a
    // command whose frames went out of pace: it took the command in pieces.
    bool in_pieces;
};

// True when "AOK" arrives within timeout_ms. Once it has passed, no new
// read begins, but the bytes already read are judged to their end and what
// has already arrived at the port is read once more, without waiting: an
// answer that reached the port in time is taken. *seen is what the wait
// saw, for explain_unaccepted_command. An interrupt ends the wait at once,
// with false. On CAN a reply that came before the regulator could have
// seen the end of the command (behind a full last frame, its quiet) is not
// its answer; behind frames that went out of pace it shows that the
// regulator took the command in pieces: false at once.
bool wait_for_ack(const SentCommand& sent, RepliesSeen* seen,
                  int timeout_ms = acknowledgement_timeout_ms);

// The same behind a command that went out in pace, keeping nothing of what
// it saw.
bool wait_for_ack();

// In verbose mode, after a command line was not accepted: what the wait
// saw in place of "AOK", and whether the port stopped working; or that the
// regulator took it in pieces.
void explain_unaccepted_command(const SentCommand& sent, const RepliesSeen& seen);

// In verbose mode, after a command did not go out as it should: why, with
// subject naming it ("The line").
void explain_unsent_command(const char* subject, const SentCommand& sent);

// Sends the listening check and waits for its acknowledgement.
bool ping_regulator();

// Send the factory-restore / reset request; true when it went out.
bool request_factory_restore();
bool request_reset();
