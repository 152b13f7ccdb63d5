// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* wrap.c: the interface of libzem.so.1, each function passed on to the real
 * one (the next definition after this library's) and its answer noted; changes
 * to the service are refused unless the recording allows them. */
#define _GNU_SOURCE
#include "capture.h"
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
  X (zem_map_get_string) X (zem_map_get_variant) X (zem_map_contains) X (zem_map_dump) \
  X (zem_format_get_type)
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

  if (track->own)
    g_hash_table_unref (track->own);
  g_free (track);
}

static void
track_map (ZemMap *map, Seen *seen)
{
  Track *track = g_new0 (Track, 1);

  track->seen = seen;
  g_object_set_qdata_full (G_OBJECT (map), map_quark (), track, track_free);
}

/* Above zero while a real map function runs: a library's calls into its own
 * interface (a typed getter made of the untyped one) are not the program's. */
static __thread guint inside;

static Track *
tracked (ZemMap *map)
{
  if (inside || !run_recording () || !map || !G_IS_OBJECT (map))
    return NULL;
  return g_object_get_qdata (G_OBJECT (map), map_quark ());
}

/* A key of a map from the service that the program has not set itself. */
static Track *
reading (ZemMap *map, const gchar *key)
{
  Track *track = key ? tracked (map) : NULL;

  if (!track || (track->own && g_hash_table_contains (track->own, key)))
    return NULL;
  return track;
}

/* Takes VALUE and TYPED, as seen_read; a disagreement is said at the end. */
static void
note_read (Seen *seen, const gchar *key, GVariant *value, gchar *typed, gboolean presence)
{
  g_autoptr (RunHeld) run = run_hold ();

  if (run) {
    gchar *conflict = seen_read (seen, key, value, typed, presence);

    if (conflict)
      g_ptr_array_add (run->said, conflict);
    return;
  }
  if (value)
    g_variant_unref (value);
  g_free (typed);
}

/* What the untyped getter holds, for reads that see the value as it is. */
static void
note_raw (ZemMap *map, const gchar *key, gboolean presence)
{
  Track *track = reading (map, key);
  g_autoptr (GVariant) raw = NULL;

  if (!track)
    return;
  inside++;
  raw = REAL (zem_map_get_variant) (map, key, NULL);
  inside--;
  note_read (track->seen, key, g_steal_pointer (&raw), NULL, presence);
}

/* A typed getter's ANSWER (floating; NULL: it gave the default) is kept, so
 * that the stand-in's getter, which answers only for its own TYPE, answers
 * alike; where the library holds the key otherwise, the file's notes say so. */
static void
note_answer (Track *track, ZemMap *map, const gchar *key, const gchar *getter,
             const GVariantType *type, GVariant *answer)
{
  g_autoptr (GVariant) raw = NULL;
  g_autofree gchar *held = NULL;
  GVariant *kept = answer ? g_variant_ref_sink (answer) : NULL;

  inside++;
  raw = REAL (zem_map_get_variant) (map, key, NULL);
  inside--;
  if (!kept && !(raw && g_variant_is_of_type (raw, type)))
    kept = raw ? g_variant_ref (raw) : NULL;
  if (raw && kept ? g_variant_equal (raw, kept) : raw == kept) {
    note_read (track->seen, key, kept, NULL, FALSE);
    return;
  }
  held = raw ? seen_value_text (raw) : g_strdup ("nothing");
  note_read (track->seen, key, kept,
            g_strdup_printf ("%s %s; the library holds %s", getter,
                             kept ? "answered it" : "gave its default (kept absent)", held),
            FALSE);
}

static gboolean
is_text (const gchar *text)
{
  return text && g_utf8_validate (text, -1, NULL);
}

