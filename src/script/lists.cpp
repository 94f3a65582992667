/*
 * lists.cpp --
 *
 *	Trees as nested Tcl lists and from markup: asList, appendFromList and
 *	appendXML.
 *
 *	A node as a list:
 *	    element                 {name attributeList childList}
 *	    text, CDATA section     {#text value}      ({#cdata value} on input)
 *	    comment                 {#comment value}
 *	    processing instruction  {#pi target data}
 *
 *	Both directions walk with an explicit stack, so lists and trees of any
 *	depth are converted without growing the C stack.
 */

#include "script/build.h"
#include "script/nodecmd.h"

#include <string_view>

namespace {

/* =========================================================================
 * Tree to lists
 * ========================================================================= */

/* A node's text as a Tcl value: null, with the message in interp, when
 * its Tcl form would exceed the largest Tcl value. */
inline Tcl_Obj *content(Tcl_Interp *interp, const char *s, int len) {
    return tcldom_NewUtf8ObjLarge(interp, s, (size_t)len);
}

/* Frees the first n words of a list that could not be completed. */
void dropWords(Tcl_Obj **words, int n) {
    for (int i = 0; i < n; i++) {
        if (words[i]) Tcl_DecrRefCount(words[i]);
    }
}

/* The list of a node that is not an element, or null (see content). */
Tcl_Obj *leafAsList(Tcl_Interp *interp, domNode *node) {
    Tcl_Obj *words[3] = {nullptr, nullptr, nullptr};
    int n = 2;
    switch (node->nodeType) {
    case TEXT_NODE:
    case CDATA_SECTION_NODE:
    case COMMENT_NODE: {
        domTextNode *t = coerceToTextNode(node);
        words[0] = node->nodeType == COMMENT_NODE ? Tcl_NewStringObj("#comment", 8)
                                                  : Tcl_NewStringObj("#text", 5);
        words[1] = content(interp, domTextValue(t), t->valueLength);
        break;
    }
    case PROCESSING_INSTRUCTION_NODE: {
        auto *pi = coerceToProcessingInstructionNode(node);
        words[0] = Tcl_NewStringObj("#pi", 3);
        words[1] = content(interp, pi->targetValue, pi->targetLength);
        words[2] = words[1] ? content(interp, pi->dataValue, pi->dataLength) : nullptr;
        n = 3;
        break;
    }
    default:
        return Tcl_NewObj();
    }
    if (!words[n - 1]) {
        dropWords(words, n);
        return nullptr;
    }
    return Tcl_NewListObj(n, words);
}

/* The attribute list of an element, or null (see content). */
Tcl_Obj *attributesAsList(Tcl_Interp *interp, domNode *element) {
    Tcl_Obj *list = Tcl_NewObj();
    for (domAttrNode *a = element->firstAttr; a; a = a->nextSibling) {
        Tcl_Obj *value = content(interp, a->nodeValue, a->valueLength);
        if (!value) {
            Tcl_DecrRefCount(list);
            return nullptr;
        }
        Tcl_ListObjAppendElement(nullptr, list, tcldom_NewUtf8Obj(a->nodeName, -1));
        Tcl_ListObjAppendElement(nullptr, list, value);
    }
    return list;
}

struct ListFrame {
    domNode *element;
    domNode *next;       /* next child to convert */
    Tcl_Obj *children;   /* lists of the children done so far */
};

} // namespace

/* The subtree of node as nested lists (a new, unreferenced value), or
 * null with the message in interp when a text or value is too large for a
 * Tcl value. */
Tcl_Obj *tcldom_treeAsTclList(Tcl_Interp *interp, domNode *node) {
    if (node->nodeType != ELEMENT_NODE) return leafAsList(interp, node);
    ListFrame *stack = nullptr;
    int depth = 0, cap = 0;
    auto push = [&](domNode *el) {
        if (depth == cap) {
            cap = cap ? cap * 2 : 32;
            stack = static_cast<ListFrame *>(domRealloc(stack, sizeof(ListFrame) * cap));
        }
        stack[depth++] = ListFrame{el, el->firstChild, Tcl_NewObj()};
    };
    push(node);
    Tcl_Obj *result = nullptr;
    bool failed = false;
    while (depth > 0 && !failed) {
        ListFrame &f = stack[depth - 1];
        if (f.next) {
            domNode *c = f.next;
            f.next = c->nextSibling;
            if (c->nodeType == ELEMENT_NODE) {
                push(c);   /* f is not used after this */
            } else if (Tcl_Obj *leaf = leafAsList(interp, c)) {
                Tcl_ListObjAppendElement(nullptr, f.children, leaf);
            } else {
                failed = true;
            }
            continue;
        }
        Tcl_Obj *attrs = attributesAsList(interp, f.element);
        if (!attrs) {
            failed = true;
            continue;
        }
        Tcl_Obj *words[3] = {tcldom_NewUtf8Obj(f.element->nodeName, -1), attrs, f.children};
        Tcl_Obj *list = Tcl_NewListObj(3, words);
        depth--;
        if (depth == 0) result = list;
        else Tcl_ListObjAppendElement(nullptr, stack[depth - 1].children, list);
    }
    /* after a failure: the lists of the open elements go */
    while (depth > 0) Tcl_DecrRefCount(stack[--depth].children);
    domFree(stack);
    return result;
}

