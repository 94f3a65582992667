/*
 * xpatheval.cpp --
 *
 *	The evaluator: location steps along the thirteen axes, node tests,
 *	predicates, unions, arithmetic, comparisons and the boolean operators.
 *
 *	Every axis is walked without recursion and produces its nodes in
 *	proximity order (nearest first for the reverse axes), so that position
 *	hints and predicates count in the axis's own direction.  Results of a
 *	step over many context nodes are appended and sorted once at the end,
 *	and only when they did not arrive in document order.
 */

#include "xpath/xpathint.h"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <unordered_set>

/* =========================================================================
 * State
 * ========================================================================= */

void xpathStateInit(xpathState &st, xpathCBs *cbs, domNode *exprContext, char **errMsg) {
    st.cbs = cbs;
    st.exprContext = exprContext;
    st.errMsg = errMsg;
    st.depth = 0;
    st.order = nullptr;
}

void xpathStateDone(xpathState &st) {
    if (st.order) xpathOrderFree(st.order);
    st.order = nullptr;
}

xpathOrder *xpathStateOrder(xpathState &st) {
    if (!st.order) st.order = xpathOrderNew();
    return st.order;
}

static int evalError(xpathState &st, const char *msg) {
    if (!*st.errMsg) *st.errMsg = xpathMsg("%s", msg);
    return XPATH_EVAL_ERR;
}

