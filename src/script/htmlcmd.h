/*
 * htmlcmd.h --
 *
 *	The script binding of the HTML engine (src/formats): the front ends of
 *	"dom parse -html", "-html5" and "-simple" (parse_formats.cpp) and the
 *	asHTML method (serialize_html.cpp).  They reach the rest of the
 *	extension through the engine table (engines.cpp).
 */

#ifndef SYLV_HTMLCMD_H
#define SYLV_HTMLCMD_H

#include "dom/dombuild.h"
#include "script/tcldom.h"

/* dom parse -html / -html5 / -simple: the Tcl string input parsed with the
 * settings of dom parse.  TCL_OK with the new document in *docOut, or
 * TCL_ERROR with the located message and no document left behind. */
int tcldom_parseHTML(Tcl_Interp *interp, Tcl_Obj *input, const domBuildOptions *options,
                     domDocument **docOut);
int tcldom_parseHTML5(Tcl_Interp *interp, Tcl_Obj *input, const domBuildOptions *options,
                      domDocument **docOut);
int tcldom_parseSimple(Tcl_Interp *interp, Tcl_Obj *input, const domBuildOptions *options,
                       domDocument **docOut);

/* dom featureinfo html5: this build parses HTML5 through gumbo. */
int tcldom_html5Available(void);

/* asHTML of documents and nodes (the row tcldom_m_asHTML forwards here). */
TCLDOM_METHOD(tcldom_asHTMLMethod);

#endif /* SYLV_HTMLCMD_H */
