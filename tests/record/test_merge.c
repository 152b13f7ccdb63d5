// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* test_merge.c: the recorder's merge rules, one case per row: a recording's
 * old state, what a run saw, and the state the two make. */
#include "merge.h"
#include "service-read.h"

#include <string.h>

/* A step of the run, as words: "stream ID [MAP KEY [VALUE]]" meets stream ID
 * and reads KEY of its MAP, as VALUE (GVariant text) or absent;
 * "service MAP KEY [VALUE]" likewise; "list ID..." is a listing;
 * "ok OP ID|-" and "fail OP ID|- MESSAGE" are a call's outcome ("error OP
 * ID|- DOMAIN CODE MESSAGE" one with the error's domain and code), "untold
 * OP ID|-" a failure given no error slot, "silent OP ID|-" one that set no
 * error though asked; "next" ends a process of the runner's run, whose calls
 * the later ones follow;
 * "typed ID MAP KEY VALUE" reads KEY as a getter answered it, not as the
 * library holds it; "dump ID|- MAP TEXT" prints a map whole;
 * "formats TABLE" reads the format table. */
typedef struct {
  // Last part of the GLib test path "/record/merge/NAME", by which a single row can be run with
  // -p; two rows must not share a name.
  const gchar *name;
  // GVariant text of an a{sv}. It has to pass service_read_check() before a step runs, so a row
  // cannot start from a recording that the check refuses.
  const gchar *old;
  // Applied in order up to the first NULL. Shorter rows are filled up with NULL by the
  // initializer, and a row with eight steps has no NULL, so the loop also stops at the array's
  // size.
  const gchar *steps[8];
  // Parsed and printed again before the comparison, so spacing here is free. The order of
  // dictionary entries and the value types still count: <1> is an int32 and does not match <uint32
  // 1>.
  const gchar *want;
} MergeRow;

// Pasted between string literals in the rows, where it forms a quoted GVariant string. The message
// macro therefore has to be a string literal itself, and the double quotes let it hold an
// apostrophe.
#define UNTOLD "\"" SEEN_UNTOLD_MESSAGE "\""
#define SILENT "\"" SEEN_SILENT_MESSAGE "\""

