// The POSIX layer's clocks and waits: the monotonic clock, deadlines on it,
// the wait for a descriptor (ppoll on Linux, pselect elsewhere) that a
// noted interrupt can end, the sleeps, and the clock of the run's own timing.
#include <poll.h>
#include <signal.h>
#include <sys/select.h>
#include <time.h>

#include "platform/posix_internal.h"

std::int64_t monotonic_microseconds() {
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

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

namespace {

// A wait no longer than this ends soon enough after an interrupt anyway.
constexpr std::int64_t short_wait_ms = 50;

}  // namespace

void sleep_until(Deadline deadline, SleepKind kind) {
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

void platform_sleep_ms(int milliseconds) {
    sleep_until(deadline_in_ms(milliseconds));
}

// The run's own timing (the pace of CAN frames, the acknowledgement's wait)
// reads a clock that also counts a suspend, so that frames that a suspend
// held apart are seen to be apart: Linux's CLOCK_MONOTONIC stops while the
// machine sleeps, its CLOCK_BOOTTIME does not; Darwin's CLOCK_MONOTONIC
// runs on by itself.
#if defined(__linux__)
constexpr clockid_t elapsed_clock = CLOCK_BOOTTIME;
#else
constexpr clockid_t elapsed_clock = CLOCK_MONOTONIC;
#endif

std::int64_t platform_clock_ms() {
    timespec now = {};
    clock_gettime(elapsed_clock, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void platform_sleep_unless_interrupted(int milliseconds) {
    sleep_until(deadline_in_ms(milliseconds), SleepKind::until_interrupted);
}
