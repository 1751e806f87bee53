#include "scripted_platform.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>

#include "console/console.h"
#include "driver/run_state.h"
#include "link/adapter_frame.h"
#include "link/serial_port.h"

ScriptedPlatform scripted;

namespace {
// A successful open returns this same handle, and the functions below ignore the handle they are
// given. Ports open at the same time are told apart only by the count in open_ports.
constexpr PortHandle scripted_port = 7;
}

void reset_scripted_platform() {
    scripted = ScriptedPlatform{};
    serial_link = SerialLink{no_port, LinkMode::USB, {}, {}};
    verbose = false;
    command_file = nullptr;
    json_file = nullptr;
}

std::string hex_bytes(std::string_view hex) {
    std::string bytes;
    std::string digits;
    for (const char character : hex) {
        // Anything but a hex digit is skipped, even inside a pair, and a digit left over at the
        // end is dropped. "0x41" therefore gives the single byte 04, so write the digits without a
        // prefix.
        if (std::isxdigit(static_cast<unsigned char>(character)) == 0) continue;
        digits.push_back(character);
        if (digits.size() == 2) {
            bytes.push_back(static_cast<char>(std::stoi(digits, nullptr, 16)));
            digits.clear();
        }
    }
    return bytes;
}

std::string reply_frame(std::string_view data, unsigned char sender) {
    // The second byte carries the data length: 3 bytes give 0xE3, 12 give 0xEC. More than 31 would
    // not fit in it, so longer data must be split first. A frame is 7 bytes longer than its data.
    std::string frame = {
        '\xAA', static_cast<char>(0xE0 + data.size()), static_cast<char>(sender), '\xF0', '\x7E',
        '\x1D'};
    frame.append(data);
    frame.push_back('\x55');
    return frame;
}

std::string as_the_link_delivers(std::string_view bytes) {
    if (!link_kind(serial_link.link_mode).framed) return std::string(bytes);
    std::string frames;
    // 30 bytes become frames of 12, 12 and 6 data bytes, joined so that they still count as one
    // read.
    for (std::size_t at = 0; at < bytes.size(); at += reply_max_data) {
        frames += reply_frame(bytes.substr(at, reply_max_data));
    }
    return frames;
}

// The link mode is looked at while planning, so the link must be set before this call.
void plan_reads(const std::vector<std::string>& reads) {
    for (const std::string& read : reads)
        scripted.planned_reads.push_back(as_the_link_delivers(read));
}

void for_each_link(const std::function<void(LinkMode)>& body) {
    for (const LinkMode link_mode : link_modes) {
        SCOPED_TRACE(link_kind(link_mode).name);
        // The reset puts the link back on USB, so it must come before the mode is set. It also
        // clears callbacks and verbose, which body has to set anew on each pass.
        reset_scripted_platform();
        serial_link.link_mode = link_mode;
        body(link_mode);
    }
}

PortHandle platform_open_port(const char* device_path) {
    scripted.events.push_back(std::string("open ") + device_path);
    scripted.port_gone = false;
    scripted.open_no_terminal = false;
    if (scripted.open_fails || scripted.now_ms < scripted.opens_fail_until_ms) return no_port;
    scripted.open_no_terminal = scripted.now_ms < scripted.opens_no_terminal_until_ms;
    ++scripted.open_ports;
    return scripted_port;
}

bool platform_configure_port(PortHandle) {
    scripted.events.emplace_back("configure port");
    return !scripted.timeouts_fail && !scripted.open_no_terminal;
}

// As the real layers do: the record is read, the settings are written
// even when that failed, and the result tells of both.
bool platform_set_line_settings(PortHandle, const LineSettings* settings) {
    scripted.events.emplace_back("read line settings");
    scripted.events.emplace_back("write line settings");
    scripted.written_line_settings = *settings;
    return !scripted.line_read_fails && !scripted.line_write_fails;
}

