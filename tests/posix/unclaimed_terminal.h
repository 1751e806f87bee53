// Pseudo-terminals for the POSIX layer's tests that no other run claims.
// A run whose terminal went away (an end-to-end test's vanish or replug)
// keeps its lock file on the terminal's name until it ends, while the
// system hands that name to the next terminal that any test makes: such a
// terminal is set aside, held open so that its name is not handed out
// again, and another one made.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

// The first writable lock directory, or "" when there is none.
inline std::string writable_lock_directory() {
    for (const char* directory : {"/run/lock", "/var/lock"}) {
        if (access(directory, W_OK | X_OK) == 0) return directory;
    }
    return "";
}

// A device's lock by its numbers: LK.MMM.mmm.nnn, or "" when it is missing.
inline std::string device_lock_name_of(const std::string& device_path) {
    struct stat device = {};
    if (stat(device_path.c_str(), &device) != 0) return "";
    char name[64];
    std::snprintf(name, sizeof name, "LK.%03u.%03u.%03u", major(device.st_dev),
                  major(device.st_rdev), minor(device.st_rdev));
    return name;
}

// The lock file of a device by its name (LCK..NAME), in the first writable
// lock directory, or "" when there is none.
inline std::string lock_file_of(const std::string& device_path) {
    const std::string directory = writable_lock_directory();
    if (directory.empty()) return "";
    return directory + "/LCK.." + device_path.substr(device_path.rfind('/') + 1);
}

// The lock file of a device by its numbers, likewise.
inline std::string device_lock_file_of(const std::string& device_path) {
    const std::string directory = writable_lock_directory();
    if (directory.empty()) return "";
    return directory + "/" + device_lock_name_of(device_path);
}

// The file of the utility's own lock for a device.
inline std::string own_lock_file_of(const std::string& device_path) {
    return "/tmp/zelvo-transfer-port-" + device_lock_name_of(device_path);
}

// Whether another open file holds the flock on a file.
inline bool flocked_elsewhere(const std::string& file) {
    const int descriptor = open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return false;
    const bool held = flock(descriptor, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    close(descriptor);
    return held;
}

// Whether the utility's own lock or a lock file claims the device for a
// live process other than this one.
inline bool claimed_by_another_process(const std::string& device_path) {
    if (flocked_elsewhere(own_lock_file_of(device_path))) return true;
    const std::string lock_file = lock_file_of(device_path);
    if (lock_file.empty()) return false;
    // Another test may have put a FIFO where the lock goes: never wait on it.
    const int descriptor = open(lock_file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0) return errno != ENOENT;
    struct stat found = {};
    if (fstat(descriptor, &found) != 0 || !S_ISREG(found.st_mode)) {
        close(descriptor);
        return true;  // not a lock, but another test's: set the terminal aside
    }
    FILE* lock = fdopen(descriptor, "r");
    if (lock == nullptr) {
        close(descriptor);
        return true;
    }
    long holder = 0;
    const bool named = std::fscanf(lock, "%ld", &holder) == 1;
    std::fclose(lock);
    if (!named) return true;  // as the utility counts it: held
    return holder != getpid() && (kill(static_cast<pid_t>(holder), 0) == 0 || errno == EPERM);
}

// The controller of a new pseudo-terminal whose name no other run claims,
// or -1.
inline int open_unclaimed_pseudo_terminal() {
    constexpr int tries = 20;
    for (int tried = 0; tried < tries; ++tried) {
        const int controller = posix_openpt(O_RDWR | O_NOCTTY);
        if (controller < 0 || grantpt(controller) != 0 || unlockpt(controller) != 0) return -1;
        if (!claimed_by_another_process(ptsname(controller))) return controller;
        // Set aside, open, for as long as the test runs.
    }
    return -1;
}
