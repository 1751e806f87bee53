// How the regulator is reached, and what each way means for the link. A
// kind added here is a value, its place in link_modes and its row in
// link_kind: the code elsewhere asks the row, never which kind it is.
#pragma once

#include "platform/platform.h"

enum class LinkMode : unsigned char {
    USB = 0,  // the regulator's own virtual COM port: plain bytes
    CAN = 1,  // a USB-CAN adapter: adapter frames both ways
};

// Every kind, for whatever goes over them all: the unit tests, the fuzz
// targets, and the simulated regulator, which stands at the far end of each
// and lists them for the end-to-end runs.
inline constexpr LinkMode link_modes[] = {LinkMode::USB, LinkMode::CAN};

// The kind of a run whose command line picks none.
inline constexpr LinkMode default_link_mode = LinkMode::USB;

// The USB-CAN adapter's serial line.
inline constexpr LineSettings adapter_line_settings = {2000000, 8, parity_none, stop_bits_one};

struct LinkKind {
    const char* name;  // as the verbose greeting prints it
    // The switch (upper case; lower case too) that picks the kind and names
    // the port; '\0' for the default kind, whose port -P names.
    char port_switch;
    bool framed;                  // adapter frames both ways; otherwise plain bytes
    bool reopened_after_restore;  // the regulator restarts the port itself in the restore pause
    // Set when the port opens; nullptr: the port's own stay.
    const LineSettings* line_settings_at_open;
};

inline constexpr LinkKind link_kind(LinkMode mode) {
    switch (mode) {
        case LinkMode::USB:
            return {.name = "USB",
                    .port_switch = '\0',
                    .framed = false,
                    .reopened_after_restore = true,
                    .line_settings_at_open = nullptr};
        case LinkMode::CAN:
            return {.name = "CAN",
                    .port_switch = 'C',
                    .framed = true,
                    .reopened_after_restore = false,
                    .line_settings_at_open = &adapter_line_settings};
    }
    return link_kind(default_link_mode);
}
