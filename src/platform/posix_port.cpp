// The POSIX layer's port: the open (its claim first, then the descriptor
// and the locks that keep others off it), the raw mode and the known
// handshake, and the reads and writes under the layer's own time-outs.
// The release is posix_release.cpp's.
//
// A Windows COM handle carries raw bytes and applies its read and write
// time-outs in the driver. A terminal does neither, so this layer puts the
// port into raw mode and keeps the time-outs itself, with non-blocking I/O
// and waits (wait_for) against the monotonic clock.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix_internal.h"

OpenPort open_port;
PortFailure port_failure = PortFailure::none;
FoundSettings first_found;

namespace {

// Bytes read from the port ahead of the caller. One read takes what waits,
// up to this much, and the reply reader's small reads (a few bytes on USB)
// are served from here: a flood of bytes then costs a few system calls a
// burst, not two for every small read.
struct InputAhead {
    unsigned char bytes[4096];
    int start;
    int end;
};
InputAhead input_ahead = {};

int take_ahead(unsigned char* destination, int count) {
    const int taken = std::min(count, input_ahead.end - input_ahead.start);
    if (taken <= 0) return 0;
    std::memcpy(destination, input_ahead.bytes + input_ahead.start,
                static_cast<std::size_t>(taken));
    input_ahead.start += taken;
    return taken;
}

// A flood in small pieces (a USB device's packets) would wake the run
// once a piece. A read that brings at least flood_read_bytes (a packet,
// more than any answer) makes the next wait for input begin no sooner than
// flood_pace_us after it, so that a flood is read in a few large reads. An
// answer on a quiet line is never held back, one inside a flood by at most
// the pace.
constexpr ssize_t flood_read_bytes = 64;
constexpr std::int64_t flood_pace_us = 2000;
std::int64_t flood_paced_until_us = 0;

// One read of what waits in the port, into the emptied store; the read's
// result.
ssize_t read_ahead(int descriptor) {
    input_ahead.start = 0;
    input_ahead.end = 0;
    const ssize_t result = read(descriptor, input_ahead.bytes, sizeof input_ahead.bytes);
    if (result > 0) input_ahead.end = static_cast<int>(result);
    flood_paced_until_us =
        result >= flood_read_bytes ? monotonic_microseconds() + flood_pace_us : 0;
    return result;
}

// The group that may use a device this user may not, or "".
char port_group[64] = "";

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// A read or write of the open port failed with error (0: a read found the
// line hung up). A device that went away stays reported as such.
void note_failed_transfer(int error) {
    if (error == 0 || error == EIO || error == ENXIO || error == ENODEV || error == EPIPE) {
        port_failure = PortFailure::stopped_working;
    } else if (port_failure != PortFailure::stopped_working) {
        port_failure = PortFailure::other;
    }
}

PortFailure failure_of_open(int error) {
    switch (error) {
        case ENOENT:
        case ENOTDIR:
        case ENODEV:
        case ENXIO: return PortFailure::does_not_exist;
        case EACCES:
        case EPERM: return PortFailure::permission_denied;
        case EBUSY: return PortFailure::in_use;  // another holds it with TIOCEXCL
        default: return PortFailure::other;
    }
}

// The device behind a port name: a name with a "/" is a path as it
// stands, a bare name lives under /dev.
bool device_file_for(const char* name, char* file, std::size_t size) {
    const int length = std::strchr(name, '/') != nullptr
                           ? std::snprintf(file, size, "%s", name)
                           : std::snprintf(file, size, "/dev/%s", name);
    return length > 0 && static_cast<std::size_t>(length) < size;
}

// Whether the driver says that no output waits. Its count (TIOCOUTQ) is
// no count of bytes on every driver: cdc_acm counts whole write buffers,
// 10240 for one short command on a high-speed device.
bool output_queue_empty(int descriptor) {
    int queued = 0;
    return ioctl(descriptor, TIOCOUTQ, &queued) == 0 && queued == 0;
}

// The group that may use the device: the owning group, when that group
// may read and write it and is not root's.
void note_port_group(const char* file) {
    port_group[0] = '\0';
    struct stat status = {};
    if (stat(file, &status) != 0 || status.st_gid == 0) return;
    if ((status.st_mode & (S_IRGRP | S_IWGRP)) != (S_IRGRP | S_IWGRP)) return;
    const group* owner = getgrgid(status.st_gid);
    if (owner != nullptr) {
        std::snprintf(port_group, sizeof port_group, "%s", owner->gr_name);
    } else {
        std::snprintf(port_group, sizeof port_group, "%u", static_cast<unsigned>(status.st_gid));
    }
}

// Whether another program set TIOCEXCL on the terminal, where the system
// tells (TIOCGEXCL).
#if defined(TIOCGEXCL)
bool held_exclusive_by_another(int descriptor) {
    int exclusive = 0;
    return ioctl(descriptor, TIOCGEXCL, &exclusive) == 0 && exclusive != 0;
}
#else
bool held_exclusive_by_another(int descriptor) {
    static_cast<void>(descriptor);
    return false;
}
#endif

// An open that fails gives up a claim that it took itself, never one held
// from before.
PortHandle failed_open(ClaimOutcome claim) {
    if (claim == ClaimOutcome::taken) release_claim();
    return no_port;
}

}  // namespace

