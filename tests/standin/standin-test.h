// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* standin-test.h: fixtures for the stand-in's tests: a scratch directory,
 * service files, and library calls run in a child process, since the library
 * reads its service once per process. */
#ifndef STANDIN_TEST_H
#define STANDIN_TEST_H

#include <zem/zem.h>

#include <glib/gstdio.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

G_DEFINE_AUTOPTR_CLEANUP_FUNC (ZemStream, g_object_unref)
G_DEFINE_AUTOPTR_CLEANUP_FUNC (ZemMap, g_object_unref)

typedef struct {
  gchar *dir;
  gchar *service; /* DIR/service */
  gchar *trace;   /* DIR/trace */
} Scratch;

static inline void
scratch_setup (Scratch *s, gconstpointer data)
{
  (void) data;
  s->dir = g_dir_make_tmp ("standin-XXXXXX", NULL);
  g_assert_nonnull (s->dir);
  s->service = g_build_filename (s->dir, "service", NULL);
  s->trace = g_build_filename (s->dir, "trace", NULL);
}

static inline void
scratch_teardown (Scratch *s, gconstpointer data)
{
  g_autoptr (GDir) dir = g_dir_open (s->dir, 0, NULL);
  const gchar *name;

  (void) data;
  while (dir && (name = g_dir_read_name (dir))) {
    g_autofree gchar *path = g_build_filename (s->dir, name, NULL);

    if (g_remove (path) < 0)
      g_rmdir (path);
  }
  g_rmdir (s->dir);
  g_free (s->dir);
  g_free (s->service);
  g_free (s->trace);
}

static inline void
put_file (const gchar *path, const gchar *text)
{
  g_assert_true (g_file_set_contents (path, text, -1, NULL));
}

static inline gchar *
get_file (const gchar *path)
{
  gchar *text = NULL;

  g_assert_true (g_file_get_contents (path, &text, NULL, NULL));
  return text;
}

/* The trace's lines; the text ends in a newline, which leaves no empty line. */
static inline gchar **
trace_lines (const gchar *path)
{
  g_autofree gchar *text = get_file (path);
  gsize len = strlen (text);

  g_assert_true (len > 0 && text[len - 1] == '\n');
  text[len - 1] = '\0';
  return g_strsplit (text, "\n", -1);
}

/* The lines of process PID, which start at LINES: its command line first,
 * then each line led by its pid, which is taken off. */
static inline gchar **
process_lines (gchar **lines, pid_t pid)
{
  g_autofree gchar *prefix = g_strdup_printf ("%ld ", (long) pid);
  g_autofree gchar *command = g_strconcat (prefix, "command ", NULL);
  GPtrArray *own = g_ptr_array_new ();

  g_assert_nonnull (lines[0]);
  g_assert_true (g_str_has_prefix (lines[0], command));
  for (guint i = 1; lines[i]; i++) {
    g_assert_true (g_str_has_prefix (lines[i], prefix));
    g_ptr_array_add (own, g_strdup (lines[i] + strlen (prefix)));
  }
  g_ptr_array_add (own, NULL);
  return (gchar **) g_ptr_array_free (own, FALSE);
}

/* g_assert_cmpstrv is newer than the GLib we build on. */
static inline void
assert_lines (gchar **lines, const gchar *const *want)
{
  guint i;

  for (i = 0; lines[i] && want[i]; i++)
    g_assert_cmpstr (lines[i], ==, want[i]);
  g_assert_cmpstr (lines[i], ==, want[i]);
}

/* A table's row as a test case of its own, PREFIX/NAME (spaces as dashes),
 * so that a failing row is named. */
static inline gchar *
row_path (const gchar *prefix, const gchar *name)
{
  return g_strdelimit (g_strdup_printf ("%s/%s", prefix, name), " ", '-');
}

#define ADD_ROWS(prefix, table, fn)                                       \
  for (gsize row_ = 0; row_ < G_N_ELEMENTS (table); row_++) {             \
    g_autofree gchar *path_ = row_path (prefix, table[row_].name);        \
    g_test_add_data_func (path_, &table[row_], fn);                       \
  }

#define ADD_SCRATCH_ROWS(prefix, table, fn)                                           \
  for (gsize row_ = 0; row_ < G_N_ELEMENTS (table); row_++) {                         \
    g_autofree gchar *path_ = row_path (prefix, table[row_].name);                    \
    g_test_add (path_, Scratch, &table[row_], scratch_setup, fn, scratch_teardown);   \
  }