// How a fault's numbers come about, in "fault-lets-calls-through-again": one success comes before
// the first failure, so 'skip' is 1; two failures follow in a row before a success ends them, so
// 'times' is 2; the message is that of the first failure, and the failure after that success
// leaves no trace. Without a closing success, as in "fault-skips-successes-once", there is no
// 'times'; without a success ahead there is no 'skip'.
static const MergeRow rows[] = {
  { "nothing-read-keeps-file", "{'vendor': <'acme'>}",
    { "ok stream_attach 3" }, "{'vendor': <'acme'>}" },
  { "new-stream-last-with-id",
    "{'streams': <[{'id': <uint32 1>}]>}",
    { "stream 5 info width uint32 640" },
    "{'streams': <[{'id': <uint32 1>}, {'id': <uint32 5>, 'info': <{'width': <uint32 640>}>}]>}" },
  { "read-wins-in-place-others-stay",
    "{'streams': <[{'id': <uint32 1>, 'settings': <{'a': <1>, 'b': <uint32 2>}>}]>}",
    { "stream 1 settings b uint32 3", "stream 1 settings c 'x'" },
    "{'streams': <[{'id': <uint32 1>, 'settings': <{'a': <1>, 'b': <uint32 3>, 'c': <'x'>}>}]>}" },
  { "absent-key-goes",
    "{'streams': <[{'id': <uint32 1>, 'settings': <{'a': <1>, 'b': <2>}>}]>}",
    { "stream 1 settings a" },
    "{'streams': <[{'id': <uint32 1>, 'settings': <{'b': <2>}>}]>}" },
  { "last-read-wins",
    "{}", { "service quota q uint32 1", "service quota q uint32 2" },
    "{'quota': <{'q': <uint32 2>}>}" },
  { "listing-decides-streams-and-order",
    "{'streams': <[{'id': <uint32 1>, 'info': <{'w': <1>}>}, {'id': <uint32 2>},"
    " {'id': <uint32 3>}]>}",
    { "list 3 1" },
    "{'streams': <[{'id': <uint32 3>}, {'id': <uint32 1>, 'info': <{'w': <1>}>}]>}" },
  { "unlisted-stream-after-listing",
    "{}", { "stream 9 debug d 1", "list 4" },
    "{'streams': <[{'id': <uint32 4>}, {'id': <uint32 9>, 'debug': <{'d': <1>}>}]>}" },
  { "no-listing-keeps-order",
    "{'streams': <[{'id': <uint32 1>}, {'id': <uint32 2>}]>}",
    { "stream 4", "stream 2 info w 7" },
    "{'streams': <[{'id': <uint32 1>}, {'id': <uint32 2>, 'info': <{'w': <7>}>},"
    " {'id': <uint32 4>}]>}" },
  { "global-stream-only-with-maps",
    "{}", { "stream 0", "stream 6" },
    "{'streams': <[{'id': <uint32 6>}]>}" },
  { "global-stream-with-map",
    "{}", { "stream 0 debug x 1" },
    "{'streams': <[{'id': <uint32 0>, 'debug': <{'x': <1>}>}]>}" },
  { "service-maps-key-by-key",
    "{'quota': <{'a': <1>}>}",
    { "service limits l 2", "service quota b 3", "service debug v 'x'" },
    "{'quota': <{'a': <1>, 'b': <3>}>, 'debug': <{'v': <'x'>}>, 'limits': <{'l': <2>}>}" },
  { "fault-skips-successes-once",
    "{}",
    { "ok stream_get_settings 3", "ok stream_get_settings 3", "fail stream_get_settings 3 gone",
      "fail stream_get_settings 3 again", "fail stream_get_all - down" },
    "{'faults': <[{'op': <'stream_get_settings'>, 'stream': <uint32 3>, 'skip': <uint32 2>,"
    " 'message': <'gone'>}, {'op': <'stream_get_all'>, 'message': <'down'>}]>}" },
  { "call-made-drops-its-faults",
    "{'faults': <[{'op': <'stream_get'>, 'stream': <uint32 1>, 'message': <'a'>},"
    " {'op': <'stream_get'>, 'stream': <uint32 2>, 'message': <'b'>},"
    " {'op': <'stream_get_all'>, 'message': <'c'>}]>}",
    { "ok stream_get 1", "fail stream_get_all - d" },
    "{'faults': <[{'op': <'stream_get'>, 'stream': <uint32 2>, 'message': <'b'>},"
    " {'op': <'stream_get_all'>, 'message': <'d'>}]>}" },
  { "fault-on-a-stream-no-longer-listed-goes",
    "{'streams': <[{'id': <uint32 1>}, {'id': <uint32 5>}]>,"
    " 'faults': <[{'op': <'stream_get_info'>, 'stream': <uint32 5>, 'message': <'a'>},"
    " {'op': <'stream_get'>, 'stream': <uint32 5>, 'message': <'b'>}]>}",
    { "list 1" },
    "{'streams': <[{'id': <uint32 1>}]>,"
    " 'faults': <[{'op': <'stream_get'>, 'stream': <uint32 5>, 'message': <'b'>}]>}" },
  { "dump-replaces-its-own-keeps-others",
    "{'streams': <[{'id': <uint32 1>, 'dumps': <{'settings': 'old', 'info': 'i'}>}]>}",
    { "dump 1 settings new" },
    "{'streams': <[{'id': <uint32 1>, 'dumps': <{'settings': 'new', 'info': 'i'}>,"
    " 'settings': <@a{sv} {}>}]>}" },
  { "keys-read-keep-the-dump",
    "{'streams': <[{'id': <uint32 1>, 'settings': <{'a': <uint32 1>}>, 'dumps': <{'settings': 'x'}>}]>}",
    { "stream 1 settings a uint32 2" },
    "{'streams': <[{'id': <uint32 1>, 'settings': <{'a': <uint32 2>}>,"
    " 'dumps': <{'settings': 'x'}>}]>}" },
  { "service-dump-at-top",
    "{}", { "dump - quota q: 1" },
    "{'quota': <@a{sv} {}>, 'dumps': <{'quota': 'q: 1'}>}" },
  { "formats-replaced",
    "{'formats': <[{'value': <1>, 'name': <'A'>, 'nick': <'a'>}]>}",
    { "formats [{'value': <0>, 'name': <'B'>, 'nick': <'b'>}]" },
    "{'formats': <[{'value': <0>, 'name': <'B'>, 'nick': <'b'>}]>}" },
  { "typed-notes-follow-the-keys-read",
    "{'notes': <[{'note': <'A'>, 'stream': <uint32 1>, 'map': <'settings'>, 'key': <'a'>},"
    " {'note': <'B'>, 'stream': <uint32 1>, 'map': <'settings'>, 'key': <'b'>},"
    " {'note': <'said by hand'>}]>}",
    { "stream 1 settings a uint32 2", "typed 1 settings c uint32 3" },
    "{'notes': <[{'note': <'B'>, 'stream': <uint32 1>, 'map': <'settings'>, 'key': <'b'>},"
    " {'note': <'said by hand'>},"
    " {'note': <\"settings of stream 1: 'c' kept as zem_map_get_uint32 answered it\">,"
    " 'stream': <uint32 1>, 'map': <'settings'>, 'key': <'c'>}]>,"
    " 'streams': <[{'id': <uint32 1>, 'settings': <{'a': <uint32 2>, 'c': <uint32 3>}>}]>}" },
  /* The note is found by its key, whatever the key's name says. */
  { "typed-note-of-a-key-named-like-a-note",
    "{'notes': <[{'note': <'old'>, 'stream': <uint32 1>, 'map': <'settings'>,"
    " 'key': <'x kept as y'>}]>}",
    { "typed 1 settings x_kept_as_y uint32 3" },
    "{'notes': <[{'note': <\"settings of stream 1: 'x kept as y' kept as zem_map_get_uint32"
    " answered it\">, 'stream': <uint32 1>, 'map': <'settings'>, 'key': <'x kept as y'>}]>,"
    " 'streams': <[{'id': <uint32 1>, 'settings': <{'x kept as y': <uint32 3>}>}]>}" },
  { "sentences-of-an-older-recorder-stay",
    "{'notes': <[\"settings of stream 1: 'c' kept as zem_map_get_uint32 answered it\","
    " 'said by hand']>}",
    { "typed 1 settings c uint32 3" },
    "{'notes': <[{'note': <'said by hand'>},"
    " {'note': <\"settings of stream 1: 'c' kept as zem_map_get_uint32 answered it\">,"
    " 'stream': <uint32 1>, 'map': <'settings'>, 'key': <'c'>}]>,"
    " 'streams': <[{'id': <uint32 1>, 'settings': <{'c': <uint32 3>}>}]>}" },
  { "service-map-note-names-no-stream",
    "{}", { "typed - debug v uint32 1" },
    "{'debug': <{'v': <uint32 1>}>, 'notes': <[{'note': <\"debug of no stream: 'v' kept as"
    " zem_map_get_uint32 answered it\">, 'map': <'debug'>, 'key': <'v'>}]>}" },
  { "type-the-file-holds-stays",
    "{'streams': <[{'id': <uint32 1>, 'settings': <{'a': <uint32 7>, 'b': <uint32 1>}>}]>}",
    { "stream 1 settings a int32 7", "stream 1 settings b uint32 2" },
    "{'streams': <[{'id': <uint32 1>, 'settings': <{'a': <uint32 7>, 'b': <uint32 2>}>}]>}" },
  { "fault-lets-calls-through-again",
    "{}",
    { "ok stream_get 7", "fail stream_get 7 gone", "fail stream_get 7 still", "ok stream_get 7",
      "fail stream_get 7 later" },
    "{'faults': <[{'op': <'stream_get'>, 'stream': <uint32 7>, 'skip': <uint32 1>,"
    " 'times': <uint32 2>, 'message': <'gone'>}]>}" },
  { "failure-without-error",
    "{}", { "silent stream_get_info 4", "silent stream_set_quota -" },
    "{'faults': <[{'op': <'stream_get_info'>, 'stream': <uint32 4>, 'message': <" SILENT ">,"
    " 'error': <false>}, {'op': <'stream_set_quota'>, 'message': <" SILENT ">,"
    " 'error': <false>}]>}" },
  { "later-message-tells-an-untold-failure",
    "{}", { "untold stream_get_info 4", "fail stream_get_info 4 sensor disconnected" },
    "{'faults': <[{'op': <'stream_get_info'>, 'stream': <uint32 4>,"
    " 'message': <'sensor disconnected'>}]>}" },
  { "untold-keeps-the-file's-message",
    "{'streams': <[{'id': <uint32 4>}]>,"
    " 'faults': <[{'op': <'stream_get_info'>, 'stream': <uint32 4>,"
    " 'message': <'sensor disconnected'>}]>}",
    { "ok stream_get_info 4", "untold stream_get_info 4" },
    "{'streams': <[{'id': <uint32 4>}]>,"
    " 'faults': <[{'op': <'stream_get_info'>, 'stream': <uint32 4>, 'skip': <uint32 1>,"
    " 'message': <'sensor disconnected'>}]>}" },
  { "untold-keeps-the-file's-silence",
    "{'faults': <[{'op': <'stream_get'>, 'stream': <uint32 4>, 'message': <'m'>,"
    " 'error': <false>}]>}",
    { "untold stream_get 4" },
    "{'faults': <[{'op': <'stream_get'>, 'stream': <uint32 4>, 'message': <'m'>,"
    " 'error': <false>}]>}" },
  { "message-replaces-untold",
    "{'streams': <[{'id': <uint32 4>}]>,"
    " 'faults': <[{'op': <'stream_get_info'>, 'stream': <uint32 4>, 'message': <" UNTOLD ">}]>}",
    { "fail stream_get_info 4 sensor disconnected" },
    "{'streams': <[{'id': <uint32 4>}]>,"
    " 'faults': <[{'op': <'stream_get_info'>, 'stream': <uint32 4>,"
    " 'message': <'sensor disconnected'>}]>}" },
  { "untold-replaces-untold",
    "{'faults': <[{'op': <'stream_get_all'>, 'skip': <uint32 3>, 'message': <" UNTOLD ">}]>}",
    { "untold stream_get_all -" },
    "{'faults': <[{'op': <'stream_get_all'>, 'message': <" UNTOLD ">}]>}" },
  { "error-keeps-domain-and-code",
    "{}", { "untold stream_get_info 4", "error stream_get_info 4 other-zem-error -7 cut",
            "error stream_get_info 4 other-zem-error 2 later" },
    "{'faults': <[{'op': <'stream_get_info'>, 'stream': <uint32 4>, 'message': <'cut'>,"
    " 'domain': <'other-zem-error'>, 'code': <-7>}]>}" },
  { "untold-keeps-the-file's-domain-and-code",
    "{'faults': <[{'op': <'stream_get'>, 'stream': <uint32 4>, 'message': <'gone'>,"
    " 'domain': <'other-zem-error'>, 'code': <3>}]>}",
    { "ok stream_get 4", "untold stream_get 4" },
    "{'faults': <[{'op': <'stream_get'>, 'stream': <uint32 4>, 'skip': <uint32 1>,"
    " 'message': <'gone'>, 'domain': <'other-zem-error'>, 'code': <3>}]>}" },
  { "known-message-replaces-the-file's-domain-and-code",
    "{'faults': <[{'op': <'stream_get_all'>, 'message': <'a'>, 'domain': <'d'>,"
    " 'code': <1>}]>}",
    { "fail stream_get_all - b" },
    "{'faults': <[{'op': <'stream_get_all'>, 'message': <'b'>}]>}" },
  { "whole-run-keeps-domain-and-code",
    "{}", { "untold stream_get 7", "next", "error stream_get 7 other-zem-error 9 gone", "next",
            "untold stream_get 7", "ok stream_get 7" },
    "{'faults': <[{'op': <'stream_get'>, 'stream': <uint32 7>, 'times': <uint32 3>,"
    " 'message': <'gone'>, 'domain': <'other-zem-error'>, 'code': <9>}]>}" },
  { "whole-run-counts-earlier-processes",
    "{}", { "ok stream_get 7", "ok stream_get 7", "next", "ok stream_get 7", "next",
            "fail stream_get 7 gone" },
    "{'faults': <[{'op': <'stream_get'>, 'stream': <uint32 7>, 'skip': <uint32 3>,"
    " 'message': <'gone'>}]>}" },
  { "whole-run-success-after-an-earlier-failure",
    "{}", { "fail stream_get 7 gone", "next", "ok stream_get 7" },
    "{'faults': <[{'op': <'stream_get'>, 'stream': <uint32 7>, 'times': <uint32 1>,"
    " 'message': <'gone'>}]>}" },
  { "whole-run-failures-in-a-row-across-processes",
    "{}", { "untold stream_get_info 4", "next", "fail stream_get_info 4 cut", "next",
            "fail stream_get_info 4 other", "ok stream_get_info 4" },
    "{'faults': <[{'op': <'stream_get_info'>, 'stream': <uint32 4>, 'times': <uint32 3>,"
    " 'message': <'cut'>}]>}" },
  { "whole-run-ends-at-the-first-stretch",
    "{}", { "fail stream_get 7 a", "ok stream_get 7", "next", "fail stream_get 7 b" },
    "{'faults': <[{'op': <'stream_get'>, 'stream': <uint32 7>, 'times': <uint32 1>,"
    " 'message': <'a'>}]>}" },
  { "whole-run-kinds-this-process-skipped-stay-out",
    "{}", { "fail stream_get_quota - q", "next", "ok stream_get 7" }, "{}" },
  { "faults-answered-leave-empty-list",
    "{'faults': <[{'op': <'stream_get_quota'>, 'message': <'a'>}]>}",
    { "ok stream_get_quota -" }, "{'faults': <@aa{sv} []>}" },
};

