/*
 * domjson.cpp --
 *
 *	The JSON parser.  A single pass over the bytes, without a separate
 *	tokenizer, builds the document as it goes:
 *
 *	  - an object marks the node it is parsed into OBJECT and gets one child
 *	    element per member, named by the member name as unescaped;
 *	  - an array marks its node ARRAY and appends its values in order;
 *	  - strings, numbers, true, false and null become text nodes typed
 *	    STRING, NUMBER, TRUE, FALSE and NULL;
 *	  - an object or array that is a value inside an array gets an element
 *	    of its own, "objectcontainer" or "arraycontainer".
 *
 *	Open containers live on an explicit, growable stack, so the nesting
 *	limit is only a limit and never a C stack depth.
 *
 *	Nodes come from the document's arena (domNewElementRecord,
 *	domNewTextRecord) with a scalar's text inline behind its record, so a
 *	value costs one bump of the arena pointer and no malloc.  A string
 *	without escapes is scanned once (sixteen bytes at a time where SSE2 is
 *	there) and copied straight from the input into its record; only one
 *	with escapes is unescaped through a buffer.  Member names are interned
 *	through a small per-parse cache keyed by their bytes, so the names a
 *	document repeats are looked up in the document's name table once.
 */

#include "formats/domjson.h"
#include "formats/markupint.h"

#include <climits>
#include <cstdint>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

const char *const domJSONParseMessages[3] = {
    "OK",
    "Maximum JSON object/array nesting depth exceeded",
    "JSON syntax error",
};

const char *const domJSONTypeNames[9] = {
    "NONE", "ARRAY", "OBJECT", "NULL", "TRUE", "FALSE", "STRING", "NUMBER", nullptr,
};

namespace {

/* =========================================================================
 * Byte classes
 * ========================================================================= */

/* JSON whitespace: TAB, LF, CR and blank, nothing else. */
inline bool jsonIsSpace(unsigned char c) {
    return c == ' ' || c == '\n' || c == '\r' || c == '\t';
}

inline bool isDigit(unsigned char c) { return c >= '0' && c <= '9'; }

inline bool isAlnum(unsigned char c) {
    return isDigit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

inline int hexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

/* The length of the multi-byte UTF-8 sequence at p (lead byte >= 0x80),
 * or 0 when it is malformed or runs past end.  A 3-byte surrogate form
 * (ED A0..BF xx) is accepted: it is how a lone surrogate is held. */
int utf8SequenceLength(const unsigned char *p, const unsigned char *end) {
    unsigned char c = p[0];
    int n;
    unsigned char lo = 0x80, hi = 0xBF;   /* range of the second byte */
    if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        if (c == 0xE0) lo = 0xA0;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        if (c == 0xF0) lo = 0x90;
        if (c == 0xF4) hi = 0x8F;
    } else {
        return 0;
    }
    if (end - p < n) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    for (int i = 2; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80) return 0;
    }
    return n;
}

/* Scans a number at p: -? (0 | [1-9][0-9]*) (. [0-9]+)? ([eE] [+-]? [0-9]+)?
 * Returns the end of the number, or null with *errAt where it failed. */
const unsigned char *scanNumber(const unsigned char *p, const unsigned char *end,
                                const unsigned char **errAt) {
    if (p < end && *p == '-') p++;
    if (p >= end || !isDigit(*p)) { *errAt = p; return nullptr; }
    if (*p == '0') {
        p++;
    } else {
        while (p < end && isDigit(*p)) p++;
    }
    if (p < end && *p == '.') {
        p++;
        if (p >= end || !isDigit(*p)) { *errAt = p; return nullptr; }
        while (p < end && isDigit(*p)) p++;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
        p++;
        if (p < end && (*p == '+' || *p == '-')) p++;
        if (p >= end || !isDigit(*p)) { *errAt = p; return nullptr; }
        while (p < end && isDigit(*p)) p++;
    }
    return p;
}

/* Unescaped strings and member names are gathered in a markupBuffer. */
using Buffer = markupBuffer;

/* Appends code point cp in the DOM's form: U+0000 as C0 80 (so that it
 * survives in NUL-terminated names), surrogates as 3-byte sequences. */
