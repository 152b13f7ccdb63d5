// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* test_calls.c: what each call answers: injected faults, the service's own
 * refusals, the trace of calls with its alive line, and the built-in demo. */
#include "standin-test.h"

#include <math.h>

// Tests the library's calls against a service file that each test writes for itself, or against
// the built-in demo when none is named. A test function in the parent writes the file and hands
// its table row to a child function, which makes the calls and asserts on their results; a failed
// assertion there shows up as the child's bad exit status. The parent then checks what outlives
// the child: the service file and the trace. The text below is the body of a dictionary without
// its braces, so that a test can add a 'faults' key; stream 42 carries settings, info and debug,
// stream 7 only its id.
static const gchar streams_text[] =
  "'streams': <[{'id': <uint32 42>, 'settings': <{'bitrate': <uint32 5>}>,"
  "              'info': <{'width': <uint32 1920>}>, 'debug': <{'buffering.count': <uint32 1>}>},"
  "             {'id': <uint32 7>}]>,"
  " 'debug': <{'service.uptime': <uint32 5>}>";

// Gives the caller a new map that it must unref; child_traced adds a second key to one before
// using it.
static ZemMap *
one_entry (const gchar *key, guint32 value)
{
  ZemMap *map = zem_map_new ();

  zem_map_set_uint32 (map, key, value);
  return map;
}

/* Runs one named call on stream ID ("none": no stream); FALSE + error on failure. */
static gboolean
do_call (const gchar *call, GError **error)
{
  // At most two words: "info 42" gives the verb "info" and the id 42, while "quota" alone leaves
  // words[1] NULL and the id 0.
  g_auto (GStrv) words = g_strsplit (call, " ", 2);
  const gchar *verb = words[0];
  gboolean none = words[1] && g_str_equal (words[1], "none");
  guint32 id = words[1] && !none ? (guint32) g_ascii_strtoull (words[1], NULL, 0) : 0;
  g_autoptr (ZemStream) stream = NULL;
  g_autoptr (GObject) got = NULL;
  g_autoptr (ZemMap) map = NULL;

  if (g_str_equal (verb, "get")) {
    got = G_OBJECT (zem_stream_get (id, error));
    return got != NULL;
  }
  // An empty list is NULL too, so the list cannot tell success from failure and the error decides.
  // The caller must therefore pass a real slot that starts out NULL.
  if (g_str_equal (verb, "all")) {
    GList *list = zem_stream_get_all (error);

    g_list_free_full (list, g_object_unref);
    return *error == NULL;
  }
  // Assigning to got inside the test hands the map to the automatic cleanup, so the early return
  // does not leak it.
  if (g_str_equal (verb, "quota"))
    return (got = G_OBJECT (zem_stream_get_quota (error))) != NULL;
  if (g_str_equal (verb, "limit"))
    return (got = G_OBJECT (zem_stream_get_limit (error))) != NULL;
  // The setters below need some change to send; what it holds is of no interest to the refusal
  // tests.
  map = one_entry ("k", 1);
  if (g_str_equal (verb, "set_quota"))
    return zem_stream_set_quota (map, error);
  if (g_str_equal (verb, "set_limit"))
    return zem_stream_set_limit (map, error);
  // Taking the handle is itself a stream_get call, so a fault on stream_get would trip the
  // assertion here; the rows with such faults use only "get" steps. With "none" the stream stays
  // NULL and is passed on as such.
  if (!none) {
    stream = zem_stream_get (id, NULL);
    g_assert_nonnull (stream);
  }
  if (g_str_equal (verb, "info"))
    got = G_OBJECT (zem_stream_get_info (stream, error));
  else if (g_str_equal (verb, "info-noslot"))
    got = G_OBJECT (zem_stream_get_info (stream, NULL));
  else if (g_str_equal (verb, "settings"))
    got = G_OBJECT (zem_stream_get_settings (stream, error));
  else if (g_str_equal (verb, "debug"))
    got = G_OBJECT (zem_stream_get_debug (stream, error));
  else if (g_str_equal (verb, "bitrate"))
    return zem_stream_set_bitrate (stream, 9, error);
  else if (g_str_equal (verb, "set"))
    return zem_stream_set_settings (stream, map, error);
  else if (g_str_equal (verb, "attach"))
    return zem_stream_attach (stream, NULL, error);
  else if (g_str_equal (verb, "attach-reserved"))
    return zem_stream_attach (stream, stream, error);
  else if (g_str_equal (verb, "keyframe"))
    return zem_stream_force_key_frame (stream, error);
  else
    g_assert_not_reached ();
  // Reached by the getters only, as the setters have returned their own result. For "info-noslot"
  // this is the sole sign of failure.
  return got != NULL;
}

