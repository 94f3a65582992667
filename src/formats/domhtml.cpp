/*
 * domhtml.cpp --
 *
 *	The tolerant HTML parser behind "dom parse -html": one pass over the
 *	bytes that builds the document directly, with HTML habits.  Tag and
 *	attribute names are lower-cased; the empty elements of HTML never take
 *	content; a, b, option, p and pre close an open element of the same
 *	name; an end tag closes every open element up to the one it names as
 *	long as each of them may be left open; script and style hold raw text;
 *	an attribute without a value takes its own name; the HTML named
 *	character references are understood; stray end tags are ignored.
 *	Namespaces are not processed.  Without forest mode an html element is
 *	made around the content when the first element is not one.
 *
 *	The open elements live on an explicit stack, and every distinct name
 *	carries a count of its open elements, so an end tag that matches
 *	nothing costs O(1) and deep input costs no C stack.
 */

#include "formats/htmlentities.h"
#include "formats/markupint.h"

namespace {

/* =========================================================================
 * Element classes (by lower-cased name)
 * ========================================================================= */

enum : uint32_t {
    F_EMPTY       = 0x001,   /* never takes content */
    F_CLOSE_SAME  = 0x002,   /* closes an open element of the same name */
    F_LEAVE_OPEN  = 0x004,   /* may be left open by an end tag further up */
    F_OPEN_AT_END = 0x008,   /* may be left open at the end of the input */
    F_RAW         = 0x010,   /* raw text content */
    F_HTML        = 0x020,
    F_OPTION      = 0x040,
    F_TABLE       = 0x080,
    F_DIV         = 0x100,
    F_FORM        = 0x200,
    F_BODY        = 0x400,
    F_TR_TD       = 0x800
};

struct NameClass {
    const char *name;
    uint32_t    flags;
};

constexpr NameClass nameClasses[] = {
    {"a", F_CLOSE_SAME | F_LEAVE_OPEN},
    {"area", F_EMPTY},
    {"b", F_CLOSE_SAME | F_LEAVE_OPEN},
    {"base", F_EMPTY},
    {"basefont", F_EMPTY},
    {"body", F_OPEN_AT_END | F_BODY},
    {"br", F_EMPTY},
    {"col", F_EMPTY},
    {"colgroup", F_LEAVE_OPEN | F_OPEN_AT_END},
    {"dd", F_LEAVE_OPEN | F_OPEN_AT_END},
    {"div", F_DIV},
    {"dt", F_LEAVE_OPEN | F_OPEN_AT_END},
    {"embed", F_EMPTY},
    {"font", F_LEAVE_OPEN},
    {"form", F_LEAVE_OPEN | F_FORM},
    {"frame", F_EMPTY},
    {"head", F_LEAVE_OPEN | F_OPEN_AT_END},
    {"hr", F_EMPTY},
    {"html", F_LEAVE_OPEN | F_OPEN_AT_END | F_HTML},
    {"i", F_LEAVE_OPEN},
    {"img", F_EMPTY},
    {"input", F_EMPTY},
    {"isindex", F_EMPTY},
    {"keygen", F_EMPTY},
    {"li", F_LEAVE_OPEN | F_OPEN_AT_END},
    {"link", F_EMPTY},
    {"meta", F_EMPTY},
    {"noscript", F_LEAVE_OPEN},
    {"option", F_CLOSE_SAME | F_LEAVE_OPEN | F_OPEN_AT_END | F_OPTION},
    {"p", F_CLOSE_SAME | F_LEAVE_OPEN | F_OPEN_AT_END},
    {"param", F_EMPTY},
    {"pre", F_CLOSE_SAME},
    {"script", F_RAW},
    {"source", F_EMPTY},
    {"spacer", F_EMPTY},
    {"span", F_LEAVE_OPEN},
    {"style", F_RAW},
    {"table", F_TABLE},
    {"tbody", F_LEAVE_OPEN | F_OPEN_AT_END},
    {"td", F_LEAVE_OPEN | F_OPEN_AT_END | F_TR_TD},
    {"tfoot", F_LEAVE_OPEN | F_OPEN_AT_END},
    {"th", F_LEAVE_OPEN | F_OPEN_AT_END},
    {"thead", F_LEAVE_OPEN | F_OPEN_AT_END},
    {"tr", F_LEAVE_OPEN | F_OPEN_AT_END | F_TR_TD},
    {"track", F_EMPTY},
    {"tt", F_LEAVE_OPEN},
    {"ul", F_LEAVE_OPEN | F_OPEN_AT_END},
    {"wbr", F_EMPTY},
};

constexpr bool classesSorted() {
    for (size_t i = 1; i < sizeof nameClasses / sizeof nameClasses[0]; i++) {
        const char *a = nameClasses[i - 1].name, *b = nameClasses[i].name;
        while (*a && *a == *b) a++, b++;
        if ((unsigned char)*a >= (unsigned char)*b) return false;
    }
    return true;
}
static_assert(classesSorted(), "name classes must be sorted for binary search");

uint32_t classifyElement(const char *name, size_t len) {
    size_t lo = 0, hi = sizeof nameClasses / sizeof nameClasses[0];
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        const char *c = nameClasses[mid].name;
        size_t clen = strlen(c);
        int cmp = memcmp(name, c, len < clen ? len : clen);
        if (cmp == 0) cmp = len < clen ? -1 : (len > clen ? 1 : 0);
        if (cmp == 0) return nameClasses[mid].flags;
        if (cmp < 0) hi = mid;
        else lo = mid + 1;
    }
    return 0;
}

