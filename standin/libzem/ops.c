// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* ops.c: the zem_stream_* operations: each one is traced, may be failed by a
 * fault, and reads the cached state or changes the service. */
#include "zem-private.h"

/* Ids this process has attached to; a forced key frame needs one. */
static GHashTable *attached;

// A NULL stream leaves has_id false and the id 0. The trace then shows "id=none", and a fault
// bound to one stream cannot match the call.
static Call
stream_call (const gchar *op, ZemStream *stream)
{
  Call call = { op, TRUE, stream != NULL, 0 };

  if (stream)
    call.id = zem_stream_get_id (stream);
  return call;
}

// With both flags false the trace line carries no id part, and only a fault that applies to any
// stream can match.
static Call
service_call (const gchar *op)
{
  Call call = { op, FALSE, FALSE, 0 };

  return call;
}

// Builds the line only when tracing is on. Setting a bitrate of 4000 on stream 3 gives
// "stream_set_bitrate id=3 4000".
static void
trace_call (const Call *call, const gchar *args)
{
  g_autoptr (GString) line = NULL;

  if (!trace_on ())
    return;
  line = g_string_new (call->op);
  if (call->has_id)
    g_string_append_printf (line, " id=%u", call->id);
  else if (call->per_stream)
    g_string_append (line, " id=none");
  if (args)
    g_string_append_printf (line, " %s", args);
  trace_line (line->str);
}

/* An operation under way. The service's lock is held from its start to its
 * end, so that its trace lines and its change are never interleaved. */
typedef struct {
  // Held from op_start to op_finish, so every path after op_start must reach op_finish, even when
  // op_start returned NULL.
  GMutexLocker *locker;
  Call call;
  // The first failure of the operation. NULL at the end means success, so a step that fails has to
  // set it.
  GError *e;
} Op;

/* Locks, traces CALL with ARGS and enters the service: its state, or NULL
 * with the reason in op->e. The arguments have been checked by then. */
static State *
op_start (Op *op, Call call, const gchar *args)
{
  op->locker = service_locker ();
  op->call = call;
  op->e = NULL;
  // Traced before the service is entered, so a call stopped by a failed load or a fault still
  // leaves its line.
  trace_call (&op->call, args);
  return service_enter (&op->call, &op->e);
}

/* Ends an operation: a failure is traced after the call's own line and
 * handed on, unless its fault withholds it. */
static gboolean
op_finish (Op *op, GError **error)
{
  GError *e = op->e;

  if (e) {
    trace_printf ("! %s", e->message);
    // For a withheld fault the caller gets the failing result with its error left unset, so it
    // cannot rely on the error alone to notice a failure.
    if (e->domain == ZEM_WITHHELD)
      g_error_free (e);
    else
      g_propagate_error (error, e);
  }
  g_mutex_locker_free (op->locker);
  // The error may already be freed here; only whether the pointer was NULL is looked at.
  return e == NULL;
}

/* The stream's record; NULL with no error for the global stream when the
 * service does not list it. */
static StreamRec *
find_record (State *state, const Call *call, GError **error)
{
  // The record lies inside the state's stream array and is valid only as long as that state, which
  // a successful change to a service file replaces.
  StreamRec *rec = state_find (state, call->id);

  if (!rec && call->id != 0)
    g_set_error (error, ZEM_ERROR, ZEM_ERROR_NOT_FOUND, "Stream %u not found", call->id);
  return rec;
}

/* A new map of the a{sv} under KEY in DICT, with its recorded dump if DICT
 * has one; empty when DICT or the entry is absent. */
static ZemMap *
map_of_entry (GVariant *dict, const gchar *key)
{
  // The result is a detached working copy: setting entries in it does not reach the service until
  // it is written back with record_set or state_set_top.
  g_autoptr (GVariant) entry = NULL;
  g_autoptr (GVariant) dumps = NULL;
  ZemMap *map = zem_map_new ();
  const gchar *dump;

  if (!dict)
    return map;
  entry = g_variant_lookup_value (dict, key, G_VARIANT_TYPE_VARDICT);
  if (entry)
    map_merge_variant (map, entry);
  // The dump goes on last, because each map_set done by the merge clears any dump the map holds.
  dumps = g_variant_lookup_value (dict, "dumps", G_VARIANT_TYPE ("a{ss}"));
  if (dumps && g_variant_lookup (dumps, key, "&s", &dump))
    map_set_dump (map, dump);
  return map;
}

