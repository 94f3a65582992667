/*
 * domnav.cpp --
 *
 *	XPointer-style navigation: the n-th (or every) child, descendant,
 *	ancestor, following or preceding sibling of a node that has a node
 *	kind or element name and optionally an attribute value.  Each walker
 *	reports the selected nodes through a callback; a non-zero callback
 *	result stops the walk and is returned.
 *
 *	Counting: a matching node is one count step (with an attribute test,
 *	one step per matching attribute).  Walking forward moves the counter by
 *	+1, walking backward (negative instance) by -1; a step is reported when
 *	all is set or the counter equals instance.  Without all, the walk ends
 *	as soon as the wanted position was reported, since the counter moves
 *	one way only and cannot meet instance again.
 *
 *	All walks are loops; the descendant walk keeps its place through the
 *	parent links, so any depth works.
 */

#include "dom/dom.h"

namespace {

struct NavFilter {
    int type;                 /* node kind or ALL_NODES */
    const char *element;      /* element name or null */
    const char *attrName;     /* attribute name or null */
    const char *attrValue;    /* "*" for any value */
    int attrValueLength;
    int all;
    int instance;
    domAddCallback callback;
    void *clientData;
};

/* The number of count steps node makes: 0 when it does not match. */
int matchSteps(domNode *node, const NavFilter &f) {
    if (f.type != ALL_NODES && node->nodeType != f.type) return 0;
    if (f.element &&
        (node->nodeType != ELEMENT_NODE || strcmp(node->nodeName, f.element) != 0))
        return 0;
    if (!f.attrName) return 1;
    if (node->nodeType != ELEMENT_NODE) return 0;   /* only elements carry attributes */
    int anyValue = f.attrValue[0] == '*' && f.attrValue[1] == '\0';
    int steps = 0;
    for (domAttrNode *a = node->firstAttr; a; a = a->nextSibling) {
        if (strcmp(a->nodeName, f.attrName) != 0) continue;
        if (anyValue || (a->valueLength == f.attrValueLength &&
                         memcmp(a->nodeValue, f.attrValue, size_t(f.attrValueLength)) == 0))
            steps++;
    }
    return steps;
}

/* Counts the steps of node and reports the wanted ones.  Returns the
 * callback's non-zero result, else 0; *reported tells whether the node was
 * reported at least once. */
int countNode(domNode *node, const NavFilter &f, int dir, int *counter, int *reported) {
    int steps = matchSteps(node, f);
    *reported = 0;
    for (int k = 0; k < steps; k++) {
        *counter += dir;
        if (f.all || *counter == f.instance) {
            *reported = 1;
            int rc = f.callback(node, f.clientData);
            if (rc) return rc;
        }
    }
    return 0;
}

/* Walks a sibling chain from start (forward along nextSibling or backward
 * along previousSibling), stopping before stop (null: to the end). */
int walkSiblings(domNode *start, domNode *stop, int forward, const NavFilter &f, int dir) {
    int counter = 0;
    for (domNode *n = start; n && n != stop; n = forward ? n->nextSibling : domSiblingBefore(n)) {
        int reported;
        int rc = countNode(n, f, dir, &counter, &reported);
        if (rc) return rc;
        if (reported && !f.all) return 0;
    }
    return 0;
}

NavFilter makeFilter(int all, int instance, int type, const char *element, const char *attrName,
                     const char *attrValue, int attrValueLength, domAddCallback cb, void *cd) {
    NavFilter f;
    f.type = type;
    f.element = element;
    f.attrName = attrName;
    f.attrValue = attrValue ? attrValue : "*";
    f.attrValueLength = attrValue ? attrValueLength : 1;
    f.all = all;
    f.instance = instance;
    f.callback = cb;
    f.clientData = cd;
    return f;
}

}  // namespace

/* The matching children of an element, from the first (instance >= 0) or
 * from the last (instance < 0, so -1 is the last match). */
