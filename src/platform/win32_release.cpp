// The Windows layer's release of a port, whole: the output let leave within
// its bound, what the first open found given back, and the handle closed.
// A release as PortRelease says:
// - before_reopen writes nothing to a device that is restarting (the reopen
//   takes over what the first open found) and keeps the claim: no other
//   run may take the port while its device restarts.
// - after_reset writes the device no DCB (its line settings and modem
//   lines are requests to the device itself), only the time-outs, which the
//   driver keeps itself.
// - last gives it all back.
#include <windows.h>

#include <algorithm>

#include "platform/win32_internal.h"

namespace {

// Gives back what the first open found, in a record the driver takes. The
// line settings and the modem lines of a DCB are requests to the device
// itself (usbser.sys: SET_LINE_CODING, SET_CONTROL_LINE_STATE), which one
// that is restarting may leave unanswered until the driver gives up: after
// the restart request only the time-outs, the driver's own, go back.
void give_back_found_settings(HANDLE handle, PortRelease release) {
    if (open_port.state_saved && release == PortRelease::last) {
        DCB found = open_port.original_state;
        make_acceptable(handle, &found);
        SetCommState(handle, &found);
    }
    if (open_port.timeouts_saved) SetCommTimeouts(handle, &open_port.original_timeouts);
}

// Output that the driver still holds gets at most the write time-out of
// the last write to leave, as on POSIX. What a device never takes (a write
// that ended at its time-outs, on a device whose endpoint keeps refusing)
// is then aborted and discarded, so that neither a settings change nor the
// close waits behind it. Output that went out whole and has left is never
// purged: a purge also drops what the driver has taken and not yet passed
// on, such as the reset request written just before the close.
void let_output_leave(HANDLE handle) {
    DWORD errors = 0;
    COMSTAT status = {};
    bool known = ClearCommError(handle, &errors, &status) != 0;
    const DWORD counted = std::min<DWORD>(known ? status.cbOutQue : 0,
                                          static_cast<DWORD>(open_port.last_write_count));
    const std::int64_t deadline_us =
        counter_us() +
        (write_total_constant_ms + std::int64_t{write_total_multiplier_ms} * counted) * 1000;
    while (known && status.cbOutQue > 0 && counter_us() < deadline_us &&
           !platform_interrupt_requested()) {
        Sleep(1);
        known = ClearCommError(handle, &errors, &status) != 0;
    }
    if (open_port.output_refused || (known && status.cbOutQue > 0)) {
        PurgeComm(handle, PURGE_TXABORT | PURGE_TXCLEAR);
    }
}

// Closes the port's handle; the claim is the caller's.
void release_port(HANDLE handle, PortRelease release) {
    if (handle == open_port.handle) {
        let_output_leave(handle);
        // A port that was reported gone is only closed: a settings change
        // sent to a device that has just gone may stall until the driver
        // gives up on it.
        if (release != PortRelease::before_reopen && port_failure != PortFailure::stopped_working) {
            give_back_found_settings(handle, release);
        }
    }
    CloseHandle(handle);
    open_port = OpenPort{};
    lower_timer_resolution();
}

}  // namespace

void platform_release_port(PortHandle port, PortRelease release) {
    release_port(handle_of(port), release);
    if (release != PortRelease::before_reopen) release_claim();
}
