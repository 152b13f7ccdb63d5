// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// The one escape of the query's messages.
#include "query/arg_text.h"

#include "common/fatal.h"

namespace {

struct NamedEscape {
    char c;
    const char *text;
};

const NamedEscape named_escapes[] = {
    { '\\', "\\\\" }, { '\t', "\\t" }, { '\n', "\\n" }, { '\r', "\\r" },
};

void append_escaped(GString *out, gunichar c)
{
    for (const NamedEscape &e : named_escapes)
        if (c == (gunichar)e.c) {
            g_string_append(out, e.text);
            return;
        }
    g_string_append_printf(out, c > 0xffff ? "\\U%08X" : "\\u%04X", c);
}

} // namespace

char *arg_text(const char *text)
{
    GString *out = g_string_new(nullptr);
    for (const char *p = text; *p;) {
        gunichar c = g_utf8_get_char_validated(p, -1);
        if (c == (gunichar)-1 || c == (gunichar)-2) {
            g_string_append_printf(out, "\\x%02X", (guchar)*p++);
            continue;
        }
        const char *next = g_utf8_next_char(p);
        if (c == '\\' || !g_unichar_isprint(c))
            append_escaped(out, c);
        else
            g_string_append_len(out, p, next - p);
        p = next;
    }
    return g_string_free(out, FALSE);
}

void refuse_argument(const char *before, const char *argument, const char *after)
{
    g_autofree char *text = arg_text(argument);
    fatal("Failed to parse options: %s '%s'%s", before, text, after);
}