/* Whether an open element of class flags may be closed implicitly by an
 * end tag of class endFlags that names an element further up. */
inline bool mayBeLeftOpen(uint32_t flags, uint32_t endFlags) {
    return (flags & F_LEAVE_OPEN) || (endFlags & F_BODY) ||
           ((flags & F_DIV) && (endFlags & F_FORM)) ||
           ((flags & F_TABLE) && (endFlags & F_TR_TD));
}

/* Windows-1252 meanings of the references 128..159, as HTML reads them
 * (0: the code point stays). */
constexpr uint16_t windows1252[32] = {
    0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
    0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
    0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
    0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};

/* Decodes the character references of s[0..n) into out (appended).  In
 * attribute values a legacy name without ";" stays as written when "=" or
 * an ASCII letter or digit follows it. */
void decodeReferences(const char *s, size_t n, bool inAttr, markupBuffer &out) {
    const char *p = s, *e = s + n;
    out.reserve(n);
    while (p < e) {
        const char *amp = static_cast<const char *>(memchr(p, '&', (size_t)(e - p)));
        if (!amp) {
            out.put(p, (size_t)(e - p));
            return;
        }
        out.put(p, (size_t)(amp - p));
        const char *q = amp + 1;
        p = q;
        if (q < e && *q == '#') {
            /* "&#" digits ";" or "&#x" hex digits ";" */
            const char *digits = q + 1;
            bool hex = digits < e && (*digits == 'x' || *digits == 'X');
            if (hex) digits++;
            unsigned long v;
            const char *r = markupScanNumber(digits, e, hex, &v);
            if (r == digits || r >= e || *r != ';') {
                out.putc('&');
                continue;
            }
            unsigned cp = (unsigned)v;
            if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
                cp = 0xFFFD;
            } else if (cp >= 0x80 && cp <= 0x9F && windows1252[cp - 0x80]) {
                cp = windows1252[cp - 0x80];
            }
            markupPutUtf8(out, cp);
            p = r + 1;
            continue;
        }
        const char *r = q;
        while (r < e && markupIsAlnum((unsigned char)*r)) r++;
        size_t len = (size_t)(r - q);
        htmlEntityValue v;
        if (len && r < e && *r == ';' && htmlEntityLookup(q, len, &v)) {
            p = r + 1;
        } else if (len && (len = htmlEntityLegacyPrefix(q, len, &v)) != 0) {
            const char *after = q + len;
            if (inAttr && after < e && (*after == '=' || markupIsAlnum((unsigned char)*after))) {
                out.putc('&');
                continue;
            }
            p = after;
        } else {
            out.putc('&');
            continue;
        }
        markupPutUtf8(out, (unsigned)v.cp1);
        if (v.cp2) markupPutUtf8(out, (unsigned)v.cp2);
    }
}

