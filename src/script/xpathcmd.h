/*
 * xpathcmd.h --
 *
 *	The XPath binding: selectNodes and its document-level companions, the
 *	conversion of XPath values to Tcl values, script-defined XPath
 *	functions and parse-time substitution of Tcl variables.
 */

#ifndef SYLV_XPATHCMD_H
#define SYLV_XPATHCMD_H

#include "script/tcldom.h"
#include "xpath/domxpath.h"

/* Node and document methods (rows of the method tables). */
TCLDOM_METHOD(tcldom_m_selectNodes);
TCLDOM_METHOD(tcldom_m_toXPath);
TCLDOM_METHOD(tcldom_m_asText);
TCLDOM_METHOD(tcldom_dm_selectNodesNamespaces);
TCLDOM_METHOD(tcldom_dm_deleteXPathCache);

/* Stores the Tcl form of rs in *value (a new object) and its type (values
 * of xpathResultType, or 10..12 for node-sets). */
int tcldom_xpathResultSet(Tcl_Interp *interp, xpathResultSet *rs, int *type, Tcl_Obj **value);

/* The function callback that runs procedures under ::dom::xpathFunc::.
 * clientData is a tcldom_XPathCallData. */
int tcldom_xpathFuncCallBack(void *clientData, char *functionName, domNode *ctxNode,
                             int position, xpathResultSet *nodeList, domNode *exprContext,
                             int argc, xpathResultSet **args, xpathResultSet *result,
                             char **errMsg);

/* The parse-time variable resolver; clientData is the interpreter. */
char *tcldom_xpathResolveVar(void *clientData, const char *at, int *consumed, char **errMsg);

/* State of the script callbacks of one evaluation: the document is pinned
 * at the first callback and released by tcldom_XPathCallDone. */
struct tcldom_XPathCallData {
    Tcl_Interp  *interp;
    domDocument *doc;
    int          pinned;
};

/* Drops the pin; returns 1 when the document went away meanwhile. */
int tcldom_XPathCallDone(tcldom_XPathCallData *cd);

/* Reads a 'prefix namespace' pairs list into a null-terminated array of
 * owned strings (replacing *prefixns; an empty list frees it). */
int tcldom_prefixNSlist(char ***prefixns, Tcl_Interp *interp, Tcl_Obj *list,
                        const char *methodName);

#endif /* SYLV_XPATHCMD_H */
