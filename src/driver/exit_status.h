// Every exit status of the utility, in one place. Operators' scripts act
// on these numbers: they never change.
#pragma once

#include "link/port_status.h"

inline constexpr int exit_success = 0;                // every command acknowledged, reset sent
inline constexpr int exit_bad_command_line = 1;       // no port, or neither file named
inline constexpr int exit_command_file_unopened = 2;  // the command file cannot be opened
inline constexpr int exit_json_file_unopened = 3;     // the JSON file cannot be opened
inline constexpr int exit_line_not_accepted = 4;      // a command line was not acknowledged
inline constexpr int exit_command_file_unreadable =
    5;                                            // the command file cannot be sent faithfully
inline constexpr int exit_not_listening = 6;      // the listening check was not answered
inline constexpr int exit_reset_failed = 7;       // the reset request could not be sent
inline constexpr int exit_restore_failed = 8;     // the factory-restore request could not be sent
inline constexpr int exit_port_cannot_open = 10;  // the COM port cannot be opened
inline constexpr int exit_port_cannot_configure = 11;  // its time-outs cannot be set
inline constexpr int exit_line_settings_failed = 13;   // CAN line settings cannot be read or set

// The exit status that a failed port open ends the run with.
inline constexpr int exit_status_of(PortStatus status) {
    switch (status) {
        case PortStatus::ok: return exit_success;
        case PortStatus::cannot_open: return exit_port_cannot_open;
        case PortStatus::cannot_configure: return exit_port_cannot_configure;
        case PortStatus::line_settings_failed: return exit_line_settings_failed;
    }
    return exit_port_cannot_open;
}
