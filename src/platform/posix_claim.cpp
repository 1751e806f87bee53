// The POSIX layer's claim on the port: a lock file in the UUCP convention,
// taken before the first open, kept through the let-go before a reopen and
// given up by the last close and at every exit.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "platform/posix_internal.h"

namespace {

// The claim on the port that outlives its descriptor, so that nobody takes
// the port while the run has let go of it for a reopen: a lock file as the
// UUCP convention has it, which other serial programs honour too. It is
// named LCK.. and the device's last name (a link's target's: every name of
// one device shares the lock) and holds the owner's process id in ten ASCII
// characters and a line feed. Taken before the first open, kept through
// the let-go, removed by the last close and at every exit. Where no lock
// directory is writable there is no claim, and the port is the run's only
// while it is open.
constexpr const char* lock_directories[] = {"/run/lock", "/var/lock"};
constexpr std::size_t lock_file_size = 128;

struct PortClaim {
    char named_file[64] = {};         // as named; "" while none is claimed
    char device_file[PATH_MAX] = {};  // as resolved then
    char lock_file[lock_file_size] = {};
};
PortClaim port_claim;

// The lock file that refused the last open, and the process it names (0:
// it names none that can be read).
char refusing_claim[lock_file_size] = "";
long refusing_holder = 0;

// The device behind a path, links followed; the path itself when it
// cannot be resolved (a device that is missing for the moment).
void resolve_device_file(const char* file, char* resolved) {
    if (realpath(file, resolved) == nullptr) std::snprintf(resolved, PATH_MAX, "%s", file);
}

// The lock file for a device, in the first writable lock directory.
bool lock_file_for(const char* device_file, char* lock_file) {
    const char* slash = std::strrchr(device_file, '/');
    const char* last_name = slash != nullptr ? slash + 1 : device_file;
    for (const char* directory : lock_directories) {
        if (access(directory, W_OK | X_OK) != 0) continue;
        const int length =
            std::snprintf(lock_file, lock_file_size, "%s/LCK..%s", directory, last_name);
        return length > 0 && static_cast<std::size_t>(length) < lock_file_size;
    }
    return false;
}

enum class LockHolder { none, alive, dead, unknown };

// Who holds a lock file: nobody (it is gone), a live process, a process
// that has ended (a stale lock, left by a run that was killed), or a
// holder that the file does not name (being written, or not in the
// convention), which counts as alive.
LockHolder lock_holder(const char* lock_file, long* process_id) {
    *process_id = 0;
    const int descriptor = open(lock_file, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (descriptor < 0) return errno == ENOENT ? LockHolder::none : LockHolder::unknown;
    char text[16] = {};
    const ssize_t length = read(descriptor, text, sizeof text - 1);
    close(descriptor);
    if (length <= 0) return LockHolder::unknown;
    char* end = nullptr;
    const long holder = std::strtol(text, &end, 10);
    if (end == text || holder <= 0) return LockHolder::unknown;
    *process_id = holder;
    if (holder == static_cast<long>(getpid())) return LockHolder::dead;  // an earlier boot's
    return kill(static_cast<pid_t>(holder), 0) == 0 || errno != ESRCH ? LockHolder::alive
                                                                      : LockHolder::dead;
}

// Writes a new lock file, only where none is. False when one is there.
bool create_lock_file(const char* lock_file) {
    const int descriptor = open(lock_file, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (descriptor < 0) return false;
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(getpid()));
    const bool written = write(descriptor, text, static_cast<std::size_t>(length)) == length;
    close(descriptor);
    if (!written) unlink(lock_file);
    return written;
}

}  // namespace

void release_claim() {
    if (port_claim.lock_file[0] != '\0') {
        // Only a lock that is still this run's own is removed.
        long holder = 0;
        if (lock_holder(port_claim.lock_file, &holder) != LockHolder::none &&
            holder == static_cast<long>(getpid())) {
            unlink(port_claim.lock_file);
        }
    }
    port_claim = PortClaim{};
}

namespace {

ClaimOutcome refused_by(const char* lock_file, long holder) {
    std::snprintf(refusing_claim, sizeof refusing_claim, "%s", lock_file);
    refusing_holder = holder;
    return ClaimOutcome::refused;
}

}  // namespace

ClaimOutcome claim_port(const char* file) {
    char resolved[PATH_MAX];
    resolve_device_file(file, resolved);
    refusing_claim[0] = '\0';
    refusing_holder = 0;
    // While the device restarts, a link to it may lead nowhere.
    if (port_claim.named_file[0] != '\0' && (std::strcmp(port_claim.named_file, file) == 0 ||
                                             std::strcmp(port_claim.device_file, resolved) == 0)) {
        return ClaimOutcome::held;
    }
    release_claim();
    char lock_file[lock_file_size];
    if (!lock_file_for(resolved, lock_file)) return ClaimOutcome::taken;
    // A device that is not there is not claimed, so that a run that names a
    // port that does not exist writes nothing and keeps no other run from
    // learning that it does not exist; another run's claim on it (its device
    // restarting) is named all the same.
    if (access(file, F_OK) != 0) {
        long holder = 0;
        const LockHolder found = lock_holder(lock_file, &holder);
        if (found == LockHolder::alive || found == LockHolder::unknown) {
            return refused_by(lock_file, holder);
        }
        return ClaimOutcome::taken;
    }
    // A stale lock is removed and the lock tried again; a few tries, in
    // case another program takes it over at the same time.
    constexpr int lock_tries = 3;
    for (int attempt = 0; attempt < lock_tries; ++attempt) {
        if (create_lock_file(lock_file)) {
            std::snprintf(port_claim.named_file, sizeof port_claim.named_file, "%s", file);
            std::snprintf(port_claim.device_file, sizeof port_claim.device_file, "%s", resolved);
            std::snprintf(port_claim.lock_file, sizeof port_claim.lock_file, "%s", lock_file);
            return ClaimOutcome::taken;
        }
        if (errno != EEXIST)
            return ClaimOutcome::taken;  // a directory that takes no lock: no claim
        long holder = 0;
        switch (lock_holder(lock_file, &holder)) {
            case LockHolder::none: continue;
            case LockHolder::dead: unlink(lock_file); continue;
            case LockHolder::alive:
            case LockHolder::unknown: return refused_by(lock_file, holder);
        }
    }
    return ClaimOutcome::taken;
}

const char* platform_port_claim() {
    return refusing_claim;
}

long platform_port_claim_holder() {
    return refusing_holder;
}
