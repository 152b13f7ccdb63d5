// GVariant to JSON with json-glib's nodes, safe for any value a library gives.
#include "query/value_json.h"

#include <math.h>

namespace {

char *valid_text(const char *text)
{
    return g_utf8_make_valid(text ? text : "", -1);
}

JsonNode *int_json(gint64 number)
{
    JsonNode *node = json_node_new(JSON_NODE_VALUE);
    json_node_set_int(node, number);
    return node;
}

// Every number of json-glib's node is a gint64; larger ones stay exact as text.
JsonNode *uint64_json(guint64 number)
{
    if (number <= G_MAXINT64)
        return int_json((gint64)number);
    g_autofree char *digits = g_strdup_printf("%" G_GUINT64_FORMAT, number);
    return text_json(digits);
}

JsonNode *double_json(double number)
{
    if (!isfinite(number))
        return json_node_new(JSON_NODE_NULL);
    JsonNode *node = json_node_new(JSON_NODE_VALUE);
    json_node_set_double(node, number);
    return node;
}

JsonNode *boolean_json(gboolean value)
{
    JsonNode *node = json_node_new(JSON_NODE_VALUE);
    json_node_set_boolean(node, value);
    return node;
}

// A dictionary key is a basic value: its text, or its number or boolean in words.
char *key_text(GVariant *key)
{
    switch (g_variant_classify(key)) {
    case G_VARIANT_CLASS_STRING:
    case G_VARIANT_CLASS_OBJECT_PATH:
    case G_VARIANT_CLASS_SIGNATURE:
        return valid_text(g_variant_get_string(key, nullptr));
    case G_VARIANT_CLASS_BOOLEAN:
        return g_strdup(g_variant_get_boolean(key) ? "true" : "false");
    case G_VARIANT_CLASS_DOUBLE: {
        char text[G_ASCII_DTOSTR_BUF_SIZE];
        return g_strdup(g_ascii_dtostr(text, sizeof text, g_variant_get_double(key)));
    }
    case G_VARIANT_CLASS_UINT64:
        return g_strdup_printf("%" G_GUINT64_FORMAT, g_variant_get_uint64(key));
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
    g_autoptr(GVariant) inner = g_variant_n_children(box) ? g_variant_get_child_value(box, 0)
                                                          : nullptr;
    return inner ? value_json(inner) : json_node_new(JSON_NODE_NULL);
}

} // namespace

JsonNode *text_json(const char *text)
{
    JsonNode *node = json_node_new(JSON_NODE_VALUE);
    if (text && g_utf8_validate(text, -1, nullptr)) {
        json_node_set_string(node, text);
    } else {
        g_autofree char *valid = valid_text(text);
        json_node_set_string(node, valid);
    }
    return node;
}

JsonNode *value_json(GVariant *value)
{
    switch (g_variant_classify(value)) {
    case G_VARIANT_CLASS_BOOLEAN:
        return boolean_json(g_variant_get_boolean(value));
    case G_VARIANT_CLASS_BYTE:
        return int_json(g_variant_get_byte(value));
    case G_VARIANT_CLASS_INT16:
        return int_json(g_variant_get_int16(value));
    case G_VARIANT_CLASS_UINT16:
        return int_json(g_variant_get_uint16(value));
    case G_VARIANT_CLASS_INT32:
        return int_json(g_variant_get_int32(value));
    case G_VARIANT_CLASS_UINT32:
        return int_json(g_variant_get_uint32(value));
    case G_VARIANT_CLASS_INT64:
        return int_json(g_variant_get_int64(value));
    case G_VARIANT_CLASS_UINT64:
        return uint64_json(g_variant_get_uint64(value));
    case G_VARIANT_CLASS_HANDLE:
        return int_json(g_variant_get_handle(value));
    case G_VARIANT_CLASS_DOUBLE:
        return double_json(g_variant_get_double(value));
    case G_VARIANT_CLASS_STRING:
    case G_VARIANT_CLASS_OBJECT_PATH:
    case G_VARIANT_CLASS_SIGNATURE:
        return text_json(g_variant_get_string(value, nullptr));
    case G_VARIANT_CLASS_VARIANT:
    case G_VARIANT_CLASS_MAYBE:
        return inner_json(value);
    case G_VARIANT_CLASS_ARRAY:
        if (g_variant_type_is_dict_entry(g_variant_type_element(g_variant_get_type(value))))
            return dictionary_json(value);
        return children_json(value);
    case G_VARIANT_CLASS_TUPLE:
    case G_VARIANT_CLASS_DICT_ENTRY:
        break;
    }
    return children_json(value);
}

JsonNode *map_json(ZemMap *map, const char *const *keys)
{
    JsonObject *object = json_object_new();
    for (const char *const *key = keys; *key; key++) {
        g_autoptr(GVariant) value = zem_map_get_variant(map, *key, nullptr);
        if (value)
            json_object_set_member(object, *key, value_json(value));
    }
    JsonNode *node = json_node_new(JSON_NODE_OBJECT);
    json_node_take_object(node, object);
    return node;
}
