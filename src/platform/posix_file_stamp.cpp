// The POSIX layer's file stamps: what the system says of an open file, and
// its read at an offset, which leaves the file's own position alone.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/posix_internal.h"

namespace {

constexpr std::int64_t ns_per_second = 1000000000;

std::int64_t nanoseconds_of(const timespec& time) {
    return static_cast<std::int64_t>(time.tv_sec) * ns_per_second + time.tv_nsec;
}

// The modification time to the nanosecond where the system keeps it
// (POSIX.1-2008's st_mtim), else to the second.
template <typename Status>
std::int64_t modification_ns(const Status& status) {
    if constexpr (requires { status.st_mtim.tv_nsec; }) {
        return nanoseconds_of(status.st_mtim);
    } else {
        return static_cast<std::int64_t>(status.st_mtime) * ns_per_second;
    }
}

}  // namespace

FileStatusRead platform_file_status(std::FILE* file, FileStatus* status) {
    *status = FileStatus{};
    const int descriptor = fileno(file);
    if (descriptor < 0) return FileStatusRead::no_system_file;
    struct stat found = {};
    if (fstat(descriptor, &found) != 0) return FileStatusRead::failed;
    status->size = static_cast<std::int64_t>(found.st_size);
    status->modified_ns = modification_ns(found);
    status->change_time = nanoseconds_of(change_time_of(found));
    return FileStatusRead::read;
}

int platform_read_file_at(std::FILE* file, std::int64_t offset, unsigned char* destination,
                          int count) {
    const int descriptor = fileno(file);
    for (;;) {
        const ssize_t read_count = pread(descriptor, destination, static_cast<std::size_t>(count),
                                         static_cast<off_t>(offset));
        if (read_count >= 0) return static_cast<int>(read_count);
        if (errno != EINTR) return -1;
    }
}
