// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* test_misuse.c: an operation given an object of the wrong type refuses it
 * before doing anything else: one critical, in the library's log domain,
 * naming the function called. */
#include <zem/zem.h>

/* Runs one GLib test per table row, each passing a ZemMap where a ZemStream is wanted or the
   reverse. MISUSE wraps a call in a function that asserts a false result, and the table pairs that
   function with the name its critical must carry. test_misuse then makes both objects, announces
   the expected message, runs the call and checks that the message came. */
typedef struct {
  ZemStream *stream;
  ZemMap *map;
  ZemStream *not_stream; /* a map */
  ZemMap *not_map;       /* a stream */
} Wrong;

/* g_assert_false accepts a NULL pointer as well as FALSE, so one macro serves getters and setters.
   fn names just the wrapper: set_settings has two, one for each argument that can be wrong. */
#define MISUSE(fn, expr) \
  static void misuse_##fn (const Wrong *w) { g_assert_false (expr); }
MISUSE (get_info, zem_stream_get_info (w->not_stream, NULL))
MISUSE (get_settings, zem_stream_get_settings (w->not_stream, NULL))
MISUSE (get_debug, zem_stream_get_debug (w->not_stream, NULL))
MISUSE (set_settings_stream, zem_stream_set_settings (w->not_stream, w->map, NULL))
MISUSE (set_settings_map, zem_stream_set_settings (w->stream, w->not_map, NULL))
MISUSE (set_framerate, zem_stream_set_framerate (w->not_stream, 25, NULL))
MISUSE (set_gop_length, zem_stream_set_gop_length (w->not_stream, 25, NULL))
MISUSE (set_bitrate, zem_stream_set_bitrate (w->not_stream, 25, NULL))
MISUSE (set_qp, zem_stream_set_qp (w->not_stream, 25, NULL))
MISUSE (attach, zem_stream_attach (w->not_stream, NULL, NULL))
MISUSE (force_key_frame, zem_stream_force_key_frame (w->not_stream, NULL))
MISUSE (set_quota, zem_stream_set_quota (w->not_map, NULL))
MISUSE (set_limit, zem_stream_set_limit (w->not_map, NULL))

typedef struct {
  const gchar *name;  /* the function's, after zem_stream_ */
  const gchar *wrong; /* the argument of the wrong type */
  void (*call) (const Wrong *w);
} MisuseRow;

static const MisuseRow rows[] = {
  { "get_info", "stream", misuse_get_info },
  { "get_settings", "stream", misuse_get_settings },
  { "get_debug", "stream", misuse_get_debug },
  { "set_settings", "stream", misuse_set_settings_stream },
  { "set_settings", "map", misuse_set_settings_map },
  { "set_framerate", "stream", misuse_set_framerate },
  { "set_gop_length", "stream", misuse_set_gop_length },
  { "set_bitrate", "stream", misuse_set_bitrate },
  { "set_qp", "stream", misuse_set_qp },
  { "attach", "stream", misuse_attach },
  { "force_key_frame", "stream", misuse_force_key_frame },
  { "set_quota", "map", misuse_set_quota },
  { "set_limit", "map", misuse_set_limit },
};

/* The objects are made without the service, which is never reached. */
static void
test_misuse (gconstpointer data)
{
  const MisuseRow *row = data;
  /* For "set_qp" this gives "zem_stream_set_qp: assertion '*' failed"; the star matches whatever
     check the function words there. */
  g_autofree gchar *pattern = g_strdup_printf ("zem_stream_%s: assertion '*' failed", row->name);
  Wrong w;

  w.stream = g_object_new (ZEM_TYPE_STREAM, NULL);
  w.map = zem_map_new ();
  /* A plain C cast, because GObject's checked cast macros would log a warning of their own. These
     are aliases without a reference, so just stream and map are released below. */
  w.not_stream = (ZemStream *) w.map;
  w.not_map = (ZemMap *) w.stream;
  /* Must precede the call: g_test_init makes criticals fatal, and one announced here is swallowed
     instead. */
  g_test_expect_message ("zem", G_LOG_LEVEL_CRITICAL, pattern);
  row->call (&w);
  g_test_assert_expected_messages ();
  g_object_unref (w.stream);
  g_object_unref (w.map);
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);
  for (guint i = 0; i < G_N_ELEMENTS (rows); i++) {
    /* The argument is in the path because set_settings has two rows, which would otherwise share
       one path. */
    g_autofree gchar *path = g_strdup_printf ("/misuse/%s/%s", rows[i].name, rows[i].wrong);

    g_test_add_data_func (path, &rows[i], test_misuse);
  }
  return g_test_run ();
}
