// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// print_map with a --select text over a fixed map: forms, widths, missing keys.
#include <zem/zem.h>

#include "report/map_dump.h"

namespace {

// A GPrintFunc gets no user data, so collect can reach its buffer only through a global.
GString *printed;

void collect(const char *text)
{
    // The text arrives already formatted; appending it literally keeps the %s in the 'name' value
    // intact.
    g_string_append(printed, text);
}

ZemMap *fixture()
{
    // The keys 'j,k' and ' bitrate' show that a comma or a leading space in a selection can belong
    // to the key.
    g_autoptr(GVariant) dict = g_variant_parse(
        G_VARIANT_TYPE_VARDICT,
        "{'framerate': <uint32 15>, 'bitrate': <uint32 2000000>, 'dynamic.gop': <true>,"
        " 'name': <'a %s b'>, 'j,k': <int32 -3>, ' bitrate': <uint32 7>}",
        nullptr, nullptr, nullptr);
    return zem_map_new_from_variant(dict);
}

struct Case {
    const char *select;
    const char *want;
};

// Padding follows the longest requested key, even a missing one: 'frame_rate' takes 12 characters
// with quotes and 'bitrate' 9, hence three spaces plus the one before the colon. A comma anywhere
// selects the pair form over the bare value. Splitting stops at ten pieces, so a tenth piece "j,k"
// keeps its comma.
const Case cases[] = {
    { "framerate,bitrate,dynamic.gop",
      "'framerate'   : <uint32 15>\n"
      "'bitrate'     : <uint32 2000000>\n"
      "'dynamic.gop' : <true>\n" },
    { "bitrate", "2000000\n" },
    { "name", "'a %s b'\n" },
    { "bitrate,frame_rate", "'bitrate'    : <uint32 2000000>\n" },
    { "bitrate,", "'bitrate' : <uint32 2000000>\n" },
    { ",bitrate", "'bitrate' : <uint32 2000000>\n" },
    { "", "" },
    { ",", "" },
    { "nothing", "" },
    { "nothing,missing", "" },
    { "framerate, bitrate", "'framerate' : <uint32 15>\n' bitrate'  : <uint32 7>\n" },
    { "bitrate,bitrate", "'bitrate' : <uint32 2000000>\n'bitrate' : <uint32 2000000>\n" },
    { "a,b,c,d,e,f,g,h,framerate,j,k", "'framerate' : <uint32 15>\n'j,k'       : <-3>\n" },
    { "a,b,c,d,e,f,g,h,i,j,k", "'j,k' : <-3>\n" },
};

void test_selection()
{
    // One map serves all rows, so print_map must leave it unchanged.
    ZemMap *map = fixture();
    for (const Case &c : cases) {
        g_test_message("select '%s'", c.select);
        g_string_truncate(printed, 0);
        // g_test writes its own results through g_print too.
        GPrintFunc previous = g_set_print_handler(collect);
        print_map(map, c.select);
        // Restored before the assertion, so that test output does not land in the buffer.
        g_set_print_handler(previous);
        g_assert_cmpstr(printed->str, ==, c.want);
    }
    g_object_unref(map);
}

} // namespace

int main(int argc, char **argv)
{
    g_test_init(&argc, &argv, nullptr);
    // Must exist before g_test_run, because test_selection truncates it first.
    printed = g_string_new(nullptr);
    g_test_add_func("/print-map/selection", test_selection);
    return g_test_run();
}
