"""The utility's console messages, byte for byte, as the program prints them
(puts adds one "\\n"; printf and putchar add nothing).

This is the tests' own copy of every text, kept apart from the sources on
purpose: never derive it from src/ or the other way round, so that a text
changed there fails a test here. The spellings ("Reseting",
"configuriong", ...) are part of the output that operators' scripts rely
on: nobody corrects them. When a text is changed deliberately (HELP_TEXT
with src/driver/command_line.cpp, say), change it in both places.
"""

GREETING = b"Hello from the Zelvo File Transfer utility \r\n" + b"\n"

NOT_UNDERSTOOD = (b"Did not understand the command line, use -h options to view help file\r\n\r"
                  + b"\n")

HELP_TEXT = (
    b"This program will send the requested file to the Zelvo regulator line by line. \r\n"
    b"  v1.2.0\r\n"
    b"\n"
    b"This program may be used to a connected regulator either directly via the USB port,"
    b" or via a USB-CAN\r\n"
    b"adapter.  (https://zelvo-transfer.example/adapter-notes) \r\n"
    b"When using the CAN adapter - make sure to only connect up ONE regulator at a time,\r\n"
    b"otherwise confusion may result as all regulators attempt to respond to the"
    b" configuration commands.\r\n"
    b"\r\n"
    b"The following input switches:\r\n"
    b"   -h This help file.\r\n"
    b"   -P Serial (COM) Port name to use for Direct Connection to the regulator via USB.\r\n"
    b"   -C Serial (COM) port name a USB-CAN adapter is attached to for configuriong via"
    b" the CAN \r\n"
    b"   -F Filename containing ASCII commands to send to the regulator\r\n"
    b"   -J Filename contained JSON configuraitn file to send to the regulator\r\n"
    b"   -R Reset the regulator before to Factor Default mode before sending down"
    b" configuraiton\r\n"
    b"   -v Verbose mode\r\n"
    b"   \n"
    b"\n"
    b"   Example usage:   Zelvo_transfer -PCOM3 -Fconfig.txt -R\r\n"
    b"  "
)

PORT_NOT_OPENED = (b"Oh No, Error in opening the communications port!  Verify COM port number.\r"
                   + b"\n")

CHECK_PASSED = b"\r\n"
CLEARING = b" Clearing our old configuration information.  Please stand-by\r\n"
RESTORE_ORDERED = (b" A factory restore was ordered: waiting 5 s for the regulator to come"
                   b" back.\r\n")
ALL_DONE = b"\r\nAll done!  Reseting the regulator\r\n"
THANK_YOU = b"Thank you for using the Zelvo File Transfer utility.\r\n"
CLOSING = ALL_DONE + THANK_YOU
NOT_ACCEPTED = b"  SORRY!  That was not accepted by the regulator.\r\n"
NOT_LISTENING = (b" Sorry, seems the regulator is not listening at the moment.  Please check"
                 b" connections and try again.\r\n")
RESET_FAILED = (b"Sorry, Failed to reset regulator.\r\n Please verify the configuration change"
                b" was successful.\r\n")
RESTORE_FAILED = b"Sorry, Failed to do factory restore to regulator.\r\n"
REOPEN_FAILED = b"Sorry, Failed to reopen COM port after doing factory restore.\r\n"


def port_not_configured(device_path):
    return b"Oh No!  Error configuring the communications port %s\r\n" % device_path


def line_settings_not_set(device_path):
    return b"Error configuring serial port %s \r\n" % device_path


def sending_file(command_file_name):
    return b"Sending ASCII file: %s\r\n" % command_file_name


def link_line(link, port_name):
    return b"To regulator using a %s connection via the %s port.\r\n" % (link, port_name)


def port_opened(port_name):
    return b"%s port was opened successfully.\r\n" % port_name


def verbose_opening(link_name, port_name, command_file_name, claim_note=b""):
    """A verbose run's first lines: the greeting up to the open port, with
    the line that says how it is claimed when it is not the usual way."""
    return (GREETING + sending_file(command_file_name) + link_line(link_name, port_name)
            + claim_note + port_opened(port_name))


def command_file_not_opened(name):
    return b"Failed to open ASCII file: %s \r\n" % name


def json_file_not_opened(name):
    return b"Failed to open JSON file: %s \r\n" % name


def refused_file(name, reason, line=None):
    if line is None:
        return b"Refused ASCII file: %s: %s\r\n" % (name, reason)
    return b"Refused ASCII file: %s, line %d: %s\r\n" % (name, line, reason)


def sending_line(command):
    """A command line as verbose mode echoes it before it goes out."""
    return b" Sending: %s\r\n" % command


def dots(count):
    """What quiet mode prints for count command lines sent: a dot each."""
    return b"." * count


def error_exit(status):
    return b"\r\n ERROR EXIT %d" % status


# An interrupted run, always printed.
INTERRUPTED = (b"\r\nInterrupted: the regulator may be only partly configured; "
               b"send the file again.\r\n")

