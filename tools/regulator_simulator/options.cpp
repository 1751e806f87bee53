#include "options.h"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

namespace {

constexpr const char* help_text =
    "Usage: zelvo_regsim [options]\n"
    "\n"
    "Simulates a Zelvo regulator on a pseudo-terminal, so that the Zelvo File\n"
    "Transfer utility can run a command file without hardware. The first line\n"
    "on standard output is \"PORT <path of the terminal>\"; hand that path, or\n"
    "better a --port-link, to the utility as its port (-P/tmp/zelvo0).\n"
    "\n"
    "Options:\n";

// Behind the --link entry, which print_link_help writes from the kinds.
constexpr const char* help_text_after_link =
    "  --port-link PATH     also make PATH a symbolic link to the terminal, removed\n"
    "                       when the port vanishes and at exit (may be repeated)\n"
    "  --log FILE           log what happens, one tab-separated record a line;\n"
    "                       \"-\" writes it to standard output\n"
    "  --plan TEXT          scripted behaviour, steps separated by ';' or lines\n"
    "                       (may be repeated)\n"
    "  --plan-file FILE     read more plan steps from FILE\n"
    "  --idle-exit-ms N     exit after N ms without input or port activity\n"
    "                       (default: off)\n"
    "  --reset-exit-ms N    exit N ms after \"$RBT:@\" once the port is closed, or\n"
    "                       5000 ms later regardless (default 200; \"off\" to stay)\n"
    "  --sender HH          lowest byte of the reply identifier (default 01)\n"
    "  --stale PIECES       reply pieces left waiting in the port before the\n"
    "                       utility opens it, as a late answer of an earlier run\n"
    "                       (framed on a CAN link); may be repeated\n"
    "  --link-kinds         list the link kinds, one a line: the --link name, the\n"
    "                       utility's switch, its name in the utility's output,\n"
    "                       framed or plain, reopened or kept over a restore,\n"
    "                       the line settings set at open (2000000-8N1) or own\n"
    "  -h, --help           show this text\n"
    "\n"
    "Every command of the shape \"$XXX:...\" is answered \"AOK\\r\\n\", but for\n"
    "\"$MSR:@\" (factory restore) and \"$RBT:@\" (reset), which get no answer.\n"
    "SIGTERM and SIGINT end the simulator cleanly.\n"
    "\n"
    "Plan steps: SELECTOR ACTION [ARGUMENTS]. Commands are numbered from 1 in\n"
    "the order they arrive, the utility's own included; every step whose\n"
    "selector fits a command applies, later steps over earlier ones.\n"
    "  selectors:  *  every command     k   command k     k+  command k and on\n"
    "              \"TEXT\"  commands equal to TEXT   ~\"TEXT\"  commands holding it\n"
    "  late MS             answer MS ms late\n"
    "  at MS               answer MS ms after the command's last byte (USB) or\n"
    "                      frame (CAN) arrived, not after it is complete\n"
    "  silent              answer nothing\n"
    "  answer              answer AOK (also \"$MSR:@\" and \"$RBT:@\")\n"
    "  refuse [PIECES]     answer \"ERR\\r\\n\", or PIECES\n"
    "  reply PIECES        answer PIECES in place of \"AOK\\r\\n\"\n"
    "  chatter [PIECE] [every=MS | every_us=US]\n"
    "                      from now on send PIECE (default \"AO\\r\\n\") every MS ms\n"
    "                      (default 2) or US microseconds and answer nothing more\n"
    "  vanish [MS]         MS ms after the command (default at once) close the\n"
    "                      port and remove the links, like a USB unplug; then exit\n"
    "  suspend [MS]        stop the port's output (the utility's writes stall)\n"
    "                      before answering; resume after MS ms if given\n"
    "  reboot MS           answer nothing for MS ms after this command\n"
    "  replug MS           a restart that unplugs: remove the links at once, make\n"
    "                      them again after MS ms, answer nothing meanwhile\n"
    "  pieces:  \"TEXT\" or 0xHEX    reply bytes, framed on a CAN link\n"
    "           raw\"TEXT\", raw0xHEX  bytes sent as they are, never framed\n"
    "           pause=MS            wait before the next piece\n"
    "           id=HHHHHHHH         CAN identifier of the next piece's frames\n"
    "           split=N             at most N data bytes a frame (1-15, default 8)\n"
    "  escapes in TEXT:  \\r \\n \\t \\0 \\\\ \\\" \\xHH      comments: # to line end\n"
    "Example: --plan '2 late 300; 4+ silent; \"$MSR:@\" reboot 2000'\n";

// Accepts "off", stored as never, or a whole non-negative decimal number.
bool parse_count(std::string_view text, std::int64_t* value) {
    if (text == "off") {
        *value = never;
        return true;
    }
    const char* end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, *value);
    // from_chars stops at the first character it can't use, so the end check is what refuses
    // "12x"; 12 has been stored by then, and callers must drop *value on false. The sign check
    // keeps a typed -1 from passing for never.
    return !text.empty() && result.ec == std::errc() && result.ptr == end && *value >= 0;
}

