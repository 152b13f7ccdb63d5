// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// Values a library handed over, as JSON nodes that always make valid JSON.
#pragma once

#include <json-glib/json-glib.h>
#include <zem/zem.h>

// json-glib's GVariant forms (json_gvariant_serialize), but for the values it
// would write wrongly: text that is not UTF-8 has each bad byte replaced by
// U+FFFD, a uint64 above G_MAXINT64 is its digits for append_json
// (query/json_text.h) to write as a number, a double that is no finite number
// is null. A dictionary key that is no text is written as its number or
// boolean. Only append_json writes these nodes as they are meant.
JsonNode *value_json(GVariant *value);
// Whether VALUE's JSON is a number, a boolean or a string: a value node.
bool scalar_json(GVariant *value);
// Sets NODE, a value node, to the JSON of VALUE, a scalar_json one, in place.
// (Only a value node changes its value in place: json-glib 1.6's
// json_node_init leaves a node that held something else pointing at it.)
void set_value_json(JsonNode *node, GVariant *value);
// A library's text (NULL reads as an empty one) as a JSON string; the setter
// on a value node.
JsonNode *text_json(const char *text);
void set_text_json(JsonNode *node, const char *text);

// One map's JSON object: the keys of KEYS (NULL-ended) that the map holds, in
// that order, each read with zem_map_get_variant whatever its type. The node
// stays from one map to the next, and when the next map holds the same keys,
// each a scalar in both, only their values are set: that spares json-glib a
// new object and its members for every stream.
class MapJson {
public:
    explicit MapJson(const char *const *keys);
    ~MapJson();
    MapJson(const MapJson &) = delete;
    MapJson &operator=(const MapJson &) = delete;

    void read(ZemMap *map);
    // The object node, the same one after every read.
    JsonNode *node() const { return node_; }

private:
    void rebuild();

    // Arrays from GLib: std::vector would load the C++ library, about 2 M
    // instructions at start-up.
    const char *const *keys_;
    guint count_;
    // Of the read under way, a reference each; nullptr: the map lacks the key.
    GVariant **values_;
    // Each key's node in the object; nullptr: the last map lacked it.
    JsonNode **members_;
    JsonNode *node_;
    bool filled_ = false;
};
