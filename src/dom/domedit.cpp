/*
 * domedit.cpp --
 *
 *	Tree editing: moving nodes between parents and documents, cloning and
 *	copying subtrees, normalizing text, setting and removing attributes and
 *	node values, and deciding document order.
 *
 *	Every walk over a subtree here is iterative, so documents of any depth
 *	are edited without growing the C stack.
 *
 *	Top-level nodes (children of the root node) carry parentNode null; every
 *	operation that takes a parent accepts the root node and then leaves
 *	parentNode null in the children it links.
 */

#include "dom/domint.h"

namespace {

/* =========================================================================
 * Small helpers
 * ========================================================================= */

inline domNode *rootOf(domNode *node) { return node->ownerDocument->rootNode; }

/* True when child is in the root node's child list of its document. */
bool inRootList(domNode *root, domNode *child) {
    for (domNode *n = root->firstChild; n; n = n->nextSibling) {
        if (n == child) return true;
    }
    return false;
}

/* Links node (in no list) in front of ref, a child of parent. */
void linkBefore(domNode *parent, domNode *node, domNode *ref) {
    node->parentNode = (parent == rootOf(parent)) ? nullptr : parent;
    node->nextSibling = ref;
    node->prevLink = ref->prevLink;   /* the last child when ref is the first */
    if (parent->firstChild == ref) parent->firstChild = node;
    else ref->prevLink->nextSibling = node;
    ref->prevLink = node;
}

/* The parent whose child list holds n inside the subtree of top (only the
 * top-level children of the root node lack parentNode). */
inline domNode *parentWithin(domNode *n, domNode *top) {
    return n->parentNode ? n->parentNode : top;
}

/* ---- the ID table: an entry maps an ID value to the element carrying it.
 * An entry is removed or replaced only when it maps to that element, so a
 * second element with the same value (a clone, for instance) never takes
 * or drops the first one's entry. */

void forgetId(domDocument *doc, domNode *element, const char *value) {
    if (!doc->idTable) return;
    Tcl_HashEntry *h = Tcl_FindHashEntry(doc->idTable, value);
    if (h && Tcl_GetHashValue(h) == element) Tcl_DeleteHashEntry(h);
}

void registerIds(domNode *element) {
    for (domAttrNode *a = element->firstAttr; a; a = a->nextSibling) {
        if (a->nodeFlags & IS_ID_ATTRIBUTE) {
            domRegisterId(element->ownerDocument, element, a->nodeValue);
        }
    }
}

/* Flags a copy keeps: line/column records, handles, commands and base URI
 * entries belong to the original record only. */
constexpr unsigned char kCopiedNodeFlags = DISABLE_OUTPUT_ESCAPING;
constexpr unsigned char kCopiedAttrFlags = IS_ID_ATTRIBUTE | IS_NS_DECLARATION;

/* =========================================================================
 * The insertion operations
 * ========================================================================= */

/* The checks shared by append, insert and replace.  Returns -1 to go on,
 * or the code to return (0: nothing to do). */
int checkInsertion(domNode *parent, domNode *child, domNode *ref, bool needRef) {
    if (!parent || parent->nodeType != ELEMENT_NODE) return HIERARCHY_REQUEST_ERR;
    if (!child || child->nodeType == ATTRIBUTE_NODE) return HIERARCHY_REQUEST_ERR;
    if (needRef || ref) {
        if (!ref || !domIsChildOf(parent, ref)) return NOT_FOUND_ERR;
        if (child == ref) return OK;
    }
    if (child == parent) return HIERARCHY_REQUEST_ERR;
    /* Only an element with children can be an ancestor of parent. */
    if (child->nodeType == ELEMENT_NODE && child->firstChild &&
        child->ownerDocument == parent->ownerDocument) {
        for (domNode *n = parent->parentNode; n; n = n->parentNode) {
            if (n == child) return HIERARCHY_REQUEST_ERR;
        }
    }
    if (child == rootOf(child)) {
        return (child == rootOf(parent)) ? HIERARCHY_REQUEST_ERR : NOT_SUPPORTED_ERR;
    }
    return -1;
}

/* Everything after child got its new links: the old document's document
 * element, namespaces and names for the new place, renumbering. */
void finishMove(domNode *child, domDocument *oldDoc, domDocument *target, domDocument *checked) {
    /* The document element is the first element at the top level; a moved
     * node may have been it, or may now be at the top level again. */
    if (oldDoc->documentElement == child) domSetDocumentElement(oldDoc);
    if (oldDoc != target || checked->lastNamespaceIndex > 0 ||
        checked->baseURITable->numEntries > 0) {
        domSetDocument(child, target);
    }
    target->nodeFlags |= NEEDS_RENUMBERING;
}

} /* namespace */

