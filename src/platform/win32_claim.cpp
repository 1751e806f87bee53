// The Windows layer's claim on the port: a named mutex for the COM port,
// taken before the first open, kept through the let-go before a reopen and
// given up by the last close; Windows closes it with the process, however
// that ends.
#include <windows.h>

#include <cstring>

#include "platform/win32_internal.h"

namespace {

// The claim on the port that outlives its handle (see platform.h): a named
// mutex for the COM port, in the global namespace so that a run in another
// session sees it too. Windows closes it with the process, however that
// ends, so that no claim outlives its run.
constexpr std::size_t claim_name_size = 96;
constexpr char claim_name_start[] = "Global\\zelvo-transfer-port-";

struct PortClaim {
    HANDLE object = nullptr;
    char name[claim_name_size] = {};
};
PortClaim port_claim;

// The claim that refused the last open, "" when none did.
char refusing_claim[claim_name_size] = "";

// The claim's name for a device path: the port's name in upper case (COM3
// and com3 are one port), a backslash, which the name may not hold, as "_".
void claim_name_for(const char* device_path, char* name) {
    std::size_t length = std::strlen(claim_name_start);
    std::memcpy(name, claim_name_start, length);
    for (const char* next = device_path + device_path_prefix_length;
         *next != '\0' && length + 1 < claim_name_size; ++next) {
        const char character = *next == '\\' ? '_' : *next;
        name[length++] = character >= 'a' && character <= 'z'
                             ? static_cast<char>(character - 'a' + 'A')
                             : character;
    }
    name[length] = '\0';
}

}  // namespace

void release_claim() {
    if (port_claim.object != nullptr) CloseHandle(port_claim.object);
    port_claim = PortClaim{};
}

ClaimOutcome claim_port(const char* device_path) {
    char name[claim_name_size];
    claim_name_for(device_path, name);
    refusing_claim[0] = '\0';
    if (port_claim.object != nullptr && std::strcmp(port_claim.name, name) == 0) {
        return ClaimOutcome::held;
    }
    release_claim();
    HANDLE object = CreateMutexA(nullptr, FALSE, name);
    const DWORD error = GetLastError();
    // Another user's claim may not be opened at all.
    if (object == nullptr && error != ERROR_ACCESS_DENIED)
        return ClaimOutcome::taken;  // no claim to be had
    if (object != nullptr && error != ERROR_ALREADY_EXISTS) {
        port_claim.object = object;
        std::memcpy(port_claim.name, name, sizeof name);
        return ClaimOutcome::taken;
    }
    if (object != nullptr) CloseHandle(object);
    std::memcpy(refusing_claim, name, sizeof name);
    return ClaimOutcome::refused;
}

const char* platform_port_claim() {
    return refusing_claim;
}

long platform_port_claim_holder() {
    return 0;  // a named object does not say who holds it
}
