// zelvo_regsim: a Zelvo regulator, directly on its USB port or behind a
// USB-CAN adapter, on a pseudo-terminal. See README.md and --help.
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "event_log.h"
#include "options.h"
#include "plan.h"
#include "pseudo_terminal.h"
#include "regulator.h"

namespace {

constexpr int usage_status = 2;
constexpr int failure_status = 1;
constexpr std::int64_t us_per_second = 1000000;
constexpr std::int64_t ns_per_us = 1000;

// SIGTERM, SIGINT and SIGHUP arrive through a descriptor, so that the loop
// ends them like any other event and still cleans up.
int open_signal_descriptor() {
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGHUP);
    if (sigprocmask(SIG_BLOCK, &signals, nullptr) != 0) return -1;
    std::signal(SIGPIPE, SIG_IGN);
    return signalfd(-1, &signals, SFD_NONBLOCK | SFD_CLOEXEC);
}

void drain_port_input(std::int64_t now_us) {
    std::array<unsigned char, 4096> buffer = {};
    while (port_present() && exit_reason() == nullptr) {
        const long count = read_port_input(buffer.data(), buffer.size());
        if (count < 0) {
            request_exit("port-error", failure_status);
            return;
        }
        if (count == 0) return;
        take_port_input(std::string_view(reinterpret_cast<const char*>(buffer.data()),
                                         static_cast<std::size_t>(count)),
                        now_us);
    }
}

// Events are taken before the bytes that follow them: an open is seen
// before anything written after it. The bytes written before a close are
// read at the close, so that their command is logged ahead of it.
void handle_port_events(std::int64_t now_us) {
    std::vector<PortEvent> events;
    read_port_events(&events);
    for (const PortEvent event : events) {
        if (event != PortEvent::opened) drain_port_input(now_us);
        take_port_event(event, now_us);
    }
}

void wait_for_events(int signal_descriptor, bool* signalled) {
    std::array<pollfd, 3> watched = {{
        {port_master_descriptor(),
         static_cast<short>((port_input_suspended() ? 0 : POLLIN) |
                            (output_waiting() ? POLLOUT : 0)),
         0},
        {port_watch_descriptor(), POLLIN, 0},
        {signal_descriptor, POLLIN, 0},
    }};
    const std::int64_t now_us = elapsed_us();
    const std::int64_t due_us = next_due_us(now_us);
    timespec limit = {};
    if (due_us != never) {
        const std::int64_t remaining = due_us > now_us ? due_us - now_us : 0;
        limit.tv_sec = static_cast<time_t>(remaining / us_per_second);
        limit.tv_nsec = static_cast<long>((remaining % us_per_second) * ns_per_us);
    }
    ppoll(watched.data(), watched.size(), due_us != never ? &limit : nullptr, nullptr);
    signalfd_siginfo received = {};
    *signalled = read(signal_descriptor, &received, sizeof received) == sizeof received;
}

int run_simulator(const SimulatorOptions& options, std::vector<PlanStep> plan,
                  const std::vector<ReplyPiece>& stale) {
    const int signal_descriptor = open_signal_descriptor();
    std::string error;
    const bool port_opened = options.socket_path.empty()
                                 ? open_pseudo_terminal(&error)
                                 : open_socket_port(options.socket_path, &error);
    if (signal_descriptor < 0 || !port_opened) {
        std::fprintf(stderr, "zelvo_regsim: %s\n",
                     error.empty() ? "cannot watch for signals" : error.c_str());
        return failure_status;
    }
    const bool linked =
        std::all_of(options.port_links.begin(), options.port_links.end(),
                    [&error](const std::string& link) { return add_port_link(link, &error); });
    if (!linked) {
        std::fprintf(stderr, "zelvo_regsim: %s\n", error.c_str());
        close_pseudo_terminal();
        return failure_status;
    }
    std::printf("PORT %s\n", port_path().c_str());
    std::fflush(stdout);
    log_record("start", link_option_name(options.link) + " " + port_path());
    start_regulator(options, std::move(plan));
    leave_stale_bytes(stale);

    while (exit_reason() == nullptr) {
        // An open is counted before anything falls due: the bytes written
        // after it may already have been read, their answer not yet sent.
        handle_port_events(elapsed_us());
        run_due_work(elapsed_us());
        if (exit_reason() != nullptr) break;
        bool signalled = false;
        wait_for_events(signal_descriptor, &signalled);
        // What arrived before the signal is still logged, so that a test
        // that stops the simulator sees every open, close and command.
        const std::int64_t now_us = elapsed_us();
        handle_port_events(now_us);
        drain_port_input(now_us);
        if (signalled) {
            request_exit("signal", 0);
            break;
        }
    }
    log_record("exit", exit_reason());
    close_pseudo_terminal();
    close(signal_descriptor);
    return exit_status();
}

}  // namespace

int main(int argc, char** argv) {
    start_clock();
    SimulatorOptions options;
    const OptionsOutcome outcome = parse_options(argc, argv, &options);
    if (outcome == OptionsOutcome::shown) return 0;
    if (outcome == OptionsOutcome::invalid) return usage_status;
    std::vector<PlanStep> plan;
    std::string error;
    if (!parse_plan(options.plan_text, &plan, &error)) {
        std::fprintf(stderr, "zelvo_regsim: %s\n", error.c_str());
        return usage_status;
    }
    std::vector<ReplyPiece> stale;
    if (!parse_reply_pieces(options.stale_text, &stale, &error)) {
        std::fprintf(stderr, "zelvo_regsim: --stale: %s\n", error.c_str());
        return usage_status;
    }
    if (!open_event_log(options.log_path)) {
        std::fprintf(stderr, "zelvo_regsim: cannot write log '%s'\n", options.log_path.c_str());
        return failure_status;
    }
    const int status = run_simulator(options, std::move(plan), stale);
    close_event_log();
    return status;
}
