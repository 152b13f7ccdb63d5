/* file.c: the recording file, read, merged with the run and replaced whole
 * under the lock the stand-in takes on a service file, so that recordings
 * made at once lose nothing and a reader never sees half a file. */
#include "file.h"
#include "merge.h"
#include "service-file.h"
#include "service-text.h"

#include <unistd.h>

static gboolean
is_blank (const gchar *text)
{
  while (g_ascii_isspace (*text))
    text++;
  return *text == '\0';
}

/* A missing or empty file is a recording with nothing in it yet. */
static GVariant *
read_old (const gchar *path, GError **error)
{
  g_autofree gchar *text = NULL;
  g_autoptr (GError) e = NULL;
  GVariant *old;

  if (!g_file_get_contents (path, &text, NULL, &e)) {
    if (g_error_matches (e, G_FILE_ERROR, G_FILE_ERROR_NOENT))
      return g_variant_ref_sink (g_variant_new_array (G_VARIANT_TYPE ("{sv}"), NULL, 0));
    g_propagate_prefixed_error (error, g_steal_pointer (&e), "Cannot record into '%s': ", path);
    return NULL;
  }
  if (is_blank (text))
    return g_variant_ref_sink (g_variant_new_array (G_VARIANT_TYPE ("{sv}"), NULL, 0));
  old = g_variant_parse (G_VARIANT_TYPE_VARDICT, text, NULL, NULL, &e);
  if (old && !merge_check (old, &e))
    g_clear_pointer (&old, g_variant_unref);
  if (!old)
    g_set_error (error, G_FILE_ERROR, G_FILE_ERROR_INVAL,
                 "Cannot record into '%s': %s; the file is left as it was", path, e->message);
  return old;
}

gboolean
file_record (const gchar *path, const Run *run, GPtrArray *said, GError **error)
{
  g_autofree gchar *target = service_file_target (path);
  g_autoptr (GVariant) old = NULL;
  g_autoptr (GVariant) merged = NULL;
  g_autofree gchar *text = NULL;
  gboolean ok;
  int lock;

  if (!service_file_writable (target, target, "", error))
    return FALSE;
  lock = service_file_lock (target, "", error);
  if (lock < 0)
    return FALSE;
  old = read_old (path, error);
  if (old) {
    g_autoptr (GVariant) laid = g_variant_ref_sink (merge_run (old, run, said));

    merged = g_variant_ref_sink (merge_note_partial (laid));
    text = service_text_print (merged);
  }
  ok = text && service_file_replace (target, target, "", text, TRUE, error);
  close (lock);
  return ok;
}
