/* file.c: the recording file, read, merged with the run and replaced whole
 * under the lock the stand-in takes on a service file, so that recordings
 * made at once lose nothing and a reader never sees half a file. */
#include "record.h"
#include "service-text.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>


static gboolean
fail_errno (GError **error, const gchar *what, const gchar *path, int code)
{
  g_set_error (error, G_FILE_ERROR, g_file_error_from_errno (code), "Cannot %s '%s': %s", what,
               path, g_strerror (code));
  return FALSE;
}

static int
lock_file (const gchar *path, GError **error)
{
  g_autofree gchar *lock = g_strconcat (path, ".lock", NULL);
  int fd = open (lock, O_RDWR | O_CREAT | O_CLOEXEC, 0666);

  while (fd >= 0 && flock (fd, LOCK_EX) < 0) {
    if (errno != EINTR) {
      int saved = errno;

      close (fd);
      errno = saved;
      fd = -1;
    }
  }
  if (fd < 0)
    fail_errno (error, "lock", lock, errno);
  return fd;
}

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

static gboolean
write_all (int fd, const gchar *text, gsize len)
{
  while (len > 0) {
    ssize_t n = write (fd, text, len);

    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return FALSE;
    text += n;
    len -= (gsize) n;
  }
  return TRUE;
}

/* A new file's mode is what the umask leaves of 0666; an old one keeps its own. */
static mode_t
file_mode (const gchar *path)
{
  struct stat st;
  mode_t mask;

  if (stat (path, &st) == 0)
    return st.st_mode & 07777;
  mask = umask (022);
  umask (mask);
  return 0666 & ~mask;
}

/* A link is followed: the file it names is the recording. */
static gchar *
target_of (const gchar *path)
{
  char *real = realpath (path, NULL);
  gchar *target = g_strdup (real ? real : path);

  free (real);
  return target;
}

static gboolean
replace_file (const gchar *path, const gchar *text, GError **error)
{
  g_autofree gchar *target = target_of (path);
  g_autofree gchar *tmp = g_strconcat (target, ".tmp-XXXXXX", NULL);
  mode_t mode = file_mode (target);
  int fd = g_mkstemp_full (tmp, O_WRONLY | O_CLOEXEC, 0600);
  gboolean ok = fd >= 0;
  int saved;

  ok = ok && write_all (fd, text, strlen (text)) && fchmod (fd, mode) == 0 && fsync (fd) == 0;
  saved = errno;
  if (fd >= 0 && close (fd) < 0 && ok) {
    ok = FALSE;
    saved = errno;
  }
  if (ok && rename (tmp, target) < 0) {
    ok = FALSE;
    saved = errno;
  }
  if (!ok && fd >= 0)
    unlink (tmp);
  return ok || fail_errno (error, "write", target, saved ? saved : EIO);
}

gboolean
file_record (const gchar *path, const Run *run, GError **error)
{
  int lock = lock_file (path, error);
  g_autoptr (GVariant) old = NULL;
  g_autoptr (GVariant) merged = NULL;
  g_autofree gchar *text = NULL;
  gboolean ok;

  if (lock < 0)
    return FALSE;
  old = read_old (path, error);
  if (old) {
    merged = g_variant_ref_sink (merge_run (old, run));
    text = service_text_print (merged);
  }
  ok = text && replace_file (path, text, error);
  close (lock);
  return ok;
}
