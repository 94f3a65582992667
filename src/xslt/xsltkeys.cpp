/*
 * xsltkeys.cpp --
 *
 *	xsl:key and key(): an index per (document, key name), built the first
 *	time the key is used on that document, in one iterative walk of the
 *	document in document order.  Only nodes that the match patterns can
 *	match are tried: each declaration's pattern is reduced at compile time
 *	to the node kinds and names its alternatives test first, so a key on
 *	"item" elements looks at elements named item and at nothing else (no
 *	text, no attributes).  Use values of the common forms ("@a", ".") are
 *	read in place.
 *
 *	The index maps each value to the nodes that have it, in document order
 *	(an open-addressing hash table; values are copied once per distinct
 *	value).  key() hands out an index's node list borrowed, without a copy;
 *	several values are merged by collecting their nodes and sorting them
 *	into document order once.  Indexes live for the run.
 */

#include "xslt/xsltint.h"

#include <memory>
#include <string_view>
#include <unordered_map>
#include <vector>

/* =========================================================================
 * Filters of patterns
 * ========================================================================= */

void xsltPatternAlternatives(const xpathAst *p, std::vector<const xpathAst *> &out) {
    // An explicit stack flattens nested unions into out, left to right. Null entries are dropped,
    // a step list that wraps a union is opened up, and any other step list is stored as its first
    // step, so a caller reaches the remaining steps through next.
    std::vector<const xpathAst *> stack{p};
    while (!stack.empty()) {
        const xpathAst *a = stack.back();
        stack.pop_back();
        if (!a) continue;
        if (a->type == CombinePath) {
            // Each child goes in at the same position, which reverses them above at: children x,
            // y, z end up as z, y, x and x is popped first. A plain push_back would hand out the
            // alternatives backwards.
            size_t at = stack.size();
            for (const xpathAst *k = a->child; k; k = k->next) stack.insert(stack.begin() + (long)at, k);
        } else if (a->type == EvalSteps && a->child && a->child->type == CombinePath) {
            stack.push_back(a->child);
        } else {
            out.push_back(a->type == EvalSteps ? a->child : a);
        }
    }
}

