#include "driver/run_state.h"

#include "console/console.h"
#include "driver/exit_status.h"
#include "link/serial_port.h"
#include "platform/platform.h"

std::FILE* command_file = nullptr;
std::FILE* json_file = nullptr;

void shutdown_and_exit(int status) {
    if (command_file != nullptr) {
        std::fclose(command_file);
        command_file = nullptr;
    }
    if (json_file != nullptr) {
        std::fclose(json_file);
        json_file = nullptr;
    }
    close_link();
    if (status == exit_success) return;
    if (verbose) console_format("\r\n ERROR EXIT %d", status);
    platform_exit_process(status);
}
