// An interrupt during a run: where it ends the run and what it says.

#include "transfer_fixture.h"

namespace {

struct InterruptCase {
    const char* name;
    std::vector<std::string> arguments;  // the command file is added
    int interrupt_after_writes;
    std::string interrupt_on_output;
    std::vector<std::string> texts_sent;  // whole texts: no command is cut short
    std::string output;                   // after the greeting
};

TEST_F(Transfer, AnInterruptEndsTheRunAtTheNextSafePoint) {
    write_file("long.txt", "$NAM:World,and more\n$ABC:1\n");
    const std::vector<InterruptCase> cases = {
        {"during the listening check's wait", {"-PCOM3"}, 1, "", {"$FRM:C@"}, ""},
        {"during a command's wait", {"-PCOM3"}, 2, "", {"$FRM:C@", "$NAM:World,and more"}, "."},
        // The interrupt comes after the first of the command's three frames.
        {"between the frames of a command",
         {"-CCOM3"},
         2,
         "",
         {"$FRM:C@", "$NAM:Wor", "ld,and m", "ore"},
         "."},
        {"after the restore request, before its pause",
         {"-PCOM3", "-R"},
         2,
         "",
         {"$FRM:C@", "$MSR:@"},
         ""},
        {"after the last command, before the reset",
         {"-PCOM3"},
         3,
         "",
         {"$FRM:C@", "$NAM:World,and more", "$ABC:1"},
         ".."},
        // A message may wait on the output: what it was to announce stays unsent.
        {"while a line's dot is printed", {"-PCOM3"}, 0, ".", {"$FRM:C@"}, "."},
        {"while the reset is announced",
         {"-PCOM3"},
         0,
         "All done",
         {"$FRM:C@", "$NAM:World,and more", "$ABC:1"},
         "..\r\nAll done!  Reseting the regulator\r\n"},
    };
    for (const InterruptCase& expected : cases) {
        SCOPED_TRACE(expected.name);
        reset_scripted_platform();
        regulator_answers();
        scripted.interrupt_after_writes = expected.interrupt_after_writes;
        scripted.interrupt_on_output = expected.interrupt_on_output;
        std::vector<std::string> arguments = expected.arguments;
        arguments.push_back("-F" + path("long.txt"));
        const RunResult result = run(arguments);
        EXPECT_EQ(result.status, scripted_interrupted_status);
        std::string wanted = expected::greeting;
        wanted += expected.output;
        wanted += expected::interrupted;
        EXPECT_EQ(result.output, wanted);
        EXPECT_EQ(texts_sent(), expected.texts_sent);
        EXPECT_EQ(std::count(scripted.events.begin(), scripted.events.end(), restore_pause), 0)
            << "no pause runs after the interrupt";
    }
}

TEST_F(Transfer, AnInterruptInVerboseModeSaysNothingElse) {
    regulator_answers();
    scripted.interrupt_after_writes = 2;
    const RunResult result = run({"-PCOM3", "-v", "-F" + path("commands.txt")});
    EXPECT_EQ(result.status, scripted_interrupted_status);
    EXPECT_EQ(result.output, opening(true, path("commands.txt")) + "\r\n" +
                                 expected::sending("$ABC:1") + expected::interrupted);
}

}  // namespace
