/*
 * domjson.h --
 *
 *	The JSON parser: JSON text (RFC 8259, plain UTF-8) into a DOM document
 *	whose element and text nodes carry a JSON type in their info byte, and
 *	the number grammar shared with the JSON writer.
 *
 *	The parser keeps its own explicit stack of open containers, so the
 *	nesting a caller allows never turns into C recursion.
 */

#ifndef SYLV_DOMJSON_H
#define SYLV_DOMJSON_H

#include "dom/dom.h"

/* Parse result codes; domJSONParseMessages holds their messages. */
enum JSONParseState : int {
    JSON_PARSE_OK = 0,
    JSON_MAX_NESTING_REACHED = 1,
    JSON_SYNTAX_ERR = 2
};

extern const char *const domJSONParseMessages[3];

/* The names of the JSON types (index = value of the info byte):
 * "NONE" "ARRAY" "OBJECT" "NULL" "TRUE" "FALSE" "STRING" "NUMBER". */
extern const char *const domJSONTypeNames[9];  /* null-terminated */

/* The JSON default nesting limit. */
enum { JSON_MAX_NESTING_DEFAULT = 2000 };

/* Parses json (len bytes of plain UTF-8; len < 0: NUL-terminated) into a
 * new document.  With documentElementName the value is parsed into an
 * element of that name below the root node, else into the root node
 * itself.  On failure returns null with *errText set to a message of
 * domJSONParseMessages and *errPos to the byte offset where the error was
 * found; the partly built document is freed.  The input is never
 * modified. */
domDocument *domParseJSON(const char *json, long len, const char *documentElementName,
                          int maxNesting, const char **errText, long *errPos);

/* 1 when the len bytes at s form exactly one JSON number (the parser's
 * number grammar), else 0. */
int domIsJSONNumber(const char *s, long len);

#endif /* SYLV_DOMJSON_H */
