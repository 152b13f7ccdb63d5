// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

/* test_map.c: ZemMap's order, its getters' type rules and ownership, its
 * dump, and the ZemFormat enumeration. */
#include "standin-test.h"

static ZemMap *
map_of (const gchar *text)
{
  g_autoptr (GVariant) dict = g_variant_parse (G_VARIANT_TYPE_VARDICT, text, NULL, NULL, NULL);

  g_assert_nonnull (dict);
  return zem_map_new_from_variant (dict);
}

static const gchar typed_text[] =
  "{'u': <uint32 7>, 'i': <int32 5>, 'x': <int64 -3>, 'b': <true>, 's': <'text'>,"
  " 'd': <2.5>, 'm': <{'k': <uint32 1>}>}";

/* A key holds its first place when replaced, through either way in. */
static void
print_order (gpointer data)
{
  ZemMap *map = map_of ("{'c': <uint32 3>, 'a': <uint32 1>, 'c': <uint32 30>}");

  (void) data;
  zem_map_set_uint32 (map, "b", 2);
  zem_map_set_uint32 (map, "a", 10);
  fputs ("<\n", stdout);
  zem_map_dump (map);
  fputs (">\n", stdout);
  g_object_unref (map);
}

static void
test_order (void)
{
  g_autofree gchar *out = child_stdout (print_order, NULL);

  g_assert_cmpstr (out, ==, "<\nc: uint32 30\na: uint32 10\nb: uint32 2\n>\n");
}

/* Values as g_variant_print writes them with types; text before and after
 * the dump keeps its place on a pipe, written through stdio or not. */
static void
print_dump_types (gpointer data)
{
  ZemMap *map = map_of (typed_text);
  ZemMap *empty = zem_map_new ();

  (void) data;
  fputs ("before\n", stdout);
  zem_map_dump (map);
  zem_map_dump (empty);
  g_assert_cmpint (write (STDOUT_FILENO, "written\n", 8), ==, 8);
  fputs ("after\n", stdout);
  g_object_unref (empty);
  g_object_unref (map);
}

static void
test_dump_types (void)
{
  g_autofree gchar *out = child_stdout (print_dump_types, NULL);

  g_assert_cmpstr (out, ==, "before\n"
                           "u: uint32 7\ni: 5\nx: int64 -3\nb: true\ns: 'text'\n"
                           "d: 2.5\nm: {'k': <uint32 1>}\n"
                           "written\nafter\n");
}

typedef struct {
  const gchar *name;
  const gchar *key;
  gint64 want_u; /* -1: the default */
  gint64 want_x;
  gint want_b;
} TypeCase;

static const TypeCase type_cases[] = {
  { "uint32", "u", 7, -1, -1 },
  { "int32", "i", -1, -1, -1 },
  { "int64", "x", -1, -3, -1 },
  { "boolean", "b", -1, -1, TRUE },
  { "string", "s", -1, -1, -1 },
  { "double", "d", -1, -1, -1 },
  { "absent", "none", -1, -1, -1 },
};

/* Each getter answers only for its own type; every other type gives the default. */
static void
test_getter_types (gconstpointer data)
{
  const TypeCase *c = data;
  g_autoptr (GObject) map = G_OBJECT (map_of (typed_text));
  ZemMap *m = ZEM_MAP (map);

  g_assert_cmpuint (zem_map_get_uint32 (m, c->key, 99), ==, c->want_u < 0 ? 99 : c->want_u);
  g_assert_cmpint (zem_map_get_int64 (m, c->key, 99), ==, c->want_x == -1 ? 99 : c->want_x);
  g_assert_cmpint (zem_map_get_boolean (m, c->key, 2), ==, c->want_b < 0 ? 2 : c->want_b);
  if (!g_str_equal (c->key, "s")) {
    static const gchar dflt[] = "dflt";
    gsize len = 77;

    g_assert_true (zem_map_get_string (m, c->key, &len, dflt) == dflt);
    g_assert_cmpuint (len, ==, 4);
    g_assert_null (zem_map_get_string (m, c->key, NULL, NULL));
  }
  g_assert_cmpint (zem_map_contains (m, c->key), ==, !g_str_equal (c->key, "none"));
}

