// The scripted behaviour: a list of steps, each naming the commands it
// applies to and what the regulator does about them. The syntax is in
// README.md and in the --help text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

enum class CommandSelector {
    every,          // *
    number,         // k
    from_number,    // k+
    text_equals,    // "text"
    text_contains,  // ~"text"
};

enum class ReplyPieceKind {
    data,        // reply bytes; framed on a CAN link
    raw,         // bytes put on the wire as they are
    pause,       // wait `value` ms before the next piece
    identifier,  // CAN identifier of the next data piece's frames
    split,       // at most `value` data bytes per frame from here on
};

struct ReplyPiece {
    ReplyPieceKind kind;
    std::string bytes;
    std::int64_t value;
};

enum class StepAction {
    late,     // answer `value` ms late
    at,       // answer `value` ms after the command's last byte or frame arrived
    silent,   // answer nothing
    answer,   // answer AOK, also a command that is not answered by default
    refuse,   // answer `pieces`, "ERR\r\n" unless given
    reply,    // answer `pieces`
    chatter,  // from here on send `pieces` every `value` microseconds, and nothing else
    vanish,   // unplug the port `value` ms after the command
    suspend,  // stop the port's output now; resume after `value` ms unless it is negative
    reboot,   // answer nothing for `value` ms after the command
    replug,   // remove the port's links now and make them again after `value` ms
};

struct PlanStep {
    CommandSelector selector;
    std::int64_t number;
    std::string text;
    StepAction action;
    std::int64_t value;
    std::vector<ReplyPiece> pieces;
};

// Parses the whole plan. On failure *error names the step and the problem.
bool parse_plan(std::string_view plan_text, std::vector<PlanStep>* steps, std::string* error);

// Parses reply pieces alone ("TEXT", 0xHEX, raw pieces, id=, split=), as a
// reply step has them; no pause.
bool parse_reply_pieces(std::string_view text, std::vector<ReplyPiece>* pieces, std::string* error);

// Whether the step applies to the command that arrived as number `number`.
bool step_applies(const PlanStep& step, std::int64_t number, std::string_view command);
