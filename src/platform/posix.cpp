// The operating-system layer on POSIX systems (Linux, macOS): termios
// serial ports, a monotonic clock and sleeps.
//
// A Windows COM handle carries raw bytes and applies its read and write
// time-outs in the driver. A terminal does neither, so this layer puts the
// port into raw mode and keeps the time-outs itself, with non-blocking I/O
// and poll (select on macOS) against the monotonic clock.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <IOKit/serial/ioss.h>
#endif
#include <sys/select.h>
#if defined(__linux__)
#include <linux/serial.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include "platform/platform.h"

namespace {

constexpr std::int64_t microseconds_per_ms = 1000;

// The interrupt signal noted by the handler, 0 while none was.
volatile std::sig_atomic_t noted_signal = 0;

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
constexpr int interrupt_signals[] = {
    SIGINT,  SIGTERM,   SIGHUP,    SIGQUIT, SIGUSR1, SIGUSR2,
    SIGALRM, SIGVTALRM, SIGPROF,   SIGXCPU, SIGXFSZ,
#if defined(__linux__)
    SIGPWR,  SIGIO,     SIGSTKFLT,
#endif
};

// Calls visit with each interrupt signal.
template <typename Visit>
void for_each_interrupt_signal(Visit visit) {
    for (const int signal_number : interrupt_signals) visit(signal_number);
#if defined(SIGRTMIN)
    for (int signal_number = SIGRTMIN; signal_number <= SIGRTMAX; ++signal_number) {
        visit(signal_number);
    }
#endif
}

// The interrupt signals that the run notes: all but those that the parent
// left ignored.
sigset_t interrupt_signal_set;

// What the open changed, to be restored at close. One port is open at a time.
struct OpenPort {
    int descriptor = -1;
    FoundSettings found;
    termios line_settings = {};  // as last read, for the next write
    // Bytes written since a write last found the output queue empty: what
    // this run wrote and has not seen leave.
    int unseen_output = 0;
};
OpenPort open_port;

// Kept by a close that lets go for a reopen: the reopen of that file
// would otherwise take the settings that this run left behind for found.
FoundSettings found_before_reopen;

PortFailure port_failure = PortFailure::none;

// Bytes read from the port ahead of the caller. One read takes what waits,
// up to this much, and the reply reader's small reads (9 bytes on USB) are
// served from here: a flood of bytes then costs a few system calls a
// burst, not two for every 9 bytes.
struct InputAhead {
    unsigned char bytes[4096];
    int start;
    int end;
};
InputAhead input_ahead = {};

int take_ahead(unsigned char* destination, int count) {
    const int taken = std::min(count, input_ahead.end - input_ahead.start);
    if (taken <= 0) return 0;
    std::memcpy(destination, input_ahead.bytes + input_ahead.start,
                static_cast<std::size_t>(taken));
    input_ahead.start += taken;
    return taken;
}

// A flood in small pieces (a USB device's packets of 64 bytes) would wake
// the run once a piece. A read that brings at least flood_read_bytes (more
// than any answer) makes the next wait for input begin no sooner than
// flood_pace_us after it, so that a flood is read in a few large reads. An
// answer on a quiet line is never held back, one inside a flood by at most
// the pace.
constexpr ssize_t flood_read_bytes = 64;
constexpr std::int64_t flood_pace_us = 2000;
std::int64_t flood_paced_until_us = 0;

std::int64_t monotonic_microseconds();

// One read of what waits in the port, into the emptied store; the read's
// result.
ssize_t read_ahead(int descriptor) {
    input_ahead.start = 0;
    input_ahead.end = 0;
    const ssize_t result = read(descriptor, input_ahead.bytes, sizeof input_ahead.bytes);
    if (result > 0) input_ahead.end = static_cast<int>(result);
    flood_paced_until_us =
        result >= flood_read_bytes ? monotonic_microseconds() + flood_pace_us : 0;
    return result;
}

// The group that may use a device this user may not, or "".
char port_group[64] = "";

std::int64_t monotonic_microseconds() {
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// A point in time on the monotonic clock after which an operation gives up.
struct Deadline {
    std::int64_t at_microseconds;
};

Deadline deadline_in_ms(std::int64_t milliseconds) {
    return {monotonic_microseconds() + milliseconds * microseconds_per_ms};
}

std::int64_t microseconds_left(Deadline deadline) {
    return deadline.at_microseconds - monotonic_microseconds();
}

// The earlier of the two.
Deadline earlier(Deadline first, Deadline second) {
    return first.at_microseconds < second.at_microseconds ? first : second;
}

timespec timespec_of(std::int64_t microseconds) {
    return {static_cast<time_t>(microseconds / 1000000),
            static_cast<long>((microseconds % 1000000) * 1000)};
}

// Waits until the descriptor (if any, else -1) is ready for events or the
// deadline passes. Returns poll's result: above 0 ready (with *revents),
// 0 timed out, below 0 woken by a signal. With interruptible, a noted
// interrupt ends the wait too: the interrupt signals are blocked from the
// check of the noted one until the wait, which unblocks them itself, so
// that one landing in between ends the wait at once instead of being slept
// through.
int wait_for(int descriptor, short events, Deadline deadline, bool interruptible, short* revents) {
    *revents = 0;
    sigset_t before;
    if (interruptible) sigprocmask(SIG_BLOCK, &interrupt_signal_set, &before);
    const std::int64_t remaining = microseconds_left(deadline);
    int result = 0;
    if (interruptible && noted_signal != 0) {
        result = -1;
    } else if (remaining > 0) {
        sigset_t during = before;
        if (interruptible) {
            for_each_interrupt_signal([&during](int signal_number) {
                if (sigismember(&interrupt_signal_set, signal_number) == 1) {
                    sigdelset(&during, signal_number);
                }
            });
        }
        const timespec limit = timespec_of(remaining);
#if defined(__linux__)
        pollfd watched = {descriptor, events, 0};
        result = ppoll(&watched, descriptor < 0 ? 0 : 1, &limit, interruptible ? &during : nullptr);
        *revents = watched.revents;
#else
        // Darwin's poll() does not support terminal devices; select() does. A
        // hang-up shows as readable, and the read that follows reports it.
        fd_set readable;
        fd_set writable;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        if (descriptor >= 0) FD_SET(descriptor, (events & POLLIN) != 0 ? &readable : &writable);
        result = pselect(descriptor + 1, &readable, &writable, nullptr, &limit,
                         interruptible ? &during : nullptr);
        if (result > 0) *revents = events;
#endif
    }
    if (interruptible) sigprocmask(SIG_SETMASK, &before, nullptr);
    return result;
}

enum class SleepKind { whole, until_interrupted };

// A signal ends a nanosleep early (EINTR): a whole sleep goes on, the other
// kind ends once an interrupt was noted.
void sleep_until(Deadline deadline, SleepKind kind = SleepKind::whole) {
    for (;;) {
        const std::int64_t remaining = microseconds_left(deadline);
        if (remaining <= 0) return;
        if (kind == SleepKind::until_interrupted) {
            if (noted_signal != 0) return;
            short revents = 0;
            wait_for(-1, 0, deadline, true, &revents);
        } else {
            const timespec pause = timespec_of(remaining);
            nanosleep(&pause, nullptr);
        }
    }
}

enum class Readiness { ready, timed_out, hung_up };

// A wait no longer than this ends soon enough after an interrupt anyway.
constexpr std::int64_t short_wait_ms = 50;

// Waits until the descriptor is ready for events or the deadline passes.
// hung_up: the device reports a hang-up or an error instead.
Readiness wait_ready(int descriptor, short events, Deadline deadline) {
    const std::int64_t remaining = microseconds_left(deadline);
    if (remaining <= 0) return Readiness::timed_out;
    // A read's wait ends on an interrupt; a write's runs on, since the
    // command in progress goes out whole. A short wait (a USB reply's)
    // costs a signal landing just before it no more than its own length,
    // so it is spared the two calls that block and unblock the signals.
    const bool interruptible =
        (events & POLLIN) != 0 && remaining > short_wait_ms * microseconds_per_ms;
    short revents = 0;
    const int result = wait_for(descriptor, events, deadline, interruptible, &revents);
    if (result == 0) return Readiness::timed_out;
    // An interrupted wait counts as ready: the read or write that follows
    // finds out.
    if (result > 0 && (revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
        return Readiness::hung_up;
    }
    return Readiness::ready;
}

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// A read or write of the open port failed with error (0: a read found the
// line hung up). A device that went away stays reported as such.
void note_failed_transfer(int error) {
    if (error == 0 || error == EIO || error == ENXIO || error == ENODEV || error == EPIPE) {
        port_failure = PortFailure::stopped_working;
    } else if (port_failure != PortFailure::stopped_working) {
        port_failure = PortFailure::other;
    }
}

PortFailure failure_of_open(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
        case ENODEV:
        case ENXIO: return PortFailure::does_not_exist;
        case EACCES:
        case EPERM: return PortFailure::permission_denied;
        case EBUSY: return PortFailure::in_use;  // another holds it with TIOCEXCL
        default: return PortFailure::other;
    }
}

// The device behind a port name: a name with a "/" is a path as it
// stands, a bare name lives under /dev.
bool device_file_for(const char* name, char* file, std::size_t size) {
    const int length = std::strchr(name, '/') != nullptr
                           ? std::snprintf(file, size, "%s", name)
                           : std::snprintf(file, size, "/dev/%s", name);
    return length > 0 && static_cast<std::size_t>(length) < size;
}

struct SpeedCode {
    std::uint32_t baud_rate;
    speed_t code;
};

constexpr SpeedCode speed_codes[] = {
    {9600, B9600},     {19200, B19200},   {38400, B38400},     {57600, B57600},
    {115200, B115200}, {230400, B230400},
#if defined(B2000000)
    {460800, B460800}, {921600, B921600}, {1000000, B1000000}, {2000000, B2000000},
#endif
};

std::uint32_t baud_rate_of(speed_t code) {
#if defined(__APPLE__)
    // Darwin's speed codes are the rates themselves, and a rate set with
    // IOSSIOSPEED reads back as it is.
    return static_cast<std::uint32_t>(code);
#else
    const SpeedCode* found =
        std::find_if(std::begin(speed_codes), std::end(speed_codes),
                     [code](const SpeedCode& entry) { return entry.code == code; });
    return found == std::end(speed_codes) ? 0 : found->baud_rate;
#endif
}

bool speed_code_for(std::uint32_t baud_rate, speed_t* code) {
    const SpeedCode* found =
        std::find_if(std::begin(speed_codes), std::end(speed_codes),
                     [baud_rate](const SpeedCode& entry) { return entry.baud_rate == baud_rate; });
    if (found == std::end(speed_codes)) return false;
    *code = found->code;
    return true;
}

LineSettings line_settings_of(const termios& settings) {
    LineSettings line = {};
    line.baud_rate = baud_rate_of(cfgetospeed(&settings));
    switch (settings.c_cflag & CSIZE) {
        case CS5: line.byte_size = 5; break;
        case CS6: line.byte_size = 6; break;
        case CS7: line.byte_size = 7; break;
        default: line.byte_size = 8; break;
    }
    line.parity = parity_none;
    if ((settings.c_cflag & PARENB) != 0) {
        line.parity = (settings.c_cflag & PARODD) != 0 ? parity_odd : parity_even;
    }
    line.stop_bits = (settings.c_cflag & CSTOPB) != 0 ? stop_bits_two : stop_bits_one;
    return line;
}

// Whether the driver says that no output waits. Its count (TIOCOUTQ) is
// no count of bytes on every driver: cdc_acm counts whole write buffers,
// 10240 for one short command on a high-speed device.
bool output_queue_empty(int descriptor) {
    int queued = 0;
    return ioctl(descriptor, TIOCOUTQ, &queued) == 0 && queued == 0;
}

// Gives written output at most the write time-out to reach the line, then
// discards what is left. A terminal's close otherwise waits for its output
// to drain, up to 30 s, which a device that stopped reading or a line held
// by flow control never lets happen. The time-out is that of what this run
// wrote and has not seen leave, never more, whatever the driver counts;
// an interrupt ends the wait. Returns whether output still waits after
// the discard (a driver that cannot cancel a write in progress).
bool let_output_drain(int descriptor) {
    int queued = 0;
    if (ioctl(descriptor, TIOCOUTQ, &queued) != 0) {
        // Nothing tells how much waits: give it the write time-out's constant.
        sleep_until(deadline_in_ms(write_total_constant_ms));
        tcflush(descriptor, TCOFLUSH);
        return false;
    }
    const int unseen = std::min(queued, open_port.unseen_output);
    const Deadline deadline =
        deadline_in_ms(write_total_constant_ms + std::int64_t{write_total_multiplier_ms} * unseen);
    while (queued > 0 && microseconds_left(deadline) > 0 && noted_signal == 0) {
        sleep_until(deadline_in_ms(1));
        if (ioctl(descriptor, TIOCOUTQ, &queued) != 0) break;
    }
    if (queued <= 0) return false;
    tcflush(descriptor, TCOFLUSH);
    return !output_queue_empty(descriptor);
}

#if defined(__linux__)
// The close of a port whose output cannot leave. The kernel's last release
// waits for it up to the port's closing wait (30 s unless set otherwise),
// which only the superuser may turn off, and which the last close gives
// back as found. That wait ends on a signal: a timer of this process's own
// raises one after close_output_wait_ms, caught for the time of the close
// by a handler that only ends the wait, so that it neither ends the run
// nor reaches any other process. The disposition found is given back after
// the close, and an instance of that signal from another sender during the
// close is passed on to it.
constexpr int close_output_wait_ms = 100;

struct CloseTimer {
    int signal_number = 0;
    struct sigaction found = {};
    volatile std::sig_atomic_t passed_on = 0;  // another sender's, for a default disposition
};
CloseTimer close_timer;

extern "C" void end_close_wait(int signal_number, siginfo_t* info, void* context) {
    if (info != nullptr && info->si_code == SI_TIMER && info->si_value.sival_ptr == &close_timer) {
        return;  // ours: its arrival has ended the wait
    }
    const struct sigaction& found = close_timer.found;
    if ((found.sa_flags & SA_SIGINFO) != 0) {
        found.sa_sigaction(signal_number, info, context);
    } else if (found.sa_handler == SIG_DFL) {
        close_timer.passed_on = 1;
    } else if (found.sa_handler != SIG_IGN) {
        found.sa_handler(signal_number);
    }
}

void close_within_bound(int descriptor) {
    close_timer.signal_number = SIGRTMIN;
    close_timer.passed_on = 0;
    struct sigaction action = {};
    action.sa_sigaction = end_close_wait;
    action.sa_flags = SA_SIGINFO;  // no SA_RESTART: the wait is ended
    sigemptyset(&action.sa_mask);
    if (sigaction(close_timer.signal_number, &action, &close_timer.found) != 0) {
        close(descriptor);
        return;
    }
    sigset_t timer_signal;
    sigemptyset(&timer_signal);
    sigaddset(&timer_signal, close_timer.signal_number);
    sigset_t before;
    sigprocmask(SIG_UNBLOCK, &timer_signal, &before);
    sigevent event = {};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = close_timer.signal_number;
    event.sigev_value.sival_ptr = &close_timer;
    timer_t timer = {};
    const bool armed = timer_create(CLOCK_MONOTONIC, &event, &timer) == 0;
    if (armed) {
        itimerspec when = {};
        when.it_value = timespec_of(close_output_wait_ms * microseconds_per_ms);
        timer_settime(timer, 0, &when, nullptr);
    }
    close(descriptor);
    // A signal of the timer's that is raised before this is delivered at
    // once, to the handler above: none is left pending.
    if (armed) timer_delete(timer);
    sigprocmask(SIG_SETMASK, &before, nullptr);
    sigaction(close_timer.signal_number, &close_timer.found, nullptr);
    if (close_timer.passed_on != 0) raise(close_timer.signal_number);
}
#else
void close_within_bound(int descriptor) {
    close(descriptor);
}
#endif

// The driver's own settings (Linux, TIOCSSERIAL), where it offers them:
//
// Low latency. Common USB serial chips hold received bytes up to their
// latency timer (16 ms by default) before the host sees them; with
// ASYNC_LOW_LATENCY a driver that offers it (ftdi_sio: a 1 ms timer) hands
// them on at once.
//
// No wait for output at close (closing_wait). The kernel's last release
// otherwise waits for the output to drain, and a USB serial driver asks
// the chip whether its transmitter is empty, a request that a device just
// going away never answers: the release then waits out the driver's
// time-out of some seconds. Output is let drain within a bound before the
// close anyway. Only the superuser may change it; an ordinary user's port
// keeps it.
//
// A driver without TIOCGSERIAL (a pseudo-terminal) or that refuses a change
// is left as it is.
#if defined(__linux__)
constexpr int low_latency_flag = static_cast<int>(ASYNC_LOW_LATENCY);
constexpr unsigned short no_closing_wait = ASYNC_CLOSING_WAIT_NONE;

// Each change goes in a call of its own, so that a refused one (the
// closing wait, for want of privilege) takes nothing else with it.
void change_serial(int descriptor, serial_struct* serial, int flags, unsigned short closing_wait) {
    if (serial->flags != flags) {
        serial_struct wanted = *serial;
        wanted.flags = flags;
        if (ioctl(descriptor, TIOCSSERIAL, &wanted) == 0) *serial = wanted;
    }
    if (serial->closing_wait != closing_wait) {
        serial_struct wanted = *serial;
        wanted.closing_wait = closing_wait;
        if (ioctl(descriptor, TIOCSSERIAL, &wanted) == 0) *serial = wanted;
    }
}
#endif

void set_driver_options(int descriptor) {
#if defined(__linux__)
    serial_struct serial = {};
    if (ioctl(descriptor, TIOCGSERIAL, &serial) != 0) return;
    if (!open_port.found.serial_saved) {
        open_port.found.serial_flags = serial.flags;
        open_port.found.closing_wait = serial.closing_wait;
        open_port.found.serial_saved = true;
    }
    change_serial(descriptor, &serial, serial.flags | low_latency_flag, no_closing_wait);
#else
    static_cast<void>(descriptor);
#endif
}

void give_back_driver_options(int descriptor, const FoundSettings& found) {
#if defined(__linux__)
    serial_struct serial = {};
    if (!found.serial_saved || ioctl(descriptor, TIOCGSERIAL, &serial) != 0) return;
    const int flags = (serial.flags & ~low_latency_flag) | (found.serial_flags & low_latency_flag);
    change_serial(descriptor, &serial, flags, found.closing_wait);
#else
    static_cast<void>(descriptor);
    static_cast<void>(found);
#endif
}

// The group that may use the device: the owning group, when that group
// may read and write it and is not root's.
void note_port_group(const char* file) {
    port_group[0] = '\0';
    struct stat status = {};
    if (stat(file, &status) != 0 || status.st_gid == 0) return;
    if ((status.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP)) return;
    const group* owner = getgrgid(status.st_gid);
    if (owner != nullptr) {
        std::snprintf(port_group, sizeof port_group, "%s", owner->gr_name);
    } else {
        std::snprintf(port_group, sizeof port_group, "%u", static_cast<unsigned>(status.st_gid));
    }
}

// Whether the port was reported gone, by a read or write or by a hang-up
// or an error that is waiting to be seen.
bool port_gone(int descriptor) {
    if (port_failure == PortFailure::stopped_working) return true;
#if defined(__APPLE__)
    static_cast<void>(descriptor);  // Darwin's poll() does not support terminal devices
    return false;
#else
    pollfd watched = {descriptor, POLLOUT, 0};
    return poll(&watched, 1, 0) > 0 && (watched.revents & (POLLHUP | POLLERR)) != 0;
#endif
}

// The claim on the port that outlives its descriptor, so that nobody takes
// the port while the run has let go of it for a reopen: a lock file as the
// UUCP convention has it, which other serial programs honour too. It is
// named LCK.. and the device's last name (a link's target's: every name of
// one device shares the lock) and holds the owner's process id in ten ASCII
// characters and a line feed. Taken before the first open, kept through
// the let-go, removed by the last close and at every exit. Where no lock
// directory is writable there is no claim, and the port is the run's only
// while it is open.
constexpr const char* lock_directories[] = {"/run/lock", "/var/lock"};
constexpr std::size_t lock_file_size = 128;

struct PortClaim {
    char named_file[64] = {};         // as named; "" while none is claimed
    char device_file[PATH_MAX] = {};  // as resolved then
    char lock_file[lock_file_size] = {};
};
PortClaim port_claim;

// The lock file that refused the last open, and the process it names (0:
// it names none that can be read).
char refusing_claim[lock_file_size] = "";
long refusing_holder = 0;

// The device behind a path, links followed; the path itself when it
// cannot be resolved (a device that is missing for the moment).
void resolve_device_file(const char* file, char* resolved) {
    if (realpath(file, resolved) == nullptr) std::snprintf(resolved, PATH_MAX, "%s", file);
}

// The lock file for a device, in the first writable lock directory.
bool lock_file_for(const char* device_file, char* lock_file) {
    const char* slash = std::strrchr(device_file, '/');
    const char* last_name = slash != nullptr ? slash + 1 : device_file;
    for (const char* directory : lock_directories) {
        if (access(directory, W_OK | X_OK) != 0) continue;
        const int length =
            std::snprintf(lock_file, lock_file_size, "%s/LCK..%s", directory, last_name);
        return length > 0 && static_cast<std::size_t>(length) < lock_file_size;
    }
    return false;
}

enum class LockHolder { none, alive, dead, unknown };

// Who holds a lock file: nobody (it is gone), a live process, a process
// that has ended (a stale lock, left by a run that was killed), or a
// holder that the file does not name (being written, or not in the
// convention), which counts as alive.
LockHolder lock_holder(const char* lock_file, long* process_id) {
    *process_id = 0;
    const int descriptor = open(lock_file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) return errno == ENOENT ? LockHolder::none : LockHolder::unknown;
    char text[16] = {};
    const ssize_t length = read(descriptor, text, sizeof text - 1);
    close(descriptor);
    if (length <= 0) return LockHolder::unknown;
    char* end = nullptr;
    const long holder = std::strtol(text, &end, 10);
    if (end == text || holder <= 0) return LockHolder::unknown;
    *process_id = holder;
    if (holder == static_cast<long>(getpid())) return LockHolder::dead;  // an earlier boot's
    return kill(static_cast<pid_t>(holder), 0) == 0 || errno != ESRCH ? LockHolder::alive
                                                                      : LockHolder::dead;
}

// Writes a new lock file, only where none is. False when one is there.
bool create_lock_file(const char* lock_file) {
    const int descriptor = open(lock_file, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (descriptor < 0) return false;
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(getpid()));
    const bool written = write(descriptor, text, static_cast<std::size_t>(length)) == length;
    close(descriptor);
    if (!written) unlink(lock_file);
    return written;
}

void release_claim() {
    if (port_claim.lock_file[0] != '\0') {
        // Only a lock that is still this run's own is removed.
        long holder = 0;
        if (lock_holder(port_claim.lock_file, &holder) != LockHolder::none &&
            holder == static_cast<long>(getpid())) {
            unlink(port_claim.lock_file);
        }
    }
    port_claim = PortClaim{};
}

enum class ClaimOutcome {
    refused,  // claimed by another process: refusing_claim and refusing_holder say which
    taken,    // by this open, or there is no claim to be had
    held,     // claimed before (the port open already, or let go for a reopen)
};

// Claims the device for the run, or finds it claimed by another process.
ClaimOutcome claim_port(const char* file) {
    char resolved[PATH_MAX];
    resolve_device_file(file, resolved);
    refusing_claim[0] = '\0';
    refusing_holder = 0;
    // While the device restarts, a link to it may lead nowhere.
    if (port_claim.named_file[0] != '\0' && (std::strcmp(port_claim.named_file, file) == 0 ||
                                             std::strcmp(port_claim.device_file, resolved) == 0)) {
        return ClaimOutcome::held;
    }
    release_claim();
    char lock_file[lock_file_size];
    if (!lock_file_for(resolved, lock_file)) return ClaimOutcome::taken;
    // A stale lock is removed and the lock tried again; a few tries, in
    // case another program takes it over at the same time.
    constexpr int lock_tries = 3;
    for (int attempt = 0; attempt < lock_tries; ++attempt) {
        if (create_lock_file(lock_file)) {
            std::snprintf(port_claim.named_file, sizeof port_claim.named_file, "%s", file);
            std::snprintf(port_claim.device_file, sizeof port_claim.device_file, "%s", resolved);
            std::snprintf(port_claim.lock_file, sizeof port_claim.lock_file, "%s", lock_file);
            return ClaimOutcome::taken;
        }
        if (errno != EEXIST)
            return ClaimOutcome::taken;  // a directory that takes no lock: no claim
        long holder = 0;
        switch (lock_holder(lock_file, &holder)) {
            case LockHolder::none: continue;
            case LockHolder::dead: unlink(lock_file); continue;
            case LockHolder::alive:
            case LockHolder::unknown:
                std::snprintf(refusing_claim, sizeof refusing_claim, "%s", lock_file);
                refusing_holder = holder;
                return ClaimOutcome::refused;
        }
    }
    return ClaimOutcome::taken;
}

// An open that fails gives up a claim that it took itself, never one held
// from before.
PortHandle failed_open(ClaimOutcome claim) {
    if (claim == ClaimOutcome::taken) release_claim();
    return no_port;
}

}  // namespace

PortHandle platform_open_port(const char* device_path) {
    char file[64];
    if (!device_file_for(device_path, file, sizeof file)) {
        port_failure = PortFailure::does_not_exist;  // no device has so long a name here
        return no_port;
    }
    // The claim comes before the open, so that a port claimed by another
    // program is left as that program set it.
    const ClaimOutcome claim = claim_port(file);
    if (claim == ClaimOutcome::refused) {
        port_failure = PortFailure::in_use;
        return no_port;
    }
    // Non-blocking, so that neither the open nor any read or write waits
    // on modem lines; the time-outs are kept here instead.
    const int descriptor = open(file, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        port_failure = failure_of_open(errno);
        if (port_failure == PortFailure::permission_denied) note_port_group(file);
        return failed_open(claim);
    }
    // Nobody else may use the port while it is ours. The lock comes first,
    // so that a port held by another program is left as that program set it.
    if (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        port_failure = would_block(errno) ? PortFailure::in_use : PortFailure::other;
        close(descriptor);
        return failed_open(claim);
    }
#if defined(TIOCGEXCL)
    // Another program's TIOCEXCL refuses every later open but the
    // superuser's; the superuser is refused here all the same.
    int exclusive = 0;
    if (ioctl(descriptor, TIOCGEXCL, &exclusive) == 0 && exclusive != 0) {
        port_failure = PortFailure::in_use;
        flock(descriptor, LOCK_UN);
        close(descriptor);
        return failed_open(claim);
    }
#endif
    ioctl(descriptor, TIOCEXCL);  // fails harmlessly on a device that is no terminal
    open_port = OpenPort{};
    open_port.descriptor = descriptor;
    input_ahead = InputAhead{};
    if (std::strcmp(found_before_reopen.file, file) == 0) open_port.found = found_before_reopen;
    found_before_reopen = FoundSettings{};
    std::snprintf(open_port.found.file, sizeof open_port.found.file, "%s", file);
    port_failure = PortFailure::none;
    return descriptor;
}

bool platform_configure_port(PortHandle port) {
    const int descriptor = static_cast<int>(port);
    termios settings = {};
    if (tcgetattr(descriptor, &settings) != 0) return false;
    if (!open_port.found.terminal_saved) {
        open_port.found.terminal = settings;
        open_port.found.terminal_saved = true;
    }

    // Raw bytes both ways and no flow control, whatever the previous
    // program left; baud rate, data bits, parity and stop bits stay.
    settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                               ICRNL | IXON | IXOFF | IXANY);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // No hang-up on close (HUPCL) either: the close before the reopen after a
    // factory restore gives nothing back, and its release would otherwise
    // drop DTR with a request to a USB device that is just going away, which
    // waits out the driver's time-out. The last close gives back the found
    // setting, and drops DTR as the port's own settings say.
    settings.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | HUPCL);
    settings.c_cflag |= CREAD | CLOCAL;
    // With VMIN 1 an empty non-blocking read reports EAGAIN, and a read of
    // zero bytes can only mean that the line hung up.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    if (tcsetattr(descriptor, TCSANOW, &settings) != 0) return false;

    // tcsetattr succeeds when any of the changes took: a port that keeps
    // flow control on could hold back every command, so it is refused.
    termios applied = {};
    if (tcgetattr(descriptor, &applied) != 0) return false;
    if ((applied.c_cflag & CRTSCTS) != 0 || (applied.c_iflag & (IXON | IXOFF)) != 0) return false;

    // Some USB devices send nothing until DTR is set. A pseudo-terminal has
    // no modem lines and refuses the call, harmlessly.
    const int modem_lines = TIOCM_DTR | TIOCM_RTS;
    ioctl(descriptor, TIOCMBIS, &modem_lines);
    set_driver_options(descriptor);
    return true;
}

