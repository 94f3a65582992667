/*
 * xsltcompile.cpp --
 *
 *	Stylesheet compilation: loading the modules of the import tree,
 *	reading the top-level declarations, resolving import precedence, and
 *	compiling template bodies, global variables and attribute sets into
 *	instruction records.  The stylesheet document is only read: its
 *	whitespace is skipped while compiling, never removed.
 *
 *	Compilation runs in three phases: (1) the modules are loaded and the
 *	declarations collected with their module, (2) when every module has its
 *	import rank, the declarations of one kind are resolved against each
 *	other (named templates, variables, aliases, output settings, space
 *	rules, attribute sets), (3) the bodies are compiled, with variable
 *	references resolved to slots and global indexes.
 */

#include "xslt/xsltint.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

/* =========================================================================
 * Small helpers
 * ========================================================================= */

bool xsltAllWS(const char *s, int len) {
    // A zero length gives true, so an empty text node counts as whitespace and is skipped together
    // with the blank ones.
    for (int i = 0; i < len; i++)
        if (!xsltIsWS((unsigned char)s[i])) return false;
    return true;
}

// Decodes the character at the start of s and returns its length in bytes, or 0 when len is 0, the
// lead byte is not valid, the sequence is cut short or a following byte is not a continuation
// byte. *cp is written only on success. The lead byte gives the length and the top bits, and each
// further byte adds six bits: E2 80 B0 starts with 2, becomes 0x80 and ends as 0x2030.
int xsltUtf8Decode(const char *s, size_t len, uint32_t *cp) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    if (!len) return 0;
    unsigned char b = p[0];
    int n;
    uint32_t c;
    if (b < 0x80) { *cp = b; return 1; }
    if (b >= 0xC0 && b < 0xE0) { n = 2; c = b & 0x1F; }
    else if (b >= 0xE0 && b < 0xF0) { n = 3; c = b & 0x0F; }
    else if (b >= 0xF0 && b < 0xF8) { n = 4; c = b & 0x07; }
    else return 0;
    // This test has to come before the loop, which reads up to p[n - 1]; s need not end with a
    // zero byte.
    if ((size_t)n > len) return 0;
    for (int i = 1; i < n; i++) {
        if ((p[i] & 0xC0) != 0x80) return 0;
        c = (c << 6) | (p[i] & 0x3F);
    }
    *cp = c;
    return n;
}

