// The POSIX layer's dealings with the serial driver itself, Linux's: its
// own options (low latency, no closing wait) set at the open and given
// back at the last close, and the close that no wait of the kernel's
// release holds. Elsewhere these do nothing, or close as usual.
#include <sys/ioctl.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/serial.h>
#endif

#include <algorithm>
#include <csignal>

#include "platform/posix_internal.h"

#if defined(__linux__)
// The close of a port, bounded. The kernel's last release waits for output
// to leave up to the port's closing wait (30 s unless set otherwise),
// which only the superuser may turn off, and which the last close gives
// back as found; a USB serial driver may still be asking its chip whether
// the transmitter is empty while TIOCOUTQ reads 0 already, so every close
// is bounded, not only one that saw output wait. That wait ends on a
// signal: a timer of this process's own
// raises one after close_output_wait_ms, caught for the time of the close
// by a handler that only ends the wait, so that it neither ends the run
// nor reaches any other process. The timer is a POSIX timer on SIGRTMIN;
// where none can be had (timer_create needs room for a queued signal,
// which RLIMIT_SIGPENDING may deny) it is the process's interval timer on
// SIGALRM, which needs none, and the interval timer found is given back
// less the time the close took. The disposition found is given back after
// the close, and an instance of that signal from another sender during the
// close is passed on to it.
namespace {

constexpr int close_output_wait_ms = 100;

struct CloseTimer {
    int signal_number = 0;
    bool interval_timer = false;  // ITIMER_REAL on SIGALRM, not a POSIX timer
    struct sigaction found = {};
    volatile std::sig_atomic_t passed_on = 0;  // another sender's, for a default disposition
};
CloseTimer close_timer;

bool raised_by_close_timer(const siginfo_t* info) {
    if (info == nullptr) return false;
    // The interval timer's signal is the kernel's own (SI_KERNEL); kill()
    // and sigqueue() from another process never give that code.
    if (close_timer.interval_timer) return info->si_code == SI_KERNEL;
    return info->si_code == SI_TIMER && info->si_value.sival_ptr == &close_timer;
}

extern "C" void end_close_wait(int signal_number, siginfo_t* info, void* context) {
    if (raised_by_close_timer(info)) return;  // ours: its arrival has ended the wait
    const struct sigaction& found = close_timer.found;
    if ((found.sa_flags & SA_SIGINFO) != 0) {
        found.sa_sigaction(signal_number, info, context);
    } else if (found.sa_handler == SIG_DFL) {
        close_timer.passed_on = 1;
    } else if (found.sa_handler != SIG_IGN) {
        found.sa_handler(signal_number);
    }
}

timeval timeval_of(std::int64_t microseconds) {
    timeval value = {};
    value.tv_sec = static_cast<time_t>(microseconds / 1000000);
    value.tv_usec = static_cast<suseconds_t>(microseconds % 1000000);
    return value;
}

std::int64_t microseconds_of(const timeval& value) {
    return std::int64_t{value.tv_sec} * 1000000 + value.tv_usec;
}

// The interval timer found, with what is left of it once the close took
// closed_us: one that ran out meanwhile goes off at once.
itimerval interval_timer_left(itimerval found, std::int64_t closed_us) {
    found.it_value =
        timeval_of(std::max<std::int64_t>(microseconds_of(found.it_value) - closed_us, 1));
    return found;
}

}  // namespace

void close_within_bound(int descriptor) {
    sigevent event = {};
    event.sigev_notify = SIGEV_SIGNAL;
    event.sigev_signo = SIGRTMIN;
    event.sigev_value.sival_ptr = &close_timer;
    timer_t timer = {};
    close_timer.interval_timer = timer_create(CLOCK_MONOTONIC, &event, &timer) != 0;
    close_timer.signal_number = close_timer.interval_timer ? SIGALRM : SIGRTMIN;
    close_timer.passed_on = 0;
    struct sigaction action = {};
    action.sa_sigaction = end_close_wait;
    action.sa_flags = SA_SIGINFO;  // no SA_RESTART: the wait is ended
    sigemptyset(&action.sa_mask);
    if (sigaction(close_timer.signal_number, &action, &close_timer.found) != 0) {
        if (!close_timer.interval_timer) timer_delete(timer);
        close(descriptor);
        return;
    }
    sigset_t timer_signal;
    sigemptyset(&timer_signal);
    sigaddset(&timer_signal, close_timer.signal_number);
    sigset_t before;
    sigprocmask(SIG_UNBLOCK, &timer_signal, &before);
    const std::int64_t wait_us = close_output_wait_ms * microseconds_per_ms;
    itimerval found_interval = {};
    bool armed = false;
    if (close_timer.interval_timer) {
        itimerval when = {};
        when.it_value = timeval_of(wait_us);
        armed = setitimer(ITIMER_REAL, &when, &found_interval) == 0;
    } else {
        itimerspec when = {};
        when.it_value = timespec_of(wait_us);
        timer_settime(timer, 0, &when, nullptr);
    }
    const std::int64_t closing_from_us = monotonic_microseconds();
    close(descriptor);
    // A signal of the timer's that is raised before this is delivered at
    // once, to the handler above: none is left pending.
    if (!close_timer.interval_timer) {
        timer_delete(timer);
    } else if (armed) {
        const itimerval disarmed = {};
        setitimer(ITIMER_REAL, &disarmed, nullptr);
    }
    sigprocmask(SIG_SETMASK, &before, nullptr);
    sigaction(close_timer.signal_number, &close_timer.found, nullptr);
    if (close_timer.passed_on != 0) raise(close_timer.signal_number);
    // Behind the disposition found, so that its signal goes where it always went.
    if (armed && microseconds_of(found_interval.it_value) != 0) {
        const itimerval left =
            interval_timer_left(found_interval, monotonic_microseconds() - closing_from_us);
        setitimer(ITIMER_REAL, &left, nullptr);
    }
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
namespace {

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

}  // namespace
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

// The closing wait is the kernel's own; the low latency flag is a request
// to the chip on some drivers (ftdi_sio: its latency timer).
void give_back_driver_options(int descriptor, const FoundSettings& found, DriverGiveBack what) {
#if defined(__linux__)
    serial_struct serial = {};
    if (!found.serial_saved || ioctl(descriptor, TIOCGSERIAL, &serial) != 0) return;
    const int flags =
        what == DriverGiveBack::closing_wait_only
            ? serial.flags
            : (serial.flags & ~low_latency_flag) | (found.serial_flags & low_latency_flag);
    change_serial(descriptor, &serial, flags, found.closing_wait);
#else
    static_cast<void>(descriptor);
    static_cast<void>(found);
    static_cast<void>(what);
#endif
}
