// The Windows layer's close, claim and reopen: a port gone, a claim held
// or taken by another run, a deaf device, the close after the reset
// request, output given time to leave; and
// the last message on a piped standard output, through a child of its own.
#include "scripted_kernel32.h"
#include "win32_layer_tests.h"

WIN32_LAYER_TEST(a_port_gone_is_only_closed_and_given_back_at_its_reopen) {
    set_port_left_by_another_program();
    const char* name = fresh_port_name();
    CHECK(open_link(name, LinkMode::USB) == PortStatus::ok);
    scripted.transfer_error = ERROR_DEVICE_NOT_CONNECTED;
    CHECK(!wait_for_ack());
    const int state_writes = scripted.state_writes;
    const int timeout_writes = scripted.timeout_writes;
    close_link();
    // Nothing more is asked of the device: a settings change sent to one
    // that has just gone may stall.
    CHECK(scripted.closed && scripted.timer_periods == 0);
    CHECK(scripted.state_writes == state_writes && scripted.timeout_writes == timeout_writes);

    // It comes back with its driver's defaults; the last close gives back
    // what the first open found.
    scripted = ScriptedPort{};
    scripted.state.DCBlength = sizeof(DCB);
    scripted.state.BaudRate = 115200;
    scripted.state.ByteSize = 8;
    scripted.state.XonChar = 0x11;
    scripted.state.XoffChar = 0x13;
    CHECK(open_link(name, LinkMode::USB) == PortStatus::ok);
    CHECK(wait_for_ack() == false);
    close_link();
    const DCB found = state_left_by_another_program();
    CHECK(std::memcmp(&scripted.state_at_close, &found, sizeof(DCB)) == 0);
    CHECK(scripted.timeouts_at_close.ReadIntervalTimeout == MAXDWORD);
}

WIN32_LAYER_TEST(the_claim_keeps_the_port_through_the_let_go) {
    set_port_left_by_another_program();
    const char* name = fresh_port_name();
    const std::string claim = std::string("Global\\zelvo-transfer-port-") + (name + 4);
    CHECK(open_link(name, LinkMode::USB) == PortStatus::ok);
    CHECK(scripted.claim_name == claim && scripted.claims_held == 1);
    close_link(PortRelease::before_reopen);
    CHECK(scripted.closed && scripted.claims_held == 1);
    // The reopen, tried while the device is still away and then again.
    scripted.open_error = ERROR_FILE_NOT_FOUND;
    CHECK(open_link_quietly(name) == PortStatus::cannot_open);
    CHECK(scripted.claims_held == 1);
    scripted.open_error = 0;
    CHECK(open_link(name, LinkMode::USB) == PortStatus::ok);
    CHECK(scripted.claims_created == 1 && scripted.claims_held == 1);
    close_link();
    CHECK(scripted.claims_held == 0);

    // A port named in lower case is the same port; a first open that fails
    // gives its claim up at once.
    scripted = ScriptedPort{};
    scripted.open_error = ERROR_FILE_NOT_FOUND;
    CHECK(open_link_quietly("\\\\.\\com42") == PortStatus::cannot_open);
    CHECK(scripted.claim_name == "Global\\zelvo-transfer-port-COM42");
    CHECK(scripted.claims_held == 0);
}

WIN32_LAYER_TEST(a_port_claimed_by_another_run_is_left_alone) {
    set_port_left_by_another_program();
    scripted.claimed_elsewhere = true;
    const char* name = fresh_port_name();
    verbose = true;
    begin_capture();
    const PortStatus status = open_link(name, LinkMode::USB);
    explain_port_failure();
    const std::string said = end_capture();
    verbose = false;
    CHECK(exit_status_of(status) == exit_port_cannot_open);
    CHECK(!scripted.open && !scripted.closed);  // the port itself was not opened
    CHECK(scripted.claims_held == 0);
    CHECK(platform_port_failure() == PortFailure::in_use);
    CHECK(platform_port_claim() == scripted.claim_name && platform_port_claim_holder() == 0);
    CHECK(said.find(" The port is in use by another program, which holds " + scripted.claim_name +
                    ".\r\n") != std::string::npos);
}

