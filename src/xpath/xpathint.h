/*
 * xpathint.h --
 *
 *	Helpers shared by the files of the XPath engine only: messages, UTF-8
 *	decoding, node kinds seen through XPath's data model, document order
 *	and the evaluation context.
 */

#ifndef SYLV_XPATHINT_H
#define SYLV_XPATHINT_H

#include "xpath/domxpath.h"

#include <cstdarg>
#include <cstdint>
#include <vector>


/* Decodes one UTF-8 character at p (len bytes left).  Returns its byte
 * length, or 0 for a byte that starts no character of at most 4 bytes. */
int xpathUtf8Decode(const unsigned char *p, int len, uint32_t *cp);
/* The number of characters of the UTF-8 text s (len bytes), or -1 when it
 * holds a byte that starts no character of at most 4 bytes. */
long xpathUtf8Length(const char *s, size_t len);
/* Appends the UTF-8 form of cp to out. */
void xpathUtf8Append(std::vector<char> &out, uint32_t cp);

inline bool xpathIsWS(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

/* Text and CDATA section nodes are both text nodes of XPath's model. */
inline bool xpathIsTextNode(const domNode *n) {
    return n->nodeType == TEXT_NODE || n->nodeType == CDATA_SECTION_NODE;
}
inline bool xpathIsNSDecl(const domNode *n) {
    return n->nodeType == ATTRIBUTE_NODE &&
           (reinterpret_cast<const domAttrNode *>(n)->nodeFlags & IS_NS_DECLARATION);
}
inline domDocument *xpathDocOf(domNode *n) {
    if (n->nodeType == ATTRIBUTE_NODE) n = reinterpret_cast<domAttrNode *>(n)->parentNode;
    return n->ownerDocument;
}
inline bool xpathIsRootNode(const domNode *n) {
    return n->nodeType == ELEMENT_NODE && n->ownerDocument->rootNode == n;
}
/* The namespace URI of an element or (non-declaration) attribute, or "". */
const char *xpathNodeURI(domNode *n);
/* The part of a qualified name after its first colon. */
inline const char *xpathLocalPart(const char *qname) {
    const char *c = strchr(qname, ':');
    return c ? c + 1 : qname;
}

/* The string-value of n where the DOM holds it in one piece (an attribute,
 * text, comment or processing instruction, an element with no children or
 * one text child): sets *s (not NUL-terminated) and *len and returns true;
 * false when the value must be joined (xpathGetStringValue). */
inline bool xpathStringInPlace(domNode *n, const char **s, size_t *len) {
    switch (n->nodeType) {
    case ATTRIBUTE_NODE: {
        domAttrNode *a = reinterpret_cast<domAttrNode *>(n);
        *s = a->nodeValue;
        *len = (size_t)a->valueLength;
        return true;
    }
    case TEXT_NODE: case CDATA_SECTION_NODE: case COMMENT_NODE: {
        domTextNode *t = reinterpret_cast<domTextNode *>(n);
        *s = domTextValue(t);
        *len = (size_t)t->valueLength;
        return true;
    }
    case PROCESSING_INSTRUCTION_NODE: {
        domProcessingInstructionNode *pi = reinterpret_cast<domProcessingInstructionNode *>(n);
        *s = pi->dataValue ? pi->dataValue : "";
        *len = (size_t)pi->dataLength;
        return true;
    }
    case ELEMENT_NODE: {
        domNode *k = n->firstChild;
        if (!k) {
            *s = "";
            *len = 0;
            return true;
        }
        if (k->nextSibling || !xpathIsTextNode(k)) return false;
        domTextNode *t = reinterpret_cast<domTextNode *>(k);
        *s = domTextValue(t);
        *len = (size_t)t->valueLength;
        return true;
    }
    default:
        *s = "";
        *len = 0;
        return true;
    }
}

/* The parent in XPath's model: an attribute's element, a top-level node's
 * root node, nothing for the root node or a detached node. */
domNode *xpathParent(domNode *n);
/* The parent whose children n is listed among (the root node for top-level
 * nodes); null for the root node, attributes and detached nodes. */
domNode *xpathChildListOwner(domNode *n);

/* =========================================================================
 * Document order
 *
 * Node numbers give document order while the document is not marked for
 * renumbering.  A marked document is renumbered first when it has a single
 * holder; a document shared with other readers is never written to:
 * orders come from a map built by one walk instead.
 * ========================================================================= */

struct xpathOrderKey {
    uint64_t doc;
    uint64_t key;
    bool operator<(const xpathOrderKey &o) const {
        return doc != o.doc ? doc < o.doc : key < o.key;
    }
    bool operator==(const xpathOrderKey &o) const { return doc == o.doc && key == o.key; }
};

struct xpathOrder;
xpathOrder *xpathOrderNew(void);
void xpathOrderFree(xpathOrder *o);
xpathOrderKey xpathOrderOf(xpathOrder *o, domNode *n);
/* Sorts nodes (n entries) into document order, dropping duplicates;
 * returns the new count. */
int xpathSortUnique(xpathOrder *o, domNode **nodes, int n);

/* =========================================================================
 * Evaluation state
 * ========================================================================= */

/* A name test's interned name in one document (by its number). */
struct xpathNameSlot {
    const xpathAst *test;
    uint64_t        doc;
    bool            attr;
    const char     *interned;
};
#define XPATH_NAME_SLOTS  16
#define XPATH_SPARE_LISTS 4

struct xpathState {
    xpathCBs   *cbs;
    domNode    *exprContext;
    char      **errMsg;
    int         depth;
    xpathOrder *order;     /* created on first need */
    /* names of the steps looked up so far, and the scratch lists of
     * finished steps kept for the next ones (an evaluation of one
     * predicate per node would allocate and look up each time) */
    xpathNameSlot names[XPATH_NAME_SLOTS] = {};
    std::vector<domNode *> spareLists[XPATH_SPARE_LISTS];
    int nSpare = 0;
};

/* The dynamic context of one evaluation step. */
struct xpathCtx {
    domNode        *node;
    long            pos;      /* 0-based */
    long            size;
    xpathResultSet *set;      /* the context list, or null for {node} */
};

int xpathEvalExpr(const xpathAst *t, const xpathCtx &ctx, xpathState &st,
                  xpathResultSet *result);
int xpathEvalChain(const xpathAst *t, const xpathCtx &ctx, xpathState &st,
                   xpathResultSet *result);
/* The truth of predicate expression e in ctx: a number selects the node
 * whose position (ctx.pos + 1) equals it exactly. */
bool xpathPredicateTrue(const xpathAst *e, const xpathCtx &ctx, xpathState &st, int *rc);
int xpathCallFunction(const xpathAst *t, const xpathCtx &ctx, xpathState &st,
                      xpathResultSet *result);
int xpathCallback(const char *name, const xpathAst *firstArg, const xpathCtx &ctx,
                  xpathState &st, xpathResultSet *result);
xpathOrder *xpathStateOrder(xpathState &st);
void xpathStateInit(xpathState &st, xpathCBs *cbs, domNode *exprContext, char **errMsg);
void xpathStateDone(xpathState &st);

/* The URI bound to prefix through the mappings or at ctx (borrowed), or
 * null. */
const char *xpathResolvePrefix(const char *prefix, domNode *ctx, char **mappings);
/* xpathParse that also reports the prefixes it resolved (owned strings,
 * prefix and URI alternating). */
int xpathParseResolving(const char *xpath, domNode *exprContext, xpathParseMode mode,
                        char **prefixMappings, xpathParseVarCB *varParseCB, xpathAst **t,
                        char **errMsg, std::vector<char *> *resolved);

/* id(): the elements of node's document named by the whitespace-separated
 * tokens of text, added to result. */
void xpathIdLookup(domNode *node, const char *text, size_t len, xpathResultSet *result);

#endif /* SYLV_XPATHINT_H */
