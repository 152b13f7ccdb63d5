/* counts.c: how many calls each fault has matched: in this process, or, where
 * ZEM_FAULT_COUNTS names a file (the runner's), across every process of a run. */
#include "zem-private.h"
#include "service-file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

struct FaultCounts {
  int fd;            /* the shared file, locked; -1: this process's own counts */
  const gchar *path;
  gchar *scope;      /* the service file the faults come from */
  GHashTable *table; /* "INDEX SCOPE" -> count */
};

static GHashTable *process_counts;

static void
counts_free (FaultCounts *counts)
{
  if (counts->fd >= 0)
    close (counts->fd);
  g_hash_table_unref (counts->table);
  g_free (counts->scope);
  g_free (counts);
}

static void
set_counts_error (GError **error, const gchar *path, const gchar *reason)
{
  g_set_error (error, ZEM_ERROR, ZEM_ERROR_SERVICE, "Cannot count faults in '%s': %s",
               path, reason);
}

static gboolean
read_all (int fd, GString *text)
{
  gchar chunk[4096];
  ssize_t n;

  while ((n = read (fd, chunk, sizeof chunk)) != 0) {
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return FALSE;
    g_string_append_len (text, chunk, n);
  }
  return TRUE;
}

/* The file is the runner's, in its private folder; it is reached as a
 * service file is, made only new and refused with a second link. */
static int
open_locked (const gchar *path, GError **error)
{
  int fd = service_file_open_path (path, O_RDWR, 0600, "count faults in", "", error);

  if (fd < 0 && error) {
    (*error)->domain = ZEM_ERROR;
    (*error)->code = ZEM_ERROR_SERVICE;
  }
  if (fd < 0)
    return -1;
  while (flock (fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      set_counts_error (error, path, g_strerror (errno));
      close (fd);
      return -1;
    }
  }
  return fd;
}

static gboolean
load_table (FaultCounts *counts, GError **error)
{
  g_autoptr (GString) text = g_string_new (NULL);
  g_autoptr (GVariant) dict = NULL;
  GVariantIter iter;
  const gchar *key;
  guint32 count;

  if (!read_all (counts->fd, text)) {
    set_counts_error (error, counts->path, g_strerror (errno));
    return FALSE;
  }
  if (text->len == 0)
    return TRUE;
  if (g_utf8_validate (text->str, (gssize) text->len, NULL))
    dict = g_variant_parse (G_VARIANT_TYPE ("a{su}"), text->str, text->str + text->len,
                            NULL, NULL);
  if (!dict) {
    set_counts_error (error, counts->path, "the file is damaged");
    return FALSE;
  }
  g_variant_iter_init (&iter, dict);
  while (g_variant_iter_next (&iter, "{&su}", &key, &count))
    g_hash_table_insert (counts->table, g_strdup (key), GUINT_TO_POINTER (count));
  return TRUE;
}

FaultCounts *
counts_begin (const gchar *scope, GError **error)
{
  const gchar *path = g_getenv ("ZEM_FAULT_COUNTS");
  FaultCounts *counts = g_new0 (FaultCounts, 1);

  counts->fd = -1;
  counts->scope = g_strdup (scope ? scope : "");
  if (!path || !*path) {
    if (!process_counts)
      process_counts = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, NULL);
    counts->table = g_hash_table_ref (process_counts);
    return counts;
  }
  counts->path = path;
  counts->table = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, NULL);
  counts->fd = open_locked (path, error);
  if (counts->fd < 0 || !load_table (counts, error)) {
    counts_free (counts);
    return NULL;
  }
  return counts;
}

/* A fault is known by its place in the list: it has no name, two may be
 * alike, and every process of a run reads the same list. The scope keeps
 * apart the faults of two service files in one run's file. */
guint32
counts_bump (FaultCounts *counts, guint index)
{
  gchar *key = g_strdup_printf ("%u %s", index, counts->scope);
  guint32 count = GPOINTER_TO_UINT (g_hash_table_lookup (counts->table, key));

  if (count < G_MAXUINT32)
    count++;
  g_hash_table_insert (counts->table, key, GUINT_TO_POINTER (count));
  return count;
}

static gboolean
write_table (FaultCounts *counts)
{
  g_autoptr (GVariant) dict = NULL;
  g_autofree gchar *text = NULL;
  GVariantBuilder builder;
  GHashTableIter iter;
  gpointer key, value;
  gsize len, done = 0;

  g_variant_builder_init (&builder, G_VARIANT_TYPE ("a{su}"));
  g_hash_table_iter_init (&iter, counts->table);
  while (g_hash_table_iter_next (&iter, &key, &value))
    g_variant_builder_add (&builder, "{su}", key, GPOINTER_TO_UINT (value));
  dict = g_variant_ref_sink (g_variant_builder_end (&builder));
  text = g_variant_print (dict, FALSE);
  len = strlen (text);
  if (ftruncate (counts->fd, 0) != 0)
    return FALSE;
  while (done < len) {
    ssize_t n = pwrite (counts->fd, text + done, len - done, (off_t) done);

    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return FALSE;
    done += (gsize) n;
  }
  return TRUE;
}

/* Writes the shared counts back and lets the next process have them. */
gboolean
counts_end (FaultCounts *counts, GError **error)
{
  gboolean ok = counts->fd < 0 || write_table (counts);

  if (!ok)
    set_counts_error (error, counts->path, g_strerror (errno));
  counts_free (counts);
  return ok;
}
