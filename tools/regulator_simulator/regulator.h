// The regulator's behaviour on the simulated port: commands put together
// from the received bytes, answered as the plan says, on a timeline.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "options.h"
#include "plan.h"
#include "pseudo_terminal.h"

// A USB command ends where the bytes pause this long: the utility writes a
// command in one write, so its bytes arrive together.
inline constexpr std::int64_t usb_command_gap_us = 3000;

// On a CAN link a frame of fewer than 8 data bytes ends a command at once.
// After a full frame the command ends only when no further frame follows
// within this time: the utility pauses 50 ms after each frame, so this
// leaves room for a loaded machine. A frame cut short is given up after
// the same time.
inline constexpr std::int64_t can_command_gap_us = 150000;

// After the reset request the simulator waits for the utility to close the
// port, but not longer than this beyond --reset-exit-ms.
inline constexpr std::int64_t reset_close_wait_us = 5000000;

void start_regulator(const SimulatorOptions& options, std::vector<PlanStep> plan);

// Puts the pieces into the port at once, before anybody opens it: they wait
// there to be read, as a late answer of an earlier run does.
void leave_stale_bytes(const std::vector<ReplyPiece>& pieces);

// The bytes the utility wrote, as read from the port.
void take_port_input(std::string_view bytes, std::int64_t now_us);

// An open or close of the port by the utility; at a close, a command still
// being received is complete.
void take_port_event(PortEvent event, std::int64_t now_us);

// Does whatever has fallen due: command ends, replies, chatter, exits.
void run_due_work(std::int64_t now_us);

// When run_due_work next has something to do; -1 when nothing is pending.
std::int64_t next_due_us(std::int64_t now_us);

// Whether bytes wait for room in the port.
bool output_waiting();

// Asks the main loop to end; the first reason given is kept.
void request_exit(const char* reason, int status);

// The reason the simulator should end, or nullptr while it runs on.
const char* exit_reason();
int exit_status();
