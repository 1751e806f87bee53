// The operating-system layer on Windows: kernel32's synchronous serial
// calls, Sleep, the performance counter and the C runtime's exit.
#include <windows.h>
// After windows.h, which it needs.
#include <timeapi.h>
// The C runtime's descriptors' handles.
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/platform.h"

static_assert(sizeof(DCB) == 28, "the port's line-settings record must be the 28-byte DCB");
static_assert(sizeof(PortHandle) == sizeof(HANDLE), "a HANDLE must fit a PortHandle");

namespace {

// The port's full line-settings record as the last GetCommState left it,
// so that a write of the four settings keeps every other field.
DCB kept_line_settings;

// What the open found, given back at close. One port is open at a time.
struct OpenPort {
    HANDLE handle = INVALID_HANDLE_VALUE;
    int last_write_count = 0;     // bytes that the last write was given
    bool output_refused = false;  // a write that the port did not take whole
    bool state_saved = false;
    DCB original_state = {};
    bool timeouts_saved = false;
    COMMTIMEOUTS original_timeouts = {};
};
OpenPort open_port;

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

PortFailure port_failure = PortFailure::none;

// Sleep and the driver's time-outs run on the system timer, 15.6 ms a tick
// unless a process asks for more: 1 ms while a port is open, so that the
// pauses and the 5 ms read interval last what they say.
constexpr UINT timer_resolution_ms = 1;
bool timer_resolution_raised = false;

// Defined with the clock below.
std::int64_t counter_us();

// A PortHandle holds the bits of a HANDLE, so the cast gives it back unchanged.
HANDLE handle_of(PortHandle port) {
    return reinterpret_cast<HANDLE>(port);  // NOLINT(performance-no-int-to-ptr)
}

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

// The four line settings of a DCB.
LineSettings line_settings_of(const DCB& state) {
    return {static_cast<std::uint32_t>(state.BaudRate), state.ByteSize, state.Parity,
            state.StopBits};
}

// Gives back what the first open found, in a record the driver takes.
void give_back_found_settings(HANDLE handle) {
    if (open_port.state_saved) {
        DCB found = open_port.original_state;
        make_acceptable(handle, &found);
        SetCommState(handle, &found);
    }
    if (open_port.timeouts_saved) SetCommTimeouts(handle, &open_port.original_timeouts);
}

// The claim on the port that outlives its handle (see platform.h): a named
// mutex for the COM port, in the global namespace so that a run in another
// session sees it too. Windows closes it with the process, however that
// ends, so that no claim outlives its run.
constexpr std::size_t claim_name_size = 96;
constexpr char claim_name_start[] = "Global\\zelvo-transfer-port-";

struct PortClaim {
    HANDLE object = nullptr;
    char name[claim_name_size] = {};
};
PortClaim port_claim;

// The claim that refused the last open, "" when none did.
char refusing_claim[claim_name_size] = "";

// The claim's name for a device path: the port's name in upper case (COM3
// and com3 are one port), a backslash, which the name may not hold, as "_".
void claim_name_for(const char* device_path, char* name) {
    std::size_t length = std::strlen(claim_name_start);
    std::memcpy(name, claim_name_start, length);
    for (const char* next = device_path + device_path_prefix_length;
         *next != '\0' && length + 1 < claim_name_size; ++next) {
        const char character = *next == '\\' ? '_' : *next;
        name[length++] = character >= 'a' && character <= 'z'
                             ? static_cast<char>(character - 'a' + 'A')
                             : character;
    }
    name[length] = '\0';
}

void release_claim() {
    if (port_claim.object != nullptr) CloseHandle(port_claim.object);
    port_claim = PortClaim{};
}

enum class ClaimOutcome {
    refused,  // claimed by another run: refusing_claim says which
    taken,    // by this open, or there is no claim to be had
    held,     // claimed before (let go for a reopen)
};

// Claims the port for the run, or finds it claimed by another run.
ClaimOutcome claim_port(const char* device_path) {
    char name[claim_name_size];
    claim_name_for(device_path, name);
    refusing_claim[0] = '\0';
    if (port_claim.object != nullptr && std::strcmp(port_claim.name, name) == 0) {
        return ClaimOutcome::held;
    }
    release_claim();
    HANDLE object = CreateMutexA(nullptr, FALSE, name);
    const DWORD error = GetLastError();
    // Another user's claim may not be opened at all.
    if (object == nullptr && error != ERROR_ACCESS_DENIED)
        return ClaimOutcome::taken;  // no claim to be had
    if (object != nullptr && error != ERROR_ALREADY_EXISTS) {
        port_claim.object = object;
        std::memcpy(port_claim.name, name, sizeof name);
        return ClaimOutcome::taken;
    }
    if (object != nullptr) CloseHandle(object);
    std::memcpy(refusing_claim, name, sizeof name);
    return ClaimOutcome::refused;
}

enum class PortRelease { give_back, let_go };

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

// Closes the port's handle; the claim is the caller's. Output that cannot
// leave is discarded first (let_output_leave). Letting go for a reopen
// writes nothing to a device that is restarting: the reopen takes over what
// the first open found (FirstFound).
void release_port(HANDLE handle, PortRelease release) {
    if (handle == open_port.handle) {
        let_output_leave(handle);
        // A port that was reported gone is only closed: a settings change
        // sent to a device that has just gone may stall until the driver
        // gives up on it.
        if (release == PortRelease::give_back && port_failure != PortFailure::stopped_working) {
            give_back_found_settings(handle);
        }
    }
    CloseHandle(handle);
    open_port = OpenPort{};
    if (timer_resolution_raised) {
        timeEndPeriod(timer_resolution_ms);
        timer_resolution_raised = false;
    }
}

}  // namespace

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

