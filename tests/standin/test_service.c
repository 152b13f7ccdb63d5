// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* test_service.c: the service file: load errors that name the file and leave
 * it alone, write-back read by a new process, a write cut short, and
 * writers racing on one file. */
#include "standin-test.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>

/* Drives the library from child processes against a service file that the parent writes in a
   scratch directory. A child asserts on results and error texts; the parent then reads the file
   itself, so that what a child merely holds in memory cannot pass for what reached the disk. Some
   tests start a second child that loads the result afresh. The later ones add a file-size limit, a
   lock held by the parent, and several writers running at once. */
static const gchar two_streams[] =
  "{'vendor': <'acme'>,"
  " 'streams': <[{'id': <uint32 42>, 'settings': <{'channel': <uint32 1>, 'bitrate': <uint32 5>}>},"
  "              {'id': <uint32 7>, 'info': <{'width': <uint32 640>}>}]>,"
  " 'quota': <{'global.hard.limit': <uint32 9>}>}";

/* %v boxes the value as a variant, which makes the dictionary an a{sv}, and takes over a floating
   value. Callers can therefore pass a fresh g_variant_new_uint32 () inline and free nothing but
   the map. */
static ZemMap *
one_entry (const gchar *key, GVariant *value)
{
  g_autoptr (GVariant) dict = g_variant_ref_sink (g_variant_new_parsed ("{%s: %v}", key, value));

  return zem_map_new_from_variant (dict);
}

/* text and directory decide what is put at the path: text writes a file, directory makes a
   directory, and a row with neither leaves the path empty. No row sets both. */
typedef struct {
  /* Also the name of the file made in the scratch directory, so it must not contain a slash. */
  const gchar *name;
  const gchar *text; /* NULL: no file */
  gboolean directory;
  const gchar *reason; /* NULL: the parser's words, whatever they are */
} BadFile;

