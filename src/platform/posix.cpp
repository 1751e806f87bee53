// The operating-system layer on POSIX systems (Linux, macOS): termios
// serial ports, a monotonic clock and sleeps.
//
// A Windows COM handle carries raw bytes and applies its read and write
// time-outs in the driver. A terminal does neither, so this layer puts the
// port into raw mode and keeps the time-outs itself, with non-blocking I/O
// and poll against the monotonic clock.
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iterator>

#include "platform/platform.h"

namespace {

constexpr std::int64_t microseconds_per_ms = 1000;

// The interrupt signal noted by the handler, 0 while none was.
volatile std::sig_atomic_t noted_signal = 0;

// What the open changed, to be restored at close. One port is open at a time.
struct OpenPort {
    int descriptor = -1;
    bool settings_saved = false;
    termios original_settings = {};
    termios line_settings = {};  // as last read, for the next write
};
OpenPort open_port;

std::int64_t monotonic_microseconds() {
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

// A point in time on the monotonic clock after which an operation gives up.
struct Deadline {
    std::int64_t at_microseconds;
};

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

void sleep_until(Deadline deadline) {
    for (;;) {
        const std::int64_t remaining = microseconds_left(deadline);
        if (remaining <= 0) return;
        timespec pause = {static_cast<time_t>(remaining / 1000000),
                          static_cast<long>((remaining % 1000000) * 1000)};
        nanosleep(&pause, nullptr);
    }
}

// Waits until the descriptor is ready for events or the deadline passes;
// false when the deadline passed with nothing to report.
bool wait_ready(int descriptor, short events, Deadline deadline) {
    const std::int64_t remaining = microseconds_left(deadline);
    if (remaining <= 0) return false;
    pollfd watched = {descriptor, events, 0};
#if defined(__linux__)
    timespec limit = {static_cast<time_t>(remaining / 1000000),
                      static_cast<long>((remaining % 1000000) * 1000)};
    return ppoll(&watched, 1, &limit, nullptr) != 0;
#else
    const std::int64_t milliseconds = (remaining + microseconds_per_ms - 1) / microseconds_per_ms;
    return poll(&watched, 1, static_cast<int>(milliseconds < INT_MAX ? milliseconds : INT_MAX)) !=
           0;
#endif
}

bool would_block(int error) {
    return error == EAGAIN || error == EWOULDBLOCK || error == EINTR;
}

// The device behind a port name: a name with a "/" is a path as it
// stands, a bare name lives under /dev.
bool device_file_for(const char* device_path, char* file, std::size_t size) {
    const char* name = device_path;
    if (std::strncmp(name, device_path_prefix, device_path_prefix_length) == 0) {
        name += device_path_prefix_length;
    }
    const int length = std::strchr(name, '/') != nullptr
                           ? std::snprintf(file, size, "%s", name)
                           : std::snprintf(file, size, "/dev/%s", name);
    return length > 0 && static_cast<std::size_t>(length) < size;
}

struct SpeedCode {
    std::uint32_t baud_rate;
    speed_t code;
};

constexpr SpeedCode speed_codes[] = {
    {9600, B9600},     {19200, B19200},   {38400, B38400},     {57600, B57600},
    {115200, B115200}, {230400, B230400},
#if defined(B2000000)
    {460800, B460800}, {921600, B921600}, {1000000, B1000000}, {2000000, B2000000},
#endif
};

std::uint32_t baud_rate_of(speed_t code) {
    const SpeedCode* found =
        std::find_if(std::begin(speed_codes), std::end(speed_codes),
                     [code](const SpeedCode& entry) { return entry.code == code; });
    return found == std::end(speed_codes) ? 0 : found->baud_rate;
}

bool speed_code_for(std::uint32_t baud_rate, speed_t* code) {
    const SpeedCode* found =
        std::find_if(std::begin(speed_codes), std::end(speed_codes),
                     [baud_rate](const SpeedCode& entry) { return entry.baud_rate == baud_rate; });
    if (found == std::end(speed_codes)) return false;
    *code = found->code;
    return true;
}

LineSettings line_settings_of(const termios& settings) {
    LineSettings line = {};
    line.baud_rate = baud_rate_of(cfgetospeed(&settings));
    switch (settings.c_cflag & CSIZE) {
        case CS5: line.byte_size = 5; break;
        case CS6: line.byte_size = 6; break;
        case CS7: line.byte_size = 7; break;
        default: line.byte_size = 8; break;
    }
    line.parity = parity_none;
    if ((settings.c_cflag & PARENB) != 0) {
        line.parity = (settings.c_cflag & PARODD) != 0 ? parity_odd : parity_even;
    }
    line.stop_bits = (settings.c_cflag & CSTOPB) != 0 ? stop_bits_two : stop_bits_one;
    return line;
}

}  // namespace

PortHandle platform_open_port(const char* device_path) {
    char file[64];
    if (!device_file_for(device_path, file, sizeof file)) return no_port;
    // Non-blocking, so that neither the open nor any read or write waits
    // on modem lines; the time-outs are kept here instead.
    const int descriptor = open(file, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return no_port;
    // Nobody else may use the port while it is ours. The lock comes first,
    // so that a port held by another program is left as that program set it.
    if (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
        close(descriptor);
        return no_port;
    }
    ioctl(descriptor, TIOCEXCL);  // fails harmlessly on a device that is no terminal
    open_port = OpenPort{};
    open_port.descriptor = descriptor;
    return descriptor;
}

bool platform_set_port_timeouts(PortHandle port) {
    const int descriptor = static_cast<int>(port);
    termios settings = {};
    if (tcgetattr(descriptor, &settings) != 0) return false;
    open_port.original_settings = settings;
    open_port.settings_saved = true;

    // Raw bytes both ways; baud rate, data bits, parity and stop bits stay.
    settings.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR |
                                               ICRNL | IXON | IXOFF | IXANY);
    settings.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    settings.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    settings.c_cflag |= CREAD | CLOCAL;
    // With VMIN 1 an empty non-blocking read reports EAGAIN, and a read of
    // zero bytes can only mean that the line hung up.
    settings.c_cc[VMIN] = 1;
    settings.c_cc[VTIME] = 0;
    return tcsetattr(descriptor, TCSANOW, &settings) == 0;
}

bool platform_read_line_settings(PortHandle port, LineSettings* settings) {
    open_port.line_settings = termios{};
    if (tcgetattr(static_cast<int>(port), &open_port.line_settings) != 0) {
        open_port.line_settings = termios{};
        *settings = LineSettings{};
        return false;
    }
    *settings = line_settings_of(open_port.line_settings);
    return true;
}

bool platform_write_line_settings(PortHandle port, const LineSettings* settings) {
    termios wanted = open_port.line_settings;
    speed_t speed = 0;
    if (!speed_code_for(settings->baud_rate, &speed)) return false;
    cfsetispeed(&wanted, speed);
    cfsetospeed(&wanted, speed);
    wanted.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
    switch (settings->byte_size) {
        case 5: wanted.c_cflag |= CS5; break;
        case 6: wanted.c_cflag |= CS6; break;
        case 7: wanted.c_cflag |= CS7; break;
        default: wanted.c_cflag |= CS8; break;
    }
    if (settings->parity != parity_none) {
        wanted.c_cflag |= PARENB | (settings->parity == parity_odd ? PARODD : 0);
    }
    // A terminal knows one or two stop bits; one and a half becomes two.
    if (settings->stop_bits != stop_bits_one) wanted.c_cflag |= CSTOPB;
    const int descriptor = static_cast<int>(port);
    if (tcsetattr(descriptor, TCSANOW, &wanted) != 0) return false;

    // A driver may accept the call and quietly keep another rate: read back.
    termios applied = {};
    if (tcgetattr(descriptor, &applied) != 0) return false;
    const LineSettings now = line_settings_of(applied);
    return now.baud_rate == settings->baud_rate && now.byte_size == settings->byte_size &&
           now.parity == settings->parity && now.stop_bits == settings->stop_bits;
}

bool platform_write_port(PortHandle port, const unsigned char* bytes, int count, int* written) {
    const int descriptor = static_cast<int>(port);
    *written = 0;
    if (count <= 0) return write(descriptor, bytes, 0) >= 0;
    const Deadline deadline =
        deadline_in_ms(write_total_constant_ms + write_total_multiplier_ms * count);
    for (;;) {
        const ssize_t result =
            write(descriptor, bytes + *written, static_cast<std::size_t>(count - *written));
        if (result > 0) {
            *written += static_cast<int>(result);
            if (*written == count) return true;
            continue;
        }
        if (result < 0 && !would_block(errno)) return false;
        // Time-out: the call succeeds with what went out, as a COM port's does.
        if (!wait_ready(descriptor, POLLOUT, deadline)) return true;
    }
}

int platform_read_port(PortHandle port, unsigned char* destination, int count) {
    if (count <= 0) return 0;
    const int descriptor = static_cast<int>(port);
    const Deadline total_deadline =
        deadline_in_ms(read_total_constant_ms + read_total_multiplier_ms * count);
    Deadline deadline = total_deadline;
    int received = 0;
    for (;;) {
        const ssize_t result =
            read(descriptor, destination + received, static_cast<std::size_t>(count - received));
        if (result > 0) {
            received += static_cast<int>(result);
            if (received == count) return received;
            deadline = earlier(deadline_in_ms(read_interval_timeout_ms), total_deadline);
        } else if (result == 0 || !would_block(errno)) {
            // The device failed or went away. Waiting out the time-out keeps
            // a caller that polls from spinning on it.
            sleep_until(total_deadline);
            return received;
        }
        // An interrupt wakes the wait (EINTR): the read ends with what it has.
        if (!wait_ready(descriptor, POLLIN, deadline) || noted_signal != 0) return received;
    }
}

void platform_discard_input(PortHandle port) {
    tcflush(static_cast<int>(port), TCIFLUSH);
}

int platform_read_waiting(PortHandle port, unsigned char* destination, int count) {
    if (count <= 0) return 0;
    const ssize_t result =
        read(static_cast<int>(port), destination, static_cast<std::size_t>(count));
    return result > 0 ? static_cast<int>(result) : 0;
}

PortFailure platform_port_failure() {
    return PortFailure::none;
}

void platform_close_port(PortHandle port) {
    const int descriptor = static_cast<int>(port);
    if (descriptor < 0) return;
    if (open_port.descriptor == descriptor && open_port.settings_saved) {
        tcsetattr(descriptor, TCSANOW, &open_port.original_settings);
    }
    ioctl(descriptor, TIOCNXCL);
    flock(descriptor, LOCK_UN);
    close(descriptor);
    open_port = OpenPort{};
}

void platform_sleep_ms(int milliseconds) {
    sleep_until(deadline_in_ms(milliseconds));
}

std::int64_t platform_clock_ms() {
    return monotonic_microseconds() / microseconds_per_ms;
}

void platform_exit_process(int status) {
    std::fflush(stdout);
    std::exit(status);
}

// Interrupts. The handler only notes the signal; the run acts on it at its
// next safe point, so that a command's frames are never cut short and the
// port is always given back as it was found.
namespace {

extern "C" void note_interrupt(int signal_number) {
    if (noted_signal == 0) noted_signal = signal_number;
}

constexpr int interrupt_signals[] = {SIGINT, SIGTERM, SIGHUP};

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
    struct sigaction action = {};
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: a wait in progress is woken up
    for (const int signal_number : interrupt_signals) {
        sigaction(signal_number, &action, nullptr);
    }
}

bool platform_interrupt_requested() {
    return noted_signal != 0;
}

void platform_sleep_unless_interrupted(int milliseconds) {
    const Deadline deadline = deadline_in_ms(milliseconds);
    while (noted_signal == 0) {
        const std::int64_t remaining = microseconds_left(deadline);
        if (remaining <= 0) return;
        // A signal ends the nanosleep early (EINTR); the loop then sees it.
        timespec pause = {static_cast<time_t>(remaining / 1000000),
                          static_cast<long>((remaining % 1000000) * 1000)};
        nanosleep(&pause, nullptr);
    }
}

void platform_exit_interrupted() {
    std::fflush(stdout);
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
