// The Windows layer's open: the line settings it writes and keeps, what a
// driver that refuses them leaves, and why a failed open failed.
#include "scripted_kernel32.h"
#include "win32_layer_tests.h"

WIN32_LAYER_TEST(open_sets_a_known_handshake_and_keeps_the_rest) {
    const PortHandle port = open_scripted_port();
    const DCB& state = scripted.state;
    CHECK(state.fBinary && !state.fOutxCtsFlow && !state.fOutxDsrFlow && !state.fDsrSensitivity);
    CHECK(!state.fOutX && !state.fInX && !state.fNull && !state.fAbortOnError);
    CHECK(state.fDtrControl == DTR_CONTROL_ENABLE && state.fRtsControl == RTS_CONTROL_ENABLE);
    // A USB link leaves the line settings, and every other field, alone.
    DCB rest = state_left_by_another_program();
    CHECK(state.BaudRate == rest.BaudRate && state.ByteSize == rest.ByteSize);
    CHECK(state.Parity == rest.Parity && state.StopBits == rest.StopBits);
    CHECK(state.fParity && state.XonChar == rest.XonChar && state.XoffChar == rest.XoffChar);
    CHECK(state.XonLim == rest.XonLim && state.XoffLim == rest.XoffLim);
    CHECK(scripted.timeouts.ReadIntervalTimeout == DWORD{read_interval_timeout_ms});
    CHECK(scripted.timeouts.WriteTotalTimeoutConstant == DWORD{write_total_constant_ms});
    CHECK(scripted.timer_periods == 1);

    platform_release_port(port, PortRelease::last);
    // Given back as found, before the handle closes.
    rest = state_left_by_another_program();
    CHECK(scripted.closed);
    CHECK(std::memcmp(&scripted.state_at_close, &rest, sizeof(DCB)) == 0);
    CHECK(scripted.timeouts_at_close.ReadIntervalTimeout == MAXDWORD);
    CHECK(scripted.timeouts_at_close.WriteTotalTimeoutConstant == 0);
    CHECK(scripted.timer_periods == 0);
}

WIN32_LAYER_TEST(every_record_written_is_one_the_driver_takes) {
    // What another program or a driver's own defaults may leave.
    struct Case {
        const char* left;
        BYTE parity;
        bool parity_checked;
        char xon, xoff;
        bool error_char;
        WORD xon_limit, xoff_limit;
        DWORD input_queue;
        WORD expected_xon_limit, expected_xoff_limit;
    };
    const Case cases[] = {
        {"sane", EVENPARITY, true, 0x11, 0x13, false, 2048, 512, 0, 2048, 512},
        {"no characters", NOPARITY, false, 0, 0, false, 2048, 512, 0, 2048, 512},
        {"swapped characters", ODDPARITY, true, 0x13, 0x11, false, 100, 100, 0, 100, 100},
        {"an error character", NOPARITY, false, 0x11, 0x13, true, 2048, 512, 0, 2048, 512},
        {"parity checked without parity", NOPARITY, true, 0x11, 0x13, false, 0, 0, 0, 0, 0},
        {"parity unchecked", EVENPARITY, false, 0x11, 0x13, false, 0, 0, 0, 0, 0},
        {"limits beyond a small queue", NOPARITY, false, 0x11, 0x13, false, 2048, 512, 1024, 256,
         256},
        {"limits beyond the held queue", NOPARITY, false, 0x11, 0x13, false, 8192, 8192, 0, 1024,
         1024},
    };
    const LineSettings adapter = {2000000, 8, parity_none, stop_bits_one};
    for (const Case& left : cases) {
        current_test = left.left;
        for (const bool can : {false, true}) {
            set_port_left_by_another_program();
            DCB& state = scripted.state;
            state.Parity = left.parity;
            state.fParity = left.parity_checked;
            state.XonChar = left.xon;
            state.XoffChar = left.xoff;
            state.fErrorChar = left.error_char;
            state.XonLim = left.xon_limit;
            state.XoffLim = left.xoff_limit;
            scripted.input_queue = left.input_queue;
            const PortHandle port = platform_open_port(fresh_port_name());
            CHECK(platform_configure_port(port));
            if (can) {
                LineSettings settings = {};
                CHECK(platform_read_line_settings(port, &settings));
                CHECK(platform_set_line_settings(port, &adapter));
            }
            CHECK(scripted.refused_writes == 0);
            CHECK(state.XonChar == 0x11 && state.XoffChar == 0x13 && !state.fErrorChar);
            CHECK(bool(state.fParity) == (state.Parity != NOPARITY));
            CHECK(state.XonLim == left.expected_xon_limit &&
                  state.XoffLim == left.expected_xoff_limit);
            // The record given back at close is one the driver takes too,
            // with the line settings and the handshake as found.
            platform_release_port(port, PortRelease::last);
            CHECK(scripted.refused_writes == 0);
            CHECK(scripted.state_at_close.Parity == left.parity &&
                  scripted.state_at_close.BaudRate == 9600);
            CHECK(scripted.state_at_close.fRtsControl == RTS_CONTROL_HANDSHAKE);
        }
    }
}