bool platform_read_line_settings(PortHandle port, LineSettings* settings) {
    open_port.line_settings = termios{};
    if (tcgetattr(static_cast<int>(port), &open_port.line_settings) != 0) {
        open_port.line_settings = termios{};
        *settings = LineSettings{};
        return false;
    }
    *settings = line_settings_of(open_port.line_settings);
    return true;
}

bool platform_write_line_settings(PortHandle port, const LineSettings* settings) {
    termios wanted = open_port.line_settings;
    speed_t speed = 0;
    const bool termios_has_rate = speed_code_for(settings->baud_rate, &speed);
#if defined(__APPLE__)
    // A rate that Darwin's termios lacks is set below, through IOSSIOSPEED.
    if (termios_has_rate) {
        cfsetispeed(&wanted, speed);
        cfsetospeed(&wanted, speed);
    }
#else
    if (!termios_has_rate) return false;
    cfsetispeed(&wanted, speed);
    cfsetospeed(&wanted, speed);
#endif
    wanted.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
    switch (settings->byte_size) {
        case 5: wanted.c_cflag |= CS5; break;
        case 6: wanted.c_cflag |= CS6; break;
        case 7: wanted.c_cflag |= CS7; break;
        default: wanted.c_cflag |= CS8; break;
    }
    if (settings->parity != parity_none) {
        wanted.c_cflag |= PARENB | (settings->parity == parity_odd ? PARODD : 0);
    }
    // A terminal knows one or two stop bits; one and a half becomes two.
    if (settings->stop_bits != stop_bits_one) wanted.c_cflag |= CSTOPB;
    const int descriptor = static_cast<int>(port);
    if (tcsetattr(descriptor, TCSANOW, &wanted) != 0) return false;
#if defined(__APPLE__)
    // Darwin's termios stops at B230400; the serial driver takes any rate
    // through IOSSIOSPEED, after tcsetattr, which would set the old one again.
    if (!termios_has_rate) {
        speed_t rate = settings->baud_rate;
        if (ioctl(descriptor, IOSSIOSPEED, &rate) != 0) return false;
    }
#endif

    // A driver may accept the call and quietly keep another rate: read back.
    termios applied = {};
    if (tcgetattr(descriptor, &applied) != 0) return false;
    return same_line_settings(line_settings_of(applied), *settings);
}