/* =========================================================================
 * Lists (shared with the model through domint.h) and the ID table
 * ========================================================================= */

int domRegisterId(domDocument *doc, domNode *element, const char *value) {
    if (!doc->idTable) {
        doc->idTable = static_cast<Tcl_HashTable *>(domAlloc(sizeof(Tcl_HashTable)));
        Tcl_InitHashTable(doc->idTable, TCL_STRING_KEYS);
    }
    int isNew;
    Tcl_HashEntry *h = Tcl_CreateHashEntry(doc->idTable, value, &isNew);
    if (isNew) Tcl_SetHashValue(h, element);
    return isNew;
}

bool domIsChildOf(domNode *parent, domNode *child) {
    if (!child || child->nodeType == ATTRIBUTE_NODE) return false;
    if (child->ownerDocument != parent->ownerDocument) return false;
    domNode *root = rootOf(parent);
    if (parent == root) {
        return child != root && child->parentNode == nullptr && inRootList(root, child);
    }
    return child->parentNode == parent;
}

void domUnlinkNode(domNode *node) {
    domDocument *doc = node->ownerDocument;
    domNode *next = node->nextSibling;
    domNode *prev = node->prevLink;
    if (node->nodeFlags & IN_FRAGMENT_LIST) {
        /* the fragment list is a plain list */
        if (prev) prev->nextSibling = next;
        else if (doc->fragments == node) doc->fragments = next;
        if (next) next->prevLink = prev;
        node->nodeFlags &= ~IN_FRAGMENT_LIST;
        return;
    }
    /* a child list, ringed backwards: the first node's prevLink is the last */
    domNode *owner = node->parentNode ? node->parentNode : doc->rootNode;
    if (owner->firstChild == node) {
        owner->firstChild = next;
        if (next) next->prevLink = prev;
    } else if (prev) {
        prev->nextSibling = next;
        if (next) next->prevLink = prev;
        else owner->firstChild->prevLink = prev;
    }
}

void domPushFragment(domNode *node) {
    domDocument *doc = node->ownerDocument;
    node->nodeFlags |= IN_FRAGMENT_LIST;
    node->parentNode = nullptr;
    node->prevLink = nullptr;
    node->nextSibling = doc->fragments;
    if (doc->fragments) doc->fragments->prevLink = node;
    doc->fragments = node;
}

void domPopFragmentHead(domNode *node) {
    domDocument *doc = node->ownerDocument;
    doc->fragments = node->nextSibling;
    if (doc->fragments) doc->fragments->prevLink = nullptr;
    node->nextSibling = node->prevLink = nullptr;
    node->nodeFlags &= ~IN_FRAGMENT_LIST;
}

/* =========================================================================
 * Moving nodes
 * ========================================================================= */

/* Appends child as the last child of parent, taking it from wherever it
 * is (possibly another document). */
int domAppendChild(domNode *parent, domNode *child) {
    int rc = checkInsertion(parent, child, nullptr, false);
    if (rc >= 0) return rc;
    domDocument *oldDoc = child->ownerDocument;
    domUnlinkNode(child);
    domLinkLastChild(parent, child);
    finishMove(child, oldDoc, parent->ownerDocument, oldDoc);
    return OK;
}

/* Inserts child in front of refChild (null: appends). */
int domInsertBefore(domNode *parent, domNode *child, domNode *refChild) {
    int rc = checkInsertion(parent, child, refChild, false);
    if (rc >= 0) return rc;
    domDocument *oldDoc = child->ownerDocument;
    domUnlinkNode(child);
    if (refChild) linkBefore(parent, child, refChild);
    else domLinkLastChild(parent, child);
    finishMove(child, oldDoc, parent->ownerDocument, oldDoc);
    return OK;
}

/* Puts newChild in oldChild's place; oldChild goes to the front of its
 * document's fragment list. */
