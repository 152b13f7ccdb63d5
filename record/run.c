/* run.c: what this process's library calls saw, held in GLib values only
 * (never in the library's own objects), and written into ZEM_RECORD at exit. */
#include "record.h"
#include "runner-note.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

const gchar *const stream_map_keys[N_STREAM_MAPS] = { "settings", "info", "debug" };
const gchar *const service_map_keys[N_SERVICE_MAPS] = { "debug", "quota", "limits" };

static GMutex run_mutex;

static struct {
  gchar *path;            /* NULL: preloaded but not recording */
  gboolean allow_changes;
  gboolean closed;        /* written out; later calls are only passed on */
  Run run;
  GHashTable *by_id;      /* id -> SeenStream * */
  GHashTable *faulted;    /* call keys of run.faults */
  GPtrArray *dumped;      /* names of the maps printed whole */
} rec;

static gboolean
env_true (const gchar *name)
{
  const gchar *value = g_getenv (name);

  return value && *value && strcmp (value, "0") != 0;
}

/* The path is fixed now: the program may change its directory later. */
__attribute__ ((constructor)) static void
run_configure (void)
{
  const gchar *path = g_getenv ("ZEM_RECORD");
  g_autofree gchar *cwd = NULL;

  if (!path || !*path)
    return;
  cwd = g_get_current_dir ();
  rec.path = g_path_is_absolute (path) ? g_strdup (path) : g_build_filename (cwd, path, NULL);
  rec.allow_changes = env_true ("ZEM_RECORD_ALLOW_CHANGES");
  rec.run.streams = g_ptr_array_new ();
  rec.run.faults = g_ptr_array_new ();
  rec.run.calls = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, NULL);
  rec.by_id = g_hash_table_new (NULL, NULL);
  rec.faulted = g_hash_table_new (g_str_hash, g_str_equal);
  rec.dumped = g_ptr_array_new_with_free_func (g_free);
}

gboolean
run_recording (void)
{
  return rec.path && !g_atomic_int_get (&rec.closed);
}

gboolean
run_allows_changes (void)
{
  return rec.allow_changes;
}

gchar *
call_key (const gchar *op, gboolean has_stream, guint32 id)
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
seen_new (void)
{
  Seen *seen = g_new0 (Seen, 1);

  seen->keys = g_ptr_array_new_with_free_func (g_free);
  seen->values = g_hash_table_new_full (g_str_hash, g_str_equal, NULL, value_unref);
  return seen;
}

SeenStream *
run_stream (guint32 id)
{
  G_GNUC_UNUSED g_autoptr (GMutexLocker) locker = g_mutex_locker_new (&run_mutex);
  SeenStream *stream;

  if (rec.closed)
    return NULL;
  stream = g_hash_table_lookup (rec.by_id, GUINT_TO_POINTER (id));
  if (!stream) {
    stream = g_new0 (SeenStream, 1);
    stream->id = id;
    g_ptr_array_add (rec.run.streams, stream);
    g_hash_table_insert (rec.by_id, GUINT_TO_POINTER (id), stream);
  }
  return stream;
}

/* Takes LISTED. */
void
run_listed (GPtrArray *listed)
{
  G_GNUC_UNUSED g_autoptr (GMutexLocker) locker = g_mutex_locker_new (&run_mutex);

  if (rec.closed) {
    g_ptr_array_unref (listed);
    return;
  }
  if (rec.run.listed)
    g_ptr_array_unref (rec.run.listed);
  rec.run.listed = listed;
}

Seen *
run_stream_map (SeenStream *stream, StreamMap map)
{
  G_GNUC_UNUSED g_autoptr (GMutexLocker) locker = g_mutex_locker_new (&run_mutex);

  if (rec.closed || !stream)
    return NULL;
  if (!stream->maps[map])
    stream->maps[map] = seen_new ();
  return stream->maps[map];
}

