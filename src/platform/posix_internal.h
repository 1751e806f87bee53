// What the files of the POSIX layer share: the clock and the waits
// (posix_time.cpp), the noted interrupt and the signals that count as one
// (posix_process.cpp), standard output (posix_output.cpp), the open port
// and what its first open found (posix_port.cpp), the claim on it
// (posix_claim.cpp), the driver's own options and the bounded close
// (posix_driver.cpp) and the calls in which macOS goes its own way
// (posix_macos.cpp). Nothing outside the layer includes it: the seam is
// platform.h.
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
template <typename Visit>
inline void for_each_interrupt_signal(Visit visit) {
    for (const int signal_number : interrupt_signals) visit(signal_number);
#if defined(SIGRTMIN)
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
        visit(signal_number);
    }
#endif
}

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

// The driver's own options and the close that no wait of the kernel's
// release holds (posix_driver.cpp).
void set_driver_options(int descriptor);
enum class DriverGiveBack { all, closing_wait_only };
void give_back_driver_options(int descriptor, const FoundSettings& found, DriverGiveBack what);
// Closes the descriptor; a last release that waits (for output, for the
// chip) is ended after a fraction of a second.
void close_within_bound(int descriptor);

// Where macOS goes its own way (posix_macos.cpp).
// Whether the port was reported gone, by a read or write or by a hang-up
// or an error that is waiting to be seen.
bool port_gone(int descriptor);

// Gives the output that this run wrote at most its write time-out to
// leave, then discards what is left: a terminal's close otherwise waits
// for it, up to 30 s, which a device that stopped reading or a line held
// by flow control never lets happen. An interrupt ends the wait. Returns
// whether the output was stuck: a write that the port did not take whole,
// or output that had not left by then.
bool let_output_drain(int descriptor);

// Whether the device file is a USB device's (a USB serial chip, a USB
// device's own port), whose line settings and modem lines are requests on
// the bus that a device which stopped answering holds for seconds.
bool port_behind_usb(const char* file);
// When a process started, in seconds of the wall clock; false when the
// system does not say (no such process, or not ours to look at).
bool process_start_time(long process_id, std::time_t* started);
// The process that holds an flock on the file, or 0 when none does or the
// system does not say.
long flock_holder(const struct stat& locked);
