#include "fuzz_platform.h"

#include <cstdlib>
#include <cstring>

#include "link/command_transmission.h"
#include "link/serial_port.h"

FuzzPort fuzz_port;

namespace {

constexpr PortHandle fuzz_port_handle = 3;

}  // namespace

void reset_fuzz_port(LinkMode link_mode) {
    fuzz_port = FuzzPort{};
    serial_link = SerialLink{fuzz_port_handle, link_mode, {}, {}};
}

void plan_read(const unsigned char* bytes, std::size_t count) {
    fuzz_port.planned_bytes.insert(fuzz_port.planned_bytes.end(), bytes, bytes + count);
    // Ends are running totals: pieces of 3 and 2 bytes give 3 and 5. A count of 0 repeats the
    // previous end, which makes an empty read.
    fuzz_port.planned_read_ends.push_back(fuzz_port.planned_bytes.size());
}

bool planned_reads_used_up() {
    return fuzz_port.next_planned_read == fuzz_port.planned_read_ends.size();
}

int platform_read_port(PortHandle port, unsigned char* destination, int count) {
    if (port != fuzz_port_handle) __builtin_trap();
    ++fuzz_port.reads_made;
    fuzz_port.last_read_destination = destination;
    fuzz_port.last_read_asked = count;
    // Copied before the memcpy below, which may write into the reader's own buffer.
    fuzz_port.reader_at_last_read = serial_link.reply_reader;
    fuzz_port.last_read_count = 0;
    if (count <= 0 || planned_reads_used_up()) {
        fuzz_port.clock_ms += read_interval_timeout_ms;
        return 0;
    }
    const std::size_t end = fuzz_port.planned_read_ends[fuzz_port.next_planned_read];
    // With the end at 10 and 4 bytes served, a request for 4 gets 4 and the next one the last 2.
    std::size_t given = end - fuzz_port.bytes_served;
    if (given > static_cast<std::size_t>(count)) given = static_cast<std::size_t>(count);
    // With nothing planned but empty reads, data() may be null, which memcpy must not be given
    // even for 0 bytes.
    if (given > 0) {
        std::memcpy(destination, fuzz_port.planned_bytes.data() + fuzz_port.bytes_served, given);
    }
    fuzz_port.bytes_served += given;
    // An empty piece already ends at bytes_served, so one read uses it up.
    if (fuzz_port.bytes_served == end) ++fuzz_port.next_planned_read;
    fuzz_port.last_read_count = static_cast<int>(given);
    return fuzz_port.last_read_count;
}

bool platform_write_port(PortHandle port, const unsigned char* bytes, int count, int* written) {
    if (port != fuzz_port_handle || count < 0) __builtin_trap();
    fuzz_port.writes.emplace_back(bytes, bytes + count);
    *written = count;
    if (fuzz_port.answer_every_write) {
        static constexpr unsigned char answer[] = {'A', 'O', 'K'};
        plan_read(answer, sizeof answer);
    }
    return true;
}

void platform_sleep_ms(int milliseconds) {
    // Counted apart so that check_sent_frames can demand one pause per frame and no other sleep.
    if (milliseconds == frame_pause_ms) {
        ++fuzz_port.sleeps_of_frame_pause;
    } else {
        ++fuzz_port.other_sleeps;
    }
}

std::int64_t platform_clock_ms() {
    return fuzz_port.clock_ms;
}

// The port is opened by reset_fuzz_port alone; the rest of the layer is
// never reached from the code under test.
PortHandle platform_open_port(const char*) {
    return fuzz_port_handle;
}
bool platform_configure_port(PortHandle) {
    return true;
}
bool platform_set_line_settings(PortHandle, const LineSettings*) {
    return true;
}
void platform_release_port(PortHandle, PortRelease) {}
void platform_discard_input(PortHandle) {}
int platform_read_waiting(PortHandle, unsigned char*, int) {
    return 0;
}
PortFailure platform_port_failure() {
    return PortFailure::none;
}
const char* platform_port_group() {
    return "";
}
FileStatusRead platform_file_status(std::FILE*, FileStatus* status) {
    *status = FileStatus{};
    return FileStatusRead::no_system_file;
}
int platform_read_file_at(std::FILE*, std::int64_t, unsigned char*, int) {
    return -1;
}
const char* platform_port_claim() {
    return "";
}
long platform_port_claim_holder() {
    return 0;
}
PortClaimTaken platform_port_claim_taken() {
    return {PortClaimKind::usual, ""};
}
bool platform_standard_output_is_pipe() {
    return false;
}
void platform_prepare_process() {}
void platform_write_standard_output(const char*, std::size_t) {}
bool platform_interrupt_requested() {
    return false;
}
void platform_sleep_unless_interrupted(int) {}
void platform_hold_stop() {}
void platform_release_stop() {}
void platform_exit_interrupted() {
    __builtin_trap();
}
void platform_exit_process(int) {
    std::abort();
}
