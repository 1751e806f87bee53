#include "driver/transfer_sequence.h"

#include <cstdint>

#include "console/console.h"
#include "driver/exit_status.h"
#include "driver/run_state.h"
#include "link/serial_port.h"
#include "platform/platform.h"
#include "protocol/acknowledgement.h"
#include "protocol/command_file.h"
#include "protocol/command_streaming.h"

namespace {

// A built-in request that did not go out: only its write failed.
constexpr SentCommand unsent_request = {SendOutcome::not_sent, 0, 0};

// Ends the run with exit_not_listening when the regulator does not answer.
void check_regulator_listening() {
    end_run_if_interrupted();
    if (ping_regulator()) return;
    end_run_if_interrupted();
    if (verbose) {
        console_line(
            " Sorry, seems the regulator is not listening at the moment.  Please check "
            "connections and try again.\r");
        explain_port_failure();
    }
    fail_run(exit_not_listening);
}

// Ends the run when the request cannot be sent, the port cannot be
// reopened, or the regulator does not come back.
void restore_factory_defaults(const TransferOptions& options) {
    if (verbose) console_line(" Clearing our old configuration information.  Please stand-by\r");
    end_run_if_interrupted();
    if (!request_factory_restore()) {
        console_line("Sorry, Failed to do factory restore to regulator.\r");
        explain_unsent_command("The request", unsent_request);
        fail_run(exit_restore_failed);
    }
    // The regulator restarts from the moment the request has gone out: a
    // close that takes long (a USB device that goes away while its driver
    // still asks it something) is part of the pause, not added to it.
    const std::int64_t requested_at = platform_clock_ms();
    if (verbose) {
        console_format(
            " A factory restore was ordered: waiting %d s for the regulator to come back.\r\n",
            factory_restore_pause_ms / 1000);
    }
    end_run_if_interrupted();
    // A port that the regulator restarts itself is let go for the pause.
    const bool reconnect = link_kind(options.link_mode).reopened_after_restore;
    if (reconnect) close_link(PortRelease::before_reopen);
    const std::int64_t pause_left = factory_restore_pause_ms - (platform_clock_ms() - requested_at);
    if (pause_left > 0) platform_sleep_unless_interrupted(static_cast<int>(pause_left));
    end_run_if_interrupted();
    if (reconnect) {
        const PortStatus status =
            open_link(options.device_path, options.link_mode, OpenRetry::while_device_returns);
        end_run_if_interrupted();
        if (status != PortStatus::ok) {
            console_line("Sorry, Failed to reopen COM port after doing factory restore.\r");
            if (status == PortStatus::cannot_open) explain_port_failure();
            fail_run(exit_status_of(status));
        }
    }
    // Whatever came back before the regulator restarted (its answer to the
    // restore request among it) is discarded before the listening check
    // goes out, as before every command.
    check_regulator_listening();
}

}  // namespace

void run_transfer_sequence(const TransferOptions& options, const CheckedFile& checked) {
    check_regulator_listening();
    if (verbose) console_line("\r");
    if (options.factory_restore) restore_factory_defaults(options);

    if (command_file != nullptr) {
        switch (stream_command_file(command_file, checked)) {
            case StreamOutcome::completed: break;
            case StreamOutcome::not_accepted: fail_run(exit_line_not_accepted);
            case StreamOutcome::unreadable: fail_run(exit_command_file_unreadable);
            case StreamOutcome::interrupted: break;  // ends just below
        }
    }
    end_run_if_interrupted();

    console_line("\r\nAll done!  Reseting the regulator\r");
    end_run_if_interrupted();
    if (!request_reset()) {
        console_line(
            "Sorry, Failed to reset regulator.\r\n Please verify the configuration change was "
            "successful.\r");
        explain_unsent_command("The request", unsent_request);
        fail_run(exit_reset_failed);
    }
    console_line("Thank you for using the Zelvo File Transfer utility.\r");
    // A port that the regulator restarts itself: the last close asks it
    // nothing that would wait on it.
    if (link_kind(options.link_mode).reopened_after_restore) close_link(PortRelease::after_reset);
}
