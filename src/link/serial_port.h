// The link to the regulator: the process-wide record of the one serial port
// (its handle, the link kind, the reply reader's state), and opening,
// closing and writing to it.
#pragma once

#include "link/link_mode.h"
#include "link/port_status.h"
#include "link/reply_reader_state.h"
#include "platform/platform.h"

struct SerialLink {
    PortHandle port_handle;
    LinkMode link_mode;
    ReplyReader reply_reader;
};

// The process-wide link, empty at start.
extern SerialLink serial_link;

// Opens the port and readies it: time-outs, flow control off, DTR and RTS.
PortStatus open_serial_port(const char* device_path);

// Records the mode, opens the port and, on CAN, sets the adapter's line
// settings. Prints its own failure messages.
PortStatus open_link(const char* device_path, LinkMode link_mode);

// In verbose mode, one line saying why the port failed, when the platform
// knows: at open (missing, not permitted, in use) or during the run
// (stopped working). Nothing otherwise. Callers print it after their own
// messages about the failure.
void explain_port_failure();

// Releases the port, if one is held.
void close_link();

// One write of count bytes; true only when all of them went out.
bool write_all(const unsigned char* bytes, int count);
