// Serial ports on Windows: the devices of the Ports and the Modem classes
// (SetupAPI), then any COM name that only the registry's SERIALCOMM list
// holds.
#include <windows.h>
// SetupAPI's and the configuration manager's headers need the Windows
// types first.
#include <cfgmgr32.h>
#include <setupapi.h>

#include <cstdio>
#include <cstring>

#include "port_finder.h"

namespace {

// The Ports (COM & LPT) device class, and the Modem class, in which some
// USB devices of the communications class put their COM port.
constexpr GUID ports_class = {
    0x4D36E978, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};
constexpr GUID modem_class = {
    0x4D36E96D, 0xE325, 0x11CE, {0xBF, 0xC1, 0x08, 0x00, 0x2B, 0xE1, 0x03, 0x18}};

bool read_device_property(HDEVINFO devices, SP_DEVINFO_DATA* device, DWORD property, char* field,
                          std::size_t size) {
    char value[port_path_size] = "";
    DWORD type = 0;
    if (!SetupDiGetDeviceRegistryPropertyA(devices, device, property, &type,
                                           reinterpret_cast<BYTE*>(value), sizeof value - 2,
                                           nullptr)) {
        field[0] = '\0';
        return false;
    }
    value[sizeof value - 2] = '\0';
    value[sizeof value - 1] = '\0';
    if (type == REG_MULTI_SZ) {
        // "A\0B\0\0" becomes "A; B".
        char joined[port_path_size] = "";
        std::size_t length = 0;
        for (const char* part = value; *part != '\0' && length < sizeof joined;
             part += std::strlen(part) + 1) {
            const int written = std::snprintf(joined + length, sizeof joined - length, "%s%s",
                                              length == 0 ? "" : "; ", part);
            if (written < 0) break;
            length += static_cast<std::size_t>(written);
        }
        copy_port_text(field, size, joined);
    } else {
        copy_port_text(field, size, value);
    }
    return true;
}

// The four hexadecimal digits behind marker ("VID_") in text, lower case.
void read_usb_id(const char* text, const char* marker, char* field, std::size_t size) {
    const char* const at = std::strstr(text, marker);
    field[0] = '\0';
    if (at == nullptr || size < 5) return;
    const char* const digits = at + std::strlen(marker);
    for (int index = 0; index < 4; ++index) {
        const char digit = digits[index];
        const bool hexadecimal = (digit >= '0' && digit <= '9') || (digit >= 'a' && digit <= 'f') ||
                                 (digit >= 'A' && digit <= 'F');
        if (!hexadecimal) {
            field[0] = '\0';
            return;
        }
        field[index] = digit >= 'A' && digit <= 'F' ? static_cast<char>(digit - 'A' + 'a') : digit;
    }
    field[4] = '\0';
}

// The serial number in a device instance id: USB\VID_0403&PID_6001\A50285BI,
// or FTDIBUS\VID_0403+PID_6001+A50285BIA\0000 (the driver adds an "A").
// An id with '&' in its last part is one that Windows made up.
void read_serial_number(const char* instance, char* field, std::size_t size) {
    field[0] = '\0';
    char text[port_path_size];
    copy_port_text(text, sizeof text, instance);
    if (std::strncmp(text, "USB\\", 4) == 0) {
        const char* const last = std::strrchr(text, '\\');
        if (last != nullptr && last != text + 3 && std::strchr(last, '&') == nullptr) {
            copy_port_text(field, size, last + 1);
        }
    } else if (std::strncmp(text, "FTDIBUS\\", 8) == 0) {
        char* const plus = std::strrchr(text, '+');
        if (plus == nullptr) return;
        char* const end = std::strchr(plus, '\\');
        if (end != nullptr) *end = '\0';
        const std::size_t length = std::strlen(plus + 1);
        if (length > 1 && plus[length] == 'A') plus[length] = '\0';
        copy_port_text(field, size, plus + 1);
    }
}

// How far up the device tree the serial number of a composite device's
// interface is looked for: the interface's parent is the device itself,
// unless a hub driver or a bus filter stands between them.
constexpr int parent_search_depth = 4;

// The serial number of the USB device that an interface of a composite
// device (USB\VID_2E8A&PID_000A&MI_00\6&2C1F...) belongs to: the first
// parent with the same vendor and product ids that has one. A parent with
// other ids is another device (a hub), where the search ends.
void read_parent_serial_number(DEVINST child, const SerialPort& port, char* field,
                               std::size_t size) {
    field[0] = '\0';
    DEVINST device = child;
    for (int depth = 0; depth < parent_search_depth; ++depth) {
        DEVINST parent = 0;
        char instance[port_path_size] = "";
        if (CM_Get_Parent(&parent, device, 0) != CR_SUCCESS ||
            CM_Get_Device_IDA(parent, instance, sizeof instance - 1, 0) != CR_SUCCESS) {
            return;
        }
        device = parent;
        char vendor_id[sizeof port.vendor_id];
        char product_id[sizeof port.product_id];
        read_usb_id(instance, "VID_", vendor_id, sizeof vendor_id);
        read_usb_id(instance, "PID_", product_id, sizeof product_id);
        if (vendor_id[0] == '\0' || product_id[0] == '\0') continue;
        if (std::strcmp(vendor_id, port.vendor_id) != 0 ||
            std::strcmp(product_id, port.product_id) != 0) {
            return;
        }
        read_serial_number(instance, field, size);
        if (field[0] != '\0') return;
    }
}

bool already_listed(const char* name) {
    for (int index = 0; index < found_ports.count; ++index) {
        if (_stricmp(found_ports.ports[index].name, name) == 0) return true;
    }
    return false;
}

// The kind without the " (COM3)" that Windows appends.
void drop_port_name(char* text, const char* name) {
    char suffix[port_text_size + 4];
    std::snprintf(suffix, sizeof suffix, " (%s)", name);
    const std::size_t length = std::strlen(text);
    const std::size_t suffix_length = std::strlen(suffix);
    if (length > suffix_length && std::strcmp(text + length - suffix_length, suffix) == 0) {
        text[length - suffix_length] = '\0';
    }
}

void list_device_class(const GUID& device_class) {
    HDEVINFO const devices = SetupDiGetClassDevsA(&device_class, nullptr, nullptr, DIGCF_PRESENT);
    if (devices == INVALID_HANDLE_VALUE) return;
    SP_DEVINFO_DATA device = {};
    device.cbSize = sizeof device;
    for (DWORD index = 0; SetupDiEnumDeviceInfo(devices, index, &device); ++index) {
        char name[port_text_size] = "";
        HKEY key = SetupDiOpenDevRegKey(devices, &device, DICS_FLAG_GLOBAL, 0, DIREG_DEV, KEY_READ);
        if (key != INVALID_HANDLE_VALUE) {
            DWORD type = 0;
            DWORD length = sizeof name - 1;
            if (RegQueryValueExA(key, "PortName", nullptr, &type, reinterpret_cast<BYTE*>(name),
                                 &length) != ERROR_SUCCESS ||
                type != REG_SZ) {
                name[0] = '\0';
            }
            name[sizeof name - 1] = '\0';
            RegCloseKey(key);
        }
        // Printer ports (LPT1) are in the class too.
        if (_strnicmp(name, "COM", 3) != 0 || already_listed(name)) continue;
        SerialPort* const port = add_serial_port();
        if (port == nullptr) break;
        set_port_text(port->name, name);
        read_device_property(devices, &device, SPDRP_FRIENDLYNAME, port->kind, sizeof port->kind) ||
            read_device_property(devices, &device, SPDRP_DEVICEDESC, port->kind, sizeof port->kind);
        drop_port_name(port->kind, port->name);
        read_device_property(devices, &device, SPDRP_HARDWAREID, port->hardware_ids,
                             sizeof port->hardware_ids);
        read_device_property(devices, &device, SPDRP_MFG, port->manufacturer,
                             sizeof port->manufacturer);
        read_device_property(devices, &device, SPDRP_SERVICE, port->driver, sizeof port->driver);
        read_device_property(devices, &device, SPDRP_LOCATION_INFORMATION, port->location,
                             sizeof port->location);
        char instance[port_path_size] = "";
        if (SetupDiGetDeviceInstanceIdA(devices, &device, instance, sizeof instance, nullptr)) {
            set_port_text(port->device, instance);
        }
        read_usb_id(port->hardware_ids, "VID_", port->vendor_id, sizeof port->vendor_id);
        read_usb_id(port->hardware_ids, "PID_", port->product_id, sizeof port->product_id);
        port->usb = port->vendor_id[0] != '\0' && port->product_id[0] != '\0';
        if (port->usb) {
            read_serial_number(port->device, port->serial, sizeof port->serial);
            if (port->serial[0] == '\0') {
                read_parent_serial_number(device.DevInst, *port, port->serial, sizeof port->serial);
            }
            set_port_text(port->product, port->kind);
        } else {
            char kind[port_text_size];
            std::snprintf(kind, sizeof kind, "built-in %s",
                          port->kind[0] != '\0' ? port->kind : "serial port");
            set_port_text(port->kind, kind);
        }
    }
    SetupDiDestroyDeviceInfoList(devices);
}

// What the serial drivers registered: "\Device\Serial0" = "COM1".
void list_serialcomm() {
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) !=
        ERROR_SUCCESS) {
        return;
    }
    for (DWORD index = 0;; ++index) {
        char device[port_text_size] = "";
        char name[port_text_size] = "";
        DWORD device_length = sizeof device - 1;
        DWORD name_length = sizeof name - 1;
        DWORD type = 0;
        const LONG result = RegEnumValueA(key, index, device, &device_length, nullptr, &type,
                                          reinterpret_cast<BYTE*>(name), &name_length);
        if (result == ERROR_NO_MORE_ITEMS) break;
        if (result != ERROR_SUCCESS || type != REG_SZ || name[0] == '\0' || already_listed(name))
            continue;
        SerialPort* const port = add_serial_port();
        if (port == nullptr) break;
        set_port_text(port->name, name);
        set_port_text(port->device, device);
        set_port_text(port->kind, "serial port");
    }
    RegCloseKey(key);
}

}  // namespace

void list_serial_ports() {
    list_device_class(ports_class);
    list_device_class(modem_class);
    list_serialcomm();
}
