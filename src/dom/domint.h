/*
 * domint.h --
 *
 *	Internal header of the DOM core: the list and attribute helpers that
 *	the model, editing and namespace files share.  Not for use outside
 *	src/dom/ (what builders and other layers need is in dom.h).
 */

#ifndef SYLV_DOMINT_H
#define SYLV_DOMINT_H

#include "dom/dom.h"

/* Takes node out of whatever list holds it (a child list, the root node's
 * child list or the fragment list of its document) and clears
 * IN_FRAGMENT_LIST.  The node's own sibling links are left as they were:
 * a node deleted while its document is shared keeps them (see
 * domNextInSubtree), every other caller links the node anew. */
void domUnlinkNode(domNode *node);

/* Pushes node (in no list) at the front of its document's fragment list. */
void domPushFragment(domNode *node);

/* A new attribute record of element (not yet in its list): name interned
 * in the document's attribute names, a copy of the length bytes of value. */
domAttrNode *domNewAttr(domNode *element, const char *name, const char *value, size_t length);

/* A new element named name (interned), linked as last child of parent. */
domNode *domAppendElementNamed(domNode *parent, const char *name);

/* Inserts attr after the leading run of declarations of element. */
void domInsertAfterDeclarations(domNode *element, domAttrNode *attr);

#endif /* SYLV_DOMINT_H */
