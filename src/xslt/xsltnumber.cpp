/*
 * xsltnumber.cpp --
 *
 *	xsl:number: the numbers of the current node at level single, multiple
 *	or any (count and from patterns), or of the value expression, written
 *	through the parsed format (prefix, tokens with their separators,
 *	suffix) with optional grouping.
 *
 *	Counting is remembered per instruction for the run: for a parent, the
 *	last node numbered among its children and its number, so numbering the
 *	children of one parent in order costs O(1) per node; at level any the
 *	last node numbered and its count, so the walk back in document order
 *	stops there.  The memo is used only when the count pattern gives the
 *	same answer whenever it is asked (no variables, no script functions).
 *	All walks are iterative, whatever the depth of the document.
 */

#include "xslt/xsltint.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <vector>

/* =========================================================================
 * Formats
 * ========================================================================= */

namespace {

/* Letters and digits of any script separate tokens from separators. */
bool isAlnum(uint32_t c) {
    if (c < 0x80) return (c >= '0' && c <= '9') || ((c | 32) >= 'a' && (c | 32) <= 'z');
    return c <= 0xFFFF ? Tcl_UniCharIsAlnum((int)c) != 0 : false;
}

bool isDigit(uint32_t c) {
    if (c < 0x80) return c >= '0' && c <= '9';
    return c <= 0xFFFF && Tcl_UniCharIsDigit((int)c);
}

/* The value of a decimal digit: its place in the run of digits below it
 * (digits come in runs of ten from their zero). */
int digitValue(uint32_t c) {
    int n = 0;
    while (c > 0 && isDigit(c - 1)) { c--; n++; }
    return n % 10;
}

struct Chars {
    std::vector<uint32_t> cp;
    std::vector<size_t> at;    /* byte offset of each */
};

} // namespace

void xsltFreeNumberFormat(xsltNumberFormat *f) {
    if (!f) return;
    domFree(f->text);
    domFree(f->tokens);
    domFree(f);
}

/* Parses a format: the prefix (leading characters that are no letter or
 * digit), tokens (runs of letters and digits) each with the separator
 * after it, and the suffix (the separator after the last token).  A token
 * of decimal digits of one script ending in its 1, the others its 0, is
 * a decimal numbering in those digits, as wide at least as the token;
 * "A", "a", "I", "i" are letters and roman numerals; any other token
 * numbers in decimal digits. */
int xsltParseNumberFormat(const char *text, size_t len, xsltNumberFormat **out,
                          const char **errMsg) {
    *out = nullptr;
    Chars ch;
    for (size_t i = 0; i < len;) {
        uint32_t cp;
        int n = xsltUtf8Decode(text + i, len - i, &cp);
        if (!n) {
            *errMsg = "xsl:number: UTF-8 form of character longer than 4 Byte";
            return XSLT_ERR;
        }
        ch.cp.push_back(cp);
        ch.at.push_back(i);
        i += (size_t)n;
    }
    ch.at.push_back(len);
    xsltNumberFormat *f = static_cast<xsltNumberFormat *>(domAllocZero(sizeof(xsltNumberFormat)));
    f->text = domStrndup(text, len);
    size_t n = ch.cp.size(), i = 0;
    std::vector<xsltNumberToken> toks;
    while (i < n && !isAlnum(ch.cp[i])) i++;
    f->prefix = f->text;
    f->prefixLen = (int)ch.at[i];
    while (i < n) {
        size_t s = i;
        while (i < n && isAlnum(ch.cp[i])) i++;
        xsltNumberToken t{0, 1, '0', nullptr, 0};
        uint32_t last = ch.cp[i - 1];
        size_t tl = i - s;
        bool family = isDigit(last) && digitValue(last) == 1;
        for (size_t k = s; family && k + 1 < i; k++) family = ch.cp[k] == last - 1;
        /* "A", "a", "I", "i" and "0...1" stand alone: a letter or digit
         * right after them is an error */
        uint32_t first = ch.cp[s];
        size_t z = s;
        while (z < i && ch.cp[z] == '0') z++;
        bool letter = first == 'A' || first == 'a' || first == 'I' || first == 'i';
        bool ascii1 = z < i && ch.cp[z] == '1';
        if (!family && (letter ? tl > 1 : ascii1 && z + 1 < i)) {
            xsltFreeNumberFormat(f);
            *errMsg = "xsl:number: Wrong syntax in format attribute";
            return XSLT_ERR;
        }
        if (family) {
            t.zero = last - 1;
            t.minWidth = (int)tl;
        } else if (letter) {
            t.kind = first == 'A' ? 1 : first == 'a' ? 2 : first == 'I' ? 3 : 4;
        }
        size_t sepStart = i;
        while (i < n && !isAlnum(ch.cp[i])) i++;
        t.sep = f->text + ch.at[sepStart];
        t.sepLen = (int)(ch.at[i] - ch.at[sepStart]);
        toks.push_back(t);
    }
    if (toks.empty()) {
        toks.push_back(xsltNumberToken{0, 1, '0', nullptr, 0});
        f->suffix = f->text + len;
        f->suffixLen = 0;
    } else {
        xsltNumberToken &lastTok = toks.back();
        f->suffix = lastTok.sep;
        f->suffixLen = lastTok.sepLen;
        lastTok.sep = nullptr;
        lastTok.sepLen = 0;
    }
    f->ntokens = (int)toks.size();
    f->tokens = static_cast<xsltNumberToken *>(domAlloc(toks.size() * sizeof(xsltNumberToken)));
    memcpy(f->tokens, toks.data(), toks.size() * sizeof(xsltNumberToken));
    *out = f;
    return XSLT_OK;
}

