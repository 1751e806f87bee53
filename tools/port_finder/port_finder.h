// The port finder, zelvo_ports: every serial port of the machine, with what
// is known of the device behind it, and a udev rule that gives a USB device
// a stable name. Each platform file fills the list; the rest is shared.
#pragma once

#include <cstddef>

inline constexpr int ports_listed = 0;
inline constexpr int ports_none = 1;  // no port at all, or not the one named
inline constexpr int ports_bad_command_line = 2;

inline constexpr std::size_t port_text_size = 128;
inline constexpr std::size_t port_path_size = 512;

struct SerialPort {
    char name[port_text_size];  // what -P or -C takes: /dev/ttyUSB0, COM3
    bool usb;
    char vendor_id[8];  // four hexadecimal digits, lower case
    char product_id[8];
    char manufacturer[port_text_size];
    char product[port_text_size];
    char serial[port_text_size];
    char driver[port_text_size];
    char kind[port_text_size];   // a built-in port: "16550A UART", a Windows description
    char by_id[port_path_size];  // Linux: its /dev/serial/by-id name
    // Shown with -v.
    char device[port_path_size];  // the sysfs folder, the Windows device instance
    char subsystem[port_text_size];
    char location[port_text_size];  // the USB bus and port path, the interface
    char interface_name[port_text_size];
    char interface_number[8];  // Linux: the USB interface's, two hexadecimal digits
    char hardware_ids[port_path_size];
};

inline constexpr int max_ports = 256;

struct PortList {
    SerialPort ports[max_ports];
    int count;
};

extern PortList found_ports;

// Tests only: a folder that stands for / (its sys/ and dev/ are read).
extern const char* ports_root;

// The platform's part: fills found_ports, in any order.
void list_serial_ports();

// A new, cleared entry of found_ports, or nullptr when the list is full.
SerialPort* add_serial_port();

// What follows the last '/' of a path, or the whole of it.
const char* last_part(const char* path);

// Copies text into a field of size bytes, cut to fit, with control bytes
// (a device's strings are the device's to choose) written as '?'.
void copy_port_text(char* field, std::size_t size, const char* text);

template <std::size_t size>
void set_port_text(char (&field)[size], const char* text) {
    copy_port_text(field, size, text);
}

// The whole run of zelvo_ports; returns its exit status.
int run_port_finder(int argument_count, char** arguments);
