// The POSIX layer's last close when the kernel's release of the port
// waits: a real pseudo-terminal whose close this program holds for 3 s
// the way a serial driver's closing wait does, until a signal ends it
// (close() below stands in for the C library's in this program only).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <csignal>

#include "platform/platform.h"
#include "pseudo_terminal.h"

namespace {

constexpr int closing_wait_s = 3;

// The descriptor whose close waits, and whether another process's SIGALRM
// lands while it does.
int waiting_close = -1;
bool alarm_from_another_sender = false;

volatile std::sig_atomic_t alarms_seen = 0;
extern "C" void count_alarm(int /*signal_number*/) {
    alarms_seen = alarms_seen + 1;
}

}  // namespace

extern "C" int close(int descriptor) {
    if (descriptor == waiting_close) {
        waiting_close = -1;
        if (alarm_from_another_sender) kill(getpid(), SIGALRM);
        // The closing wait: the release sleeps until the output has left or
        // a signal is pending.
        const timespec wait = {closing_wait_s, 0};
        nanosleep(&wait, nullptr);
    }
    return static_cast<int>(syscall(SYS_close, descriptor));
}

namespace {

bool posix_timer_available() {
    sigevent event = {};
    event.sigev_notify = SIGEV_NONE;
    timer_t timer = {};
    if (timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) return false;
    timer_delete(timer);
    return true;
}

std::int64_t interval_timer_left_us() {
    itimerval now = {};
    getitimer(ITIMER_REAL, &now);
    return std::int64_t{now.it_value.tv_sec} * 1000000 + now.it_value.tv_usec;
}

TEST(PosixPortClose, AReleaseThatWaitsIsEndedWhateverTheSignalLimit) {
    struct Case {
        const char* name;
        bool no_queued_signals;  // RLIMIT_SIGPENDING 0: no POSIX timer can be had
        bool another_sender;
        int found_interval_ms;  // an interval timer that the run was started with
    };
    for (const Case& test :
         {Case{"the usual limits", false, false, 0}, Case{"no queued signals", true, false, 0},
          Case{"no queued signals, another's alarm", true, true, 0},
          Case{"no queued signals, an interval timer found", true, false, 10000},
          Case{"no queued signals, one that runs out meanwhile", true, false, 50}}) {
        SCOPED_TRACE(test.name);
        rlimit limit = {};
        ASSERT_EQ(getrlimit(RLIMIT_SIGPENDING, &limit), 0);
        const rlimit found_limit = limit;
        if (test.no_queued_signals) {
            limit.rlim_cur = 0;
            ASSERT_EQ(setrlimit(RLIMIT_SIGPENDING, &limit), 0);
            EXPECT_FALSE(posix_timer_available());
        }
        struct sigaction counting = {};
        counting.sa_handler = count_alarm;
        sigemptyset(&counting.sa_mask);
        struct sigaction found_alarm = {};
        ASSERT_EQ(sigaction(SIGALRM, &counting, &found_alarm), 0);
        alarms_seen = 0;
        itimerval found_interval = {};
        found_interval.it_value.tv_sec = test.found_interval_ms / 1000;
        found_interval.it_value.tv_usec =
            static_cast<suseconds_t>(test.found_interval_ms % 1000) * 1000;
        ASSERT_EQ(setitimer(ITIMER_REAL, &found_interval, nullptr), 0);

        PseudoTerminal terminal = open_pseudo_terminal();
        PortHandle port = no_port;
        open_and_write(terminal.device_path, "$RBT:@", &port);
        ASSERT_FALSE(HasFatalFailure());
        waiting_close = static_cast<int>(port);
        alarm_from_another_sender = test.another_sender;
        const auto start = std::chrono::steady_clock::now();
        platform_release_port(port, PortRelease::last);
        const double took = elapsed_ms(start);
        EXPECT_EQ(waiting_close, -1);  // the port's own close was the one that waited
        EXPECT_LT(took, 1000.0);

        // What the close borrowed is as it was: the run's own handler saw
        // another's alarm and none of the timer's, nothing is left pending,
        // and an interval timer found goes on, or goes off once the close is
        // over if it ran out meanwhile.
        const bool ran_out = test.found_interval_ms != 0 && test.found_interval_ms < took;
        EXPECT_EQ(alarms_seen, test.another_sender || ran_out ? 1 : 0);
        struct sigaction now = {};
        sigaction(SIGALRM, nullptr, &now);
        EXPECT_EQ(now.sa_handler, count_alarm);
        sigset_t pending;
        sigpending(&pending);
        EXPECT_EQ(sigismember(&pending, SIGALRM), 0);
        EXPECT_EQ(sigismember(&pending, SIGRTMIN), 0);
        const std::int64_t left_us = interval_timer_left_us();
        if (test.found_interval_ms == 0 || ran_out) {
            EXPECT_EQ(left_us, 0);
        } else {
            const std::int64_t found_us = std::int64_t{test.found_interval_ms} * 1000;
            EXPECT_LE(left_us, found_us - static_cast<std::int64_t>(took * 1000) + 1000);
            EXPECT_GT(left_us, found_us - 1000000);
        }

        const itimerval disarmed = {};
        setitimer(ITIMER_REAL, &disarmed, nullptr);
        sigaction(SIGALRM, &found_alarm, nullptr);
        setrlimit(RLIMIT_SIGPENDING, &found_limit);
        alarm_from_another_sender = false;
        close(terminal.master);
    }
}

}  // namespace