/* =========================================================================
 * The parser
 * ========================================================================= */

struct OpenElement {
    domNode *node;
    uint32_t entry;   /* index in the element name map */
};

struct HtmlParser {
    const char             *start;
    const char             *p;
    const char             *end;
    domDocument            *doc;
    const domBuildOptions *opt;
    domMarkupError         *error;
    markupNameMap           elements;
    markupNameMap           attributes;
    markupBuffer            name;     /* the lower-cased name being read */
    markupBuffer            value;    /* decoded text or attribute value */
    OpenElement            *stack = nullptr;
    size_t                  depth = 0;
    size_t                  stackCap = 0;
    bool                    sawElement = false;
    bool                    done = false;

    HtmlParser(const char *data, size_t len, domDocument *d, const domBuildOptions *o,
               domMarkupError *err)
        : start(data), p(data), end(data + len), doc(d), opt(o), error(err),
          elements(d, &d->elementNameTable, classifyElement),
          attributes(d, &d->attributeNameTable, nullptr) {}
    ~HtmlParser() { domFree(stack); }
    HtmlParser(const HtmlParser &) = delete;
    HtmlParser &operator=(const HtmlParser &) = delete;

    bool run();

  private:
    bool fail(const char *message, const char *at) {
        markupFail(error, message, (long long)(at - start));
        return false;
    }
    domNode *parent() const { return depth ? stack[depth - 1].node : doc->rootNode; }
    markupNameEntry &entry(uint32_t i) const { return elements.entries[i]; }

    /* Lower-cases s[0..n) into name (NUL-terminated); returns the hash. */
    uint32_t lowerName(const char *s, size_t n) {
        name.len = 0;
        name.reserve(n);
        uint32_t h = 2166136261u;
        for (size_t i = 0; i < n; i++) {
            unsigned char c = markupLower((unsigned char)s[i]);
            name.data[i] = (char)c;
            h = (h ^ c) * 16777619u;
        }
        name.len = n;
        name.terminate();
        return h;
    }

    void push(domNode *node, uint32_t e) {
        if (depth == stackCap) {
            stackCap = stackCap ? stackCap * 2 : 64;
            stack = static_cast<OpenElement *>(domRealloc(stack, sizeof(OpenElement) * stackCap));
        }
        stack[depth].node = node;
        stack[depth].entry = e;
        depth++;
        entry(e).open++;
    }
    void pop() {
        depth--;
        entry(stack[depth].entry).open--;
    }

    domNode *newElement(uint32_t e) {
        domNode *node = domNewElementRecord(doc, 0);
        node->nodeName = entry(e).name;
        domLinkLastChild(parent(), node);
        sawElement = true;
        return node;
    }
    void newText(domNodeType type, const char *s, size_t n) {
        domTextNode *t = domNewTextRecord(doc, type, s, (int)n, 0);
        domLinkLastChild(parent(), asNode(t));
    }

    void text(const char *s, const char *e);
    bool startTag();
    bool attributesOf(domNode *node, const char *lt, const char **pos);
    bool endTag();
    bool declaration();
    bool processingInstruction();
    bool endOfInput();
};

/* Text up to the next markup: dropped when whitespace only (unless kept)
 * or outside every element (unless in forest mode). */
void HtmlParser::text(const char *s, const char *e) {
    if (!depth && !opt->forest) return;
    const char *q = s;
    while (q < e && markupIsSpace((unsigned char)*q)) q++;
    if (q == e && opt->ignoreWhiteSpaces) return;
    size_t n = (size_t)(e - s);
    if (n > (size_t)INT_MAX) n = (size_t)INT_MAX;
    if (memchr(q, '&', (size_t)(e - q))) {
        value.len = 0;
        decodeReferences(s, n, false, value);
        newText(TEXT_NODE, value.data, value.len);
    } else {
        newText(TEXT_NODE, s, n);
    }
}

/* The attributes of a start tag, from *pos up to "<", ">", "/" (left at
 * *pos).  attribute = name (S* "=" S* value)? */
