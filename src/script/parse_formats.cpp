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

/* dom parse -html5 ?-keepEmpties? ?-ignorexmlns? data */
int tcldom_parseHTML5Hook(Tcl_Interp *interp, Tcl_Obj *input, int ignoreWhiteSpaces,
                          int ignoreXMLNS, domDocument **docOut) {
    (void)interp;
    tcldom_Utf8Arg text(input);
    domMarkupOptions opt;
    opt.ignoreWhiteSpaces = ignoreWhiteSpaces;
    opt.ignoreXMLNS = ignoreXMLNS;
    *docOut = HTML_GumboParseDocument(text.str, (size_t)text.len, &opt);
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