bool platform_write_port(PortHandle port, const unsigned char* bytes, int count, int* written) {
    const int descriptor = static_cast<int>(port);
    *written = 0;
    if (count <= 0) return write(descriptor, bytes, 0) >= 0;
    const Deadline deadline =
        deadline_in_ms(write_total_constant_ms + write_total_multiplier_ms * count);
    if (output_queue_empty(descriptor)) open_port.unseen_output = 0;
    bool hung_up = false;
    for (;;) {
        const ssize_t result =
            write(descriptor, bytes + *written, static_cast<std::size_t>(count - *written));
        if (result > 0) {
            *written += static_cast<int>(result);
            open_port.unseen_output += static_cast<int>(result);
            if (*written == count) return true;
            continue;
        }
        if (result < 0 && !would_block(errno)) {
            note_failed_transfer(errno);
            return false;
        }
        if (hung_up) {
            note_failed_transfer(0);
            return false;
        }
        // Time-out: the call succeeds with what went out, as a COM port's does.
        const Readiness readiness = wait_ready(descriptor, POLLOUT, deadline);
        if (readiness == Readiness::timed_out) return true;
        hung_up = readiness == Readiness::hung_up;
    }
}

int platform_read_port(PortHandle port, unsigned char* destination, int count) {
    if (count <= 0) return 0;
    // Bytes read ahead count as just arrived.
    int received = take_ahead(destination, count);
    if (received == count) return received;
    const int descriptor = static_cast<int>(port);
    const Deadline total_deadline = deadline_in_ms(read_total_timeout_ms(count));
    Deadline deadline = received > 0
                            ? earlier(deadline_in_ms(read_interval_timeout_ms), total_deadline)
                            : total_deadline;
    for (;;) {
        // Waiting comes first: a read of a port with nothing in it would
        // only say so, one system call per reply read for nothing.
        if (flood_paced_until_us != 0) sleep_until(earlier({flood_paced_until_us}, deadline));
        const Readiness readiness = wait_ready(descriptor, POLLIN, deadline);
        // An interrupt wakes the wait (EINTR): the read ends with what it has.
        if (readiness == Readiness::timed_out || noted_signal != 0) return received;
        const ssize_t result = read_ahead(descriptor);
        if (result > 0) {
            received += take_ahead(destination + received, count - received);
            if (received == count) return received;
            deadline = earlier(deadline_in_ms(read_interval_timeout_ms), total_deadline);
        } else if (result == 0 || !would_block(errno) || readiness == Readiness::hung_up) {
            // The device failed or went away (what arrived before is kept).
            // Waiting out the time-out keeps a caller that polls from
            // spinning on it.
            note_failed_transfer(result < 0 && !would_block(errno) ? errno : 0);
            sleep_until(total_deadline);
            return received;
        }
    }
}

