// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* run.c: this process's one run, filled under a lock from any thread and
 * written into ZEM_RECORD at exit; later calls are only passed on. */
#include "run.h"
#include "counts.h"
#include "escape.h"
#include "file.h"
#include "note.h"

#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static GMutex run_mutex;

static struct {
  gchar *path;            /* NULL: preloaded but not recording */
  gboolean allow_changes;
  gboolean closed;        /* written out; later calls are only passed on */
  Run *run;
} rec;

static gboolean
env_true (const gchar *name)
{
  const gchar *value = g_getenv (name);

  return value && *value && strcmp (value, "0") != 0;
}

static void
fork_prepare (void)
{
  g_mutex_lock (&run_mutex);
}

static void
fork_parent (void)
{
  g_mutex_unlock (&run_mutex);
}

/* The parent answers for the calls made before the fork, and says what
 * they found; what the child read stays, as a run of its own. */
static void
fork_child (void)
{
  g_hash_table_remove_all (rec.run->calls);
  g_ptr_array_set_size (rec.run->faults, 0);
  g_ptr_array_set_size (rec.run->said, 0);
  g_mutex_unlock (&run_mutex);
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
  pthread_atfork (fork_prepare, fork_parent, fork_child);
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

RunHeld *
run_hold (void)
{
  if (!rec.path)
    return NULL;
  g_mutex_lock (&run_mutex);
  if (!rec.closed)
    return rec.run;
  g_mutex_unlock (&run_mutex);
  return NULL;
}

void
run_release (RunHeld *run)
{
  (void) run;
  g_mutex_unlock (&run_mutex);
}

static void
say (const gchar *message, gboolean failed)
{
  g_autofree gchar *shown = escape_shown (message);

  fprintf (stderr, "zem-standin: %s\n", shown);
  if (failed)
    runner_note_failure (message);
}

/* What the run holds is left to the process's end: another thread may still
 * be inside a wrapper. It is all GLib values, none of the library's objects. */
__attribute__ ((destructor)) static void
run_write (void)
{
  g_autoptr (GError) error = NULL;
  int counts;

  if (!rec.path)
    return;
  g_mutex_lock (&run_mutex);
  g_atomic_int_set (&rec.closed, TRUE);
  g_mutex_unlock (&run_mutex);
  /* A process of a recorded script that never called the library (a shell,
   * a grep) leaves the file and the run's counts alone. */
  if (g_hash_table_size (rec.run->calls) > 0) {
    counts = counts_follow (rec.run, &error);
    if (error)
      say (error->message, TRUE);
    g_clear_error (&error);
    if (!file_record (rec.path, rec.run, rec.run->said, &error))
      say (error->message, TRUE);
    if (counts >= 0)
      close (counts);
  }
  for (guint i = 0; i < rec.run->said->len; i++)
    say (g_ptr_array_index (rec.run->said, i), FALSE);
}
