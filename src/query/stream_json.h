// One stream's JSON object: its id, the maps asked for, its format, its errors.
#pragma once

#include <json-glib/json-glib.h>
#include <zem/zem.h>

enum MapIndex { map_settings, map_info, map_debug, map_count };

// Names in MapIndex order.
extern const char *const map_names[map_count];

struct Request {
    bool maps[map_count] = { true, true, false };
    // The keys read from every map; nullptr: each map's default keys.
    const char *const *keys = nullptr;
};

// STREAM nullptr: it could not be had, and GET_ERROR says why. Sets *FAILED
// when the object holds an error.
JsonNode *stream_json(guint32 id, ZemStream *stream, const GError *get_error,
                      const Request &request, bool *failed);