namespace {

const std::string claim_start = "Global\\zelvo-transfer-port-";

// Two names of one serial device, one linked through the other, and a
// third for the same device by itself.
void link_names_to_one_device() {
    scripted.dos_links = {
        {"COM42", "\\Device\\Serial7"}, {"COM43", "\\??\\COM42"}, {"COM44", "\\Device\\Serial7"}};
}

}  // namespace

WIN32_LAYER_TEST(every_name_of_one_device_is_one_claim) {
    struct NamesCase {
        const char* path;
        std::vector<std::string> claims;  // suffixes of the names claimed, in order
    };
    const NamesCase cases[] = {
        {"\\\\.\\COM42", {"COM42", "_DEVICE_SERIAL7"}},
        // As Win32 opens it: trailing dots and spaces go, case does not count.
        {"\\\\.\\COM42.", {"COM42", "_DEVICE_SERIAL7"}},
        {"\\\\.\\com42 . ", {"COM42", "_DEVICE_SERIAL7"}},
        {"\\\\.\\COM43", {"COM43", "COM42", "_DEVICE_SERIAL7"}},
        {"\\\\.\\COM44", {"COM44", "_DEVICE_SERIAL7"}},
        {"\\\\.\\COM45", {"COM45"}},  // no link known: its name alone
    };
    for (const NamesCase& names : cases) {
        current_test = "every_name_of_one_device_is_one_claim";
        set_port_left_by_another_program();
        link_names_to_one_device();
        CHECK(open_link(names.path, LinkMode::USB) == PortStatus::ok);
        std::vector<std::string> expected;
        for (const std::string& claim : names.claims) expected.push_back(claim_start + claim);
        CHECK(scripted.claims_held_names == expected);
        close_link();
        CHECK(scripted.claims_held == 0);

        // Another run holds the device by one of its other names: this
        // name is refused, and the port is not opened.
        if (names.claims.size() < 2) continue;
        set_port_left_by_another_program();
        link_names_to_one_device();
        scripted.claims_elsewhere = {claim_start + "_DEVICE_SERIAL7"};
        CHECK(open_link_quietly(names.path) == PortStatus::cannot_open);
        CHECK(platform_port_failure() == PortFailure::in_use);
        CHECK(platform_port_claim() == claim_start + "_DEVICE_SERIAL7");
        CHECK(!scripted.open && scripted.opens == 0 && scripted.claims_held == 0);
    }
}

WIN32_LAYER_TEST(the_reopen_keeps_the_claims_while_the_device_is_away) {
    set_port_left_by_another_program();
    link_names_to_one_device();
    CHECK(open_link("\\\\.\\COM42", LinkMode::USB) == PortStatus::ok);
    close_link(PortRelease::before_reopen);
    // Away: its name leads nowhere for a while; both claims stay.
    scripted.dos_links.clear();
    scripted.open_error = ERROR_FILE_NOT_FOUND;
    CHECK(open_link_quietly("\\\\.\\COM42") == PortStatus::cannot_open);
    CHECK(scripted.claims_held == 2);
    // Back as another device, which another run claims: refused, and the
    // run's own claims stay.
    scripted.open_error = 0;
    scripted.opens = 0;
    scripted.dos_links = {{"COM42", "\\Device\\Serial9"}};
    scripted.claims_elsewhere = {claim_start + "_DEVICE_SERIAL9"};
    CHECK(open_link_quietly("\\\\.\\COM42") == PortStatus::cannot_open);
    CHECK(platform_port_failure() == PortFailure::in_use && scripted.opens == 0);
    CHECK(scripted.claims_held == 2);
    // Nobody else's: it is claimed as well, and the last close gives up all.
    scripted.claims_elsewhere.clear();
    CHECK(open_link("\\\\.\\COM42", LinkMode::USB) == PortStatus::ok);
    CHECK(scripted.claims_held_names ==
          (std::vector<std::string>{claim_start + "COM42", claim_start + "_DEVICE_SERIAL7",
                                    claim_start + "_DEVICE_SERIAL9"}));
    close_link();
    CHECK(scripted.claims_held == 0);
}

