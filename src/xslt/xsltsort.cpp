/*
 * xsltsort.cpp --
 *
 *	xsl:sort: the sort keys of apply-templates and for-each.
 *
 *	Every key is evaluated once per node, on the original order of the
 *	nodes (n x k evaluations), into a column: a double per node for number
 *	keys; for text keys the case-folded code points with the original code
 *	points beside them as the tie-break.  Each column then becomes one
 *	64-bit word per node that orders as the key does: numbers mapped to
 *	ordered integers, texts replaced by the rank of their value among the
 *	distinct values of the column (found by hashing, then ranked by one
 *	sort of the distinct values only).  One stable merge sort (O(n log n)
 *	comparisons) orders rows of those words with the node's index, so
 *	nodes equal in every key keep their order, and the sort runs through
 *	memory in sequence instead of chasing the texts of every comparison.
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

/* A number as a word that orders as numbers do, NaN before every number,
 * -0 equal to 0. */
uint64_t numberWord(double d) {
    if (std::isnan(d)) return 0;
    if (d == 0) d = 0;   /* -0 */
    uint64_t bits;
    memcpy(&bits, &d, sizeof bits);
    return (bits & (1ull << 63)) ? ~bits : bits | (1ull << 63);
}

/* The first eight bytes of the UTF-8 form of a text's folded code points,
 * big-endian and padded with zeros: words that differ order as the folded
 * texts do (UTF-8 keeps the order of code points, and no text holds a
 * zero). */
uint64_t foldedPrefix(const Columns &c, const TextRef &t) {
    unsigned char buf[8] = {0};
    size_t n = 0;
    for (uint32_t i = 0; i < t.len && n < 8; i++) {
        uint32_t cp = c.folded[t.off + i];
        unsigned char u[4];
        size_t k;
        if (cp < 0x80) { u[0] = (unsigned char)cp; k = 1; }
        else if (cp < 0x800) { u[0] = (unsigned char)(0xC0 | (cp >> 6)); u[1] = (unsigned char)(0x80 | (cp & 0x3F)); k = 2; }
        else if (cp < 0x10000) { u[0] = (unsigned char)(0xE0 | (cp >> 12)); u[1] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F)); u[2] = (unsigned char)(0x80 | (cp & 0x3F)); k = 3; }
        else { u[0] = (unsigned char)(0xF0 | (cp >> 18)); u[1] = (unsigned char)(0x80 | ((cp >> 12) & 0x3F)); u[2] = (unsigned char)(0x80 | ((cp >> 6) & 0x3F)); u[3] = (unsigned char)(0x80 | (cp & 0x3F)); k = 4; }
        for (size_t j = 0; j < k && n < 8; j++) buf[n++] = u[j];
    }
    uint64_t w = 0;
    for (unsigned char b : buf) w = (w << 8) | b;
    return w;
}

/* The words of text key k: the rank of each node's text among the
 * distinct texts of the column. */
void textWords(const Columns &c, int n, int k, bool lowerFirst, std::vector<uint64_t> &words) {
    int nk = c.nk;
    /* the distinct texts (same original code points), by hashing */
    std::vector<uint32_t> id((size_t)n);
    std::vector<int> firstOf;            /* a node that has each distinct text */
    size_t cap = 16;
    while (cap < (size_t)n * 2) cap <<= 1;
    std::vector<int> slots(cap, -1);     /* distinct ids */
    std::vector<uint64_t> hashes;
    for (int i = 0; i < n; i++) {
        const TextRef &t = c.texts[(size_t)i * (size_t)nk + (size_t)k];
        const uint32_t *o = t.len ? c.original.data() + t.off : nullptr;
        uint64_t h = 1469598103934665603ull;
        for (uint32_t j = 0; j < t.len; j++) h = (h ^ o[j]) * 1099511628211ull;
        size_t at = (size_t)h & (cap - 1);
        for (;; at = (at + 1) & (cap - 1)) {
            int d = slots[at];
            if (d < 0) {
                slots[at] = (int)firstOf.size();
                id[(size_t)i] = (uint32_t)firstOf.size();
                firstOf.push_back(i);
                hashes.push_back(h);
                break;
            }
            const TextRef &u = c.texts[(size_t)firstOf[(size_t)d] * (size_t)nk + (size_t)k];
            if (hashes[(size_t)d] == h && u.len == t.len &&
                (!t.len || memcmp(c.original.data() + u.off, o, t.len * sizeof(uint32_t)) == 0)) {
                id[(size_t)i] = (uint32_t)d;
                break;
            }
        }
    }
    /* the distinct texts in order: by their folded prefix, the rest only
     * where the prefixes are equal */
    struct Distinct {
        uint64_t prefix;
        uint32_t id;
    };
    std::vector<Distinct> order(firstOf.size());
    for (size_t d = 0; d < firstOf.size(); d++) {
        order[d].prefix = foldedPrefix(c, c.texts[(size_t)firstOf[d] * (size_t)nk + (size_t)k]);
        order[d].id = (uint32_t)d;
    }
    std::sort(order.begin(), order.end(), [&](const Distinct &a, const Distinct &b) {
        if (a.prefix != b.prefix) return a.prefix < b.prefix;
        const TextRef &ta = c.texts[(size_t)firstOf[a.id] * (size_t)nk + (size_t)k];
        const TextRef &tb = c.texts[(size_t)firstOf[b.id] * (size_t)nk + (size_t)k];
        return compareText(c, ta, tb, lowerFirst) < 0;
    });
    /* texts that compare equal (stray bytes read as the same code points)
     * share their rank */
    std::vector<uint64_t> rank(firstOf.size());
    uint64_t r = 0;
    for (size_t j = 0; j < order.size(); j++) {
        if (j) {
            const TextRef &ta = c.texts[(size_t)firstOf[order[j - 1].id] * (size_t)nk + (size_t)k];
            const TextRef &tb = c.texts[(size_t)firstOf[order[j].id] * (size_t)nk + (size_t)k];
            if (order[j - 1].prefix != order[j].prefix || compareText(c, ta, tb, lowerFirst) != 0) r++;
        }
        rank[order[j].id] = r;
    }
    for (int i = 0; i < n; i++) words[(size_t)i] = rank[id[(size_t)i]];
}