typedef void (*ChildFn) (gpointer data);

/* Starts FN in a child with ZEM_SERVICE set to SERVICE (unset when NULL) and
 * ZEM_TRACE to TRACE (likewise); the child exits 0 when FN returns, so the
 * library's exit handlers run. A failed assertion in the child aborts it. */
static inline pid_t
start_child (const gchar *service, const gchar *trace, ChildFn fn, gpointer data)
{
  pid_t pid;

  fflush (NULL);
  pid = fork ();
  g_assert_cmpint (pid, >=, 0);
  if (pid > 0)
    return pid;
  if (service)
    g_setenv ("ZEM_SERVICE", service, TRUE);
  else
    g_unsetenv ("ZEM_SERVICE");
  if (trace)
    g_setenv ("ZEM_TRACE", trace, TRUE);
  else
    g_unsetenv ("ZEM_TRACE");
  g_unsetenv ("ZEM_STANDIN_RUN");
  fn (data);
  exit (0);
}

static inline int
wait_child (pid_t pid)
{
  int status;

  g_assert_cmpint (waitpid (pid, &status, 0), ==, pid);
  return status;
}

static inline pid_t
run_child (const gchar *service, const gchar *trace, ChildFn fn, gpointer data)
{
  pid_t pid = start_child (service, trace, fn, data);
  int status = wait_child (pid);

  g_assert_true (WIFEXITED (status));
  g_assert_cmpint (WEXITSTATUS (status), ==, 0);
  return pid;
}

/* What FN writes to standard output, run in a child that must exit 0. Not
 * g_test_trap_subprocess: that re-executes the test program, which qemu-user
 * cannot do for a cross-built test. */
static inline gchar *
child_stdout (ChildFn fn, gpointer data)
{
  GString *out = g_string_new (NULL);
  int fds[2];
  pid_t pid;
  gchar buf[4096];
  gssize n;

  g_assert_cmpint (pipe (fds), ==, 0);
  fflush (NULL);
  pid = fork ();
  g_assert_cmpint (pid, >=, 0);
  if (pid == 0) {
    close (fds[0]);
    dup2 (fds[1], STDOUT_FILENO);
    fn (data);
    fflush (stdout);
    exit (0);
  }
  close (fds[1]);
  while ((n = read (fds[0], buf, sizeof buf)) > 0)
    g_string_append_len (out, buf, n);
  close (fds[0]);
  {
    int status = wait_child (pid);

    g_assert_true (WIFEXITED (status));
    g_assert_cmpint (WEXITSTATUS (status), ==, 0);
  }
  return g_string_free (out, FALSE);
}

#define NO_STREAM G_MAXUINT32

/* The value under KEY in the a{sv} under SECTION (none: the entry itself) of
 * the stream with ID (NO_STREAM: the top level), in the service text as it is
 * on disk; NULL when absent. */
static inline GVariant *
file_value (const gchar *path, guint32 id, const gchar *section, const gchar *key)
{
  g_autofree gchar *text = get_file (path);
  g_autoptr (GVariant) top = g_variant_parse (G_VARIANT_TYPE_VARDICT, text, NULL, NULL, NULL);
  g_autoptr (GVariant) holder = NULL;
  g_autoptr (GVariant) dict = NULL;
  GVariantIter iter;
  GVariant *rec;

  g_assert_nonnull (top);
  if (id == NO_STREAM) {
    holder = g_variant_ref (top);
  } else {
    g_autoptr (GVariant) streams = g_variant_lookup_value (top, "streams", NULL);

    g_variant_iter_init (&iter, streams);
    while (!holder && (rec = g_variant_iter_next_value (&iter))) {
      guint32 rid = 0;

      g_variant_lookup (rec, "id", "u", &rid);
      if (rid == id)
        holder = g_variant_ref (rec);
      g_variant_unref (rec);
    }
  }
  if (holder && section)
    dict = g_variant_lookup_value (holder, section, G_VARIANT_TYPE_VARDICT);
  else if (holder)
    dict = g_variant_ref (holder);
  return dict ? g_variant_lookup_value (dict, key, NULL) : NULL;
}

#endif