int domReplaceChild(domNode *parent, domNode *newChild, domNode *oldChild) {
    int rc = checkInsertion(parent, newChild, oldChild, true);
    if (rc >= 0) return rc;
    domDocument *oldDoc = newChild->ownerDocument;
    domDocument *target = parent->ownerDocument;
    /* newChild may be oldChild's neighbour: unlink it first, then read
     * oldChild's links. */
    domUnlinkNode(newChild);
    linkBefore(parent, newChild, oldChild);
    domUnlinkNode(oldChild);
    domPushFragment(oldChild);
    if (target->documentElement == oldChild) domSetDocumentElement(target);
    finishMove(newChild, oldDoc, target, target);
    return OK;
}

/* Takes child out of parent's child list into the fragment list. */
int domRemoveChild(domNode *parent, domNode *child) {
    if (!parent || !domIsChildOf(parent, child)) return NOT_FOUND_ERR;
    domUnlinkNode(child);
    domPushFragment(child);
    domDocument *doc = child->ownerDocument;
    /* a removed document element leaves the tree: recompute it */
    if (doc->documentElement == child) domSetDocumentElement(doc);
    return OK;
}

/* =========================================================================
 * Moving to another document
 * ========================================================================= */

namespace {

/* True when doc has an entry for the default namespace: without one no
 * "xmlns" declaration exists in it, so an element without namespace
 * needs no lookup (which would walk all its ancestors). */
bool hasDefaultNamespaceEntry(const domDocument *doc) {
    for (int i = 0; i <= doc->lastNamespaceIndex; i++) {
        if (!doc->namespaces[i]->prefix[0]) return true;
    }
    return false;
}

/* Makes one node belong to doc: base URI dropped, names interned in doc,
 * namespaces resolved at the node's new place, ID entries moved.  The
 * node's ancestors are already done (the walk is in document order). */
void setDocumentOne(domNode *node, domDocument *doc) {
    domDocument *old = node->ownerDocument;
    if (node->nodeFlags & HAS_BASE_URI) {
        Tcl_HashEntry *h = Tcl_FindHashEntry(old->baseURITable, (char *)node);
        if (h) {
            domFree(Tcl_GetHashValue(h));
            Tcl_DeleteHashEntry(h);
        }
        node->nodeFlags &= ~HAS_BASE_URI;
    }
    node->ownerDocument = doc;
    if (domHandleFlags(node)) __atomic_store_n(&doc->nodeHandlesGiven, 1, __ATOMIC_RELAXED);
    if (node->nodeType != ELEMENT_NODE) return;

    bool changes = old != doc;
    if (changes) node->nodeName = domInternElementName(doc, node->nodeName);
    /* Declarations lead the list; one added by domAddNSToNode is inserted
     * after them, so before the attribute at hand, and is already in the
     * new document. */
    for (domAttrNode *a = node->firstAttr; a; a = a->nextSibling) {
        if (changes) {
            a->nodeName = domInternAttributeName(doc, a->nodeName);
            if (a->nodeFlags & IS_ID_ATTRIBUTE) {
                forgetId(old, node, a->nodeValue);
                domRegisterId(doc, node, a->nodeValue);
            }
        }
        if (a->namespaceIndex == 0) continue;
        domNS *oldNs = domGetNamespaceByIndex(old, a->namespaceIndex);
        if (!oldNs) {
            a->namespaceIndex = 0;
            continue;
        }
        if (a->nodeFlags & IS_NS_DECLARATION) {
            a->namespaceIndex = domNewNamespace(doc, oldNs->prefix, oldNs->uri)->index;
        } else {
            domNS *ns = domAddNSToNode(node, oldNs);
            a->namespaceIndex = ns ? ns->index : 0;
        }
    }
    domNS *oldNs = node->namespaceIndex ? domGetNamespaceByIndex(old, node->namespaceIndex) : nullptr;
    domNS *ns = (oldNs || hasDefaultNamespaceEntry(doc)) ? domAddNSToNode(node, oldNs) : nullptr;
    node->namespaceIndex = ns ? ns->index : 0;
}

} /* namespace */

/* Makes node and its subtree belong to doc.  nodeNumber values stay; the
 * caller marks the document for renumbering. */
void domSetDocument(domNode *node, domDocument *doc) {
    if (node->ownerDocument != doc) {
        /* records leave one arena for another document */
        domNoteForeignMemory(node->ownerDocument);
        domNoteForeignMemory(doc);
    }
    for (domNode *n = node; n; n = domNextInSubtree(n, node)) setDocumentOne(n, doc);
}

