/*
 * parse_formats.cpp --
 *
 *	The script side of "dom parse -html", "-html5" and "-simple": the text
 *	goes to the parser as plain UTF-8 of its known length (Tcl's form of
 *	U+0000 becomes a real NUL), the settings in the tree builder's options
 *	record as dom parse filled it (each parser takes what it uses), and a
 *	failure comes back as the located error message with 80 bytes of
 *	context on each side.
 */

#include "formats/formats.h"
#include "script/htmlcmd.h"
#include "script/parsecmd.h"

/* Reports a parser's failure and frees its message. */
static int reportFailure(Tcl_Interp *interp, const tcldom_Utf8Arg &text, domMarkupError *error) {
    tcldom_reportErrorLocation(interp, 80, 80, 0, 0, text.str, (size_t)text.len, nullptr,
                               error->position, error->message);
    domFree(error->message);
    error->message = nullptr;
    return TCL_ERROR;
}

/* dom parse -html ?-keepEmpties? ?-forest? data */
int tcldom_parseHTML(Tcl_Interp *interp, Tcl_Obj *input, const domBuildOptions *options,
                     domDocument **docOut) {
    tcldom_Utf8Arg text(input);
    domMarkupError error;
    *docOut = domParseHTML(text.str, (size_t)text.len, options, &error);
    if (!*docOut) return reportFailure(interp, text, &error);
    return TCL_OK;
}

/* dom parse -html5 ?-keepEmpties? ?-ignorexmlns? data
 * Tcl's form of U+0000 (C0 80) reaches gumbo as a real NUL, so that the
 * HTML5 rules for NUL apply. */
int tcldom_parseHTML5(Tcl_Interp *interp, Tcl_Obj *input, const domBuildOptions *options,
                      domDocument **docOut) {
    (void)interp;
    tcldom_Utf8Arg text(input);
    const char *s = text.str;
    size_t len = (size_t)text.len;
    Tcl_DString nulDs;
    Tcl_DStringInit(&nulDs);
    const char *c0 = static_cast<const char *>(memchr(s, 0xC0, len));
    if (c0) {
        Tcl_DStringSetLength(&nulDs, (int)len);
        char *out = Tcl_DStringValue(&nulDs), *o = out;
        for (size_t i = 0; i < len; i++) {
            if ((unsigned char)s[i] == 0xC0 && i + 1 < len && (unsigned char)s[i + 1] == 0x80) {
                *o++ = '\0';
                i++;
            } else {
                *o++ = s[i];
            }
        }
        s = out;
        len = (size_t)(o - out);
    }
    *docOut = domParseHTML5(s, len, options);
    Tcl_DStringFree(&nulDs);
    return TCL_OK;
}

/* dom parse -simple ?-keepEmpties? ?-keepCDATA? ?-forest? ?-baseurl url?
 *     ?-externalentitycommand script? data */
int tcldom_parseSimple(Tcl_Interp *interp, Tcl_Obj *input, const domBuildOptions *options,
                       domDocument **docOut) {
    tcldom_Utf8Arg text(input);
    domMarkupError error;
    *docOut = domParseSimpleXML(text.str, (size_t)text.len, options, &error);
    if (!*docOut) return reportFailure(interp, text, &error);
    return TCL_OK;
}

/* dom featureinfo html5: this build parses HTML5 through gumbo. */
int tcldom_html5Available(void) { return 1; }
