// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* counts.c: how many calls each fault has matched: in this process, or, under
 * the runner, across every process of a run, in a file of the run's folder. */
#include "zem-private.h"
#include "note.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#define COUNTS_FILE "fault-counts"
#define COUNTS_VERB "count faults in"

struct FaultCounts {
  int fd;            /* the shared file, locked; -1: this process's own counts */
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
set_counts_error (GError **error, const gchar *reason)
{
  g_set_error (error, ZEM_ERROR, ZEM_ERROR_SERVICE, "Cannot " COUNTS_VERB " the run's '"
               COUNTS_FILE "': %s", reason);
}

/* The service's errors are ZEM_ERROR ones, whatever raised them. */
static gboolean
as_service_error (GError **error)
{
  if (error && *error) {
    (*error)->domain = ZEM_ERROR;
    (*error)->code = ZEM_ERROR_SERVICE;
  }
  return FALSE;
}

static gboolean
load_table (FaultCounts *counts, GError **error)
{
  g_autoptr (GString) text = runner_file_read (counts->fd, COUNTS_FILE, COUNTS_VERB, error);
  g_autoptr (GVariant) dict = NULL;
  GVariantIter iter;
  const gchar *key;
  guint32 count;

  if (!text)
    return as_service_error (error);
  if (text->len == 0)
    return TRUE;
  if (g_utf8_validate (text->str, (gssize) text->len, NULL))
    dict = g_variant_parse (G_VARIANT_TYPE ("a{su}"), text->str, text->str + text->len,
                            NULL, NULL);
  if (!dict) {
    set_counts_error (error, "the file is damaged");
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
  FaultCounts *counts = g_new0 (FaultCounts, 1);

  counts->fd = -1;
  counts->scope = g_strdup (scope ? scope : "");
  if (runner_folder () < 0) {
    if (!process_counts)
      process_counts = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, NULL);
    counts->table = g_hash_table_ref (process_counts);
    return counts;
  }
  counts->table = g_hash_table_new_full (g_str_hash, g_str_equal, g_free, NULL);
  counts->fd = runner_file_lock (COUNTS_FILE, COUNTS_VERB, error);
  if (counts->fd < 0 || !load_table (counts, error)) {
    if (counts->fd < 0)
      as_service_error (error);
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

  g_variant_builder_init (&builder, G_VARIANT_TYPE ("a{su}"));
  g_hash_table_iter_init (&iter, counts->table);
  while (g_hash_table_iter_next (&iter, &key, &value))
    g_variant_builder_add (&builder, "{su}", key, GPOINTER_TO_UINT (value));
  dict = g_variant_ref_sink (g_variant_builder_end (&builder));
  text = g_variant_print (dict, FALSE);
  return runner_file_rewrite (counts->fd, text);
}

/* Writes the shared counts back and lets the next process have them. */
gboolean
counts_end (FaultCounts *counts, GError **error)
{
  gboolean ok = counts->fd < 0 || write_table (counts);

  if (!ok)
    set_counts_error (error, g_strerror (errno));
  counts_free (counts);
  return ok;
}
