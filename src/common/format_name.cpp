// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// The format name of the summary table and of the query's streams: one lookup
// for both programs.
#include "common/format_name.h"

#include "common/map_text.h"
#include "common/stream_table.h"

guint32 format_code(ZemMap *settings)
{
    // Not 0, which a device's format table may use: an absent key must give a
    // code that no format has, so that it shows as "n/a".
    return zem_map_get_uint32(settings, format_code_key.name, G_MAXUINT32);
}

namespace {

// The nick is used after the class reference is dropped; the enumeration's
// value table is static, so it stays valid for the whole run.
const char *format_nick(guint32 code)
{
    GEnumClass *klass = G_ENUM_CLASS(g_type_class_ref(zem_format_get_type()));
    GEnumValue *value = g_enum_get_value(klass, (gint)code);
    const char *nick = value ? value->value_nick : "n/a";
    g_type_class_unref(klass);
    return nick;
}

} // namespace

const char *format_name(ZemMap *info, guint32 code)
{
    return map_text(info, format_name_key.name, format_nick(code));
}