ZemStream *
zem_stream_get (guint32 id, GError **error)
{
  Call call = { "stream_get", TRUE, TRUE, id };
  ZemStream *stream = NULL;
  Op op;
  State *state = op_start (&op, call, NULL);

  // Only the error counts here, not the record, so id 0 yields a stream even when the service does
  // not list it.
  if (state)
    find_record (state, &op.call, &op.e);
  if (state && !op.e)
    stream = stream_new (id);
  op_finish (&op, error);
  return stream;
}

GList *
zem_stream_get_all (GError **error)
{
  GList *list = NULL;
  Op op;
  State *state = op_start (&op, service_call ("stream_get_all"), NULL);

  // Walking backwards and prepending keeps the service's order without searching for the list's
  // tail. For three records i runs 3, 2, 1, so i - 1 never wraps; a NULL state starts at 0 and
  // skips the loop.
  for (guint i = state ? state->streams->len : 0; i > 0; i--) {
    const StreamRec *rec = &g_array_index (state->streams, StreamRec, i - 1);

    if (!rec->unlisted)
      list = g_list_prepend (list, stream_new (rec->id));
  }
  // An empty list is NULL too, so a NULL result does not by itself mean failure.
  op_finish (&op, error);
  return list;
}

// Without a stream the map comes from the service's top level, otherwise from the stream's record.
// A missing entry gives an empty map; NULL is returned only on failure.
static ZemMap *
fetch_stream_map (const gchar *name, ZemStream *stream, const gchar *key, GError **error)
{
  ZemMap *map = NULL;
  Op op;
  State *state = op_start (&op, stream_call (name, stream), NULL);
  StreamRec *rec;

  if (state && !stream) {
    map = map_of_entry (state->top, key);
  } else if (state) {
    rec = find_record (state, &op.call, &op.e);
    // The error is tested rather than the record, since stream 0 may have no record and then gets
    // an empty map.
    if (!op.e)
      map = map_of_entry (rec ? rec->record : NULL, key);
  }
  op_finish (&op, error);
  return map;
}

ZemMap *
zem_stream_get_info (ZemStream *stream, GError **error)
{
  g_return_val_if_fail (ZEM_IS_STREAM (stream), NULL);
  return fetch_stream_map ("stream_get_info", stream, "info", error);
}

ZemMap *
zem_stream_get_settings (ZemStream *stream, GError **error)
{
  g_return_val_if_fail (ZEM_IS_STREAM (stream), NULL);
  return fetch_stream_map ("stream_get_settings", stream, "settings", error);
}

// NULL is accepted here, unlike in the info and settings getters, and selects the service's own
// "debug" entry.
ZemMap *
zem_stream_get_debug (ZemStream *stream, GError **error)
{
  g_return_val_if_fail (stream == NULL || ZEM_IS_STREAM (stream), NULL);
  return fetch_stream_map ("stream_get_debug", stream, "debug", error);
}

static ZemMap *
fetch_service_map (const gchar *name, const gchar *key, GError **error)
{
  ZemMap *map = NULL;
  Op op;
  State *state = op_start (&op, service_call (name), NULL);

  if (state)
    map = map_of_entry (state->top, key);
  op_finish (&op, error);
  return map;
}

ZemMap *
zem_stream_get_quota (GError **error)
{
  return fetch_service_map ("stream_get_quota", "quota", error);
}

ZemMap *
zem_stream_get_limit (GError **error)
{
  return fetch_service_map ("stream_get_limit", "limits", error);
}

typedef struct {
  ZemMap *changes;
  gboolean typed; /* refuse an entry whose key holds another type */
} SettingsChange;

// Keys that are not in the current settings pass with any type. If "bitrate" holds a uint32 and
// the change brings an int64, the message says "expected u, got x".
static gboolean
check_types (ZemMap *current, ZemMap *changes, GError **error)
{
  for (guint i = 0; i < map_size (changes); i++) {
    const gchar *key = map_key_at (changes, i);
    GVariant *old = map_lookup (current, key);
    GVariant *new = map_value_at (changes, i);

    if (old && !g_variant_type_equal (g_variant_get_type (old), g_variant_get_type (new))) {
      g_set_error (error, ZEM_ERROR, ZEM_ERROR_INVALID,
                   "Type mismatch for setting '%s': expected %s, got %s", key,
                   g_variant_get_type_string (old), g_variant_get_type_string (new));
      return FALSE;
    }
  }
  return TRUE;
}