// Reads a decimal stream id. Callers sort out "-" first, since it is no number and would fail the
// assertion here.
static guint32
parse_id (const gchar *word)
{
  guint64 id = 0;

  // The upper bound makes the cast below lossless, and the parser takes no sign, blank or trailing
  // letters, so a mistyped id in a row stops the test instead of becoming another stream.
  g_assert_true (g_ascii_string_to_unsigned (word, 10, 0, G_MAXUINT32, &id, NULL));
  return (guint32) id;
}

// Finds the place of NAME in a key table. The result is handed on as the map number, so the order
// of the table and the numbering of the maps have to agree.
static guint
map_index (const gchar *const *keys, guint n, const gchar *name)
{
  for (guint i = 0; i < n; i++)
    if (strcmp (keys[i], name) == 0)
      return i;
  // g_error() aborts, so the function needs no return value for an unknown name; a misspelt map in
  // a row ends the whole program.
  g_error ("no map '%s'", name);
}

// With a NULL type the text decides: "uint32 640" becomes a uint32 and "7" an int32. The rows'
// whole states are parsed with a given type because a bare "{}" does not tell its own. The result
// is a full reference, not a floating one, and belongs to the caller.
static GVariant *
parse (const GVariantType *type, const gchar *text)
{
  g_autoptr (GError) error = NULL;
  GVariant *value = g_variant_parse (type, text, NULL, NULL, &error);

  // Broken GVariant text in a row fails here with the parser's own message, before the NULL value
  // could travel further.
  g_assert_no_error (error);
  return value;
}

