/* counts.c: the runner's file of a run's calls, read and written whole under
 * its flock, in the run's folder that no other user can reach. */
#include "counts.h"
#include "note.h"
#include "service-file.h"

#include <errno.h>
#include <fcntl.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

/* Larger than any run's calls: a file past it is not the recorder's. */
#define COUNTS_MAX (16u << 20)

static int
fail (GError **error, const gchar *path, const gchar *reason, int fd)
{
  g_set_error (error, G_FILE_ERROR, G_FILE_ERROR_FAILED, "Cannot count calls in '%s': %s",
               path, reason);
  if (fd >= 0)
    close (fd);
  return -1;
}

static int
open_locked (const gchar *path, GError **error)
{
  int fd = open (path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  struct stat st;

  if (fd < 0)
    return fail (error, path, g_strerror (errno), -1);
  if (fstat (fd, &st) != 0 || !S_ISREG (st.st_mode))
    return fail (error, path, "not a regular file", fd);
  while (flock (fd, LOCK_EX) != 0)
    if (errno != EINTR)
      return fail (error, path, g_strerror (errno), fd);
  return fd;
}

/* The calls of the processes that ended before; an empty file is none. */
static GHashTable *
load (int fd, const gchar *path, GError **error)
{
  g_autoptr (GString) text = g_string_new (NULL);
  g_autoptr (GVariant) saved = NULL;
  gchar chunk[4096];
  ssize_t n;

  while ((n = read (fd, chunk, sizeof chunk)) != 0) {
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0 || text->len > COUNTS_MAX) {
      fail (error, path, n < 0 ? g_strerror (errno) : "the file is damaged", -1);
      return NULL;
    }
    g_string_append_len (text, chunk, n);
  }
  if (text->len == 0)
    return seen_calls_load (NULL);
  if (g_utf8_validate (text->str, (gssize) text->len, NULL))
    saved = g_variant_parse (G_VARIANT_TYPE ("aa{sv}"), text->str, text->str + text->len, NULL,
                             NULL);
  if (!saved) {
    fail (error, path, "the file is damaged", -1);
    return NULL;
  }
  return seen_calls_load (saved);
}

static gboolean
save (int fd, GHashTable *calls)
{
  g_autoptr (GVariant) saved = g_variant_ref_sink (seen_calls_save (calls));
  g_autofree gchar *text = g_variant_print (saved, FALSE);

  return ftruncate (fd, 0) == 0 && lseek (fd, 0, SEEK_SET) == 0 &&
         service_file_write (fd, text, strlen (text));
}

int
counts_follow (Run *run, GError **error)
{
  g_autofree gchar *path = runner_file ("record-counts");
  g_autoptr (GHashTable) whole = NULL;
  int fd;

  if (!path)
    return -1;
  fd = open_locked (path, error);
  if (fd < 0)
    return -1;
  whole = load (fd, path, error);
  if (!whole) {
    close (fd);
    return -1;
  }
  seen_calls_follow (run, whole);
  if (!save (fd, whole))
    return fail (error, path, g_strerror (errno), fd);
  return fd;
}
