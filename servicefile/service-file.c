/* service-file.c: a service file reached through links only as the kernel's
 * own rule allows, read and locked as a regular file only, and replaced by a
 * whole new file renamed over it, for every writer of service files alike. */
#define _GNU_SOURCE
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
fail (GError **error, const gchar *verb, const gchar *noun, const gchar *name, int code,
      const gchar *reason)
{
  g_set_error (error, G_FILE_ERROR, g_file_error_from_errno (code), "Cannot %s %s'%s': %s",
               verb, noun, name, reason ? reason : g_strerror (code));
  return FALSE;
}

/* A refusal of the folder, not of the file, says so. */
static gboolean
fail_folder (GError **error, const gchar *verb, const gchar *noun, const gchar *name,
             const gchar *path, int code)
{
  g_autofree gchar *dir = g_path_get_dirname (path);
  g_autofree gchar *reason = NULL;

  if (code != EACCES && code != EPERM)
    return fail (error, verb, noun, name, code, NULL);
  reason = g_strdup_printf ("its folder '%s': %s", dir, g_strerror (code));
  return fail (error, verb, noun, name, code, reason);
}

/* The kernel's protected_symlinks rule: in a world-writable sticky folder a
 * link is followed only when its owner is the follower or the folder's. */
static gboolean
may_follow (const gchar *dir, const struct stat *link)
{
  struct stat st;

  if (stat (dir, &st) < 0 || (st.st_mode & (S_ISVTX | S_IWOTH)) != (S_ISVTX | S_IWOTH))
    return TRUE;
  return link->st_uid == geteuid () || link->st_uid == st.st_uid;
}

static void
push_parts (GQueue *todo, const gchar *path)
{
  gchar **parts = g_strsplit (path, "/", -1);

  for (guint i = g_strv_length (parts); i > 0; i--)
    g_queue_push_head (todo, parts[i - 1]);
  g_free (parts);
}

static void
drop_last (GString *done)
{
  const gchar *slash = strrchr (done->str, '/');

  g_string_truncate (done, slash ? (gsize) (slash - done->str) : 0);
}

/* Follows LINK, which lies in the folder DONE: the parts of its text go
 * before the rest. FALSE where the rule forbids it. */
static gboolean
follow (GString *done, const gchar *link, const struct stat *st, GQueue *todo,
        const gchar *verb, const gchar *noun, const gchar *name, GError **error)
{
  g_autofree gchar *text = NULL;
  g_autofree gchar *reason = NULL;

  if (!may_follow (done->len ? done->str : "/", st)) {
    reason = g_strdup_printf ("not following '%s': in a shared folder, a link of uid %u, "
                              "who is neither this user nor the folder's owner", link,
                              (guint) st->st_uid);
    return fail (error, verb, noun, name, EACCES, reason);
  }
  text = g_file_read_link (link, NULL);
  if (!text)
    return fail (error, verb, noun, name, errno, NULL);
  if (g_path_is_absolute (text))
    g_string_truncate (done, 0);
  push_parts (todo, text);
  return TRUE;
}

/* One part at a time, as the kernel walks a path, so that every link on the
 * way is checked, not only the last one. */
gchar *
service_file_target (const gchar *path, const gchar *verb, const gchar *noun, GError **error)
{
  g_autoptr (GString) done = g_string_new (NULL);
  GQueue todo = G_QUEUE_INIT;
  gboolean ok = TRUE;
  guint links = 0;
  gchar *part;

  push_parts (&todo, path);
  if (!g_path_is_absolute (path)) {
    g_autofree gchar *cwd = g_get_current_dir ();

    push_parts (&todo, cwd);
  }
  while (ok && (part = g_queue_pop_head (&todo))) {
    G_GNUC_UNUSED g_autofree gchar *owned = part;
    g_autofree gchar *next = NULL;
    struct stat st;

    if (!*part || strcmp (part, ".") == 0)
      continue;
    if (strcmp (part, "..") == 0) {
      drop_last (done);
      continue;
    }
    next = g_strdup_printf ("%s/%s", done->str, part);
    if (lstat (next, &st) < 0 || !S_ISLNK (st.st_mode))
      g_string_assign (done, next);
    else if (++links > 40)
      ok = fail (error, verb, noun, path, ELOOP, NULL);
    else
      ok = follow (done, next, &st, &todo, verb, noun, path, error);
  }
  while ((part = g_queue_pop_head (&todo)))
    g_free (part);
  if (!ok)
    return NULL;
  return done->len ? g_string_free (g_steal_pointer (&done), FALSE) : g_strdup ("/");
}

