#include "link/serial_port.h"

#include "console/console.h"

SerialLink serial_link = {no_port, default_link_mode, {}, {}};

namespace {

// Whether the open gave no port yet: it failed, or its name is for now
// something that is no terminal.
bool no_port_yet(PortHandle port) {
    return port == no_port || platform_port_failure() == PortFailure::not_a_terminal;
}

PortHandle open_port_retrying(const char* device_path, OpenRetry retry) {
    PortHandle port = platform_open_port(device_path);
    if (retry == OpenRetry::none) return port;
    const std::int64_t give_up_at = platform_clock_ms() + open_retry_limit_ms;
    // Every failure may pass while the device comes back: a USB device
    // that is still enumerating fails its open with an I/O error (Linux
    // cdc_acm: EIO; Windows: 31, 433, 1167) before it opens, and its name
    // may lead to something else for a while. The last try stands: its
    // failure, or the configure's, is the one reported.
    while (no_port_yet(port)) {
        const std::int64_t left = give_up_at - platform_clock_ms();
        if (left <= 0) break;
        // Let go as before the reopen: the claim stays the run's.
        if (port != no_port) platform_release_port(port, PortRelease::before_reopen);
        port = no_port;
        platform_sleep_unless_interrupted(
            static_cast<int>(left < open_retry_interval_ms ? left : open_retry_interval_ms));
        if (platform_interrupt_requested()) break;
        port = platform_open_port(device_path);
    }
    return port;
}

// The program that lists the ports, as the operator types it.
#if defined(_WIN32)
constexpr char port_finder[] = "zelvo_ports.exe";
#else
constexpr char port_finder[] = "zelvo_ports";
#endif

}  // namespace

void explain_port_failure(PortChoice choice) {
    if (!verbose) return;
    const bool maybe_wrong_port = choice == PortChoice::as_typed;
    switch (platform_port_failure()) {
        case PortFailure::does_not_exist:
            console_text(" The port does not exist.\r\n");
            if (maybe_wrong_port) {
                console_format(
                    " %s lists the ports and the device behind each: run it to find the "
                    "regulator's.\r\n",
                    port_finder);
            }
            break;
        case PortFailure::permission_denied:
            console_text(" Permission denied: this user may not use the port.\r\n");
            if (maybe_wrong_port) {
                console_format(
                    " It may not be the regulator's port at all: %s shows which one is.\r\n",
                    port_finder);
            }
            if (!port_permission_by_group) break;
            if (platform_port_group()[0] != '\0') {
                console_format(
                    " Add the user to the group that owns it (%s): sudo usermod -aG %s $USER, then "
                    "log in again.\r\n",
                    platform_port_group(), platform_port_group());
            } else {
                console_text(
                    " Only its owner may use it; a udev rule can give it to the group dialout (see "
                    "the operator's guide).\r\n");
            }
            break;
        case PortFailure::in_use:
            if (platform_port_claim()[0] == '\0') {
                console_text(" The port is in use by another program.\r\n");
            } else if (platform_port_claim_holder() > 0) {
                console_format(" The port is in use by process %ld, which holds %s.\r\n",
                               platform_port_claim_holder(), platform_port_claim());
            } else {
                console_format(" The port is in use by another program, which holds %s.\r\n",
                               platform_port_claim());
            }
            break;
        case PortFailure::stopped_working:
            console_text(" The port stopped working (unplugged?).\r\n");
            break;
        // The configure's own message says it.
        case PortFailure::not_a_terminal:
        case PortFailure::none:
        case PortFailure::other: break;
    }
}

void explain_unusual_claim() {
    if (!verbose) return;
    const PortClaimTaken claim = platform_port_claim_taken();
    switch (claim.kind) {
        case PortClaimKind::usual: break;
        case PortClaimKind::own_lock_only:
            console_format(
                " No lock file could be written: the port is claimed by a lock on %s.\r\n",
                claim.own_lock_file);
            break;
        case PortClaimKind::open_port_only:
            console_text(
                " No lock file could be written, nor a lock of the utility's own taken: the port "
                "is "
                "the run's only while it is open.\r\n");
            break;
    }
}

PortStatus open_serial_port(const char* device_path, OpenRetry retry) {
    serial_link.port_handle = open_port_retrying(device_path, retry);
    if (serial_link.port_handle == no_port) {
        // The run ends as interrupted, not as a port that failed.
        if (retry != OpenRetry::none && platform_interrupt_requested()) {
            return PortStatus::cannot_open;
        }
        console_line("Oh No, Error in opening the communications port!  Verify COM port number.\r");
        return PortStatus::cannot_open;
    }
    if (!platform_configure_port(serial_link.port_handle)) {
        if (verbose) {
            console_format("Oh No!  Error configuring the communications port %s\r\n", device_path);
        }
        return PortStatus::cannot_configure;
    }
    // Said once, at the run's first open: the reopen prints nothing.
    if (retry == OpenRetry::none) explain_unusual_claim();
    return PortStatus::ok;
}

PortStatus open_link(const char* device_path, LinkMode link_mode, OpenRetry retry) {
    // Set before the open and kept even if that fails; the reply reader chooses between framed and
    // plain reading by it.
    serial_link.link_mode = link_mode;
    const PortStatus status = open_serial_port(device_path, retry);
    const LineSettings* wanted = link_kind(link_mode).line_settings_at_open;
    if (status != PortStatus::ok || wanted == nullptr) {
        return status;
    }
    if (platform_set_line_settings(serial_link.port_handle, wanted)) {
        return PortStatus::ok;
    }
    if (verbose) {
        console_format("Error configuring serial port %s \r\n", device_path);
    }
    return PortStatus::line_settings_failed;
}

void close_link(PortRelease release) {
    if (serial_link.port_handle == no_port) {
        return;
    }
    platform_release_port(serial_link.port_handle, release);
    serial_link.port_handle = no_port;
}

bool write_all(const unsigned char* bytes, int count) {
    int written = 0;
    const bool call_ok = platform_write_port(serial_link.port_handle, bytes, count, &written);
    // Both tests are needed, since a write that times out still counts as a successful call: if 5
    // of 8 bytes leave within the 130 ms allowed (50 + 10 * 8), `call_ok` is true and only the
    // count shows the loss.
    return call_ok && written == count;
}
