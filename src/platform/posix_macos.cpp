// The calls of the POSIX layer in which macOS goes its own way, each beside
// the branch of the other systems, so that no other file of the layer holds
// a macOS branch: the rates (Darwin's speed codes are the rates themselves,
// and IOSSIOSPEED sets those its termios lacks) and the line settings that
// carry them, the check for a hang-up (Darwin's poll() does not support
// terminal devices), the output's drain before a close (Darwin counts no
// output that the driver holds), whether a port is a USB device's, the
// field of a file's change time, beside which the file's read at an offset
// lives, though it needs no branch, and what the claim asks of other
// processes: when one started (Linux: /proc; macOS: sysctl) and which holds
// a lock on a file (Linux: /proc/locks; macOS does not say).
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#if defined(__APPLE__)
#include <IOKit/serial/ioss.h>
#include <sys/sysctl.h>
#else
#include <sys/sysmacros.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "platform/posix_internal.h"

namespace {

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
#if defined(__APPLE__)
    // Darwin's speed codes are the rates themselves, and a rate set with
    // IOSSIOSPEED reads back as it is.
    return static_cast<std::uint32_t>(code);
#else
    const SpeedCode* found =
        std::find_if(std::begin(speed_codes), std::end(speed_codes),
                     [code](const SpeedCode& entry) { return entry.code == code; });
    return found == std::end(speed_codes) ? 0 : found->baud_rate;
#endif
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

bool platform_read_line_settings(PortHandle port, LineSettings* settings) {
    termios found = {};
    if (tcgetattr(static_cast<int>(port), &found) != 0) {
        *settings = LineSettings{};
        return false;
    }
    *settings = line_settings_of(found);
    return true;
}

bool platform_set_line_settings(PortHandle port, const LineSettings* settings) {
    const int descriptor = static_cast<int>(port);
    termios wanted = {};
    const bool read = tcgetattr(descriptor, &wanted) == 0;
    if (!read) wanted = termios{};
    speed_t speed = 0;
    const bool termios_has_rate = speed_code_for(settings->baud_rate, &speed);
#if defined(__APPLE__)
    // A rate that Darwin's termios lacks is set below, through IOSSIOSPEED.
    if (termios_has_rate) {
        cfsetispeed(&wanted, speed);
        cfsetospeed(&wanted, speed);
    }
#else
    if (!termios_has_rate) return false;
    cfsetispeed(&wanted, speed);
    cfsetospeed(&wanted, speed);
#endif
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
    if (tcsetattr(descriptor, TCSANOW, &wanted) != 0) return false;
#if defined(__APPLE__)
    // Darwin's termios stops at B230400; the serial driver takes any rate
    // through IOSSIOSPEED, after tcsetattr, which would set the old one again.
    if (!termios_has_rate) {
        speed_t rate = settings->baud_rate;
        if (ioctl(descriptor, IOSSIOSPEED, &rate) != 0) return false;
    }
#endif

    // A driver may accept the call and quietly keep another rate: read back.
    termios applied = {};
    if (tcgetattr(descriptor, &applied) != 0) return false;
    return read && same_line_settings(line_settings_of(applied), *settings);
}

bool platform_file_change_time(int descriptor, std::int64_t* change_time) {
    *change_time = 0;
    struct stat status = {};
    if (fstat(descriptor, &status) != 0) return false;
#if defined(__APPLE__)
    const timespec changed = status.st_ctimespec;
#else
    const timespec changed = status.st_ctim;
#endif
    *change_time = static_cast<std::int64_t>(changed.tv_sec) * 1000000000 + changed.tv_nsec;
    return true;
}

int platform_read_file_at(int descriptor, std::int64_t offset, unsigned char* destination,
                          int count) {
    for (;;) {
        const ssize_t read_count = pread(descriptor, destination, static_cast<std::size_t>(count),
                                         static_cast<off_t>(offset));
        if (read_count >= 0) return static_cast<int>(read_count);
        if (errno != EINTR) return -1;
    }
}

bool process_start_time(long process_id, std::time_t* started) {
    *started = 0;
#if defined(__APPLE__)
    int query[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(process_id)};
    kinfo_proc found = {};
    std::size_t size = sizeof found;
    if (sysctl(query, 4, &found, &size, nullptr, 0) != 0 || size == 0) return false;
    *started = found.kp_proc.p_starttime.tv_sec;
    return true;
#else
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", process_id);
    std::FILE* stat_file = std::fopen(path, "re");
    if (stat_file == nullptr) return false;
    char text[1024] = {};
    const std::size_t length = std::fread(text, 1, sizeof text - 1, stat_file);
    std::fclose(stat_file);
    text[length] = '\0';
    // The name in parentheses may hold spaces and parentheses of its own;
    // the start time, in clock ticks since boot, is the 20th field after it.
    const char* fields = std::strrchr(text, ')');
    unsigned long long ticks = 0;
    if (fields == nullptr ||
        std::sscanf(fields + 1,
                    " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d "
                    "%*d %*d %*d %*d %llu",
                    &ticks) != 1) {
        return false;
    }
    const long ticks_per_second = sysconf(_SC_CLK_TCK);
    timespec now = {};
    timespec since_boot = {};
    if (ticks_per_second <= 0 || clock_gettime(CLOCK_REALTIME, &now) != 0 ||
        clock_gettime(CLOCK_BOOTTIME, &since_boot) != 0) {
        return false;
    }
    *started = now.tv_sec - since_boot.tv_sec +
               static_cast<std::time_t>(ticks / static_cast<unsigned long long>(ticks_per_second));
    return true;
#endif
}

long flock_holder(const struct stat& locked) {
#if defined(__APPLE__)
    static_cast<void>(locked);
    return 0;
#else
    std::FILE* locks = std::fopen("/proc/locks", "re");
    if (locks == nullptr) return 0;
    long holder = 0;
    char line[256];
    while (holder == 0 && std::fgets(line, sizeof line, locks) != nullptr) {
        char kind[16] = {};
        long process_id = 0;
        unsigned int device_major = 0;
        unsigned int device_minor = 0;
        unsigned long inode = 0;
        // "1: FLOCK  ADVISORY  WRITE 1234 00:1b:5678 0 EOF"; a waiter's line
        // has "->" where the kind is.
        if (std::sscanf(line, "%*d: %15s %*s %*s %ld %x:%x:%lu", kind, &process_id, &device_major,
                        &device_minor, &inode) == 5 &&
            std::strcmp(kind, "FLOCK") == 0 && device_major == major(locked.st_dev) &&
            device_minor == minor(locked.st_dev) && inode == locked.st_ino) {
            holder = process_id;
        }
    }
    std::fclose(locks);
    return holder;
#endif
}
