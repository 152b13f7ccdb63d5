// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* note.c: the run's folder, handed from the runner to every process
 * of its command by descriptor (and by path, for those that closed it),
 * checked by each before it is used, and the files in it, each made new
 * and opened as a service file is. */
#define _GNU_SOURCE
#include "note.h"
#include "escape.h"
#include "safe-file.h"
#include "service-file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

/* Variables that runners before this hand-off set to paths: obeyed, they
 * would let whoever sets them have any file written. */
static const gchar *const retired[] = { "ZEM_FAULT_COUNTS", "ZEM_STANDIN_FAILED" };

gboolean
runner_folder_hand (int fd, const gchar *path)
{
  g_autofree gchar *value = NULL;
  struct stat st;

  if (fstat (fd, &st) < 0)
    return FALSE;
  value = g_strdup_printf ("%d:%" G_GUINT64_FORMAT ":%" G_GUINT64_FORMAT ":%s", fd,
                           (guint64) st.st_dev, (guint64) st.st_ino, path);
  for (guint i = 0; i < G_N_ELEMENTS (retired); i++)
    g_unsetenv (retired[i]);
  return g_setenv (RUNNER_FOLDER_VARIABLE, value, TRUE);
}

/* A number at *P and the ':' after it, which the LAST may go without. */
static gboolean
parse_number (const gchar **p, gboolean last, guint64 *value)
{
  gchar *after;

  if (!g_ascii_isdigit (**p))
    return FALSE;
  errno = 0;
  *value = g_ascii_strtoull (*p, &after, 10);
  if (errno || (*after != ':' && !(last && !*after)))
    return FALSE;
  *p = *after ? after + 1 : after;
  return TRUE;
}

/* Why ST is not the run's folder DEV:INO, of this user's alone; NULL where it is. */
static const gchar *
not_the_folder (const struct stat *st, guint64 dev, guint64 ino)
{
  if (!S_ISDIR (st->st_mode) || (guint64) st->st_dev != dev || (guint64) st->st_ino != ino)
    return "is not the folder it names";
  if (st->st_uid != geteuid () || (st->st_mode & 07777) != 0700)
    return "is no folder of this user's alone";
  return NULL;
}

/* Why NAME is not as the runner names its folder, or NULL. Anyone may read a
 * folder's numbers and mode: by them alone, any folder of this user's alone
 * (root's home) would be taken for the run's. */
static const gchar *
name_refusal (const gchar *name)
{
  if (g_str_has_prefix (name, RUNNER_FOLDER_PREFIX) &&
      strlen (name) == strlen (RUNNER_FOLDER_PREFIX) + RUNNER_FOLDER_RANDOM)
    return NULL;
  return "is not named as the runner names its folder";
}

/* The folder at PATH, reached by the walk and opened without following a
 * last link, in *FD; why not, else NULL. */
