// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// Every stream the service runs, or the end of the run.
#include "common/all_streams.h"

#include "common/autoptr.h"
#include "common/fatal.h"

// The error alone tells a failure: NULL with the slot still empty is a
// service that runs no stream.
GList *get_all_streams()
{
    g_autoptr(GError) error = nullptr;
    GList *streams = zem_stream_get_all(&error);
    if (error)
        fatal("Failed to get all streams: %s", error->message);
    return streams;
}
