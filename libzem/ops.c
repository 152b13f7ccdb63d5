/* ops.c: the zem_stream_* operations: each one is traced, may be failed by a
 * fault, and reads the cached state or changes the service. */
#include "zem-private.h"


/* Ids this process has attached to; a forced key frame needs one. */
static GHashTable *attached;

/* A NULL stream leaves the id at 0 with has_id FALSE, which keeps it apart from the global stream,
   whose id really is 0. Some setters build their Call before they check the argument, so NULL has
   to pass here. */
static Call
stream_call (const gchar *op, ZemStream *stream)
{
  Call call = { op, TRUE, stream != NULL, 0 };

  if (stream)
    call.id = zem_stream_get_id (stream);
  return call;
}

static Call
service_call (const gchar *op)
{
  Call call = { op, FALSE, FALSE, 0 };

  return call;
}

/* Writes the operation, its id and its arguments on one line: setting the qp of stream 7 to 30
   gives "stream_set_qp id=7 30", and a debug query without a stream gives "stream_get_debug
   id=none". */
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

/* Ends a call: a failure is traced after the call's own line and handed on. */
static gboolean
finish (GError *e, GError **error)
{
  if (!e)
    return TRUE;
  /* The message has to be read before the error is handed on: g_propagate_error takes the error
     over, and frees it at once when the caller passed NULL. */
  trace_printf ("! %s", e->message);
  g_propagate_error (error, e);
  return FALSE;
}

/* The stream's record; NULL with no error for the global stream when the
 * service does not list it. */
static StreamRec *
find_record (State *state, const Call *call, GError **error)
{
  StreamRec *rec = state_find (state, call->id);

  /* Since NULL alone does not mean failure, callers look at the error too: id 5 unlisted sets
     NOT_FOUND, id 0 unlisted sets nothing. */
  if (!rec && call->id != 0)
    g_set_error (error, ZEM_ERROR, ZEM_ERROR_NOT_FOUND, "Stream %u not found", call->id);
  return rec;
}

/* A new map of the a{sv} under KEY in DICT, with its recorded dump if DICT
 * has one; empty when DICT or the entry is absent. */
static ZemMap *
map_of_entry (GVariant *dict, const gchar *key)
{
  g_autoptr (GVariant) entry = NULL;
  g_autoptr (GVariant) dumps = NULL;
  ZemMap *map = zem_map_new ();
  const gchar *dump;

  if (!dict)
    return map;
  /* The lookup asks for a{sv}, so an entry of another type counts as absent and the map stays
     empty. */
  entry = g_variant_lookup_value (dict, key, G_VARIANT_TYPE_VARDICT);
  if (entry)
    map_merge_variant (map, entry);
  /* The dumps lie beside the entries in the same DICT, under the same key. With "&s" the text is
     borrowed from the variant, so it is not freed here. */
  dumps = g_variant_lookup_value (dict, "dumps", G_VARIANT_TYPE ("a{ss}"));
  if (dumps && g_variant_lookup (dumps, key, "&s", &dump))
    map_set_dump (map, dump);
  return map;
}

ZemStream *
zem_stream_get (guint32 id, GError **error)
{
  G_GNUC_UNUSED g_autoptr (GMutexLocker) locker = service_locker ();
  Call call = { "stream_get", TRUE, TRUE, id };
  ZemStream *stream = NULL;
  /* Errors are collected in a local, as the caller may pass NULL for its own and the code below
     has to test whether one was set. */
  GError *e = NULL;
  State *state;

  /* Traced before the service is entered, so that the "! ..." line of a failure comes after the
     call it belongs to. */
  trace_call (&call, NULL);
  state = service_enter (&call, &e);
  if (state) {
    /* Only the error matters here, not the record: this is what lets an unlisted stream 0 still
       get its handle. */
    find_record (state, &call, &e);
    if (!e)
      stream = stream_new (id);
  }
  finish (e, error);
  return stream;
}

