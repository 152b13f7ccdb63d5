// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// Fuzz target: the --id text conversion inverts the printing of a 32-bit id,
// in every spelling the device's strtoul(text, NULL, 0) reads (0b included),
// so that the check shares nothing with the parser. The query's whole-id
// reader takes the plain spellings of a nonzero id alone and nothing else,
// and where it takes a text it reads what the tool reads. Any input is also
// parsed as a text, for the sanitizers.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "common/stream_id.h"

namespace {

std::string binary(guint32 v)
{
    std::string digits;
    do
        digits.insert(digits.begin(), (char)('0' + (v & 1)));
    while (v >>= 1);
    return digits;
}

// The id spelled in the given form, and what the text names.
std::string spelled(unsigned form, guint32 v, guint32 *want)
{
    char buf[64];
    *want = v;
    switch (form % 9) {
    case 0: snprintf(buf, sizeof buf, "%u", v); break;
    case 1: snprintf(buf, sizeof buf, "0x%08x", v); break;
    case 2: snprintf(buf, sizeof buf, "0X%X", v); break;
    case 3: snprintf(buf, sizeof buf, "0%o", v); break;
    case 4: return (v & 1 ? "0B" : "0b") + binary(v);
    case 5: snprintf(buf, sizeof buf, "-%u", 0u - v); break;  // the negation modulo 2^32
    case 6: snprintf(buf, sizeof buf, " \t\n\v\f\r+%u", v); break;
    case 7: snprintf(buf, sizeof buf, "%llu", (unsigned long long)v + (1ull << 32)); // clamps
        *want = G_MAXUINT32;
        break;
    default: snprintf(buf, sizeof buf, "-0x1%08x", v);  // past 32 bits: clamps, sign or not
        *want = G_MAXUINT32;
        break;
    }
    return buf;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::string raw((const char *)data, strnlen((const char *)data, size));
    guint32 whole;
    if (read_whole_stream_id(raw.c_str(), &whole) && whole != parse_stream_id(raw.c_str())) {
        fprintf(stderr, "id text '%s': whole %u, tool %u\n", raw.c_str(), whole,
                parse_stream_id(raw.c_str()));
        abort();
    }

    // Byte 0 picks the form, bytes 1 to 4 are the id, the rest follows it
    // unless it would continue the number.
    uint8_t head[5] = { 0 };
    memcpy(head, data, size < 5 ? size : 5);
    guint32 v = head[1] | head[2] << 8 | head[3] << 16 | (guint32)head[4] << 24;
    guint32 want;
    std::string text = spelled(head[0], v, &want);
    std::string rest;
    if (size > 5)
        rest.assign((const char *)data + 5, strnlen((const char *)data + 5, size - 5));
    bool plain = head[0] % 9 <= 4 && v != 0;
    if (!rest.empty() && !g_ascii_isalnum(rest[0])) {
        text += rest;
        plain = false;
    }
    bool taken = read_whole_stream_id(text.c_str(), &whole);
    if (taken != plain || (taken && whole != v)) {
        fprintf(stderr, "id text '%s': whole reader %s it\n", text.c_str(),
                taken ? "took" : "refused");
        abort();
    }

    guint32 got = parse_stream_id(text.c_str());
    if (got != want) {
        fprintf(stderr, "id text '%s': got %u, want %u\n", text.c_str(), got, want);
        abort();
    }
    return 0;
}
