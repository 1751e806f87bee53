#include "driver/program.h"

#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "driver/command_line.h"
#include "driver/exit_status.h"
#include "driver/run_state.h"
#include "driver/transfer_sequence.h"
#include "link/serial_port.h"
#include "platform/platform.h"
#include "protocol/command_file.h"

namespace {

// Without -v nothing is printed, and the exit status alone tells which file failed.
void report_unopened(const char* kind, const char* file_name) {
    if (!verbose) return;
    console_format("Failed to open %s file: ", kind);
    console_escaped(file_name, std::strlen(file_name));
    console_text(" \r\n");
}

// The command file: a regular file only, checked before any byte goes to
// the regulator; *checked is what the check saw, for the streaming. Ends
// the run when it cannot be opened or is refused.
void open_and_check_command_file(const char* file_name, CheckedFile* checked) {
    switch (open_command_file(file_name, &command_file)) {
        case FileOpening::opened: break;
        case FileOpening::cannot_open:
            report_unopened("ASCII", file_name);
            fail_run(exit_command_file_unopened);
        case FileOpening::not_regular: fail_run(exit_command_file_unreadable);
    }
    if (!check_command_file(command_file, file_name, checked)) {
        fail_run(exit_command_file_unreadable);
    }
}

// The JSON file is opened and closed, never read, so anything but a folder
// will do; the open never waits on a FIFO. Ends the run when it cannot be
// opened.
void open_json_file(const char* file_name) {
    const NamedFileKind kind = platform_open_named_file(file_name, true, &json_file);
    if (kind == NamedFileKind::regular || kind == NamedFileKind::not_regular) return;
    report_unopened("JSON", file_name);
    fail_run(exit_json_file_unopened);
}

}  // namespace

int run_transfer(int argument_count, char** arguments) {
    TransferOptions options = {};
    std::memcpy(options.device_path, device_path_prefix, device_path_prefix_length);
    options.link_mode = default_link_mode;
    char* const port_name = options.device_path + device_path_prefix_length;

    platform_prepare_process();
    console_line("Hello from the Zelvo File Transfer utility \r\n");
    if (!parse_command_line(argument_count, arguments, port_name, options.command_file_name,
                            options.json_file_name, &options.link_mode, &verbose,
                            &options.factory_restore)) {
        console_line("Did not understand the command line, use -h options to view help file\r\n\r");
        explain_command_line(argument_count, arguments);
        fail_run(exit_bad_command_line);
    }

    if (verbose) {
        console_text("Sending ASCII file: ");
        console_escaped(options.command_file_name, std::strlen(options.command_file_name));
        console_text("\r\n");
        console_format("To regulator using a %s connection via the %s port.\r\n",
                       link_kind(options.link_mode).name, port_name);
    }

    const PortStatus link_status = open_link(options.device_path, options.link_mode);
    if (link_status != PortStatus::ok) {
        if (link_status == PortStatus::cannot_open) explain_port_failure(PortChoice::as_typed);
        fail_run(exit_status_of(link_status));
    }
    if (verbose) console_format("%s port was opened successfully.\r\n", port_name);

    CheckedFile checked = {false, options.command_file_name, 0, 0, {}};
    if (options.command_file_name[0] != '\0')
        open_and_check_command_file(options.command_file_name, &checked);
    if (options.json_file_name[0] != '\0') open_json_file(options.json_file_name);

    run_transfer_sequence(options, checked);
    shutdown_and_exit(exit_success);
    return exit_success;
}