/* VALUE NULL: absent. */
static void
read_key (Seen *seen, const gchar *key, const gchar *value)
{
  // The new reference goes along with the call and is not dropped here.
  seen_put (seen, key, value ? parse (NULL, value) : NULL);
}

// The split stops at four pieces so that a value keeps its spaces: "5 info width uint32 640" gives
// "5", "info", "width" and "uint32 640". With no value, w[3] is the vector's closing NULL, which
// read_key() takes as an absent key.
static void
step_stream (Run *run, const gchar *rest)
{
  g_auto (GStrv) w = g_strsplit (rest, " ", 4);
  // Looked up even when no map follows, because meeting a stream already counts: "stream 6" alone
  // makes the wanted state hold a stream with id 6.
  SeenStream *stream = seen_find_stream (run, parse_id (w[0]));

  if (w[1])
    read_key (seen_stream_map (stream, map_index (stream_map_keys, N_STREAM_MAPS, w[1])), w[2],
              w[3]);
}

// One piece fewer than for a stream, as there is no id: "quota q uint32 1" gives "quota", "q" and
// "uint32 1".
static void
step_service (Run *run, const gchar *rest)
{
  g_auto (GStrv) w = g_strsplit (rest, " ", 3);

  read_key (seen_service_map (run, map_index (service_map_keys, N_SERVICE_MAPS, w[0])), w[1],
            w[2]);
}

