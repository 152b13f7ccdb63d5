// Values a library handed over, as JSON nodes that always make valid JSON.
#pragma once

#include <json-glib/json-glib.h>
#include <zem/zem.h>

// json-glib's GVariant forms (json_gvariant_serialize), but for the values it
// would write wrongly: text that is not UTF-8 has each bad byte replaced by
// U+FFFD, a uint64 above G_MAXINT64 is a string of its decimal digits, a
// double that is no finite number is null. A dictionary key that is no text
// is written as its number or boolean.
JsonNode *value_json(GVariant *value);
// A library's text (NULL reads as an empty one) as a JSON string.
JsonNode *text_json(const char *text);
// The object of the keys of KEYS (NULL-ended) that MAP holds, in that order,
// each read with zem_map_get_variant whatever its type.
JsonNode *map_json(ZemMap *map, const char *const *keys);
