/*
 * Lists the machine's serial ports, or prints a udev rule giving one USB port a fixed name.
 * run_port_finder reads the whole command line, then either sorts and prints the ports or leaves
 * the work to print_udev_rule. Both ways work on the shared found_ports, which is emptied at the
 * start and must be filled by list_serial_ports before anything is looked up in it. Slots are
 * handed out by add_serial_port, and copy_port_text cleans and shortens text for fixed-size
 * fields.
 */
#include "port_finder.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#ifndef ZELVO_VERSION
#error "ZELVO_VERSION must be defined (the project's version)"
#endif

PortList found_ports;
// Put in front of absolute paths such as /etc/group; empty means the running system. After --root
// it points into the argument array, so it owns nothing.
const char* ports_root = "";

namespace {

constexpr char usage[] =
    "Usage: zelvo_ports [-v]\n"
    "       zelvo_ports --udev-rule PORT NAME\n"
    "Lists the serial ports of this machine, one a line, sorted: the name to give\n"
    "Zelvo_transfer's -P or -C, then what is behind it. For a USB device: its vendor\n"
    "and product ids, maker, product, serial number and driver, and on Linux its\n"
    "/dev/serial/by-id name; for a built-in port: its kind.\n"
    "\n"
    "  -v                     show more of each port\n"
    "  --udev-rule PORT NAME  (Linux) print a udev rule that names the USB device\n"
    "                         behind PORT /dev/NAME, for /etc/udev/rules.d\n"
    "  -h, --help             print this help\n"
    "  --version              print the version\n"
    "\n"
    "Exit status: 0 ports listed, 1 no port found, 2 the command line is wrong.\n";

// A name for a udev rule's SYMLINK: /dev/NAME must fit a port name of the
// utility (19 characters).
constexpr std::size_t max_link_name = 19 - 5;

bool is_digit(char character) {
    return character >= '0' && character <= '9';
}

// Port names in the order a person counts them: ttyS2 before ttyS10.
int compare_names(const char* left, const char* right) {
    // Runs of digits are compared by value without converting them, so no length can overflow. For
    // ttyS2 and ttyS10 the letters match, then the runs have 1 and 2 digits, and the shorter one
    // sorts first.
    while (*left != '\0' && *right != '\0') {
        if (is_digit(*left) && is_digit(*right)) {
            while (*left == '0') ++left;
            while (*right == '0') ++right;
            std::size_t left_digits = 0;
            std::size_t right_digits = 0;
            while (is_digit(left[left_digits])) ++left_digits;
            while (is_digit(right[right_digits])) ++right_digits;
            // With leading zeros gone, more digits means a larger number, and runs of equal length
            // order as text. A run of zeros alone has length 0 and so sorts before any other
            // number.
            if (left_digits != right_digits) return left_digits < right_digits ? -1 : 1;
            const int order = std::strncmp(left, right, left_digits);
            if (order != 0) return order;
            left += left_digits;
            right += right_digits;
            continue;
        }
        if (*left != *right)
            return static_cast<unsigned char>(*left) < static_cast<unsigned char>(*right) ? -1 : 1;
        ++left;
        ++right;
    }
    // At least one name has ended here. The one that ended sorts first: "ttyS" against "ttyS1"
    // gives 0 - 1 = -1, and two ended names give 0.
    return (*left == '\0' ? 0 : 1) - (*right == '\0' ? 0 : 1);
}

// Prints nothing for an empty value, so a missing detail leaves neither its label nor a gap in the
// line.
void print_field(const char* label, const char* value) {
    if (value[0] == '\0') return;
    std::printf("  %s%s", label, value);
}

// "USB 0403:6001  FTDI  FT232R USB UART  serial A50285BI".
void print_usb_device(const SerialPort& port) {
    std::printf("USB %s:%s", port.vendor_id, port.product_id);
    print_field("", port.manufacturer);
    print_field("", port.product);
    print_field("serial ", port.serial);
}

void print_port(const SerialPort& port, bool verbose) {
    std::printf("%s", port.name);
    if (port.usb) {
        std::printf("  ");
        print_usb_device(port);
    } else {
        std::printf("  %s", port.kind[0] != '\0' ? port.kind : "serial port");
    }
    print_field("driver ", port.driver);
    print_field("", port.by_id);
    std::printf("\n");
    if (!verbose) return;
    // Rows with an empty value are left out below. The kind appears here only for USB devices,
    // because a built-in port already shows it on its first line.
    const char* const details[][2] = {
        {"device", port.device},
        {"subsystem", port.subsystem},
        {"location", port.location},
        {"interface", port.interface_name},
        {"hardware ids", port.hardware_ids},
        {"description", port.usb ? port.kind : ""},
    };
    for (const auto& detail : details) {
        if (detail[1][0] != '\0') std::printf("    %s: %s\n", detail[0], detail[1]);
    }
}

void sort_ports() {
    std::sort(found_ports.ports, found_ports.ports + found_ports.count,
              [](const SerialPort& left, const SerialPort& right) {
                  return compare_names(left.name, right.name) < 0;
              });
}

// The port that a name stands for: its full name, its name without /dev/,
// or a link to it (/dev/serial/by-id/...).
const SerialPort* find_port(const char* wanted) {
    // Stays empty when the wanted name has no slash or does not resolve; the comparison by link
    // target is then skipped.
    char target[port_path_size] = "";
#if !defined(_WIN32)
    if (std::strchr(wanted, '/') != nullptr) {
        char path[port_path_size];
        std::snprintf(path, sizeof path, "%s%s", ports_root, wanted);
        char resolved[PATH_MAX];
        // Follows links to the device itself. The resolved path may still carry the root in front,
        // which is why only its last part is compared with the port's: a by-id link ending at
        // /dev/ttyUSB0 matches on "ttyUSB0".
        if (realpath(path, resolved) != nullptr) copy_port_text(target, sizeof target, resolved);
    }
#endif
    for (int index = 0; index < found_ports.count; ++index) {
        const SerialPort& port = found_ports.ports[index];
        if (std::strcmp(port.name, wanted) == 0 || std::strcmp(last_part(port.name), wanted) == 0 ||
            std::strcmp(port.by_id, wanted) == 0 ||
            (target[0] != '\0' && std::strcmp(last_part(port.name), last_part(target)) == 0)) {
            return &port;
        }
    }
    return nullptr;
}

// The accepted name goes into the rule unescaped, so this check is what keeps quotes, blanks and
// slashes out of it.
bool is_link_name(const char* name) {
    const std::size_t length = std::strlen(name);
    if (length == 0 || length > max_link_name || name[0] == '.' || name[0] == '-') return false;
    // The loop must stop before the terminator, since strchr would find '\0' in its list and
    // accept it.
    for (const char* at = name; *at != '\0'; ++at) {
        const char character = *at;
        const bool letter =
            (character >= 'a' && character <= 'z') || (character >= 'A' && character <= 'Z');
        if (!letter && !is_digit(character) && std::strchr("._-", character) == nullptr)
            return false;
    }
    return true;
}

// A value between a rule's double quotes: every byte that udev would read
// as a pattern or a quote becomes '?', the pattern for any one byte.
void print_rule_value(const char* text) {
    for (const char* at = text; *at != '\0'; ++at) {
        const char character = *at;
        // Only listed characters pass, so a serial number A*7 is written as A?7, which still
        // matches the device. A character of several bytes becomes as many question marks.
        const bool plain = (character >= 'a' && character <= 'z') ||
                           (character >= 'A' && character <= 'Z') || is_digit(character) ||
                           std::strchr(" ._:+-", character) != nullptr;
        std::putchar(plain ? character : '?');
    }
}

// A group of the group file under the root: by name, or with name
// nullptr by number. Copies its name into field.
bool look_up_group(const char* name, unsigned long number, char* field, std::size_t size) {
    char path[port_path_size];
    std::snprintf(path, sizeof path, "%s/etc/group", ports_root);
    std::FILE* const file = std::fopen(path, "r");
    if (file == nullptr) return false;
    char line[1024];
    bool found = false;
    while (!found && std::fgets(line, sizeof line, file) != nullptr) {
        // name:password:number:members
        char* const name_end = std::strchr(line, ':');
        if (name_end == nullptr) continue;
        *name_end = '\0';
        // Finds the colon before the number: in "dialout:x:20:" it is the second one, and strtoul
        // then reads 20 and stops at the third.
        const char* const number_start = std::strchr(name_end + 1, ':');
        if (number_start == nullptr) continue;
        // The digit test matters because strtoul returns 0 for an empty field, which would pass
        // for group 0.
        found = name != nullptr ? std::strcmp(line, name) == 0
                                : is_digit(number_start[1]) &&
                                      std::strtoul(number_start + 1, nullptr, 10) == number;
    }
    std::fclose(file);
    // The field is written only on a match; find_rule_group relies on this to keep its fallback
    // after a failed search.
    if (found) copy_port_text(field, size, line);
    return found;
}

// The group that the rule gives the device: dialout where the system has
// it, else uucp, else the group that the device has now.
void find_rule_group(const SerialPort& port, char* field, std::size_t size) {
    if (look_up_group("dialout", 0, field, size) || look_up_group("uucp", 0, field, size)) return;
    // Set beforehand as the last resort, and kept when the device cannot be examined.
    copy_port_text(field, size, "dialout");
#if !defined(_WIN32)
    char path[port_path_size];
    std::snprintf(path, sizeof path, "%s%s", ports_root, port.name);
    struct stat status = {};
    if (stat(path, &status) != 0 || look_up_group(nullptr, status.st_gid, field, size)) return;
    // The device's group has no entry in the group file, so its bare number is used.
    std::snprintf(field, size, "%lu", static_cast<unsigned long>(status.st_gid));
#else
    static_cast<void>(port);
#endif
}

// Whether another port belongs to the same USB device, as the interfaces
// of a dual UART or of a modem's data and control ports do: their
// locations differ only after the ':' (1-2:1.0, 1-2:1.1).
bool shares_usb_device(const SerialPort& port) {
    const char* const colon = std::strchr(port.location, ':');
    if (colon == nullptr) return false;
    // Counts the colon in: 1-2:1.0 gives the 4 characters "1-2:", which match 1-2:1.1 but not
    // 1-2.1:1.0, a different device.
    const auto device_length = static_cast<std::size_t>(colon - port.location) + 1;
    for (int index = 0; index < found_ports.count; ++index) {
        const SerialPort& other = found_ports.ports[index];
        // Leaves out the port itself by address, so the caller must pass the element of
        // found_ports, not a copy.
        if (&other != &port && other.usb &&
            std::strncmp(other.location, port.location, device_length) == 0) {
            return true;
        }
    }
    return false;
}

// Checks the name before searching for ports, so an unusable name is reported whatever hardware is
// present. The rule goes to standard output and refusals to stderr, which lets the output be
// redirected into a rules file.
int print_udev_rule(const char* wanted, const char* link_name) {
    if (std::strncmp(link_name, "/dev/", 5) == 0) link_name += 5;
    if (!is_link_name(link_name)) {
        std::fprintf(stderr,
                     "zelvo_ports: %s cannot be the name: at most %zu letters, digits, '.', '_' "
                     "or '-', so that /dev/NAME fits a port name of 19 characters\n",
                     link_name, max_link_name);
        return ports_bad_command_line;
    }
    list_serial_ports();
    const SerialPort* const port = find_port(wanted);
    if (port == nullptr) {
        std::fprintf(stderr, "zelvo_ports: %s is not a serial port of this machine\n", wanted);
        return ports_none;
    }
    if (!port->usb) {
        std::fprintf(stderr, "zelvo_ports: %s is not a USB device; its name does not change\n",
                     port->name);
        return ports_none;
    }
    std::printf("# %s: ", port->name);
    print_usb_device(*port);
    std::printf(
        "\n# In /etc/udev/rules.d/99-zelvo.rules; then: sudo udevadm control "
        "--reload-rules && sudo udevadm trigger\n");
    std::printf("SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"%s\", ATTRS{idProduct}==\"%s\", ",
                port->vendor_id, port->product_id);
    // Without a serial number the rule matches on the vendor and product ids, so identical devices
    // cannot be told apart by it.
    if (port->serial[0] != '\0') {
        std::printf("ATTRS{serial}==\"");
        print_rule_value(port->serial);
        std::printf("\", ");
    }
    // Ports of one device share the ids and serial number matched above. Without the interface
    // number each of them would claim the same link.
    if (port->interface_number[0] != '\0' && shares_usb_device(*port)) {
        std::printf("ENV{ID_USB_INTERFACE_NUM}==\"");
        print_rule_value(port->interface_number);
        std::printf("\", ");
    }
    char group[port_text_size];
    find_rule_group(*port, group, sizeof group);
    std::printf("SYMLINK+=\"%s\", GROUP=\"", link_name);
    print_rule_value(group);
    // Mode 0660 lets the owner and the group read and write, and the last setting tells
    // ModemManager to leave the port alone.
    std::printf("\", MODE=\"0660\", ENV{ID_MM_DEVICE_IGNORE}=\"1\"\n");
    return ports_listed;
}

int wrong_command_line(const char* what, const char* argument) {
    std::fprintf(stderr, "zelvo_ports: %s%s\nTry 'zelvo_ports --help'.\n", what, argument);
    return ports_bad_command_line;
}

}  // namespace