namespace {

/* Depth guard of one recursive evaluation call. */
struct DepthGuard {
    xpathState &st;
    bool ok;
    explicit DepthGuard(xpathState &s) : st(s) { ok = ++st.depth <= XPATH_MAX_EVAL_DEPTH; }
    ~DepthGuard() { st.depth--; }
};

bool isAxisKind(astType t) {
    return (t >= AxisAncestor && t <= AxisDescendantLit) || t == SelectRoot;
}

bool isReverseAxis(astType t) {
    return t == AxisAncestor || t == AxisAncestorOrSelf || t == AxisPreceding ||
           t == AxisPrecedingSibling;
}

/* =========================================================================
 * Node tests
 * ========================================================================= */

/* A name test resolved against one document: the interned name pointer
 * makes the test a pointer comparison. */
struct NameCache {
    domDocument *doc = nullptr;
    const char *interned = nullptr;
    const xpathAst *test = nullptr;
    xpathState *st = nullptr;   /* its names found so far, if any */
};

const char *internedName(NameCache &nc, const xpathAst *test, domDocument *doc, bool attr) {
    if (nc.doc != doc || nc.test != test) {
        nc.doc = doc;
        nc.test = test;
        /* a step evaluated once per context node (a predicate's path) would
         * look its name up each time: the state remembers names found,
         * by document number, which is never reused.  Names not found are
         * not remembered: a script function may create them meanwhile. */
        xpathNameSlot *slot =
            nc.st ? &nc.st->names[(reinterpret_cast<uintptr_t>(test) >> 4) % XPATH_NAME_SLOTS]
                  : nullptr;
        if (slot && slot->test == test && slot->doc == doc->documentNumber && slot->attr == attr) {
            nc.interned = slot->interned;
            return nc.interned;
        }
        Tcl_HashTable *table = attr ? &doc->attributeNameTable : &doc->elementNameTable;
        Tcl_HashEntry *h = Tcl_FindHashEntry(table, test->strvalue);
        nc.interned = h ? static_cast<const char *>(Tcl_GetHashKey(table, h)) : nullptr;
        if (slot && nc.interned) *slot = xpathNameSlot{test, doc->documentNumber, attr, nc.interned};
    }
    return nc.interned;
}

/* The prefix a namespace declaration binds ("" for the default). */
const char *declPrefix(domAttrNode *a) {
    const char *n = a->nodeName;
    return n[5] == ':' ? n + 6 : "";
}

bool testNode(const xpathAst *test, domNode *n, astType axis, NameCache &nc) {
    if (!test) return true;
    switch (test->type) {
    case IsNode:
        return true;
    case IsText:
        return xpathIsTextNode(n);
    case IsComment:
        return n->nodeType == COMMENT_NODE;
    case IsPI:
        return n->nodeType == PROCESSING_INSTRUCTION_NODE;
    case IsSpecificPI: {
        if (n->nodeType != PROCESSING_INSTRUCTION_NODE) return false;
        domProcessingInstructionNode *pi = coerceToProcessingInstructionNode(n);
        size_t l = strlen(test->strvalue);
        return (size_t)pi->targetLength == l && memcmp(pi->targetValue, test->strvalue, l) == 0;
    }
    case IsElement:
        if (axis == AxisNamespace) {
            if (!xpathIsNSDecl(n)) return false;
            if (test->strvalue[0] == '*' && !test->strvalue[1] && !test->intvalue) return true;
            return strcmp(declPrefix(coerceToAttrNode(n)), test->strvalue) == 0;
        }
        if (n->nodeType != ELEMENT_NODE) return false;
        if (test->strvalue[0] == '*' && !test->strvalue[1] && !test->intvalue)
            return !xpathIsRootNode(n);
        /* a name that matches is never the root node's empty name */
        if (n->nodeName != internedName(nc, test, n->ownerDocument, false) || !n->nodeName[0])
            return false;
        if (n->namespaceIndex) {
            domNS *ns = domGetNamespaceByIndex(n->ownerDocument, n->namespaceIndex);
            if (ns && ns->uri && ns->uri[0]) return false;
        }
        return true;
    case IsFQElement:
        if (n->nodeType != ELEMENT_NODE || xpathIsRootNode(n) || !n->namespaceIndex) return false;
        if (strcmp(xpathLocalPart(n->nodeName), test->child->strvalue) != 0) return false;
        return strcmp(xpathNodeURI(n), test->strvalue) == 0;
    case IsNSElement:
        if (n->nodeType != ELEMENT_NODE || xpathIsRootNode(n) || !n->namespaceIndex) return false;
        return strcmp(xpathNodeURI(n), test->strvalue) == 0;
    case IsAttr: {
        if (n->nodeType != ATTRIBUTE_NODE || xpathIsNSDecl(n)) return false;
        if (test->strvalue[0] == '*' && !test->strvalue[1]) return true;
        domAttrNode *a = coerceToAttrNode(n);
        const char *in = internedName(nc, test, a->parentNode->ownerDocument, true);
        return in && a->nodeName == in;
    }
    case IsNSAttr: {
        if (n->nodeType != ATTRIBUTE_NODE || xpathIsNSDecl(n)) return false;
        domAttrNode *a = coerceToAttrNode(n);
        if (!a->namespaceIndex) return false;
        if (strcmp(xpathNodeURI(n), test->strvalue) != 0) return false;
        const char *local = test->child ? test->child->strvalue : "*";
        if (local[0] == '*' && !local[1]) return true;
        return strcmp(xpathLocalPart(a->nodeName), local) == 0;
    }
    default:
        return false;
    }
}

/* =========================================================================
 * Axes
 * ========================================================================= */

/* Per-step state shared by the evaluations for all context nodes. */
struct StepShared {
    NameCache nc;
    /* stop walks at nodes an earlier context node already produced */
    std::unordered_set<domNode *> *visited = nullptr;
    /* descendant walks: skip context nodes inside the last walked subtree */
    bool haveSpan = false;
    xpathOrderKey spanStart{}, spanEnd{};
    std::vector<domNode *> scratch;   /* the candidates of one context node */
    /* ancestor axes over context nodes in document order: the
     * ancestor-or-self chain of the previous context node, from the top
     * down.  An ancestor met again is on it, and so is everything above. */
    bool useChain = false;
    std::vector<std::pair<xpathOrderKey, domNode *>> chain;
    /* a predicate free of positions and callbacks tested while the axis
     * is walked, so that each candidate is visited once, while it is in
     * the cache (see fusedHolds) */
    const xpathAst *fused = nullptr;
    NameCache fusedNames;
    xpathState *fusedState = nullptr;
    int fusedRc = 0;
    xpathState *home = nullptr;   /* takes the scratch list back */
    explicit StepShared(xpathState &st) : home(&st) {
        nc.st = &st;
        fusedNames.st = &st;
        if (st.nSpare) scratch.swap(st.spareLists[--st.nSpare]);
    }
    ~StepShared() {
        delete visited;
        if (home->nSpare < XPATH_SPARE_LISTS) {
            scratch.clear();
            home->spareLists[home->nSpare++].swap(scratch);
        }
    }
    StepShared(const StepShared &) = delete;
    StepShared &operator=(const StepShared &) = delete;
};

int fastPredicate(const xpathAst *e, domNode *n, NameCache &nc);

/* True when k passes the step's fused predicate (or there is none); an
 * error is kept in sh.fusedRc and ends the walk. */
inline bool fusedHolds(StepShared &sh, domNode *k) {
    if (!sh.fused) return true;
    if (sh.fusedRc) return false;
    int fast = fastPredicate(sh.fused, k, sh.fusedNames);
    if (fast >= 0) return fast != 0;
    xpathCtx ctx{k, 0, 1, nullptr};
    return xpathPredicateTrue(sh.fused, ctx, *sh.fusedState, &sh.fusedRc);
}

struct Collector {
    std::vector<domNode *> &out;
    long hint;     /* 0: no limit */
    long found = 0;
    bool full() const { return hint > 0 && found >= hint; }
    /* returns false when the limit is reached */
    bool add(domNode *n) {
        out.push_back(n);
        found++;
        return !full();
    }
};

/* A parsed document's records lie in its arenas in document order, so a
 * walk along siblings or through a subtree reads memory ahead of where it
 * stands: asking for that memory early hides the wait of the pointer
 * chase.  A prefetch never faults; on records elsewhere it is merely
 * wasted. */
inline void prefetchAhead(const domNode *k) {
    __builtin_prefetch(reinterpret_cast<const char *>(k) + 1024);
}

/* The node after k in document order inside the subtree of top (k not
 * top), or null: domNextInSubtree for walks during which no script runs.
 * Nodes deleted while a document is shared are unlinked from their lists
 * and marked with their subtrees, so a walk that starts at a live node
 * and changes nothing meets none of them and need not look at the marks. */
inline domNode *nextInWalk(domNode *k, domNode *top) {
    if (k->nodeType == ELEMENT_NODE && k->firstChild) return k->firstChild;
    while (!k->nextSibling) {
        k = k->parentNode;   /* null above a top-level node */
        if (!k || k == top) return nullptr;
    }
    return k->nextSibling;
}

/* True when siblings of n are XPath siblings (n is in a child list). */
bool hasSiblings(domNode *n) {
    if (n->nodeType == ATTRIBUTE_NODE) return false;
    if (n->parentNode) return true;
    return xpathChildListOwner(n) != nullptr;
}

/* Reverse document order walk of the subtree of s (s last). */
bool reverseSubtree(domNode *s, const xpathAst *test, astType axis, NameCache &nc, Collector &c) {
    domNode *cur = s;
    while (cur->nodeType == ELEMENT_NODE && domLastChild(cur)) cur = domLastChild(cur);
    while (true) {
        if (testNode(test, cur, axis, nc) && !c.add(cur)) return false;
        if (cur == s) return true;
        if (domSiblingBefore(cur)) {
            cur = domSiblingBefore(cur);
            while (cur->nodeType == ELEMENT_NODE && domLastChild(cur)) cur = domLastChild(cur);
        } else {
            cur = cur->parentNode;
            if (!cur) return true;
        }
    }
}

/* The ancestor axes for one of many context nodes taken in document
 * order: climbs only until it meets the previous context node's chain. */
void ancestorsByChain(const xpathAst *step, domNode *n, StepShared &sh, Collector &c,
                      xpathState &st) {
    xpathOrder *o = xpathStateOrder(st);
    const xpathAst *test = step->child;
    astType axis = step->type;
    std::vector<std::pair<xpathOrderKey, domNode *>> fresh;
    domNode *cur = n;
    if (n->nodeType == ATTRIBUTE_NODE) {
        if (axis == AxisAncestorOrSelf && testNode(test, n, axis, sh.nc)) c.add(n);
        cur = coerceToAttrNode(n)->parentNode;
    } else if (axis == AxisAncestor) {
        /* the chain holds proper ancestors only: the previous context node
         * may be an ancestor of this one and is then still to produce */
        cur = xpathParent(n);
    }
    size_t keep = 0;
    for (; cur; cur = xpathParent(cur)) {
        xpathOrderKey k = xpathOrderOf(o, cur);
        auto it = std::lower_bound(sh.chain.begin(), sh.chain.end(), k,
                                   [](const std::pair<xpathOrderKey, domNode *> &e,
                                      const xpathOrderKey &key) { return e.first < key; });
        if (it != sh.chain.end() && it->second == cur) {
            keep = (size_t)(it - sh.chain.begin()) + 1;
            break;
        }
        fresh.push_back({k, cur});
        if (testNode(test, cur, axis, sh.nc)) c.add(cur);
    }
    if (!cur) keep = 0;
    sh.chain.resize(keep);
    for (size_t i = fresh.size(); i-- > 0;) sh.chain.push_back(fresh[i]);
}

/* Produces the nodes of one axis from n that pass the step's test, in
 * proximity order, at most hint many (hint 0: all; negative: none). */
void axisNodes(const xpathAst *step, domNode *n, long hint, StepShared &sh,
               std::vector<domNode *> &out, xpathState &st) {
    if (hint < 0) return;
    Collector c{out, hint};
    astType axis = step->type;
    const xpathAst *test = step->child;
    NameCache &nc = sh.nc;
    std::unordered_set<domNode *> *visited = sh.visited;
    switch (axis) {
    case AxisChild:
        if (n->nodeType != ELEMENT_NODE) return;
        if (!sh.fused) {
            for (domNode *k = n->firstChild; k; k = k->nextSibling) {
                prefetchAhead(k);
                if (testNode(test, k, axis, nc) && !c.add(k)) return;
            }
            return;
        }
        for (domNode *k = n->firstChild; k; k = k->nextSibling) {
            prefetchAhead(k);
            if (testNode(test, k, axis, nc) && fusedHolds(sh, k) && !c.add(k)) return;
            if (sh.fusedRc) return;
        }
        return;
    case AxisAttribute:
        if (n->nodeType != ELEMENT_NODE) return;
        for (domAttrNode *a = n->firstAttr; a; a = a->nextSibling) {
            if (a->nodeFlags & IS_NS_DECLARATION) continue;
            domNode *an = reinterpret_cast<domNode *>(a);
            if (testNode(test, an, axis, nc) && !c.add(an)) return;
        }
        return;
    case AxisParent:
    case GetParentNode: {
        domNode *p = xpathParent(n);
        if (!p) return;
        if (visited && !visited->insert(p).second) return;
        if (axis == GetParentNode || testNode(test, p, axis, nc)) c.add(p);
        return;
    }
    case AxisSelf:
    case GetContextNode:
        if (axis == GetContextNode || testNode(test, n, axis, nc)) c.add(n);
        return;
    case SelectRoot:
        c.add(xpathDocOf(n)->rootNode);
        return;
    case AxisAncestorOrSelf:
    case AxisAncestor: {
        if (sh.useChain) {
            ancestorsByChain(step, n, sh, c, st);
            return;
        }
        domNode *cur = axis == AxisAncestor ? xpathParent(n) : n;
        for (; cur; cur = xpathParent(cur)) {
            if (testNode(test, cur, axis, nc) && !c.add(cur)) return;
        }
        return;
    }
    case AxisFollowingSibling:
        if (!hasSiblings(n)) return;
        for (domNode *k = n->nextSibling; k; k = k->nextSibling) {
            if (visited && !visited->insert(k).second) return;
            if (testNode(test, k, axis, nc) && !c.add(k)) return;
        }
        return;
    case AxisPrecedingSibling:
        if (!hasSiblings(n)) return;
        for (domNode *k = domSiblingBefore(n); k; k = domSiblingBefore(k)) {
            if (visited && !visited->insert(k).second) return;
            if (testNode(test, k, axis, nc) && !c.add(k)) return;
        }
        return;
    case AxisFollowing: {
        domNode *start = nullptr;
        domNode *cur = n;
        if (n->nodeType == ATTRIBUTE_NODE) {
            domNode *el = coerceToAttrNode(n)->parentNode;
            if (el->firstChild) start = el->firstChild;
            else cur = el;
        }
        if (!start) {
            for (; cur; cur = xpathParent(cur)) {
                if (hasSiblings(cur) && cur->nextSibling) { start = cur->nextSibling; break; }
            }
        }
        if (!start) return;
        /* document order from start to the end of the document */
        domNode *k = start;
        while (k) {
            if (testNode(test, k, axis, nc) && !c.add(k)) return;
            if (k->nodeType == ELEMENT_NODE && k->firstChild) { k = k->firstChild; continue; }
            while (k) {
                if (k->nextSibling && hasSiblings(k)) { k = k->nextSibling; break; }
                k = k->parentNode;   /* top-level nodes end the walk */
            }
        }
        return;
    }
    case AxisPreceding: {
        domNode *a = n;
        if (n->nodeType == ATTRIBUTE_NODE) a = coerceToAttrNode(n)->parentNode;
        for (; a; a = xpathParent(a)) {
            if (!hasSiblings(a)) continue;
            for (domNode *s = domSiblingBefore(a); s; s = domSiblingBefore(s))
                if (!reverseSubtree(s, test, axis, nc, c)) return;
        }
        return;
    }
    case AxisNamespace: {
        /* the root node has no namespace nodes; an element's include the
         * xml declaration the root node carries */
        if (n->nodeType != ELEMENT_NODE || xpathIsRootNode(n)) return;
        std::vector<const char *> seen;
        size_t first = out.size();
        for (domNode *e = n; e; e = xpathParent(e)) {
            for (domAttrNode *a = e->firstAttr; a; a = a->nextSibling) {
                if (!(a->nodeFlags & IS_NS_DECLARATION)) continue;
                bool dup = false;
                for (const char *s : seen)
                    if (strcmp(s, a->nodeName) == 0) { dup = true; break; }
                if (dup) continue;
                seen.push_back(a->nodeName);
                if (a->valueLength == 0) continue;   /* xmlns="" undeclares */
                domNode *an = reinterpret_cast<domNode *>(a);
                if (testNode(test, an, axis, nc)) out.push_back(an);
            }
        }
        /* namespace nodes count in document order */
        size_t cnt = out.size() - first;
        if (cnt > 1) {
            int m = xpathSortUnique(xpathStateOrder(st), out.data() + first, (int)cnt);
            out.resize(first + m);
        }
        if (hint > 0 && (long)(out.size() - first) > hint) out.resize(first + hint);
        return;
    }
    case AxisDescendantOrSelf:
    case AxisDescendantOrSelfLit:
    case AxisDescendant:
    case AxisDescendantLit: {
        bool self = axis == AxisDescendantOrSelf || axis == AxisDescendantOrSelfLit;
        if (self && testNode(test, n, axis, nc) && fusedHolds(sh, n) && !c.add(n)) return;
        if (sh.fusedRc) return;
        if (n->nodeType != ELEMENT_NODE) return;
        domNode *last = n;
        if (test && test->type == IsElement && !test->intvalue &&
            !(test->strvalue[0] == '*' && !test->strvalue[1]) && hint == 0) {
            /* a plain name test: one pointer comparison per node (the
             * name slot of other records holds their value, never the
             * interned name) */
            const char *in = internedName(nc, test, n->ownerDocument, false);
            if (!in) return;   /* no element of the document has that name */
            domDocument *doc = n->ownerDocument;
            /* the name matches: the element passes unless it is in a
             * namespace (the test names no-namespace elements only) */
            auto passes = [doc](domNode *k) {
                if (!k->namespaceIndex) return true;
                domNS *ns = domGetNamespaceByIndex(doc, k->namespaceIndex);
                return !(ns && ns->uri && ns->uri[0]);
            };
            if (!sh.fused) {
                for (domNode *k = n->firstChild; k; k = nextInWalk(k, n)) {
                    last = k;
                    prefetchAhead(k);
                    if (k->nodeName == in && k->nodeType == ELEMENT_NODE && passes(k))
                        out.push_back(k);
                }
            } else {
                for (domNode *k = n->firstChild; k; k = nextInWalk(k, n)) {
                    last = k;
                    prefetchAhead(k);
                    if (k->nodeName == in && k->nodeType == ELEMENT_NODE && passes(k) &&
                        fusedHolds(sh, k))
                        out.push_back(k);
                    if (sh.fusedRc) return;
                }
            }
        } else {
            for (domNode *k = n->firstChild; k; k = nextInWalk(k, n)) {
                last = k;
                prefetchAhead(k);
                if (testNode(test, k, axis, nc) && fusedHolds(sh, k) && !c.add(k)) return;
                if (sh.fusedRc) return;
            }
        }
        if (visited == nullptr && hint == 0) {
            /* remember the span for skipping nested context nodes */
            sh.haveSpan = true;
            sh.spanStart = xpathOrderOf(xpathStateOrder(st), n);
            sh.spanEnd = xpathOrderOf(xpathStateOrder(st), last);
        }
        return;
    }
    default:
        return;
    }
}

/* =========================================================================
 * Predicates
 * ========================================================================= */

bool isNumberType(xpathResultType t) {
    return t == IntResult || t == RealResult || t == NaNResult || t == InfResult ||
           t == NInfResult;
}

int fastPredicate(const xpathAst *e, domNode *n, NameCache &nc);

} // namespace

