// The POSIX layer's process: the interrupt signals, which are noted rather
// than let end the run; the stop that job control asks for, held off while
// a command goes out; standard output, written so that a reader that
// sleeps cannot hold the run; and the exits.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix_internal.h"

volatile std::sig_atomic_t noted_signal = 0;
sigset_t interrupt_signal_set;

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

// Whether standard output takes a message at once (within a millisecond,
// through wait_for, which serves a terminal on Darwin too).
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
