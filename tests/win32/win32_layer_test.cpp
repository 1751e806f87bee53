// The Windows layer over a scripted kernel32: what it asks of the serial
// driver at open, during the run and at close, and what it makes of the
// answers, also as the link and protocol layers above it see them (the
// exit status of an open, the length of a wait for an answer). MinGW calls
// every DLL function through an __imp_ pointer; scripted_kernel32.cpp
// defines the pointers of the serial calls itself, so the linker takes them
// in place of the import library's. Run under Wine; a small harness of its
// own, since there is no test framework for MinGW here. This file runs the
// tests in turn.
#include "scripted_kernel32.h"
#include "win32_layer_tests.h"

int main(int argument_count, char** arguments) {
    if (argument_count == 2 && std::strcmp(arguments[1], child_switch) == 0) {
        return end_after_a_dropped_message();
    }
    open_sets_a_known_handshake_and_keeps_the_rest();
    every_record_written_is_one_the_driver_takes();
    a_driver_that_refuses_every_setting();
    can_line_settings_are_read_back();
    a_failed_transfer_clears_the_line_error_and_says_why();
    a_port_gone_behind_empty_reads_is_found_and_not_read_again();
    a_driver_that_always_fails_clear_comm_error();
    every_record_written_stops_no_transfer_at_a_line_error();
    open_failures_say_why();
    waiting_bytes_are_read_or_discarded_without_waiting();
    a_sleep_that_a_tick_ends_early_is_slept_out();
    an_empty_read_lasts_its_time_out();
    the_timer_is_raised_only_while_a_port_is_open();
    a_port_gone_is_only_closed_and_given_back_at_its_reopen();
    the_last_message_on_a_pipe_goes_out_before_the_end();
    the_claim_keeps_the_port_through_the_let_go();
    a_port_claimed_by_another_run_is_left_alone();
    every_name_of_one_device_is_one_claim();
    the_reopen_keeps_the_claims_while_the_device_is_away();
    a_deaf_device_never_holds_the_close();
    letting_go_for_a_reopen_writes_nothing_to_the_device();
    the_close_after_the_reset_request_writes_no_dcb();
    the_reopen_waits_out_a_device_that_is_coming_back();
    output_that_went_out_whole_is_given_time_to_leave();
    current_test = "every wait";
    CHECK(!reads_spun);
    std::printf("%s: %d failed checks\n", failures == 0 ? "passed" : "FAILED", failures);
    return failures == 0 ? 0 : 1;
}