static GVariant *
format_table (GEnumClass *klass)
{
  GVariantBuilder table;

  g_variant_builder_init (&table, G_VARIANT_TYPE ("aa{sv}"));
  for (guint i = 0; i < klass->n_values; i++) {
    const GEnumValue *v = &klass->values[i];
    GVariantBuilder entry;

    if (!is_text (v->value_name) || !is_text (v->value_nick))
      continue;
    g_variant_builder_init (&entry, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add (&entry, "{sv}", "value", g_variant_new_int32 (v->value));
    g_variant_builder_add (&entry, "{sv}", "name", g_variant_new_string (v->value_name));
    g_variant_builder_add (&entry, "{sv}", "nick", g_variant_new_string (v->value_nick));
    g_variant_builder_add_value (&table, g_variant_builder_end (&entry));
  }
  return g_variant_ref_sink (g_variant_builder_end (&table));
}

/* The library's format table, read once: it is static for the process. A
 * library whose format type is no enumeration gives none. */
static void
note_formats (void)
{
  static gsize done;
  g_autoptr (GVariant) table = NULL;
  GEnumClass *klass;
  GType type;

  if (!g_once_init_enter (&done))
    return;
  type = REAL (zem_format_get_type) ();
  if (G_TYPE_IS_ENUM (type)) {
    g_autoptr (RunHeld) run = NULL;

    klass = g_type_class_ref (type);
    table = format_table (klass);
    g_type_class_unref (klass);
    run = run_hold ();
    if (run)
      seen_set_formats (run, g_steal_pointer (&table));
  }
  g_once_init_leave (&done, 1);
}

/* What a failed call let the caller know. */
static SeenAnswer
answer_of (gboolean ok, const GError *e, gboolean error_asked)
{
  if (ok)
    return SEEN_OK;
  if (e)
    return SEEN_FAILED;
  return error_asked ? SEEN_SILENT : SEEN_UNTOLD;
}

/* Every recorded call passes here, and the first one reads the format table
 * first; the run comes back held, for the rest of the call's answer. */
static RunHeld *
outcome (const gchar *op, gboolean has_stream, guint32 id, gboolean ok, const GError *e,
         gboolean error_asked)
{
  const gchar *domain = e ? g_quark_to_string (e->domain) : NULL;
  RunHeld *run;

  note_formats ();
  run = run_hold ();
  if (run)
    seen_outcome (run, op, has_stream, id, answer_of (ok, e, error_asked), e ? e->message : NULL,
                  is_text (domain) ? domain : NULL, e ? e->code : 0);
  return run;
}

static guint32
stream_id (ZemStream *stream)
{
  SeenStream *seen = g_object_get_qdata (G_OBJECT (stream), stream_quark ());

  return seen ? seen->id : REAL (zem_stream_get_id) (stream);
}

/* A stream that came from neither getter is taken by its id. */
static SeenStream *
seen_stream (Run *run, ZemStream *stream, guint32 id)
{
  SeenStream *seen = g_object_get_qdata (G_OBJECT (stream), stream_quark ());

  return seen ? seen : seen_find_stream (run, id);
}

static void
tag_stream (ZemStream *stream, SeenStream *seen)
{
  g_object_set_qdata (G_OBJECT (stream), stream_quark (), seen);
}

/* Each call passes a slot of the recorder's own, so that the error is read
 * before the caller has it, and none where the caller gave none, so that
 * the library answers the call the program made. */
static void
pass_error (GError **error, GError *e)
{
  if (e)
    g_propagate_error (error, e);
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
  RunHeld *run = NULL;

  if (run_recording () && (!per_stream || is_stream (stream)))
    run = outcome (op, per_stream, per_stream ? stream_id (stream) : 0, ok, e, error != NULL);
  if (run)
    run_release (run);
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
  g_autoptr (RunHeld) run = NULL;
  GError *e = NULL;
  ZemStream *stream;

  if (!run_recording ())
    return REAL (zem_stream_get) (id, error);
  stream = REAL (zem_stream_get) (id, error ? &e : NULL);
  run = outcome ("stream_get", TRUE, id, stream != NULL, e, error != NULL);
  if (run && is_stream (stream))
    tag_stream (stream, seen_find_stream (run, id));
  pass_error (error, e);
  return stream;
}

/* A service file lists an id once: a device's second listing of one is
 * taken for its first. */
static void
note_listing (Run *run, GList *streams)
{
  g_autoptr (GHashTable) listed_ids = g_hash_table_new (NULL, NULL);
  GPtrArray *listed = g_ptr_array_new ();

  for (GList *l = streams; l; l = l->next) {
    guint32 id;
    SeenStream *seen;

    if (!is_stream (l->data))
      continue;
    id = REAL (zem_stream_get_id) (l->data);
    seen = seen_find_stream (run, id);
    tag_stream (l->data, seen);
    if (g_hash_table_add (listed_ids, GUINT_TO_POINTER (id)))
      g_ptr_array_add (listed, seen);
  }
  seen_set_listed (run, listed);
}

/* No list and no error is no stream at all. */
GList *
zem_stream_get_all (GError **error)
{
  g_autoptr (RunHeld) run = NULL;
  GError *e = NULL;
  GList *streams;

  if (!run_recording ())
    return REAL (zem_stream_get_all) (error);
  streams = REAL (zem_stream_get_all) (error ? &e : NULL);
  run = outcome ("stream_get_all", FALSE, 0, e == NULL, e, error != NULL);
  if (run && !e)
    note_listing (run, streams);
  pass_error (error, e);
  return streams;
}

typedef ZemMap *(*StreamFetch) (ZemStream *, GError **);

/* A map that came is tracked, its reads going to what the run saw of it. */
static void
track_fetched (ZemMap *map, Seen *seen)
{
  if (map && G_IS_OBJECT (map))
    track_map (map, seen);
}

/* No stream is the service's own debug map. */
static ZemMap *
fetch_stream_map (StreamFetch real, const gchar *op, StreamMap which, ZemStream *stream,
                  GError **error)
{
  g_autoptr (RunHeld) run = NULL;
  GError *e = NULL;
  ZemMap *map;
  guint32 id;

  if (!run_recording () || (stream && !is_stream (stream)))
    return real (stream, error);
  map = real (stream, error ? &e : NULL);
  id = stream ? stream_id (stream) : 0;
  run = outcome (op, stream != NULL, id, map != NULL, e, error != NULL);
  if (run && map)
    track_fetched (map, stream ? seen_stream_map (seen_stream (run, stream, id), which)
                               : seen_service_map (run, SERVICE_DEBUG));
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
  g_autoptr (RunHeld) run = NULL;
  GError *e = NULL;
  ZemMap *map;

  if (!run_recording ())
    return real (error);
  map = real (error ? &e : NULL);
  run = outcome (op, FALSE, 0, map != NULL, e, error != NULL);
  if (run && map)
    track_fetched (map, seen_service_map (run, which));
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

/* Each typed getter is asked once more with another default, OTHER: an
 * answer that stays (SAME, of VALUE and AGAIN) is the library's, one that
 * follows the default is no answer. */
#define TYPED_GETTER(ctype, name, NAME, OTHER, SAME) \
  ctype \
  zem_map_get_##name (ZemMap *map, const gchar *key, ctype default_value) \
  { \
    Track *track = reading (map, key); \
    ctype value, again; \
 \
    inside++; \
    value = REAL (zem_map_get_##name) (map, key, default_value); \
    again = track ? REAL (zem_map_get_##name) (map, key, OTHER) : value; \
    inside--; \
    if (track) \
      note_answer (track, map, key, "zem_map_get_" #name, G_VARIANT_TYPE_##NAME, \
                   (SAME) ? g_variant_new_##name (value) : NULL); \
    return value; \
  }

TYPED_GETTER (guint32, uint32, UINT32, ~default_value, again == value)
TYPED_GETTER (gint64, int64, INT64, ~default_value, again == value)
/* A boolean's answers agree by their truth. */
TYPED_GETTER (gboolean, boolean, BOOLEAN, !default_value, !again == !value)

/* The default comes back as the very pointer given; the library's own text
 * never is that pointer. */
const gchar *
zem_map_get_string (ZemMap *map, const gchar *key, gsize *length, const gchar *default_value)
{
  Track *track = reading (map, key);
  const gchar *value;

  inside++;
  value = REAL (zem_map_get_string) (map, key, length, default_value);
  inside--;
  if (track)
    note_answer (track, map, key, "zem_map_get_string", G_VARIANT_TYPE_STRING,
                 value && value != default_value && g_utf8_validate (value, -1, NULL)
                   ? g_variant_new_string (value) : NULL);
  return value;
}

GVariant *
zem_map_get_variant (ZemMap *map, const gchar *key, const GVariantType *type)
{
  GVariant *value;

  inside++;
  value = REAL (zem_map_get_variant) (map, key, type);
  inside--;

  note_raw (map, key, FALSE);
  return value;
}

gboolean
zem_map_contains (ZemMap *map, const gchar *key)
{
  gboolean present;

  inside++;
  present = REAL (zem_map_contains) (map, key);
  inside--;

  note_raw (map, key, TRUE);
  return present;
}

static void
real_dump (gpointer map)
{
  inside++;
  REAL (zem_map_dump) (map);
  inside--;
}

/* The library's print reaches the output as it was, and is kept with the
 * map, unless the program has changed the map: then it is not the service's.
 * Text that a service file cannot hold (not UTF-8, a NUL) is not kept. */
void
zem_map_dump (ZemMap *map)
{
  Track *track = tracked (map);
  g_autoptr (GString) text = NULL;
  g_autoptr (RunHeld) run = NULL;

  if (!track || track->own) {
    REAL (zem_map_dump) (map);
    return;
  }
  text = capture_stdout (real_dump, map);
  if (text && g_utf8_validate (text->str, (gssize) text->len, NULL))
    run = run_hold ();
  if (run)
    seen_dumped (track->seen, g_string_free (g_steal_pointer (&text), FALSE));
}
