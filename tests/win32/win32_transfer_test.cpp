// The Windows layer's reads and writes: line errors, a port gone behind
// empty reads, waiting bytes, the sleeps and time-outs on the scripted
// clock, and the timer raised while a port is open.
#include "scripted_kernel32.h"
#include "win32_layer_tests.h"

WIN32_LAYER_TEST(a_failed_transfer_clears_the_line_error_and_says_why) {
    struct Case {
        DWORD error;
        PortFailure expected;
        DWORD status_error;  // nonzero: ClearCommError fails with it
        DWORD line_errors;   // what ClearCommError reports
    };
    const Case cases[] = {
        {ERROR_DEVICE_REMOVED, PortFailure::stopped_working, 0, 0},
        {ERROR_ACCESS_DENIED, PortFailure::stopped_working, 0, 0},
        {ERROR_BAD_COMMAND, PortFailure::stopped_working, 0, 0},
        {ERROR_OPERATION_ABORTED, PortFailure::stopped_working, 0, 0},
        {ERROR_NOT_READY, PortFailure::stopped_working, 0, 0},
        {ERROR_DEVICE_NOT_CONNECTED, PortFailure::stopped_working, 0, 0},
        {433, PortFailure::stopped_working, 0, 0},  // ERROR_NO_SUCH_DEVICE
        {ERROR_DEV_NOT_EXIST, PortFailure::stopped_working, 0, 0},
        {ERROR_IO_DEVICE, PortFailure::stopped_working, 0, 0},
        {ERROR_INVALID_HANDLE, PortFailure::stopped_working, 0, 0},
        {ERROR_FILE_NOT_FOUND, PortFailure::stopped_working, 0, 0},
        {ERROR_DEVICE_REMOVED, PortFailure::stopped_working, ERROR_INVALID_PARAMETER, 0},
        {ERROR_INVALID_PARAMETER, PortFailure::other, 0, 0},
        // A driver that always fails ClearCommError: the transfer's own code
        // decides.
        {ERROR_INVALID_PARAMETER, PortFailure::other, ERROR_INVALID_PARAMETER, 0},
        // The abort of a port that stops at a line error, which the status
        // shows: not an unplugged device.
        {ERROR_OPERATION_ABORTED, PortFailure::other, 0, CE_FRAME},
        {ERROR_OPERATION_ABORTED, PortFailure::other, 0, CE_OVERRUN | CE_RXPARITY},
    };
    unsigned char bytes[9] = {};
    for (const Case& expected : cases) {
        const PortHandle port = open_scripted_port();
        scripted.transfer_error = expected.error;
        scripted.status_error = expected.status_error;
        scripted.line_errors = expected.line_errors;
        CHECK(platform_read_port(port, bytes, 9) == 0);
        CHECK(scripted.clear_errors == 1);
        // A port that fails at once still takes the read's time-out.
        CHECK(scripted.slept_ms == DWORD{read_total_timeout_ms(9)});
        CHECK(platform_port_failure() == expected.expected);
        int written = 0;
        CHECK(!platform_write_port(port, bytes, 9, &written));
        CHECK(scripted.clear_errors == 2);
        platform_release_port(port, PortRelease::last);

        // In a wait for an answer: a port that stopped working ends it after
        // one read, and says so; another failure is waited out.
        scripted = ScriptedPort{};
        CHECK(open_link(fresh_port_name(), LinkMode::USB) == PortStatus::ok);
        scripted.transfer_error = expected.error;
        scripted.status_error = expected.status_error;
        scripted.line_errors = expected.line_errors;
        const LONGLONG start = scripted_counter;
        verbose = true;
        begin_capture();
        const bool answered = wait_for_ack();
        explain_port_failure();
        const std::string said = end_capture();
        verbose = false;
        CHECK(!answered);
        const LONGLONG waited_ms = (scripted_counter - start) / counter_ticks_per_ms;
        if (expected.expected == PortFailure::stopped_working) {
            CHECK(waited_ms < 100);
            CHECK(said == " The port stopped working (unplugged?).\r\n");
        } else {
            CHECK(waited_ms > acknowledgement_timeout_ms);
            CHECK(said.empty());
        }
        close_link();
    }
}

WIN32_LAYER_TEST(a_port_gone_behind_empty_reads_is_found_and_not_read_again) {
    // Wine's reads of a terminal that hung up succeed with nothing; only
    // the port's status tells.
    const PortHandle port = open_scripted_port();
    unsigned char bytes[9] = {};
    CHECK(platform_read_port(port, bytes, 9) == 0);
    CHECK(platform_port_failure() == PortFailure::none);
    scripted.status_error = ERROR_NOT_READY;
    CHECK(platform_read_port(port, bytes, 9) == 0);
    CHECK(platform_port_failure() == PortFailure::stopped_working);
    const int reads = scripted.reads;
    scripted.slept_ms = 0;
    CHECK(platform_read_port(port, bytes, 9) == 0);
    CHECK(scripted.reads == reads);
    CHECK(scripted.slept_ms == DWORD{read_total_timeout_ms(9)});
    platform_release_port(port, PortRelease::last);
}

