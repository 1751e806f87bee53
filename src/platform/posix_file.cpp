// The POSIX layer's files: opening a file named on the command line without
// ever waiting on it. Every build opens files for real, the tests' too
// (zelvo_command_files); the stamps are posix_file_stamp.cpp's.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include "platform/platform.h"

namespace {

// Opening a FIFO waits for a writer unless told not to (reads from a
// regular file never wait either way).
constexpr int reading_flags = O_RDONLY | O_NONBLOCK;

NamedFileKind kind_of(const struct stat& status) {
    if (S_ISDIR(status.st_mode)) return NamedFileKind::folder;
    return S_ISREG(status.st_mode) ? NamedFileKind::regular : NamedFileKind::not_regular;
}

bool to_be_opened(NamedFileKind kind, bool open_any) {
    return kind == NamedFileKind::regular || (kind == NamedFileKind::not_regular && open_any);
}

}  // namespace

NamedFileKind platform_open_named_file(const char* file_name, bool open_any, std::FILE** file) {
    *file = nullptr;
    struct stat status = {};
    if (stat(file_name, &status) != 0) return NamedFileKind::missing;
    NamedFileKind kind = kind_of(status);
    if (!to_be_opened(kind, open_any)) return kind;

    const int descriptor = open(file_name, reading_flags);
    if (descriptor < 0) return NamedFileKind::missing;
    // The name may have been given to something else since it was looked up.
    if (fstat(descriptor, &status) != 0) {
        close(descriptor);
        return NamedFileKind::missing;
    }
    kind = kind_of(status);
    if (!to_be_opened(kind, open_any)) {
        close(descriptor);
        return kind;
    }
    *file = fdopen(descriptor, "rb");
    if (*file == nullptr) {
        close(descriptor);
        return NamedFileKind::missing;
    }
    return kind;
}
