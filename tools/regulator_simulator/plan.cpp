/*
 * Reads the plan language and decides which steps fit a command. Text passes through two stages:
 * tokenize_plan cuts it into steps of tokens, then parse_step reads the first token as the
 * selector, the second as the action and the rest as that action's arguments. parse_reply_pieces
 * sends a bare list of pieces through the same tokenizer and piece parser. A failed parse returns
 * false with a message in *error, to which parse_plan adds where it happened. step_applies works
 * on the finished steps, one step and one command at a time.
 */
#include "plan.h"

#include <algorithm>
#include <charconv>

namespace {

// A word, optionally followed by a quoted string: `3`, `late`, `"AOK"`,
// `raw"\x01"`, `~"$MSR"`, `pause=20`.
struct Token {
    std::string word;
    // Kept apart from text, because "" is a quoted string too, with nothing in it.
    bool quoted = false;
    std::string text;  // the quoted string with its escapes resolved
};

using StepTokens = std::vector<Token>;

// One day: 24 * 60 * 60 * 1000. The bound also leaves ample room in 64 bits for the factor 1000 to
// microseconds.
constexpr std::int64_t longest_time_ms = 86400000;
// The highest value of 29 bits, the width of an extended CAN identifier.
constexpr std::int64_t largest_identifier = 0x1FFFFFFF;
constexpr std::int64_t default_chatter_every_ms = 2;

// A carriage return counts as blank, so text with CRLF line ends parses alike; '\n' is left out
// because it closes a step.
bool is_blank(char character) {
    return character == ' ' || character == '\t' || character == '\r';
}

bool ends_token(char character) {
    return is_blank(character) || character == ';' || character == '\n' || character == '#' ||
           character == '"';
}

int hex_digit_value(char character) {
    if (character >= '0' && character <= '9') return character - '0';
    if (character >= 'a' && character <= 'f') return character - 'a' + 10;
    if (character >= 'A' && character <= 'F') return character - 'A' + 10;
    return -1;
}

// Reads the quoted string that starts at text[*position], the opening quote.
bool read_quoted(std::string_view text, std::size_t* position, std::string* out,
                 std::string* error) {
    // Characters are appended to *out as they are read, while *position moves past the closing
    // quote only on success.
    std::size_t index = *position + 1;
    while (index < text.size() && text[index] != '"') {
        char character = text[index++];
        if (character == '\n') break;
        if (character != '\\') {
            out->push_back(character);
            continue;
        }
        if (index >= text.size()) break;
        const char escape = text[index++];
        switch (escape) {
            case '\\': character = '\\'; break;
            case '"': character = '"'; break;
            case 'r': character = '\r'; break;
            case 'n': character = '\n'; break;
            case 't': character = '\t'; break;
            // Takes one character only: \012 is a zero byte followed by the text "12".
            case '0': character = '\0'; break;
            case 'x': {
                // Each index is checked first, since the text may end inside the escape. With both
                // digits present, \x41 gives 4 * 16 + 1 = 65, the letter A.
                const int high = index < text.size() ? hex_digit_value(text[index]) : -1;
                const int low = index + 1 < text.size() ? hex_digit_value(text[index + 1]) : -1;
                if (high < 0 || low < 0) {
                    *error = "\\x wants two hexadecimal digits";
                    return false;
                }
                character = static_cast<char>(high * 16 + low);
                index += 2;
                break;
            }
            default: *error = std::string("unknown escape \\") + escape; return false;
        }
        out->push_back(character);
    }
    if (index >= text.size() || text[index] != '"') {
        *error = "unterminated quoted string";
        return false;
    }
    *position = index + 1;
    return true;
}

// Splits the plan into steps at ';' and line ends, dropping '#' comments.
bool tokenize_plan(std::string_view text, std::vector<StepTokens>* steps, std::string* error) {
    StepTokens current;
    std::size_t position = 0;
    const auto close_step = [&]() {
        // Empty steps are dropped, so blank lines, doubled ';' and comment lines don't count in
        // the step numbers that parse_plan reports.
        if (!current.empty()) steps->push_back(std::move(current));
        current.clear();
    };
    // A comment is skipped only up to its line end, which the next turn then reads as the end of
    // the step.
    while (position < text.size()) {
        const char character = text[position];
        if (is_blank(character)) {
            ++position;
        } else if (character == ';' || character == '\n') {
            close_step();
            ++position;
        } else if (character == '#') {
            while (position < text.size() && text[position] != '\n') ++position;
        } else {
            Token token;
            while (position < text.size() && !ends_token(text[position])) {
                token.word.push_back(text[position++]);
            }
            // For raw"\x01" the word is raw and the text a single byte. A '#' or ';' within the
            // quotes is plain text, as read_quoted consumes it.
            if (position < text.size() && text[position] == '"') {
                token.quoted = true;
                if (!read_quoted(text, &position, &token.text, error)) return false;
                // Refuses "a"b, while "a""b" passes as two tokens, a quote being one of the
                // characters that end a token.
                if (position < text.size() && !ends_token(text[position])) {
                    *error = "a quoted string must end its word";
                    return false;
                }
            }
            current.push_back(std::move(token));
        }
    }
    close_step();
    return true;
}

// The number must fill the whole view and lie within lowest and highest, both included. *value may
// already hold a number that was refused, as with split=16 against the limit of 15.
bool parse_integer(std::string_view digits, int base, std::int64_t lowest, std::int64_t highest,
                   std::int64_t* value) {
    if (digits.empty()) return false;
    const char* end = digits.data() + digits.size();
    const auto result = std::from_chars(digits.data(), end, *value, base);
    return result.ec == std::errc() && result.ptr == end && *value >= lowest && *value <= highest;
}

bool parse_milliseconds(const Token& token, std::int64_t* value) {
    return !token.quoted && parse_integer(token.word, 10, 0, longest_time_ms, value);
}

bool parse_hex_bytes(std::string_view digits, std::string* out) {
    // Digits go in pairs, so "A" is refused where "0A" is read; no digits at all give no bytes and
    // still succeed.
    if (digits.size() % 2 != 0) return false;
    for (std::size_t index = 0; index < digits.size(); index += 2) {
        const int high = hex_digit_value(digits[index]);
        const int low = hex_digit_value(digits[index + 1]);
        if (high < 0 || low < 0) return false;
        out->push_back(static_cast<char>(high * 16 + low));
    }
    return true;
}

bool starts_with(std::string_view text, std::string_view prefix) {
    // substr cuts the length to what is there, so a text shorter than the prefix compares unequal
    // and doesn't throw.
    return text.substr(0, prefix.size()) == prefix;
}

bool parse_selector(const Token& token, PlanStep* step) {
    if (token.quoted) {
        if (token.word.empty()) {
            step->selector = CommandSelector::text_equals;
        } else if (token.word == "~") {
            step->selector = CommandSelector::text_contains;
        } else {
            return false;
        }
        step->text = token.text;
        return true;
    }
    if (token.word == "*") {
        step->selector = CommandSelector::every;
        return true;
    }
    std::string_view digits = token.word;
    step->selector = CommandSelector::number;
    // For "4+" the sign is cut off and the step fits from command 4 on. A lone "+" leaves no
    // digits, and 0 lies below the first command number, so parse_integer refuses both.
    if (!digits.empty() && digits.back() == '+') {
        step->selector = CommandSelector::from_number;
        digits.remove_suffix(1);
    }
    return parse_integer(digits, 10, 1, INT64_MAX, &step->number);
}

// One piece of a reply: "text", 0xHEX, raw"text", raw0xHEX, pause=MS,
// id=HEX, split=N.
bool parse_piece(const Token& token, ReplyPiece* piece) {
    std::string_view word = token.word;
    piece->value = 0;
    // raw is stripped so that the rest reads like an ordinary piece: raw0x41 goes on as 0x41.
    if (starts_with(word, "raw")) {
        piece->kind = ReplyPieceKind::raw;
        word.remove_prefix(3);
    } else {
        piece->kind = ReplyPieceKind::data;
    }
    if (token.quoted) {
        piece->bytes = token.text;
        // Nothing but raw may stand ahead of the quote, so id"1" fails here.
        return word.empty();
    }
    if (starts_with(word, "0x")) return parse_hex_bytes(word.substr(2), &piece->bytes);
    // The forms below are settings and carry no bytes, so raw can't be combined with them.
    if (piece->kind == ReplyPieceKind::raw) return false;
    if (starts_with(word, "pause=")) {
        piece->kind = ReplyPieceKind::pause;
        return parse_integer(word.substr(6), 10, 0, longest_time_ms, &piece->value);
    }
    if (starts_with(word, "id=")) {
        piece->kind = ReplyPieceKind::identifier;
        return parse_integer(word.substr(3), 16, 0, largest_identifier, &piece->value);
    }
    if (starts_with(word, "split=")) {
        piece->kind = ReplyPieceKind::split;
        return parse_integer(word.substr(6), 10, 1, 15, &piece->value);
    }
    return false;
}

// first is 2 in a step, past selector and action, and 0 in a bare list. Pieces are appended, so
// several calls with one step build one list.
bool parse_pieces(const StepTokens& tokens, std::size_t first, PlanStep* step, std::string* error) {
    for (std::size_t index = first; index < tokens.size(); ++index) {
        ReplyPiece piece;
        if (!parse_piece(tokens[index], &piece)) {
            *error = "cannot read reply piece '" + tokens[index].word +
                     (tokens[index].quoted ? "\"...\"'" : "'");
            return false;
        }
        step->pieces.push_back(std::move(piece));
    }
    return true;
}

// absent is stored when no time is given: 0 for vanish, which equals a typed 0, and -1 for
// suspend, which no typed time can equal because parse_milliseconds starts at 0.
bool parse_optional_time(const StepTokens& tokens, std::int64_t absent, PlanStep* step,
                         std::string* error) {
    step->value = absent;
    if (tokens.size() == 2) return true;
    if (tokens.size() == 3 && parse_milliseconds(tokens[2], &step->value)) return true;
    *error = "'" + tokens[1].word + "' takes at most one time in milliseconds";
    return false;
}

bool parse_required_time(const StepTokens& tokens, PlanStep* step, std::string* error) {
    if (tokens.size() == 3 && parse_milliseconds(tokens[2], &step->value)) return true;
    *error = "'" + tokens[1].word + "' takes one time in milliseconds";
    return false;
}

bool parse_no_argument(const StepTokens& tokens, std::string* error) {
    if (tokens.size() == 2) return true;
    *error = "'" + tokens[1].word + "' takes no argument";
    return false;
}

// The interval is stored in microseconds, whereas the other timed actions store milliseconds:
// every=5 becomes 5000, every_us=125 remains 125, and no interval gives 2000. If several are
// given, the last one counts.
bool parse_chatter(const StepTokens& tokens, PlanStep* step, std::string* error) {
    step->value = default_chatter_every_ms * 1000;
    for (std::size_t index = 2; index < tokens.size(); ++index) {
        const Token& token = tokens[index];
        if (!token.quoted && starts_with(token.word, "every=")) {
            if (!parse_integer(std::string_view(token.word).substr(6), 10, 1, longest_time_ms,
                               &step->value)) {
                *error = "'every=' wants a time of at least 1 ms";
                return false;
            }
            step->value *= 1000;
            continue;
        }
        // Pieces closer together than a millisecond: a USB device's packets.
        if (!token.quoted && starts_with(token.word, "every_us=")) {
            if (!parse_integer(std::string_view(token.word).substr(9), 10, 1,
                               longest_time_ms * 1000, &step->value)) {
                *error = "'every_us=' wants a time of at least 1 us";
                return false;
            }
            continue;
        }
        // At most one piece is taken, and it has to carry bytes, so pause, id and split are
        // refused.
        ReplyPiece piece;
        if (!parse_piece(token, &piece) ||
            (piece.kind != ReplyPieceKind::data && piece.kind != ReplyPieceKind::raw) ||
            !step->pieces.empty()) {
            *error = "'chatter' takes one text or hex piece and 'every=MS' or 'every_us=US'";
            return false;
        }
        step->pieces.push_back(std::move(piece));
    }
    if (step->pieces.empty()) step->pieces.push_back({ReplyPieceKind::data, "AO\r\n", 0});
    return true;
}

bool parse_step(const StepTokens& tokens, PlanStep* step, std::string* error) {
    // The argument helpers rely on this test: they use tokens[1] without checking the size again.
    if (tokens.size() < 2 || tokens[1].quoted) {
        *error = "a step is a selector followed by an action";
        return false;
    }
    if (!parse_selector(tokens[0], step)) {
        *error = "cannot read selector '" + tokens[0].word + "' (*, k, k+, \"text\", ~\"text\")";
        return false;
    }
    const std::string& action = tokens[1].word;
    step->value = 0;
    if (action == "late") {
        step->action = StepAction::late;
        return parse_required_time(tokens, step, error);
    }
    if (action == "at") {
        step->action = StepAction::at;
        return parse_required_time(tokens, step, error);
    }
    if (action == "silent") {
        step->action = StepAction::silent;
        return parse_no_argument(tokens, error);
    }
    if (action == "answer") {
        step->action = StepAction::answer;
        return parse_no_argument(tokens, error);
    }
    if (action == "refuse") {
        step->action = StepAction::refuse;
        if (!parse_pieces(tokens, 2, step, error)) return false;
        if (step->pieces.empty()) step->pieces.push_back({ReplyPieceKind::data, "ERR\r\n", 0});
        return true;
    }
    if (action == "reply") {
        step->action = StepAction::reply;
        if (tokens.size() == 2) {
            *error = "'reply' wants at least one piece";
            return false;
        }
        return parse_pieces(tokens, 2, step, error);
    }
    if (action == "chatter") {
        step->action = StepAction::chatter;
        return parse_chatter(tokens, step, error);
    }
    if (action == "vanish") {
        step->action = StepAction::vanish;
        return parse_optional_time(tokens, 0, step, error);
    }
    if (action == "suspend") {
        step->action = StepAction::suspend;
        return parse_optional_time(tokens, -1, step, error);
    }
    if (action == "reboot") {
        step->action = StepAction::reboot;
        return parse_required_time(tokens, step, error);
    }
    if (action == "replug") {
        step->action = StepAction::replug;
        return parse_required_time(tokens, step, error);
    }
    *error = "unknown action '" + action + "'";
    return false;
}

}  // namespace

