#include "driver/program.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "driver/command_line.h"
#include "driver/exit_status.h"
#include "driver/run_state.h"
#include "driver/transfer_sequence.h"
#include "link/serial_port.h"
#include "protocol/command_file.h"

namespace {

// Opens a named file for reading as text. A directory is not a file,
// although some platforms open one all the same.
std::FILE* open_text_file(const char* file_name) {
    std::FILE* file = std::fopen(file_name, "r");
    if (file == nullptr) return nullptr;
    struct stat status = {};
    if (fstat(fileno(file), &status) != 0 || S_ISDIR(status.st_mode)) {
        std::fclose(file);
        return nullptr;
    }
    return file;
}

// Opens a file named on the command line into its slot; ends the run
// with failure_status when it cannot.
void open_named_file(const char* file_name, const char* kind, std::FILE** slot,
                     int failure_status) {
    *slot = open_text_file(file_name);
    if (*slot != nullptr) return;
    if (verbose) console_format("Failed to open %s file: %s \r\n", kind, file_name);
    shutdown_and_exit(failure_status);
}

}  // namespace

int run_transfer(int argument_count, char** arguments) {
    TransferOptions options = {};
    std::memcpy(options.device_path, device_path_prefix, device_path_prefix_length);
    options.link_mode = LinkMode::USB;
    char* const port_name = options.device_path + device_path_prefix_length;

    platform_prepare_process();
    console_line("Hello from the Zelvo File Transfer utility \r\n");
    if (!parse_command_line(argument_count, arguments, port_name, options.command_file_name,
                            options.json_file_name, &options.link_mode, &verbose,
                            &options.factory_restore)) {
        console_line("Did not understand the command line, use -h options to view help file\r\n\r");
        shutdown_and_exit(exit_bad_command_line);
    }

    if (verbose) {
        console_format("Sending ASCII file: %s\r\n", options.command_file_name);
        console_format("To regulator using a %s connection via the %s port.\r\n",
                       options.link_mode == LinkMode::CAN ? "CAN" : "USB", port_name);
    }

    const PortStatus link_status = open_link(options.device_path, options.link_mode);
    if (link_status != PortStatus::ok) shutdown_and_exit(exit_status_of(link_status));
    if (verbose) console_format("%s port was opened successfully.\r\n", port_name);

    if (options.command_file_name[0] != '\0') {
        open_named_file(options.command_file_name, "ASCII", &command_file,
                        exit_command_file_unopened);
        // Checked before any byte goes to the regulator.
        if (!check_command_file(command_file, options.command_file_name)) {
            shutdown_and_exit(exit_command_file_unreadable);
        }
    }
    if (options.json_file_name[0] != '\0') {
        open_named_file(options.json_file_name, "JSON", &json_file, exit_json_file_unopened);
    }

    run_transfer_sequence(options);
    shutdown_and_exit(exit_success);
    return exit_success;
}