/* =========================================================================
 * Cloning and copying
 * ========================================================================= */

namespace {

/* A copy of one node (without children) in the fragment list of doc. */
domNode *cloneOne(domNode *src, domDocument *doc) {
    switch (src->nodeType) {
    case PROCESSING_INSTRUCTION_NODE: {
        auto *pi = coerceToProcessingInstructionNode(src);
        return asNode(domNewProcessingInstructionNode(doc, pi->targetValue, pi->targetLength,
                                                      pi->dataValue, pi->dataLength));
    }
    case TEXT_NODE:
    case CDATA_SECTION_NODE:
    case COMMENT_NODE: {
        domTextNode *t = coerceToTextNode(src);
        domTextNode *c = domNewTextNode(doc, domTextValue(t), t->valueLength, t->nodeType);
        c->info = t->info;
        c->nodeFlags |= t->nodeFlags & kCopiedNodeFlags;
        return asNode(c);
    }
    case ELEMENT_NODE: {
        domNode *e = domNewElementNode(doc, src->nodeName);
        e->namespaceIndex = src->namespaceIndex;
        e->info = src->info;
        domAttrNode **tail = &e->firstAttr;
        for (domAttrNode *a = src->firstAttr; a; a = a->nextSibling) {
            domAttrNode *c = domNewAttr(e, a->nodeName, a->nodeValue, (size_t)a->valueLength);
            c->namespaceIndex = a->namespaceIndex;
            c->nodeFlags = a->nodeFlags & kCopiedAttrFlags;
            *tail = c;
            tail = &c->nextSibling;
        }
        registerIds(e);
        return e;
    }
    default:
        return nullptr;
    }
}

} /* namespace */

/* A copy of node (with deep: of its whole subtree) at the front of the
 * fragment list of node's document; null for an attribute and for the
 * root node, which can never be anybody's child (its copy would be a
 * nameless element). */
domNode *domCloneNode(domNode *node, int deep) {
    domDocument *doc = node->ownerDocument;
    if (node == doc->rootNode) return nullptr;
    domNode *top = cloneOne(node, doc);
    if (!top || !deep || node->nodeType != ELEMENT_NODE) return top;
    domNode *s = node->firstChild;
    domNode *d = top;   /* the copy of s's parent */
    while (s) {
        domNode *c = cloneOne(s, doc);
        domPopFragmentHead(c);
        domLinkLastChild(d, c);
        if (s->nodeType == ELEMENT_NODE && s->firstChild) {
            s = s->firstChild;
            d = c;
            continue;
        }
        while (s != node && !s->nextSibling) {
            s = parentWithin(s, node);
            if (s != node) d = d->parentNode;
        }
        if (s == node) break;
        s = s->nextSibling;
    }
    return top;
}