// One row of test_calls: the faults to inject and the calls to make, in order, within one process.
typedef struct {
  const gchar *name;
  // An array in GVariant text form, spliced in after streams_text. An empty one is spelt "@aa{sv}
  // []", because the parser cannot infer the element type of a bare "[]".
  const gchar *faults;
  // Unused pairs are zero-filled, so a NULL call ends a shorter list.
  const gchar *steps[7][2]; /* call, then its error message (NULL: success, "-": no slot,
                             * "!": a failure that leaves the slot empty) */
  gboolean unchanged;       /* the file is as it was afterwards */
} CallCase;

// The number of matching calls decides whether a fault fires. With skip 1 and times 2 on
// stream_get, the first get passes, the second and third fail with "twice", and the fourth and
// fifth pass again. A call on another stream does not use up the skip: in the row for stream 7
// with skip 1, the sequence 42, 7, 42, 7 fails only at the last call.
static const CallCase call_cases[] = {
  { "fault on every stream", "[{'op': <'stream_get_info'>, 'message': <'boom'>}]",
    { { "info 42", "boom" }, { "info 7", "boom" }, { "settings 42", NULL },
      { "info-noslot 7", "-" } }, FALSE },
  { "fault on one stream", "[{'op': <'stream_get_info'>, 'stream': <uint32 7>, 'message': <'seven'>}]",
    { { "info 42", NULL }, { "info 7", "seven" } }, FALSE },
  { "a stream's fault spares the call of no stream",
    "[{'op': <'stream_get_debug'>, 'stream': <uint32 7>, 'message': <'seven'>}]",
    { { "debug none", NULL }, { "debug 7", "seven" }, { "debug 42", NULL } }, FALSE },
  { "fault without a stream hits the call of no stream",
    "[{'op': <'stream_get_debug'>, 'message': <'all'>}]",
    { { "debug none", "all" }, { "debug 42", "all" } }, FALSE },
  { "skip", "[{'op': <'stream_get'>, 'skip': <uint32 2>, 'message': <'later'>}]",
    { { "get 42", NULL }, { "get 7", NULL }, { "get 42", "later" }, { "get 7", "later" } }, FALSE },
  { "skip counts matching calls only",
    "[{'op': <'stream_get_info'>, 'stream': <uint32 7>, 'skip': <uint32 1>, 'message': <'x'>}]",
    { { "info 42", NULL }, { "info 7", NULL }, { "info 42", NULL }, { "info 7", "x" } }, FALSE },
  { "times: fires that often past its skip, then lets calls through",
    "[{'op': <'stream_get'>, 'skip': <uint32 1>, 'times': <uint32 2>, 'message': <'twice'>}]",
    { { "get 42", NULL }, { "get 7", "twice" }, { "get 42", "twice" }, { "get 7", NULL },
      { "get 42", NULL } }, FALSE },
  { "a spent fault hands the call to the next one",
    "[{'op': <'stream_get'>, 'times': <uint32 1>, 'message': <'first'>},"
    " {'op': <'stream_get'>, 'message': <'second'>}]",
    { { "get 42", "first" }, { "get 42", "second" } }, FALSE },
  { "times 0 never fires", "[{'op': <'stream_get'>, 'times': <uint32 0>, 'message': <'no'>}]",
    { { "get 42", NULL } }, FALSE },
  { "message taken verbatim", "[{'op': <'stream_get_all'>, 'message': <'100% done %s %n'>}]",
    { { "all", "100% done %s %n" }, { "get 42", NULL } }, FALSE },
  { "service maps", "[{'op': <'stream_get_quota'>, 'message': <'q'>},"
                    " {'op': <'stream_set_limit'>, 'message': <'l'>}]",
    { { "quota", "q" }, { "set_limit", "l" }, { "limit", NULL } }, TRUE },
  { "setter", "[{'op': <'stream_set_bitrate'>, 'stream': <uint32 7>, 'message': <'b'>}]",
    { { "bitrate 7", "b" } }, TRUE },
  { "attach and key frame", "[{'op': <'stream_attach'>, 'stream': <uint32 0>, 'message': <'a'>},"
                            " {'op': <'stream_force_key_frame'>, 'stream': <uint32 7>, 'message': <'k'>}]",
    { { "attach 0", "a" }, { "keyframe 0", "Stream 0 is not attached" }, { "attach 7", NULL },
      { "keyframe 7", "k" } }, TRUE },
  { "a fault that withholds its error",
    "[{'op': <'stream_set_bitrate'>, 'error': <false>, 'message': <'b'>}]",
    { { "bitrate 7", "!" }, { "quota", NULL } }, TRUE },
  { "the service's own refusals", "@aa{sv} []",
    { { "get 9", "Stream 9 not found" }, { "get 0", NULL }, { "info 0", NULL },
      { "keyframe 42", "Stream 42 is not attached" }, { "attach 42", NULL },
      { "keyframe 42", NULL } }, FALSE },
  { "the service's own refusals of changes", "@aa{sv} []",
    { { "set 0", "The global stream has no settings" },
      { "attach-reserved 42", "Reserved argument is not NULL" },
      { "keyframe 42", "Stream 42 is not attached" } }, TRUE },
};

