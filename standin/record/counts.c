// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* counts.c: the runner's file of a run's calls, read and written whole under
 * its flock, in the run's folder that no other user can reach. */
#include "counts.h"
#include "note.h"

#include <errno.h>
#include <unistd.h>

#define COUNTS_FILE "record-counts"
#define COUNTS_VERB "count calls in"

static void
damaged (GError **error)
{
  g_set_error (error, G_FILE_ERROR, G_FILE_ERROR_FAILED,
               "Cannot " COUNTS_VERB " the run's '" COUNTS_FILE "': the file is damaged");
}

/* The calls of the processes that ended before; an empty file is none. */
static GHashTable *
load (int fd, GError **error)
{
  g_autoptr (GString) text = runner_file_read (fd, COUNTS_FILE, COUNTS_VERB, error);
  g_autoptr (GVariant) saved = NULL;

  if (!text)
    return NULL;
  if (text->len == 0)
    return seen_calls_load (NULL);
  if (g_utf8_validate (text->str, (gssize) text->len, NULL))
    saved = g_variant_parse (G_VARIANT_TYPE ("aa{sv}"), text->str, text->str + text->len, NULL,
                             NULL);
  if (!saved) {
    damaged (error);
    return NULL;
  }
  return seen_calls_load (saved);
}

static gboolean
save (int fd, GHashTable *calls, GError **error)
{
  g_autoptr (GVariant) saved = g_variant_ref_sink (seen_calls_save (calls));
  g_autofree gchar *text = g_variant_print (saved, FALSE);

  if (runner_file_rewrite (fd, text))
    return TRUE;
  g_set_error (error, G_FILE_ERROR, g_file_error_from_errno (errno),
               "Cannot " COUNTS_VERB " the run's '" COUNTS_FILE "': %s", g_strerror (errno));
  return FALSE;
}

int
counts_follow (Run *run, GError **error)
{
  g_autoptr (GHashTable) whole = NULL;
  int fd = runner_file_lock (COUNTS_FILE, COUNTS_VERB, error);

  if (fd < 0)
    return -1;
  whole = load (fd, error);
  if (whole) {
    seen_calls_follow (run, whole);
    if (save (fd, whole, error))
      return fd;
  }
  close (fd);
  return -1;
}