bool xpathPredicateTrue(const xpathAst *e, const xpathCtx &ctx, xpathState &st, int *rc) {
    xpathResultSet r;
    xpathRSInit(&r);
    *rc = xpathEvalExpr(e, ctx, st, &r);
    bool keep = false;
    if (!*rc) {
        if (isNumberType(r.type)) {
            int special;
            keep = xpathFuncNumber(&r, &special) == (double)(ctx.pos + 1);
        } else {
            keep = xpathFuncBoolean(&r) != 0;
        }
    }
    xpathRSFree(&r);
    return keep;
}

namespace {

/* Filters list (in proximity order) through the chain of Pred nodes
 * starting at pred.  Numbers select the node whose position equals them
 * exactly. */
int filterPredicates(const xpathAst *pred, std::vector<domNode *> &list, xpathState &st) {
    std::vector<domNode *> kept;
    /* a predicate may call a script function that deletes nodes: those
     * deleted meanwhile leave the list at the end */
    struct DropDeleted {
        std::vector<domNode *> &list;
        bool evaluated = false;
        ~DropDeleted() {
            if (evaluated)
                list.erase(std::remove_if(list.begin(), list.end(), domIsDeleted), list.end());
        }
    } drop{list};
    for (; pred && pred->type == Pred; pred = pred->next) {
        if (list.empty()) return XPATH_OK;
        const xpathAst *e = pred->child;
        long n = (long)list.size();
        if (e->type == Int || e->type == Real) {
            double k = e->type == Int ? (double)e->intvalue : e->realvalue;
            if (k >= 1 && k <= (double)n && k == std::floor(k)) {
                domNode *keep = list[(size_t)k - 1];
                list.clear();
                list.push_back(keep);
            } else {
                list.clear();
            }
            continue;
        }
        xpathResultSet view;
        xpathRSBorrowNodes(&view, list.data(), (int)list.size());
        kept.clear();
        NameCache nc;
        nc.st = &st;
        for (long i = 0; i < n; i++) {
            if (i + 16 < n) __builtin_prefetch(list[i + 16]);
            int fast = fastPredicate(e, list[i], nc);
            if (fast >= 0) {
                if (fast) kept.push_back(list[i]);
                continue;
            }
            xpathCtx ctx{list[i], i, n, &view};
            drop.evaluated = true;
            int rc;
            bool keep = xpathPredicateTrue(e, ctx, st, &rc);
            if (rc) return rc;
            if (keep) kept.push_back(list[i]);
        }
        list.swap(kept);
    }
    return XPATH_OK;
}

/* Appends nodes to a node-set and notes whether they stay in document
 * order. */
struct Appender {
    xpathResultSet *rs;
    xpathState &st;
    bool track;
    bool ordered = true;
    bool have = false;
    xpathOrderKey last{};
    void add(domNode *n) {
        if (track) {
            xpathOrderKey k = xpathOrderOf(xpathStateOrder(st), n);
            if (have && !(last < k)) ordered = false;
            if (!have || last < k) last = k;
            have = true;
        }
        rsAddNodeFast(rs, n);
    }
    void finish() {
        if (!ordered && rs->type == xNodeSetResult)
            rs->nr_nodes = xpathSortUnique(xpathStateOrder(st), rs->nodes, rs->nr_nodes);
    }
};

/* Appends the nodes to the set with one copy. */
void appendAll(xpathResultSet *rs, domNode *const *nodes, size_t n, bool reverse) {
    if (!n) return;
    rsAddNodeFast(rs, reverse ? nodes[n - 1] : nodes[0]);
    size_t need = (size_t)rs->nr_nodes + n - 1;
    if (need > (size_t)rs->allocated) {
        size_t cap = std::max(need, (size_t)rs->allocated * 2);
        rs->nodes = static_cast<domNode **>(domRealloc(rs->nodes, cap * sizeof(domNode *)));
        rs->allocated = (int)cap;
    }
    domNode **o = rs->nodes + rs->nr_nodes;
    if (reverse) {
        for (size_t i = n - 1; i-- > 0;) *o++ = nodes[i];
    } else {
        memcpy(o, nodes + 1, (n - 1) * sizeof(domNode *));
    }
    rs->nr_nodes = (int)need;
}

/* Emits a proximity-ordered list in document order.  Each batch is in
 * order by itself, so only its ends are compared with what came before. */
void emitList(const std::vector<domNode *> &list, bool reverse, Appender &ap) {
    if (list.empty()) return;
    if (ap.track) {
        domNode *first = reverse ? list.back() : list.front();
        domNode *lastNode = reverse ? list.front() : list.back();
        xpathOrder *o = xpathStateOrder(ap.st);
        xpathOrderKey kf = xpathOrderOf(o, first);
        if (ap.have && !(ap.last < kf)) ap.ordered = false;
        xpathOrderKey kl = list.size() > 1 ? xpathOrderOf(o, lastNode) : kf;
        if (!ap.have || ap.last < kl) ap.last = kl;
        ap.have = true;
    }
    appendAll(ap.rs, list.data(), list.size(), reverse);
}

bool isLastCall(const xpathAst *e) {
    return e->type == ExecFunction && e->intvalue == f_last && !e->child;
}

/* One step with its predicates (preds: first Pred node or null) for the
 * context node n. */
int evalStepPreds(const xpathAst *step, const xpathAst *preds, domNode *n, StepShared &sh,
                  Appender &ap, xpathState &st) {
    std::vector<domNode *> &list = sh.scratch;
    list.clear();
    astType axis = step->type;
    if (axis == AxisDescendant && preds) {
        /* "//x[p]": the predicates apply to each parent's children */
        if (n->nodeType != ELEMENT_NODE) return XPATH_OK;
        xpathAst childStep = *step;
        childStep.type = AxisChild;
        childStep.next = nullptr;
        domNode *last = n;
        for (domNode *p = n; p; p = domNextInSubtree(p, n)) {
            last = p;
            if (p->nodeType != ELEMENT_NODE || !p->firstChild) continue;
            list.clear();
            axisNodes(&childStep, p, step->intvalue, sh, list, st);
            int rc = filterPredicates(preds, list, st);
            if (rc) return rc;
            for (domNode *k : list) rsAddNodeFast(ap.rs, k);
        }
        sh.haveSpan = true;
        sh.spanStart = xpathOrderOf(xpathStateOrder(st), n);
        sh.spanEnd = xpathOrderOf(xpathStateOrder(st), last);
        return XPATH_OK;
    }
    if (preds && axis == AxisChild && isLastCall(preds->child)) {
        /* "child::x[last()]": the last child that passes the test, found
         * from the end of the list */
        if (n->nodeType == ELEMENT_NODE) {
            for (domNode *k = domLastChild(n); k; k = domSiblingBefore(k)) {
                if (testNode(step->child, k, axis, sh.nc)) {
                    list.push_back(k);
                    break;
                }
            }
        }
        preds = preds->next && preds->next->type == Pred ? preds->next : nullptr;
    } else if (preds && sh.fused == preds->child) {
        sh.fusedState = &st;
        axisNodes(step, n, 0, sh, list, st);
        if (sh.fusedRc) return sh.fusedRc;
        preds = preds->next && preds->next->type == Pred ? preds->next : nullptr;
    } else {
        axisNodes(step, n, preds ? step->intvalue : 0, sh, list, st);
    }
    if (preds) {
        int rc = filterPredicates(preds, list, st);
        if (rc) return rc;
    }
    emitList(list, isReverseAxis(axis), ap);
    return XPATH_OK;
}

/* The stack of a walk over an expression tree: predicates are checked
 * once per evaluation of their step, so the common small trees need no
 * allocation. */
template <class T>
struct AstStack {
    T inl[32];
    std::vector<T> more;
    size_t n = 0;
    bool empty() const { return n == 0; }
    void push(const T &v) {
        if (n < 32) inl[n] = v;
        else more.push_back(v);
        n++;
    }
    T pop() {
        n--;
        if (n < 32) return inl[n];
        T v = more.back();
        more.pop_back();
        return v;
    }
};

/* True when a predicate's value is a boolean or a node-set and does not
 * depend on the context position or size: for "//x[p]" the per-parent
 * lists then make no difference. */
/* True when e may read the context position or size: position(), last()
 * or laststring() outside nested predicates (whose positions count in
 * their own lists, as in "bidder[last()]"), or a script function anywhere
 * (the order of its calls stays as it was). */
bool usesOuterPosition(const xpathAst *e) {
    AstStack<std::pair<const xpathAst *, bool>> stack;
    stack.push({e, false});
    while (!stack.empty()) {
        std::pair<const xpathAst *, bool> top = stack.pop();
        bool nested = top.second;
        for (const xpathAst *a = top.first; a; a = a->next) {
            if (a->type == ExecFunction) {
                if (a->intvalue == f_unknown) return true;
                if (!nested && (a->intvalue == f_last || a->intvalue == f_laststring ||
                                a->intvalue == f_position))
                    return true;
            }
            if (a->child) stack.push({a->child, nested || a->type == Pred});
        }
    }
    return false;
}

bool positionFree(const xpathAst *e) {
    bool kind;
    switch (e->type) {
    case Equal: case NotEqual: case Less: case LessOrEq: case Greater: case GreaterOrEq:
    case And: case Or:
        kind = true;
        break;
    case ExecFunction:
        switch (e->intvalue) {
        case f_boolean: case f_not: case f_true: case f_false: case f_contains:
        case f_startsWith: case f_lang:
            kind = true;
            break;
        default:
            kind = false;
        }
        break;
    default:
        kind = isAxisKind(e->type) || e->type == GetContextNode || e->type == GetParentNode;
    }
    return kind && !usesOuterPosition(e);
}

bool predsPositionFree(const xpathAst *preds) {
    for (; preds && preds->type == Pred; preds = preds->next)
        if (!positionFree(preds->child)) return false;
    return true;
}

/* True when a predicate calls back into no script: no variables, no
 * functions but the core ones.  Such a predicate can be tested in the
 * middle of a walk, since nothing can change the tree meanwhile. */
bool callsNoScript(const xpathAst *e) {
    AstStack<const xpathAst *> stack;
    stack.push(e);
    while (!stack.empty()) {
        for (const xpathAst *a = stack.pop(); a; a = a->next) {
            if (a->type == GetVar || a->type == GetFQVar || a->type == ExecIdKey) return false;
            if (a->type == ExecFunction && (a->intvalue == f_unknown || a->intvalue == f_fqfunction))
                return false;
            if (a->child) stack.push(a->child);
        }
    }
    return true;
}

bool isDescendantKind(astType t) {
    return t == AxisDescendant || t == AxisDescendantLit || t == AxisDescendantOrSelf ||
           t == AxisDescendantOrSelfLit;
}

/* Evaluates one step (with preds) for every node of the context set. */
int evalStepOverSet(const xpathAst *step, const xpathAst *preds, const xpathResultSet &ctxSet,
                    xpathResultSet *result, xpathState &st) {
    StepShared sh(st);
    int nctx = ctxSet.nr_nodes;
    astType axis = step->type;
    bool many = nctx > 1;
    xpathAst walk;
    if (axis == AxisDescendant && preds && predsPositionFree(preds)) {
        /* "//x[p]" with p free of positions is descendant::x[p] */
        walk = *step;
        walk.type = AxisDescendantLit;
        walk.intvalue = 0;
        walk.next = nullptr;
        step = &walk;
        axis = AxisDescendantLit;
    }
    bool perParent = axis == AxisDescendant && preds;
    /* attribute and self steps over distinct context nodes in document
     * order stay in order */
    bool inOrder = axis == AxisAttribute || axis == AxisSelf || axis == GetContextNode;
    Appender ap{result, st, (many && !inOrder) || perParent};
    if (many && !preds &&
        (axis == AxisParent || axis == GetParentNode || axis == AxisFollowingSibling ||
         axis == AxisPrecedingSibling))
        sh.visited = new std::unordered_set<domNode *>();
    if (many && !preds && (axis == AxisAncestor || axis == AxisAncestorOrSelf))
        sh.useChain = true;
    if (preds && !perParent &&
        (axis == AxisChild || axis == AxisDescendantLit || axis == AxisDescendantOrSelfLit) &&
        positionFree(preds->child) && callsNoScript(preds->child))
        sh.fused = preds->child;
    bool skipNested = many && isDescendantKind(axis) &&
                      (!preds || perParent || predsPositionFree(preds)) &&
                      (perParent || step->intvalue == 0);
    for (int i = 0; i < nctx; i++) {
        domNode *n = ctxSet.nodes[i];
        /* deleted by a script function while earlier nodes were done */
        if (domIsDeleted(n)) continue;
        if (skipNested && sh.haveSpan && n->nodeType != ATTRIBUTE_NODE) {
            xpathOrderKey k = xpathOrderOf(xpathStateOrder(st), n);
            if (sh.spanStart < k && !(sh.spanEnd < k)) continue;
        }
        int rc = evalStepPreds(step, preds, n, sh, ap, st);
        if (rc) return rc;
    }
    if (perParent) ap.ordered = false;
    ap.finish();
    return XPATH_OK;
}

/* =========================================================================
 * Comparisons
 * ========================================================================= */

/* A node's string-value, borrowed where the DOM holds it in one piece. */
struct StrVal {
    const char *s = "";
    size_t len = 0;
    char *owned = nullptr;
    StrVal() = default;
    explicit StrVal(domNode *n) { set(n); }
    ~StrVal() { domFree(owned); }
    StrVal(const StrVal &) = delete;
    StrVal &operator=(const StrVal &) = delete;
    void set(domNode *n) {
        domFree(owned);
        owned = nullptr;
        if (xpathStringInPlace(n, &s, &len)) return;
        owned = xpathGetStringValue(n, &len);
        s = owned;
    }
    std::string_view view() const { return std::string_view(s, len); }
};

double nodeNumber(domNode *n) {
    StrVal v(n);
    int special;
    return xpathStringToNumberLen(v.s, v.len, &special);
}

bool isNodeSet(const xpathResultSet &r) {
    return r.type == xNodeSetResult || r.type == EmptyResult;
}

double toNumber(const xpathResultSet &r) {
    int special;
    return xpathFuncNumber(&r, &special);
}

bool numCompare(astType op, double a, double b) {
    switch (op) {
    case Equal: return a == b;
    case NotEqual: return a != b;
    case Less: return a < b;
    case LessOrEq: return a <= b;
    case Greater: return a > b;
    default: return a >= b;
    }
}

/* The operator seen from the other side ("a < b" is "b > a"). */
astType mirror(astType op) {
    switch (op) {
    case Less: return Greater;
    case LessOrEq: return GreaterOrEq;
    case Greater: return Less;
    case GreaterOrEq: return LessOrEq;
    default: return op;
    }
}

/* The attribute of element n that the IsAttr name test names, or null:
 * attribute names are interned per document, so once the name is looked
 * up (nc) each attribute costs a pointer comparison. */
domAttrNode *namedAttr(domNode *n, const xpathAst *test, NameCache &nc) {
    if (!n->firstAttr) return nullptr;
    const char *in = internedName(nc, test, n->ownerDocument, true);
    if (!in) return nullptr;   /* no attribute of the document has that name */
    for (domAttrNode *a = n->firstAttr; a; a = a->nextSibling)
        if (a->nodeName == in && !(a->nodeFlags & IS_NS_DECLARATION)) return a;
    return nullptr;
}

/* Common predicates evaluated without building values: "@a", and "@a" or
 * a child name compared with a literal or a number.  Returns 1 or 0, or
 * -1 when the predicate has another form.  nc keeps the name looked up
 * between calls for the same predicate. */
int fastPredicate(const xpathAst *e, domNode *n, NameCache &nc) {
    if (n->nodeType != ELEMENT_NODE) return -1;
    if (e->type == AxisAttribute && e->child && e->child->type == IsAttr) {
        const char *name = e->child->strvalue;
        if (name[0] == '*' && !name[1]) {
            for (domAttrNode *a = n->firstAttr; a; a = a->nextSibling)
                if (!(a->nodeFlags & IS_NS_DECLARATION)) return 1;
            return 0;
        }
        return namedAttr(n, e->child, nc) ? 1 : 0;
    }
    if (e->type < Less || e->type > NotEqual) return -1;
    const xpathAst *a = e->child, *b = a ? a->next : nullptr;
    if (!a || !b || b->next) return -1;
    astType op = e->type;
    auto isConst = [](const xpathAst *x) {
        return x->type == Literal || x->type == Int || x->type == Real;
    };
    auto isPath = [](const xpathAst *x) {
        return (x->type == AxisAttribute && x->child && x->child->type == IsAttr &&
                strcmp(x->child->strvalue, "*") != 0) ||
               (x->type == AxisChild && x->child && x->child->type == IsElement &&
                !x->child->intvalue && strcmp(x->child->strvalue, "*") != 0);
    };
    if (isConst(a) && isPath(b)) {
        std::swap(a, b);
        op = mirror(op);
    }
    if (!isPath(a) || !isConst(b)) return -1;
    bool stringEq = b->type == Literal && (op == Equal || op == NotEqual);
    std::string_view lit;
    double num = 0;
    if (b->type == Literal) {
        lit = std::string_view(b->strvalue);
        int special;
        if (!stringEq) num = xpathStringToNumberLen(b->strvalue, lit.size(), &special);
    } else {
        num = b->type == Int ? (double)b->intvalue : b->realvalue;
    }
    auto holds = [&](const char *s, size_t len) {
        if (stringEq) return (std::string_view(s, len) == lit) == (op == Equal);
        int special;
        return numCompare(op, xpathStringToNumberLen(s, len, &special), num);
    };
    if (a->type == AxisAttribute) {
        domAttrNode *attr = namedAttr(n, a->child, nc);
        return attr && holds(attr->nodeValue, attr->valueLength) ? 1 : 0;
    }
    for (domNode *k = n->firstChild; k; k = k->nextSibling) {
        if (!testNode(a->child, k, AxisChild, nc)) continue;
        StrVal v(k);
        if (holds(v.s, v.len)) return 1;
    }
    return 0;
}

int nodeCount(const xpathResultSet &r) { return r.type == xNodeSetResult ? r.nr_nodes : 0; }

bool compareSets(astType op, const xpathResultSet &a, const xpathResultSet &b) {
    int na = nodeCount(a), nb = nodeCount(b);
    if (!na || !nb) return false;
    if (op == Equal) {
        /* hash join on string-values */
        const xpathResultSet &small = na <= nb ? a : b;
        const xpathResultSet &large = na <= nb ? b : a;
        std::vector<StrVal> vals((size_t)small.nr_nodes);
        std::unordered_set<std::string_view> set;
        for (int i = 0; i < small.nr_nodes; i++) {
            vals[i].set(small.nodes[i]);
            set.insert(vals[i].view());
        }
        for (int i = 0; i < large.nr_nodes; i++) {
            StrVal v(large.nodes[i]);
            if (set.count(v.view())) return true;
        }
        return false;
    }
    if (op == NotEqual) {
        /* true unless all string-values of both sets are one and the same */
        StrVal first(a.nodes[0]);
        for (int i = 1; i < na; i++) {
            StrVal v(a.nodes[i]);
            if (v.view() != first.view()) return true;
        }
        for (int i = 0; i < nb; i++) {
            StrVal v(b.nodes[i]);
            if (v.view() != first.view()) return true;
        }
        return false;
    }
    /* relational: compare the extremes */
    double minA = INFINITY, maxA = -INFINITY, minB = INFINITY, maxB = -INFINITY;
    bool anyA = false, anyB = false;
    for (int i = 0; i < na; i++) {
        double d = nodeNumber(a.nodes[i]);
        if (std::isnan(d)) continue;
        anyA = true;
        minA = std::min(minA, d);
        maxA = std::max(maxA, d);
    }
    for (int i = 0; i < nb; i++) {
        double d = nodeNumber(b.nodes[i]);
        if (std::isnan(d)) continue;
        anyB = true;
        minB = std::min(minB, d);
        maxB = std::max(maxB, d);
    }
    if (!anyA || !anyB) return false;
    switch (op) {
    case Less: return minA < maxB;
    case LessOrEq: return minA <= maxB;
    case Greater: return maxA > minB;
    default: return maxA >= minB;
    }
}

/* node-set ns (as the left operand of op) compared with the value o. */
bool compareSetValue(astType op, const xpathResultSet &ns, const xpathResultSet &o) {
    int n = nodeCount(ns);
    if (o.type == BoolResult) {
        double a = n > 0 ? 1.0 : 0.0, b = o.intvalue ? 1.0 : 0.0;
        return numCompare(op, a, b);
    }
    if (!n) return false;
    if (o.type == StringResult && (op == Equal || op == NotEqual)) {
        std::string_view s(o.string ? o.string : "", o.string_len);
        for (int i = 0; i < n; i++) {
            StrVal v(ns.nodes[i]);
            if ((v.view() == s) == (op == Equal)) return true;
        }
        return false;
    }
    double x = toNumber(o);
    for (int i = 0; i < n; i++)
        if (numCompare(op, nodeNumber(ns.nodes[i]), x)) return true;
    return false;
}

bool compareValues(astType op, const xpathResultSet &a, const xpathResultSet &b) {
    bool sa = isNodeSet(a), sb = isNodeSet(b);
    if (sa && sb) return compareSets(op, a, b);
    if (sa) return compareSetValue(op, a, b);
    if (sb) return compareSetValue(mirror(op), b, a);
    if (op == Equal || op == NotEqual) {
        bool eq;
        if (a.type == BoolResult || b.type == BoolResult) {
            eq = (xpathFuncBoolean(&a) != 0) == (xpathFuncBoolean(&b) != 0);
        } else if (isNumberType(a.type) || isNumberType(b.type)) {
            double x = toNumber(a), y = toNumber(b);
            return numCompare(op, x, y);
        } else {
            size_t la, lb;
            char *ox, *oy;
            const char *x = xpathStringTerminated(&a, &la, &ox);
            const char *y = xpathStringTerminated(&b, &lb, &oy);
            eq = la == lb && memcmp(x, y, la) == 0;
            domFree(ox);
            domFree(oy);
        }
        return op == Equal ? eq : !eq;
    }
    return numCompare(op, toNumber(a), toNumber(b));
}

/* A predicate that is a number written in the expression. */
bool literalPosition(const xpathAst *e) { return e->type == Int || e->type == Real; }

/* Merges two node-sets in document order, each node once. */
void unionSets(xpathResultSet *a, xpathResultSet *b, xpathResultSet *result, xpathState &st) {
    int na = nodeCount(*a), nb = nodeCount(*b);
    if (!nb) { *result = *a; xpathRSInit(a); return; }
    if (!na) { *result = *b; xpathRSInit(b); return; }
    xpathOrder *o = xpathStateOrder(st);
    /* disjoint runs (as "@*|node()" gives): the sets one after the other */
    bool aFirst = xpathOrderOf(o, a->nodes[na - 1]) < xpathOrderOf(o, b->nodes[0]);
    if (aFirst || xpathOrderOf(o, b->nodes[nb - 1]) < xpathOrderOf(o, a->nodes[0])) {
        xpathResultSet *x = aFirst ? a : b, *y = aFirst ? b : a;
        xpathRSInit(result);
        result->type = xNodeSetResult;
        result->nodes = static_cast<domNode **>(domAlloc((size_t)(na + nb) * sizeof(domNode *)));
        result->allocated = na + nb;
        memcpy(result->nodes, x->nodes, (size_t)x->nr_nodes * sizeof(domNode *));
        memcpy(result->nodes + x->nr_nodes, y->nodes, (size_t)y->nr_nodes * sizeof(domNode *));
        result->nr_nodes = na + nb;
        return;
    }
    std::vector<xpathOrderKey> ka((size_t)na), kb((size_t)nb);
    for (int i = 0; i < na; i++) ka[i] = xpathOrderOf(o, a->nodes[i]);
    for (int i = 0; i < nb; i++) kb[i] = xpathOrderOf(o, b->nodes[i]);
    xpathRSInit(result);
    result->type = xNodeSetResult;
    result->nodes = static_cast<domNode **>(domAlloc((size_t)(na + nb) * sizeof(domNode *)));
    result->allocated = na + nb;
    int i = 0, j = 0, k = 0;
    while (i < na || j < nb) {
        if (j >= nb || (i < na && ka[i] < kb[j])) result->nodes[k++] = a->nodes[i++];
        else if (i >= na || kb[j] < ka[i]) result->nodes[k++] = b->nodes[j++];
        else { result->nodes[k++] = a->nodes[i++]; j++; }
    }
    result->nr_nodes = k;
}

} // namespace

