// The Windows layer's clock and waits: the performance counter, the sleeps
// (on the system timer, taken again until the counter says the time has
// passed), and a file's change time and its read at an offset.
#include <windows.h>
// The C runtime's descriptors' handles.
#include <io.h>

#include "platform/win32_internal.h"

std::int64_t counter_us() {
    static const std::int64_t ticks_per_second = [] {
        LARGE_INTEGER frequency;
        QueryPerformanceFrequency(&frequency);
        return static_cast<std::int64_t>(frequency.QuadPart);
    }();
    constexpr std::int64_t us_per_second = 1000000;
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    const auto ticks = static_cast<std::int64_t>(now.QuadPart);
    // Split so that the product cannot overflow however long the machine runs.
    return ticks / ticks_per_second * us_per_second +
           ticks % ticks_per_second * us_per_second / ticks_per_second;
}

// The performance counter counts on while the machine sleeps or
// hibernates, as the run's own timing needs (frames that a suspend held
// apart are seen to be apart).
std::int64_t platform_clock_ms() {
    return counter_us() / 1000;
}

namespace {

enum class SleepKind { whole, until_interrupted };

// A wait on the system timer ends on a tick, and a tick may come before the
// time asked for (the more so while the timer runs at its default 15.6 ms,
// as it does while no port is open); so the wait is taken again until the
// performance counter says that the time has passed.
void sleep_for(int milliseconds, SleepKind kind) {
    const std::int64_t end_us = counter_us() + std::int64_t{milliseconds} * 1000;
    for (;;) {
        if (kind == SleepKind::until_interrupted && platform_interrupt_requested()) return;
        const std::int64_t left_us = end_us - counter_us();
        if (left_us <= 0) return;
        const auto left_ms = static_cast<DWORD>((left_us + 999) / 1000);
        if (kind == SleepKind::until_interrupted && interrupt_event != nullptr) {
            WaitForSingleObject(interrupt_event, left_ms);
        } else {
            Sleep(left_ms);
        }
    }
}

}  // namespace

bool platform_file_change_time(int descriptor, std::int64_t* change_time) {
    *change_time = 0;
    const intptr_t os_handle = _get_osfhandle(descriptor);
    if (os_handle == -1) return false;
    FILE_BASIC_INFO information{};
    if (GetFileInformationByHandleEx(reinterpret_cast<HANDLE>(os_handle),  // NOLINT
                                     FileBasicInfo, &information, sizeof information) == 0) {
        return false;
    }
    *change_time = information.ChangeTime.QuadPart;  // 100 ns since 1601
    return true;
}

int platform_read_file_at(int descriptor, std::int64_t offset, unsigned char* destination,
                          int count) {
    const intptr_t os_handle = _get_osfhandle(descriptor);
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

void platform_sleep_ms(int milliseconds) {
    sleep_for(milliseconds, SleepKind::whole);
}

void platform_sleep_unless_interrupted(int milliseconds) {
    sleep_for(milliseconds, SleepKind::until_interrupted);
}