WIN32_LAYER_TEST(a_deaf_device_never_holds_the_close) {
    // A device that enumerated and then hung (usbser.sys): its endpoint
    // never takes a byte, so no write completes within its time-outs.
    set_port_left_by_another_program();
    CHECK(open_link(fresh_port_name(), LinkMode::USB) == PortStatus::ok);
    scripted.deaf = true;
    scripted.calls.clear();
    const LONGLONG start = scripted_counter;
    CHECK(!ping_regulator());
    const LONGLONG waited_ms = (scripted_counter - start) / counter_ticks_per_ms;
    CHECK(scripted.pending_output != 0);
    // The wait for the answer as on any port: the write's time-out, then
    // the listening check's.
    CHECK(waited_ms >= listening_check_timeout_ms);
    CHECK(waited_ms < listening_check_timeout_ms + 1000);
    const LONGLONG closing = scripted_counter;
    close_link();
    // The pending write is aborted before the settings go back and the
    // handle closes, so the close does not wait for it.
    CHECK((scripted.purged & (PURGE_TXABORT | PURGE_TXCLEAR)) == (PURGE_TXABORT | PURGE_TXCLEAR));
    CHECK(scripted.calls == "PSTC");
    CHECK(scripted.close_wait_ms == 0);
    CHECK(scripted_counter == closing);
    const DCB found = state_left_by_another_program();
    CHECK(std::memcmp(&scripted.state_at_close, &found, sizeof(DCB)) == 0);
}

WIN32_LAYER_TEST(letting_go_for_a_reopen_writes_nothing_to_the_device) {
    // The device restarts after the restore request: a settings change sent
    // to it may wait until its driver gives up. The reopen and the last
    // close give back what the first open found.
    set_port_left_by_another_program();
    const char* name = fresh_port_name();
    CHECK(open_link(name, LinkMode::USB) == PortStatus::ok);
    scripted.calls.clear();
    close_link(PortRelease::before_reopen);
    CHECK(scripted.closed && scripted.timer_periods == 0);
    CHECK(scripted.calls == "C");
    CHECK(scripted.state_at_close.fDtrControl == DTR_CONTROL_ENABLE);  // as the run set it
    CHECK(open_link(name, LinkMode::USB) == PortStatus::ok);
    close_link();
    const DCB found = state_left_by_another_program();
    CHECK(std::memcmp(&scripted.state_at_close, &found, sizeof(DCB)) == 0);
    CHECK(scripted.timeouts_at_close.ReadIntervalTimeout == MAXDWORD);
}

WIN32_LAYER_TEST(the_close_after_the_reset_request_writes_no_dcb) {
    // The regulator restarts on the reset request: a DCB written to its
    // port goes to the device itself (the line settings, DTR) and may wait
    // until the driver gives up on it. Only the time-outs, which the driver
    // keeps itself, go back, and the claim goes.
    for (const LinkMode link_mode : {LinkMode::USB, LinkMode::CAN}) {
        current_test = "the_close_after_the_reset_request_writes_no_dcb";
        set_port_left_by_another_program();
        CHECK(open_link(fresh_port_name(), link_mode) == PortStatus::ok);
        const int state_writes = scripted.state_writes;
        scripted.calls.clear();
        close_link(PortRelease::after_reset);
        CHECK(scripted.closed && scripted.calls == "TC");
        CHECK(scripted.state_writes == state_writes);
        CHECK(scripted.state_at_close.fDtrControl == DTR_CONTROL_ENABLE);  // as the run set it
        if (link_mode == LinkMode::CAN) CHECK(scripted.state_at_close.BaudRate == 2000000);
        CHECK(scripted.timeouts_at_close.ReadIntervalTimeout == MAXDWORD);
        CHECK(scripted.claims_held == 0 && scripted.timer_periods == 0);
    }
}

WIN32_LAYER_TEST(output_that_went_out_whole_is_given_time_to_leave) {
    // The driver has taken the last request (the reset, the restore) and
    // still holds it for the line: the close waits for it within the write
    // time-out and never purges it. Held longer, it is discarded then.
    const unsigned char request[] = "$RBT:@";
    const int count = static_cast<int>(sizeof request - 1);
    const LONGLONG write_bound_ms = write_total_constant_ms + write_total_multiplier_ms * count;
    for (const LONGLONG leaves_after_ms : {LONGLONG{30}, write_bound_ms + 100}) {
        current_test = "output_that_went_out_whole_is_given_time_to_leave";
        set_port_left_by_another_program();
        CHECK(open_link(fresh_port_name(), LinkMode::USB) == PortStatus::ok);
        int written = 0;
        CHECK(platform_write_port(serial_link.port_handle, request, count, &written));
        scripted.output_queue = static_cast<DWORD>(count);
        const LONGLONG start_ms = scripted_counter / counter_ticks_per_ms;
        scripted.output_leaves_ms = start_ms + leaves_after_ms;
        scripted.calls.clear();
        close_link();
        const LONGLONG waited_ms = scripted_counter / counter_ticks_per_ms - start_ms;
        if (leaves_after_ms < write_bound_ms) {
            CHECK(scripted.output_discarded == 0 && scripted.calls == "STC");
            CHECK(waited_ms >= leaves_after_ms && waited_ms < write_bound_ms);
        } else {
            CHECK(scripted.output_discarded == static_cast<DWORD>(count));
            CHECK(scripted.calls == "PSTC");
            CHECK(waited_ms >= write_bound_ms && waited_ms < write_bound_ms + 5);
        }
    }
}