static const struct {
  mode_t type;
  const gchar *reason;
} kinds[] = {
  { S_IFDIR, "Is a directory" },
  { S_IFIFO, "it is a FIFO, not a regular file" },
  { S_IFCHR, "it is a device, not a regular file" },
  { S_IFBLK, "it is a device, not a regular file" },
  { S_IFSOCK, "it is a socket, not a regular file" },
};

static const gchar *
kind_reason (mode_t mode)
{
  for (guint i = 0; i < G_N_ELEMENTS (kinds); i++)
    if ((mode & S_IFMT) == kinds[i].type)
      return kinds[i].reason;
  return S_ISREG (mode) ? NULL : "it is not a regular file";
}

/* A file written in place (a trace) through a second name that another
 * user made could be anyone's file. */
static const gchar *
written_through_a_hard_link (int flags, const struct stat *st)
{
  if ((flags & O_ACCMODE) == O_RDONLY || st->st_nlink <= 1)
    return NULL;
  return "it has more than one hard link";
}

/* O_NONBLOCK lets a FIFO be seen for what it is rather than waited on. */
int
service_file_open (const gchar *path, int flags, mode_t mode, const gchar **reason)
{
  struct stat st;
  int fd, saved;

  if (flags & O_CREAT)
    flags |= O_EXCL;
  *reason = NULL;
  fd = open (path, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) {
    if (errno == ELOOP)
      *reason = "it is a symbolic link, which is not followed";
    else if (errno == ENXIO)
      *reason = "it is not a regular file";
    return -1;
  }
  if (fstat (fd, &st) == 0 && (*reason = kind_reason (st.st_mode)) == NULL &&
      !(*reason = written_through_a_hard_link (flags, &st)) &&
      fcntl (fd, F_SETFL, fcntl (fd, F_GETFL) & ~O_NONBLOCK) == 0)
    return fd;
  saved = *reason ? EINVAL : errno;
  close (fd);
  errno = saved;
  return -1;
}

GString *
service_file_read (const gchar *target, const gchar *verb, const gchar *name,
                   const gchar *noun, GError **error)
{
  g_autoptr (GString) text = g_string_new (NULL);
  const gchar *reason;
  int fd = service_file_open (target, O_RDONLY, 0, &reason);
  gchar chunk[65536];
  ssize_t n = 0;

  if (fd < 0) {
    fail (error, verb, noun, name, errno, reason);
    return NULL;
  }
  while ((n = read (fd, chunk, sizeof chunk)) != 0) {
    if (n < 0 && errno == EINTR)
      continue;
    if (n < 0)
      break;
    g_string_append_len (text, chunk, n);
  }
  if (n < 0)
    fail (error, verb, noun, name, errno, NULL);
  close (fd);
  return n == 0 ? g_steal_pointer (&text) : NULL;
}

gboolean
service_file_write (int fd, const gchar *text, gsize len)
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
  ok = service_file_write (fd, text, len);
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


/* flock needs only a descriptor open for reading: whoever may write the
 * file is let read its lock, whatever the umask of the lock's maker, and the
 * lock takes the file's owner and group where this process may give them. */
static void
share_lock (int fd, const gchar *target)
{
  struct stat st;

  if (stat (target, &st) < 0)
    stat_new (&st);
  if (copy_owner_and_mode (fd, &st))
    fchmod (fd, 0400 | ((st.st_mode & 0222) << 1));
}

/* A lock file made at the same time by another writer is taken as it is. */
static int
open_lock (const gchar *lock, const gchar *target, const gchar **reason, gboolean *made)
{
  for (guint tries = 0; tries < 5; tries++) {
    int fd = service_file_open (lock, O_RDONLY, 0, reason);

    if (fd >= 0 || errno != ENOENT || *reason)
      return fd;
    fd = service_file_open (lock, O_RDONLY | O_CREAT, 0600, reason);
    if (fd >= 0)
      share_lock (fd, target);
    if (fd >= 0 || errno != EEXIST || *reason) {
      *made = TRUE;
      return fd;
    }
  }
  return -1;
}

