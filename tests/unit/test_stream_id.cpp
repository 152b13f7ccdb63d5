// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// The --id text conversion, against the device's 32-bit strtoul(text, NULL, 0).
#include "common/stream_id.h"

namespace {

struct Case {
    const char *text;
    guint32 want;
};

// A minus sign negates modulo 2^32: -42 gives 4294967296 - 42 = 4294967254. The range check looks
// at the magnitude first, so -4294967295 wraps to 1 while -4294967296 clamps. Parsing stops at the
// first character that is no digit in the chosen base: 0778 is read as octal 077, which is 63, and
// 08 leaves 0.
const Case cases[] = {
    { "42", 42 },           { "0x2a", 42 },        { "0X2A", 42 },
    { "052", 42 },          { "0b101010", 42 },    { "0B101010", 42 },
    { "42abc", 42 },        { "  \t\n42", 42 },    { "+42", 42 },
    { "-1", 4294967295u },  { "-42", 4294967254u }, { "-0x1", 4294967295u },
    { "4294967295", 4294967295u },
    { "4294967296", 4294967295u },                 // clamps, not wraps
    { "99999999999999999999999", 4294967295u },
    { "-4294967296", 4294967295u },                // overflow wins over the sign
    { "-4294967295", 1 },
    { "0xffffffff", 4294967295u },  { "0x100000000", 4294967295u },
    { "", 0 },  { "abc", 0 },  { "0", 0 },  { "-", 0 },  { " ", 0 },
    { "0x", 0 }, { "0xg", 0 }, { "0b", 0 }, { "0b2", 0 },  // the 0 alone
    { "08", 0 },  { "0778", 63 }, { "1 2", 1 }, { "0b11x", 3 },
    { "-0b1", 4294967295u }, { "4 2", 4 },
};

void test_conversion()
{
    for (const Case &c : cases) {
        // Logged before the assertion, so the last message names the text of a failing case.
        g_test_message("text '%s'", c.text);
        g_assert_cmpuint(parse_stream_id(c.text), ==, c.want);
    }
}

} // namespace

int main(int argc, char **argv)
{
    g_test_init(&argc, &argv, nullptr);
    g_test_add_func("/stream-id/conversion", test_conversion);
    return g_test_run();
}