bool platform_write_port(PortHandle, const unsigned char* bytes, int count, int* written) {
    const std::string data(reinterpret_cast<const char*>(bytes), static_cast<std::size_t>(count));
    // Recorded before any failure is decided, so the size of writes is the 1-based number of this
    // write, and failed writes count too.
    scripted.writes.push_back(data);
    scripted.events.emplace_back("write");
    *written = 0;
    if (static_cast<int>(scripted.writes.size()) == scripted.port_gone_at_write) {
        scripted.port_gone = true;
    }
    if (scripted.port_gone) return false;
    // The failing write returns true with *written at 0, where a gone port returns false. on_write
    // is not called, as no command went out that could be answered.
    const bool fails = static_cast<int>(scripted.writes.size()) == scripted.failing_write;
    *written = fails ? 0 : count;
    if (!fails && scripted.on_write) scripted.on_write(data);
    if (static_cast<int>(scripted.writes.size()) == scripted.interrupt_after_writes) {
        scripted.interrupted = true;
    }
    if (static_cast<int>(scripted.writes.size()) == scripted.stop_after_writes) {
        scripted.stop_pending = true;
        if (!scripted.stop_held) platform_release_stop();
    }
    return true;
}

void platform_hold_stop() {
    scripted.stop_held = true;
}

void platform_release_stop() {
    scripted.stop_held = false;
    if (!scripted.stop_pending) return;
    scripted.stop_pending = false;
    scripted.events.emplace_back("stopped");
}

namespace {

// Takes up to count planned bytes; -1 when nothing is planned or the first
// planned read is an empty one (which it uses up).
int take_planned_bytes(unsigned char* destination, int count) {
    std::string* source = nullptr;
    if (!scripted.planned_reads.empty()) {
        source = &scripted.planned_reads.front();
    } else if (!scripted.endless_reply.empty()) {
        source = &scripted.endless_reply;
    }
    // Only a planned read can be empty here, because endless_reply is chosen only when it holds
    // bytes. Erasing the front entry is therefore right.
    if (source == nullptr || source->empty()) {
        if (source != nullptr) scripted.planned_reads.erase(scripted.planned_reads.begin());
        return -1;
    }
    const int held = static_cast<int>(source->size());
    const bool takes_all = held <= count;
    const int taken = takes_all ? held : count;
    std::memcpy(destination, source->data(), static_cast<std::size_t>(taken));
    if (source == &scripted.endless_reply) {
        // The next read goes on where this one stopped: from "AOK" a read of 2 takes "AO" and
        // leaves "KAO". A read of all 3 turns by 3 % 3 = 0.
        std::rotate(source->begin(), source->begin() + taken % held, source->end());
    } else if (takes_all) {
        // Left in the list, the used-up entry would count as one more read that brings nothing.
        scripted.planned_reads.erase(scripted.planned_reads.begin());
    } else {
        source->erase(0, static_cast<std::size_t>(taken));
    }
    return taken;
}

}  // namespace

int platform_read_port(PortHandle, unsigned char* destination, int count) {
    scripted.read_sizes.push_back(count);
    if (scripted.port_gone) {
        // The clock must move on a dead port too, or a loop that waits for its deadline would
        // never end.
        scripted.now_ms += 1;
        return 0;
    }
    const int taken = take_planned_bytes(destination, count);
    if (taken < 0) {
        scripted.now_ms += read_total_timeout_ms(count);
        return 0;
    }
    scripted.now_ms += scripted.read_cost_ms;
    return taken;
}

void platform_discard_input(PortHandle) {
    scripted.events.emplace_back("discard input");
    scripted.planned_reads.clear();
}

int platform_read_waiting(PortHandle, unsigned char* destination, int count) {
    scripted.events.emplace_back("read waiting");
    if (scripted.port_gone) return 0;
    const int taken = take_planned_bytes(destination, count);
    // An empty planned read ends one look into the port: with "" and "K" planned, the first call
    // gives 0 and the second the K.
    return taken < 0 ? 0 : taken;
}

PortFailure platform_port_failure() {
    if (scripted.port_gone) return PortFailure::stopped_working;
    return scripted.open_no_terminal ? PortFailure::not_a_terminal : scripted.port_failure;
}

