#include "regulator.h"

#include <algorithm>
#include <string>

#include "adapter_frames.h"
#include "event_log.h"
#include "response.h"

namespace {

constexpr std::int64_t us_per_ms = 1000;

enum class ScheduledKind { write, vanish, resume, replug };

struct ScheduledItem {
    std::int64_t due_us;
    ScheduledKind kind;
    std::string bytes;
};

// The command being received.
struct CommandAssembly {
    std::string text;
    bool in_progress = false;
    std::int64_t last_input_us = 0;  // any byte, also one of a bad frame
    std::int64_t last_piece_us = 0;  // the command's last byte (USB) or frame (CAN)
    std::string frame_bytes;         // CAN: received, not yet judged
};

struct Regulator {
    LinkMode link = default_link_mode;
    std::vector<PlanStep> plan;
    std::int64_t reset_exit_ms = 0;
    std::int64_t idle_exit_ms = never;
    std::uint32_t reply_identifier = reply_identifier_base;

    CommandAssembly assembly;
    std::int64_t commands_received = 0;
    std::int64_t quiet_until_us = 0;
    std::int64_t last_activity_us = 0;
    std::int64_t reset_at_us = never;
    int port_holders = 0;

    bool chattering = false;
    bool chatter_logged = false;
    std::string chatter_bytes;
    std::int64_t chatter_every_us = 0;
    std::int64_t next_chatter_us = 0;

    std::vector<ScheduledItem> schedule;  // by due time; equal times in order of scheduling
    std::string outgoing;                 // due, not yet taken by the port

