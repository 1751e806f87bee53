// The POSIX layer's calls that are Linux's own, each a whole function, and
// their Darwin twins in posix_darwin.cpp (the build takes one of the two):
// the wait for a descriptor (ppoll), the clock that counts a suspend
// (CLOCK_BOOTTIME), the rates of termios' speed codes, a file's change time
// (st_ctim), and what the claim asks of other processes: when one started
// (/proc) and which holds a lock on a file (/proc/locks).
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "platform/posix_internal.h"

int wait_on(int descriptor, short events, const timespec& limit, const sigset_t* during,
            short* revents) {
    pollfd watched = {descriptor, events, 0};
    const int result = ppoll(&watched, descriptor < 0 ? 0 : 1, &limit, during);
    *revents = watched.revents;
    return result;
}

// CLOCK_MONOTONIC stops while the machine sleeps; CLOCK_BOOTTIME does not.
std::int64_t platform_clock_ms() {
    timespec now = {};
    clock_gettime(CLOCK_BOOTTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

std::uint32_t baud_rate_of(speed_t code) {
    return baud_rate_in_table(code);
}

// A rate that termios has no code for cannot be set.
RateSetting put_rate(termios* settings, std::uint32_t baud_rate) {
    speed_t code = 0;
    if (!speed_code_for(baud_rate, &code)) return RateSetting::impossible;
    cfsetispeed(settings, code);
    cfsetospeed(settings, code);
    return RateSetting::in_attributes;
}

bool set_rate_directly(int descriptor, std::uint32_t baud_rate) {
    static_cast<void>(descriptor);
    static_cast<void>(baud_rate);
    return false;
}

timespec change_time_of(const struct stat& status) {
    return status.st_ctim;
}

bool process_start_time(long process_id, std::time_t* started) {
    *started = 0;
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
}

long flock_holder(const struct stat& locked) {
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
}
