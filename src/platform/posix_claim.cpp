// The POSIX layer's claim on the port (what it promises: platform.h): an
// flock on a file of the utility's own, which every run sees, and lock
// files in the UUCP convention, which other serial programs honour too.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/sysmacros.h>
#endif

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "platform/posix_internal.h"

namespace {

// Where other programs keep their lock files; both are read, and the
// first that this user may write gets the run's own. A lock file is
// named LCK.. and the device's last name (a link's target's), or LK. and
// the device's numbers (the file system's major number, the device's
// major and minor: every name of one device shares it), and holds the
// owner's process id in ten ASCII characters and a line feed.
constexpr const char* lock_directories[] = {"/run/lock", "/var/lock"};
// The utility's own lock, which every user can take (many systems let
// only root and a group write their lock directory, some have none): an
// flock on a file named by the device's numbers in a directory that every
// user may write and nobody may empty of another's files (root's, sticky).
// The kernel lets go of it however the process ends, so it is never stale.
// Every run takes it first, so that two runs never meet in the lock files.
constexpr const char own_lock_directory[] = "/tmp";
constexpr const char own_lock_prefix[] = "zelvo-transfer-port-";
constexpr std::size_t lock_path_size = 128;
constexpr std::size_t lock_name_size = 64;
// An empty lock, or one of no known form, is taken for one being written
// until it is this old; then it is stale.
constexpr std::time_t unreadable_lock_life_s = 5;
// The process start time and a file's time stamp come from clocks that
// may differ by a second or so.
constexpr std::time_t start_time_slack_s = 2;

enum class LockKind { name, device };
constexpr int lock_kinds = 2;

struct PortClaim {
    char named_file[64] = {};                          // as named; "" while none is claimed
    char device_file[PATH_MAX] = {};                   // as resolved then
    char lock_names[lock_kinds][lock_name_size] = {};  // LCK..NAME, LK.MMM.mmm.nnn
    char written[lock_kinds][lock_path_size] = {};     // the lock files this run wrote
    int own_lock = -1;                                 // the flocked descriptor
    char own_lock_file[lock_path_size] = {};
};
PortClaim port_claim;

// The lock that refused the last open, and the process it names (0: it
// names none that can be read).
char refusing_claim[lock_path_size] = "";
long refusing_holder = 0;
// What the last open that succeeded claimed the port with.
PortClaimKind claim_kind = PortClaimKind::usual;
char claimed_own_lock_file[lock_path_size] = "";

// The device behind a path, links followed; the path itself when it
// cannot be resolved (a device that is missing for the moment).
void resolve_device_file(const char* file, char* resolved) {
    if (realpath(file, resolved) == nullptr) std::snprintf(resolved, PATH_MAX, "%s", file);
}

void name_lock_of(const char* device_file, char* name) {
    const char* slash = std::strrchr(device_file, '/');
    std::snprintf(name, lock_name_size, "LCK..%.*s", static_cast<int>(lock_name_size - 6),
                  slash != nullptr ? slash + 1 : device_file);
}

void name_locks(const char* device_file, const struct stat& device, PortClaim* claim) {
    name_lock_of(device_file, claim->lock_names[static_cast<int>(LockKind::name)]);
    std::snprintf(claim->lock_names[static_cast<int>(LockKind::device)], lock_name_size,
                  "LK.%03u.%03u.%03u", static_cast<unsigned>(major(device.st_dev)),
                  static_cast<unsigned>(major(device.st_rdev)),
                  static_cast<unsigned>(minor(device.st_rdev)));
}

bool lock_path(const char* directory, const char* name, char* path) {
    const int length = std::snprintf(path, lock_path_size, "%s/%s", directory, name);
    return length > 0 && static_cast<std::size_t>(length) < lock_path_size;
}

enum class LockHolder {
    none,   // no lock: nothing there, or no regular file (a FIFO, a directory, a link)
    alive,  // a live process, or a lock that is being written
    stale,  // a process that ended, one started after the lock was written, an old unreadable lock
};

struct LockFound {
    LockHolder holder = LockHolder::none;
    long process_id = 0;
    dev_t device = 0;
    ino_t inode = 0;
};

bool process_alive(long process_id) {
    return kill(static_cast<pid_t>(process_id), 0) == 0 || errno != ESRCH;
}

// The process id of a lock in the ASCII form (padded or not, with or
// without its line feed), or 0.
long process_id_in(const char* text, ssize_t length) {
    long process_id = 0;
    ssize_t at = 0;
    while (at < length && text[at] == ' ') ++at;
    if (at == length) return 0;
    for (; at < length && text[at] >= '0' && text[at] <= '9'; ++at) {
        if (process_id > 99999999) return 0;
        process_id = process_id * 10 + (text[at] - '0');
    }
    if (at < length && text[at] == '\n') ++at;
    return at == length ? process_id : 0;
}

// Who holds a lock file. It is opened without following a link or
// waiting (a FIFO would hold the open for ever), and only a regular file
// counts.
LockFound lock_holder(const char* path) {
    LockFound found;
    struct stat status = {};
    char text[16] = {};
    ssize_t length = 0;
    const int descriptor = open(path, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (descriptor >= 0) {
        const bool regular = fstat(descriptor, &status) == 0 && S_ISREG(status.st_mode);
        length = regular ? read(descriptor, text, sizeof text) : 0;
        close(descriptor);
        if (!regular) return found;
    } else if (errno != EACCES || lstat(path, &status) != 0 || !S_ISREG(status.st_mode)) {
        return found;  // a lock that this user may not read counts as one of no known form
    }
    found.device = status.st_dev;
    found.inode = status.st_ino;
    found.process_id = process_id_in(text, length);
    const std::time_t now = std::time(nullptr);
    const std::time_t written = status.st_mtime;
    if (found.process_id <= 0) {
        found.process_id = 0;
        const std::time_t age = now > written ? now - written : written - now;
        found.holder = age > unreadable_lock_life_s ? LockHolder::stale : LockHolder::alive;
        return found;
    }
    // A lock that names this process is an earlier boot's.
    if (found.process_id == static_cast<long>(getpid()) || !process_alive(found.process_id)) {
        found.holder = LockHolder::stale;
        return found;
    }
    // A process that started after the lock was written reused the id of
    // the one that wrote it.
    std::time_t started = 0;
    const bool reused =
        process_start_time(found.process_id, &started) && started > written + start_time_slack_s;
    found.holder = reused ? LockHolder::stale : LockHolder::alive;
    return found;
}

ClaimOutcome refused_by(const char* path, long holder) {
    std::snprintf(refusing_claim, sizeof refusing_claim, "%s", path);
    refusing_holder = holder;
    return ClaimOutcome::refused;
}

// A private name in a lock directory, for a lock on its way in or out.
bool private_path(const char* directory, const char* purpose, char* path) {
    char name[lock_name_size];
    std::snprintf(name, sizeof name, "LTMP.%ld.%s", static_cast<long>(getpid()), purpose);
    return lock_path(directory, name, path);
}

// Takes a stale lock out of the way so that two runs never both do: it is
// renamed to a private name, which only one of them can, read again and
// removed only when it is still the stale lock that was judged; otherwise
// it is put back.
void remove_stale_lock(const char* directory, const char* path, const LockFound& judged) {
    char aside[lock_path_size];
    if (!private_path(directory, "stale", aside)) return;
    if (rename(path, aside) != 0) return;
    const LockFound again = lock_holder(aside);
    if (again.holder == LockHolder::stale && again.device == judged.device &&
        again.inode == judged.inode && again.process_id == judged.process_id) {
        unlink(aside);
        return;
    }
    // Without replacing one that was written meanwhile: a link fails then.
    if (link(aside, path) != 0 && errno != EEXIST) rename(aside, path);
    unlink(aside);
}

enum class LockWrite { written, there, impossible };

// Writes a lock file, only where none is: under a private name first, then
// linked into place, so that it never shows without the process id.
LockWrite write_lock(const char* directory, const char* path) {
    char private_file[lock_path_size];
    if (!private_path(directory, "new", private_file)) return LockWrite::impossible;
    unlink(private_file);  // one that an earlier process of this id left
    const int descriptor =
        open(private_file, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (descriptor < 0) return LockWrite::impossible;
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%10ld\n", static_cast<long>(getpid()));
    // Readable by every user, whatever the umask.
    const bool written = fchmod(descriptor, 0644) == 0 &&
                         write(descriptor, text, static_cast<std::size_t>(length)) == length;
    close(descriptor);
    const int linked = written ? link(private_file, path) : -1;
    const int link_error = errno;
    unlink(private_file);
    if (linked == 0) return LockWrite::written;
    return written && link_error == EEXIST ? LockWrite::there : LockWrite::impossible;
}

// The first lock directory that this user may write, or nullptr.
const char* writable_lock_directory() {
    for (const char* directory : lock_directories) {
        struct stat status = {};
        if (stat(directory, &status) == 0 && S_ISDIR(status.st_mode) &&
            access(directory, W_OK | X_OK) == 0) {
            return directory;
        }
    }
    return nullptr;
}

// Takes one lock name: refused by a live holder in either directory; a
// stale lock in the writable one is taken over; where the name holds
// something that is no lock, nothing is written.
ClaimOutcome take_lock(const char* name, const char* writable, char* written) {
    for (const char* directory : lock_directories) {
        char path[lock_path_size];
        if (!lock_path(directory, name, path)) continue;
        const LockFound found = lock_holder(path);
        if (found.holder == LockHolder::alive) return refused_by(path, found.process_id);
    }
    char path[lock_path_size];
    if (writable == nullptr || !lock_path(writable, name, path)) return ClaimOutcome::taken;
    // A few tries, in case another program takes the lock at the same time.
    constexpr int lock_tries = 3;
    for (int attempt = 0; attempt < lock_tries; ++attempt) {
        switch (write_lock(writable, path)) {
            case LockWrite::written:
                std::snprintf(written, lock_path_size, "%s", path);
                return ClaimOutcome::taken;
            case LockWrite::impossible: return ClaimOutcome::taken;
            case LockWrite::there: break;
        }
        const LockFound found = lock_holder(path);
        switch (found.holder) {
            case LockHolder::alive: return refused_by(path, found.process_id);
            case LockHolder::none: {
                // Gone meanwhile, or no regular file, which is left alone.
                struct stat status = {};
                if (lstat(path, &status) == 0) return ClaimOutcome::taken;
                break;
            }
            case LockHolder::stale: remove_stale_lock(writable, path, found); break;
        }
    }
    return ClaimOutcome::taken;
}

enum class OwnLock { taken, held_elsewhere, impossible };

// Whether a directory is one where no user may remove or replace
// another's file: root's, sticky, writable by all.
bool safe_shared_directory(int directory) {
    struct stat status = {};
    return fstat(directory, &status) == 0 && S_ISDIR(status.st_mode) && status.st_uid == 0 &&
           (status.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
}

// Takes the utility's own lock for a device. An existing file is opened
// without O_CREAT, which a system that protects regular files in sticky
// directories refuses for another user's; a link, a FIFO or a directory
// is no lock. Once locked, the file must still be the one under the name:
// a run that ends removes its file while it holds the lock.
OwnLock take_own_lock(const char* device_lock_name, PortClaim* claim) {
    char name[lock_path_size];
    std::snprintf(name, sizeof name, "%s%s", own_lock_prefix, device_lock_name);
    if (!lock_path(own_lock_directory, name, claim->own_lock_file)) return OwnLock::impossible;
    const int directory = open(own_lock_directory, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory < 0) return OwnLock::impossible;
    OwnLock outcome = OwnLock::impossible;
    constexpr int lock_tries = 3;
    for (int attempt = 0; attempt < lock_tries && safe_shared_directory(directory); ++attempt) {
        constexpr int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
        int descriptor = openat(directory, name, flags);
        if (descriptor < 0 && errno == ENOENT) {
            descriptor = openat(directory, name, flags | O_CREAT | O_EXCL, 0644);
            if (descriptor >= 0) fchmod(descriptor, 0644);  // whatever the umask
            if (descriptor < 0 && errno == EEXIST) continue;
        }
        if (descriptor < 0) break;
        struct stat opened = {};
        if (fstat(descriptor, &opened) != 0 || !S_ISREG(opened.st_mode)) {
            close(descriptor);
            break;
        }
        if (flock(descriptor, LOCK_EX | LOCK_NB) != 0) {
            const bool held = errno == EWOULDBLOCK;
            if (held) refused_by(claim->own_lock_file, flock_holder(opened));
            close(descriptor);
            outcome = held ? OwnLock::held_elsewhere : OwnLock::impossible;
            break;
        }
        struct stat named = {};
        if (fstatat(directory, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == opened.st_dev && named.st_ino == opened.st_ino) {
            claim->own_lock = descriptor;
            outcome = OwnLock::taken;
            break;
        }
        close(descriptor);  // removed or replaced since it was opened
    }
    close(directory);
    if (outcome != OwnLock::taken) claim->own_lock_file[0] = '\0';
    return outcome;
}

void release(PortClaim* claim) {
    for (const char* path : claim->written) {
        // Only a lock that is still this run's own is removed.
        if (path[0] != '\0' && lock_holder(path).process_id == static_cast<long>(getpid())) {
            unlink(path);
        }
    }
    if (claim->own_lock >= 0) {
        // Removed while it is still held, where this user may: a run that
        // opened it meanwhile finds it gone once it has the lock, and opens
        // the next one. Another user's file stays for the next run.
        struct stat named = {};
        struct stat held = {};
        if (lstat(claim->own_lock_file, &named) == 0 && fstat(claim->own_lock, &held) == 0 &&
            named.st_dev == held.st_dev && named.st_ino == held.st_ino) {
            unlink(claim->own_lock_file);
        }
        close(claim->own_lock);
    }
    *claim = PortClaim{};
}

// Claims a device that is there: the own lock first, then both lock files.
ClaimOutcome take_claim(const char* file, const char* resolved, const struct stat& device) {
    PortClaim claim;
    std::snprintf(claim.named_file, sizeof claim.named_file, "%s", file);
    std::snprintf(claim.device_file, sizeof claim.device_file, "%s", resolved);
    name_locks(resolved, device, &claim);
    const OwnLock own = take_own_lock(claim.lock_names[static_cast<int>(LockKind::device)], &claim);
    if (own == OwnLock::held_elsewhere) {
        // Named by its lock file where the holder wrote one, as other
        // programs know it.
        char unused[lock_path_size];
        if (take_lock(claim.lock_names[0], nullptr, unused) != ClaimOutcome::refused) {
            take_lock(claim.lock_names[1], nullptr, unused);
        }
        return ClaimOutcome::refused;
    }
    const char* writable = writable_lock_directory();
    for (int kind = 0; kind < lock_kinds; ++kind) {
        if (take_lock(claim.lock_names[kind], writable, claim.written[kind]) ==
            ClaimOutcome::refused) {
            release(&claim);
            return ClaimOutcome::refused;
        }
    }
    const bool lock_files = claim.written[0][0] != '\0' || claim.written[1][0] != '\0';
    claim_kind = lock_files            ? PortClaimKind::usual
                 : claim.own_lock >= 0 ? PortClaimKind::own_lock_only
                                       : PortClaimKind::open_port_only;
    std::snprintf(claimed_own_lock_file, sizeof claimed_own_lock_file, "%s", claim.own_lock_file);
    port_claim = claim;
    return ClaimOutcome::taken;
}

}  // namespace

void release_claim() {
    release(&port_claim);
}

ClaimOutcome claim_port(const char* file) {
    char resolved[PATH_MAX];
    resolve_device_file(file, resolved);
    refusing_claim[0] = '\0';
    refusing_holder = 0;
    struct stat device = {};
    const bool present = stat(file, &device) == 0;
    if (port_claim.named_file[0] != '\0' && (std::strcmp(port_claim.named_file, file) == 0 ||
                                             std::strcmp(port_claim.device_file, resolved) == 0)) {
        // While the device restarts, a link to it may lead nowhere. Once the
        // name leads to a device again, it must be the claimed one, or one
        // that nobody else claims, which is then claimed in its stead.
        if (!present) return ClaimOutcome::held;
        PortClaim now;
        name_locks(resolved, device, &now);
        const int by_device = static_cast<int>(LockKind::device);
        if (std::strcmp(now.lock_names[by_device], port_claim.lock_names[by_device]) == 0) {
            return ClaimOutcome::held;
        }
        PortClaim before = port_claim;
        port_claim = PortClaim{};
        const ClaimOutcome outcome = take_claim(file, resolved, device);
        if (outcome == ClaimOutcome::refused) {
            port_claim = before;
        } else {
            release(&before);
        }
        return outcome;
    }
    release_claim();
    // A device that is not there is not claimed, so that a run that names a
    // port that does not exist writes nothing and keeps no other run from
    // learning that it does not exist; another run's claim on its name (its
    // device restarting) is named all the same.
    if (!present) {
        char name[lock_name_size];
        name_lock_of(resolved, name);
        char unused[lock_path_size];
        return take_lock(name, nullptr, unused);
    }
    return take_claim(file, resolved, device);
}

const char* platform_port_claim() {
    return refusing_claim;
}

long platform_port_claim_holder() {
    return refusing_holder;
}

PortClaimTaken platform_port_claim_taken() {
    return {claim_kind, claimed_own_lock_file};
}
