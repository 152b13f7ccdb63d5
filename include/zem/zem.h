// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* zem.h: the C interface of the stream service's client library, libzem.so.1.
 * Only what the tool calls; no struct layout is part of it. */
#ifndef ZEM_ZEM_H
#define ZEM_ZEM_H

#include <glib-object.h>

// Under C++ this opens an extern "C" block, closed by G_END_DECLS, so that the names below link
// unmangled.
G_BEGIN_DECLS

typedef struct _ZemStream ZemStream;
typedef struct _ZemMap ZemMap;

GType zem_stream_get_type (void);
GType zem_map_get_type (void);
GType zem_format_get_type (void);

#define ZEM_TYPE_STREAM (zem_stream_get_type ())
#define ZEM_TYPE_MAP (zem_map_get_type ())
#define ZEM_TYPE_FORMAT (zem_format_get_type ())
#define ZEM_STREAM(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), ZEM_TYPE_STREAM, ZemStream))
#define ZEM_MAP(obj) (G_TYPE_CHECK_INSTANCE_CAST ((obj), ZEM_TYPE_MAP, ZemMap))

// Id 0, the global stream, gives a handle even where the service does not list it; another
// unlisted id fails with ZEM_ERROR_NOT_FOUND.
ZemStream *zem_stream_get (guint32 id, GError **error);
// NULL stands for an empty list as well as for a failure, so only the error tells them apart.
GList *zem_stream_get_all (GError **error);
guint32 zem_stream_get_id (ZemStream *stream);
// A getter whose entry is absent returns an empty map; NULL means that the call failed.
ZemMap *zem_stream_get_info (ZemStream *stream, GError **error);
ZemMap *zem_stream_get_settings (ZemStream *stream, GError **error);
// A NULL stream is accepted here and reads the service's own debug entry.
ZemMap *zem_stream_get_debug (ZemStream *stream, GError **error);
gboolean zem_stream_set_settings (ZemStream *stream, ZemMap *settings, GError **error);
// Takes rates above 0 and up to 1000, and stores them rounded to a whole number of at least 1.
gboolean zem_stream_set_framerate (ZemStream *stream, gdouble framerate, GError **error);
gboolean zem_stream_set_gop_length (ZemStream *stream, guint32 gop_length, GError **error);
gboolean zem_stream_set_bitrate (ZemStream *stream, guint32 bitrate, GError **error);
gboolean zem_stream_set_qp (ZemStream *stream, guint32 qp, GError **error);
// A reserved argument other than NULL fails with ZEM_ERROR_INVALID.
gboolean zem_stream_attach (ZemStream *stream, gpointer reserved, GError **error);
gboolean zem_stream_force_key_frame (ZemStream *stream, GError **error);
// Merged key by key into the present quota: a key left out keeps its value.
gboolean zem_stream_set_quota (ZemMap *quota, GError **error);
ZemMap *zem_stream_get_quota (GError **error);
gboolean zem_stream_set_limit (ZemMap *limit, GError **error);
ZemMap *zem_stream_get_limit (GError **error);

ZemMap *zem_map_new (void);
ZemMap *zem_map_new_from_variant (GVariant *dict);
void zem_map_set_uint32 (ZemMap *map, const gchar *key, guint32 value);
guint32 zem_map_get_uint32 (ZemMap *map, const gchar *key, guint32 default_value);
gint64 zem_map_get_int64 (ZemMap *map, const gchar *key, gint64 default_value);
gboolean zem_map_get_boolean (ZemMap *map, const gchar *key, gboolean default_value);
const gchar *zem_map_get_string (ZemMap *map, const gchar *key, gsize *length,
                                 const gchar *default_value);
GVariant *zem_map_get_variant (ZemMap *map, const gchar *key, const GVariantType *type);
gboolean zem_map_contains (ZemMap *map, const gchar *key);
void zem_map_dump (ZemMap *map);

G_END_DECLS

#endif
