// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// Stream id resolution: the --id text as the device's 32-bit strtoul(text, NULL, 0)
// reads it (0b included), and the automatic choice of a stream.
#include "common/stream_id.h"

#include "common/all_streams.h"
#include "common/autoptr.h"
#include "common/stream_table.h"

namespace {

constexpr guint64 id_max = G_MAXUINT32;

// 99: above every base, so that a character which is no digit ends the number
// whatever the base.
int digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'Z')
        return c - 'A' + 10;
    return 99;
}

bool is_space(char c)
{
    return c == ' ' || (c >= '\t' && c <= '\r');
}

// A 0x or 0b prefix counts only when a digit of its base follows it;
// otherwise the 0 alone is the number.
unsigned read_base(const char **p)
{
    const char *s = *p;

    if (s[0] != '0')
        return 10;
    if ((s[1] == 'x' || s[1] == 'X') && digit_value(s[2]) < 16) {
        *p = s + 2;
        return 16;
    }
    if ((s[1] == 'b' || s[1] == 'B') && digit_value(s[2]) < 2) {
        *p = s + 2;
        return 2;
    }
    return 8;
}

const char *const excluded_subformats[] = { "analytics", "quorvel", "me0", "me1" };

bool is_excluded(const char *subformat)
{
    for (const char *excluded : excluded_subformats)
        if (g_strcmp0(subformat, excluded) == 0)
            return true;
    return false;
}

} // namespace

guint32 parse_stream_id(const char *text)
{
    const char *p = text;
    bool negative = false;
    bool overflow = false;
    guint64 value = 0;

    while (is_space(*p))
        p++;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';

    unsigned base = read_base(&p);
    for (int d; (d = digit_value(*p)) < (int)base; p++) {
        value = value * base + d;
        if (value > id_max) {
            overflow = true;
            value = id_max;
        }
    }
    if (overflow)
        return G_MAXUINT32;
    return negative ? (guint32)(0u - (guint32)value) : (guint32)value;
}

bool read_whole_stream_id(const char *text, guint32 *id)
{
    const char *p = text;
    if (*p < '0' || *p > '9')
        return false;
    unsigned base = read_base(&p);
    guint64 value = 0;
    for (int d; (d = digit_value(*p)) < (int)base; p++) {
        value = value * base + d;
        if (value > id_max)
            return false;
    }
    if (*p || value == 0)
        return false;
    *id = (guint32)value;
    return true;
}

guint32 choose_stream_id()
{
    g_autolist(ZemStream) streams = get_all_streams();

    guint32 best = 0;
    for (GList *l = streams; l; l = l->next) {
        ZemStream *stream = ZEM_STREAM(l->data);
        g_autoptr(ZemMap) settings = zem_stream_get_settings(stream, nullptr);
        if (!settings)
            continue;
        const char *subformat = zem_map_get_string(settings, choice_key.name, nullptr, nullptr);
        if (is_excluded(subformat))
            continue;
        guint32 id = zem_stream_get_id(stream);
        if (id >= best)
            best = id;
    }
    return best;
}