namespace {

/* One number of the list: a count, or a value that may be beyond the
 * integers (then written as XPath writes the number). */
struct Num {
    bool exact;       /* v holds it */
    long long v;
    double d;
};

struct Grouping {
    const char *sep = nullptr;
    size_t sepLen = 0;
    long size = 0;
};

void decimal(std::string &out, long long v, int minWidth, uint32_t zero, const Grouping &g) {
    char buf[32];
    unsigned long long u = v < 0 ? 0ull - (unsigned long long)v : (unsigned long long)v;
    int n = snprintf(buf, sizeof buf, "%llu", u);
    std::string digits;
    if (n < minWidth) digits.assign((size_t)(minWidth - n), '0');
    digits.append(buf, (size_t)n);
    if (v < 0) out += '-';
    size_t len = digits.size();
    for (size_t i = 0; i < len; i++) {
        if (i && g.sep && g.size > 0 && (len - i) % (size_t)g.size == 0) out.append(g.sep, g.sepLen);
        if (zero == '0') out += digits[i];
        else xsltUtf8Append(out, zero + (uint32_t)(digits[i] - '0'));
    }
}

void letters(std::string &out, long long v, bool upper) {
    char buf[32];
    int n = 0;
    unsigned long long u = (unsigned long long)v;
    while (u > 0) {
        u--;
        buf[n++] = (char)((upper ? 'A' : 'a') + (int)(u % 26));
        u /= 26;
    }
    while (n > 0) out += buf[--n];
}

void roman(std::string &out, long long v, bool upper) {
    static const struct { const char *up, *low; int value; } digits[] = {
        {"M", "m", 1000}, {"CM", "cm", 900}, {"D", "d", 500}, {"CD", "cd", 400},
        {"C", "c", 100},  {"XC", "xc", 90},  {"L", "l", 50},  {"XL", "xl", 40},
        {"X", "x", 10},   {"IX", "ix", 9},   {"V", "v", 5},   {"IV", "iv", 4},
        {"I", "i", 1}};
    for (auto &d : digits) {
        while (v >= d.value) {
            out += upper ? d.up : d.low;
            v -= d.value;
        }
    }
}

void formatOne(std::string &out, const Num &num, const xsltNumberToken &t, const Grouping &g) {
    if (!num.exact) {
        char buf[400];
        int n = xpathFormatNumber(num.d, buf);
        out.append(buf, (size_t)n);
        return;
    }
    long long v = num.v;
    switch (t.kind) {
    case 1:
    case 2:
        if (v >= 1) { letters(out, v, t.kind == 1); return; }
        break;
    case 3:
    case 4:
        if (v >= 1 && v <= 3999) { roman(out, v, t.kind == 3); return; }
        break;
    default:
        break;
    }
    decimal(out, v, t.minWidth, t.zero, g);
}

/* The whole list through the format. */
void formatList(std::string &out, const std::vector<Num> &nums, const xsltNumberFormat *f,
                const Grouping &g) {
    out.append(f->prefix, (size_t)f->prefixLen);
    int ti = 0;
    for (size_t i = 0; i < nums.size(); i++) {
        const xsltNumberToken &t = f->tokens[ti];
        formatOne(out, nums[i], t, g);
        if (i + 1 == nums.size()) break;
        if (t.sep) {
            out.append(t.sep, (size_t)t.sepLen);
            if (ti + 1 < f->ntokens) ti++;
        } else if (ti > 0 && f->tokens[ti - 1].sep) {
            out.append(f->tokens[ti - 1].sep, (size_t)f->tokens[ti - 1].sepLen);
        } else {
            out += '.';
        }
    }
    out.append(f->suffix, (size_t)f->suffixLen);
}

} // namespace