// Reduces a pattern to a cheap test of the candidate node alone: a bit set of node kinds plus
// lists of element and attribute names. An alternative feeds either a name list or the kinds,
// never both; item | @id | text() gives one element name, one attribute name and XK_TEXT.
// out->simple is 1 only if passing this test already proves a match, which lets Builder::visit
// leave out xpathMatches.
void xsltPatternFilter(xsltState *st, const xpathAst *pattern, xsltNodeFilter *out) {
    memset(out, 0, sizeof *out);
    std::vector<const xpathAst *> alts;
    xsltPatternAlternatives(pattern, alts);
    std::vector<xsltQName> elems, attrs;
    bool simple = true;
    for (const xpathAst *a : alts) {
        // True when the alternative has a single step, so nothing beyond the node itself is left
        // to check. The cases below also clear it when the recorded kind is wider than the test,
        // as for a namespace wildcard or a PI with a given target.
        bool last = !a->next;
        const xpathAst *test = a;
        bool attrAxis = false;
        if (test->type == AxisChild && test->child) test = test->child;
        else if (test->type == AxisAttribute) { attrAxis = true; test = test->child; }
        bool named = false;
        if (attrAxis) {
            if (test && test->type == IsAttr && strcmp(test->strvalue, "*") != 0) {
                attrs.push_back(xsltQName{xsltIntern(st, ""), xsltIntern(st, test->strvalue)});
                named = true;
            } else if (test && test->type == IsNSAttr && test->child &&
                       strcmp(test->child->strvalue, "*") != 0) {
                attrs.push_back(xsltQName{xsltIntern(st, test->strvalue), xsltIntern(st, test->child->strvalue)});
                named = true;
            } else {
                out->kinds |= XK_ATTR;
                // XK_ATTR says everything about @* and a bare attribute axis, but not about a
                // wildcard tied to a namespace, so that form still needs the full match.
                if (test && test->type != IsAttr && test->type != IsNode) last = false;
            }
        } else {
            switch (test->type) {
            case IsElement:
                if (!test->intvalue && strcmp(test->strvalue, "*") != 0) {
                    elems.push_back(xsltQName{xsltIntern(st, ""), xsltIntern(st, test->strvalue)});
                    named = true;
                } else {
                    out->kinds |= XK_ELEM;
                    if (test->intvalue) last = false;
                }
                break;
            case IsFQElement:
                elems.push_back(xsltQName{xsltIntern(st, test->strvalue), xsltIntern(st, test->child->strvalue)});
                named = true;
                break;
            case IsNSElement: out->kinds |= XK_ELEM; last = false; break;
            case IsText: out->kinds |= XK_TEXT; break;
            case IsComment: out->kinds |= XK_COMMENT; break;
            case IsPI: out->kinds |= XK_PI; break;
            case IsSpecificPI: out->kinds |= XK_PI; last = false; break;
            case IsNode: out->kinds |= XK_ELEM | XK_TEXT | XK_COMMENT | XK_PI; break;
            case IsRoot: out->kinds |= XK_ROOT; break;
            // An unknown first test lets every kind through and leaves the decision to
            // xpathMatches; a narrower filter could lose nodes from the index.
            default: out->kinds |= XK_ALL; last = false; break;
            }
        }
        (void)named;
        // One alternative that needs the full match makes it necessary for the whole declaration,
        // because the filter does not record which alternative let a node through.
        if (!last) simple = false;
    }
    if (!elems.empty()) {
        // The names are copied out because the filter outlives the vectors; xsltFreeFilter gives
        // the arrays back. The strings they point to are interned in st and do not belong to the
        // filter.
        out->elems = static_cast<xsltQName *>(domAlloc(elems.size() * sizeof(xsltQName)));
        memcpy(out->elems, elems.data(), elems.size() * sizeof(xsltQName));
        out->nelems = (int)elems.size();
    }
    if (!attrs.empty()) {
        out->attrs = static_cast<xsltQName *>(domAlloc(attrs.size() * sizeof(xsltQName)));
        memcpy(out->attrs, attrs.data(), attrs.size() * sizeof(xsltQName));
        out->nattrs = (int)attrs.size();
    }
    out->simple = simple ? 1 : 0;
}

void xsltFreeFilter(xsltNodeFilter *f) {
    domFree(f->elems);
    domFree(f->attrs);
    f->elems = f->attrs = nullptr;
    f->nelems = f->nattrs = 0;
}

// Linear search by string comparison; URI and local part must both be equal. Null tells the caller
// that no such key is declared.
xsltKey *xsltFindKey(xsltState *st, const char *uri, const char *local) {
    for (xsltKey *k = st->keys; k; k = k->next)
        if (strcmp(k->name.uri, uri) == 0 && strcmp(k->name.local, local) == 0) return k;
    return nullptr;
}

/* =========================================================================
 * The index of one key on one document
 * ========================================================================= */

namespace {

// One slot of the hash table. A value held by a single node keeps it in one and needs no
// allocation; from the second node on, many holds the whole list. Slots are copied member by
// member when the table grows and have no destructor, so Index owns many and frees it.
struct Entry {
    uint64_t hash;
    const char *key;      /* null: empty slot */
    size_t len;
    domNode *one;         /* the node, while there is only one */
    domNode **many;
    int n, cap;
    // For a single node this points into the slot itself, so the pointer lasts only while the
    // table does not grow. Lookups rely on an index taking no additions once it is built.
    domNode **nodes() { return n == 1 ? &one : many; }
};

uint64_t hashOf(const char *s, size_t len) {
    uint64_t h = 1469598103934665603ull;
    for (size_t i = 0; i < len; i++) {
        // Going through unsigned char makes bytes above 127 hash alike whether plain char is
        // signed or not.
        h ^= (unsigned char)s[i];
        h *= 1099511628211ull;
    }
    return h | 1;   /* never 0 */
}

class Index {
  public:
    ~Index() {
        for (Entry &e : slots_) domFree(e.many);
    }

