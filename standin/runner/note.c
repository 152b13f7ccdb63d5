/* note.c: the note of failures in the runner's private folder, one
 * line a failure, appended by every process of the command that had one. */
#include "note.h"
#include "service-file.h"

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

void
runner_note_failure (const gchar *message)
{
  const gchar *path = g_getenv ("ZEM_STANDIN_FAILED");
  g_autofree gchar *line = NULL;
  int fd;

  if (!path || !*path)
    return;
  /* The folder is the runner's own, closed to every other user; it is
   * reached as any other file is all the same. */
  fd = service_file_open_path (path, O_WRONLY | O_APPEND, 0600, "note", "", NULL);
  if (fd < 0)
    return;
  line = g_strconcat (message, "\n", NULL);
  service_file_write (fd, line, strlen (line));
  close (fd);
}

/* The note lies in the run's folder. */
gchar *
runner_file (const gchar *name)
{
  const gchar *note = g_getenv ("ZEM_STANDIN_FAILED");
  g_autofree gchar *folder = NULL;

  if (!note || !g_path_is_absolute (note))
    return NULL;
  folder = g_path_get_dirname (note);
  return g_build_filename (folder, name, NULL);
}
