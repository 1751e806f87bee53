// The one serial port through which the regulator is reached.
#pragma once

#include "link/reply_reader_state.h"
#include "platform/platform.h"

enum class LinkMode : unsigned char {
    USB = 0,  // the regulator's own virtual COM port: plain bytes
    CAN = 1,  // a USB-CAN adapter: adapter frames both ways
};

struct SerialLink {
    PortHandle port_handle;
    LinkMode link_mode;
    ReplyReader reply_reader;
};

// The process-wide link, empty at start.
extern SerialLink serial_link;

// How opening the port went; the driver turns each failure into its exit
// status.
enum class PortStatus {
    ok,
    cannot_open,           // the port does not open
    cannot_configure,      // its time-outs (and raw mode) cannot be set
    line_settings_failed,  // CAN: the adapter's line settings cannot be read or set
};

// Opens the port and sets its time-outs.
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