    // Probes linearly from the home slot until the value or an empty slot turns up. The loop has
    // no bound of its own: it ends because add keeps at least a quarter of the slots empty.
    Entry *find(const char *s, size_t len) {
        // Before the first add slots_ has no elements, and mask would wrap round to the largest
        // size_t.
        if (!count_) return nullptr;
        uint64_t h = hashOf(s, len);
        size_t mask = slots_.size() - 1;
        for (size_t i = (size_t)h & mask;; i = (i + 1) & mask) {
            Entry &e = slots_[i];
            if (!e.key) return nullptr;
            if (e.hash == h && e.len == len && memcmp(e.key, s, len) == 0) return &e;
        }
    }

    void add(const char *s, size_t len, domNode *node) {
        // Grows ahead of the probe so that the slot found stays valid. With 64 slots the limit is
        // 48 values: 48 * 4 = 192 is not above 64 * 3 = 192, but 49 * 4 = 196 is, and the table
        // doubles. The first call sees no slots, finds 4 > 0 and creates them.
        if ((count_ + 1) * 4 > slots_.size() * 3) grow();
        uint64_t h = hashOf(s, len);
        size_t mask = slots_.size() - 1;
        size_t i = (size_t)h & mask;
        for (;; i = (i + 1) & mask) {
            Entry &e = slots_[i];
            if (!e.key) break;
            if (e.hash == h && e.len == len && memcmp(e.key, s, len) == 0) {
                push(e, node);
                return;
            }
        }
        Entry &e = slots_[i];
        // store copies the bytes, so callers may free their buffer as soon as add returns, as
        // addValue and addStringValue do. cap stays 0 until push needs an array.
        e = Entry{h, store(s, len), len, node, nullptr, 1, 0};
        count_++;
    }

  private:
    std::vector<Entry> slots_;
    size_t count_ = 0;
    std::vector<std::unique_ptr<char[]>> chunks_;
    size_t chunkUsed_ = 0, chunkSize_ = 0;

    /* nodes arrive in document order: one that is there already is last */
    static void push(Entry &e, domNode *node) {
        // A node brings the same value twice when its use node-set holds equal strings or when two
        // declarations agree on it. Looking at the last entry is enough only because build
        // finishes one node before it goes to the next.
        if (e.nodes()[e.n - 1] == node) return;
        // The second node moves the list from one into an array of 4. After that the array
        // doubles: the fifth node finds n == cap == 4 and makes room for 8.
        if (e.n == 1) {
            e.cap = 4;
            e.many = static_cast<domNode **>(domAlloc((size_t)e.cap * sizeof(domNode *)));
            e.many[0] = e.one;
        } else if (e.n == e.cap) {
            e.cap *= 2;
            e.many = static_cast<domNode **>(domRealloc(e.many, (size_t)e.cap * sizeof(domNode *)));
        }
        e.many[e.n++] = node;
    }

    const char *store(const char *s, size_t len) {
        // Strings are packed into blocks of 65536 bytes, or one of their own size when longer.
        // Blocks are never moved or resized, so the key pointers in the slots survive grow. The
        // rest of a block is given up when a string does not fit. Both counters start at 0, so
        // even an empty first string, needing 1 byte for its terminator, opens a block.
        if (len + 1 > chunkSize_ - chunkUsed_) {
            chunkSize_ = len + 1 > 65536 ? len + 1 : 65536;
            chunks_.emplace_back(new char[chunkSize_]);
            chunkUsed_ = 0;
        }
        char *p = chunks_.back().get() + chunkUsed_;
        if (len) memcpy(p, s, len);
        p[len] = '\0';
        chunkUsed_ += len + 1;
        return p;
    }

