// How the regulator is reached, and what each way means for the link. A
// kind added here gets its row in link_kind and nowhere else.
#pragma once

enum class LinkMode : unsigned char {
    USB = 0,  // the regulator's own virtual COM port: plain bytes
    CAN = 1,  // a USB-CAN adapter: adapter frames both ways
};

struct LinkKind {
    const char* name;             // as the verbose greeting prints it
    bool framed;                  // adapter frames both ways; otherwise plain bytes
    bool reopened_after_restore;  // the regulator restarts the port itself in the restore pause
    bool line_settings_at_open;   // the adapter's line settings are set when the port opens
};

inline constexpr LinkKind link_kind(LinkMode mode) {
    switch (mode) {
        case LinkMode::USB:
            return {.name = "USB",
                    .framed = false,
                    .reopened_after_restore = true,
                    .line_settings_at_open = false};
        case LinkMode::CAN:
            return {.name = "CAN",
                    .framed = true,
                    .reopened_after_restore = false,
                    .line_settings_at_open = true};
    }
    return link_kind(LinkMode::USB);
}