namespace {

/* The entry to use at copy for a name that was in srcNs at the source: the
 * binding of the same prefix at copy when it has the same URI, else a
 * declaration is added so the copy keeps its namespace. */
domNS *namespaceAtCopy(domNode *copy, domNS *srcNs) {
    domNS *ns = domLookupPrefix(copy, srcNs->prefix);
    if (ns && strcmp(ns->uri, srcNs->uri) == 0) return ns;
    if (!srcNs->uri[0]) return nullptr;
    return domAddNSToNode(copy, srcNs);
}

/* Copies one node (without children) as last child of parent. */
domNode *copyOne(domNode *src, domNode *parent, int copyNS) {
    domDocument *tdoc = parent->ownerDocument;
    domDocument *sdoc = src->ownerDocument;
    if (src->nodeType != ELEMENT_NODE) {
        domNode *c = cloneOne(src, tdoc);
        if (!c) return nullptr;
        domPopFragmentHead(c);
        domLinkLastChild(parent, c);
        return c;
    }
    domNode *e = domAppendLiteralNode(parent, src);
    if (copyNS) domCopyNS(src, e);
    for (domAttrNode *a = src->firstAttr; a; a = a->nextSibling) {
        if (a->nodeFlags & IS_NS_DECLARATION) {
            if (copyNS) continue;
            const char *prefix = domDeclaredPrefix(a);
            domNS *bound = domLookupPrefix(e, prefix);
            if (bound && strcmp(bound->uri, a->nodeValue) == 0) continue;
            domAttrNode *c = domNewAttr(e, a->nodeName, a->nodeValue, (size_t)a->valueLength);
            c->nodeFlags = a->nodeFlags & kCopiedAttrFlags;
            c->namespaceIndex = domNewNamespace(tdoc, prefix, a->nodeValue)->index;
            domInsertAfterDeclarations(e, c);
            continue;
        }
        domAttrNode *c = domSetAttribute(e, a->nodeName, a->nodeValue);
        c->nodeFlags = a->nodeFlags & kCopiedAttrFlags;
        if (c->nodeFlags & IS_ID_ATTRIBUTE) domRegisterId(tdoc, e, c->nodeValue);
        domNS *srcNs = a->namespaceIndex ? domGetNamespaceByIndex(sdoc, a->namespaceIndex) : nullptr;
        if (srcNs) {
            domNS *ns = namespaceAtCopy(e, srcNs);
            c->namespaceIndex = ns ? ns->index : 0;
        }
    }
    domNS *srcNs = src->namespaceIndex ? domGetNamespaceByIndex(sdoc, src->namespaceIndex) : nullptr;
    if (srcNs) {
        domNS *ns = namespaceAtCopy(e, srcNs);
        e->namespaceIndex = ns ? ns->index : 0;
    }
    return e;
}

/* Copies node with its subtree as last child of parent. */
void copySubtree(domNode *node, domNode *parent, int copyNS) {
    domNode *top = copyOne(node, parent, copyNS);
    if (!top || node->nodeType != ELEMENT_NODE) return;
    domNode *s = node->firstChild;
    domNode *d = top;
    while (s) {
        domNode *c = copyOne(s, d, 0);
        if (c && s->nodeType == ELEMENT_NODE && s->firstChild) {
            s = s->firstChild;
            d = c;
            continue;
        }
        while (s != node && !s->nextSibling) {
            s = s->parentNode;
            if (s != node) d = d->parentNode;
        }
        if (s == node) break;
        s = s->nextSibling;
    }
}

} /* namespace */

/* Copies node (deep) as last child of parent, possibly in another document.
 * With copyNS the declarations in scope at node are copied onto the copy.
 * The root node is copied as its children. */
int domCopyTo(domNode *node, domNode *parent, int copyNS) {
    if (!parent || parent->nodeType != ELEMENT_NODE) return HIERARCHY_REQUEST_ERR;
    if (!node || node->nodeType == ATTRIBUTE_NODE) return NOT_SUPPORTED_ERR;
    /* Copying into the node's own subtree would walk its own copies. */
    if (node->ownerDocument == parent->ownerDocument) {
        if (node == rootOf(node)) return HIERARCHY_REQUEST_ERR;
        for (domNode *n = parent; n; n = n->parentNode) {
            if (n == node) return HIERARCHY_REQUEST_ERR;
        }
    }
    if (node == rootOf(node)) {
        for (domNode *c = node->firstChild; c; c = c->nextSibling) copySubtree(c, parent, copyNS);
    } else {
        copySubtree(node, parent, copyNS);
    }
    parent->ownerDocument->nodeFlags |= NEEDS_RENUMBERING;
    return OK;
}

/* =========================================================================
 * Normalizing
 * ========================================================================= */

namespace {

/* Merges adjacent text children of element and drops empty ones. */
void normalizeChildren(domNode *element, int forXPath, domFreeCallback cb, void *clientData) {
    domNode *c = element->firstChild;
    while (c) {
        domNode *next = c->nextSibling;
        bool isText = c->nodeType == TEXT_NODE;
        if (c->nodeType == CDATA_SECTION_NODE && forXPath) isText = true;
        if (isText) {
            domTextNode *t = coerceToTextNode(c);
            domNode *prev = domSiblingBefore(c);
            if (prev && prev->nodeType == TEXT_NODE) {
                domAppendData(coerceToTextNode(prev), domTextValue(t), t->valueLength,
                              (t->nodeFlags & DISABLE_OUTPUT_ESCAPING) ? 1 : 0);
                domDeleteNode(c, cb, clientData);
            } else if (t->valueLength == 0) {
                domDeleteNode(c, cb, clientData);
            } else {
                c->nodeType = TEXT_NODE;
            }
        }
        c = next;
    }
}

} /* namespace */

