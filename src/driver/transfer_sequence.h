// The sequence that talks to the regulator once the link and the files are
// open: listening check, optional factory restore, streaming, reset.
#pragma once

#include "driver/command_line.h"

// Returns when the reset request went out; every failure ends the run
// with its exit status.
void run_transfer_sequence(const TransferOptions& options);
