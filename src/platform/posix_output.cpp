// The POSIX layer's standard output, written so that a reader that sleeps
// cannot hold the run, at about the cost of the write itself.
//
// A pipe, a socket or a terminal has its flags on the open file, which every
// other process that writes to it shares, so they stay as they were: the
// writes that wait are a writer thread's. A message goes on the run's own
// thread when nothing is queued before it and the output takes it at once:
// a pipe or a socket through a write that does not wait (RWF_NOWAIT, a flag
// of the call alone), a terminal when it is ready to be written. Only what
// would wait is handed to the thread, one message at a time; the run waits
// for it in a wait that an interrupt ends (a pipe or a socket at most
// standard_output_wait_ms a message, a terminal as long as it takes), and
// while the thread is still held by a message, the next ones are dropped
// whole. A file or another device is written as it comes.
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "platform/posix_internal.h"

namespace {

struct StandardOutput {
    bool threaded = false;           // a pipe, a socket or a terminal: the writer thread waits
    bool bounded = false;            // a pipe or a socket: a message waits at most the bound
    bool waitless_writes = true;     // the system takes a write that does not wait (RWF_NOWAIT)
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

// Whether standard output takes a message at once (within a millisecond:
// wait_for, for Darwin's terminals).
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

}  // namespace

// The last message goes out before the process ends, unless the output
// keeps it waiting past a pipe's bound; after an interrupt, only when the
// output has room for it.
void let_standard_output_finish() {
    if (standard_output.threaded) await_writer(noted_signal == 0, standard_output_wait_ms);
}

namespace {

bool open_private_pipe(int* ends) {
    if (pipe(ends) != 0) return false;
    fcntl(ends[0], F_SETFD, FD_CLOEXEC);
    fcntl(ends[1], F_SETFD, FD_CLOEXEC);
    return true;
}

}  // namespace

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

namespace {

// A write that takes what the output has room for and never waits, leaving
// the open file's flags alone. Fails with EOPNOTSUPP where the system has no
// such write for this output.
#if defined(RWF_NOWAIT)
ssize_t write_without_waiting(const char* bytes, std::size_t length) {
    // The call only reads the bytes.
    iovec piece = {const_cast<char*>(bytes), length};  // NOLINT(*-const-cast)
    return pwritev2(STDOUT_FILENO, &piece, 1, -1, RWF_NOWAIT);
}
#else
ssize_t write_without_waiting(const char* /*bytes*/, std::size_t /*length*/) {
    errno = EOPNOTSUPP;
    return -1;
}
#endif

// What a write on the run's own thread did with a message.
struct DirectWrite {
    std::size_t sent = 0;  // bytes that went
    bool over = false;     // the rest is not to be tried again
};

// A pipe or a socket: what it takes without a wait (a pipe a message of up
// to PIPE_BUF whole or not at all); the rest is the thread's.
DirectWrite write_to_pipe_at_once(const char* bytes, std::size_t length) {
    DirectWrite done;
    if (!standard_output.waitless_writes) return done;
    ssize_t result = -1;
    do {
        result = write_without_waiting(bytes, length);
    } while (result < 0 && errno == EINTR && noted_signal == 0);
    if (result >= 0) {
        done.sent = static_cast<std::size_t>(result);
    } else if (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS) {
        standard_output.waitless_writes = false;  // every message goes by the thread
    } else {
        done.over = errno != EAGAIN && errno != EINTR;  // EPIPE, EIO: gone
    }
    return done;
}

// A terminal that is ready takes the message as a write that waits; one
// that is paused or full hands it to the thread. The write that waits
// after all (the terminal had less room than the message) is the wait that
// a terminal may hold the run, and an interrupt breaks it off at once: the
// signals that the run notes interrupt a write (no SA_RESTART).
DirectWrite write_to_terminal_at_once(const char* bytes, std::size_t length) {
    DirectWrite done;
    // After an interrupt no other breaks a write off: the thread's bound.
    if (noted_signal != 0) return done;
    if (!output_has_room()) return done;
    while (done.sent < length) {
        const ssize_t result = write(STDOUT_FILENO, bytes + done.sent, length - done.sent);
        if (result <= 0) break;  // EINTR: broken off by an interrupt; EIO: gone
        done.sent += static_cast<std::size_t>(result);
    }
    done.over = done.sent < length;
    return done;
}

// Hands the message to the thread and waits for it as a pipe or a
// terminal may hold the run. Returns whether it went.
bool hand_to_writer(const char* bytes, std::size_t length) {
    std::memcpy(standard_output.text, bytes, length);
    standard_output.text_length = length;
    standard_output.busy.store(true, std::memory_order_release);
    tell(standard_output.wake[1]);
    const bool patient = !standard_output.dropping && noted_signal == 0;
    // Not gone yet: it goes whole once the reader reads, or never.
    return await_writer(patient,
                        standard_output.bounded ? standard_output_wait_ms : terminal_wait_ms);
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
        // Nothing is queued before this message: it may go at once.
        const DirectWrite direct = standard_output.bounded
                                       ? write_to_pipe_at_once(bytes, piece)
                                       : write_to_terminal_at_once(bytes, piece);
        if (direct.over) return;
        // After a message that was dropped, the rest waits only on an
        // output that has room.
        standard_output.dropping =
            direct.sent < piece && !hand_to_writer(bytes + direct.sent, piece - direct.sent);
        if (standard_output.dropping) return;
        bytes += piece;
        length -= piece;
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