// Runs a row's steps in one child, so that fault counts and attachments carry over from step to
// step. Each step takes a fresh handle, which means that "attach 42" followed by "keyframe 42"
// succeeds only if the attachment outlives the handle it was made through.
static void
child_steps (gpointer data)
{
  const CallCase *c = data;

  // The bound covers a row that fills all seven places and so has no NULL call to stop at.
  for (guint i = 0; i < G_N_ELEMENTS (c->steps) && c->steps[i][0]; i++) {
    const gchar *want = c->steps[i][1];
    // A fresh NULL slot for each step, since GLib expects an error slot to be empty when it is
    // passed in.
    GError *error = NULL;
    gboolean ok = do_call (c->steps[i][0], &error);

    // Logged before the checks, so that the last message names the step whose check failed.
    g_test_message ("step %s", c->steps[i][0]);
    g_assert_cmpint (ok, ==, want == NULL);
    // The call has failed, as checked above, yet must have set no error: the fault has 'error' set
    // to false.
    if (g_strcmp0 (want, "!") == 0)
      g_assert_null (error);
    else if (want && !g_str_equal (want, "-")) {
      // The message is compared first: want is not NULL here, so a missing error stops the child
      // at this line and the next one can read error->domain.
      g_assert_cmpstr (error ? error->message : NULL, ==, want);
      // g_quark_try_string looks the name up without registering it and gives 0 if nobody has, so
      // the test does not create the domain it is checking for.
      g_assert_true (error->domain == g_quark_try_string ("zem-error-quark"));
    }
    g_clear_error (&error);
  }
}

// Writes the row's service file, runs the steps on it in a child and compares the file afterwards
// where the row asks for it.
static void
test_calls (Scratch *s, gconstpointer data)
{
  const CallCase *c = data;
  g_autofree gchar *text = g_strdup_printf ("{%s, 'faults': <%s>}", streams_text, c->faults);
  g_autofree gchar *after = NULL;

  put_file (s->service, text);
  run_child (s->service, NULL, child_steps, (gpointer) c);
  after = get_file (s->service);
  // Compared byte for byte, so even rewriting the same data in another layout fails. The row with
  // "attach 7" shows that a successful attach must not touch the file either.
  if (c->unchanged)
    g_assert_cmpstr (after, ==, text);
}

/* A fault's error in the domain and code it names; without them, the
 * stand-in's own. */
