/*
 * xmlsimple.cpp --
 *
 *	The simple XML scanner behind "dom parse -simple": a small, forgiving
 *	reader that builds the document directly in one pass.  It resolves
 *	namespaces, the five predefined entities and "nbsp" and numeric
 *	character references, and nothing else: no DTD, no external entities,
 *	no check of names or characters, no check for duplicate attributes.
 *	Attributes may come without a value, without "=" and without quotes.
 *	Without forest mode it stops at the end tag of the first top-level
 *	element.
 *
 *	Open elements live on an explicit stack; text is gathered in one
 *	growing buffer and becomes one node when something else follows, so
 *	alternating text and CDATA stays linear.
 */

#include "formats/markupint.h"

namespace {

/* =========================================================================
 * References
 * ========================================================================= */

/* The six names the scanner knows; null for any other. */
const char *predefinedEntity(const char *name, size_t len, size_t *outLen) {
    // Matching is case-sensitive. "nbsp" yields U+00A0 as its two UTF-8 bytes, which is why the
    // text length is stored too.
    static const struct {
        const char *name;
        size_t      len;
        const char *text;
        size_t      textLen;
    } table[] = {
        {"amp", 3, "&", 1}, {"lt", 2, "<", 1},     {"gt", 2, ">", 1},
        {"apos", 4, "'", 1}, {"quot", 4, "\"", 1}, {"nbsp", 4, "\xC2\xA0", 2},
    };
    for (const auto &e : table) {
        if (e.len == len && memcmp(e.name, name, len) == 0) {
            *outLen = e.textLen;
            return e.text;
        }
    }
    return nullptr;
}

/* Decodes the references of s[0..n), appending to out.  Returns false on
 * a malformed reference: a number that is 0, a surrogate or beyond
 * U+10FFFF, a bad digit, letters not closed by ";", or "&" followed by
 * anything but a letter, "#" or ";".  Unknown names stay as written. */
bool decodeReferences(const char *s, size_t n, markupBuffer &out) {
    const char *p = s, *e = s + n;
    // No reference decodes to more bytes than it occupies (the shortest four-byte case,
    // "&#65536;", takes eight), so this one reservation covers the whole result. On failure out
    // keeps what was decoded so far.
    out.reserve(n);
    while (p < e) {
        const char *amp = static_cast<const char *>(memchr(p, '&', (size_t)(e - p)));
        if (!amp) {
            out.put(p, (size_t)(e - p));
            return true;
        }
        out.put(p, (size_t)(amp - p));
        const char *q = amp + 1;
        if (q >= e) return false;
        if (*q == '#') {
            const char *digits = q + 1;
            // Just a lower-case "x" selects hexadecimal; in "&#X41;" the decimal scan stops at the
            // "X", which is not ";", and the reference is rejected.
            bool hex = digits < e && *digits == 'x';
            if (hex) digits++;
            unsigned long v;
            const char *r = markupScanNumber(digits, e, hex, &v);
            if (r >= e || *r != ';') return false;
            // An empty "&#;" arrives here as 0. Overlong numbers arrive as 0x110000, because the
            // scan saturates instead of wrapping round to a valid code point. "&#xA0;" gives 160
            // and is written as C2 A0.
            if (v == 0 || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return false;
            markupPutUtf8(out, (unsigned)v);
            p = r + 1;
            continue;
        }
        if (*q == ';') {
            out.put("&;", 2);
            p = q + 1;
            continue;
        }
        if (!markupIsAlpha((unsigned char)*q)) return false;
        // Names consist of letters alone, so "&frac12;" stops at the "1" and counts as malformed,
        // not as unknown.
        const char *r = q;
        while (r < e && markupIsAlpha((unsigned char)*r)) r++;
        if (r >= e || *r != ';') return false;
        size_t tl;
        const char *text = predefinedEntity(q, (size_t)(r - q), &tl);
        if (text) {
            out.put(text, tl);
            p = r + 1;
        } else {
            // Emits just the "&" and resumes at the name, which the next round copies as ordinary
            // text: "&foo;" comes out unchanged.
            out.putc('&');
            p = q;
        }
    }
    return true;
}

// True for an empty range as well; callers that care about that test the length themselves.
inline bool onlySpace(const char *s, const char *e) {
    while (s < e && markupIsSpace((unsigned char)*s)) s++;
    return s == e;
}

/* =========================================================================
 * The parser
 * ========================================================================= */

struct SimpleParser {
    // Kept so that fail can turn a pointer into a byte offset.
    const char             *start;
    const char             *p;
    const char             *end;
    domDocument            *doc;
    const domBuildOptions *opt;
    domMarkupError         *error;
    // The names are interned in the document's own tables, so nodes can point at them after the
    // parser and its maps are gone.
    markupNameMap           elements;
    markupNameMap           attributes;
    markupBuffer            name;
    markupBuffer            value;
    markupBuffer            text;         /* text of the current parent, not yet a node */
    bool                    pending = false;
    // The nodes belong to the document; the destructor frees just this array. An element's index
    // here equals the depth recorded with its namespace declarations.
    domNode               **stack = nullptr;  /* open elements */
    int                     depth = 0;
    int                     stackCap = 0;
    domActiveNS            *ns = nullptr;     /* namespace declarations in scope */
    int                     nsTop = -1;
    int                     nsCap = 0;
    bool                    done = false;

    SimpleParser(const char *data, size_t len, domDocument *d, const domBuildOptions *o,
                 domMarkupError *err)
        : start(data), p(data), end(data + len), doc(d), opt(o), error(err),
          elements(d, &d->elementNameTable, nullptr),
          attributes(d, &d->attributeNameTable, nullptr) {}
    ~SimpleParser() {
        domFree(stack);
        domFree(ns);
    }
    SimpleParser(const SimpleParser &) = delete;
    SimpleParser &operator=(const SimpleParser &) = delete;

    bool run();

  private:
    // Returns false so that callers can write "return fail(...)". markupFail keeps the first
    // message if one is already set.
    bool fail(const char *message, const char *at) {
        markupFail(error, message, (long long)(at - start));
        return false;
    }
    /* Whether content is kept: inside an element, or anywhere in forest
     * mode. */
    bool open() const { return depth > 0 || opt->forest; }
    domNode *parent() const { return depth ? stack[depth - 1] : doc->rootNode; }

    /* The gathered text becomes a node. */
    void flushText() {
        // Must run before another node is linked to the same parent, and before depth changes, or
        // the text would land after its successor or in the wrong element.
        if (!pending) return;
        // The record constructor takes an int length, so longer text is cut at INT_MAX bytes.
        size_t n = text.len > (size_t)INT_MAX ? (size_t)INT_MAX : text.len;
        domTextNode *t = domNewTextRecord(doc, TEXT_NODE, text.data, (int)n, 0);
        domLinkLastChild(parent(), asNode(t));
        text.len = 0;
        pending = false;
    }
    void newLeaf(domNodeType type, const char *s, size_t n) {
        flushText();
        if (n > (size_t)INT_MAX) n = (size_t)INT_MAX;
        domTextNode *t = domNewTextRecord(doc, type, s, (int)n, 0);
        domLinkLastChild(parent(), asNode(t));
    }

    const char *copyName(const char *s, size_t n, uint32_t *hash) {
        // The name maps need a NUL after the name, which the input does not have. The result lives
        // in a shared buffer and is valid until the next call.
        name.len = 0;
        name.put(s, n);
        name.terminate();
        *hash = markupHash(s, n);
        return name.data;
    }

    void pushNS(domNS *entry) {
        if (nsTop + 1 >= nsCap) {
            nsCap = nsCap ? nsCap * 2 : 8;
            ns = static_cast<domActiveNS *>(domRealloc(ns, sizeof(domActiveNS) * (size_t)nsCap));
        }
        nsTop++;
        // Runs before the element is pushed, so depth is the number of its ancestors. For a
        // top-level element 0 is recorded, and popNS(0) at its end removes the entry.
        ns[nsTop].depth = depth;
        ns[nsTop].ns = entry;
    }
    void popNS(int atDepth) {
        while (nsTop >= 0 && ns[nsTop].depth >= atDepth) nsTop--;
    }
    /* The innermost declaration of the prefix (plen bytes), or null. */
    domNS *findNS(const char *prefix, size_t plen) const {
        // Searching from the top lets an inner declaration hide an outer one of the same prefix.
        // The check of np[plen] keeps "p" from matching "pq"; a plen of 0 finds the default
        // namespace.
        for (int i = nsTop; i >= 0; i--) {
            const char *np = ns[i].ns->prefix;
            if (strncmp(np, prefix, plen) == 0 && np[plen] == '\0') return ns[i].ns;
        }
        return nullptr;
    }

    bool textRun();
    bool startTag();
    bool endTag();
    bool declaration();
    bool processingInstruction();
};

/* Text up to the next "<". */
bool SimpleParser::textRun() {
    const char *s = p;
    const char *e = static_cast<const char *>(memchr(p, '<', (size_t)(end - p)));
    if (!e) e = end;
    p = e;
    // p has already moved on, so dropped text is simply skipped, and outside the kept content its
    // references are not checked. The whitespace test sees the raw source: "&#32;" is not
    // whitespace here.
    if (!open() || (opt->ignoreWhiteSpaces && onlySpace(s, e))) return true;
    if (memchr(s, '&', (size_t)(e - s))) {
        // Appends to what is already gathered, so text on both sides of a merged CDATA section
        // forms one node. An error is reported at the end of the run, not at the reference.
        if (!decodeReferences(s, (size_t)(e - s), text)) return fail("Entity parsing error", e);
    } else {
        text.put(s, (size_t)(e - s));
    }
    pending = true;
    return true;
}

/* "<" name (S* attribute)* S* ("/>" | ">") */
bool SimpleParser::startTag() {
    const char *lt = p;
    const char *s = p + 1;
    const char *q = s;
    while (q < end && *q != '/' && *q != '>' && !markupIsSpace((unsigned char)*q)) q++;
    if (q >= end) return fail("Missing \">\"", lt);
    // Text before the tag belongs ahead of the new element, so it is turned into a node first.
    flushText();
    uint32_t h;
    copyName(s, (size_t)(q - s), &h);
    uint32_t ei = elements.intern(name.data, name.len, h);
    const markupNameEntry &en = elements.entries[ei];
    domNode *node = domNewElementRecord(doc, 0);
    node->nodeName = en.name;
    // Linked at once, so a failure further on in the tag frees the element with the document. The
    // element is not on the stack yet, so parent() is still the enclosing one.
    domLinkLastChild(parent(), node);

    // Two lists put declarations ahead of the other attributes whatever the source order: a="1"
    // xmlns="u" b="2" ends up as xmlns, a, b. declTail is the joint where the plain list is hooked
    // on after each attribute.
    domAttrNode *decls = nullptr, **declTail = &decls;
    domAttrNode *plain = nullptr, **plainTail = &plain;
    for (;;) {
        while (q < end && markupIsSpace((unsigned char)*q)) q++;
        if (q >= end) return fail("Missing \">\"", lt);
        if (*q == '/' || *q == '>') break;
        /* the name; its first byte always belongs to it */
        const char *ns0 = q++;
        while (q < end && *q != '=' && *q != '>' && !markupIsSpace((unsigned char)*q)) q++;
        if (q >= end) return fail("Missing \">\"", lt);
        const char *ne = q;
        while (q < end && markupIsSpace((unsigned char)*q)) q++;
        // Without "=" the next word or quoted string still becomes the value: <e a b> gives a the
        // value "b", not two attributes.
        if (q < end && *q == '=') {
            q++;
            while (q < end && markupIsSpace((unsigned char)*q)) q++;
        }
        if (q >= end) return fail("Missing \">\"", lt);
        const char *vs = nullptr, *ve = nullptr;
        if (*q == '"' || *q == '\'') {
            // Searches for the same quote character that opened the value, so the other quote and
            // ">" may occur inside.
            const char *close = static_cast<const char *>(memchr(q + 1, *q, (size_t)(end - q - 1)));
            if (!close) return fail("Unterminated string", q);
            vs = q + 1;
            ve = close;
            q = close + 1;
        } else if (*q != '>' && !(*q == '/' && q + 1 < end && q[1] == '>')) {
            vs = q;
            while (q < end && *q != '>' && !markupIsSpace((unsigned char)*q)) q++;
            if (q >= end) return fail("Missing \">\"", lt);
            ve = q;
        }
        uint32_t ah;
        copyName(ns0, (size_t)(ne - ns0), &ah);
        uint32_t ai = attributes.intern(name.data, name.len, ah);
        const markupNameEntry &an = attributes.entries[ai];
        const char *v;
        size_t vlen;
        // An attribute without a value gets its own name as value: <e checked> gives
        // checked="checked".
        if (!vs) {
            v = an.name;
            vlen = an.length;
        } else if (memchr(vs, '&', (size_t)(ve - vs))) {
            value.len = 0;
            if (!decodeReferences(vs, (size_t)(ve - vs), value)) {
                return fail("Entity parsing error", lt);
            }
            // Points into the shared value buffer, so it must be used before the next attribute
            // with references overwrites it.
            v = value.terminate();
            vlen = value.len;
        } else {
            v = vs;
            vlen = (size_t)(ve - vs);
        }
        if (vlen > (size_t)INT_MAX - 1) vlen = (size_t)INT_MAX - 1;
        domAttrNode *attr = domNewAttrRecord(doc, v, (int)vlen);
        attr->nodeName = an.name;
        attr->parentNode = node;
        if (an.length >= 5 && memcmp(an.name, "xmlns", 5) == 0) {
            /* a namespace declaration */
            attr->nodeFlags |= IS_NS_DECLARATION;
            domNS *entry;
            if (an.name[5] == ':') {
                const char *prefix = an.name + 6;
                domNS *inScope = findNS(prefix, strlen(prefix));
                // Repeating a prefix with the URI it already has in scope reuses that namespace.
                // Nothing is pushed, since the outer entry outlives this element.
                if (inScope && strcmp(inScope->uri, attr->nodeValue) == 0) {
                    entry = inScope;
                } else {
                    entry = domNewNamespace(doc, prefix, attr->nodeValue);
                    pushNS(entry);
                }
            } else {
                // A default declaration is pushed even with an empty URI, so that it hides an
                // outer default.
                entry = domNewNamespace(doc, "", attr->nodeValue);
                pushNS(entry);
            }
            attr->namespaceIndex = entry->index;
            *declTail = attr;
            declTail = &attr->nextSibling;
        } else {
            *plainTail = attr;
            plainTail = &attr->nextSibling;
        }
        /* the element holds its attributes at once, so that a failure
         * later in the tag frees them with the document */
        *declTail = plain;
        node->firstAttr = decls;
    }

    /* namespaces of the element and its prefixed attributes */
    if (nsTop >= 0) {
        // Resolved after the attribute loop because a declaration may follow its use, as in <p:e
        // xmlns:p="u">. An undeclared prefix is no error; the node just keeps the index it was
        // created with.
        const char *colon = strchr(node->nodeName, ':');
        if (colon) {
            domNS *found = findNS(node->nodeName, (size_t)(colon - node->nodeName));
            if (found) node->namespaceIndex = found->index;
        } else {
            domNS *def = findNS("", 0);
            // An empty URI cancels the default namespace, so the element is left without one.
            if (def && def->uri[0]) node->namespaceIndex = def->index;
        }
        // Starts behind the declarations. Attributes without a prefix are skipped, as the default
        // namespace does not apply to them.
        for (domAttrNode *a = plain; a; a = a->nextSibling) {
            const char *ac = strchr(a->nodeName, ':');
            if (!ac) continue;
            domNS *found = findNS(a->nodeName, (size_t)(ac - a->nodeName));
            if (found) a->namespaceIndex = found->index;
        }
    }

    if (*q == '/') {
        if (q + 1 >= end || q[1] != '>') return fail("Syntax Error", q);
        p = q + 2;
        // An empty element is never pushed, so its declarations, recorded at the current depth,
        // are dropped here and not in endTag.
        popNS(depth);
        if (!depth && !opt->forest) done = true;
        return true;
    }
    p = q + 1;
    if (depth == stackCap) {
        stackCap = stackCap ? stackCap * 2 : 64;
        stack = static_cast<domNode **>(domRealloc(stack, sizeof(domNode *) * (size_t)stackCap));
    }
    stack[depth++] = node;
    /* input that ends right after the only open element's start tag */
    if (p == end && depth == 1) done = true;
    return true;
}

/* "</" name S* ">" closing the innermost open element. */
bool SimpleParser::endTag() {
    const char *lt = p;
    // A stray end tag fails in forest mode too.
    if (!depth) return fail("Syntax error", lt);
    // Has to come before depth drops, while parent() is still the element being closed.
    flushText();
    domNode *node = stack[depth - 1];
    const char *s = p + 2;
    const char *n = node->nodeName;
    size_t i = 0;
    while (n[i] && s + i < end && s[i] == n[i]) i++;
    const char *q = s + i;
    // A non-zero n[i] means the names differ or the input ended inside the name. Otherwise the
    // next byte must end the name, so </ab> does not close <a>. Input ending right after the name
    // falls through to the missing ">" error.
    if (n[i] || (q < end && *q != '>' && !markupIsSpace((unsigned char)*q))) {
        return fail("Unterminated element", q);
    }
    while (q < end && markupIsSpace((unsigned char)*q)) q++;
    if (q >= end || *q != '>') return fail("Missing \">\"", q - 1);
    p = q + 1;
    // Decrement first: the element's declarations carry its stack index, which is the new depth.
    // Closing the second of two open elements pops entries of depth 1 and keeps those of depth 0.
    depth--;
    popNS(depth);
    if (!depth && !opt->forest) done = true;
    return true;
}

/* "<!": a comment, a CDATA section or a DOCTYPE (skipped). */
bool SimpleParser::declaration() {
    const char *lt = p;
    const char *s = p + 2;
    // Cannot underflow: run has checked that p + 1 is inside the input, so s is at most end.
    size_t left = (size_t)(end - s);
    if (left >= 2 && s[0] == '-' && s[1] == '-') {
        const char *c = s + 2;
        // The search starts after the opening "--", so "<!-->" is not a complete comment.
        const char *close = markupFind(c, end, "-->", 3);
        if (!close) return fail("Unterminated comment", lt);
        // No test of open(): comments beside the top-level element are kept under the root node
        // even without forest mode.
        newLeaf(COMMENT_NODE, c, (size_t)(close - c));
        p = close + 3;
        return true;
    }
    if (left >= 7 && memcmp(s, "[CDATA[", 7) == 0) {
        const char *c = s + 7;
        const char *close = markupFind(c, end, "]]>", 3);
        if (!close) return fail("Unterminated CDATA definition", c);
        // Moves on before the open() test, so a section outside the kept content is skipped whole.
        p = close + 3;
        if (!open()) return true;
        size_t len = (size_t)(close - c);
        // False for an empty section. With keepCDATA an empty section therefore still becomes a
        // node, while in merging mode it adds nothing.
        bool ws = len && onlySpace(c, close);
        if (opt->keepCDATA) {
            if (!(ws && opt->ignoreWhiteSpaces)) newLeaf(CDATA_SECTION_NODE, c, len);
        } else if (len && !(ws && opt->ignoreWhiteSpaces)) {
            // Copied literally, without decoding: a<![CDATA[&lt;]]>b becomes one text node holding
            // "a&lt;b".
            text.put(c, len);
            pending = true;
        }
        return true;
    }
    if (left >= 7 && memcmp(s, "DOCTYPE", 7) == 0) {
        // Leaves no node and does not flush, so text before and after a DOCTYPE inside an element
        // stays in one node.
        const char *after = markupSkipDoctype(s + 7, end);
        if (!after) return fail("Unterminated DOCTYPE definition", s + 7);
        p = after;
        return true;
    }
    return fail("Incorrect <!... tag", lt);
}

/* "<?" target (S+ data)? "?>" */
bool SimpleParser::processingInstruction() {
    const char *s = p + 2;
    const char *close = markupFind(s, end, "?>", 2);
    if (!close) return fail("Unterminated processing instruction(PI)", s);
    flushText();
    // The flush above keeps document order. "<?xml ...?>" takes this path as well, since the
    // target is not examined here.
    domLinkLastChild(parent(), asNode(markupNewPI(doc, s, close)));
    p = close + 2;
    return true;
}

bool SimpleParser::run() {
    while (p < end && !done) {
        if (*p != '<') {
            if (!textRun()) return false;
            continue;
        }
        // The dispatch below reads p[1], and the handlers for "</", "<!" and "<?" start at p + 2.
        if (p + 1 >= end) return fail("Missing \">\"", p);
        unsigned char c = (unsigned char)p[1];
        bool ok;
        if (markupIsSpace(c) || c == '>') ok = fail("Null markup name", p);
        else if (c == '/') ok = endTag();
        else if (c == '!') ok = declaration();
        else if (c == '?') ok = processingInstruction();
        else ok = startTag();
        if (!ok) return false;
    }
    // What follows the first top-level element is not read without forest mode: <a/><b/> yields
    // just a.
    if (done) return true;
    // In forest mode the input may end with text that no later tag has flushed; empty input
    // succeeds too.
    if (opt->forest && depth == 0) {
        flushText();
        return true;
    }
    // Reached when an element is still open, or when the input held no element at all outside
    // forest mode.
    return fail("Unexpected end", end);
}

} // namespace

/* =========================================================================
 * Entry point
 * ========================================================================= */

domDocument *domParseSimpleXML(const char *xml, size_t length,
                               const domBuildOptions *options, domMarkupError *error) {
    /* The input ends at its first NUL. */
    const void *nul = memchr(xml, '\0', length);
    // Everything after the NUL is ignored, and "end of input" errors refer to this shortened
    // length.
    if (nul) length = (size_t)(static_cast<const char *>(nul) - xml);
    domDocument *doc = domCreateDoc(options->baseURL, 0);
    if (options->externalEntityCommand) {
        doc->externalEntityCommand = domStrdup(options->externalEntityCommand);
    }
    bool ok;
    {
        // The inner block ends the parser's life, and frees its buffers, before the document it
        // points to is freed or returned.
        SimpleParser ps(xml, length, doc, options, error);
        ok = ps.run();
    }
    if (!ok) {
        // Nodes are linked as soon as they are made, so freeing the document also releases the
        // partly built tree.
        domFreeDocument(doc, nullptr, nullptr);
        return nullptr;
    }
    domSetDocumentElement(doc);
    return doc;
}