/* =========================================================================
 * Counting
 * ========================================================================= */

namespace {

/* Identity of a node that survives the reuse of its memory. */
struct Stamp {
    uint64_t doc = 0;
    unsigned long number = 0;
    bool operator==(const Stamp &o) const { return doc == o.doc && number == o.number; }
};
Stamp stampOf(domNode *n) {
    return Stamp{n->ownerDocument->documentNumber, (unsigned long)n->nodeNumber};
}

struct SiblingMemo {
    Stamp parent;
    domNode *last = nullptr;
    long long number = 0;
    /* once children are numbered out of order (for the kind of rep without
     * count): the number of every child, 1 plus the children before it
     * that count, by node number from base; or, when the node numbers of
     * the children spread too far for that, the node numbers of the
     * children that count, in order */
    bool table = false;
    domNode *rep = nullptr;
    uint32_t base = 0;
    std::vector<uint32_t> dense;
    std::vector<uint32_t> counted;
    /* worth keeping once the numbering moves to another parent: a walk
     * back over the siblings would cost more than a few steps */
    bool worthKeeping() const { return table || number > 64; }
};

struct AnyMemo {
    domNode *last = nullptr;
    Stamp stamp;
    long long count = 0;
};

/* The parent numbered last is kept aside; the map holds only parents
 * whose memo saves more than a short walk, so numbering the children of
 * many small parents one after the other does not fill it. */
struct InstrMemo {
    SiblingMemo recent;
    domNode *recentParent = nullptr;
    std::unordered_map<domNode *, SiblingMemo> siblings;
    AnyMemo any;

    SiblingMemo &of(domNode *parent) {
        Stamp stamp = stampOf(parent);
        if (recentParent == parent && recent.parent == stamp) return recent;
        auto it = siblings.find(parent);
        if (it != siblings.end()) {
            if (!(it->second.parent == stamp)) {
                it->second = SiblingMemo();
                it->second.parent = stamp;
            }
            return it->second;
        }
        if (recentParent && recent.worthKeeping()) siblings[recentParent] = std::move(recent);
        recent = SiblingMemo();
        recent.parent = stamp;
        recentParent = parent;
        return recent;
    }
};

} // namespace

struct xsltNumberRun {
    std::unordered_map<const xsltInstr *, InstrMemo> memos;
};

void xsltFreeNumberRun(xsltState *st) {
    delete st->numberRun;
    st->numberRun = nullptr;
}

void xsltFreeNumber(xsltNumber *n) {
    if (!n) return;
    xpathFreeAst(n->count);
    xpathFreeAst(n->from);
    xpathFreeAst(n->value);
    xsltFreeAvt(n->format);
    xsltFreeAvt(n->lang);
    xsltFreeAvt(n->letterValue);
    xsltFreeAvt(n->groupSep);
    xsltFreeAvt(n->groupSize);
    xsltFreeNumberFormat(n->fixed);
    domFree(n);
}

namespace {

struct Counter {
    xsltState *st;
    xsltInstr *in;
    xsltNumber *num;
    domNode *current;
    InstrMemo *memo;     /* or null */

    bool isNS(domNode *n) const {
        return n->nodeType == ATTRIBUTE_NODE && (coerceToAttrNode(n)->nodeFlags & IS_NS_DECLARATION);
    }

