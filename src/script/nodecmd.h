/*
 * nodecmd.h --
 *
 *	Trees from Tcl lists and scripts: node-creating commands (dom
 *	createNodeCmd and the commands it makes, sylv::fsnewNode,
 *	sylv::fsinsertNode), running a script on a node (appendFromScript,
 *	insertBeforeFromScript) with the per-interpreter build stack
 *	("sylv_stk"), and the nested-list and markup conversions (asList,
 *	appendFromList, appendXML).
 */

#ifndef SYLV_NODECMD_H
#define SYLV_NODECMD_H

#include "script/tcldom.h"

/* Registers sylv::fsnewNode and sylv::fsinsertNode and sets up the build
 * stack of the interpreter. */
int tcldom_nodeCmdInit(Tcl_Interp *interp);

/* dom createNodeCmd ?-returnNodeCmd? ?-jsonType t? ?-tagName n? ?-namespace uri?
 *     nodeType cmdName
 * objv[0] is "dom", objv[1] "createNodeCmd". */
int tcldom_createNodeCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int checkName,
                         int checkCharData);

/* Results of running a script on a node. */
enum : int {
    NODECMD_OK = 0,
    NODECMD_ERROR = 1,
    NODECMD_RETURN = 2,
    NODECMD_DOC_DELETED = 3,
    NODECMD_CONTINUE = 4
};

/* Runs script with node as the current node; on an error everything the
 * script appended to node is removed again.  Returns one of the codes
 * above (NODECMD_DOC_DELETED: the document was deleted during the script
 * and is gone now; nothing of it may be touched).  A failing script gives
 * NODECMD_ERROR with its error even when it deleted the document too, so
 * after an error the document may be gone as well. */
int tcldom_appendFromScript(Tcl_Interp *interp, domNode *node, Tcl_Obj *script);

/* The same, the new children ending up in front of refChild (null:
 * appended). */
int tcldom_insertBeforeFromScript(Tcl_Interp *interp, domNode *node, Tcl_Obj *script,
                                  domNode *refChild);

/* The node that node commands append to now, or null. */
domNode *tcldom_currentNode(Tcl_Interp *interp);

/* Methods of documents and nodes (rows of the method tables). */
TCLDOM_METHOD(tcldom_m_appendFromScript);        /* nodecmd.cpp */
TCLDOM_METHOD(tcldom_m_insertBeforeFromScript);  /* nodecmd.cpp */
TCLDOM_METHOD(tcldom_m_asList);                  /* lists.cpp */
TCLDOM_METHOD(tcldom_m_appendFromList);          /* lists.cpp */
TCLDOM_METHOD(tcldom_m_appendXML);               /* lists.cpp */

/* Nested lists (lists.cpp). */
Tcl_Obj *tcldom_treeAsTclList(Tcl_Interp *interp, domNode *node);
int      tcldom_appendFromTclList(Tcl_Interp *interp, domNode *node, Tcl_Obj *list);
/* Parses xmlString (a Tcl value) as one XML document and appends its
 * top-level nodes to node; the result is node's handle. */
int      tcldom_appendXML(Tcl_Interp *interp, domNode *node, Tcl_Obj *xmlString);

#endif /* SYLV_NODECMD_H */