    const char* exit_reason = nullptr;
    int exit_status = 0;
};
Regulator regulator;

// Adapter frames both ways; otherwise plain bytes.
bool framed_link() {
    return link_kind(regulator.link).framed;
}

void schedule_item(std::int64_t due_us, ScheduledKind kind, std::string bytes) {
    const auto later = std::upper_bound(
        regulator.schedule.begin(), regulator.schedule.end(), due_us,
        [](std::int64_t due, const ScheduledItem& item) { return due < item.due_us; });
    regulator.schedule.insert(later, ScheduledItem{due_us, kind, std::move(bytes)});
}

// Frames of at most `split` data bytes each; an empty text still makes one.
std::vector<std::string> frames_for(std::uint32_t identifier, std::string_view data,
                                    std::size_t split) {
    std::vector<std::string> frames;
    std::size_t offset = 0;
    do {
        const std::string_view chunk = data.substr(offset, split);
        frames.push_back(encode_frame(identifier, chunk));
        offset += chunk.size();
    } while (offset < data.size());
    return frames;
}

// Every data piece goes out as its own writes: one per frame on a CAN link.
// An identifier piece applies to the next data piece only; a split holds on.
void schedule_reply(const std::vector<ReplyPiece>& pieces, std::int64_t start_us) {
    std::int64_t due_us = start_us;
    std::uint32_t identifier = regulator.reply_identifier;
    std::size_t split = max_command_frame_data;
    for (const ReplyPiece& piece : pieces) {
        switch (piece.kind) {
            case ReplyPieceKind::pause: due_us += piece.value * us_per_ms; break;
            case ReplyPieceKind::identifier:
                identifier = static_cast<std::uint32_t>(piece.value);
                break;
            case ReplyPieceKind::split: split = static_cast<std::size_t>(piece.value); break;
            case ReplyPieceKind::raw:
                schedule_item(due_us, ScheduledKind::write, piece.bytes);
                break;
            case ReplyPieceKind::data:
                if (!framed_link()) {
                    schedule_item(due_us, ScheduledKind::write, piece.bytes);
                } else {
                    for (std::string& frame : frames_for(identifier, piece.bytes, split)) {
                        schedule_item(due_us, ScheduledKind::write, std::move(frame));
                    }
                }
                identifier = regulator.reply_identifier;
                break;
        }
    }
}

void vanish_now() {
    log_record("vanish", port_path());
    close_pseudo_terminal();
    regulator.schedule.clear();
    regulator.outgoing.clear();
    regulator.chattering = false;
    request_exit("vanish", 0);
}

void start_chatter(const PlanStep& step, std::int64_t start_us) {
    const ReplyPiece& piece = step.pieces.front();
    regulator.chatter_bytes.clear();
    if (piece.kind == ReplyPieceKind::data && framed_link()) {
        for (const std::string& frame :
             frames_for(regulator.reply_identifier, piece.bytes, max_command_frame_data)) {
            regulator.chatter_bytes += frame;
        }
    } else {
        regulator.chatter_bytes = piece.bytes;
    }
    regulator.chattering = true;
    regulator.chatter_logged = false;
    regulator.chatter_every_us = step.value;
    regulator.next_chatter_us = start_us;
}

void complete_command(std::int64_t now_us) {
    CommandAssembly& assembly = regulator.assembly;
    const std::string text = std::move(assembly.text);
    assembly.text.clear();
    assembly.in_progress = false;
    const std::int64_t number = ++regulator.commands_received;
    log_record_at(assembly.last_piece_us, "command", escaped_text(text));

    Response response = response_for(regulator.plan, number, text);
    if (now_us < regulator.quiet_until_us || regulator.chattering || response.chatter != nullptr) {
        response.answer = false;
    }

    // Before any answer, so that the utility's next write already stalls.
    if (response.suspend && port_present()) {
        log_record("suspend", suspend_port_output() ? "" : "failed");
        if (response.resume_after_ms != never) {
            schedule_item(now_us + response.resume_after_ms * us_per_ms, ScheduledKind::resume, {});
        }
    }
    // Scheduled, not done at once: a close that ended the command is logged
    // first. Ahead of any answer due at the same time, which it then cancels.
    if (response.vanish_after_ms != never) {
        schedule_item(now_us + response.vanish_after_ms * us_per_ms, ScheduledKind::vanish, {});
    }
    const std::int64_t answer_us = (response.timed_from_arrival ? assembly.last_piece_us : now_us) +
                                   response.delay_ms * us_per_ms;
    if (response.answer) {
        static const std::vector<ReplyPiece> acknowledgement = {
            {ReplyPieceKind::data, "AOK\r\n", 0}};
        schedule_reply(response.pieces.empty() ? acknowledgement : response.pieces, answer_us);
    }
    if (response.chatter != nullptr && !regulator.chattering) {
        start_chatter(*response.chatter, answer_us);
    }
    // The device goes away with its restart and comes back under its name.
    if (response.replug_ms > 0 && port_present()) {
        hide_port_links();
        log_record("unplug", "");
        regulator.quiet_until_us = now_us + response.replug_ms * us_per_ms;
        schedule_item(regulator.quiet_until_us, ScheduledKind::replug, {});
    }
    if (response.reboot_ms > 0) {
        regulator.quiet_until_us = now_us + response.reboot_ms * us_per_ms;
        log_record("reboot", std::to_string(response.reboot_ms));
    }
    if (text == "$RBT:@" && regulator.reset_exit_ms != never && regulator.reset_at_us == never) {
        regulator.reset_at_us = now_us + regulator.reset_exit_ms * us_per_ms;
    }
}

void give_up_partial_frame() {
    CommandAssembly& assembly = regulator.assembly;
    if (assembly.frame_bytes.empty()) return;
    log_bad_input(assembly.frame_bytes, "incomplete");
    assembly.frame_bytes.clear();
}

void judge_frames(std::int64_t now_us) {
    CommandAssembly& assembly = regulator.assembly;
    for (;;) {
        const FrameScan scan = scan_command_frame(assembly.frame_bytes);
        if (scan.outcome == FrameScanOutcome::need_more) return;
        const std::string_view front =
            std::string_view(assembly.frame_bytes).substr(0, scan.length);
        if (scan.outcome == FrameScanOutcome::rejected) {
            log_bad_input(front, scan.reason);
        } else {
            // Stamped with its arrival, as its command will be: a later
            // stamp would hold the command's back (the log never goes back)
            // behind the time that its answer is timed from.
            log_record_at(now_us, "frame", hex_bytes(front));
            const std::string_view data = frame_data(front);
            assembly.text.append(data);
            assembly.in_progress = true;
            assembly.last_piece_us = now_us;
            if (data.size() < max_command_frame_data) complete_command(now_us);
        }
        assembly.frame_bytes.erase(0, scan.length);
        if (exit_reason() != nullptr) return;
    }
}

void flush_outgoing() {
    while (!regulator.outgoing.empty() && port_present()) {
        const long taken = write_port_output(regulator.outgoing.data(), regulator.outgoing.size());
        if (taken < 0) {
            regulator.outgoing.clear();
            return;
        }
        if (taken == 0) return;
        regulator.outgoing.erase(0, static_cast<std::size_t>(taken));
    }
}

// A pause between reply pieces runs from when the piece before it really
// went out, the moment that its record shows: on a busy machine a late
// write must not let the next piece catch up and land in the same read.
void send_scheduled_bytes(const ScheduledItem& item) {
    const std::int64_t sent_us = elapsed_us();
    const std::int64_t lateness = sent_us - item.due_us;
    if (lateness > 0) {
        for (ScheduledItem& later : regulator.schedule) later.due_us += lateness;
    }
    // Nobody reads a closed port: what the regulator sends then is lost.
    if (regulator.port_holders == 0) {
        log_record_at(sent_us, "drop", hex_bytes(item.bytes));
        return;
    }
    log_record_at(sent_us, "reply", hex_bytes(item.bytes));
    regulator.outgoing += item.bytes;
    flush_outgoing();
}

void run_schedule(std::int64_t now_us) {
    while (!regulator.schedule.empty() && regulator.schedule.front().due_us <= now_us &&
           exit_reason() == nullptr) {
        ScheduledItem item = std::move(regulator.schedule.front());
        regulator.schedule.erase(regulator.schedule.begin());
        switch (item.kind) {
            case ScheduledKind::write: send_scheduled_bytes(item); break;
            case ScheduledKind::resume:
                log_record("resume", resume_port_output() ? "" : "failed");
                break;
            case ScheduledKind::vanish: vanish_now(); break;
            case ScheduledKind::replug: {
                std::string error;
                log_record("replug", show_port_links(&error) ? "" : error);
                break;
            }
        }
    }
}

// Chatter never queues up: a tick whose bytes the port cannot take is skipped.
// Pieces closer together than a millisecond that fell due since the loop last
// woke go out now, each in a write of its own, so that their rate holds; a
// tick later than that is skipped.
void run_chatter(std::int64_t now_us) {
    if (!regulator.chattering || now_us < regulator.next_chatter_us) return;
    if (!regulator.chatter_logged) {
        log_record("chatter", hex_bytes(regulator.chatter_bytes));
        regulator.chatter_logged = true;
    }
    do {
        if (regulator.outgoing.empty() && port_present() && regulator.port_holders > 0) {
            const long taken =
                write_port_output(regulator.chatter_bytes.data(), regulator.chatter_bytes.size());
            if (taken > 0 && static_cast<std::size_t>(taken) < regulator.chatter_bytes.size()) {
                regulator.outgoing =
                    regulator.chatter_bytes.substr(static_cast<std::size_t>(taken));
            }
        }
        regulator.next_chatter_us += regulator.chatter_every_us;
    } while (regulator.chatter_every_us < us_per_ms && regulator.outgoing.empty() &&
             regulator.next_chatter_us <= now_us && now_us - regulator.next_chatter_us < us_per_ms);
    if (regulator.next_chatter_us <= now_us) {
        regulator.next_chatter_us = now_us + regulator.chatter_every_us;
    }
}

std::int64_t command_deadline_us() {
    const CommandAssembly& assembly = regulator.assembly;
    if (!framed_link()) {
        return assembly.in_progress ? assembly.last_input_us + usb_command_gap_us : never;
    }
    return assembly.in_progress || !assembly.frame_bytes.empty()
               ? assembly.last_input_us + can_command_gap_us
               : never;
}

// Bytes the port never took do not hold up an exit: nobody reads them.
bool nothing_scheduled() {
    return regulator.schedule.empty();
}

void check_exits(std::int64_t now_us) {
    if (regulator.reset_at_us != never && now_us >= regulator.reset_at_us && nothing_scheduled() &&
        (regulator.port_holders <= 0 || now_us >= regulator.reset_at_us + reset_close_wait_us)) {
        request_exit("reset", 0);
    }
    if (regulator.idle_exit_ms != never && nothing_scheduled() &&
        now_us - regulator.last_activity_us >= regulator.idle_exit_ms * us_per_ms) {
        request_exit("idle", 0);
    }
}

std::int64_t earlier(std::int64_t first, std::int64_t second) {
    if (first == never) return second;
    if (second == never) return first;
    return std::min(first, second);
}

}  // namespace

