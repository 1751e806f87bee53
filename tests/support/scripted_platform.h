// A scripted stand-in for the operating-system layer: ports that deliver
// planned bytes and record what is written, and a clock that only moves
// when the code under test reads, sleeps or the test says so.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "link/link_mode.h"
#include "platform/platform.h"

// Thrown where the real layer would end the process, so that a test can
// look at the run after its exit.
struct ScriptedExit {
    int status;
};

// The status that a ScriptedExit carries when the run ended on an interrupt.
inline constexpr int scripted_interrupted_status = -2;

struct ScriptedPlatform {
    // Planned reads, in order: each read takes up to the size asked for
    // from the first one; an empty one is a read that brings nothing. They
    // count as arrived: a discard of the input drops them all (a test plans
    // an answer from on_write, after its command went out), and a read
    // without waiting serves them as a read does, leaving the clock alone.
    std::vector<std::string> planned_reads;
    // Served (repeatedly) once the planned reads are used up, and never
    // discarded: bytes that keep arriving. Empty means that nothing arrives.
    std::string endless_reply;
    // Called after every write with its bytes, for a test that answers.
    std::function<void(std::string_view)> on_write;

    // What platform_port_failure reports. A test sets it for a failed open;
    // port_gone (set at any step, from on_write for example) also makes it
    // stopped_working, and from then on every read brings nothing after
    // 1 ms and every write fails, until the next open.
    PortFailure port_failure = PortFailure::none;
    bool port_gone = false;
    int port_gone_at_write = 0;  // 1-based: port_gone is set as this write begins; 0: never
    std::string port_group;      // what platform_port_group reports
    // The change time that platform_file_status reports for every file: a test moves it
    // on where a file changes as no program can undo.
    std::int64_t file_change_time = 0;
    // Called before every read of a file at an offset (the real file is
    // read), for a test that changes the file right then.
    std::function<void()> on_file_read;
    // What platform_port_claim and platform_port_claim_holder report.
    std::string port_claim;
    long port_claim_holder = 0;
    // What platform_port_claim_taken reports.
    PortClaimKind port_claim_kind = PortClaimKind::usual;
    std::string own_lock_file;

    // An interrupt is noted once this many writes have gone out (0: never),
    // or at once when interrupted is set.
    int interrupt_after_writes = 0;
    bool interrupted = false;
    // A stop from job control (Ctrl-Z) is asked once this many writes have
    // gone out (0: never). It takes effect, as the event "stopped", at once
    // or, while platform_hold_stop holds it off, at platform_release_stop.
    int stop_after_writes = 0;
    bool stop_held = false;
    bool stop_pending = false;
    // An interrupt is also noted while standard output is given a text that
    // holds this (empty: never), as a signal that lands during a message.
    std::string interrupt_on_output;

    bool open_fails = false;
    // Every open fails as well while the clock is before this (a device that
    // comes back then), with port_failure as its reason.
    std::int64_t opens_fail_until_ms = 0;
    // Every open that does not fail gives something that is no terminal
    // while the clock is before this (a name that leads elsewhere for a
    // while): reported as not_a_terminal, and its configure fails.
    std::int64_t opens_no_terminal_until_ms = 0;
    bool open_no_terminal = false;  // the last open was such a one
    // An interrupt is noted once the clock reaches this.
    std::int64_t interrupt_at_ms = INT64_MAX;
    bool timeouts_fail = false;
    bool line_read_fails = false;
    bool line_write_fails = false;
    int failing_write = 0;  // 1-based number of the write that fails; 0: none

    // The clock, and how far a read moves it: an empty read waits out its
    // time-out (5 ms plus 2 per byte asked for), one that brings bytes
    // costs read_cost_ms.
    std::int64_t now_ms = 1000;
    std::int64_t read_cost_ms = 0;
    // How much longer than asked the next sleep lasts (a process stopped
    // in it); used up by that sleep.
    std::int64_t next_sleep_overrun_ms = 0;
    // How far a close moves it: a driver's release that waits on the device.
    std::int64_t close_cost_ms = 0;

    std::vector<int> read_sizes;
    std::vector<std::string> writes;
    std::vector<int> sleeps;
    // "open PATH", "close", "write", "sleep 50", "discard input",
    // "read waiting", ...; reads under the time-outs are in read_sizes.
    std::vector<std::string> events;
    LineSettings written_line_settings = {};
    int open_ports = 0;
};

extern ScriptedPlatform scripted;

// Back to a fresh platform, with the process-wide link and files empty.
void reset_scripted_platform();

// Bytes from a compact hex text such as "AA E3 00 F0".
std::string hex_bytes(std::string_view hex);

// A reply frame as the adapter delivers it: identifier xx F0 7E 1D.
std::string reply_frame(std::string_view data, unsigned char sender = 0x01);

// The bytes of one read as the link in use delivers them: as they are on
// USB, in reply frames of at most 12 data bytes on CAN. An empty read (one
// that brings nothing) stays empty.
std::string as_the_link_delivers(std::string_view bytes);

// Plans the reads, each as the link in use delivers it.
void plan_reads(const std::vector<std::string>& reads);

// Runs body once for each link, each time on a fresh platform with the
// link set to it; a failure names the link.
void for_each_link(const std::function<void(LinkMode)>& body);
