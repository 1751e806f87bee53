// The regulator's acknowledgement and the utility's own commands.
#pragma once

#include "link/command_transmission.h"

inline constexpr int acknowledgement_timeout_ms = 5000;
// The listening check's wait for its answer.
inline constexpr int listening_check_timeout_ms = acknowledgement_timeout_ms;

// True when "AOK" arrives within timeout_ms. Once it has passed, no new
// read begins, but the bytes already read are judged to their end and what
// has already arrived at the port is read once more, without waiting: an
// answer that reached the port in time is taken. The last 40 bytes that
// the wait saw are kept for explain_unaccepted_command. An interrupt ends
// the wait at once, with false. On CAN a reply that came before the
// regulator could have seen the end of the command (behind a full last
// frame, its quiet) is not its answer; behind frames that went out of pace
// it shows that the regulator took the command in pieces: false at once.
bool wait_for_ack(int timeout_ms = acknowledgement_timeout_ms);

// In verbose mode, after a command line was not accepted: what the wait
// saw in place of "AOK", and whether the port stopped working; or that the
// regulator took it in pieces.
void explain_unaccepted_command();

// In verbose mode, after a command did not go out as it should: why, with
// subject naming it ("The line").
void explain_unsent_command(const char* subject, SendOutcome outcome);

// Sends the listening check and waits for its acknowledgement.
bool ping_regulator();

// Send the factory-restore / reset request; true when it went out.
bool request_factory_restore();
bool request_reset();
