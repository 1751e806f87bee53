// The transfer tests' run of the whole utility over the scripted platform:
// a folder of files, the run and what it printed, and the regulators and
// failures that the cases plan.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "driver/program.h"
#include "driver/run_state.h"
#include "driver/transfer_sequence.h"
#include "expected_texts.h"
#include "link/command_transmission.h"
#include "link/serial_port.h"
#include "scripted_platform.h"

struct RunResult {
    int status;
    std::string output;
};

// The switch and port that pick the link kind on the command line: -P for
// the default kind, the kind's own switch for the others.
inline std::string port_argument(LinkMode link_mode) {
    const char port_switch = link_kind(link_mode).port_switch;
    return std::string("-") + (port_switch == '\0' ? 'P' : port_switch) + "COM3";
}

// The event of the restore pause.
inline const std::string restore_pause = "sleep " + std::to_string(factory_restore_pause_ms);

// What a run prints up to the open port: the greeting and, in verbose mode,
// the file, the link and the port's success.
inline std::string opening(bool verbose, const std::string& file_name, const char* link = "USB") {
    if (!verbose) return expected::greeting;
    return expected::greeting + expected::sending_file(file_name) +
           expected::link_line(link, "COM3") + expected::port_opened("COM3");
}

// The same for a port that opened but could not be set up.
inline std::string opening_without_port(const std::string& file_name, const char* link) {
    return expected::greeting + expected::sending_file(file_name) +
           expected::link_line(link, "COM3");
}

// A failure's verbose message and the exit line of a failed run.
inline std::string failed(bool verbose, int status, const std::string& verbose_message = "") {
    return verbose ? verbose_message + expected::error_exit(status) : "";
}

// The text that one write carries: the bytes on USB, the data of a frame on CAN.
inline std::string text_of_write(std::string_view written) {
    if (!link_kind(serial_link.link_mode).framed) return std::string(written);
    return std::string(written.substr(6, written.size() - 7));
}

class Transfer : public testing::Test {
protected:
    void SetUp() override {
        reset_scripted_platform();
        char pattern[] = "/tmp/zelvo-transfer-test-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        folder = pattern;
        write_file("commands.txt", "# settings\n$ABC:1\n\n$DEF:2\n");
        write_file("settings.json", "{}\n");
    }

    void TearDown() override {
        const std::string command = "rm -rf " + folder;
        EXPECT_EQ(std::system(command.c_str()), 0);
    }

    std::string path(const std::string& name) const { return folder + "/" + name; }

    void write_file(const std::string& name, const std::string& content) const {
        std::FILE* file = std::fopen(path(name).c_str(), "wb");
        std::fwrite(content.data(), 1, content.size(), file);
        std::fclose(file);
    }

    // A regulator that answers every command with "AOK\r\n", but the
    // restore and reset requests unless told to, and the refused ones.
    void regulator_answers(const std::vector<std::string>& refused = {},
                           bool answers_restore = false) {
        scripted.on_write = [refused, answers_restore](std::string_view written) {
            const std::string text = text_of_write(written);
            for (const std::string& refused_text : refused) {
                if (text == refused_text) return;
            }
            if (text == "$RBT:@" || (text == "$MSR:@" && !answers_restore)) return;
            scripted.planned_reads.push_back(as_the_link_delivers("AOK\r\n"));
        };
    }

    RunResult run(std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "Zelvo_transfer");
        std::vector<char*> vector;
        vector.reserve(arguments.size());
        for (std::string& argument : arguments) vector.push_back(argument.data());
        RunResult result = {};
        testing::internal::CaptureStdout();
        try {
            result.status = run_transfer(static_cast<int>(vector.size()), vector.data());
        } catch (const ScriptedExit& exit) {
            result.status = exit.status;
        }
        result.output = testing::internal::GetCapturedStdout();
        EXPECT_EQ(scripted.open_ports, 0) << "the port must be closed on the way out";
        EXPECT_EQ(command_file, nullptr);
        EXPECT_EQ(json_file, nullptr);
        return result;
    }

    std::vector<std::string> texts_sent() const {
        std::vector<std::string> texts;
        for (const std::string& written : scripted.writes) texts.push_back(text_of_write(written));
        return texts;
    }

    std::string folder;
};

// The failures that a case plans before its run.
inline void nothing() {}
inline void silent() {
    scripted.on_write = nullptr;
}
inline void refuse_second_line() {
    scripted.on_write = [](std::string_view written) {
        if (written != "$DEF:2" && written != "$RBT:@") scripted.planned_reads.emplace_back("AOK");
    };
}
// Every command is answered, and the write after `command` fails.
inline void write_after_fails(std::string_view command) {
    scripted.on_write = [command](std::string_view written) {
        scripted.planned_reads.emplace_back("AOK");
        if (written == command)
            scripted.failing_write = static_cast<int>(scripted.writes.size()) + 1;
    };
}
inline void reset_write_fails() {
    write_after_fails("$DEF:2");
}
inline void restore_write_fails() {
    scripted.on_write = [](std::string_view) { scripted.planned_reads.emplace_back("AOK"); };
    scripted.failing_write = 2;
}
inline void reopen_fails() {
    scripted.on_write = [](std::string_view written) {
        if (written == "$MSR:@") scripted.open_fails = true;
        scripted.planned_reads.emplace_back("AOK");
    };
}
inline void line_write_times_out() {
    write_after_fails("$ABC:1");
}
inline void open_fails() {
    scripted.open_fails = true;
}
inline void timeouts_fail() {
    scripted.timeouts_fail = true;
}
inline void line_read_fails() {
    scripted.line_read_fails = true;
}
inline void line_write_fails() {
    scripted.line_write_fails = true;
}

inline int opens_tried() {
    return static_cast<int>(
        std::count_if(scripted.events.begin(), scripted.events.end(),
                      [](const std::string& event) { return event.rfind("open ", 0) == 0; }));
}
