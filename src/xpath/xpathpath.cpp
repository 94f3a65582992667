/*
 * xpathpath.cpp --
 *
 *	Pattern matching for XSLT (template, key and number patterns), the
 *	default priority of a pattern, the location path of a node, and the
 *	per-document cache of parsed expressions.
 */

#include "xpath/xpathint.h"

#include <atomic>
#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>

/* =========================================================================
 * Pattern matching
 * ========================================================================= */

namespace {

/* The single-node tests of patterns. */
bool matchTest(const xpathAst *t, domNode *n) {
    switch (t->type) {
    case IsNode:
        // The root node is excluded here, while a childless AxisChild below accepts it.
        return n->nodeType != ATTRIBUTE_NODE && !xpathIsRootNode(n);
    case IsComment: case IsText: case IsPI: case IsSpecificPI:
    case IsElement: case IsFQElement: case IsNSElement: case IsAttr: case IsNSAttr: {
        // xpathNodeTest takes a whole step, so a bare test is wrapped in a temporary child step on
        // the stack. It lives just for this call and must not be kept.
        xpathAst step{AxisChild, const_cast<xpathAst *>(t), nullptr, nullptr, 0, 0.0};
        return xpathNodeTest(n, &step) != 0;
    }
    case AxisAttribute: {
        // Namespace declarations are kept among the attributes, but an attribute pattern must not
        // match them.
        if (n->nodeType != ATTRIBUTE_NODE || xpathIsNSDecl(n)) return false;
        return xpathNodeTest(n, t) != 0;
    }
    case AxisChild:
        return t->child ? matchTest(t->child, n) : n->nodeType != ATTRIBUTE_NODE;
    default:
        return false;
    }
}

// One step up for a pattern. An attribute goes to its element, the root node to null, and a node
// with no parentNode to the root node of its document. A walk over this function therefore visits
// the root node before it ends, which patterns anchored at "/" rely on.
domNode *patternParent(domNode *n) {
    if (n->nodeType == ATTRIBUTE_NODE) return coerceToAttrNode(n)->parentNode;
    if (xpathIsRootNode(n)) return nullptr;
    if (n->parentNode) return n->parentNode;
    return n->ownerDocument->rootNode;
}

/* Filters list through the predicates [from, to) in turn, each with the
 * positions of the list it gets. */
int filterThrough(const xpathAst *from, const xpathAst *to, std::vector<domNode *> &list,
                  xpathState &st);

// The position p counts from 0 and n is the length of the list that view shows. The bool is
// meaningful only when *rc is 0, so callers test rc first.
bool predHolds(const xpathAst *pred, domNode *node, long p, long n, xpathResultSet *view,
               xpathState &st, int *rc) {
    xpathCtx ctx{node, p, n, view};
    return xpathPredicateTrue(pred->child, ctx, st, rc);
}

// The end is exclusive: with from == to the list stays as it is, and to must be reachable from
// from. With [a,b,c,d] and the predicates [position()>1][2], the first round leaves [b,c,d] and
// the second keeps c, as positions are counted afresh each round.
int filterThrough(const xpathAst *from, const xpathAst *to, std::vector<domNode *> &list,
                  xpathState &st) {
    std::vector<domNode *> kept;
    for (const xpathAst *pr = from; pr != to; pr = pr->next) {
        long n = (long)list.size();
        // The view only borrows the buffer of list, so it is made anew each round; the swap below
        // gives list another buffer.
        xpathResultSet view;
        xpathRSBorrowNodes(&view, list.data(), (int)n);
        kept.clear();
        for (long i = 0; i < n; i++) {
            int rc;
            bool k = predHolds(pr, list[i], i, n, &view, st, &rc);
            if (rc) return rc;
            if (k) kept.push_back(list[i]);
        }
        // Swapped only after the whole round, because every predicate call of the round must see
        // the unfiltered list through view.
        list.swap(kept);
    }
    return XPATH_OK;
}

/* The siblings of cand that pass the step copy of a FillNodeList node, in
 * order (at most hint of them when hint > 0). */
void siblingList(const xpathAst *copy, domNode *cand, long hint, std::vector<domNode *> &list,
                 long *pos) {
    // *pos ends as the 0-based place of cand in list, or -1 when cand fails the test or lies
    // beyond the cut made by hint. With hint 1 and three passing siblings, the second one gets -1,
    // which matchChain takes as no match.
    list.clear();
    *pos = -1;
    if (cand->nodeType == ATTRIBUTE_NODE) {
        for (domAttrNode *x = coerceToAttrNode(cand)->parentNode->firstAttr; x; x = x->nextSibling) {
            domNode *xn = reinterpret_cast<domNode *>(x);
            if (!matchTest(copy, xn)) continue;
            if (xn == cand) *pos = (long)list.size();
            list.push_back(xn);
            if (hint > 0 && (long)list.size() >= hint) break;
        }
        return;
    }
    domNode *owner = xpathChildListOwner(cand);
    // Without an owner there are no siblings to walk: the loop looks at cand alone and stops.
    domNode *first = owner ? owner->firstChild : cand;
    for (domNode *x = first; x; x = owner ? x->nextSibling : nullptr) {
        if (!matchTest(copy, x)) continue;
        if (x == cand) *pos = (long)list.size();
        list.push_back(x);
        if (hint > 0 && (long)list.size() >= hint) break;
    }
}

int matchChain(const xpathAst *a, domNode *cand, xpathState &st);

} // namespace