void platform_discard_input(PortHandle port) {
    input_ahead = InputAhead{};
    tcflush(static_cast<int>(port), TCIFLUSH);
}

int platform_read_waiting(PortHandle port, unsigned char* destination, int count) {
    if (count <= 0) return 0;
    int taken = take_ahead(destination, count);
    if (taken == count) return taken;
    const ssize_t result = read_ahead(static_cast<int>(port));
    if (result > 0) return taken + take_ahead(destination + taken, count - taken);
    if (result == 0 || !would_block(errno)) note_failed_transfer(result == 0 ? 0 : errno);
    return taken;
}

PortFailure platform_port_failure() {
    return port_failure;
}

const char* platform_port_group() {
    return port_group;
}

const char* platform_port_claim() {
    return refusing_claim;
}

long platform_port_claim_holder() {
    return refusing_holder;
}

namespace {

enum class PortRelease { last, before_reopen, after_restart_request };

// Whether the port is a USB device's own (CDC ACM: Linux names it ttyACM,
// macOS usbmodem), whose modem lines are set with requests to the device
// itself rather than to a chip in front of it.
bool usb_devices_own_port(const char* file) {
    char resolved[PATH_MAX];
    const char* name = realpath(file, resolved) != nullptr ? resolved : file;
    const char* last_slash = std::strrchr(name, '/');
    if (last_slash != nullptr) name = last_slash + 1;
    return std::strncmp(name, "ttyACM", 6) == 0 || std::strstr(name, "usbmodem") != nullptr;
}

void release_port(int descriptor, PortRelease release) {
    if (descriptor < 0) return;
    const bool ours = open_port.descriptor == descriptor;
    bool output_stuck = false;
    // A device that went away answers nothing more: a settings change sent
    // to it waits for the driver's time-out, seconds on a USB device, and
    // what waits to go out never drains.
    if (ours && !port_gone(descriptor)) {
        if (open_port.found.terminal_saved) output_stuck = let_output_drain(descriptor);
        if (release != PortRelease::before_reopen) {
            if (open_port.found.terminal_saved) {
                termios found = open_port.found.terminal;
                // A device that is restarting may leave the request that
                // drops DTR at the release unanswered for the driver's
                // time-out (5 s): its own USB port keeps no hang-up.
                if (release == PortRelease::after_restart_request &&
                    usb_devices_own_port(open_port.found.file)) {
                    found.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
                }
                tcsetattr(descriptor, TCSANOW, &found);
            }
            give_back_driver_options(descriptor, open_port.found);
        }
    }
    if (ours && release == PortRelease::before_reopen) found_before_reopen = open_port.found;
    ioctl(descriptor, TIOCNXCL);
    flock(descriptor, LOCK_UN);
    if (output_stuck) {
        close_within_bound(descriptor);
    } else {
        close(descriptor);
    }
    open_port = OpenPort{};
    input_ahead = InputAhead{};
    if (release != PortRelease::before_reopen) release_claim();
}

}  // namespace

