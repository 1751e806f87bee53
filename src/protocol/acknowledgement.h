// The regulator's acknowledgement and the utility's own commands.
#pragma once

inline constexpr int acknowledgement_timeout_ms = 5000;

// True when "AOK" arrives within the time-out. An interrupt ends the wait
// at once, with false.
bool wait_for_ack();

// In verbose mode, after a command line was not accepted: what the wait
// saw in place of "AOK", and whether the port stopped working.
void explain_unaccepted_command();

// Sends the listening check and waits for its acknowledgement.
bool ping_regulator();

// Send the factory-restore / reset request; true when it went out.
bool request_factory_restore();
bool request_reset();