/* =========================================================================
 * Caches of a run of matches
 * ========================================================================= */

namespace {

// Key of the caches: a is the address of a pattern step, b depends on the map. Step addresses
// identify a pattern only while its tree stays allocated, so a cache must not be used past the
// life of the patterns matched with it.
struct PtrPair {
    const void *a;
    const void *b;
    bool operator==(const PtrPair &o) const { return a == o.a && b == o.b; }
};
struct PtrPairHash {
    size_t operator()(const PtrPair &p) const {
        return std::hash<const void *>()(p.a) * 31u + std::hash<const void *>()(p.b);
    }
};

/* Identity of a node that survives reuse of its memory by another node. */
struct NodeStamp {
    uint64_t doc;
    uint32_t number;
};
// An attribute is stamped with the document and number of its element. Attributes of one element
// thus share a stamp, and the pointer in the key tells them apart.
NodeStamp stampOf(domNode *n) {
    if (n->nodeType == ATTRIBUTE_NODE) {
        domNode *el = coerceToAttrNode(n)->parentNode;
        return NodeStamp{el->ownerDocument->documentNumber, el->nodeNumber};
    }
    return NodeStamp{n->ownerDocument->documentNumber, n->nodeNumber};
}
bool sameStamp(const NodeStamp &x, const NodeStamp &y) { return x.doc == y.doc && x.number == y.number; }

// The siblings that are left after all predicates but the last, for one step and one parent. index
// gives the 0-based position of a node in list, which saves a scan per candidate. The stamp proves
// the parent is the same node, not that its children are unchanged.
struct SiblingEntry {
    NodeStamp stamp;
    std::vector<domNode *> list;
    std::unordered_map<domNode *, long> index;
};

struct AncestorEntry {
    NodeStamp stamp;
    // 1 when the node itself or one of its ancestors matches the rest of the chain, else 0;
    // negative results are returned before anything is stored.
    int rc;
};

} // namespace

// The second half of the key is the parent node in siblings, the tried node in ancestors and the
// document number in idKey. The first two also check a stamp on each hit, since a node address can
// be reused.
struct xpathPatternCache {
    std::unordered_map<PtrPair, SiblingEntry, PtrPairHash> siblings;
    std::unordered_map<PtrPair, AncestorEntry, PtrPairHash> ancestors;
    std::unordered_map<PtrPair, std::unordered_set<domNode *>, PtrPairHash> idKey;
};

xpathPatternCache *xpathPatternCacheNew(void) { return new xpathPatternCache(); }
void xpathPatternCacheFree(xpathPatternCache *cache) { delete cache; }

