/*
 * methods.h --
 *
 *	Internal header of the document and node method tables: the methods
 *	both tables list (written once, in nodemethods.cpp), the headers that
 *	declare the methods of the other parts of the script layer, and the
 *	helpers the method files share.
 */

#ifndef SYLV_METHODS_H
#define SYLV_METHODS_H

#include "script/tcldom.h"
/* The headers of the method rows' other engines. */
#include "script/engines.h"     /* xslt, toXSLTcmd, asHTML (optional engines) */
#include "script/nodecmd.h"     /* trees from lists, markup and scripts */
#include "script/serialize.h"   /* asXML, asCanonicalXML, asJSON, jsonType */
#include "script/xpathcmd.h"    /* selectNodes and friends */
#include "script/xpointer.h"    /* child, descendant, ancestor, fsibling, psibling */

/* =========================================================================
 * Methods of documents and nodes alike (a document runs them on its root
 * node)
 * ========================================================================= */

TCLDOM_METHOD(tcldom_m_firstChild);
TCLDOM_METHOD(tcldom_m_lastChild);
TCLDOM_METHOD(tcldom_m_appendChild);
TCLDOM_METHOD(tcldom_m_removeChild);
TCLDOM_METHOD(tcldom_m_insertBefore);
TCLDOM_METHOD(tcldom_m_replaceChild);
TCLDOM_METHOD(tcldom_m_hasChildNodes);
TCLDOM_METHOD(tcldom_m_childNodes);
TCLDOM_METHOD(tcldom_m_ownerDocument);
TCLDOM_METHOD(tcldom_m_getElementById);
TCLDOM_METHOD(tcldom_m_baseURI);
TCLDOM_METHOD(tcldom_m_normalize);
TCLDOM_METHOD(tcldom_m_readlock);
TCLDOM_METHOD(tcldom_m_writelock);

/* The element search behind getElementsByTagName(NS) of both commands:
 * start, its following siblings and all their descendants in document
 * order.  uri null: match qualified names; else by namespace (see the
 * method) and local name. */
int tcldom_getElementsByTagName(Tcl_Interp *interp, const char *pattern, domNode *start,
                                const char *uri);

/* Usage of xslt (arguments after the method name). */
#define TCLDOM_XSLT_USAGE \
    "?-parameters parameterList? ?-ignoreUndeclaredParameters? ?-maxApplyDepth int? " \
    "?-xsltmessagecmd cmd? xsltDocNode ?objVar?"

/* =========================================================================
 * Shared helpers
 * ========================================================================= */

/* True for the document rows after which the document element is
 * recomputed (the tree-changing methods run on the root node). */
bool tcldom_docMethodChangesTree(const tcldom_MethodRow *row);

#endif /* SYLV_METHODS_H */