/* =========================================================================
 * Expressions and chains
 * ========================================================================= */

/* A location path or filter expression: the chain starting at t. */
int xpathEvalChain(const xpathAst *t, const xpathCtx &ctx, xpathState &st,
                   xpathResultSet *result) {
    DepthGuard g(st);
    if (!g.ok) return evalError(st, "XPath evaluation nested too deeply");
    if (!t) return XPATH_OK;
    if (t->type == Pred) return evalError(st, "Pred step not expected now!");
    const xpathAst *preds = t->next && t->next->type == Pred ? t->next : nullptr;
    xpathResultSet cur;
    xpathRSInit(&cur);
    int rc;
    if (isAxisKind(t->type)) {
        domNode *one[1] = {ctx.node};
        xpathResultSet ctxSet;
        xpathRSBorrowNodes(&ctxSet, one, 1);
        rc = evalStepOverSet(t, preds, ctxSet, &cur, st);
    } else {
        rc = xpathEvalExpr(t, ctx, st, &cur);
        /* only a node-set can be filtered or followed by a step: "1[1]"
         * and "(1)/a" are errors, not empty node-sets */
        if (!rc && (preds || t->next) && !isNodeSet(cur))
            rc = evalError(st, preds ? "predicate requires a node set!"
                                     : "location step requires a node set!");
        /* literal positions on a node-set (in document order, often
         * borrowed from a variable or a key index) pick their node
         * directly, without copying the set */
        while (!rc && preds && cur.type == xNodeSetResult && literalPosition(preds->child)) {
            const xpathAst *e = preds->child;
            double k = e->type == Int ? (double)e->intvalue : e->realvalue;
            domNode *keep = k >= 1 && k <= (double)cur.nr_nodes && k == std::floor(k)
                                ? cur.nodes[(size_t)k - 1] : nullptr;
            xpathRSFree(&cur);
            if (keep) rsAddNodeFast(&cur, keep);
            preds = preds->next && preds->next->type == Pred ? preds->next : nullptr;
        }
        if (!rc && preds) {
            if (cur.type == xNodeSetResult && cur.nr_nodes) {
                std::vector<domNode *> list(cur.nodes, cur.nodes + cur.nr_nodes);
                rc = filterPredicates(preds, list, st);
                xpathRSFree(&cur);
                for (domNode *n : list) rsAddNodeFast(&cur, n);
            } else {
                xpathRSFree(&cur);
            }
        }
    }
    if (rc) { xpathRSFree(&cur); return rc; }
    const xpathAst *s = t->next;
    while (s && s->type == Pred) s = s->next;
    while (s) {
        const xpathAst *sp = s->next && s->next->type == Pred ? s->next : nullptr;
        if (cur.type != xNodeSetResult || cur.nr_nodes == 0) {
            xpathRSFree(&cur);
            break;
        }
        if (!isAxisKind(s->type)) {
            xpathRSFree(&cur);
            return evalError(st, "unexpected step in location path");
        }
        xpathResultSet next;
        xpathRSInit(&next);
        rc = evalStepOverSet(s, sp, cur, &next, st);
        xpathRSFree(&cur);
        if (rc) { xpathRSFree(&next); return rc; }
        cur = next;
        s = s->next;
        while (s && s->type == Pred) s = s->next;
    }
    xpathRSFree(result);
    *result = cur;
    return XPATH_OK;
}