namespace {

/* The node-set of an id() or key() pattern, with cand as context. */
int evalIdKey(const xpathAst *a, domNode *cand, xpathState &st, xpathResultSet *r) {
    if (a->intvalue == f_id) {
        xpathIdLookup(cand, a->child->strvalue, strlen(a->child->strvalue), r);
        return XPATH_OK;
    }
    // key() is evaluated through the general callback, with cand as the sole context node:
    // position 0 of 1.
    xpathCtx ctx{cand, 0, 1, nullptr};
    return xpathCallback("key", a->child, ctx, st, r);
}

/* "some ancestor of cand matches the rest of the chain after a" */
int matchAncestors(const xpathAst *a, domNode *cand, xpathState &st) {
    // matchChain calls this only when a step follows, so rest is not null.
    const xpathAst *rest = a->next;
    /* "//x": every node but the root node has the root node above it */
    if (rest->type == IsRoot && !rest->next) return patternParent(cand) ? 1 : 0;
    xpathPatternCache *pc = st.cbs ? st.cbs->patterns : nullptr;
    // matchChain and this function call each other once per ancestor step, so depth bounds the
    // recursion. Beyond the limit the answer is "no match", not an error. Each return from here on
    // must undo the increment.
    if (++st.depth > XPATH_MAX_EVAL_DEPTH) { st.depth--; return 0; }
    int rc = 0;
    if (!pc) {
        for (domNode *p = patternParent(cand); p; p = patternParent(p)) {
            rc = matchChain(rest, p, st);
            if (rc) break;
        }
        st.depth--;
        return rc;
    }
    /* memo of the answer per (step, node): each node is tried once */
    std::vector<domNode *> visited;
    domNode *p = patternParent(cand);
    for (; p; p = patternParent(p)) {
        auto it = pc->ancestors.find(PtrPair{a, p});
        // A hit ends the walk, as the stored answer already covers p and everything above it. A
        // stamp that differs means the address now belongs to another node, and p is tried again.
        if (it != pc->ancestors.end() && sameStamp(it->second.stamp, stampOf(p))) {
            rc = it->second.rc;
            break;
        }
        visited.push_back(p);
        rc = matchChain(rest, p, st);
        if (rc < 0) { st.depth--; return rc; }
        if (rc) break;
    }
    // The nodes passed on the way up share the final answer. If c, b and a lie above the candidate
    // and b matches, c and b are stored as 1; a sibling of the candidate then finds c at once. If
    // nothing matches up to the root node, all of them are stored as 0.
    for (domNode *v : visited) pc->ancestors[PtrPair{a, v}] = AncestorEntry{stampOf(v), rc};
    st.depth--;
    return rc;
}

// Runs the steps from the candidate upwards: tests look at cand, ToParent moves it, and the Fill
// steps set up list and pos for the predicates after them. Returns 1 for a match, 0 for none, and
// passes on any other code as an error. The end of the chain means that every step held.
int matchChain(const xpathAst *a, domNode *cand, xpathState &st) {
    std::vector<domNode *> localList;
    std::vector<domNode *> *list = &localList;
    long pos = 0;
    for (; a; a = a->next) {
        switch (a->type) {
        case IsNSElement: case IsNode: case IsComment: case IsText: case IsPI:
        case IsSpecificPI: case IsElement: case IsFQElement: case IsAttr: case IsNSAttr:
        case AxisAttribute: case AxisChild:
            if (!matchTest(a, cand)) return 0;
            break;
        case CombinePath:
            // The first alternative with a non-zero result decides, and that includes an error.
            // Control never goes on to a step after CombinePath.
            for (const xpathAst *alt = a->child; alt; alt = alt->next) {
                int rc = matchChain(alt->type == EvalSteps ? alt->child : alt, cand, st);
                if (rc) return rc;
            }
            return 0;
        case EvalSteps: {
            // cand is passed by value, so moves to a parent inside the nested chain do not shift
            // the node that the outer steps go on with.
            int rc = matchChain(a->child, cand, st);
            if (rc <= 0) return rc;
            break;
        }
        case IsRoot:
            if (!xpathIsRootNode(cand)) return 0;
            break;
        case ToParent:
            cand = patternParent(cand);
            if (!cand) return 0;
            break;
        case ToAncestors:
            // With nothing left to test above, any candidate matches.
            if (!a->next) return 1;
            // The rest of the chain is matched in there against each ancestor, so this loop must
            // not continue with it.
            return matchAncestors(a, cand, st);
        case FillWithCurrentNode:
            // The predicates that follow see a list of one: position 0 of 1.
            localList.assign(1, cand);
            list = &localList;
            pos = 0;
            break;
        case FillNodeList: {
            xpathPatternCache *pc = st.cbs ? st.cbs->patterns : nullptr;
            const xpathAst *firstPred = a->next;
            const xpathAst *lastPred = firstPred;
            // Only worthwhile when a predicate follows. Just the last one is evaluated per
            // candidate; the earlier ones are folded into the shared list. For item[@x][2] the
            // list holds the items with @x, and [2] is then asked with the candidate's place among
            // those.
            if (pc && lastPred && lastPred->type == Pred) {
                while (lastPred->next && lastPred->next->type == Pred) lastPred = lastPred->next;
                /* the list filtered through all but the last predicate,
                 * once per (step, parent) for the whole run */
                domNode *owner = cand->nodeType == ATTRIBUTE_NODE
                                     ? coerceToAttrNode(cand)->parentNode
                                     : xpathChildListOwner(cand);
                // A node without an owner is its own list, and so its own key.
                if (!owner) owner = cand;
                PtrPair key{a, owner};
                auto it = pc->siblings.find(key);
                if (it == pc->siblings.end() || !sameStamp(it->second.stamp, stampOf(owner))) {
                    SiblingEntry e;
                    e.stamp = stampOf(owner);
                    long dummy;
                    // The hint is 0, not a->intvalue, because the list serves all siblings and
                    // must not be cut short. The position is not needed, as it changes with the
                    // filtering and is read from index instead.
                    siblingList(a->child, cand, 0, e.list, &dummy);
                    // On an error the local entry is dropped, so the cache never keeps a
                    // half-filtered list.
                    int rc = filterThrough(firstPred, lastPred, e.list, st);
                    if (rc) return rc;
                    for (size_t i = 0; i < e.list.size(); i++) e.index[e.list[i]] = (long)i;
                    // Replaces a stale entry as well as adding a new one, which a plain insert
                    // would not do.
                    it = pc->siblings.insert_or_assign(key, std::move(e)).first;
                }
                // References into an unordered_map outlast rehashing, so e and the view on its
                // list stay valid if other entries are added while the predicate runs.
                SiblingEntry &e = it->second;
                auto at = e.index.find(cand);
                // Either cand fails the step's own test or an earlier predicate dropped it.
                if (at == e.index.end()) return 0;
                xpathResultSet view;
                xpathRSBorrowNodes(&view, e.list.data(), (int)e.list.size());
                int rc;
                bool ok = predHolds(lastPred, cand, at->second, (long)e.list.size(), &view, st, &rc);
                if (rc) return rc;
                if (!ok) return 0;
                // The loop's a->next then leads past the whole run of predicates. Without this
                // they would run again on a list that was not filled here.
                a = lastPred;   /* the predicates are done */
                break;
            }
            siblingList(a->child, cand, a->intvalue, localList, &pos);
            list = &localList;
            if (pos < 0) return 0;
            break;
        }
        case Pred: {
            long n = (long)list->size();
            xpathResultSet view;
            xpathRSBorrowNodes(&view, list->data(), (int)n);
            int rc;
            bool ok = predHolds(a, cand, pos, n, &view, st, &rc);
            if (rc) return rc;
            if (!ok) return 0;
            // The list is filtered only if another predicate will use it. A list of one needs no
            // filtering, since its node is cand, which has just passed.
            if (n >= 2 && a->next && a->next->type == Pred) {
                /* the next predicate counts positions in the filtered list */
                std::vector<domNode *> kept;
                long newPos = -1;
                for (long i = 0; i < n; i++) {
                    // cand is not evaluated a second time; its result is known to be true.
                    bool k = (*list)[i] == cand ? true : predHolds(a, (*list)[i], i, n, &view, st, &rc);
                    if (rc) return rc;
                    if (k) {
                        if ((*list)[i] == cand) newPos = (long)kept.size();
                        kept.push_back((*list)[i]);
                    }
                }
                localList.swap(kept);
                list = &localList;
                // With [a,b,c], cand c at 2 and a predicate that drops a, the list becomes [b,c]
                // and pos 1.
                pos = newPos;
            }
            break;
        }
        case ExecIdKey: {
            xpathPatternCache *pc = st.cbs ? st.cbs->patterns : nullptr;
            if (!pc) {
                xpathResultSet r;
                xpathRSInit(&r);
                int rc = evalIdKey(a, cand, st, &r);
                bool found = false;
                if (!rc && r.type == xNodeSetResult)
                    for (int i = 0; i < r.nr_nodes; i++)
                        if (r.nodes[i] == cand) { found = true; break; }
                xpathRSFree(&r);
                if (rc) return rc;
                if (!found) return 0;
                break;
            }
            /* one node-set per (pattern, document) for the whole run */
            domDocument *doc = xpathDocOf(cand);
            // The document number, not its address, goes into the key, so a new document at the
            // address of a freed one does not find the old set. The cast only makes the number fit
            // the key type.
            PtrPair key{a, reinterpret_cast<const void *>((uintptr_t)doc->documentNumber)};
            auto it = pc->idKey.find(key);
            if (it == pc->idKey.end()) {
                xpathResultSet r;
                xpathRSInit(&r);
                int rc = evalIdKey(a, cand, st, &r);
                if (rc) { xpathRSFree(&r); return rc; }
                std::unordered_set<domNode *> set;
                // Another result type leaves the set empty, and the pattern then matches nothing
                // in this document.
                if (r.type == xNodeSetResult)
                    for (int i = 0; i < r.nr_nodes; i++) set.insert(r.nodes[i]);
                xpathRSFree(&r);
                it = pc->idKey.emplace(key, std::move(set)).first;
            }
            if (!it->second.count(cand)) return 0;
            break;
        }
        default:
            /* the parser makes no other steps in a pattern */
            if (!*st.errMsg)
                *st.errMsg = xpathMsg("internal error: unexpected step %s in a pattern",
                                      astType2str[a->type]);
            return XPATH_EVAL_ERR;
        }
    }
    return 1;
}

} // namespace

