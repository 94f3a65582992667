/*
 * parse_json.cpp --
 *
 *	The front end of "dom parse -json": the JSON text converted from Tcl's
 *	string form, parsed by the JSON engine (src/formats), and a failure
 *	turned into the located error message.
 */

#include "script/parsecmd.h"
#include "script/tcldom.h"
#include "formats/domjson.h"

/* Parses the Tcl string input as JSON into a new document (*docOut), the
 * value wrapped in an element named jsonRoot when that is given.  A failure
 * leaves the located message in the interpreter. */
int tcldom_parseJSON(Tcl_Interp *interp, Tcl_Obj *input, Tcl_Obj *jsonRoot, int maxNesting,
                     domDocument **docOut) {
    *docOut = nullptr;
    tcldom_Utf8Arg text(input);
    /* the element name, NUL-terminated in either form */
    const char *rootName = nullptr;
    Tcl_DString rootDs;
    Tcl_DStringInit(&rootDs);
    if (jsonRoot) {
        int len, outLen;
        const char *s = Tcl_GetStringFromObj(jsonRoot, &len);
        rootName = tcldom_TclToUtf8(s, len, &rootDs, &outLen);
    }
    const char *errText;
    long errPos;
    domDocument *doc = domParseJSON(text.str, text.len, rootName, maxNesting, &errText, &errPos);
    Tcl_DStringFree(&rootDs);
    if (!doc) {
        tcldom_reportErrorLocation(interp, 20, 20, 0, 0, text.str, (size_t)text.len, nullptr,
                                   errPos, errText);
        return TCL_ERROR;
    }
    *docOut = doc;
    return TCL_OK;
}
