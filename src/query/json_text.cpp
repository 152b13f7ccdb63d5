// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// Compact JSON text of json-glib's nodes, numbers and text always valid JSON.
#include "query/json_text.h"

#include <math.h>
#include <string.h>

namespace {

bool plain_byte(unsigned char c)
{
    return c >= 0x20 && c != '"' && c != '\\' && c != 0x7f;
}

// Runs of bytes that need no escape go in whole: most text is one run.
void append_string(GString *out, const char *text)
{
    static const char hex[] = "0123456789abcdef";
    g_string_append_c(out, '"');
    for (const char *p = text; *p; p++) {
        const char *run = p;
        while (plain_byte((unsigned char)*p))
            p++;
        g_string_append_len(out, run, p - run);
        if (!*p)
            break;
        unsigned char c = (unsigned char)*p;
        switch (c) {
        case '"': g_string_append(out, "\\\""); break;
        case '\\': g_string_append(out, "\\\\"); break;
        case '\b': g_string_append(out, "\\b"); break;
        case '\f': g_string_append(out, "\\f"); break;
        case '\n': g_string_append(out, "\\n"); break;
        case '\r': g_string_append(out, "\\r"); break;
        case '\t': g_string_append(out, "\\t"); break;
        default:
            g_string_append(out, "\\u00");
            g_string_append_c(out, hex[c >> 4]);
            g_string_append_c(out, hex[c & 15]);
        }
    }
    g_string_append_c(out, '"');
}

// printf's cost, some 500 instructions a number, would be most of a stream's.
void append_int(GString *out, gint64 value)
{
    char digits[24];
    char *p = digits + sizeof digits;
    guint64 magnitude = value < 0 ? 0 - (guint64)value : (guint64)value;
    do
        *--p = (char)('0' + magnitude % 10);
    while (magnitude /= 10);
    if (value < 0)
        *--p = '-';
    g_string_append_len(out, p, digits + sizeof digits - p);
}

void append_value(GString *out, JsonNode *node)
{
    switch (json_node_get_value_type(node)) {
    case G_TYPE_INT64:
        append_int(out, json_node_get_int(node));
        break;
    case G_TYPE_DOUBLE:
        append_double(out, json_node_get_double(node));
        break;
    case G_TYPE_BOOLEAN:
        g_string_append(out, json_node_get_boolean(node) ? "true" : "false");
        break;
    default: {
        const char *text = json_node_get_string(node);
        if (text && text[0] == number_mark)
            g_string_append(out, text + 1);
        else
            append_string(out, text ? text : "");
    }
    }
}

void append_object(GString *out, JsonObject *object)
{
    JsonObjectIter iter;
    const char *name;
    JsonNode *member;
    bool first = true;
    g_string_append_c(out, '{');
    json_object_iter_init_ordered(&iter, object);
    while (json_object_iter_next_ordered(&iter, &name, &member)) {
        if (!first)
            g_string_append_c(out, ',');
        append_string(out, name);
        g_string_append_c(out, ':');
        append_json(out, member);
        first = false;
    }
    g_string_append_c(out, '}');
}

void append_array(GString *out, JsonArray *array)
{
    g_string_append_c(out, '[');
    for (guint i = 0, n = json_array_get_length(array); i < n; i++) {
        if (i)
            g_string_append_c(out, ',');
        append_json(out, json_array_get_element(array, i));
    }
    g_string_append_c(out, ']');
}

} // namespace

void append_double(GString *out, double value)
{
    if (!isfinite(value)) {
        g_string_append(out, "null");
        return;
    }
    char text[G_ASCII_DTOSTR_BUF_SIZE];
    for (int digits = 1; digits <= 17; digits++) {
        char format[8];
        g_snprintf(format, sizeof format, "%%.%dg", digits);
        g_ascii_formatd(text, sizeof text, format, value);
        if (g_ascii_strtod(text, nullptr) == value)
            break;
    }
    g_string_append(out, text);
    if (!strpbrk(text, ".e"))
        g_string_append(out, ".0");
}

void append_json(GString *out, JsonNode *node)
{
    switch (JSON_NODE_TYPE(node)) {
    case JSON_NODE_OBJECT:
        return append_object(out, json_node_get_object(node));
    case JSON_NODE_ARRAY:
        return append_array(out, json_node_get_array(node));
    case JSON_NODE_VALUE:
        return append_value(out, node);
    case JSON_NODE_NULL:
        g_string_append(out, "null");
        break;
    }
}