bool read_whole_file(const std::string& path, std::string* contents) {
    std::ifstream file(path, std::ios::binary);
    if (!file) return false;
    std::ostringstream text;
    // Inserting an empty buffer sets the fail state of text, but that has no effect on the result:
    // an empty file counts as read and gives empty contents.
    text << file.rdbuf();
    *contents = text.str();
    return true;
}

// "usb or can".
std::string link_option_names() {
    std::string names;
    for (const LinkMode mode : link_modes) {
        // The last name is joined with "or" and the ones between with a comma, so a list of three
        // would read "a, b or c".
        if (!names.empty()) names += mode == std::end(link_modes)[-1] ? " or " : ", ";
        names += link_option_name(mode);
    }
    return names;
}

// The --link entry: every kind of the utility, and how each is simulated.
void print_link_help(std::FILE* stream) {
    std::string names;
    for (const LinkMode mode : link_modes) {
        if (!names.empty()) names += '|';
        names += link_option_name(mode);
    }
    std::fprintf(stream, "  --link %-13s the utility's link kind (default %s):\n", names.c_str(),
                 link_option_name(default_link_mode).c_str());
    for (const LinkMode mode : link_modes) {
        std::fprintf(stream, "                       %s: %s\n", link_option_name(mode).c_str(),
                     link_kind(mode).framed ? "adapter frames, to 0x1D7EFFF0 and from 0x1D7EF0xx"
                                            : "plain bytes; a command ends where they pause 3 ms");
    }
}

// One line a kind, for the test tools that walk every kind: its name here,
// the utility's switch for its port, its name as the utility prints it,
// "framed" or "plain", "reopened" or "kept" over a factory restore, and the
// line settings set at open ("2000000-8N1") or "own".
void print_link_kinds() {
    for (const LinkMode mode : link_modes) {
        const LinkKind kind = link_kind(mode);
        const char port_switch = kind.port_switch == '\0' ? 'P' : kind.port_switch;
        char line_settings[32] = "own";
        if (const LineSettings* settings = kind.line_settings_at_open; settings != nullptr) {
            constexpr char parity_letters[] = "NOE";  // parity_none, parity_odd, parity_even
            const int stop_bits = settings->stop_bits == stop_bits_two ? 2 : 1;
            std::snprintf(line_settings, sizeof line_settings, "%u-%u%c%d",
                          static_cast<unsigned>(settings->baud_rate),
                          static_cast<unsigned>(settings->byte_size),
                          parity_letters[settings->parity], stop_bits);
        }
        std::printf("%s -%c %s %s %s %s\n", link_option_name(mode).c_str(), port_switch, kind.name,
                    kind.framed ? "framed" : "plain",
                    kind.reopened_after_restore ? "reopened" : "kept", line_settings);
    }
}

// The line end between two texts closes the step before it and also ends a trailing # comment,
// which would otherwise swallow the next text.
void append_plan(SimulatorOptions* options, const std::string& text) {
    if (!options->plan_text.empty()) options->plan_text.push_back('\n');
    options->plan_text += text;
}