static const BadFile bad_files[] = {
  { "missing", NULL, FALSE, "No such file or directory" },
  { "directory", NULL, TRUE, "Is a directory" },
  { "empty", "", FALSE, "the file is empty" },
  { "blank", " \n", FALSE, "the file is empty" },
  { "truncated", "{'streams': <[{'id': <uint32 1>}", FALSE, NULL },
  { "trailing text", "{'quota': <{'a': <uint32 1>}>} x", FALSE, NULL },
  { "not a dictionary", "[uint32 1]", FALSE, NULL },
  { "streams not dictionaries", "{'streams': <[uint32 1]>}", FALSE,
    "'streams' of the service is not of type aa{sv}" },
  { "stream without id", "{'streams': <[{'id': <uint32 1>}, {'ids': <uint32 2>}]>}", FALSE,
    "streams entry 2 has no 'id'" },
  { "id of another type", "{'streams': <[{'id': <2>}]>}", FALSE,
    "'id' of streams entry 1 is not of type u" },
  { "repeated id", "{'streams': <[{'id': <uint32 1>}, {'id': <uint32 2>}, {'id': <uint32 1>}]>}",
    FALSE, "streams entry 3 repeats id 1" },
  { "settings not a dictionary", "{'streams': <[{'id': <uint32 1>, 'settings': <'x'>}]>}", FALSE,
    "'settings' of streams entry 1 is not of type a{sv}" },
  { "quota not a dictionary", "{'quota': <uint32 1>}", FALSE,
    "'quota' of the service is not of type a{sv}" },
  { "fault without message", "{'faults': <[{'op': <'stream_get'>}]>}", FALSE,
    "faults entry 1 has no 'message'" },
  { "parse error placed", "{\n  'quota': <{'a': <uint32 1>}>,\n  'limits': <{'b' <uint32 1>}>\n}",
    FALSE, "line 3, column 19: expected ':' or ',' to follow dictionary entry key" },
  { "parse error after a non-ASCII character", "{'quota': <{'\xc3\xa9': <uint32 1>}> x",
    FALSE, "line 1, column 31: expected ',' or '}' to follow dictionary entry" },
  { "misspelt op", "{'faults': <[{'op': <'stream_set_bitrat'>, 'message': <'m'>}]>}", FALSE,
    "faults entry 1 has an unknown op 'stream_set_bitrat'" },
  { "misspelt fault key",
    "{'streams': <[{'id': <uint32 7>}]>, 'faults': <[{'op': <'stream_get'>, 'message': <'m'>},"
    " {'op': <'stream_get'>, 'streem': <uint32 7>, 'message': <'m'>}]>}", FALSE,
    "faults entry 2 has an unknown key 'streem'" },
  { "times of another type",
    "{'faults': <[{'op': <'stream_get'>, 'times': <1>, 'message': <'m'>}]>}", FALSE,
    "'times' of faults entry 1 is not of type u" },
  { "fault domain without code",
    "{'faults': <[{'op': <'stream_get'>, 'message': <'m'>, 'domain': <'d'>}]>}", FALSE,
    "faults entry 1 has no 'code'" },
  { "fault code without domain",
    "{'faults': <[{'op': <'stream_get'>, 'code': <3>, 'message': <'m'>}]>}", FALSE,
    "faults entry 1 has no 'domain'" },
  { "fault code unsigned",
    "{'faults': <[{'op': <'stream_get'>, 'message': <'m'>, 'domain': <'d'>,"
    " 'code': <uint32 3>}]>}", FALSE,
    "'code' of faults entry 1 is not of type i" },
  { "fault on a stream not listed",
    "{'streams': <[{'id': <uint32 1>}]>, 'faults': <[{'op': <'stream_get_info'>, "
    "'stream': <uint32 7>, 'message': <'m'>}]>}", FALSE,
    "faults entry 1 names stream 7, which the service does not list" },
  { "format without nick",
    "{'formats': <[{'value': <0>, 'name': <'A'>, 'nick': <'a'>}, {'value': <1>, 'name': <'B'>}]>}",
    FALSE, "formats entry 2 has no 'nick'" },
  { "format value unsigned", "{'formats': <[{'value': <uint32 0>, 'name': <'A'>, 'nick': <'a'>}]>}",
    FALSE, "'value' of formats entry 1 is not of type i" },
  { "dump not text", "{'streams': <[{'id': <uint32 1>, 'dumps': <{'settings': <'x'>}>}]>}", FALSE,
    "'dumps' of streams entry 1 is not of type a{ss}" },
};

typedef struct {
  const BadFile *bad;
  const gchar *path;
} BadRun;

/* Splits the message where the prefix ends. The rest must equal reason exactly or, where reason is
   NULL, just not be empty. The error stays the caller's to clear. */
static void
assert_load_error (GError *error, const BadRun *run)
{
  g_autofree gchar *prefix = g_strdup_printf ("Cannot load service file '%s': ", run->path);

  g_assert_nonnull (error);
  g_assert_true (g_str_has_prefix (error->message, prefix));
  if (run->bad->reason)
    g_assert_cmpstr (error->message + strlen (prefix), ==, run->bad->reason);
  else
    g_assert_cmpuint (strlen (error->message), >, strlen (prefix));
}

/* Every operation that needs the service fails, a change included. */
static void
child_bad_file (gpointer data)
{
  const BadRun *run = data;
  g_autoptr (ZemMap) quota = one_entry ("global.soft.limit", g_variant_new_uint32 (1));
  GError *error = NULL;

  g_assert_null (zem_stream_get_all (&error));
  assert_load_error (error, run);
  /* GLib wants the error to be NULL on entry to each call; one left set would draw a warning and
     keep the old message. */
  g_clear_error (&error);
  /* Several rows do list a stream 1 ahead of the faulty part, so this also shows that a file is
     refused whole and not served up to its first fault. */
  g_assert_null (zem_stream_get (1, &error));
  assert_load_error (error, run);
  g_clear_error (&error);
  g_assert_null (zem_stream_get_quota (&error));
  assert_load_error (error, run);
  g_clear_error (&error);
  g_assert_false (zem_stream_set_quota (quota, &error));
  assert_load_error (error, run);
  g_clear_error (&error);
}

