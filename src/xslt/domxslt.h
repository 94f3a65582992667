/*
 * domxslt.h --
 *
 *	The XSLT 1.0 processor: compiling a stylesheet document into the
 *	processor's own records, and running transformations of source
 *	documents into new result documents.
 *
 *	The engine reads and builds DOM records (dom/dom.h) and evaluates
 *	XPath through the XPath engine (xpath/domxpath.h).  It never touches an
 *	interpreter: messages, script-defined XPath functions and the loading
 *	of external documents come in through the function pointers of
 *	xsltCallbacks, and every failure is a negative code with an owned
 *	message (free it with domFree).
 */

#ifndef SYLV_DOMXSLT_H
#define SYLV_DOMXSLT_H

#include "dom/dom.h"
#include "xpath/domxpath.h"

/* The XSLT namespace name (36 bytes). */
#define XSLT_NAMESPACE "http://www.w3.org/1999/XSL/Transform"

enum : int {
    XSLT_OK  = 0,
    XSLT_ERR = -1
};

/* Default and absolute limits of nesting during a run. */
#define XSLT_DEFAULT_MAX_APPLY_DEPTH 3000
#define XSLT_MAX_CALL_DEPTH          100000
#define XSLT_MAX_IMPORT_DEPTH        1000

/* =========================================================================
 * Callbacks
 * ========================================================================= */

/* xsl:message: the message text (len bytes) and whether it terminates the
 * run.  Returns a Tcl-style result code: 0, 2 and 4 continue, 3 stops the
 * run with an empty message, any other code stops it with *errMsg (owned,
 * may be left null). */
typedef int (*xsltMessageProc)(void *clientData, const char *text, size_t len, int terminate,
                               char **errMsg);

/* Fetches an external document (a stylesheet module for xsl:import and
 * xsl:include).  baseURI and href as written (either may be empty).
 * Returns a new document that the engine then owns, with its base URI in
 * *resolvedURI (owned), or null with *errMsg (owned). */
typedef domDocument *(*xsltLoadProc)(void *clientData, domDocument *stylesheet,
                                     const char *baseURI, const char *href, int asStylesheet,
                                     char **resolvedURI, char **errMsg);

/* Called for every document the engine takes into use for a run (1) and
 * when it lets go again (0), so that the caller can pin it and refuse
 * edits meanwhile. */
typedef void (*xsltUseProc)(void *clientData, domDocument *doc, int inUse);

/* The engine lets go of a document it made itself during a run (a result
 * tree fragment, a document loaded by document()), or asks at the end of
 * a run about a loaded document it keeps for later runs.  Returns 1 when
 * the caller takes the document over (a script has seen its nodes: the
 * caller frees it, or its handles own it from now on), 0 when the engine
 * goes on owning it (and frees it when it lets go). */
typedef int (*xsltReleaseProc)(void *clientData, domDocument *doc);

/* The callback table handed to compilation and to every run.  Any entry
 * may be null: then messages are dropped, unknown XPath functions fail,
 * imports and document() fail with "need resolver Script ...", documents
 * are not pinned and the engine frees its own documents itself.
 * loadCB with asStylesheet 0 loads a document for document(). */
struct xsltCallbacks {
    xsltMessageProc   messageCB  = nullptr;
    void             *messageClientData = nullptr;
    xpathFuncCallback funcCB     = nullptr;   /* script-defined XPath functions */
    void             *funcClientData = nullptr;
    xsltLoadProc      loadCB     = nullptr;
    void             *loadClientData = nullptr;
    xsltUseProc       useCB      = nullptr;
    void             *useClientData = nullptr;
    xsltReleaseProc   releaseCB  = nullptr;
    void             *releaseClientData = nullptr;
};

/* =========================================================================
 * Compiled stylesheets and runs
 * ========================================================================= */

struct xsltState;

/* Compiles a stylesheet document.  The document is only read, never
 * changed.  With guarded the caller keeps owning it; otherwise the state
 * frees it with itself.  Null with *errMsg on failure. */
xsltState *xsltCompileStylesheet(domDocument *xsltDoc, xsltCallbacks *cbs, int guarded,
                                 char **errMsg);

/* Frees a compiled stylesheet with everything it owns.  A state that is
 * running is freed when its run ends. */
void xsltFreeState(xsltState *state);

/* The caller takes over a document the state keeps for all its runs (a
 * stylesheet module, a document loaded by document() for every run), so
 * that freeing the state leaves it alone.  Returns 1 when the state had
 * kept it. */
int  xsltDisownDocument(xsltState *state, domDocument *doc);

/* 1 while the state runs a transformation. */
int  xsltIsRunning(const xsltState *state);

/* The stylesheet document of a compiled state. */
domDocument *xsltStylesheetDocument(const xsltState *state);

/* Runs one transformation of the document of source.  parameters is a
 * null-terminated array of alternating names and values (plain UTF-8
 * strings), or null.  maxApplyDepth limits nested apply-templates.  On
 * success *resultDoc holds the new result document (the caller owns it)
 * and 0 is returned; on failure -1 with *errMsg. */
int xsltProcess(xsltState *state, domNode *source, const char **parameters,
                int ignoreUndeclaredParameters, int maxApplyDepth, xsltCallbacks *cbs,
                domDocument **resultDoc, char **errMsg);

/* Compiles xsltDoc (guarded), runs one transformation and frees the
 * compiled form again. */
int xsltTransformOnce(domDocument *xsltDoc, domNode *source, const char **parameters,
                      int ignoreUndeclaredParameters, int maxApplyDepth, xsltCallbacks *cbs,
                      domDocument **resultDoc, char **errMsg);

#endif /* SYLV_DOMXSLT_H */