bool apply_option(std::string_view name, const std::string& value, SimulatorOptions* options) {
    if (name == "--link") {
        // Names are compared through link_option_name, so a kind added to link_modes is accepted
        // and named in the error text without a change here. That name is in lower case and the
        // match is exact: "USB" is refused.
        const LinkMode* named =
            std::find_if(std::begin(link_modes), std::end(link_modes),
                         [&value](LinkMode mode) { return link_option_name(mode) == value; });
        if (named == std::end(link_modes)) {
            std::fprintf(stderr, "zelvo_regsim: --link wants %s, not '%s'\n",
                         link_option_names().c_str(), value.c_str());
            return false;
        }
        options->link = *named;
    } else if (name == "--port-link") {
        options->port_links.push_back(value);
    } else if (name == "--socket") {
        options->socket_path = value;
    } else if (name == "--log") {
        options->log_path = value;
    } else if (name == "--plan") {
        append_plan(options, value);
    } else if (name == "--stale") {
        // The blank keeps two values apart as words; without it id=1 and 0x41 would run together
        // as id=10x41.
        options->stale_text += " " + value;
    } else if (name == "--plan-file") {
        std::string contents;
        if (!read_whole_file(value, &contents)) {
            std::fprintf(stderr, "zelvo_regsim: cannot read plan file '%s'\n", value.c_str());
            return false;
        }
        // The file is read on the spot, so its steps take their place among those of --plan in
        // command-line order. That order matters, since later steps apply over earlier ones.
        append_plan(options, contents);
    } else if (name == "--idle-exit-ms" || name == "--reset-exit-ms") {
        std::int64_t* target =
            name == "--idle-exit-ms" ? &options->idle_exit_ms : &options->reset_exit_ms;
        if (!parse_count(value, target)) {
            std::fprintf(stderr, "zelvo_regsim: %.*s wants milliseconds or off, not '%s'\n",
                         static_cast<int>(name.size()), name.data(), value.c_str());
            return false;
        }
    } else if (name == "--sender") {
        unsigned sender = 0;
        const char* end = value.data() + value.size();
        const auto result = std::from_chars(value.data(), end, sender, 16);
        // The whole value has to be hexadecimal digits without a prefix. "1F" gives 31; "0x1F"
        // stops at the x, and "100" gives 256, more than one byte holds, so both are refused.
        if (value.empty() || result.ec != std::errc() || result.ptr != end || sender > 0xFF) {
            std::fprintf(stderr, "zelvo_regsim: --sender wants one hexadecimal byte\n");
            return false;
        }
        options->reply_sender = sender;
    } else {
        std::fprintf(stderr, "zelvo_regsim: unknown option '%.*s' (see --help)\n",
                     static_cast<int>(name.size()), name.data());
        return false;
    }
    return true;
}

}  // namespace

std::string link_option_name(LinkMode mode) {
    std::string name = link_kind(mode).name;
    // tolower is defined only for EOF and values that an unsigned char can hold, hence the
    // lambda's parameter type; a negative char passed straight on would be undefined behaviour.
    std::transform(name.begin(), name.end(), name.begin(),
                   [](unsigned char letter) { return static_cast<char>(std::tolower(letter)); });
    return name;
}

// Arguments take effect from left to right, so a --help behind a faulty option isn't reached.
// Whatever was applied before an invalid argument remains in *options.
OptionsOutcome parse_options(int argc, char** argv, SimulatorOptions* options) {
    for (int index = 1; index < argc; ++index) {
        std::string_view argument = argv[index];
        if (argument == "-h" || argument == "--help") {
            print_help(stdout);
            return OptionsOutcome::shown;
        }
        if (argument == "--link-kinds") {
            print_link_kinds();
            return OptionsOutcome::shown;
        }
        if (argument.substr(0, 2) != "--") {
            std::fprintf(stderr, "zelvo_regsim: unexpected argument '%s' (see --help)\n",
                         argv[index]);
            return OptionsOutcome::invalid;
        }
        std::string_view name = argument;
        std::string value;
        // Only the first '=' splits, so "--plan=* chatter every=5" gives the name --plan and the
        // value "* chatter every=5".
        const std::size_t equals = argument.find('=');
        if (equals != std::string_view::npos) {
            name = argument.substr(0, equals);
            value = std::string(argument.substr(equals + 1));
        } else if (index + 1 < argc) {
            // The next argument is taken as the value whatever it looks like, even if it starts
            // with dashes. Advancing index here keeps the loop from reading it again as an option.
            value = argv[++index];
        } else {
            std::fprintf(stderr, "zelvo_regsim: '%s' wants a value (see --help)\n", argv[index]);
            return OptionsOutcome::invalid;
        }
        if (!apply_option(name, value, options)) return OptionsOutcome::invalid;
    }
    // Checked after the loop, because the two options may come in either order.
    if (!options->socket_path.empty() && !options->port_links.empty()) {
        std::fprintf(stderr, "zelvo_regsim: --port-link needs a terminal, not --socket\n");
        return OptionsOutcome::invalid;
    }
    return OptionsOutcome::run;
}

void print_help(std::FILE* stream) {
    std::fputs(help_text, stream);
    print_link_help(stream);
    std::fputs(help_text_after_link, stream);
}
