// The operating-system layer on Windows: kernel32's synchronous serial
// calls, Sleep, the performance counter and the C runtime's exit.
#include <windows.h>

#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

static_assert(sizeof(DCB) == 28, "the port's line-settings record must be the 28-byte DCB");
static_assert(sizeof(PortHandle) == sizeof(HANDLE), "a HANDLE must fit a PortHandle");

namespace {

// The port's full line-settings record as the last GetCommState left it,
// so that a write of the four settings keeps every other field.
DCB kept_line_settings;

// A PortHandle holds the bits of a HANDLE, so the cast gives it back unchanged.
HANDLE handle_of(PortHandle port) {
    return reinterpret_cast<HANDLE>(port);  // NOLINT(performance-no-int-to-ptr)
}

}  // namespace

PortHandle platform_open_port(const char* device_path) {
    // Share mode 0: nobody else may hold the port while it is open here.
    // Flags 0: every read and write is synchronous.
    HANDLE handle = CreateFileA(device_path, GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return no_port;
    }
    return reinterpret_cast<PortHandle>(handle);
}

bool platform_set_port_timeouts(PortHandle port) {
    COMMTIMEOUTS timeouts{};
    timeouts.ReadIntervalTimeout = read_interval_timeout_ms;
    timeouts.ReadTotalTimeoutMultiplier = read_total_multiplier_ms;
    timeouts.ReadTotalTimeoutConstant = read_total_constant_ms;
    timeouts.WriteTotalTimeoutMultiplier = write_total_multiplier_ms;
    timeouts.WriteTotalTimeoutConstant = write_total_constant_ms;
    return SetCommTimeouts(handle_of(port), &timeouts) != 0;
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
    settings->baud_rate = kept_line_settings.BaudRate;
    settings->byte_size = kept_line_settings.ByteSize;
    settings->parity = kept_line_settings.Parity;
    settings->stop_bits = kept_line_settings.StopBits;
    return read;
}

bool platform_write_line_settings(PortHandle port, const LineSettings* settings) {
    kept_line_settings.BaudRate = settings->baud_rate;
    kept_line_settings.ByteSize = settings->byte_size;
    kept_line_settings.Parity = settings->parity;
    kept_line_settings.StopBits = settings->stop_bits;
    return SetCommState(handle_of(port), &kept_line_settings) != 0;
}

bool platform_write_port(PortHandle port, const unsigned char* bytes, int count, int* written) {
    DWORD bytes_written = 0;
    const bool succeeded =
        WriteFile(handle_of(port), bytes, static_cast<DWORD>(count), &bytes_written, nullptr) != 0;
    *written = static_cast<int>(bytes_written);
    return succeeded;
}

int platform_read_port(PortHandle port, unsigned char* destination, int count) {
    DWORD bytes_read = 0;
    const bool succeeded = ReadFile(handle_of(port), destination, static_cast<DWORD>(count),
                                    &bytes_read, nullptr) != 0;
    if (!succeeded) {
        // A port that failed (an adapter unplugged) answers at once; waiting
        // out the read's own time-out keeps a caller that polls from spinning.
        Sleep(static_cast<DWORD>(read_total_constant_ms) +
              static_cast<DWORD>(read_total_multiplier_ms) * static_cast<DWORD>(count));
        return 0;
    }
    return static_cast<int>(bytes_read);
}

void platform_discard_input(PortHandle port) {
    PurgeComm(handle_of(port), PURGE_RXCLEAR);
}

int platform_read_waiting(PortHandle port, unsigned char* destination, int count) {
    DWORD errors = 0;
    COMSTAT status{};
    if (ClearCommError(handle_of(port), &errors, &status) == 0 || status.cbInQue == 0) return 0;
    const DWORD wanted =
        status.cbInQue < static_cast<DWORD>(count) ? status.cbInQue : static_cast<DWORD>(count);
    DWORD bytes_read = 0;
    if (ReadFile(handle_of(port), destination, wanted, &bytes_read, nullptr) == 0) return 0;
    return static_cast<int>(bytes_read);
}

PortFailure platform_port_failure() {
    return PortFailure::none;
}

void platform_close_port(PortHandle port) {
    CloseHandle(handle_of(port));
}

void platform_sleep_ms(int milliseconds) {
    Sleep(static_cast<DWORD>(milliseconds));
}

std::int64_t platform_clock_ms() {
    // The counter's rate is fixed at boot and the counter never goes back.
    static const std::int64_t ticks_per_second = [] {
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        return static_cast<std::int64_t>(frequency.QuadPart);
    }();
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const auto ticks = static_cast<std::int64_t>(now.QuadPart);
    // Split so that ticks * 1000 cannot overflow however long the machine runs.
    return ticks / ticks_per_second * 1000 + ticks % ticks_per_second * 1000 / ticks_per_second;
}

void platform_exit_process(int status) {
    std::fflush(stdout);
    std::exit(status);
}

// Interrupts. The console's control handler runs on a thread of its own:
// it only notes the request and wakes a pause in progress; the run acts on
// it at its next safe point.
namespace {

// The status with which Windows ends a console program on Ctrl-C.
constexpr UINT interrupted_exit_status = 0xC000013AU;  // STATUS_CONTROL_C_EXIT

volatile LONG interrupt_noted = 0;
HANDLE interrupt_event = nullptr;  // set when an interrupt is noted
HANDLE run_ended_event = nullptr;  // set when the run has given the port back

BOOL WINAPI note_console_control(DWORD control) {
    switch (control) {
        case CTRL_C_EVENT:
        case CTRL_BREAK_EVENT:
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: break;
        default: return FALSE;
    }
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

void platform_prepare_process() {
    // A port is a HANDLE, never a C run-time descriptor, so it cannot take
    // the place of a missing standard output; writes to one simply fail.
    interrupt_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    run_ended_event = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(note_console_control, TRUE);
}

bool platform_interrupt_requested() {
    return InterlockedCompareExchange(&interrupt_noted, 0, 0) != 0;
}

void platform_sleep_unless_interrupted(int milliseconds) {
    if (platform_interrupt_requested()) return;
    if (interrupt_event == nullptr) {
        Sleep(static_cast<DWORD>(milliseconds));
        return;
    }
    WaitForSingleObject(interrupt_event, static_cast<DWORD>(milliseconds));
}

void platform_exit_interrupted() {
    std::fflush(stdout);
    if (run_ended_event != nullptr) SetEvent(run_ended_event);
    ExitProcess(interrupted_exit_status);
}