void platform_close_port(PortHandle port) {
    release_port(static_cast<int>(port), PortRelease::last);
}

void platform_close_restarting_port(PortHandle port) {
    release_port(static_cast<int>(port), PortRelease::after_restart_request);
}

void platform_let_go_for_reopen(PortHandle port) {
    release_port(static_cast<int>(port), PortRelease::before_reopen);
}

bool platform_file_change_time(int descriptor, std::int64_t* change_time) {
    *change_time = 0;
    struct stat status = {};
    if (fstat(descriptor, &status) != 0) return false;
#if defined(__APPLE__)
    const timespec changed = status.st_ctimespec;
#else
    const timespec changed = status.st_ctim;
#endif
    *change_time = static_cast<std::int64_t>(changed.tv_sec) * 1000000000 + changed.tv_nsec;
    return true;
}

void platform_sleep_ms(int milliseconds) {
    sleep_until(deadline_in_ms(milliseconds));
}

std::int64_t platform_clock_ms() {
    return monotonic_microseconds() / microseconds_per_ms;
}

void platform_exit_process(int status) {
    std::fflush(stdout);
    release_claim();  // also after an open that failed, which holds no port
    std::exit(status);
}

// Standard output. A pipe, a socket or a terminal is written by a thread
// of its own, one message at a time, with writes that wait: its flags
// belong to the open file, which every other process that writes to it
// shares, so they stay as they were. The run waits for the thread in a
// wait that an interrupt ends (a pipe or a socket at most
// standard_output_wait_ms a message, a terminal as long as it takes), and
// while the thread is still held by a message, the next ones are dropped
// whole. A file or another device is written as it comes.
namespace {

struct StandardOutput {
    bool threaded = false;           // written by the writer thread
    bool bounded = false;            // a pipe or a socket: a message waits at most the bound
    bool dropping = false;           // the last message was dropped: the next does not wait
    int wake[2] = {-1, -1};          // a byte for each message handed to the thread
    int finished[2] = {-1, -1};      // a byte for each message that the thread is done with
    std::atomic<bool> busy = false;  // the thread holds a message
    char text[standard_output_message_limit] = {};
    std::size_t text_length = 0;
};
StandardOutput standard_output;

// How long a terminal may hold a message: as long as it takes.
constexpr std::int64_t terminal_wait_ms = std::int64_t{1} << 40;

// One byte into a pipe of the run's own. One message at most is on its way;
// a full pipe (bytes that nobody waited for) tells as much already.
void tell(int descriptor) {
    const char told = 0;
    while (write(descriptor, &told, 1) < 0 && errno == EINTR) {
    }
}

void* write_messages(void* /*unused*/) {
    for (;;) {
        char told = 0;
        const ssize_t woken = read(standard_output.wake[0], &told, 1);
        if (woken < 0 && errno == EINTR) continue;
        if (woken <= 0) return nullptr;
        if (!standard_output.busy.load(std::memory_order_acquire)) continue;
        const char* bytes = standard_output.text;
        std::size_t length = standard_output.text_length;
        while (length > 0) {
            const ssize_t result = write(STDOUT_FILENO, bytes, length);
            if (result > 0) {
                bytes += result;
                length -= static_cast<std::size_t>(result);
            } else if (result >= 0 || errno != EINTR) {
                break;  // nobody reads it any more (EPIPE), or it failed
            }
        }
        standard_output.busy.store(false, std::memory_order_release);
        tell(standard_output.finished[1]);
    }
}

bool writer_idle() {
    return !standard_output.busy.load(std::memory_order_acquire);
}

// Whether standard output takes a message at once (within a millisecond:
// wait_for, since Darwin's poll() does not support terminal devices).
bool output_has_room() {
    short revents = 0;
    return wait_for(STDOUT_FILENO, POLLOUT, deadline_in_ms(1), false, &revents) > 0 &&
           (revents & POLLOUT) != 0;
}

// Waits until the thread is done with its message. A patient wait lasts at
// most wait_ms and ends on an interrupt; another waits only when the output
// has room, which takes the message at once, and then no longer than a
// pipe's bound. Returns whether the thread is done.
bool await_writer(bool patient, std::int64_t wait_ms) {
    if (writer_idle()) return true;
    if (!patient && !output_has_room()) return false;
    const Deadline deadline = deadline_in_ms(patient ? wait_ms : standard_output_wait_ms);
    while (!writer_idle()) {
        short revents = 0;
        if (wait_for(standard_output.finished[0], POLLIN, deadline, patient, &revents) <= 0) {
            return writer_idle();
        }
        char told[16];
        while (read(standard_output.finished[0], told, sizeof told) > 0) {
        }
    }
    return true;
}

// The last message goes out before the process ends, unless the output
// keeps it waiting past a pipe's bound; after an interrupt, only when the
// output has room for it.
void let_standard_output_finish() {
    if (standard_output.threaded) await_writer(noted_signal == 0, standard_output_wait_ms);
}

bool open_private_pipe(int* ends) {
    if (pipe(ends) != 0) return false;
    fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    fcntl(ends[1], F_SETFD, FD_CLOEXEC);
    return true;
}

void start_standard_output_writer() {
    struct stat status = {};
    if (fstat(STDOUT_FILENO, &status) != 0) return;
    const bool pipe_or_socket = S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode);
    if (!pipe_or_socket && isatty(STDOUT_FILENO) == 0) return;
    if (!open_private_pipe(standard_output.wake) || !open_private_pipe(standard_output.finished)) {
        return;
    }
    // The run's own pipe, read and written without waiting.
    fcntl(standard_output.finished[0], F_SETFL, O_NONBLOCK);
    fcntl(standard_output.finished[1], F_SETFL, O_NONBLOCK);
    // Every signal goes to the run's thread, whose waits it ends, but for
    // SIGTTOU: a background job's write to a terminal that stops it for
    // that still stops the process.
    sigset_t held;
    sigset_t before;
    sigfillset(&held);
    sigdelset(&held, SIGTTOU);
    pthread_sigmask(SIG_BLOCK, &held, &before);
    pthread_t writer = {};
    const bool started = pthread_create(&writer, nullptr, write_messages, nullptr) == 0;
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!started) return;
    pthread_detach(writer);
    standard_output.threaded = true;
    standard_output.bounded = pipe_or_socket;
    std::atexit(let_standard_output_finish);
}

