/* seen.h: what one run saw of the service, held as plain GLib values (never
 * the library's own objects), with the calls that fill it. No locking, no
 * process state: run.c holds the process's one run, merge.c reads runs. */
#ifndef ZEM_RECORD_SEEN_H
#define ZEM_RECORD_SEEN_H

#include <glib.h>

typedef enum { STREAM_SETTINGS, STREAM_INFO, STREAM_DEBUG, N_STREAM_MAPS } StreamMap;
typedef enum { SERVICE_DEBUG, SERVICE_QUOTA, SERVICE_LIMITS, N_SERVICE_MAPS } ServiceMap;

/* The file's names of the maps, in the order they are written. */
extern const gchar *const stream_map_keys[N_STREAM_MAPS];
extern const gchar *const service_map_keys[N_SERVICE_MAPS];
/* How notes and messages name the service's maps. */
extern const gchar *const service_map_names[N_SERVICE_MAPS];

/* The keys of one map that the run read or tested, in first-read order, with
 * the last value read; a key present in `keys` but not in `values` was absent. */
typedef struct {
  gchar *name;        /* "settings of stream 7", "quota": for notes and messages */
  GPtrArray *keys;
  GHashTable *values;
  GHashTable *typed;  /* key -> how a getter's answer was kept, where not as the library holds it */
  gchar *dump;        /* what zem_map_dump printed last; NULL: never printed whole */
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
  GHashTable *calls;  /* call key -> successes, for every kind of call made */
  GHashTable *by_id;  /* id -> SeenStream * of streams */
  GHashTable *faulted; /* call keys of faults */
  GVariant *formats;  /* aa{sv}: the library's ZemFormat table; NULL: not read */
} Run;

Run *seen_run_new (void);
void seen_run_free (Run *run);
/* "op" or "op id": one kind of call, as successes and faults are counted. */
gchar *seen_call_key (const gchar *op, gboolean has_stream, guint32 id);
SeenStream *seen_find_stream (Run *run, guint32 id);
void seen_set_listed (Run *run, GPtrArray *listed);
Seen *seen_stream_map (SeenStream *stream, StreamMap map);
Seen *seen_service_map (Run *run, ServiceMap map);
void seen_put (Seen *seen, const gchar *key, GVariant *value);
/* A read of KEY by a getter: takes VALUE (NULL: absent) and TYPED (how the
 * getter's answer is kept, NULL: as the library holds it). PRESENCE: the
 * reader saw only whether the key is there. A value of another type than
 * the one kept already stays out: the message saying so is returned. */
gchar *seen_read (Seen *seen, const gchar *key, GVariant *value, gchar *typed,
                  gboolean presence);
/* "<7> of type i": a value as notes and messages show it. */
gchar *seen_value_text (GVariant *value);
/* Takes TEXT. */
void seen_dumped (Seen *seen, gchar *text);
/* Takes FORMATS; the first table read stands. */
void seen_set_formats (Run *run, GVariant *formats);
void seen_outcome (Run *run, const gchar *op, gboolean has_stream, guint32 id,
                   const gchar *failure);

#endif
