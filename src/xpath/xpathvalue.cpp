/*
 * xpathvalue.cpp --
 *
 *	XPath values (xpathResultSet): building, copying and freeing them,
 *	node-sets in document order, the conversions between booleans,
 *	numbers, strings and node-sets, the string-value of a node, and the
 *	document order of nodes.
 */

#include "xpath/xpathint.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <unordered_map>

/* =========================================================================
 * Small helpers
 * ========================================================================= */

int xpathUtf8Decode(const unsigned char *p, int len, uint32_t *cp) {
    // Zero means no character could be read, because the input is empty, cut short or malformed;
    // *cp is then left alone. Otherwise the result is the number of bytes used. E2 82 AC starts
    // with v = 2, grows to 0x82 and then 0x20AC, and returns 3.
    if (len <= 0) return 0;
    unsigned char c = p[0];
    if (c < 0x80) { *cp = c; return 1; }
    int n;
    uint32_t v;
    if (c >= 0xC0 && c < 0xE0) { n = 2; v = c & 0x1F; }
    else if (c >= 0xE0 && c < 0xF0) { n = 3; v = c & 0x0F; }
    else if (c >= 0xF0 && c < 0xF8) { n = 4; v = c & 0x07; }
    else return 0;
    // The length is checked before any continuation byte is read, so a sequence cut off at the end
    // of the buffer is rejected without reading past it.
    if (len < n) return 0;
    for (int i = 1; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        v = (v << 6) | (p[i] & 0x3F);
    }
    *cp = v;
    return n;
}

// Counts characters, not bytes, and gives -1 as soon as a sequence does not decode.
long xpathUtf8Length(const char *s, size_t len) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    long count = 0;
    size_t i = 0;
    while (i < len) {
        /* eight ASCII bytes at a time */
        if (len - i >= 8) {
            uint64_t w;
            // p + i can have any alignment, so the bytes are copied into w rather than read
            // through a cast pointer.
            memcpy(&w, p + i, 8);
            // The mask picks the top bit of each of the eight bytes. One non-ASCII byte sends only
            // the next character down the slow path; the following round tries eight bytes again.
            if (!(w & 0x8080808080808080ull)) {
                i += 8;
                count += 8;
                continue;
            }
        }
        if (p[i] < 0x80) {
            i++;
            count++;
            continue;
        }
        uint32_t cp;
        // Four bytes is the longest sequence, so the cap loses nothing and keeps the size_t
        // remainder from overflowing the int parameter.
        int l = xpathUtf8Decode(p + i, len - i < 4 ? (int)(len - i) : 4, &cp);
        if (!l) return -1;
        i += (size_t)l;
        count++;
    }
    return count;
}

