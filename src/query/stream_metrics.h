// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// The streams and the service's quota and limits as Prometheus metrics, in
// the text exposition format 0.0.4.
#pragma once

#include <zem/zem.h>

#include "query/stream_json.h"

enum MetricFamily : int;

// The format wants each family's lines together, so each family gathers its
// lines until text() puts them one after the other.
class StreamMetrics {
public:
    // NAMED: the streams are those of --id, else the listed ones; each has a
    // series saying whether it opens by its id.
    StreamMetrics(const Request &request, bool named);
    ~StreamMetrics();
    StreamMetrics(const StreamMetrics &) = delete;
    StreamMetrics &operator=(const StreamMetrics &) = delete;

    // STREAM nullptr: it could not be had, and GET_ERROR says why. Returns
    // whether a read failed.
    bool add_stream(guint32 id, ZemStream *stream, const GError *get_error);
    // Whether the stream list could be had; call it once, after the streams.
    void add_list(bool up);
    // Reads the quota and the limits; returns whether a read failed.
    bool add_service();
    // Every family that has a line, HELP and TYPE first; the caller owns it.
    GString *text() const;

private:
    GString *line(MetricFamily family);
    // Whether the stream of ID opened, and if not ERROR; returns !OPENED.
    bool add_opened(const char *id, bool opened, const GError *error);
    // Reads the maps asked for into HELD, by MapIndex; returns whether one failed.
    bool read_maps(ZemStream *stream, const char *id, ZemMap **held);
    // The value families of MAPS, indexed by each family's source: those of
    // one stream's maps, or the service's.
    void add_values(ZemMap *const *maps, const char *id);

    const Request &request_;
    bool named_;
    GString **lines_;
};