void write_threaded(const char* bytes, std::size_t length) {
    while (length > 0) {
        const std::size_t piece = std::min(length, sizeof standard_output.text);
        // The thread still holds an earlier message that the output does
        // not take at once: this one is dropped.
        if (!await_writer(false, standard_output_wait_ms)) {
            standard_output.dropping = true;
            return;
        }
        std::memcpy(standard_output.text, bytes, piece);
        standard_output.text_length = piece;
        standard_output.busy.store(true, std::memory_order_release);
        tell(standard_output.wake[1]);
        bytes += piece;
        length -= piece;

        const bool patient = !standard_output.dropping && noted_signal == 0;
        // Not gone yet: it goes whole once the reader reads, or never.
        standard_output.dropping = !await_writer(
            patient, standard_output.bounded ? standard_output_wait_ms : terminal_wait_ms);
        if (standard_output.dropping) return;
    }
}

// A file or a device: as long as it takes.
void write_waiting(const char* bytes, std::size_t length) {
    while (length > 0) {
        const ssize_t result = write(STDOUT_FILENO, bytes, length);
        if (result <= 0) return;  // EINTR: broken off by an interrupt; EPIPE, EIO: gone
        bytes += result;
        length -= static_cast<std::size_t>(result);
    }
}

}  // namespace