// Steps are appended in the order of the text, and on failure those ahead of the faulty one stay
// in *steps. The whole text is tokenized first, so a bad quote anywhere is reported before any
// step is parsed, and without a step number.
bool parse_plan(std::string_view plan_text, std::vector<PlanStep>* steps, std::string* error) {
    std::vector<StepTokens> step_tokens;
    if (!tokenize_plan(plan_text, &step_tokens, error)) {
        *error = "plan: " + *error;
        return false;
    }
    for (std::size_t index = 0; index < step_tokens.size(); ++index) {
        PlanStep step{};
        if (!parse_step(step_tokens[index], &step, error)) {
            *error = "plan step " + std::to_string(index + 1) + ": " + *error;
            return false;
        }
        steps->push_back(std::move(step));
    }
    return true;
}

// Step boundaries have no meaning here: pieces on both sides of a ';' or line end land in one
// list. *pieces is replaced, and only on success; empty text gives an empty list.
bool parse_reply_pieces(std::string_view text, std::vector<ReplyPiece>* pieces,
                        std::string* error) {
    std::vector<StepTokens> step_tokens;
    if (!tokenize_plan(text, &step_tokens, error)) return false;
    PlanStep step{};
    const bool parsed = std::all_of(
        step_tokens.begin(), step_tokens.end(),
        [&](const StepTokens& tokens) { return parse_pieces(tokens, 0, &step, error); });
    if (!parsed) return false;
    const bool paused =
        std::any_of(step.pieces.begin(), step.pieces.end(),
                    [](const ReplyPiece& piece) { return piece.kind == ReplyPieceKind::pause; });
    if (paused) {
        *error = "no pause here: the bytes are all there before the port is opened";
        return false;
    }
    *pieces = std::move(step.pieces);
    return true;
}

// number counts commands from 1. Text is compared byte for byte, case included; ~"" fits every
// command, since find locates an empty text at position 0.
bool step_applies(const PlanStep& step, std::int64_t number, std::string_view command) {
    switch (step.selector) {
        case CommandSelector::every: return true;
        case CommandSelector::number: return number == step.number;
        case CommandSelector::from_number: return number >= step.number;
        case CommandSelector::text_equals: return command == step.text;
        case CommandSelector::text_contains:
            return command.find(step.text) != std::string_view::npos;
    }
    // The switch has no default, so this return covers a selector value that no case names.
    return false;
}