PortHandle platform_open_port(const char* device_path) {
    char file[64];
    if (!device_file_for(device_path, file, sizeof file)) {
        port_failure = PortFailure::does_not_exist;  // no device has so long a name here
        return no_port;
    }
    // The claim comes before the open, so that a port claimed by another
    // program is left as that program set it.
    const ClaimOutcome claim = claim_port(file);
    if (claim == ClaimOutcome::refused) {
        port_failure = PortFailure::in_use;
        return no_port;
    }
    // Non-blocking, so that neither the open nor any read or write waits
    // on modem lines; the time-outs are kept here instead.
    const int descriptor = open(file, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) {
        port_failure = failure_of_open(errno);
        if (port_failure == PortFailure::permission_denied) note_port_group(file);
        return failed_open(claim);
    }
    // Nobody else may use the port while it is ours. The lock comes first,
    // so that a port held by another program is left as that program set it.
    if (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        port_failure = would_block(errno) ? PortFailure::in_use : PortFailure::other;
        close(descriptor);
        return failed_open(claim);
    }
    // Another program's TIOCEXCL refuses every later open but the
    // superuser's; the superuser is refused here all the same.
    if (held_exclusive_by_another(descriptor)) {
        port_failure = PortFailure::in_use;
        flock(descriptor, LOCK_UN);
        close(descriptor);
        return failed_open(claim);
    }
    ioctl(descriptor, TIOCEXCL);  // fails harmlessly on a device that is no terminal
    open_port = OpenPort{};
    open_port.descriptor = descriptor;
    input_ahead = InputAhead{};
    // Only the claimed device itself: a name that leads to another one now
    // gives that one back as it was found there.
    if (claim == ClaimOutcome::held && std::strcmp(first_found.file, file) == 0) {
        open_port.found = first_found;
    }
    first_found = FoundSettings{};
    std::snprintf(open_port.found.file, sizeof open_port.found.file, "%s", file);
    port_failure = isatty(descriptor) != 0 ? PortFailure::none : PortFailure::not_a_terminal;
    return descriptor;
}

bool platform_configure_port(PortHandle port) {
    const int descriptor = static_cast<int>(port);
    termios settings = {};
    if (tcgetattr(descriptor, &settings) != 0) return false;
    if (!open_port.found.terminal_saved) {
        open_port.found.terminal = settings;
        open_port.found.terminal_saved = true;
    }

    // Raw bytes both ways and no flow control, whatever the previous
    // program left; baud rate, data bits, parity and stop bits stay.
    settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                               ICRNL | IXON | IXOFF | IXANY);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // No hang-up on close (HUPCL) either: the close before the reopen after a
    // factory restore gives nothing back, and its release would otherwise
    // drop DTR with a request to a USB device that is just going away, which
    // waits out the driver's time-out. The last close gives back the found
    // setting, and drops DTR as the port's own settings say.
    settings.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS | HUPCL);
    settings.c_cflag |= CREAD | CLOCAL;
    // With VMIN 1 an empty non-blocking read reports EAGAIN, and a read of
    // zero bytes can only mean that the line hung up.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    if (tcsetattr(descriptor, TCSANOW, &settings) != 0) return false;

    // tcsetattr succeeds when any of the changes took: a port that keeps
    // flow control on could hold back every command, so it is refused.
    termios applied = {};
    if (tcgetattr(descriptor, &applied) != 0) return false;
    if ((applied.c_cflag & CRTSCTS) != 0 || (applied.c_iflag & (IXON | IXOFF)) != 0) return false;

    // Some USB devices send nothing until DTR is set. A pseudo-terminal has
    // no modem lines and refuses the call, harmlessly.
    const int modem_lines = TIOCM_DTR | TIOCM_RTS;
    ioctl(descriptor, TIOCMBIS, &modem_lines);
    set_driver_options(descriptor);
    return true;
}