GList *
zem_stream_get_all (GError **error)
{
  G_GNUC_UNUSED g_autoptr (GMutexLocker) locker = service_locker ();
  Call call = service_call ("stream_get_all");
  GList *list = NULL;
  GError *e = NULL;
  State *state;

  trace_call (&call, NULL);
  state = service_enter (&call, &e);
  /* Prepending from the last record to the first keeps the service's order without walking the
     list for each append: ids 3, 5, 9 are added as 9, 5, 3. The index counts from len down to 1,
     as an unsigned one could not pass below 0 to end the loop. Without a state the loop does not
     run. */
  for (guint i = state ? state->streams->len : 0; i > 0; i--)
    list = g_list_prepend (list, stream_new (g_array_index (state->streams, StreamRec, i - 1).id));
  finish (e, error);
  return list;
}

/* A NULL stream reads KEY from the service's top-level dictionary, a stream object from its own
   record. The global stream is an object with id 0, not NULL: if it is unlisted, the result is an
   empty map, not the service's entry. */
static ZemMap *
fetch_stream_map (const gchar *op, ZemStream *stream, const gchar *key, GError **error)
{
  G_GNUC_UNUSED g_autoptr (GMutexLocker) locker = service_locker ();
  Call call = stream_call (op, stream);
  ZemMap *map = NULL;
  GError *e = NULL;
  State *state;
  StreamRec *rec;

  trace_call (&call, NULL);
  state = service_enter (&call, &e);
  if (state && !stream) {
    map = map_of_entry (state->top, key);
  } else if (state) {
    rec = find_record (state, &call, &e);
    if (!e)
      map = map_of_entry (rec ? rec->record : NULL, key);
  }
  finish (e, error);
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

ZemMap *
zem_stream_get_debug (ZemStream *stream, GError **error)
{
  g_return_val_if_fail (stream == NULL || ZEM_IS_STREAM (stream), NULL);
  return fetch_stream_map ("stream_get_debug", stream, "debug", error);
}

static ZemMap *
fetch_service_map (const gchar *op, const gchar *key, GError **error)
{
  G_GNUC_UNUSED g_autoptr (GMutexLocker) locker = service_locker ();
  Call call = service_call (op);
  ZemMap *map = NULL;
  GError *e = NULL;
  State *state;

  trace_call (&call, NULL);
  state = service_enter (&call, &e);
  if (state)
    map = map_of_entry (state->top, key);
  finish (e, error);
  return map;
}

ZemMap *
zem_stream_get_quota (GError **error)
{
  return fetch_service_map ("stream_get_quota", "quota", error);
}

/* The key is the plural "limits", unlike the operation's name; apply_service_map writes under the
   same key, and the two must agree. */
ZemMap *
zem_stream_get_limit (GError **error)
{
  return fetch_service_map ("stream_get_limit", "limits", error);
}

/* Handed to apply_settings through the untyped data pointer of service_change. The map is borrowed
   from the caller for the length of the call. */
typedef struct {
  ZemMap *changes;
  gboolean typed; /* refuse an entry whose key holds another type */
} SettingsChange;

/* Compares only keys that are already set; a new key may bring any type. If "bitrate" holds a
   uint32 and an int32 is given, the message says "expected u, got i". */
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

static gboolean
apply_settings (State *state, const Call *call, gpointer data, GError **error)
{
  SettingsChange *change = data;
  StreamRec *rec = find_record (state, call, error);
  g_autoptr (ZemMap) settings = NULL;

  /* find_record sets no error for an unlisted stream 0, so one is set here; otherwise the change
     would fail without a reason. */
  if (!rec) {
    if (call->id == 0)
      g_set_error (error, ZEM_ERROR, ZEM_ERROR_INVALID, "The global stream has no settings");
    return FALSE;
  }
  settings = map_of_entry (rec->record, "settings");
  /* All types are checked before the first entry is merged, so one mismatch leaves every setting
     as it was. */
  if (change->typed && !check_types (settings, change->changes, error))
    return FALSE;
  for (guint i = 0; i < map_size (change->changes); i++)
    map_set (settings, map_key_at (change->changes, i), map_value_at (change->changes, i));
  /* The merged map replaces the whole entry. It began as the present settings, so keys that the
     change does not name are kept. */
  record_set (rec, "settings", map_to_variant (settings));
  return TRUE;
}

static gboolean
change_settings (Call *call, const gchar *args, SettingsChange *change, GError **error)
{
  G_GNUC_UNUSED g_autoptr (GMutexLocker) locker = service_locker ();
  GError *e = NULL;

  trace_call (call, args);
  /* The result of service_change is not looked at: the error alone decides what finish returns,
     whether entering or changing failed. */
  if (service_enter (call, &e))
    service_change (call, apply_settings, change, &e);
  return finish (e, error);
}

gboolean
zem_stream_set_settings (ZemStream *stream, ZemMap *settings, GError **error)
{
  Call call = stream_call ("stream_set_settings", stream);
  SettingsChange change = { settings, TRUE };
  g_autofree gchar *args = NULL;

  g_return_val_if_fail (ZEM_IS_STREAM (stream), FALSE);
  g_return_val_if_fail (ZEM_IS_MAP (settings), FALSE);
  /* Printing the map is worth its cost only when it is traced; trace_call would drop the text
     otherwise. */
  if (trace_on ())
    args = map_print (settings);
  return change_settings (&call, args, &change, error);
}

/* A direct setter stores one uint32 setting whatever type the key held. */
static gboolean
set_one (const gchar *op, ZemStream *stream, const gchar *key, guint32 value,
         const gchar *args, GError **error)
{
  Call call = stream_call (op, stream);
  g_autoptr (ZemMap) one = zem_map_new ();
  SettingsChange change = { one, FALSE };
  /* The value is its own trace text unless the caller gives one, as the framerate does to show the
     number before rounding. */
  g_autofree gchar *text = args ? NULL : g_strdup_printf ("%u", value);

  map_set (one, key, g_variant_new_uint32 (value));
  return change_settings (&call, args ? args : text, &change, error);
}

/* GVariant's text form does not depend on the locale and keeps a double recognisable: 30 is
   printed as "30.0". The new variant is floating, so it is sunk to give the automatic cleanup a
   reference to drop. */
static gchar *
print_double (gdouble value)
{
  g_autoptr (GVariant) v = g_variant_ref_sink (g_variant_new_double (value));

  return g_variant_print (v, FALSE);
}

gboolean
zem_stream_set_framerate (ZemStream *stream, gdouble framerate, GError **error)
{
  g_autofree gchar *text = print_double (framerate);
  Call call = stream_call ("stream_set_framerate", stream);

  g_return_val_if_fail (ZEM_IS_STREAM (stream), FALSE);
  /* Written as a negated range so that NaN, for which both comparisons are false, is refused too. */
  if (!(framerate > 0 && framerate <= 1000)) {
    /* The lock is limited to this block. On the valid path change_settings takes it, and a GMutex
       must not be locked twice by one thread. */
    G_GNUC_UNUSED g_autoptr (GMutexLocker) locker = service_locker ();
    GError *e = NULL;

    trace_call (&call, text);
    /* A bad rate is still traced and enters the service like any call, and a failure to enter is
       reported in place of the invalid rate. */
    if (service_enter (&call, &e))
      g_set_error (&e, ZEM_ERROR, ZEM_ERROR_INVALID, "Invalid framerate %s", text);
    return finish (e, error);
  }
  /* Rounds to the nearest whole rate, but never to 0: 29.97 becomes 30, while 0.2 would become 0
     and is raised to 1. */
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

/* Changes nothing in the service: the id is only noted in this process's set, which
   zem_stream_force_key_frame consults under the same lock. */
gboolean
zem_stream_attach (ZemStream *stream, gpointer reserved, GError **error)
{
  G_GNUC_UNUSED g_autoptr (GMutexLocker) locker = service_locker ();
  Call call = stream_call ("stream_attach", stream);
  GError *e = NULL;
  State *state;

  g_return_val_if_fail (ZEM_IS_STREAM (stream), FALSE);
  trace_call (&call, NULL);
  state = service_enter (&call, &e);
  if (state && reserved)
    g_set_error (&e, ZEM_ERROR, ZEM_ERROR_INVALID, "Reserved argument is not NULL");
  if (state && !e)
    find_record (state, &call, &e);
  if (state && !e) {
    /* The set is made on the first attach. Ids are stored as the pointers themselves, so nothing
       is allocated or freed per key, and attaching twice leaves one entry. */
    if (!attached)
      attached = g_hash_table_new (NULL, NULL);
    g_hash_table_add (attached, GUINT_TO_POINTER (call.id));
  }
  return finish (e, error);
}

/* The next count: a missing entry, or one that is not a uint32, leaves 0 and gives 1. At
   G_MAXUINT32 it stays there instead of wrapping to 0. */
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
  rec = find_record (state, call, error);
  if (rec)
    record_set (rec, "keyframes", g_variant_new_uint32 (keyframes_of (rec->record)));
  return rec != NULL;
}

gboolean
zem_stream_force_key_frame (ZemStream *stream, GError **error)
{
  G_GNUC_UNUSED g_autoptr (GMutexLocker) locker = service_locker ();
  Call call = stream_call ("stream_force_key_frame", stream);
  GError *e = NULL;

  g_return_val_if_fail (ZEM_IS_STREAM (stream), FALSE);
  trace_call (&call, NULL);
  /* Entering comes before the attach check, so a failure there is what the caller sees, even for a
     stream that is not attached. */
  if (!service_enter (&call, &e))
    return finish (e, error);
  /* No table yet means that nothing was attached. The membership test is needed for stream 0,
     whose key is a NULL pointer that a plain lookup could not tell from a missing one. */
  if (!attached || !g_hash_table_contains (attached, GUINT_TO_POINTER (call.id)))
    g_set_error (&e, ZEM_ERROR, ZEM_ERROR_INVALID, "Stream %u is not attached", call.id);
  else
    service_change (&call, apply_keyframe, NULL, &e);
  return finish (e, error);
}

/* Serves both setters and tells them apart by the operation's name, so the strings here and in
   those setters must match; any other name would write to "limits". Entries are merged without a
   type check: {a: 1, b: 2} changed by {b: 3} becomes {a: 1, b: 3}. */
static gboolean
apply_service_map (State *state, const Call *call, gpointer data, GError **error)
{
  const gchar *key = g_str_equal (call->op, "stream_set_quota") ? "quota" : "limits";
  g_autoptr (ZemMap) current = map_of_entry (state->top, key);
  ZemMap *changes = data;

  (void) error;
  for (guint i = 0; i < map_size (changes); i++)
    map_set (current, map_key_at (changes, i), map_value_at (changes, i));
  state_set_top (state, key, map_to_variant (current));
  return TRUE;
}

static gboolean
change_service_map (const gchar *op, ZemMap *changes, GError **error)
{
  G_GNUC_UNUSED g_autoptr (GMutexLocker) locker = service_locker ();
  Call call = service_call (op);
  g_autofree gchar *args = trace_on () ? map_print (changes) : NULL;
  GError *e = NULL;

  trace_call (&call, args);
  if (service_enter (&call, &e))
    service_change (&call, apply_service_map, changes, &e);
  return finish (e, error);
}

gboolean
zem_stream_set_quota (ZemMap *quota, GError **error)
{
  g_return_val_if_fail (ZEM_IS_MAP (quota), FALSE);
  return change_service_map ("stream_set_quota", quota, error);
}

gboolean
zem_stream_set_limit (ZemMap *limit, GError **error)
{
  g_return_val_if_fail (ZEM_IS_MAP (limit), FALSE);
  return change_service_map ("stream_set_limit", limit, error);
}
