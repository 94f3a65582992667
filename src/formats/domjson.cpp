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
 */

#include "formats/domjson.h"
#include "formats/markupint.h"

#include <climits>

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
    domDocument *doc = parent->ownerDocument;
    domNode *node = static_cast<domNode *>(domAllocZero(sizeof(domNode)));
    node->nodeType = ELEMENT_NODE;
    node->info = jsonType;
    node->ownerDocument = doc;
    node->nodeNumber = doc->nextNodeNumber++;
    node->nodeName = domInternElementName(doc, name);
    domLinkLastChild(parent, node);
    return node;
}

void appendText(domNode *parent, const char *value, size_t len, unsigned char jsonType) {
    domDocument *doc = parent->ownerDocument;
    domTextNode *node = static_cast<domTextNode *>(domAllocZero(sizeof(domTextNode)));
    node->nodeType = TEXT_NODE;
    node->info = jsonType;
    node->ownerDocument = doc;
    node->nodeNumber = doc->nextNodeNumber++;
    node->nodeValue = static_cast<char *>(domAlloc(len ? len : 1));
    if (len) memcpy(node->nodeValue, value, len);
    node->valueLength = (int)len;
    domLinkLastChild(parent, asNode(node));
}

/* =========================================================================
 * The parser
 * ========================================================================= */

struct Frame {
    domNode      *node;
    unsigned char kind;   /* JSON_ARRAY or JSON_OBJECT */
};

struct Parser {
    const unsigned char *start;
    const unsigned char *end;
    const unsigned char *p;
    int                  maxNesting;
    int                  code = JSON_PARSE_OK;
    const unsigned char *errAt = nullptr;
    Buffer               buf;     /* unescaped strings and member names */
    Frame               *stack = nullptr;
    int                  depth = 0;
    int                  stackCap = 0;

    ~Parser() { domFree(stack); }

    bool fail(int c, const unsigned char *at) {
        code = c;
        errAt = at;
        return false;
    }
    void skipSpace() {
        while (p < end && jsonIsSpace(*p)) p++;
    }
    bool push(domNode *node, unsigned char kind) {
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

    bool parseString(const char **out, size_t *outLen, bool terminate);
};

/* string = quotation-mark *char quotation-mark, with p on the opening
 * quote.  Without escapes the result points into the input (unless a
 * terminated copy is asked for); with escapes it is unescaped into buf.
 * Leaves p behind the closing quote. */
bool Parser::parseString(const char **out, size_t *outLen, bool terminate) {
    const unsigned char *s = ++p;
    /* Fast path: up to the closing quote or the first backslash. */
    while (p < end) {
        unsigned char c = *p;
        if (c == '"' || c == '\\') break;
        if (c < 0x20) return fail(JSON_SYNTAX_ERR, p);
        if (c < 0x80) {
            p++;
            continue;
        }
        if (c == 0xC0 && p + 1 < end && p[1] == 0x80) return fail(JSON_SYNTAX_ERR, p);
        int n = utf8SequenceLength(p, end);
        if (!n) return fail(JSON_SYNTAX_ERR, p);
        p += n;
    }
    if (p >= end) return fail(JSON_SYNTAX_ERR, p);
    if (*p == '"') {
        size_t n = (size_t)(p - s);
        p++;
        if (terminate) {
            buf.len = 0;
            buf.put(s, n);
            buf.terminate();
            *out = buf.data;
        } else {
            *out = reinterpret_cast<const char *>(s);
        }
        *outLen = n;
        return true;
    }
    /* Escapes: copy what came so far and unescape the rest. */
    buf.len = 0;
    buf.reserve((size_t)(p - s) + 64);
    buf.put(s, (size_t)(p - s));
    while (p < end) {
        unsigned char c = *p;
        if (c == '"') {
            p++;
            if (terminate) buf.terminate();
            *out = buf.data ? buf.data : "";
            *outLen = buf.len;
            return true;
        }
        if (c == '\\') {
            const unsigned char *esc = p;
            if (p + 1 >= end) return fail(JSON_SYNTAX_ERR, p + 1);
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
                if (cp < 0) return fail(JSON_SYNTAX_ERR, esc);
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
                return fail(JSON_SYNTAX_ERR, esc);
            }
            continue;
        }
        if (c < 0x20) return fail(JSON_SYNTAX_ERR, p);
        if (c < 0x80) {
            buf.putc(c);
            p++;
            continue;
        }
        if (c == 0xC0 && p + 1 < end && p[1] == 0x80) return fail(JSON_SYNTAX_ERR, p);
        int n = utf8SequenceLength(p, end);
        if (!n) return fail(JSON_SYNTAX_ERR, p);
        buf.put(p, (size_t)n);
        p += n;
    }
    return fail(JSON_SYNTAX_ERR, p);
}