// Splits without a limit, as a listing may name several ids. An empty text splits into no words
// and so makes an empty listing, which is not the same as a run with no "list" step.
static void
step_list (Run *run, const gchar *rest)
{
  g_auto (GStrv) w = g_strsplit (rest, " ", -1);
  // Has no free function, since it merely points at streams that the run hands out. The array
  // itself passes to the run in seen_set_listed() and is not released here.
  GPtrArray *listed = g_ptr_array_new ();

  // Keeps the order of the words, which the merge takes over: "list 3 1" on a file with streams 1,
  // 2 and 3 leaves 3 and then 1.
  for (guint i = 0; w[i]; i++)
    g_ptr_array_add (listed, seen_find_stream (run, parse_id (w[i])));
  seen_set_listed (run, listed);
}

// Shared by the four outcome words that carry no domain or code. The third piece keeps its spaces,
// so "sensor disconnected" stays one message; a step that ends after the id passes a NULL message.
static void
step_outcome (Run *run, const gchar *rest, SeenAnswer answer)
{
  g_auto (GStrv) w = g_strsplit (rest, " ", 3);
  // Stream 0 is a real id in these rows, so the lack of a stream travels as a flag of its own and
  // the 0 passed below means nothing without it. The word has to be there, as strcmp() cannot take
  // NULL.
  gboolean has_stream = strcmp (w[1], "-") != 0;

  seen_outcome (run, w[0], has_stream, has_stream ? parse_id (w[1]) : 0, answer, w[2], NULL, 0);
}

// Five pieces, the last with its spaces: "stream_get_info 4 other-zem-error -7 cut" gives the
// domain "other-zem-error", the code -7 and the message "cut".
static void
step_error (Run *run, const gchar *rest)
{
  g_auto (GStrv) w = g_strsplit (rest, " ", 5);
  gboolean has_stream = strcmp (w[1], "-") != 0;

  // The arguments are not in the order of the words: the message, w[4], comes before the domain,
  // w[2], and the code, w[3]. The code is read as signed because error codes may be negative.
  seen_outcome (run, w[0], has_stream, has_stream ? parse_id (w[1]) : 0, SEEN_FAILED, w[4], w[2],
                (gint) g_ascii_strtoll (w[3], NULL, 10));
}