// Called by service_change, on a fresh copy of the file's state or, for the demo, directly on the
// cached state. The latter has no undo, so all checks come before record_set.
static gboolean
apply_settings (State *state, const Call *call, gpointer data, GError **error)
{
  SettingsChange *change = data;
  StreamRec *rec = find_record (state, call, error);
  g_autoptr (ZemMap) settings = NULL;

  if (!rec) {
    // find_record reports nothing for stream 0, so the error is set here; otherwise op_finish
    // would take the refusal for success.
    if (call->id == 0)
      g_set_error (error, ZEM_ERROR, ZEM_ERROR_INVALID, "The global stream has no settings");
    return FALSE;
  }
  settings = map_of_entry (rec->record, "settings");
  if (change->typed && !check_types (settings, change->changes, error))
    return FALSE;
  // Keys already present keep their place and new ones go to the end; settings not named in the
  // change stay as they were.
  for (guint i = 0; i < map_size (change->changes); i++)
    map_set (settings, map_key_at (change->changes, i), map_value_at (change->changes, i));
  // Hands over the new variant's reference and also drops the recorded dump of the settings, which
  // would no longer match them.
  record_set (rec, "settings", map_to_variant (settings));
  return TRUE;
}

// The result of service_change is not looked at, because op_finish judges by op.e. An apply
// function that returns FALSE must therefore set an error.
static gboolean
change_settings (Call call, const gchar *args, SettingsChange *change, GError **error)
{
  Op op;

  if (op_start (&op, call, args))
    service_change (&op.call, apply_settings, change, &op.e);
  return op_finish (&op, error);
}

gboolean
zem_stream_set_settings (ZemStream *stream, ZemMap *settings, GError **error)
{
  SettingsChange change = { settings, TRUE };
  g_autofree gchar *args = NULL;

  g_return_val_if_fail (ZEM_IS_STREAM (stream), FALSE);
  g_return_val_if_fail (ZEM_IS_MAP (settings), FALSE);
  // The map is printed only when the trace will use the text.
  if (trace_on ())
    args = map_print (settings);
  return change_settings (stream_call ("stream_set_settings", stream), args, &change, error);
}

/* A direct setter stores one uint32 setting whatever type the key held. */
static gboolean
set_one (const gchar *name, ZemStream *stream, const gchar *key, guint32 value,
         const gchar *args, GError **error)
{
  g_autoptr (ZemMap) one = zem_map_new ();
  SettingsChange change = { one, FALSE };
  // ARGS, when given, is traced in place of the stored number, so a framerate shows as the caller
  // passed it and not as rounded.
  g_autofree gchar *text = args ? NULL : g_strdup_printf ("%u", value);

  map_set (one, key, g_variant_new_uint32 (value));
  return change_settings (stream_call (name, stream), args ? args : text, &change, error);
}

// GVariant's text form uses a point in any locale and marks whole numbers as doubles: 30 prints as
// "30.0".
static gchar *
print_double (gdouble value)
{
  g_autoptr (GVariant) v = g_variant_ref_sink (g_variant_new_double (value));

  return g_variant_print (v, FALSE);
}

gboolean
zem_stream_set_framerate (ZemStream *stream, gdouble framerate, GError **error)
{
  g_autofree gchar *text = NULL;
  Op op;

  g_return_val_if_fail (ZEM_IS_STREAM (stream), FALSE);
  text = print_double (framerate);
  // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
  if (!(framerate > 0 && framerate <= 1000)) {
    // A refused value still goes through op_start, so it is traced and counted by faults. If
    // op_start fails, its own error is kept.
    if (op_start (&op, stream_call ("stream_set_framerate", stream), text))
      g_set_error (&op.e, ZEM_ERROR, ZEM_ERROR_INVALID, "Invalid framerate %s", text);
    return op_finish (&op, error);
  }
  // Rounds to the nearest whole number, but never to 0: 29.97 is stored as 30, and 0.2 as 1.
  return set_one ("stream_set_framerate", stream, "framerate",
                  MAX (1, (guint32) (framerate + 0.5)), text, error);
}

gboolean
zem_stream_set_gop_length (ZemStream *stream, guint32 gop_length, GError **error)
{
  g_return_val_if_fail (ZEM_IS_STREAM (stream), FALSE);
  return set_one ("stream_set_gop_length", stream, "gop_length", gop_length, NULL, error);
}

gboolean
zem_stream_set_bitrate (ZemStream *stream, guint32 bitrate, GError **error)
{
  g_return_val_if_fail (ZEM_IS_STREAM (stream), FALSE);
  return set_one ("stream_set_bitrate", stream, "bitrate", bitrate, NULL, error);
}

gboolean
zem_stream_set_qp (ZemStream *stream, guint32 qp, GError **error)
{
  g_return_val_if_fail (ZEM_IS_STREAM (stream), FALSE);
  return set_one ("stream_set_qp", stream, "qp.i", qp, NULL, error);
}