/* Parses the whole text into target.  JSON-text = ws value ws. */
bool parseText(Parser &ps, domNode *target) {
    bool inArray = false;   /* a container value needs an element of its own */
    const char *str;
    size_t strLen;

value:
    ps.skipSpace();
    if (ps.p >= ps.end) return ps.fail(JSON_SYNTAX_ERR, ps.p);
    switch (*ps.p) {
    case '{': {
        domNode *node;
        if (inArray) {
            if (ps.depth >= ps.maxNesting) return ps.fail(JSON_MAX_NESTING_REACHED, ps.p);
            node = appendElement(target, "objectcontainer", JSON_OBJECT);
        } else {
            node = target;
            node->info = JSON_OBJECT;
        }
        if (!ps.push(node, JSON_OBJECT)) return false;
        ps.p++;
        ps.skipSpace();
        if (ps.p < ps.end && *ps.p == '}') {
            ps.p++;
            ps.depth--;
            goto after;
        }
        goto member;
    }
    case '[': {
        domNode *node;
        if (inArray) {
            if (ps.depth >= ps.maxNesting) return ps.fail(JSON_MAX_NESTING_REACHED, ps.p);
            node = appendElement(target, "arraycontainer", JSON_ARRAY);
        } else {
            node = target;
            node->info = JSON_ARRAY;
        }
        if (!ps.push(node, JSON_ARRAY)) return false;
        ps.p++;
        ps.skipSpace();
        if (ps.p < ps.end && *ps.p == ']') {
            ps.p++;
            ps.depth--;
            goto after;
        }
        target = node;
        inArray = true;
        goto value;
    }
    case '"':
        if (!ps.parseString(&str, &strLen, false)) return false;
        appendText(target, str, strLen, JSON_STRING);
        goto after;
    case 't': case 'f': case 'n': {
        static const struct { const char *word; size_t len; unsigned char type; } literals[] = {
            {"true", 4, JSON_TRUE}, {"false", 5, JSON_FALSE}, {"null", 4, JSON_NULL}};
        int i = (*ps.p == 't') ? 0 : (*ps.p == 'f') ? 1 : 2;
        size_t n = literals[i].len;
        if ((size_t)(ps.end - ps.p) < n || memcmp(ps.p, literals[i].word, n) != 0) {
            return ps.fail(JSON_SYNTAX_ERR, ps.p);
        }
        if (ps.p + n < ps.end && isAlnum(ps.p[n])) return ps.fail(JSON_SYNTAX_ERR, ps.p + n);
        appendText(target, literals[i].word, n, literals[i].type);
        ps.p += n;
        goto after;
    }
    default: {
        unsigned char c = *ps.p;
        if (c != '-' && !isDigit(c)) return ps.fail(JSON_SYNTAX_ERR, ps.p);
        const unsigned char *errAt;
        const unsigned char *e = scanNumber(ps.p, ps.end, &errAt);
        if (!e) return ps.fail(JSON_SYNTAX_ERR, errAt);
        appendText(target, reinterpret_cast<const char *>(ps.p), (size_t)(e - ps.p),
                   JSON_NUMBER);
        ps.p = e;
        goto after;
    }
    }

member:
    /* member = string name-separator value, with p on the name */
    if (ps.p >= ps.end || *ps.p != '"') return ps.fail(JSON_SYNTAX_ERR, ps.p);
    if (!ps.parseString(&str, &strLen, true)) return false;
    target = appendElement(ps.stack[ps.depth - 1].node, str, JSON_NONE);
    ps.skipSpace();
    if (ps.p >= ps.end || *ps.p != ':') return ps.fail(JSON_SYNTAX_ERR, ps.p);
    ps.p++;
    inArray = false;
    goto value;

after:
    /* A value is complete: continue the innermost open container. */
    ps.skipSpace();
    if (ps.depth == 0) {
        if (ps.p != ps.end) return ps.fail(JSON_SYNTAX_ERR, ps.p);
        return true;
    }
    {
        Frame &f = ps.stack[ps.depth - 1];
        if (ps.p >= ps.end) return ps.fail(JSON_SYNTAX_ERR, ps.p);
        unsigned char c = *ps.p;
        if (c == ',') {
            ps.p++;
            if (f.kind == JSON_ARRAY) {
                target = f.node;
                inArray = true;
                goto value;
            }
            ps.skipSpace();
            goto member;
        }
        if ((f.kind == JSON_ARRAY && c == ']') || (f.kind == JSON_OBJECT && c == '}')) {
            ps.p++;
            ps.depth--;
            goto after;
        }
        return ps.fail(JSON_SYNTAX_ERR, ps.p);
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
    ps.p = ps.start;
    ps.maxNesting = maxNesting;

    domDocument *doc = domCreateDoc(nullptr, 0);
    domNode *target = doc->rootNode;
    if (documentElementName) target = appendElement(target, documentElementName, JSON_NONE);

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
