// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// Fuzz target: a map of random GVariant values, as a library could hand them
// over (nested, arrays, bytes, text that is not UTF-8, any double), read into
// JSON by MapJson. The text is always valid UTF-8 and parses as JSON with
// every key the map holds, each finite double reading back as that double and
// each integer as its digits, and it is json-glib's own serialisation wherever
// that one is sound. The next maps read into the same object, as the next
// streams' are, write what a new object writes.
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <json-glib/json-glib.h>
#include <zem/zem.h>

#include "query/json_text.h"
#include "query/value_json.h"

namespace {

constexpr int max_depth = 6;

struct Input {
    const uint8_t *p;
    const uint8_t *end;

    uint8_t byte() { return p < end ? *p++ : 0; }

    guint64 number(int bytes)
    {
        guint64 n = 0;
        for (int i = 0; i < bytes; i++)
            n = n << 8 | byte();
        return n;
    }
};

// Text of any bytes but NUL, trusted as a library's own value is: GVariant
// checks none of it.
GVariant *text(Input &in, const GVariantType *type)
{
    char bytes[17];
    size_t length = in.byte() % 16;
    for (size_t i = 0; i < length; i++)
        bytes[i] = (char)(in.byte() | 1);
    bytes[length] = '\0';
    char *copy = g_strndup(bytes, length);
    return g_variant_new_from_data(type, copy, length + 1, TRUE, g_free, copy);
}

const char basic_types[] = "bynqiuxthdsog";

GVariant *basic(Input &in, char type)
{
    switch (type) {
    case 'b': return g_variant_new_boolean(in.byte() & 1);
    case 'y': return g_variant_new_byte(in.byte());
    case 'n': return g_variant_new_int16((gint16)in.number(2));
    case 'q': return g_variant_new_uint16((guint16)in.number(2));
    case 'i': return g_variant_new_int32((gint32)in.number(4));
    case 'u': return g_variant_new_uint32((guint32)in.number(4));
    case 'x': return g_variant_new_int64((gint64)in.number(8));
    case 't': return g_variant_new_uint64(in.number(8));
    case 'h': return g_variant_new_handle((gint32)in.number(4));
    case 'd': {
        guint64 bits = in.number(8);
        double d;
        memcpy(&d, &bits, sizeof d);
        return g_variant_new_double(d);
    }
    case 's': return text(in, G_VARIANT_TYPE_STRING);
    case 'o': return text(in, G_VARIANT_TYPE_OBJECT_PATH);
    default: return text(in, G_VARIANT_TYPE_SIGNATURE);
    }
}

GVariant *value(Input &in, int depth);

// COUNT copies of one value, or an empty array of its type.
GVariant *array(Input &in, int depth)
{
    g_autoptr(GVariant) child = g_variant_ref_sink(value(in, depth + 1));
    guint count = in.byte() % 4;
    GVariant *children[3] = { child, child, child };
    return g_variant_new_array(g_variant_get_type(child), count ? children : nullptr, count);
}

GVariant *tuple(Input &in, int depth)
{
    GVariant *children[3];
    guint count = in.byte() % 4;
    for (guint i = 0; i < count; i++)
        children[i] = value(in, depth + 1);
    return g_variant_new_tuple(children, count);
}

// A dictionary of one basic key type, its values boxed so they may differ.
GVariant *dictionary(Input &in, int depth)
{
    char key_type = basic_types[in.byte() % (sizeof basic_types - 1)];
    const char type[] = { 'a', '{', key_type, 'v', '}', '\0' };
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE(type));
    for (guint i = 0, count = in.byte() % 4; i < count; i++) {
        GVariant *key = basic(in, key_type);
        GVariant *boxed = g_variant_new_variant(value(in, depth + 1));
        g_variant_builder_add_value(&builder, g_variant_new_dict_entry(key, boxed));
    }
    return g_variant_builder_end(&builder);
}

GVariant *value(Input &in, int depth)
{
    uint8_t op = in.byte();
    if (depth >= max_depth || op < 96)
        return basic(in, basic_types[op % (sizeof basic_types - 1)]);
    switch (op % 6) {
    case 0: return g_variant_new_variant(value(in, depth + 1));
    case 1: {
        g_autoptr(GVariant) child = g_variant_ref_sink(value(in, depth + 1));
        bool just = in.byte() & 1;
        return g_variant_new_maybe(g_variant_get_type(child), just ? child : nullptr);
    }
    case 2: return array(in, depth);
    case 3: return tuple(in, depth);
    case 4: return dictionary(in, depth);
    default: return g_variant_new_dict_entry(basic(in, 's'), value(in, depth + 1));
    }
}

// Whether json-glib serialises the value as JSON says it should: it writes
// U+001F as it is, and a double in %.17g, which is not the shortest and
// is no JSON where it has an exponent.
bool sound(GVariant *v)
{
    switch (g_variant_classify(v)) {
    case G_VARIANT_CLASS_STRING:
    case G_VARIANT_CLASS_OBJECT_PATH:
    case G_VARIANT_CLASS_SIGNATURE: {
        const char *text = g_variant_get_string(v, nullptr);
        return g_utf8_validate(text, -1, nullptr) && !strchr(text, '\x1f');
    }
    case G_VARIANT_CLASS_UINT64:
        return g_variant_get_uint64(v) <= G_MAXINT64;
    case G_VARIANT_CLASS_DOUBLE:
        return false;
    case G_VARIANT_CLASS_DICT_ENTRY:
        return false;
    case G_VARIANT_CLASS_ARRAY: {
        const GVariantType *element = g_variant_type_element(g_variant_get_type(v));
        // json-glib writes a double key with six decimals, losing the value.
        if (g_variant_type_is_dict_entry(element) &&
            g_variant_type_equal(g_variant_type_key(element), G_VARIANT_TYPE_DOUBLE))
            return false;
        break;
    }
    default:
        break;
    }
    for (gsize i = 0, n = g_variant_is_container(v) ? g_variant_n_children(v) : 0; i < n; i++) {
        g_autoptr(GVariant) child = g_variant_get_child_value(v, i);
        if (!sound(child))
            return false;
    }
    return true;
}