/* Normalizes the text of element's subtree: adjacent text nodes merge,
 * empty ones go; with forXPath CDATA sections count as text. */
void domNormalize(domNode *node, int forXPath, domFreeCallback cb, void *clientData) {
    if (!node || node->nodeType != ELEMENT_NODE) return;
    for (domNode *n = node; n; n = domNextInSubtree(n, node)) {
        if (n->nodeType == ELEMENT_NODE) normalizeChildren(n, forXPath, cb, clientData);
    }
}

/* =========================================================================
 * Attributes and values
 * ========================================================================= */

/* The attribute with exactly that qualified name, or null. */
domAttrNode *domGetAttributeNode(domNode *element, const char *name) {
    if (!element || element->nodeType != ELEMENT_NODE) return nullptr;
    for (domAttrNode *a = element->firstAttr; a; a = a->nextSibling) {
        if (strcmp(a->nodeName, name) == 0) return a;
    }
    return nullptr;
}

/* Sets the attribute with exactly that qualified name (a new one has no
 * namespace and goes to the end of the list). */
domAttrNode *domSetAttribute(domNode *element, const char *name, const char *value) {
    if (!element || element->nodeType != ELEMENT_NODE) return nullptr;
    domDocument *doc = element->ownerDocument;
    domAttrNode **tail = &element->firstAttr;
    for (domAttrNode *a = element->firstAttr; a; a = a->nextSibling) {
        if (strcmp(a->nodeName, name) == 0) {
            if (a->nodeFlags & IS_ID_ATTRIBUTE) forgetId(doc, element, a->nodeValue);
            domSetAttrValue(a, value, (int)strlen(value));
            if (a->nodeFlags & IS_ID_ATTRIBUTE) domRegisterId(doc, element, a->nodeValue);
            return a;
        }
        tail = &a->nextSibling;
    }
    domAttrNode *attr = domNewAttr(element, name, value, strlen(value));
    *tail = attr;
    return attr;
}

namespace {

/* Unlinks attr from element's list and frees it. */
void dropAttribute(domNode *element, domAttrNode **link) {
    domAttrNode *attr = *link;
    *link = attr->nextSibling;
    if (attr->nodeFlags & IS_ID_ATTRIBUTE) forgetId(element->ownerDocument, element, attr->nodeValue);
    domFreeAttr(attr);
}

} /* namespace */

/* Removes the attribute with exactly that qualified name: 0, or -1. */
int domRemoveAttribute(domNode *element, const char *name) {
    if (!element || element->nodeType != ELEMENT_NODE) return -1;
    for (domAttrNode **pp = &element->firstAttr; *pp; pp = &(*pp)->nextSibling) {
        if (strcmp((*pp)->nodeName, name) == 0) {
            dropAttribute(element, pp);
            return 0;
        }
    }
    return -1;
}

/* Removes the first attribute with that local name in the namespace uri
 * (the empty uri: the attribute of that name without namespace, as
 * domGetAttributeNodeNS finds it): 0, or -1. */
int domRemoveAttributeNS(domNode *element, const char *uri, const char *localName) {
    if (!element || element->nodeType != ELEMENT_NODE) return -1;
    if (!uri) uri = "";
    domDocument *doc = element->ownerDocument;
    for (domAttrNode **pp = &element->firstAttr; *pp; pp = &(*pp)->nextSibling) {
        domAttrNode *a = *pp;
        if (a->namespaceIndex == 0) {
            if (!uri[0] && strcmp(a->nodeName, localName) == 0) {
                dropAttribute(element, pp);
                return 0;
            }
            continue;
        }
        if (strcmp(domGetLocalName(a->nodeName), localName) != 0) continue;
        domNS *ns = domGetNamespaceByIndex(doc, a->namespaceIndex);
        if (ns && strcmp(ns->uri, uri) == 0) {
            dropAttribute(element, pp);
            return 0;
        }
    }
    return -1;
}

/* Replaces the value of a text, CDATA or comment node. */
int domSetNodeValue(domNode *node, const char *value, int length) {
    if (!node) return NO_MODIFICATION_ALLOWED_ERR;
    switch (node->nodeType) {
    case TEXT_NODE:
    case CDATA_SECTION_NODE:
    case COMMENT_NODE: break;
    default: return NO_MODIFICATION_ALLOWED_ERR;
    }
    domSetTextValue(coerceToTextNode(node), value, length);
    return OK;
}