/* =========================================================================
 * Lists to nodes
 * ========================================================================= */

namespace {

/* Appends child to parent; a refusal is reported (the node is deleted). */
int appendChecked(Tcl_Interp *interp, domNode *parent, domNode *child) {
    int code = domAppendChild(parent, child);
    if (code == OK) return TCL_OK;
    domDeleteNode(child, nullptr, nullptr);
    return tcldom_setError(interp, domException2String(code));
}

/* Builds the node described by nodeList and appends it to parent.  For an
 * element, *element receives it and *childList its list of children. */
int appendOneFromList(Tcl_Interp *interp, domInterpData *info, domNode *parent,
                      Tcl_Obj *nodeList, domNode **element, Tcl_Obj **childList) {
    *element = nullptr;
    *childList = nullptr;
    int len;
    Tcl_Obj **words;
    if (Tcl_ListObjGetElements(interp, nodeList, &len, &words) != TCL_OK) return TCL_ERROR;
    if (len < 2 || len > 3) return tcldom_setError(interp, "invalid node list format!");
    domDocument *doc = parent->ownerDocument;
    std::string_view first(Tcl_GetString(words[0]));
    int checkText = !info->skipTextCheck, checkName = !info->skipNameCheck;

    if (first == "#text" || first == "#cdata" || first == "#comment") {
        if (len != 2) return tcldom_setError(interp, "invalid text or comment node list format!");
        tcldom_Utf8Arg value(words[1]);
        domNodeType type;
        if (first == "#text") {
            if (checkText && !tcldom_textCheck(interp, value.str, "text")) return TCL_ERROR;
            type = TEXT_NODE;
        } else if (first == "#cdata") {
            if (checkText && !tcldom_CDATACheck(interp, value.str)) return TCL_ERROR;
            type = CDATA_SECTION_NODE;
        } else {
            if (checkText && !tcldom_commentCheck(interp, value.str)) return TCL_ERROR;
            type = COMMENT_NODE;
        }
        domTextNode *t = domNewTextNode(doc, value.str, value.len, type);
        return appendChecked(interp, parent, asNode(t));
    }
    if (first == "#pi") {
        if (len != 3) return tcldom_setError(interp, "invalid PI node list format!");
        tcldom_Utf8Arg target(words[1]);
        tcldom_Utf8Arg data(words[2]);
        if (checkName && !tcldom_PINameCheck(interp, target.str)) return TCL_ERROR;
        if (checkText && !tcldom_PIValueCheck(interp, data.str)) return TCL_ERROR;
        domProcessingInstructionNode *pi =
            domNewProcessingInstructionNode(doc, target.str, target.len, data.str, data.len);
        return appendChecked(interp, parent, asNode(pi));
    }
    if (len != 3) return tcldom_setError(interp, "invalid element node list format!");
    domNode *el;
    {
        tcldom_Utf8Arg name(words[0]);
        if (checkName && !tcldom_nameCheck(interp, name.str, "tag", 0)) return TCL_ERROR;
        el = domNewElementNode(doc, name.str);
    }
    if (appendChecked(interp, parent, el) != TCL_OK) return TCL_ERROR;
    int alen;
    Tcl_Obj **attrs;
    if (Tcl_ListObjGetElements(interp, words[1], &alen, &attrs) != TCL_OK) return TCL_ERROR;
    if (alen % 2) return tcldom_setError(interp, "invalid attributes list format!");
    for (int i = 0; i < alen; i += 2) {
        tcldom_Utf8Arg name(attrs[i]);
        tcldom_Utf8Arg value(attrs[i + 1]);
        if (checkName && !tcldom_nameCheck(interp, name.str, "attribute", 0)) return TCL_ERROR;
        if (checkText && !tcldom_textCheck(interp, value.str, "attribute")) return TCL_ERROR;
        domSetAttribute(el, name.str, value.str);
    }
    *element = el;
    *childList = words[2];
    return TCL_OK;
}

struct BuildFrame {
    domNode  *parent;
    Tcl_Obj  *list;      /* held */
    Tcl_Obj **items;
    int       count;
    int       next;
};

} // namespace

/* Appends the nodes described by list to node; for an element list the
 * result is node's handle (else it is left empty).  Nodes made before a
 * failure stay in the tree. */
