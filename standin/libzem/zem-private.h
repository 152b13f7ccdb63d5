// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* zem-private.h: what the stand-in's own files share; nothing here is exported.
 * The public header is included under default visibility so that only its
 * zem_* functions leave the library (it is built with -fvisibility=hidden). */
#ifndef ZEM_PRIVATE_H
#define ZEM_PRIVATE_H

#include <glib-object.h>

#pragma GCC visibility push(default)
#include <zem/zem.h>
#pragma GCC visibility pop

#define ZEM_IS_STREAM(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), ZEM_TYPE_STREAM))
#define ZEM_IS_MAP(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), ZEM_TYPE_MAP))

#define ZEM_ERROR (zem_error_quark ())
GQuark zem_error_quark (void);

typedef enum {
  ZEM_ERROR_FAILED,
  ZEM_ERROR_NOT_FOUND,
  ZEM_ERROR_INVALID,
  ZEM_ERROR_SERVICE,
  ZEM_ERROR_FAULT,
} ZemError;

/* Marks a fault's failure that leaves the caller's slot empty: a domain of
 * its own, since a fault may give any domain and code of the library's. */
#define ZEM_WITHHELD (zem_withheld_quark ())
GQuark zem_withheld_quark (void);

G_DEFINE_AUTOPTR_CLEANUP_FUNC (ZemMap, g_object_unref)

/* map.c: the ordered map behind ZemMap */
void map_set (ZemMap *map, const gchar *key, GVariant *value);
GVariant *map_lookup (ZemMap *map, const gchar *key);
guint map_size (ZemMap *map);
const gchar *map_key_at (ZemMap *map, guint i);
GVariant *map_value_at (ZemMap *map, guint i);
void map_merge_variant (ZemMap *map, GVariant *dict);
GVariant *map_to_variant (ZemMap *map);
gchar *map_print (ZemMap *map);
void map_set_dump (ZemMap *map, const gchar *text);
gint map_alive (void);

/* stream.c */
ZemStream *stream_new (guint32 id);
gint stream_alive (void);

/* service.c: the state of the service, as loaded from its file or the demo */
typedef struct {
  guint32 id;
  GVariant *record; /* a{sv}: id, settings, info, debug, keyframes */
  gboolean unlisted; /* 'listed': <false>: there, but in no listing */
} StreamRec;

typedef struct {
  gchar *op;
  gboolean any_stream;
  guint32 stream;
  guint32 skip;
  gboolean has_times; /* absent: it fails every call past its skip */
  guint32 times;
  gchar *message;
  gboolean sets_error; /* FALSE: fails as a library that breaks its contract */
  GQuark domain;       /* 0: ZEM_ERROR, with ZEM_ERROR_FAULT */
  gint code;
} Fault;

typedef struct {
  GVariant *top;     /* a{sv}; its 'streams' entry is rebuilt from streams on write */
  gboolean has_streams;
  GArray *streams;   /* StreamRec, in list order */
  GHashTable *by_id; /* id -> index + 1: a lookup's NULL is "absent" */
  GArray *faults;    /* Fault */
} State;

/* One call into the service: what the trace, the faults and the lookup need. */
typedef struct {
  const gchar *op;
  gboolean per_stream; /* the operation names a stream (or none) */
  gboolean has_id;
  guint32 id;
} Call;

typedef gboolean (*ChangeFn) (State *state, const Call *call, gpointer data, GError **error);

GMutexLocker *service_locker (void);
GVariant *service_formats (void);
State *service_enter (const Call *call, GError **error);
gboolean service_change (const Call *call, ChangeFn apply, gpointer data, GError **error);
StreamRec *state_find (State *state, guint32 id);
void state_set_top (State *state, const gchar *key, GVariant *value);
void record_set (StreamRec *rec, const gchar *key, GVariant *value);
GVariant *vardict_replace (GVariant *dict, const gchar *key, GVariant *value);

/* counts.c: the calls each fault has matched, held while a call is checked */
typedef struct FaultCounts FaultCounts;
FaultCounts *counts_begin (const gchar *scope, GError **error);
guint32 counts_bump (FaultCounts *counts, guint index);
gboolean counts_end (FaultCounts *counts, GError **error);

/* trace.c */
gboolean trace_on (void);
void trace_line (const gchar *line);
void trace_printf (const gchar *format, ...) G_GNUC_PRINTF (1, 2);

/* demo-text.c, made from demo.gv at build time */
extern const gchar demo_service_text[];

#endif
