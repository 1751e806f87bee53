#include "driver/command_line.h"

#include <cctype>
#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "platform/platform.h"

namespace {

const char help_text[] =
    "This program will send the requested file to the Zelvo regulator line by line. \r\n"
    "  v1.2.0\r\n"
    "\n"
    "This program may be used to a connected regulator either directly via the USB port, or via a "
    "USB-CAN\r\n"
    "adapter.  (https://zelvo-transfer.example/adapter-notes) \r\n"
    "When using the CAN adapter - make sure to only connect up ONE regulator at a time,\r\n"
    "otherwise confusion may result as all regulators attempt to respond to the configuration "
    "commands.\r\n"
    "\r\n"
    "The following input switches:\r\n"
    "   -h This help file.\r\n"
    "   -P Serial (COM) Port name to use for Direct Connection to the regulator via USB.\r\n"
    "   -C Serial (COM) port name a USB-CAN adapter is attached to for configuriong via the CAN "
    "\r\n"
    "   -F Filename containing ASCII commands to send to the regulator\r\n"
    "   -J Filename contained JSON configuraitn file to send to the regulator\r\n"
    "   -R Reset the regulator before to Factor Default mode before sending down "
    "configuraiton\r\n"
    "   -v Verbose mode\r\n"
    "   \n"
    "\n"
    "   Example usage:   Zelvo_transfer -PCOM3 -Fconfig.txt -R\r\n"
    "  ";

// Copies the value behind a switch letter into a field that must hold
// fewer than limit characters. A missing value prints missing_message and
// keeps the field; a value that is too long empties it.
void take_switch_value(const char* argument, char* field, int limit, const char* missing_message,
                       const char* too_long_format) {
    if (argument[2] == '\0') {
        // The message ends in \r because console_line adds the \n; too_long_format brings its own
        // \r\n because console_format adds nothing.
        console_line(missing_message);
        return;
    }
    const char* value = argument + 2;
    const std::size_t length = strnlen(value, static_cast<std::size_t>(limit));
    // strnlen stops at limit, so a length equal to limit means too long. With limit 20, a value of
    // 19 characters fills 20 bytes with its zero, and one of 20 is refused.
    if (length >= static_cast<std::size_t>(limit)) {
        console_format(too_long_format, limit);
        field[0] = '\0';
        return;
    }
    std::memcpy(field, value, length);
    field[length] = '\0';
}

void take_port_name(const char* argument, char* port_name) {
    take_switch_value(argument, port_name, port_name_limit,
                      "Please supply a port name for parameter \r",
                      "Port Name must be under %i characters long\r\n");
}

void take_file_name(const char* argument, char* file_name, const char* missing_message) {
    take_switch_value(argument, file_name, file_name_limit, missing_message,
                      "Filename must be under %i characters long\r\n");
}

// Whether letter is a link kind's own port switch, in either case; picks
// that kind when it is.
bool pick_link_kind(char letter, LinkMode* link_mode) {
    // The cast matters: toupper is undefined for a negative char other than EOF.
    const int upper = std::toupper(static_cast<unsigned char>(letter));
    for (const LinkMode mode : link_modes) {
        const char port_switch = link_kind(mode).port_switch;
        // A kind with '\0' here has no switch of its own and is passed over; -cCOM4 becomes 'C'
        // and matches the CAN row.
        if (port_switch != '\0' && upper == port_switch) {
            *link_mode = mode;
            return true;
        }
    }
    return false;
}

// Whether letter is a switch whose value is written behind it, in either case.
bool takes_value(char letter) {
    LinkMode ignored = default_link_mode;
    if (pick_link_kind(letter, &ignored)) return true;
    switch (letter) {
        case 'P':
        case 'p':
        case 'F':
        case 'f':
        case 'J':
        case 'j': return true;
        default: return false;
    }
}

bool takes_port_name(char letter) {
    LinkMode ignored = default_link_mode;
    return letter == 'P' || letter == 'p' || pick_link_kind(letter, &ignored);
}

bool names_regular_file(const char* name) {
    std::FILE* file = nullptr;
    const NamedFileKind kind = platform_open_named_file(name, false, &file);
    if (file != nullptr) std::fclose(file);
    return kind == NamedFileKind::regular;
}

void print_argument(const char* argument) {
    console_escaped(argument, std::strlen(argument));
}

}  // namespace

void explain_command_line(int argument_count, char** arguments) {
    if (!verbose) return;
    for (int index = 1; index < argument_count; ++index) {
        const char* argument = arguments[index];
        const bool bare_switch = argument[0] == '-' && argument[1] != '\0' && argument[2] == '\0';
        if (bare_switch && takes_value(argument[1])) {
            const bool value_follows = index + 1 < argument_count &&
                                       arguments[index + 1][0] != '-' &&
                                       arguments[index + 1][0] != '\0';
            if (value_follows) {
                console_format(" No space after %s: give it as %s", argument, argument);
                print_argument(arguments[index + 1]);
                console_text("\r\n");
                ++index;
            } else if (takes_port_name(argument[1])) {
                console_format(" %s needs the port's name right behind it, with no space.\r\n",
                               argument);
            }
        } else if (argument[0] != '-' && names_regular_file(argument)) {
            console_text(" ");
            print_argument(argument);
            console_text(" is a file: give it as -F");
            print_argument(argument);
            console_text("\r\n");
        }
    }
}

bool parse_command_line(int argument_count, char** arguments, char* port_name,
                        char* command_file_name, char* json_file_name, LinkMode* link_mode,
                        bool* verbose_flag, bool* factory_restore) {
    port_name[0] = '\0';
    command_file_name[0] = '\0';
    *link_mode = default_link_mode;
    *factory_restore = false;
    *verbose_flag = false;

    if (argument_count <= 1) {
        return false;
    }

    for (int index = 1; index < argument_count; ++index) {
        const char* argument = arguments[index];
        // Anything that is not a switch is skipped without a word. In "-P COM3" with a space, -P
        // therefore reports a missing value and COM3 is passed over.
        if (argument[0] != '-' || argument[1] == '\0') {
            continue;
        }
        // Asked before the switch below, so a new kind whose port_switch is P, F, J, R, V or H
        // would take that letter over.
        if (pick_link_kind(argument[1], link_mode)) {
            take_port_name(argument, port_name);
            continue;
        }
        switch (argument[1]) {
            case 'P':
            case 'p': take_port_name(argument, port_name); break;
            case 'F':
            case 'f':
                take_file_name(argument, command_file_name,
                               "Please supply a filename for parameter -F\r");
                break;
            case 'J':
            case 'j':
                take_file_name(argument, json_file_name,
                               "Please supply a filename for parameter -J\r");
                break;
            case 'R':
            case 'r': *factory_restore = true; break;
            case 'V':
            case 'v': *verbose_flag = true; break;
            case 'H':
            // Parsing goes on after the help text, and -h alone still ends in false.
            case 'h': console_text(help_text); break;
            default: break;
        }
    }

    // A name that was too long has been emptied by now, so it counts as not given.
    return port_name[0] != '\0' && (command_file_name[0] != '\0' || json_file_name[0] != '\0');
}