void putCodePoint(Buffer &b, unsigned cp) {
    if (cp == 0) b.put("\xC0\x80", 2);
    else markupPutUtf8(b, cp);
}

/* Four hexadecimal digits at p (bounded by end), or -1. */
int hex4(const unsigned char *p, const unsigned char *end) {
    if (end - p < 4) return -1;
    int v = 0;
    for (int i = 0; i < 4; i++) {
        int h = hexValue(p[i]);
        if (h < 0) return -1;
        v = (v << 4) | h;
    }
    return v;
}

/* =========================================================================
 * Node creation (nodes are made in document order, so their numbers are
 * the document order without renumbering)
 * ========================================================================= */

domNode *appendElement(domNode *parent, const char *name, unsigned char jsonType) {
    domNode *node = domNewElementRecord(parent->ownerDocument, 0);
    node->info = jsonType;
    node->nodeName = name;
    domLinkLastChild(parent, node);
    return node;
}

void appendText(domNode *parent, const char *value, size_t len, unsigned char jsonType) {
    domTextNode *node = domNewTextRecord(parent->ownerDocument, TEXT_NODE, value, (int)len, 0);
    node->info = jsonType;
    domLinkLastChild(parent, asNode(node));
}

/* =========================================================================
 * Member names
 *
 * A direct-mapped cache in front of the document's element name table,
 * keyed by the unescaped bytes of a name: a hit costs a hash of the bytes
 * and one compare, without the NUL-terminated copy and the table lookup.
 * A name never holds a NUL byte (U+0000 is kept as C0 80), so the interned
 * string of a slot is its bytes followed by the terminator.
 * ========================================================================= */

struct NameCache {
    enum { kSlots = 512 };
    struct Slot {
        const char *name;   /* interned, or null */
        size_t      len;
    };
    Slot slots[kSlots] = {};

    /* The first and the last up to eight bytes of the len bytes at s, as
     * two words (overlapping when len < 16; both zero when len is 0). */
    static void ends(const char *s, size_t len, uint64_t *first, uint64_t *last) {
        if (len >= 8) {
            memcpy(first, s, 8);
            memcpy(last, s + len - 8, 8);
        } else if (len >= 4) {
            uint32_t a, b;
            memcpy(&a, s, 4);
            memcpy(&b, s + len - 4, 4);
            *first = a;
            *last = b;
        } else if (len > 0) {
            *first = (unsigned char)s[0] | (unsigned)(unsigned char)s[len / 2] << 8 |
                     (unsigned)(unsigned char)s[len - 1] << 16;
            *last = 0;
        } else {
            *first = *last = 0;
        }
    }
    static unsigned slotOf(uint64_t first, uint64_t last, size_t len) {
        uint64_t h = (first * 0x9E3779B97F4A7C15ull) ^ (last * 0xC2B2AE3D27D4EB4Full) ^ len;
        return (unsigned)(h >> 40) & (kSlots - 1);
    }
    /* True when the interned name (len bytes) equals the len bytes at s
     * whose end words are first and last. */
    static bool same(const char *name, size_t len, const char *s, uint64_t first,
                     uint64_t last) {
        uint64_t f, l;
        ends(name, len, &f, &l);
        if (f != first || l != last) return false;
        return len <= 16 || memcmp(name + 8, s + 8, len - 16) == 0;
    }
};

/* =========================================================================
 * The parser
 * ========================================================================= */

struct Frame {
    domNode      *node;
    unsigned char kind;   /* JSON_ARRAY or JSON_OBJECT */
};

/* The first byte at or after p (before end) that a string's plain run
 * ends at: a quote, a backslash, a control character or a byte of a
 * multi-byte sequence; end when there is none. */
inline const unsigned char *scanPlain(const unsigned char *p, const unsigned char *end) {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
        /* signed: bytes from 0x80 up compare below 0x20 too */
        __m128i m = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
        m = _mm_or_si128(m, _mm_cmplt_epi8(v, space));
        unsigned bits = (unsigned)_mm_movemask_epi8(m);
        if (bits) return p + __builtin_ctz(bits);
        p += 16;
    }
#endif
    while (p < end) {
        unsigned char c = *p;
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
        p++;
    }
    return p;
}

