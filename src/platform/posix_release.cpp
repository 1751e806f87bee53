// The POSIX layer's release of a port, whole: what the run set on the
// driver for it (its own options, among them the closing wait), the
// output's drain, the settings given back (HUPCL among them), and the close
// that no wait of the kernel's release holds.
//
// A release as PortRelease says:
// - A device that went away answers nothing more: a settings change sent
//   to it waits for the driver's time-out, seconds on a USB device, and what
//   waits to go out never drains. It is only closed.
// - Output that will not drain never holds the close: it is discarded after
//   the write time-out of what the run wrote and has not seen leave
//   (let_output_drain).
// - A USB device that left output stuck (a write that it did not take whole,
//   or output still waiting at that bound) may not answer a request either:
//   it is sent none. Its line settings and the hang-up at close (HUPCL's DTR
//   drop) stay as the run set them, and only the kernel's own closing wait
//   goes back.
// - after_reset: a USB device's own port (ttyACM, usbmodem) keeps no
//   hang-up at close, since the release would drop DTR with a request that
//   a restarting device may leave unanswered for its driver's time-out (5 s).
// - before_reopen gives nothing back and keeps the claim; what the first
//   open found waits in first_found for the reopen.
// - The close itself is bounded (close_within_bound).
//
// Where Linux and Darwin differ, each has a whole function of its own.
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/time.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <linux/serial.h>
#endif

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix_internal.h"

namespace {

// What a release gives back of the driver's own options: all of them, or
// only the kernel's closing wait, which asks nothing of the device.
enum class DriverGiveBack { all, closing_wait_only };

}  // namespace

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

}  // namespace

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

void set_driver_options(int descriptor) {
    serial_struct serial = {};
    if (ioctl(descriptor, TIOCGSERIAL, &serial) != 0) return;
    if (!open_port.found.serial_saved) {
        open_port.found.serial_flags = serial.flags;
        open_port.found.closing_wait = serial.closing_wait;
        open_port.found.serial_saved = true;
    }
    change_serial(descriptor, &serial, serial.flags | low_latency_flag, no_closing_wait);
}

namespace {

// The closing wait is the kernel's own; the low latency flag is a request
// to the chip on some drivers (ftdi_sio: its latency timer).
void give_back_driver_options(int descriptor, const FoundSettings& found, DriverGiveBack what) {
    serial_struct serial = {};
    if (!found.serial_saved || ioctl(descriptor, TIOCGSERIAL, &serial) != 0) return;
    const int flags =
        what == DriverGiveBack::closing_wait_only
            ? serial.flags
            : (serial.flags & ~low_latency_flag) | (found.serial_flags & low_latency_flag);
    change_serial(descriptor, &serial, flags, found.closing_wait);
}

// Whether the port was reported gone, by a read or write or by a hang-up
// or an error that is waiting to be seen.
bool port_gone(int descriptor) {
    if (port_failure == PortFailure::stopped_working) return true;
    pollfd watched = {descriptor, POLLOUT, 0};
    return poll(&watched, 1, 0) > 0 && (watched.revents & (POLLHUP | POLLERR)) != 0;
}

// Gives the output that this run wrote at most its write time-out to
// leave, then discards what is left: a terminal's close otherwise waits
// for it, up to 30 s, which a device that stopped reading or a line held
// by flow control never lets happen. An interrupt ends the wait. Returns
// whether the output was stuck: a write that the port did not take whole,
// or output that had not left by then.
//
// The driver's count (TIOCOUTQ) is no count of bytes on every driver:
// cdc_acm counts whole write buffers, 10240 for one short command on a
// high-speed device. The wait is that of what this run wrote and has not
// seen leave, never more, whatever the driver counts.
bool let_output_drain(int descriptor) {
    int queued = 0;
    if (ioctl(descriptor, TIOCOUTQ, &queued) != 0) {
        // Nothing tells how much waits: give it the write time-out's constant.
        sleep_until(deadline_in_ms(write_total_constant_ms));
        tcflush(descriptor, TCOFLUSH);
        return open_port.output_refused;
    }
    const int unseen = std::min(queued, open_port.unseen_output);
    const Deadline deadline =
        deadline_in_ms(write_total_constant_ms + std::int64_t{write_total_multiplier_ms} * unseen);
    while (queued > 0 && microseconds_left(deadline) > 0 && noted_signal == 0) {
        sleep_until(deadline_in_ms(1));
        if (ioctl(descriptor, TIOCOUTQ, &queued) != 0) break;
    }
    if (queued > 0) tcflush(descriptor, TCOFLUSH);
    return queued > 0 || open_port.output_refused;
}

const char* device_name(const char* file, char (&resolved)[PATH_MAX]);

// Whether the device file is a USB device's (a USB serial chip, a USB
// device's own port), whose line settings and modem lines are requests on
// the bus that a device which stopped answering holds for seconds. The bus
// that the terminal's device hangs on: usb for a USB device's own port
// (cdc_acm), usb-serial for a USB serial chip's. Without sysfs, the names
// that the two drivers give.
bool port_behind_usb(const char* file) {
    char resolved[PATH_MAX];
    const char* name = device_name(file, resolved);
    const bool named_usb =
        std::strncmp(name, "ttyUSB", 6) == 0 || std::strncmp(name, "ttyACM", 6) == 0;
    char subsystem_link[PATH_MAX];
    const int link_length = std::snprintf(subsystem_link, sizeof subsystem_link,
                                          "/sys/class/tty/%s/device/subsystem", name);
    if (link_length < 0 || static_cast<std::size_t>(link_length) >= sizeof subsystem_link) {
        return named_usb;
    }
    char subsystem[PATH_MAX];
    const ssize_t length = readlink(subsystem_link, subsystem, sizeof subsystem - 1);
    if (length < 0) return named_usb;
    subsystem[length] = '\0';
    const char* bus = std::strrchr(subsystem, '/');
    bus = bus != nullptr ? bus + 1 : subsystem;
    return std::strcmp(bus, "usb") == 0 || std::strcmp(bus, "usb-serial") == 0;
}

}  // namespace

