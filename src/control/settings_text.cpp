// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// A settings map given on the command line as GVariant text, applied to the
// stream in one call. The entries mean nothing to us; the service judges them.
#include "control/settings_text.h"

#include "common/autoptr.h"
#include "common/fatal.h"

namespace {

void ignore_message(const gchar *, GLogLevelFlags, const gchar *, gpointer)
{
}

// A string or key that is not UTF-8, typed or made by an escape such as
// \ud800, fails an assertion in GLib: the parser then returns NULL without
// an error. Its critical line is kept off standard error, where only our
// message belongs.
GVariant *parse_settings(const char *text, GError **error)
{
    guint handler = g_log_set_handler("GLib", G_LOG_LEVEL_CRITICAL, ignore_message, nullptr);
    // No end pointer: anything but white space after the dictionary fails.
    GVariant *value = g_variant_parse(G_VARIANT_TYPE_VARDICT, text, nullptr, nullptr, error);
    g_log_remove_handler("GLib", handler);
    return value;
}

// Bytes that are not UTF-8 mean nothing to the parser outside quotes, and are
// welcome in a byte string: with them replaced, a text that still gives no
// reason holds an escape that names no character.
const char *unparsed_string_reason(const char *text)
{
    g_autofree char *valid = g_utf8_make_valid(text, -1);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) value = parse_settings(valid, &error);
    if (!value && !error)
        return "an escape in a string or key names no character";
    return "a string or key is not valid UTF-8";
}

} // namespace

void apply_settings_text(ZemStream *stream, const char *text)
{
    // Released in reverse, the map before the value: a library whose map
    // borrows the value, without a reference of its own, still has it then.
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) value = parse_settings(text, &error);
    if (!value)
        fatal("Failed to parse settings argument: %s",
              error ? error->message : unparsed_string_reason(text));
    g_autoptr(ZemMap) map = zem_map_new_from_variant(value);
    if (!zem_stream_set_settings(stream, map, &error))
        fatal("Failed to set stream settings: %s", error_text(error));
}
