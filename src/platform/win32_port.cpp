// The Windows layer's port: the open (its claim first, then a handle that
// nobody else may share), the time-outs and the known handshake, the line
// settings, and the synchronous reads and writes. The release is
// win32_release.cpp's.
#include <windows.h>
// After windows.h, which it needs.
#include <timeapi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/win32_internal.h"

static_assert(sizeof(DCB) == 28, "the port's line-settings record must be the 28-byte DCB");
static_assert(sizeof(PortHandle) == sizeof(HANDLE), "a HANDLE must fit a PortHandle");

OpenPort open_port;
PortFailure port_failure = PortFailure::none;

namespace {

// What the first open of a port in this run found, with the path it
// belongs to. A later open of the same path (the reopen after the regulator
// restarted its port) takes it over instead of what it finds: the device
// may come back with its driver's defaults, or with what a close could not
// give back, and the last close must give back what the first open found.
struct FirstFound {
    bool known = false;
    char device_path[64] = {};
    OpenPort settings;
};
FirstFound first_found;

// Sleep and the driver's time-outs run on the system timer, 15.6 ms a tick
// unless a process asks for more: timer_resolution_ms while a port is open,
// so that the pauses and the read interval last what they say.
constexpr UINT timer_resolution_ms = 1;
bool timer_resolution_raised = false;

PortFailure failure_of_open(DWORD error) {
    switch (error) {
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return PortFailure::does_not_exist;
        // Windows refuses a second opener of a COM port with either.
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION: return PortFailure::in_use;
        default: return PortFailure::other;
    }
}

// ERROR_NO_SUCH_DEVICE, which MinGW-w64's headers lack.
constexpr DWORD error_no_such_device = 433;

// What the drivers answer a transfer on a device that was unplugged
// (Wine: ERROR_NOT_READY for a terminal that hung up).
bool is_unplug_error(DWORD error) {
    switch (error) {
        case ERROR_NOT_READY:
        case ERROR_ACCESS_DENIED:
        case ERROR_BAD_COMMAND:
        case ERROR_OPERATION_ABORTED:
        case ERROR_DEVICE_REMOVED:
        case ERROR_GEN_FAILURE:
        case ERROR_DEVICE_NOT_CONNECTED:
        case error_no_such_device:
        case ERROR_DEV_NOT_EXIST:
        case ERROR_IO_DEVICE:
        case ERROR_INVALID_HANDLE:
        case ERROR_FILE_NOT_FOUND: return true;
        default: return false;
    }
}

// After a failed ReadFile or WriteFile: a line error or an overrun stops
// every later read and write until ClearCommError clears it. The port is
// gone only when the transfer failed with an unplug code, and not when
// the code is the abort of a port that stops at a line error and the
// status shows one (a driver that refused the record that turns the stop
// off). Whether ClearCommError itself works says nothing: some virtual COM
// drivers always fail it.
void note_failed_transfer(HANDLE handle) {
    const DWORD error = GetLastError();
    DWORD errors = 0;
    constexpr DWORD line_errors = CE_RXOVER | CE_OVERRUN | CE_RXPARITY | CE_FRAME | CE_BREAK;
    const bool line_error =
        ClearCommError(handle, &errors, nullptr) != 0 && (errors & line_errors) != 0;
    if (is_unplug_error(error) && !(error == ERROR_OPERATION_ABORTED && line_error)) {
        port_failure = PortFailure::stopped_working;
    } else if (port_failure != PortFailure::stopped_working) {
        port_failure = PortFailure::other;
    }
}

// After a ClearCommError that failed: its own unplug code tells of a
// device that went away (Wine's status of a terminal that hung up, whose
// reads succeed with nothing); any other code (ERROR_INVALID_PARAMETER,
// from drivers that always fail the call) tells nothing.
void note_failed_status(DWORD error) {
    if (is_unplug_error(error)) port_failure = PortFailure::stopped_working;
}

// A known handshake over whatever the previous program left: no flow
// control either way, DTR and RTS on (some USB devices send nothing until
// DTR is set, and Windows does not set it by itself), no byte dropped,
// no transfer stopped by a line error. The line settings stay.
void set_known_handshake(DCB* state) {
    state->fBinary = TRUE;
    state->fOutxCtsFlow = FALSE;
    state->fOutxDsrFlow = FALSE;
    state->fDtrControl = DTR_CONTROL_ENABLE;
    state->fDsrSensitivity = FALSE;
    state->fOutX = FALSE;
    state->fInX = FALSE;
    state->fNull = FALSE;
    state->fRtsControl = RTS_CONTROL_ENABLE;
    state->fAbortOnError = FALSE;
}

// Whether the port holds back bytes on a line or a character of its own.
bool flow_control_on(const DCB& state) {
    return state.fOutxCtsFlow || state.fOutxDsrFlow || state.fOutX || state.fInX ||
           state.fDtrControl == DTR_CONTROL_HANDSHAKE || state.fRtsControl == RTS_CONTROL_HANDSHAKE;
}

// The input queue that XonLim and XoffLim must fit, when the driver does
// not say (many USB drivers report none): the common 4096 bytes.
constexpr DWORD assumed_input_queue = 4096;

DWORD input_queue_of(HANDLE handle) {
    COMMPROP properties{};
    if (GetCommProperties(handle, &properties) == 0 || properties.dwCurrentRxQueue == 0) {
        return assumed_input_queue;
    }
    return properties.dwCurrentRxQueue;
}

// The four line settings of a DCB.
LineSettings line_settings_of(const DCB& state) {
    return {static_cast<std::uint32_t>(state.BaudRate), state.ByteSize, state.Parity,
            state.StopBits};
}

}  // namespace

