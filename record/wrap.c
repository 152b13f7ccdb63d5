/* wrap.c: the interface of libzem.so.1, each function passed on to the real
 * one (the next definition after this library's) and its answer noted; changes
 * to the service are refused unless the recording allows them. */
#define _GNU_SOURCE
#include "run.h"

#include <glib-object.h>

/* Only the wrapped zem_* functions leave the library. */
#pragma GCC visibility push(default)
#include <zem/zem.h>
#pragma GCC visibility pop

#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>

#define REFUSAL "recording is read-only (zem-standin --allow-changes)"

/* The real functions, found once each. The library's own objects are only
 * ever reached through these: this library links no libzem. */
#define CALLED(X) \
  X (zem_stream_get) X (zem_stream_get_all) X (zem_stream_get_id) \
  X (zem_stream_get_info) X (zem_stream_get_settings) X (zem_stream_get_debug) \
  X (zem_stream_set_settings) X (zem_stream_set_framerate) X (zem_stream_set_gop_length) \
  X (zem_stream_set_bitrate) X (zem_stream_set_qp) X (zem_stream_attach) \
  X (zem_stream_force_key_frame) X (zem_stream_set_quota) X (zem_stream_get_quota) \
  X (zem_stream_set_limit) X (zem_stream_get_limit) X (zem_map_set_uint32) \
  X (zem_map_get_uint32) X (zem_map_get_int64) X (zem_map_get_boolean) \
  X (zem_map_get_string) X (zem_map_get_variant) X (zem_map_contains) X (zem_map_dump)
#define SLOT(fn) static gpointer real_##fn;
CALLED (SLOT)
#define REAL(fn) ((__typeof__ (fn) *) real_symbol (#fn, &real_##fn))

static gpointer
real_symbol (const gchar *name, gpointer *slot)
{
  gpointer fn = g_atomic_pointer_get (slot);

  if (G_LIKELY (fn))
    return fn;
  fn = dlsym (RTLD_NEXT, name);
  if (!fn) {
    fprintf (stderr, "zem-standin: no %s under the recorder: %s\n", name, dlerror ());
    abort ();
  }
  g_atomic_pointer_set (slot, fn);
  return fn;
}

/* What a map fetched from the service carries while it lives; it holds no
 * reference, and goes with the map. */
typedef struct {
  Seen *seen;
  gchar *name;      /* for the note on maps printed whole */
  GHashTable *own;  /* keys the program set itself: their reads are not the service's */
} Track;

static GQuark
stream_quark (void)
{
  return g_quark_from_static_string ("zem-record-stream");
}

static GQuark
map_quark (void)
{
  return g_quark_from_static_string ("zem-record-map");
}

static void
track_free (gpointer data)
{
  Track *track = data;

  g_free (track->name);
  if (track->own)
    g_hash_table_unref (track->own);
  g_free (track);
}

/* Takes NAME. */
static void
track_map (ZemMap *map, Seen *seen, gchar *name)
{
  Track *track = g_new0 (Track, 1);

  track->seen = seen;
  track->name = name;
  g_object_set_qdata_full (G_OBJECT (map), map_quark (), track, track_free);
}

static Track *
tracked (ZemMap *map)
{
  if (!run_recording () || !map || !G_IS_OBJECT (map))
    return NULL;
  return g_object_get_qdata (G_OBJECT (map), map_quark ());
}

/* Once more through the untyped getter, so that a key that a typed getter
 * answered with its default is kept with its true type. */
static void
note_key (ZemMap *map, const gchar *key)
{
  Track *track = key ? tracked (map) : NULL;

  if (!track || (track->own && g_hash_table_contains (track->own, key)))
    return;
  run_saw (track->seen, key, REAL (zem_map_get_variant) (map, key, NULL));
}

/* A stream that came from neither getter is taken by its id. */
static SeenStream *
seen_stream (ZemStream *stream)
{
  SeenStream *seen = g_object_get_qdata (G_OBJECT (stream), stream_quark ());

  return seen ? seen : run_stream (REAL (zem_stream_get_id) (stream));
}