int xpathMatches(const xpathAst *steps, domNode *exprContext, domNode *nodeToMatch,
                 xpathCBs *cbs, char **errMsg) {
    *errMsg = nullptr;
    // An empty pattern matches any node.
    if (!steps) return 1;
    xpathState st;
    xpathStateInit(st, cbs, exprContext, errMsg);
    int rc = matchChain(steps, nodeToMatch, st);
    xpathStateDone(st);
    // Ensures that a negative result comes with a message, even if the failing step set none.
    if (rc < 0 && !*errMsg) *errMsg = xpathMsg("pattern evaluation failed");
    return rc;
}

// Unwraps single steps until a node test is reached and rates that test: the more specific, the
// higher. A null pattern gets 0.0.
double xpathGetPrio(const xpathAst *t) {
    if (!t) return 0.0;
    while (t) {
        // Anything longer than one step, such as a path or a step with predicates, gets 0.5
        // whatever it tests.
        if (t->next) return 0.5;
        switch (t->type) {
        case EvalSteps: case AxisAttribute: case AxisChild:
            t = t->child;
            continue;
        case IsNSElement: return -0.25;
        case IsNode: case IsComment: case IsText: case IsPI: return -0.5;
        case IsElement:
            // "*" gets -0.5 only when intvalue is 0; a plain name gets 0.0.
            return (strcmp(t->strvalue, "*") == 0 && !t->intvalue) ? -0.5 : 0.0;
        case IsSpecificPI: case IsFQElement: return 0.0;
        case IsNSAttr:
            // All names of one namespace rank between "@*" at -0.5 and a full name at 0.0.
            return (t->child && strcmp(t->child->strvalue, "*") == 0) ? -0.25 : 0.0;
        case IsAttr:
            return strcmp(t->strvalue, "*") == 0 ? -0.5 : 0.0;
        default:
            return 0.5;
        }
    }
    // Reached when an unwrapped step has no child.
    return 0.0;
}

