// The POSIX layer's calls that are Darwin's own, each a whole function, the
// twins of posix_linux.cpp's (the build takes one of the two): the wait for
// a descriptor (pselect), the clock that counts a suspend, the rates (the
// speed codes are the rates themselves, and IOSSIOSPEED sets those its
// termios lacks), a file's change time (st_ctimespec), and what the claim
// asks of other processes: when one started (sysctl) and which holds a lock
// on a file (Darwin does not say).
#include <IOKit/serial/ioss.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/sysctl.h>
#include <termios.h>
#include <time.h>

#include "platform/posix_internal.h"

// Darwin's poll() does not support terminal devices; select() does. A
// hang-up shows as readable, and the read that follows reports it; nothing
// else tells of one (see port_gone).
int wait_on(int descriptor, short events, const timespec& limit, const sigset_t* during,
            short* revents) {
    fd_set readable;
    fd_set writable;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    if (descriptor >= 0) FD_SET(descriptor, (events & POLLIN) != 0 ? &readable : &writable);
    const int result = pselect(descriptor + 1, &readable, &writable, nullptr, &limit, during);
    *revents = 0;
    if (result > 0) *revents = events;
    return result;
}

// Darwin's CLOCK_MONOTONIC runs on while the machine sleeps.
std::int64_t platform_clock_ms() {
    timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Darwin's speed codes are the rates themselves, and a rate set with
// IOSSIOSPEED reads back as it is.
std::uint32_t baud_rate_of(speed_t code) {
    return static_cast<std::uint32_t>(code);
}

// A rate that Darwin's termios lacks is set after the attributes, through
// IOSSIOSPEED.
RateSetting put_rate(termios* settings, std::uint32_t baud_rate) {
    speed_t code = 0;
    if (!speed_code_for(baud_rate, &code)) return RateSetting::after_attributes;
    cfsetispeed(settings, code);
    cfsetospeed(settings, code);
    return RateSetting::in_attributes;
}

// Darwin's termios stops at B230400; the serial driver takes any rate
// through IOSSIOSPEED, after tcsetattr, which would set the old one again.
bool set_rate_directly(int descriptor, std::uint32_t baud_rate) {
    speed_t rate = baud_rate;
    return ioctl(descriptor, IOSSIOSPEED, &rate) == 0;
}

timespec change_time_of(const struct stat& status) {
    return status.st_ctimespec;
}

bool process_start_time(long process_id, std::time_t* started) {
    *started = 0;
    int query[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(process_id)};
    kinfo_proc found = {};
    std::size_t size = sizeof found;
    if (sysctl(query, 4, &found, &size, nullptr, 0) != 0 || size == 0) return false;
    *started = found.kp_proc.p_starttime.tv_sec;
    return true;
}

long flock_holder(const struct stat& locked) {
    static_cast<void>(locked);
    return 0;
}
