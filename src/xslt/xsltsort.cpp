/*
 * xsltsort.cpp --
 *
 *	xsl:sort: the sort keys of apply-templates and for-each.
 *
 *	Every key is evaluated once per node, on the original order of the
 *	nodes (n x k evaluations), into a column: a double per node for number
 *	keys; for text keys the case-folded code points with the original code
 *	points beside them as the tie-break.  Then one stable sort (a merge
 *	sort, O(n log n) comparisons) orders the indices of the nodes with a
 *	comparator that only reads the columns, so nodes equal in every key
 *	keep their order.
 *
 *	Text keys compare without regard to case first; when the folded forms
 *	are equal over the length of the shorter one, the shorter sorts first;
 *	when they are equal throughout, the first differing original code point
 *	decides (upper case first unless case-order is lower-first).  lang is
 *	evaluated and has no further effect: the order does not depend on a
 *	language.
 */

#include "xslt/xsltint.h"

#include <algorithm>
#include <cmath>
#include <vector>

namespace {

struct KeySpec {
    bool number = false;
    bool descending = false;
    bool lowerFirst = false;
};

/* Where a text key's code points are in the pools. */
struct TextRef {
    uint32_t off;
    uint32_t len;
};

/* The columns of all keys. */
struct Columns {
    int nk = 0;
    std::vector<KeySpec> specs;
    std::vector<double> numbers;     /* n x nk */
    std::vector<TextRef> texts;      /* n x nk */
    std::vector<uint32_t> folded, original;
};

/* Appends the code points of s (folded and as they are) to the pools. */
TextRef addText(Columns &c, const char *s, size_t len) {
    TextRef r{(uint32_t)c.folded.size(), 0};
    size_t i = 0;
    while (i < len) {
        uint32_t cp;
        int n = xsltUtf8Decode(s + i, len - i, &cp);
        if (!n) { cp = (unsigned char)s[i]; n = 1; }   /* stray byte: its value */
        i += (size_t)n;
        uint32_t f = cp <= 0xFFFF ? (uint32_t)Tcl_UniCharToLower((int)cp) : cp;
        c.folded.push_back(f);
        c.original.push_back(cp);
        r.len++;
    }
    return r;
}

int compareText(const Columns &c, const TextRef &a, const TextRef &b, bool lowerFirst) {
    uint32_t n = a.len < b.len ? a.len : b.len;
    const uint32_t *fa = c.folded.data() + a.off, *fb = c.folded.data() + b.off;
    for (uint32_t i = 0; i < n; i++)
        if (fa[i] != fb[i]) return fa[i] < fb[i] ? -1 : 1;
    if (a.len != b.len) return a.len < b.len ? -1 : 1;
    const uint32_t *oa = c.original.data() + a.off, *ob = c.original.data() + b.off;
    for (uint32_t i = 0; i < n; i++) {
        if (oa[i] != ob[i]) {
            int d = oa[i] < ob[i] ? -1 : 1;
            return lowerFirst ? -d : d;
        }
    }
    return 0;
}

/* NaN sorts before every number. */
int compareNumber(double a, double b) {
    bool na = std::isnan(a), nb = std::isnan(b);
    if (na || nb) return na == nb ? 0 : na ? -1 : 1;
    return a < b ? -1 : a > b ? 1 : 0;
}

/* The value of an attribute value template of xsl:sort, or dflt. */
int avtWord(xsltState *st, xsltSortKey &key, xsltAvt *avt, xpathResultSet *nodes,
            const char *dflt, std::string &out) {
    if (!avt) {
        out = dflt;
        return XSLT_OK;
    }
    char *v;
    size_t len;
    if (xsltEvalAvt(st, key.node, avt, st->currentNode, nodes, 0, &v, &len)) return XSLT_ERR;
    out.assign(v, len);
    domFree(v);
    return XSLT_OK;
}

int readSpec(xsltState *st, xsltSortKey &key, xpathResultSet *nodes, KeySpec &sp) {
    std::string t;
    if (avtWord(st, key, key.dataType, nodes, "text", t)) return XSLT_ERR;
    if (t == "number") sp.number = true;
    else if (t != "text" && t.find(':') == std::string::npos)
        return xsltError(st, key.node, "data-type must be text, number or a prefixed name");
    if (avtWord(st, key, key.order, nodes, "ascending", t)) return XSLT_ERR;
    if (t == "descending") sp.descending = true;
    else if (t != "ascending") return xsltError(st, key.node, "order must be ascending or descending");
    if (avtWord(st, key, key.caseOrder, nodes, "upper-first", t)) return XSLT_ERR;
    if (t == "lower-first") sp.lowerFirst = true;
    else if (t != "upper-first")
        return xsltError(st, key.node, "case-order must be lower-first or upper-first");
    return avtWord(st, key, key.lang, nodes, "", t);
}

/* The string value of the key for the node at index i of nodes. */
int keyString(xsltState *st, xsltSortKey &key, xpathResultSet *nodes, int i,
              xpathResultSet *scratch, const char **s, size_t *len, char **owned) {
    *owned = nullptr;
    domNode *node = nodes->nodes[i];
    if (!key.select) {
        *owned = xpathGetStringValue(node, len);
        *s = *owned;
        return XSLT_OK;
    }
    xpathRSFree(scratch);
    if (xsltEval(st, key.node, key.select, node, nodes, i, scratch)) return XSLT_ERR;
    *s = xpathStringTerminated(scratch, len, owned);
    return XSLT_OK;
}

} // namespace

