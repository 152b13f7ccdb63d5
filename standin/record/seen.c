// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* seen.c: a run's view of the service, filled key by key and call by call;
 * the first stretch of failures of each kind of call is kept as a fault. */
#include "seen.h"

const gchar *const stream_map_keys[N_STREAM_MAPS] = { "settings", "info", "debug" };
const gchar *const service_map_keys[N_SERVICE_MAPS] = { "debug", "quota", "limits" };

static void
seen_free (Seen *seen)
{
  if (!seen)
    return;
  g_free (seen->name);
  g_ptr_array_unref (seen->keys);
  g_hash_table_unref (seen->values);
  g_hash_table_unref (seen->typed);
  g_free (seen->dump);
  g_free (seen);
}

static void
stream_free (gpointer data)
{
  SeenStream *stream = data;

  for (guint m = 0; m < N_STREAM_MAPS; m++)
    seen_free (stream->maps[m]);
  g_free (stream);
}

static void
call_free (gpointer data)
{
  SeenCall *call = data;

  g_free (call->op);
  g_free (call->message);
  g_free (call->domain);
  g_free (call);
}

Run *
seen_run_new (void)
{
  Run *run = g_new0 (Run, 1);

  run->streams = g_ptr_array_new_with_free_func (stream_free);
  run->calls = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, call_free);
  run->faults = g_ptr_array_new ();
  run->said = g_ptr_array_new_with_free_func (g_free);
  run->by_id = g_hash_table_new (NULL, NULL);
  return run;
}

void
seen_run_free (Run *run)
{
  if (run->listed)
    g_ptr_array_unref (run->listed);
  g_ptr_array_unref (run->streams);
  for (guint m = 0; m < N_SERVICE_MAPS; m++)
    seen_free (run->service[m]);
  g_ptr_array_unref (run->faults);
  g_hash_table_unref (run->calls);
  g_ptr_array_unref (run->said);
  g_hash_table_unref (run->by_id);
  if (run->formats)
    g_variant_unref (run->formats);
  g_free (run);
}

gchar *
seen_call_key (const gchar *op, gboolean has_stream, guint32 id)
{
  return has_stream ? g_strdup_printf ("%s %u", op, id) : g_strdup (op);
}

static void
value_unref (gpointer value)
{
  if (value)
    g_variant_unref (value);
}

static Seen *
seen_new (const gchar *map, gboolean has_stream, guint32 id)
{
  Seen *seen = g_new0 (Seen, 1);

  seen->map = map;
  seen->has_stream = has_stream;
  seen->stream = id;
  seen->name = seen_map_name (map, has_stream, id);
  seen->keys = g_ptr_array_new_with_free_func (g_free);
  seen->values = g_hash_table_new_full (g_str_hash, g_str_equal, NULL, value_unref);
  seen->typed = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, g_free);
  return seen;
}

gchar *
seen_map_name (const gchar *map, gboolean has_stream, guint32 id)
{
  if (has_stream)
    return g_strdup_printf ("%s of stream %u", map, id);
  return g_strdup (g_str_equal (map, "debug") ? "debug of no stream" : map);
}

SeenStream *
seen_find_stream (Run *run, guint32 id)
{
  SeenStream *stream = g_hash_table_lookup (run->by_id, GUINT_TO_POINTER (id));

  if (!stream) {
    stream = g_new0 (SeenStream, 1);
    stream->id = id;
    g_ptr_array_add (run->streams, stream);
    g_hash_table_insert (run->by_id, GUINT_TO_POINTER (id), stream);
  }
  return stream;
}

/* Takes LISTED; the latest listing replaces an earlier one. */
void
seen_set_listed (Run *run, GPtrArray *listed)
{
  if (run->listed)
    g_ptr_array_unref (run->listed);
  run->listed = listed;
}

Seen *
seen_stream_map (SeenStream *stream, StreamMap map)
{
  if (!stream->maps[map])
    stream->maps[map] = seen_new (stream_map_keys[map], TRUE, stream->id);
  return stream->maps[map];
}

Seen *
seen_service_map (Run *run, ServiceMap map)
{
  if (!run->service[map])
    run->service[map] = seen_new (service_map_keys[map], FALSE, 0);
  return run->service[map];
}

