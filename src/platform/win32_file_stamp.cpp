// The Windows layer's file stamps: what the system says of an open file,
// and its read at an offset, which leaves the file's own position alone.
#include <windows.h>
// The C runtime's descriptors' handles.
#include <io.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdio>

#include "platform/platform.h"

namespace {

// The modification time to the second, as the C runtime keeps it.
constexpr std::int64_t ns_per_second = 1000000000;

// FILE_BASIC_INFO's ChangeTime, in 100 ns since 1601; 0 when the system
// does not say.
std::int64_t change_time_of(intptr_t os_handle) {
    FILE_BASIC_INFO information{};
    if (os_handle == -1 ||
        GetFileInformationByHandleEx(reinterpret_cast<HANDLE>(os_handle),  // NOLINT
                                     FileBasicInfo, &information, sizeof information) == 0) {
        return 0;
    }
    return information.ChangeTime.QuadPart;
}

}  // namespace

FileStatusRead platform_file_status(std::FILE* file, FileStatus* status) {
    *status = FileStatus{};
    const int descriptor = _fileno(file);
    if (descriptor < 0) return FileStatusRead::no_system_file;
    struct stat found = {};
    if (fstat(descriptor, &found) != 0) return FileStatusRead::failed;
    status->size = static_cast<std::int64_t>(found.st_size);
    status->modified_ns = static_cast<std::int64_t>(found.st_mtime) * ns_per_second;
    status->change_time = change_time_of(_get_osfhandle(descriptor));
    return FileStatusRead::read;
}

int platform_read_file_at(std::FILE* stream, std::int64_t offset, unsigned char* destination,
                          int count) {
    const intptr_t os_handle = _get_osfhandle(_fileno(stream));
    if (os_handle == -1 || count < 0) return -1;
    const auto file = reinterpret_cast<HANDLE>(os_handle);  // NOLINT
    // A read at an offset moves a synchronous handle's file pointer too, and
    // the C runtime's own reads of the file go on from there: it is put back.
    LARGE_INTEGER position{};
    if (SetFilePointerEx(file, LARGE_INTEGER{}, &position, FILE_CURRENT) == 0) return -1;
    OVERLAPPED at{};
    at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset) & 0xFFFFFFFFU);
    at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32U);
    DWORD read_count = 0;
    const bool read = ReadFile(file, destination, static_cast<DWORD>(count), &read_count, &at) != 0;
    const bool at_end = !read && GetLastError() == ERROR_HANDLE_EOF;
    if (SetFilePointerEx(file, position, nullptr, FILE_BEGIN) == 0) return -1;
    if (!read) return at_end ? 0 : -1;
    return static_cast<int>(read_count);
}