int xsltSortNodes(xsltState *st, xsltInstr *in, xpathResultSet *nodes) {
    int n = nodes->nr_nodes;
    if (n < 2 || !in->nsorts) return XSLT_OK;
    Columns c;
    int nk = c.nk = in->nsorts;
    c.specs.resize((size_t)nk);
    for (int k = 0; k < nk; k++)
        if (readSpec(st, in->sorts[k], nodes, c.specs[(size_t)k])) return XSLT_ERR;
    bool anyNumber = false, anyText = false;
    for (const KeySpec &sp : c.specs) (sp.number ? anyNumber : anyText) = true;
    if (anyNumber) c.numbers.resize((size_t)n * (size_t)nk);
    if (anyText) c.texts.resize((size_t)n * (size_t)nk);
    /* every key on the original order: position() and last() are those
     * of the unsorted list */
    xpathResultSet scratch;
    xpathRSInit(&scratch);
    for (int k = 0; k < nk; k++) {
        xsltSortKey &key = in->sorts[k];
        const KeySpec &sp = c.specs[(size_t)k];
        for (int i = 0; i < n; i++) {
            const char *s;
            size_t len;
            char *owned;
            if (keyString(st, key, nodes, i, &scratch, &s, &len, &owned)) {
                xpathRSFree(&scratch);
                return XSLT_ERR;
            }
            size_t at = (size_t)i * (size_t)nk + (size_t)k;
            if (sp.number) {
                int special;
                c.numbers[at] = xpathStringToNumberLen(s, len, &special);
            } else {
                c.texts[at] = addText(c, s, len);
            }
            domFree(owned);
        }
    }
    xpathRSFree(&scratch);
    std::vector<int> order((size_t)n);
    for (int i = 0; i < n; i++) order[(size_t)i] = i;
    std::stable_sort(order.begin(), order.end(), [&c, nk](int a, int b) {
        size_t ra = (size_t)a * (size_t)nk, rb = (size_t)b * (size_t)nk;
        for (int k = 0; k < nk; k++) {
            const KeySpec &sp = c.specs[(size_t)k];
            int r = sp.number ? compareNumber(c.numbers[ra + k], c.numbers[rb + k])
                              : compareText(c, c.texts[ra + k], c.texts[rb + k], sp.lowerFirst);
            if (sp.descending) r = -r;
            if (r) return r < 0;
        }
        return false;
    });
    std::vector<domNode *> sorted((size_t)n);
    for (int i = 0; i < n; i++) sorted[(size_t)i] = nodes->nodes[order[(size_t)i]];
    if (nodes->intvalue) {
        /* borrowed: make it our own */
        nodes->nodes = static_cast<domNode **>(domAlloc((size_t)n * sizeof(domNode *)));
        nodes->allocated = n;
        nodes->intvalue = 0;
    }
    memcpy(nodes->nodes, sorted.data(), (size_t)n * sizeof(domNode *));
    return XSLT_OK;
}