bool platform_read_line_settings(PortHandle port, LineSettings* settings) {
    kept_line_settings = DCB{};
    kept_line_settings.DCBlength = sizeof(DCB);
    const bool read = GetCommState(handle_of(port), &kept_line_settings) != 0;
    if (!read) {
        // A failed call may have written part of the record; what is kept
        // after a failure is zeros but for the length.
        kept_line_settings = DCB{};
        kept_line_settings.DCBlength = sizeof(DCB);
    }
    *settings = line_settings_of(kept_line_settings);
    return read;
}

bool platform_write_line_settings(PortHandle port, const LineSettings* settings) {
    HANDLE handle = handle_of(port);
    kept_line_settings.BaudRate = settings->baud_rate;
    kept_line_settings.ByteSize = settings->byte_size;
    kept_line_settings.Parity = settings->parity;
    kept_line_settings.StopBits = settings->stop_bits;
    // As every record written for the run: a line error must not stop the
    // port, whose reads would then fail as an unplugged device's do.
    kept_line_settings.fAbortOnError = FALSE;
    make_acceptable(handle, &kept_line_settings);
    if (SetCommState(handle, &kept_line_settings) == 0) return false;

    // A driver may accept the call and quietly keep another rate: read back.
    DCB applied{};
    applied.DCBlength = sizeof(DCB);
    if (GetCommState(handle, &applied) == 0) return false;
    return same_line_settings(line_settings_of(applied), *settings);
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

const char* platform_port_claim() {
    return refusing_claim;
}

long platform_port_claim_holder() {
    return 0;  // a named object does not say who holds it
}

void platform_close_port(PortHandle port) {
    release_port(handle_of(port), PortRelease::give_back);
    release_claim();
}

void platform_close_restarting_port(PortHandle port) {
    release_port(handle_of(port), PortRelease::give_back);
    release_claim();
}

// The claim stays: no other run may take the port while its device restarts.
void platform_let_go_for_reopen(PortHandle port) {
    release_port(handle_of(port), PortRelease::let_go);
}

namespace {

// Microseconds on the performance counter, whose rate is fixed at boot and
// which never goes back.
std::int64_t counter_us() {
    static const std::int64_t ticks_per_second = [] {
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        return static_cast<std::int64_t>(frequency.QuadPart);
    }();
    constexpr std::int64_t us_per_second = 1000000;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const auto ticks = static_cast<std::int64_t>(now.QuadPart);
    // Split so that the product cannot overflow however long the machine runs.
    return ticks / ticks_per_second * us_per_second +
           ticks % ticks_per_second * us_per_second / ticks_per_second;
}

}  // namespace

std::int64_t platform_clock_ms() {
    return counter_us() / 1000;
}

namespace {
void let_standard_output_finish();
}  // namespace

void platform_exit_process(int status) {
    std::fflush(stdout);
    std::exit(status);  // the standard output's last message is let finish at exit
}

// Interrupts. The console's control handler runs on a thread of its own:
// it only notes the request and wakes a pause in progress; the run acts on
// it at its next safe point.
namespace {

// The status with which Windows ends a console program on Ctrl-C.
constexpr UINT interrupted_exit_status = 0xC000013AU;  // STATUS_CONTROL_C_EXIT

// How long the exit waits for a control handler that has noted the
// interrupt to return.
constexpr DWORD control_handler_return_ms = 100;

volatile LONG interrupt_noted = 0;
HANDLE interrupt_event = nullptr;  // set when an interrupt is noted
HANDLE run_ended_event = nullptr;  // set when the run has given the port back
PVOID handler_thread = nullptr;    // the thread of the last control handler called

// The handler's thread is waited for before the process ends: ending the
// process while that thread is still on its way out gets a Wine process
// killed (SIGKILL) instead of ended with its status.
void remember_handler_thread() {
    HANDLE thread = nullptr;
    if (DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &thread,
                        SYNCHRONIZE, FALSE, 0) == 0) {
        return;
    }
    HANDLE earlier = InterlockedExchangePointer(&handler_thread, thread);
    if (earlier != nullptr) CloseHandle(earlier);
}

void let_control_handler_return() {
    HANDLE thread = InterlockedExchangePointer(&handler_thread, nullptr);
    if (thread == nullptr) return;
    WaitForSingleObject(thread, control_handler_return_ms);
    CloseHandle(thread);
}

BOOL WINAPI note_console_control(DWORD control) {
    switch (control) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: break;
        default: return FALSE;
    }
    remember_handler_thread();
    InterlockedExchange(&interrupt_noted, 1);
    if (interrupt_event != nullptr) SetEvent(interrupt_event);
    if (control == CTRL_CLOSE_EVENT || control == CTRL_LOGOFF_EVENT ||
        control == CTRL_SHUTDOWN_EVENT) {
        // Windows ends the process as soon as this returns: give the run
        // the time to finish its command and restore the port (Windows
        // allows about five seconds).
        if (run_ended_event != nullptr) WaitForSingleObject(run_ended_event, 4500);
    }
    return TRUE;
}

}  // namespace