# What verbose mode adds behind a failure: what came back in place of an
# answer, and why the port failed.
NOTHING_CAME_BACK = b" Nothing came back from the regulator.\r\n"
PORT_STOPPED_WORKING = b" The port stopped working (unplugged?).\r\n"
PORT_DOES_NOT_EXIST = b" The port does not exist.\r\n"


def not_sent(subject):
    """Behind a command that could not be sent ("The line", "The request")."""
    return b" %s could not be sent.\r\n" % subject


def not_sent_in_time(subject):
    """Behind a command whose write the port did not take in time."""
    return b" %s could not be sent: the port did not take it within the write time-out.\r\n" % (
        subject)


def frames_apart(subject, gap_ms):
    """Behind a command whose frames were held up far behind their pace."""
    return (b" %s went out in frames %d ms apart: the regulator may have taken it in pieces.\r\n"
            % (subject, gap_ms))



def port_finder_hint(port_finder):
    """Behind PORT_DOES_NOT_EXIST at the first open: the program that lists
    the ports (b"zelvo_ports", b"zelvo_ports.exe" on Windows)."""
    return (b" %s lists the ports and the device behind each: run it to find the regulator's.\r\n"
            % port_finder)


def maybe_not_the_regulators_port(port_finder):
    """Behind PORT_PERMISSION_DENIED at the first open, before the group."""
    return b" It may not be the regulator's port at all: %s shows which one is.\r\n" % port_finder


def partly_sent(acknowledged):
    """Behind a command line that was not acknowledged: how far the file got."""
    next_step = b"the regulator was not reset: reconnect it and send the whole file again.\r\n"
    if acknowledged == 0:
        return b" No command of the file was acknowledged, and " + next_step
    if acknowledged == 1:
        return b" Only the file's first command was acknowledged, and " + next_step
    return b" Only the file's first %d commands were acknowledged, and " % acknowledged + next_step


# Behind a command line that was not understood, one line a mistake.
def no_space_after(switch, value):
    return b" No space after %s: give it as %s%s\r\n" % (switch, switch, value)


def port_name_right_behind(switch):
    return b" %s needs the port's name right behind it, with no space.\r\n" % switch


def file_without_switch(name):
    return b" %s is a file: give it as -F%s\r\n" % (name, name)


PORT_PERMISSION_DENIED = b" Permission denied: this user may not use the port.\r\n"
PORT_OWNER_ONLY = (b" Only its owner may use it; a udev rule can give it to the group dialout (see"
                   b" the operator's guide).\r\n")


def port_add_to_group(group):
    """On Linux, behind PORT_PERMISSION_DENIED: the group that may use the port."""
    return (b" Add the user to the group that owns it (%s): sudo usermod -aG %s $USER, then log"
            b" in again.\r\n" % (group, group))

PORT_IN_USE = b" The port is in use by another program.\r\n"


def port_claimed(claim, holder=0):
    """Why an open was refused by another's claim on the port (a lock file,
    a named object), and the process that holds it, when it says."""
    by = b"process %d" % holder if holder else b"another program"
    return b" The port is in use by %s, which holds %s.\r\n" % (by, claim)


def claimed_by_own_lock(file):
    """Where no lock file could be written: the run's own lock (-v)."""
    return (b" No lock file could be written: the port is claimed by a lock on %s.\r\n"
            % file)


CLAIMED_ONLY_WHILE_OPEN = (b" No lock file could be written, nor a lock of the utility's own taken:"
                           b" the port is the run's only while it is open.\r\n")


def regulator_answered(shown):
    """The last bytes (at most 40) that a wait saw, control bytes as \\xHH."""
    return b" The regulator answered: %s\r\n" % shown


# Why a command file is refused (the reason in refused_file).
CHANGED_WHILE_SENT = b"changed while it was being sent"
NOT_A_REGULAR_FILE = b"is not a regular file"
HOLDS_CTRL_Z = b"holds a Ctrl-Z (end-of-file) byte"
LONE_CARRIAGE_RETURNS = (b"uses carriage returns alone as line ends; save it with LF or CR LF"
                         b" line ends")


# The command-file checker, zelvo_check (it ends its own lines with "\n").
def checker_line(number, fate):
    """One line's fate: b"command: TEXT", b"comment", b"blank", b"skipped: ..."."""
    return b"line %d: %s\n" % (number, fate)


def checker_summary(commands, comments, blank_lines, skipped_lines):
    def counted(count, noun):
        return b"%d %s%s" % (count, noun, b"" if count == 1 else b"s")
    return (b", ".join([counted(commands, b"command"), counted(comments, b"comment"),
                        counted(blank_lines, b"blank line"), counted(skipped_lines, b"skipped line")])
            + b"\n")


def shown(text):
    """Text as the messages show it: every control byte (below 0x20, and
    0x7F) as \\xHH."""
    return b"".join(b"\\x%02X" % byte if byte < 0x20 or byte == 0x7F else bytes([byte])
                    for byte in text)
