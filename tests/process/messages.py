"""The utility's console messages, byte for byte, as the program prints them
(puts adds one "\\n"; printf and putchar add nothing). Keep HELP_TEXT in step
with src/driver/command_line.cpp."""

GREETING = b"Hello from the Zelvo File Transfer utility \r\n" + b"\n"

NOT_UNDERSTOOD = (b"Did not understand the command line, use -h options to view help file\r\n\r"
                  + b"\n")

HELP_TEXT = (
    b"This program will send the requested file to the Zelvo regulator line by line. \r\n"
    b"  v1.1.0\r\n"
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


def port_not_configured(device_path):
    return b"Oh No!  Error configuring the communications port %s\r\n" % device_path


def sending_file(command_file_name):
    return b"Sending ASCII file: %s\r\n" % command_file_name


def link_line(link, port_name):
    return b"To regulator using a %s connection via the %s port.\r\n" % (link, port_name)


def port_opened(port_name):
    return b"%s port was opened successfully.\r\n" % port_name


def command_file_not_opened(name):
    return b"Failed to open ASCII file: %s \r\n" % name


def json_file_not_opened(name):
    return b"Failed to open JSON file: %s \r\n" % name


def error_exit(status):
    return b"\r\n ERROR EXIT %d" % status


DEVICE_PATH_PREFIX = b"\\\\.\\"
