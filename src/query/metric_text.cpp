// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// Label values and sample values as Prometheus' text format writes them.
#include "query/metric_text.h"

#include <math.h>
#include <string.h>

#include "query/json_text.h"

namespace {

// Text as a label value: valid UTF-8, with backslash, quote and newline escaped.
void append_label_text(GString *out, const char *text, gssize limit)
{
    text = text ? text : "";
    // Most text is valid already: a copy only for the rest.
    g_autofree char *made_valid = g_utf8_validate(text, -1, nullptr)
                                      ? nullptr
                                      : g_utf8_make_valid(text, -1);
    const char *valid = made_valid ? made_valid : text;
    const char *end = valid + strlen(valid);
    if (limit >= 0 && end - valid > limit)
        end = g_utf8_find_prev_char(valid, valid + limit + 1);
    // Runs of plain bytes at once, each escaped byte alone.
    const char *run = valid;
    for (const char *c = valid; c < end; c++) {
        if (*c != '\\' && *c != '"' && *c != '\n')
            continue;
        g_string_append_len(out, run, c - run);
        g_string_append(out, *c == '\n' ? "\\n" : *c == '"' ? "\\\"" : "\\\\");
        run = c + 1;
    }
    g_string_append_len(out, run, end - run);
}

} // namespace

void append_label(GString *out, const char *name, const char *text, gssize limit)
{
    if (!out->len || out->str[out->len - 1] != '{')
        g_string_append_c(out, ',');
    g_string_append(out, name);
    g_string_append(out, "=\"");
    append_label_text(out, text, limit);
    g_string_append_c(out, '"');
}

namespace {

// The decimal digits of N, without printf's cost on every sample.
void append_decimal(GString *out, guint64 n)
{
    char digits[20];
    size_t start = sizeof digits;
    do {
        digits[--start] = (char)('0' + n % 10);
        n /= 10;
    } while (n);
    g_string_append_len(out, digits + start, (gssize)(sizeof digits - start));
}

// N divided by UNIT, exact for a UNIT of twos and fives: no trailing zeros.
void append_scaled(GString *out, bool negative, guint64 n, guint64 unit)
{
    if (negative)
        g_string_append_c(out, '-');
    append_decimal(out, n / unit);
    guint64 rest = n % unit;
    if (rest)
        g_string_append_c(out, '.');
    // rest < unit <= 10^18, so rest * 10 stays a guint64.
    for (; rest; rest %= unit) {
        rest *= 10;
        g_string_append_c(out, (char)('0' + rest / unit));
    }
}

// The format's words for a double that is no finite number.
void append_sample_double(GString *out, double value)
{
    if (isfinite(value))
        append_double(out, value);
    else
        g_string_append(out, isnan(value) ? "NaN" : value > 0 ? "+Inf" : "-Inf");
}

} // namespace

bool append_number(GString *out, GVariant *value, guint64 unit)
{
    gint64 signed_value;
    switch (g_variant_classify(value)) {
    case G_VARIANT_CLASS_BYTE: signed_value = g_variant_get_byte(value); break;
    case G_VARIANT_CLASS_INT16: signed_value = g_variant_get_int16(value); break;
    case G_VARIANT_CLASS_UINT16: signed_value = g_variant_get_uint16(value); break;
    case G_VARIANT_CLASS_INT32: signed_value = g_variant_get_int32(value); break;
    case G_VARIANT_CLASS_UINT32: signed_value = g_variant_get_uint32(value); break;
    case G_VARIANT_CLASS_INT64: signed_value = g_variant_get_int64(value); break;
    case G_VARIANT_CLASS_UINT64:
        append_scaled(out, false, g_variant_get_uint64(value), unit);
        return true;
    case G_VARIANT_CLASS_DOUBLE:
        append_sample_double(out, g_variant_get_double(value) / (double)unit);
        return true;
    default: return false;
    }
    // The magnitude of G_MININT64 is no gint64, but it is a guint64.
    guint64 magnitude = signed_value < 0 ? 0 - (guint64)signed_value : (guint64)signed_value;
    append_scaled(out, signed_value < 0, magnitude, unit);
    return true;
}

