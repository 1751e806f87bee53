// What the files of the POSIX layer share: the clock and the waits
// (posix_time.cpp), the noted interrupt and the signals that count as one
// (posix_process.cpp), standard output (posix_output.cpp), the open port
// and what its first open found (posix_port.cpp), the claim on it
// (posix_claim.cpp), its release (posix_release.cpp), the line settings
// (posix_line.cpp) and the calls that are each system's own, whole
// functions in posix_linux.cpp and posix_darwin.cpp, of which the build
// takes one. Nothing outside the layer includes it: the seam is platform.h.
#pragma once

#include <sys/stat.h>
#include <termios.h>

#include <csignal>
#include <cstdint>
#include <ctime>

#include "platform/platform.h"

constexpr std::int64_t microseconds_per_ms = 1000;

// The interrupt signal noted by the handler, 0 while none was.
extern volatile std::sig_atomic_t noted_signal;

// What the first open of a port found, to be given back at its last close.
struct FoundSettings {
    char file[64] = {};
    bool terminal_saved = false;
    termios terminal = {};
    bool serial_saved = false;  // Linux: the driver answers TIOCGSERIAL
    int serial_flags = 0;
    unsigned short closing_wait = 0;
};

// Every signal whose default action ends the process, but for the crash
// signals (SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS), which
// keep theirs: each is noted as an interrupt, so that the port is given
// back. The real-time signals, SIGRTMIN to SIGRTMAX, are noted too; their
// numbers are known only at run time. (SIGIO ends a process on Linux only.)
inline constexpr int interrupt_signals[] = {
    SIGINT,  SIGTERM,   SIGHUP,    SIGQUIT, SIGUSR1, SIGUSR2,
    SIGALRM, SIGVTALRM, SIGPROF,   SIGXCPU, SIGXFSZ,
#if defined(__linux__)
    SIGPWR,  SIGIO,     SIGSTKFLT,
#endif
};

// Calls visit with each interrupt signal.
#if defined(SIGRTMIN)
template <typename Visit>
inline void for_each_interrupt_signal(Visit visit) {
    for (const int signal_number : interrupt_signals) visit(signal_number);
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
        visit(signal_number);
    }
}
#else
template <typename Visit>
inline void for_each_interrupt_signal(Visit visit) {
    for (const int signal_number : interrupt_signals) visit(signal_number);
}
#endif

// The interrupt signals that the run notes: all but those that the parent
// left ignored.
extern sigset_t interrupt_signal_set;

// Standard output (posix_output.cpp). Started as the process is prepared,
// after SIGPIPE is ignored; let finish at exit and before an interrupt's end.
void start_standard_output_writer();
void let_standard_output_finish();

// What the open changed, to be restored at close. One port is open at a time.
struct OpenPort {
    int descriptor = -1;
    FoundSettings found;
    // Bytes written since a write last found the output queue empty: what
    // this run wrote and has not seen leave; when the last write ended.
    int unseen_output = 0;
    std::int64_t last_write_us = 0;
    bool output_refused = false;  // a write that the port did not take whole
};
extern OpenPort open_port;

extern PortFailure port_failure;

// What the first open of a port found, kept by the release before a
// reopen: the reopen of that file would otherwise take the settings that
// this run left behind for found.
extern FoundSettings first_found;

// Forgets the bytes read from the port ahead of the caller (posix_port.cpp).
void forget_input_ahead();

// The clock and the waits (posix_time.cpp).
std::int64_t monotonic_microseconds();

// A point in time on the monotonic clock after which an operation gives up.
struct Deadline {
    std::int64_t at_microseconds;
};
Deadline deadline_in_ms(std::int64_t milliseconds);
std::int64_t microseconds_left(Deadline deadline);
Deadline earlier(Deadline first, Deadline second);
timespec timespec_of(std::int64_t microseconds);

// Waits until the descriptor (if any, else -1) is ready for events or the
// deadline passes. Returns poll's result: above 0 ready (with *revents),
// 0 timed out, below 0 woken by a signal. With interruptible, a noted
// interrupt ends the wait too: the interrupt signals are blocked from the
// check of the noted one until the wait, which unblocks them itself, so
// that one landing in between ends the wait at once instead of being slept
// through.
int wait_for(int descriptor, short events, Deadline deadline, bool interruptible, short* revents);

enum class SleepKind { whole, until_interrupted };

// A signal ends a nanosleep early (EINTR): a whole sleep goes on, the other
// kind ends once an interrupt was noted.
void sleep_until(Deadline deadline, SleepKind kind = SleepKind::whole);

enum class Readiness { ready, timed_out, hung_up };

// Waits until the descriptor is ready for events or the deadline passes.
// hung_up: the device reports a hang-up or an error instead.
Readiness wait_ready(int descriptor, short events, Deadline deadline);

// The claim on the port (posix_claim.cpp).
enum class ClaimOutcome {
    refused,  // claimed by another process: refusing_claim and refusing_holder say which
    taken,    // by this open, or there is no claim to be had
    held,     // claimed before (the port open already, or let go for a reopen)
};

// Claims the device for the run, or finds it claimed by another process.
ClaimOutcome claim_port(const char* file);
void release_claim();

// The driver's own options, set by the configure and given back by the
// release (posix_release.cpp).
void set_driver_options(int descriptor);

// Each system's own (posix_linux.cpp, posix_darwin.cpp).

// Waits until the descriptor (if any, else -1) is ready for events or the
// limit passes, with the signal mask during (if any) for the wait: poll's
// result, with *revents.
int wait_on(int descriptor, short events, const timespec& limit, const sigset_t* during,
            short* revents);

// How a rate goes into a terminal's settings.
enum class RateSetting {
    in_attributes,     // its speed code, set in the termios record
    after_attributes,  // by a call of its own after the record is written
    impossible,
};
RateSetting put_rate(termios* settings, std::uint32_t baud_rate);
bool set_rate_directly(int descriptor, std::uint32_t baud_rate);
std::uint32_t baud_rate_of(speed_t code);

// The rates that termios has speed codes for (posix_line.cpp).
std::uint32_t baud_rate_in_table(speed_t code);
bool speed_code_for(std::uint32_t baud_rate, speed_t* code);

// When a file's data or attributes last changed.
timespec change_time_of(const struct stat& status);

// When a process started, in seconds of the wall clock; false when the
// system does not say (no such process, or not ours to look at).
bool process_start_time(long process_id, std::time_t* started);
// The process that holds an flock on the file, or 0 when none does or the
// system does not say.
long flock_holder(const struct stat& locked);
