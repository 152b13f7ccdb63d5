// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// One stream's JSON object: its id, the maps asked for, its format, its
// errors; and the service's own object of its quota, limits and debug map.
#pragma once

#include <json-glib/json-glib.h>
#include <zem/zem.h>

#include "common/stream_table.h"
#include "query/value_json.h"

// The service's own maps follow a stream's (common/stream_table.h); debug is
// both a stream's map and, of no stream, the service's.
enum ServiceMapIndex { map_quota = map_count, map_limits, query_map_count };

// Names in MapIndex, then ServiceMapIndex order.
extern const char *const map_names[query_map_count];

// A stream's map getters, in MapIndex order.
using MapFetch = ZemMap *(*)(ZemStream *, GError **);
extern const MapFetch map_fetches[map_count];

struct Request {
    // The stream maps asked for.
    bool maps[map_count] = { true, true, false };
    // Each map's keys, NULL-ended; nullptr: its default keys.
    const char *const *keys[query_map_count] = {};
};

// The service's object: the quota, the limits and the debug map of no
// stream, and "errors" for those that could not be read. Sets *FAILED when it
// holds an error. The caller owns the node.
JsonNode *service_json(const Request &request, bool *failed);

// The streams' objects, one after the other in one tree: a stream read
// without an error has the members of the one before it, so only its values
// are set.
class StreamJson {
public:
    explicit StreamJson(const Request &request);
    ~StreamJson();
    StreamJson(const StreamJson &) = delete;
    StreamJson &operator=(const StreamJson &) = delete;

    // STREAM nullptr: it could not be had, and GET_ERROR says why. Sets
    // *FAILED when the object holds an error. The node is valid until the
    // next call.
    JsonNode *read(guint32 id, ZemStream *stream, const GError *get_error, bool *failed);

private:
    void rebuild(guint32 id, ZemMap *const read[map_count], const char *format,
                 JsonObject *errors);

    const Request &request_;
    MapJson maps_[map_count];
    JsonNode *node_;
    // The members that change from stream to stream, in the tree when it was
    // built without an error, else nullptr.
    JsonNode *id_ = nullptr;
    JsonNode *format_ = nullptr;
};
