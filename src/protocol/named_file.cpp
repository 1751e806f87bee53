#include "protocol/named_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#if __has_include(<unistd.h>)
#include <unistd.h>
#endif

namespace {

// Opening a FIFO waits for a writer unless told not to (reads from a
// regular file never wait either way). Windows has no FIFOs in its file
// system, but its C runtime opens in text mode unless told otherwise, and
// text mode ends a file at its first Ctrl-Z.
#if defined(O_NONBLOCK)
constexpr int reading_flags = O_RDONLY | O_NONBLOCK;
#elif defined(O_BINARY)
constexpr int reading_flags = O_RDONLY | O_BINARY;
#else
constexpr int reading_flags = O_RDONLY;
#endif

NamedFileKind kind_of(const struct stat& status) {
    if (S_ISDIR(status.st_mode)) return NamedFileKind::folder;
    return S_ISREG(status.st_mode) ? NamedFileKind::regular : NamedFileKind::not_regular;
}

bool to_be_opened(NamedFileKind kind, bool open_any) {
    return kind == NamedFileKind::regular || (kind == NamedFileKind::not_regular && open_any);
}

}  // namespace

NamedFileKind open_named_file_for_reading(const char* file_name, bool open_any, std::FILE** file) {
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
