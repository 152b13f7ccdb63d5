// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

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
/* How notes and messages name the map MAP (one of the keys above) of stream
 * ID, or of the service. */
gchar *seen_map_name (const gchar *map, gboolean has_stream, guint32 id);

/* The keys of one map that the run read or tested, in first-read order, with
 * the last value read; a key present in `keys` but not in `values` was absent. */
typedef struct {
  const gchar *map;   /* one of the map keys above */
  gboolean has_stream;
  guint32 stream;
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

/* What a failed call let be known. A caller without an error slot learns
 * nothing; one with a slot may still get none from a library that breaks
 * its contract. */
typedef enum {
  SEEN_OK,
  SEEN_FAILED,  /* with the library's message */
  SEEN_SILENT,  /* the caller gave a slot, the library set no error */
  SEEN_UNTOLD,  /* the caller gave no slot */
} SeenAnswer;

/* A fault's message where the library gave none. The merge knows a fault
 * whose message is not known by the first, which older recorders wrote too. */
#define SEEN_UNTOLD_MESSAGE \
  "failed; the call had no error slot, so the library's message is not known"
#define SEEN_SILENT_MESSAGE "failed, and the library gave no error"

/* One kind of call over a run: its successes before its first failure, the
 * failures in a row from there and whether a success ended them. Later
 * failures are not kept: a fault fails one stretch of calls. */
typedef struct {
  gchar *op;
  gboolean has_stream;
  guint32 stream;
  guint32 skip;
  guint32 failures;
  gboolean healed;
  SeenAnswer answer;  /* of the failures; the first known one wins over SEEN_UNTOLD */
  gchar *message;     /* with SEEN_FAILED */
  gchar *domain;      /* with SEEN_FAILED, the error's domain as its quark's string */
  gint code;          /* with DOMAIN */
} SeenCall;

typedef struct {
  GPtrArray *streams; /* SeenStream *, first seen first */
  GPtrArray *listed;  /* SeenStream *, the last zem_stream_get_all answer, each id once; NULL: none */
  Seen *service[N_SERVICE_MAPS];
  GHashTable *calls;  /* call key -> SeenCall *, for every kind of call made */
  GPtrArray *faults;  /* SeenCall * of CALLS that failed, in the order they first did */
  GHashTable *by_id;  /* id -> SeenStream * of streams */
  GPtrArray *said;    /* lines for standard error at the end */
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
/* MESSAGE, DOMAIN and CODE: the error, with SEEN_FAILED; DOMAIN NULL: not
 * known. */
void seen_outcome (Run *run, const gchar *op, gboolean has_stream, guint32 id,
                   SeenAnswer answer, const gchar *message, const gchar *domain, gint code);
/* The calls of a whole run as a value (aa{sv}, floating), and back (NULL:
 * none); see counts.c. */
GVariant *seen_calls_save (GHashTable *calls);
GHashTable *seen_calls_load (GVariant *saved);
/* RUN's calls laid after EARLIER's (call key -> SeenCall *, a whole run's
 * calls before this process's): each becomes the whole run's, and a kind
 * that failed only before joins RUN's faults. */
void seen_calls_follow (Run *run, GHashTable *earlier);

#endif