/* =========================================================================
 * Node paths
 * ========================================================================= */

/* The location path of node: one step per ancestor, counted among the
 * siblings of the same kind.  Built without recursion. */
char *xpathNodeToXPath(domNode *node, int legacy) {
    std::vector<domNode *> chain;
    const char *attrName = nullptr;
    if (node->nodeType == ATTRIBUTE_NODE) {
        // The name must be taken before node is replaced by the element; it is appended after the
        // element's path.
        attrName = coerceToAttrNode(node)->nodeName;
        node = coerceToAttrNode(node)->parentNode;
    }
    for (domNode *n = node; n && !xpathIsRootNode(n); n = n->parentNode) chain.push_back(n);
    std::vector<char> out;
    char buf[64];
    auto put = [&](const char *s) { out.insert(out.end(), s, s + strlen(s)); };
    // chain runs from the node up to the top, so it is read backwards to write the outermost step
    // first.
    for (size_t i = chain.size(); i-- > 0;) {
        domNode *n = chain[i];
        domNode *owner = xpathChildListOwner(n);
        domNode *first = owner ? owner->firstChild : n;
        int index = 0, count = 0;
        const char *name;
        bool named = false;
        if (n->nodeType == ELEMENT_NODE) {
            const char *uri = xpathNodeURI(n);
            // An element in a namespace is written as "*" unless legacy is set, because its bare
            // name would select only elements in no namespace. The index then counts all element
            // siblings: the third child element may give "*[3]", where a legacy path names it.
            named = legacy || !uri[0];
            name = named ? n->nodeName : "*";
        } else if (xpathIsTextNode(n)) {
            name = "text()";
        } else if (n->nodeType == COMMENT_NODE) {
            name = "comment()";
        } else {
            name = "processing-instruction()";
        }
        for (domNode *s = first; s; s = owner ? s->nextSibling : nullptr) {
            bool same;
            if (n->nodeType == ELEMENT_NODE)
                /* a step "name" passes siblings of that name in no namespace only */
                same = s->nodeType == ELEMENT_NODE &&
                       (!named || ((s->nodeName == n->nodeName ||
                                    strcmp(s->nodeName, n->nodeName) == 0) &&
                                   (legacy || !xpathNodeURI(s)[0])));
            else if (xpathIsTextNode(n))
                same = xpathIsTextNode(s);
            else
                same = s->nodeType == n->nodeType;
            if (!same) continue;
            // Counting goes on after n is found, as the total decides whether an index is written
            // at all.
            count++;
            if (s == n) index = count;
        }
        put("/");
        put(name);
        // An only one of its kind needs no index. In r with the children a, b, a and no
        // namespaces, the paths are /r/a[1], /r/b and /r/a[2].
        if (count > 1) {
            snprintf(buf, sizeof buf, "[%d]", index);
            put(buf);
        }
    }
    if (attrName) {
        put("/@");
        put(attrName);
    }
    // Only the root node gives no steps.
    if (out.empty()) put("/");
    return domStrndup(out.data(), out.size());
}