static void
test_bad_file (Scratch *s, gconstpointer data)
{
  const BadFile *bad = data;
  g_autofree gchar *path = g_build_filename (s->dir, bad->name, NULL);
  BadRun run = { bad, path };

  if (bad->text)
    put_file (path, bad->text);
  if (bad->directory)
    g_assert_cmpint (g_mkdir (path, 0755), ==, 0);
  /* The child's last call is a refused zem_stream_set_quota, so the checks after it show that a
     failed change wrote nothing. */
  run_child (path, NULL, child_bad_file, &run);
  if (bad->text) {
    g_autofree gchar *after = get_file (path);

    g_assert_cmpstr (after, ==, bad->text);
  }
  /* Matters for the "missing" row: the refused change must not have created the file. A row with
     text or a directory makes the condition false before the file is looked at. */
  g_assert_false (bad->text == NULL && !bad->directory && g_file_test (path, G_FILE_TEST_EXISTS));
}

/* A cache that loaded well does not let a change write over a file that
 * no longer does. */
static void
child_file_breaks (gpointer data)
{
  const gchar *path = data;
  g_autoptr (ZemMap) quota = one_entry ("global.soft.limit", g_variant_new_uint32 (1));
  /* Runs before put_file empties the file, so the process already holds good data. Loading later
     would merely repeat the "empty" row. */
  g_autoptr (ZemStream) stream = zem_stream_get (42, NULL);
  g_autofree gchar *want = g_strdup_printf ("Cannot load service file '%s': the file is empty", path);
  GError *error = NULL;

  g_assert_nonnull (stream);
  put_file (path, "");
  g_assert_false (zem_stream_set_quota (quota, &error));
  g_assert_cmpstr (error->message, ==, want);
  g_clear_error (&error);
  /* A change to one stream is tried as well as the quota, since the two touch different sections
     of the file. */
  g_assert_false (zem_stream_set_bitrate (stream, 1, &error));
  g_assert_cmpstr (error->message, ==, want);
  g_clear_error (&error);
}

static void
test_file_breaks_after_load (Scratch *s, gconstpointer data)
{
  g_autofree gchar *after = NULL;

  (void) data;
  put_file (s->service, two_streams);
  run_child (s->service, NULL, child_file_breaks, s->service);
  after = get_file (s->service);
  g_assert_cmpstr (after, ==, "");
}

static void
child_change_all (gpointer data)
{
  g_autoptr (ZemStream) s42 = zem_stream_get (42, NULL);
  g_autoptr (ZemStream) s7 = zem_stream_get (7, NULL);
  /* two_streams has no stream 0, yet an object is given for it. Its key frames are counted at the
     top level of the file, not in a streams entry. */
  g_autoptr (ZemStream) global = zem_stream_get (0, NULL);
  g_autoptr (ZemMap) settings = zem_map_new ();
  g_autoptr (ZemMap) quota = one_entry ("global.soft.limit", g_variant_new_uint32 (100));
  /* two_streams has no 'limits' section, so this change has to create one, while the quota above
     joins a section that already holds an entry. */
  g_autoptr (ZemMap) limits = one_entry ("global.max.streams.limit.raw", g_variant_new_uint32 (0));
  g_autoptr (ZemMap) seen = NULL;

  (void) data;
  /* bitrate is already there with 5 and new.key is not, so one call covers both replacing and
     adding. */
  zem_map_set_uint32 (settings, "bitrate", 1000);
  zem_map_set_uint32 (settings, "new.key", 3);
  g_assert_true (zem_stream_set_settings (s42, settings, NULL));
  /* The file is expected to hold the uint32 30: 29.6 is rounded, where cutting it off would give
     29. */
  g_assert_true (zem_stream_set_framerate (s7, 29.6, NULL));
  g_assert_true (zem_stream_set_gop_length (s7, 60, NULL));
  /* The greatest uint32, which would come back changed if it passed through a signed 32-bit value
     on its way to the file or back. */
  g_assert_true (zem_stream_set_bitrate (s7, 4294967295u, NULL));
  g_assert_true (zem_stream_set_qp (s7, 21, NULL));
  g_assert_true (zem_stream_set_quota (quota, NULL));
  g_assert_true (zem_stream_set_limit (limits, NULL));
  g_assert_true (zem_stream_attach (global, NULL, NULL));
  /* Forced twice here and once on stream 7 below, so the counts must end as 2 and 1. Equal numbers
     would not show one count being credited to the other. */
  g_assert_true (zem_stream_force_key_frame (global, NULL));
  g_assert_true (zem_stream_force_key_frame (global, NULL));
  g_assert_true (zem_stream_attach (s7, NULL, NULL));
  g_assert_true (zem_stream_force_key_frame (s7, NULL));
  /* this process sees its own changes */
  seen = zem_stream_get_settings (s42, NULL);
  g_assert_cmpuint (zem_map_get_uint32 (seen, "bitrate", 0), ==, 1000);
}

