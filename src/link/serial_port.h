// The one serial port through which the regulator is reached.
#pragma once

#include "link/reply_reader.h"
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

// Results of open_serial_port and open_link; they become exit statuses.
inline constexpr int port_open_ok = 0;
inline constexpr int port_cannot_open = 10;
inline constexpr int port_cannot_configure = 11;
inline constexpr int port_line_settings_failed = 13;

// Opens the port and sets its time-outs: 0, 10 or 11.
int open_serial_port(const char* device_path);

// Records the mode, opens the port and, on CAN, sets the adapter's line
// settings: 0, 10, 11 or 13. Prints its own failure messages.
int open_link(const char* device_path, LinkMode link_mode);

// Releases the port, if one is held.
void close_link();

// One write of count bytes; true only when all of them went out.
bool write_all(const unsigned char* bytes, int count);
