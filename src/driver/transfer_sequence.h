// The sequence that talks to the regulator once the link and the files are
// open: listening check, optional factory restore, streaming, reset.
#pragma once

#include "driver/command_line.h"
#include "protocol/command_file_lines.h"

// How long the regulator takes to restart after a factory restore.
inline constexpr int factory_restore_pause_ms = 5000;

// Returns when the reset request went out; every failure ends the run
// with its exit status. The open command file is streamed as checked.
void run_transfer_sequence(const TransferOptions& options, const CheckedFile& checked);