    void grow() {
        std::vector<Entry> old;
        old.swap(slots_);
        // The size starts at 64 and doubles, so it stays a power of two, which probing with & mask
        // depends on.
        slots_.assign(old.empty() ? 64 : old.size() * 2, Entry{0, nullptr, 0, nullptr, nullptr, 0, 0});
        size_t mask = slots_.size() - 1;
        for (Entry &e : old) {
            if (!e.key) continue;
            // The old keys are distinct already, so the first empty slot will do without comparing
            // strings. The copied slot takes over many from the old one.
            size_t i = (size_t)e.hash & mask;
            while (slots_[i].key) i = (i + 1) & mask;
            slots_[i] = e;
        }
    }
};

struct IndexKey {
    uint64_t doc;
    int key;
    bool operator==(const IndexKey &o) const { return doc == o.doc && key == o.key; }
};
struct IndexKeyHash {
    size_t operator()(const IndexKey &k) const { return (size_t)(k.doc * 31u + (uint64_t)k.key); }
};

} // namespace

// State of one run: the finished indexes, and a stack of those under construction that indexOf
// searches for cycles. Each Index sits behind a unique_ptr, so a rehash of the map does not move
// it and node lists lent to results stay valid.
struct xsltKeyRun {
    std::unordered_map<IndexKey, std::unique_ptr<Index>, IndexKeyHash> indexes;
    std::vector<IndexKey> building;
};

// Node lists that key() lent out end with the indexes, so results borrowing them must be gone
// first. keyRun is null if no key was looked up, which delete accepts.
void xsltFreeKeyRun(xsltState *st) {
    delete st->keyRun;
    st->keyRun = nullptr;
}

namespace {

/* The declarations of a key whose names a node has, as a bit mask (the
 * first 64 declarations), remembered per interned name. */
struct NameMasks {
    // name is compared as a pointer: node names are interned per document, and a Builder handles
    // one document only. ns is an index into that document's namespaces.
    struct K {
        const char *name;
        int ns;
        bool operator==(const K &o) const { return name == o.name && ns == o.ns; }
    };
    struct H {
        size_t operator()(const K &k) const { return std::hash<const void *>()(k.name) * 31u + (size_t)k.ns; }
    };
    std::unordered_map<K, uint64_t, H> elems, attrs;
};

/* The string value of v where the DOM holds it in one piece (an
 * attribute, a text, an element with at most one text child): true with
 * the bytes in place, false when it has to be assembled. */
bool stringInPlace(domNode *v, const char **s, size_t *len) {
    switch (v->nodeType) {
    case ATTRIBUTE_NODE: {
        domAttrNode *a = coerceToAttrNode(v);
        *s = a->nodeValue;
        *len = (size_t)a->valueLength;
        return true;
    }
    case TEXT_NODE:
    case CDATA_SECTION_NODE:
    case COMMENT_NODE: {
        domTextNode *t = coerceToTextNode(v);
        *s = domTextValue(t);
        *len = (size_t)t->valueLength;
        return true;
    }
    case ELEMENT_NODE: {
        // <a>x</a> yields x in place and <a/> the empty string. <a>x<b/></a> is refused even
        // though b adds nothing, and so is a lone CDATA child; callers then assemble the value
        // with xpathGetStringValue and free it.
        domNode *k = v->firstChild;
        if (k && (k->nextSibling || k->nodeType != TEXT_NODE)) return false;
        domTextNode *t = k ? coerceToTextNode(k) : nullptr;
        *s = t ? domTextValue(t) : "";
        *len = t ? (size_t)t->valueLength : 0;
        return true;
    }
    default:
        return false;
    }
}

bool nameIn(const xsltQName *names, int n, const char *uri, const char *local) {
    for (int i = 0; i < n; i++)
        if (strcmp(names[i].local, local) == 0 && strcmp(names[i].uri, uri) == 0) return true;
    return false;
}

// Fills one Index for one key and one document. build walks the nodes, visit picks the
// declarations that match, use evaluates their values, and the strings end in Index::add. An
// object cannot be reused for another document, since masks and paths hold pointers to interned
// names of this one.
struct Builder {
    xsltState *st;
    xsltKey *key;
    Index &index;
    NameMasks masks;

