#include "protocol/command_streaming.h"

#include "console/console.h"
#include "link/command_transmission.h"
#include "platform/platform.h"
#include "protocol/acknowledgement.h"
#include "protocol/command_file.h"
#include "protocol/command_file_lines.h"

namespace {

// The line just read is one of the file as checked: it ends with its LF
// within the bytes checked, or exactly at their end, and the check passed
// it. A file that another program truncates, grows or rewrites fails this,
// or the stamp, or both: the bytes read may come from before the change.
bool read_as_checked(LineRead read, const LineSource& source, const JudgedLine& line,
                     const CheckedFile& checked) {
    const std::int64_t checked_end = checked.byte_count;
    if (!checked.passed) return false;
    switch (read) {
        case LineRead::end_of_file: return source.offset == checked_end;
        case LineRead::line:
            if (line.fate == LineFate::command && line.length > longest_command_line) return false;
            return source.line_end_seen ? source.offset <= checked_end
                                        : source.offset == checked_end;
        default: return false;
    }
}

void echo_command(const JudgedLine& line) {
    if (!verbose) {
        console_char('.');
        return;
    }
    console_text(" Sending: ");
    console_escaped(line.text, static_cast<std::size_t>(line.length));
    console_text("\r\n");
}

// Behind a line that was not acknowledged: how far the file got, and that
// it must go again whole, since the regulator holds only its first part.
void explain_partial_transfer(int acknowledged) {
    const char* const next_step =
        "the regulator was not reset: reconnect it and send the whole file again.\r\n";
    if (acknowledged == 0) {
        console_text(" No command of the file was acknowledged, and ");
    } else if (acknowledged == 1) {
        console_text(" Only the file's first command was acknowledged, and ");
    } else {
        console_format(" Only the file's first %d commands were acknowledged, and ", acknowledged);
    }
    console_text(next_step);
}

}  // namespace

StreamOutcome stream_command_file(std::FILE* file, const CheckedFile& checked) {
    LineSource source;
    begin_reading(&source, file);
    JudgedLine line;
    int acknowledged = 0;
    for (;;) {
        if (platform_interrupt_requested()) return StreamOutcome::interrupted;
        // A file checked as UTF-16 was refused: finding it so now is a change.
        const LineRead read =
            source.utf16 ? LineRead::lone_carriage_return : read_line(&source, &line);
        if (read == LineRead::read_error) {
            console_format("Failed to read ASCII file at line %ld \r\n", source.line_number);
            return StreamOutcome::unreadable;
        }
        const bool sends_or_ends = read != LineRead::line || line.fate == LineFate::command;
        if (!read_as_checked(read, source, line, checked) ||
            (sends_or_ends && !still_as_checked(file, source, checked))) {
            refuse_file(checked.file_name, source.line_number, "changed while it was being sent");
            return StreamOutcome::unreadable;
        }
        if (read == LineRead::end_of_file) return StreamOutcome::completed;
        if (line.fate != LineFate::command) continue;

        echo_command(line);
        // The echo may have waited on the output: nothing goes out after an interrupt.
        if (platform_interrupt_requested()) return StreamOutcome::interrupted;
        // A line that did not go out whole, or went out in frames so far
        // apart that the regulator may have taken it in pieces, can have no
        // answer of its own: the run ends at once, whatever comes back.
        const SentCommand sent = send_command(line.text);
        RepliesSeen seen = {};
        const bool accepted = sent.outcome == SendOutcome::sent && wait_for_ack(sent, &seen);
        if (!accepted) {
            if (platform_interrupt_requested()) return StreamOutcome::interrupted;
            if (verbose) {
                console_line("  SORRY!  That was not accepted by the regulator.\r");
                if (sent.outcome == SendOutcome::sent) {
                    explain_unaccepted_command(sent, seen);
                } else {
                    explain_unsent_command("The line", sent);
                }
                explain_partial_transfer(acknowledged);
            }
            return StreamOutcome::not_accepted;
        }
        ++acknowledged;
    }
}