/* Runs in a process of its own, so what it sees comes from the file and not from the cache of the
   child that made the changes. It also reads channel, width and global.hard.limit, which no setter
   touched. */
static void
child_read_back (gpointer data)
{
  g_autoptr (ZemStream) s42 = zem_stream_get (42, NULL);
  g_autoptr (ZemStream) s7 = zem_stream_get (7, NULL);
  g_autoptr (ZemMap) settings = zem_stream_get_settings (s42, NULL);
  g_autoptr (ZemMap) settings7 = zem_stream_get_settings (s7, NULL);
  g_autoptr (ZemMap) info7 = zem_stream_get_info (s7, NULL);
  g_autoptr (ZemMap) quota = zem_stream_get_quota (NULL);
  g_autoptr (ZemMap) limits = zem_stream_get_limit (NULL);

  (void) data;
  g_assert_cmpuint (zem_map_get_uint32 (settings, "channel", 0), ==, 1);
  g_assert_cmpuint (zem_map_get_uint32 (settings, "bitrate", 0), ==, 1000);
  g_assert_cmpuint (zem_map_get_uint32 (settings, "new.key", 0), ==, 3);
  g_assert_cmpuint (zem_map_get_uint32 (settings7, "framerate", 0), ==, 30);
  g_assert_cmpuint (zem_map_get_uint32 (settings7, "gop_length", 0), ==, 60);
  g_assert_cmpuint (zem_map_get_uint32 (settings7, "bitrate", 0), ==, 4294967295u);
  /* zem_stream_set_qp stores its value under 'qp.i', not 'qp'. */
  g_assert_cmpuint (zem_map_get_uint32 (settings7, "qp.i", 0), ==, 21);
  g_assert_cmpuint (zem_map_get_uint32 (info7, "width", 0), ==, 640);
  g_assert_cmpuint (zem_map_get_uint32 (quota, "global.hard.limit", 0), ==, 9);
  g_assert_cmpuint (zem_map_get_uint32 (quota, "global.soft.limit", 0), ==, 100);
  /* The stored value is 0, which zem_map_get_uint32 with a default of 0 would also return for an
     absent key, so presence is tested instead. */
  g_assert_true (zem_map_contains (limits, "global.max.streams.limit.raw"));
}

/* Reads the file without going through the library's getters. Callers pass NO_STREAM for a section
   at the top level, and a NULL section for a key that sits directly in the entry, such as
   keyframes. */
static void
assert_file_u (const gchar *path, guint32 id, const gchar *section, const gchar *key, guint32 want)
{
  g_autoptr (GVariant) value = file_value (path, id, section, key);

  g_assert_nonnull (value);
  g_assert_cmpuint (g_variant_get_uint32 (value), ==, want);
}

