// What the files of the Windows layer share: the performance counter
// (win32_time.cpp), the event that a noted interrupt sets
// (win32_process.cpp), standard output (win32_output.cpp) and the claim on
// the port (win32_claim.cpp). Nothing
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
