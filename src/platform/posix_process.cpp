// The POSIX layer's process: the interrupt signals, which are noted rather
// than let end the run; the stop that job control asks for, held off while
// a command goes out; and the exits. Standard output is posix_output.cpp's.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <initializer_list>

#include "platform/posix_internal.h"

volatile std::sig_atomic_t noted_signal = 0;
sigset_t interrupt_signal_set;

void platform_exit_process(int status) {
    std::fflush(stdout);
    release_claim();  // also after an open that failed, which holds no port
    std::exit(status);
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