#else  // Darwin: no driver options, no poll() of a terminal, no count of output

void set_driver_options(int descriptor) {
    static_cast<void>(descriptor);
}

namespace {

void close_within_bound(int descriptor) {
    close(descriptor);
}

void give_back_driver_options(int descriptor, const FoundSettings& found, DriverGiveBack what) {
    static_cast<void>(descriptor);
    static_cast<void>(found);
    static_cast<void>(what);
}

// Only a read or write tells of a device gone (see wait_on).
bool port_gone(int descriptor) {
    static_cast<void>(descriptor);
    return port_failure == PortFailure::stopped_working;
}

// Darwin's count (TIOCOUTQ) is of the terminal layer's queue alone, which
// the serial driver empties at once: no output is ever seen to leave, and
// what a device stopped taking waits in the driver, where the close would
// wait for it without end. What this run wrote and has not seen leave gets
// the write time-out from the end of its last write, and what is left of it
// then is discarded. Output that a write had to leave behind was stuck.
bool let_output_drain(int descriptor) {
    if (open_port.unseen_output > 0) {
        const std::int64_t bound_ms =
            write_total_constant_ms +
            std::int64_t{write_total_multiplier_ms} * open_port.unseen_output;
        sleep_until({open_port.last_write_us + bound_ms * microseconds_per_ms},
                    SleepKind::until_interrupted);
        tcflush(descriptor, TCOFLUSH);
    }
    return open_port.output_refused;
}

const char* device_name(const char* file, char (&resolved)[PATH_MAX]);

// IOKit names a USB device's port after it: cu.usbserial-*, cu.usbmodem*,
// cu.wchusbserial*, cu.SLAB_USBtoUART.
bool port_behind_usb(const char* file) {
    char resolved[PATH_MAX];
    return strcasestr(device_name(file, resolved), "usb") != nullptr;
}

}  // namespace

#endif

namespace {

// The device file's own name, links followed, without its folder.
const char* device_name(const char* file, char (&resolved)[PATH_MAX]) {
    const char* name = realpath(file, resolved) != nullptr ? resolved : file;
    const char* last_slash = std::strrchr(name, '/');
    return last_slash != nullptr ? last_slash + 1 : name;
}

// Whether the port is a USB device's own (CDC ACM: Linux names it ttyACM,
// macOS usbmodem), whose modem lines are set with requests to the device
// itself rather than to a chip in front of it.
bool usb_devices_own_port(const char* file) {
    char resolved[PATH_MAX];
    const char* name = device_name(file, resolved);
    return std::strncmp(name, "ttyACM", 6) == 0 || std::strstr(name, "usbmodem") != nullptr;
}

}  // namespace

void platform_release_port(PortHandle port, PortRelease release) {
    const int descriptor = static_cast<int>(port);
    if (descriptor < 0) return;
    const bool ours = open_port.descriptor == descriptor;
    if (ours && !port_gone(descriptor)) {
        const bool output_stuck = open_port.found.terminal_saved && let_output_drain(descriptor);
        const bool no_requests = output_stuck && port_behind_usb(open_port.found.file);
        if (release != PortRelease::before_reopen) {
            if (open_port.found.terminal_saved && !no_requests) {
                termios found = open_port.found.terminal;
                if (release == PortRelease::after_reset &&
                    usb_devices_own_port(open_port.found.file)) {
                    found.c_cflag &= ~static_cast<tcflag_t>(HUPCL);
                }
                tcsetattr(descriptor, TCSANOW, &found);
            }
            give_back_driver_options(
                descriptor, open_port.found,
                no_requests ? DriverGiveBack::closing_wait_only : DriverGiveBack::all);
        }
    }
    if (ours && release == PortRelease::before_reopen) first_found = open_port.found;
    ioctl(descriptor, TIOCNXCL);
    flock(descriptor, LOCK_UN);
    close_within_bound(descriptor);
    open_port = OpenPort{};
    forget_input_ahead();
    if (release != PortRelease::before_reopen) release_claim();
}