/* JSON whitespace from p on, skipped. */
inline const unsigned char *skipSpace(const unsigned char *p, const unsigned char *end) {
    while (p < end && *p <= ' ' && jsonIsSpace(*p)) p++;
    return p;
}

/* The parser's state.  The position in the text is a local of parseText
 * and passed to the helpers, so that it stays in a register while nodes
 * are written. */
struct Parser {
    const unsigned char *start;
    const unsigned char *end;
    domDocument         *doc;
    int                  maxNesting;
    int                  code = JSON_PARSE_OK;
    const unsigned char *errAt = nullptr;
    Buffer               buf;     /* unescaped strings and member names */
    Frame               *stack = nullptr;
    int                  depth = 0;
    int                  stackCap = 0;
    const char          *objectContainer = nullptr;   /* interned when first needed */
    const char          *arrayContainer = nullptr;
    NameCache            names;

    ~Parser() { domFree(stack); }

    bool fail(int c, const unsigned char *at) {
        code = c;
        errAt = at;
        return false;
    }
    /* fail for the helpers that return a position */
    const unsigned char *failed(int c, const unsigned char *at) {
        fail(c, at);
        return nullptr;
    }
    /* Opens a container at p (its '[' or '{'), or fails there. */
    bool push(domNode *node, unsigned char kind, const unsigned char *p) {
        if (depth >= maxNesting) return fail(JSON_MAX_NESTING_REACHED, p);
        if (depth == stackCap) {
            stackCap = stackCap ? stackCap * 2 : 64;
            stack = static_cast<Frame *>(domRealloc(stack, sizeof(Frame) * stackCap));
        }
        stack[depth].node = node;
        stack[depth].kind = kind;
        depth++;
        return true;
    }
    const char *containerName(const char **slot, const char *name) {
        if (!*slot) *slot = domInternElementName(doc, name);
        return *slot;
    }

    const unsigned char *parseString(const unsigned char *p, const char **out, size_t *outLen);
    const unsigned char *unescapeString(const unsigned char *s, const unsigned char *p,
                                        const char **out, size_t *outLen);
    const char *internName(const char *s, size_t len);
};

/* string = quotation-mark *char quotation-mark, with p on the opening
 * quote.  Without escapes the result points into the input; with escapes
 * it is unescaped into buf.  Returns the position behind the closing
 * quote, or null when the string is malformed. */
inline const unsigned char *Parser::parseString(const unsigned char *p, const char **out,
                                                size_t *outLen) {
    const unsigned char *s = ++p;
    /* Fast path: up to the closing quote or the first backslash. */
    for (;;) {
        p = scanPlain(p, end);
        if (p >= end) return failed(JSON_SYNTAX_ERR, p);
        unsigned char c = *p;
        if (c == '"') {
            *out = reinterpret_cast<const char *>(s);
            *outLen = (size_t)(p - s);
            return p + 1;
        }
        if (c == '\\') return unescapeString(s, p, out, outLen);
        if (c < 0x20) return failed(JSON_SYNTAX_ERR, p);
        /* C0 80 is refused with the other overlong forms: U+0000 in the
         * text must be written as an escape. */
        int n = utf8SequenceLength(p, end);
        if (!n) return failed(JSON_SYNTAX_ERR, p);
        p += n;
    }
}

/* The rest of a string with escapes, s its first byte and p on its first
 * backslash: unescaped into buf. */
