/* trace.c: the ZEM_TRACE log of calls that reach the service, and the count
 * of objects still alive at exit. */
#define _GNU_SOURCE
#include "zem-private.h"
#include "runner-note.h"
#include "service-file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int trace_fd = -1;

/* The trace may lie in a shared folder: it is never opened through a final
 * link, made only new, and only a regular file is written. Several processes
 * may be making it at once; the one that loses takes the winner's. */
static int
open_trace (const gchar *path, const gchar **reason)
{
  int fd = -1;

  for (guint tries = 0; fd < 0 && tries < 5; tries++) {
    fd = service_file_open (path, O_WRONLY | O_APPEND, 0, reason);
    if (fd >= 0 || errno != ENOENT || *reason)
      break;
    fd = service_file_open (path, O_WRONLY | O_APPEND | O_CREAT, 0666, reason);
    if (fd < 0 && (errno != EEXIST || *reason))
      break;
  }
  return fd;
}

/* A trace asked for and not written is said at once, and under the runner
 * ends the run with the runner's own failure status. */
static void
trace_failed (const gchar *path, const gchar *reason)
{
  g_autofree gchar *message = g_strdup_printf ("Cannot open trace file '%s': %s", path,
                                               reason ? reason : g_strerror (errno));

  fprintf (stderr, "%s: %s\n", program_invocation_short_name, message);
  runner_note_failure (message);
}

/* Each line goes out in one write(2) on an O_APPEND descriptor: nothing is
 * buffered that an exit(1) could lose, and lines of several processes do not
 * interleave. */
static int
trace_open (void)
{
  static gsize once;

  if (g_once_init_enter (&once)) {
    const gchar *path = g_getenv ("ZEM_TRACE");
    const gchar *reason = NULL;

    if (path && *path && (trace_fd = open_trace (path, &reason)) < 0)
      trace_failed (path, reason);
    g_once_init_leave (&once, 1);
  }
  return trace_fd;
}

gboolean
trace_on (void)
{
  return trace_open () >= 0;
}

void
trace_line (const gchar *line)
{
  int fd = trace_open ();
  g_autofree gchar *text = NULL;
  gsize len, done = 0;

  if (fd < 0)
    return;
  text = g_strconcat (line, "\n", NULL);
  len = strlen (text);
  while (done < len) {
    ssize_t n = write (fd, text + done, len - done);

    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return;
    done += (gsize) n;
  }
}

void
trace_printf (const gchar *format, ...)
{
  g_autofree gchar *line = NULL;
  va_list args;

  if (!trace_on ())
    return;
  va_start (args, format);
  line = g_strdup_vprintf (format, args);
  va_end (args);
  trace_line (line);
}

/* A destructor runs at exit(), whatever the status, and after main returns. */
__attribute__ ((destructor)) static void
trace_alive (void)
{
  trace_printf ("alive streams=%d maps=%d", stream_alive (), map_alive ());
}
