// The Windows layer's tests, one function each, that main runs in turn;
// the switch that starts this program as the child of the pipe test.
#pragma once

void open_sets_a_known_handshake_and_keeps_the_rest();
void every_record_written_is_one_the_driver_takes();
void a_driver_that_refuses_every_setting();
void can_line_settings_are_read_back();
void a_failed_transfer_clears_the_line_error_and_says_why();
void a_port_gone_behind_empty_reads_is_found_and_not_read_again();
void a_driver_that_always_fails_clear_comm_error();
void every_record_written_stops_no_transfer_at_a_line_error();
void open_failures_say_why();
void waiting_bytes_are_read_or_discarded_without_waiting();
void a_sleep_that_a_tick_ends_early_is_slept_out();
void an_empty_read_lasts_its_time_out();
void the_timer_is_raised_only_while_a_port_is_open();
void a_port_gone_is_only_closed_and_given_back_at_its_reopen();
void the_last_message_on_a_pipe_goes_out_before_the_end();
void the_claim_keeps_the_port_through_the_let_go();
void a_port_claimed_by_another_run_is_left_alone();
void every_name_of_one_device_is_one_claim();
void the_reopen_keeps_the_claims_while_the_device_is_away();
void a_deaf_device_never_holds_the_close();
void letting_go_for_a_reopen_writes_nothing_to_the_device();
void the_close_after_the_reset_request_writes_no_dcb();
void the_reopen_waits_out_a_device_that_is_coming_back();
void output_that_went_out_whole_is_given_time_to_leave();

constexpr char child_switch[] = "--end-after-a-dropped-message";
int end_after_a_dropped_message();