void platform_write_standard_output(const char* bytes, std::size_t length) {
    if (standard_output.threaded) {
        write_threaded(bytes, length);
    } else {
        write_waiting(bytes, length);
    }
}

bool platform_standard_output_is_pipe() {
    return standard_output.bounded;
}

// Interrupts. The handler only notes the signal; the run acts on it at its
// next safe point, so that a command's frames are never cut short and the
// port is always given back as it was found.
namespace {

extern "C" void note_interrupt(int signal_number) {
    if (noted_signal == 0) noted_signal = signal_number;
}

// A standard descriptor that is closed is opened on the null device, the
// lowest free descriptor being the one that is missing.
void keep_standard_descriptor(int descriptor) {
    if (fcntl(descriptor, F_GETFD) != -1 || errno != EBADF) return;
    const int opened = open("/dev/null", descriptor == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (opened >= 0 && opened != descriptor) {
        dup2(opened, descriptor);
        close(opened);
    }
}

}  // namespace

void platform_prepare_process() {
    for (const int descriptor : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
        keep_standard_descriptor(descriptor);
    }
    // A write to a closed pipe then fails with EPIPE, which the run ignores.
    std::signal(SIGPIPE, SIG_IGN);
    start_standard_output_writer();
    // A signal that the parent left ignored stays so: nohup's SIGHUP, and
    // the SIGINT and SIGQUIT of a job that a script started in the
    // background, are meant for others.
    sigemptyset(&interrupt_signal_set);
    for_each_interrupt_signal([](int signal_number) {
        struct sigaction found = {};
        if (sigaction(signal_number, nullptr, &found) == 0 && found.sa_handler != SIG_IGN) {
            sigaddset(&interrupt_signal_set, signal_number);
        }
    });
    struct sigaction action = {};
    action.sa_handler = note_interrupt;
    action.sa_mask = interrupt_signal_set;
    action.sa_flags = 0;  // no SA_RESTART: a wait in progress is woken up
    for_each_interrupt_signal([&action](int signal_number) {
        if (sigismember(&interrupt_signal_set, signal_number) == 1) {
            sigaction(signal_number, &action, nullptr);
        }
    });
}

bool platform_interrupt_requested() {
    return noted_signal != 0;
}

void platform_sleep_unless_interrupted(int milliseconds) {
    sleep_until(deadline_in_ms(milliseconds), SleepKind::until_interrupted);
}

namespace {

// The signal mask as it was before platform_hold_stop.
sigset_t mask_before_stop_held;

sigset_t stop_signal_set() {
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGTSTP);
    return stop;
}

}  // namespace

// A blocked SIGTSTP stays pending; unblocking it lets its default action
// stop the process there. One that was blocked before stays blocked.
void platform_hold_stop() {
    const sigset_t stop = stop_signal_set();
    sigprocmask(SIG_BLOCK, &stop, &mask_before_stop_held);
}

void platform_release_stop() {
    if (sigismember(&mask_before_stop_held, SIGTSTP) == 1) return;
    const sigset_t stop = stop_signal_set();
    sigprocmask(SIG_UNBLOCK, &stop, nullptr);
}

void platform_exit_interrupted() {
    std::fflush(stdout);
    let_standard_output_finish();
    release_claim();
    const int signal_number = noted_signal != 0 ? static_cast<int>(noted_signal) : SIGINT;
    struct sigaction action = {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
    sigset_t unblocked;
    sigemptyset(&unblocked);
    sigaddset(&unblocked, signal_number);
    sigprocmask(SIG_UNBLOCK, &unblocked, nullptr);
    raise(signal_number);
    // Not reached for the signals above; an exit all the same if it were.
    std::_Exit(128 + signal_number);
}