const unsigned char *Parser::unescapeString(const unsigned char *s, const unsigned char *p,
                                            const char **out, size_t *outLen) {
    buf.len = 0;
    buf.reserve((size_t)(p - s) + 64);
    buf.put(s, (size_t)(p - s));
    for (;;) {
        const unsigned char *run = p;
        p = scanPlain(p, end);
        if (p > run) buf.put(run, (size_t)(p - run));
        if (p >= end) return failed(JSON_SYNTAX_ERR, p);
        unsigned char c = *p;
        if (c == '"') {
            *out = buf.data;
            *outLen = buf.len;
            return p + 1;
        }
        if (c == '\\') {
            const unsigned char *esc = p;
            if (p + 1 >= end) return failed(JSON_SYNTAX_ERR, p + 1);
            unsigned char e = p[1];
            p += 2;
            switch (e) {
            case '"': buf.putc('"'); break;
            case '\\': buf.putc('\\'); break;
            case '/': buf.putc('/'); break;
            case 'b': buf.putc('\b'); break;
            case 'f': buf.putc('\f'); break;
            case 'n': buf.putc('\n'); break;
            case 'r': buf.putc('\r'); break;
            case 't': buf.putc('\t'); break;
            case 'u': {
                int cp = hex4(p, end);
                if (cp < 0) return failed(JSON_SYNTAX_ERR, esc);
                p += 4;
                /* A high surrogate pairs only with a low surrogate escape
                 * right behind it; anything else is kept on its own. */
                if (cp >= 0xD800 && cp <= 0xDBFF && end - p >= 6 && p[0] == '\\' && p[1] == 'u') {
                    int lo = hex4(p + 2, end);
                    if (lo >= 0xDC00 && lo <= 0xDFFF) {
                        cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                        p += 6;
                    }
                }
                putCodePoint(buf, (unsigned)cp);
                break;
            }
            default:
                return failed(JSON_SYNTAX_ERR, esc);
            }
            continue;
        }
        if (c < 0x20) return failed(JSON_SYNTAX_ERR, p);
        int n = utf8SequenceLength(p, end);
        if (!n) return failed(JSON_SYNTAX_ERR, p);
        buf.put(p, (size_t)n);
        p += n;
    }
}

/* The interned element name for the len bytes at s (a member name as
 * unescaped, perhaps in buf). */
const char *Parser::internName(const char *s, size_t len) {
    uint64_t first, last;
    NameCache::ends(s, len, &first, &last);
    NameCache::Slot &slot = names.slots[NameCache::slotOf(first, last, len)];
    if (slot.name && slot.len == len && NameCache::same(slot.name, len, s, first, last)) {
        return slot.name;
    }
    if (s != buf.data) {
        buf.len = 0;
        buf.put(s, len);
    }
    slot.name = domInternElementName(doc, buf.terminate());
    slot.len = len;
    return slot.name;
}