/* "_" in KEY is a space. */
static void
step_typed (Run *run, const gchar *rest)
{
  g_auto (GStrv) w = g_strsplit (rest, " ", 4);
  // A key with spaces could not be told from the value after it, so "x_kept_as_y" stands for 'x
  // kept as y'. g_strdelimit() changes its argument in place and returns the same pointer, hence
  // the copy and the single free. A key with a real underscore cannot be written in this step.
  g_autofree gchar *key = g_strdelimit (g_strdup (w[2]), "_", ' ');
  Seen *seen;

  // "-" picks a map of the service; the note made from such a step then has no 'stream' entry.
  if (strcmp (w[0], "-") == 0)
    seen = seen_service_map (run, map_index (service_map_keys, N_SERVICE_MAPS, w[1]));
  else
    seen = seen_stream_map (seen_find_stream (run, parse_id (w[0])),
                            map_index (stream_map_keys, N_STREAM_MAPS, w[1]));
  // The text ends up as the tail of the note, "'c' kept as zem_map_get_uint32 answered it". A
  // result other than NULL would be a complaint that the key was read before with another type,
  // which a row must not cause.
  g_assert_null (seen_read (seen, key, parse (NULL, w[3]),
                            g_strdup ("zem_map_get_uint32 answered it"), FALSE));
}

// The text is the third piece and may hold spaces: "- quota q: 1" dumps "q: 1" for the service's
// quota. A dump alone makes its map appear in the wanted state, empty if no key of it was read.
static void
step_dump (Run *run, const gchar *rest)
{
  g_auto (GStrv) w = g_strsplit (rest, " ", 3);
  Seen *seen;

  if (strcmp (w[0], "-") == 0)
    seen = seen_service_map (run, map_index (service_map_keys, N_SERVICE_MAPS, w[1]));
  else
    seen = seen_stream_map (seen_find_stream (run, parse_id (w[0])),
                            map_index (stream_map_keys, N_STREAM_MAPS, w[1]));
  seen_dumped (seen, g_strdup (w[2]));
}

// The rest is parsed unsplit, since a table is full of spaces. The type comes from the text, so a
// list of dictionaries with boxed values gives aa{sv}.
static void
step_formats (Run *run, const gchar *rest)
{
  seen_set_formats (run, parse (NULL, rest));
}

static void
step_ok (Run *run, const gchar *rest)
{
  step_outcome (run, rest, SEEN_OK);
}

static void
step_fail (Run *run, const gchar *rest)
{
  step_outcome (run, rest, SEEN_FAILED);
}

// What this leaves depends on what else is known: a message told later in the run or already in
// the file stands, and otherwise the UNTOLD text is written.
static void
step_untold (Run *run, const gchar *rest)
{
  step_outcome (run, rest, SEEN_UNTOLD);
}

// Differs from an untold failure in the result: the fault gets 'error': <false>, because the
// caller did ask for an error and none was set.
static void
step_silent (Run *run, const gchar *rest)
{
  step_outcome (run, rest, SEEN_SILENT);
}

/* The whole run's calls so far, as the runner's file carries them from one
 * process to the next; NULL: no runner. */
static GHashTable *whole;

// Ends one process: adds its calls to the whole run, sends the whole through its saved form and
// empties the run's own calls. What was read of streams and maps stays in the run.
static void
step_next (Run *run, const gchar *rest)
{
  g_autoptr (GVariant) saved = NULL;

  (void) rest;
  // Made by the first "next" of a row, so rows without that word leave it NULL and are merged from
  // the run alone.
  if (!whole)
    whole = seen_calls_load (NULL);
  seen_calls_follow (run, whole);
  // Saving and loading again, instead of keeping the table, puts the saved form itself under test:
  // a count or message lost on the way would show in the merged state.
  saved = g_variant_ref_sink (seen_calls_save (whole));
  g_hash_table_unref (whole);
  whole = seen_calls_load (saved);
  // Has to come after the calls were added above. Left in place, they would be added again at the
  // next "next" or at the row's end, and two successes would count as four.
  g_hash_table_remove_all (run->calls);
  g_ptr_array_set_size (run->faults, 0);
}

static const struct {
  const gchar *word;
  // REST is what follows the first space, or "" for a step of one word; it is not NULL, so the
  // functions can split it unchecked.
  void (*apply) (Run *run, const gchar *rest);
} step_kinds[] = {
  { "stream", step_stream }, { "service", step_service }, { "list", step_list },
  { "ok", step_ok }, { "fail", step_fail }, { "typed", step_typed }, { "dump", step_dump },
  { "formats", step_formats }, { "untold", step_untold }, { "silent", step_silent },
  { "next", step_next }, { "error", step_error },
};

// Cuts the step at its first space and hands the remainder to the function of that word.
static void
apply_step (Run *run, const gchar *step)
{
  const gchar *space = strchr (step, ' ');
  gsize len = space ? (gsize) (space - step) : strlen (step);

  // The length is compared as well as the letters, so a word that merely begins like a known one
  // does not match and ends in the error below.
  for (guint i = 0; i < G_N_ELEMENTS (step_kinds); i++)
    if (strlen (step_kinds[i].word) == len && strncmp (step, step_kinds[i].word, len) == 0) {
      step_kinds[i].apply (run, space ? space + 1 : "");
      return;
    }
  g_error ("no step '%s'", step);
}