// Fields that another program, or a driver's own defaults, may leave in a
// state that SetCommState refuses (equal XON and XOFF characters, limits
// beyond the queue) or that changes the bytes read (an error character, a
// parity check that the parity setting does not ask for).
void make_acceptable(HANDLE handle, DCB* state) {
    state->XonChar = 0x11;
    state->XoffChar = 0x13;
    state->fErrorChar = FALSE;
    state->fParity = state->Parity != NOPARITY;
    // Limits that fit the queue together are kept; others become a quarter
    // of it each, which leaves the two thresholds apart.
    const DWORD queue = input_queue_of(handle);
    if (DWORD{state->XonLim} + DWORD{state->XoffLim} > queue) {
        state->XonLim = static_cast<WORD>(queue / 4);
        state->XoffLim = static_cast<WORD>(queue / 4);
    }
}

void lower_timer_resolution() {
    if (timer_resolution_raised) {
        timeEndPeriod(timer_resolution_ms);
        timer_resolution_raised = false;
    }
}

PortHandle platform_open_port(const char* device_path) {
    // The claim comes before the open, so that a port that another run
    // has let go of for a while is left alone.
    const ClaimOutcome claim = claim_port(device_path);
    if (claim == ClaimOutcome::refused) {
        port_failure = PortFailure::in_use;
        return no_port;
    }
    // Share mode 0: nobody else may hold the port while it is open here.
    // Flags 0: every read and write is synchronous.
    HANDLE handle = CreateFileA(device_path, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        port_failure = failure_of_open(GetLastError());
        // A claim that this open took is given up; one held for a reopen stays.
        if (claim == ClaimOutcome::taken) release_claim();
        return no_port;
    }
    port_failure = PortFailure::none;
    if (!timer_resolution_raised) {
        timer_resolution_raised = timeBeginPeriod(timer_resolution_ms) == TIMERR_NOERROR;
    }
    if (first_found.known && std::strcmp(first_found.device_path, device_path) == 0) {
        open_port = first_found.settings;
        open_port.handle = handle;
        return reinterpret_cast<PortHandle>(handle);
    }
    open_port = OpenPort{};
    open_port.handle = handle;
    open_port.original_state.DCBlength = sizeof(DCB);
    open_port.state_saved = GetCommState(handle, &open_port.original_state) != 0;
    open_port.timeouts_saved = GetCommTimeouts(handle, &open_port.original_timeouts) != 0;
    const std::size_t path_length = std::strlen(device_path);
    first_found.known = path_length < sizeof first_found.device_path;
    if (first_found.known) {
        std::memcpy(first_found.device_path, device_path, path_length + 1);
        first_found.settings = open_port;
    }
    return reinterpret_cast<PortHandle>(handle);
}

bool platform_configure_port(PortHandle port) {
    HANDLE handle = handle_of(port);
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = read_interval_timeout_ms;
    timeouts.ReadTotalTimeoutMultiplier = read_total_multiplier_ms;
    timeouts.ReadTotalTimeoutConstant = read_total_constant_ms;
    timeouts.WriteTotalTimeoutMultiplier = write_total_multiplier_ms;
    timeouts.WriteTotalTimeoutConstant = write_total_constant_ms;
    if (SetCommTimeouts(handle, &timeouts) == 0) return false;
    DCB state{};
    state.DCBlength = sizeof(DCB);
    if (GetCommState(handle, &state) == 0) return false;
    set_known_handshake(&state);
    make_acceptable(handle, &state);
    if (SetCommState(handle, &state) != 0) return true;

    // Some USB drivers refuse every SetCommState. Such a port is usable as
    // it is unless it has flow control, which may hold back every command:
    // then it counts as a port that cannot be configured. DTR and RTS are
    // raised by themselves, as far as the driver lets them be.
    DCB applied{};
    applied.DCBlength = sizeof(DCB);
    if (GetCommState(handle, &applied) == 0 || flow_control_on(applied)) return false;
    EscapeCommFunction(handle, SETDTR);
    EscapeCommFunction(handle, SETRTS);
    return true;
}