/* =========================================================================
 * The cache of parsed expressions
 * ========================================================================= */

struct xpathCacheEntry {
    // One reference for the table while it holds the entry, and one for each caller that was given
    // it.
    std::atomic<int> refs;
    xpathAst *ast;
    char **resolved;     /* prefix, uri pairs the parse resolved; null-terminated */
};

TCL_DECLARE_MUTEX(cacheMutex)

static void releaseEntry(xpathCacheEntry *e) {
    // fetch_sub returns the old count, so exactly the caller that sees 1 goes on to free the
    // entry.
    if (e->refs.fetch_sub(1) != 1) return;
    xpathFreeAst(e->ast);
    if (e->resolved) {
        for (char **p = e->resolved; *p; p++) domFree(*p);
        domFree(e->resolved);
    }
    // The entry comes from domAlloc and refs was built by placement new, so its destructor is
    // called by hand before domFree.
    e->refs.~atomic<int>();
    domFree(e);
}

void xpathCacheFreeEntry(void *entry) { releaseEntry(static_cast<xpathCacheEntry *>(entry)); }
void xpathCacheRelease(xpathCacheEntry *entry) { releaseEntry(entry); }
const xpathAst *xpathCacheEntryAst(xpathCacheEntry *entry) { return entry->ast; }