bool HtmlParser::attributesOf(domNode *node, const char *lt, const char **pos) {
    const char *q = *pos;
    domAttrNode **tail = &node->firstAttr;
    for (;;) {
        while (q < end && markupIsSpace((unsigned char)*q)) q++;
        if (q >= end) return fail("Missing \">\"", lt);
        unsigned char c = (unsigned char)*q;
        if (c == '<' || c == '>' || c == '/') break;
        /* the name: its first byte always belongs to it */
        const char *ns = q++;
        while (q < end && *q != '=' && *q != '>' && !markupIsSpace((unsigned char)*q) &&
               !(*q == '/' && q + 1 < end && q[1] == '>'))
            q++;
        if (q >= end) return fail("Missing \">\"", lt);
        const char *ne = q;
        while (q < end && markupIsSpace((unsigned char)*q)) q++;
        if (q >= end) return fail("Missing \">\"", lt);
        const char *vs = nullptr, *ve = nullptr;
        if (*q == '=') {
            q++;
            while (q < end && markupIsSpace((unsigned char)*q)) q++;
            if (q >= end) return fail("Missing \">\"", lt);
            if (*q == '"' || *q == '\'') {
                const char *close =
                    static_cast<const char *>(memchr(q + 1, *q, (size_t)(end - q - 1)));
                if (!close) return fail("Unterminated string", q);
                vs = q + 1;
                ve = close;
                q = close + 1;
            } else if (*q != '>') {
                vs = q;
                while (q < end && *q != '>' && !markupIsSpace((unsigned char)*q)) q++;
                if (q >= end) return fail("Missing \">\"", lt);
                ve = q;
            }
        }
        uint32_t h = lowerName(ns, (size_t)(ne - ns));
        uint32_t ai = attributes.intern(name.data, name.len, h);
        const markupNameEntry &an = attributes.entries[ai];
        const char *v;
        size_t vlen;
        if (!vs) {
            v = an.name;
            vlen = an.length;
        } else if (memchr(vs, '&', (size_t)(ve - vs))) {
            value.len = 0;
            decodeReferences(vs, (size_t)(ve - vs), true, value);
            v = value.data;
            vlen = value.len;
        } else {
            v = vs;
            vlen = (size_t)(ve - vs);
        }
        if (vlen > (size_t)INT_MAX - 1) vlen = (size_t)INT_MAX - 1;
        domAttrNode *attr = domNewAttrRecord(doc, v, (int)vlen);
        attr->nodeName = an.name;
        attr->parentNode = node;
        if (an.length == 2 && an.name[0] == 'i' && an.name[1] == 'd' &&
            domRegisterId(doc, node, attr->nodeValue)) {
            attr->nodeFlags |= IS_ID_ATTRIBUTE;
        }
        *tail = attr;
        tail = &attr->nextSibling;
    }
    *pos = q;
    return true;
}

/* A start tag at p ("<" and an ASCII letter).  Names of ASCII letters,
 * digits, "-", ".", ":" and "_" are lower-cased; other names must be
 * custom element names and are kept as written; anything else makes the
 * "<" ordinary text. */
