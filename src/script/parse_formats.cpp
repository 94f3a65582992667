/*
 * parse_formats.cpp --
 *
 *	The script side of "dom parse -html", "-html5" and "-simple": the text
 *	goes to the parser as plain UTF-8 of its known length (Tcl's form of
 *	U+0000 becomes a real NUL), the settings in one options record, and a
 *	failure comes back as the located error message with 80 bytes of
 *	context on each side.
 */

#include "formats/formats.h"
#include "script/parsecmd.h"
#include "script/tcldom.h"

/* Reports a parser's failure and frees its message. */
static int reportFailure(Tcl_Interp *interp, const tcldom_Utf8Arg &text, domMarkupError *error) {
    tcldom_reportErrorLocation(interp, 80, 80, 0, 0, text.str, (size_t)text.len, nullptr,
                               error->position, error->message);
    domFree(error->message);
    error->message = nullptr;
    return TCL_ERROR;
}

/* dom parse -html ?-keepEmpties? ?-forest? data */
int tcldom_parseHTMLHook(Tcl_Interp *interp, Tcl_Obj *input, int ignoreWhiteSpaces, int forest,
                         domDocument **docOut) {
    tcldom_Utf8Arg text(input);
    domMarkupOptions opt;
    opt.ignoreWhiteSpaces = ignoreWhiteSpaces;
    opt.forest = forest;
    domMarkupError error;
    *docOut = HTML_SimpleParseDocument(text.str, (size_t)text.len, &opt, &error);
    if (!*docOut) return reportFailure(interp, text, &error);
    return TCL_OK;
}

/* dom parse -html5 ?-keepEmpties? ?-ignorexmlns? data
 * Tcl's form of U+0000 (C0 80) reaches gumbo as a real NUL, so that the
 * HTML5 rules for NUL apply. */
int tcldom_parseHTML5Hook(Tcl_Interp *interp, Tcl_Obj *input, int ignoreWhiteSpaces,
                          int ignoreXMLNS, domDocument **docOut) {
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
    domMarkupOptions opt;
    opt.ignoreWhiteSpaces = ignoreWhiteSpaces;
    opt.ignoreXMLNS = ignoreXMLNS;
    *docOut = HTML_GumboParseDocument(s, len, &opt);
    Tcl_DStringFree(&nulDs);
    return TCL_OK;
}

/* dom parse -simple ?-keepEmpties? ?-keepCDATA? ?-forest? ?-baseurl url?
 *     ?-externalentitycommand script? data */
int tcldom_parseSimpleHook(Tcl_Interp *interp, Tcl_Obj *input, int ignoreWhiteSpaces,
                           int keepCDATA, int forest, Tcl_Obj *baseURL,
                           Tcl_Obj *externalEntityCommand, domDocument **docOut) {
    tcldom_Utf8Arg text(input);
    Tcl_DString baseDs;
    Tcl_DStringInit(&baseDs);
    domMarkupOptions opt;
    opt.ignoreWhiteSpaces = ignoreWhiteSpaces;
    opt.keepCDATA = keepCDATA;
    opt.forest = forest;
    if (baseURL) {
        int len, outLen;
        const char *s = Tcl_GetStringFromObj(baseURL, &len);
        opt.baseURL = tcldom_TclToUtf8(s, len, &baseDs, &outLen);
    }
    if (externalEntityCommand) opt.externalEntityCommand = Tcl_GetString(externalEntityCommand);
    domMarkupError error;
    *docOut = XML_SimpleParseDocument(text.str, (size_t)text.len, &opt, &error);
    Tcl_DStringFree(&baseDs);
    if (!*docOut) return reportFailure(interp, text, &error);
    return TCL_OK;
}

/* dom featureinfo html5: this build parses HTML5 through gumbo. */
int tcldom_html5Available(void) { return 1; }