int xpathEvalExpr(const xpathAst *t, const xpathCtx &ctx, xpathState &st,
                  xpathResultSet *result) {
    DepthGuard g(st);
    if (!g.ok) return evalError(st, "XPath evaluation nested too deeply");
    int rc;
    switch (t->type) {
    case Int:
        rsSetLong(result, t->intvalue);
        return XPATH_OK;
    case Real:
        rsSetNumber(result, t->realvalue);
        return XPATH_OK;
    case Literal:
        rsSetStringBorrowed(result, t->strvalue, strlen(t->strvalue));
        return XPATH_OK;
    case GetVar:
    case GetFQVar: {
        char *msg = nullptr;
        if (t->intvalue && st.cbs && st.cbs->varRefCB) {
            rc = st.cbs->varRefCB(st.cbs->varClientData, t, result, &msg);
        } else {
            if (!st.cbs || !st.cbs->varCB) return XPATH_OK;
            char *name = t->type == GetVar ? t->strvalue : t->child->strvalue;
            char *uri = t->type == GetVar ? nullptr : t->strvalue;
            rc = st.cbs->varCB(st.cbs->varClientData, name, uri, result, &msg);
        }
        if (rc) {
            if (!*st.errMsg) *st.errMsg = msg ? msg : xpathMsg("variable lookup failed");
            else domFree(msg);
            return rc;
        }
        domFree(msg);
        return XPATH_OK;
    }
    case ExecFunction:
        return xpathCallFunction(t, ctx, st, result);
    case GetContextNode:
        /* "." on its own: the context node, without a step */
        xpathRSFree(result);
        if (!domIsDeleted(ctx.node)) rsAddNodeFast(result, ctx.node);
        return XPATH_OK;
    case EvalSteps:
        return xpathEvalChain(t->child, ctx, st, result);
    case CombineSets: {
        xpathResultSet a, b;
        xpathRSInit(&a);
        xpathRSInit(&b);
        rc = xpathEvalExpr(t->child, ctx, st, &a);
        if (!rc) rc = xpathEvalExpr(t->child->next, ctx, st, &b);
        if (!rc && (!isNodeSet(a) || !isNodeSet(b))) rc = evalError(st, "| requires node sets!");
        if (!rc) {
            xpathRSFree(result);
            unionSets(&a, &b, result, st);
        }
        xpathRSFree(&a);
        xpathRSFree(&b);
        return rc;
    }
    case UnaryMinus: {
        xpathResultSet a;
        xpathRSInit(&a);
        rc = xpathEvalExpr(t->child, ctx, st, &a);
        if (!rc) rsSetNumber(result, -toNumber(a));
        xpathRSFree(&a);
        return rc;
    }
    case And:
    case Or: {
        xpathResultSet a;
        xpathRSInit(&a);
        rc = xpathEvalExpr(t->child, ctx, st, &a);
        if (rc) { xpathRSFree(&a); return rc; }
        bool left = xpathFuncBoolean(&a) != 0;
        xpathRSFree(&a);
        if (t->type == And && !left) { rsSetBool(result, 0); return XPATH_OK; }
        if (t->type == Or && left) { rsSetBool(result, 1); return XPATH_OK; }
        rc = xpathEvalExpr(t->child->next, ctx, st, &a);
        if (!rc) rsSetBool(result, xpathFuncBoolean(&a));
        xpathRSFree(&a);
        return rc;
    }
    case Add: case Subtract: case Mult: case Div: case Mod: {
        xpathResultSet a, b;
        xpathRSInit(&a);
        xpathRSInit(&b);
        rc = xpathEvalExpr(t->child, ctx, st, &a);
        if (!rc) rc = xpathEvalExpr(t->child->next, ctx, st, &b);
        if (!rc) {
            if (t->type == Mod && a.type == IntResult && b.type == IntResult) {
                long rem = b.intvalue == -1 ? 0 : b.intvalue ? a.intvalue % b.intvalue : 0;
                if (b.intvalue == 0) rsSetNaN(result);
                /* a zero remainder keeps the dividend's sign, as fmod's */
                else if (rem == 0 && a.intvalue < 0) rsSetNumber(result, -0.0);
                else rsSetLong(result, rem);
            } else {
                double x = toNumber(a), y = toNumber(b), r;
                switch (t->type) {
                case Add: r = x + y; break;
                case Subtract: r = x - y; break;
                case Mult: r = x * y; break;
                case Div: r = x / y; break;
                default: r = std::fmod(x, y); break;
                }
                rsSetNumber(result, r);
            }
        }
        xpathRSFree(&a);
        xpathRSFree(&b);
        return rc;
    }
    case Equal: case NotEqual: case Less: case LessOrEq: case Greater: case GreaterOrEq: {
        xpathResultSet a, b;
        xpathRSInit(&a);
        xpathRSInit(&b);
        rc = xpathEvalExpr(t->child, ctx, st, &a);
        if (!rc) rc = xpathEvalExpr(t->child->next, ctx, st, &b);
        if (!rc) rsSetBool(result, compareValues(t->type, a, b));
        xpathRSFree(&a);
        xpathRSFree(&b);
        return rc;
    }
    default:
        if (isAxisKind(t->type)) {
            /* a single step standing as an operand */
            domNode *one[1] = {ctx.node};
            xpathResultSet ctxSet;
            xpathRSInit(&ctxSet);
            ctxSet.type = xNodeSetResult;
            ctxSet.nodes = one;
            ctxSet.nr_nodes = 1;
            ctxSet.intvalue = 1;
            xpathResultSet r;
            xpathRSInit(&r);
            rc = evalStepOverSet(t, nullptr, ctxSet, &r, st);
            xpathRSFree(result);
            *result = r;
            return rc;
        }
        return evalError(st, "unexpected node in XPath expression");
    }
}