static guint32
stream_id (ZemStream *stream)
{
  SeenStream *seen = g_object_get_qdata (G_OBJECT (stream), stream_quark ());

  return seen ? seen->id : REAL (zem_stream_get_id) (stream);
}

static void
tag_stream (ZemStream *stream, SeenStream *seen)
{
  if (seen)
    g_object_set_qdata (G_OBJECT (stream), stream_quark (), seen);
}

/* The caller's slot gets the real call's error, if there was one. */
static void
pass_error (GError **error, GError *e)
{
  if (e)
    g_propagate_error (error, e);
}

static const gchar *
failure_text (const GError *e, gboolean error_asked)
{
  if (e)
    return e->message;
  return error_asked ? "failed, and the library gave no error"
                     : "failed; the call had no error slot, so the library's message is not known";
}

/* A map that came: its reads go to SEEN. None: the call's fault, and no map
 * is noted for it. Takes NAME. */
static void
note_fetch (const gchar *op, gboolean has_stream, guint32 id, ZemMap *map, const GError *e,
            gboolean error_asked, Seen *seen, gchar *name)
{
  if (map && G_IS_OBJECT (map))
    track_map (map, seen, g_steal_pointer (&name));
  g_free (name);
  run_outcome (op, has_stream, id, map ? NULL : failure_text (e, error_asked));
}

static gboolean
is_stream (ZemStream *stream)
{
  return stream && G_IS_OBJECT (stream);
}

/* A call that only succeeds or fails; its failure is a fault. */
static gboolean
note_result (const gchar *op, gboolean per_stream, ZemStream *stream, gboolean ok, GError *e,
             GError **error)
{
  if (run_recording () && (!per_stream || is_stream (stream)))
    run_outcome (op, per_stream, per_stream ? stream_id (stream) : 0,
                 ok ? NULL : failure_text (e, error != NULL));
  pass_error (error, e);
  return ok;
}

static gboolean
changes_refused (GError **error)
{
  if (!run_recording () || run_allows_changes ())
    return FALSE;
  g_set_error_literal (error, g_quark_from_static_string ("zem-record-error-quark"), 0, REFUSAL);
  return TRUE;
}

ZemStream *
zem_stream_get (guint32 id, GError **error)
{
  GError *e = NULL;
  ZemStream *stream;

  if (!run_recording ())
    return REAL (zem_stream_get) (id, error);
  stream = REAL (zem_stream_get) (id, error ? &e : NULL);
  if (is_stream (stream))
    tag_stream (stream, run_stream (id));
  run_outcome ("stream_get", TRUE, id, stream ? NULL : failure_text (e, error != NULL));
  pass_error (error, e);
  return stream;
}

/* A service file lists an id once: a device's second listing of one is
 * taken for its first. */
static void
note_listing (GList *streams)
{
  g_autoptr (GHashTable) listed_ids = g_hash_table_new (NULL, NULL);
  GPtrArray *listed = g_ptr_array_new ();

  for (GList *l = streams; l; l = l->next) {
    guint32 id;
    SeenStream *seen;

    if (!is_stream (l->data))
      continue;
    id = REAL (zem_stream_get_id) (l->data);
    seen = run_stream (id);
    tag_stream (l->data, seen);
    if (seen && g_hash_table_add (listed_ids, GUINT_TO_POINTER (id)))
      g_ptr_array_add (listed, seen);
  }
  run_listed (listed);
}

/* No list and no error is no stream at all. */
GList *
zem_stream_get_all (GError **error)
{
  GError *e = NULL;
  GList *streams;

  if (!run_recording ())
    return REAL (zem_stream_get_all) (error);
  streams = REAL (zem_stream_get_all) (error ? &e : NULL);
  if (!e)
    note_listing (streams);
  run_outcome ("stream_get_all", FALSE, 0, e ? e->message : NULL);
  pass_error (error, e);
  return streams;
}

