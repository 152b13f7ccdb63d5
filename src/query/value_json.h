// Values a library handed over, as JSON nodes that always make valid JSON.
#pragma once

#include <vector>

#include <json-glib/json-glib.h>
#include <zem/zem.h>

// json-glib's GVariant forms (json_gvariant_serialize), but for the values it
// would write wrongly: text that is not UTF-8 has each bad byte replaced by
// U+FFFD, a uint64 above G_MAXINT64 is a string of its decimal digits, a
// double that is no finite number is null. A dictionary key that is no text
// is written as its number or boolean.
JsonNode *value_json(GVariant *value);
// The same JSON into NODE, a node of any type that only its parent holds:
// in place, so that a tree can take the next stream's values.
void set_value_json(JsonNode *node, GVariant *value);
// A library's text (NULL reads as an empty one) as a JSON string.
JsonNode *text_json(const char *text);
void set_text_json(JsonNode *node, const char *text);

// One map's JSON object: the keys of KEYS (NULL-ended) that the map holds, in
// that order, each read with zem_map_get_variant whatever its type. The node
// stays from one map to the next, and when the next map holds the same keys
// only their values are set, which spares json-glib a new object and its
// members for every stream.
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

    const char *const *keys_;
    // Of the read under way, a reference each; nullptr: the map lacks the key.
    std::vector<GVariant *> values_;
    // Each key's node in the object; nullptr: the last map lacked it.
    std::vector<JsonNode *> members_;
    JsonNode *node_;
    bool filled_ = false;
};
