// The POSIX layer's line settings: the four that a CAN link sets, read from
// and written to termios. Where a system's rates differ, posix_linux.cpp and
// posix_darwin.cpp each have a whole function.
#include <termios.h>

#include <algorithm>
#include <cstdint>
#include <iterator>

#include "platform/posix_internal.h"

namespace {

struct SpeedCode {
    std::uint32_t baud_rate;
    speed_t code;
};

constexpr SpeedCode speed_codes[] = {
    {9600, B9600},     {19200, B19200},   {38400, B38400},     {57600, B57600},
    {115200, B115200}, {230400, B230400},
#if defined(B2000000)
    {460800, B460800}, {921600, B921600}, {1000000, B1000000}, {2000000, B2000000},
#endif
};

}  // namespace

std::uint32_t baud_rate_in_table(speed_t code) {
    const SpeedCode* found =
        std::find_if(std::begin(speed_codes), std::end(speed_codes),
                     [code](const SpeedCode& entry) { return entry.code == code; });
    return found == std::end(speed_codes) ? 0 : found->baud_rate;
}

bool speed_code_for(std::uint32_t baud_rate, speed_t* code) {
    const SpeedCode* found =
        std::find_if(std::begin(speed_codes), std::end(speed_codes),
                     [baud_rate](const SpeedCode& entry) { return entry.baud_rate == baud_rate; });
    if (found == std::end(speed_codes)) return false;
    *code = found->code;
    return true;
}

namespace {

LineSettings line_settings_of(const termios& settings) {
    LineSettings line = {};
    line.baud_rate = baud_rate_of(cfgetospeed(&settings));
    switch (settings.c_cflag & CSIZE) {
        case CS5: line.byte_size = 5; break;
        case CS6: line.byte_size = 6; break;
        case CS7: line.byte_size = 7; break;
        default: line.byte_size = 8; break;
    }
    line.parity = parity_none;
    if ((settings.c_cflag & PARENB) != 0) {
        line.parity = (settings.c_cflag & PARODD) != 0 ? parity_odd : parity_even;
    }
    line.stop_bits = (settings.c_cflag & CSTOPB) != 0 ? stop_bits_two : stop_bits_one;
    return line;
}

}  // namespace

bool platform_read_line_settings(PortHandle port, LineSettings* settings) {
    termios found = {};
    if (tcgetattr(static_cast<int>(port), &found) != 0) {
        *settings = LineSettings{};
        return false;
    }
    *settings = line_settings_of(found);
    return true;
}

bool platform_set_line_settings(PortHandle port, const LineSettings* settings) {
    const int descriptor = static_cast<int>(port);
    termios wanted = {};
    const bool read = tcgetattr(descriptor, &wanted) == 0;
    if (!read) wanted = termios{};
    const RateSetting rate = put_rate(&wanted, settings->baud_rate);
    if (rate == RateSetting::impossible) return false;
    wanted.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | PARODD | CSTOPB);
    switch (settings->byte_size) {
        case 5: wanted.c_cflag |= CS5; break;
        case 6: wanted.c_cflag |= CS6; break;
        case 7: wanted.c_cflag |= CS7; break;
        default: wanted.c_cflag |= CS8; break;
    }
    if (settings->parity != parity_none) {
        wanted.c_cflag |= PARENB | (settings->parity == parity_odd ? PARODD : 0);
    }
    // A terminal knows one or two stop bits; one and a half becomes two.
    if (settings->stop_bits != stop_bits_one) wanted.c_cflag |= CSTOPB;
    if (tcsetattr(descriptor, TCSANOW, &wanted) != 0) return false;
    if (rate == RateSetting::after_attributes &&
        !set_rate_directly(descriptor, settings->baud_rate)) {
        return false;
    }

    // A driver may accept the call and quietly keep another rate: read back.
    termios applied = {};
    if (tcgetattr(descriptor, &applied) != 0) return false;
    return read && same_line_settings(line_settings_of(applied), *settings);
}
