/* seen.c: a run's view of the service, filled key by key and call by call;
 * the first failure of each kind of call is kept as a fault. */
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
fault_free (gpointer data)
{
  SeenFault *fault = data;

  g_free (fault->op);
  g_free (fault->message);
  g_free (fault);
}

Run *
seen_run_new (void)
{
  Run *run = g_new0 (Run, 1);

  run->streams = g_ptr_array_new_with_free_func (stream_free);
  run->faults = g_ptr_array_new_with_free_func (fault_free);
  run->calls = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, NULL);
  run->by_id = g_hash_table_new (NULL, NULL);
  run->faulted = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, NULL);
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
  g_hash_table_unref (run->by_id);
  g_hash_table_unref (run->faulted);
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

/* Takes NAME. */
static Seen *
seen_new (gchar *name)
{
  Seen *seen = g_new0 (Seen, 1);

  seen->name = name;
  seen->keys = g_ptr_array_new_with_free_func (g_free);
  seen->values = g_hash_table_new_full (g_str_hash, g_str_equal, NULL, value_unref);
  seen->typed = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, g_free);
  return seen;
}

const gchar *const service_map_names[N_SERVICE_MAPS] = {
  "debug of no stream", "quota", "limits",
};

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
    stream->maps[map] = seen_new (g_strdup_printf ("%s of stream %u", stream_map_keys[map],
                                                   stream->id));
  return stream->maps[map];
}

Seen *
seen_service_map (Run *run, ServiceMap map)
{
  if (!run->service[map])
    run->service[map] = seen_new (g_strdup (service_map_names[map]));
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

static SeenFault *
fault_new (const gchar *op, gboolean has_stream, guint32 id, guint skip, const gchar *message)
{
  SeenFault *fault = g_new0 (SeenFault, 1);

  fault->op = g_strdup (op);
  fault->has_stream = has_stream;
  fault->stream = id;
  fault->skip = skip;
  fault->message = g_strdup (message);
  return fault;
}

/* FAILURE NULL: the call succeeded. A failure after successes of the same
 * kind of call is a fault that lets as many pass first. */
void
seen_outcome (Run *run, const gchar *op, gboolean has_stream, guint32 id, const gchar *failure)
{
  gchar *key = seen_call_key (op, has_stream, id);
  guint successes = GPOINTER_TO_UINT (g_hash_table_lookup (run->calls, key));

  if (!failure)
    successes++;
  if (failure && !g_hash_table_contains (run->faulted, key)) {
    g_ptr_array_add (run->faults, fault_new (op, has_stream, id, successes, failure));
    g_hash_table_add (run->faulted, g_strdup (key));
  }
  g_hash_table_insert (run->calls, key, GUINT_TO_POINTER (successes));
}