/* =========================================================================
 * Document order
 * ========================================================================= */

namespace {

/* Document order decided by the tree alone (no renumbering), so that a
 * shared document is only read.  node and other are distinct non-attribute
 * nodes of one document. */
int precedesByWalk(domNode *node, domNode *other) {
    domNode *root = rootOf(node);
    if (node == root) return 1;
    if (other == root) return 0;
    int dn = 0, dx = 0;
    for (domNode *n = node->parentNode; n; n = n->parentNode) dn++;
    for (domNode *n = other->parentNode; n; n = n->parentNode) dx++;
    domNode *a = node, *b = other;
    while (dn > dx) {
        a = a->parentNode;
        dn--;
        if (a == other) return 0;   /* other is an ancestor of node */
    }
    while (dx > dn) {
        b = b->parentNode;
        dx--;
        if (b == node) return 1;    /* node is an ancestor of other */
    }
    while (a->parentNode != b->parentNode) {
        a = a->parentNode;
        b = b->parentNode;
    }
    /* a and b are siblings: children of one element, or both top level */
    for (domNode *s = a->nextSibling; s; s = s->nextSibling) {
        if (s == b) return 1;
    }
    return 0;
}

} /* namespace */

/* 1 if node comes before other in document order, else 0.  An element
 * precedes its attributes, attributes precede the element's children. */
int domPrecedes(domNode *node, domNode *other) {
    if (node == other) return 0;
    if (node->nodeType == ATTRIBUTE_NODE) {
        domAttrNode *a = coerceToAttrNode(node);
        if (other->nodeType == ATTRIBUTE_NODE) {
            domAttrNode *b = coerceToAttrNode(other);
            if (b->parentNode == a->parentNode) {
                for (domAttrNode *x = a->nextSibling; x; x = x->nextSibling) {
                    if (x == b) return 1;
                }
                return 0;
            }
            other = b->parentNode;
        } else if (other == a->parentNode) {
            return 0;
        }
        node = a->parentNode;
    } else if (other->nodeType == ATTRIBUTE_NODE) {
        domAttrNode *b = coerceToAttrNode(other);
        if (b->parentNode == node) return 1;
        other = b->parentNode;
    }
    if (node == other) return 0;
    domDocument *doc = node->ownerDocument;
    if (doc != other->ownerDocument) {
        return doc->documentNumber < other->ownerDocument->documentNumber ? 1 : 0;
    }
    if (doc->nodeFlags & NEEDS_RENUMBERING) {
        if (domIsShared(doc)) return precedesByWalk(node, other);
        domRenumberDocument(doc);
    }
    return node->nodeNumber < other->nodeNumber ? 1 : 0;
}

/* The element whose child list holds node: its parent, or for a top-level
 * node the root node; null for the root node and for a node in no tree
 * (the fragment list links its nodes through the sibling pointers too,
 * but they are not siblings of each other; deleted nodes are parked in a
 * list of their own). */
domNode *domSiblingListOwner(domNode *node) {
    if (node->parentNode) return node->parentNode;
    domNode *root = node->ownerDocument->rootNode;
    if (node == root || (node->nodeFlags & (IN_FRAGMENT_LIST | IS_DELETED))) return nullptr;
    return root;
}

/* The next sibling (none for a node in no tree); for an attribute the
 * next attribute of its element. */
domNode *domNextSibling(domNode *node) {
    if (!node) return nullptr;
    if (node->nodeType == ATTRIBUTE_NODE) {
        return reinterpret_cast<domNode *>(coerceToAttrNode(node)->nextSibling);
    }
    return domSiblingListOwner(node) ? node->nextSibling : nullptr;
}

/* The previous sibling (none for a node in no tree); for an attribute the
 * previous attribute of its element (null for the first). */
domNode *domPreviousSibling(domNode *node) {
    if (!node) return nullptr;
    if (node->nodeType != ATTRIBUTE_NODE) {
        return domSiblingListOwner(node) ? domSiblingBefore(node) : nullptr;
    }
    domAttrNode *attr = coerceToAttrNode(node);
    domAttrNode *prev = nullptr;
    for (domAttrNode *a = attr->parentNode->firstAttr; a && a != attr; a = a->nextSibling) prev = a;
    return reinterpret_cast<domNode *>(prev);
}
