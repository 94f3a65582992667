/*
 * xpointer.h --
 *
 *	Script front end of the XPointer-style navigation methods of node
 *	commands: child, descendant, ancestor, fsibling and psibling.
 */

#ifndef SYLV_XPOINTER_H
#define SYLV_XPOINTER_H

#include "script/tcldom.h"

/* Navigation modes of tcldom_xpointerSearch. */
enum : int {
    XPOINTER_CHILD      = 0,
    XPOINTER_DESCENDANT = 1,
    XPOINTER_ANCESTOR   = 2,
    XPOINTER_FSIBLING   = 3,
    XPOINTER_PSIBLING   = 4
};

/* Usage of the five methods (arguments after the method name). */
#define XPOINTER_USAGE "instance|all ?type? ?attr value?"

/* Decodes "handle method instance ?type? ?attrName ?attrValue??" (objv[0]
 * the handle word, objv[1] the method) and sets the interpreter result to
 * the list of handles of the selected nodes. */
int tcldom_xpointerSearch(Tcl_Interp *interp, int mode, domNode *node, int objc,
                          Tcl_Obj *const objv[]);

/* Walker callback: appends the handle of node to the interpreter result
 * list; clientData is the interpreter. */
int tcldom_xpointerAddCallback(domNode *node, void *clientData);

/* The node methods, rows of the node method table:
 *   {"child", tcldom_m_child, 1, 4, XPOINTER_USAGE} and likewise
 *   descendant, ancestor, fsibling, psibling. */
TCLDOM_METHOD(tcldom_m_child);
TCLDOM_METHOD(tcldom_m_descendant);
TCLDOM_METHOD(tcldom_m_ancestor);
TCLDOM_METHOD(tcldom_m_fsibling);
TCLDOM_METHOD(tcldom_m_psibling);

#endif /* SYLV_XPOINTER_H */
