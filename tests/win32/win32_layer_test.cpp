// The Windows layer over a scripted kernel32: what it asks of the serial
// driver at open, during the run and at close, and what it makes of the
// answers. MinGW calls every DLL function through an __imp_ pointer; this
// file defines the pointers of the serial calls itself, so the linker
// takes them in place of the import library's. Run under Wine; a small
// harness of its own, since there is no test framework for MinGW here.
#include <windows.h>
// After windows.h, which it needs.
#include <timeapi.h>

#include <cstdio>
#include <cstring>
#include <initializer_list>

#include "platform/platform.h"

namespace {

// ---------------------------------------------------------------------------
// The scripted driver: one COM port and the calls made of it.

HANDLE const scripted_handle = reinterpret_cast<HANDLE>(0x5e71a10);  // NOLINT

struct ScriptedPort {
    DWORD open_error = 0;  // nonzero: CreateFileA fails with it
    DCB state = {};        // as the driver holds it
    COMMTIMEOUTS timeouts = {};
    DWORD kept_baud_rate = 0;  // nonzero: the driver keeps this rate whatever is set
    bool refuse_state = false;
    DWORD transfer_error = 0;  // nonzero: ReadFile and WriteFile fail with it
    DWORD status_error = 0;    // nonzero: ClearCommError fails with it
    DWORD waiting = 0;         // bytes that have arrived
    DWORD last_read_size = 0;
    int reads = 0;
    int clear_errors = 0;
    DWORD purged = 0;
    DWORD slept_ms = 0;
    int sleeps = 0;
    bool closed = false;
    DCB state_at_close = {};
    COMMTIMEOUTS timeouts_at_close = {};
    int timer_periods = 0;  // begun and not ended
};
ScriptedPort scripted;

// The performance counter, at 10 MHz as on most machines; a sleep moves
// it on by what was asked, less what the next tick takes off.
constexpr LONGLONG counter_ticks_per_ms = 10000;
LONGLONG scripted_counter = 0;
DWORD next_sleep_early_ms = 0;

BOOL fail_with(DWORD error) {
    SetLastError(error);
    return FALSE;
}

HANDLE WINAPI scripted_create_file(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                                   HANDLE) {
    if (scripted.open_error != 0) {
        SetLastError(scripted.open_error);
        return INVALID_HANDLE_VALUE;
    }
    return scripted_handle;
}

BOOL WINAPI scripted_get_comm_state(HANDLE, LPDCB state) {
    *state = scripted.state;
    return TRUE;
}

BOOL WINAPI scripted_set_comm_state(HANDLE, LPDCB state) {
    if (scripted.refuse_state) return fail_with(ERROR_INVALID_PARAMETER);
    scripted.state = *state;
    if (scripted.kept_baud_rate != 0) scripted.state.BaudRate = scripted.kept_baud_rate;
    return TRUE;
}

BOOL WINAPI scripted_get_comm_timeouts(HANDLE, LPCOMMTIMEOUTS timeouts) {
    *timeouts = scripted.timeouts;
    return TRUE;
}

BOOL WINAPI scripted_set_comm_timeouts(HANDLE, LPCOMMTIMEOUTS timeouts) {
    scripted.timeouts = *timeouts;
    return TRUE;
}

BOOL WINAPI scripted_read_file(HANDLE, LPVOID bytes, DWORD size, LPDWORD read, LPOVERLAPPED) {
    ++scripted.reads;
    scripted.last_read_size = size;
    *read = 0;
    if (scripted.transfer_error != 0) return fail_with(scripted.transfer_error);
    *read = size < scripted.waiting ? size : scripted.waiting;
    std::memset(bytes, 'A', *read);
    scripted.waiting -= *read;
    return TRUE;
}

BOOL WINAPI scripted_write_file(HANDLE, LPCVOID, DWORD size, LPDWORD written, LPOVERLAPPED) {
    *written = 0;
    if (scripted.transfer_error != 0) return fail_with(scripted.transfer_error);
    *written = size;
    return TRUE;
}

BOOL WINAPI scripted_clear_comm_error(HANDLE, LPDWORD errors, LPCOMSTAT status) {
    ++scripted.clear_errors;
    if (scripted.status_error != 0) return fail_with(scripted.status_error);
    *errors = 0;
    if (status != nullptr) {
        *status = COMSTAT{};
        status->cbInQue = scripted.waiting;
    }
    return TRUE;
}

BOOL WINAPI scripted_purge_comm(HANDLE, DWORD flags) {
    scripted.purged |= flags;
    scripted.waiting = 0;
    return TRUE;
}

BOOL WINAPI scripted_close_handle(HANDLE handle) {
    if (handle != scripted_handle) return fail_with(ERROR_INVALID_HANDLE);
    scripted.closed = true;
    scripted.state_at_close = scripted.state;
    scripted.timeouts_at_close = scripted.timeouts;
    return TRUE;
}

void WINAPI scripted_sleep(DWORD milliseconds) {
    scripted.slept_ms += milliseconds;
    ++scripted.sleeps;
    const DWORD early = next_sleep_early_ms < milliseconds ? next_sleep_early_ms : milliseconds;
    next_sleep_early_ms = 0;
    scripted_counter += LONGLONG{milliseconds - early} * counter_ticks_per_ms;
}

BOOL WINAPI scripted_query_performance_frequency(LARGE_INTEGER* frequency) {
    frequency->QuadPart = counter_ticks_per_ms * 1000;
    return TRUE;
}

BOOL WINAPI scripted_query_performance_counter(LARGE_INTEGER* counter) {
    counter->QuadPart = scripted_counter;
    return TRUE;
}

MMRESULT WINAPI scripted_time_begin_period(UINT) {
    ++scripted.timer_periods;
    return TIMERR_NOERROR;
}

MMRESULT WINAPI scripted_time_end_period(UINT) {
    --scripted.timer_periods;
    return TIMERR_NOERROR;
}

}  // namespace