static const struct {
  const gchar *name;
  const gchar *fault;
  const gchar *domain;
  gint code;
} error_cases[] = {
  { "own domain and code",
    "{'op': <'stream_get_info'>, 'message': <'m'>, 'domain': <'other-zem-error'>, 'code': <-7>}",
    "other-zem-error", -7 },
  /* The code that once marked a withheld error withholds nothing. */
  { "the stand-in's domain with any code",
    "{'op': <'stream_get_info'>, 'message': <'m'>, 'domain': <'zem-error-quark'>, 'code': <5>}",
    "zem-error-quark", 5 },
  { "none named", "{'op': <'stream_get_info'>, 'message': <'m'>}", "zem-error-quark", 4 },
};

// Checks the error of one faulted call in full. The fault is on stream_get_info, so the stream_get
// that do_call makes first still succeeds.
static void
child_error (gpointer data)
{
  // The row's struct has no name of its own, so its type is taken from the table.
  const __typeof__ (error_cases[0]) *c = data;
  g_autoptr (GError) error = NULL;

  g_assert_false (do_call ("info 7", &error));
  g_assert_nonnull (error);
  g_assert_cmpstr (error->message, ==, "m");
  // Compared by name, because a domain such as 'other-zem-error' exists only as text in the
  // service file and has no macro to compare with.
  g_assert_cmpstr (g_quark_to_string (error->domain), ==, c->domain);
  g_assert_cmpint (error->code, ==, c->code);
}

static void
test_error (Scratch *s, gconstpointer data)
{
  const __typeof__ (error_cases[0]) *c = data;
  // A row holds a single fault here, so the brackets of the array are added around it; the rows of
  // call_cases bring their own.
  g_autofree gchar *text = g_strdup_printf ("{%s, 'faults': <[%s]>}", streams_text, c->fault);

  put_file (s->service, text);
  run_child (s->service, NULL, child_error, (gpointer) c);
}

// Makes the calls whose trace test_trace expects: the order here and the order of its list must be
// changed together. Reading an id or working on a map adds no line.
static void
child_traced (gpointer data)
{
  g_autoptr (GError) error = NULL;
  GList *all = zem_stream_get_all (NULL);
  ZemStream *s42 = zem_stream_get (42, NULL);
  ZemStream *global = zem_stream_get (0, NULL);
  ZemMap *map = zem_stream_get_settings (s42, NULL);
  ZemMap *change = NULL;

  (void) data;
  g_assert_cmpuint (zem_stream_get_id (s42), ==, 42);
  g_assert_cmpuint (zem_map_get_uint32 (map, "bitrate", 0), ==, 5);
  g_object_unref (map);
  // The last stream in the list is 7, as the file gives it after 42; the expected line
  // "stream_get_info id=7" depends on that order.
  g_object_unref (zem_stream_get_info (g_list_last (all)->data, NULL));
  g_object_unref (zem_stream_get_debug (NULL, NULL));
  // The keys go in as 'bitrate' then 'a', so the traced text shows that the order of insertion is
  // kept and not sorted.
  change = one_entry ("bitrate", 1000);
  zem_map_set_uint32 (change, "a", 2);
  g_assert_true (zem_stream_set_settings (s42, change, NULL));
  g_object_unref (change);
  g_assert_true (zem_stream_set_framerate (s42, 25, NULL));
  // Refused, but still traced, followed by its "!" line even though no error slot was passed.
  g_assert_false (zem_stream_set_framerate (s42, -5, NULL));
  g_assert_true (zem_stream_set_gop_length (s42, 30, NULL));
  // The largest guint32, which would come out as -1 if it were traced as a signed number.
  g_assert_true (zem_stream_set_bitrate (s42, 4294967295u, NULL));
  g_assert_true (zem_stream_set_qp (s42, 20, NULL));
  // The attach has to come first, since a key frame is refused on a stream that is not attached.
  g_assert_true (zem_stream_attach (global, NULL, NULL));
  g_assert_true (zem_stream_force_key_frame (global, NULL));
  change = one_entry ("global.soft.limit", 100);
  g_assert_true (zem_stream_set_quota (change, NULL));
  g_object_unref (change);
  g_object_unref (zem_stream_get_quota (NULL));
  // An empty map, whose traced form needs the type prefix: "@a{sv} {}".
  change = zem_map_new ();
  g_assert_true (zem_stream_set_limit (change, NULL));
  g_object_unref (change);
  g_object_unref (zem_stream_get_limit (NULL));
  g_assert_null (zem_stream_get (9, &error));
  // Everything still held is released before the child returns; the expected last line counts no
  // streams and no maps.
  g_list_free_full (all, g_object_unref);
  g_object_unref (s42);
  g_object_unref (global);
}

