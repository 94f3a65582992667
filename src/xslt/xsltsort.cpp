/*
 * xsltsort.cpp --
 *
 *	xsl:sort: the sort keys of apply-templates and for-each.  Every key is
 *	evaluated once per node, then the nodes are put in order by one stable
 *	sort that compares the keys in their order of significance, so nodes
 *	equal in every key keep document order.
 */

#include "xslt/xsltint.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

struct KeySpec {
    bool number;
    bool descending;
    bool lowerFirst;
};

/* Text comparison: case-blind first, then length, then the first
 * differing character (lower case first when asked). */
int compareText(const std::string &a, const std::string &b, bool lowerFirst) {
    int na = Tcl_NumUtfChars(a.c_str(), (int)a.size());
    int nb = Tcl_NumUtfChars(b.c_str(), (int)b.size());
    int n = na < nb ? na : nb;
    int c = Tcl_UtfNcasecmp(a.c_str(), b.c_str(), (unsigned long)n);
    if (c) return c;
    if (na != nb) return na < nb ? -1 : 1;
    const char *p = a.c_str(), *q = b.c_str();
    for (int i = 0; i < na; i++) {
        Tcl_UniChar x = 0, y = 0;
        p += Tcl_UtfToUniChar(p, &x);
        q += Tcl_UtfToUniChar(q, &y);
        if (x != y) {
            int d = (int)x - (int)y;
            return lowerFirst ? -d : d;
        }
    }
    return 0;
}

int compareNumber(double a, double b) {
    bool na = std::isnan(a), nb = std::isnan(b);
    if (na || nb) return na == nb ? 0 : na ? -1 : 1;
    return a < b ? -1 : a > b ? 1 : 0;
}

} // namespace

int xsltSortNodes(xsltState *st, xsltInstr *in, xpathResultSet *nodes) {
    int n = nodes->nr_nodes;
    if (n < 2 || !in->nsorts) return XSLT_OK;
    int nk = in->nsorts;
    std::vector<KeySpec> specs((size_t)nk);
    std::vector<std::string> texts((size_t)n * (size_t)nk);
    std::vector<double> numbers((size_t)n * (size_t)nk);
    /* the node array may be borrowed: sort a private copy */
    xpathResultSet ctx = *nodes;
    for (int k = 0; k < nk; k++) {
        xsltSortKey &key = in->sorts[k];
        KeySpec &sp = specs[(size_t)k];
        sp.number = false;
        sp.descending = false;
        sp.lowerFirst = false;
        domNode *cur = st->currentNode;
        char *v;
        size_t len;
        if (key.dataType) {
            if (xsltEvalAvt(st, key.node, key.dataType, cur, nodes, 0, &v, &len)) return XSLT_ERR;
            std::string t(v, (size_t)len);
            domFree(v);
            if (t == "number") sp.number = true;
            else if (t != "text" && t.find(':') == std::string::npos)
                return xsltError(st, key.node, "data-type must be text, number or a prefixed name");
        }
        if (key.order) {
            if (xsltEvalAvt(st, key.node, key.order, cur, nodes, 0, &v, &len)) return XSLT_ERR;
            std::string t(v, (size_t)len);
            domFree(v);
            if (t == "descending") sp.descending = true;
            else if (t != "ascending") return xsltError(st, key.node, "order must be ascending or descending");
        }
        if (key.caseOrder) {
            if (xsltEvalAvt(st, key.node, key.caseOrder, cur, nodes, 0, &v, &len)) return XSLT_ERR;
            std::string t(v, (size_t)len);
            domFree(v);
            if (t == "lower-first") sp.lowerFirst = true;
            else if (t != "upper-first")
                return xsltError(st, key.node, "case-order must be lower-first or upper-first");
        }
        for (int i = 0; i < n; i++) {
            domNode *node = nodes->nodes[i];
            std::string &txt = texts[(size_t)i * nk + k];
            if (!key.select) {
                size_t l;
                char *s = xpathGetStringValue(node, &l);
                txt.assign(s, (size_t)l);
                domFree(s);
            } else {
                xpathResultSet r;
                xpathRSInit(&r);
                if (xsltEval(st, key.node, key.select, node, &ctx, i, &r)) return XSLT_ERR;
                size_t l;
                char *owned;
                const char *s = xpathStringTerminated(&r, &l, &owned);
                txt.assign(s, (size_t)l);
                domFree(owned);
                xpathRSFree(&r);
            }
            if (sp.number) {
                int special;
                numbers[(size_t)i * nk + k] = xpathStringToNumberLen(txt.data(), (int)txt.size(), &special);
            }
        }
    }
    std::vector<int> order((size_t)n);
    for (int i = 0; i < n; i++) order[(size_t)i] = i;
    std::stable_sort(order.begin(), order.end(), [&](int a, int b) {
        for (int k = 0; k < nk; k++) {
            const KeySpec &sp = specs[(size_t)k];
            int c = sp.number ? compareNumber(numbers[(size_t)a * nk + k], numbers[(size_t)b * nk + k])
                              : compareText(texts[(size_t)a * nk + k], texts[(size_t)b * nk + k], sp.lowerFirst);
            if (sp.descending) c = -c;
            if (c) return c < 0;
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
