// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* record-calls.c: makes one changing call of the interface on stream 42 (or
 * ID) and prints its outcome, for the recorder's refusal cases; read_channel
 * reads one key (channel, or KEY) through two getters; fork forks a child
 * that ends without a call of its own. Linked to the
 * recorder ahead of the library, so that the recorder's functions answer
 * without a preload.
 * Usage: record-calls CALL [ID [KEY]] */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <zem/zem.h>

static ZemMap *
request (void)
{
  ZemMap *map = zem_map_new ();

  zem_map_set_uint32 (map, "bitrate", 1000);
  return map;
}

/* The uint32 getter's answer, then the raw value. */
static gboolean
read_channel (ZemStream *stream, const gchar *key, GError **error)
{
  g_autoptr (GObject) settings = G_OBJECT (zem_stream_get_settings (stream, error));
  g_autoptr (GVariant) raw = NULL;
  g_autofree gchar *text = NULL;
  guint32 channel;

  if (!settings)
    return FALSE;
  channel = zem_map_get_uint32 ((ZemMap *) settings, key, 0);
  raw = zem_map_get_variant ((ZemMap *) settings, key, NULL);
  text = raw ? g_variant_print (raw, TRUE) : g_strdup ("none");
  printf ("%u %s\n", channel, text);
  return TRUE;
}

static gboolean
call (const gchar *name, ZemStream *stream, const gchar *key, GError **error)
{
  g_autoptr (GObject) map = G_OBJECT (request ());

  if (strcmp (name, "read_channel") == 0)
    return read_channel (stream, key, error);
  if (strcmp (name, "fork") == 0) {
    pid_t child = fork ();

    if (child == 0)
      exit (0);
    return child > 0 && waitpid (child, NULL, 0) == child;
  }
  if (strcmp (name, "set_settings") == 0)
    return zem_stream_set_settings (stream, (ZemMap *) map, error);
  if (strcmp (name, "set_framerate") == 0)
    return zem_stream_set_framerate (stream, 25.0, error);
  if (strcmp (name, "set_gop_length") == 0)
    return zem_stream_set_gop_length (stream, 50, error);
  if (strcmp (name, "set_bitrate") == 0)
    return zem_stream_set_bitrate (stream, 1000, error);
  if (strcmp (name, "set_qp") == 0)
    return zem_stream_set_qp (stream, 30, error);
  if (strcmp (name, "force_key_frame") == 0)
    return zem_stream_attach (stream, NULL, error) && zem_stream_force_key_frame (stream, error);
  if (strcmp (name, "set_quota") == 0)
    return zem_stream_set_quota ((ZemMap *) map, error);
  if (strcmp (name, "set_limit") == 0)
    return zem_stream_set_limit ((ZemMap *) map, error);
  g_set_error (error, G_OPTION_ERROR, G_OPTION_ERROR_BAD_VALUE, "no call %s", name);
  return FALSE;
}

int
main (int argc, char **argv)
{
  g_autoptr (GError) error = NULL;
  GObject *stream;
  gboolean ok;

  if (argc < 2 || argc > 4)
    return 2;
  stream = G_OBJECT (zem_stream_get (argc >= 3 ? (guint32) atoi (argv[2]) : 42, &error));
  if (!stream) {
    printf ("no stream: %s\n", error->message);
    return 1;
  }
  ok = call (argv[1], (ZemStream *) stream, argc == 4 ? argv[3] : "channel", &error);
  /* A read prints what it read, and only a failure. */
  if (!ok || strcmp (argv[1], "read_channel") != 0)
    printf ("%s%s%s\n", ok ? "TRUE" : "FALSE", error ? ": " : "", error ? error->message : "");
  g_object_unref (stream);
  return 0;
}