/* A stable merge sort of n rows of stride words (the keys, then the
 * node's index), bottom-up through a second buffer. */
void sortRows(std::vector<uint64_t> &rows, size_t n, size_t stride, size_t nk) {
    std::vector<uint64_t> other(rows.size());
    uint64_t *from = rows.data(), *to = other.data();
    auto less = [nk](const uint64_t *a, const uint64_t *b) {
        for (size_t k = 0; k < nk; k++)
            if (a[k] != b[k]) return a[k] < b[k];
        return false;
    };
    /* runs of up to 8 rows by insertion first */
    const size_t run = 8;
    std::vector<uint64_t> tmp(stride);
    for (size_t s = 0; s < n; s += run) {
        size_t e = s + run < n ? s + run : n;
        for (size_t i = s + 1; i < e; i++) {
            memcpy(tmp.data(), from + i * stride, stride * sizeof(uint64_t));
            size_t j = i;
            while (j > s && less(tmp.data(), from + (j - 1) * stride)) {
                memcpy(from + j * stride, from + (j - 1) * stride, stride * sizeof(uint64_t));
                j--;
            }
            memcpy(from + j * stride, tmp.data(), stride * sizeof(uint64_t));
        }
    }
    for (size_t width = run; width < n; width *= 2) {
        for (size_t lo = 0; lo < n; lo += 2 * width) {
            size_t mid = lo + width < n ? lo + width : n;
            size_t hi = lo + 2 * width < n ? lo + 2 * width : n;
            size_t i = lo, j = mid, o = lo;
            while (i < mid && j < hi) {
                /* from the right only when strictly smaller: stable */
                const uint64_t *src = less(from + j * stride, from + i * stride) ? from + (j++) * stride
                                                                                 : from + (i++) * stride;
                memcpy(to + (o++) * stride, src, stride * sizeof(uint64_t));
            }
            if (i < mid) memcpy(to + o * stride, from + i * stride, (mid - i) * stride * sizeof(uint64_t));
            o += mid - i;
            if (j < hi) memcpy(to + o * stride, from + j * stride, (hi - j) * stride * sizeof(uint64_t));
        }
        std::swap(from, to);
    }
    if (from != rows.data()) memcpy(rows.data(), from, n * stride * sizeof(uint64_t));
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
    /* node by node, all keys of a node together: its subtree is read
     * once while it is at hand */
    for (int i = 0; i < n; i++) {
        for (int k = 0; k < nk; k++) {
            xsltSortKey &key = in->sorts[k];
            const KeySpec &sp = c.specs[(size_t)k];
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
    /* the rows: one ordered word per key (descending keys inverted), then
     * the index of the node */
    size_t stride = (size_t)nk + 1;
    std::vector<uint64_t> rows((size_t)n * stride);
    std::vector<uint64_t> words((size_t)n);
    for (int k = 0; k < nk; k++) {
        const KeySpec &sp = c.specs[(size_t)k];
        if (sp.number) {
            for (int i = 0; i < n; i++) words[(size_t)i] = numberWord(c.numbers[(size_t)i * (size_t)nk + (size_t)k]);
        } else {
            textWords(c, n, k, sp.lowerFirst, words);
        }
        for (int i = 0; i < n; i++)
            rows[(size_t)i * stride + (size_t)k] = sp.descending ? ~words[(size_t)i] : words[(size_t)i];
    }
    for (int i = 0; i < n; i++) rows[(size_t)i * stride + (size_t)nk] = (uint64_t)i;
    sortRows(rows, (size_t)n, stride, (size_t)nk);
    std::vector<domNode *> sorted((size_t)n);
    for (int i = 0; i < n; i++) sorted[(size_t)i] = nodes->nodes[rows[(size_t)i * stride + (size_t)nk]];
    if (nodes->intvalue) {
        /* borrowed: make it our own */
        nodes->nodes = static_cast<domNode **>(domAlloc((size_t)n * sizeof(domNode *)));
        nodes->allocated = n;
        nodes->intvalue = 0;
    }
    memcpy(nodes->nodes, sorted.data(), (size_t)n * sizeof(domNode *));
    return XSLT_OK;
}
