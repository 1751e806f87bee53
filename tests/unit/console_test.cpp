/*
 * Runs escape_control_bytes over a table of texts and checks what it writes, how many input bytes
 * it took and that it keeps within the size it is given.
 */
#include "console/console.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

namespace {

struct EscapeCase {
    const char* name;
    std::string text;
    std::size_t size;
    std::string escaped;
    std::size_t taken;
};

TEST(EscapeControlBytes, ControlBytesBecomeHexAndNothingOverflows) {
    // The size includes the closing zero. An escape takes four characters, so "ab" and one control
    // byte need 2 + 4 + 1 = 7: with 7 all three bytes are taken, with 6 the escape is left out
    // whole and taken is 2.
    const EscapeCase cases[] = {
        {"plain text", "$ABC:1,2", 64, "$ABC:1,2", 8},
        {"escape sequence", "\x1B[2J$ABC:1", 64, "\\x1B[2J$ABC:1", 10},
        {"carriage return, delete, zero", std::string("a\r\x7F\0b", 5), 64, "a\\x0D\\x7F\\x00b", 5},
        {"bytes above 0x7F stay", "\xC3\xA9", 64, "\xC3\xA9", 2},
        {"cut before a byte that does not fit", "ab\x01", 6, "ab", 2},
        {"exactly fits", "ab\x01", 7, "ab\\x01", 3},
        {"empty", "", 1, "", 0},
    };
    for (const EscapeCase& expected : cases) {
        SCOPED_TRACE(expected.name);
        char destination[64];
        // The tail of this fill shows below whether anything was written behind expected.size.
        std::memset(destination, '#', sizeof destination);
        const std::size_t taken = escape_control_bytes(expected.text.data(), expected.text.size(),
                                                       destination, expected.size);
        // Terminated within size, and nothing written behind it.
        const std::size_t written = strnlen(destination, expected.size);
        ASSERT_LT(written, expected.size);
        EXPECT_EQ(std::string(destination, written), expected.escaped);
        EXPECT_EQ(taken, expected.taken);
        EXPECT_EQ(std::string(destination + expected.size, sizeof destination - expected.size),
                  std::string(sizeof destination - expected.size, '#'));
    }
}

}  // namespace