/* Every kind of change reaches the file, keeps what it did not touch and its
 * order, and is read by the next process. */
static void
test_write_back (Scratch *s, gconstpointer data)
{
  g_autofree gchar *text = NULL;
  g_autoptr (GDir) dir = NULL;
  struct stat st;
  const gchar *name;

  (void) data;
  put_file (s->service, two_streams);
  /* Set explicitly, because the mode of a newly made file depends on the umask. The check after
     the run shows that the rewritten file keeps 0640. */
  g_assert_cmpint (g_chmod (s->service, 0640), ==, 0);
  run_child (s->service, NULL, child_change_all, NULL);

  assert_file_u (s->service, 42, "settings", "bitrate", 1000);
  assert_file_u (s->service, 7, "settings", "framerate", 30);
  assert_file_u (s->service, 7, "settings", "bitrate", 4294967295u);
  assert_file_u (s->service, NO_STREAM, "quota", "global.soft.limit", 100);
  assert_file_u (s->service, NO_STREAM, "limits", "global.max.streams.limit.raw", 0);
  assert_file_u (s->service, NO_STREAM, NULL, "keyframes", 2);
  assert_file_u (s->service, 7, NULL, "keyframes", 1);
  text = get_file (s->service);
  /* Pins the order as well as the values: vendor stays first, stream 42 stays ahead of 7, the
     replaced bitrate keeps its place after channel, and new.key goes last. */
  g_assert_true (g_str_has_prefix (text, "{\n  'vendor': <'acme'>,\n  'streams': <[\n"
                                         "    {'id': <uint32 42>, 'settings': <{'channel': <uint32 1>, "
                                         "'bitrate': <uint32 1000>, 'new.key': <uint32 3>}>},\n"
                                         "    {'id': <uint32 7>"));
  g_assert_cmpint (g_stat (s->service, &st), ==, 0);
  /* The mask drops the file type bits that st_mode also carries. */
  g_assert_cmpint (st.st_mode & 0777, ==, 0640);
  dir = g_dir_open (s->dir, 0, NULL);
  /* Just the service file and its lock may remain; a temporary file left by any of the changes
     fails here. */
  while ((name = g_dir_read_name (dir)))
    g_assert_true (g_str_equal (name, "service") || g_str_equal (name, "service.lock"));

  run_child (s->service, NULL, child_read_back, NULL);
}

/* One entry of another type refuses the whole map. */
static void
child_type_mismatch (gpointer data)
{
  g_autoptr (ZemStream) stream = zem_stream_get (42, NULL);
  g_autoptr (ZemMap) now = NULL;
  /* The bad entry stands between two that would be accepted alone. That 'extra' is not added and
     bitrate stays 5, not 6, shows that the map is checked in full before any of it is applied. */
  g_autoptr (GVariant) dict = g_variant_ref_sink (
    g_variant_new_parsed ("{'extra': <uint32 1>, 'channel': <int32 2>, 'bitrate': <uint32 6>}"));
  g_autoptr (ZemMap) mixed = zem_map_new_from_variant (dict);
  GError *error = NULL;

  (void) data;
  g_assert_false (zem_stream_set_settings (stream, mixed, &error));
  g_assert_cmpstr (error->message, ==, "Type mismatch for setting 'channel': expected u, got i");
  g_clear_error (&error);
  now = zem_stream_get_settings (stream, NULL);
  g_assert_false (zem_map_contains (now, "extra"));
  g_assert_cmpuint (zem_map_get_uint32 (now, "bitrate", 0), ==, 5);
}

static void
test_type_mismatch (Scratch *s, gconstpointer data)
{
  g_autofree gchar *after = NULL;

  (void) data;
  put_file (s->service, two_streams);
  run_child (s->service, NULL, child_type_mismatch, NULL);
  after = get_file (s->service);
  /* two_streams is not in the layout the library writes, so even a rewrite with the same values
     would fail this comparison. */
  g_assert_cmpstr (after, ==, two_streams);
}