bool HtmlParser::startTag() {
    const char *lt = p;
    const char *s = p + 1;
    const char *q = s;
    bool ascii = true;
    while (q < end) {
        unsigned char c = (unsigned char)*q;
        if (c == '/' || c == '>' || c == '<' || markupIsSpace(c)) break;
        if (!(markupIsAlnum(c) || c == '-' || c == '.' || c == ':' || c == '_')) ascii = false;
        q++;
    }
    if (q >= end) return fail("Missing \">\"", lt);
    uint32_t h;
    if (ascii) {
        h = lowerName(s, (size_t)(q - s));
    } else {
        name.len = 0;
        name.put(s, (size_t)(q - s));
        name.terminate();
        if (!domIsHTML5CustomName(name.data)) {
            /* not a tag: the "<" starts ordinary text */
            const char *next = static_cast<const char *>(memchr(p + 1, '<', (size_t)(end - p - 1)));
            if (!next) next = end;
            text(p, next);
            p = next;
            return true;
        }
        h = markupHash(name.data, name.len);
    }
    uint32_t e = elements.intern(name.data, name.len, h);
    uint32_t flags = entry(e).flags;

    if (depth && (flags & F_CLOSE_SAME) && stack[depth - 1].entry == e) pop();
    if (!depth && !opt->forest && !(flags & F_HTML)) {
        uint32_t html = elements.intern("html", 4, markupHash("html", 4));
        push(newElement(html), html);
    }
    domNode *node = newElement(e);
    if (!attributesOf(node, lt, &q)) return false;

    bool selfClosed = false;
    if (*q == '/') {
        if (q + 1 >= end || q[1] != '>') return fail("Syntax Error", q);
        selfClosed = true;
        q += 2;
    } else if (*q == '>') {
        q++;
    }
    p = q;

    if (flags & F_RAW) {
        /* raw text up to "</" S* name, the name not followed by a letter
         * or digit */
        size_t nlen = entry(e).length;
        const char *tagName = entry(e).name;
        const char *r = p, *stop = end;
        while (r < end) {
            const char *lt2 = static_cast<const char *>(memchr(r, '<', (size_t)(end - r)));
            if (!lt2) break;
            r = lt2 + 1;
            if (r >= end || *r != '/') continue;
            const char *t = r + 1;
            while (t < end && markupIsSpace((unsigned char)*t)) t++;
            if ((size_t)(end - t) < nlen) break;
            size_t i = 0;
            while (i < nlen && markupLower((unsigned char)t[i]) == (unsigned char)tagName[i]) i++;
            if (i < nlen) continue;
            if (t + nlen < end && markupIsAlnum((unsigned char)t[nlen])) continue;
            stop = lt2;
            break;
        }
        push(node, e);
        size_t n = (size_t)(stop - p);
        if (n > (size_t)INT_MAX) n = (size_t)INT_MAX;
        newText(TEXT_NODE, p, n);
        p = stop;
        return true;
    }
    if (!(flags & F_EMPTY) && !selfClosed) {
        push(node, e);
    } else if (!depth && !opt->forest) {
        done = true;   /* the top-level element is complete */
    }
    return true;
}

/* An end tag at p ("</").  It closes the open elements up to the one it
 * names, when each of those may be left open; one that names no open
 * element is ignored. */
bool HtmlParser::endTag() {
    const char *lt = p;
    const char *s = p + 2;
    if (s >= end) return fail("Missing \">\"", lt);
    if (*s == '<' || *s == '>' || markupIsSpace((unsigned char)*s)) {
        return fail("Null markup name", lt);
    }
    const char *q = s;
    while (q < end && *q != '<' && *q != '>' && !markupIsSpace((unsigned char)*q)) q++;
    if (q >= end) return fail("Missing \">\"", lt);
    const char *nameEnd = q;
    uint32_t h = lowerName(s, (size_t)(q - s));
    uint32_t found = depth ? elements.find(name.data, name.len, h) : 0;
    if (found && entry(found - 1).open) {
        uint32_t e = found - 1;
        uint32_t endFlags = entry(e).flags;
        domNode *cur = stack[depth - 1].node;
        domNode *last = domLastChild(cur);
        if (last && last->nodeType != ELEMENT_NODE) last = domSiblingBefore(last);
        bool ignore = (endFlags & F_OPTION) && last && last->nodeType == ELEMENT_NODE &&
                      last->nodeName == entry(e).name;
        if (!ignore) {
            size_t k = depth - 1;
            for (; stack[k].entry != e; k--) {
                const markupNameEntry &open = entry(stack[k].entry);
                if (!mayBeLeftOpen(open.flags, endFlags)) {
                    markupBuffer msg;
                    msg.put("Unterminated element '", 22);
                    msg.put(name.data, name.len);
                    msg.put("' (within '", 11);
                    msg.put(open.name, open.length);
                    msg.put("')", 2);
                    msg.terminate();
                    return fail(msg.data, nameEnd);
                }
            }
            while (depth > k) pop();
        }
    }
    while (q < end && markupIsSpace((unsigned char)*q)) q++;
    if (q < end && *q == '>') {
        q++;
    } else if (q >= end || *q != '<') {
        return fail("Missing \">\"", q - 1);
    }
    p = q;
    if (!depth && !opt->forest && sawElement) done = true;
    return true;
}