WIN32_LAYER_TEST(a_driver_that_always_fails_clear_comm_error) {
    // Some virtual COM drivers fail every ClearCommError with
    // ERROR_INVALID_PARAMETER: the port works all the same.
    set_port_left_by_another_program();
    CHECK(open_link(fresh_port_name(), LinkMode::USB) == PortStatus::ok);
    scripted.status_error = ERROR_INVALID_PARAMETER;
    unsigned char bytes[9] = {};
    CHECK(platform_read_port(serial_link.port_handle, bytes, 9) == 0);
    CHECK(platform_read_waiting(serial_link.port_handle, bytes, 9) == 0);
    CHECK(platform_port_failure() == PortFailure::none);
    // A wait for an answer runs its course, and bytes that come are read.
    const LONGLONG start = scripted_counter;
    CHECK(!wait_for_ack());
    CHECK((scripted_counter - start) / counter_ticks_per_ms > acknowledgement_timeout_ms);
    CHECK(platform_port_failure() == PortFailure::none);
    scripted.waiting = 3;
    CHECK(platform_read_port(serial_link.port_handle, bytes, 9) == 3);
    close_link();
}

WIN32_LAYER_TEST(every_record_written_stops_no_transfer_at_a_line_error) {
    const LineSettings adapter = {2000000, 8, parity_none, stop_bits_one};
    // A driver that takes the line settings but kept the abort on error
    // from another program through the open's record.
    const PortHandle port = open_scripted_port();
    scripted.state.fAbortOnError = TRUE;
    LineSettings settings = {};
    CHECK(platform_read_line_settings(port, &settings));
    CHECK(platform_set_line_settings(port, &adapter));
    CHECK(!scripted.state.fAbortOnError);
    platform_release_port(port, PortRelease::last);
}

WIN32_LAYER_TEST(waiting_bytes_are_read_or_discarded_without_waiting) {
    const PortHandle port = open_scripted_port();
    unsigned char bytes[9] = {};
    scripted.waiting = 3;
    CHECK(platform_read_waiting(port, bytes, 9) == 3);
    CHECK(scripted.last_read_size == 3);  // no more than waits: the read cannot wait
    scripted.waiting = 12;
    CHECK(platform_read_waiting(port, bytes, 9) == 9);
    CHECK(scripted.last_read_size == 9);
    const int reads = scripted.reads;
    scripted.waiting = 0;
    CHECK(platform_read_waiting(port, bytes, 9) == 0);
    CHECK(scripted.reads == reads);  // nothing waits: no read at all
    scripted.waiting = 5;
    platform_discard_input(port);
    CHECK((scripted.purged & PURGE_RXCLEAR) != 0 && (scripted.purged & PURGE_TXCLEAR) == 0);
    platform_release_port(port, PortRelease::last);
}

WIN32_LAYER_TEST(a_sleep_that_a_tick_ends_early_is_slept_out) {
    for (const bool interruptible : {false, true}) {
        scripted = ScriptedPort{};
        const LONGLONG start = scripted_counter;
        next_sleep_early_ms = 15;
        if (interruptible) {
            platform_sleep_unless_interrupted(5000);
        } else {
            platform_sleep_ms(100);
        }
        const LONGLONG asked = interruptible ? 5000 : 100;
        CHECK(scripted_counter - start == asked * counter_ticks_per_ms);
        CHECK(scripted.sleeps == 2 && scripted.slept_ms == DWORD(asked + 15));
    }
}

WIN32_LAYER_TEST(an_empty_read_lasts_its_time_out) {
    // A driver that answers an empty read before its time-out (or ignores
    // the time-outs) cannot make a caller that polls spin.
    constexpr DWORD total_ms = read_total_timeout_ms(9);
    struct Case {
        DWORD read_takes_ms;
        DWORD waiting;
        DWORD expected_sleep_ms;
    };
    const Case cases[] = {
        {0, 0, total_ms}, {10, 0, total_ms - 10}, {total_ms, 0, 0}, {total_ms + 30, 0, 0},
        {0, 4, 0},  // bytes came: no wait
    };
    unsigned char bytes[9] = {};
    for (const Case& expected : cases) {
        const PortHandle port = open_scripted_port();
        scripted.empty_read_ms = expected.read_takes_ms;
        scripted.waiting = expected.waiting;
        const LONGLONG start = scripted_counter;
        CHECK(platform_read_port(port, bytes, 9) == static_cast<int>(expected.waiting));
        CHECK(scripted.slept_ms == expected.expected_sleep_ms);
        if (expected.waiting == 0) {
            CHECK(scripted_counter - start >= LONGLONG{total_ms} * counter_ticks_per_ms);
        }
        platform_release_port(port, PortRelease::last);
    }
}

WIN32_LAYER_TEST(the_timer_is_raised_only_while_a_port_is_open) {
    // A first open that fails.
    scripted = ScriptedPort{};
    scripted.open_error = ERROR_FILE_NOT_FOUND;
    CHECK(open_link_quietly(fresh_port_name()) == PortStatus::cannot_open);
    close_link();
    CHECK(scripted.timer_periods == 0);

    // An open whose port cannot be configured.
    set_port_left_by_another_program();
    scripted.refuse_state = true;
    CHECK(open_link(fresh_port_name(), LinkMode::USB) == PortStatus::cannot_configure);
    CHECK(scripted.timer_periods == 1);
    close_link();
    CHECK(scripted.timer_periods == 0);

    // A reopen after a close, that fails.
    set_port_left_by_another_program();
    const char* name = fresh_port_name();
    CHECK(open_link(name, LinkMode::USB) == PortStatus::ok);
    close_link();
    scripted.open_error = ERROR_FILE_NOT_FOUND;
    CHECK(open_link_quietly(name) == PortStatus::cannot_open);
    close_link();
    CHECK(scripted.timer_periods == 0);
    CHECK(!scripted.timer_raised_without_port);
}
