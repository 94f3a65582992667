/*
 * formats.h --
 *
 *	The markup parsers of other input formats: the tolerant HTML parser
 *	(domhtml.cpp), HTML5 through gumbo (domhtml5.cpp) and the simple XML
 *	scanner (xmlsimple.cpp).  Each reads plain UTF-8 of a known length and
 *	builds a new document through the DOM core's record constructors.  The
 *	settings of one parse come in one small record, so that a parser can
 *	take further settings without new parameters.
 *
 *	None of them touches the interpreter: the binding in the script layer
 *	converts the input and turns the error record into the located
 *	message.
 */

#ifndef SYLV_FORMATS_H
#define SYLV_FORMATS_H

#include "dom/dombuild.h"   /* domBuildOptions, the settings of one parse */

/* Where and why a parse failed. */
struct domMarkupError {
    char     *message = nullptr;   /* owned (domFree); null while there is no error */
    long long position = 0;        /* byte offset into the input */
};

/* The tolerant HTML parser.  Returns the new document, or null with *error
 * filled (the partial tree is freed). */
domDocument *domParseHTML(const char *html, size_t length,
                          const domBuildOptions *options, domMarkupError *error);

/* HTML5 through gumbo: never fails.  Uses ignoreWhiteSpaces and
 * ignoreXMLNS. */
domDocument *domParseHTML5(const char *html, size_t length,
                           const domBuildOptions *options);

/* The simple XML scanner.  Returns the new document, or null with *error
 * filled (the partial tree is freed). */
domDocument *domParseSimpleXML(const char *xml, size_t length,
                               const domBuildOptions *options, domMarkupError *error);

#endif /* SYLV_FORMATS_H */
