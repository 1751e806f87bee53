// The Windows layer's clock and waits: the performance counter, the sleeps
// (on the system timer, taken again until the counter says the time has
// passed).
#include <windows.h>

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

void platform_sleep_ms(int milliseconds) {
    sleep_for(milliseconds, SleepKind::whole);
}

void platform_sleep_unless_interrupted(int milliseconds) {
    sleep_for(milliseconds, SleepKind::until_interrupted);
}