SerialPort* add_serial_port() {
    // The list has a fixed capacity; callers get nullptr once it is full and must check for it. A
    // slot is cleared before it is handed out, as an earlier run may have left text in it.
    if (found_ports.count == max_ports) return nullptr;
    SerialPort* const port = &found_ports.ports[found_ports.count++];
    *port = SerialPort{};
    return port;
}

// Returns a pointer into the given path, not a copy: "/dev/ttyS0" gives "ttyS0", and a path ending
// in a slash gives an empty string.
const char* last_part(const char* path) {
    const char* const slash = std::strrchr(path, '/');
    return slash != nullptr ? slash + 1 : path;
}

// Cuts text that is too long and always terminates it, so size must be at least 1: "ttyS0" in a
// field of 4 becomes "tty". Control bytes turn into '?', which keeps line breaks and escape
// sequences out of the output.
void copy_port_text(char* field, std::size_t size, const char* text) {
    std::size_t length = 0;
    for (; text[length] != '\0' && length + 1 < size; ++length) {
        // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative
        // and count as control bytes.
        const auto byte = static_cast<unsigned char>(text[length]);
        field[length] = byte < 0x20 || byte == 0x7F ? '?' : static_cast<char>(byte);
    }
    field[length] = '\0';
}

int run_port_finder(int argument_count, char** arguments) {
    found_ports.count = 0;
    bool verbose = false;
    const char* rule_port = nullptr;
    const char* rule_name = nullptr;
    for (int index = 1; index < argument_count; ++index) {
        const char* const argument = arguments[index];
        // Arguments are handled from left to right, so help wins over what follows it, but a wrong
        // argument before it is reported first.
        if (std::strcmp(argument, "-h") == 0 || std::strcmp(argument, "--help") == 0) {
            std::fputs(usage, stdout);
            return ports_listed;
        }
        if (std::strcmp(argument, "--version") == 0) {
            std::printf("zelvo_ports %s\n", ZELVO_VERSION);
            return ports_listed;
        }
        if (std::strcmp(argument, "-v") == 0) {
            verbose = true;
        } else if (std::strcmp(argument, "--udev-rule") == 0) {
            // Both values must follow: with "--udev-rule PORT" alone, index is 1 and the count 3,
            // so 3 >= 3 refuses it.
            if (index + 2 >= argument_count) {
                return wrong_command_line("--udev-rule needs a PORT and a NAME", "");
            }
#if defined(_WIN32)
            return wrong_command_line("--udev-rule is for Linux", "");
#endif
            rule_port = arguments[++index];
            rule_name = arguments[++index];
        } else if (std::strcmp(argument, "--root") == 0 && index + 1 < argument_count) {
            ports_root = arguments[++index];
        } else if (argument[0] == '-') {
            return wrong_command_line("unknown option ", argument);
        } else {
            return wrong_command_line("unexpected argument ", argument);
        }
    }
    // Waits until every argument has been read, so a --root behind --udev-rule still takes effect.
    if (rule_port != nullptr) return print_udev_rule(rule_port, rule_name);

    list_serial_ports();
    if (found_ports.count == 0) {
        // Goes to stderr, so a script reading the list gets empty output.
        std::fputs("No serial ports found.\n", stderr);
        return ports_none;
    }
    sort_ports();
    for (int index = 0; index < found_ports.count; ++index) {
        print_port(found_ports.ports[index], verbose);
    }
    return ports_listed;
}