/* One line per call that reaches the service, in order, a failure's message
 * after its call, and the objects still alive at the end. */
static void
test_trace (Scratch *s, gconstpointer data)
{
  static const gchar *const want[] = {
    "stream_get_all",
    "stream_get id=42",
    "stream_get id=0",
    "stream_get_settings id=42",
    "stream_get_info id=7",
    "stream_get_debug id=none",
    "stream_set_settings id=42 {'bitrate': <uint32 1000>, 'a': <uint32 2>}",
    "stream_set_framerate id=42 25.0",
    "stream_set_framerate id=42 -5.0",
    "! Invalid framerate -5.0",
    "stream_set_gop_length id=42 30",
    "stream_set_bitrate id=42 4294967295",
    "stream_set_qp id=42 20",
    "stream_attach id=0",
    "stream_force_key_frame id=0",
    "stream_set_quota {'global.soft.limit': <uint32 100>}",
    "stream_get_quota",
    "stream_set_limit @a{sv} {}",
    "stream_get_limit",
    "stream_get id=9",
    "! Stream 9 not found",
    "alive streams=0 maps=0",
    NULL,
  };
  g_autofree gchar *text = g_strdup_printf ("{%s}", streams_text);
  g_auto (GStrv) lines = NULL;
  g_auto (GStrv) own = NULL;
  pid_t pid;

  (void) data;
  put_file (s->service, text);
  // A line that is there beforehand shows that the library appends to the trace instead of
  // replacing it.
  put_file (s->trace, "earlier line\n");
  pid = run_child (s->service, s->trace, child_traced, NULL);
  lines = trace_lines (s->trace);
  g_assert_cmpstr (lines[0], ==, "earlier line");
  // Starts past the earlier line, which has no pid in front and would fail the prefix check.
  own = process_lines (lines + 1, pid);
  assert_lines (own, want);
}

/* Held in globals (stores to a static would be optimised away) so that a leak
 * checker sees them as held, as a program's frames are when fatal() exits. */
ZemStream *held_stream;
ZemMap *held_maps[2];

// Exits with status 1 while holding one stream and two maps, one from the service and one made by
// hand, which gives "streams=1 maps=2". It uses exit, not _exit, so that exit handlers still run.
static void
child_dies (gpointer data)
{
  (void) data;
  held_stream = zem_stream_get (42, NULL);
  held_maps[0] = zem_stream_get_info (held_stream, NULL);
  held_maps[1] = zem_map_new ();
  g_assert_nonnull (held_maps[0]);
  g_assert_nonnull (held_maps[1]);
  exit (1);
}

// Makes two calls without a readable file; the expected trace gives the reason after each of them,
// not just once.
static void
child_no_file (gpointer data)
{
  (void) data;
  g_assert_null (zem_stream_get_all (NULL));
  g_assert_null (zem_stream_get_debug (NULL, NULL));
}

/* The alive line is written however the process ends, and counts what it held. */
static void
test_trace_at_exit (Scratch *s, gconstpointer data)
{
  g_autofree gchar *text = g_strdup_printf ("{%s}", streams_text);
  g_autofree gchar *missing = g_build_filename (s->dir, "missing", NULL);
  g_autofree gchar *reason = g_strdup_printf ("! Cannot load service file '%s': "
                                              "No such file or directory", missing);
  const gchar *const died[] = { "stream_get id=42", "stream_get_info id=42",
                                "alive streams=1 maps=2", NULL };
  const gchar *const no_file[] = { "stream_get_all", reason, "stream_get_debug id=none", reason,
                                   "alive streams=0 maps=0", NULL };
  g_auto (GStrv) lines = NULL;
  g_auto (GStrv) own = NULL;
  int status;
  pid_t pid;

  (void) data;
  put_file (s->service, text);
  // Started and waited for separately, because run_child insists on exit status 0 and this child
  // ends with 1.
  pid = start_child (s->service, s->trace, child_dies, NULL);
  status = wait_child (pid);
  g_assert_true (WIFEXITED (status) && WEXITSTATUS (status) == 1);
  lines = trace_lines (s->trace);
  own = process_lines (lines, pid);
  assert_lines (own, died);

  // The second child must start a new trace: process_lines demands the same pid on every line, so
  // lines left by the first child would fail it.
  g_assert_cmpint (g_remove (s->trace), ==, 0);
  pid = run_child (missing, s->trace, child_no_file, NULL);
  // Both arrays are freed before being filled again, as the automatic cleanup sees only the last
  // value.
  g_clear_pointer (&lines, g_strfreev);
  g_clear_pointer (&own, g_strfreev);
  lines = trace_lines (s->trace);
  own = process_lines (lines, pid);
  assert_lines (own, no_file);
}

