// The Windows layer's tests register themselves: WIN32_LAYER_TEST(name)
// { ... } is the whole of a new test, and main runs every one, each file's
// in the order written, with current_test set to its name. Also the
// switch that starts this program as the child of the pipe test.
#pragma once

using LayerTestBody = void (*)();

// Adds a test to those that main runs; true, for the static that keeps it.
bool register_layer_test(const char* name, LayerTestBody body);

#define WIN32_LAYER_TEST(name)                                                               \
    static void name();                                                                      \
    [[maybe_unused]] static const bool name##_registered = register_layer_test(#name, name); \
    static void name()

constexpr char child_switch[] = "--end-after-a-dropped-message";
int end_after_a_dropped_message();