/* Holders in this tree hold the lock for milliseconds; one held for seconds
 * is a stuck process, which the user is told of and not waited on for ever. */
static gboolean
wait_lock (int fd, const gchar *lock)
{
  gint64 start = g_get_monotonic_time ();
  gulong pause = 1000;
  gboolean told = FALSE;

  while (flock (fd, LOCK_EX | LOCK_NB) < 0) {
    int code = errno;
    gint64 waited = g_get_monotonic_time () - start;

    if (code == EINTR)
      continue;
    if (code != EWOULDBLOCK) {
      errno = code;
      return FALSE;
    }
    if (waited >= SERVICE_FILE_LOCK_LIMIT * G_USEC_PER_SEC) {
      errno = ETIMEDOUT;
      return FALSE;
    }
    if (!told && waited >= SERVICE_FILE_LOCK_NOTICE * G_USEC_PER_SEC) {
      fprintf (stderr, "%s: waiting for '%s', which another process holds; giving up after %d seconds\n",
               program_invocation_short_name, lock, SERVICE_FILE_LOCK_LIMIT);
      told = TRUE;
    }
    g_usleep (pause);
    pause = MIN (pause * 2, 50000);
  }
  return TRUE;
}

int
service_file_lock (const gchar *target, const gchar *noun, GError **error)
{
  g_autofree gchar *lock = g_strconcat (target, ".lock", NULL);
  g_autofree gchar *held = NULL;
  const gchar *reason = NULL;
  gboolean made = FALSE;
  int fd = open_lock (lock, target, &reason, &made);
  int saved;

  if (fd < 0 && made && !reason) {
    fail_folder (error, "lock", noun, lock, lock, errno);
    return -1;
  }
  if (fd >= 0 && wait_lock (fd, lock))
    return fd;
  saved = errno;
  if (fd >= 0)
    close (fd);
  if (saved == ETIMEDOUT)
    reason = held = g_strdup_printf ("another process has held it for %d seconds",
                                     SERVICE_FILE_LOCK_LIMIT);
  fail (error, "lock", noun, lock, saved, reason);
  return -1;
}

/* A file that grants no one write permission is kept as it is, by root too;
 * one that this process may not write is not replaced behind its owner's
 * back, though the folder would allow it. A new file renamed over one with
 * other hard links would split them: one name changed, the others not. */
static gboolean
may_write (const gchar *target, const gchar *name, const gchar *noun, const struct stat *st,
           GError **error)
{
  g_autofree gchar *links = NULL;

  if (kind_reason (st->st_mode))
    return fail (error, "write", noun, name, EINVAL, kind_reason (st->st_mode));
  if ((st->st_mode & 0222) == 0)
    return fail (error, "write", noun, name, EPERM, "the file is read-only");
  if (st->st_nlink > 1) {
    links = g_strdup_printf ("the file has %lu hard links", (gulong) st->st_nlink);
    return fail (error, "write", noun, name, EMLINK, links);
  }
  if (faccessat (AT_FDCWD, target, W_OK, AT_EACCESS) < 0 && errno == EACCES)
    return fail (error, "write", noun, name, errno, NULL);
  return TRUE;
}

gboolean
service_file_writable (const gchar *target, const gchar *name, const gchar *noun,
                       GError **error)
{
  struct stat st;

  return lstat (target, &st) < 0 || may_write (target, name, noun, &st, error);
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

  if (lstat (target, &old) == 0) {
    if (!may_write (target, name, noun, &old, error))
      return FALSE;
  } else if (create && errno == ENOENT) {
    stat_new (&old);
  } else {
    return fail (error, "write", noun, name, errno, NULL);
  }
  fd = g_mkstemp_full (tmp, O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0)
    return fail_folder (error, "write", noun, name, target, errno);
  ok = write_all (fd, text, strlen (text)) && copy_owner_and_mode (fd, &old) && fsync (fd) == 0;
  saved = errno;
  if (close (fd) < 0 && ok) {
    ok = FALSE;
    saved = errno;
  }
  if (ok && rename (tmp, target) < 0) {
    unlink (tmp);
    return fail_folder (error, "write", noun, name, target, errno);
  }
  if (!ok) {
    unlink (tmp);
    return fail (error, "write", noun, name, saved, NULL);
  }
  sync_dir (target);
  return TRUE;
}
