// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* safe-file.c: the one walk of a path by descriptor, as systemd's chase
 * walks one, and the one replacement of a file by a new one renamed over
 * it, for every program of the tree that writes a file. */
#define _GNU_SOURCE
#include "safe-file.h"
#include "escape.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <unistd.h>

void
safe_file_free (SafeFile *file)
{
  if (!file)
    return;
  if (file->dir >= 0)
    close (file->dir);
  g_free (file->name);
  g_free (file->path);
  g_free (file);
}

static gboolean
fail (GError **error, int code, const gchar *reason)
{
  g_set_error_literal (error, G_FILE_ERROR, g_file_error_from_errno (code),
                       reason ? reason : g_strerror (code));
  return FALSE;
}

gboolean
safe_file_folder_error (GError **error, const SafeFile *file, int code)
{
  g_autofree gchar *dir = g_path_get_dirname (file->path);
  g_autofree gchar *shown = escape_shown (dir);
  g_autofree gchar *reason = NULL;

  if (code != EACCES && code != EPERM)
    return fail (error, code, NULL);
  reason = g_strdup_printf ("its folder '%s': %s", shown, g_strerror (code));
  return fail (error, code, reason);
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

static gchar *
read_link (int fd)
{
  gchar text[PATH_MAX];
  ssize_t n = readlinkat (fd, "", text, sizeof text);

  if (n < 0 || (gsize) n >= sizeof text) {
    if (n >= 0)
      errno = ENAMETOOLONG;
    return NULL;
  }
  return g_strndup (text, (gsize) n);
}

typedef struct {
  GString *done; /* the path of DIR, "" for the root */
  GQueue todo;   /* the parts still to walk */
  int dir;
  guint links;
} Walk;

static gboolean
restart (Walk *walk, gboolean absolute)
{
  int fd = open (absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);

  if (fd < 0)
    return FALSE;
  if (walk->dir >= 0)
    close (walk->dir);
  walk->dir = fd;
  return TRUE;
}

static gboolean
ours (uid_t uid)
{
  return uid == 0 || uid == geteuid ();
}

/* Whoever owns a link, or the folder it lies in, can point it anywhere:
 * as systemd's chase and OpenSSH's StrictModes judge a path, only root's
 * and this user's are trusted, whatever the kernel's protected_symlinks. */
static gchar *
link_refusal (const gchar *link, const struct stat *folder, const struct stat *st)
{
  g_autofree gchar *shown = escape_shown (link);

  if (!ours (st->st_uid))
    return g_strdup_printf ("not following '%s': the link belongs to uid %u, who is neither "
                            "root nor this user", shown, (guint) st->st_uid);
  if (!ours (folder->st_uid))
    return g_strdup_printf ("not following '%s': its folder belongs to uid %u, who is neither "
                            "root nor this user", shown, (guint) folder->st_uid);
  return NULL;
}

/* Follows the link FD, named PART in the walk's folder: the parts of its
 * text go before the rest. FALSE where it is not to be followed. */
static gboolean
follow (Walk *walk, int fd, const struct stat *st, const gchar *part, GError **error)
{
  g_autofree gchar *link = g_strdup_printf ("%s/%s", walk->done->str, part);
  g_autofree gchar *text = NULL;
  g_autofree gchar *reason = NULL;
  struct stat folder;

  if (++walk->links > 40)
    return fail (error, ELOOP, NULL);
  if (fstat (walk->dir, &folder) < 0)
    return fail (error, errno, NULL);
  if ((reason = link_refusal (link, &folder, st)))
    return fail (error, EACCES, reason);
  if (!(text = read_link (fd)))
    return fail (error, errno, NULL);
  if (g_path_is_absolute (text)) {
    g_string_truncate (walk->done, 0);
    if (!restart (walk, TRUE))
      return fail (error, errno, NULL);
  }
  push_parts (&walk->todo, text);
  return TRUE;
}

/* One step into PART, a folder on the way: FALSE with errno set. */
static gboolean
enter (Walk *walk, const gchar *part, int fd, const struct stat *st)
{
  if (!S_ISDIR (st->st_mode)) {
    close (fd);
    errno = ENOTDIR;
    return FALSE;
  }
  close (walk->dir);
  walk->dir = fd;
  if (strcmp (part, "..") == 0)
    drop_last (walk->done);
  else
    g_string_append_printf (walk->done, "/%s", part);
  return TRUE;
}

static SafeFile *
reached (Walk *walk, const gchar *part, GError **error)
{
  SafeFile *file = g_new0 (SafeFile, 1);

  file->dir = walk->dir;
  walk->dir = -1;
  file->name = g_strdup (part);
  file->path = g_strdup_printf ("%s/%s", walk->done->str, part);
  if (fstat (file->dir, &file->folder) == 0)
    return file;
  fail (error, errno, NULL);
  safe_file_free (file);
  return NULL;
}

/* A part that names a folder, not a file: "", "." or "..". */
static gboolean
step_in_place (Walk *walk, const gchar *part, gboolean last, GError **error)
{
  struct stat st;
  int fd;

  if (last)
    return fail (error, EISDIR, NULL);
  if (strcmp (part, "..") != 0)
    return TRUE;
  fd = openat (walk->dir, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0 || fstat (fd, &st) < 0 || !enter (walk, part, fd, &st))
    return fail (error, errno, NULL);
  return TRUE;
}

/* One part: FALSE on a refusal; *FILE set once the last part is reached. */
static gboolean
step (Walk *walk, const gchar *part, gboolean follow_last, SafeFile **file, GError **error)
{
  gboolean last = g_queue_is_empty (&walk->todo);
  struct stat st;
  gboolean ok;
  int fd;

  if (!*part || strcmp (part, ".") == 0 || strcmp (part, "..") == 0)
    return step_in_place (walk, part, last, error);
  fd = openat (walk->dir, part, O_PATH | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0 && last && errno == ENOENT)
    return (*file = reached (walk, part, error)) != NULL;
  if (fd < 0 || fstat (fd, &st) < 0) {
    ok = fail (error, errno, NULL);
    if (fd >= 0)
      close (fd);
    return ok;
  }
  if (S_ISLNK (st.st_mode) && (follow_last || !last)) {
    ok = follow (walk, fd, &st, part, error);
    close (fd);
    return ok;
  }
  if (last) {
    close (fd);
    return (*file = reached (walk, part, error)) != NULL;
  }
  return enter (walk, part, fd, &st) || fail (error, errno, NULL);
}

/* One part at a time, as the kernel walks a path, so that every link on the
 * way is checked, not only the last one, and what was checked is what is
 * used. */
SafeFile *
safe_file_reach (const gchar *path, gboolean follow_last, GError **error)
{
  Walk walk = { g_string_new (NULL), G_QUEUE_INIT, -1, 0 };
  SafeFile *file = NULL;
  gboolean ok = TRUE;
  gchar *part;

  push_parts (&walk.todo, path);
  if (!g_path_is_absolute (path)) {
    g_autofree gchar *cwd = g_get_current_dir ();

    g_string_assign (walk.done, strcmp (cwd, "/") == 0 ? "" : cwd);
  }
  if (!restart (&walk, g_path_is_absolute (path)))
    ok = fail (error, errno, NULL);
  while (ok && !file && (part = g_queue_pop_head (&walk.todo))) {
    ok = step (&walk, part, follow_last, &file, error);
    g_free (part);
  }
  while ((part = g_queue_pop_head (&walk.todo)))
    g_free (part);
  if (walk.dir >= 0)
    close (walk.dir);
  g_string_free (walk.done, TRUE);
  return file;
}

SafeFile *
safe_file_at (int dir, const gchar *name, const gchar *shown)
{
  SafeFile *file = g_new0 (SafeFile, 1);

  file->dir = fcntl (dir, F_DUPFD_CLOEXEC, 3);
  file->name = g_strdup (name);
  file->path = g_strdup (shown);
  if (file->dir >= 0 && fstat (file->dir, &file->folder) == 0)
    return file;
  safe_file_free (file);
  return NULL;
}

int
safe_file_stat (const SafeFile *file, const gchar *name, struct stat *st)
{
  return fstatat (file->dir, name ? name : file->name, st, AT_SYMLINK_NOFOLLOW);
}

/* A name removed or replaced meanwhile is no longer the file that FD holds. */
gboolean
safe_file_still_named (const SafeFile *file, const gchar *name, int fd)
{
  struct stat held, named;

  return fstat (fd, &held) == 0 && safe_file_stat (file, name, &named) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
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
  { S_IFLNK, "it is a symbolic link, which is not followed" },
};

const gchar *
safe_file_kind_reason (mode_t mode)
{
  for (guint i = 0; i < G_N_ELEMENTS (kinds); i++)
    if ((mode & S_IFMT) == kinds[i].type)
      return kinds[i].reason;
  return S_ISREG (mode) ? NULL : "it is not a regular file";
}

int
safe_file_reopen (const SafeFile *file, const gchar *name, int fd, const struct stat *st,
                  int flags)
{
  gchar proc[32];
  struct stat now;
  int real;

  g_snprintf (proc, sizeof proc, "/proc/self/fd/%d", fd);
  real = open (proc, flags | O_NOCTTY | O_CLOEXEC);
  if (real < 0 && errno == ENOENT && access ("/proc/self/fd", F_OK) < 0)
    real = openat (file->dir, name, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (real < 0)
    return -1;
  if (fstat (real, &now) == 0 && now.st_dev == st->st_dev && now.st_ino == st->st_ino &&
      fcntl (real, F_SETFL, fcntl (real, F_GETFL) & ~O_NONBLOCK) == 0)
    return real;
  close (real);
  errno = EAGAIN;
  return -1;
}

gboolean
safe_file_give_owner (int fd, const struct stat *old)
{
  /* The mode comes last, as a chown clears the set-id bits. */
  if (old->st_uid != (uid_t) -1 && fchown (fd, old->st_uid, old->st_gid) < 0 &&
      (errno != EPERM || (fchown (fd, (uid_t) -1, old->st_gid) < 0 && errno != EPERM)))
    return FALSE;
  return fchmod (fd, old->st_mode & 07777) == 0;
}

gboolean
safe_file_write (int fd, const gchar *text, gsize len)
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
 * process by default and leaves its new file behind. Held back, the write
 * fails with EFBIG instead, and the signal it raised is taken off before it
 * can be delivered. */
static gboolean
write_held (int fd, const gchar *text, gsize len)
{
  struct timespec now = { 0, 0 };
  sigset_t xfsz, mask, pending;
  gboolean held, ok;
  int saved;

  sigemptyset (&xfsz);
  sigaddset (&xfsz, SIGXFSZ);
  pthread_sigmask (SIG_BLOCK, &xfsz, &mask);
  held = sigpending (&pending) == 0 && sigismember (&pending, SIGXFSZ);
  ok = safe_file_write (fd, text, len);
  saved = errno;
  if (!held && sigpending (&pending) == 0 && sigismember (&pending, SIGXFSZ))
    sigtimedwait (&xfsz, NULL, &now);
  pthread_sigmask (SIG_SETMASK, &mask, NULL);
  errno = saved;
  return ok;
}

typedef enum { STALE_GONE, STALE_BUSY, STALE_REFUSED } Stale;

/* Why the file ST at TMP is not to be removed, or NULL. */
static gchar *
in_the_way (const gchar *tmp_path, const struct stat *st)
{
  g_autofree gchar *shown = escape_shown (tmp_path);
  const gchar *kind = safe_file_kind_reason (st->st_mode);

  if (kind)
    return g_strdup_printf ("'%s' is in the way: %s", shown, kind);
  if (st->st_uid != geteuid ())
    return g_strdup_printf ("'%s' is in the way: a file of uid %u, not this user's", shown,
                            (guint) st->st_uid);
  return NULL;
}

/* The new file TMP that another writer left: a live one holds its lock, a
 * dead one's is removed, if it is this user's regular file. */
static Stale
clear_stale (SafeFile *file, const gchar *tmp, GError **error)
{
  g_autofree gchar *tmp_path = g_strconcat (file->path, ".tmp", NULL);
  g_autofree gchar *reason = NULL;
  int fd = openat (file->dir, tmp, O_PATH | O_NOFOLLOW | O_CLOEXEC), real = -1;
  Stale stale = STALE_GONE;
  struct stat st;

  if (fd < 0)
    return errno == ENOENT ? STALE_GONE : (fail (error, errno, NULL), STALE_REFUSED);
  if (fstat (fd, &st) < 0 || (reason = in_the_way (tmp_path, &st)) ||
      (real = safe_file_reopen (file, tmp, fd, &st, O_RDONLY)) < 0) {
    fail (error, reason ? EEXIST : errno, reason);
    stale = STALE_REFUSED;
  } else if (flock (real, LOCK_EX | LOCK_NB) < 0) {
    stale = STALE_BUSY;
  } else if (safe_file_still_named (file, tmp, real)) {
    unlinkat (file->dir, tmp, 0);
  }
  if (real >= 0)
    close (real);
  close (fd);
  return stale;
}

/* FILE.tmp made new with O_EXCL and locked: returns its descriptor, or -1. */
static int
make_temporary (SafeFile *file, const gchar *tmp, GError **error)
{
  gint64 end = g_get_monotonic_time () + SAFE_FILE_WRITER_LIMIT * G_USEC_PER_SEC;
  g_autofree gchar *shown = NULL;
  g_autofree gchar *reason = NULL;
  Stale stale;

  while (g_get_monotonic_time () < end) {
    int fd = openat (file->dir, tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY |
                     O_CLOEXEC, 0600);

    if (fd >= 0 && flock (fd, LOCK_EX | LOCK_NB) == 0 && safe_file_still_named (file, tmp, fd))
      return fd;
    if (fd >= 0) {
      /* A remover that took it for a dead writer's holds it: it goes. */
      close (fd);
      continue;
    }
    if (errno != EEXIST) {
      safe_file_folder_error (error, file, errno);
      return -1;
    }
    stale = clear_stale (file, tmp, error);
    if (stale == STALE_REFUSED)
      return -1;
    if (stale == STALE_BUSY)
      g_usleep (10000);
  }
  shown = escape_shown (file->path);
  reason = g_strdup_printf ("another process has been writing '%s.tmp' for %d seconds", shown,
                            SAFE_FILE_WRITER_LIMIT);
  fail (error, ETIMEDOUT, reason);
  return -1;
}

static void
sync_dir (SafeFile *file)
{
  int fd = openat (file->dir, ".", O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);

  if (fd >= 0) {
    fsync (fd);
    close (fd);
  }
}

/* The new file's owner and mode: the old one's, or MODE. */
static gboolean
give_mode (int fd, const struct stat *old, mode_t mode)
{
  return old ? safe_file_give_owner (fd, old) : fchmod (fd, mode) == 0;
}

/* FALSE where what is at FILE's name now is no file to replace. */
static gboolean
replaceable (SafeFile *file, GError **error)
{
  struct stat old;
  const gchar *kind;

  if (safe_file_stat (file, NULL, &old) < 0)
    return errno == ENOENT || fail (error, errno, NULL);
  kind = safe_file_kind_reason (old.st_mode);
  return !kind || fail (error, S_ISDIR (old.st_mode) ? EISDIR : EINVAL, kind);
}

gboolean
safe_file_replace (SafeFile *file, const gchar *text, gsize len, mode_t mode,
                   const struct stat *keep, SafeFileFlags flags, GError **error)
{
  g_autofree gchar *tmp = g_strconcat (file->name, ".tmp", NULL);
  gboolean sync = !(flags & SAFE_FILE_NO_SYNC), ok;
  int fd, held, saved;

  if (!replaceable (file, error) || (fd = make_temporary (file, tmp, error)) < 0)
    return FALSE;
  ok = write_held (fd, text, len) && give_mode (fd, keep, mode) &&
       (!sync || fsync (fd) == 0);
  saved = errno;
  /* The lock stays on a second descriptor until the rename is done, so that
   * no other writer takes the whole new file for a dead one's. */
  held = fcntl (fd, F_DUPFD_CLOEXEC, 0);
  if (close (fd) < 0 && ok) {
    ok = FALSE;
    saved = errno;
  }
  if (ok && renameat (file->dir, tmp, file->dir, file->name) < 0) {
    ok = safe_file_folder_error (error, file, errno);
  } else if (!ok) {
    fail (error, saved, NULL);
  }
  if (!ok)
    unlinkat (file->dir, tmp, 0);
  if (held >= 0)
    close (held);
  if (ok && sync)
    sync_dir (file);
  return ok;
}
