// What command transmission keeps of the last send, part of the
// process-wide serial link: the pace of the link, not a result.
#pragma once

#include <cstdint>

struct LastSend {
    // The regulator has surely seen the end of the last command once the
    // clock reaches this (0: at once).
    std::int64_t end_seen_by_ms;
};