// Plays one row: checks the old state, applies the steps, merges, and compares the two states as
// printed text, so that a failure shows both in full.
static void
test_merge_row (gconstpointer data)
{
  const MergeRow *row = data;
  Run *run = seen_run_new ();
  g_autoptr (GVariant) old = parse (G_VARIANT_TYPE_VARDICT, row->old);
  g_autoptr (GVariant) want = parse (G_VARIANT_TYPE_VARDICT, row->want);
  g_autoptr (GVariant) got = NULL;
  g_autofree gchar *got_text = NULL;
  g_autofree gchar *want_text = NULL;

  g_assert_true (service_read_check (old, NULL));
  for (guint i = 0; i < G_N_ELEMENTS (row->steps) && row->steps[i]; i++)
    apply_step (run, row->steps[i]);
  // Set if the row had a "next". The calls since the last one are still in the run alone and have
  // to be added before the merge. In "whole-run-counts-earlier-processes" two successes, one
  // success and then a failure give 'skip' 3. The table is static, so it is cleared here, or the
  // next row would begin with this row's calls.
  if (whole) {
    seen_calls_follow (run, whole);
    g_clear_pointer (&whole, g_hash_table_unref);
  }
  got = g_variant_ref_sink (merge_run (old, run, NULL));
  // Printed with type annotations, so that a value of the right number but the wrong integer type
  // still fails.
  got_text = g_variant_print (got, TRUE);
  want_text = g_variant_print (want, TRUE);
  g_assert_cmpstr (got_text, ==, want_text);
  seen_run_free (run);
}

/* The notes on partial maps are made anew from the state alone. */
static const struct {
  const gchar *name;
  // Serves as the sole input, with no run beside it. In "maps-without-dumps" stream 2's settings
  // have a dump and get no note, while its info and the service's quota have none and do; the old
  // note on stream 9 goes, as the state has no such stream.
  const gchar *state;
  const gchar *want;
} partial_rows[] = {
  { "maps-without-dumps",
    "{'notes': <[{'note': <'gone'>, 'stream': <uint32 9>, 'map': <'settings'>},"
    " {'note': <'kept'>}]>,"
    " 'streams': <[{'id': <uint32 2>, 'settings': <@a{sv} {}>, 'info': <@a{sv} {}>,"
    " 'dumps': <{'settings': 'x'}>}]>, 'quota': <@a{sv} {}>}",
    "{'notes': <[{'note': <'kept'>},"
    " {'note': <'info of stream 2: only the keys read'>, 'stream': <uint32 2>, 'map': <'info'>},"
    " {'note': <'quota: only the keys read'>, 'map': <'quota'>}]>,"
    " 'streams': <[{'id': <uint32 2>, 'settings': <@a{sv} {}>, 'info': <@a{sv} {}>,"
    " 'dumps': <{'settings': 'x'}>}]>, 'quota': <@a{sv} {}>}" },
  { "none-left", "{'notes': <[{'note': <'debug of no stream: only the keys read'>,"
    " 'map': <'debug'>}]>}", "{}" },
  { "sentence-a-note-repeats-goes",
    "{'notes': <['debug of no stream: only the keys read', 'kept']>, 'debug': <@a{sv} {}>}",
    "{'notes': <[{'note': <'kept'>},"
    " {'note': <'debug of no stream: only the keys read'>, 'map': <'debug'>}]>,"
    " 'debug': <@a{sv} {}>}" },
  { "none-made", "{'streams': <[{'id': <uint32 2>}]>}", "{'streams': <[{'id': <uint32 2>}]>}" },
};

static void
test_partial_row (gconstpointer data)
{
  // The rows' struct has no name to declare a pointer with, so the type is taken from the first
  // element.
  const __typeof__ (partial_rows[0]) *row = data;
  g_autoptr (GVariant) state = parse (G_VARIANT_TYPE_VARDICT, row->state);
  g_autoptr (GVariant) want = parse (G_VARIANT_TYPE_VARDICT, row->want);
  g_autoptr (GVariant) got = g_variant_ref_sink (merge_note_partial (state));
  g_autofree gchar *got_text = g_variant_print (got, TRUE);
  g_autofree gchar *want_text = g_variant_print (want, TRUE);

  g_assert_cmpstr (got_text, ==, want_text);
}