typedef struct {
  rlim_t limit;
  gboolean ignore; /* SIGXFSZ ignored by the program, or left at its default */
  const gchar *path;
} Cut;

/* The new file may not grow past LIMIT bytes. */
static void
child_cut_write (gpointer data)
{
  const Cut *cut = data;
  /* Applies to this child alone and ends with it, so the parent can go on writing its own files. */
  struct rlimit rl = { cut->limit, cut->limit };
  g_autoptr (ZemStream) stream = zem_stream_get (42, NULL);
  g_autoptr (ZemMap) settings = one_entry ("note", g_variant_new_string ("a longer text to write"));
  g_autofree gchar *want = g_strdup_printf ("Cannot write service file '%s': %s", cut->path,
                                            g_strerror (EFBIG));
  GError *error = NULL;

  /* By default SIGXFSZ kills the process. In the run that leaves it so, the child reaches the
     assertions below only if the library keeps the signal from taking effect; with SIG_IGN the
     kernel makes the write fail with EFBIG. */
  if (cut->ignore)
    signal (SIGXFSZ, SIG_IGN);
  g_assert_cmpint (setrlimit (RLIMIT_FSIZE, &rl), ==, 0);
  g_assert_false (zem_stream_set_settings (stream, settings, &error));
  g_assert_cmpstr (error->message, ==, want);
  g_clear_error (&error);
}

static void
child_bitrate (gpointer data)
{
  g_autoptr (ZemStream) stream = zem_stream_get (42, NULL);

  /* The bitrate itself is packed into the pointer, so 77 arrives as 77 and there is nothing to
     keep alive or free. */
  g_assert_true (zem_stream_set_bitrate (stream, GPOINTER_TO_UINT (data), NULL));
}

/* A write cut short by a file-size limit fails with a message, whatever the
 * program does with SIGXFSZ, and leaves the old file whole, the lock free and
 * no new file behind. A writer killed halfway is the stress suite's. */
static void
test_writer_cut_short (Scratch *s, gconstpointer data)
{
  /* The new text holds all the old entries and a note besides, so it is longer than half the old
     one: the write gets under way and then meets the limit. */
  Cut cuts[] = {
    { strlen (two_streams) / 2, FALSE, s->service },
    { strlen (two_streams) / 2, TRUE, s->service },
  };
  g_autoptr (GDir) dir = NULL;
  const gchar *name;

  (void) data;
  put_file (s->service, two_streams);
  for (gsize i = 0; i < G_N_ELEMENTS (cuts); i++) {
    g_autofree gchar *after = NULL;

    run_child (s->service, NULL, child_cut_write, &cuts[i]);
    after = get_file (s->service);
    /* Checked after each run, so that damage from the first cannot be blamed on the second. */
    g_assert_cmpstr (after, ==, two_streams);
  }
  dir = g_dir_open (s->dir, 0, NULL);
  while ((name = g_dir_read_name (dir)))
    g_assert_true (g_str_equal (name, "service") || g_str_equal (name, "service.lock"));

  /* This child has no size limit, and its change must go through normally after the two failures. */
  run_child (s->service, NULL, child_bitrate, GUINT_TO_POINTER (77));
  assert_file_u (s->service, 42, "settings", "bitrate", 77);
}

static void
child_setter_and_count (gpointer data)
{
  g_autoptr (ZemStream) stream = zem_stream_get (42, NULL);

  (void) data;
  g_assert_true (zem_stream_set_bitrate (stream, 9, NULL));
  g_assert_true (zem_stream_attach (stream, NULL, NULL));
  g_assert_true (zem_stream_force_key_frame (stream, NULL));
}

/* Another process has taken stream 7 away; this one learns it at its next
 * change, and from then on every call on 7 fails. */
