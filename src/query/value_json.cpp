// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// GVariant to JSON with json-glib's nodes, safe for any value a library gives.
#include "query/value_json.h"

#include <math.h>

#include "query/json_text.h"

namespace {

char *valid_text(const char *text)
{
    return g_utf8_make_valid(text ? text : "", -1);
}

// A dictionary key is a basic value: its text, or its number or boolean in words.
char *key_text(GVariant *key)
{
    // Each branch returns a new string that the caller frees.
    switch (g_variant_classify(key)) {
    case G_VARIANT_CLASS_STRING:
    case G_VARIANT_CLASS_OBJECT_PATH:
    case G_VARIANT_CLASS_SIGNATURE:
        return valid_text(g_variant_get_string(key, nullptr));
    case G_VARIANT_CLASS_BOOLEAN:
        return g_strdup(g_variant_get_boolean(key) ? "true" : "false");
    // g_ascii_dtostr writes a point whatever the locale, so 0.5 is "0.5" even where printf would
    // write "0,5".
    case G_VARIANT_CLASS_DOUBLE: {
        char text[G_ASCII_DTOSTR_BUF_SIZE];
        return g_strdup(g_ascii_dtostr(text, sizeof text, g_variant_get_double(key)));
    }
    // Kept out of the default branch because value_json turns a number above G_MAXINT64 into a
    // string node, from which json_node_get_int could not read it back.
    case G_VARIANT_CLASS_UINT64:
        return g_strdup_printf("%" G_GUINT64_FORMAT, g_variant_get_uint64(key));
    // The basic types left are the byte, the handle and the other integers; all fit a gint64, so
    // value_json gives an integer node.
    default: {
        g_autoptr(JsonNode) number = value_json(key);
        return g_strdup_printf("%" G_GINT64_FORMAT, json_node_get_int(number));
    }
    }
}

// A later entry of a repeated key takes the first one's place, as in json-glib.
JsonNode *dictionary_json(GVariant *array)
{
    JsonObject *object = json_object_new();
    GVariantIter iter;
    g_variant_iter_init(&iter, array);
    // The iterator hands over a reference to each entry, dropped in the loop's step; key and value
    // hold references of their own until the body ends.
    for (GVariant *entry; (entry = g_variant_iter_next_value(&iter)); g_variant_unref(entry)) {
        g_autoptr(GVariant) key = g_variant_get_child_value(entry, 0);
        g_autoptr(GVariant) value = g_variant_get_child_value(entry, 1);
        g_autofree char *name = key_text(key);
        json_object_set_member(object, name, value_json(value));
    }
    JsonNode *node = json_node_new(JSON_NODE_OBJECT);
    json_node_take_object(node, object);
    return node;
}

// Arrays, tuples and a dictionary entry outside a dictionary.
JsonNode *children_json(GVariant *container)
{
    // The children keep their order and may differ in type: (1, 'a') becomes [1,"a"], and an empty
    // container becomes [].
    JsonArray *array = json_array_sized_new((guint)g_variant_n_children(container));
    GVariantIter iter;
    g_variant_iter_init(&iter, container);
    for (GVariant *child; (child = g_variant_iter_next_value(&iter)); g_variant_unref(child))
        json_array_add_element(array, value_json(child));
    JsonNode *node = json_node_new(JSON_NODE_ARRAY);
    json_node_take_array(node, array);
    return node;
}

// A variant, or a maybe that holds a value: what it holds.
JsonNode *inner_json(GVariant *box)
{
    // Only an empty maybe has no child, and it becomes null. Nested boxes are opened by the
    // recursion through value_json, so a variant holding a variant holding 5 is written as 5.
    g_autoptr(GVariant) inner = g_variant_n_children(box) ? g_variant_get_child_value(box, 0)
                                                          : nullptr;
    return inner ? value_json(inner) : json_node_new(JSON_NODE_NULL);
}

// Every number of json-glib's node is a gint64; a larger one is held as its
// digits behind number_mark, for append_json to write as a number.
void set_uint64(JsonNode *node, guint64 number)
{
    if (number <= G_MAXINT64) {
        json_node_set_int(node, (gint64)number);
        return;
    }
    char digits[24];
    g_snprintf(digits, sizeof digits, "%c%" G_GUINT64_FORMAT, number_mark, number);
    json_node_set_string(node, digits);
}

} // namespace

// A double that is infinite or not a number is refused because its JSON is a null node, not a
// value node. MapJson::read relies on this to choose between setting a node in place and
// rebuilding.
bool scalar_json(GVariant *value)
{
    if (g_variant_is_container(value))
        return false;
    return g_variant_classify(value) != G_VARIANT_CLASS_DOUBLE ||
           isfinite(g_variant_get_double(value));
}