/* =========================================================================
 * Interfaces
 * ========================================================================= */

int xpathNodeTest(domNode *node, const xpathAst *step) {
    NameCache nc;
    return testNode(step->child, node, step->type, nc) ? 1 : 0;
}

int xpathEvalSteps(const xpathAst *steps, xpathResultSet *contextSet, domNode *currentNode,
                   domNode *exprContext, int position, xpathCBs *cbs, xpathResultSet *result,
                   char **errMsg) {
    *errMsg = nullptr;
    xpathState st;
    xpathStateInit(st, cbs, exprContext, errMsg);
    xpathCtx ctx{currentNode, position, 1, nullptr};
    if (contextSet && contextSet->type == xNodeSetResult && contextSet->nr_nodes > 0) {
        ctx.size = contextSet->nr_nodes;
        ctx.set = contextSet;
    }
    int rc = xpathEvalChain(steps, ctx, st, result);
    xpathStateDone(st);
    if (rc && !*errMsg) *errMsg = xpathMsg("XPath evaluation failed");
    return rc;
}

int xpathEvalAst(const xpathAst *t, xpathResultSet *contextSet, domNode *exprContext,
                 xpathCBs *cbs, xpathResultSet *result, char **errMsg) {
    return xpathEvalSteps(t, contextSet, exprContext, exprContext, 0, cbs, result, errMsg);
}

int xpathEval(domNode *node, domNode *exprContext, const char *xpath, char **prefixMappings,
              xpathCBs *cbs, xpathParseVarCB *parseVarCB, Tcl_HashTable *cache,
              char **errMsg, xpathResultSet *result) {
    *errMsg = nullptr;
    xpathRSInit(result);
    if (cache) {
        xpathCacheEntry *entry = nullptr;
        int rc = xpathCacheParseIn(cache, xpath, node, prefixMappings, parseVarCB, &entry,
                                   errMsg);
        if (rc) return rc;
        rc = xpathEvalSteps(xpathCacheEntryAst(entry), nullptr, node, exprContext, 0, cbs,
                            result, errMsg);
        xpathCacheRelease(entry);
        return rc;
    }
    xpathAst *t = nullptr;
    int rc = xpathParse(xpath, node, XPATH_EXPR, prefixMappings, parseVarCB, &t, errMsg);
    if (rc) return rc;
    rc = xpathEvalSteps(t, nullptr, node, exprContext, 0, cbs, result, errMsg);
    xpathFreeAst(t);
    return rc;
}