namespace {

// The port's full line-settings record; after a failed call zeros but for
// the length (a failed call may have written part of it).
bool read_line_record(HANDLE handle, DCB* state) {
    *state = DCB{};
    state->DCBlength = sizeof(DCB);
    const bool read = GetCommState(handle, state) != 0;
    if (!read) {
        *state = DCB{};
        state->DCBlength = sizeof(DCB);
    }
    return read;
}

}  // namespace

bool platform_read_line_settings(PortHandle port, LineSettings* settings) {
    DCB state{};
    const bool read = read_line_record(handle_of(port), &state);
    *settings = line_settings_of(state);
    return read;
}

bool platform_set_line_settings(PortHandle port, const LineSettings* settings) {
    HANDLE handle = handle_of(port);
    DCB state{};
    const bool read = read_line_record(handle, &state);
    state.BaudRate = settings->baud_rate;
    state.ByteSize = settings->byte_size;
    state.Parity = settings->parity;
    state.StopBits = settings->stop_bits;
    // As every record written for the run: a line error must not stop the
    // port, whose reads would then fail as an unplugged device's do.
    state.fAbortOnError = FALSE;
    make_acceptable(handle, &state);
    if (SetCommState(handle, &state) == 0) return false;

    // A driver may accept the call and quietly keep another rate: read back.
    DCB applied{};
    applied.DCBlength = sizeof(DCB);
    if (GetCommState(handle, &applied) == 0) return false;
    return read && same_line_settings(line_settings_of(applied), *settings);
}

bool platform_write_port(PortHandle port, const unsigned char* bytes, int count, int* written) {
    HANDLE handle = handle_of(port);
    DWORD bytes_written = 0;
    const bool succeeded =
        WriteFile(handle, bytes, static_cast<DWORD>(count), &bytes_written, nullptr) != 0;
    if (!succeeded) note_failed_transfer(handle);
    if (handle == open_port.handle) {
        open_port.last_write_count = count;
        if (!succeeded || bytes_written < static_cast<DWORD>(count))
            open_port.output_refused = true;
    }
    *written = static_cast<int>(bytes_written);
    return succeeded;
}

namespace {

// A read that brought nothing lasts its whole time-out, however soon the
// driver answered (a port that failed answers at once, and a driver may
// ignore the time-outs), so that a caller that polls cannot spin.
void wait_out_read(std::int64_t started_us, DWORD total_timeout_ms) {
    const std::int64_t left_us = started_us + std::int64_t{total_timeout_ms} * 1000 - counter_us();
    if (left_us > 0) platform_sleep_ms(static_cast<int>((left_us + 999) / 1000));
}

}  // namespace

int platform_read_port(PortHandle port, unsigned char* destination, int count) {
    HANDLE handle = handle_of(port);
    const DWORD total_timeout_ms = static_cast<DWORD>(read_total_timeout_ms(count));
    const std::int64_t started_us = counter_us();
    // A device that went away does not come back on the same handle; and
    // Wine's read of a terminal that hung up busily waits out its time-out.
    if (port_failure == PortFailure::stopped_working) {
        wait_out_read(started_us, total_timeout_ms);
        return 0;
    }
    DWORD bytes_read = 0;
    const bool succeeded =
        ReadFile(handle, destination, static_cast<DWORD>(count), &bytes_read, nullptr) != 0;
    if (!succeeded) {
        note_failed_transfer(handle);
        wait_out_read(started_us, total_timeout_ms);
        return 0;
    }
    if (bytes_read == 0) {
        // Nothing within the time-out: a line error may block the port, or
        // the device may be gone (Wine's read reports neither itself).
        DWORD errors = 0;
        if (ClearCommError(handle, &errors, nullptr) == 0) note_failed_status(GetLastError());
        wait_out_read(started_us, total_timeout_ms);
    }
    return static_cast<int>(bytes_read);
}

void platform_discard_input(PortHandle port) {
    PurgeComm(handle_of(port), PURGE_RXCLEAR);
}

int platform_read_waiting(PortHandle port, unsigned char* destination, int count) {
    HANDLE handle = handle_of(port);
    DWORD errors = 0;
    COMSTAT status{};
    if (ClearCommError(handle, &errors, &status) == 0) {
        note_failed_status(GetLastError());
        return 0;
    }
    if (status.cbInQue == 0 || count <= 0) return 0;
    // At most what waits, so that the read returns without waiting.
    const DWORD wanted =
        status.cbInQue < static_cast<DWORD>(count) ? status.cbInQue : static_cast<DWORD>(count);
    DWORD bytes_read = 0;
    if (ReadFile(handle, destination, wanted, &bytes_read, nullptr) == 0) {
        note_failed_transfer(handle);
        return 0;
    }
    return static_cast<int>(bytes_read);
}

PortFailure platform_port_failure() {
    return port_failure;
}

const char* platform_port_group() {
    return "";  // a COM port is not given to users through a group
}

PortClaimTaken platform_port_claim_taken() {
    return {PortClaimKind::usual, ""};  // a named object can always be had
}