WIN32_LAYER_TEST(a_driver_that_refuses_every_setting) {
    // Some USB drivers fail every SetCommState. A port without flow control
    // is used as it is; one whose flow control stays on cannot be.
    struct Case {
        const char* name;
        bool flow_control_left_on;
        bool refuse_escape;
        LinkMode link;
        int expected_status;
    };
    const Case cases[] = {
        {"USB, no flow control", false, false, LinkMode::USB, exit_success},
        {"USB, no flow control, lines refused too", false, true, LinkMode::USB, exit_success},
        {"USB, flow control on", true, false, LinkMode::USB, exit_port_cannot_configure},
        {"CAN, no flow control", false, false, LinkMode::CAN, exit_line_settings_failed},
        {"CAN, flow control on", true, false, LinkMode::CAN, exit_port_cannot_configure},
    };
    for (const Case& expected : cases) {
        current_test = expected.name;
        set_port_left_by_another_program();
        if (!expected.flow_control_left_on) {
            DCB& state = scripted.state;
            state.fOutxCtsFlow = state.fOutxDsrFlow = state.fOutX = state.fInX = FALSE;
            state.fDtrControl = DTR_CONTROL_DISABLE;
            state.fRtsControl = RTS_CONTROL_DISABLE;
        }
        scripted.refuse_state = true;
        scripted.refuse_escape = expected.refuse_escape;
        const PortStatus status = open_link(fresh_port_name(), expected.link);
        CHECK(exit_status_of(status) == expected.expected_status);
        if (status != PortStatus::cannot_configure) {
            // DTR and RTS raised by themselves, as the refused record would have.
            CHECK(scripted.escapes == ((DWORD{1} << SETDTR) | (DWORD{1} << SETRTS)));
        }
        CHECK(flow_control_off(scripted.state) == !expected.flow_control_left_on);
        close_link();
        CHECK(scripted.closed && scripted.timer_periods == 0);
    }
}

WIN32_LAYER_TEST(can_line_settings_are_read_back) {
    const LineSettings adapter = {2000000, 8, parity_none, stop_bits_one};
    for (const DWORD kept_rate : {DWORD{0}, DWORD{115200}}) {
        const PortHandle port = open_scripted_port();
        scripted.kept_baud_rate = kept_rate;
        LineSettings settings = {};
        CHECK(platform_read_line_settings(port, &settings));
        CHECK(settings.baud_rate == 9600 && settings.byte_size == 7);
        CHECK(platform_set_line_settings(port, &adapter) == (kept_rate == 0));
        // Written over the record as read: the handshake set at open stays.
        CHECK(scripted.state.ByteSize == 8 && scripted.state.StopBits == ONESTOPBIT);
        CHECK(!scripted.state.fOutxCtsFlow && scripted.state.fDtrControl == DTR_CONTROL_ENABLE);
        platform_release_port(port, PortRelease::last);
    }
}

WIN32_LAYER_TEST(open_failures_say_why) {
    struct Case {
        DWORD error;
        PortFailure expected;
    };
    const Case cases[] = {
        {ERROR_FILE_NOT_FOUND, PortFailure::does_not_exist},
        {ERROR_PATH_NOT_FOUND, PortFailure::does_not_exist},
        {ERROR_ACCESS_DENIED, PortFailure::in_use},
        {ERROR_SHARING_VIOLATION, PortFailure::in_use},
        {ERROR_GEN_FAILURE, PortFailure::other},
        {0, PortFailure::none},
    };
    for (const Case& expected : cases) {
        scripted = ScriptedPort{};
        scripted.open_error = expected.error;
        const PortHandle port = platform_open_port(fresh_port_name());
        CHECK((port == no_port) == (expected.error != 0));
        CHECK(platform_port_failure() == expected.expected);
        if (port != no_port) platform_release_port(port, PortRelease::last);
    }
}
