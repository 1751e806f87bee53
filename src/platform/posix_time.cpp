// The POSIX layer's clocks and waits: the monotonic clock, deadlines on it,
// the wait for a descriptor that a noted interrupt can end (each system's
// own wait_on beneath), and the sleeps. The clock of the run's own timing
// is each system's own.
#include <poll.h>
#include <signal.h>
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
        result = wait_on(descriptor, events, limit, interruptible ? &during : nullptr, revents);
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

void platform_sleep_unless_interrupted(int milliseconds) {
    sleep_until(deadline_in_ms(milliseconds), SleepKind::until_interrupted);
}