// NODE is left untouched for a container, and a double is not tested for being finite, so callers
// ask scalar_json first.
void set_value_json(JsonNode *node, GVariant *value)
{
    switch (g_variant_classify(value)) {
    case G_VARIANT_CLASS_BOOLEAN:
        return json_node_set_boolean(node, g_variant_get_boolean(value));
    case G_VARIANT_CLASS_BYTE:
        return json_node_set_int(node, g_variant_get_byte(value));
    case G_VARIANT_CLASS_INT16:
        return json_node_set_int(node, g_variant_get_int16(value));
    case G_VARIANT_CLASS_UINT16:
        return json_node_set_int(node, g_variant_get_uint16(value));
    case G_VARIANT_CLASS_INT32:
        return json_node_set_int(node, g_variant_get_int32(value));
    case G_VARIANT_CLASS_UINT32:
        return json_node_set_int(node, g_variant_get_uint32(value));
    case G_VARIANT_CLASS_INT64:
        return json_node_set_int(node, g_variant_get_int64(value));
    case G_VARIANT_CLASS_UINT64:
        return set_uint64(node, g_variant_get_uint64(value));
    case G_VARIANT_CLASS_HANDLE:
        return json_node_set_int(node, g_variant_get_handle(value));
    case G_VARIANT_CLASS_DOUBLE:
        return json_node_set_double(node, g_variant_get_double(value));
    case G_VARIANT_CLASS_STRING:
    case G_VARIANT_CLASS_OBJECT_PATH:
    case G_VARIANT_CLASS_SIGNATURE:
        return set_text_json(node, g_variant_get_string(value, nullptr));
    default:
        break;
    }
}

// Returns a new node that the caller owns. Containers come back here for their children, so
// nesting is followed to any depth.
JsonNode *value_json(GVariant *value)
{
    if (scalar_json(value)) {
        JsonNode *node = json_node_new(JSON_NODE_VALUE);
        set_value_json(node, value);
        return node;
    }
    switch (g_variant_classify(value)) {
    // Finite doubles were handled above as scalars; one that gets here is infinite or not a
    // number.
    case G_VARIANT_CLASS_DOUBLE:
        return json_node_new(JSON_NODE_NULL);
    case G_VARIANT_CLASS_VARIANT:
    case G_VARIANT_CLASS_MAYBE:
        return inner_json(value);
    case G_VARIANT_CLASS_ARRAY:
        // The element type decides, not the content, so an empty dictionary becomes {} and not [].
        if (g_variant_type_is_dict_entry(g_variant_type_element(g_variant_get_type(value))))
            return dictionary_json(value);
        return children_json(value);
    default:
        return children_json(value);
    }
}

void set_text_json(JsonNode *node, const char *text)
{
    // Valid text, the usual case, is spared a copy of its own; json_node_set_string copies what it
    // is given, so the repaired text can be freed at once.
    if (text && g_utf8_validate(text, -1, nullptr)) {
        json_node_set_string(node, text);
    } else {
        g_autofree char *valid = valid_text(text);
        json_node_set_string(node, valid);
    }
}

JsonNode *text_json(const char *text)
{
    JsonNode *node = json_node_new(JSON_NODE_VALUE);
    set_text_json(node, text);
    return node;
}

// KEYS is borrowed and must outlive this object. count_ is declared before the two arrays, and so
// is set before it sizes them.
MapJson::MapJson(const char *const *keys)
    : keys_(keys), count_(g_strv_length((char **)keys)), values_(g_new0(GVariant *, count_)),
      members_(g_new0(JsonNode *, count_)), node_(json_node_new(JSON_NODE_OBJECT))
{
}

// The nodes in members_ belong to the object inside node_, and read() has already released the
// values, so just the arrays are freed here.
MapJson::~MapJson()
{
    json_node_unref(node_);
    g_free(members_);
    g_free(values_);
}

void MapJson::read(ZemMap *map)
{
    bool same = filled_;
    // All keys are fetched and compared before any node changes, since one misfit means a rebuild.
    // A key fits if it is missing both times, or if its old node is a value node and its new value
    // a scalar. After width and height, another width and height are set in place; a map without
    // height, or with an array there, is rebuilt.
    for (guint k = 0; k < count_; k++) {
        values_[k] = zem_map_get_variant(map, keys_[k], nullptr);
        same = same && (values_[k] ? members_[k] && JSON_NODE_HOLDS_VALUE(members_[k]) &&
                                         scalar_json(values_[k])
                                   : !members_[k]);
    }
    if (same) {
        for (guint k = 0; k < count_; k++)
            if (values_[k])
                set_value_json(members_[k], values_[k]);
    } else {
        rebuild();
    }
    // Drops the references and resets the slots to nullptr, so no value outlives the read.
    for (guint k = 0; k < count_; k++)
        g_clear_pointer(&values_[k], g_variant_unref);
}

// A key named twice keeps its first place and its last value, both times in
// the one member, as json_object_set_member does.
void MapJson::rebuild()
{
    JsonObject *object = json_object_new();
    for (guint k = 0; k < count_; k++)
        if (values_[k])
            json_object_set_member(object, keys_[k], value_json(values_[k]));
    // A second pass, once the object is complete: setting a key again frees the node of its first
    // entry, so a pointer taken in the loop above could dangle. With the keys "a,a" both slots now
    // point to the one node that is left.
    for (guint k = 0; k < count_; k++)
        members_[k] = values_[k] ? json_object_get_member(object, keys_[k]) : nullptr;
    // The stream's object may hold the node too: it keeps its type and takes
    // the new object.
    json_node_take_object(node_, object);
    // Until this is set, a map with none of the keys would look the same as the empty members_,
    // and node_ would be left without an object. So the first read rebuilds whatever the map
    // holds.
    filled_ = true;
}
