// A run whose port fails: at open, at the reopen after a restore, during the
// run.

#include "transfer_fixture.h"

namespace {

// Why the port failed, in verbose mode only, behind the messages that say
// that it did.
struct FailureReasonCase {
    PortFailure failure;
    std::string reason;      // the verbose lines
    std::string port_group;  // the group that may use the device, for permission_denied
    std::string claim;       // another's claim that refused the open, for in_use
    long claim_holder;
    // The verbose lines at the first open, of a port as typed, where they
    // are not the reason's: how to find the regulator's port.
    std::string reason_as_typed;
};

TEST_F(Transfer, VerboseSaysWhyThePortDidNotOpen) {
    const FailureReasonCase reasons[] = {
        {PortFailure::does_not_exist, expected::port_does_not_exist, "", "", 0,
         expected::port_does_not_exist + expected::port_finder_hint},
        {PortFailure::permission_denied,
         expected::port_permission_denied + expected::port_permission_hint("uucp"), "uucp", "", 0,
         expected::port_permission_denied + expected::maybe_not_the_regulators_port +
             expected::port_permission_hint("uucp")},
        {PortFailure::permission_denied,
         expected::port_permission_denied + expected::port_permission_hint(""), "", "", 0,
         expected::port_permission_denied + expected::maybe_not_the_regulators_port +
             expected::port_permission_hint("")},
        {PortFailure::in_use, expected::port_in_use, "", "", 0, ""},
        {PortFailure::in_use, expected::port_claimed("/run/lock/LCK..ttyUSB0", 4321), "",
         "/run/lock/LCK..ttyUSB0", 4321, ""},
        {PortFailure::in_use, expected::port_claimed("Global\\zelvo-COM3", 0), "",
         "Global\\zelvo-COM3", 0, ""},
        {PortFailure::other, "", "", "", 0, ""},
        {PortFailure::none, "", "", "", 0, ""},
    };
    const std::string commands = path("commands.txt");
    for (const FailureReasonCase& expected : reasons) {
        SCOPED_TRACE(expected.reason);
        for (const bool verbose_run : {false, true}) {
            reset_scripted_platform();
            scripted.open_fails = true;
            scripted.port_failure = expected.failure;
            scripted.port_group = expected.port_group;
            scripted.port_claim = expected.claim;
            scripted.port_claim_holder = expected.claim_holder;
            std::vector<std::string> arguments = {"-PCOM3", "-F" + commands};
            if (verbose_run) arguments.emplace_back("-v");
            RunResult result = run(arguments);
            EXPECT_EQ(result.status, 10);
            EXPECT_EQ(opens_tried(), 1);
            const std::string& reason_at_start =
                expected.reason_as_typed.empty() ? expected.reason : expected.reason_as_typed;
            std::string printed_at_start =
                verbose_run ? opening_without_port(commands, "USB") : expected::greeting;
            printed_at_start.append(expected::open_failed);
            if (verbose_run)
                printed_at_start.append(reason_at_start).append(expected::error_exit(10));
            EXPECT_EQ(result.output, printed_at_start);

            // The reopen after a factory restore.
            reset_scripted_platform();
            scripted.port_failure = expected.failure;
            scripted.port_group = expected.port_group;
            scripted.port_claim = expected.claim;
            scripted.port_claim_holder = expected.claim_holder;
            reopen_fails();
            arguments.emplace_back("-R");
            result = run(arguments);
            EXPECT_EQ(result.status, 10);
            std::string printed = verbose_run ? opening(true, commands) : expected::greeting;
            if (verbose_run) {
                printed.append("\r\n").append(expected::stand_by).append(expected::restore_ordered);
            }
            printed.append(expected::open_failed).append(expected::reopen_failed);
            if (verbose_run) printed.append(expected.reason).append(expected::error_exit(10));
            EXPECT_EQ(result.output, printed);
        }
    }
}

// A claim that is not the usual one is said once, in verbose mode, at the
// first open: the reopen after a restore prints nothing.
TEST_F(Transfer, VerboseSaysHowThePortIsClaimedWhenNotTheUsualWay) {
    struct Case {
        PortClaimKind kind;
        std::string said;
    };
    const Case cases[] = {
        {PortClaimKind::usual, ""},
        {PortClaimKind::own_lock_only, expected::claimed_by_own_lock("/tmp/own-lock")},
        {PortClaimKind::open_port_only, expected::claimed_only_while_open},
    };
    const std::string commands = path("commands.txt");
    for (const Case& expected : cases) {
        SCOPED_TRACE(expected.said);
        for (const bool verbose_run : {false, true}) {
            reset_scripted_platform();
            scripted.port_claim_kind = expected.kind;
            scripted.own_lock_file = "/tmp/own-lock";
            regulator_answers();
            std::vector<std::string> arguments = {"-PCOM3", "-R", "-F" + commands};
            if (verbose_run) arguments.emplace_back("-v");
            const RunResult result = run(arguments);
            EXPECT_EQ(result.status, 0);
            std::string printed = expected::greeting;
            printed.append("..").append(expected::closing);
            if (verbose_run) {
                printed = opening_without_port(commands, "USB");
                printed.append(expected.said)
                    .append(expected::port_opened("COM3"))
                    .append("\r\n")
                    .append(expected::stand_by)
                    .append(expected::restore_ordered)
                    .append(expected::sending("$ABC:1"))
                    .append(expected::sending("$DEF:2"))
                    .append(expected::closing);
            }
            EXPECT_EQ(result.output, printed);
        }
    }
}

// The device comes back (opens succeed) this long after the restore
// request, or never; unplugged by the request (the open port gone) or not.
void device_back_after_restore(PortFailure failure, std::int64_t back_after_ms,
                               bool unplugged = false) {
    scripted.on_write = [failure, back_after_ms, unplugged](std::string_view written) {
        if (written == "$MSR:@") {
            scripted.port_gone = unplugged;
            scripted.port_failure = failure;
            scripted.opens_fail_until_ms =
                back_after_ms < 0 ? INT64_MAX : scripted.now_ms + back_after_ms;
        } else if (written != "$RBT:@") {
            scripted.planned_reads.emplace_back("AOK\r\n");
        }
    };
}

TEST_F(Transfer, TheReopenWaitsForTheDeviceToComeBack) {
    struct Case {
        const char* name;
        PortFailure failure;
        std::int64_t back_after_ms;  // after the restore request; -1: never
        int status;
        int reopens_tried;  // the first at the end of the restore pause, then every 100 ms
        bool unplugged = false;
    };
    const Case cases[] = {
        {"back at the end of the pause", PortFailure::does_not_exist, factory_restore_pause_ms, 0,
         1},
        {"back 7 s after the request", PortFailure::does_not_exist, 7000, 0, 21},
        {"unplugged by the request, back after 6 s", PortFailure::does_not_exist, 6000, 0, 11,
         true},
        {"group given late", PortFailure::permission_denied, 5450, 0, 6},
        {"held until the last try", PortFailure::in_use, 10000, 0, 51},
        {"never back", PortFailure::does_not_exist, -1, 10, 51},
        // A USB device still coming up: cdc_acm's EIO, Windows' 31, 433, 1167.
        {"an I/O error while it comes up", PortFailure::other, 7000, 0, 21},
        {"I/O errors until the last try", PortFailure::other, -1, 10, 51},
    };
    const std::string commands = path("commands.txt");
    for (const Case& expected : cases) {
        SCOPED_TRACE(expected.name);
        reset_scripted_platform();
        device_back_after_restore(expected.failure, expected.back_after_ms, expected.unplugged);
        const RunResult result = run({"-PCOM3", "-R", "-v", "-F" + commands});
        EXPECT_EQ(result.status, expected.status);
        EXPECT_EQ(opens_tried(), 1 + expected.reopens_tried);
        // Let go for the pause without a give-back; the last close, of a
        // port that came back, gives back.
        EXPECT_EQ(std::count(scripted.events.begin(), scripted.events.end(), "close before reopen"),
                  1);
        EXPECT_EQ(std::count(scripted.events.begin(), scripted.events.end(), "close after reset"),
                  expected.status == 0 ? 1 : 0);
        // Between the tries only the 100 ms sleeps.
        const auto pause =
            std::find(scripted.sleeps.begin(), scripted.sleeps.end(), factory_restore_pause_ms);
        ASSERT_NE(pause, scripted.sleeps.end());
        EXPECT_EQ(std::vector<int>(pause + 1, pause + expected.reopens_tried),
                  std::vector<int>(static_cast<std::size_t>(expected.reopens_tried - 1), 100));
        std::string printed = opening(true, commands);
        printed.append("\r\n").append(expected::stand_by).append(expected::restore_ordered);
        if (expected.status == 0) {
            printed +=
                expected::sending("$ABC:1") + expected::sending("$DEF:2") + expected::closing;
        } else {
            printed +=
                expected::open_failed + expected::reopen_failed +
                (expected.failure == PortFailure::other ? "" : expected::port_does_not_exist) +
                expected::error_exit(10);
        }
        EXPECT_EQ(result.output, printed);
    }

    // The first open of a run is not tried again.
    reset_scripted_platform();
    scripted.port_failure = PortFailure::does_not_exist;
    scripted.opens_fail_until_ms = scripted.now_ms + 200;
    EXPECT_EQ(run({"-PCOM3", "-F" + commands}).status, 10);
    EXPECT_EQ(opens_tried(), 1);
}

// After the restore request the port's name is missing for a while, or
// not, then leads to something that is no terminal (a regular file, a FIFO,
// a link to /dev/null) for a while or for good.
void name_no_terminal_after_restore(std::int64_t missing_for_ms, std::int64_t no_terminal_for_ms) {
    scripted.on_write = [missing_for_ms, no_terminal_for_ms](std::string_view written) {
        if (written == "$MSR:@") {
            scripted.port_failure = PortFailure::does_not_exist;
            scripted.opens_fail_until_ms = scripted.now_ms + missing_for_ms;
            scripted.opens_no_terminal_until_ms =
                no_terminal_for_ms < 0 ? INT64_MAX : scripted.now_ms + no_terminal_for_ms;
        } else if (written != "$RBT:@") {
            scripted.planned_reads.emplace_back("AOK\r\n");
        }
    };
}

TEST_F(Transfer, TheReopenWaitsOutANameThatIsBrieflyNoTerminal) {
    struct Case {
        const char* name;
        std::int64_t missing_for_ms;      // after the restore request
        std::int64_t no_terminal_for_ms;  // after the restore request; -1: for good
        int status;
        int reopens_tried;  // the first at the end of the restore pause, then every 100 ms
        int let_go;         // closes before a reopen: the pause's, then each that was no terminal
    };
    const Case cases[] = {
        {"no terminal until 1.5 s after the pause", 0, 6500, 0, 16, 16},
        {"missing, then no terminal, then back", 5500, 6500, 0, 16, 11},
        {"no terminal until the last try", 0, -1, 11, 51, 51},
    };
    const std::string commands = path("commands.txt");
    for (const Case& expected : cases) {
        SCOPED_TRACE(expected.name);
        reset_scripted_platform();
        name_no_terminal_after_restore(expected.missing_for_ms, expected.no_terminal_for_ms);
        const RunResult result = run({"-PCOM3", "-R", "-v", "-F" + commands});
        EXPECT_EQ(result.status, expected.status);
        EXPECT_EQ(opens_tried(), 1 + expected.reopens_tried);
        EXPECT_EQ(std::count(scripted.events.begin(), scripted.events.end(), "close before reopen"),
                  expected.let_go);
        // Only a terminal is configured, or the last try when none came.
        EXPECT_EQ(std::count(scripted.events.begin(), scripted.events.end(), "configure port"), 2);
        std::string printed = opening(true, commands);
        printed.append("\r\n").append(expected::stand_by).append(expected::restore_ordered);
        if (expected.status == 0) {
            printed +=
                expected::sending("$ABC:1") + expected::sending("$DEF:2") + expected::closing;
        } else {
            printed += expected::timeouts_failed("COM3") + expected::reopen_failed +
                       expected::error_exit(11);
        }
        EXPECT_EQ(result.output, printed);
    }

    // An interrupt among the tries ends them at once, with no message about the port.
    reset_scripted_platform();
    name_no_terminal_after_restore(0, -1);
    scripted.on_write = [previous = scripted.on_write](std::string_view written) {
        previous(written);
        if (written == "$MSR:@") scripted.interrupt_at_ms = scripted.now_ms + 6050;
    };
    const RunResult result = run({"-PCOM3", "-R", "-F" + commands});
    EXPECT_EQ(result.status, scripted_interrupted_status);
    EXPECT_EQ(result.output, expected::greeting + expected::interrupted);
    EXPECT_EQ(opens_tried(), 1 + 11);
}

TEST_F(Transfer, AnInterruptEndsTheReopenTriesAtOnce) {
    device_back_after_restore(PortFailure::does_not_exist, -1);
    scripted.on_write = [previous = scripted.on_write](std::string_view written) {
        previous(written);
        if (written == "$MSR:@") scripted.interrupt_at_ms = scripted.now_ms + 6050;
    };
    const RunResult result = run({"-PCOM3", "-R", "-F" + path("commands.txt")});
    EXPECT_EQ(result.status, scripted_interrupted_status);
    EXPECT_EQ(result.output, expected::greeting + expected::interrupted);
    EXPECT_EQ(scripted.now_ms, scripted.interrupt_at_ms);
    EXPECT_EQ(opens_tried(), 1 + 11);
}

TEST_F(Transfer, VerboseSaysThatThePortStoppedWorking) {
    const std::string commands = path("commands.txt");
    // Unplugged right behind the listening check...
    scripted.on_write = [](std::string_view) { scripted.port_gone = true; };
    RunResult result = run({"-PCOM3", "-v", "-F" + commands});
    EXPECT_EQ(result.status, 6);
    EXPECT_EQ(result.output, opening(true, commands) + expected::not_listening +
                                 expected::port_stopped_working + expected::error_exit(6));

    // ... or behind a command line, in the middle of a run on CAN.
    reset_scripted_platform();
    regulator_answers();
    scripted.on_write = [previous = scripted.on_write](std::string_view written) {
        if (text_of_write(written) == "$DEF:2") {
            scripted.port_gone = true;
            return;
        }
        previous(written);
    };
    const std::int64_t start = scripted.now_ms;
    result = run({"-CCOM3", "-v", "-F" + commands});
    EXPECT_EQ(result.status, 4);
    EXPECT_EQ(result.output, opening(true, commands, "CAN") + "\r\n" + expected::sending("$ABC:1") +
                                 expected::sending("$DEF:2") + expected::not_accepted +
                                 expected::nothing_came_back + expected::port_stopped_working +
                                 expected::partly_sent(1) + expected::error_exit(4));
    // The wait gave up at once: no read loop on a port that is gone.
    EXPECT_LT(scripted.now_ms - start, 1000);
    EXPECT_LE(scripted.read_sizes.size(), 4u);

    // ... or between the last answer and the reset request.
    reset_scripted_platform();
    regulator_answers();
    scripted.port_gone_at_write = 4;
    result = run({"-PCOM3", "-v", "-F" + commands});
    EXPECT_EQ(result.status, 7);
    EXPECT_EQ(result.output, opening(true, commands) + "\r\n" + expected::sending("$ABC:1") +
                                 expected::sending("$DEF:2") + expected::all_done +
                                 expected::reset_failed + expected::not_sent("The request") +
                                 expected::port_stopped_working + expected::error_exit(7));

    // Quiet runs say nothing of it.
    reset_scripted_platform();
    scripted.on_write = [](std::string_view) { scripted.port_gone = true; };
    EXPECT_EQ(run({"-PCOM3", "-F" + commands}).output, expected::greeting);
}

}  // namespace
