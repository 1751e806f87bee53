// The Windows layer over a scripted kernel32: what it asks of the serial
// driver at open, during the run and at close, and what it makes of the
// answers, also as the link and protocol layers above it see them (the
// exit status of an open, the length of a wait for an answer). MinGW calls
// every DLL function through an __imp_ pointer; scripted_kernel32.cpp
// defines the pointers of the serial calls itself, so the linker takes them
// in place of the import library's. Run under Wine; a small harness of its
// own, since there is no test framework for MinGW here. This file runs the
// tests that registered themselves, in turn.
#include <cstdlib>

#include "scripted_kernel32.h"
#include "win32_layer_tests.h"

namespace {

struct RegisteredTest {
    const char* name;
    LayerTestBody body;
};

// Filled before main, by the tests' own definitions.
constexpr int most_registered_tests = 64;
RegisteredTest registered_tests[most_registered_tests];
int registered_test_count = 0;

}  // namespace

bool register_layer_test(const char* name, LayerTestBody body) {
    if (registered_test_count == most_registered_tests) {
        std::printf("FAILED: more than %d tests; raise most_registered_tests\n",
                    most_registered_tests);
        std::exit(1);
    }
    registered_tests[registered_test_count++] = {name, body};
    return true;
}

int main(int argument_count, char** arguments) {
    if (argument_count == 2 && std::strcmp(arguments[1], child_switch) == 0) {
        return end_after_a_dropped_message();
    }
    for (int index = 0; index < registered_test_count; ++index) {
        current_test = registered_tests[index].name;
        registered_tests[index].body();
    }
    current_test = "every wait";
    CHECK(!reads_spun);
    std::printf("%s: %d failed checks\n", failures == 0 ? "passed" : "FAILED", failures);
    return failures == 0 ? 0 : 1;
}
