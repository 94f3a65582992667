/*
 * engines.h --
 *
 *	The optional engines (XSLT, schema validation, the HTML parsers and
 *	serializer) and the entry points through which the rest of the
 *	extension reaches them.  An engine that is built has a record of its
 *	entry points in tcldom_engines (engines.cpp); an engine that is not
 *	built has a null member there, and what would need it fails with
 *	"... is not available in this build".  Everything else is always built
 *	and called directly.
 */

#ifndef SYLV_ENGINES_H
#define SYLV_ENGINES_H

#include "script/build.h"
#include "script/tcldom.h"
#include "events/tclexpat.h"

/* Every record begins with the engine's init function, run for each
 * interpreter the package is loaded into (null: nothing to register). */

/* The XSLT binding: the methods of the method tables, and whether a
 * running transformation uses a document (edits of it are refused then). */
struct tcldom_XsltEngine {
    int (*init)(Tcl_Interp *interp);
    tcldom_MethodFn *xslt;          /* documents and nodes: xslt */
    tcldom_MethodFn *toXSLTcmd;     /* documents: toXSLTcmd */
    int (*documentInUse)(domDocument *doc);
};

/* The schema engine's binding. */
struct tcldom_SchemaEngine {
    int (*init)(Tcl_Interp *interp);   /* sylv::schema and its definition commands */
    /* -validateCmd of parser commands. */
    const TclExpatSchemaHooks *parserHooks;
    /* dom parse -validateCmd: resolves a validation command name; TCL_OK
     * with *out filled, or TCL_ERROR with "The \"-validateCmd\" argument
     * ... is not a Sylv validation command." in the interpreter. */
    int (*validateCmd)(Tcl_Interp *interp, Tcl_Obj *cmdName, domBuildValidator *out);
    /* The stub table's accessor: the schema being defined, or null. */
    struct SchemaData *(*getSchemadata)(Tcl_Interp *interp);
};

/* The HTML, HTML5 and simple XML parsers ("dom parse -html", "-html5",
 * "-simple") and asHTML.  Each parser takes the settings of dom parse in
 * the tree builder's options record (baseURL and externalEntityCommand in
 * plain UTF-8; fields a parser has no use for are ignored) and returns
 * TCL_OK with the new document in *docOut, or TCL_ERROR with the (located)
 * message in the interpreter and no document left behind. */
struct tcldom_HtmlEngine {
    int (*init)(Tcl_Interp *interp);
    int (*parseHTML)(Tcl_Interp *interp, Tcl_Obj *input, const domBuildOptions *options,
                     domDocument **docOut);
    int (*parseHTML5)(Tcl_Interp *interp, Tcl_Obj *input, const domBuildOptions *options,
                      domDocument **docOut);
    int (*parseSimple)(Tcl_Interp *interp, Tcl_Obj *input, const domBuildOptions *options,
                       domDocument **docOut);
    /* 1 when HTML5 input is parsed (gumbo is part of the build). */
    int (*html5Available)(void);
    tcldom_MethodFn *asHTML;        /* documents and nodes: asHTML */
};

/* The engines built in; a null member is an engine that is not. */
struct tcldom_Engines {
    const tcldom_XsltEngine   *xslt;
    const tcldom_SchemaEngine *schema;
    const tcldom_HtmlEngine   *html;
};

extern const tcldom_Engines tcldom_engines;

/* Runs the init functions of the engines built in and registers their
 * hooks with the parser commands (from Sylv_Init for every interpreter). */
int tcldom_initEngines(Tcl_Interp *interp);

/* Sets "<what> is not available in this build" and returns TCL_ERROR. */
int tcldom_notAvailable(Tcl_Interp *interp, const char *what);

/* The method rows of the optional engines: each calls the engine's method
 * or fails with the message above. */
TCLDOM_METHOD(tcldom_m_xslt);
TCLDOM_METHOD(tcldom_dm_toXSLTcmd);
TCLDOM_METHOD(tcldom_m_asHTML);

/* 1 when a running transformation uses doc (never without XSLT); edits
 * of it are refused with TCLDOM_IN_USE_MSG.  doc null: any transformation
 * runs. */
int tcldom_documentUsedByXslt(domDocument *doc);
#define TCLDOM_IN_USE_MSG \
    "the document is used by a running XSLT transformation and cannot be changed now"

/* The stub table's schema accessor (null without the schema engine). */
struct SchemaData *tcldom_getSchemadata(Tcl_Interp *interp);

#endif /* SYLV_ENGINES_H */