static gchar *
path_refusal (const gchar *path, guint64 dev, guint64 ino, int *fd)
{
  g_autoptr (GError) error = NULL;
  g_autoptr (SafeFile) at = safe_file_reach (path, FALSE, &error);
  const gchar *why = "is not the folder it names";
  struct stat st;

  if (!at)
    return g_strdup_printf ("'%s': %s", path, error->message);
  *fd = openat (at->dir, at->name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (*fd < 0)
    return g_strdup_printf ("'%s': %s", path, g_strerror (errno));
  if (fstat (*fd, &st) == 0 && !(why = not_the_folder (&st, dev, ino)) &&
      !(why = name_refusal (at->name)))
    return NULL;
  close (*fd);
  *fd = -1;
  return g_strdup_printf ("'%s' %s", path, why);
}

/* Why VALUE hands on no folder of the run's: NULL where it does. The
 * descriptor must hold the very folder the runner made, as a process it
 * started (or theirs) inherits it, whoever set the variable. A process that
 * closed it on the way (as Python's subprocess does) opens the folder by
 * the path that follows, and takes it only where it is that very folder,
 * under the name the runner gave it. */
static gchar *
refusal (const gchar *value, int *fd)
{
  guint64 n, dev, ino;
  g_autofree gchar *why = NULL, *by_path = NULL;
  struct stat st;

  if (!parse_number (&value, FALSE, &n) || !parse_number (&value, FALSE, &dev) ||
      !parse_number (&value, TRUE, &ino) || n > G_MAXINT || (*value && *value != '/'))
    return g_strdup ("it is not FD:DEV:INO:PATH");
  *fd = (int) n;
  if (fstat (*fd, &st) < 0)
    why = g_strdup_printf ("descriptor %d: %s", *fd, g_strerror (errno));
  else if (not_the_folder (&st, dev, ino))
    why = g_strdup_printf ("descriptor %d %s", *fd, not_the_folder (&st, dev, ino));
  if (!why || !*value)
    return g_steal_pointer (&why);
  by_path = path_refusal (value, dev, ino, fd);
  return by_path ? g_strdup_printf ("%s, and %s", why, by_path) : NULL;
}

static void
ignoring (const gchar *variable, const gchar *why)
{
  g_autofree gchar *shown = escape_shown (why);

  fprintf (stderr, "%s: ignoring %s: %s\n", program_invocation_short_name, variable, shown);
}

static int
check_once (void)
{
  const gchar *value = g_getenv (RUNNER_FOLDER_VARIABLE);
  g_autofree gchar *why = NULL;
  int fd = -1;

  for (guint i = 0; i < G_N_ELEMENTS (retired); i++)
    if (g_getenv (retired[i]))
      ignoring (retired[i], "only zem-standin's own folder of the run is used");
  if (!value)
    return -1;
  why = refusal (value, &fd);
  if (!why)
    return fd;
  ignoring (RUNNER_FOLDER_VARIABLE, why);
  return -1;
}

int
runner_folder (void)
{
  static gsize once;
  static int folder = -1;

  if (g_once_init_enter (&once)) {
    folder = check_once ();
    g_once_init_leave (&once, 1);
  }
  return folder;
}

static int
locked (int fd, const gchar *name, const gchar *verb, GError **error)
{
  while (fd >= 0 && flock (fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      int code = errno;

      close (fd);
      g_set_error (error, G_FILE_ERROR, g_file_error_from_errno (code),
                   "Cannot %s the run's '%s': %s", verb, name, g_strerror (code));
      return -1;
    }
  }
  return fd;
}

/* The folder is the runner's own, closed to every other user; what is in
 * it is opened as any other file is all the same. */
static int
open_run_file (const gchar *name, int flags, const gchar *verb, GError **error)
{
  int dir = runner_folder ();
  g_autoptr (ServiceFile) file = NULL;

  if (dir < 0)
    return -1;
  file = service_file_at (dir, name, name);
  if (!file) {
    g_set_error (error, G_FILE_ERROR, g_file_error_from_errno (errno),
                 "Cannot %s the run's '%s': %s", verb, name, g_strerror (errno));
    return -1;
  }
  return service_file_open_made (file, flags, 0600, verb, "the run's ", name, error);
}

int
runner_file_lock (const gchar *name, const gchar *verb, GError **error)
{
  return locked (open_run_file (name, O_RDWR, verb, error), name, verb, error);
}

GString *
runner_file_read (int fd, const gchar *name, const gchar *verb, GError **error)
{
  return service_file_read_fd (fd, RUNNER_FILE_MAX, verb, name, "the run's ", error);
}

gboolean
runner_file_rewrite (int fd, const gchar *text)
{
  gsize len = strlen (text);

  if (len > RUNNER_FILE_MAX) {
    errno = EFBIG;
    return FALSE;
  }
  return ftruncate (fd, 0) == 0 && lseek (fd, 0, SEEK_SET) == 0 &&
         service_file_write (fd, text, len);
}

void
runner_note_failure (const gchar *message)
{
  g_autofree gchar *shown = escape_shown (message);
  g_autofree gchar *line = g_strconcat (shown, "\n", NULL);
  int fd = open_run_file ("failed", O_WRONLY | O_APPEND, "note a failure in", NULL);

  if (fd < 0)
    return;
  service_file_write (fd, line, strlen (line));
  close (fd);
}