int tcldom_appendFromTclList(Tcl_Interp *interp, domNode *node, Tcl_Obj *list) {
    if (node->nodeType != ELEMENT_NODE) return tcldom_setError(interp, "NOT_AN_ELEMENT : can't append nodes");
    domInterpData *info = tcldom_getInterpData(interp);
    BuildFrame *stack = nullptr;
    int depth = 0, cap = 0;
    auto push = [&](domNode *parent, Tcl_Obj *children) -> int {
        int n;
        Tcl_Obj **items;
        if (Tcl_ListObjGetElements(interp, children, &n, &items) != TCL_OK) return TCL_ERROR;
        if (n == 0) return TCL_OK;
        if (depth == cap) {
            cap = cap ? cap * 2 : 32;
            stack = static_cast<BuildFrame *>(domRealloc(stack, sizeof(BuildFrame) * cap));
        }
        Tcl_IncrRefCount(children);
        stack[depth++] = BuildFrame{parent, children, items, n, 0};
        return TCL_OK;
    };

    Tcl_IncrRefCount(list);
    domNode *el;
    Tcl_Obj *children;
    int rc = appendOneFromList(interp, info, node, list, &el, &children);
    bool topIsElement = el != nullptr;
    if (rc == TCL_OK && el) rc = push(el, children);
    while (rc == TCL_OK && depth > 0) {
        BuildFrame &f = stack[depth - 1];
        if (f.next == f.count) {
            Tcl_DecrRefCount(f.list);
            depth--;
            continue;
        }
        Tcl_Obj *item = f.items[f.next++];
        rc = appendOneFromList(interp, info, f.parent, item, &el, &children);
        if (rc == TCL_OK && el) rc = push(el, children);   /* f is not used after this */
    }
    while (depth > 0) Tcl_DecrRefCount(stack[--depth].list);
    domFree(stack);
    Tcl_DecrRefCount(list);
    if (rc != TCL_OK || !topIsElement) return rc;
    return tcldom_setInterpAndReturnVar(interp, node, 0, nullptr);
}

/* =========================================================================
 * Markup
 * ========================================================================= */

int tcldom_appendXML(Tcl_Interp *interp, domNode *node, Tcl_Obj *xmlString) {
    if (node->nodeType != ELEMENT_NODE) return tcldom_setError(interp, "NOT_AN_ELEMENT : can't append nodes");
    domDocument *doc = node->ownerDocument;
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser) return tcldom_setError(interp, "unable to create expat parser");

    tcldom_Utf8Arg text(xmlString);
    /* The markup is read with the document's settings. */
    domBuildOptions options;
    options.storeLineColumn = tcldom_getInterpData(interp)->storeLineColumn;
    options.ignoreXMLNS = (doc->nodeFlags & IGNORE_XMLNS) ? 1 : 0;
    options.externalEntityCommand = doc->externalEntityCommand;   /* copied at once */
    /* The external entity command is a script: the target may be deleted
     * while the markup is parsed. */
    uintptr_t id = tcldom_nodeId(node);
    tcldom_pinDocument(doc);
    domDocument *tmp;
    int rc = tcldom_buildDocument(interp, parser, text.str, (size_t)text.len, nullptr, &options,
                                  nullptr, nullptr, &tmp);
    XML_ParserFree(parser);
    int gone = tcldom_unpinDocument(interp, doc);
    if (!tmp) return rc;

    domNode *target = gone ? nullptr : tcldom_nodeById(id);
    if (target != node || (node->nodeFlags & IS_DELETED)) {
        domFreeDocument(tmp, nullptr, nullptr);
        if (gone) {
            Tcl_ResetResult(interp);
            return TCL_OK;
        }
        return tcldom_setError(interp, "node has been deleted");
    }
    while (tmp->rootNode->firstChild) {
        int code = domAppendChild(node, tmp->rootNode->firstChild);
        if (code != OK) {
            rc = tcldom_setError(interp, domException2String(code));
            break;
        }
    }
    domFreeDocument(tmp, nullptr, nullptr);
    if (rc != TCL_OK) return rc;
    return tcldom_setInterpAndReturnVar(interp, node, 0, nullptr);
}

/* =========================================================================
 * Methods
 * ========================================================================= */

/* $node asList */
TCLDOM_METHOD(tcldom_m_asList) {
    (void)objc; (void)objv;
    Tcl_Obj *list = tcldom_treeAsTclList(ctx->interp, ctx->node);
    if (!list) return TCL_ERROR;
    Tcl_SetObjResult(ctx->interp, list);
    return TCL_OK;
}

/* $node appendFromList nestedList */
TCLDOM_METHOD(tcldom_m_appendFromList) {
    (void)objc;
    return tcldom_appendFromTclList(ctx->interp, ctx->node, objv[2]);
}

/* $node appendXML xmlString */
TCLDOM_METHOD(tcldom_m_appendXML) {
    (void)objc;
    return tcldom_appendXML(ctx->interp, ctx->node, objv[2]);
}
