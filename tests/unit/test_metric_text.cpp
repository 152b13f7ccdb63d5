// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// Label and sample values of the metrics, for texts and numbers a library
// may hand over that the stand-in's service file cannot hold.
#include "query/metric_text.h"

namespace {

struct LabelCase {
    const char *text;
    // Counts bytes of the raw text, before quotes, backslashes or invalid bytes grow into longer
    // sequences; -1 takes the text whole.
    gssize limit;
    // Holds just the part between the quotes, since test_label adds the key and the opening brace
    // itself.
    const char *want;
};

// A limit that falls inside a character drops that character: with 3 bytes of two 2-byte letters,
// the second has one byte left, so one letter stays. Each stray byte becomes its own three-byte
// U+FFFD.
const LabelCase label_cases[] = {
    { "plain", -1, "plain" },
    { nullptr, -1, "" },
    { "a\"b\\c\nd", -1, "a\\\"b\\\\c\\nd" },
    { "caf\xe9", -1, "caf\xef\xbf\xbd" },               // Latin-1, no UTF-8
    { "\xff\xfe", -1, "\xef\xbf\xbd\xef\xbf\xbd" },
    { "\xc3\xa9\xc3\xa9", 3, "\xc3\xa9" },              // not half an é
    { "\xc3\xa9\xc3\xa9", 4, "\xc3\xa9\xc3\xa9" },
    { "ab\xf0\x9f\x8e\xa5", 5, "ab" },                  // not part of a 4-byte one
    { "\"\"\"", 2, "\\\"\\\"" },                         // cut before escaping
};

void test_label()
{
    for (const LabelCase &c : label_cases) {
        g_autoptr(GString) out = g_string_new("m{");
        append_label(out, "k", c.text, c.limit);
        g_autofree char *want = g_strdup_printf("m{k=\"%s\"", c.want);
        g_assert_cmpstr(out->str, ==, want);
    }
    // The comma comes from the second call, so append_label has to tell a first label from a later
    // one by what the buffer already holds. The closing brace is not its job.
    g_autoptr(GString) out = g_string_new("m{");
    append_label(out, "a", "1");
    append_label(out, "b", "2");
    g_assert_cmpstr(out->str, ==, "m{a=\"1\",b=\"2\"");
}

struct NumberCase {
    const char *gvariant;
    guint64 unit;
    const char *want; // nullptr: no number
};

// Integers must stay exact beyond the 53 bits of a double: 18446744073709551615 / 8 keeps its
// .875. The lowest int64 has no positive int64 counterpart, so its sign needs care.
const NumberCase number_cases[] = {
    { "uint32 4294967295", 1, "4294967295" },
    { "uint64 18446744073709551615", 1, "18446744073709551615" },
    { "uint64 18446744073709551615", 8, "2305843009213693951.875" },
    { "int64 -9223372036854775808", 1000000, "-9223372036854.775808" },
    { "int64 3723500000", 1000000, "3723.5" },
    { "int32 -7", 8, "-0.875" },
    { "byte 0xff", 1, "255" },
    { "int16 -3", 1, "-3" },
    { "uint16 9", 1, "9" },
    { "0.1", 1, "0.1" },
    { "2.5", 1000000, "2.5e-06" },
    { "1e300", 1, "1e+300" },
    { "@d nan", 1, "NaN" },
    { "@d inf", 1, "+Inf" },
    { "@d -inf", 8, "-Inf" },
    { "true", 1, nullptr },
    { "'12'", 1, nullptr },
    { "[uint32 1]", 1, nullptr },
};

void test_number()
{
    for (const NumberCase &c : number_cases) {
        g_test_message("value %s / %" G_GUINT64_FORMAT, c.gvariant, c.unit);
        // With no type given, the text itself decides it: "0.1" parses as a double, "uint16 9" as
        // a uint16. Errors are dropped, so a mistyped row shows up as null below.
        g_autoptr(GVariant) value = g_variant_parse(nullptr, c.gvariant, nullptr, nullptr,
                                                    nullptr);
        g_assert_nonnull(value);
        g_autoptr(GString) out = g_string_new(nullptr);
        // The result is compared with 0 or 1, so another nonzero value for success would fail
        // here.
        g_assert_cmpint(append_number(out, value, c.unit), ==, c.want != nullptr);
        // A refused value must also leave the buffer empty, not half written.
        g_assert_cmpstr(out->str, ==, c.want ? c.want : "");
    }
}

} // namespace

int main(int argc, char **argv)
{
    g_test_init(&argc, &argv, nullptr);
    g_test_add_func("/metric-text/label", test_label);
    g_test_add_func("/metric-text/number", test_number);
    return g_test_run();
}