// The import pointers that the layer's calls go through.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
extern "C" {
decltype(&CreateFileA) __imp_CreateFileA = scripted_create_file;
decltype(&GetCommState) __imp_GetCommState = scripted_get_comm_state;
decltype(&SetCommState) __imp_SetCommState = scripted_set_comm_state;
decltype(&GetCommTimeouts) __imp_GetCommTimeouts = scripted_get_comm_timeouts;
decltype(&SetCommTimeouts) __imp_SetCommTimeouts = scripted_set_comm_timeouts;
decltype(&ReadFile) __imp_ReadFile = scripted_read_file;
decltype(&WriteFile) __imp_WriteFile = scripted_write_file;
decltype(&ClearCommError) __imp_ClearCommError = scripted_clear_comm_error;
decltype(&PurgeComm) __imp_PurgeComm = scripted_purge_comm;
decltype(&CloseHandle) __imp_CloseHandle = scripted_close_handle;
decltype(&Sleep) __imp_Sleep = scripted_sleep;
decltype(&QueryPerformanceFrequency) __imp_QueryPerformanceFrequency =
    scripted_query_performance_frequency;
decltype(&QueryPerformanceCounter) __imp_QueryPerformanceCounter =
    scripted_query_performance_counter;
decltype(&timeBeginPeriod) __imp_timeBeginPeriod = scripted_time_begin_period;
decltype(&timeEndPeriod) __imp_timeEndPeriod = scripted_time_end_period;
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)