/* "<!": a comment, a DOCTYPE (skipped), a CDATA section (text), or a
 * bogus comment such as a conditional comment (skipped to the next ">"). */
bool HtmlParser::declaration() {
    const char *lt = p;
    const char *s = p + 2;
    size_t left = (size_t)(end - s);
    if (left >= 2 && s[0] == '-' && s[1] == '-') {
        const char *c = s + 2;
        const char *close = markupFind(c, end, "-->", 3);
        if (!close) return fail("Unterminated comment", lt);
        size_t n = (size_t)(close - c);
        if (n > (size_t)INT_MAX) n = (size_t)INT_MAX;
        newText(COMMENT_NODE, c, n);
        p = close + 3;
        return true;
    }
    if (left >= 7) {
        static const char doctype[] = "doctype";
        size_t i = 0;
        while (i < 7 && markupLower((unsigned char)s[i]) == (unsigned char)doctype[i]) i++;
        if (i == 7) {
            const char *after = markupSkipDoctype(s + 7, end);
            if (!after) return fail("Unterminated DOCTYPE definition", s + 7);
            p = after;
            return true;
        }
    }
    if (left >= 7 && memcmp(s, "[CDATA[", 7) == 0) {
        const char *c = s + 7;
        const char *close = markupFind(c, end, "]]>", 3);
        if (!close) return fail("Unterminated CDATA definition", c);
        if (depth || opt->forest) {
            size_t n = (size_t)(close - c);
            if (n > (size_t)INT_MAX) n = (size_t)INT_MAX;
            newText(TEXT_NODE, c, n);
        }
        p = close + 3;
        return true;
    }
    const char *gt = static_cast<const char *>(memchr(s, '>', left));
    p = gt ? gt + 1 : end;
    return true;
}

/* "<?" target (S+ data)? "?>" */
bool HtmlParser::processingInstruction() {
    const char *s = p + 2;
    const char *close = markupFind(s, end, "?>", 2);
    if (!close) return fail("Unterminated processing instruction(PI)", s);
    domLinkLastChild(parent(), asNode(markupNewPI(doc, s, close)));
    p = close + 2;
    return true;
}

/* The input ends: every element still open must be one that may be left
 * open at the end. */
bool HtmlParser::endOfInput() {
    for (size_t k = depth; k > 0; k--) {
        if (!(entry(stack[k - 1].entry).flags & F_OPEN_AT_END)) {
            return fail("Unexpected end", end);
        }
    }
    return true;
}

bool HtmlParser::run() {
    while (p < end && !done) {
        if (*p != '<') {
            const char *next = static_cast<const char *>(memchr(p, '<', (size_t)(end - p)));
            if (!next) next = end;
            text(p, next);
            p = next;
            continue;
        }
        unsigned char c = p + 1 < end ? (unsigned char)p[1] : 0;
        bool ok;
        if (c == '!') {
            ok = declaration();
        } else if (c == '/') {
            ok = endTag();
        } else if (c == '?') {
            ok = processingInstruction();
        } else if (markupIsAlpha(c)) {
            ok = startTag();
        } else {
            /* an ordinary "<" */
            const char *next = p + 1 < end
                                   ? static_cast<const char *>(memchr(p + 1, '<', (size_t)(end - p - 1)))
                                   : nullptr;
            if (!next) next = end;
            text(p, next);
            p = next;
            ok = true;
        }
        if (!ok) return false;
    }
    if (done) return true;
    return endOfInput();
}

} // namespace

/* =========================================================================
 * Entry point
 * ========================================================================= */

domDocument *domParseHTML(const char *html, size_t length,
                          const domBuildOptions *options, domMarkupError *error) {
    /* The input ends at its first NUL. */
    const void *nul = memchr(html, '\0', length);
    if (nul) length = (size_t)(static_cast<const char *>(nul) - html);
    domDocument *doc = domCreateDoc(nullptr, 0);
    bool ok;
    {
        HtmlParser ps(html, length, doc, options, error);
        ok = ps.run();
    }
    if (!ok) {
        domFreeDocument(doc, nullptr, nullptr);
        return nullptr;
    }
    domSetDocumentElement(doc);
    return doc;
}