bool platform_write_port(PortHandle port, const unsigned char* bytes, int count, int* written) {
    const int descriptor = static_cast<int>(port);
    *written = 0;
    if (count <= 0) return write(descriptor, bytes, 0) >= 0;
    const Deadline deadline =
        deadline_in_ms(write_total_constant_ms + write_total_multiplier_ms * count);
    if (output_queue_empty(descriptor)) open_port.unseen_output = 0;
    bool hung_up = false;
    for (;;) {
        const ssize_t result =
            write(descriptor, bytes + *written, static_cast<std::size_t>(count - *written));
        if (result > 0) {
            *written += static_cast<int>(result);
            open_port.unseen_output += static_cast<int>(result);
            open_port.last_write_us = monotonic_microseconds();
            if (*written == count) return true;
            continue;
        }
        if (result < 0 && !would_block(errno)) {
            note_failed_transfer(errno);
            return false;
        }
        if (hung_up) {
            note_failed_transfer(0);
            return false;
        }
        // Time-out: the call succeeds with what went out, as a COM port's does.
        const Readiness readiness = wait_ready(descriptor, POLLOUT, deadline);
        if (readiness == Readiness::timed_out) {
            open_port.output_refused = true;
            return true;
        }
        hung_up = readiness == Readiness::hung_up;
    }
}

int platform_read_port(PortHandle port, unsigned char* destination, int count) {
    if (count <= 0) return 0;
    // Bytes read ahead count as just arrived.
    int received = take_ahead(destination, count);
    if (received == count) return received;
    const int descriptor = static_cast<int>(port);
    const Deadline total_deadline = deadline_in_ms(read_total_timeout_ms(count));
    Deadline deadline = received > 0
                            ? earlier(deadline_in_ms(read_interval_timeout_ms), total_deadline)
                            : total_deadline;
    for (;;) {
        // Waiting comes first: a read of a port with nothing in it would
        // only say so, one system call per reply read for nothing.
        if (flood_paced_until_us != 0) sleep_until(earlier({flood_paced_until_us}, deadline));
        const Readiness readiness = wait_ready(descriptor, POLLIN, deadline);
        // An interrupt wakes the wait (EINTR): the read ends with what it has.
        if (readiness == Readiness::timed_out || noted_signal != 0) return received;
        const ssize_t result = read_ahead(descriptor);
        if (result > 0) {
            received += take_ahead(destination + received, count - received);
            if (received == count) return received;
            deadline = earlier(deadline_in_ms(read_interval_timeout_ms), total_deadline);
        } else if (result == 0 || !would_block(errno) || readiness == Readiness::hung_up) {
            // The device failed or went away (what arrived before is kept).
            // Waiting out the time-out keeps a caller that polls from
            // spinning on it.
            note_failed_transfer(result < 0 && !would_block(errno) ? errno : 0);
            sleep_until(total_deadline);
            return received;
        }
    }
}

void platform_discard_input(PortHandle port) {
    input_ahead = InputAhead{};
    tcflush(static_cast<int>(port), TCIFLUSH);
}

int platform_read_waiting(PortHandle port, unsigned char* destination, int count) {
    if (count <= 0) return 0;
    int taken = take_ahead(destination, count);
    if (taken == count) return taken;
    const ssize_t result = read_ahead(static_cast<int>(port));
    if (result > 0) return taken + take_ahead(destination + taken, count - taken);
    if (result == 0 || !would_block(errno)) note_failed_transfer(result == 0 ? 0 : errno);
    return taken;
}

PortFailure platform_port_failure() {
    return port_failure;
}

const char* platform_port_group() {
    return port_group;
}

void forget_input_ahead() {
    input_ahead = InputAhead{};
}