WIN32_LAYER_TEST(the_reopen_waits_out_a_device_that_is_coming_back) {
    // Opens near a re-enumeration fail with errors of their own before the
    // device opens again; after a factory restore each is tried again.
    for (const DWORD error : {DWORD{ERROR_GEN_FAILURE}, DWORD{433},
                              DWORD{ERROR_DEVICE_NOT_CONNECTED}, DWORD{ERROR_FILE_NOT_FOUND}}) {
        current_test = "the_reopen_waits_out_a_device_that_is_coming_back";
        set_port_left_by_another_program();
        const char* name = fresh_port_name();
        CHECK(open_link(name, LinkMode::USB) == PortStatus::ok);
        close_link(PortRelease::before_reopen);
        scripted.opens = 0;
        scripted.open_error = error;
        scripted.open_error_times = 3;
        const LONGLONG start = scripted_counter;
        CHECK(open_link(name, LinkMode::USB, OpenRetry::while_device_returns) == PortStatus::ok);
        CHECK(scripted.opens == 4);
        CHECK((scripted_counter - start) / counter_ticks_per_ms == 300);  // every 100 ms
        close_link();
    }
}

// In a child process whose standard output is a pipe: a message that the
// pipe holds past the bound is dropped, the next is handed to the writer
// thread without a wait, and the run then ends by returning from main.
int end_after_a_dropped_message() {
    other_write_delay_ms = 3 * standard_output_wait_ms;
    platform_prepare_process();
    platform_write_standard_output("held\n", 5);
    SleepEx(4 * standard_output_wait_ms, FALSE);  // the thread is done with it
    other_write_delay_ms = standard_output_wait_ms / 3;
    platform_write_standard_output("last\n", 5);
    return 0;
}

WIN32_LAYER_TEST(the_last_message_on_a_pipe_goes_out_before_the_end) {
    current_test = "the last message on a pipe goes out before the end";
    SECURITY_ATTRIBUTES inherited = {sizeof inherited, nullptr, TRUE};
    HANDLE reading = nullptr;
    HANDLE writing = nullptr;
    CHECK(CreatePipe(&reading, &writing, &inherited, 0) != 0);
    SetHandleInformation(reading, HANDLE_FLAG_INHERIT, 0);
    char program[MAX_PATH] = "";
    GetModuleFileNameA(nullptr, program, sizeof program);
    std::string command = std::string("\"") + program + "\" " + child_switch;
    STARTUPINFOA start = {};
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdOutput = writing;
    start.hStdError = writing;
    PROCESS_INFORMATION child = {};
    const bool started = CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr,
                                        nullptr, &start, &child) != 0;
    CHECK(started);
    // The C runtime's own calls, not the scripted ones, close and read.
    _close(_open_osfhandle(reinterpret_cast<std::intptr_t>(writing), 0));                 // NOLINT
    const int descriptor = _open_osfhandle(reinterpret_cast<std::intptr_t>(reading), 0);  // NOLINT
    std::string shown;
    char piece[256];
    for (int length = 0; (length = _read(descriptor, piece, sizeof piece)) > 0;) {
        shown.append(piece, static_cast<std::size_t>(length));
    }
    _close(descriptor);
    if (!started) return;
    WaitForSingleObject(child.hProcess, INFINITE);
    DWORD status = 1;
    GetExitCodeProcess(child.hProcess, &status);
    CHECK(status == 0);
    CHECK(shown == "held\r\nlast\r\n");
}
