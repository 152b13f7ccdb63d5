// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* service-file.c: a service file reached by the tree's one walk
 * (safe-file.h), read and locked as a regular file only, by the rules for
 * shared folders, and replaced whole, for every writer of service files
 * alike. */
#define _GNU_SOURCE
#include "service-file.h"
#include "escape.h"
#include "safe-file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

struct ServiceFile {
  SafeFile *at;       /* its folder and its name there */
  gchar *said;        /* the last refusal's reason */
  gboolean own;       /* in the run's folder: only this user's files */
};

void
service_file_free (ServiceFile *file)
{
  if (!file)
    return;
  safe_file_free (file->at);
  g_free (file->said);
  g_free (file);
}

/* NAME and REASON may hold what the user named or a file held. */
static gboolean
fail (GError **error, const gchar *verb, const gchar *noun, const gchar *name, int code,
      const gchar *reason)
{
  g_autofree gchar *shown = escape_shown (name);
  g_autofree gchar *why = escape_shown (reason ? reason : g_strerror (code));

  g_set_error (error, G_FILE_ERROR, g_file_error_from_errno (code), "Cannot %s %s'%s': %s",
               verb, noun, shown, why);
  return FALSE;
}

/* The walk's reason CAUSE, after what failed. */
static gboolean
failed (GError **error, GError *cause, const gchar *verb, const gchar *noun, const gchar *name)
{
  g_autofree gchar *shown = escape_shown (name);

  g_prefix_error (&cause, "Cannot %s %s'%s': ", verb, noun, shown);
  g_propagate_error (error, cause);
  return FALSE;
}

