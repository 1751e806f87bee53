// The Windows layer over a scripted kernel32: what it asks of the serial
// driver at open, during the run and at close, and what it makes of the
// answers, also as the link and protocol layers above it see them (the
// exit status of an open, the length of a wait for an answer). MinGW calls
// every DLL function through an __imp_ pointer; this file defines the
// pointers of the serial calls itself, so the linker takes them in place of
// the import library's. Run under Wine; a small harness of its own, since
// there is no test framework for MinGW here.
#include <windows.h>
// After windows.h, which it needs.
#include <io.h>
#include <timeapi.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>

#include "console/console.h"
#include "driver/exit_status.h"
#include "link/serial_port.h"
#include "platform/platform.h"
#include "protocol/acknowledgement.h"

namespace {

// ---------------------------------------------------------------------------
// The scripted driver: one COM port and the calls made of it.

HANDLE const scripted_handle = reinterpret_cast<HANDLE>(0x5e71a10);  // NOLINT
HANDLE const scripted_claim = reinterpret_cast<HANDLE>(0x5e71a20);   // NOLINT

struct ScriptedPort {
    DWORD open_error = 0;      // nonzero: CreateFileA fails with it
    int open_error_times = 0;  // nonzero: only this many opens fail with it
    int opens = 0;
    DCB state = {};  // as the driver holds it
    COMMTIMEOUTS timeouts = {};
    DWORD input_queue = 0;      // as GetCommProperties reports it; 0: not said (4096 held)
    DWORD kept_baud_rate = 0;   // nonzero: the driver keeps this rate whatever is set
    bool refuse_state = false;  // SetCommState always fails, as on some USB drivers
    bool refuse_escape = false;
    DWORD transfer_error = 0;  // nonzero: ReadFile and WriteFile fail with it
    // A device whose endpoint never takes a byte: every WriteFile ends at
    // its time-out with nothing written, and leaves its bytes pending in the
    // driver, which a CloseHandle would wait for until PurgeComm aborts them.
    bool deaf = false;
    DWORD pending_output = 0;
    // Bytes that the driver took and still holds for the line, as
    // ClearCommError counts them, until the scripted clock reaches
    // output_leaves_ms; what a purge discarded of them.
    DWORD output_queue = 0;
    LONGLONG output_leaves_ms = 0;
    DWORD output_discarded = 0;
    DWORD close_wait_ms = 0;  // how long CloseHandle waited for pending output
    DWORD status_error = 0;   // nonzero: ClearCommError fails with it
    DWORD line_errors = 0;    // what ClearCommError reports (CE_FRAME, ...)
    DWORD waiting = 0;        // bytes that have arrived
    DWORD empty_read_ms = 0;  // how long a read that finds nothing takes
    DWORD last_read_size = 0;
    int reads = 0;
    int clear_errors = 0;
    int state_writes = 0;    // SetCommState calls, refused ones included
    int refused_writes = 0;  // of which the driver refused as malformed
    int timeout_writes = 0;
    DWORD escapes = 0;  // bit 1 << function for each EscapeCommFunction
    DWORD purged = 0;
    std::string
        calls;  // "P" PurgeComm of output, "S" SetCommState, "T" SetCommTimeouts, "C" CloseHandle
    DWORD slept_ms = 0;
    int sleeps = 0;
    bool open = false;
    bool closed = false;
    DCB state_at_close = {};
    COMMTIMEOUTS timeouts_at_close = {};
    int timer_periods = 0;  // begun and not ended
    bool timer_raised_without_port = false;
    bool claimed_elsewhere = false;  // the named object exists already
    std::string claim_name;          // as last created
    int claims_created = 0;
    int claims_held = 0;  // handles of the named object not closed yet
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
    ++scripted.opens;
    if (scripted.open_error != 0 && scripted.open_error_times != 0 &&
        scripted.opens > scripted.open_error_times) {
        scripted.open_error = 0;
    }
    if (scripted.open_error != 0) {
        SetLastError(scripted.open_error);
        return INVALID_HANDLE_VALUE;
    }
    scripted.open = true;
    return scripted_handle;
}

BOOL WINAPI scripted_get_comm_state(HANDLE, LPDCB state) {
    *state = scripted.state;
    return TRUE;
}

DWORD held_input_queue() {
    return scripted.input_queue != 0 ? scripted.input_queue : 4096;
}

BOOL WINAPI scripted_set_comm_state(HANDLE, LPDCB state) {
    ++scripted.state_writes;
    scripted.calls += 'S';
    if (scripted.refuse_state) return fail_with(ERROR_GEN_FAILURE);
    // What Windows' own serial driver refuses.
    if (state->XonChar == state->XoffChar || state->XonLim > held_input_queue() ||
        state->XoffLim > held_input_queue()) {
        ++scripted.refused_writes;
        return fail_with(ERROR_INVALID_PARAMETER);
    }
    scripted.state = *state;
    if (scripted.kept_baud_rate != 0) scripted.state.BaudRate = scripted.kept_baud_rate;
    return TRUE;
}

BOOL WINAPI scripted_get_comm_timeouts(HANDLE, LPCOMMTIMEOUTS timeouts) {
    *timeouts = scripted.timeouts;
    return TRUE;
}

BOOL WINAPI scripted_set_comm_timeouts(HANDLE, LPCOMMTIMEOUTS timeouts) {
    ++scripted.timeout_writes;
    scripted.calls += 'T';
    scripted.timeouts = *timeouts;
    return TRUE;
}

BOOL WINAPI scripted_get_comm_properties(HANDLE, LPCOMMPROP properties) {
    *properties = COMMPROP{};
    properties->dwCurrentRxQueue = scripted.input_queue;
    return TRUE;
}

BOOL WINAPI scripted_escape_comm_function(HANDLE, DWORD function) {
    scripted.escapes |= DWORD{1} << function;
    return scripted.refuse_escape ? fail_with(ERROR_GEN_FAILURE) : TRUE;
}

// More reads than any wait here makes: a wait that spins on reads that
// return at once. The clock is moved on so that it ends, as a failure.
constexpr int spinning_reads = 100000;
bool reads_spun = false;

BOOL WINAPI scripted_read_file(HANDLE, LPVOID bytes, DWORD size, LPDWORD read, LPOVERLAPPED) {
    ++scripted.reads;
    if (scripted.reads > spinning_reads) {
        reads_spun = true;
        scripted_counter += 1000 * counter_ticks_per_ms;
    }
    scripted.last_read_size = size;
    *read = 0;
    if (scripted.transfer_error != 0) return fail_with(scripted.transfer_error);
    *read = size < scripted.waiting ? size : scripted.waiting;
    std::memset(bytes, 'A', *read);
    scripted.waiting -= *read;
    if (*read == 0) scripted_counter += LONGLONG{scripted.empty_read_ms} * counter_ticks_per_ms;
    return TRUE;
}

// A write to any other handle (a standard output) goes to the system's
// WriteFile, after this long.
volatile LONG other_write_delay_ms = 0;

BOOL WINAPI scripted_write_file(HANDLE handle, LPCVOID bytes, DWORD size, LPDWORD written,
                                LPOVERLAPPED overlapped) {
    if (handle != scripted_handle) {
        SleepEx(static_cast<DWORD>(other_write_delay_ms), FALSE);
        FARPROC const found = GetProcAddress(GetModuleHandleA("kernel32.dll"), "WriteFile");
        const auto system_write =
            reinterpret_cast<decltype(&WriteFile)>(reinterpret_cast<void*>(found));  // NOLINT
        return system_write(handle, bytes, size, written, overlapped);
    }
    *written = 0;
    if (scripted.transfer_error != 0) return fail_with(scripted.transfer_error);
    if (scripted.deaf) {
        const COMMTIMEOUTS& timeouts = scripted.timeouts;
        scripted_counter += LONGLONG{timeouts.WriteTotalTimeoutConstant +
                                     timeouts.WriteTotalTimeoutMultiplier * size} *
                            counter_ticks_per_ms;
        scripted.pending_output += size;
        return TRUE;
    }
    *written = size;
    return TRUE;
}

BOOL WINAPI scripted_clear_comm_error(HANDLE, LPDWORD errors, LPCOMSTAT status) {
    ++scripted.clear_errors;
    if (scripted.status_error != 0) return fail_with(scripted.status_error);
    *errors = scripted.line_errors;
    if (scripted_counter >= scripted.output_leaves_ms * counter_ticks_per_ms) {
        scripted.output_queue = 0;
    }
    if (status != nullptr) {
        *status = COMSTAT{};
        status->cbInQue = scripted.waiting;
        status->cbOutQue = scripted.output_queue;
    }
    return TRUE;
}

BOOL WINAPI scripted_purge_comm(HANDLE, DWORD flags) {
    scripted.purged |= flags;
    if ((flags & (PURGE_TXABORT | PURGE_TXCLEAR)) != 0) scripted.calls += 'P';
    if ((flags & PURGE_TXABORT) != 0) scripted.pending_output = 0;
    if ((flags & PURGE_TXCLEAR) != 0) {
        scripted.output_discarded += scripted.output_queue;
        scripted.output_queue = 0;
    }
    if ((flags & PURGE_RXCLEAR) != 0) scripted.waiting = 0;
    return TRUE;
}

HANDLE WINAPI scripted_create_mutex(LPSECURITY_ATTRIBUTES, BOOL, LPCSTR name) {
    scripted.claim_name = name;
    ++scripted.claims_created;
    ++scripted.claims_held;
    SetLastError(scripted.claimed_elsewhere ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return scripted_claim;
}

BOOL WINAPI scripted_close_handle(HANDLE handle) {
    if (handle == scripted_claim) {
        --scripted.claims_held;
        return TRUE;
    }
    if (handle != scripted_handle) return fail_with(ERROR_INVALID_HANDLE);
    scripted.open = false;
    scripted.closed = true;
    scripted.calls += 'C';
    if (scripted.pending_output != 0) {
        scripted.close_wait_ms = 30000;  // a driver's wait for the output to drain
        scripted_counter += LONGLONG{scripted.close_wait_ms} * counter_ticks_per_ms;
    }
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
    if (!scripted.open) scripted.timer_raised_without_port = true;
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
decltype(&GetCommProperties) __imp_GetCommProperties = scripted_get_comm_properties;
decltype(&EscapeCommFunction) __imp_EscapeCommFunction = scripted_escape_comm_function;
decltype(&ReadFile) __imp_ReadFile = scripted_read_file;
decltype(&WriteFile) __imp_WriteFile = scripted_write_file;
decltype(&ClearCommError) __imp_ClearCommError = scripted_clear_comm_error;
decltype(&PurgeComm) __imp_PurgeComm = scripted_purge_comm;
decltype(&CloseHandle) __imp_CloseHandle = scripted_close_handle;
decltype(&CreateMutexA) __imp_CreateMutexA = scripted_create_mutex;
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

// What the utility prints between the two calls, taken from standard
// output into a file of its own.
int saved_output = -1;
std::FILE* captured = nullptr;

void begin_capture() {
    std::fflush(stdout);
    captured = std::tmpfile();
    saved_output = _dup(_fileno(stdout));
    _dup2(_fileno(captured), _fileno(stdout));
}

std::string end_capture() {
    std::fflush(stdout);
    _dup2(saved_output, _fileno(stdout));
    _close(saved_output);
    std::string text;
    std::rewind(captured);
    for (int character = std::fgetc(captured); character != EOF; character = std::fgetc(captured)) {
        text += static_cast<char>(character);
    }
    std::fclose(captured);
    return text;
}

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

// Every test opens a port of its own name: a reopen of the same name takes
// over what the first open found.
const char* fresh_port_name() {
    static char name[24];
    static int number = 10;
    std::snprintf(name, sizeof name, "\\\\.\\COM%d", number++);
    return name;
}

// The port as another program left it, in the scripted driver; the open
// itself is the caller's.
void set_port_left_by_another_program() {
    scripted = ScriptedPort{};
    scripted.state = state_left_by_another_program();
    scripted.timeouts = COMMTIMEOUTS{MAXDWORD, 0, 0, 0, 0};
}

PortHandle open_scripted_port() {
    set_port_left_by_another_program();
    const PortHandle port = platform_open_port(fresh_port_name());
    CHECK(port != no_port);
    CHECK(platform_configure_port(port));
    return port;
}

// A USB link's open whose failure message is not wanted in the output.
PortStatus open_link_quietly(const char* name) {
    begin_capture();
    const PortStatus status = open_link(name, LinkMode::USB);
    end_capture();
    return status;
}

bool flow_control_off(const DCB& state) {
    return !state.fOutxCtsFlow && !state.fOutxDsrFlow && !state.fOutX && !state.fInX &&
           state.fDtrControl != DTR_CONTROL_HANDSHAKE && state.fRtsControl != RTS_CONTROL_HANDSHAKE;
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

void every_record_written_is_one_the_driver_takes() {
    // What another program or a driver's own defaults may leave.
    struct Case {
        const char* left;
        BYTE parity;
        bool parity_checked;
        char xon, xoff;
        bool error_char;
        WORD xon_limit, xoff_limit;
        DWORD input_queue;
        WORD expected_xon_limit, expected_xoff_limit;
    };
    const Case cases[] = {
        {"sane", EVENPARITY, true, 0x11, 0x13, false, 2048, 512, 0, 2048, 512},
        {"no characters", NOPARITY, false, 0, 0, false, 2048, 512, 0, 2048, 512},
        {"swapped characters", ODDPARITY, true, 0x13, 0x11, false, 100, 100, 0, 100, 100},
        {"an error character", NOPARITY, false, 0x11, 0x13, true, 2048, 512, 0, 2048, 512},
        {"parity checked without parity", NOPARITY, true, 0x11, 0x13, false, 0, 0, 0, 0, 0},
        {"parity unchecked", EVENPARITY, false, 0x11, 0x13, false, 0, 0, 0, 0, 0},
        {"limits beyond a small queue", NOPARITY, false, 0x11, 0x13, false, 2048, 512, 1024, 256,
         256},
        {"limits beyond the held queue", NOPARITY, false, 0x11, 0x13, false, 8192, 8192, 0, 1024,
         1024},
    };
    const LineSettings adapter = {2000000, 8, parity_none, stop_bits_one};
    for (const Case& left : cases) {
        current_test = left.left;
        for (const bool can : {false, true}) {
            set_port_left_by_another_program();
            DCB& state = scripted.state;
            state.Parity = left.parity;
            state.fParity = left.parity_checked;
            state.XonChar = left.xon;
            state.XoffChar = left.xoff;
            state.fErrorChar = left.error_char;
            state.XonLim = left.xon_limit;
            state.XoffLim = left.xoff_limit;
            scripted.input_queue = left.input_queue;
            const PortHandle port = platform_open_port(fresh_port_name());
            CHECK(platform_configure_port(port));
            if (can) {
                LineSettings settings = {};
                CHECK(platform_read_line_settings(port, &settings));
                CHECK(platform_set_line_settings(port, &adapter));
            }
            CHECK(scripted.refused_writes == 0);
            CHECK(state.XonChar == 0x11 && state.XoffChar == 0x13 && !state.fErrorChar);
            CHECK(bool(state.fParity) == (state.Parity != NOPARITY));
            CHECK(state.XonLim == left.expected_xon_limit &&
                  state.XoffLim == left.expected_xoff_limit);
            // The record given back at close is one the driver takes too,
            // with the line settings and the handshake as found.
            platform_close_port(port);
            CHECK(scripted.refused_writes == 0);
            CHECK(scripted.state_at_close.Parity == left.parity &&
                  scripted.state_at_close.BaudRate == 9600);
            CHECK(scripted.state_at_close.fRtsControl == RTS_CONTROL_HANDSHAKE);
        }
    }
}

void a_driver_that_refuses_every_setting() {
    // Some USB drivers fail every SetCommState. A port without flow control
    // is used as it is; one whose flow control stays on cannot be.
    struct Case {
        const char* name;
        bool flow_control_left_on;
        bool refuse_escape;
        LinkMode link;
        int expected_status;
    };
    const Case cases[] = {
        {"USB, no flow control", false, false, LinkMode::USB, exit_success},
        {"USB, no flow control, lines refused too", false, true, LinkMode::USB, exit_success},
        {"USB, flow control on", true, false, LinkMode::USB, exit_port_cannot_configure},
        {"CAN, no flow control", false, false, LinkMode::CAN, exit_line_settings_failed},
        {"CAN, flow control on", true, false, LinkMode::CAN, exit_port_cannot_configure},
    };
    for (const Case& expected : cases) {
        current_test = expected.name;
        set_port_left_by_another_program();
        if (!expected.flow_control_left_on) {
            DCB& state = scripted.state;
            state.fOutxCtsFlow = state.fOutxDsrFlow = state.fOutX = state.fInX = FALSE;
            state.fDtrControl = DTR_CONTROL_DISABLE;
            state.fRtsControl = RTS_CONTROL_DISABLE;
        }
        scripted.refuse_state = true;
        scripted.refuse_escape = expected.refuse_escape;
        const PortStatus status = open_link(fresh_port_name(), expected.link);
        CHECK(exit_status_of(status) == expected.expected_status);
        if (status != PortStatus::cannot_configure) {
            // DTR and RTS raised by themselves, as the refused record would have.
            CHECK(scripted.escapes == ((DWORD{1} << SETDTR) | (DWORD{1} << SETRTS)));
        }
        CHECK(flow_control_off(scripted.state) == !expected.flow_control_left_on);
        close_link();
        CHECK(scripted.closed && scripted.timer_periods == 0);
    }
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
        CHECK(platform_set_line_settings(port, &adapter) == (kept_rate == 0));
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
        DWORD status_error;  // nonzero: ClearCommError fails with it
        DWORD line_errors;   // what ClearCommError reports
    };
    const Case cases[] = {
        {ERROR_DEVICE_REMOVED, PortFailure::stopped_working, 0, 0},
        {ERROR_ACCESS_DENIED, PortFailure::stopped_working, 0, 0},
        {ERROR_BAD_COMMAND, PortFailure::stopped_working, 0, 0},
        {ERROR_OPERATION_ABORTED, PortFailure::stopped_working, 0, 0},
        {ERROR_NOT_READY, PortFailure::stopped_working, 0, 0},
        {ERROR_DEVICE_NOT_CONNECTED, PortFailure::stopped_working, 0, 0},
        {433, PortFailure::stopped_working, 0, 0},  // ERROR_NO_SUCH_DEVICE
        {ERROR_DEV_NOT_EXIST, PortFailure::stopped_working, 0, 0},
        {ERROR_IO_DEVICE, PortFailure::stopped_working, 0, 0},
        {ERROR_INVALID_HANDLE, PortFailure::stopped_working, 0, 0},
        {ERROR_FILE_NOT_FOUND, PortFailure::stopped_working, 0, 0},
        {ERROR_DEVICE_REMOVED, PortFailure::stopped_working, ERROR_INVALID_PARAMETER, 0},
        {ERROR_INVALID_PARAMETER, PortFailure::other, 0, 0},
        // A driver that always fails ClearCommError: the transfer's own code
        // decides.
        {ERROR_INVALID_PARAMETER, PortFailure::other, ERROR_INVALID_PARAMETER, 0},
        // The abort of a port that stops at a line error, which the status
        // shows: not an unplugged device.
        {ERROR_OPERATION_ABORTED, PortFailure::other, 0, CE_FRAME},
        {ERROR_OPERATION_ABORTED, PortFailure::other, 0, CE_OVERRUN | CE_RXPARITY},
    };
    unsigned char bytes[9] = {};
    for (const Case& expected : cases) {
        const PortHandle port = open_scripted_port();
        scripted.transfer_error = expected.error;
        scripted.status_error = expected.status_error;
        scripted.line_errors = expected.line_errors;
        CHECK(platform_read_port(port, bytes, 9) == 0);
        CHECK(scripted.clear_errors == 1);
        // A port that fails at once still takes the read's time-out.
        CHECK(scripted.slept_ms == DWORD{read_total_timeout_ms(9)});
        CHECK(platform_port_failure() == expected.expected);
        int written = 0;
        CHECK(!platform_write_port(port, bytes, 9, &written));
        CHECK(scripted.clear_errors == 2);
        platform_close_port(port);

        // In a wait for an answer: a port that stopped working ends it after
        // one read, and says so; another failure is waited out.
        scripted = ScriptedPort{};
        CHECK(open_link(fresh_port_name(), LinkMode::USB) == PortStatus::ok);
        scripted.transfer_error = expected.error;
        scripted.status_error = expected.status_error;
        scripted.line_errors = expected.line_errors;
        const LONGLONG start = scripted_counter;
        verbose = true;
        begin_capture();
        const bool answered = wait_for_ack();
        explain_port_failure();
        const std::string said = end_capture();
        verbose = false;
        CHECK(!answered);
        const LONGLONG waited_ms = (scripted_counter - start) / counter_ticks_per_ms;
        if (expected.expected == PortFailure::stopped_working) {
            CHECK(waited_ms < 100);
            CHECK(said == " The port stopped working (unplugged?).\r\n");
        } else {
            CHECK(waited_ms > acknowledgement_timeout_ms);
            CHECK(said.empty());
        }
        close_link();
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
    CHECK(scripted.slept_ms == DWORD{read_total_timeout_ms(9)});
    platform_close_port(port);
}

void a_driver_that_always_fails_clear_comm_error() {
    current_test = "a_driver_that_always_fails_clear_comm_error";
    // Some virtual COM drivers fail every ClearCommError with
    // ERROR_INVALID_PARAMETER: the port works all the same.
    set_port_left_by_another_program();
    CHECK(open_link(fresh_port_name(), LinkMode::USB) == PortStatus::ok);
    scripted.status_error = ERROR_INVALID_PARAMETER;
    unsigned char bytes[9] = {};
    CHECK(platform_read_port(serial_link.port_handle, bytes, 9) == 0);
    CHECK(platform_read_waiting(serial_link.port_handle, bytes, 9) == 0);
    CHECK(platform_port_failure() == PortFailure::none);
    // A wait for an answer runs its course, and bytes that come are read.
    const LONGLONG start = scripted_counter;
    CHECK(!wait_for_ack());
    CHECK((scripted_counter - start) / counter_ticks_per_ms > acknowledgement_timeout_ms);
    CHECK(platform_port_failure() == PortFailure::none);
    scripted.waiting = 3;
    CHECK(platform_read_port(serial_link.port_handle, bytes, 9) == 3);
    close_link();
}

void every_record_written_stops_no_transfer_at_a_line_error() {
    current_test = "every_record_written_stops_no_transfer_at_a_line_error";
    const LineSettings adapter = {2000000, 8, parity_none, stop_bits_one};
    // A driver that takes the line settings but kept the abort on error
    // from another program through the open's record.
    const PortHandle port = open_scripted_port();
    scripted.state.fAbortOnError = TRUE;
    LineSettings settings = {};
    CHECK(platform_read_line_settings(port, &settings));
    CHECK(platform_set_line_settings(port, &adapter));
    CHECK(!scripted.state.fAbortOnError);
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
        const PortHandle port = platform_open_port(fresh_port_name());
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

void an_empty_read_lasts_its_time_out() {
    current_test = "an_empty_read_lasts_its_time_out";
    // A driver that answers an empty read before its time-out (or ignores
    // the time-outs) cannot make a caller that polls spin.
    constexpr DWORD total_ms = read_total_timeout_ms(9);
    struct Case {
        DWORD read_takes_ms;
        DWORD waiting;
        DWORD expected_sleep_ms;
    };
    const Case cases[] = {
        {0, 0, total_ms}, {10, 0, total_ms - 10}, {total_ms, 0, 0}, {total_ms + 30, 0, 0},
        {0, 4, 0},  // bytes came: no wait
    };
    unsigned char bytes[9] = {};
    for (const Case& expected : cases) {
        const PortHandle port = open_scripted_port();
        scripted.empty_read_ms = expected.read_takes_ms;
        scripted.waiting = expected.waiting;
        const LONGLONG start = scripted_counter;
        CHECK(platform_read_port(port, bytes, 9) == static_cast<int>(expected.waiting));
        CHECK(scripted.slept_ms == expected.expected_sleep_ms);
        if (expected.waiting == 0) {
            CHECK(scripted_counter - start >= LONGLONG{total_ms} * counter_ticks_per_ms);
        }
        platform_close_port(port);
    }
}

void the_timer_is_raised_only_while_a_port_is_open() {
    current_test = "the_timer_is_raised_only_while_a_port_is_open";
    // A first open that fails.
    scripted = ScriptedPort{};
    scripted.open_error = ERROR_FILE_NOT_FOUND;
    CHECK(open_link_quietly(fresh_port_name()) == PortStatus::cannot_open);
    close_link();
    CHECK(scripted.timer_periods == 0);

    // An open whose port cannot be configured.
    set_port_left_by_another_program();
    scripted.refuse_state = true;
    CHECK(open_link(fresh_port_name(), LinkMode::USB) == PortStatus::cannot_configure);
    CHECK(scripted.timer_periods == 1);
    close_link();
    CHECK(scripted.timer_periods == 0);

    // A reopen after a close, that fails.
    set_port_left_by_another_program();
    const char* name = fresh_port_name();
    CHECK(open_link(name, LinkMode::USB) == PortStatus::ok);
    close_link();
    scripted.open_error = ERROR_FILE_NOT_FOUND;
    CHECK(open_link_quietly(name) == PortStatus::cannot_open);
    close_link();
    CHECK(scripted.timer_periods == 0);
    CHECK(!scripted.timer_raised_without_port);
}

void a_port_gone_is_only_closed_and_given_back_at_its_reopen() {
    current_test = "a_port_gone_is_only_closed_and_given_back_at_its_reopen";
    set_port_left_by_another_program();
    const char* name = fresh_port_name();
    CHECK(open_link(name, LinkMode::USB) == PortStatus::ok);
    scripted.transfer_error = ERROR_DEVICE_NOT_CONNECTED;
    CHECK(!wait_for_ack());
    const int state_writes = scripted.state_writes;
    const int timeout_writes = scripted.timeout_writes;
    close_link();
    // Nothing more is asked of the device: a settings change sent to one
    // that has just gone may stall.
    CHECK(scripted.closed && scripted.timer_periods == 0);
    CHECK(scripted.state_writes == state_writes && scripted.timeout_writes == timeout_writes);

    // It comes back with its driver's defaults; the last close gives back
    // what the first open found.
    scripted = ScriptedPort{};
    scripted.state.DCBlength = sizeof(DCB);
    scripted.state.BaudRate = 115200;
    scripted.state.ByteSize = 8;
    scripted.state.XonChar = 0x11;
    scripted.state.XoffChar = 0x13;
    CHECK(open_link(name, LinkMode::USB) == PortStatus::ok);
    CHECK(wait_for_ack() == false);
    close_link();
    const DCB found = state_left_by_another_program();
    CHECK(std::memcmp(&scripted.state_at_close, &found, sizeof(DCB)) == 0);
    CHECK(scripted.timeouts_at_close.ReadIntervalTimeout == MAXDWORD);
}

void the_claim_keeps_the_port_through_the_let_go() {
    current_test = "the_claim_keeps_the_port_through_the_let_go";
    set_port_left_by_another_program();
    const char* name = fresh_port_name();
    const std::string claim = std::string("Global\\zelvo-transfer-port-") + (name + 4);
    CHECK(open_link(name, LinkMode::USB) == PortStatus::ok);
    CHECK(scripted.claim_name == claim && scripted.claims_held == 1);
    close_link(LinkClose::before_reopen);
    CHECK(scripted.closed && scripted.claims_held == 1);
    // The reopen, tried while the device is still away and then again.
    scripted.open_error = ERROR_FILE_NOT_FOUND;
    CHECK(open_link_quietly(name) == PortStatus::cannot_open);
    CHECK(scripted.claims_held == 1);
    scripted.open_error = 0;
    CHECK(open_link(name, LinkMode::USB) == PortStatus::ok);
    CHECK(scripted.claims_created == 1 && scripted.claims_held == 1);
    close_link();
    CHECK(scripted.claims_held == 0);

    // A port named in lower case is the same port; a first open that fails
    // gives its claim up at once.
    scripted = ScriptedPort{};
    scripted.open_error = ERROR_FILE_NOT_FOUND;
    CHECK(open_link_quietly("\\\\.\\com42") == PortStatus::cannot_open);
    CHECK(scripted.claim_name == "Global\\zelvo-transfer-port-COM42");
    CHECK(scripted.claims_held == 0);
}

void a_port_claimed_by_another_run_is_left_alone() {
    current_test = "a_port_claimed_by_another_run_is_left_alone";
    set_port_left_by_another_program();
    scripted.claimed_elsewhere = true;
    const char* name = fresh_port_name();
    verbose = true;
    begin_capture();
    const PortStatus status = open_link(name, LinkMode::USB);
    explain_port_failure();
    const std::string said = end_capture();
    verbose = false;
    CHECK(exit_status_of(status) == exit_port_cannot_open);
    CHECK(!scripted.open && !scripted.closed);  // the port itself was not opened
    CHECK(scripted.claims_held == 0);
    CHECK(platform_port_failure() == PortFailure::in_use);
    CHECK(platform_port_claim() == scripted.claim_name && platform_port_claim_holder() == 0);
    CHECK(said.find(" The port is in use by another program, which holds " + scripted.claim_name +
                    ".\r\n") != std::string::npos);
}

void a_deaf_device_never_holds_the_close() {
    current_test = "a_deaf_device_never_holds_the_close";
    // A device that enumerated and then hung (usbser.sys): its endpoint
    // never takes a byte, so no write completes within its time-outs.
    set_port_left_by_another_program();
    CHECK(open_link(fresh_port_name(), LinkMode::USB) == PortStatus::ok);
    scripted.deaf = true;
    scripted.calls.clear();
    const LONGLONG start = scripted_counter;
    CHECK(!ping_regulator());
    const LONGLONG waited_ms = (scripted_counter - start) / counter_ticks_per_ms;
    CHECK(scripted.pending_output != 0);
    // The wait for the answer as on any port: the write's time-out, then
    // the acknowledgement's.
    CHECK(waited_ms >= acknowledgement_timeout_ms);
    CHECK(waited_ms < acknowledgement_timeout_ms + 1000);
    const LONGLONG closing = scripted_counter;
    close_link();
    // The pending write is aborted before the settings go back and the
    // handle closes, so the close does not wait for it.
    CHECK((scripted.purged & (PURGE_TXABORT | PURGE_TXCLEAR)) == (PURGE_TXABORT | PURGE_TXCLEAR));
    CHECK(scripted.calls == "PSTC");
    CHECK(scripted.close_wait_ms == 0);
    CHECK(scripted_counter == closing);
    const DCB found = state_left_by_another_program();
    CHECK(std::memcmp(&scripted.state_at_close, &found, sizeof(DCB)) == 0);
}

void letting_go_for_a_reopen_writes_nothing_to_the_device() {
    current_test = "letting_go_for_a_reopen_writes_nothing_to_the_device";
    // The device restarts after the restore request: a settings change sent
    // to it may wait until its driver gives up. The reopen and the last
    // close give back what the first open found.
    set_port_left_by_another_program();
    const char* name = fresh_port_name();
    CHECK(open_link(name, LinkMode::USB) == PortStatus::ok);
    scripted.calls.clear();
    close_link(LinkClose::before_reopen);
    CHECK(scripted.closed && scripted.timer_periods == 0);
    CHECK(scripted.calls == "C");
    CHECK(scripted.state_at_close.fDtrControl == DTR_CONTROL_ENABLE);  // as the run set it
    CHECK(open_link(name, LinkMode::USB) == PortStatus::ok);
    close_link();
    const DCB found = state_left_by_another_program();
    CHECK(std::memcmp(&scripted.state_at_close, &found, sizeof(DCB)) == 0);
    CHECK(scripted.timeouts_at_close.ReadIntervalTimeout == MAXDWORD);
}

void output_that_went_out_whole_is_given_time_to_leave() {
    // The driver has taken the last request (the reset, the restore) and
    // still holds it for the line: the close waits for it within the write
    // time-out and never purges it. Held longer, it is discarded then.
    const unsigned char request[] = "$RBT:@";
    const int count = static_cast<int>(sizeof request - 1);
    const LONGLONG write_bound_ms = write_total_constant_ms + write_total_multiplier_ms * count;
    for (const LONGLONG leaves_after_ms : {LONGLONG{30}, write_bound_ms + 100}) {
        current_test = "output_that_went_out_whole_is_given_time_to_leave";
        set_port_left_by_another_program();
        CHECK(open_link(fresh_port_name(), LinkMode::USB) == PortStatus::ok);
        int written = 0;
        CHECK(platform_write_port(serial_link.port_handle, request, count, &written));
        scripted.output_queue = static_cast<DWORD>(count);
        const LONGLONG start_ms = scripted_counter / counter_ticks_per_ms;
        scripted.output_leaves_ms = start_ms + leaves_after_ms;
        scripted.calls.clear();
        close_link();
        const LONGLONG waited_ms = scripted_counter / counter_ticks_per_ms - start_ms;
        if (leaves_after_ms < write_bound_ms) {
            CHECK(scripted.output_discarded == 0 && scripted.calls == "STC");
            CHECK(waited_ms >= leaves_after_ms && waited_ms < write_bound_ms);
        } else {
            CHECK(scripted.output_discarded == static_cast<DWORD>(count));
            CHECK(scripted.calls == "PSTC");
            CHECK(waited_ms >= write_bound_ms && waited_ms < write_bound_ms + 5);
        }
    }
}

void the_reopen_waits_out_a_device_that_is_coming_back() {
    // Opens near a re-enumeration fail with errors of their own before the
    // device opens again; after a factory restore each is tried again.
    for (const DWORD error : {DWORD{ERROR_GEN_FAILURE}, DWORD{433},
                              DWORD{ERROR_DEVICE_NOT_CONNECTED}, DWORD{ERROR_FILE_NOT_FOUND}}) {
        current_test = "the_reopen_waits_out_a_device_that_is_coming_back";
        set_port_left_by_another_program();
        const char* name = fresh_port_name();
        CHECK(open_link(name, LinkMode::USB) == PortStatus::ok);
        close_link(LinkClose::before_reopen);
        scripted.opens = 0;
        scripted.open_error = error;
        scripted.open_error_times = 3;
        const LONGLONG start = scripted_counter;
        CHECK(open_link(name, LinkMode::USB, OpenRetry::while_device_returns) == PortStatus::ok);
        CHECK(scripted.opens == 4);
        CHECK((scripted_counter - start) / counter_ticks_per_ms == 300);  // every 100 ms
        close_link();
    }
}

}  // namespace

// In a child process whose standard output is a pipe: a message that the
// pipe holds past the bound is dropped, the next is handed to the writer
// thread without a wait, and the run then ends by returning from main.
int end_after_a_dropped_message() {
    other_write_delay_ms = 3 * standard_output_wait_ms;
    platform_prepare_process();
    platform_write_standard_output("held\n", 5);
    SleepEx(4 * standard_output_wait_ms, FALSE);  // the thread is done with it
    other_write_delay_ms = standard_output_wait_ms / 3;
    platform_write_standard_output("last\n", 5);
    return 0;
}

constexpr char child_switch[] = "--end-after-a-dropped-message";

void the_last_message_on_a_pipe_goes_out_before_the_end() {
    current_test = "the last message on a pipe goes out before the end";
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    HANDLE reading = nullptr;
    HANDLE writing = nullptr;
    CHECK(CreatePipe(&reading, &writing, &inherited, 0) != 0);
    SetHandleInformation(reading, HANDLE_FLAG_INHERIT, 0);
    char program[MAX_PATH] = "";
    GetModuleFileNameA(nullptr, program, sizeof program);
    std::string command = std::string("\"") + program + "\" " + child_switch;
    STARTUPINFOA start = {};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdOutput = writing;
    start.hStdError = writing;
    PROCESS_INFORMATION child = {};
    const bool started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &start, &child) != 0;
    CHECK(started);
    // The C runtime's own calls, not the scripted ones, close and read.
    _close(_open_osfhandle(reinterpret_cast<std::intptr_t>(writing), 0));                 // NOLINT
    const int descriptor = _open_osfhandle(reinterpret_cast<std::intptr_t>(reading), 0);  // NOLINT
    std::string shown;
    char piece[256];
    for (int length = 0; (length = _read(descriptor, piece, sizeof piece)) > 0;) {
        shown.append(piece, static_cast<std::size_t>(length));
    }
    _close(descriptor);
    if (!started) return;
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(child.hProcess, &status);
    CHECK(status == 0);
    CHECK(shown == "held\r\nlast\r\n");
}

int main(int argument_count, char** arguments) {
    if (argument_count == 2 && std::strcmp(arguments[1], child_switch) == 0) {
        return end_after_a_dropped_message();
    }
    open_sets_a_known_handshake_and_keeps_the_rest();
    every_record_written_is_one_the_driver_takes();
    a_driver_that_refuses_every_setting();
    can_line_settings_are_read_back();
    a_failed_transfer_clears_the_line_error_and_says_why();
    a_port_gone_behind_empty_reads_is_found_and_not_read_again();
    a_driver_that_always_fails_clear_comm_error();
    every_record_written_stops_no_transfer_at_a_line_error();
    open_failures_say_why();
    waiting_bytes_are_read_or_discarded_without_waiting();
    a_sleep_that_a_tick_ends_early_is_slept_out();
    an_empty_read_lasts_its_time_out();
    the_timer_is_raised_only_while_a_port_is_open();
    a_port_gone_is_only_closed_and_given_back_at_its_reopen();
    the_last_message_on_a_pipe_goes_out_before_the_end();
    the_claim_keeps_the_port_through_the_let_go();
    a_port_claimed_by_another_run_is_left_alone();
    a_deaf_device_never_holds_the_close();
    letting_go_for_a_reopen_writes_nothing_to_the_device();
    the_reopen_waits_out_a_device_that_is_coming_back();
    output_that_went_out_whole_is_given_time_to_leave();
    current_test = "every wait";
    CHECK(!reads_spun);
    std::printf("%s: %d failed checks\n", failures == 0 ? "passed" : "FAILED", failures);
    return failures == 0 ? 0 : 1;
}