static void
child_stream_gone (gpointer data)
{
  const gchar *path = data;
  g_autoptr (ZemStream) s7 = zem_stream_get (7, NULL);
  g_autoptr (ZemMap) quota = one_entry ("global.soft.limit", g_variant_new_uint32 (1));
  GError *error = NULL;

  g_assert_nonnull (s7);
  /* Done after the child has its object for stream 7, so the object outlives the entry it refers
     to. */
  put_file (path, "{'streams': <[{'id': <uint32 42>}]>}");
  /* A quota change names no stream, so it succeeds, and it makes this process read the file again.
     The calls below then fail by id, a getter and setters alike. */
  g_assert_true (zem_stream_set_quota (quota, NULL));
  g_assert_null (zem_stream_get_info (s7, &error));
  g_assert_cmpstr (error->message, ==, "Stream 7 not found");
  g_clear_error (&error);
  g_assert_false (zem_stream_attach (s7, NULL, &error));
  g_assert_cmpstr (error->message, ==, "Stream 7 not found");
  g_clear_error (&error);
  g_assert_false (zem_stream_set_gop_length (s7, 5, &error));
  g_assert_cmpstr (error->message, ==, "Stream 7 not found");
  g_clear_error (&error);
}

/* A direct setter stores a uint32 over a key of another type; a key frame
 * count stops at its greatest value. */
static void
test_setter_and_count (Scratch *s, gconstpointer data)
{
  (void) data;
  put_file (s->service, "{'streams': <[{'id': <uint32 42>, 'settings': <{'bitrate': <int32 5>}>,"
                        " 'keyframes': <uint32 4294967295>}, {'id': <uint32 7>}]>}");
  run_child (s->service, NULL, child_setter_and_count, NULL);
  /* zem_stream_set_settings refuses a value whose type differs from the stored one, as
     child_type_mismatch shows; the direct setter replaces the int32 5 instead. */
  assert_file_u (s->service, 42, "settings", "bitrate", 9);
  /* The count starts at 4294967295, where adding one to a uint32 would wrap to 0. */
  assert_file_u (s->service, 42, NULL, "keyframes", G_MAXUINT32);

  run_child (s->service, NULL, child_stream_gone, s->service);
}

static void
child_set_a (gpointer data)
{
  g_autoptr (ZemStream) stream = zem_stream_get (7, NULL);
  g_autoptr (ZemMap) settings = one_entry ("a", g_variant_new_uint32 (1));

  /* the parent's lock is shared with this copy of its descriptor */
  close (GPOINTER_TO_INT (data));
  /* Waits inside this call until the parent lets go of the lock. */
  g_assert_true (zem_stream_set_settings (stream, settings, NULL));
}

/* A change waits for the lock, then applies to the file as the holder left
 * it, not to what it read before. */
static void
test_change_waits_for_lock (Scratch *s, gconstpointer data)
{
  g_autofree gchar *lock_path = g_strconcat (s->service, ".lock", NULL);
  g_autofree gchar *during = NULL;
  g_autofree gchar *other = NULL;
  int lock, status;
  pid_t pid;

  (void) data;
  put_file (s->service, two_streams);
  lock = open (lock_path, O_RDWR | O_CREAT, 0644);
  /* An flock lock belongs to the open file description, which a forked child shares, and closing
     frees it once the last copy is closed. That is why child_set_a closes its copy first:
     otherwise the parent's close would release nothing and the child would wait on a lock it holds
     open itself. */
  g_assert_cmpint (flock (lock, LOCK_EX), ==, 0);
  pid = start_child (s->service, NULL, child_set_a, GINT_TO_POINTER (lock));
  /* Gives the child time to load the file and reach the lock. A slower child does not fail the
     test, since it would still be running with the file unchanged. */
  g_usleep (300 * 1000);
  /* With WNOHANG, 0 means that the child is still running; had it finished without waiting, its
     pid would come back. */
  g_assert_cmpint (waitpid (pid, &status, WNOHANG), ==, 0);
  during = get_file (s->service);
  g_assert_cmpstr (during, ==, two_streams);

  other = g_strdup (two_streams);
  /* Both texts are 21 bytes long, so the copy fits exactly and the terminator stays in place. The
     parent now acts as another writer that changes the file under the lock. */
  memcpy (strstr (other, "'bitrate': <uint32 5>"), "'bitrate': <uint32 8>", 21);
  put_file (s->service, other);
  close (lock);
  status = wait_child (pid);
  g_assert_true (WIFEXITED (status) && WEXITSTATUS (status) == 0);
  /* 8 is the parent's change and 'a' the child's. Had the child written back the data it loaded
     before waiting, bitrate would be 5 again. */
  assert_file_u (s->service, 42, "settings", "bitrate", 8);
  assert_file_u (s->service, 7, "settings", "a", 1);
}

