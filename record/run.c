/* run.c: this process's one run, filled under a lock from any thread and
 * written into ZEM_RECORD at exit; later calls are only passed on. */
#include "run.h"
#include "file.h"
#include "runner-note.h"

#include <stdio.h>
#include <string.h>

static GMutex run_mutex;

static struct {
  gchar *path;            /* NULL: preloaded but not recording */
  gboolean allow_changes;
  gboolean closed;        /* written out; later calls are only passed on */
  Run *run;
  GPtrArray *conflicts;   /* reads of one key that disagreed, for stderr */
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
  rec.run = seen_run_new ();
  rec.conflicts = g_ptr_array_new_with_free_func (g_free);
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

SeenStream *
run_stream (guint32 id)
{
  G_GNUC_UNUSED g_autoptr (GMutexLocker) locker = g_mutex_locker_new (&run_mutex);

  return rec.closed ? NULL : seen_find_stream (rec.run, id);
}

/* Takes LISTED. */
void
run_listed (GPtrArray *listed)
{
  G_GNUC_UNUSED g_autoptr (GMutexLocker) locker = g_mutex_locker_new (&run_mutex);

  if (rec.closed)
    g_ptr_array_unref (listed);
  else
    seen_set_listed (rec.run, listed);
}

Seen *
run_stream_map (SeenStream *stream, StreamMap map)
{
  G_GNUC_UNUSED g_autoptr (GMutexLocker) locker = g_mutex_locker_new (&run_mutex);

  return rec.closed || !stream ? NULL : seen_stream_map (stream, map);
}

Seen *
run_service_map (ServiceMap map)
{
  G_GNUC_UNUSED g_autoptr (GMutexLocker) locker = g_mutex_locker_new (&run_mutex);

  return rec.closed ? NULL : seen_service_map (rec.run, map);
}

void
run_read (Seen *seen, const gchar *key, GVariant *value, gchar *typed, gboolean presence)
{
  G_GNUC_UNUSED g_autoptr (GMutexLocker) locker = g_mutex_locker_new (&run_mutex);
  gchar *conflict;

  if (rec.closed || !seen) {
    if (value)
      g_variant_unref (value);
    g_free (typed);
    return;
  }
  conflict = seen_read (seen, key, value, typed, presence);
  if (conflict)
    g_ptr_array_add (rec.conflicts, conflict);
}

/* FAILURE NULL: the call succeeded. */
void
run_outcome (const gchar *op, gboolean has_stream, guint32 id, const gchar *failure)
{
  G_GNUC_UNUSED g_autoptr (GMutexLocker) locker = g_mutex_locker_new (&run_mutex);

  if (!rec.closed)
    seen_outcome (rec.run, op, has_stream, id, failure);
}

/* Takes TEXT. */
void
run_dumped (Seen *seen, gchar *text)
{
  G_GNUC_UNUSED g_autoptr (GMutexLocker) locker = g_mutex_locker_new (&run_mutex);

  if (rec.closed || !seen)
    g_free (text);
  else
    seen_dumped (seen, text);
}

/* Takes FORMATS. */
void
run_formats (GVariant *formats)
{
  G_GNUC_UNUSED g_autoptr (GMutexLocker) locker = g_mutex_locker_new (&run_mutex);

  if (rec.closed)
    g_variant_unref (formats);
  else
    seen_set_formats (rec.run, formats);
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
  if (g_hash_table_size (rec.run->calls) > 0
      && !file_record (rec.path, rec.run, rec.conflicts, &error)) {
    fprintf (stderr, "zem-standin: %s\n", error->message);
    runner_note_failure (error->message);
  }
  for (guint i = 0; i < rec.conflicts->len; i++)
    fprintf (stderr, "zem-standin: %s\n", (gchar *) g_ptr_array_index (rec.conflicts, i));
}