const char* platform_port_group() {
    return scripted.port_group.c_str();
}

const char* platform_port_claim() {
    return scripted.port_claim.c_str();
}

long platform_port_claim_holder() {
    return scripted.port_claim_holder;
}

PortClaimTaken platform_port_claim_taken() {
    return {scripted.port_claim_kind, scripted.own_lock_file.c_str()};
}

namespace {

const char* release_event(PortRelease release) {
    switch (release) {
        case PortRelease::before_reopen: return "close before reopen";
        case PortRelease::after_reset: return "close after reset";
        case PortRelease::last: break;
    }
    return "close";
}

}  // namespace

void platform_release_port(PortHandle, PortRelease release) {
    scripted.events.emplace_back(release_event(release));
    scripted.now_ms += scripted.close_cost_ms;
    --scripted.open_ports;
}

// The file's own size and modification time, with the scripted change time.
FileStatusRead platform_file_status(std::FILE* file, FileStatus* status) {
    *status = FileStatus{};
    const int descriptor = fileno(file);
    if (descriptor < 0) return FileStatusRead::no_system_file;
    struct stat found = {};
    if (fstat(descriptor, &found) != 0) return FileStatusRead::failed;
    status->size = static_cast<std::int64_t>(found.st_size);
    status->modified_ns =
        static_cast<std::int64_t>(found.st_mtim.tv_sec) * 1000000000 + found.st_mtim.tv_nsec;
    status->change_time = scripted.file_change_time;
    return FileStatusRead::read;
}

int platform_read_file_at(std::FILE* file, std::int64_t offset, unsigned char* destination,
                          int count) {
    if (scripted.on_file_read) scripted.on_file_read();
    return static_cast<int>(
        pread(fileno(file), destination, static_cast<std::size_t>(count), offset));
}

void platform_sleep_ms(int milliseconds) {
    scripted.sleeps.push_back(milliseconds);
    scripted.events.push_back("sleep " + std::to_string(milliseconds));
    // The overrun shows on the clock alone: a sleep of 50 with an overrun of 200 is recorded as 50
    // and moves the clock by 250.
    scripted.now_ms += milliseconds + scripted.next_sleep_overrun_ms;
    scripted.next_sleep_overrun_ms = 0;
}

std::int64_t platform_clock_ms() {
    return scripted.now_ms;
}

void platform_write_standard_output(const char* bytes, std::size_t length) {
    const std::string_view text(bytes, length);
    // Each call is searched by itself, so a text that is written in pieces is found only if one
    // piece holds all of it.
    if (!scripted.interrupt_on_output.empty() &&
        text.find(scripted.interrupt_on_output) != std::string_view::npos) {
        scripted.interrupted = true;
    }
    std::fwrite(bytes, 1, length, stdout);
    std::fflush(stdout);
}

bool platform_standard_output_is_pipe() {
    return false;
}

void platform_prepare_process() {
    scripted.events.emplace_back("prepare process");
}

bool platform_interrupt_requested() {
    if (scripted.now_ms >= scripted.interrupt_at_ms) scripted.interrupted = true;
    return scripted.interrupted;
}

void platform_sleep_unless_interrupted(int milliseconds) {
    // Recorded as a sleep; an interrupt already noted ends it at once.
    scripted.sleeps.push_back(milliseconds);
    scripted.events.push_back("sleep " + std::to_string(milliseconds));
    if (platform_interrupt_requested()) return;
    const std::int64_t until = scripted.now_ms + milliseconds;
    // A sleep of 500 from 1000 ends at 1500, or at 1200 when interrupt_at_ms is 1200. The
    // interrupt itself is noted by the next platform_interrupt_requested.
    scripted.now_ms = std::min(until, std::max(scripted.now_ms, scripted.interrupt_at_ms));
}

void platform_exit_interrupted() {
    std::fflush(stdout);
    // The throw keeps the caller from running on, as a real exit would, so code in between must
    // let it pass.
    throw ScriptedExit{scripted_interrupted_status};
}

void platform_exit_process(int status) {
    std::fflush(stdout);
    throw ScriptedExit{status};
}
