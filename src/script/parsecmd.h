/*
 * parsecmd.h --
 *
 *	"dom parse" and the located parse error message shared by every parser
 *	front end.  The parsers of the optional HTML engine and the validation
 *	command of the schema engine are reached through tcldom_engines
 *	(engines.h); an option whose engine is not built fails with a message
 *	saying the format is not available.
 */

#ifndef SYLV_PARSECMD_H
#define SYLV_PARSECMD_H

#include "dom/dombuild.h"
#include <tcl.h>

/* dom parse ?option ...? ?data? ?objVar?  (objv[0] "dom", objv[1] "parse") */
int tcldom_parseCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);

/* Replaces the interpreter result with "error \"errorText\"" plus the
 * entity, the position and a window of text around byteIndex (before bytes
 * before it, after - 1 bytes after it).  text is plain UTF-8 of textLength
 * bytes, or null; the window never reaches outside it.  line 0 reports the
 * byte position instead of line and column. */
void tcldom_reportErrorLocation(Tcl_Interp *interp, int before, int after, long line,
                                long column, const char *text, size_t textLength,
                                const char *entity, long long byteIndex,
                                const char *errorText);

/* dom parse -json (parse_json.cpp): parses the Tcl string input as JSON
 * into a new document (*docOut), the value wrapped in an element named
 * jsonRoot when that is given.  TCL_OK, or TCL_ERROR with the located
 * message in the interpreter and no document left behind. */
int tcldom_parseJSON(Tcl_Interp *interp, Tcl_Obj *input, Tcl_Obj *jsonRoot, int maxNesting,
                     domDocument **docOut);

#endif /* SYLV_PARSECMD_H */