/* The table key: the text and the prefix mappings, separated by \x01. */
static bool cacheKey(const char *xpath, char **mappings, std::vector<char> &key) {
    // A separator inside the text or a mapping would make keys ambiguous. Such an expression is
    // still parsed, just not shared.
    if (strchr(xpath, '\x01')) return false;
    key.assign(xpath, xpath + strlen(xpath));
    if (mappings) {
        for (char **p = mappings; *p; p++) {
            if (strchr(*p, '\x01')) return false;
            // "p:a" with the mapping p, u gives the key p:a\x01p\x01u, so the same text with other
            // mappings is a separate entry.
            key.push_back('\x01');
            key.insert(key.end(), *p, *p + strlen(*p));
        }
    }
    // The table uses TCL_STRING_KEYS, which need a terminating null.
    key.push_back('\0');
    return true;
}

/* True when every prefix the entry resolved resolves alike now. */
static bool sameResolution(xpathCacheEntry *e, domNode *ctx, char **mappings) {
    if (!e->resolved) return true;
    for (char **p = e->resolved; p[0] && p[1]; p += 2) {
        const char *uri = xpathResolvePrefix(p[0], ctx, mappings);
        // A prefix that no longer resolves counts as a difference too.
        if (!uri || strcmp(uri, p[1]) != 0) return false;
    }
    return true;
}

// Looks up the expression and parses it on a miss. On success *entry carries a reference that the
// caller gives back with xpathCacheRelease; on failure it stays null. The mutex is not held while
// parsing.
int xpathCacheParseIn(Tcl_HashTable *table, const char *xpath, domNode *exprContext,
                      char **prefixMappings, xpathParseVarCB *parseVarCB,
                      xpathCacheEntry **entry, char **errMsg) {
    *entry = nullptr;
    *errMsg = nullptr;
    std::vector<char> key;
    bool cacheable = cacheKey(xpath, prefixMappings, key);
    if (cacheable) {
        Tcl_MutexLock(&cacheMutex);
        Tcl_HashEntry *h = Tcl_FindHashEntry(table, key.data());
        xpathCacheEntry *e = h ? static_cast<xpathCacheEntry *>(Tcl_GetHashValue(h)) : nullptr;
        // Taken inside the lock, so that a concurrent delete, which drops the table's reference,
        // cannot free the entry before it is used.
        if (e) e->refs.fetch_add(1);
        Tcl_MutexUnlock(&cacheMutex);
        if (e) {
            // The key covers the explicit mappings but not exprContext, through which a prefix may
            // mean another namespace here.
            if (sameResolution(e, exprContext, prefixMappings)) {
                *entry = e;
                return XPATH_OK;
            }
            releaseEntry(e);
            // The stored entry stays in the table, and this caller gets a private parse that is
            // not entered there.
            cacheable = false;
        }
    }
    std::vector<char *> resolved;
    xpathAst *t = nullptr;
    int rc = xpathParseResolving(xpath, exprContext, XPATH_EXPR, prefixMappings, parseVarCB,
                                 &t, errMsg, &resolved);
    if (rc) {
        for (char *s : resolved) domFree(s);
        return rc;
    }
    xpathCacheEntry *e = static_cast<xpathCacheEntry *>(domAlloc(sizeof(xpathCacheEntry)));
    new (&e->refs) std::atomic<int>(1);
    e->ast = t;
    e->resolved = nullptr;
    if (!resolved.empty()) {
        // The strings themselves move to the entry; only the pointer array is copied, plus one
        // slot for the terminating null.
        e->resolved = static_cast<char **>(domAlloc((resolved.size() + 1) * sizeof(char *)));
        memcpy(e->resolved, resolved.data(), resolved.size() * sizeof(char *));
        e->resolved[resolved.size()] = nullptr;
    }
    if (cacheable) {
        Tcl_MutexLock(&cacheMutex);
        int isNew;
        Tcl_HashEntry *h = Tcl_CreateHashEntry(table, key.data(), &isNew);
        // Another thread may have entered the same key during the parse. Its entry is kept, and
        // this one remains private with a count of 1; an entry that does go in has 2.
        if (isNew) {
            e->refs.fetch_add(1);   /* the table's reference */
            Tcl_SetHashValue(h, e);
        }
        Tcl_MutexUnlock(&cacheMutex);
    }
    *entry = e;
    return XPATH_OK;
}