// The reverse of xpathUtf8Decode: the lead byte carries the length mark and the high bits, each
// later byte six more bits. 0x20AC becomes E2 82 AC.
void xpathUtf8Append(std::vector<char> &out, uint32_t cp) {
    if (cp < 0x80) {
        out.push_back((char)cp);
    } else if (cp < 0x800) {
        out.push_back((char)(0xC0 | (cp >> 6)));
        out.push_back((char)(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back((char)(0xE0 | (cp >> 12)));
        out.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back((char)(0x80 | (cp & 0x3F)));
    } else {
        out.push_back((char)(0xF0 | (cp >> 18)));
        out.push_back((char)(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back((char)(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back((char)(0x80 | (cp & 0x3F)));
    }
}

// Never returns null: a node without a namespace gives "", so callers can compare the result
// directly. The text still belongs to the namespace entry and must not be freed.
const char *xpathNodeURI(domNode *n) {
    int idx;
    domDocument *doc;
    if (n->nodeType == ELEMENT_NODE) {
        idx = n->namespaceIndex;
        doc = n->ownerDocument;
    } else if (n->nodeType == ATTRIBUTE_NODE) {
        domAttrNode *a = coerceToAttrNode(n);
        if (a->nodeFlags & IS_NS_DECLARATION) return "";
        idx = a->namespaceIndex;
        // For an attribute the document is reached through the owning element.
        doc = a->parentNode->ownerDocument;
    } else {
        return "";
    }
    if (idx <= 0) return "";
    domNS *ns = domGetNamespaceByIndex(doc, idx);
    return ns && ns->uri ? ns->uri : "";
}

/* True when n is one of the root node's children. */
static bool isTopLevel(domNode *n) {
    // A missing parent pointer does not settle the matter, since the trees on the document's
    // fragments list have none either. The walk back to the first sibling tells them apart, at a
    // cost that grows with the number of earlier siblings.
    domDocument *doc = n->ownerDocument;
    domNode *first = n;
    while (domSiblingBefore(first)) first = domSiblingBefore(first);
    return doc->rootNode && doc->rootNode->firstChild == first;
}

// The parent as XPath sees it: an attribute's element, the stored parent, or the root node for
// top-level nodes whose parent pointer is null. The root node itself and detached nodes give null.
domNode *xpathParent(domNode *n) {
    if (n->nodeType == ATTRIBUTE_NODE) return coerceToAttrNode(n)->parentNode;
    if (n->parentNode) return n->parentNode;
    if (xpathIsRootNode(n)) return nullptr;
    return isTopLevel(n) ? n->ownerDocument->rootNode : nullptr;
}

// Differs from xpathParent only for attributes, which sit in no child list and so give null.
domNode *xpathChildListOwner(domNode *n) {
    if (n->nodeType == ATTRIBUTE_NODE) return nullptr;
    if (n->parentNode) return n->parentNode;
    if (xpathIsRootNode(n)) return nullptr;
    return isTopLevel(n) ? n->ownerDocument->rootNode : nullptr;
}

/* =========================================================================
 * Building result sets
 * ========================================================================= */

/* A string result with intvalue set borrows its text (from the parsed
 * expression, which outlives the evaluation) instead of owning it. */
static inline bool ownsString(const xpathResultSet *rs) {
    return !(rs->type == StringResult && rs->intvalue);
}

// Must run before rs->type is changed: whether string and nodes are owned or borrowed is read from
// the old type together with intvalue. The type and realvalue are left as they were.
static void clearValue(xpathResultSet *rs) {
    if (rs->string) {
        if (ownsString(rs)) domFree(rs->string);
        rs->string = nullptr;
    }
    rs->string_len = 0;
    if (rs->nodes) {
        if (!(rs->type == xNodeSetResult && rs->intvalue)) domFree(rs->nodes);
        rs->nodes = nullptr;
    }
    rs->nr_nodes = 0;
    rs->allocated = 0;
    // intvalue is a value for booleans and integers but a "borrowed" flag for strings and
    // node-sets, so it must not carry over into the next type.
    rs->intvalue = 0;
}

void rsSetBool(xpathResultSet *rs, long value) {
    clearValue(rs);
    rs->type = BoolResult;
    rs->intvalue = value ? 1 : 0;
}

void rsSetLong(xpathResultSet *rs, long value) {
    clearValue(rs);
    rs->type = IntResult;
    rs->intvalue = value;
}

void rsSetReal(xpathResultSet *rs, double value) {
    clearValue(rs);
    rs->type = RealResult;
    rs->realvalue = value;
}

// NaN and the infinities become result types of their own, so a RealResult made here holds a
// finite number. rsSetReal does no such sorting.
void rsSetNumber(xpathResultSet *rs, double value) {
    if (std::isnan(value)) rsSetNaN(rs);
    else if (std::isinf(value)) { if (value > 0) rsSetInf(rs); else rsSetNInf(rs); }
    else rsSetReal(rs, value);
}

void rsSetNaN(xpathResultSet *rs) { clearValue(rs); rs->type = NaNResult; }
void rsSetInf(xpathResultSet *rs) { clearValue(rs); rs->type = InfResult; }
void rsSetNInf(xpathResultSet *rs) { clearValue(rs); rs->type = NInfResult; }

// Stores a private copy. The old value is freed first, so s must not point into the text rs itself
// owns.
void rsSetStringLen(xpathResultSet *rs, const char *s, size_t len) {
    clearValue(rs);
    rs->type = StringResult;
    if (!s) { s = ""; len = 0; }
    rs->string = domStrndup(s, len);
    rs->string_len = len;
}

void rsSetString(xpathResultSet *rs, const char *s) {
    rsSetStringLen(rs, s, s ? strlen(s) : 0);
}

void rsSetStringBorrowed(xpathResultSet *rs, const char *s, size_t len) {
    clearValue(rs);
    rs->type = StringResult;
    rs->string = const_cast<char *>(s);
    rs->string_len = len;
    // Has to come after clearValue, which resets the flag. Without it the next clearValue would
    // free text that rs does not own.
    rs->intvalue = 1;
}

// Takes over s without copying; it is later released with domFree, so it must come from the
// matching allocator and the caller must not free it.
void rsSetStringOwned(xpathResultSet *rs, char *s, size_t len) {
    clearValue(rs);
    rs->type = StringResult;
    rs->string = s;
    rs->string_len = len;
}

/* Makes the set a node-set with an array of its own and room for one more
 * node. */
static void ownRoom(xpathResultSet *rs) {
    // An empty result turns into a node-set on its first node; results of other types cannot take
    // nodes.
    if (rs->type == EmptyResult) {
        clearValue(rs);
        rs->type = xNodeSetResult;
    } else if (rs->type != xNodeSetResult) {
        DOM_PANIC("rsAddNode on a result that is no node-set");
    }
    if (rs->intvalue) {
        /* borrowed: copy before the first change */
        int cap = rs->nr_nodes + 16;
        domNode **copy = static_cast<domNode **>(domAlloc(cap * sizeof(domNode *)));
        if (rs->nr_nodes) memcpy(copy, rs->nodes, rs->nr_nodes * sizeof(domNode *));
        // The borrowed array is not freed here, as it still belongs to its owner. Clearing
        // intvalue below marks the new array as owned.
        rs->nodes = copy;
        rs->allocated = cap;
        rs->intvalue = 0;
    }
    if (rs->nr_nodes >= rs->allocated) {
        // Doubling keeps repeated adds cheap: 16, 32, 64 and so on. A set made by rsCopy has no
        // spare room, so one with 5 nodes grows to 10 on the next add.
        int cap = rs->allocated ? rs->allocated * 2 : 16;
        rs->nodes = static_cast<domNode **>(domRealloc(rs->nodes, cap * sizeof(domNode *)));
        rs->allocated = cap;
    }
}

// Appends with no check for order or duplicates. The caller must add nodes in document order, each
// once, or call rsSortNodes afterwards.
void rsAddNodeFast(xpathResultSet *rs, domNode *node) {
    ownRoom(rs);
    rs->nodes[rs->nr_nodes++] = node;
}

/* a precedes b in document order. */
static bool nodePrecedes(domNode *a, domNode *b) {
    domDocument *da = xpathDocOf(a), *db = xpathDocOf(b);
    // Stored node numbers can be compared directly only within one document whose numbering is
    // current. In that case xpathOrderOf never touches its order object, which is why null will
    // do.
    if (da == db && !(da->nodeFlags & NEEDS_RENUMBERING)) {
        xpathOrderKey ka = xpathOrderOf(nullptr, a), kb = xpathOrderOf(nullptr, b);
        return ka < kb;
    }
    return domPrecedes(a, b) != 0;
}

/* Inserts in document order unless present; cheap for nodes arriving in
 * order. */
void rsAddNode(xpathResultSet *rs, domNode *node) {
    ownRoom(rs);
    // Scans from the end and relies on the set being in order already. Adding B to [A, C] steps
    // over C, stops at A and inserts at index 1. Nodes that come later are the only ones skipped,
    // so a copy already present is always met before the scan stops.
    int i = rs->nr_nodes - 1;
    while (i >= 0) {
        if (rs->nodes[i] == node) return;
        if (!nodePrecedes(node, rs->nodes[i])) break;
        i--;
    }
    int at = i + 1;
    if (at < rs->nr_nodes)
        memmove(rs->nodes + at + 1, rs->nodes + at, (rs->nr_nodes - at) * sizeof(domNode *));
    rs->nodes[at] = node;
    rs->nr_nodes++;
}

void rsSortNodes(xpathResultSet *rs) {
    if (rs->type != xNodeSetResult || rs->nr_nodes < 2) return;
    // Sorting rewrites the array in place, so a borrowed one is first replaced by a private copy.
    if (rs->intvalue) { ownRoom(rs); }
    xpathOrder *o = xpathOrderNew();
    rs->nr_nodes = xpathSortUnique(o, rs->nodes, rs->nr_nodes);
    xpathOrderFree(o);
}

// The copy owns its text and node array even when from only borrows them; the nodes themselves are
// shared. intvalue is taken over for the sake of booleans and integers, then zeroed where it would
// mean "borrowed".
void rsCopy(xpathResultSet *to, const xpathResultSet *from) {
    xpathRSInit(to);
    to->type = from->type;
    to->intvalue = from->intvalue;
    to->realvalue = from->realvalue;
    if (from->type == StringResult) {
        to->string = domStrndup(from->string ? from->string : "", from->string_len);
        to->string_len = from->string_len;
        to->intvalue = 0;
    } else if (from->type == xNodeSetResult) {
        to->intvalue = 0;
        to->nr_nodes = from->nr_nodes;
        to->allocated = from->nr_nodes;
        if (from->nr_nodes) {
            to->nodes = static_cast<domNode **>(domAlloc(from->nr_nodes * sizeof(domNode *)));
            memcpy(to->nodes, from->nodes, from->nr_nodes * sizeof(domNode *));
        }
    }
}

// Prepares rs for reuse, holding just node or nothing. An owned node array is kept with its
// capacity, so a loop that resets the same set does not allocate each time.
void xpathRSReset(xpathResultSet *rs, domNode *node) {
    if (rs->string) {
        if (ownsString(rs)) domFree(rs->string);
        rs->string = nullptr;
        rs->string_len = 0;
    }
    // A borrowed array cannot be kept for reuse, because later adds would write into memory that
    // belongs to someone else.
    if (rs->type == xNodeSetResult && rs->intvalue) {
        rs->nodes = nullptr;
        rs->allocated = 0;
        rs->intvalue = 0;
    }
    // A true boolean leaves intvalue at 1, which would read as "borrowed" once the type becomes a
    // node-set. For strings this must wait until ownsString has been asked above.
    if (rs->type != xNodeSetResult && rs->type != EmptyResult) rs->intvalue = 0;
    rs->nr_nodes = 0;
    rs->type = rs->nodes ? xNodeSetResult : EmptyResult;
    if (node) rsAddNodeFast(rs, node);
}

// Releases the contents, not the structure, which can be filled again afterwards.
void xpathRSFree(xpathResultSet *rs) {
    clearValue(rs);
    rs->type = EmptyResult;
}

const char *xpathResultType2string(int type) {
    // Indexed by the numeric result type, so the entries must stay in step with the type constants
    // and the bound below.
    static const char *const names[] = {"unknown", "empty", "bool", "number", "number",
                                        "string", "xNodeSet", "number", "number", "number",
                                        "nodes", "attrnodes", "mixed"};
    if (type < 0 || type > 12) return "unknown";
    return names[type];
}

#ifdef SYLV_DEBUG_DUMPS
void rsPrint(const xpathResultSet *rs) {
    switch (rs->type) {
    case EmptyResult: fprintf(stderr, "empty result \n"); break;
    case BoolResult: case IntResult: fprintf(stderr, "boolean result: %ld \n", rs->intvalue); break;
    case RealResult: fprintf(stderr, "real result: %f \n", rs->realvalue); break;
    case StringResult: fprintf(stderr, "string result: -%80s-\n", rs->string ? rs->string : ""); break;
    case NaNResult: fprintf(stderr, "NaN result\n"); break;
    case InfResult: fprintf(stderr, "Inf result\n"); break;
    case NInfResult: fprintf(stderr, "-Inf result\n"); break;
    case xNodeSetResult:
        fprintf(stderr, "nodeSet result (len %d):\n", rs->nr_nodes);
        for (int i = 0; i < rs->nr_nodes; i++) {
            domNode *n = rs->nodes[i];
            if (n->nodeType == ELEMENT_NODE) {
                fprintf(stderr, "%2i domNode%p %s \n", i, (void *)n, n->nodeName);
            } else if (n->nodeType == ATTRIBUTE_NODE) {
                domAttrNode *a = coerceToAttrNode(n);
                fprintf(stderr, "%2i Attr %s='%80s'\n", i, a->nodeName, a->nodeValue);
            } else if (n->nodeType == TEXT_NODE || n->nodeType == CDATA_SECTION_NODE ||
                       n->nodeType == COMMENT_NODE) {
                domTextNode *t = coerceToTextNode(n);
                // Text is printed by length and cut at 60 bytes, so long nodes do not flood the
                // output.
                int l = t->valueLength < 60 ? t->valueLength : 60;
                fprintf(stderr, n->nodeType == COMMENT_NODE ? "%2i domNode%p text:'<!--%.*s-->' \n"
                                                            : "%2i domNode%p text:'%.*s' \n",
                        i, (void *)n, l, t->nodeValue);
            } else {
                fprintf(stderr, "%2i domNode%p\n", i, (void *)n);
            }
        }
        break;
    default: fprintf(stderr, "unknown result type: '%d'!!!\n", rs->type); break;
    }
}
#endif

/* =========================================================================
 * Conversions
 * ========================================================================= */

int xpathFuncBoolean(const xpathResultSet *rs) {
    switch (rs->type) {
    case BoolResult: case IntResult: return rs->intvalue != 0;
    case RealResult: return !std::isnan(rs->realvalue) && rs->realvalue != 0.0;
    // Any non-empty text is true, including "false" and "0"; the content is not looked at.
    case StringResult: return rs->string_len > 0;
    case xNodeSetResult: return rs->nr_nodes > 0;
    case InfResult: case NInfResult: return 1;
    default: return 0;
    }
}

/* Text to number by XPath's Number production: optional whitespace, an
 * optional minus, digits with at most one point (".5" and "5." included),
 * optional whitespace; anything else is NaN.  Locale-independent. */
double xpathStringToNumberLen(const char *str, size_t len, int *NaN) {
    // *NaN reports the kind of result: 0 finite, 1 infinity, -1 minus infinity, 2 not a number. It
    // starts at 2 so that the early returns need not set it.
    const char *p = str, *end = str + len;
    *NaN = 2;
    while (p < end && xpathIsWS((unsigned char)*p)) p++;
    while (end > p && xpathIsWS((unsigned char)end[-1])) end--;
    if (p == end) return NAN;
    bool neg = false;
    // The sign is set aside and applied at the end. A leading plus or a space after the minus
    // leaves no digits to count and ends in NaN.
    if (*p == '-') { neg = true; p++; }
    const char *digits = p;
    int intDigits = 0, fracDigits = 0;
    while (p < end && *p >= '0' && *p <= '9') { p++; intDigits++; }
    if (p < end && *p == '.') {
        p++;
        while (p < end && *p >= '0' && *p <= '9') { p++; fracDigits++; }
    }
    // Rejects "." and "-" for want of digits, and "1e5" or "1.2.3" for leftover text. This check
    // also keeps from_chars below from accepting exponents, which XPath numbers do not have.
    if (p != end || intDigits + fracDigits == 0) return NAN;
    double d = 0.0;
    auto r = std::from_chars(digits, end, d);
    if (r.ec == std::errc::result_out_of_range) {
        /* overflow is infinite, underflow is zero */
        const char *q = digits;
        while (q < end && *q == '0') q++;
        // from_chars does not say which way the value went out of range. A non-zero digit before
        // the point means too large, as in 1 followed by 400 zeros; reaching the point or the end
        // first means too small.
        bool big = q < end && *q != '.';
        d = big ? HUGE_VAL : 0.0;
        *NaN = big ? 1 : 0;
        if (big && neg) *NaN = -1;
        return neg ? -d : d;
    }
    if (r.ec != std::errc() || r.ptr != end) return NAN;
    *NaN = std::isinf(d) ? 1 : 0;
    if (neg) {
        d = -d;
        if (*NaN) *NaN = -1;
    }
    return d;
}

double xpathStringToNumber(const char *str, int *NaN) {
    return xpathStringToNumberLen(str, strlen(str), NaN);
}

// *NaN uses the same codes as xpathStringToNumberLen. A node-set converts through the string-value
// of its first node, so the set should already be in document order; an empty set is NaN.
double xpathFuncNumber(const xpathResultSet *rs, int *NaN) {
    *NaN = 0;
    switch (rs->type) {
    case BoolResult: return rs->intvalue ? 1.0 : 0.0;
    case IntResult: return (double)rs->intvalue;
    case RealResult:
        if (std::isnan(rs->realvalue)) *NaN = 2;
        else if (std::isinf(rs->realvalue)) *NaN = rs->realvalue > 0 ? 1 : -1;
        return rs->realvalue;
    case StringResult: return xpathStringToNumberLen(rs->string, rs->string_len, NaN);
    case xNodeSetResult: {
        if (rs->nr_nodes == 0) { *NaN = 2; return NAN; }
        size_t len;
        const char *s;
        // Reads the node's text where it lies if possible; only otherwise is a temporary string
        // built and freed.
        if (xpathStringInPlace(rs->nodes[0], &s, &len)) return xpathStringToNumberLen(s, len, NaN);
        char *owned = xpathGetStringValue(rs->nodes[0], &len);
        double d = xpathStringToNumberLen(owned, len, NaN);
        domFree(owned);
        return d;
    }
    case NaNResult: *NaN = 2; return NAN;
    case InfResult: *NaN = 1; return HUGE_VAL;
    case NInfResult: *NaN = -1; return -HUGE_VAL;
    default: *NaN = 2; return NAN;
    }
}

/* The shortest text that reads back as d, written without an exponent;
 * -0 is "0". */
int xpathFormatNumber(double d, char *buf) {
    // Returns the length without the terminator. Since no exponent is written, buf must hold
    // several hundred characters: 1e308 alone takes 309 digits.
    if (std::isnan(d)) { strcpy(buf, "NaN"); return 3; }
    if (std::isinf(d)) {
        strcpy(buf, d > 0 ? "Infinity" : "-Infinity");
        return d > 0 ? 8 : 9;
    }
    // Negative zero compares equal to 0.0, so it is caught here before a sign could be written.
    if (d == 0.0) { strcpy(buf, "0"); return 1; }
    char sci[64];
    auto r = std::to_chars(sci, sci + sizeof sci, d, std::chars_format::scientific);
    *r.ptr = '\0';
    /* sci is "[-]D[.DDD]e[+-]XX" */
    const char *p = sci;
    int o = 0;
    if (*p == '-') { buf[o++] = '-'; p++; }
    char digits[32];
    int nd = 0;
    // Gathers the digits without the point, which is placed anew from the exponent: 123.45 arrives
    // as 1.2345e+02 and leaves digits "12345" with exp 2.
    while (*p && *p != 'e') {
        if (*p != '.') digits[nd++] = *p;
        p++;
    }
    int exp = 0;
    if (*p == 'e') {
        p++;
        // from_chars accepts a minus but not a plus, so the plus is stepped over.
        std::from_chars(*p == '+' ? p + 1 : p, sci + strlen(sci), exp);
    }
    while (nd > 1 && digits[nd - 1] == '0') nd--;
    if (exp >= 0) {
        // The point goes in after exp + 1 digits, so "12345" with exp 2 gives 123.45. If digits
        // run out first, zeros fill the places: "15" with exp 3 gives 1500 and no point.
        for (int i = 0; i <= exp || i < nd; i++) {
            if (i == exp + 1) buf[o++] = '.';
            buf[o++] = i < nd ? digits[i] : '0';
        }
    } else {
        buf[o++] = '0';
        buf[o++] = '.';
        // -exp - 1 zeros follow the point: 0.00125 has digits "125" and exp -3, so two zeros come
        // first.
        for (int i = 0; i < -exp - 1; i++) buf[o++] = '0';
        for (int i = 0; i < nd; i++) buf[o++] = digits[i];
    }
    buf[o] = '\0';
    return o;
}

// Always returns a newly allocated string, which the caller must free; *len is its length in
// bytes. An empty node-set leaves the switch and shares the "" at the end.
char *xpathFuncStringLen(const xpathResultSet *rs, size_t *len) {
    char buf[400];
    int n;
    switch (rs->type) {
    case BoolResult:
        *len = rs->intvalue ? 4 : 5;
        return domStrdup(rs->intvalue ? "true" : "false");
    case IntResult:
        n = snprintf(buf, sizeof buf, "%ld", rs->intvalue);
        *len = n;
        return domStrndup(buf, n);
    case RealResult:
        n = xpathFormatNumber(rs->realvalue, buf);
        *len = n;
        return domStrndup(buf, n);
    case StringResult:
        *len = rs->string_len;
        return domStrndup(rs->string ? rs->string : "", rs->string_len);
    case xNodeSetResult:
        if (rs->nr_nodes == 0) break;
        return xpathGetStringValue(rs->nodes[0], len);
    case NaNResult: *len = 3; return domStrdup("NaN");
    case InfResult: *len = 8; return domStrdup("Infinity");
    case NInfResult: *len = 9; return domStrdup("-Infinity");
    default: break;
    }
    *len = 0;
    return domStrdup("");
}

// Avoids a copy for string results and for sets starting with an attribute. The returned pointer
// is then valid only as long as that storage, and *owned stays null. Otherwise *owned holds a new
// string that the caller must free.
const char *xpathStringTerminated(const xpathResultSet *rs, size_t *len, char **owned) {
    *owned = nullptr;
    if (rs->type == StringResult) {
        *len = rs->string_len;
        return rs->string ? rs->string : "";
    }
    if (rs->type == xNodeSetResult && rs->nr_nodes > 0 &&
        rs->nodes[0]->nodeType == ATTRIBUTE_NODE) {
        domAttrNode *a = coerceToAttrNode(rs->nodes[0]);
        *len = a->valueLength;
        return a->nodeValue;
    }
    *owned = xpathFuncStringLen(rs, len);
    return *owned;
}

char *xpathFuncString(const xpathResultSet *rs) {
    size_t len;
    return xpathFuncStringLen(rs, &len);
}

/* The string-value of a node: an element's (or the root node's) text and
 * CDATA descendants joined in document order; the value of attributes,
 * text, CDATA and comments; the data of a processing instruction. */
char *xpathGetStringValue(domNode *node, size_t *strLen) {
    switch (node->nodeType) {
    case ELEMENT_NODE: {
        // The first pass adds up the lengths so that one allocation suffices; the second copies.
        // Both must walk and filter nodes alike, or the copy would not fit the buffer. An element
        // without text gives "".
        size_t total = 0;
        for (domNode *n = node->firstChild; n; n = domNextInSubtree(n, node))
            if (xpathIsTextNode(n)) total += coerceToTextNode(n)->valueLength;
        char *s = static_cast<char *>(domAlloc(total + 1));
        size_t o = 0;
        for (domNode *n = node->firstChild; n; n = domNextInSubtree(n, node)) {
            if (xpathIsTextNode(n)) {
                domTextNode *t = coerceToTextNode(n);
                memcpy(s + o, domTextValue(t), t->valueLength);
                o += t->valueLength;
            }
        }
        s[o] = '\0';
        *strLen = o;
        return s;
    }
    case ATTRIBUTE_NODE: {
        domAttrNode *a = coerceToAttrNode(node);
        *strLen = a->valueLength;
        return domStrndup(a->nodeValue, a->valueLength);
    }
    case TEXT_NODE: case CDATA_SECTION_NODE: case COMMENT_NODE: {
        domTextNode *t = coerceToTextNode(node);
        *strLen = t->valueLength;
        return domStrndup(domTextValue(t), t->valueLength);
    }
    case PROCESSING_INSTRUCTION_NODE: {
        domProcessingInstructionNode *pi = coerceToProcessingInstructionNode(node);
        *strLen = pi->dataLength;
        return domStrndup(pi->dataValue ? pi->dataValue : "", pi->dataLength);
    }
    default:
        *strLen = 0;
        return domStrdup("");
    }
}

char *xpathFuncStringForNode(domNode *node) {
    size_t len;
    return xpathGetStringValue(node, &len);
}

/* round(): the closest integer, halves towards positive infinity. */
double xpathRound(double r) {
    if (std::isnan(r) || std::isinf(r)) return r;
    double f = std::floor(r);
    // Comparing the fraction avoids floor(r + 0.5), where the addition itself can round up:
    // 0.49999999999999994 would become 1. For -2.5 the floor is -3 and the fraction 0.5, giving
    // -2.
    double res = (r - f >= 0.5) ? f + 1.0 : f;
    // Values from -0.5 up to and including -0 round to negative zero, so the sign is put back:
    // -0.3 yields -0, while 0.2 yields plain 0.
    if (res == 0.0 && (r < 0 || std::signbit(r))) return -0.0;
    return res;
}

/* =========================================================================
 * Document order
 * ========================================================================= */

struct xpathOrder {
    // Positions for nodes of shared documents whose stored numbers are out of date. Nodes of
    // several documents share this one map; mapped lists the documents already entered.
    std::unordered_map<const domNode *, uint64_t> map;
    std::vector<domDocument *> mapped;
};

xpathOrder *xpathOrderNew(void) { return new xpathOrder(); }
void xpathOrderFree(xpathOrder *o) { delete o; }

static void buildMap(xpathOrder *o, domDocument *doc) {
    // Numbers the main tree first and lets the count run on through the fragments, so detached
    // nodes sort after it. Attributes get no entry, because xpathOrderOf places them through their
    // element.
    uint64_t k = 1;
    for (domNode *n = doc->rootNode; n; n = domNextInSubtree(n, doc->rootNode))
        o->map[n] = k++;
    for (domNode *top = doc->fragments; top; top = top->nextSibling)
        for (domNode *n = top; n; n = domNextInSubtree(n, top)) o->map[n] = k++;
    o->mapped.push_back(doc);
}

xpathOrderKey xpathOrderOf(xpathOrder *o, domNode *n) {
    // The low half of the key is 0 for the node itself and counts from 1 for its attributes. The
    // second attribute of node 7 gets (7 << 32) | 2, which falls after node 7 and before node 8.
    uint64_t attrIdx = 0;
    if (n->nodeType == ATTRIBUTE_NODE) {
        domAttrNode *a = coerceToAttrNode(n);
        domNode *el = a->parentNode;
        uint64_t i = 1;
        for (domAttrNode *x = el->firstAttr; x && x != a; x = x->nextSibling) i++;
        attrIdx = i;
        n = el;
    }
    domDocument *doc = n->ownerDocument;
    xpathOrderKey key;
    key.doc = doc->documentNumber;
    if (doc->nodeFlags & NEEDS_RENUMBERING) {
        // A document that is not shared can simply be renumbered, and the stored numbers are used
        // below. A shared one is left unchanged, and its order is kept in o's private map instead.
        if (!domIsShared(doc)) {
            domRenumberDocument(doc);
        } else if (o) {
            bool have = std::find(o->mapped.begin(), o->mapped.end(), doc) != o->mapped.end();
            if (!have) buildMap(o, doc);
            auto it = o->map.find(n);
            if (it == o->map.end()) {
                /* the tree changed under a callback: map it again once */
                o->map.clear();
                o->mapped.clear();
                buildMap(o, doc);
                it = o->map.find(n);
            }
            // A node still not found gets the highest position, so it sorts behind the mapped
            // nodes of its document.
            uint64_t k = it == o->map.end() ? 0xFFFFFFFFu : it->second;
            key.key = (k << 32) | attrIdx;
            return key;
        }
    }
    key.key = ((uint64_t)n->nodeNumber << 32) | attrIdx;
    return key;
}

// Works in place and returns the new count; entries past it are leftovers. Keys are computed once
// per node up front rather than in every comparison.
int xpathSortUnique(xpathOrder *o, domNode **nodes, int n) {
    if (n < 2) return n;
    struct Item { xpathOrderKey k; domNode *n; };
    std::vector<Item> items((size_t)n);
    bool sorted = true;
    for (int i = 0; i < n; i++) {
        items[i].k = xpathOrderOf(o, nodes[i]);
        items[i].n = nodes[i];
        // Equal neighbours count as unsorted too, so the early return below is taken only when the
        // order is strict and there are no duplicates to remove.
        if (i && !(items[i - 1].k < items[i].k)) sorted = false;
    }
    if (sorted) return n;
    std::sort(items.begin(), items.end(), [](const Item &a, const Item &b) {
        if (!(a.k == b.k)) return a.k < b.k;
        // Breaking ties by address puts copies of one node side by side even when different nodes
        // have equal keys; the duplicate check below compares neighbours only.
        return a.n < b.n;
    });
    int out = 0;
    for (int i = 0; i < n; i++) {
        // [B, A, B] sorts to A, B, B and is written back as A, B with a count of 2. Distinct nodes
        // with equal keys are both kept.
        if (out && items[i].n == nodes[out - 1]) continue;
        nodes[out++] = items[i].n;
    }
    return out;
}