void start_regulator(const SimulatorOptions& options, std::vector<PlanStep> plan) {
    regulator.link = options.link;
    regulator.plan = std::move(plan);
    regulator.reset_exit_ms = options.reset_exit_ms;
    regulator.idle_exit_ms = options.idle_exit_ms;
    regulator.reply_identifier = reply_identifier_base | (options.reply_sender & 0xFFU);
    regulator.last_activity_us = elapsed_us();
    // The guest's opens and closes are out of sight: the port counts as held.
    if (port_is_socket()) regulator.port_holders = 1;
}

void leave_stale_bytes(const std::vector<ReplyPiece>& pieces) {
    std::string bytes;
    std::uint32_t identifier = regulator.reply_identifier;
    std::size_t split = max_command_frame_data;
    for (const ReplyPiece& piece : pieces) {
        switch (piece.kind) {
            case ReplyPieceKind::identifier:
                identifier = static_cast<std::uint32_t>(piece.value);
                break;
            case ReplyPieceKind::split: split = static_cast<std::size_t>(piece.value); break;
            case ReplyPieceKind::raw: bytes += piece.bytes; break;
            case ReplyPieceKind::data:
                if (!framed_link()) {
                    bytes += piece.bytes;
                } else {
                    for (const std::string& frame : frames_for(identifier, piece.bytes, split)) {
                        bytes += frame;
                    }
                }
                identifier = regulator.reply_identifier;
                break;
            case ReplyPieceKind::pause: break;
        }
    }
    if (bytes.empty()) return;
    log_record("stale", hex_bytes(bytes));
    const long taken = write_port_output(bytes.data(), bytes.size());
    if (taken != static_cast<long>(bytes.size())) request_exit("port-error", 1);
}