    Builder(xsltState *s, xsltKey *k, Index &ix) : st(s), key(k), index(ix) {}

    // Sets bit i if declaration i lists the expanded name of n, so declarations 0 and 2 naming
    // item give 5. Strings are compared once per name and namespace index; later nodes with the
    // same pair take the remembered mask, including a mask of 0.
    uint64_t mask(domNode *n, bool attr) {
        const char *name;
        int ns;
        if (attr) {
            domAttrNode *a = coerceToAttrNode(n);
            name = a->nodeName;
            ns = a->namespaceIndex;
        } else {
            name = n->nodeName;
            ns = n->namespaceIndex;
        }
        auto &tab = attr ? masks.attrs : masks.elems;
        NameMasks::K k{name, ns};
        auto it = tab.find(k);
        if (it != tab.end()) return it->second;
        const char *uri = xsltNodeURI(n), *local = xsltLocalPart(name);
        uint64_t m = 0;
        int i = 0;
        for (xsltKeyDef *d = key->defs; d && i < 64; d = d->next, i++) {
            const xsltNodeFilter &f = d->filter;
            if (attr ? nameIn(f.attrs, f.nattrs, uri, local) : nameIn(f.elems, f.nelems, uri, local))
                m |= 1ull << i;
        }
        tab.emplace(k, m);
        return m;
    }

    /* Adds node under the string value of each node of a node-set use
     * value, or under the string of another value. */
    void addValue(domNode *node, const xpathResultSet &r) {
        if (r.type == xNodeSetResult) {
            for (int i = 0; i < r.nr_nodes; i++) addStringValue(node, r.nodes[i]);
            return;
        }
        // An EmptyResult adds no entry at all, unlike a string result of length 0, which is
        // indexed as a value.
        if (r.type == EmptyResult) return;
        size_t len;
        char *owned;
        const char *s = xpathStringTerminated(&r, &len, &owned);
        index.add(s, len, node);
        domFree(owned);
    }

    /* A use expression of the form "a/b/@c", "a", "@c" or ".": child steps
     * by a name in no namespace, optionally one attribute step, nothing
     * else.  Its names interned in the document being indexed (null for a
     * name no node of it has). */
    struct Path {
        bool simple = false;
        bool attr = false;     /* the last step names an attribute */
        std::vector<const char *> names;
    };
    std::vector<Path> paths;             /* per declaration */
    std::vector<domNode *> cur, next;    /* scratch of one evaluation */

    // Looks the name up without creating it. The address of the table's key is the pointer that
    // the document's nodes carry as their name, so simpleUse can compare pointers instead of
    // strings.
    static const char *interned(Tcl_HashTable *table, const char *name) {
        Tcl_HashEntry *h = Tcl_FindHashEntry(table, name);
        return h ? static_cast<const char *>(Tcl_GetHashKey(table, h)) : nullptr;
    }