    /* Without count: the same node type and expanded name as the current
     * node. */
    bool sameKind(domNode *n) const {
        domNode *c = current;
        if (n == c) return true;
        bool rootC = xsltIsRoot(c), rootN = xsltIsRoot(n);
        if (rootC || rootN) return rootC && rootN;
        switch (c->nodeType) {
        case ELEMENT_NODE:
            return n->nodeType == ELEMENT_NODE && strcmp(xsltLocalPart(n->nodeName), xsltLocalPart(c->nodeName)) == 0 &&
                   strcmp(xsltNodeURI(n), xsltNodeURI(c)) == 0;
        case ATTRIBUTE_NODE: {
            if (n->nodeType != ATTRIBUTE_NODE || isNS(n) != isNS(c)) return false;
            domAttrNode *a = coerceToAttrNode(n), *b = coerceToAttrNode(c);
            if (isNS(c)) return strcmp(a->nodeName, b->nodeName) == 0;
            return strcmp(xsltLocalPart(a->nodeName), xsltLocalPart(b->nodeName)) == 0 &&
                   strcmp(xsltNodeURI(n), xsltNodeURI(c)) == 0;
        }
        case TEXT_NODE:
        case CDATA_SECTION_NODE:
            return n->nodeType == TEXT_NODE || n->nodeType == CDATA_SECTION_NODE;
        case COMMENT_NODE:
            return n->nodeType == COMMENT_NODE;
        case PROCESSING_INSTRUCTION_NODE: {
            if (n->nodeType != PROCESSING_INSTRUCTION_NODE) return false;
            domProcessingInstructionNode *a = coerceToProcessingInstructionNode(n);
            domProcessingInstructionNode *b = coerceToProcessingInstructionNode(c);
            return a->targetLength == b->targetLength &&
                   memcmp(a->targetValue, b->targetValue, (size_t)a->targetLength) == 0;
        }
        default:
            return false;
        }
    }

    /* 1 match, 0 no match, -1 error */
    int matches(const xpathAst *pattern, domNode *n) {
        char *msg = nullptr;
        int rc = xpathMatches(pattern, in->node, n, &st->xcbs, &msg);
        if (rc < 0) {
            xsltErrorOwned(st, in->node, msg);
            return -1;
        }
        domFree(msg);
        return rc ? 1 : 0;
    }
    int counts(domNode *n) { return num->count ? matches(num->count, n) : (sameKind(n) ? 1 : 0); }
    int stops(domNode *n) { return num->from ? matches(num->from, n) : 0; }

    static domNode *parentOf(domNode *n) {
        if (n->nodeType == ATTRIBUTE_NODE) return coerceToAttrNode(n)->parentNode;
        if (xsltIsRoot(n)) return nullptr;
        return n->parentNode ? n->parentNode : n->ownerDocument->rootNode;
    }

    /* The number of n among its siblings: 1 plus the preceding siblings
     * that count.  -1 on error. */
    /* The table of the children of parent that count; false when their
     * node numbers do not follow document order. */
    int buildTable(domNode *parent, SiblingMemo &m) {
        m.counted.clear();
        m.dense.clear();
        uint32_t prev = 0;
        size_t children = 0;
        for (domNode *c = parent->firstChild; c; c = c->nextSibling, children++) {
            if (c->nodeNumber <= prev && prev) return 0;
            prev = c->nodeNumber;
            int k = counts(c);
            if (k < 0) return -1;
            if (k) m.counted.push_back(c->nodeNumber);
        }
        m.table = true;
        m.rep = current;
        /* one read per number where the children's node numbers lie close
         * enough together (their descendants come between them) */
        uint32_t first = parent->firstChild->nodeNumber;
        size_t span = (size_t)(prev - first) + 1;
        if (span <= 32 * children + 4096) {
            m.base = first;
            m.dense.assign(span, 0);
            uint32_t before = 0;
            size_t next = 0;
            for (domNode *c = parent->firstChild; c; c = c->nextSibling) {
                bool counted = next < m.counted.size() && m.counted[next] == c->nodeNumber;
                m.dense[c->nodeNumber - first] = before + 1;
                if (counted) {
                    before++;
                    next++;
                }
            }
            m.counted.clear();
            m.counted.shrink_to_fit();
        }
        return 1;
    }

    long long fromTable(const SiblingMemo &m, domNode *n) const {
        if (!m.dense.empty()) return m.dense[n->nodeNumber - m.base];
        auto it = std::lower_bound(m.counted.begin(), m.counted.end(), n->nodeNumber);
        return (long long)(it - m.counted.begin()) + 1;
    }

