// Serial ports on Linux (sysfs) and macOS (IOKit).
#include <cstdio>
#include <cstring>

#include "port_finder.h"

#if defined(__APPLE__)

#include <CoreFoundation/CoreFoundation.h>
#include <IOKit/IOKitLib.h>
#include <IOKit/serial/IOSerialKeys.h>

namespace {

// A string property of the service or of the first parent that has it.
void read_property(io_object_t service, const char* key, char* field, std::size_t size) {
    const CFStringRef name =
        CFStringCreateWithCString(kCFAllocatorDefault, key, kCFStringEncodingUTF8);
    const CFTypeRef value =
        IORegistryEntrySearchCFProperty(service, kIOServicePlane, name, kCFAllocatorDefault,
                                        kIORegistryIterateRecursively | kIORegistryIterateParents);
    CFRelease(name);
    if (value == nullptr) return;
    char text[port_path_size] = "";
    if (CFGetTypeID(value) == CFStringGetTypeID()) {
        CFStringGetCString(static_cast<CFStringRef>(value), text, sizeof text,
                           kCFStringEncodingUTF8);
    } else if (CFGetTypeID(value) == CFNumberGetTypeID()) {
        int number = 0;
        CFNumberGetValue(static_cast<CFNumberRef>(value), kCFNumberIntType, &number);
        std::snprintf(text, sizeof text, "%04x", number & 0xFFFF);
    }
    CFRelease(value);
    copy_port_text(field, size, text);
}

}  // namespace

void list_serial_ports() {
    io_iterator_t services = 0;
    if (IOServiceGetMatchingServices(MACH_PORT_NULL, IOServiceMatching(kIOSerialBSDServiceValue),
                                     &services) != KERN_SUCCESS) {
        return;
    }
    for (io_object_t service; (service = IOIteratorNext(services)) != 0; IOObjectRelease(service)) {
        SerialPort* const port = add_serial_port();
        if (port == nullptr) {
            IOObjectRelease(service);
            break;
        }
        read_property(service, kIOCalloutDeviceKey, port->name, sizeof port->name);
        read_property(service, "idVendor", port->vendor_id, sizeof port->vendor_id);
        read_property(service, "idProduct", port->product_id, sizeof port->product_id);
        port->usb = port->vendor_id[0] != '\0';
        read_property(service, "USB Vendor Name", port->manufacturer, sizeof port->manufacturer);
        read_property(service, "USB Product Name", port->product, sizeof port->product);
        read_property(service, "USB Serial Number", port->serial, sizeof port->serial);
        read_property(service, kIOTTYDeviceKey, port->kind, sizeof port->kind);
        // The driver's bundle, as in com.apple.driver.AppleUSBCDC.
        read_property(service, "CFBundleIdentifier", port->driver, sizeof port->driver);
        if (!port->usb && port->kind[0] != '\0') {
            char kind[port_text_size];
            std::snprintf(kind, sizeof kind, "built-in %s", port->kind);
            set_port_text(port->kind, kind);
        }
        if (port->name[0] == '\0') --found_ports.count;
    }
    IOObjectRelease(services);
}

#else  // Linux

#include <dirent.h>
#include <linux/serial.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

