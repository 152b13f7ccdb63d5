// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// Fuzz target: print_map with any --select text over a fixed map. Aligned
// form: one line per found piece, in order, its colon in column W + 3 (W the
// longest piece); bare form: the value alone, or nothing.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <zem/zem.h>

#include "report/map_dump.h"

namespace {

// Each input is passed to print_map as the select text, and what it prints is compared with what
// the checks work out from the same dictionary through GVariant. LLVMFuzzerInitialize has to run
// first: it builds the dictionary and the map and installs the print handler that gathers output
// in one string. The number of pieces then picks the check: two or more the aligned form, one the
// bare form, none an empty output. A mismatch ends in abort, after the text and the output have
// gone to stderr.
const char fixture_text[] =
    "{'framerate': <uint32 15>, 'bitrate': <uint32 2000000>, 'dynamic.gop': <true>,"
    " ' bitrate': <uint32 7>, 'j,k': <int32 -3>, '': <uint32 1>, '%s%n': <'%s%n'>,"
    " '\\u001b[1m': <'\\u001b[0m'>, 'name': <'a\\nb \\'c\\''>, 'x': <int64 -9>,"
    " 'd': <2.5>, 'v': <<[byte 1, 2]>>, '\\u00fc': <@ms nothing>}";

// Set once and kept for the life of the process; the checks read the dictionary, print_map the
// map.
GVariant *fixture_dict;
ZemMap *fixture_map;
std::string printed;

void collect(const char *text)
{
    printed += text;
}

// At most ten pieces: the first nine commas split, the rest stays whole.
std::vector<std::string> split(const std::string &text)
{
    std::vector<std::string> pieces;
    if (text.empty())
        return pieces;
    size_t start = 0;
    // The tenth piece may hold commas, so 'j,k' can be found only after nine earlier commas;
    // alone, "j,k" splits into two keys the map lacks. A single "," gives two empty pieces, both
    // found under the key ''.
    while (pieces.size() < 9) {
        size_t comma = text.find(',', start);
        if (comma == std::string::npos)
            break;
        pieces.push_back(text.substr(start, comma - start));
        start = comma + 1;
    }
    pieces.push_back(text.substr(start));
    return pieces;
}

// With typed set the text carries its type where GVariant needs one: framerate gives "uint32 15",
// else "15". An absent key gives an empty string.
std::string value_text(const std::string &key, bool typed)
{
    GVariant *v = g_variant_lookup_value(fixture_dict, key.c_str(), nullptr);
    if (!v)
        return std::string();
    char *t = g_variant_print(v, typed);
    std::string s(t);
    g_free(t);
    g_variant_unref(v);
    return s;
}

bool found(const std::string &key)
{
    GVariant *v = g_variant_lookup_value(fixture_dict, key.c_str(), nullptr);
    if (v)
        g_variant_unref(v);
    return v != nullptr;
}

[[noreturn]] void fail(const std::string &select, const char *what)
{
    fprintf(stderr, "select '%s': %s\nprinted:\n%s\n", select.c_str(), what, printed.c_str());
    abort();
}

void check_aligned(const std::string &select, const std::vector<std::string> &pieces)
{
    // Counted in bytes and over all pieces, so a long piece that is not found still widens the
    // column. For "framerate,x" it is 9 and the colon is at index 12: one space after 'framerate'
    // in its quotes, nine after 'x'.
    size_t width = 0;
    for (const std::string &p : pieces)
        width = MAX(width, p.size());
    size_t at = 0;
    for (const std::string &p : pieces) {
        if (!found(p))
            continue;
        // No fixture key holds a newline and g_variant_print escapes the one in the value of
        // 'name', so a found piece takes exactly one line.
        size_t end = printed.find('\n', at);
        if (end == std::string::npos)
            fail(select, "a found piece has no line");
        std::string line = printed.substr(at, end - at);
        at = end + 1;
        std::string head = "'" + p + "'";
        if (line.compare(0, head.size(), head) != 0)
            fail(select, "line does not start with its quoted piece");
        // The length test comes first and keeps the index inside the line.
        if (line.size() <= width + 3 || line[width + 3] != ':')
            fail(select, "colon not in column W + 3");
        if (line.find_first_not_of(' ', head.size()) != width + 3)
            fail(select, "more than spaces before the colon");
        if (line.substr(width + 3) != ": <" + value_text(p, true) + ">")
            fail(select, "value is not the typed value text");
    }
    // Pieces that are not found must leave no trace: any text past the last expected line fails
    // here.
    if (at != printed.size())
        fail(select, "lines beyond the found pieces");
}

void check_bare(const std::string &select)
{
    std::string want = found(select) ? value_text(select, false) + "\n" : "";
    if (printed != want)
        fail(select, "bare form is not the value alone");
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    fixture_dict =
        g_variant_parse(G_VARIANT_TYPE_VARDICT, fixture_text, nullptr, nullptr, nullptr);
    g_assert(fixture_dict);
    fixture_map = zem_map_new_from_variant(fixture_dict);
    g_set_print_handler(collect);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // print_map takes a C string, so the text is cut at the first NUL and the checks see the same
    // text as it does.
    std::string select((const char *)data, strnlen((const char *)data, size));
    std::vector<std::string> pieces = split(select);

    // Inputs can share one process, so output of the previous one has to go first.
    printed.clear();
    print_map(fixture_map, select.c_str());
    if (pieces.size() >= 2)
        check_aligned(select, pieces);
    else if (pieces.size() == 1)
        check_bare(select);
    else if (!printed.empty())
        fail(select, "an empty text printed something");
    return 0;
}
