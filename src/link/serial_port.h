// The link to the regulator: the process-wide record of the one serial port
// (its handle, the link kind, the reply reader's state), and opening,
// closing and writing to it.
#pragma once

#include "link/command_transmission_state.h"
#include "link/link_mode.h"
#include "link/port_status.h"
#include "link/reply_reader_state.h"
#include "platform/platform.h"

struct SerialLink {
    PortHandle port_handle;
    LinkMode link_mode;
    ReplyReader reply_reader;
    LastSend last_send;
};

// The process-wide link, empty at start.
extern SerialLink serial_link;

// Whether an open that fails is tried again, whatever the failure (the
// device is missing, still coming up, not permitted yet or held by another
// program, or its name leads for the moment to something that is no
// terminal): not at the start of a run, but after the regulator restarted,
// when its device takes a while to come back and be given its group.
inline constexpr int open_retry_interval_ms = 100;
inline constexpr int open_retry_limit_ms = 5000;
enum class OpenRetry {
    none,
    while_device_returns,  // every open_retry_interval_ms for up to open_retry_limit_ms
};

// In verbose mode, one line saying how the port is claimed when it is not
// claimed the usual way (no lock file could be written). Nothing otherwise.
void explain_unusual_claim();

// Opens the port and readies it: time-outs, flow control off, DTR and RTS;
// at the first open, explain_unusual_claim.
PortStatus open_serial_port(const char* device_path, OpenRetry retry);

// Records the mode, opens the port and sets the line settings that the
// kind sets at open (on CAN, the adapter's). Prints its own failure messages, once, after the last
// try; an interrupt that ends the tries early prints none.
PortStatus open_link(const char* device_path, LinkMode link_mode,
                     OpenRetry retry = OpenRetry::none);

// Whether the port is the one the operator typed, which may be the wrong
// one (the first open), or is known to be the regulator's (every later
// failure: the reopen after a restore, a port that stopped working).
enum class PortChoice {
    as_typed,
    the_regulators,
};

// In verbose mode, one line saying why the port failed, when the platform
// knows: at open (missing, not permitted, in use) or during the run
// (stopped working); for a port as typed, also how to find the right one.
// Nothing otherwise. Callers print it after their own messages about the
// failure.
void explain_port_failure(PortChoice choice = PortChoice::the_regulators);

// Releases the port, if one is held.
void close_link(PortRelease release = PortRelease::last);

// One write of count bytes; true only when all of them went out.
bool write_all(const unsigned char* bytes, int count);
