// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* trace.c: the ZEM_TRACE log of calls that reach the service, each line led
 * by the caller's pid, and the count of objects still alive at exit. */
#define _GNU_SOURCE
#include "zem-private.h"
#include "escape.h"
#include "note.h"
#include "service-file.h"

#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int trace_fd = -1;
static const gchar *trace_path;

/* A trace asked for and not written is said at once, and under the runner
 * ends the run with the runner's own failure status. */
static void
trace_failed (const gchar *message)
{
  g_autofree gchar *shown = escape_shown (message);

  fprintf (stderr, "%s: %s\n", program_invocation_short_name, shown);
  runner_note_failure (message);
}

/* The trace may lie in a shared folder: it is reached as a service file is,
 * never opened through a final link, and only a regular file is written.
 * Each line goes out in one write(2) on an O_APPEND descriptor: nothing is
 * buffered that an exit(1) could lose, and lines of several processes do not
 * interleave. */
static int
trace_open (void)
{
  static gsize once;

  if (g_once_init_enter (&once)) {
    const gchar *path = g_getenv ("ZEM_TRACE");
    g_autoptr (GError) error = NULL;

    if (path && *path) {
      trace_path = path;
      trace_fd = service_file_open_path (path, O_WRONLY | O_APPEND, 0666, "open",
                                         "trace file ", &error);
      if (trace_fd < 0)
        trace_failed (error->message);
    }
    g_once_init_leave (&once, 1);
  }
  return trace_fd;
}

/* The first write that fails (a full disk) is said once, as a failed open
 * is; the lines after it are not written, so that none is torn. */
static void
trace_write (int fd, const gchar *text)
{
  g_autofree gchar *message = NULL, *shown = NULL;

  if (service_file_write (fd, text, strlen (text)))
    return;
  shown = escape_shown (trace_path);
  message = g_strdup_printf ("Cannot write trace file '%s': %s", shown, g_strerror (errno));
  trace_fd = -1;
  trace_failed (message);
}

gboolean
trace_on (void)
{
  return trace_open () >= 0;
}

/* A word of the command line as a shell would read it back, on one line. */
static void
append_word (GString *line, const gchar *word)
{
  static const gchar plain[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ"
                               "0123456789_@%+=:,./-";
  g_autofree gchar *quoted = NULL;

  if (*word && strspn (word, plain) == strlen (word)) {
    g_string_append (line, word);
    return;
  }
  if (!escape_needed (word)) {
    quoted = g_shell_quote (word);
    g_string_append (line, quoted);
    return;
  }
  quoted = escape_shell (word);
  g_string_append_printf (line, "$'%s'", quoted);
}

/* "PID command ARG...": whose lines follow, from the kernel's copy of argv. */
static gchar *
command_line (pid_t pid)
{
  GString *line = g_string_new (NULL);
  g_autofree gchar *args = NULL;
  gsize len = 0;

  g_string_printf (line, "%ld command", (long) pid);
  if (!g_file_get_contents ("/proc/self/cmdline", &args, &len, NULL) || len == 0) {
    g_string_append (line, " ?");
    return g_string_free (line, FALSE);
  }
  for (gsize at = 0; at < len; at += strlen (args + at) + 1) {
    g_string_append_c (line, ' ');
    append_word (line, args + at);
  }
  return g_string_free (line, FALSE);
}

/* "PID LINE\n", a control character inside LINE (a fault's message may
 * hold one) escaped, so that every line of the trace has its pid and none
 * reaches a terminal that shows the trace. */
static gchar *
one_line (pid_t pid, const gchar *line)
{
  g_autofree gchar *shown = escape_shown (line);

  return g_strdup_printf ("%ld %s\n", (long) pid, shown);
}

/* A process names itself before its first line, and so does a child forked
 * after it has traced. */
void
trace_line (const gchar *line)
{
  static pid_t announced;
  int fd = trace_open ();
  g_autofree gchar *text = NULL;
  pid_t pid;

  if (fd < 0)
    return;
  pid = getpid ();
  if (pid != announced) {
    g_autofree gchar *command = command_line (pid);
    g_autofree gchar *first = g_strconcat (command, "\n", NULL);

    trace_write (fd, first);
    announced = pid;
    if (trace_fd < 0)
      return;
  }
  text = one_line (pid, line);
  trace_write (fd, text);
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
