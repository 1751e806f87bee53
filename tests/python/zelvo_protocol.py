"""What the utility and the regulator say to each other, for all the Python
that speaks or checks it: the end-to-end tests, the field lab, the
benchmark and its stop-and-wait sender, and the simulator's helpers.

Each figure is the utility's own, written here once for the tools: the
command texts, the time-outs and pauses, the adapter's frame layout and
the exit statuses. The statuses are copied, not read from
src/driver/exit_status.h: a test that read them from there would pass a
renumbered status that breaks every operator's script.
docs.exit_statuses checks this table against the header.

Standard library only; run with /usr/bin/python3.
"""

# The commands that the utility sends of its own.
LISTENING_CHECK = b"$FRM:C@"
FACTORY_RESTORE = b"$MSR:@"
RESET = b"$RBT:@"

# What the regulator answers a command it takes.
ACKNOWLEDGEMENT = b"AOK"

# How long the utility waits for the acknowledgement of one command.
ACKNOWLEDGEMENT_TIMEOUT_MS = 5000
# How long it waits for the answer to its listening check.
LISTENING_CHECK_TIMEOUT_MS = ACKNOWLEDGEMENT_TIMEOUT_MS
# The pause after each adapter frame on a CAN link.
FRAME_PAUSE_MS = 50
# The regulator ends a CAN command whose last frame is full after this much
# quiet; frames that go out further apart than the cut reach it as two
# commands, and the utility sends no more of the command.
COMMAND_END_QUIET_MS = 150
FRAME_GAP_CUT_MS = 180
# The pause after a factory-restore request, before the port is reopened.
FACTORY_RESTORE_PAUSE_MS = 5000
# How long one read of the port waits for bytes.
READ_INTERVAL_MS = 5
# A write's time-out: a constant, and this much for every byte written.
WRITE_TOTAL_CONSTANT_MS = 50
WRITE_TOTAL_MULTIPLIER_MS = 10
# After the restore pause, a port that does not open yet is tried again
# this often, for up to this long.
OPEN_RETRY_INTERVAL_MS = 100
OPEN_RETRY_LIMIT_MS = 5000

# The adapter's frames: a start byte, a type byte (extended data frame,
# its low nibble the count of data bytes), the identifier in four bytes
# low first, up to 8 data bytes and an end byte. Identifier 0x1D7EFFF0
# goes from the utility to every regulator, 0x1D7EF001 comes from the
# regulator (sender 01) back.
FRAME_START = 0xAA
FRAME_TYPE_EXTENDED = 0xE0
FRAME_END = 0x55
FRAME_DATA = 8
COMMAND_IDENTIFIER = 0x1D7EFFF0
REPLY_IDENTIFIER = 0x1D7EF001

# The utility's exit statuses, by the names of src/driver/exit_status.h.
EXIT_SUCCESS = 0
EXIT_BAD_COMMAND_LINE = 1
EXIT_COMMAND_FILE_UNOPENED = 2
EXIT_JSON_FILE_UNOPENED = 3
EXIT_LINE_NOT_ACCEPTED = 4
EXIT_COMMAND_FILE_UNREADABLE = 5
EXIT_NOT_LISTENING = 6
EXIT_RESET_FAILED = 7
EXIT_RESTORE_FAILED = 8
EXIT_PORT_CANNOT_OPEN = 10
EXIT_PORT_CANNOT_CONFIGURE = 11
EXIT_LINE_SETTINGS_FAILED = 13

EXIT_STATUSES = {name: value for name, value in globals().items() if name.startswith("EXIT_")
                 and isinstance(value, int)}


def frame(data, identifier=COMMAND_IDENTIFIER):
    """One adapter frame with an extended identifier."""
    return (bytes([FRAME_START, FRAME_TYPE_EXTENDED + len(data)]) + identifier.to_bytes(4, "little")
            + data + bytes([FRAME_END]))


def frames_of(command):
    """The frames that carry a command on a CAN link: 8 data bytes each, the
    last one the rest."""
    return [frame(command[offset:offset + FRAME_DATA])
            for offset in range(0, len(command), FRAME_DATA)]
