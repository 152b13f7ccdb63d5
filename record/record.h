/* record.h: what the recording interposer's files share: the run as its
 * library calls saw it, and the writing of it into the recording file. */
#ifndef ZEM_RECORD_H
#define ZEM_RECORD_H

#include <glib-object.h>

/* Only the wrapped zem_* functions leave the library. */
#pragma GCC visibility push(default)
#include <zem/zem.h>
#pragma GCC visibility pop

typedef enum { STREAM_SETTINGS, STREAM_INFO, STREAM_DEBUG, N_STREAM_MAPS } StreamMap;
typedef enum { SERVICE_DEBUG, SERVICE_QUOTA, SERVICE_LIMITS, N_SERVICE_MAPS } ServiceMap;

/* The file's names of the maps, in the order they are written. */
extern const gchar *const stream_map_keys[N_STREAM_MAPS];
extern const gchar *const service_map_keys[N_SERVICE_MAPS];

/* The keys of one map that the run read or tested, in first-read order, with
 * the last value read; a key present in `keys` but not in `values` was absent. */
typedef struct {
  GPtrArray *keys;
  GHashTable *values;
} Seen;

typedef struct {
  guint32 id;
  Seen *maps[N_STREAM_MAPS];
} SeenStream;

typedef struct {
  gchar *op;
  gboolean has_stream;
  guint32 stream;
  guint32 skip; /* calls of the same kind that succeeded before */
  gchar *message;
} SeenFault;

typedef struct {
  GPtrArray *streams; /* SeenStream *, first seen first */
  GPtrArray *listed;  /* SeenStream *, the last zem_stream_get_all answer, each id once; NULL: none */
  Seen *service[N_SERVICE_MAPS];
  GPtrArray *faults;  /* SeenFault * */
  GHashTable *calls;  /* "op" or "op id" -> successes, for every kind of call made */
} Run;

/* run.c: the run, filled by the wrappers, written at exit */
gboolean run_recording (void);
gboolean run_allows_changes (void);
SeenStream *run_stream (guint32 id);
void run_listed (GPtrArray *streams);
Seen *run_stream_map (SeenStream *stream, StreamMap map);
Seen *run_service_map (ServiceMap map);
void run_saw (Seen *seen, const gchar *key, GVariant *value);
void run_outcome (const gchar *op, gboolean has_stream, guint32 id, const gchar *failure);
void run_dumped (const gchar *name);
gchar *call_key (const gchar *op, gboolean has_stream, guint32 id);

/* merge.c: the run laid over what the file held */
GVariant *merge_run (GVariant *old, const Run *run);

/* file.c: the recording file, read and replaced under its lock */
gboolean file_record (const gchar *path, const Run *run, GError **error);

#endif
