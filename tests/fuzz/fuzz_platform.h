// A stand-in for the operating-system layer under the fuzzer: reads are
// served from planned pieces of the fuzz input, writes are captured, and
// sleeping and the clock cost nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "link/link_mode.h"
#include "link/reply_reader_state.h"
#include "platform/platform.h"

struct FuzzPort {
    // Every planned byte in delivery order; planned_read_ends[k] is where
    // planned read k ends. A read takes at most the size asked for from the
    // current planned read and leaves the rest of it for the next read; an
    // empty planned read is a read that brings nothing.
    std::vector<unsigned char> planned_bytes;
    std::vector<std::size_t> planned_read_ends;
    std::size_t next_planned_read = 0;
    std::size_t bytes_served = 0;

    // The last read as the reader asked for it, with the reader's state at
    // that moment, for the fuzz target to judge.
    int reads_made = 0;
    const unsigned char* last_read_destination = nullptr;
    int last_read_asked = 0;
    int last_read_count = 0;
    ReplyReader reader_at_last_read = {};

    std::vector<std::vector<unsigned char>> writes;
    // Set: every write is answered, a planned read of "AOK" behind it.
    bool answer_every_write = false;
    // Moves 5 ms with every read that brings nothing, so that a wait for
    // an answer runs out.
    std::int64_t clock_ms = 0;
    int sleeps_of_frame_pause = 0;
    int other_sleeps = 0;
};

extern FuzzPort fuzz_port;

// Empties the port and sets the process-wide link to an open port of the
// given mode with an all-zero reply reader.
void reset_fuzz_port(LinkMode link_mode);

void plan_read(const unsigned char* bytes, std::size_t count);

bool planned_reads_used_up();