int domXPointerChild(domNode *node, int all, int instance, int type, const char *element,
                     const char *attrName, const char *attrValue, int attrValueLength,
                     domAddCallback addCallback, void *clientData) {
    if (!node || node->nodeType != ELEMENT_NODE) return 0;
    NavFilter f = makeFilter(all, instance, type, element, attrName, attrValue, attrValueLength,
                             addCallback, clientData);
    if (instance >= 0) return walkSiblings(node->firstChild, nullptr, 1, f, 1);
    return walkSiblings(domLastChild(node), nullptr, 0, f, -1);
}

/* The matching descendants of an element in document order (instance >= 0)
 * or with every child list walked from its end (instance < 0).  A reported
 * node is not searched further; every other element is searched before the
 * walk goes on to its next sibling.  *i is the shared counter. */
int domXPointerDescendant(domNode *node, int all, int instance, int *i, int type,
                          const char *element, const char *attrName, const char *attrValue,
                          int attrValueLength, domAddCallback addCallback, void *clientData) {
    if (!node || node->nodeType != ELEMENT_NODE) return 0;
    NavFilter f = makeFilter(all, instance, type, element, attrName, attrValue, attrValueLength,
                             addCallback, clientData);
    int forward = instance >= 0;
    int dir = forward ? 1 : -1;
    int localCounter = 0;
    int *counter = i ? i : &localCounter;
    /* depth counts the levels below node's children; climbing stops at 0,
     * so the walk never leaves node's subtree (node may be a root node,
     * whose children have no parent link). */
    long depth = 0;
    domNode *cur = forward ? node->firstChild : domLastChild(node);
    while (cur) {
        int reported;
        int rc = countNode(cur, f, dir, counter, &reported);
        if (rc) return rc;
        if (reported && !f.all) return 0;
        if (!reported && cur->nodeType == ELEMENT_NODE) {
            domNode *down = forward ? cur->firstChild : domLastChild(cur);
            if (down) {
                depth++;
                cur = down;
                continue;
            }
        }
        for (;;) {
            domNode *next = forward ? cur->nextSibling : domSiblingBefore(cur);
            if (next) {
                cur = next;
                break;
            }
            if (depth == 0) {
                cur = nullptr;
                break;
            }
            depth--;
            cur = cur->parentNode;
        }
    }
    return 0;
}

/* The matching ancestors, nearest first, up to the top-level node (the
 * root node is never reached).  *i is the counter. */
int domXPointerAncestor(domNode *node, int all, int instance, int *i, int type,
                        const char *element, const char *attrName, const char *attrValue,
                        int attrValueLength, domAddCallback addCallback, void *clientData) {
    if (!node) return 0;
    NavFilter f = makeFilter(all, instance, type, element, attrName, attrValue, attrValueLength,
                             addCallback, clientData);
    int dir = instance >= 0 ? 1 : -1;
    int localCounter = 0;
    int *counter = i ? i : &localCounter;
    for (domNode *p = node->parentNode; p; p = p->parentNode) {
        int reported;
        int rc = countNode(p, f, dir, counter, &reported);
        if (rc) return rc;
        if (reported && !f.all) return 0;
    }
    return 0;
}

/* The matching following (forward_mode 1) or preceding siblings.  A
 * non-negative instance counts outward from the node (1 is the nearest);
 * a negative one counts from the far end of the list (-1 is the last
 * following or the first preceding sibling).  Top-level nodes are siblings
 * of each other in the root node's list; a node that is in no tree (a
 * fragment) has no siblings. */
int domXPointerXSibling(domNode *node, int forward_mode, int all, int instance, int type,
                        const char *element, const char *attrName, const char *attrValue,
                        int attrValueLength, domAddCallback addCallback, void *clientData) {
    if (!node) return 0;
    domNode *owner = domSiblingListOwner(node);
    if (!owner) return 0;
    domNode *first = owner->firstChild, *last = domLastChild(owner);
    NavFilter f = makeFilter(all, instance, type, element, attrName, attrValue, attrValueLength,
                             addCallback, clientData);
    if (forward_mode) {
        if (instance >= 0) return walkSiblings(node->nextSibling, nullptr, 1, f, 1);
        return walkSiblings(last, node, 0, f, -1);
    }
    if (instance >= 0) return walkSiblings(domSiblingBefore(node), nullptr, 0, f, 1);
    return walkSiblings(first, node, 1, f, -1);
}
