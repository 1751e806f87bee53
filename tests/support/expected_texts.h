// Every text that the unit tests expect the utility to print, in one place.
//
// This is the tests' own copy, written out independently of the sources on
// purpose: a changed text must fail a test. The spellings and the spacing
// ("Reseting", a blank before "\r\n") are part of the output that operators'
// scripts rely on; nobody corrects them here or there.
#pragma once

#include <string>

namespace expected {

// Holds the messages as ready-made strings: wording that never varies is a constant, and wording
// that carries a name, a number or a reason is a function that builds the complete text from its
// arguments. The functions keep no state and insert their arguments unchanged, so a test must pass
// each value exactly as it should appear. Line ends and leading blanks belong to the strings, so
// texts can be joined without adding separators. Everything is inline, which lets several test
// sources include the header without duplicate definitions.
inline const std::string greeting = "Hello from the Zelvo File Transfer utility \r\n\n";
inline const std::string bad_command_line =
    "Did not understand the command line, use -h options to view help file\r\n\r\n";
inline const std::string port_missing = "Please supply a port name for parameter \r\n";
inline const std::string port_too_long = "Port Name must be under 20 characters long\r\n";
inline const std::string file_too_long = "Filename must be under 100 characters long\r\n";
inline const std::string command_file_missing = "Please supply a filename for parameter -F\r\n";
inline const std::string json_file_missing = "Please supply a filename for parameter -J\r\n";
// Ends in two blanks after the last line end, not in a line end, so whatever is printed next
// starts behind them.
inline const std::string help_ending =
    "   -v Verbose mode\r\n   \n\n   Example usage:   Zelvo_transfer -PCOM3 -Fconfig.txt -R\r\n  ";

inline const std::string open_failed =
    "Oh No, Error in opening the communications port!  Verify COM port number.\r\n";
inline const std::string reopen_failed =
    "Sorry, Failed to reopen COM port after doing factory restore.\r\n";
inline const std::string not_listening =
    " Sorry, seems the regulator is not listening at the moment.  Please check connections and "
    "try again.\r\n";
inline const std::string stand_by =
    " Clearing our old configuration information.  Please stand-by\r\n";
inline const std::string restore_ordered =
    " A factory restore was ordered: waiting 5 s for the regulator to come back.\r\n";
inline const std::string restore_failed = "Sorry, Failed to do factory restore to regulator.\r\n";
inline const std::string not_accepted = "  SORRY!  That was not accepted by the regulator.\r\n";
inline const std::string all_done = "\r\nAll done!  Reseting the regulator\r\n";
inline const std::string thank_you = "Thank you for using the Zelvo File Transfer utility.\r\n";
inline const std::string closing = all_done + thank_you;
inline const std::string nothing_came_back = " Nothing came back from the regulator.\r\n";
inline const std::string port_stopped_working = " The port stopped working (unplugged?).\r\n";
inline const std::string port_does_not_exist = " The port does not exist.\r\n";
inline const std::string port_permission_denied =
    " Permission denied: this user may not use the port.\r\n";
// Behind the reason at the first open: the program that finds the port.
#if defined(_WIN32)
#define EXPECTED_PORT_FINDER "zelvo_ports.exe"
#else
#define EXPECTED_PORT_FINDER "zelvo_ports"
#endif
inline const std::string port_finder_hint = " " EXPECTED_PORT_FINDER
                                            " lists the ports and the device behind each: run it "
                                            "to find the regulator's.\r\n";
inline const std::string maybe_not_the_regulators_port =
    " It may not be the regulator's port at all: " EXPECTED_PORT_FINDER " shows which one is.\r\n";
#undef EXPECTED_PORT_FINDER
// On Linux the line behind it: the group to join, or none ("").
inline std::string port_permission_hint(const std::string& group) {
#if defined(__linux__)
    if (group.empty()) {
        return " Only its owner may use it; a udev rule can give it to the group dialout (see the "
               "operator's guide).\r\n";
    }
    return " Add the user to the group that owns it (" + group + "): sudo usermod -aG " + group +
           " $USER, then log in again.\r\n";
#else
    static_cast<void>(group);
    return "";
#endif
}
inline const std::string port_in_use = " The port is in use by another program.\r\n";
inline std::string port_claimed(const std::string& claim, long holder) {
    const std::string by = holder > 0 ? "process " + std::to_string(holder) : "another program";
    return " The port is in use by " + by + ", which holds " + claim + ".\r\n";
}
// Behind a command line that was not acknowledged.
inline std::string partly_sent(int acknowledged) {
    const std::string next_step =
        "the regulator was not reset: reconnect it and send the whole file again.\r\n";
    if (acknowledged == 0) return " No command of the file was acknowledged, and " + next_step;
    if (acknowledged == 1)
        return " Only the file's first command was acknowledged, and " + next_step;
    return " Only the file's first " + std::to_string(acknowledged) +
           " commands were acknowledged, and " + next_step;
}
// Behind a command line that was not understood.
inline std::string no_space_after(const std::string& switch_given, const std::string& value) {
    return " No space after " + switch_given + ": give it as " + switch_given + value + "\r\n";
}
inline std::string port_name_right_behind(const std::string& switch_given) {
    return " " + switch_given + " needs the port's name right behind it, with no space.\r\n";
}
inline std::string file_without_switch(const std::string& name) {
    return " " + name + " is a file: give it as -F" + name + "\r\n";
}
inline std::string claimed_by_own_lock(const std::string& file) {
    return " No lock file could be written: the port is claimed by a lock on " + file + ".\r\n";
}
inline const std::string claimed_only_while_open =
    " No lock file could be written, nor a lock of the utility's own taken: the port is the "
    "run's only while it is open.\r\n";
inline const std::string reset_failed =
    "Sorry, Failed to reset regulator.\r\n Please verify the configuration change was "
    "successful.\r\n";

// The leading line end closes a line that may still be open when the interrupt comes.
inline const std::string interrupted =
    "\r\nInterrupted: the regulator may be only partly configured; send the file again.\r\n";

inline std::string sending_file(const std::string& file_name) {
    return "Sending ASCII file: " + file_name + "\r\n";
}
inline std::string link_line(const std::string& link, const std::string& port) {
    return "To regulator using a " + link + " connection via the " + port + " port.\r\n";
}
inline std::string port_opened(const std::string& port) {
    return port + " port was opened successfully.\r\n";
}
inline std::string timeouts_failed(const std::string& device_path) {
    return "Oh No!  Error configuring the communications port " + device_path + "\r\n";
}
inline std::string line_settings_failed(const std::string& device_path) {
    return "Error configuring serial port " + device_path + " \r\n";
}
inline std::string regulator_answered(const std::string& shown) {
    return " The regulator answered: " + shown + "\r\n";
}
// Why a command did not go out as it should; subject names it ("The line").
inline std::string not_sent(const std::string& subject) {
    return " " + subject + " could not be sent.\r\n";
}
inline std::string not_sent_in_time(const std::string& subject) {
    return " " + subject +
           " could not be sent: the port did not take it within the write "
           "time-out.\r\n";
}
// With "The line" and 12 this gives " The line went out in frames 12 ms apart: ...".
inline std::string frames_apart(const std::string& subject, int gap_ms) {
    return " " + subject + " went out in frames " + std::to_string(gap_ms) +
           " ms apart: the regulator may have taken it in pieces.\r\n";
}
inline std::string sending(const std::string& line) {
    return " Sending: " + line + "\r\n";
}
inline std::string refused(const std::string& file_name, long line, const std::string& reason) {
    return "Refused ASCII file: " + file_name + ", line " + std::to_string(line) + ": " + reason +
           "\r\n";
}
// For a reason that concerns the file as a whole; no line number is shown.
inline std::string refused(const std::string& file_name, const std::string& reason) {
    return "Refused ASCII file: " + file_name + ": " + reason + "\r\n";
}
inline std::string read_failed(long line) {
    return "Failed to read ASCII file at line " + std::to_string(line) + " \r\n";
}
// Starts on a new line but has no line end of its own: status 2 gives "\r\n ERROR EXIT 2", and a
// comparison that expects a line end after it fails.
inline std::string error_exit(int status) {
    return "\r\n ERROR EXIT " + std::to_string(status);
}

}  // namespace expected