int xpathCacheParse(domDocument *doc, const char *xpath, domNode *exprContext,
                    char **prefixMappings, xpathParseVarCB *parseVarCB,
                    xpathCacheEntry **entry, char **errMsg) {
    // The table is created on first use, and the lock keeps two threads from both doing so.
    Tcl_MutexLock(&cacheMutex);
    if (!doc->xpathCache) {
        doc->xpathCache = static_cast<Tcl_HashTable *>(domAlloc(sizeof(Tcl_HashTable)));
        Tcl_InitHashTable(doc->xpathCache, TCL_STRING_KEYS);
    }
    doc->xpathCacheFree = xpathCacheFreeEntry;
    Tcl_HashTable *table = doc->xpathCache;
    Tcl_MutexUnlock(&cacheMutex);
    return xpathCacheParseIn(table, xpath, exprContext, prefixMappings, parseVarCB, entry,
                             errMsg);
}

// Drops the entries of one expression under all its prefix mappings, or with a null xpath all
// entries and the table itself. Entries still held by callers live on until those are released.
void xpathCacheDelete(domDocument *doc, const char *xpath) {
    std::vector<xpathCacheEntry *> drop;
    Tcl_MutexLock(&cacheMutex);
    if (doc->xpathCache) {
        Tcl_HashSearch search;
        size_t len = xpath ? strlen(xpath) : 0;
        for (Tcl_HashEntry *h = Tcl_FirstHashEntry(doc->xpathCache, &search); h;
             h = Tcl_NextHashEntry(&search)) {
            const char *k = static_cast<const char *>(Tcl_GetHashKey(doc->xpathCache, h));
            // The character after the text must end the key or start the mappings: "a" selects the
            // keys a and a\x01p\x01u, but not ab. k[len] is read only after the first len
            // characters agreed.
            if (xpath && !(strncmp(k, xpath, len) == 0 && (k[len] == '\0' || k[len] == '\x01')))
                continue;
            drop.push_back(static_cast<xpathCacheEntry *>(Tcl_GetHashValue(h)));
            // Tcl allows the entry just returned by a search to be deleted before the search goes
            // on.
            Tcl_DeleteHashEntry(h);
        }
        if (!xpath) {
            Tcl_DeleteHashTable(doc->xpathCache);
            domFree(doc->xpathCache);
            doc->xpathCache = nullptr;
        }
    }
    Tcl_MutexUnlock(&cacheMutex);
    // The table's references are given up after unlocking, so trees are not freed while other
    // threads wait for the mutex.
    for (xpathCacheEntry *e : drop) releaseEntry(e);
}