/* The string is the map's own text: the same storage on every call. */
static void
test_string_is_borrowed (void)
{
  ZemMap *map = map_of ("{'s': <'lobby'>, 'e': <''>}");
  gsize len = 0;
  const gchar *first = zem_map_get_string (map, "s", &len, NULL);

  g_assert_cmpstr (first, ==, "lobby");
  g_assert_cmpuint (len, ==, 5);
  g_assert_true (zem_map_get_string (map, "s", NULL, "x") == first);
  g_assert_cmpstr (zem_map_get_string (map, "e", &len, "x"), ==, "");
  g_assert_cmpuint (len, ==, 0);
  g_object_unref (map);
}

/* The value outlives the map: the caller got a reference of its own. */
static void
test_variant_ownership (void)
{
  ZemMap *map = map_of (typed_text);
  GVariant *u = zem_map_get_variant (map, "u", NULL);
  GVariant *m = zem_map_get_variant (map, "m", G_VARIANT_TYPE_VARDICT);

  g_assert_null (zem_map_get_variant (map, "u", G_VARIANT_TYPE_INT32));
  g_assert_null (zem_map_get_variant (map, "none", NULL));
  g_assert_false (g_variant_is_floating (u));
  g_object_unref (map);
  g_assert_cmpuint (g_variant_get_uint32 (u), ==, 7);
  g_assert_cmpuint (g_variant_n_children (m), ==, 1);
  g_variant_unref (u);
  g_variant_unref (m);
}

/* The map copies the entries: the caller keeps and drops its dictionary. */
static void
test_from_variant_copies (void)
{
  GVariant *dict = g_variant_ref_sink (g_variant_new_parsed ("{'k': <'v'>}"));
  ZemMap *map = zem_map_new_from_variant (dict);

  g_variant_unref (dict);
  g_assert_cmpstr (zem_map_get_string (map, "k", NULL, NULL), ==, "v");
  g_object_unref (map);

  map = map_of ("@a{sv} {}");
  g_assert_false (zem_map_contains (map, "k"));
  g_object_unref (map);
}

typedef struct {
  const gchar *name;
  gint code;
  const gchar *nick;
} Nick;

static const Nick nicks[] = {
  { "1", 1, "h264" }, { "2", 2, "h265" }, { "3", 3, "jpeg" }, { "4", 4, "mjpeg" },
  { "5", 5, "yuv" }, { "6", 6, "rgb" }, { "0", 0, NULL }, { "7", 7, NULL }, { "-1", -1, NULL },
};

/* Nicks come from a static table, so one stays valid once the class is dropped. */
static void
test_format_enum (gconstpointer data)
{
  const Nick *want = data;
  GEnumClass *klass = g_type_class_ref (zem_format_get_type ());
  GEnumValue *value = g_enum_get_value (klass, want->code);
  const gchar *nick = value ? value->value_nick : NULL;

  g_assert_true (G_TYPE_IS_ENUM (zem_format_get_type ()));
  g_assert_cmpstr (g_type_name (zem_format_get_type ()), ==, "ZemFormat");
  g_type_class_unref (klass);
  g_assert_cmpstr (nick, ==, want->nick);
}

int
main (int argc, char **argv)
{
  g_test_init (&argc, &argv, NULL);
  g_test_add_func ("/map/order", test_order);
  g_test_add_func ("/map/dump-types", test_dump_types);
  ADD_ROWS ("/map/getter-types", type_cases, test_getter_types);
  g_test_add_func ("/map/string-is-borrowed", test_string_is_borrowed);
  g_test_add_func ("/map/variant-ownership", test_variant_ownership);
  g_test_add_func ("/map/from-variant-copies", test_from_variant_copies);
  ADD_ROWS ("/format/nicks", nicks, test_format_enum);
  return g_test_run ();
}
