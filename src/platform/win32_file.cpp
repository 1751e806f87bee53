// The Windows layer's files: opening a file named on the command line
// through the C runtime, as bytes. The stamps are win32_file_stamp.cpp's.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cstdio>

#include "platform/platform.h"

namespace {

// The C runtime opens in text mode unless told otherwise, and text mode
// ends a file at its first Ctrl-Z. Windows has no FIFOs in its file system
// to wait on.
constexpr int reading_flags = _O_RDONLY | _O_BINARY;

// The C runtime's own record, as its stat() gives it (64-bit times, a
// 32-bit size).
NamedFileKind kind_of(const struct _stat64i32& status) {
    const unsigned int type = status.st_mode & _S_IFMT;
    if (type == _S_IFDIR) return NamedFileKind::folder;
    return type == _S_IFREG ? NamedFileKind::regular : NamedFileKind::not_regular;
}

bool to_be_opened(NamedFileKind kind, bool open_any) {
    return kind == NamedFileKind::regular || (kind == NamedFileKind::not_regular && open_any);
}

// Gives the descriptor back and says why nothing was opened.
NamedFileKind not_opened(int descriptor, NamedFileKind kind) {
    _close(descriptor);
    return kind;
}

}  // namespace

NamedFileKind platform_open_named_file(const char* file_name, bool open_any, std::FILE** file) {
    *file = nullptr;
    struct _stat64i32 status = {};
    if (_stat64i32(file_name, &status) != 0) return NamedFileKind::missing;
    const NamedFileKind named = kind_of(status);
    if (!to_be_opened(named, open_any)) return named;

    const int descriptor = _open(file_name, reading_flags);
    if (descriptor < 0) return NamedFileKind::missing;
    // The name may have been given to something else since it was looked up.
    if (_fstat64i32(descriptor, &status) != 0)
        return not_opened(descriptor, NamedFileKind::missing);
    const NamedFileKind opened = kind_of(status);
    if (!to_be_opened(opened, open_any)) return not_opened(descriptor, opened);
    *file = _fdopen(descriptor, "rb");
    if (*file == nullptr) return not_opened(descriptor, NamedFileKind::missing);
    return opened;
}
