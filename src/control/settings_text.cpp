// A settings map given on the command line as GVariant text, applied to the
// stream in one call. The entries mean nothing to us; the service judges them.
#include "control/settings_text.h"

#include <string.h>

#include "cli/autoptr.h"
#include "cli/fatal.h"

namespace {

void ignore_message(const gchar *, GLogLevelFlags, const gchar *, gpointer)
{
}

bool is_quote(char c)
{
    return c == '\'' || c == '"';
}

// GLib's tokenizer starts a byte string at a b that begins a token.
bool opens_byte_string(const char *text, const char *quote)
{
    return quote > text && quote[-1] == 'b' && (quote - 1 == text || !g_ascii_isalnum(quote[-2]));
}

// Past the closing quote, or at the NUL that ends an unterminated constant.
const char *skip_constant(const char *p)
{
    char quote = *p++;
    for (; *p && *p != quote; p++)
        if (*p == '\\' && !*++p)
            break;
    return *p ? p + 1 : p;
}

// A string constant as GLib's parser decodes it, and the first \u or \U escape
// in it whose code point is a surrogate or past U+10FFFF.
struct Constant {
    const char *end;
    const char *bad_escape = nullptr;
    int bad_escape_length = 0;
    GString *value = g_string_new(nullptr);

    ~Constant() { g_string_free(value, TRUE); }
};

const char *decode_escape(const char *p, Constant &c)
{
    static const char plain[] = "abfnrtv";
    static const char control[] = "\a\b\f\n\r\t\v";
    if (*p != 'u' && *p != 'U') {
        const char *found = strchr(plain, *p);
        if (*p != '\n')
            g_string_append_c(c.value, found ? control[found - plain] : *p);
        return p + 1;
    }
    int digits = *p == 'u' ? 4 : 8;
    int n = 0;
    gunichar code = 0;
    while (n < digits && g_ascii_isxdigit(p[n + 1]))
        code = code * 16 + g_ascii_xdigit_value(p[++n]);
    if (!c.bad_escape && ((code >= 0xd800 && code <= 0xdfff) || code > 0x10ffff)) {
        c.bad_escape = p - 1;
        c.bad_escape_length = n + 2;
    }
    g_string_append_unichar(c.value, code);
    return p + 1 + n;
}

void decode_constant(const char *p, Constant &c)
{
    char quote = *p++;
    while (*p && *p != quote) {
        if (*p == '\\' && p[1])
            p = decode_escape(p + 1, c);
        else
            g_string_append_c(c.value, *p++);
    }
    c.end = *p ? p + 1 : p;
}

bool is_key(const char *after)
{
    while (g_ascii_isspace(*after))
        after++;
    return *after == ':';
}

// g_variant_new_string() refuses text that is not UTF-8 with a critical and
// no value; the parser then returns NULL and sets no error. The string it
// refused is the first in the text whose decoded bytes are not UTF-8, as
// values are built in the order they are written. Said as GLib says its own
// faults, the byte range first.
GError *explain_refused_string(const char *text)
{
    for (const char *p = text; *p;) {
        if (!is_quote(*p)) {
            p++;
            continue;
        }
        if (opens_byte_string(text, p)) {
            p = skip_constant(p);
            continue;
        }
        Constant c;
        decode_constant(p, c);
        if (g_utf8_validate(c.value->str, -1, nullptr)) {
            p = c.end;
            continue;
        }
        if (c.bad_escape) {
            int at = c.bad_escape - text;
            return g_error_new(G_VARIANT_PARSE_ERROR, G_VARIANT_PARSE_ERROR_INVALID_CHARACTER,
                               "%d-%d:escape %.*s names no character", at,
                               at + c.bad_escape_length, c.bad_escape_length, c.bad_escape);
        }
        return g_error_new(G_VARIANT_PARSE_ERROR, G_VARIANT_PARSE_ERROR_INVALID_CHARACTER,
                           "%d-%d:%s is not valid UTF-8", (int)(p - text), (int)(c.end - text),
                           is_key(c.end) ? "key" : "string");
    }
    return g_error_new_literal(G_VARIANT_PARSE_ERROR, G_VARIANT_PARSE_ERROR_FAILED,
                               "the parser gave no value and no reason");
}

} // namespace

GVariant *parse_settings_text(const char *text, GError **error)
{
    // The critical of a refused string is kept off standard error, where
    // only our message belongs.
    guint handler = g_log_set_handler("GLib", G_LOG_LEVEL_CRITICAL, ignore_message, nullptr);
    GError *failure = nullptr;
    // No end pointer: anything but white space after the dictionary fails.
    GVariant *value = g_variant_parse(G_VARIANT_TYPE_VARDICT, text, nullptr, nullptr, &failure);
    g_log_remove_handler("GLib", handler);
    if (!value && !failure)
        failure = explain_refused_string(text);
    if (failure)
        g_propagate_error(error, failure);
    return value;
}

void apply_settings_text(ZemStream *stream, const char *text)
{
    // Released in reverse: the map, the parsed value, then any error left.
    g_autoptr(GError) error = nullptr;
    g_autoptr(GVariant) value = parse_settings_text(text, &error);
    if (!value)
        fatal("Failed to parse settings argument: %s", error->message);
    g_autoptr(ZemMap) map = zem_map_new_from_variant(value);
    if (!zem_stream_set_settings(stream, map, &error))
        fatal("Failed to set stream settings: %s", error->message);
}