typedef ZemMap *(*StreamFetch) (ZemStream *, GError **);

/* No stream is the service's own debug map. */
static ZemMap *
fetch_stream_map (StreamFetch real, const gchar *op, StreamMap which, ZemStream *stream,
                  GError **error)
{
  GError *e = NULL;
  ZemMap *map;

  if (!run_recording () || (stream && !is_stream (stream)))
    return real (stream, error);
  map = real (stream, error ? &e : NULL);
  if (!stream) {
    note_fetch (op, FALSE, 0, map, e, error != NULL, map ? run_service_map (SERVICE_DEBUG) : NULL,
                g_strdup ("debug of no stream"));
  } else {
    guint32 id = stream_id (stream);

    note_fetch (op, TRUE, id, map, e, error != NULL,
                map ? run_stream_map (seen_stream (stream), which) : NULL,
                g_strdup_printf ("%s of stream %u", stream_map_keys[which], id));
  }
  pass_error (error, e);
  return map;
}

ZemMap *
zem_stream_get_info (ZemStream *stream, GError **error)
{
  return fetch_stream_map (REAL (zem_stream_get_info), "stream_get_info", STREAM_INFO,
                           stream, error);
}

ZemMap *
zem_stream_get_settings (ZemStream *stream, GError **error)
{
  return fetch_stream_map (REAL (zem_stream_get_settings), "stream_get_settings",
                           STREAM_SETTINGS, stream, error);
}

ZemMap *
zem_stream_get_debug (ZemStream *stream, GError **error)
{
  return fetch_stream_map (REAL (zem_stream_get_debug), "stream_get_debug", STREAM_DEBUG,
                           stream, error);
}

static ZemMap *
fetch_service_map (ZemMap *(*real) (GError **), const gchar *op, ServiceMap which,
                   GError **error)
{
  GError *e = NULL;
  ZemMap *map;

  if (!run_recording ())
    return real (error);
  map = real (error ? &e : NULL);
  note_fetch (op, FALSE, 0, map, e, error != NULL, map ? run_service_map (which) : NULL,
              g_strdup (service_map_keys[which]));
  pass_error (error, e);
  return map;
}

ZemMap *
zem_stream_get_quota (GError **error)
{
  return fetch_service_map (REAL (zem_stream_get_quota), "stream_get_quota", SERVICE_QUOTA,
                            error);
}

ZemMap *
zem_stream_get_limit (GError **error)
{
  return fetch_service_map (REAL (zem_stream_get_limit), "stream_get_limit", SERVICE_LIMITS,
                            error);
}

gboolean
zem_stream_set_settings (ZemStream *stream, ZemMap *settings, GError **error)
{
  GError *e = NULL;
  gboolean ok;

  if (changes_refused (error))
    return FALSE;
  ok = REAL (zem_stream_set_settings) (stream, settings, error ? &e : NULL);
  return note_result ("stream_set_settings", TRUE, stream, ok, e, error);
}

gboolean
zem_stream_set_framerate (ZemStream *stream, gdouble framerate, GError **error)
{
  GError *e = NULL;
  gboolean ok;

  if (changes_refused (error))
    return FALSE;
  ok = REAL (zem_stream_set_framerate) (stream, framerate, error ? &e : NULL);
  return note_result ("stream_set_framerate", TRUE, stream, ok, e, error);
}

typedef gboolean (*DirectSetter) (ZemStream *, guint32, GError **);

static gboolean
set_directly (DirectSetter real, const gchar *op, ZemStream *stream, guint32 value,
              GError **error)
{
  GError *e = NULL;
  gboolean ok;

  if (changes_refused (error))
    return FALSE;
  ok = real (stream, value, error ? &e : NULL);
  return note_result (op, TRUE, stream, ok, e, error);
}

gboolean
zem_stream_set_gop_length (ZemStream *stream, guint32 gop_length, GError **error)
{
  return set_directly (REAL (zem_stream_set_gop_length), "stream_set_gop_length", stream,
                       gop_length, error);
}

