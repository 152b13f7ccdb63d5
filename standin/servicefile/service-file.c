/* service-file.c: a service file reached by descriptor, through links only
 * as the kernel's own rule allows, read and locked as a regular file only,
 * and replaced by a whole new file renamed over it, for every writer of
 * service files alike. */
#define _GNU_SOURCE
#include "service-file.h"
#include "escape.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

struct ServiceFile {
  int dir;            /* the folder, O_PATH */
  struct stat folder; /* its owner and mode */
  gchar *name;        /* the file's name in it */
  gchar *path;        /* the folder's path and the name: for messages only */
  gchar *said;        /* the last refusal's reason */
  gboolean own;       /* in the run's folder: only this user's files */
};

int
service_file_folder (ServiceFile *file)
{
  return file->dir;
}

const gchar *
service_file_name (ServiceFile *file)
{
  return file->name;
}

void
service_file_free (ServiceFile *file)
{
  if (!file)
    return;
  close (file->dir);
  g_free (file->name);
  g_free (file->path);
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

static gboolean
shared (const struct stat *folder)
{
  return (folder->st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
}

/* The kernel's protected_symlinks and protected_regular rules alike: in a
 * world-writable sticky folder only what the user or the folder's owner
 * owns is trusted. */
static gboolean
trusted (const struct stat *folder, const struct stat *st)
{
  return !shared (folder) || st->st_uid == geteuid () || st->st_uid == folder->st_uid;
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

/* Follows the link FD, named PART in the walk's folder: the parts of its
 * text go before the rest. FALSE where the rule forbids it. */
static gboolean
follow (Walk *walk, int fd, const struct stat *st, const gchar *part, const gchar *verb,
        const gchar *noun, const gchar *name, GError **error)
{
  g_autofree gchar *raw = g_strdup_printf ("%s/%s", walk->done->str, part);
  g_autofree gchar *link = escape_shown (raw);
  g_autofree gchar *text = NULL;
  g_autofree gchar *reason = NULL;
  struct stat folder;

  if (++walk->links > 40)
    return fail (error, verb, noun, name, ELOOP, NULL);
  if (fstat (walk->dir, &folder) < 0)
    return fail (error, verb, noun, name, errno, NULL);
  if (!trusted (&folder, st)) {
    reason = g_strdup_printf ("not following '%s': in a shared folder, a link of uid %u, "
                              "who is neither this user nor the folder's owner", link,
                              (guint) st->st_uid);
    return fail (error, verb, noun, name, EACCES, reason);
  }
  if (!(text = read_link (fd)))
    return fail (error, verb, noun, name, errno, NULL);
  if (g_path_is_absolute (text)) {
    g_string_truncate (walk->done, 0);
    if (!restart (walk, TRUE))
      return fail (error, verb, noun, name, errno, NULL);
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

static ServiceFile *
reached (Walk *walk, const gchar *part, const gchar *verb, const gchar *noun, const gchar *name,
         GError **error)
{
  ServiceFile *file = g_new0 (ServiceFile, 1);

  file->dir = walk->dir;
  walk->dir = -1;
  file->name = g_strdup (part);
  file->path = g_strdup_printf ("%s/%s", walk->done->str, part);
  if (fstat (file->dir, &file->folder) == 0)
    return file;
  fail (error, verb, noun, name, errno, NULL);
  service_file_free (file);
  return NULL;
}

/* One part at a time, as the kernel walks a path, so that every link on the
 * way is checked, not only the last one, and what was checked is what is
 * used. */
ServiceFile *
service_file_reach (const gchar *path, gboolean follow_last, const gchar *verb,
                    const gchar *noun, GError **error)
{
  Walk walk = { g_string_new (NULL), G_QUEUE_INIT, -1, 0 };
  ServiceFile *file = NULL;
  gboolean ok = TRUE;
  gchar *part;

  push_parts (&walk.todo, path);
  if (!g_path_is_absolute (path)) {
    g_autofree gchar *cwd = g_get_current_dir ();

    g_string_assign (walk.done, strcmp (cwd, "/") == 0 ? "" : cwd);
  }
  if (!restart (&walk, g_path_is_absolute (path)))
    ok = fail (error, verb, noun, path, errno, NULL);
  while (ok && !file && (part = g_queue_pop_head (&walk.todo))) {
    G_GNUC_UNUSED g_autofree gchar *owned = part;
    gboolean last = g_queue_is_empty (&walk.todo);
    struct stat st;
    int fd;

    if (!*part || strcmp (part, ".") == 0 || strcmp (part, "..") == 0) {
      /* The path ends at a folder, which is no file to use. */
      if (last)
        ok = fail (error, verb, noun, path, EISDIR, NULL);
      else if (strcmp (part, "..") == 0 &&
               ((fd = openat (walk.dir, "..", O_PATH | O_DIRECTORY | O_CLOEXEC)) < 0 ||
                fstat (fd, &st) < 0 || !enter (&walk, part, fd, &st)))
        ok = fail (error, verb, noun, path, errno, NULL);
      continue;
    }
    fd = openat (walk.dir, part, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 && last && errno == ENOENT) {
      file = reached (&walk, part, verb, noun, path, error);
      ok = file != NULL;
    } else if (fd < 0 || fstat (fd, &st) < 0) {
      ok = fail (error, verb, noun, path, errno, NULL);
    } else if (S_ISLNK (st.st_mode) && (follow_last || !last)) {
      ok = follow (&walk, fd, &st, part, verb, noun, path, error);
      close (fd);
    } else if (last) {
      close (fd);
      file = reached (&walk, part, verb, noun, path, error);
      ok = file != NULL;
    } else if (!enter (&walk, part, fd, &st)) {
      ok = fail (error, verb, noun, path, errno, NULL);
    }
  }
  while ((part = g_queue_pop_head (&walk.todo)))
    g_free (part);
  if (walk.dir >= 0)
    close (walk.dir);
  g_string_free (walk.done, TRUE);
  return file;
}

ServiceFile *
service_file_at (int dir, const gchar *name, const gchar *shown)
{
  ServiceFile *file = g_new0 (ServiceFile, 1);

  file->dir = fcntl (dir, F_DUPFD_CLOEXEC, 3);
  file->name = g_strdup (name);
  file->path = g_strdup (shown);
  file->own = TRUE;
  if (file->dir >= 0 && fstat (file->dir, &file->folder) == 0)
    return file;
  service_file_free (file);
  return NULL;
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
  if (trusted (&file->folder, st))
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
  const gchar *reason = S_ISLNK (st->st_mode) ? "it is a symbolic link, which is not followed"
                                               : kind_reason (st->st_mode);

  if (!reason && file->own && st->st_uid != geteuid ())
    reason = say (file, g_strdup_printf ("a file of uid %u in the run's own folder",
                                         (guint) st->st_uid));
  if (!reason)
    reason = planted_reason (file, st);
  return reason ? reason : written_through_a_hard_link (flags, st);
}

/* The file the O_PATH descriptor FD holds, opened for real: through /proc,
 * which reaches that file and no other; without /proc, by its name again,
 * kept only if it is still that file. */
static int
reopen (ServiceFile *file, const gchar *entry, int fd, const struct stat *st, int flags)
{
  gchar proc[32];
  struct stat now;
  int real;

  g_snprintf (proc, sizeof proc, "/proc/self/fd/%d", fd);
  real = open (proc, flags | O_NOCTTY | O_CLOEXEC);
  if (real < 0 && errno == ENOENT && access ("/proc/self/fd", F_OK) < 0)
    real = openat (file->dir, entry, flags | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (real < 0)
    return -1;
  if (fstat (real, &now) == 0 && now.st_dev == st->st_dev && now.st_ino == st->st_ino &&
      fcntl (real, F_SETFL, fcntl (real, F_GETFL) & ~O_NONBLOCK) == 0)
    return real;
  close (real);
  errno = EAGAIN;
  return -1;
}

/* What is there is looked at through an O_PATH descriptor, which opens
 * nothing: a device or a FIFO is refused before any open could reach it. */
int
service_file_open (ServiceFile *file, const gchar *name, int flags, mode_t mode,
                   const gchar **reason)
{
  const gchar *entry = name ? name : file->name;
  struct stat st;
  int fd, real = -1, saved;

  *reason = NULL;
  if (flags & O_CREAT)
    fd = openat (file->dir, entry, flags | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
  else
    fd = openat (file->dir, entry, O_PATH | O_NOFOLLOW | O_CLOEXEC);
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
  real = reopen (file, entry, fd, &st, flags);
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

static int
stat_file (ServiceFile *file, struct stat *st)
{
  return fstatat (file->dir, file->name, st, AT_SYMLINK_NOFOLLOW);
}

gboolean
service_file_remove (ServiceFile *file, const struct stat *made)
{
  struct stat named;

  return stat_file (file, &named) == 0 && made->st_dev == named.st_dev &&
         made->st_ino == named.st_ino && unlinkat (file->dir, file->name, 0) == 0;
}

static void
sync_dir (ServiceFile *file)
{
  int fd = openat (file->dir, ".", O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);

  if (fd >= 0) {
    fsync (fd);
    close (fd);
  }
}

/* flock needs only a descriptor open for reading: whoever may write the
 * file is let read its lock, whatever the umask of the lock's maker, and the
 * lock takes the file's owner and group where this process may give them. */
static void
share_lock (int fd, ServiceFile *file)
{
  struct stat st;

  if (stat_file (file, &st) < 0)
    stat_new (&st);
  if (copy_owner_and_mode (fd, &st))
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

/* A lock file removed or replaced while it was waited on locks nothing that
 * the next writer would take. */
static gboolean
still_named (ServiceFile *file, const gchar *lock, int fd)
{
  struct stat held, named;

  return fstat (fd, &held) == 0 && fstatat (file->dir, lock, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

int
service_file_lock (ServiceFile *file, const gchar *noun, GError **error)
{
  g_autofree gchar *lock = g_strconcat (file->name, ".lock", NULL);
  g_autofree gchar *shown = g_strconcat (file->path, ".lock", NULL);
  g_autofree gchar *held = NULL;
  gint64 start = g_get_monotonic_time ();
  const gchar *reason = NULL;
  gboolean told = FALSE;
  int fd = -1, saved = 0;

  for (guint tries = 0; fd < 0 && tries < 100; tries++) {
    gboolean made = FALSE;

    fd = open_lock (file, lock, &reason, &made);
    if (fd < 0 && made && !reason) {
      fail_folder (error, "lock", noun, shown, shown, errno);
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
    if (!still_named (file, lock, fd)) {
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
  const gchar *reason = kind_reason (st->st_mode);

  if (reason || (reason = planted_reason (file, st)))
    return fail (error, "write", noun, name, EINVAL, reason);
  if ((st->st_mode & 0222) == 0)
    return fail (error, "write", noun, name, EPERM, "the file is read-only");
  if (st->st_nlink > 1) {
    links = g_strdup_printf ("the file has %lu hard links", (gulong) st->st_nlink);
    return fail (error, "write", noun, name, EMLINK, links);
  }
  if (faccessat (file->dir, file->name, W_OK, AT_EACCESS) < 0 && errno == EACCES)
    return fail (error, "write", noun, name, errno, NULL);
  return TRUE;
}

gboolean
service_file_writable (ServiceFile *file, const gchar *name, const gchar *noun, GError **error)
{
  struct stat st;

  return stat_file (file, &st) < 0 || may_write (file, name, noun, &st, error);
}

/* NAME.tmp-XXXXXX, as the writers make them. */
static gboolean
is_temporary (const gchar *entry, const gchar *name)
{
  gsize len = strlen (name);

  return strncmp (entry, name, len) == 0 && strncmp (entry + len, ".tmp-", 5) == 0 &&
         strlen (entry + len + 5) == 6;
}

/* A writer killed between making its temporary file and renaming it left
 * the file behind; no live writer holds one while this one holds the lock. */
static void
remove_stale (ServiceFile *file)
{
  int fd = openat (file->dir, ".", O_RDONLY | O_DIRECTORY | O_NOCTTY | O_CLOEXEC);
  DIR *dir = fd >= 0 ? fdopendir (fd) : NULL;
  struct dirent *entry;

  if (!dir) {
    if (fd >= 0)
      close (fd);
    return;
  }
  while ((entry = readdir (dir))) {
    struct stat st;

    if (is_temporary (entry->d_name, file->name) &&
        fstatat (fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG (st.st_mode))
      unlinkat (fd, entry->d_name, 0);
  }
  closedir (dir);
}

/* A new file with a name no other file has, in FILE's folder. */
static int
make_temporary (ServiceFile *file, gchar **tmp)
{
  static const gchar letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";

  for (guint tries = 0; tries < 100; tries++) {
    gchar suffix[7];
    int fd;

    for (guint i = 0; i < 6; i++)
      suffix[i] = letters[g_random_int_range (0, sizeof letters - 1)];
    suffix[6] = '\0';
    g_free (*tmp);
    *tmp = g_strconcat (file->name, ".tmp-", suffix, NULL);
    fd = openat (file->dir, *tmp, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC,
                 0600);
    if (fd >= 0 || errno != EEXIST)
      return fd;
  }
  return -1;
}

/* A new file beside FILE, renamed over it only once it is whole on disk. */
gboolean
service_file_replace (ServiceFile *file, const gchar *name, const gchar *noun,
                      const gchar *text, gboolean create, GError **error)
{
  g_autofree gchar *tmp = NULL;
  struct stat old;
  gboolean ok;
  int fd, saved;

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
  remove_stale (file);
  fd = make_temporary (file, &tmp);
  if (fd < 0)
    return fail_folder (error, "write", noun, name, file->path, errno);
  ok = write_all (fd, text, strlen (text)) && copy_owner_and_mode (fd, &old) && fsync (fd) == 0;
  saved = errno;
  if (close (fd) < 0 && ok) {
    ok = FALSE;
    saved = errno;
  }
  if (ok && renameat (file->dir, tmp, file->dir, file->name) < 0) {
    saved = errno;
    unlinkat (file->dir, tmp, 0);
    return fail_folder (error, "write", noun, name, file->path, saved);
  }
  if (!ok) {
    unlinkat (file->dir, tmp, 0);
    return fail (error, "write", noun, name, saved, NULL);
  }
  sync_dir (file);
  return TRUE;
}
