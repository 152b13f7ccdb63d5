/* runner-note.c: the note of failures in the runner's private folder, one
 * line a failure, appended by every process of the command that had one. */
#include "runner-note.h"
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
  /* The folder is the runner's own, closed to every other user. */
  fd = open (path, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0)
    return;
  line = g_strconcat (message, "\n", NULL);
  service_file_write (fd, line, strlen (line));
  close (fd);
}