gboolean
zem_stream_set_bitrate (ZemStream *stream, guint32 bitrate, GError **error)
{
  return set_directly (REAL (zem_stream_set_bitrate), "stream_set_bitrate", stream, bitrate,
                       error);
}

gboolean
zem_stream_set_qp (ZemStream *stream, guint32 qp, GError **error)
{
  return set_directly (REAL (zem_stream_set_qp), "stream_set_qp", stream, qp, error);
}

/* Attaching changes nothing of the service: it is passed on, recording or not. */
gboolean
zem_stream_attach (ZemStream *stream, gpointer reserved, GError **error)
{
  GError *e = NULL;
  gboolean ok = REAL (zem_stream_attach) (stream, reserved, error ? &e : NULL);

  return note_result ("stream_attach", TRUE, stream, ok, e, error);
}

gboolean
zem_stream_force_key_frame (ZemStream *stream, GError **error)
{
  GError *e = NULL;
  gboolean ok;

  if (changes_refused (error))
    return FALSE;
  ok = REAL (zem_stream_force_key_frame) (stream, error ? &e : NULL);
  return note_result ("stream_force_key_frame", TRUE, stream, ok, e, error);
}

typedef gboolean (*ServiceSetter) (ZemMap *, GError **);

static gboolean
set_service_map (ServiceSetter real, const gchar *op, ZemMap *map, GError **error)
{
  GError *e = NULL;
  gboolean ok;

  if (changes_refused (error))
    return FALSE;
  ok = real (map, error ? &e : NULL);
  return note_result (op, FALSE, NULL, ok, e, error);
}

gboolean
zem_stream_set_quota (ZemMap *quota, GError **error)
{
  return set_service_map (REAL (zem_stream_set_quota), "stream_set_quota", quota, error);
}

gboolean
zem_stream_set_limit (ZemMap *limit, GError **error)
{
  return set_service_map (REAL (zem_stream_set_limit), "stream_set_limit", limit, error);
}

void
zem_map_set_uint32 (ZemMap *map, const gchar *key, guint32 value)
{
  Track *track;

  REAL (zem_map_set_uint32) (map, key, value);
  track = key ? tracked (map) : NULL;
  if (!track)
    return;
  if (!track->own)
    track->own = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, NULL);
  g_hash_table_add (track->own, g_strdup (key));
}

guint32
zem_map_get_uint32 (ZemMap *map, const gchar *key, guint32 default_value)
{
  guint32 value = REAL (zem_map_get_uint32) (map, key, default_value);

  note_key (map, key);
  return value;
}

gint64
zem_map_get_int64 (ZemMap *map, const gchar *key, gint64 default_value)
{
  gint64 value = REAL (zem_map_get_int64) (map, key, default_value);

  note_key (map, key);
  return value;
}

gboolean
zem_map_get_boolean (ZemMap *map, const gchar *key, gboolean default_value)
{
  gboolean value = REAL (zem_map_get_boolean) (map, key, default_value);

  note_key (map, key);
  return value;
}

const gchar *
zem_map_get_string (ZemMap *map, const gchar *key, gsize *length, const gchar *default_value)
{
  const gchar *value = REAL (zem_map_get_string) (map, key, length, default_value);

  note_key (map, key);
  return value;
}

GVariant *
zem_map_get_variant (ZemMap *map, const gchar *key, const GVariantType *type)
{
  GVariant *value = REAL (zem_map_get_variant) (map, key, type);

  note_key (map, key);
  return value;
}

gboolean
zem_map_contains (ZemMap *map, const gchar *key)
{
  gboolean present = REAL (zem_map_contains) (map, key);

  note_key (map, key);
  return present;
}

/* The dump still reaches the program's output; the recording can only say
 * that it missed it. */
void
zem_map_dump (ZemMap *map)
{
  Track *track = tracked (map);

  if (track)
    run_dumped (track->name);
  REAL (zem_map_dump) (map);
}
