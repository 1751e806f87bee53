// What the files of the Windows layer share: the performance counter
// (win32_time.cpp), the event that a noted interrupt sets
// (win32_process.cpp), standard output (win32_output.cpp), the open port
// (win32_port.cpp), its release (win32_release.cpp) and the claim on it
// (win32_claim.cpp). Nothing
// outside the layer includes it: the seam is platform.h.
#pragma once

#include <windows.h>

#include <cstdint>

#include "platform/platform.h"

// Microseconds on the performance counter, whose rate is fixed at boot and
// which never goes back.
std::int64_t counter_us();

// Set when an interrupt is noted; nullptr before the process is prepared.
extern HANDLE interrupt_event;

// Standard output: a pipe gets its writer thread as the process is
// prepared; the last message is let finish at exit and before an
// interrupt's end.
void bound_standard_output();
void let_standard_output_finish();

// The claim on the port that outlives its handle (see platform.h).
enum class ClaimOutcome {
    refused,  // claimed by another run: refusing_claim says which
    taken,    // by this open, or there is no claim to be had
    held,     // claimed before (let go for a reopen)
};

// Claims the port for the run, or finds it claimed by another run.
ClaimOutcome claim_port(const char* device_path);
void release_claim();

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
extern OpenPort open_port;
extern PortFailure port_failure;

// A PortHandle holds the bits of a HANDLE, so the cast gives it back unchanged.
inline HANDLE handle_of(PortHandle port) {
    return reinterpret_cast<HANDLE>(port);  // NOLINT(performance-no-int-to-ptr)
}

// Makes a DCB one that SetCommState takes (win32_port.cpp).
void make_acceptable(HANDLE handle, DCB* state);

// Gives back the system timer's resolution that an open raised.
void lower_timer_resolution();