// Standard output. A console window and a file are written through the C
// runtime as they always were. A pipe is written by a thread of its own,
// one message at a time, so that a reader that sleeps cannot hold the run:
// the run waits for a message at most standard_output_wait_ms, and while
// the thread is still held by one, the next messages are dropped whole.
// (A pipe in its non-waiting state would take part of a message, and not
// every pipe takes that state.)
namespace {

constexpr std::size_t message_capacity = standard_output_message_limit;

struct StandardOutput {
    HANDLE handle = INVALID_HANDLE_VALUE;
    bool bounded = false;             // a pipe, written by the writer thread
    bool dropping = false;            // the last message was dropped: the next does not wait
    HANDLE message_ready = nullptr;   // set when text holds a message for the thread
    HANDLE thread_idle = nullptr;     // set while the thread holds no message
    char text[2 * message_capacity];  // in the C runtime's text mode: CR LF for LF
    DWORD text_length = 0;
};
StandardOutput standard_output;

DWORD WINAPI write_messages(LPVOID) {
    for (;;) {
        WaitForSingleObject(standard_output.message_ready, INFINITE);
        DWORD sent = 0;
        while (sent < standard_output.text_length) {
            DWORD written = 0;
            if (WriteFile(standard_output.handle, standard_output.text + sent,
                          standard_output.text_length - sent, &written, nullptr) == 0) {
                break;  // nobody reads it any more, or it failed
            }
            sent += written;
        }
        SetEvent(standard_output.thread_idle);
    }
}

void bound_standard_output() {
    HANDLE handle = GetStdHandle(STD_OUTPUT_HANDLE);
    if (handle == INVALID_HANDLE_VALUE || handle == nullptr) return;
    if (GetFileType(handle) != FILE_TYPE_PIPE) return;
    standard_output.handle = handle;
    standard_output.message_ready = CreateEventA(nullptr, FALSE, FALSE, nullptr);
    standard_output.thread_idle = CreateEventA(nullptr, TRUE, TRUE, nullptr);
    if (standard_output.message_ready == nullptr || standard_output.thread_idle == nullptr) return;
    HANDLE thread = CreateThread(nullptr, 0, write_messages, nullptr, 0, nullptr);
    if (thread == nullptr) return;
    CloseHandle(thread);
    standard_output.bounded = true;
    // Every way out but an interrupt's passes through exit, the end of main
    // included.
    std::atexit(let_standard_output_finish);
}

void write_bounded(const char* bytes, std::size_t length) {
    while (length > 0) {
        const std::size_t piece = length < message_capacity ? length : message_capacity;
        // The thread still holds an earlier message: this one is dropped.
        if (WaitForSingleObject(standard_output.thread_idle, 0) != WAIT_OBJECT_0) {
            standard_output.dropping = true;
            return;
        }
        ResetEvent(standard_output.thread_idle);
        DWORD text_length = 0;
        for (std::size_t index = 0; index < piece; ++index) {
            if (bytes[index] == '\n') standard_output.text[text_length++] = '\r';
            standard_output.text[text_length++] = bytes[index];
        }
        standard_output.text_length = text_length;
        SetEvent(standard_output.message_ready);
        bytes += piece;
        length -= piece;

        const bool patient = !standard_output.dropping && !platform_interrupt_requested();
        HANDLE ends[] = {standard_output.thread_idle, interrupt_event};
        const DWORD ended = WaitForMultipleObjects(interrupt_event != nullptr ? 2 : 1, ends, FALSE,
                                                   patient ? standard_output_wait_ms : 0);
        // Not gone yet: it goes whole once the reader reads, or never.
        standard_output.dropping = ended != WAIT_OBJECT_0;
        if (standard_output.dropping) return;
    }
}

// The last message handed to the writer thread goes out before the
// process ends, unless the reader keeps it waiting past the usual bound.
void let_standard_output_finish() {
    if (!standard_output.bounded) return;
    WaitForSingleObject(standard_output.thread_idle, standard_output_wait_ms);
}

}  // namespace