/* Takes VALUE; NULL records the key as absent. The last read wins. */
void
seen_put (Seen *seen, const gchar *key, GVariant *value)
{
  gpointer known;

  if (g_hash_table_lookup_extended (seen->values, key, &known, NULL)) {
    g_hash_table_insert (seen->values, known, value);
    return;
  }
  known = g_strdup (key);
  g_ptr_array_add (seen->keys, known);
  g_hash_table_insert (seen->values, known, value);
}

static gboolean
types_differ (GVariant *a, GVariant *b)
{
  return a && b && !g_variant_type_equal (g_variant_get_type (a), g_variant_get_type (b));
}

gchar *
seen_value_text (GVariant *value)
{
  g_autofree gchar *text = g_variant_print (value, TRUE);

  return g_strdup_printf ("<%s> of type %s", text, g_variant_get_type_string (value));
}

/* A presence test that agrees with what is kept changes nothing. */
gchar *
seen_read (Seen *seen, const gchar *key, GVariant *value, gchar *typed, gboolean presence)
{
  gpointer known = NULL, old = NULL;
  gboolean before = g_hash_table_lookup_extended (seen->values, key, &known, &old);
  gchar *message = NULL;

  if (before && presence && !old == !value) {
    /* nothing new */
  } else if (before && types_differ (old, value)) {
    g_autofree gchar *was = seen_value_text (old);
    g_autofree gchar *now = seen_value_text (value);

    message = g_strdup_printf ("%s: '%s' read as %s and as %s; the first is kept",
                               seen->name, key, was, now);
  } else {
    seen_put (seen, key, value);
    if (typed)
      g_hash_table_insert (seen->typed, g_strdup (key), typed);
    else
      g_hash_table_remove (seen->typed, key);
    return NULL;
  }
  if (value)
    g_variant_unref (value);
  g_free (typed);
  return message;
}

void
seen_dumped (Seen *seen, gchar *text)
{
  g_free (seen->dump);
  seen->dump = text;
}

void
seen_set_formats (Run *run, GVariant *formats)
{
  if (run->formats)
    g_variant_unref (formats);
  else
    run->formats = formats;
}

static SeenCall *
call_new (const gchar *op, gboolean has_stream, guint32 id)
{
  SeenCall *call = g_new0 (SeenCall, 1);

  call->op = g_strdup (op);
  call->has_stream = has_stream;
  call->stream = id;
  return call;
}

static guint32
add_up (guint32 a, guint32 b)
{
  return a > G_MAXUINT32 - b ? G_MAXUINT32 : a + b;
}

static void
call_take_answer (SeenCall *call, SeenAnswer answer, const gchar *message, const gchar *domain,
                  gint code)
{
  gboolean failed = answer == SEEN_FAILED;

  call->answer = answer;
  g_free (call->message);
  /* A service file holds text: a message in another encoding keeps what it
   * can say, its other bytes as U+FFFD. */
  call->message = failed && message ? g_utf8_make_valid (message, -1) : NULL;
  g_free (call->domain);
  call->domain = failed ? g_strdup (domain) : NULL;
  call->code = failed && domain ? code : 0;
}

static void
call_take_answer_of (SeenCall *call, const SeenCall *from)
{
  call_take_answer (call, from->answer, from->message, from->domain, from->code);
}

/* A message that comes later still tells what an untold failure was. */
static gboolean
tells_more (const SeenCall *call, SeenAnswer answer)
{
  return call->answer == SEEN_UNTOLD && answer != SEEN_UNTOLD;
}

void
seen_outcome (Run *run, const gchar *op, gboolean has_stream, guint32 id, SeenAnswer answer,
              const gchar *message, const gchar *domain, gint code)
{
  g_autofree gchar *key = seen_call_key (op, has_stream, id);
  SeenCall *call = g_hash_table_lookup (run->calls, key);

  if (!call) {
    call = call_new (op, has_stream, id);
    g_hash_table_insert (run->calls, g_steal_pointer (&key), call);
  }
  if (answer == SEEN_OK) {
    if (call->failures)
      call->healed = TRUE;
    else
      call->skip = add_up (call->skip, 1);
    return;
  }
  if (call->healed)
    return;
  if (!call->failures || tells_more (call, answer))
    call_take_answer (call, answer, message, domain, code);
  if (!call->failures)
    g_ptr_array_add (run->faults, call);
  call->failures = add_up (call->failures, 1);
}

/* WHOLE, the calls of one kind before, followed by PART, the same kind's in
 * a process that came after. */