Seen *
run_service_map (ServiceMap map)
{
  G_GNUC_UNUSED g_autoptr (GMutexLocker) locker = g_mutex_locker_new (&run_mutex);

  if (rec.closed)
    return NULL;
  if (!rec.run.service[map])
    rec.run.service[map] = seen_new ();
  return rec.run.service[map];
}

/* Takes VALUE; NULL records the key as absent. The last read wins. */
void
run_saw (Seen *seen, const gchar *key, GVariant *value)
{
  G_GNUC_UNUSED g_autoptr (GMutexLocker) locker = g_mutex_locker_new (&run_mutex);
  gpointer known;

  if (rec.closed || !seen) {
    value_unref (value);
    return;
  }
  if (g_hash_table_lookup_extended (seen->values, key, &known, NULL)) {
    g_hash_table_insert (seen->values, known, value);
    return;
  }
  known = g_strdup (key);
  g_ptr_array_add (seen->keys, known);
  g_hash_table_insert (seen->values, known, value);
}

/* FAILURE NULL: the call succeeded. A failure after successes of the same
 * kind of call is a fault that lets as many pass first. */
void
run_outcome (const gchar *op, gboolean has_stream, guint32 id, const gchar *failure)
{
  gchar *key = call_key (op, has_stream, id);
  G_GNUC_UNUSED g_autoptr (GMutexLocker) locker = g_mutex_locker_new (&run_mutex);
  guint successes;
  SeenFault *fault;

  if (rec.closed) {
    g_free (key);
    return;
  }
  successes = GPOINTER_TO_UINT (g_hash_table_lookup (rec.run.calls, key));
  if (!failure)
    successes++;
  if (failure && !g_hash_table_contains (rec.faulted, key)) {
    fault = g_new0 (SeenFault, 1);
    fault->op = g_strdup (op);
    fault->has_stream = has_stream;
    fault->stream = id;
    fault->skip = successes;
    fault->message = g_strdup (failure);
    g_ptr_array_add (rec.run.faults, fault);
    g_hash_table_add (rec.faulted, g_strdup (key));
  }
  g_hash_table_insert (rec.run.calls, key, GUINT_TO_POINTER (successes));
}

void
run_dumped (const gchar *name)
{
  G_GNUC_UNUSED g_autoptr (GMutexLocker) locker = g_mutex_locker_new (&run_mutex);

  if (rec.closed)
    return;
  for (guint i = 0; i < rec.dumped->len; i++)
    if (strcmp (g_ptr_array_index (rec.dumped, i), name) == 0)
      return;
  g_ptr_array_add (rec.dumped, g_strdup (name));
}

static void
report_dumps (void)
{
  g_autoptr (GString) line = NULL;

  if (rec.dumped->len == 0)
    return;
  line = g_string_new ("zem-standin: printed whole by zem_map_dump, which names no keys, "
                       "so not recorded:");
  for (guint i = 0; i < rec.dumped->len; i++)
    g_string_append_printf (line, "%s %s", i ? "," : "", (gchar *) g_ptr_array_index (rec.dumped, i));
  fprintf (stderr, "%s\n", line->str);
}

/* What the run holds is left to the process's end: another thread may still
 * be inside a wrapper. It is all GLib values, none of the library's objects. */
__attribute__ ((destructor)) static void
run_write (void)
{
  g_autoptr (GError) error = NULL;

  if (!rec.path)
    return;
  g_mutex_lock (&run_mutex);
  g_atomic_int_set (&rec.closed, TRUE);
  g_mutex_unlock (&run_mutex);
  /* A process of a recorded script that never called the library (a shell,
   * a grep) leaves the file alone. */
  if (g_hash_table_size (rec.run.calls) > 0 && !file_record (rec.path, &rec.run, &error)) {
    fprintf (stderr, "zem-standin: %s\n", error->message);
    runner_note_failure (error->message);
  }
  report_dumps ();
}