/* Two getters that read one key with different types: the first stays. */
static void
test_reads_disagree (void)
{
  Run *run = seen_run_new ();
  // Takes the map by its number, where the step functions go through its name.
  Seen *seen = seen_stream_map (seen_find_stream (run, 4), STREAM_SETTINGS);
  g_autofree gchar *message = NULL;

  // New GVariants are floating; sinking them gives seen_read() the same kind of full reference
  // that parse() gives it in the typed step.
  g_assert_null (seen_read (seen, "k", g_variant_ref_sink (g_variant_new_uint32 (7)),
                            g_strdup ("answered"), FALSE));
  // The number is 7 again but the type is not. With TRUE as the last argument the disagreement
  // passes without a message; the same read with FALSE reports it. Both calls leave the first
  // value in place.
  g_assert_null (seen_read (seen, "k", g_variant_ref_sink (g_variant_new_int32 (7)), NULL, TRUE));
  message = seen_read (seen, "k", g_variant_ref_sink (g_variant_new_int32 (7)), NULL, FALSE);
  g_assert_cmpstr (message, ==, "settings of stream 4: 'k' read as <uint32 7> of type u and as "
                                "<7> of type i; the first is kept");
  // The message claims that the first read is kept, and this proves it on the stored value.
  g_assert_true (g_variant_is_of_type (g_hash_table_lookup (seen->values, "k"),
                                       G_VARIANT_TYPE_UINT32));
  // The two later reads passed NULL as their text, which must not wipe out the text stored with
  // the first.
  g_assert_cmpstr (g_hash_table_lookup (seen->typed, "k"), ==, "answered");
  seen_run_free (run);
}

typedef struct {
  const gchar *name;
  // Parsed as a{sv} before the check, so a row can hold wrong types inside the boxed values but
  // not text that fails to parse.
  const gchar *text;
  const gchar *message; /* NULL: the file may be merged into */
} CheckRow;

/* A recording is merged into only where the stand-in would load it; keys
 * of the service that no reader knows are kept. */
static const CheckRow checks[] = {
  { "other-keys-any-type", "{'vendor': <1>, 'streams': <@aa{sv} []>}", NULL },
  { "streams", "{'streams': <[1]>}", "'streams' of the service is not of type aa{sv}" },
  { "quota", "{'quota': <'x'>}", "'quota' of the service is not of type a{sv}" },
  { "faults", "{'faults': <{'a': <1>}>}", "'faults' of the service is not of type aa{sv}" },
  { "repeated-id", "{'streams': <[{'id': <uint32 1>}, {'id': <uint32 1>}]>}",
    "streams entry 2 repeats id 1" },
  { "misspelt-fault", "{'faults': <[{'op': <'stream_get'>, 'streem': <uint32 1>, "
    "'message': <'m'>}]>}", "faults entry 1 has an unknown key 'streem'" },
  { "dumps", "{'dumps': <{'quota': <'x'>}>}", "'dumps' of the service is not of type a{ss}" },
  { "notes-of-an-older-recorder", "{'notes': <['a sentence']>}", NULL },
  { "notes", "{'notes': <[1]>}", "'notes' of the service is not of type aa{sv}" },
};

static void
test_check_row (gconstpointer data)
{
  const CheckRow *row = data;
  g_autoptr (GVariant) top = parse (G_VARIANT_TYPE_VARDICT, row->text);
  g_autoptr (GError) error = NULL;

  // Compares with exactly 1 or 0, so the check has to return TRUE itself and not just some nonzero
  // value. Once it is known to have failed, the error can be read below.
  g_assert_cmpint (service_read_check (top, &error), ==, row->message == NULL);
  if (row->message)
    g_assert_cmpstr (error->message, ==, row->message);
}

int
main (int argc, char **argv)
{
  // Has to run before tests are added; it also takes GLib's own test options out of argv.
  g_test_init (&argc, &argv, NULL);
  for (guint i = 0; i < G_N_ELEMENTS (rows); i++) {
    // Freed at the end of each round, which is fine because GLib copies the path when the test is
    // added.
    g_autofree gchar *path = g_strdup_printf ("/record/merge/%s", rows[i].name);

    // The row itself is not copied, just its address is kept until g_test_run(), so the tables
    // have to be static.
    g_test_add_data_func (path, &rows[i], test_merge_row);
  }
  for (guint i = 0; i < G_N_ELEMENTS (checks); i++) {
    g_autofree gchar *path = g_strdup_printf ("/record/check/%s", checks[i].name);

    g_test_add_data_func (path, &checks[i], test_check_row);
  }
  for (guint i = 0; i < G_N_ELEMENTS (partial_rows); i++) {
    g_autofree gchar *path = g_strdup_printf ("/record/partial/%s", partial_rows[i].name);

    g_test_add_data_func (path, &partial_rows[i], test_partial_row);
  }
  g_test_add_func ("/record/seen/reads-disagree", test_reads_disagree);
  return g_test_run ();
}