static void
call_follow (SeenCall *whole, const SeenCall *part)
{
  if (whole->healed)
    return;
  if (!whole->failures) {
    whole->skip = add_up (whole->skip, part->skip);
    whole->failures = part->failures;
    whole->healed = part->healed;
    call_take_answer_of (whole, part);
    return;
  }
  if (part->skip) {
    whole->healed = TRUE;
    return;
  }
  whole->failures = add_up (whole->failures, part->failures);
  whole->healed = part->healed;
  if (tells_more (whole, part->answer))
    call_take_answer_of (whole, part);
}

void
seen_calls_follow (Run *run, GHashTable *whole)
{
  GHashTableIter iter;
  gpointer key, value;

  g_hash_table_iter_init (&iter, run->calls);
  while (g_hash_table_iter_next (&iter, &key, &value)) {
    SeenCall *part = value;
    SeenCall *all = g_hash_table_lookup (whole, key);
    gboolean failed = part->failures > 0;

    if (!all) {
      all = call_new (part->op, part->has_stream, part->stream);
      g_hash_table_insert (whole, g_strdup (key), all);
    }
    call_follow (all, part);
    part->skip = all->skip;
    part->failures = all->failures;
    part->healed = all->healed;
    call_take_answer_of (part, all);
    if (!failed && part->failures)
      g_ptr_array_add (run->faults, part);
  }
}

GVariant *
seen_calls_save (GHashTable *calls)
{
  GVariantBuilder list;
  GHashTableIter iter;
  gpointer value;

  g_variant_builder_init (&list, G_VARIANT_TYPE ("aa{sv}"));
  g_hash_table_iter_init (&iter, calls);
  while (g_hash_table_iter_next (&iter, NULL, &value)) {
    const SeenCall *call = value;

    g_variant_builder_open (&list, G_VARIANT_TYPE_VARDICT);
    g_variant_builder_add (&list, "{sv}", "op", g_variant_new_string (call->op));
    if (call->has_stream)
      g_variant_builder_add (&list, "{sv}", "stream", g_variant_new_uint32 (call->stream));
    g_variant_builder_add (&list, "{sv}", "skip", g_variant_new_uint32 (call->skip));
    g_variant_builder_add (&list, "{sv}", "failures", g_variant_new_uint32 (call->failures));
    g_variant_builder_add (&list, "{sv}", "healed", g_variant_new_boolean (call->healed));
    g_variant_builder_add (&list, "{sv}", "answer", g_variant_new_uint32 (call->answer));
    if (call->message)
      g_variant_builder_add (&list, "{sv}", "message", g_variant_new_string (call->message));
    if (call->domain) {
      g_variant_builder_add (&list, "{sv}", "domain", g_variant_new_string (call->domain));
      g_variant_builder_add (&list, "{sv}", "code", g_variant_new_int32 (call->code));
    }
    g_variant_builder_close (&list);
  }
  return g_variant_builder_end (&list);
}

GHashTable *
seen_calls_load (GVariant *saved)
{
  GHashTable *calls = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, call_free);
  gsize n = saved ? g_variant_n_children (saved) : 0;

  for (gsize i = 0; i < n; i++) {
    g_autoptr (GVariant) entry = g_variant_get_child_value (saved, i);
    const gchar *op = "", *message = NULL, *domain = NULL;
    guint32 id = 0, answer = SEEN_UNTOLD;
    gint32 code = 0;
    gboolean has_stream = g_variant_lookup (entry, "stream", "u", &id);
    SeenCall *call;

    g_variant_lookup (entry, "op", "&s", &op);
    call = call_new (op, has_stream, id);
    g_variant_lookup (entry, "skip", "u", &call->skip);
    g_variant_lookup (entry, "failures", "u", &call->failures);
    g_variant_lookup (entry, "healed", "b", &call->healed);
    g_variant_lookup (entry, "answer", "u", &answer);
    g_variant_lookup (entry, "message", "&s", &message);
    if (g_variant_lookup (entry, "code", "i", &code))
      g_variant_lookup (entry, "domain", "&s", &domain);
    if (answer > SEEN_UNTOLD || (answer == SEEN_FAILED && !message))
      answer = SEEN_UNTOLD;
    call_take_answer (call, answer, message, domain, code);
    g_hash_table_insert (calls, seen_call_key (op, has_stream, id), call);
  }
  return calls;
}