    // Recognises the forms that simpleUse can follow; anything else, such as a predicate, a
    // wildcard or a step after the attribute, gives a Path with simple false and is evaluated in
    // full by use. For a/b/@c names becomes a, b, c with attr set; for "." names stays empty and
    // simple is true.
    Path plan(const xpathAst *u, domDocument *doc) {
        Path p;
        if (u->type == EvalSteps && u->child && !u->next) u = u->child;
        if (u->type == GetContextNode && !u->next) {
            p.simple = true;
            return p;
        }
        for (const xpathAst *s = u; s; s = s->next) {
            const xpathAst *t = s->child;
            if (s->type == AxisChild && t && t->type == IsElement && !t->intvalue &&
                strcmp(t->strvalue, "*") != 0 && !p.attr) {
                p.names.push_back(interned(&doc->elementNameTable, t->strvalue));
            } else if (s->type == AxisAttribute && t && t->type == IsAttr &&
                       strcmp(t->strvalue, "*") != 0 && !p.attr) {
                p.names.push_back(interned(&doc->attributeNameTable, t->strvalue));
                p.attr = true;
            } else {
                return Path();
            }
        }
        p.simple = !p.names.empty();
        return p;
    }

    /* Adds node under the string value of v, read in place where the DOM
     * holds it in one piece. */
    void addStringValue(domNode *node, domNode *v) {
        const char *in;
        size_t len;
        if (stringInPlace(v, &in, &len)) {
            index.add(in, len, node);
            return;
        }
        char *s = xpathGetStringValue(v, &len);
        index.add(s, len, node);
        domFree(s);
    }

    // Needed beside the pointer comparison because an unprefixed element may be in a default
    // namespace, while an unprefixed name in XPath 1.0 means no namespace.
    static bool noNamespace(domNode *e) {
        if (!e->namespaceIndex) return true;
        domNS *ns = domGetNamespaceByIndex(e->ownerDocument, e->namespaceIndex);
        return !ns || !ns->uri || !ns->uri[0];
    }

    // Follows the path level by level: cur holds the nodes reached, next collects the children for
    // one step. For a/b/@c steps is 2, so two rounds lead to the b elements and their c attribute
    // is read last. Without names, cur is still the node itself and its own string value is added.
    void simpleUse(const Path &p, domNode *node) {
        cur.assign(1, node);
        size_t steps = p.names.size() - (p.attr ? 1 : 0);
        for (size_t i = 0; i < steps && !cur.empty(); i++) {
            const char *name = p.names[i];
            next.clear();
            // A null name occurs nowhere in the document, so next stays empty, the loop ends and
            // the node gets no value.
            if (name) {
                for (domNode *c : cur) {
                    if (c->nodeType != ELEMENT_NODE) continue;
                    for (domNode *k = c->firstChild; k; k = k->nextSibling)
                        if (k->nodeName == name && k->nodeType == ELEMENT_NODE && noNamespace(k))
                            next.push_back(k);
                }
            }
            cur.swap(next);
        }
        if (p.attr) {
            const char *name = p.names.back();
            if (!name) return;
            for (domNode *c : cur) {
                if (c->nodeType != ELEMENT_NODE) continue;
                for (domAttrNode *a = c->firstAttr; a; a = a->nextSibling) {
                    // An unprefixed attribute is in no namespace, so the pointer settles the name.
                    // Namespace declarations are left out because XPath does not count them as
                    // attributes.
                    if (a->nodeName == name && !(a->nodeFlags & IS_NS_DECLARATION)) {
                        index.add(a->nodeValue, (size_t)a->valueLength, node);
                        break;
                    }
                }
            }
            return;
        }
        for (domNode *c : cur) addStringValue(node, c);
    }

    /* The use value of a declaration for node. */
    int use(xsltKeyDef *d, int i, domNode *node) {
        if ((size_t)i < paths.size() && paths[(size_t)i].simple) {
            simpleUse(paths[(size_t)i], node);
            return XSLT_OK;
        }
        domNode *one[1] = {node};
        xpathResultSet ctx;
        // ctx borrows the local array, so it is not freed and must not be used after this call. It
        // makes node the only member of its own context.
        xpathRSBorrowNodes(&ctx, one, 1);
        xpathResultSet r;
        xpathRSInit(&r);
        if (xsltEval(st, d->node, d->use, node, &ctx, 0, &r)) return XSLT_ERR;
        addValue(node, r);
        xpathRSFree(&r);
        return XSLT_OK;
    }

