/*
 * Tests parse_command_line by giving it argument lists and comparing its verdict, the fields it
 * fills in and what it prints. parse() turns a list into an argument vector, hands over the fields
 * of a fresh TransferOptions and gathers everything into a ParseResult, the type in which the
 * table also states what is expected. The verdicts follow one rule: a port and at least one file,
 * command or JSON, must be known. A message alone does not make a command line unusable.
 */
#include "driver/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "expected_texts.h"
#include "scripted_platform.h"

namespace {

// Used for actual and expected results alike. The table rows fill it by position, so a new or
// moved field shifts them.
struct ParseResult {
    bool usable;
    std::string port_name;
    std::string command_file_name;
    std::string json_file_name;
    LinkMode link_mode;
    bool verbose;
    bool factory_restore;
    std::string output;
};

ParseResult parse(std::vector<std::string> arguments, const std::string& earlier_json = "") {
    // The program's name takes the first place, as in a real call. It goes in before the pointers
    // below are taken, because inserting moves the strings.
    arguments.insert(arguments.begin(), "Zelvo_transfer");
    std::vector<char*> vector;
    vector.reserve(arguments.size());
    for (std::string& argument : arguments) vector.push_back(argument.data());
    TransferOptions options = {};
    std::snprintf(options.json_file_name, sizeof options.json_file_name, "%s",
                  earlier_json.c_str());
    // Starts as true, so that a false in the result shows that the parser itself cleared it.
    bool verbose_flag = true;
    ParseResult result = {};
    testing::internal::CaptureStdout();
    // The port name is written into device_path behind the room for its prefix, and is read back
    // from the same place afterwards.
    result.usable = parse_command_line(static_cast<int>(vector.size()), vector.data(),
                                       options.device_path + device_path_prefix_length,
                                       options.command_file_name, options.json_file_name,
                                       &options.link_mode, &verbose_flag, &options.factory_restore);
    result.output = testing::internal::GetCapturedStdout();
    result.port_name = options.device_path + device_path_prefix_length;
    result.command_file_name = options.command_file_name;
    result.json_file_name = options.json_file_name;
    result.link_mode = options.link_mode;
    result.verbose = verbose_flag;
    result.factory_restore = options.factory_restore;
    return result;
}

using expected::file_too_long;
using expected::port_missing;
using expected::port_too_long;

// The expected result follows the arguments, its braces elided.
struct Case {
    const char* name;
    std::vector<std::string> arguments;
    ParseResult expected;
};

// The longest port name that passes has 19 characters and the longest file name 99; name20 and
// file100 are one over.
const std::string name19(19, 'p');
const std::string name20(20, 'p');
const std::string file99(99, 'f');
const std::string file100(100, 'f');

// clang-format off
const Case cases[] = {
    // name, arguments: usable, port, command file, json file, link, verbose, restore, output
    {"port alone", {"-PCOM3"}, false, "COM3", "", "", LinkMode::USB, false, false, ""},
    {"port and file", {"-PCOM3", "-Fconfig.txt"}, true, "COM3", "config.txt", "", LinkMode::USB, false, false, ""},
    {"port and json", {"-pCOM3", "-jsettings.json"}, true, "COM3", "", "settings.json", LinkMode::USB, false, false, ""},
    {"files without port", {"-Fa", "-Jb"}, false, "", "a", "b", LinkMode::USB, false, false, ""},
    {"port switch without value", {"-P", "-Fa"}, false, "", "a", "", LinkMode::USB, false, false, port_missing},
    {"value in the next argument", {"-PCOM1", "-F", "config.txt"}, false, "COM1", "", "", LinkMode::USB, false, false,
     expected::command_file_missing},
    {"json switch without value", {"-PCOM1", "-J", "-Fa"}, true, "COM1", "a", "", LinkMode::USB, false, false,
     expected::json_file_missing},
    {"port of 19 characters", {"-P" + name19, "-Fa"}, true, name19, "a", "", LinkMode::USB, false, false, ""},
    {"port of 20 characters loses the earlier one", {"-PCOM1", "-P" + name20, "-Fa"}, false, "", "a", "", LinkMode::USB,
     false, false, port_too_long},
    {"file of 99 characters", {"-PCOM1", "-F" + file99}, true, "COM1", file99, "", LinkMode::USB, false, false, ""},
    {"file of 100 characters", {"-PCOM1", "-Fa", "-F" + file100}, false, "COM1", "", "", LinkMode::USB, false, false,
     file_too_long},
    {"later value wins", {"-PCOM1", "-PCOM2", "-Fa", "-Fb"}, true, "COM2", "b", "", LinkMode::USB, false, false, ""},
    {"can then port keeps can", {"-CCOM4", "-PCOM5", "-Fa"}, true, "COM5", "a", "", LinkMode::CAN, false, false, ""},
    {"can without value still sets can", {"-c", "-PCOM5", "-Fa"}, true, "COM5", "a", "", LinkMode::CAN, false, false,
     port_missing},
    {"letters in either case, values as typed", {"-pcom3", "-fConfig.TXT", "-r", "-V"}, true, "com3", "Config.TXT", "",
     LinkMode::USB, true, true, ""},
    {"only the letter counts for flags", {"-PCOM1", "-Fa", "-verbose", "-Reset"}, true, "COM1", "a", "", LinkMode::USB,
     true, true, ""},
    {"skipped without a word", {"-", "--PCOM9", "-x", "PCOM9", "-PCOM1", "-Fa"}, true, "COM1", "a", "", LinkMode::USB,
     false, false, ""},
    {"verbose alone", {"-v"}, false, "", "", "", LinkMode::USB, true, false, ""},
};
// clang-format on

TEST(ParseCommandLine, VerdictFieldsAndMessages) {
    // In the table a value counts only when joined to its switch: -F config.txt leaves the file
    // name empty. A value that is too long also clears an earlier one, so -PCOM1 followed by the
    // 20 characters ends with no port. -CCOM4 selects CAN, and a later -PCOM5 replaces the port
    // but not the mode.
    for (const Case& test_case : cases) {
        SCOPED_TRACE(test_case.name);
        const ParseResult result = parse(test_case.arguments);
        const ParseResult& expected = test_case.expected;
        EXPECT_EQ(result.usable, expected.usable);
        EXPECT_EQ(result.port_name, expected.port_name);
        EXPECT_EQ(result.command_file_name, expected.command_file_name);
        EXPECT_EQ(result.json_file_name, expected.json_file_name);
        EXPECT_EQ(result.link_mode, expected.link_mode);
        EXPECT_EQ(result.verbose, expected.verbose);
        EXPECT_EQ(result.factory_restore, expected.factory_restore);
        EXPECT_EQ(result.output, expected.output);
    }
}

TEST(ParseCommandLine, NoArgumentsIsFalseAndSilent) {
    const ParseResult result = parse({});
    EXPECT_FALSE(result.usable);
    EXPECT_EQ(result.output, "");
    EXPECT_FALSE(result.verbose);
}

TEST(ParseCommandLine, JsonNameSetBeforeParsingIsKept) {
    // -PCOM1 alone is not usable; here the JSON name already in the options supplies the file.
    const ParseResult result = parse({"-PCOM1"}, "kept.json");
    EXPECT_TRUE(result.usable);
    EXPECT_EQ(result.json_file_name, "kept.json");
}

TEST(ParseCommandLine, HelpTextOncePerSwitchAndParsingGoesOn) {
    const ParseResult once = parse({"-h"});
    EXPECT_FALSE(once.usable);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    ASSERT_EQ(once.output.rfind("This program will send the requested file", 0), 0u);
    EXPECT_NE(once.output.find("adapter.  (https://"), std::string::npos);
    EXPECT_TRUE(once.output.ends_with(expected::help_ending));

    // Only the letter behind the dash counts, so -Help and -H each print the text. The -Fa after
    // the first one is still read, which makes the line usable.
    const ParseResult twice = parse({"-PCOM1", "-Help", "-Fa", "-H"});
    EXPECT_TRUE(twice.usable);
    EXPECT_EQ(twice.output, once.output + once.output);
}

}  // namespace
