// The scripted kernel32: the calls of one COM port's driver, the clock and
// the timer, and the __imp_ pointers that put them in place of the import
// library's; the harness's failure count and the tests' shared helpers.
#include "scripted_kernel32.h"

#include <algorithm>

ScriptedPort scripted;
// The clock in ticks, moved on by the scripted calls that take time.
// set_port_left_by_another_program() replaces scripted but leaves this as it is, so a time such as
// output_leaves_ms must be set relative to its present value.
LONGLONG scripted_counter = 0;
DWORD next_sleep_early_ms = 0;
bool reads_spun = false;
volatile LONG other_write_delay_ms = 0;
int failures = 0;
const char* current_test = "";

namespace {

HANDLE const scripted_handle = reinterpret_cast<HANDLE>(0x5e71a10);  // NOLINT
HANDLE const scripted_claim = reinterpret_cast<HANDLE>(0x5e71a20);   // NOLINT

// Lets a scripted call fail in one return statement, with the error code in place for the caller's
// GetLastError.
BOOL fail_with(DWORD error) {
    SetLastError(error);
    return FALSE;
}

HANDLE WINAPI scripted_create_file(LPCSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD,
                                   HANDLE) {
    ++scripted.opens;
    // With open_error_times at 2, opens 1 and 2 fail; the third finds 3 > 2, clears the error for
    // good and succeeds. At 0 the limit is off and every open fails while open_error is set.
    if (scripted.open_error != 0 && scripted.open_error_times != 0 &&
        scripted.opens > scripted.open_error_times) {
        scripted.open_error = 0;
    }
    // CreateFileA reports failure with INVALID_HANDLE_VALUE and not with zero, so fail_with does
    // not fit here.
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

// The size that the limit checks use. scripted_get_comm_properties still reports the plain 0, so a
// caller can be told nothing about the queue while the driver holds it to 4096.
DWORD held_input_queue() {
    return scripted.input_queue != 0 ? scripted.input_queue : 4096;
}

BOOL WINAPI scripted_set_comm_state(HANDLE, LPDCB state) {
    // Counted and logged before any refusal, so that failed attempts show up too. refused_writes
    // counts only the malformed ones, not those that refuse_state turns down.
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
    // The call succeeds all the same: with 9600 kept and 2000000 asked for, it returns TRUE, and
    // only reading the state back shows 9600.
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
    // One bit per function, recorded even when the call is then refused: SETDTR, which is 5, sets
    // 0x20.
    scripted.escapes |= DWORD{1} << function;
    return scripted.refuse_escape ? fail_with(ERROR_GEN_FAILURE) : TRUE;
}

// More reads than any wait here makes: a wait that spins on reads that
// return at once. The clock is moved on so that it ends, as a failure.
constexpr int spinning_reads = 100000;

BOOL WINAPI scripted_read_file(HANDLE, LPVOID bytes, DWORD size, LPDWORD read, LPOVERLAPPED) {
    ++scripted.reads;
    if (scripted.reads > spinning_reads) {
        reads_spun = true;
        // From read 100001 on, each read moves the clock by a whole second, so that the caller's
        // deadline passes soon.
        scripted_counter += 1000 * counter_ticks_per_ms;
    }
    scripted.last_read_size = size;
    *read = 0;
    // The count was set to 0 first, so a failed read reports no bytes and takes none from waiting.
    if (scripted.transfer_error != 0) return fail_with(scripted.transfer_error);
    *read = size < scripted.waiting ? size : scripted.waiting;
    std::memset(bytes, 'A', *read);
    // With 3 bytes waiting and a read of 8, the read gives 3 and leaves 0. The next one finds
    // nothing and costs empty_read_ms on the clock; if that is 0 the clock stands still, which is
    // how a wait can spin.
    scripted.waiting -= *read;
    if (*read == 0) scripted_counter += LONGLONG{scripted.empty_read_ms} * counter_ticks_per_ms;
    return TRUE;
}

BOOL WINAPI scripted_write_file(HANDLE handle, LPCVOID bytes, DWORD size, LPDWORD written,
                                LPOVERLAPPED overlapped) {
    // The import pointer catches every WriteFile made through it, so writes to a file or console
    // arrive here too and must be passed on.
    if (handle != scripted_handle) {
        // SleepEx waits in real time; Sleep is replaced by the scripted one, which would only move
        // the scripted clock.
        SleepEx(static_cast<DWORD>(other_write_delay_ms), FALSE);
        // The system's function is looked up by name, because a plain WriteFile call would go
        // through the replaced pointer and come back here without end.
        FARPROC const found = GetProcAddress(GetModuleHandleA("kernel32.dll"), "WriteFile");
        const auto system_write =
            reinterpret_cast<decltype(&WriteFile)>(reinterpret_cast<void*>(found));  // NOLINT
        return system_write(handle, bytes, size, written, overlapped);
    }
    *written = 0;
    if (scripted.transfer_error != 0) return fail_with(scripted.transfer_error);
    // A timed-out serial write returns TRUE with fewer bytes written, here 0, so the caller has to
    // look at the count. With a constant of 100, a multiplier of 2 and 10 bytes the clock moves on
    // by 120 ms.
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
    // The queue empties all at once, and only when the status is asked for. With output_leaves_ms
    // at 0 the time has already come, so a test that wants bytes held must set a later one.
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
    // Only purges of output are logged, so calls shows their order against the settings and the
    // close; a purge of input leaves no letter.
    if ((flags & (PURGE_TXABORT | PURGE_TXCLEAR)) != 0) scripted.calls += 'P';
    // The two output flags act on different stores: TXABORT drops the pending bytes that would
    // hold up a close, TXCLEAR drops the queued ones and adds them to output_discarded.
    if ((flags & PURGE_TXABORT) != 0) scripted.pending_output = 0;
    if ((flags & PURGE_TXCLEAR) != 0) {
        scripted.output_discarded += scripted.output_queue;
        scripted.output_queue = 0;
    }
    if ((flags & PURGE_RXCLEAR) != 0) scripted.waiting = 0;
    return TRUE;
}

// Each handle of a named object is scripted_claim moved on by a slot of
// its own (the count of objects created before it), which keeps its name.
constexpr std::uintptr_t claim_handle_step = 16;
constexpr std::size_t claim_handles_limit = 64;

std::vector<std::string> claim_handle_names(claim_handles_limit);

HANDLE WINAPI scripted_create_mutex(LPSECURITY_ATTRIBUTES, BOOL, LPCSTR name) {
    scripted.claim_name = name;
    const bool exists =
        scripted.claimed_elsewhere ||
        std::find(scripted.claims_elsewhere.begin(), scripted.claims_elsewhere.end(), name) !=
            scripted.claims_elsewhere.end() ||
        std::find(scripted.claims_held_names.begin(), scripted.claims_held_names.end(), name) !=
            scripted.claims_held_names.end();
    const std::size_t slot =
        static_cast<std::size_t>(scripted.claims_created) % claim_handles_limit;
    ++scripted.claims_created;
    ++scripted.claims_held;
    scripted.claims_held_names.emplace_back(name);
    claim_handle_names[slot] = name;
    SetLastError(exists ? ERROR_ALREADY_EXISTS : ERROR_SUCCESS);
    return reinterpret_cast<HANDLE>(  // NOLINT(performance-no-int-to-ptr)
        reinterpret_cast<std::uintptr_t>(scripted_claim) + slot * claim_handle_step);
}

DWORD WINAPI scripted_query_dos_device(LPCSTR name, LPSTR targets, DWORD size) {
    for (const auto& [dos_name, target] : scripted.dos_links) {
        if (_stricmp(dos_name.c_str(), name) != 0) continue;
        // The target and the empty string that ends the list.
        if (target.size() + 2 > size) {
            SetLastError(ERROR_INSUFFICIENT_BUFFER);
            return 0;
        }
        std::memcpy(targets, target.c_str(), target.size() + 1);
        targets[target.size() + 1] = '\0';
        return static_cast<DWORD>(target.size() + 2);
    }
    SetLastError(ERROR_FILE_NOT_FOUND);
    return 0;
}

BOOL WINAPI scripted_close_handle(HANDLE handle) {
    const std::uintptr_t offset =
        reinterpret_cast<std::uintptr_t>(handle) - reinterpret_cast<std::uintptr_t>(scripted_claim);
    if (offset % claim_handle_step == 0 && offset / claim_handle_step < claim_handles_limit) {
        --scripted.claims_held;
        const std::string& name = claim_handle_names[offset / claim_handle_step];
        const auto held =
            std::find(scripted.claims_held_names.begin(), scripted.claims_held_names.end(), name);
        if (held != scripted.claims_held_names.end()) scripted.claims_held_names.erase(held);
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
    // Capped at the time asked for, so that the clock never runs backwards. A sleep of 5 ms with 1
    // ms early moves it by 4 ms, while slept_ms still grows by 5.
    const DWORD early = next_sleep_early_ms < milliseconds ? next_sleep_early_ms : milliseconds;
    // Used up by one sleep, so the next one runs its full length unless a test sets it again.
    next_sleep_early_ms = 0;
    scripted_counter += LONGLONG{milliseconds - early} * counter_ticks_per_ms;
}

BOOL WINAPI scripted_query_performance_frequency(LARGE_INTEGER* frequency) {
    frequency->QuadPart = counter_ticks_per_ms * 1000;
    return TRUE;
}

// Reading the clock does not move it: a loop that only polls the counter never reaches its
// deadline here.
BOOL WINAPI scripted_query_performance_counter(LARGE_INTEGER* counter) {
    counter->QuadPart = scripted_counter;
    return TRUE;
}

MMRESULT WINAPI scripted_time_begin_period(UINT) {
    // Stays set once raised, so a test can check at the end that the timer was never raised with
    // the port closed.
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
decltype(&QueryDosDeviceA) __imp_QueryDosDeviceA = scripted_query_dos_device;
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

// Standard output as it was, while a capture holds it.
int saved_output = -1;
// There is room for one capture at a time: a second begin_capture before end_capture would
// overwrite both values and lose the real output.
std::FILE* captured = nullptr;

}  // namespace

void begin_capture() {
    // Sends what is already buffered to the real output, or it would end up in the captured text.
    std::fflush(stdout);
    captured = std::tmpfile();
    saved_output = _dup(_fileno(stdout));
    _dup2(_fileno(captured), _fileno(stdout));
}

std::string end_capture() {
    // The buffered rest must reach the file before the descriptor is switched back.
    std::fflush(stdout);
    _dup2(saved_output, _fileno(stdout));
    _close(saved_output);
    std::string text;
    std::rewind(captured);
    // An int keeps EOF apart from the byte 0xFF.
    for (int character = std::fgetc(captured); character != EOF; character = std::fgetc(captured)) {
        text += static_cast<char>(character);
    }
    std::fclose(captured);
    return text;
}

// A failure is counted and the test goes on, so code after a CHECK cannot rely on its condition.
// During a capture the message goes into the captured text, but the count still rises.
void check(bool condition, const char* what, int line) {
    if (condition) return;
    ++failures;
    std::printf("FAILED %s, line %d: %s\n", current_test, line, what);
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
    // Both limits fit the default queue of 4096 and the two characters differ, so the scripted
    // driver accepts this state when it is put back. With input_queue at 1024 it would refuse it,
    // as 2048 > 1024.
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
    // Wipes every counter and every scripted fault, so a test sets its faults after this call.
    scripted = ScriptedPort{};
    scripted.state = state_left_by_another_program();
    // MAXDWORD with the other values at 0 makes a read return at once with whatever has arrived.
    scripted.timeouts = COMMTIMEOUTS{MAXDWORD, 0, 0, 0, 0};
}

// Starts from a fresh script, so faults set beforehand are lost. A test that needs one during the
// open calls set_port_left_by_another_program() and opens the port itself.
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

// DTR and RTS may be steadily on or off; only their handshake modes count as flow control.
bool flow_control_off(const DCB& state) {
    return !state.fOutxCtsFlow && !state.fOutxDsrFlow && !state.fOutX && !state.fInX &&
           state.fDtrControl != DTR_CONTROL_HANDSHAKE && state.fRtsControl != RTS_CONTROL_HANDSHAKE;
}
