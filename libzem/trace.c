/* trace.c: the ZEM_TRACE log of calls that reach the service, and the count
 * of objects still alive at exit. */
#include "zem-private.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <string.h>
#include <unistd.h>

static int trace_fd = -1;

/* Each line goes out in one write(2) on an O_APPEND descriptor: nothing is
 * buffered that an exit(1) could lose, and lines of several processes do not
 * interleave. */
static int
trace_open (void)
{
  static gsize once;

  if (g_once_init_enter (&once)) {
    const gchar *path = g_getenv ("ZEM_TRACE");

    if (path && *path)
      trace_fd = open (path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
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