typedef struct {
  const gchar *name;
  gdouble value;
  guint32 stored; /* 0: refused */
  // The expected error message, or NULL when the rate is accepted.
  const gchar *text;
} Rate;

// The rows sit at the edges of the range. 29.97 is stored as 30, and 0.2 as 1, not as 0. 1000 is
// still accepted, while 1000.5 is refused instead of being rounded into range. NaN has its own row
// because ordinary comparisons with it are false, so a plain range check can let it through.
static const Rate rates[] = {
  { "25", 25, 25, NULL },
  { "29.97", 29.97, 30, NULL },
  { "0.2", 0.2, 1, NULL },
  { "1000", 1000, 1000, NULL },
  { "0", 0, 0, "Invalid framerate 0.0" },
  { "-5", -5, 0, "Invalid framerate -5.0" },
  { "1000.5", 1000.5, 0, "Invalid framerate 1000.5" },
  { "nan", NAN, 0, "Invalid framerate nan" },
};

// Differs from every stored value in the table, so a rate left over from before cannot pass for a
// newly stored one.
#define GOOD_RATE 12

// Stores a good rate, tries the row's rate and reads the setting back. For -5 the second call
// fails and the framerate must still be 12; for 29.97 it must be 30.
static void
child_rate (gpointer data)
{
  const Rate *rate = data;
  g_autoptr (ZemStream) stream = zem_stream_get (42, NULL);
  g_autoptr (GError) error = NULL;
  g_autoptr (ZemMap) settings = NULL;
  gboolean ok;

  g_assert_true (zem_stream_set_framerate (stream, GOOD_RATE, NULL));
  ok = zem_stream_set_framerate (stream, rate->value, &error);
  g_assert_cmpint (ok, ==, rate->stored != 0);
  g_assert_cmpstr (error ? error->message : NULL, ==, rate->text);
  settings = zem_stream_get_settings (stream, NULL);
  g_assert_cmpuint (zem_map_get_uint32 (settings, "framerate", 0), ==, ok ? rate->stored : GOOD_RATE);
}

/* Rounded to a whole rate; out of range refused, leaving the last good one. */
static void
test_framerate (Scratch *s, gconstpointer data)
{
  const Rate *rate = data;
  g_autofree gchar *text = g_strdup_printf ("{%s}", streams_text);
  g_autoptr (GVariant) stored = NULL;

  put_file (s->service, text);
  run_child (s->service, NULL, child_rate, (gpointer) rate);
  // Read from the file after the child has ended, so this checks what was saved, where child_rate
  // checked what the process itself saw.
  stored = file_value (s->service, 42, "settings", "framerate");
  g_assert_cmpuint (g_variant_get_uint32 (stored), ==, rate->stored ? rate->stored : GOOD_RATE);
}

/* What the demo's streams offer the program's routes. */
typedef struct {
  guint32 id;
  const gchar *identity; /* NULL: none */
  const gchar *subformat;
  gboolean canvas;
  gboolean dynamic_framerate;
  guint32 fps_mode;
  gboolean dynamic_gop;
  guint32 gop_mode;
  // Signed and wider than the guint32 it is compared with, so that -1 can stand for absence
  // without taking up a real value.
  gint64 rc_mode; /* -1: absent */
} DemoStream;