namespace {

// The kinds of UART that the serial core reports (its "type" attribute,
// TIOCGSERIAL's type); 0 means that no UART answered at the address.
constexpr const char* uart_kinds[] = {
    "",        "8250",  "16450",    "16550",  "16550A", "Cirrus", "16650",
    "16650V2", "16750", "Startech", "16C950", "16654",  "16850",  "RSA",
};
constexpr int uart_kind_count = sizeof uart_kinds / sizeof uart_kinds[0];

// folder/name, cut to size (sysfs paths are far shorter).
void join_path(char* path, std::size_t size, const char* folder, const char* name) {
    const int written = std::snprintf(path, size, "%s/%s", folder, name);
    if (written < 0) path[0] = '\0';
}

// The first line of a sysfs attribute, or "" when there is none.
void read_attribute(const char* folder, const char* name, char* field, std::size_t size) {
    field[0] = '\0';
    char path[port_path_size];
    join_path(path, sizeof path, folder, name);
    std::FILE* const file = std::fopen(path, "r");
    if (file == nullptr) return;
    char line[port_path_size] = "";
    if (std::fgets(line, sizeof line, file) != nullptr) {
        line[std::strcspn(line, "\r\n")] = '\0';
        copy_port_text(field, size, line);
    }
    std::fclose(file);
}

bool resolve(const char* path, char* resolved) {
    return realpath(path, resolved) != nullptr;
}

// The last part of where folder/name leads ("ftdi_sio" for a driver link).
void link_target_name(const char* folder, const char* name, char* field, std::size_t size) {
    field[0] = '\0';
    char path[port_path_size];
    join_path(path, sizeof path, folder, name);
    char resolved[PATH_MAX];
    if (!resolve(path, resolved)) return;
    copy_port_text(field, size, last_part(resolved));
}

void parent_folder(const char* path, char* parent, std::size_t size) {
    copy_port_text(parent, size, path);
    char* const slash = std::strrchr(parent, '/');
    if (slash != nullptr) *slash = '\0';
}

// Whether a UART is behind a port that the serial core registered; the
// 8250 driver registers four or more whatever the machine has.
bool uart_present(const char* tty_folder, char* kind, std::size_t size) {
    char type[16];
    read_attribute(tty_folder, "type", type, sizeof type);
    // A driver outside the serial core (rfcomm, mxser, nozomi, sdio_uart)
    // has no type: listed, kind unknown. Opening the port to ask would
    // raise and drop its modem lines, and on rfcomm start a connection.
    if (type[0] == '\0') return true;
    const int number = std::atoi(type);
    if (number == PORT_UNKNOWN) return false;
    if (number > 0 && number < uart_kind_count) {
        std::snprintf(kind, size, "built-in %s UART", uart_kinds[number]);
    } else {
        std::snprintf(kind, size, "built-in serial port");
    }
    return true;
}

// Its /dev/serial/by-id name: the link there that leads to the port.
void find_by_id_name(const char* tty_name, char* field, std::size_t size) {
    field[0] = '\0';
    char folder[port_path_size];
    std::snprintf(folder, sizeof folder, "%s/dev/serial/by-id", ports_root);
    DIR* const links = opendir(folder);
    if (links == nullptr) return;
    char best[port_path_size] = "";
    for (const dirent* entry; (entry = readdir(links)) != nullptr;) {
        if (entry->d_name[0] == '.') continue;
        char path[port_path_size];
        join_path(path, sizeof path, folder, entry->d_name);
        char target[port_path_size];
        const ssize_t length = readlink(path, target, sizeof target - 1);
        if (length <= 0) continue;
        target[length] = '\0';
        if (std::strcmp(last_part(target), tty_name) != 0) continue;
        // Of two links, the same one on every run.
        if (best[0] == '\0' || std::strcmp(entry->d_name, best) < 0) {
            copy_port_text(best, sizeof best, entry->d_name);
        }
    }
    closedir(links);
    if (best[0] != '\0') std::snprintf(field, size, "/dev/serial/by-id/%s", best);
}

// Without the test root: what the kernel calls the folder.
const char* shown_path(const char* resolved, const char* root) {
    const std::size_t length = std::strlen(root);
    return length > 0 && std::strncmp(resolved, root, length) == 0 ? resolved + length : resolved;
}

void describe_usb(SerialPort* port, const char* interface_folder) {
    char device_folder[port_path_size];
    parent_folder(interface_folder, device_folder, sizeof device_folder);
    port->usb = true;
    read_attribute(device_folder, "idVendor", port->vendor_id, sizeof port->vendor_id);
    read_attribute(device_folder, "idProduct", port->product_id, sizeof port->product_id);
    read_attribute(device_folder, "manufacturer", port->manufacturer, sizeof port->manufacturer);
    read_attribute(device_folder, "product", port->product, sizeof port->product);
    read_attribute(device_folder, "serial", port->serial, sizeof port->serial);
    read_attribute(interface_folder, "interface", port->interface_name,
                   sizeof port->interface_name);
    read_attribute(interface_folder, "bInterfaceNumber", port->interface_number,
                   sizeof port->interface_number);
    copy_port_text(port->location, sizeof port->location, last_part(interface_folder));
    // The interface's driver: cdc_acm, or the USB-serial driver (ftdi_sio).
    if (port->driver[0] == '\0') {
        link_target_name(interface_folder, "driver", port->driver, sizeof port->driver);
    }
}

void add_tty(const char* class_folder, const char* tty_name, const char* root) {
    char tty_folder[port_path_size];
    join_path(tty_folder, sizeof tty_folder, class_folder, tty_name);
    char link[port_path_size];
    join_path(link, sizeof link, tty_folder, "device");
    char device_folder[PATH_MAX];
    if (!resolve(link, device_folder)) return;  // a virtual terminal, a pseudo-terminal

    char subsystem[port_text_size];
    link_target_name(device_folder, "subsystem", subsystem, sizeof subsystem);
    // Newer kernels put the serial core's port and controller devices
    // between the tty and the hardware (pnp, pci, platform).
    for (int step = 0; step < 2 && std::strcmp(subsystem, "serial-base") == 0; ++step) {
        char parent[PATH_MAX];
        parent_folder(device_folder, parent, sizeof parent);
        copy_port_text(device_folder, sizeof device_folder, parent);
        link_target_name(device_folder, "subsystem", subsystem, sizeof subsystem);
    }
    const bool behind_usb_serial = std::strcmp(subsystem, "usb-serial") == 0;
    const bool usb_interface = std::strcmp(subsystem, "usb") == 0;
    char kind[port_text_size] = "";
    if (!behind_usb_serial && !usb_interface && !uart_present(tty_folder, kind, sizeof kind)) {
        return;
    }
    SerialPort* const port = add_serial_port();
    if (port == nullptr) return;
    char name[port_path_size];
    join_path(name, sizeof name, "/dev", tty_name);
    set_port_text(port->name, name);
    set_port_text(port->kind, kind);
    set_port_text(port->subsystem, subsystem);
    set_port_text(port->device, shown_path(device_folder, root));
    link_target_name(device_folder, "driver", port->driver, sizeof port->driver);
    if (behind_usb_serial) {
        char interface_folder[port_path_size];
        parent_folder(device_folder, interface_folder, sizeof interface_folder);
        describe_usb(port, interface_folder);
    } else if (usb_interface) {
        describe_usb(port, device_folder);
    }
    find_by_id_name(tty_name, port->by_id, sizeof port->by_id);
}

}  // namespace

void list_serial_ports() {
    char root[PATH_MAX] = "";
    if (ports_root[0] != '\0' && !resolve(ports_root, root)) return;
    char class_folder[port_path_size];
    std::snprintf(class_folder, sizeof class_folder, "%s/sys/class/tty", ports_root);
    DIR* const ttys = opendir(class_folder);
    if (ttys == nullptr) return;
    for (const dirent* entry; (entry = readdir(ttys)) != nullptr;) {
        if (entry->d_name[0] != '.') add_tty(class_folder, entry->d_name, root);
    }
    closedir(ttys);
}

#endif
