// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* capture.c: what a function prints on standard output, caught at the file
 * descriptor (stdio and direct writes alike) and then printed as it came, so
 * that the program's output keeps its bytes and their order. */
#define _GNU_SOURCE
#include "capture.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/mman.h>
#include <unistd.h>

/* A file, not a pipe: a print longer than a pipe holds would block. Above
 * the standard descriptors, which may be closed and must stay so. */
static int
sink_open (void)
{
  int raw = memfd_create ("zem-record-dump", MFD_CLOEXEC);
  FILE *file = NULL;
  int fd;

  if (raw < 0) {
    file = tmpfile ();
    raw = file ? fileno (file) : -1;
  }
  if (raw < 0)
    return -1;
  fd = fcntl (raw, F_DUPFD_CLOEXEC, 3);
  if (file)
    fclose (file);
  else
    close (raw);
  return fd;
}

static GString *
sink_read (int fd)
{
  GString *text = g_string_new (NULL);
  gchar chunk[4096];
  ssize_t n;

  if (lseek (fd, 0, SEEK_SET) < 0)
    return text;
  while ((n = read (fd, chunk, sizeof chunk)) != 0) {
    if (n < 0)
      break;
    g_string_append_len (text, chunk, n);
  }
  return text;
}

GString *
capture_stdout (void (*print) (gpointer), gpointer data)
{
  int sink = fcntl (STDOUT_FILENO, F_GETFD) >= 0 ? sink_open () : -1;
  int saved = -1;
  GString *text;

  fflush (stdout);
  if (sink >= 0)
    saved = fcntl (STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (saved < 0 || dup2 (sink, STDOUT_FILENO) < 0) {
    if (saved >= 0)
      close (saved);
    if (sink >= 0)
      close (sink);
    print (data);
    return NULL;
  }
  print (data);
  fflush (stdout);
  dup2 (saved, STDOUT_FILENO);
  close (saved);
  text = sink_read (sink);
  close (sink);
  fwrite (text->str, 1, text->len, stdout);
  fflush (stdout);
  return text;
}
