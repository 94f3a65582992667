/*
 * parsecmd.h --
 *
 *	"dom parse" and the located parse error message shared by every parser
 *	front end.  Parsers of other input formats plug in through the hooks
 *	below: each is defined by the engine's binding when that engine is part
 *	of the build, and left null otherwise (the option then fails with a
 *	message saying the format is not available).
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

/* The pins and string conversions the tree builder needs from this layer. */
const domBuildHooks *tcldom_buildHooks(void);

/* ---- engines of other input formats (null when not built) -------------
 * Each returns TCL_OK with the new document in *docOut, or TCL_ERROR with
 * the (located) message in the interpreter and no document left behind. */
extern int tcldom_parseJSONHook(Tcl_Interp *interp, Tcl_Obj *input, Tcl_Obj *jsonRoot,
                                int maxNesting, domDocument **docOut) __attribute__((weak));
extern int tcldom_parseHTMLHook(Tcl_Interp *interp, Tcl_Obj *input, int ignoreWhiteSpaces,
                                int forest, domDocument **docOut) __attribute__((weak));
extern int tcldom_parseHTML5Hook(Tcl_Interp *interp, Tcl_Obj *input, int ignoreWhiteSpaces,
                                 int ignoreXMLNS, domDocument **docOut) __attribute__((weak));
extern int tcldom_parseSimpleHook(Tcl_Interp *interp, Tcl_Obj *input, int ignoreWhiteSpaces,
                                  int keepCDATA, int forest, Tcl_Obj *baseURL,
                                  Tcl_Obj *externalEntityCommand,
                                  domDocument **docOut) __attribute__((weak));
/* Resolves a validation command name: TCL_OK with *out filled, or
 * TCL_ERROR with "The \"-validateCmd\" argument ... is not a Sylv
 * validation command." in the interpreter. */
extern int tcldom_validateCmdHook(Tcl_Interp *interp, Tcl_Obj *cmdName,
                                  domBuildValidator *out) __attribute__((weak));
/* The usage text of the dom command (its owner defines it). */
extern const char *tcldom_domUsage(void) __attribute__((weak));

#endif /* SYLV_PARSECMD_H */