    /* Tries every declaration whose filter lets node through. */
    int visit(domNode *node, unsigned kind, uint64_t names) {
        // Only elements and attributes come with name bits; other kinds pass 0 and depend on
        // f.kinds. The loop does not stop at the first match, so a node that several declarations
        // match is indexed under the values of each.
        int i = 0;
        for (xsltKeyDef *d = key->defs; d; d = d->next, i++) {
            const xsltNodeFilter &f = d->filter;
            bool byName = i < 64 ? ((names >> i) & 1) != 0 : false;
            if (i >= 64 && (kind == XK_ELEM || kind == XK_ATTR)) byName = true;   /* tried below */
            if (!(f.kinds & kind) && !byName) continue;
            // A simple filter has already proved the match. Otherwise the pattern is run: below 0
            // is an error, 0 a miss that moves on to the next declaration.
            if (!f.simple || i >= 64) {
                char *msg = nullptr;
                int rc = xpathMatches(d->match, d->node, node, &st->xcbs, &msg);
                if (rc < 0) return xsltErrorOwned(st, d->node, msg);
                domFree(msg);
                if (!rc) continue;
            }
            if (use(d, i, node)) return XSLT_ERR;
        }
        return XSLT_OK;
    }

    // Takes the nodes in document order, an element before its attributes; the order of the
    // finished lists and the duplicate test in Index::push depend on it. key->kinds, anyNames and
    // anyAttrNames gate the walk, so a kind missing there is skipped even if a declaration's
    // filter has it.
    int build(domDocument *doc) {
        for (xsltKeyDef *d = key->defs; d; d = d->next) paths.push_back(plan(d->use, doc));
        unsigned kinds = key->kinds;
        bool attrs = (kinds & XK_ATTR) || key->anyAttrNames;
        domNode *root = doc->rootNode;
        for (domNode *n = root; n; n = domNextInSubtree(n, root)) {
            int rc = XSLT_OK;
            switch (n->nodeType) {
            case ELEMENT_NODE:
                // The document root is of type ELEMENT_NODE too. It is tried as XK_ROOT only, and
                // its attributes are not scanned.
                if (n == root) {
                    if (kinds & XK_ROOT) rc = visit(n, XK_ROOT, 0);
                    break;
                }
                if ((kinds & XK_ELEM) || key->anyNames) {
                    uint64_t m = key->anyNames ? mask(n, false) : 0;
                    if (m || (kinds & XK_ELEM)) rc = visit(n, XK_ELEM, m);
                }
                if (!rc && attrs) {
                    for (domAttrNode *a = n->firstAttr; a && !rc; a = a->nextSibling) {
                        if (a->nodeFlags & IS_NS_DECLARATION) continue;
                        domNode *an = reinterpret_cast<domNode *>(a);
                        uint64_t m = key->anyAttrNames ? mask(an, true) : 0;
                        if (m || (kinds & XK_ATTR)) rc = visit(an, XK_ATTR, m);
                    }
                }
                break;
            case TEXT_NODE:
            case CDATA_SECTION_NODE:
                if (kinds & XK_TEXT) rc = visit(n, XK_TEXT, 0);
                break;
            case COMMENT_NODE:
                if (kinds & XK_COMMENT) rc = visit(n, XK_COMMENT, 0);
                break;
            case PROCESSING_INSTRUCTION_NODE:
                if (kinds & XK_PI) rc = visit(n, XK_PI, 0);
                break;
            default:
                break;
            }
            if (rc) return XSLT_ERR;
        }
        return XSLT_OK;
    }
};

/* The index of key on doc, built now if this is its first use. */
int indexOf(xsltState *st, xsltKey *key, domDocument *doc, Index **out, char **errMsg) {
    if (!st->keyRun) st->keyRun = new xsltKeyRun();
    xsltKeyRun *kr = st->keyRun;
    IndexKey ik{doc->documentNumber, key->id};
    auto it = kr->indexes.find(ik);
    if (it != kr->indexes.end()) {
        *out = it->second.get();
        return XSLT_OK;
    }
    // An expression of a key may call key() itself. If that leads back to an index still being
    // built, directly or through another key, it is found here; otherwise the builds would nest
    // without end.
    for (const IndexKey &b : kr->building) {
        if (b == ik) {
            *errMsg = domStrdup("recursive key definition");
            return XSLT_ERR;
        }
    }
    /* the outer current node and template survive the evaluations of the
     * use expressions */
    domNode *savedCurrent = st->currentNode;
    xsltTemplate *savedTpl = st->currentTemplate;
    // The index stays private to this call until it is complete. If the build fails it is freed
    // here and not entered in the map, so no lookup sees a half-filled one.
    std::unique_ptr<Index> index(new Index());
    kr->building.push_back(ik);
    Builder b(st, key, *index);
    int rc = b.build(doc);
    st->keyRun->building.pop_back();
    st->currentNode = savedCurrent;
    st->currentTemplate = savedTpl;
    if (rc) {
        *errMsg = domStrdup(st->err ? st->err : "key index could not be built");
        return XSLT_ERR;
    }
    *out = index.get();
    st->keyRun->indexes.emplace(ik, std::move(index));
    return XSLT_OK;
}

} // namespace