    long long siblingNumber(domNode *n) {
        if (n->nodeType == ATTRIBUTE_NODE || xsltIsRoot(n)) return 1;
        domNode *parent = parentOf(n);
        SiblingMemo *m = nullptr;
        if (memo && parent) {
            m = &memo->of(parent);
            bool kindOK = num->count || (m->last && sameKind(m->last));
            if (m->last == n && kindOK) return m->number;
            if (m->table && (num->count || sameKind(m->rep))) return fromTable(*m, n);
        }
        long long count = 1;
        int steps = 0;
        bool done = false;
        for (domNode *s = domSiblingBefore(n); s; s = domSiblingBefore(s)) {
            if (m && s == m->last && (num->count || sameKind(s))) {
                count += m->number;
                done = true;
                break;
            }
            if (m && ++steps > 64) {
                /* numbered out of order: all children at once */
                int rc = buildTable(parent, *m);
                if (rc < 0) return -1;
                if (rc) return fromTable(*m, n);
                m = nullptr;
            }
            int c = counts(s);
            if (c < 0) return -1;
            count += c;
        }
        (void)done;
        if (m) {
            m->last = n;
            m->number = count;
        }
        return count;
    }

    /* level single and multiple: the counted nodes of the ancestor-or-self
     * axis below the nearest ancestor matching from, innermost first. */
    int levels(bool multiple, std::vector<Num> &out) {
        for (domNode *n = current; n; n = parentOf(n)) {
            if (n != current) {
                int s = stops(n);
                if (s < 0) return XSLT_ERR;
                if (s) break;
            }
            int c = counts(n);
            if (c < 0) return XSLT_ERR;
            if (!c) continue;
            long long v = siblingNumber(n);
            if (v < 0) return XSLT_ERR;
            out.push_back(Num{true, v, 0});
            if (!multiple) break;
        }
        for (size_t i = 0, j = out.size(); i + 1 < j; i++, j--) std::swap(out[i], out[j - 1]);
        return XSLT_OK;
    }

    /* The node before n in a walk backwards through document order over
     * the preceding and ancestor nodes (attributes only as the start). */
    static domNode *before(domNode *n) {
        if (n->nodeType == ATTRIBUTE_NODE) return coerceToAttrNode(n)->parentNode;
        if (domSiblingBefore(n)) {
            domNode *p = domSiblingBefore(n);
            while (p->nodeType == ELEMENT_NODE && domLastChild(p)) p = domLastChild(p);
            return p;
        }
        return parentOf(n);
    }

    /* level any before the node numbered last (nodes numbered backwards),
     * and nearer to it than to the start of the document: its count less
     * the nodes that count after the current one up to it, found walking
     * forwards.  1 with *count set, 0 when that does not serve, -1 on
     * error.  Not with from (a from node may lie between). */
    int fromNext(const AnyMemo &m, long long *count) {
        if (num->from || current->nodeType == ATTRIBUTE_NODE) return 0;
        Stamp here = stampOf(current);
        if (here.doc != m.stamp.doc || here.number >= m.stamp.number ||
            m.stamp.number - here.number >= here.number)
            return 0;
        long long between = 0;
        domNode *top = current->ownerDocument->rootNode;
        for (domNode *n = domNextInSubtree(current, top); n; n = domNextInSubtree(n, top)) {
            int c = counts(n);
            if (c < 0) return -1;
            between += c;
            if (n == m.last && stampOf(n) == m.stamp) {
                /* without count the memo holds the count of its own kind */
                if (!num->count && !sameKind(n)) return 0;
                *count = m.count - between;
                return 1;
            }
            if (n->nodeNumber > m.stamp.number) break;
        }
        return 0;
    }