// In the order in which zem_stream_get_all must return them, since child_demo pairs streams and
// rows by position.
static const DemoStream demo[] = {
  { 1, "entrance", NULL, TRUE, TRUE, 0, TRUE, 0, 3 },
  { 2, "entrance-sub", NULL, TRUE, FALSE, 1, FALSE, 1, -1 },
  { 3, NULL, NULL, FALSE, FALSE, 0, FALSE, 0, 0 },
  { 5, "entrance-motion", "me0", TRUE, FALSE, 0, FALSE, 0, -1 },
  { 8, "yard", NULL, TRUE, FALSE, 1, TRUE, 1, 1 },
  { 0x11, "recorder", NULL, TRUE, TRUE, 0, FALSE, 0, -1 },
  { 0x1a, "lobby", NULL, TRUE, TRUE, 0, FALSE, 1, 2 },
  { 0x20, "entrance-analytics", "analytics", FALSE, FALSE, 0, FALSE, 0, -1 },
};

static const gchar *const excluded[] = { "analytics", "quorvel", "me0", "me1", NULL };

// Compares one demo stream with its row. Where a lookup has a default of FALSE or 0, a missing key
// and an explicit FALSE or 0 count as the same.
static void
check_demo_stream (ZemStream *stream, const DemoStream *want)
{
  g_autoptr (ZemMap) settings = zem_stream_get_settings (stream, NULL);
  g_autoptr (ZemMap) info = zem_stream_get_info (stream, NULL);
  g_autoptr (ZemMap) debug = zem_stream_get_debug (stream, NULL);
  static const gchar *const info_keys[] = { "width", "height", "statistics.framerate",
    "statistics.bitrate", "statistics.frame_count", "statistics.failed_frames", "peers", NULL };
  static const gchar *const debug_keys[] = { "buffering.count", "buffering.us",
    "buffering.bytes", "buffering.framerate", NULL };

  g_test_message ("stream %u", want->id);
  g_assert_cmpuint (zem_stream_get_id (stream), ==, want->id);
  // g_assert_cmpstr takes two NULLs as equal, so stream 3, which has no identity, is checked by
  // the same line.
  g_assert_cmpstr (zem_map_get_string (settings, "identity", NULL, NULL), ==, want->identity);
  g_assert_cmpstr (zem_map_get_string (settings, "subformat", NULL, NULL), ==, want->subformat);
  // A subformat must show up in the info as well as in the settings; without one, the info is not
  // checked for it.
  if (want->subformat)
    g_assert_cmpstr (zem_map_get_string (info, "subformat", NULL, NULL), ==, want->subformat);
  g_assert_true (zem_map_contains (settings, "channel") && zem_map_contains (settings, "format"));
  for (guint i = 0; info_keys[i]; i++)
    g_assert_true (zem_map_contains (info, info_keys[i]));
  g_assert_cmpint (zem_map_get_int64 (info, "statistics.duration", 0), >, 0);
  // The default of 0 makes a missing counter fail just like a zero one.
  for (guint i = 0; debug_keys[i]; i++)
    g_assert_cmpuint (zem_map_get_uint32 (debug, debug_keys[i], 0), >, 0);
  g_assert_cmpint (zem_map_contains (info, "backend.canvas.id"), ==, want->canvas);
  g_assert_cmpint (zem_map_get_boolean (info, "dynamic.framerate", FALSE), ==, want->dynamic_framerate);
  g_assert_cmpuint (zem_map_get_uint32 (info, "qvl.fps_mode", 0), ==, want->fps_mode);
  g_assert_cmpint (zem_map_get_boolean (settings, "dynamic.gop", FALSE), ==, want->dynamic_gop);
  g_assert_cmpuint (zem_map_get_uint32 (settings, "qvl.gop_mode", 0), ==, want->gop_mode);
  g_assert_cmpint (zem_map_contains (settings, "rc.mode"), ==, want->rc_mode >= 0);
  // The default 9 is no mode in the table, so a lookup that falls back to it cannot pass for the
  // mode 0 of stream 3.
  if (want->rc_mode >= 0)
    g_assert_cmpuint (zem_map_get_uint32 (settings, "rc.mode", 9), ==, want->rc_mode);
}