static gboolean
shared (const struct stat *folder)
{
  return (folder->st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
}

/* The kernel's protected_regular rule: in a world-writable sticky folder
 * only a file that the user or the folder's owner owns is trusted. */
static gboolean
trusted (const struct stat *folder, const struct stat *st)
{
  return !shared (folder) || st->st_uid == geteuid () || st->st_uid == folder->st_uid;
}

static ServiceFile *
holding (SafeFile *at, gboolean own)
{
  ServiceFile *file = g_new0 (ServiceFile, 1);

  file->at = at;
  file->own = own;
  return file;
}

ServiceFile *
service_file_reach (const gchar *path, gboolean follow_last, const gchar *verb,
                    const gchar *noun, GError **error)
{
  GError *cause = NULL;
  SafeFile *at = safe_file_reach (path, follow_last, &cause);

  if (at)
    return holding (at, FALSE);
  failed (error, cause, verb, noun, path);
  return NULL;
}

ServiceFile *
service_file_at (int dir, const gchar *name, const gchar *shown)
{
  SafeFile *at = safe_file_at (dir, name, shown);

  return at ? holding (at, TRUE) : NULL;
}

static const gchar *
say (ServiceFile *file, gchar *reason)
{
  g_free (file->said);
  return file->said = reason;
}

/* What another user planted in a shared folder could be anyone's file. */
static const gchar *
planted_reason (ServiceFile *file, const struct stat *st)
{
  if (trusted (&file->at->folder, st))
    return NULL;
  return say (file, g_strdup_printf ("in a shared folder, a file of uid %u, who is neither "
                                     "this user nor the folder's owner", (guint) st->st_uid));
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

static const gchar *
open_reason (ServiceFile *file, int flags, const struct stat *st)
{
  const gchar *reason = safe_file_kind_reason (st->st_mode);

  if (!reason && file->own && st->st_uid != geteuid ())
    reason = say (file, g_strdup_printf ("a file of uid %u in the run's own folder",
                                         (guint) st->st_uid));
  if (!reason)
    reason = planted_reason (file, st);
  return reason ? reason : written_through_a_hard_link (flags, st);
}

/* What is there is looked at through an O_PATH descriptor, which opens
 * nothing: a device or a FIFO is refused before any open could reach it. */
int
service_file_open (ServiceFile *file, const gchar *name, int flags, mode_t mode,
                   const gchar **reason)
{
  const gchar *entry = name ? name : file->at->name;
  struct stat st;
  int fd, real = -1, saved;

  *reason = NULL;
  if (flags & O_CREAT)
    fd = openat (file->at->dir, entry, flags | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
  else
    fd = openat (file->at->dir, entry, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return -1;
  if (fstat (fd, &st) < 0 || (*reason = open_reason (file, flags, &st)) != NULL) {
    saved = *reason ? EINVAL : errno;
    close (fd);
    errno = saved;
    return -1;
  }
  if (flags & O_CREAT)
    return fd;
  real = safe_file_reopen (file->at, entry, fd, &st, flags);
  saved = errno;
  close (fd);
  errno = saved;
  return real;
}


int
service_file_open_made (ServiceFile *file, int flags, mode_t mode, const gchar *verb,
                        const gchar *noun, const gchar *name, GError **error)
{
  const gchar *reason = NULL;
  int fd = -1;

  for (guint tries = 0; fd < 0 && tries < 5; tries++) {
    fd = service_file_open (file, NULL, flags, 0, &reason);
    if (fd >= 0 || errno != ENOENT || reason)
      break;
    fd = service_file_open (file, NULL, flags | O_CREAT, mode, &reason);
    if (fd < 0 && (errno != EEXIST || reason))
      break;
  }
  if (fd < 0)
    fail (error, verb, noun, name, errno, reason);
  return fd;
}

int
service_file_open_path (const gchar *path, int flags, mode_t mode, const gchar *verb,
                        const gchar *noun, GError **error)
{
  g_autoptr (ServiceFile) file = service_file_reach (path, FALSE, verb, noun, error);

  return file ? service_file_open_made (file, flags, mode, verb, noun, path, error) : -1;
}

static gchar *
too_large (gsize max)
{
  return g_strdup_printf ("the file is larger than %u MiB", (guint) (max >> 20));
}

/* A file bigger than it takes on disk has holes, which cost its maker
 * nothing and the reader memory. */
static gchar *
size_reason (int fd, const struct stat *st, gsize max)
{
  if ((guint64) st->st_size > max)
    return too_large (max);
  off_t hole = st->st_size > 0 ? lseek (fd, 0, SEEK_HOLE) : -1;

  if (hole >= 0 && hole < st->st_size)
    return g_strdup ("the file is sparse");
  lseek (fd, 0, SEEK_SET);
  return NULL;
}

GString *
service_file_read_fd (int fd, gsize max, const gchar *verb, const gchar *name,
                      const gchar *noun, GError **error)
{
  g_autoptr (GString) text = NULL;
  g_autofree gchar *reason = NULL;
  struct stat st;
  ssize_t n = 0;

  if (fstat (fd, &st) < 0 || (reason = size_reason (fd, &st, max))) {
    fail (error, verb, noun, name, reason ? EFBIG : errno, reason);
    return NULL;
  }
  /* Room for the size fstat gave and one byte more, which shows a file
   * that grew past the bound while it was read. */
  text = g_string_sized_new ((gsize) st.st_size + 1);
  while (text->len <= max) {
    gsize room = MIN (65536, max + 1 - text->len);
    gsize len = text->len;

    g_string_set_size (text, len + room);
    n = read (fd, text->str + len, room);
    g_string_set_size (text, len + (gsize) MAX (n, 0));
    if (n == 0 || (n < 0 && errno != EINTR))
      break;
  }
  if (n < 0)
    fail (error, verb, noun, name, errno, NULL);
  else if (text->len > max)
    fail (error, verb, noun, name, EFBIG, reason = too_large (max));
  return n == 0 && text->len <= max ? g_steal_pointer (&text) : NULL;
}

GString *
service_file_read (ServiceFile *file, const gchar *verb, const gchar *name, const gchar *noun,
                   GError **error)
{
  const gchar *reason;
  int fd = service_file_open (file, NULL, O_RDONLY, 0, &reason);
  GString *text;

  if (fd < 0) {
    fail (error, verb, noun, name, errno, reason);
    return NULL;
  }
  text = service_file_read_fd (fd, SERVICE_FILE_MAX, verb, name, noun, error);
  close (fd);
  return text;
}

gboolean
service_file_write (int fd, const gchar *text, gsize len)
{
  return safe_file_write (fd, text, len);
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

static int
stat_file (ServiceFile *file, struct stat *st)
{
  return safe_file_stat (file->at, NULL, st);
}

gboolean
service_file_remove (ServiceFile *file, const struct stat *made)
{
  struct stat named;

  return stat_file (file, &named) == 0 && made->st_dev == named.st_dev &&
         made->st_ino == named.st_ino && unlinkat (file->at->dir, file->at->name, 0) == 0;
}

/* flock needs only a descriptor open for reading: whoever may write the
 * file is let read its lock, whatever the umask of the lock's maker, and the
 * lock takes the file's owner and group where this process may give them.
 * A file planted since it was checked gives its planter nothing. */
static void
share_lock (int fd, ServiceFile *file)
{
  struct stat st;

  if (stat_file (file, &st) < 0 || !trusted (&file->at->folder, &st))
    stat_new (&st);
  if (safe_file_give_owner (fd, &st))
    fchmod (fd, 0400 | ((st.st_mode & 0222) << 1));
}

/* A lock file made at the same time by another writer is taken as it is. */
static int
open_lock (ServiceFile *file, const gchar *lock, const gchar **reason, gboolean *made)
{
  for (guint tries = 0; tries < 5; tries++) {
    int fd = service_file_open (file, lock, O_RDONLY, 0, reason);

    if (fd >= 0 || errno != ENOENT || *reason)
      return fd;
    fd = service_file_open (file, lock, O_RDONLY | O_CREAT, 0600, reason);
    if (fd >= 0)
      share_lock (fd, file);
    if (fd >= 0 || errno != EEXIST || *reason) {
      *made = TRUE;
      return fd;
    }
  }
  return -1;
}

/* The length of the lock's second in microseconds: the test suite's cases
 * of a lock held for seconds take a fraction of one. */
static gint64
lock_second (void)
{
  const gchar *text = secure_getenv ("ZEM_TEST_LOCK_SECOND_MS");
  gint64 ms = text ? g_ascii_strtoll (text, NULL, 10) : 0;

  return ms > 0 && ms < 1000 ? ms * 1000 : G_USEC_PER_SEC;
}

/* The service file as a writer leaves it: each one renames a new file in. */
static gboolean
replaced_since (ServiceFile *file, struct stat *seen)
{
  struct stat now;

  if (stat_file (file, &now) < 0)
    return FALSE;
  if (now.st_dev == seen->st_dev && now.st_ino == seen->st_ino)
    return FALSE;
  *seen = now;
  return TRUE;
}

/* Holders in this tree hold the lock for milliseconds; one held for seconds
 * is a stuck process, which the user is told of and not waited on for ever.
 * The wait is counted from the last writer seen to finish: many writers
 * queued at once, each in time (on a slow disk, say), are no stuck one. */
static gboolean
wait_lock (ServiceFile *file, int fd, const gchar *lock, gint64 *start, gboolean *told)
{
  gint64 second = lock_second ();
  gulong pause = 1000;
  struct stat seen;

  if (stat_file (file, &seen) < 0)
    memset (&seen, 0, sizeof seen);
  while (flock (fd, LOCK_EX | LOCK_NB) < 0) {
    int code = errno;
    gint64 waited;

    if (replaced_since (file, &seen))
      *start = g_get_monotonic_time ();
    waited = g_get_monotonic_time () - *start;

    if (code == EINTR)
      continue;
    if (code != EWOULDBLOCK) {
      errno = code;
      return FALSE;
    }
    if (waited >= SERVICE_FILE_LOCK_LIMIT * second) {
      errno = ETIMEDOUT;
      return FALSE;
    }
    if (!*told && waited >= SERVICE_FILE_LOCK_NOTICE * second) {
      g_autofree gchar *shown = escape_shown (lock);

      fprintf (stderr, "%s: waiting for '%s', which another process holds; giving up after %d seconds\n",
               program_invocation_short_name, shown, SERVICE_FILE_LOCK_LIMIT);
      *told = TRUE;
    }
    g_usleep (MIN (pause, (gulong) second / 20));
    pause = MIN (pause * 2, 50000);
  }
  return TRUE;
}

int
service_file_lock (ServiceFile *file, const gchar *noun, GError **error)
{
  g_autofree gchar *lock = g_strconcat (file->at->name, ".lock", NULL);
  g_autofree gchar *shown = g_strconcat (file->at->path, ".lock", NULL);
  g_autofree gchar *held = NULL;
  gint64 start = g_get_monotonic_time ();
  const gchar *reason = NULL;
  gboolean told = FALSE;
  int fd = -1, saved = 0;

  for (guint tries = 0; fd < 0 && tries < 100; tries++) {
    gboolean made = FALSE;

    fd = open_lock (file, lock, &reason, &made);
    if (fd < 0 && made && !reason) {
      GError *cause = NULL;

      safe_file_folder_error (&cause, file->at, errno);
      failed (error, cause, "lock", noun, shown);
      return -1;
    }
    if (fd < 0)
      break;
    if (!wait_lock (file, fd, shown, &start, &told)) {
      saved = errno;
      close (fd);
      fd = -1;
      break;
    }
    /* A lock file removed or replaced while it was waited on locks
     * nothing that the next writer would take. */
    if (!safe_file_still_named (file->at, lock, fd)) {
      close (fd);
      fd = -1;
      saved = EAGAIN;
    }
  }
  if (fd >= 0)
    return fd;
  if (!saved)
    saved = errno;
  if (saved == ETIMEDOUT)
    reason = held = g_strdup_printf ("another process has held it for %d seconds",
                                     SERVICE_FILE_LOCK_LIMIT);
  fail (error, "lock", noun, shown, saved, reason);
  return -1;
}

/* A file that grants no one write permission is kept as it is, by root too;
 * one that this process may not write is not replaced behind its owner's
 * back, though the folder would allow it. A new file renamed over one with
 * other hard links would split them: one name changed, the others not. */
static gboolean
may_write (ServiceFile *file, const gchar *name, const gchar *noun, const struct stat *st,
           GError **error)
{
  g_autofree gchar *links = NULL;
  const gchar *reason = safe_file_kind_reason (st->st_mode);

  if (reason || (reason = planted_reason (file, st)))
    return fail (error, "write", noun, name, EINVAL, reason);
  if ((st->st_mode & 0222) == 0)
    return fail (error, "write", noun, name, EPERM, "the file is read-only");
  if (st->st_nlink > 1) {
    links = g_strdup_printf ("the file has %lu hard links", (gulong) st->st_nlink);
    return fail (error, "write", noun, name, EMLINK, links);
  }
  if (faccessat (file->at->dir, file->at->name, W_OK, AT_EACCESS) < 0 && errno == EACCES)
    return fail (error, "write", noun, name, errno, NULL);
  return TRUE;
}

gboolean
service_file_writable (ServiceFile *file, const gchar *name, const gchar *noun, GError **error)
{
  struct stat st;

  return stat_file (file, &st) < 0 || may_write (file, name, noun, &st, error);
}

/* A new file beside FILE, renamed over it only once it is whole on disk. */
gboolean
service_file_replace (ServiceFile *file, const gchar *name, const gchar *noun,
                      const gchar *text, gboolean create, GError **error)
{
  GError *cause = NULL;
  struct stat old;

  if (stat_file (file, &old) == 0) {
    if (!may_write (file, name, noun, &old, error))
      return FALSE;
  } else if (create && errno == ENOENT) {
    stat_new (&old);
  } else {
    return fail (error, "write", noun, name, errno, NULL);
  }
  /* A file past the read bound would be one that no later load takes. */
  if (strlen (text) > SERVICE_FILE_MAX)
    return fail (error, "write", noun, name, EFBIG,
                 "the new text would be larger than " G_STRINGIFY (SERVICE_FILE_MAX_MIB)
                 " MiB, which no load reads; the file is left as it was");
  if (!safe_file_replace (file->at, text, strlen (text), old.st_mode & 07777, &old,
                          SAFE_FILE_DEFAULT, &cause))
    return failed (error, cause, "write", noun, name);
  return TRUE;
}