gboolean
zem_stream_attach (ZemStream *stream, gpointer reserved, GError **error)
{
  Op op;
  State *state;

  g_return_val_if_fail (ZEM_IS_STREAM (stream), FALSE);
  state = op_start (&op, stream_call ("stream_attach", stream), NULL);
  if (state && reserved)
    g_set_error (&op.e, ZEM_ERROR, ZEM_ERROR_INVALID, "Reserved argument is not NULL");
  // Looked up only if no error is set yet, since a GError must not be set over another.
  if (state && !op.e)
    find_record (state, &op.call, &op.e);
  if (state && !op.e) {
    // The table is touched only between op_start and op_finish, so the service's lock guards it.
    // It lives in this process alone and is not written to the service.
    if (!attached)
      attached = g_hash_table_new (NULL, NULL);
    // Id 0 becomes a NULL key, which is a valid member of this table.
    g_hash_table_add (attached, GUINT_TO_POINTER (op.call.id));
  }
  return op_finish (&op, error);
}

// The count after one more key frame. A missing entry counts as 0 and gives 1; at the largest
// uint32 the count stays put instead of wrapping to 0.
static guint32
keyframes_of (GVariant *dict)
{
  guint32 count = 0;

  g_variant_lookup (dict, "keyframes", "u", &count);
  return count == G_MAXUINT32 ? count : count + 1;
}

/* Stream 0's key frames are the service's own, listed or not. */
static gboolean
apply_keyframe (State *state, const Call *call, gpointer data, GError **error)
{
  StreamRec *rec;

  (void) data;
  if (call->id == 0) {
    state_set_top (state, "keyframes", g_variant_new_uint32 (keyframes_of (state->top)));
    return TRUE;
  }
  // Id 0 is already handled, so a NULL record here comes with an error set.
  rec = find_record (state, call, error);
  if (rec)
    record_set (rec, "keyframes", g_variant_new_uint32 (keyframes_of (rec->record)));
  return rec != NULL;
}

gboolean
zem_stream_force_key_frame (ZemStream *stream, GError **error)
{
  Op op;
  guint32 id;

  g_return_val_if_fail (ZEM_IS_STREAM (stream), FALSE);
  if (!op_start (&op, stream_call ("stream_force_key_frame", stream), NULL))
    return op_finish (&op, error);
  id = op.call.id;
  // Being attached does not prove that the stream still exists: apply_keyframe looks it up again
  // in the state being changed.
  if (!attached || !g_hash_table_contains (attached, GUINT_TO_POINTER (id)))
    g_set_error (&op.e, ZEM_ERROR, ZEM_ERROR_INVALID, "Stream %u is not attached", id);
  else
    service_change (&op.call, apply_keyframe, NULL, &op.e);
  return op_finish (&op, error);
}

/* Entries laid over one of the service's maps. */
typedef struct {
  const gchar *key; /* the map's entry in the service: quota or limits */
  ZemMap *changes;
} ServiceMapChange;

// Lays the changes over the current map, without comparing types. With a=1, b=2 in the service,
// changes b=3, c=4 leave a=1, b=3, c=4.
static gboolean
apply_service_map (State *state, const Call *call, gpointer data, GError **error)
{
  const ServiceMapChange *change = data;
  g_autoptr (ZemMap) current = map_of_entry (state->top, change->key);

  (void) call;
  (void) error;
  for (guint i = 0; i < map_size (change->changes); i++)
    map_set (current, map_key_at (change->changes, i), map_value_at (change->changes, i));
  state_set_top (state, change->key, map_to_variant (current));
  return TRUE;
}

// The change lives on this stack frame, which is enough because service_change calls the apply
// function before it returns.
static gboolean
change_service_map (const gchar *name, const gchar *key, ZemMap *changes, GError **error)
{
  ServiceMapChange change = { key, changes };
  g_autofree gchar *args = trace_on () ? map_print (changes) : NULL;
  Op op;

  if (op_start (&op, service_call (name), args))
    service_change (&op.call, apply_service_map, &change, &op.e);
  return op_finish (&op, error);
}

gboolean
zem_stream_set_quota (ZemMap *quota, GError **error)
{
  g_return_val_if_fail (ZEM_IS_MAP (quota), FALSE);
  return change_service_map ("stream_set_quota", "quota", quota, error);
}

// Writes the "limits" entry, the same one zem_stream_get_limit reads; the two keys have to stay
// equal.
gboolean
zem_stream_set_limit (ZemMap *limit, GError **error)
{
  g_return_val_if_fail (ZEM_IS_MAP (limit), FALSE);
  return change_service_map ("stream_set_limit", "limits", limit, error);
}