// Picks the shortest form by the size of cp and puts six bits into each continuation byte. For
// 0x20AC the three-byte branch applies: 0xE0 | 2 is E2, 0x80 | 0x02 is 82 and 0x80 | 0x2C is AC.
void xsltUtf8Append(std::string &out, uint32_t cp) {
    if (cp < 0x80) {
        out += (char)cp;
    } else if (cp < 0x800) {
        out += (char)(0xC0 | (cp >> 6));
        out += (char)(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += (char)(0xE0 | (cp >> 12));
        out += (char)(0x80 | ((cp >> 6) & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    } else {
        out += (char)(0xF0 | (cp >> 18));
        out += (char)(0x80 | ((cp >> 12) & 0x3F));
        out += (char)(0x80 | ((cp >> 6) & 0x3F));
        out += (char)(0x80 | (cp & 0x3F));
    }
}

// Turns a missing namespace into the empty string, so callers can pass the result to strcmp or
// look at its first byte without a null test.
const char *xsltNodeURI(domNode *n) {
    const char *uri = domNamespaceURI(n);
    return uri ? uri : "";
}

// Returns the one copy of the string that the state keeps. A negative len means that s ends with a
// zero byte. Equal strings give the same pointer, which the maps of Compiler rely on when they use
// bare pointers as keys. The pointer is the key stored in st->strings and stays valid until
// xsltFreeCompiled deletes that table.
const char *xsltIntern(xsltState *st, const char *s, int len) {
    int isNew;
    Tcl_HashEntry *h;
    if (len < 0) {
        h = Tcl_CreateHashEntry(&st->strings, s, &isNew);
    } else {
        // Tcl string keys end at a zero byte, so a piece cut out of a longer text needs a
        // terminated copy for the lookup.
        std::string tmp(s, (size_t)len);
        h = Tcl_CreateHashEntry(&st->strings, tmp.c_str(), &isNew);
    }
    return static_cast<const char *>(Tcl_GetHashKey(&st->strings, h));
}

/* The position prefix of messages about node. */
static void positionPrefix(domNode *node, std::string &out) {
    if (!node) return;
    domNode *el = node;
    if (el->nodeType == ATTRIBUTE_NODE) el = coerceToAttrNode(el)->parentNode;
    const char *uri = domGetBaseURI(el);
    int line, col, bi;
    bool pos = domGetLineColumn(el, &line, &col, &bi) == 0;
    char buf[80];
    if (uri && uri[0]) {
        out += "In entity ";
        out += uri;
        if (pos) {
            snprintf(buf, sizeof buf, " at line %d, column %d:\n", line, col);
            out += buf;
        } else {
            out += ": ";
        }
    } else if (pos) {
        snprintf(buf, sizeof buf, "At line %d, column %d:\n", line, col);
        out += buf;
    }
}

// Takes ownership of msg on both paths. The first error wins: once st->err is set, later messages
// are dropped, so an outer caller can report failure again without hiding the original cause. The
// result is the error code in every case, which lets callers return the call directly.
int xsltErrorOwned(xsltState *st, domNode *node, char *msg) {
    if (st->err) {
        domFree(msg);
        return XSLT_ERR;
    }
    std::string out;
    positionPrefix(node, out);
    out += msg ? msg : "";
    domFree(msg);
    st->err = domStrndup(out.data(), out.size());
    return XSLT_ERR;
}

int xsltError(xsltState *st, domNode *node, const char *fmt, ...) {
    // Checked before formatting, since a second message would be thrown away anyway.
    if (st->err) return XSLT_ERR;
    va_list ap;
    va_start(ap, fmt);
    char *msg = xpathMsgV(fmt, ap);
    va_end(ap);
    return xsltErrorOwned(st, node, msg);
}

namespace {

/* The XSLT instruction or declaration an element is (by local name). */
enum Tag : int {
    // T_NONE stands for null or a node that is not an element, T_LITERAL for an element outside
    // the XSLT namespace and T_UNKNOWN for an XSLT element whose local name is not in kTags.
    T_NONE = 0, T_LITERAL, T_APPLY_IMPORTS, T_APPLY_TEMPLATES, T_ATTRIBUTE, T_ATTRIBUTE_SET,
    T_CALL_TEMPLATE, T_CHOOSE, T_COMMENT, T_COPY, T_COPY_OF, T_DECIMAL_FORMAT, T_ELEMENT,
    T_FALLBACK, T_FOR_EACH, T_IF, T_IMPORT, T_INCLUDE, T_KEY, T_MESSAGE, T_NAMESPACE_ALIAS,
    T_NUMBER, T_OTHERWISE, T_OUTPUT, T_PARAM, T_PRESERVE_SPACE, T_PI, T_SORT, T_STYLESHEET,
    T_STRIP_SPACE, T_TEXT, T_TEMPLATE, T_TRANSFORM, T_VALUE_OF, T_VARIABLE, T_WHEN,
    T_WITH_PARAM, T_UNKNOWN
};

struct TagName { const char *name; Tag tag; };
// tagOf searches this table by bisection, so the names have to stay in strict strcmp order. A new
// entry goes to its sorted place, not to the end; the static_assert below stops the build
// otherwise.
constexpr TagName kTags[] = {
    {"apply-imports", T_APPLY_IMPORTS}, {"apply-templates", T_APPLY_TEMPLATES},
    {"attribute", T_ATTRIBUTE}, {"attribute-set", T_ATTRIBUTE_SET},
    {"call-template", T_CALL_TEMPLATE}, {"choose", T_CHOOSE}, {"comment", T_COMMENT},
    {"copy", T_COPY}, {"copy-of", T_COPY_OF}, {"decimal-format", T_DECIMAL_FORMAT},
    {"element", T_ELEMENT}, {"fallback", T_FALLBACK}, {"for-each", T_FOR_EACH}, {"if", T_IF},
    {"import", T_IMPORT}, {"include", T_INCLUDE}, {"key", T_KEY}, {"message", T_MESSAGE},
    {"namespace-alias", T_NAMESPACE_ALIAS}, {"number", T_NUMBER}, {"otherwise", T_OTHERWISE},
    {"output", T_OUTPUT}, {"param", T_PARAM}, {"preserve-space", T_PRESERVE_SPACE},
    {"processing-instruction", T_PI}, {"sort", T_SORT}, {"strip-space", T_STRIP_SPACE},
    {"stylesheet", T_STYLESHEET}, {"template", T_TEMPLATE}, {"text", T_TEXT},
    {"transform", T_TRANSFORM}, {"value-of", T_VALUE_OF}, {"variable", T_VARIABLE},
    {"when", T_WHEN}, {"with-param", T_WITH_PARAM}};

// Compares each neighbouring pair at compile time in the manner of strcmp. For "copy" and
// "copy-of" the loop stops at the end of the first name, where 0 is less than '-', so the pair is
// in order. Equal names fail as well, which keeps duplicates out of the table.
constexpr bool tagsSorted() {
    for (size_t i = 1; i < sizeof(kTags) / sizeof(kTags[0]); i++) {
        const char *a = kTags[i - 1].name, *b = kTags[i].name;
        while (*a && *a == *b) { a++; b++; }
        if ((unsigned char)*a >= (unsigned char)*b) return false;
    }
    return true;
}
static_assert(tagsSorted(), "tag table sorted");

bool isXsltElement(domNode *n) {
    return n && n->nodeType == ELEMENT_NODE && strcmp(xsltNodeURI(n), XSLT_NAMESPACE) == 0;
}

// Classifies by namespace URI first and by local name second, so the prefix used in the stylesheet
// has no influence. Callers may pass any node or null.
Tag tagOf(domNode *n) {
    if (!n || n->nodeType != ELEMENT_NODE) return T_NONE;
    if (!isXsltElement(n)) return T_LITERAL;
    const char *local = xsltLocalPart(n->nodeName);
    // The search range is half open, lo included and hi excluded; it is empty when both meet, and
    // the name is then unknown.
    size_t lo = 0, hi = sizeof(kTags) / sizeof(kTags[0]);
    while (lo < hi) {
        size_t mid = (lo + hi) / 2;
        int c = strcmp(local, kTags[mid].name);
        if (c == 0) return kTags[mid].tag;
        if (c < 0) hi = mid;
        else lo = mid + 1;
    }
    return T_UNKNOWN;
}

/* An attribute in no namespace, by local name. */
const char *getAttr(domNode *el, const char *name) {
    for (domAttrNode *a = el->firstAttr; a; a = a->nextSibling) {
        if (a->nodeFlags & IS_NS_DECLARATION) continue;
        // The value belongs to the document and is not copied. An attribute that is present but
        // empty gives "", not null, so a null test by the caller means absence only.
        if (a->namespaceIndex == 0 && strcmp(a->nodeName, name) == 0) return a->nodeValue;
    }
    return nullptr;
}

/* An attribute in the XSLT namespace (on literal result elements). */
const char *getXsltAttr(domNode *el, const char *local) {
    for (domAttrNode *a = el->firstAttr; a; a = a->nextSibling) {
        // A namespace index of 0 marks an attribute without a namespace, so it can be passed over
        // before any string is compared.
        if ((a->nodeFlags & IS_NS_DECLARATION) || !a->namespaceIndex) continue;
        if (strcmp(xsltLocalPart(a->nodeName), local) != 0) continue;
        if (strcmp(xsltNodeURI(reinterpret_cast<domNode *>(a)), XSLT_NAMESPACE) == 0)
            return a->nodeValue;
    }
    return nullptr;
}

// Wider than its name: text or CDATA with something other than whitespace counts as content too,
// while comments and processing instructions do not. The "has to be empty" checks of the compiler
// rest on this, so a declaration holding only a comment or blank lines still passes.
bool hasElementChildren(domNode *el) {
    for (domNode *c = el->firstChild; c; c = c->nextSibling) {
        if (c->nodeType == ELEMENT_NODE) return true;
        if (c->nodeType == TEXT_NODE || c->nodeType == CDATA_SECTION_NODE) {
            domTextNode *t = coerceToTextNode(c);
            if (!xsltAllWS(domTextValue(t), t->valueLength)) return true;
        }
    }
    return false;
}

/* True when text under parent keeps its whitespace (xsl:text or an
 * xml:space="preserve" in scope). */
bool preservesSpace(domNode *parent) {
    if (tagOf(parent) == T_TEXT) return true;
    // The nearest xml:space decides. An inner value other than "preserve" ends the search with
    // false even when an outer element says "preserve".
    for (domNode *e = parent; e; e = e->parentNode) {
        for (domAttrNode *a = e->firstAttr; a; a = a->nextSibling) {
            if (strcmp(a->nodeName, "xml:space") == 0) {
                return strcmp(a->nodeValue, "preserve") == 0;
            }
        }
    }
    return false;
}

// The text may be a slice of a longer string, so a terminated copy is checked. An empty slice is
// refused before its result can count, which makes names such as ":a" or "a:" fail in qname.
bool isNCName(const char *s, size_t len) {
    std::string t(s, len);
    return len > 0 && domIsNCNAME(t.c_str());
}

/* The whitespace-separated tokens of a list attribute. */
std::vector<std::string> tokens(const char *list) {
    std::vector<std::string> out;
    const char *p = list;
    while (*p) {
        while (xsltIsWS((unsigned char)*p)) p++;
        const char *s = p;
        while (*p && !xsltIsWS((unsigned char)*p)) p++;
        // Whitespace at the end of the list leaves an empty run here, which must not become a
        // token. A blank list therefore gives an empty vector.
        if (p > s) out.emplace_back(s, (size_t)(p - s));
    }
    return out;
}

/* A copy of v in one allocation (null when empty), its size in *n. */
template <class T>
T *ownedArray(const std::vector<T> &v, int *n) {
    *n = (int)v.size();
    if (v.empty()) return nullptr;
    T *a = static_cast<T *>(domAlloc(v.size() * sizeof(T)));
    memcpy(a, v.data(), v.size() * sizeof(T));
    return a;
}

// One collected top-level declaration. The module is kept by pointer because its rank is still 0
// while the declarations are gathered; it is set once the module and its imports have been read.
// The serial number grows in reading order over all modules and orders declarations of equal rank.
struct Decl {
    domNode    *node;
    xsltModule *mod;
    int         serial;
};

// A local variable or parameter visible at the point being compiled, with its index in the slots
// of the running template.
struct ScopeVar {
    xsltQName name;
    int       slot;
};

// A parameter found while a template body is compiled; compileAll copies these into the template
// so that call-template can match names to slots.
struct ParamDecl {
    xsltQName name;
    int       slot;
};

// Working data of one compilation. Records reachable from st belong to the state and survive; the
// containers here hold only borrowed pointers and vanish when compilation ends. A failing method
// leaves its message in st->err and returns a nonzero code, and callers pass that on at once.
struct Compiler {
    xsltState *st;
    std::vector<Decl> templates, globals, attrSets, aliases, outputs, spaces, keys, formats;
    // The modules being read at this moment, outermost first. loadExternal looks here for cycles;
    // a module that was finished earlier is no longer listed and may be loaded again.
    std::vector<std::string> activeURIs;
    // The last import rank given out. A higher rank means higher import precedence, and the main
    // module receives the last and highest one.
    int rankCounter = 0;
    int importDepth = 0;
    /* phase 2 */
    std::map<std::pair<const char *, const char *>, int> globalIndex;
    std::map<const char *, std::pair<const char *, int>> aliasMap;   /* from uri -> (to uri, rank) */
    std::map<std::pair<const char *, const char *>, xsltAttrSetGroup *> attrSetIndex;
    /* phase 3: the body being compiled */
    std::vector<ScopeVar> scope;
    // nextSlot is the next free slot and falls back when a body ends, so sibling bodies share
    // slots. maxSlot only rises during one template, global or attribute set, and gives the number
    // of slots it needs. Both are reset before each of these.
    int nextSlot = 0, maxSlot = 0;
    // Set only while a template body is compiled; it is null for globals and attribute sets, whose
    // xsl:param elements are then not recorded as template parameters.
    std::vector<ParamDecl> *params = nullptr;
    int depth = 0;
    // A call may name a template that comes later, so calls wait here until compileAll has the
    // complete table of named templates.
    std::vector<std::pair<xsltInstr *, domNode *>> calls;    /* call-template to resolve */

    explicit Compiler(xsltState *s) : st(s) {}

    // Without arg the text goes through "%s", so a percent sign in it is printed as it stands.
    // With arg, fmt must contain one string conversion.
    int err(domNode *n, const char *fmt, const char *arg = nullptr) {
        return arg ? xsltError(st, n, fmt, arg) : xsltError(st, n, "%s", fmt);
    }

    /* ---------------- names ---------------- */

    /* Resolves a QName written at el.  defaultNS: an unprefixed name takes
     * the default namespace (element names).  0 on success; -1 bad syntax;
     * -2 unbound prefix. */
    int qname(domNode *el, const char *text, bool defaultNS, xsltQName *out) {
        while (xsltIsWS((unsigned char)*text)) text++;
        size_t len = strlen(text);
        while (len && xsltIsWS((unsigned char)text[len - 1])) len--;
        // The text is split at the first colon. For "x:item" the prefix is "x" and the local part
        // "item"; in "a:b:c" the rest "b:c" fails isNCName because of its colon, and the result is
        // -1.
        const char *colon = (const char *)memchr(text, ':', len);
        if (colon) {
            size_t pl = (size_t)(colon - text);
            if (!isNCName(text, pl) || !isNCName(colon + 1, len - pl - 1)) return -1;
            std::string prefix(text, pl);
            const char *uri = nullptr;
            // The xml prefix is bound by the XML namespace standard and needs no declaration, so
            // it is not looked up.
            if (prefix == "xml") uri = XML_NAMESPACE;
            else {
                domNS *ns = domLookupPrefix(el, prefix.c_str());
                if (ns && ns->uri && ns->uri[0]) uri = ns->uri;
            }
            if (!uri) return -2;
            // Both halves are interned, so equal expanded names end up with equal pointers
            // whatever prefixes were used. *out is written only on success.
            out->uri = xsltIntern(st, uri);
            out->local = xsltIntern(st, colon + 1, (int)(len - pl - 1));
            return 0;
        }
        if (!isNCName(text, len)) return -1;
        const char *uri = "";
        // Callers resolving variable, template, mode, key and set names pass false, so an
        // unprefixed name has the empty URI even under a default namespace.
        if (defaultNS) {
            domNS *ns = domLookupPrefix(el, "");
            if (ns && ns->uri) uri = ns->uri;
        }
        out->uri = xsltIntern(st, uri);
        out->local = xsltIntern(st, text, (int)len);
        return 0;
    }

    // Joins URI and local name for the string-keyed tables. The separating byte 1 cannot occur in
    // an XML 1.0 document, so the pairs ("a", "bc") and ("ab", "c") give different keys.
    std::string nameKey(const xsltQName &q) {
        std::string k(q.uri);
        k += '\x01';
        k += q.local;
        return k;
    }

    // Returns the index of a mode in st->modes and creates the mode at its first mention, whether
    // by a template or by apply-templates. Indexes are given out from 0 upwards and do not change
    // later.
    int modeId(const xsltQName &q) {
        std::string k = nameKey(q);
        int isNew;
        Tcl_HashEntry *h = Tcl_CreateHashEntry(&st->modeIds, k.c_str(), &isNew);
        if (!isNew) return (int)(intptr_t)Tcl_GetHashValue(h) - 1;
        int id = st->nmodes++;
        // The array may move here, so a pointer to an xsltMode must not be held across a call of
        // modeId; keep the index instead.
        st->modes = static_cast<xsltMode *>(domRealloc(st->modes, (size_t)st->nmodes * sizeof(xsltMode)));
        memset(&st->modes[id], 0, sizeof(xsltMode));
        st->modes[id].qn = q;
        // The index is stored plus one and reduced again on lookup, so mode 0 is not stored as a
        // null value.
        Tcl_SetHashValue(h, (ClientData)(intptr_t)(id + 1));
        return id;
    }

    /* ---------------- phase 1: modules ---------------- */

    int checkVersion(domNode *el, const char *version, bool literal) {
        // The attribute is mandatory, and callers depend on a success to mean that version is not
        // null. Whitespace after the number is accepted, other trailing text is not: "1.0 " passes
        // and "1.0x" fails.
        if (!version) {
            return err(el, "missing mandatory attribute \"version\".");
        }
        char *end;
        double v = strtod(version, &end);
        while (xsltIsWS((unsigned char)*end)) end++;
        if (end == version || *end) return err(el, "The value of the attribute \"version\" must be a number.");
        if (v < 1.0) {
            return err(el, literal ? "Strange \"xsl:version\" value, don't know, how to handle."
                                   : "Strange \"version\" value.");
        }
        return XSLT_OK;
    }

    /* Checks the prefixes of exclude-result-prefixes and
     * extension-element-prefixes lists at el. */
    int checkPrefixList(domNode *el, const char *list) {
        if (!list) return XSLT_OK;
        for (const std::string &prefix : tokens(list)) {
            // "#default" stands for the namespace declared without a prefix, which is looked up
            // with an empty prefix. It must be bound to a URI that is not empty, like the other
            // prefixes.
            const char *look = prefix == "#default" ? "" : prefix.c_str();
            domNS *ns = domLookupPrefix(el, look);
            if (!ns || !ns->uri || (!ns->uri[0] && prefix != "#default") ||
                (prefix == "#default" && !ns->uri[0]))
                return err(el, "All prefixes listed in exclude-result-prefixes and "
                               "extension-element-prefixes must be bound to a namespace.");
        }
        return XSLT_OK;
    }

    int loadExternal(domNode *el, const char *href, bool import, xsltModule *mod);

    /* Processes the children of a stylesheet element (module mod). */
    int topLevel(domNode *sheet, xsltModule *mod) {
        // Counts modules open inside each other, the main one included. The early error returns
        // leave the counter raised, which does no harm since an error ends the whole compilation.
        if (++depth > XSLT_MAX_IMPORT_DEPTH)
            return err(sheet, "Maximum nesting of xsl:import and xsl:include reached (1000).");
        if (checkVersion(sheet, getAttr(sheet, "version"), false)) return XSLT_ERR;
        if (checkPrefixList(sheet, getAttr(sheet, "exclude-result-prefixes"))) return XSLT_ERR;
        if (checkPrefixList(sheet, getAttr(sheet, "extension-element-prefixes"))) return XSLT_ERR;
        // checkVersion has made sure above that the attribute exists, so it can be read again
        // without a null test.
        bool forwards = strtod(getAttr(sheet, "version"), nullptr) > 1.0;
        bool importsDone = false;
        for (domNode *c = sheet->firstChild; c; c = c->nextSibling) {
            if (c->nodeType == TEXT_NODE || c->nodeType == CDATA_SECTION_NODE) {
                domTextNode *t = coerceToTextNode(c);
                if (!xsltAllWS(domTextValue(t), t->valueLength))
                    return err(c, "Non-whitespace text is not allowed between top level elements.");
                continue;
            }
            if (c->nodeType != ELEMENT_NODE) continue;
            Tag tag = tagOf(c);
            // An element of a foreign namespace is ignored at top level. This branch comes before
            // importsDone is set, so such an element may stand in front of xsl:import.
            if (tag == T_LITERAL) {
                if (!xsltNodeURI(c)[0])
                    return err(c, "Top level elements must have a non-null namespace URI.");
                continue;
            }
            if (tag != T_IMPORT) importsDone = true;
            // Import and include take a number as well, before the module behind them is read. The
            // declarations of that module thus get numbers between those of the elements before
            // and after the import or include.
            Decl d{c, mod, st->serialCounter++};
            switch (tag) {
            case T_IMPORT: {
                if (importsDone) return err(c, "xsl:import elements must come first");
                if (hasElementChildren(c)) return err(c, "xsl:import has to be empty!");
                const char *href = getAttr(c, "href");
                if (!href) return err(c, "xsl:import: missing mandatory attribute \"href\".");
                // An import gets a module record of its own and with it a rank of its own.
                xsltModule *child = newModule(mod);
                if (loadExternal(c, href, true, child)) return XSLT_ERR;
                break;
            }
            case T_INCLUDE: {
                if (hasElementChildren(c)) return err(c, "xsl:include has to be empty.");
                const char *href = getAttr(c, "href");
                if (!href) return err(c, "xsl:include: missing mandatory attribute \"href\".");
                // An include passes on the including module, so the included declarations share
                // its rank, and only their serial numbers tell them apart.
                if (loadExternal(c, href, false, mod)) return XSLT_ERR;
                break;
            }
            case T_TEMPLATE: templates.push_back(d); break;
            case T_VARIABLE: case T_PARAM: globals.push_back(d); break;
            case T_ATTRIBUTE_SET: attrSets.push_back(d); break;
            case T_NAMESPACE_ALIAS: aliases.push_back(d); break;
            case T_OUTPUT: outputs.push_back(d); break;
            case T_STRIP_SPACE: case T_PRESERVE_SPACE: spaces.push_back(d); break;
            // The three attributes are required here because compileKeys later reads them without
            // testing for null.
            case T_KEY:
                if (hasElementChildren(c)) return err(c, "xsl:key has to be empty.");
                if (!getAttr(c, "name")) return err(c, "xsl:key: missing mandatory attribute \"name\".");
                if (!getAttr(c, "match")) return err(c, "xsl:key: missing mandatory attribute \"match\".");
                if (!getAttr(c, "use")) return err(c, "xsl:key: missing mandatory attribute \"use\".");
                keys.push_back(d);
                break;
            case T_DECIMAL_FORMAT:
                if (hasElementChildren(c)) return err(c, "xsl:decimal-format has to be empty.");
                // The length of each character attribute is checked now, and the values are
                // decoded later in compileDecimalFormats.
                if (checkDecimalFormat(c)) return XSLT_ERR;
                formats.push_back(d);
                break;
            // Under a version above 1.0 an element that has no place at top level, known or not,
            // is skipped without an error, as forwards-compatible processing asks.
            default:
                if (!forwards)
                    return err(c, "XSLT element not allowed on top level or unknown XSLT element.");
                break;
            }
        }
        depth--;
        return XSLT_OK;
    }

    int checkDecimalFormat(domNode *c) {
        static const struct { const char *attr, *msg; } singles[] = {
            {"decimal-separator", "decimal-separator has to be a single char"},
            {"grouping-separator", "groupingSeparator has to be a single char"},
            {"minus-sign", "minus-sign has to be a single char"},
            {"percent", "percent has to be a single char"},
            {"per-mille", "per-mille has to be a single char"},
            {"zero-digit", "zero-digit has to be a single char"},
            {"digit", "digit has to be a single char"},
            {"pattern-separator", "pattern-separator has to be a single char"}};
        for (auto &s : singles) {
            const char *v = getAttr(c, s.attr);
            if (!v) continue;
            // The first byte tells how long the character should be, and the value must have that
            // length exactly. A value starting with E2 needs three bytes in all; "ab" starts with
            // a one-byte character but is two bytes long and is refused, as is an empty value.
            unsigned char b = (unsigned char)v[0];
            int l = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
            if (!v[0] || (int)strlen(v) != l) return err(c, s.msg);
        }
        return XSLT_OK;
    }

    // The record is linked into st->modules at once, so it is freed with the state even when
    // loading the module fails. parent is null for the main module.
    xsltModule *newModule(xsltModule *parent) {
        xsltModule *m = static_cast<xsltModule *>(domAllocZero(sizeof(xsltModule)));
        m->parent = parent;
        m->allNext = st->modules;
        st->modules = m;
        // Ranks are given out when a module is finished, so every import below this one gets a
        // rank from lowRank up to rank - 1. Let main import A and B, and A import C: C gets 1, A
        // 2, B 3 and main 4. A then has lowRank 1 and rank 2, while B has lowRank 3 and rank 3, an
        // empty range.
        m->lowRank = rankCounter + 1;
        return m;
    }

    /* ---------------- phase 2 ---------------- */
    int resolveDeclarations();
    int resolveOutput();
    int resolveSpaces();

    /* ---------------- phase 3 ---------------- */
    xsltInstr *newInstr(xsltOp op, domNode *node) {
        xsltInstr *in = static_cast<xsltInstr *>(domAllocZero(sizeof(xsltInstr)));
        in->op = op;
        in->node = node;
        // The allocation is zeroed, but 0 is a real slot, so "no slot" has to be set explicitly.
        in->slot = -1;
        // This list owns every instruction, nested ones included. An instruction is therefore
        // released with the state even when an error occurs before it is hung into a body.
        in->allNext = st->instrs;
        st->instrs = in;
        return in;
    }

    // Parses text with el as the context for namespace prefixes. On failure the parser's message
    // becomes the state's error, with the position of el in front.
    int parseExpr(domNode *el, const char *text, xpathAst **out, xpathParseMode mode = XPATH_EXPR) {
        char *msg = nullptr;
        int rc = xpathParse(text, el, mode, nullptr, nullptr, out, &msg);
        if (rc) return xsltErrorOwned(st, el, msg);
        domFree(msg);
        // Only these two modes have their variable references resolved. The result depends on
        // scope at this moment, so an expression must be parsed at its place in the body, before
        // later siblings declare more names.
        if (mode == XPATH_EXPR || mode == XPATH_NUMBER_PATTERN) resolveVars(el, *out);
        return XSLT_OK;
    }

    void resolveVars(domNode *el, xpathAst *t);
    int compileAvt(domNode *el, const char *text, xsltAvt **out);
    int compileBody(domNode *parent, xsltInstr **first, int *slotLo, int *slotHi);
    // Kept out of line so that their local variables do not enlarge the frame of the recursive
    // compileBody. Nested literal elements repeat only the frames of compileBody and compileLre,
    // while prepareLre has returned before the recursion goes down.
    __attribute__((noinline)) int compileInstr(domNode *el, xsltInstr **out);
    __attribute__((noinline)) int compileLre(domNode *el, xsltInstr **out);
    __attribute__((noinline)) int prepareLre(domNode *el, xsltInstr **out, bool *done);
    int compileWithParams(domNode *el, xsltInstr *in);
    int compileSorts(domNode *el, xsltInstr *in);
    int compileNumber(domNode *el, xsltInstr *in);
    int compileKeys();
    int compileDecimalFormats();
    int useSets(domNode *el, const char *list, xsltAttrSetGroup ***out, int *n);
    int compileGlobals();
    int compileAttrSets();
    int declareVar(domNode *el, const xsltQName &name, int *slot);
    bool forwardsAt(domNode *el);
    void exclusions(domNode *el, std::vector<const char *> &excluded,
                    std::vector<const char *> &extension);
};

/* ---------------------------------------------------------------------------
 * External modules
 * ------------------------------------------------------------------------- */

int Compiler::loadExternal(domNode *el, const char *href, bool import, xsltModule *mod) {
    // Loads a module, hands its ownership to the state and reads its declarations into mod. Import
    // and include take the same path; they differ in the error texts, in the module the caller
    // passes and in the rank set at the end.
    if (!st->cbs.loadCB) {
        return err(el, import ? "need resolver Script to include Stylesheet! (use "
                                "\"-externalentitycommand\")"
                              : "need resolver Script to includeStylesheet. (use "
                                "\"-externalentitycommand\")");
    }
    // An empty reference means the document itself, which would be an endless recursion, so it is
    // refused before the callback is asked.
    if (!href[0]) return err(el, "Recursive import/include: stylesheet tries to access itself.");
    const char *base = domGetBaseURI(el);
    char *resolved = nullptr, *msg = nullptr;
    domDocument *doc = st->cbs.loadCB(st->cbs.loadClientData, st->xsltDoc, base ? base : "", href,
                                      1, &resolved, &msg);
    if (!doc) {
        // The callback may fail without a message; then one is made up from href. resolved may
        // have been set even on failure and is released here.
        if (!msg) msg = xpathMsg("could not load \"%s\"", href);
        domFree(resolved);
        return xsltErrorOwned(st, el, msg);
    }
    domFree(msg);
    // The document is registered before it is examined. From here on each error return leaves it
    // to the state, which frees it in xsltFreeCompiled.
    xsltDocEntry *e = static_cast<xsltDocEntry *>(domAllocZero(sizeof(xsltDocEntry)));
    e->doc = doc;
    // The entry takes over the URI string given by the callback. Without one, href as written
    // serves as the URI, and so also as the name in the cycle check.
    e->uri = resolved ? resolved : domStrdup(href);
    e->owned = 1;
    e->next = st->docs;
    st->docs = e;
    // Only modules still open count as a cycle. If A and B both import C, C is loaded twice
    // without complaint; if C imports A again while A is being read, the URIs match and it is an
    // error.
    std::string key = e->uri;
    for (const std::string &u : activeURIs) {
        if (u == key)
            return err(el, import ? "xsl:import: the stylesheet imports itself (import cycle)."
                                  : "xsl:include: the stylesheet includes itself (include cycle).");
    }
    domNode *sheet = doc->documentElement;
    // When documentElement is not set, the first element among the children of the root node is
    // taken, as compileAll does for the main document.
    if (!sheet) {
        for (domNode *c = doc->rootNode->firstChild; c; c = c->nextSibling)
            if (c->nodeType == ELEMENT_NODE) { sheet = c; break; }
    }
    if (!sheet) return err(el, "Document has no element node - can't be a valid XSLT 1.0 stylesheet.");
    Tag t = tagOf(sheet);
    if (t != T_STYLESHEET && t != T_TRANSFORM)
        return err(sheet, "The supplied DOM tree does not appear to be a stylesheet.");
    activeURIs.push_back(key);
    int rc = topLevel(sheet, mod);
    activeURIs.pop_back();
    if (rc) return rc;
    // The rank is assigned after topLevel returns, when everything imported below has its own,
    // lower rank. An include leaves the rank to the including module.
    if (import) mod->rank = ++rankCounter;
    return XSLT_OK;
}

/* ---------------------------------------------------------------------------
 * Phase 2
 * ------------------------------------------------------------------------- */

static bool rankSerialLess(const Decl &a, const Decl &b) {
    // Ascending import rank, then reading order. A later entry therefore has precedence over an
    // earlier one, and loops that overwrite while walking a sorted list end with the right value.
    if (a.mod->rank != b.mod->rank) return a.mod->rank < b.mod->rank;
    return a.serial < b.serial;
}

// Settles conflicts between declarations of the same kind once all ranks are known. It has to run
// before any body or expression is compiled, as these look up globalIndex, attrSetIndex and
// aliasMap.
int Compiler::resolveDeclarations() {
    /* namespace aliases: the highest precedence per stylesheet URI */
    std::sort(aliases.begin(), aliases.end(), rankSerialLess);
    for (const Decl &d : aliases) {
        domNode *c = d.node;
        if (hasElementChildren(c)) return err(c, "xsl:namespace-alias has to be empty.");
        const char *sp = getAttr(c, "stylesheet-prefix");
        if (!sp) return err(c, "xsl:namespace-alias: missing mandatory attribute \"stylesheet-prefix\".");
        const char *rp = getAttr(c, "result-prefix");
        if (!rp) return err(c, "xsl:namespace-alias: missing mandatory attribute \"result-prefix\".");
        domNS *sns = domLookupPrefix(c, strcmp(sp, "#default") == 0 ? "" : sp);
        if (!sns || !sns->uri || (!sns->uri[0] && strcmp(sp, "#default") != 0))
            return err(c, "xsl:namespace-alias: no namespace bound to the \"stylesheet-prefix\".");
        domNS *rns = domLookupPrefix(c, strcmp(rp, "#default") == 0 ? "" : rp);
        if (!rns || !rns->uri || (!rns->uri[0] && strcmp(rp, "#default") != 0))
            return err(c, "xsl:namespace-alias: no namespace bound to the \"result-prefix\".");
        // Simply overwrites an earlier entry for the same URI; thanks to the sorting the alias of
        // highest rank, and among equals the last one, remains.
        aliasMap[xsltIntern(st, sns->uri)] = {xsltIntern(st, rns->uri), d.mod->rank};
    }
    /* global variables and parameters */
    std::sort(globals.begin(), globals.end(), rankSerialLess);
    // Holds the winner for each name so far. Equal ranks stand next to each other in the sorted
    // list, so comparing with the current winner is enough to find a duplicate within one rank; a
    // higher rank replaces the entry.
    std::map<std::pair<const char *, const char *>, Decl> chosen;
    for (const Decl &d : globals) {
        domNode *c = d.node;
        const char *name = getAttr(c, "name");
        if (!name) return err(c, "xsl:variable and xsl:param elements must have a \"name\" attribute.");
        xsltQName q;
        int rc = qname(c, name, false, &q);
        if (rc) return err(c, "There isn't a namespace bound to the prefix.");
        auto key = std::make_pair(q.uri, q.local);
        auto it = chosen.find(key);
        if (it != chosen.end() && it->second.mod->rank == d.mod->rank)
            return err(c, "There is already a variable or parameter with this name with the same "
                          "import precedence.");
        chosen[key] = d;
    }
    // The map is ordered by the addresses of the interned names, so the order of st->globals has
    // nothing to do with the order in the stylesheet. serial and rank are kept in the record for
    // that reason.
    for (auto &kv : chosen) {
        xsltGlobal *g = static_cast<xsltGlobal *>(domAllocZero(sizeof(xsltGlobal)));
        g->name.uri = kv.first.first;
        g->name.local = kv.first.second;
        g->node = kv.second.node;
        g->isParam = tagOf(g->node) == T_PARAM;
        g->rank = kv.second.mod->rank;
        g->serial = kv.second.serial;
        xpathRSInit(&g->value.rs);
        st->globals = static_cast<xsltGlobal **>(
            domRealloc(st->globals, (size_t)(st->nglobals + 1) * sizeof(xsltGlobal *)));
        // The index into st->globals is what resolveVars later writes into variable references, so
        // the array must keep its order from here on.
        globalIndex[kv.first] = st->nglobals;
        st->globals[st->nglobals++] = g;
    }
    /* attribute sets */
    std::sort(attrSets.begin(), attrSets.end(), rankSerialLess);
    for (const Decl &d : attrSets) {
        const char *name = getAttr(d.node, "name");
        if (!name) return err(d.node, "xsl:attribute-set: missing mandatory attribute \"name\".");
        xsltQName q;
        if (qname(d.node, name, false, &q)) return err(d.node, "There isn't a namespace bound to the prefix.");
        auto key = std::make_pair(q.uri, q.local);
        xsltAttrSetGroup *g;
        // Definitions with the same name are not in conflict but are gathered in one group, across
        // modules and ranks.
        auto it = attrSetIndex.find(key);
        if (it == attrSetIndex.end()) {
            g = static_cast<xsltAttrSetGroup *>(domAllocZero(sizeof(xsltAttrSetGroup)));
            g->name = q;
            g->allNext = st->attrSets;
            st->attrSets = g;
            attrSetIndex[key] = g;
        } else {
            g = it->second;
        }
        xsltAttrSetDef *def = static_cast<xsltAttrSetDef *>(domAllocZero(sizeof(xsltAttrSetDef)));
        def->node = d.node;
        def->rank = d.mod->rank;
        def->serial = d.serial;
        // Appending keeps the sorted order: the definitions of a group run from the lowest
        // precedence to the highest.
        xsltAttrSetDef **pp = &g->defs;
        while (*pp) pp = &(*pp)->next;
        *pp = def;
    }
    if (resolveOutput()) return XSLT_ERR;
    return resolveSpaces();
}

static void setString(char *&slot, int &slotRank, const char *v, int rank) {
    if (!v) return;
    // A value of equal rank replaces the earlier one, so the last xsl:output of a module counts.
    // Each attribute has its own rank, and a declaration that leaves an attribute out does not
    // disturb the value set by another.
    if (slot && slotRank > rank) return;
    domFree(slot);
    slot = domStrdup(v);
    slotRank = rank;
}

// Merges all xsl:output elements attribute by attribute instead of picking one element. If an
// imported module sets method and the main one only encoding, both settings take effect.
int Compiler::resolveOutput() {
    std::sort(outputs.begin(), outputs.end(), rankSerialLess);
    xsltOutput &o = st->output;
    for (const Decl &d : outputs) {
        domNode *c = d.node;
        int r = d.mod->rank;
        if (hasElementChildren(c)) return err(c, "xsl:output has to be empty.");
        setString(o.method, o.methodRank, getAttr(c, "method"), r);
        setString(o.encoding, o.encodingRank, getAttr(c, "encoding"), r);
        setString(o.doctypePublic, o.publicRank, getAttr(c, "doctype-public"), r);
        setString(o.doctypeSystem, o.systemRank, getAttr(c, "doctype-system"), r);
        setString(o.mediaType, o.mediaRank, getAttr(c, "media-type"), r);
        static const struct { const char *attr, *msg; int xsltOutput::*val, xsltOutput::*rank; } yn[] = {
            {"omit-xml-declaration", "Unexpected value for 'omit-xml-declaration' attribute",
             &xsltOutput::omitXMLDeclaration, &xsltOutput::omitRank},
            {"standalone", "Unexpected value for 'standalone' attribute", &xsltOutput::standalone,
             &xsltOutput::standaloneRank},
            {"indent", "Unexpected value for 'indent' attribute.", &xsltOutput::indent,
             &xsltOutput::indentRank}};
        for (auto &y : yn) {
            const char *v = getAttr(c, y.attr);
            if (!v) continue;
            int b;
            if (strcmp(v, "yes") == 0) b = 1;
            else if (strcmp(v, "no") == 0) b = 0;
            else return err(c, y.msg);
            // The value is -1 as long as nothing has been set, prepared by xsltCompileStylesheet;
            // 0 and 1 are real answers.
            if (o.*y.val >= 0 && o.*y.rank > r) continue;
            o.*y.val = b;
            o.*y.rank = r;
        }
        const char *cd = getAttr(c, "cdata-section-elements");
        if (cd) {
            // Unlike the other settings these names add up over all xsl:output elements, without
            // regard to rank. Duplicates are stored again.
            for (const std::string &tok : tokens(cd)) {
                size_t colon = tok.find(':');
                std::string key;
                if (colon != std::string::npos) {
                    std::string prefix = tok.substr(0, colon), local = tok.substr(colon + 1);
                    if (!isNCName(prefix.data(), prefix.size()))
                        return xsltError(st, c, "Invalid prefix '%s'.", prefix.c_str());
                    domNS *ns = domLookupPrefix(c, prefix.c_str());
                    if (!ns || !ns->uri || !ns->uri[0])
                        return xsltError(st, c, "There isn't a namespace bound to the prefix '%s'.",
                                         prefix.c_str());
                    if (!isNCName(local.data(), local.size()))
                        return xsltError(st, c, "Invalid name '%s'.", local.c_str());
                    // The stored form is the namespace URI, a colon and the local name, so the
                    // prefix no longer matters. With x bound to urn:a, "x:code" becomes
                    // "urn:a:code"; an unprefixed name takes the default namespace if one is bound
                    // and otherwise stays "code".
                    key = std::string(ns->uri) + ":" + local;
                } else {
                    if (!isNCName(tok.data(), tok.size()))
                        return xsltError(st, c, "Invalid name '%s'.", tok.c_str());
                    domNS *ns = domLookupPrefix(c, "");
                    key = ns && ns->uri && ns->uri[0] ? std::string(ns->uri) + ":" + tok : tok;
                }
                // Two more than the current count: one place for the new name and one for the
                // closing null pointer.
                o.cdata = static_cast<char **>(domRealloc(o.cdata, (size_t)(o.ncdata + 2) * sizeof(char *)));
                o.cdata[o.ncdata++] = domStrdup(key.c_str());
                o.cdata[o.ncdata] = nullptr;
            }
        }
    }
    return XSLT_OK;
}

// Turns each token of the elements lists into a rule of its own. Conflicts are not settled here;
// rank, priority and serial number go into the rule for that purpose.
int Compiler::resolveSpaces() {
    for (const Decl &d : spaces) {
        domNode *c = d.node;
        bool strip = tagOf(c) == T_STRIP_SPACE;
        if (hasElementChildren(c))
            return err(c, strip ? "xsl:strip-space has to be empty." : "xsl:preserve-space has to be empty.");
        const char *els = getAttr(c, "elements");
        if (!els)
            return err(c, strip ? "xsl:strip-space: missing required attribute \"elements\"."
                                : "xsl:preserve-space: missing required attribute \"elements\".");
        for (const std::string &tok : tokens(els)) {
            // A null uri or local means "any". The token "*" leaves both null with priority -0.5,
            // "x:*" sets only uri with -0.25, and a full name sets both with 0, so a more exact
            // test has a higher priority. An unprefixed name gets the empty URI, not the default
            // namespace.
            xsltSpaceRule r{nullptr, nullptr, strip ? 1 : 0, d.mod->rank, 0.0, d.serial};
            if (tok == "*") {
                r.priority = -0.5;
            } else {
                size_t colon = tok.find(':');
                std::string prefix, local = tok;
                if (colon != std::string::npos) {
                    prefix = tok.substr(0, colon);
                    local = tok.substr(colon + 1);
                    if (!isNCName(prefix.data(), prefix.size())) return err(c, "Invalid token");
                    domNS *ns = domLookupPrefix(c, prefix.c_str());
                    if (!ns || !ns->uri || !ns->uri[0]) return err(c, "prefix isn't bound to a namespace");
                    r.uri = xsltIntern(st, ns->uri);
                } else {
                    r.uri = xsltIntern(st, "");
                }
                if (local == "*") {
                    // A local part of "*" without a colon would be the plain "*" token, which was
                    // handled above, so this branch expects a prefix.
                    if (colon == std::string::npos) return err(c, "Invalid token");
                    r.priority = -0.25;
                } else {
                    if (!isNCName(local.data(), local.size())) return err(c, "Invalid token");
                    r.local = xsltIntern(st, local.c_str());
                    r.priority = 0.0;
                }
            }
            st->spaceRules = static_cast<xsltSpaceRule *>(
                domRealloc(st->spaceRules, (size_t)(st->nspaceRules + 1) * sizeof(xsltSpaceRule)));
            st->spaceRules[st->nspaceRules++] = r;
        }
    }
    return XSLT_OK;
}

/* ---------------------------------------------------------------------------
 * Phase 3: expressions and attribute value templates
 * ------------------------------------------------------------------------- */

/* Marks every variable reference of t with its slot (k + 1), global
 * (-(g + 1)) or LONG_MIN for a name that is not declared. */
void Compiler::resolveVars(domNode *el, xpathAst *t) {
    (void)el;
    // An explicit stack takes the child lists while the inner loop follows next, so a deeply
    // nested expression does not use up the C stack. The order of visits does not affect the
    // result.
    std::vector<xpathAst *> stack;
    if (t) stack.push_back(t);
    while (!stack.empty()) {
        xpathAst *a = stack.back();
        stack.pop_back();
        for (; a; a = a->next) {
            if (a->type == GetVar || a->type == GetFQVar) {
                xsltQName q;
                if (a->type == GetVar) {
                    // Names in the tree are plain strings; interning them gives the pointers under
                    // which scope and globalIndex were filled.
                    q.uri = xsltIntern(st, "");
                    q.local = xsltIntern(st, a->strvalue);
                } else {
                    q.uri = xsltIntern(st, a->strvalue);
                    q.local = xsltIntern(st, a->child ? a->child->strvalue : "");
                }
                long id = LONG_MIN;
                // Searched from the innermost declaration outwards, and before the globals, so a
                // local variable hides a global one of the same name. Slot 0 is written as 1 and
                // global 2 as -3; the shift by one keeps 0 free of both meanings.
                for (size_t i = scope.size(); i-- > 0;) {
                    if (xsltSameName(scope[i].name, q)) { id = scope[i].slot + 1; break; }
                }
                if (id == LONG_MIN) {
                    auto it = globalIndex.find({q.uri, q.local});
                    if (it != globalIndex.end()) id = -(long)(it->second + 1);
                }
                a->intvalue = id;
                continue;   /* a GetFQVar's child is its name only */
            }
            if (a->child) stack.push_back(a->child);
        }
    }
}

// Splits an attribute value into literal pieces and expressions. For "a{{b{$x}c" the doubled brace
// adds one brace to the literal, the next one opens an expression, and the parts are "a{b", the
// expression $x and "c".
int Compiler::compileAvt(domNode *el, const char *text, xsltAvt **out) {
    std::vector<xsltAvtPart> parts;
    std::string lit;
    const char *p = text;
    auto flush = [&]() {
        if (lit.empty()) return;
        // Literal text is interned and therefore not freed with the part; only expr is owned. A
        // part has either text or an expression, and the null expr marks a literal one.
        xsltAvtPart part{xsltIntern(st, lit.data(), (int)lit.size()), (int)lit.size(), nullptr};
        parts.push_back(part);
        lit.clear();
    };
    while (*p) {
        if (*p == '{') {
            if (p[1] == '{') { lit += '{'; p += 2; continue; }
            const char *s = p + 1, *q = s;
            char quote = 0;
            // A closing brace inside a quoted string does not end the expression: in {concat('}',
            // $x)} the first brace is passed over because quote is set. Only the same quote
            // character closes the string.
            while (*q && (quote || *q != '}')) {
                if (quote) { if (*q == quote) quote = 0; }
                else if (*q == '"' || *q == '\'') quote = *q;
                q++;
            }
            if (!*q) {
                // The parts are still in the local vector and not attached to any instruction, so
                // their expressions have to be released here before an error return.
                for (auto &pt : parts) xpathFreeAst(pt.expr);
                return err(el, "unterminated '{' in attribute value template");
            }
            flush();
            std::string expr(s, (size_t)(q - s));
            xpathAst *ast = nullptr;
            if (parseExpr(el, expr.c_str(), &ast)) {
                for (auto &pt : parts) xpathFreeAst(pt.expr);
                return XSLT_ERR;
            }
            parts.push_back(xsltAvtPart{nullptr, 0, ast});
            p = q + 1;
            continue;
        }
        if (*p == '}') {
            if (p[1] == '}') { lit += '}'; p += 2; continue; }
            for (auto &pt : parts) xpathFreeAst(pt.expr);
            return err(el, "a single '}' in an attribute value template must be written as '}}'");
        }
        lit += *p++;
    }
    flush();
    xsltAvt *a = static_cast<xsltAvt *>(domAllocZero(sizeof(xsltAvt)));
    a->parts = ownedArray(parts, &a->nparts);
    // A value without expressions is marked by a non-null constant, so its text is available
    // without evaluating parts. An empty attribute value has no parts at all and gets the empty
    // string with length 0.
    if (a->nparts == 0) {
        a->constant = xsltIntern(st, "");
    } else if (a->nparts == 1 && !a->parts[0].expr) {
        a->constant = a->parts[0].text;
        a->constLen = a->parts[0].len;
    }
    *out = a;
    return XSLT_OK;
}

/* ---------------------------------------------------------------------------
 * Phase 3: bodies
 * ------------------------------------------------------------------------- */

bool Compiler::forwardsAt(domNode *el) {
    // The nearest element carrying a version decides, whether it is the stylesheet element or a
    // literal element with the version attribute in the XSLT namespace. An inner xsl:version="1.0"
    // thus turns forwards-compatible treatment off again inside a 2.0 stylesheet.
    for (domNode *e = el; e; e = e->parentNode) {
        if (e->nodeType != ELEMENT_NODE) continue;
        Tag t = tagOf(e);
        const char *v = (t == T_STYLESHEET || t == T_TRANSFORM) ? getAttr(e, "version")
                        : t == T_LITERAL ? getXsltAttr(e, "version") : nullptr;
        if (v) return strtod(v, nullptr) > 1.0;
    }
    return false;
}

/* The excluded and extension namespace URIs in effect at el. */
void Compiler::exclusions(domNode *el, std::vector<const char *> &excluded,
                          std::vector<const char *> &extension) {
    // The XSLT namespace itself is excluded without being listed.
    excluded.push_back(xsltIntern(st, XSLT_NAMESPACE));
    for (domNode *e = el; e; e = e->parentNode) {
        if (e->nodeType != ELEMENT_NODE) continue;
        Tag t = tagOf(e);
        const char *ex = nullptr, *ext = nullptr;
        if (t == T_STYLESHEET || t == T_TRANSFORM) {
            ex = getAttr(e, "exclude-result-prefixes");
            ext = getAttr(e, "extension-element-prefixes");
        } else if (t == T_LITERAL) {
            ex = getXsltAttr(e, "exclude-result-prefixes");
            ext = getXsltAttr(e, "extension-element-prefixes");
        }
        // The pass with k 0 reads the exclude list and the one with k 1 the extension list.
        // Extension namespaces go into both vectors, since they must not appear in the result
        // either. Prefixes are resolved at the element that holds the list, not at el, because
        // they may be bound differently further in.
        for (int k = 0; k < 2; k++) {
            const char *list = k == 0 ? ex : ext;
            if (!list) continue;
            for (const std::string &prefix : tokens(list)) {
                domNS *ns = domLookupPrefix(e, prefix == "#default" ? "" : prefix.c_str());
                if (!ns || !ns->uri) continue;
                const char *u = xsltIntern(st, ns->uri);
                excluded.push_back(u);
                if (k == 1) extension.push_back(u);
            }
        }
    }
}

int Compiler::declareVar(domNode *el, const xsltQName &name, int *slot) {
    // All names in scope are checked, not just those of the same body, so an inner block cannot
    // redeclare an outer local variable. Globals are not in scope and may be hidden. Two sibling
    // blocks may use the same name, as the first is removed before the second begins.
    for (const ScopeVar &v : scope) {
        if (xsltSameName(v.name, name)) {
            return xsltError(st, el, "Variable '%s' is already declared in this template", name.local);
        }
    }
    *slot = nextSlot++;
    // Keeps the high-water mark, because nextSlot falls back at the end of a body while the frame
    // must hold the deepest use.
    if (nextSlot > maxSlot) maxSlot = nextSlot;
    return XSLT_OK;
}

int Compiler::useSets(domNode *el, const char *list, xsltAttrSetGroup ***out, int *n) {
    // The groups found stay owned by st->attrSets; only the array handed out belongs to the
    // caller's record. Order and repetitions of the list are kept.
    std::vector<xsltAttrSetGroup *> found;
    for (const std::string &tok : tokens(list)) {
        xsltQName q;
        if (qname(el, tok.c_str(), false, &q)) return err(el, "There isn't a namespace bound to the prefix.");
        auto it = attrSetIndex.find({q.uri, q.local});
        if (it == attrSetIndex.end())
            return xsltError(st, el, "There is no attribute set named \"%s\".", tok.c_str());
        found.push_back(it->second);
    }
    *out = ownedArray(found, n);
    return XSLT_OK;
}

/* Compiles the children of parent into a list of instructions.  Variables
 * declared among them are in scope for their following siblings. */
int Compiler::compileBody(domNode *parent, xsltInstr **first, int *slotLo, int *slotHi) {
    *first = nullptr;
    char here;
    // The address of a local variable shows how far the stack has grown down from stackBase.
    // Bodies nest as deep as the stylesheet does, so the check turns excessive nesting into an
    // ordinary error.
    if (st->stackBase - &here > (ptrdiff_t)st->stackBudget)
        return err(parent, "Maximum nesting depth of the C stack reached while compiling the stylesheet");
    // Both marks are restored at the end. Slots from slotLo up to but not including slotHi are
    // those declared directly in this body; nested bodies have given theirs back by then. With two
    // variables here and one in a nested xsl:if, starting at 0, the range is 0 to 2 while maxSlot
    // reaches 3.
    size_t scopeMark = scope.size();
    int slotMark = nextSlot;
    *slotLo = nextSlot;
    // tail points at the link to fill next, first the head and then the next field of the last
    // instruction, so the list keeps document order without a special case for the first one.
    xsltInstr **tail = first;
    bool keepSpace = preservesSpace(parent);
    int rc = XSLT_OK;
    for (domNode *c = parent->firstChild; c && !rc; c = c->nextSibling) {
        xsltInstr *in = nullptr;
        switch (c->nodeType) {
        case TEXT_NODE:
        case CDATA_SECTION_NODE: {
            domTextNode *t = coerceToTextNode(c);
            // Blank text is left out here instead of being removed from the document, CDATA
            // sections included. xsl:text does not depend on this, since compileInstr gathers its
            // characters itself.
            if (!keepSpace && xsltAllWS(domTextValue(t), t->valueLength)) continue;
            in = newInstr(OP_TEXT, c);
            in->text = xsltIntern(st, domTextValue(t), t->valueLength);
            in->textLen = t->valueLength;
            break;
        }
        case ELEMENT_NODE:
            /* literal elements nest deepest: straight to their compiler,
             * without the frame of the general one */
            rc = tagOf(c) == T_LITERAL ? compileLre(c, &in) : compileInstr(c, &in);
            break;
        default:
            continue;
        }
        // Some elements compile to nothing, such as xsl:sort and xsl:with-param, which their
        // parent has already read; in then stays null.
        if (in) {
            *tail = in;
            tail = &in->next;
        }
    }
    *slotHi = nextSlot;
    // Runs after an error too, so scope and nextSlot are back at their old state whatever happened
    // in the loop.
    scope.resize(scopeMark);
    nextSlot = slotMark;
    return rc;
}

int Compiler::compileWithParams(domNode *el, xsltInstr *in) {
    std::vector<xsltWithParam> ps;
    for (domNode *c = el->firstChild; c; c = c->nextSibling) {
        // Other children are skipped without comment here; compileSorts makes its own pass over
        // the same children.
        if (tagOf(c) != T_WITH_PARAM) continue;
        const char *name = getAttr(c, "name");
        if (!name) return err(c, "xsl:with-param: missing mandatory attribute \"name\".");
        xsltWithParam wp{};
        wp.node = c;
        if (qname(c, name, false, &wp.name)) return err(c, "There isn't a namespace bound to the prefix.");
        const char *sel = getAttr(c, "select");
        if (sel) {
            if (hasElementChildren(c))
                return err(c, "An xsl:parameter element with a select attribute must be empty");
            if (parseExpr(c, sel, &wp.select)) return XSLT_ERR;
        } else if (c->firstChild) {
            // The content form gets a body and a slot range of its own, which overlaps the slots
            // that later siblings of the caller may use. Neither select nor content leaves both
            // fields null.
            if (compileBody(c, &wp.body, &wp.slotLo, &wp.slotHi)) return XSLT_ERR;
        }
        ps.push_back(wp);
    }
    // The array is a plain byte copy, so ownership of the select expressions moves from the vector
    // to the instruction. The bodies remain owned through st->instrs.
    in->params = ownedArray(ps, &in->nparams);
    return XSLT_OK;
}

// Gathers the sort keys in document order, the first being the major key. Attributes other than
// select are value templates and may contain expressions; an absent attribute leaves a null field.
int Compiler::compileSorts(domNode *el, xsltInstr *in) {
    std::vector<xsltSortKey> ks;
    for (domNode *c = el->firstChild; c; c = c->nextSibling) {
        if (tagOf(c) != T_SORT) continue;
        if (hasElementChildren(c)) return err(c, "xsl:sort has to be empty.");
        xsltSortKey k{};
        k.node = c;
        const char *sel = getAttr(c, "select");
        if (sel && parseExpr(c, sel, &k.select)) return XSLT_ERR;
        const char *v;
        if ((v = getAttr(c, "data-type")) && compileAvt(c, v, &k.dataType)) return XSLT_ERR;
        if ((v = getAttr(c, "order")) && compileAvt(c, v, &k.order)) return XSLT_ERR;
        if ((v = getAttr(c, "case-order")) && compileAvt(c, v, &k.caseOrder)) return XSLT_ERR;
        if ((v = getAttr(c, "lang")) && compileAvt(c, v, &k.lang)) return XSLT_ERR;
        ks.push_back(k);
    }
    in->sorts = ownedArray(ks, &in->nsorts);
    return XSLT_OK;
}

/* True when matching the pattern gives the same answer for a node
 * whenever it is asked during a run: no variables, no script functions. */
static bool stablePattern(const xpathAst *t) {
    // Functions the XPath parser did not recognise itself but which are named here do not count as
    // script functions. Any other unknown or prefixed function might give a different answer at
    // each call, which makes the pattern unstable.
    static const char *const known[] = {"key", "document", "format-number", "system-property",
                                        "element-available", "function-available"};
    // The visitor is asked for each node, and one false answer makes the pattern count as
    // unstable.
    return xpathVisitAst(t, [](const xpathAst *a) {
        if (a->type == GetVar || a->type == GetFQVar) return false;
        if (a->type != ExecFunction) return true;
        if (a->intvalue == f_fqfunction) return false;
        if (a->intvalue != f_unknown) return true;
        for (const char *k : known)
            if (strcmp(a->strvalue, k) == 0) return true;
        return false;
    });
}

/* xsl:number: level, the count and from patterns, value, and the
 * attribute value templates of the format; a literal format is parsed
 * here once. */
int Compiler::compileNumber(domNode *el, xsltInstr *in) {
    xsltNumber *n = static_cast<xsltNumber *>(domAllocZero(sizeof(xsltNumber)));
    // Attached to the instruction before anything is parsed, so that freeInstr releases the partly
    // filled record after an error.
    in->number = n;
    const char *v = getAttr(el, "level");
    if (!v || strcmp(v, "single") == 0) n->level = 0;
    else if (strcmp(v, "multiple") == 0) n->level = 1;
    else if (strcmp(v, "any") == 0) n->level = 2;
    else return err(el, "xsl:number: Wrong \"level\" attribute value!");
    if ((v = getAttr(el, "count")) && parseExpr(el, v, &n->count, XPATH_NUMBER_PATTERN)) return XSLT_ERR;
    if ((v = getAttr(el, "from")) && parseExpr(el, v, &n->from, XPATH_NUMBER_PATTERN)) return XSLT_ERR;
    if ((v = getAttr(el, "value")) && parseExpr(el, v, &n->value)) return XSLT_ERR;
    // Pointers to members let one loop fill the five value template fields; a missing attribute
    // leaves its field null.
    static const struct { const char *attr; xsltAvt *xsltNumber::*slot; } avts[] = {
        {"format", &xsltNumber::format}, {"lang", &xsltNumber::lang},
        {"letter-value", &xsltNumber::letterValue}, {"grouping-separator", &xsltNumber::groupSep},
        {"grouping-size", &xsltNumber::groupSize}};
    for (auto &a : avts)
        if ((v = getAttr(el, a.attr)) && compileAvt(el, v, &(n->*a.slot))) return XSLT_ERR;
    // Three cases: without a format attribute "1" is used, a format without expressions is taken
    // from constant, and one with expressions gives null and cannot be parsed until its value is
    // known.
    const char *fmt = n->format ? (n->format->constant ? n->format->constant : nullptr) : "1";
    if (fmt) {
        const char *msg = nullptr;
        int flen = n->format ? n->format->constLen : 1;
        if (xsltParseNumberFormat(fmt, (size_t)flen, &n->fixed, &msg)) return err(el, msg);
    }
    // Says whether results of the count pattern may be remembered during a run.
    n->memo = stablePattern(n->count);
    return XSLT_OK;
}

/* The xsl:key declarations, grouped by expanded name. */
int Compiler::compileKeys() {
    for (const Decl &d : keys) {
        domNode *c = d.node;
        xsltQName q;
        int rc = qname(c, getAttr(c, "name"), false, &q);
        if (rc == -1) return err(c, "xsl:key: the value of the \"name\" attribute must be a qname");
        if (rc == -2) return err(c, "There isn't a namespace bound to the prefix.");
        // Several xsl:key elements may share a name; each adds a definition to the same key, and
        // import rank plays no part. The key's id is its running number, from 0.
        xsltKey *key = xsltFindKey(st, q.uri, q.local);
        if (!key) {
            key = static_cast<xsltKey *>(domAllocZero(sizeof(xsltKey)));
            key->name = q;
            key->id = st->nkeys++;
            xsltKey **pp = &st->keys;
            while (*pp) pp = &(*pp)->next;
            *pp = key;
        }
        // The definition is linked in before its expressions are parsed, so a failure in either
        // leaves nothing behind that the state does not own.
        xsltKeyDef *def = static_cast<xsltKeyDef *>(domAllocZero(sizeof(xsltKeyDef)));
        def->node = c;
        xsltKeyDef **pp = &key->defs;
        while (*pp) pp = &(*pp)->next;
        *pp = def;
        if (parseExpr(c, getAttr(c, "match"), &def->match, XPATH_KEY_MATCH_PATTERN)) return XSLT_ERR;
        if (parseExpr(c, getAttr(c, "use"), &def->use, XPATH_KEY_USE_EXPR)) return XSLT_ERR;
        xsltPatternFilter(st, def->match, &def->filter);
        // The key sums up the filters of its definitions: the node kinds are joined, and a flag is
        // set as soon as one definition names elements or attributes.
        key->kinds |= def->filter.kinds;
        if (def->filter.nelems) key->anyNames = 1;
        if (def->filter.nattrs) key->anyAttrNames = 1;
    }
    return XSLT_OK;
}

/* The decimal formats: the built-in default, then the declared ones.  A
 * name declared twice must be declared alike. */
int Compiler::compileDecimalFormats() {
    // Gives the first character of the attribute as a code point, or the default when the
    // attribute is missing. Three-byte characters such as the per-mille sign work like ASCII ones.
    auto single = [](const char *v, uint32_t dflt) {
        if (!v) return dflt;
        uint32_t cp;
        return xsltUtf8Decode(v, strlen(v), &cp) ? cp : dflt;
    };
    xsltDecimalFormat *dflt = static_cast<xsltDecimalFormat *>(domAllocZero(sizeof(xsltDecimalFormat)));
    dflt->name = xsltQName{xsltIntern(st, ""), xsltIntern(st, "")};
    dflt->decimalSep = '.';
    dflt->groupSep = ',';
    dflt->minus = '-';
    dflt->percent = '%';
    dflt->perMille = 0x2030;
    dflt->zero = '0';
    dflt->digit = '#';
    dflt->patternSep = ';';
    dflt->infinity = xsltIntern(st, "Infinity");
    dflt->nan = xsltIntern(st, "NaN");
    st->decimalFormats = dflt;
    // A copy is kept because a declaration of the unnamed format overwrites *dflt. The later named
    // formats must still start from the built-in values, not from the redefined ones.
    const xsltDecimalFormat builtin = *dflt;
    for (const Decl &d : formats) {
        domNode *c = d.node;
        xsltQName q = dflt->name;
        const char *name = getAttr(c, "name");
        if (name) {
            int rc = qname(c, name, false, &q);
            if (rc == -1) return err(c, "xsl:decimal-format: the value of the \"name\" attribute must be a qname");
            if (rc == -2) return err(c, "There isn't a namespace bound to the prefix.");
        }
        xsltDecimalFormat f = builtin;
        f.name = q;
        f.node = c;
        f.next = nullptr;
        f.decimalSep = single(getAttr(c, "decimal-separator"), builtin.decimalSep);
        f.groupSep = single(getAttr(c, "grouping-separator"), builtin.groupSep);
        f.minus = single(getAttr(c, "minus-sign"), builtin.minus);
        f.percent = single(getAttr(c, "percent"), builtin.percent);
        f.perMille = single(getAttr(c, "per-mille"), builtin.perMille);
        f.zero = single(getAttr(c, "zero-digit"), builtin.zero);
        f.digit = single(getAttr(c, "digit"), builtin.digit);
        f.patternSep = single(getAttr(c, "pattern-separator"), builtin.patternSep);
        const char *v;
        if ((v = getAttr(c, "infinity"))) f.infinity = xsltIntern(st, v);
        if ((v = getAttr(c, "NaN"))) f.nan = xsltIntern(st, v);
        xsltDecimalFormat *have = nullptr;
        for (xsltDecimalFormat *x = st->decimalFormats; x; x = x->next)
            if (xsltSameName(x->name, q)) have = x;
        // node is null only for the built-in record, so this branch means the name was declared
        // before. infinity and nan are interned, which makes comparing their pointers a comparison
        // of the strings.
        if (have && have->node) {
            bool same = have->decimalSep == f.decimalSep && have->groupSep == f.groupSep &&
                        have->minus == f.minus && have->percent == f.percent &&
                        have->perMille == f.perMille && have->zero == f.zero &&
                        have->digit == f.digit && have->patternSep == f.patternSep &&
                        have->infinity == f.infinity && have->nan == f.nan;
            if (!same) return err(c, "xsl:decimal-format: a decimal format of this name is declared already with other values");
            continue;
        }
        if (have) {   /* the default format declared */
            // The record is overwritten in place because it is the head of the list; its link has
            // to be saved, as f carries a null next. node is set from now on, so a further unnamed
            // declaration is compared instead of replacing it again.
            xsltDecimalFormat *next = have->next;
            *have = f;
            have->next = next;
            continue;
        }
        xsltDecimalFormat *nf = static_cast<xsltDecimalFormat *>(domAlloc(sizeof(xsltDecimalFormat)));
        *nf = f;
        xsltDecimalFormat **pp = &st->decimalFormats;
        while (*pp) pp = &(*pp)->next;
        *pp = nf;
    }
    return XSLT_OK;
}

/* The fallback children of an element, compiled as one body. */
static bool hasFallback(domNode *el) {
    for (domNode *c = el->firstChild; c; c = c->nextSibling)
        if (tagOf(c) == T_FALLBACK) return true;
    return false;
}

// Checks one XSLT instruction and builds its record. *out stays null for elements that their
// parent has read, and it is set only at the end, so an unfinished record does not get into a
// body; st->instrs owns it meanwhile.
int Compiler::compileInstr(domNode *el, xsltInstr **out) {
    *out = nullptr;
    Tag tag = tagOf(el);
    if (tag == T_LITERAL) return compileLre(el, out);
    const char *v;
    xsltInstr *in;
    switch (tag) {
    case T_APPLY_TEMPLATES: {
        in = newInstr(OP_APPLY_TEMPLATES, el);
        if ((v = getAttr(el, "select")) && parseExpr(el, v, &in->expr)) return XSLT_ERR;
        // Without a mode attribute the name is the empty pair, which compileAll has registered
        // first, so modeId gives 0.
        xsltQName mode{xsltIntern(st, ""), xsltIntern(st, "")};
        if ((v = getAttr(el, "mode"))) {
            int rc = qname(el, v, false, &mode);
            if (rc) return err(el, "The prefix of the \"name\" attribute value isn't bound to a namespace.");
        }
        in->modeId = modeId(mode);
        if (compileWithParams(el, in) || compileSorts(el, in)) return XSLT_ERR;
        break;
    }
    case T_APPLY_IMPORTS:
        if (hasElementChildren(el)) return err(el, "xsl:apply-imports has to be empty!");
        in = newInstr(OP_APPLY_IMPORTS, el);
        break;
    case T_CALL_TEMPLATE: {
        v = getAttr(el, "name");
        if (!v) return err(el, "xsl:call-template must have a \"name\" attribute");
        in = newInstr(OP_CALL_TEMPLATE, el);
        if (qname(el, v, false, &in->qn))
            return err(el, "The prefix of the \"name\" attribute value isn't bound to a namespace.");
        if (compileWithParams(el, in)) return XSLT_ERR;
        // Only the name is known now; callee and paramSlots are filled in at the end of
        // compileAll.
        calls.push_back({in, el});
        break;
    }
    case T_ATTRIBUTE:
    case T_ELEMENT: {
        v = getAttr(el, "name");
        if (!v) return err(el, tag == T_ATTRIBUTE ? "xsl:attribute: missing mandatory attribute \"name\"."
                                                  : "xsl:element: missing mandatory attribute \"name\".");
        in = newInstr(tag == T_ATTRIBUTE ? OP_ATTRIBUTE : OP_ELEMENT, el);
        // The names are value templates and can contain expressions, so whether the resulting name
        // is valid cannot be checked here in general.
        if (compileAvt(el, v, &in->avt1)) return XSLT_ERR;
        if ((v = getAttr(el, "namespace")) && compileAvt(el, v, &in->avt2)) return XSLT_ERR;
        if (tag == T_ELEMENT && (v = getAttr(el, "use-attribute-sets")) &&
            useSets(el, v, &in->useSets, &in->nUseSets))
            return XSLT_ERR;
        if (compileBody(el, &in->child, &in->slotLo, &in->slotHi)) return XSLT_ERR;
        break;
    }
    case T_CHOOSE: {
        in = newInstr(OP_CHOOSE, el);
        // The branches hang below the choose instruction in document order, each with a body and
        // slot range of its own. Since the bodies give their slots back, all branches share the
        // same slots.
        xsltInstr **tail = &in->child;
        bool sawWhen = false, sawOtherwise = false;
        for (domNode *c = el->firstChild; c; c = c->nextSibling) {
            if (c->nodeType != ELEMENT_NODE) {
                if ((c->nodeType == TEXT_NODE || c->nodeType == CDATA_SECTION_NODE) &&
                    !xsltAllWS(domTextValue(coerceToTextNode(c)), coerceToTextNode(c)->valueLength))
                    return err(c, "only otherwise or when allowed in choose!");
                continue;
            }
            Tag t = tagOf(c);
            xsltInstr *br;
            if (t == T_WHEN) {
                if (sawOtherwise) return err(c, "\"otherwise\" clause must be after all \"when\" clauses");
                const char *test = getAttr(c, "test");
                if (!test) return err(c, "xsl:when: missing mandatory attribute \"test\".");
                br = newInstr(OP_WHEN, c);
                if (parseExpr(c, test, &br->expr)) return XSLT_ERR;
                sawWhen = true;
            } else if (t == T_OTHERWISE) {
                // As no xsl:otherwise is accepted before the first xsl:when and none twice, the
                // list is one or more OP_WHEN followed by at most one OP_OTHERWISE.
                if (!sawWhen) return err(c, "\"choose\" must have at least one \"when\" clause");
                if (sawOtherwise) return err(c, "only one \"otherwise\" clause allowed inside a \"choose\"");
                br = newInstr(OP_OTHERWISE, c);
                sawOtherwise = true;
            } else {
                return err(c, "only otherwise or when allowed in choose!");
            }
            if (compileBody(c, &br->child, &br->slotLo, &br->slotHi)) return XSLT_ERR;
            *tail = br;
            tail = &br->next;
        }
        if (!sawWhen) return err(el, "\"choose\" must have at least one \"when\" clause");
        break;
    }
    case T_COMMENT:
    case T_MESSAGE:
    case T_PI: {
        in = newInstr(tag == T_COMMENT ? OP_COMMENT : tag == T_MESSAGE ? OP_MESSAGE : OP_PI, el);
        if (tag == T_PI) {
            v = getAttr(el, "name");
            if (!v) return err(el, "xsl:processing-instruction: missing mandatory attribute \"name\".");
            if (compileAvt(el, v, &in->avt1)) return XSLT_ERR;
        }
        if (tag == T_MESSAGE && (v = getAttr(el, "terminate"))) {
            if (strcmp(v, "yes") == 0) in->flags |= XI_TERMINATE;
            else if (strcmp(v, "no") != 0)
                return err(el, "Allowed values for the 'terminate'attribute: 'yes' or 'no'");
        }
        if (compileBody(el, &in->child, &in->slotLo, &in->slotHi)) return XSLT_ERR;
        break;
    }
    case T_COPY:
        in = newInstr(OP_COPY, el);
        if ((v = getAttr(el, "use-attribute-sets")) && useSets(el, v, &in->useSets, &in->nUseSets))
            return XSLT_ERR;
        if (compileBody(el, &in->child, &in->slotLo, &in->slotHi)) return XSLT_ERR;
        break;
    case T_COPY_OF:
        if (hasElementChildren(el)) return err(el, "xsl:copy-of has to be empty.");
        v = getAttr(el, "select");
        if (!v) return err(el, "xsl:copy-of: missing mandatory attribute \"select\".");
        in = newInstr(OP_COPY_OF, el);
        if (parseExpr(el, v, &in->expr)) return XSLT_ERR;
        break;
    case T_VALUE_OF:
        if (hasElementChildren(el)) return err(el, "xsl:value-of has to be empty.");
        v = getAttr(el, "select");
        if (!v) return err(el, "xsl:value-of must have a \"select\" attribute!");
        in = newInstr(OP_VALUE_OF, el);
        if (parseExpr(el, v, &in->expr)) return XSLT_ERR;
        if ((v = getAttr(el, "disable-output-escaping")) && strcmp(v, "yes") == 0) in->flags |= XI_DOE;
        break;
    case T_TEXT: {
        in = newInstr(OP_TEXT, el);
        // Text and CDATA children are joined into one string with all whitespace kept; comments
        // between them disappear. An empty xsl:text gives an instruction with length 0.
        std::string text;
        for (domNode *c = el->firstChild; c; c = c->nextSibling) {
            if (c->nodeType == TEXT_NODE || c->nodeType == CDATA_SECTION_NODE) {
                domTextNode *t = coerceToTextNode(c);
                text.append(domTextValue(t), (size_t)t->valueLength);
            } else if (c->nodeType == ELEMENT_NODE) {
                return err(c, "xsl:text must not contain elements");
            }
        }
        if ((v = getAttr(el, "disable-output-escaping")) && strcmp(v, "yes") == 0) in->flags |= XI_DOE;
        in->text = xsltIntern(st, text.data(), (int)text.size());
        in->textLen = (int)text.size();
        break;
    }
    case T_IF:
    case T_FOR_EACH: {
        v = getAttr(el, tag == T_IF ? "test" : "select");
        if (!v) return err(el, tag == T_IF ? "xsl:if: missing mandatory attribute \"test\"."
                                           : "xsl:for-each: The select attribute is required.");
        in = newInstr(tag == T_IF ? OP_IF : OP_FOR_EACH, el);
        if (parseExpr(el, v, &in->expr)) return XSLT_ERR;
        if (tag == T_FOR_EACH && compileSorts(el, in)) return XSLT_ERR;
        if (compileBody(el, &in->child, &in->slotLo, &in->slotHi)) return XSLT_ERR;
        break;
    }
    case T_VARIABLE:
    case T_PARAM: {
        v = getAttr(el, "name");
        if (!v) return err(el, tag == T_VARIABLE ? "xsl:variable must have a \"name\" attribute!"
                                                 : "xsl:param: missing mandatory  attribute \"name\".");
        in = newInstr(tag == T_VARIABLE ? OP_VARIABLE : OP_PARAM, el);
        if (qname(el, v, false, &in->qn)) return err(el, "There isn't a namespace bound to the prefix.");
        const char *sel = getAttr(el, "select");
        if (sel && hasElementChildren(el))
            return err(el, tag == T_VARIABLE ? "An xsl:variable element with a select attribute must be empty"
                                             : "An xsl:parameter element  with a select attribute must be empty");
        /* the value is computed before the variable is in scope */
        if (sel) {
            // The flags tell the two sources of the value apart. With neither flag the declaration
            // has no select and no children.
            in->flags |= XI_SELECT;
            if (parseExpr(el, sel, &in->expr)) return XSLT_ERR;
        } else if (el->firstChild) {
            in->flags |= XI_CONTENT;
            if (compileBody(el, &in->child, &in->slotLo, &in->slotHi)) return XSLT_ERR;
        }
        // Declaring only now means that a reference to the same name inside select or the content
        // finds a global or nothing, not the new variable. It also lets the variable take a slot
        // its own content used before, as that content is finished when the value is stored.
        if (declareVar(el, in->qn, &in->slot)) return XSLT_ERR;
        scope.push_back(ScopeVar{in->qn, in->slot});
        if (tag == T_PARAM && params) params->push_back(ParamDecl{in->qn, in->slot});
        break;
    }
    case T_FALLBACK:
    case T_SORT:
    case T_WITH_PARAM:
        return XSLT_OK;   /* read by their parents */
    case T_NUMBER:
        if (hasElementChildren(el)) return err(el, "xsl:number has to be empty.");
        in = newInstr(OP_NUMBER, el);
        if (compileNumber(el, in)) return XSLT_ERR;
        break;
    case T_ATTRIBUTE_SET: return err(el, "xsl:attribute-set is only allowed at top-level.");
    case T_DECIMAL_FORMAT: return err(el, "xsl:decimal-format is only allowed at top-level.");
    case T_IMPORT: return err(el, "xsl:import is only allowed at top-level.");
    case T_INCLUDE: return err(el, "xsl:include is only allowed at top-level.");
    case T_KEY: return err(el, "xsl:key is only allowed at top-level.");
    case T_NAMESPACE_ALIAS: return err(el, "xsl:namespaceAlias is only allowed at top-level.");
    case T_OTHERWISE: return err(el, "xsl:otherwise must be immediately within xsl:choose");
    case T_WHEN: return err(el, "xsl:when must be immediately within xsl:choose");
    case T_OUTPUT: case T_STRIP_SPACE: case T_PRESERVE_SPACE: case T_TEMPLATE:
    case T_STYLESHEET: case T_TRANSFORM:
        return xsltError(st, el, "xsl:%s is only allowed at top-level.", xsltLocalPart(el->nodeName));
    default: {
        /* unknown element in the XSLT namespace */
        if (!forwardsAt(el))
            return xsltError(st, el, "xsl:%s is not a known XSLT instruction.",
                             xsltLocalPart(el->nodeName));
        if (!hasFallback(el)) {
            in = newInstr(OP_UNAVAILABLE, el);
            in->text = xsltIntern(st, (std::string("xsl:") + xsltLocalPart(el->nodeName) +
                                       " is not a known XSLT instruction and has no xsl:fallback.")
                                          .c_str());
            break;
        }
        in = newInstr(OP_FALLBACKS, el);
        xsltInstr **tail = &in->child;
        // Other children of the unknown element are ignored. When there are several xsl:fallback
        // elements they are kept as a list in document order, each with its own slots.
        for (domNode *c = el->firstChild; c; c = c->nextSibling) {
            if (tagOf(c) != T_FALLBACK) continue;
            xsltInstr *fb = newInstr(OP_IF, c);   /* a body that always runs */
            if (compileBody(c, &fb->child, &fb->slotLo, &fb->slotHi)) return XSLT_ERR;
            *tail = fb;
            tail = &fb->next;
        }
        break;
    }
    }
    *out = in;
    return XSLT_OK;
}

/* A literal result element: name, namespaces to copy (after exclusions
 * and aliases), attributes as value templates, attribute sets -- all in
 * prepareLre, so that the recursion into the body carries a small frame. */
int Compiler::compileLre(domNode *el, xsltInstr **out) {
    xsltInstr *in = nullptr;
    bool done;
    // done is true when prepareLre has built a complete record for an extension element; compiling
    // the children again as ordinary content would then be wrong.
    if (prepareLre(el, &in, &done)) return XSLT_ERR;
    if (!done && compileBody(el, &in->child, &in->slotLo, &in->slotHi)) return XSLT_ERR;
    *out = in;
    return XSLT_OK;
}

int Compiler::prepareLre(domNode *el, xsltInstr **out, bool *done) {
    *done = false;
    std::vector<const char *> excluded, extension;
    exclusions(el, excluded, extension);
    const char *elUri = xsltIntern(st, xsltNodeURI(el));
    // Comparing pointers is enough, because every URI in these vectors and every URI looked up is
    // interned.
    auto isIn = [](const std::vector<const char *> &v, const char *u) {
        return std::find(v.begin(), v.end(), u) != v.end();
    };
    if (elUri[0] && isIn(extension, elUri)) {
        /* an extension element: only its fallbacks run */
        xsltInstr *in;
        if (!hasFallback(el)) {
            in = newInstr(OP_UNAVAILABLE, el);
            in->text = xsltIntern(st, (std::string("extension element ") + el->nodeName +
                                       " is not available and has no xsl:fallback.").c_str());
        } else {
            in = newInstr(OP_FALLBACKS, el);
            xsltInstr **tail = &in->child;
            for (domNode *c = el->firstChild; c; c = c->nextSibling) {
                if (tagOf(c) != T_FALLBACK) continue;
                xsltInstr *fb = newInstr(OP_IF, c);
                if (compileBody(c, &fb->child, &fb->slotLo, &fb->slotHi)) return XSLT_ERR;
                *tail = fb;
                tail = &fb->next;
            }
        }
        *out = in;
        *done = true;
        return XSLT_OK;
    }
    // Gives the URI to write for a URI used in the stylesheet; one without an alias is returned
    // unchanged. The argument has to be interned, as aliasMap compares pointers.
    auto alias = [&](const char *uri) -> const char * {
        auto it = aliasMap.find(uri);
        return it == aliasMap.end() ? uri : it->second.first;
    };
    xsltLre *lre = static_cast<xsltLre *>(domAllocZero(sizeof(xsltLre)));
    xsltInstr *in = newInstr(OP_LRE, el);
    in->lre = lre;
    lre->qname = xsltIntern(st, el->nodeName);
    const char *colon = strchr(el->nodeName, ':');
    // Without a colon the length is 0, which gives the empty prefix.
    lre->prefix = xsltIntern(st, el->nodeName, colon ? (int)(colon - el->nodeName) : 0);
    lre->uri = alias(elUri);
    /* in-scope declarations, innermost first, each prefix once */
    std::vector<xsltNsDecl> decls;
    std::vector<std::string> seen;
    for (domNode *e = el; e; e = e->parentNode) {
        for (domAttrNode *a = e->firstAttr; a; a = a->nextSibling) {
            if (!(a->nodeFlags & IS_NS_DECLARATION)) continue;
            // A declaration is named "xmlns" or "xmlns:p". Position 5 holds the end of the string
            // in the first case and the colon in the second, where the prefix starts at position
            // 6.
            const char *prefix = a->nodeName[5] == ':' ? a->nodeName + 6 : "";
            if (std::find(seen.begin(), seen.end(), prefix) != seen.end()) continue;
            // Recorded before the tests below, so that an inner declaration hides an outer one of
            // the same prefix even if it is itself left out, as with xmlns="" or an excluded
            // namespace.
            seen.push_back(prefix);
            const char *uri = xsltIntern(st, a->nodeValue);
            if (!uri[0]) continue;
            if (strcmp(uri, XSLT_NAMESPACE) == 0) continue;
            // The lists hold stylesheet URIs, so this test uses the URI before the alias is
            // applied.
            if (isIn(excluded, uri) || isIn(extension, uri)) continue;
            decls.push_back(xsltNsDecl{xsltIntern(st, prefix), alias(uri)});
        }
    }
    lre->decls = ownedArray(decls, &lre->ndecls);
    std::vector<xsltLreAttr> attrs;
    for (domAttrNode *a = el->firstAttr; a; a = a->nextSibling) {
        if (a->nodeFlags & IS_NS_DECLARATION) continue;
        const char *auri = xsltNodeURI(reinterpret_cast<domNode *>(a));
        // Attributes in the XSLT namespace are directions to the processor and do not reach the
        // result. Only use-attribute-sets needs work here; version and the prefix lists are read
        // by forwardsAt and exclusions.
        if (strcmp(auri, XSLT_NAMESPACE) == 0) {
            if (strcmp(xsltLocalPart(a->nodeName), "use-attribute-sets") == 0 &&
                useSets(el, a->nodeValue, &in->useSets, &in->nUseSets))
                return XSLT_ERR;
            continue;
        }
        xsltLreAttr at{};
        at.qname = xsltIntern(st, a->nodeName);
        at.uri = alias(xsltIntern(st, auri));
        if (compileAvt(el, a->nodeValue, &at.value)) {
            // The finished values are still in the vector and not yet part of lre, so freeInstr
            // would not find them.
            for (auto &x : attrs) xsltFreeAvt(x.value);
            return XSLT_ERR;
        }
        attrs.push_back(at);
    }
    lre->attrs = ownedArray(attrs, &lre->nattrs);
    *out = in;
    return XSLT_OK;
}

} // namespace

/* =========================================================================
 * Freeing
 * ========================================================================= */

void xsltFreeAvt(xsltAvt *avt) {
    if (!avt) return;
    // Literal parts have a null expr and interned text, so only the expressions need releasing.
    for (int i = 0; i < avt->nparts; i++) xpathFreeAst(avt->parts[i].expr);
    domFree(avt->parts);
    domFree(avt);
}

// Frees one instruction without descending into child, next or the bodies of its parameters. These
// are members of st->instrs themselves and would be freed twice otherwise.
static void freeInstr(xsltInstr *in) {
    xpathFreeAst(in->expr);
    xsltFreeAvt(in->avt1);
    xsltFreeAvt(in->avt2);
    for (int i = 0; i < in->nparams; i++) xpathFreeAst(in->params[i].select);
    domFree(in->params);
    for (int i = 0; i < in->nsorts; i++) {
        xpathFreeAst(in->sorts[i].select);
        xsltFreeAvt(in->sorts[i].dataType);
        xsltFreeAvt(in->sorts[i].order);
        xsltFreeAvt(in->sorts[i].caseOrder);
        xsltFreeAvt(in->sorts[i].lang);
    }
    xsltFreeNumber(in->number);
    domFree(in->sorts);
    if (in->lre) {
        // Names, prefixes and URIs in these arrays are interned and go with st->strings; only the
        // value templates are owned singly.
        for (int i = 0; i < in->lre->nattrs; i++) xsltFreeAvt(in->lre->attrs[i].value);
        domFree(in->lre->attrs);
        domFree(in->lre->decls);
        domFree(in->lre);
    }
    domFree(in->useSets);
    domFree(in->paramSlots);
    domFree(in);
}

// Frees everything compilation created, and has to cope with a state that stopped halfway through.
// Each kind of record has one owning list, and other pointers to it, such as callee, useSets or a
// rule's template, are only borrowed.
void xsltFreeCompiled(xsltState *st) {
    xsltFreeIndex(st);
    for (xsltInstr *in = st->instrs; in;) {
        xsltInstr *next = in->allNext;
        freeInstr(in);
        in = next;
    }
    st->instrs = nullptr;
    for (xsltTemplate *t = st->templates; t;) {
        xsltTemplate *next = t->allNext;
        xpathFreeAst(t->match);
        domFree(t->paramNames);
        domFree(t->paramSlots);
        domFree(t);
        t = next;
    }
    // A rule's pattern points into the match expression of its template, which was freed above, so
    // only the record itself is released.
    for (xsltRule *r = st->rules; r;) {
        xsltRule *next = r->allNext;
        domFree(r);
        r = next;
    }
    for (xsltModule *m = st->modules; m;) {
        xsltModule *next = m->allNext;
        domFree(m);
        m = next;
    }
    for (xsltAttrSetGroup *g = st->attrSets; g;) {
        xsltAttrSetGroup *next = g->allNext;
        for (xsltAttrSetDef *d = g->defs; d;) {
            xsltAttrSetDef *dn = d->next;
            domFree(d->useSets);
            domFree(d);
            d = dn;
        }
        domFree(g);
        g = next;
    }
    for (int i = 0; i < st->nglobals; i++) {
        // The body of a global is in st->instrs and is gone already; the select expression belongs
        // to the global.
        xpathFreeAst(st->globals[i]->select);
        domFree(st->globals[i]);
    }
    domFree(st->globals);
    for (xsltKey *k = st->keys; k;) {
        xsltKey *next = k->next;
        for (xsltKeyDef *d = k->defs; d;) {
            xsltKeyDef *dn = d->next;
            xpathFreeAst(d->match);
            xpathFreeAst(d->use);
            xsltFreeFilter(&d->filter);
            domFree(d);
            d = dn;
        }
        domFree(k);
        k = next;
    }
    st->keys = nullptr;
    for (xsltDecimalFormat *f = st->decimalFormats; f;) {
        xsltDecimalFormat *next = f->next;
        domFree(f);
        f = next;
    }
    st->decimalFormats = nullptr;
    domFree(st->spaceRules);
    xsltOutput &o = st->output;
    domFree(o.method);
    domFree(o.encoding);
    domFree(o.doctypePublic);
    domFree(o.doctypeSystem);
    domFree(o.mediaType);
    for (int i = 0; i < o.ncdata; i++) domFree(o.cdata[i]);
    domFree(o.cdata);
    for (xsltDocEntry *e = st->docs; e;) {
        xsltDocEntry *next = e->next;
        // An entry that is not owned keeps its document alive, and only the entry goes.
        if (e->owned) domFreeDocument(e->doc, nullptr, nullptr);
        domFree(e->uri);
        domFree(e);
        e = next;
    }
    Tcl_HashSearch s;
    for (Tcl_HashEntry *h = Tcl_FirstHashEntry(&st->nameRecs, &s); h; h = Tcl_NextHashEntry(&s)) {
        xsltNameRec *r = static_cast<xsltNameRec *>(Tcl_GetHashValue(h));
        // elemRules and attrRules are arrays with one entry per mode, so st->nmodes must still be
        // the count they were built with.
        if (r->elemRules) {
            for (int i = 0; i < st->nmodes; i++) domFree(r->elemRules[i]);
            domFree(r->elemRules);
        }
        if (r->attrRules) {
            for (int i = 0; i < st->nmodes; i++) domFree(r->attrRules[i]);
            domFree(r->attrRules);
        }
        domFree(r);
    }
    Tcl_DeleteHashTable(&st->nameRecs);
    Tcl_DeleteHashTable(&st->namedTemplates);
    Tcl_DeleteHashTable(&st->modeIds);
    domFree(st->modes);
    // Deleted last: names, URIs and literal texts in the compiled records are pointers to keys of
    // this table.
    Tcl_DeleteHashTable(&st->strings);
}

/* =========================================================================
 * Compiling
 * ========================================================================= */

static int compileAll(Compiler &cc) {
    // Drives the three phases in order. An error return leaves partial results in the state, where
    // xsltCompileStylesheet disposes of them.
    xsltState *st = cc.st;
    domDocument *doc = st->xsltDoc;
    domNode *sheet = doc->documentElement;
    if (!sheet || sheet->nodeType != ELEMENT_NODE) {
        sheet = nullptr;
        for (domNode *c = doc->rootNode->firstChild; c; c = c->nextSibling)
            if (c->nodeType == ELEMENT_NODE) { sheet = c; break; }
    }
    if (!sheet)
        return xsltError(st, nullptr, "Document has no element node - can't be a valid XSLT 1.0 stylesheet.");
    xsltQName none{xsltIntern(st, ""), xsltIntern(st, "")};
    cc.modeId(none);   /* the default mode is 0 */
    xsltModule *main = cc.newModule(nullptr);
    Tag t = tagOf(sheet);
    xsltTemplate *lit = nullptr;
    if (t != T_STYLESHEET && t != T_TRANSFORM) {
        /* a literal result element used as the stylesheet */
        const char *v = t == T_LITERAL ? getXsltAttr(sheet, "version") : nullptr;
        // Such an element must carry a version attribute in the XSLT namespace; this is the only
        // sign that the document is meant as a stylesheet.
        if (!v) return xsltError(st, sheet, "The supplied DOM tree does not appear to be a stylesheet.");
        if (cc.checkVersion(sheet, v, true)) return XSLT_ERR;
        main->rank = ++cc.rankCounter;
        // The whole document becomes the body of one template matching "/". modeId stays 0 from
        // the zeroed allocation, which is the default mode registered above.
        lit = static_cast<xsltTemplate *>(domAllocZero(sizeof(xsltTemplate)));
        lit->allNext = st->templates;
        st->templates = lit;
        lit->node = sheet;
        lit->module = main;
        lit->serial = st->serialCounter++;
        lit->isRootBody = 1;
        lit->priority = 0.5;
        lit->hasPriority = 1;
    } else {
        const char *base = domGetBaseURI(sheet);
        // The main module takes part in the cycle check under its base URI, so an import whose
        // resolved URI is the same string is recognised.
        cc.activeURIs.push_back(base ? base : "");
        if (cc.topLevel(sheet, main)) return XSLT_ERR;
        cc.activeURIs.pop_back();
        // Comes after topLevel, so the main module ranks above everything it imports, directly or
        // through includes.
        main->rank = ++cc.rankCounter;
    }
    if (cc.resolveDeclarations()) return XSLT_ERR;
    if (cc.compileKeys() || cc.compileDecimalFormats()) return XSLT_ERR;

    /* phase 3: templates */
    std::map<std::string, std::pair<xsltTemplate *, int>> named;
    if (lit) {
        cc.scope.clear();
        cc.nextSlot = cc.maxSlot = 0;
        xsltInstr *in = nullptr;
        // Compiled through compileInstr and not compileBody, because the element itself belongs to
        // the output and not just its children.
        if (cc.compileInstr(sheet, &in)) return XSLT_ERR;
        lit->body = in;
        lit->nslots = cc.maxSlot;
        xpathAst *ast = nullptr;
        char *msg = nullptr;
        if (xpathParse("/", sheet, XPATH_TEMPLATE_PATTERN, nullptr, nullptr, &ast, &msg))
            return xsltErrorOwned(st, sheet, msg);
        lit->match = ast;
        xsltRule *r = static_cast<xsltRule *>(domAllocZero(sizeof(xsltRule)));
        r->tpl = lit;
        // The rule borrows the pattern, and lit->match owns it.
        r->pattern = ast;
        r->priority = 0.5;
        r->rank = main->rank;
        r->serial = lit->serial;
        r->allNext = st->rules;
        st->rules = r;
    }
    for (const Decl &d : cc.templates) {
        domNode *c = d.node;
        const char *match = getAttr(c, "match");
        const char *name = getAttr(c, "name");
        const char *mode = getAttr(c, "mode");
        const char *prio = getAttr(c, "priority");
        if (!match && !name)
            return xsltError(st, c, " xsl:template must have a name or match attribute (or both)");
        // Linked into st->templates before the remaining checks, so each error return below leaves
        // the record to the state.
        xsltTemplate *tpl = static_cast<xsltTemplate *>(domAllocZero(sizeof(xsltTemplate)));
        tpl->allNext = st->templates;
        st->templates = tpl;
        tpl->node = c;
        tpl->module = d.mod;
        tpl->serial = d.serial;
        if (name) {
            int rc = cc.qname(c, name, false, &tpl->name);
            if (rc == -1) return xsltError(st, c, "The value of the \"name\" attribute must be a qname");
            if (rc == -2)
                return xsltError(st, c, "The prefix of the \"name\" attribute value isn't bound to a namespace.");
            std::string key = cc.nameKey(tpl->name);
            auto it = named.find(key);
            if (it != named.end() && it->second.second == d.mod->rank)
                return xsltError(st, c, "There is already a template with the same name and precedence.");
            // Only a higher rank replaces the entry, so a call reaches the template of highest
            // import precedence whatever the reading order. The others still exist and take part
            // through their match patterns.
            if (it == named.end() || it->second.second < d.mod->rank) named[key] = {tpl, d.mod->rank};
        }
        xsltQName modeName = none;
        if (mode) {
            if (!match)
                return xsltError(st, c, "A template without a \"match\" attribute must not have a \"mode\" attribute.");
            int rc = cc.qname(c, mode, false, &modeName);
            if (rc == -1) return xsltError(st, c, "The value of the \"mode\" attribute must be a qname.");
            if (rc == -2)
                return xsltError(st, c, "The prefix of the \"mode\" attribute value isn't bound to a namespace.");
        }
        tpl->modeId = cc.modeId(modeName);
        if (prio) {
            char *end;
            double pv = strtod(prio, &end);
            while (xsltIsWS((unsigned char)*end)) end++;
            const char *s = prio;
            while (xsltIsWS((unsigned char)*s)) s++;
            bool okChars = true;
            // strtod accepts more than a stylesheet may contain, so the characters it used are
            // checked too. "1e3" is read completely as 1000 but refused for its 'e', and so are
            // "+1" and "inf", while " -0.5 " passes.
            for (const char *q = s; q < end; q++)
                if (!((*q >= '0' && *q <= '9') || *q == '.' || *q == '-' || xsltIsWS((unsigned char)*q)))
                    okChars = false;
            if (end == s || *end || !okChars || std::isnan(pv))
                return xsltError(st, c, "The value of the \"priority\" attribute must be a number.");
            tpl->hasPriority = 1;
            tpl->priority = pv;
        }
        if (match) {
            char *msg = nullptr;
            if (xpathParse(match, c, XPATH_TEMPLATE_PATTERN, nullptr, nullptr, &tpl->match, &msg))
                return xsltErrorOwned(st, c, msg);
            domFree(msg);
            /* one rule per alternative */
            std::vector<const xpathAst *> alts;
            xsltPatternAlternatives(tpl->match, alts);
            // For "a | b/c" two rules arise that share template, rank and serial number. Without a
            // priority attribute each alternative gets the default priority of its own pattern, so
            // the two may differ.
            for (const xpathAst *alt : alts) {
                xsltRule *r = static_cast<xsltRule *>(domAllocZero(sizeof(xsltRule)));
                r->tpl = tpl;
                r->pattern = alt;
                r->priority = tpl->hasPriority ? tpl->priority : xpathGetPrio(alt);
                r->rank = d.mod->rank;
                r->serial = d.serial;
                r->allNext = st->rules;
                st->rules = r;
            }
        }
        /* the body: parameters first collect their declarations */
        cc.scope.clear();
        // Slots are counted afresh for each template, as each has its own frame.
        cc.nextSlot = cc.maxSlot = 0;
        std::vector<ParamDecl> ps;
        cc.params = &ps;
        int lo, hi;
        int rc = cc.compileBody(c, &tpl->body, &lo, &hi);
        cc.params = nullptr;
        if (rc) return XSLT_ERR;
        // The frame size is the high-water mark, not nextSlot, which is back at 0 here.
        tpl->nslots = cc.maxSlot;
        tpl->nparams = (int)ps.size();
        if (!ps.empty()) {
            tpl->paramNames = static_cast<xsltQName *>(domAlloc(ps.size() * sizeof(xsltQName)));
            tpl->paramSlots = static_cast<int *>(domAlloc(ps.size() * sizeof(int)));
            for (size_t i = 0; i < ps.size(); i++) {
                tpl->paramNames[i] = ps[i].name;
                tpl->paramSlots[i] = ps[i].slot;
            }
        }
    }
    // Filled after all templates have been seen, so the table holds only the winners.
    for (auto &kv : named) {
        int isNew;
        Tcl_HashEntry *h = Tcl_CreateHashEntry(&st->namedTemplates, kv.first.c_str(), &isNew);
        Tcl_SetHashValue(h, kv.second.first);
    }
    /* globals */
    for (int i = 0; i < st->nglobals; i++) {
        xsltGlobal *g = st->globals[i];
        domNode *c = g->node;
        // An empty scope means that a global's expression can refer to other globals and to
        // variables inside its own content, but not to template variables. Globals may refer to
        // later ones, since globalIndex is complete.
        cc.scope.clear();
        cc.nextSlot = cc.maxSlot = 0;
        const char *sel = getAttr(c, "select");
        if (sel && hasElementChildren(c))
            return xsltError(st, c, "xsl:variable and xsl:param elements with a select attribute must be empty");
        if (sel) {
            if (cc.parseExpr(c, sel, &g->select)) return XSLT_ERR;
        } else if (c->firstChild) {
            int lo, hi;
            if (cc.compileBody(c, &g->body, &lo, &hi)) return XSLT_ERR;
        }
        g->nslots = cc.maxSlot;
    }
    /* attribute sets */
    for (xsltAttrSetGroup *g = st->attrSets; g; g = g->allNext) {
        for (xsltAttrSetDef *d = g->defs; d; d = d->next) {
            const char *us = getAttr(d->node, "use-attribute-sets");
            if (us && cc.useSets(d->node, us, &d->useSets, &d->nUseSets)) return XSLT_ERR;
            // Checked before compiling, because compileBody would accept any instruction here.
            for (domNode *k = d->node->firstChild; k; k = k->nextSibling) {
                if (k->nodeType == ELEMENT_NODE && tagOf(k) != T_ATTRIBUTE)
                    return xsltError(st, k, "xsl:attribute-set may only contain xsl:attribute elements");
            }
            cc.scope.clear();
            cc.nextSlot = cc.maxSlot = 0;
            int lo, hi;
            if (cc.compileBody(d->node, &d->body, &lo, &hi)) return XSLT_ERR;
            d->nslots = cc.maxSlot;
        }
    }
    /* resolve call-template */
    for (auto &call : cc.calls) {
        xsltInstr *in = call.first;
        std::string key = cc.nameKey(in->qn);
        Tcl_HashEntry *h = Tcl_FindHashEntry(&st->namedTemplates, key.c_str());
        if (!h) return xsltError(st, call.second, "xsl:call-template calls a non existing template!");
        xsltTemplate *callee = static_cast<xsltTemplate *>(Tcl_GetHashValue(h));
        in->callee = callee;
        if (in->nparams) {
            in->paramSlots = static_cast<int *>(domAlloc((size_t)in->nparams * sizeof(int)));
            for (int i = 0; i < in->nparams; i++) {
                // -1 stays when the callee does not declare the parameter. For callee parameters a
                // in slot 0 and b in slot 1, a call passing b and c gets the slots 1 and -1.
                in->paramSlots[i] = -1;
                for (int k = 0; k < callee->nparams; k++)
                    if (xsltSameName(callee->paramNames[k], in->params[i].name))
                        in->paramSlots[i] = callee->paramSlots[k];
            }
        }
    }
    // The index comes last, when all rules, modes and templates exist.
    return xsltBuildIndex(st);
}

xsltState *xsltCompileStylesheet(domDocument *xsltDoc, xsltCallbacks *cbs, int guarded,
                                 char **errMsg) {
    *errMsg = nullptr;
    // The zeroed record makes every list empty and every count 0, so xsltFreeState can handle it
    // after a failure at any later point.
    xsltState *st = static_cast<xsltState *>(domAllocZero(sizeof(xsltState)));
    st->xsltDoc = xsltDoc;
    st->guarded = guarded;
    // The table is copied, so the caller's struct need not outlive the call; the client data
    // pointers in it are still the caller's.
    if (cbs) st->cbs = *cbs;
    Tcl_InitHashTable(&st->strings, TCL_STRING_KEYS);
    Tcl_InitHashTable(&st->nameRecs, TCL_STRING_KEYS);
    Tcl_InitHashTable(&st->namedTemplates, TCL_STRING_KEYS);
    Tcl_InitHashTable(&st->modeIds, TCL_STRING_KEYS);
    // 0 would mean "no", so -1 marks the three yes/no settings as not given.
    st->output.omitXMLDeclaration = st->output.standalone = st->output.indent = -1;
    if (xsltDoc->nodeFlags & NEEDS_RENUMBERING) domRenumberDocument(xsltDoc);
    // Needed before compileAll, as compileBody measures its stack position against stackBase and
    // stackBudget.
    xsltStackSetup(st);
    int rc;
    {
        Compiler cc(st);
        rc = compileAll(cc);
    }
    if (rc) {
        *errMsg = st->err ? st->err : domStrdup("stylesheet compilation failed");
        st->err = nullptr;
        st->guarded = 1;   /* a failed compilation never frees the caller's document */
        xsltFreeState(st);
        return nullptr;
    }
    return st;
}

// Accepts null. The compiled form goes first, then the documents kept for all runs, and at the end
// the stylesheet document if the state owns it.
void xsltFreeState(xsltState *st) {
    if (!st) return;
    // A callback may free the stylesheet in the middle of a run that is still using these records,
    // so the request is only noted here.
    if (st->running) {
        st->freeWhenDone = 1;
        return;
    }
    xsltFreeCompiled(st);
    xsltFreeFixedDocuments(st);
    domFree(st->slots);
    domFree(st->err);
    // Compiled records keep pointers to nodes of this document, so it is freed after them. A
    // guarded document is left to the caller.
    if (!st->guarded && st->xsltDoc) domFreeDocument(st->xsltDoc, nullptr, nullptr);
    domFree(st);
}

int xsltIsRunning(const xsltState *st) { return st->running; }

domDocument *xsltStylesheetDocument(const xsltState *st) { return st->xsltDoc; }
