/* service-file.c: a service file's lock, and its replacement by a whole new
 * file renamed over it, for every writer of service files alike. */
#include "service-file.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

static gboolean
fail (GError **error, const gchar *what, const gchar *noun, const gchar *name, int code,
      const gchar *reason)
{
  g_set_error (error, G_FILE_ERROR, g_file_error_from_errno (code), "Cannot %s %s'%s': %s",
               what, noun, name, reason ? reason : g_strerror (code));
  return FALSE;
}

/* Read-only suffices for flock, and lets a lock file made by another user,
 * or one in a read-only folder, still be taken. */
int
service_file_lock (const gchar *file, const gchar *noun, GError **error)
{
  g_autofree gchar *lock = g_strconcat (file, ".lock", NULL);
  int fd = open (lock, O_RDONLY | O_CREAT | O_CLOEXEC, 0666);

  while (fd >= 0 && flock (fd, LOCK_EX) < 0) {
    if (errno != EINTR) {
      int saved = errno;

      close (fd);
      fd = -1;
      errno = saved;
    }
  }
  if (fd < 0)
    fail (error, "lock", noun, lock, errno, NULL);
  return fd;
}

gchar *
service_file_target (const gchar *path)
{
  gchar *target = g_strdup (path);
  gchar *link;

  for (guint n = 0; n < 40 && (link = g_file_read_link (target, NULL)); n++) {
    gchar *next = link;

    if (!g_path_is_absolute (link)) {
      g_autofree gchar *dir = g_path_get_dirname (target);

      next = g_build_filename (dir, link, NULL);
      g_free (link);
    }
    g_free (target);
    target = next;
  }
  return target;
}

/* A file that grants no one write permission is kept as it is, by root too;
 * one that this process may not write is not replaced behind its owner's
 * back, though the folder would allow it. */
static gboolean
may_write (const gchar *target, const gchar *name, const gchar *noun, const struct stat *st,
           GError **error)
{
  if ((st->st_mode & 0222) == 0)
    return fail (error, "write", noun, name, EPERM, "the file is read-only");
  if (faccessat (AT_FDCWD, target, W_OK, AT_EACCESS) < 0 && errno == EACCES)
    return fail (error, "write", noun, name, errno, NULL);
  return TRUE;
}

gboolean
service_file_writable (const gchar *target, const gchar *name, const gchar *noun,
                       GError **error)
{
  struct stat st;

  return stat (target, &st) < 0 || may_write (target, name, noun, &st, error);
}

static gboolean
write_text (int fd, const gchar *text, gsize len)
{
  while (len > 0) {
    ssize_t n = write (fd, text, len);

    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      return FALSE;
    text += n;
    len -= (gsize) n;
  }
  return TRUE;
}

/* Past a file-size limit the write would raise SIGXFSZ, which ends the
 * process by default. Held back, the write fails with EFBIG instead, and the
 * signal it raised is taken off before it can be delivered. */
static gboolean
write_all (int fd, const gchar *text, gsize len)
{
  struct timespec now = { 0, 0 };
  sigset_t xfsz, mask, pending;
  gboolean held, ok;
  int saved;

  sigemptyset (&xfsz);
  sigaddset (&xfsz, SIGXFSZ);
  pthread_sigmask (SIG_BLOCK, &xfsz, &mask);
  held = sigpending (&pending) == 0 && sigismember (&pending, SIGXFSZ);
  ok = write_text (fd, text, len);
  saved = errno;
  if (!held && sigpending (&pending) == 0 && sigismember (&pending, SIGXFSZ))
    sigtimedwait (&xfsz, NULL, &now);
  pthread_sigmask (SIG_SETMASK, &mask, NULL);
  errno = saved;
  return ok;
}

/* The new file takes the old one's owner, or failing that its group, where
 * this process may give them; the mode comes last, as a chown clears the
 * set-id bits. A file made new has only the mode. */
static gboolean
copy_owner_and_mode (int fd, const struct stat *old)
{
  if (old->st_uid != (uid_t) -1 && fchown (fd, old->st_uid, old->st_gid) < 0 &&
      (errno != EPERM || (fchown (fd, (uid_t) -1, old->st_gid) < 0 && errno != EPERM)))
    return FALSE;
  return fchmod (fd, old->st_mode & 07777) == 0;
}

/* A file made new has no owner to keep and the mode the umask leaves. */
static void
stat_new (struct stat *st)
{
  mode_t mask = umask (022);

  umask (mask);
  memset (st, 0, sizeof *st);
  st->st_uid = (uid_t) -1;
  st->st_mode = 0666 & ~mask;
}

static void
sync_dir (const gchar *path)
{
  g_autofree gchar *dir = g_path_get_dirname (path);
  int fd = open (dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);

  if (fd >= 0) {
    fsync (fd);
    close (fd);
  }
}

/* A new file beside TARGET, renamed over it only once it is whole on disk. */
gboolean
service_file_replace (const gchar *target, const gchar *name, const gchar *noun,
                      const gchar *text, gboolean create, GError **error)
{
  g_autofree gchar *tmp = g_strconcat (target, ".tmp-XXXXXX", NULL);
  struct stat old;
  gboolean ok;
  int fd, saved;

  if (stat (target, &old) == 0) {
    if (!may_write (target, name, noun, &old, error))
      return FALSE;
  } else if (create && errno == ENOENT) {
    stat_new (&old);
  } else {
    return fail (error, "write", noun, name, errno, NULL);
  }
  fd = g_mkstemp_full (tmp, O_WRONLY | O_CLOEXEC, 0600);
  ok = fd >= 0 && write_all (fd, text, strlen (text)) && copy_owner_and_mode (fd, &old) &&
       fsync (fd) == 0;
  saved = errno;
  if (fd >= 0 && close (fd) < 0 && ok) {
    ok = FALSE;
    saved = errno;
  }
  if (ok && rename (tmp, target) < 0) {
    ok = FALSE;
    saved = errno;
  }
  if (!ok) {
    if (fd >= 0)
      unlink (tmp);
    return fail (error, "write", noun, name, saved, NULL);
  }
  sync_dir (target);
  return TRUE;
}
