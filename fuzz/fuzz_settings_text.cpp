// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// Fuzz target: a settings text through g_variant_parse(a{sv}) and
// zem_map_new_from_variant; every key of a parsed text reads back equal,
// through the generic and the typed getters, and an absent key stays absent.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include <zem/zem.h>

namespace {

// An input is parsed into a dictionary, a map is built from that, and the map is then questioned
// key by key with the dictionary as the reference. For each key the expected value is its last
// entry, which must come back untyped, under its own type and through the typed getter that fits,
// while other types must find nothing. One key the dictionary lacks is tried at the end. Every
// check returns only on success, since a mismatch aborts. Text that is not UTF-8 or does not parse
// never reaches the map.
[[noreturn]] void fail(const char *text, const char *key, const char *what)
{
    fprintf(stderr, "text '%s', key '%s': %s\n", text, key, what);
    abort();
}

// The entry a later duplicate of the key leaves in force.
GVariant *last_value(GVariant *dict, const char *key)
{
    // For {'a': <1>, 'a': <2>} this ends as 2. The caller owns the reference returned, which is
    // null if the key is not there.
    GVariant *found = nullptr;
    GVariantIter iter;
    const char *k;
    GVariant *v;
    g_variant_iter_init(&iter, dict);
    // The key is borrowed from the dictionary, but each value comes as a new reference, so it is
    // either kept or dropped in every round.
    while (g_variant_iter_next(&iter, "{&sv}", &k, &v)) {
        if (strcmp(k, key) == 0) {
            if (found)
                g_variant_unref(found);
            found = v;
        } else {
            g_variant_unref(v);
        }
    }
    return found;
}

// All four getters run for every key: the one that fits the type must give the value, the others
// their default, with no conversion. An int32 5 must read as 0xdeadbeef through the uint32 getter,
// not as 5.
void check_typed(const char *text, ZemMap *map, const char *key, GVariant *want)
{
    const GVariantType *type = g_variant_get_type(want);
    bool is_u = g_variant_type_equal(type, G_VARIANT_TYPE_UINT32);
    bool is_x = g_variant_type_equal(type, G_VARIANT_TYPE_INT64);
    bool is_b = g_variant_type_equal(type, G_VARIANT_TYPE_BOOLEAN);
    bool is_s = g_variant_type_equal(type, G_VARIANT_TYPE_STRING);

    guint32 u = zem_map_get_uint32(map, key, 0xdeadbeef);
    if (u != (is_u ? g_variant_get_uint32(want) : 0xdeadbeef))
        fail(text, key, "zem_map_get_uint32");
    gint64 x = zem_map_get_int64(map, key, G_MININT64 + 7);
    if (x != (is_x ? g_variant_get_int64(want) : G_MININT64 + 7))
        fail(text, key, "zem_map_get_int64");
    // The default 2 is neither TRUE nor FALSE, so a returned default cannot pass for a stored
    // value.
    if (zem_map_get_boolean(map, key, 2) != (is_b ? g_variant_get_boolean(want) : 2))
        fail(text, key, "zem_map_get_boolean");
    // A starting length that a getter has to overwrite: if it left the 12345 alone, the comparison
    // with strlen would show it. For other types only the null result counts.
    gsize len = 12345;
    const char *s = zem_map_get_string(map, key, &len, nullptr);
    if (is_s ? !s || strcmp(s, g_variant_get_string(want, nullptr)) != 0 || len != strlen(s)
             : s != nullptr)
        fail(text, key, "zem_map_get_string");
}

// The key must come from this dictionary, or the expected value would be null.
void check_key(const char *text, GVariant *dict, ZemMap *map, const char *key)
{
    g_autoptr(GVariant) want = last_value(dict, key);
    if (!zem_map_contains(map, key))
        fail(text, key, "missing from the map");
    g_autoptr(GVariant) any = zem_map_get_variant(map, key, nullptr);
    if (!any || !g_variant_equal(any, want))
        fail(text, key, "zem_map_get_variant differs");
    g_autoptr(GVariant) typed = zem_map_get_variant(map, key, g_variant_get_type(want));
    if (!typed || !g_variant_equal(typed, want))
        fail(text, key, "zem_map_get_variant with its own type differs");
    // A type the value surely lacks: a string is asked for as uint32, anything else as a string.
    const GVariantType *other = g_variant_is_of_type(want, G_VARIANT_TYPE_STRING)
                                    ? G_VARIANT_TYPE_UINT32 : G_VARIANT_TYPE_STRING;
    g_autoptr(GVariant) wrong = zem_map_get_variant(map, key, other);
    if (wrong)
        fail(text, key, "zem_map_get_variant with another type found a value");
    check_typed(text, map, key, want);
}

void check_absent(const char *text, GVariant *dict, ZemMap *map)
{
    // Ends because the dictionary is finite: if the text itself has absent.0 and absent.1, the key
    // tried is absent.2.
    for (int n = 0;; n++) {
        g_autofree char *key = g_strdup_printf("absent.%d", n);
        g_autoptr(GVariant) v = g_variant_lookup_value(dict, key, nullptr);
        if (v)
            continue;
        g_autoptr(GVariant) got = zem_map_get_variant(map, key, nullptr);
        if (zem_map_contains(map, key) || got)
            fail(text, key, "a key the text lacks is in the map");
        return;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // The parser gets a C string, so bytes from the first NUL on are left out.
    std::string text((const char *)data, strnlen((const char *)data, size));
    // As the program does: GLib's parser crashes on a string that is not UTF-8.
    if (!g_utf8_validate(text.c_str(), -1, nullptr))
        return 0;
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) dict =
        g_variant_parse(G_VARIANT_TYPE_VARDICT, text.c_str(), nullptr, nullptr, &error);
    if (!dict) {
        // GLib leaves no error for an escape that names no character (a lone
        // surrogate); the program gives that reason itself.
        bool escape = text.find("\\u") != std::string::npos || text.find("\\U") != std::string::npos;
        if (error ? !error->message[0] : !escape)
            fail(text.c_str(), "", "a parse failure without a message");
        return 0;
    }
    ZemMap *map = zem_map_new_from_variant(dict);
    GVariantIter iter;
    const char *key;
    g_variant_iter_init(&iter, dict);
    // A key given twice is checked twice against the same last value. The keys point into the
    // dictionary, which therefore has to outlive the loop.
    while (g_variant_iter_next(&iter, "{&sv}", &key, nullptr))
        check_key(text.c_str(), dict, map, key);
    // For an empty dictionary the loop above does nothing and this is the only check.
    check_absent(text.c_str(), dict, map);
    g_object_unref(map);
    return 0;
}