    /* level any: the counted nodes up to the current one, after the last
     * node before it that matches from. */
    int any(std::vector<Num> &out) {
        long long count = 0;
        AnyMemo *m = memo && memo->any.last ? &memo->any : nullptr;
        int ahead = m ? fromNext(*m, &count) : 0;
        if (ahead < 0) return XSLT_ERR;
        for (domNode *n = current; n && !ahead; n = before(n)) {
            if (n != current) {
                int s = stops(n);
                if (s < 0) return XSLT_ERR;
                if (s) break;
                if (m && n == m->last && stampOf(n) == m->stamp && (num->count || sameKind(n))) {
                    count += m->count;
                    break;
                }
            }
            int c = counts(n);
            if (c < 0) return XSLT_ERR;
            count += c;
        }
        if (memo && current->nodeType != ATTRIBUTE_NODE) {
            memo->any.last = current;
            memo->any.stamp = stampOf(current);
            memo->any.count = count;
        }
        out.push_back(Num{true, count, 0});
        return XSLT_OK;
    }
};

/* The number of the value expression: rounded; beyond 64 bits written as
 * XPath writes the rounded number. */
Num valueNumber(double d) {
    double r = xpathRound(d);
    if (r >= -9.2e18 && r <= 9.2e18) return Num{true, (long long)r, r};
    return Num{false, 0, r};
}

} // namespace

/* =========================================================================
 * The instruction
 * ========================================================================= */

int xsltExecNumber(xsltState *st, xsltInstr *in, domNode *node, xpathResultSet *ctxSet,
                   int ctxPos) {
    xsltNumber *num = in->number;
    std::vector<Num> nums;
    const char *special = nullptr;   /* NaN or an infinity */
    if (num->value) {
        xpathResultSet r;
        xpathRSInit(&r);
        if (xsltEval(st, in->node, num->value, node, ctxSet, ctxPos, &r)) return XSLT_ERR;
        int sp;
        double d = xpathFuncNumber(&r, &sp);
        xpathRSFree(&r);
        if (std::isnan(d)) special = "NaN";
        else if (std::isinf(d)) special = d > 0 ? "Infinity" : "-Infinity";
        else nums.push_back(valueNumber(d));
    } else {
        InstrMemo *memo = nullptr;
        if (num->memo) {
            if (!st->numberRun) st->numberRun = new xsltNumberRun();
            memo = &st->numberRun->memos[in];
        }
        Counter c{st, in, num, node, memo};
        int rc = num->level == 2 ? c.any(nums) : c.levels(num->level == 1, nums);
        if (rc) return XSLT_ERR;
        /* nothing found at level single or multiple: no output at all */
        if (nums.empty()) return XSLT_OK;
    }
    /* the format and grouping */
    xsltNumberFormat *f = num->fixed, *own = nullptr;
    if (!f) {
        char *text;
        size_t len;
        if (xsltEvalAvt(st, in->node, num->format, node, ctxSet, ctxPos, &text, &len)) return XSLT_ERR;
        const char *msg = nullptr;
        int rc = xsltParseNumberFormat(text, len, &own, &msg);
        domFree(text);
        if (rc) return xsltError(st, in->node, "%s", msg);
        f = own;
    }
    Grouping g;
    char *sepText = nullptr;
    int rc = XSLT_OK;
    if (num->groupSep && num->groupSize) {
        size_t sl, zl;
        char *sizeText = nullptr;
        rc = xsltEvalAvt(st, in->node, num->groupSep, node, ctxSet, ctxPos, &sepText, &sl);
        if (!rc) rc = xsltEvalAvt(st, in->node, num->groupSize, node, ctxSet, ctxPos, &sizeText, &zl);
        if (!rc) {
            char *end;
            long size = strtol(sizeText, &end, 10);
            while (xsltIsWS((unsigned char)*end)) end++;
            if (end == sizeText || *end || size <= 0)
                rc = xsltError(st, in->node, "The value of \"grouping-size\" must evaluate to a positive integer.");
            g.sep = sepText;
            g.sepLen = sl;
            g.size = size;
        }
        domFree(sizeText);
    }
    /* lang and letter-value are read; the numbering is the same for all */
    for (xsltAvt *a : {num->lang, num->letterValue}) {
        if (rc || !a) continue;
        char *v;
        size_t l;
        rc = xsltEvalAvt(st, in->node, a, node, ctxSet, ctxPos, &v, &l);
        if (!rc) domFree(v);
    }
    if (!rc) {
        std::string out;
        if (special) {
            out.append(f->prefix, (size_t)f->prefixLen);
            out += special;
            out.append(f->suffix, (size_t)f->suffixLen);
        } else {
            formatList(out, nums, f, g);
        }
        xsltAppendText(st, out.data(), out.size(), 0);
    }
    domFree(sepText);
    xsltFreeNumberFormat(own);
    return rc;
}