// Walks the demo's streams against the table and works out the highest id whose subformat is not
// excluded. Stream 0x20 has the highest id but is "analytics", so the result must be 0x1a.
static void
child_demo (gpointer data)
{
  GList *all = zem_stream_get_all (NULL);
  g_autoptr (ZemMap) none = zem_stream_get_debug (NULL, NULL);
  g_autoptr (ZemMap) quota = zem_stream_get_quota (NULL);
  g_autoptr (ZemMap) limits = zem_stream_get_limit (NULL);
  guint32 chosen = 0;
  guint n = 0;

  (void) data;
  for (GList *l = all; l; l = l->next, n++) {
    g_autoptr (ZemMap) settings = zem_stream_get_settings (l->data, NULL);
    const gchar *sub = zem_map_get_string (settings, "subformat", NULL, NULL);

    // Checked before demo[n] is used, so an extra stream fails here instead of reading past the
    // table; the count after the loop catches a missing one.
    g_assert_cmpuint (n, <, G_N_ELEMENTS (demo));
    check_demo_stream (l->data, &demo[n]);
    if (!(sub && g_strv_contains (excluded, sub)))
      chosen = MAX (chosen, zem_stream_get_id (l->data));
  }
  g_assert_cmpuint (n, ==, G_N_ELEMENTS (demo));
  g_assert_cmpuint (chosen, ==, 0x1a);
  g_list_free_full (all, g_object_unref);
  g_assert_true (zem_map_contains (none, "service.uptime"));
  g_assert_true (zem_map_contains (quota, "global.soft.limit") && zem_map_contains (quota, "global.hard.limit")
                 && zem_map_contains (quota, "global.buffering.limit"));
  g_assert_true (zem_map_contains (limits, "global.max.streams.limit.encoded")
                 && zem_map_contains (limits, "global.max.streams.limit.raw"));
}

// The data is the bitrate itself packed into the pointer, not an address.
static void
child_demo_change (gpointer data)
{
  g_autoptr (ZemStream) stream = zem_stream_get (1, NULL);
  g_autoptr (ZemMap) settings = NULL;

  g_assert_true (zem_stream_set_bitrate (stream, GPOINTER_TO_UINT (data), NULL));
  settings = zem_stream_get_settings (stream, NULL);
  g_assert_cmpuint (zem_map_get_uint32 (settings, "bitrate", 0), ==, GPOINTER_TO_UINT (data));
}

// Expects the demo's own bitrate in a new process, after child_demo_change has set another in its
// own.
static void
child_demo_unchanged (gpointer data)
{
  g_autoptr (ZemStream) stream = zem_stream_get (1, NULL);
  g_autoptr (ZemMap) settings = zem_stream_get_settings (stream, NULL);

  (void) data;
  g_assert_cmpuint (zem_map_get_uint32 (settings, "bitrate", 0), ==, 4000000);
}

/* The demo's streams, in order, and a change that lasts for its run only. */
static void
test_demo (Scratch *s, gconstpointer data)
{
  (void) s;
  (void) data;
  // A NULL service unsets ZEM_SERVICE, which selects the demo. The order of the last two children
  // matters: the unchanged bitrate proves something only after another process has changed it.
  run_child (NULL, NULL, child_demo, NULL);
  run_child (NULL, NULL, child_demo_change, GUINT_TO_POINTER (1234));
  run_child (NULL, NULL, child_demo_unchanged, NULL);
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);
// For tests without a table row; they get the same scratch directory and a NULL data pointer.
#define ADD(path, fn) g_test_add (path, Scratch, NULL, scratch_setup, fn, scratch_teardown)
  // Each row becomes a test case of its own, such as
  // /calls/faults-and-refusals/fault-on-one-stream, with its own scratch directory, so no row sees
  // another's files.
  ADD_SCRATCH_ROWS ("/calls/faults-and-refusals", call_cases, test_calls);
  ADD_SCRATCH_ROWS ("/calls/fault-error", error_cases, test_error);
  ADD ("/calls/trace", test_trace);
  ADD ("/calls/trace-at-exit", test_trace_at_exit);
  ADD_SCRATCH_ROWS ("/calls/framerate", rates, test_framerate);
  ADD ("/calls/demo", test_demo);
  return g_test_run ();
}
