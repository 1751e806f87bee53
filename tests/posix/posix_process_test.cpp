// The POSIX layer's process side: interrupts and the standard output, each
// case in a child process of its own, since both are process-wide.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <string>

#include "platform/platform.h"

namespace {

// Runs body in a child whose standard output is the write end of a pipe
// that nobody reads, full to the brim. Returns the child's exit status.
int in_child_with_full_output(const std::function<bool()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        int ends[2];
        if (pipe(ends) != 0) _exit(2);
        fcntl(ends[1], F_SETFL, O_NONBLOCK);
        const char filler[512] = {};
        while (write(ends[1], filler, sizeof filler) > 0) {
        }
        fcntl(ends[1], F_SETFL, 0);
        dup2(ends[1], STDOUT_FILENO);
        platform_prepare_process();
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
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
             const int master = posix_openpt(O_RDWR | O_NOCTTY);
             if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) _exit(3);
             const std::string device_path = std::string(device_path_prefix) + ptsname(master);
             const PortHandle port = platform_open_port(device_path.c_str());
             if (port == no_port || !platform_configure_port(port)) _exit(3);
             unsigned char bytes[100];
             platform_read_port(port, bytes, static_cast<int>(sizeof bytes));
             platform_close_port(port);  // and its lock file with it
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

}  // namespace