void take_port_input(std::string_view bytes, std::int64_t now_us) {
    if (bytes.empty()) return;
    CommandAssembly& assembly = regulator.assembly;
    regulator.last_activity_us = now_us;
    assembly.last_input_us = now_us;
    if (!framed_link()) {
        assembly.text.append(bytes);
        assembly.in_progress = true;
        assembly.last_piece_us = now_us;
        return;
    }
    assembly.frame_bytes.append(bytes);
    judge_frames(now_us);
}

void take_port_event(PortEvent event, std::int64_t now_us) {
    regulator.last_activity_us = now_us;
    if (event != PortEvent::opened) {
        give_up_partial_frame();
        if (regulator.assembly.in_progress) complete_command(now_us);
    }
    switch (event) {
        case PortEvent::opened:
            ++regulator.port_holders;
            log_record("open", "");
            break;
        case PortEvent::closed:
            regulator.port_holders = std::max(0, regulator.port_holders - 1);
            log_record("close", "");
            // As on a real port, the last close ends what was waiting to be read.
            if (regulator.port_holders == 0) {
                regulator.outgoing.clear();
                const int discarded = port_present() ? discard_unread_output() : 0;
                if (discarded > 0) log_record("discard", std::to_string(discarded));
            }
            break;
        case PortEvent::lost_track:
            // Counted as still open: better a reply too many than one lost.
            regulator.port_holders = std::max(1, regulator.port_holders);
            log_record("overflow", "");
            break;
    }
}

void run_due_work(std::int64_t now_us) {
    const std::int64_t command_due = command_deadline_us();
    if (command_due != never && now_us >= command_due) {
        give_up_partial_frame();
        if (regulator.assembly.in_progress) complete_command(now_us);
    }
    run_schedule(now_us);
    run_chatter(now_us);
    flush_outgoing();
    if (exit_reason() == nullptr) check_exits(now_us);
}

std::int64_t next_due_us(std::int64_t now_us) {
    std::int64_t due = command_deadline_us();
    if (!regulator.schedule.empty()) due = earlier(due, regulator.schedule.front().due_us);
    if (regulator.chattering) due = earlier(due, regulator.next_chatter_us);
    if (regulator.reset_at_us != never) {
        due = earlier(due, now_us < regulator.reset_at_us
                               ? regulator.reset_at_us
                               : regulator.reset_at_us + reset_close_wait_us);
    }
    if (regulator.idle_exit_ms != never) {
        due = earlier(due, regulator.last_activity_us + regulator.idle_exit_ms * us_per_ms);
    }
    return due;
}

bool output_waiting() {
    return !regulator.outgoing.empty() && port_present();
}

void request_exit(const char* reason, int status) {
    if (regulator.exit_reason != nullptr) return;
    regulator.exit_reason = reason;
    regulator.exit_status = status;
}

const char* exit_reason() {
    return regulator.exit_reason;
}

int exit_status() {
    return regulator.exit_status;
}