/* Parses the whole text into target.  JSON-text = ws value ws. */
bool parseText(Parser &ps, domNode *target) {
    const unsigned char *p = ps.start;
    const unsigned char *const end = ps.end;
    bool inArray = false;   /* a container value needs an element of its own */
    const char *str;
    size_t strLen;

value:
    p = skipSpace(p, end);
    if (p >= end) return ps.fail(JSON_SYNTAX_ERR, p);
    switch (*p) {
    case '{': {
        domNode *node;
        if (inArray) {
            if (ps.depth >= ps.maxNesting) return ps.fail(JSON_MAX_NESTING_REACHED, p);
            node = appendElement(target, ps.containerName(&ps.objectContainer, "objectcontainer"),
                                 JSON_OBJECT);
        } else {
            node = target;
            node->info = JSON_OBJECT;
        }
        if (!ps.push(node, JSON_OBJECT, p)) return false;
        p = skipSpace(p + 1, end);
        if (p < end && *p == '}') {
            p++;
            ps.depth--;
            goto after;
        }
        goto member;
    }
    case '[': {
        domNode *node;
        if (inArray) {
            if (ps.depth >= ps.maxNesting) return ps.fail(JSON_MAX_NESTING_REACHED, p);
            node = appendElement(target, ps.containerName(&ps.arrayContainer, "arraycontainer"),
                                 JSON_ARRAY);
        } else {
            node = target;
            node->info = JSON_ARRAY;
        }
        if (!ps.push(node, JSON_ARRAY, p)) return false;
        p = skipSpace(p + 1, end);
        if (p < end && *p == ']') {
            p++;
            ps.depth--;
            goto after;
        }
        target = node;
        inArray = true;
        goto value;
    }
    case '"':
        p = ps.parseString(p, &str, &strLen);
        if (!p) return false;
        appendText(target, str, strLen, JSON_STRING);
        goto after;
    case 't': case 'f': case 'n': {
        /* the words compared with constant lengths, so without a call */
        const char *word;
        size_t n;
        unsigned char type;
        bool same;
        if (*p == 't') {
            word = "true";
            n = 4;
            type = JSON_TRUE;
            same = end - p >= 4 && memcmp(p, "true", 4) == 0;
        } else if (*p == 'f') {
            word = "false";
            n = 5;
            type = JSON_FALSE;
            same = end - p >= 5 && memcmp(p, "false", 5) == 0;
        } else {
            word = "null";
            n = 4;
            type = JSON_NULL;
            same = end - p >= 4 && memcmp(p, "null", 4) == 0;
        }
        if (!same) return ps.fail(JSON_SYNTAX_ERR, p);
        if (p + n < end && isAlnum(p[n])) return ps.fail(JSON_SYNTAX_ERR, p + n);
        appendText(target, word, n, type);
        p += n;
        goto after;
    }
    default: {
        unsigned char c = *p;
        if (c != '-' && !isDigit(c)) return ps.fail(JSON_SYNTAX_ERR, p);
        const unsigned char *errAt;
        const unsigned char *e = scanNumber(p, end, &errAt);
        if (!e) return ps.fail(JSON_SYNTAX_ERR, errAt);
        appendText(target, reinterpret_cast<const char *>(p), (size_t)(e - p), JSON_NUMBER);
        p = e;
        goto after;
    }
    }

member:
    /* member = string name-separator value, with p on the name */
    if (p >= end || *p != '"') return ps.fail(JSON_SYNTAX_ERR, p);
    p = ps.parseString(p, &str, &strLen);
    if (!p) return false;
    target = appendElement(ps.stack[ps.depth - 1].node, ps.internName(str, strLen), JSON_NONE);
    p = skipSpace(p, end);
    if (p >= end || *p != ':') return ps.fail(JSON_SYNTAX_ERR, p);
    p++;
    inArray = false;
    goto value;

after:
    /* A value is complete: continue the innermost open container. */
    p = skipSpace(p, end);
    if (ps.depth == 0) {
        if (p != end) return ps.fail(JSON_SYNTAX_ERR, p);
        return true;
    }
    {
        Frame &f = ps.stack[ps.depth - 1];
        if (p >= end) return ps.fail(JSON_SYNTAX_ERR, p);
        unsigned char c = *p;
        if (c == ',') {
            p++;
            if (f.kind == JSON_ARRAY) {
                target = f.node;
                inArray = true;
                goto value;
            }
            p = skipSpace(p, end);
            goto member;
        }
        if ((f.kind == JSON_ARRAY && c == ']') || (f.kind == JSON_OBJECT && c == '}')) {
            p++;
            ps.depth--;
            goto after;
        }
        return ps.fail(JSON_SYNTAX_ERR, p);
    }
}

} // namespace

/* =========================================================================
 * Entry points
 * ========================================================================= */

domDocument *domParseJSON(const char *json, long len, const char *documentElementName,
                          int maxNesting, const char **errText, long *errPos) {
    if (len < 0) len = (long)strlen(json);
    *errText = nullptr;
    *errPos = 0;
    if (len > INT_MAX) {
        /* Text node lengths are ints; refuse what could not be held. */
        *errText = domJSONParseMessages[JSON_SYNTAX_ERR];
        *errPos = INT_MAX;
        return nullptr;
    }
    Parser ps;
    ps.start = reinterpret_cast<const unsigned char *>(json);
    ps.end = ps.start + len;
    ps.maxNesting = maxNesting;

    domDocument *doc = domCreateDoc(nullptr, 0);
#ifndef SYLV_NO_ARENA
    /* Every record below the root node, with its value inline, comes from
     * the arena: the document is freed by its chunks. */
    doc->arenaOnly = 1;
#endif
    ps.doc = doc;
    domNode *target = doc->rootNode;
    if (documentElementName) {
        target = appendElement(target, domInternElementName(doc, documentElementName), JSON_NONE);
    }

    if (!parseText(ps, target)) {
        *errText = domJSONParseMessages[ps.code];
        *errPos = (long)(ps.errAt - ps.start);
        domFreeDocument(doc, nullptr, nullptr);
        return nullptr;
    }
    domSetDocumentElement(doc);
    return doc;
}

int domIsJSONNumber(const char *s, long len) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    const unsigned char *errAt;
    const unsigned char *e = scanNumber(p, p + len, &errAt);
    return e && e == p + len;
}
