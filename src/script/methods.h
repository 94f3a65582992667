/*
 * methods.h --
 *
 *	Internal header of the document and node method tables: the methods
 *	both tables list (written once, in nodemethods.cpp), the methods whose
 *	engines live in other parts of the script layer (declared weak, so a
 *	method whose engine is not built is absent from the commands), and the
 *	helpers the method files share.
 */

#ifndef SYLV_METHODS_H
#define SYLV_METHODS_H

#include "script/tcldom.h"
#include "script/xsltcmd.h"   /* xslt, toXSLTcmd */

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

/* =========================================================================
 * Methods of other engines (absent while their engine is not built)
 * ========================================================================= */

#define TCLDOM_WEAK_METHOD(fname) extern TCLDOM_METHOD(fname) __attribute__((weak))

/* serializers */
TCLDOM_WEAK_METHOD(tcldom_m_asXML);
TCLDOM_WEAK_METHOD(tcldom_m_asCanonicalXML);
TCLDOM_WEAK_METHOD(tcldom_m_asHTML);
/* XPath binding */
TCLDOM_WEAK_METHOD(tcldom_m_selectNodes);
TCLDOM_WEAK_METHOD(tcldom_m_toXPath);
TCLDOM_WEAK_METHOD(tcldom_m_asText);
TCLDOM_WEAK_METHOD(tcldom_dm_selectNodesNamespaces);
TCLDOM_WEAK_METHOD(tcldom_dm_deleteXPathCache);
/* navigation */
TCLDOM_WEAK_METHOD(tcldom_m_child);
TCLDOM_WEAK_METHOD(tcldom_m_descendant);
TCLDOM_WEAK_METHOD(tcldom_m_ancestor);
TCLDOM_WEAK_METHOD(tcldom_m_fsibling);
TCLDOM_WEAK_METHOD(tcldom_m_psibling);
/* JSON and trees from lists and scripts */
TCLDOM_WEAK_METHOD(tcldom_m_asJSON);
TCLDOM_WEAK_METHOD(tcldom_m_asList);
TCLDOM_WEAK_METHOD(tcldom_m_appendFromList);
TCLDOM_WEAK_METHOD(tcldom_m_appendXML);
TCLDOM_WEAK_METHOD(tcldom_m_appendFromScript);
TCLDOM_WEAK_METHOD(tcldom_m_insertBeforeFromScript);
TCLDOM_WEAK_METHOD(tcldom_m_jsonType);

/* Usage of the navigation methods and of xslt (arguments after the
 * method name). */
#define TCLDOM_NAV_USAGE  "instance|all ?type? ?attr value?"
#define TCLDOM_XSLT_USAGE \
    "?-parameters parameterList? ?-ignoreUndeclaredParameters? ?-maxApplyDepth int? " \
    "?-xsltmessagecmd cmd? xsltDocNode ?objVar?"

/* =========================================================================
 * Shared helpers
 * ========================================================================= */

/* True for the document rows after which the document element is
 * recomputed (the tree-changing methods run on the root node). */
bool tcldom_docMethodChangesTree(const tcldom_MethodRow *row);

/* Sets the message as the result and returns TCL_ERROR. */
int tcldom_methodError(Tcl_Interp *interp, const char *message);

#endif /* SYLV_METHODS_H */
