// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* file.c: the recording file, read and checked as the stand-in reads it,
 * merged with the run and replaced whole under the lock the stand-in takes on
 * a service file, so that recordings made at once lose nothing and a reader
 * never sees half a file. */
#include "file.h"
#include "merge.h"
#include "service-file.h"
#include "service-read.h"
#include "service-text.h"

#include <unistd.h>

static GVariant *
empty (void)
{
  return g_variant_ref_sink (g_variant_new_array (G_VARIANT_TYPE ("{sv}"), NULL, 0));
}

static gpointer
left_alone (GError **error, const gchar *path, const gchar *what, const GError *reason)
{
  g_set_error (error, G_FILE_ERROR, G_FILE_ERROR_INVAL,
               "Cannot record into '%s': %s%s; the file is left as it was", path, what,
               reason->message);
  return NULL;
}

/* A missing or empty file is a recording with nothing in it yet; one that
 * the stand-in would refuse is not merged into. */
static GVariant *
read_old (ServiceFile *file, const gchar *path, GError **error)
{
  g_autoptr (GError) e = NULL;
  g_autoptr (GString) text = service_file_read (file, "record into", path, "", &e);
  GVariant *old;

  if (!text && g_error_matches (e, G_FILE_ERROR, G_FILE_ERROR_NOENT))
    return empty ();
  if (!text) {
    g_propagate_error (error, g_steal_pointer (&e));
    return NULL;
  }
  if (service_read_blank (text->str, text->len))
    return empty ();
  old = service_read_parse (text->str, text->len, &e);
  return old ? old : left_alone (error, path, "", e);
}

/* What the merge made is checked as the stand-in will check it. */
static gchar *
merge_text (GVariant *old, const Run *run, GPtrArray *said, const gchar *path, GError **error)
{
  g_autoptr (GVariant) laid = g_variant_ref_sink (merge_run (old, run, said));
  g_autoptr (GVariant) merged = g_variant_ref_sink (merge_note_partial (laid));
  g_autoptr (GError) e = NULL;

  if (!service_read_check (merged, &e))
    return left_alone (error, path, "the merged recording would not load: ", e);
  return service_text_print (merged);
}

gboolean
file_record (const gchar *path, const Run *run, GPtrArray *said, GError **error)
{
  g_autoptr (ServiceFile) file = service_file_reach (path, TRUE, "record into", "", error);
  g_autoptr (GVariant) old = NULL;
  g_autofree gchar *text = NULL;
  gboolean ok;
  int lock;

  if (!file || !service_file_writable (file, path, "", error))
    return FALSE;
  lock = service_file_lock (file, "", error);
  if (lock < 0)
    return FALSE;
  old = read_old (file, path, error);
  if (old)
    text = merge_text (old, run, said, path, error);
  ok = text && service_file_replace (file, path, "", text, TRUE, error);
  close (lock);
  return ok;
}
