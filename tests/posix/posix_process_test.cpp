// The POSIX layer's process side: interrupts and the standard output, each
// case in a child process of its own, since both are process-wide.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <functional>
#include <iterator>
#include <string>

#include "platform/platform.h"
#include "unclaimed_terminal.h"

namespace {

// Runs body in a child prepared for a run after set_up. Returns the
// child's exit status, or -1 when a signal ended it.
int in_prepared_child(const std::function<void()>& set_up, const std::function<bool()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        set_up();
        platform_prepare_process();
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Runs body in a child whose standard output is the write end of a pipe
// that nobody reads, full to the brim. Returns the child's exit status.
int in_child_with_full_output(const std::function<bool()>& body) {
    return in_prepared_child(
        [] {
            int ends[2];
            if (pipe(ends) != 0) _exit(2);
            fcntl(ends[1], F_SETFL, O_NONBLOCK);
            const char filler[512] = {};
            while (write(ends[1], filler, sizeof filler) > 0) {
            }
            fcntl(ends[1], F_SETFL, 0);
            dup2(ends[1], STDOUT_FILENO);
        },
        body);
}

// Standard output becomes a terminal whose output is stopped, as by Ctrl-S.
void paused_terminal_as_output() {
    const int controller = posix_openpt(O_RDWR | O_NOCTTY);
    if (controller < 0 || grantpt(controller) != 0 || unlockpt(controller) != 0) _exit(2);
    const int terminal = open(ptsname(controller), O_RDWR | O_NOCTTY);
    if (terminal < 0 || tcflow(terminal, TCOOFF) != 0) _exit(2);
    dup2(terminal, STDOUT_FILENO);
}

// An interrupt that arrives after the run looked for one and before it
// began to wait: held back (blocked) until the wait, as the layer itself
// holds it back between its check and its wait.
void interrupt_between_check_and_wait() {
    sigset_t interrupt;
    sigemptyset(&interrupt);
    sigaddset(&interrupt, SIGINT);
    sigprocmask(SIG_BLOCK, &interrupt, nullptr);
    raise(SIGINT);
}

struct WaitCase {
    const char* name;
    std::function<void()> wait;
};

TEST(PosixInterrupt, OneThatLandsBeforeAWaitEndsItAtOnce) {
    const WaitCase cases[] = {
        {"the restore pause", [] { platform_sleep_unless_interrupted(3000); }},
        {"a message to an output that nobody reads",
         [] { platform_write_standard_output("message\n", 8); }},
        {"a read of a port that stays silent",
         [] {
             // 205 ms: the read's time-out for 100 bytes.
             const int master = open_unclaimed_pseudo_terminal();
             if (master < 0) _exit(3);
             const std::string device_path = std::string(device_path_prefix) + ptsname(master);
             const PortHandle port = platform_open_port(device_path.c_str());
             if (port == no_port || !platform_configure_port(port)) _exit(3);
             unsigned char bytes[100];
             platform_read_port(port, bytes, static_cast<int>(sizeof bytes));
             platform_release_port(port, PortRelease::last);  // and its lock file with it
         }},
    };
    for (const WaitCase& expected : cases) {
        SCOPED_TRACE(expected.name);
        EXPECT_EQ(in_child_with_full_output([&expected] {
                      interrupt_between_check_and_wait();
                      const std::int64_t started = platform_clock_ms();
                      expected.wait();
                      const std::int64_t waited = platform_clock_ms() - started;
                      // The full pipe would hold a message 100 ms.
                      return platform_interrupt_requested() && waited < 50;
                  }),
                  0);
    }
}

TEST(PosixInterrupt, OneThatLandsBeforeTheWriteToAPausedTerminalEndsItAtOnce) {
    EXPECT_EQ(in_prepared_child(paused_terminal_as_output,
                                [] {
                                    // Unseen, the write would wait for this one.
                                    alarm(2);
                                    interrupt_between_check_and_wait();
                                    const std::int64_t started = platform_clock_ms();
                                    platform_write_standard_output("message\n", 8);
                                    const std::int64_t waited = platform_clock_ms() - started;
                                    return platform_interrupt_requested() && waited < 50;
                                }),
              0);
}

// A child prepared with the signal's action found_action: 0 when the
// signal, raised, was noted (expect_noted), or else when preparing left
// that action as it was.
int raised_in_prepared_child(int signal_number, void (*found_action)(int), bool expect_noted) {
    return in_prepared_child(
        [signal_number, found_action] {
            const rlimit no_core = {0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            std::signal(signal_number, found_action);
        },
        [signal_number, found_action, expect_noted] {
            struct sigaction action = {};
            sigaction(signal_number, nullptr, &action);
            if (!expect_noted) return action.sa_handler == found_action;
            raise(signal_number);
            return platform_interrupt_requested();
        });
}

TEST(PosixInterrupt, EverySignalWhoseDefaultEndsTheProcessIsNotedButTheCrashSignals) {
    // Their default stops, continues or ignores; SIGKILL cannot be caught;
    // SIGPIPE the run ignores (a closed output's write fails instead).
    const int not_ending[] = {SIGCHLD, SIGCONT, SIGSTOP,  SIGTSTP, SIGTTIN,
                              SIGTTOU, SIGURG,  SIGWINCH, SIGKILL, SIGPIPE};
    const int crash[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};
    const auto listed = [](const auto& signals, int signal_number) {
        return std::find(std::begin(signals), std::end(signals), signal_number) !=
               std::end(signals);
    };
    for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number) {
        // Below SIGRTMIN, the C library keeps the real-time signals for itself.
        if (listed(not_ending, signal_number) ||
            (signal_number > SIGSYS && signal_number < SIGRTMIN)) {
            continue;
        }
        SCOPED_TRACE(signal_number);
        const bool is_crash = listed(crash, signal_number);
        EXPECT_EQ(raised_in_prepared_child(signal_number, SIG_DFL, !is_crash), 0);
    }
}

TEST(PosixInterrupt, OneThatTheParentLeftIgnoredStaysIgnored) {
    // nohup's SIGHUP, a background job's SIGINT and SIGQUIT, and any other.
    for (const int signal_number : {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGRTMIN}) {
        SCOPED_TRACE(signal_number);
        EXPECT_EQ(in_prepared_child([signal_number] { std::signal(signal_number, SIG_IGN); },
                                    [signal_number] {
                                        raise(signal_number);
                                        struct sigaction action = {};
                                        sigaction(signal_number, nullptr, &action);
                                        return !platform_interrupt_requested() &&
                                               action.sa_handler == SIG_IGN;
                                    }),
                  0);
    }
}

TEST(PosixStandardOutput, AFullPipeHoldsOneMessageAboutAHundredMsAndTheNextNotAtAll) {
    EXPECT_EQ(in_child_with_full_output([] {
                  std::int64_t started = platform_clock_ms();
                  platform_write_standard_output("first\n", 6);
                  const std::int64_t first = platform_clock_ms() - started;
                  started = platform_clock_ms();
                  platform_write_standard_output("second\n", 7);
                  const std::int64_t second = platform_clock_ms() - started;
                  return platform_standard_output_is_pipe() && first >= 100 && first < 1000 &&
                         second < 20;
              }),
              0);
}

// The read end of the pipe that in_child_reading_its_output gives the child.
int own_output_reader = -1;

// Runs body in a child whose standard output is a pipe full to the brim,
// whose read end the child holds in own_output_reader, read without waits.
int in_child_reading_its_output(const std::function<bool()>& body) {
    return in_prepared_child(
        [] {
            int ends[2];
            if (pipe(ends) != 0) _exit(2);
            fcntl(ends[1], F_SETFL, O_NONBLOCK);
            const char filler[512] = {};
            while (write(ends[1], filler, sizeof filler) > 0) {
            }
            fcntl(ends[1], F_SETFL, 0);
            fcntl(ends[0], F_SETFL, O_NONBLOCK);
            dup2(ends[1], STDOUT_FILENO);
            own_output_reader = ends[0];
        },
        body);
}

// Appends what the pipe holds to shown, but for the filler's zero bytes:
// up to the pages given, each of which a pipe keeps apart, or all.
constexpr int all_pages = -1;
void read_own_output(std::string* shown, int pages) {
    char piece[4096];
    for (ssize_t length = 0;
         pages != 0 && (length = read(own_output_reader, piece, sizeof piece)) > 0; --pages) {
        for (ssize_t index = 0; index < length; ++index) {
            if (piece[index] != '\0') shown->push_back(piece[index]);
        }
    }
}

TEST(PosixStandardOutput, AMessageThatGoesAtOnceNeverOvertakesOneThatTheThreadHolds) {
    EXPECT_EQ(in_child_reading_its_output([] {
                  platform_write_standard_output("first\n", 6);  // held by the thread, dropped
                  std::string shown;
                  // Room again, for the thread's write and the next one's.
                  read_own_output(&shown, 2);
                  platform_write_standard_output("second\n", 7);
                  const std::int64_t started = platform_clock_ms();
                  while (shown.size() < 13 && platform_clock_ms() - started < 1000) {
                      read_own_output(&shown, all_pages);
                  }
                  return shown == "first\nsecond\n";
              }),
              0);
}

TEST(PosixStandardOutput, APipeKeepsTheFlagsThatItsOtherWritersShare) {
    EXPECT_EQ(in_child_with_full_output([] {
                  platform_write_standard_output("held\n", 5);  // waits, then is dropped
                  const int flags = fcntl(STDOUT_FILENO, F_GETFL);
                  return platform_standard_output_is_pipe() && flags >= 0 &&
                         (flags & O_NONBLOCK) == 0;
              }),
              0);
}

}  // namespace
