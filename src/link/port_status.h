// How opening the port went; the driver turns each failure into its exit
// status.
#pragma once

enum class PortStatus {
    ok,
    cannot_open,           // the port does not open
    cannot_configure,      // its time-outs (and raw mode) cannot be set
    line_settings_failed,  // CAN: the adapter's line settings cannot be read or set
};