int xsltKeyLookup(xsltState *st, xsltKey *key, domNode *node, const xpathResultSet *values,
                  xpathResultSet *result, char **errMsg) {
    // result is cleared before values is read, so the two must be different objects. The early
    // XPATH_OK returns below leave it empty.
    xpathRSFree(result);
    if (values->type == EmptyResult) return XPATH_OK;
    if (values->type == xNodeSetResult && values->nr_nodes == 0) return XPATH_OK;
    domDocument *doc = node->nodeType == ATTRIBUTE_NODE
                           ? coerceToAttrNode(node)->parentNode->ownerDocument
                           : node->ownerDocument;
    /* result tree fragments and documents the run does not know have no
     * indexes */
    if (!xsltKnownDocument(st, doc)) return XPATH_OK;
    Index *index;
    if (indexOf(st, key, doc, &index, errMsg)) return XPATH_EVAL_ERR;
    if (values->type != xNodeSetResult) {
        size_t len;
        char *owned;
        const char *s = xpathStringTerminated(values, &len, &owned);
        Entry *e = index->find(s, len);
        domFree(owned);
        if (e) xpathRSBorrowNodes(result, e->nodes(), e->n);
        return XPATH_OK;
    }
    /* several values: the hits collected, then sorted once */
    Entry *single = nullptr;
    int hits = 0;
    std::vector<domNode *> all;
    for (int i = 0; i < values->nr_nodes; i++) {
        const char *in;
        size_t len;
        Entry *e;
        if (stringInPlace(values->nodes[i], &in, &len)) {
            e = index->find(in, len);
        } else {
            char *s = xpathGetStringValue(values->nodes[i], &len);
            e = index->find(s, len);
            domFree(s);
        }
        if (!e || e == single) continue;
        // The first hit is only remembered, so if it stays alone its list is lent without copying.
        // Take values x, x, y with x on nodes 1 and 4 and y on node 2: the second x equals single
        // and is skipped, y raises hits to 2, all becomes 1, 4, 2, and sorting gives 1, 2, 4.
        if (!hits++) {
            single = e;
            continue;
        }
        if (hits == 2) all.assign(single->nodes(), single->nodes() + single->n);
        all.insert(all.end(), e->nodes(), e->nodes() + e->n);
    }
    if (hits == 1) {
        xpathRSBorrowNodes(result, single->nodes(), single->n);
    } else if (hits > 1) {
        for (domNode *n : all) rsAddNodeFast(result, n);
        rsSortNodes(result);
    }
    return XPATH_OK;
}