/* Together 60 changes. With j from 0 to 14, each writer sends 8 even ones to the settings of
   stream 7 and 7 odd ones to the quota. */
enum { WRITERS = 4, CHANGES = 15 };

static void
child_writer (gpointer data)
{
  guint n = GPOINTER_TO_UINT (data);
  g_autoptr (ZemStream) stream = zem_stream_get (7, NULL);

  for (guint j = 0; j < CHANGES; j++) {
    /* Writer 2's change 5 has the key "w2.5". No two changes share a key, so one that is
       overwritten shows up as a missing key. */
    g_autofree gchar *key = g_strdup_printf ("w%u.%u", n, j);
    g_autoptr (ZemMap) map = one_entry (key, g_variant_new_uint32 (j));

    g_assert_true (j % 2 ? zem_stream_set_quota (map, NULL)
                         : zem_stream_set_settings (stream, map, NULL));
  }
}

/* Writers racing on one file lose none of their changes. */
static void
test_racing_writers (Scratch *s, gconstpointer data)
{
  pid_t pids[WRITERS];

  (void) data;
  put_file (s->service, two_streams);
  /* All writers are started before any is waited for, so that their changes can overlap. */
  for (guint n = 0; n < WRITERS; n++)
    pids[n] = start_child (s->service, NULL, child_writer, GUINT_TO_POINTER (n));
  for (guint n = 0; n < WRITERS; n++) {
    int status = wait_child (pids[n]);

    /* A failed assertion aborts the child, which WIFEXITED reports as false. */
    g_assert_true (WIFEXITED (status) && WEXITSTATUS (status) == 0);
  }
  for (guint n = 0; n < WRITERS; n++)
    for (guint j = 0; j < CHANGES; j++) {
      g_autofree gchar *key = g_strdup_printf ("w%u.%u", n, j);

      /* Uses the same odd and even split as child_writer; the two must be changed together. */
      assert_file_u (s->service, j % 2 ? NO_STREAM : 7, j % 2 ? "quota" : "settings", key, j);
    }
  /* The entry that was there before the race must also survive the 28 quota changes. */
  assert_file_u (s->service, NO_STREAM, "quota", "global.hard.limit", 9);
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);
/* Gives each test a Scratch of its own, set up before it and torn down after it. The NULL is the
   test data, which is why these functions ignore their data argument. */
#define ADD(path, fn) g_test_add (path, Scratch, NULL, scratch_setup, fn, scratch_teardown)
  ADD_SCRATCH_ROWS ("/service/bad-files", bad_files, test_bad_file);
  ADD ("/service/file-breaks-after-load", test_file_breaks_after_load);
  ADD ("/service/write-back", test_write_back);
  ADD ("/service/type-mismatch", test_type_mismatch);
  ADD ("/service/setter-and-count", test_setter_and_count);
  ADD ("/service/writer-cut-short", test_writer_cut_short);
  ADD ("/service/change-waits-for-lock", test_change_waits_for_lock);
  ADD ("/service/racing-writers", test_racing_writers);
  return g_test_run ();
}