namespace {

// ---------------------------------------------------------------------------
// The harness

int failures = 0;
const char* current_test = "";

void check(bool condition, const char* what, int line) {
    if (condition) return;
    ++failures;
    std::printf("FAILED %s, line %d: %s\n", current_test, line, what);
}
#define CHECK(condition) check((condition), #condition, __LINE__)

// A port as another program left it: every kind of flow control on, DTR
// off, 9600 baud, 7 data bits, even parity, two stop bits.
DCB state_left_by_another_program() {
    DCB state{};
    state.DCBlength = sizeof(DCB);
    state.BaudRate = 9600;
    state.ByteSize = 7;
    state.Parity = EVENPARITY;
    state.StopBits = TWOSTOPBITS;
    state.fBinary = FALSE;
    state.fParity = TRUE;
    state.fOutxCtsFlow = TRUE;
    state.fOutxDsrFlow = TRUE;
    state.fDtrControl = DTR_CONTROL_DISABLE;
    state.fDsrSensitivity = TRUE;
    state.fOutX = TRUE;
    state.fInX = TRUE;
    state.fNull = TRUE;
    state.fRtsControl = RTS_CONTROL_HANDSHAKE;
    state.fAbortOnError = TRUE;
    state.XonChar = 0x11;
    state.XoffChar = 0x13;
    state.XonLim = 2048;
    state.XoffLim = 512;
    return state;
}

PortHandle open_scripted_port() {
    scripted = ScriptedPort{};
    scripted.state = state_left_by_another_program();
    scripted.timeouts = COMMTIMEOUTS{MAXDWORD, 0, 0, 0, 0};
    const PortHandle port = platform_open_port("\\\\.\\COM3");
    CHECK(port != no_port);
    CHECK(platform_set_port_timeouts(port));
    return port;
}

void open_sets_a_known_handshake_and_keeps_the_rest() {
    current_test = "open_sets_a_known_handshake_and_keeps_the_rest";
    const PortHandle port = open_scripted_port();
    const DCB& state = scripted.state;
    CHECK(state.fBinary && !state.fOutxCtsFlow && !state.fOutxDsrFlow && !state.fDsrSensitivity);
    CHECK(!state.fOutX && !state.fInX && !state.fNull && !state.fAbortOnError);
    CHECK(state.fDtrControl == DTR_CONTROL_ENABLE && state.fRtsControl == RTS_CONTROL_ENABLE);
    // A USB link leaves the line settings, and every other field, alone.
    DCB rest = state_left_by_another_program();
    CHECK(state.BaudRate == rest.BaudRate && state.ByteSize == rest.ByteSize);
    CHECK(state.Parity == rest.Parity && state.StopBits == rest.StopBits);
    CHECK(state.fParity && state.XonChar == rest.XonChar && state.XoffChar == rest.XoffChar);
    CHECK(state.XonLim == rest.XonLim && state.XoffLim == rest.XoffLim);
    CHECK(scripted.timeouts.ReadIntervalTimeout == DWORD{read_interval_timeout_ms});
    CHECK(scripted.timeouts.WriteTotalTimeoutConstant == DWORD{write_total_constant_ms});
    CHECK(scripted.timer_periods == 1);

    platform_close_port(port);
    // Given back as found, before the handle closes.
    rest = state_left_by_another_program();
    CHECK(scripted.closed);
    CHECK(std::memcmp(&scripted.state_at_close, &rest, sizeof(DCB)) == 0);
    CHECK(scripted.timeouts_at_close.ReadIntervalTimeout == MAXDWORD);
    CHECK(scripted.timeouts_at_close.WriteTotalTimeoutConstant == 0);
    CHECK(scripted.timer_periods == 0);
}

void a_handshake_that_cannot_be_set_fails_the_configuration() {
    current_test = "a_handshake_that_cannot_be_set_fails_the_configuration";
    scripted = ScriptedPort{};
    scripted.state = state_left_by_another_program();
    scripted.refuse_state = true;
    const PortHandle port = platform_open_port("\\\\.\\COM3");
    CHECK(port != no_port);
    CHECK(!platform_set_port_timeouts(port));
    platform_close_port(port);
}

void can_line_settings_are_read_back() {
    current_test = "can_line_settings_are_read_back";
    const LineSettings adapter = {2000000, 8, parity_none, stop_bits_one};
    for (const DWORD kept_rate : {DWORD{0}, DWORD{115200}}) {
        const PortHandle port = open_scripted_port();
        scripted.kept_baud_rate = kept_rate;
        LineSettings settings = {};
        CHECK(platform_read_line_settings(port, &settings));
        CHECK(settings.baud_rate == 9600 && settings.byte_size == 7);
        CHECK(platform_write_line_settings(port, &adapter) == (kept_rate == 0));
        // Written over the record as read: the handshake set at open stays.
        CHECK(scripted.state.ByteSize == 8 && scripted.state.StopBits == ONESTOPBIT);
        CHECK(!scripted.state.fOutxCtsFlow && scripted.state.fDtrControl == DTR_CONTROL_ENABLE);
        platform_close_port(port);
    }
}

void a_failed_transfer_clears_the_line_error_and_says_why() {
    current_test = "a_failed_transfer_clears_the_line_error_and_says_why";
    struct Case {
        DWORD error;
        PortFailure expected;
    };
    const Case cases[] = {
        {ERROR_DEVICE_REMOVED, PortFailure::stopped_working},
        {ERROR_ACCESS_DENIED, PortFailure::stopped_working},
        {ERROR_BAD_COMMAND, PortFailure::stopped_working},
        {ERROR_OPERATION_ABORTED, PortFailure::stopped_working},
        {ERROR_NOT_READY, PortFailure::stopped_working},
        {ERROR_INVALID_PARAMETER, PortFailure::other},
    };
    unsigned char bytes[9] = {};
    for (const Case& expected : cases) {
        const PortHandle port = open_scripted_port();
        scripted.transfer_error = expected.error;
        CHECK(platform_read_port(port, bytes, 9) == 0);
        CHECK(scripted.clear_errors == 1);
        // A port that fails at once still takes the read's time-out.
        CHECK(scripted.slept_ms == DWORD{read_total_constant_ms + read_total_multiplier_ms * 9});
        CHECK(platform_port_failure() == expected.expected);
        int written = 0;
        CHECK(!platform_write_port(port, bytes, 9, &written));
        CHECK(scripted.clear_errors == 2);
        platform_close_port(port);
    }
}

void a_port_gone_behind_empty_reads_is_found_and_not_read_again() {
    current_test = "a_port_gone_behind_empty_reads_is_found_and_not_read_again";
    // Wine's reads of a terminal that hung up succeed with nothing; only
    // the port's status tells.
    const PortHandle port = open_scripted_port();
    unsigned char bytes[9] = {};
    CHECK(platform_read_port(port, bytes, 9) == 0);
    CHECK(platform_port_failure() == PortFailure::none);
    scripted.status_error = ERROR_NOT_READY;
    CHECK(platform_read_port(port, bytes, 9) == 0);
    CHECK(platform_port_failure() == PortFailure::stopped_working);
    const int reads = scripted.reads;
    scripted.slept_ms = 0;
    CHECK(platform_read_port(port, bytes, 9) == 0);
    CHECK(scripted.reads == reads);
    CHECK(scripted.slept_ms == DWORD{read_total_constant_ms + read_total_multiplier_ms * 9});
    platform_close_port(port);
}

void open_failures_say_why() {
    current_test = "open_failures_say_why";
    struct Case {
        DWORD error;
        PortFailure expected;
    };
    const Case cases[] = {
        {ERROR_FILE_NOT_FOUND, PortFailure::does_not_exist},
        {ERROR_PATH_NOT_FOUND, PortFailure::does_not_exist},
        {ERROR_ACCESS_DENIED, PortFailure::in_use},
        {ERROR_SHARING_VIOLATION, PortFailure::in_use},
        {ERROR_GEN_FAILURE, PortFailure::other},
        {0, PortFailure::none},
    };
    for (const Case& expected : cases) {
        scripted = ScriptedPort{};
        scripted.open_error = expected.error;
        const PortHandle port = platform_open_port("\\\\.\\COM3");
        CHECK((port == no_port) == (expected.error != 0));
        CHECK(platform_port_failure() == expected.expected);
        if (port != no_port) platform_close_port(port);
    }
}

void waiting_bytes_are_read_or_discarded_without_waiting() {
    current_test = "waiting_bytes_are_read_or_discarded_without_waiting";
    const PortHandle port = open_scripted_port();
    unsigned char bytes[9] = {};
    scripted.waiting = 3;
    CHECK(platform_read_waiting(port, bytes, 9) == 3);
    CHECK(scripted.last_read_size == 3);  // no more than waits: the read cannot wait
    scripted.waiting = 12;
    CHECK(platform_read_waiting(port, bytes, 9) == 9);
    CHECK(scripted.last_read_size == 9);
    const int reads = scripted.reads;
    scripted.waiting = 0;
    CHECK(platform_read_waiting(port, bytes, 9) == 0);
    CHECK(scripted.reads == reads);  // nothing waits: no read at all
    scripted.waiting = 5;
    platform_discard_input(port);
    CHECK((scripted.purged & PURGE_RXCLEAR) != 0 && (scripted.purged & PURGE_TXCLEAR) == 0);
    platform_close_port(port);
}

void a_sleep_that_a_tick_ends_early_is_slept_out() {
    current_test = "a_sleep_that_a_tick_ends_early_is_slept_out";
    for (const bool interruptible : {false, true}) {
        scripted = ScriptedPort{};
        const LONGLONG start = scripted_counter;
        next_sleep_early_ms = 15;
        if (interruptible) {
            platform_sleep_unless_interrupted(5000);
        } else {
            platform_sleep_ms(100);
        }
        const LONGLONG asked = interruptible ? 5000 : 100;
        CHECK(scripted_counter - start == asked * counter_ticks_per_ms);
        CHECK(scripted.sleeps == 2 && scripted.slept_ms == DWORD(asked + 15));
    }
}

}  // namespace

int main() {
    open_sets_a_known_handshake_and_keeps_the_rest();
    a_handshake_that_cannot_be_set_fails_the_configuration();
    can_line_settings_are_read_back();
    a_failed_transfer_clears_the_line_error_and_says_why();
    a_port_gone_behind_empty_reads_is_found_and_not_read_again();
    open_failures_say_why();
    waiting_bytes_are_read_or_discarded_without_waiting();
    a_sleep_that_a_tick_ends_early_is_slept_out();
    std::printf("%s: %d failed checks\n", failures == 0 ? "passed" : "FAILED", failures);
    return failures == 0 ? 0 : 1;
}
