// The Windows layer's claim on the port (what it promises: platform.h):
// named mutexes for the COM port, by every name that leads to its device
// and by the device's own name.
#include <windows.h>

#include <cstring>

#include "platform/win32_internal.h"

namespace {

// Named mutexes in the global namespace, so that a run in another session
// sees them too. Windows closes them with the process, however that ends,
// so that no claim outlives its run.
constexpr std::size_t claim_name_size = 128;
constexpr char claim_name_start[] = "Global\\zelvo-transfer-port-";

// The names that one open claims: the DOS name that the path opens, each
// DOS name that its link leads through, and the device's own at the end.
constexpr int names_per_open = 4;

struct ClaimNames {
    int count = 0;
    char names[names_per_open][claim_name_size] = {};
};

// The names held, with their objects. A reopen may add to them (a name
// that now leads elsewhere), so there is room for two opens' names.
constexpr int held_names_limit = 2 * names_per_open;

struct HeldName {
    HANDLE object = nullptr;
    char name[claim_name_size] = {};
};

struct PortClaim {
    int count = 0;
    HeldName held[held_names_limit];
};
PortClaim port_claim;

// The claim that refused the last open, "" when none did.
char refusing_claim[claim_name_size] = "";

// Adds the claim's name for a DOS name or an object's path, if it is not
// there yet: upper case (COM3 and com3 are one port, \Device\Serial2 and
// \DEVICE\SERIAL2 one device, while a mutex's name is case-sensitive), a
// backslash, which the name may not hold, as "_".
void add_claim_name(ClaimNames* names, const char* name) {
    if (names->count == names_per_open) return;
    char* claim = names->names[names->count];
    std::size_t length = std::strlen(claim_name_start);
    std::memcpy(claim, claim_name_start, length);
    for (const char* next = name; *next != '\0' && length + 1 < claim_name_size; ++next) {
        const char character = *next == '\\' ? '_' : *next;
        claim[length++] = character >= 'a' && character <= 'z'
                              ? static_cast<char>(character - 'a' + 'A')
                              : character;
    }
    claim[length] = '\0';
    for (int earlier = 0; earlier < names->count; ++earlier) {
        if (std::strcmp(names->names[earlier], claim) == 0) return;
    }
    ++names->count;
}

// The DOS name that a device path opens: the path as Win32 itself makes
// it whole (trailing dots and spaces trimmed, "/" as "\", "." and ".."
// resolved), so that \\.\COM3. and \\.\COM3 are one name, without its
// prefix. A path that Win32 cannot make whole stands as it is.
void dos_name_of(const char* device_path, char* name, std::size_t size) {
    char full[MAX_PATH];
    const DWORD length = GetFullPathNameA(device_path, sizeof full, full, nullptr);
    const char* dos_name = device_path + device_path_prefix_length;
    if (length > 0 && length < sizeof full &&
        std::strncmp(full, device_path_prefix, device_path_prefix_length) == 0) {
        dos_name = full + device_path_prefix_length;
    }
    const std::size_t dos_length = std::strlen(dos_name);
    const std::size_t kept = dos_length < size ? dos_length : size - 1;
    std::memcpy(name, dos_name, kept);
    name[kept] = '\0';
}

// What QueryDosDevice shows for a link to another DOS name, before that name.
constexpr const char* dos_link_starts[] = {"\\??\\", "\\DosDevices\\", "\\GLOBAL??\\"};

const char* linked_dos_name(const char* target) {
    for (const char* start : dos_link_starts) {
        const std::size_t length = std::strlen(start);
        if (_strnicmp(target, start, length) == 0) {
            const char* name = target + length;
            return std::strchr(name, '\\') == nullptr ? name : nullptr;
        }
    }
    return nullptr;
}

// Every name that the device path leads through to its device, the
// device's own last (\Device\Serial2, \Device\USBSER000). A name whose link
// cannot be looked up (no such name, a device that is away, a system that
// keeps no link for it) is the last.
void claim_names_for(const char* device_path, ClaimNames* names) {
    char dos_name[claim_name_size];
    dos_name_of(device_path, dos_name, sizeof dos_name);
    add_claim_name(names, dos_name);
    for (int step = 1; step < names_per_open && std::strchr(dos_name, '\\') == nullptr; ++step) {
        // Its targets, one after another; the first is the one in use.
        char targets[MAX_PATH] = {};
        if (QueryDosDeviceA(dos_name, targets, sizeof targets - 1) == 0) return;
        const char* linked = linked_dos_name(targets);
        if (linked == nullptr) {
            add_claim_name(names, targets);
            return;
        }
        const std::size_t length = std::strlen(linked);
        if (length >= sizeof dos_name) return;
        std::memcpy(dos_name, linked, length + 1);
        add_claim_name(names, dos_name);
    }
}

bool is_held(const char* name) {
    for (int index = 0; index < port_claim.count; ++index) {
        if (std::strcmp(port_claim.held[index].name, name) == 0) return true;
    }
    return false;
}

// The names newly taken by one claim, before they join the held ones.
struct TakenNames {
    int count = 0;
    HeldName taken[names_per_open];
};

void give_up(TakenNames* taken) {
    for (int index = 0; index < taken->count; ++index) CloseHandle(taken->taken[index].object);
    taken->count = 0;
}

// Takes each name that is not held yet. False when another run holds one
// of them: then none of them is kept, and refusing_claim names it.
bool take_names(const ClaimNames& names, TakenNames* taken) {
    for (int index = 0; index < names.count; ++index) {
        const char* name = names.names[index];
        if (is_held(name)) continue;
        HANDLE object = CreateMutexA(nullptr, FALSE, name);
        const DWORD error = GetLastError();
        // Another user's claim may not be opened at all; any other failure
        // leaves this name no claim to be had.
        if (object == nullptr && error != ERROR_ACCESS_DENIED) continue;
        if (object != nullptr && error != ERROR_ALREADY_EXISTS) {
            taken->taken[taken->count].object = object;
            std::memcpy(taken->taken[taken->count].name, name, claim_name_size);
            ++taken->count;
            continue;
        }
        if (object != nullptr) CloseHandle(object);
        std::memcpy(refusing_claim, name, claim_name_size);
        give_up(taken);
        return false;
    }
    return true;
}

}  // namespace

void release_claim() {
    for (int index = 0; index < port_claim.count; ++index) {
        CloseHandle(port_claim.held[index].object);
    }
    port_claim = PortClaim{};
}

ClaimOutcome claim_port(const char* device_path) {
    ClaimNames names;
    claim_names_for(device_path, &names);
    refusing_claim[0] = '\0';
    // The reopen of the run's own port: its name is held already. The names
    // held stay while the device is away; where the name now leads to
    // another device, that device is claimed as well.
    const bool reopen = port_claim.count > 0 && is_held(names.names[0]);
    if (!reopen) release_claim();
    TakenNames taken;
    if (!take_names(names, &taken)) return ClaimOutcome::refused;
    for (int index = 0; index < taken.count; ++index) {
        // One reopen a run leaves room enough; past that a name goes unclaimed.
        if (port_claim.count == held_names_limit) {
            CloseHandle(taken.taken[index].object);
            continue;
        }
        port_claim.held[port_claim.count++] = taken.taken[index];
    }
    return reopen ? ClaimOutcome::held : ClaimOutcome::taken;
}

const char* platform_port_claim() {
    return refusing_claim;
}

long platform_port_claim_holder() {
    return 0;  // a named object does not say who holds it
}
