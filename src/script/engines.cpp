/*
 * engines.cpp --
 *
 *	The table of the optional engines built into this library, their
 *	registration at package init, and the method rows that reach them.
 *
 *	Plugging in an engine (the three below came in this way):
 *	  1. Include the header that declares the engine binding's entry points
 *	     below.
 *	  2. Define its record (tcldom_XsltEngine, tcldom_SchemaEngine or
 *	     tcldom_HtmlEngine of engines.h) here from those entry points, and
 *	     point its member of tcldom_engines at it.  The compiler checks
 *	     every entry point against the member's type.
 *	  3. The binding's own functions keep their names but must not be
 *	     called tcldom_m_xslt, tcldom_dm_toXSLTcmd or tcldom_m_asHTML:
 *	     those are the rows below, which forward to the record.
 *	Nothing else changes: the method tables, the parser commands, dom
 *	parse, dom featureinfo and the stub table find the engine through the
 *	table.  An engine left out of the build (its sources and its record
 *	here) keeps a null member, and what needs it is "not available".
 */

#include "script/engines.h"
#include "script/htmlcmd.h"     /* the HTML, HTML5 and simple parsers, asHTML */
#include "script/schemacmd.h"   /* the schema engine's binding */
#include "script/xsltcmd.h"     /* the XSLT engine's binding */

/* ---- XSLT ----------------------------------------------------------------- */

static const tcldom_XsltEngine xsltEngine = {
    nullptr, tcldom_xsltMethod, tcldom_toXSLTcmdMethod, tcldom_documentInUse,
};

/* ---- schema --------------------------------------------------------------- */

static const TclExpatSchemaHooks schemaParserHooks = {
    Sylv_schemaFromCommand, Sylv_schemaBindParser,  Sylv_schemaUnbindParser,
    Sylv_schemaIsBusy,      Sylv_schemaSetParser,   Sylv_schemaReset,
    Sylv_schemaParserStart, Sylv_schemaParserText,  Sylv_schemaParserEnd,
};

static const tcldom_SchemaEngine schemaEngine = {
    Sylv_SchemaInit, &schemaParserHooks, tcldom_validateCmdHook, sylvGetSchemadata,
};

/* ---- HTML ----------------------------------------------------------------- */

static const tcldom_HtmlEngine htmlEngine = {
    nullptr, tcldom_parseHTML, tcldom_parseHTML5, tcldom_parseSimple, tcldom_html5Available,
    tcldom_asHTMLMethod,
};

/* ---- the table ------------------------------------------------------------ */

const tcldom_Engines tcldom_engines = {
    &xsltEngine,     /* xslt */
    &schemaEngine,   /* schema */
    &htmlEngine,     /* html */
};

int tcldom_initEngines(Tcl_Interp *interp) {
    const tcldom_Engines &e = tcldom_engines;
    if (e.xslt && e.xslt->init && e.xslt->init(interp) != TCL_OK) return TCL_ERROR;
    if (e.schema && e.schema->init && e.schema->init(interp) != TCL_OK) return TCL_ERROR;
    if (e.html && e.html->init && e.html->init(interp) != TCL_OK) return TCL_ERROR;
    TclExpat_RegisterSchemaHooks(e.schema ? e.schema->parserHooks : nullptr);
    return TCL_OK;
}

int tcldom_notAvailable(Tcl_Interp *interp, const char *what) {
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("%s is not available in this build", what));
    return TCL_ERROR;
}

/* xslt ?-parameters parameterList? ... xsltDocNode ?objVar? */
TCLDOM_METHOD(tcldom_m_xslt) {
    if (!tcldom_engines.xslt) return tcldom_notAvailable(ctx->interp, "XSLT (xslt)");
    return tcldom_engines.xslt->xslt(ctx, objc, objv);
}

/* toXSLTcmd ?objVar? */
TCLDOM_METHOD(tcldom_dm_toXSLTcmd) {
    if (!tcldom_engines.xslt) return tcldom_notAvailable(ctx->interp, "XSLT (toXSLTcmd)");
    return tcldom_engines.xslt->toXSLTcmd(ctx, objc, objv);
}

/* asHTML ?option ...? */
TCLDOM_METHOD(tcldom_m_asHTML) {
    if (!tcldom_engines.html) return tcldom_notAvailable(ctx->interp, "HTML output (asHTML)");
    return tcldom_engines.html->asHTML(ctx, objc, objv);
}

int tcldom_documentUsedByXslt(domDocument *doc) {
    return tcldom_engines.xslt ? tcldom_engines.xslt->documentInUse(doc) : 0;
}

SchemaData *tcldom_getSchemadata(Tcl_Interp *interp) {
    return tcldom_engines.schema ? tcldom_engines.schema->getSchemadata(interp) : nullptr;
}