void platform_write_standard_output(const char* bytes, std::size_t length) {
    if (standard_output.bounded) {
        write_bounded(bytes, length);
        return;
    }
    std::fwrite(bytes, 1, length, stdout);
    std::fflush(stdout);
}

bool platform_standard_output_is_pipe() {
    return standard_output.bounded;
}

void platform_prepare_process() {
    // A port is a HANDLE, never a C run-time descriptor, so it cannot take
    // the place of a missing standard output; writes to one simply fail.
    interrupt_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    run_ended_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    bound_standard_output();
    SetConsoleCtrlHandler(note_console_control, TRUE);
}

bool platform_interrupt_requested() {
    return InterlockedCompareExchange(&interrupt_noted, 0, 0) != 0;
}

namespace {

enum class SleepKind { whole, until_interrupted };

// A wait on the system timer ends on a tick, and a tick may come before the
// time asked for (the more so while the timer runs at its default 15.6 ms,
// as it does while no port is open); so the wait is taken again until the
// performance counter says that the time has passed.
void sleep_for(int milliseconds, SleepKind kind) {
    const std::int64_t end_us = counter_us() + std::int64_t{milliseconds} * 1000;
    for (;;) {
        if (kind == SleepKind::until_interrupted && platform_interrupt_requested()) return;
        const std::int64_t left_us = end_us - counter_us();
        if (left_us <= 0) return;
        const auto left_ms = static_cast<DWORD>((left_us + 999) / 1000);
        if (kind == SleepKind::until_interrupted && interrupt_event != nullptr) {
            WaitForSingleObject(interrupt_event, left_ms);
        } else {
            Sleep(left_ms);
        }
    }
}

}  // namespace

bool platform_file_change_time(int descriptor, std::int64_t* change_time) {
    *change_time = 0;
    const intptr_t os_handle = _get_osfhandle(descriptor);
    if (os_handle == -1) return false;
    FILE_BASIC_INFO information{};
    if (GetFileInformationByHandleEx(reinterpret_cast<HANDLE>(os_handle),  // NOLINT
                                     FileBasicInfo, &information, sizeof information) == 0) {
        return false;
    }
    *change_time = information.ChangeTime.QuadPart;  // 100 ns since 1601
    return true;
}

void platform_sleep_ms(int milliseconds) {
    sleep_for(milliseconds, SleepKind::whole);
}

void platform_sleep_unless_interrupted(int milliseconds) {
    sleep_for(milliseconds, SleepKind::until_interrupted);
}

// A console program is never stopped by job control.
void platform_hold_stop() {}
void platform_release_stop() {}

void platform_exit_interrupted() {
    std::fflush(stdout);
    let_standard_output_finish();
    if (run_ended_event != nullptr) SetEvent(run_ended_event);
    let_control_handler_return();
    ExitProcess(interrupted_exit_status);
}
