/*
 * Owns the two file slots and ends the run: everything is closed first, then the last words are
 * printed and flushed, then the process exits.
 */
#include "driver/run_state.h"

#include "console/console.h"
#include "driver/exit_status.h"
#include "link/serial_port.h"
#include "platform/platform.h"

std::FILE* command_file = nullptr;
std::FILE* json_file = nullptr;

namespace {

// Can run with nothing open, as after a bad command line. Clearing each slot keeps a second call
// from closing the same file twice.
void close_everything() {
    if (command_file != nullptr) {
        std::fclose(command_file);
        command_file = nullptr;
    }
    if (json_file != nullptr) {
        std::fclose(json_file);
        json_file = nullptr;
    }
    close_link();
}

}  // namespace

void shutdown_and_exit(int status) {
    if (status != exit_success) fail_run(status);
    close_everything();
}

void fail_run(int status) {
    close_everything();
    if (verbose) console_format("\r\n ERROR EXIT %d", status);
    // The text above has no line end, so a pipe would not get it yet.
    console_flush();
    platform_exit_process(status);
}

void end_run_if_interrupted() {
    if (!platform_interrupt_requested()) return;
    close_everything();
    console_text(
        "\r\nInterrupted: the regulator may be only partly configured; send the file "
        "again.\r\n");
    console_flush();
    platform_exit_interrupted();
}
