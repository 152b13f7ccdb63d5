// SPDX-FileCopyrightText: The zem-stream-ctrl developers
//
// SPDX-License-Identifier: MIT

// JSON text of json-glib's nodes, where json-glib's own generator writes
// some values as no JSON: a double with an exponent as 1e+17.0, a U+001F
// unescaped.
#pragma once

#include <json-glib/json-glib.h>

// The byte that leads a string node holding a number's digits, which the
// text writes as that number: no text node begins with it, since text is
// made valid UTF-8 first.
constexpr char number_mark = '\xff';

// NODE's text, compact as json-glib's: each finite double the shortest
// number that reads back as it, with ".0" where it would read as an
// integer; one that is not finite null.
void append_json(GString *out, JsonNode *node);

// The shortest text of a finite double that reads back as it.
void append_double(GString *out, double value);