char *json_text(JsonNode *node)
{
    GString *text = g_string_new(nullptr);
    append_json(text, node);
    return g_string_free(text, FALSE);
}

char *glib_json_text(JsonNode *node)
{
    g_autoptr(JsonGenerator) generator = json_generator_new();
    json_generator_set_root(generator, node);
    return json_generator_to_data(generator, nullptr);
}

[[noreturn]] void fail(const char *what, const char *text)
{
    fprintf(stderr, "%s\n%s\n", what, text);
    abort();
}

// A number as the parser read it back: a double bit for bit, an integer as
// its digits (json-glib's parser holds no uint64, so the text is compared).
void check_number(GVariant *v, JsonNode *parsed, const char *text)
{
    GVariantClass c = g_variant_classify(v);
    if (c == G_VARIANT_CLASS_DOUBLE && isfinite(g_variant_get_double(v))) {
        double want = g_variant_get_double(v);
        double got = JSON_NODE_HOLDS_VALUE(parsed) ? json_node_get_double(parsed) : NAN;
        if (memcmp(&want, &got, sizeof want) != 0)
            fail("a double that does not read back", text);
    } else if (c == G_VARIANT_CLASS_UINT64) {
        char digits[24];
        g_snprintf(digits, sizeof digits, ":%" G_GUINT64_FORMAT, g_variant_get_uint64(v));
        if (!strstr(text, digits))
            fail("a uint64 without its digits", text);
    }
}

// For Python's stricter reading of JSON (tests/fuzz/test_query_json_texts.py):
// each text a line of the file FUZZ_QUERY_JSON_TEXTS names, where it is set.
void keep_text(const char *text)
{
    const char *path = getenv("FUZZ_QUERY_JSON_TEXTS");
    FILE *file = path ? fopen(path, "a") : nullptr;
    if (!file)
        return;
    fprintf(file, "%s\n", text);
    fclose(file);
}

// The first COUNT keys, each with the value SHIFT places on.
ZemMap *map_of(char **keys, GVariant **values, guint count, guint shift)
{
    GVariantBuilder builder;
    g_variant_builder_init(&builder, G_VARIANT_TYPE_VARDICT);
    for (guint i = 0; i < count; i++)
        g_variant_builder_add(&builder, "{sv}", keys[i], values[(i + shift) % count]);
    g_autoptr(GVariant) dict = g_variant_ref_sink(g_variant_builder_end(&builder));
    return zem_map_new_from_variant(dict);
}

// MAP read into JSON, which holds an earlier map, and into a new object.
void reread(MapJson &json, char **keys, ZemMap *map)
{
    json.read(map);
    MapJson fresh(keys);
    fresh.read(map);
    g_autofree char *reused = json_text(json.node());
    g_autofree char *made = json_text(fresh.node());
    if (strcmp(reused, made) != 0)
        fail(made, reused);
    g_object_unref(map);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Input in = { data, data + size };
    guint count = in.byte() % 6;
    g_autofree char **keys = g_new0(char *, count + 2);
    GVariant *values[6];
    for (guint i = 0; i < count; i++) {
        keys[i] = g_strdup_printf("k%u", i);
        values[i] = g_variant_ref_sink(value(in, 0));
    }
    keys[count] = g_strdup("absent");

    MapJson json(keys);
    ZemMap *map = map_of(keys, values, count, 0);
    json.read(map);
    g_autofree char *text = json_text(json.node());
    keep_text(text);
    if (!g_utf8_validate(text, -1, nullptr))
        fail("the JSON is not UTF-8", text);
    g_autoptr(JsonParser) parser = json_parser_new();
    if (!json_parser_load_from_data(parser, text, -1, nullptr))
        fail("the JSON does not parse", text);
    for (const char *p = text; *p; p++)
        if ((unsigned char)*p < 0x20)
            fail("a control character in the JSON", text);
    JsonObject *object = json_node_get_object(json_parser_get_root(parser));
    if (json_object_get_size(object) != count || json_object_has_member(object, "absent"))
        fail("not the map's keys", text);
    for (guint i = 0; i < count; i++)
        check_number(values[i], json_object_get_member(object, keys[i]), text);

    // The same keys with each value moved one key on (set in place), then one
    // key fewer (a new object in the same node).
    if (count > 0) {
        reread(json, keys, map_of(keys, values, count, 1));
        reread(json, keys, map_of(keys, values, count - 1, 0));
    }

    for (guint i = 0; i < count; i++) {
        g_autoptr(JsonNode) ours = value_json(values[i]);
        g_autofree char *ours_text = json_text(ours);
        if (sound(values[i])) {
            g_autoptr(JsonNode) theirs = json_gvariant_serialize(values[i]);
            g_autofree char *theirs_text = glib_json_text(theirs);
            if (strcmp(ours_text, theirs_text) != 0)
                fail(theirs_text, ours_text);
        }
        g_variant_unref(values[i]);
        g_free(keys[i]);
    }
    g_free(keys[count]);
    g_object_unref(map);
    return 0;
}
