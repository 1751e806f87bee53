// The scripted kernel32 that the Windows layer's tests run over: one COM
// port as its driver holds it, the scripted clock, the harness's CHECK and
// failure count, and the helpers that the tests share.
#pragma once

#include <windows.h>
// After windows.h, which it needs.
#include <io.h>
#include <timeapi.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "console/console.h"
#include "driver/exit_status.h"
#include "link/serial_port.h"
#include "platform/platform.h"
#include "protocol/acknowledgement.h"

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
    int claims_held = 0;  // handles of the named objects not closed yet
    // The DOS names and their targets as QueryDosDeviceA shows them; a
    // name not here is not found. The objects that other runs hold. The
    // names of the objects held here, one for each handle not closed yet.
    std::vector<std::pair<std::string, std::string>> dos_links;
    std::vector<std::string> claims_elsewhere;
    std::vector<std::string> claims_held_names;
};
extern ScriptedPort scripted;

// The performance counter, at 10 MHz as on most machines; a sleep moves
// it on by what was asked, less what the next tick takes off.
constexpr LONGLONG counter_ticks_per_ms = 10000;
extern LONGLONG scripted_counter;
extern DWORD next_sleep_early_ms;

// Set by a wait that spins on reads that return at once.
extern bool reads_spun;

// A write to any other handle (a standard output) goes to the system's
// WriteFile, after this long.
extern volatile LONG other_write_delay_ms;

// ---------------------------------------------------------------------------
// The harness

extern int failures;
extern const char* current_test;

void check(bool condition, const char* what, int line);
#define CHECK(condition) check((condition), #condition, __LINE__)

// What the utility prints between the two calls, taken from standard
// output into a file of its own.
void begin_capture();
std::string end_capture();

DCB state_left_by_another_program();
const char* fresh_port_name();
void set_port_left_by_another_program();
PortHandle open_scripted_port();
PortStatus open_link_quietly(const char* name);
bool flow_control_off(const DCB& state);
