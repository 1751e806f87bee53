#include "link/serial_port.h"

#include "console/console.h"

SerialLink serial_link = {no_port, LinkMode::USB, {}};

namespace {

// The USB-CAN adapter's serial line: 2000000 baud, 8N1.
constexpr LineSettings adapter_line_settings = {2000000, 8, parity_none, stop_bits_one};

}  // namespace

void explain_port_failure() {
    if (!verbose) return;
    switch (platform_port_failure()) {
        case PortFailure::does_not_exist: console_text(" The port does not exist.\r\n"); break;
        case PortFailure::permission_denied:
            console_text(" Permission denied: this user may not use the port.\r\n");
#if defined(__linux__)
            console_text(
                " Add the user to the group that owns it (usually dialout): sudo usermod -aG "
                "dialout $USER, then log in again.\r\n");
#endif
            break;
        case PortFailure::in_use:
            console_text(" The port is in use by another program.\r\n");
            break;
        case PortFailure::stopped_working:
            console_text(" The port stopped working (unplugged?).\r\n");
            break;
        case PortFailure::none:
        case PortFailure::other: break;
    }
}

PortStatus open_serial_port(const char* device_path) {
    serial_link.port_handle = platform_open_port(device_path);
    if (serial_link.port_handle == no_port) {
        console_line("Oh No, Error in opening the communications port!  Verify COM port number.\r");
        return PortStatus::cannot_open;
    }
    if (!platform_set_port_timeouts(serial_link.port_handle)) {
        if (verbose) {
            console_format("Oh No!  Error configuring the communications port %s\r\n", device_path);
        }
        return PortStatus::cannot_configure;
    }
    return PortStatus::ok;
}

PortStatus open_link(const char* device_path, LinkMode link_mode) {
    serial_link.link_mode = link_mode;
    const PortStatus status = open_serial_port(device_path);
    if (status != PortStatus::ok || !link_kind(link_mode).line_settings_at_open) {
        return status;
    }
    // The settings are written even when reading them failed; the result
    // is a failure all the same.
    LineSettings settings = {};
    const bool read_ok = platform_read_line_settings(serial_link.port_handle, &settings);
    settings = adapter_line_settings;
    const bool write_ok = platform_write_line_settings(serial_link.port_handle, &settings);
    if (read_ok && write_ok) {
        return PortStatus::ok;
    }
    if (verbose) {
        console_format("Error configuring serial port %s \r\n", device_path);
    }
    return PortStatus::line_settings_failed;
}

void close_link() {
    if (serial_link.port_handle == no_port) {
        return;
    }
    platform_close_port(serial_link.port_handle);
    serial_link.port_handle = no_port;
}

bool write_all(const unsigned char* bytes, int count) {
    int written = 0;
    const bool call_ok = platform_write_port(serial_link.port_handle, bytes, count, &written);
    return call_ok && written == count;
}
