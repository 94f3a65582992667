/*
 * xpathfunc.cpp --
 *
 *	The XPath core function library, and the hand-over of every other
 *	function call to the caller's function callback.
 */

#include "xpath/xpathint.h"

#include <cmath>
#include <cstdio>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

namespace {

// The first message recorded wins: text already in st.errMsg stays, so an inner error is not
// hidden by an outer one. The code is returned so that a caller can report and leave in one
// statement.
int funcError(xpathState &st, const char *msg) {
    if (!*st.errMsg) *st.errMsg = xpathMsg("%s", msg);
    return XPATH_EVAL_ERR;
}

// Keeps an earlier message just as funcError does, but returns its own code, so a caller can tell
// malformed text from other evaluation errors.
int utf8Error(xpathState &st) {
    if (!*st.errMsg) *st.errMsg = xpathMsg("Can only handle UTF-8 chars up to 4 bytes length");
    return XPATH_UTF8_ERR;
}

/* The evaluated arguments of one call. */
/* The evaluated arguments of one call; the common short argument lists
 * need no allocation. */
struct Args {
    static constexpr int kInline = 4;
    xpathResultSet inl[kInline];
    std::vector<xpathResultSet> more;
    int count = 0;
    // Frees as many sets as count says, on early returns too. So count may only cover sets that
    // exist and have been initialised, which evalArgs sees to before it evaluates anything.
    ~Args() {
        for (int i = 0; i < count; i++) xpathRSFree(&(*this)[i]);
    }
    int n() const { return count; }
    // Index 3 is the last inline slot and index 4 is more[0]. The vector must have been sized
    // before an index beyond the inline slots is used.
    xpathResultSet &operator[](int i) { return i < kInline ? inl[i] : more[(size_t)(i - kInline)]; }
};

// Evaluates the linked argument list from left to right into args and stops at the first error.
// What was evaluated up to then stays owned by args and is freed by its destructor.
int evalArgs(const xpathAst *arg, const xpathCtx &ctx, xpathState &st, Args &args) {
    int count = 0;
    for (const xpathAst *a = arg; a; a = a->next) count++;
    // Six arguments, for example, leave two for the vector. It is sized once, before any element
    // is used, because growing it later would move the sets and invalidate references to them.
    if (count > Args::kInline) args.more.resize((size_t)(count - Args::kInline));
    args.count = count;
    // Every set is initialised before the first evaluation. If argument 0 fails, the destructor
    // still visits the remaining ones and must find them in a defined state.
    for (int i = 0; i < count; i++) xpathRSInit(&args[i]);
    int i = 0;
    for (const xpathAst *a = arg; a; a = a->next, i++) {
        // A deleted context node does not take this shortcut but goes through xpathEvalExpr like
        // any other expression. The borrowed set is built from the field inside ctx, so ctx has to
        // outlive args.
        if (a->type == GetContextNode && !domIsDeleted(ctx.node)) {
            /* ".": the context node, borrowed for the call */
            xpathRSBorrowNodes(&args[i], const_cast<domNode **>(&ctx.node), 1);
            continue;
        }
        int rc = xpathEvalExpr(a, ctx, st, &args[i]);
        if (rc) return rc;
    }
    return XPATH_OK;
}

/* A string argument (owned) with its length. */
struct Str {
    const char *s;
    size_t len;
    char *owned;
    explicit Str(const xpathResultSet &r) { s = xpathStringTerminated(&r, &len, &owned); }
    ~Str() { domFree(owned); }
    // A copy would share owned, and both destructors would free the same buffer.
    Str(const Str &) = delete;
    Str &operator=(const Str &) = delete;
    std::string_view view() const { return std::string_view(s, len); }
};

/* A string argument read in place where the DOM holds it in one piece (an
 * element with one text child, say), else a copy; not NUL-terminated. */
struct StrIn {
    const char *s;
    size_t len;
    // Stays null when the text is read in place, so the destructor then has no buffer to release.
    // The text belongs to the DOM in that case and is only valid while the node is left unchanged.
    char *owned = nullptr;
    explicit StrIn(const xpathResultSet &r) {
        // Only the first node is looked at, since the string value of a node set is that of its
        // first node. An empty set, another type or a node without text in one piece falls through
        // to the copy.
        if (r.type == xNodeSetResult && r.nr_nodes > 0 && xpathStringInPlace(r.nodes[0], &s, &len))
            return;
        s = xpathStringTerminated(&r, &len, &owned);
    }
    ~StrIn() { domFree(owned); }
    StrIn(const StrIn &) = delete;
    StrIn &operator=(const StrIn &) = delete;
    std::string_view view() const { return std::string_view(s, len); }
};

/* The byte count handed to the UTF-8 decoder: it never reads more than 4
 * bytes, so longer rests are capped rather than narrowed. */
inline int utf8Room(size_t left) { return left < 4 ? (int)left : 4; }

/* Decodes text into code points; false on malformed UTF-8. */
bool decode(const char *s, size_t len, std::vector<uint32_t> &out) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    size_t i = 0;
    while (i < len) {
        uint32_t cp;
        int l = xpathUtf8Decode(p + i, utf8Room(len - i), &cp);
        // A length of 0 means malformed input and would also keep the loop from advancing. On
        // failure out still holds the code points decoded so far, so callers must discard it.
        if (!l) return false;
        out.push_back(cp);
        i += l;
    }
    return true;
}

// Runs the same check as decode without storing the code points. ASCII bytes are skipped without
// calling the decoder.
bool validUtf8(const char *s, size_t len) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
    size_t i = 0;
    while (i < len) {
        if (p[i] < 0x80) { i++; continue; }
        uint32_t cp;
        int l = xpathUtf8Decode(p + i, utf8Room(len - i), &cp);
        if (!l) return false;
        i += l;
    }
    return true;
}

// Stores whole numbers as integers and the rest as doubles: 3.0 becomes the integer 3, while 2.5,
// NaN and the infinities go to rsSetNumber.
void setNumberResult(xpathResultSet *result, double d) {
    // Must come before the integer test, which negative zero would pass and thereby lose its sign.
    // ceiling(-0.5) is a case that arrives here.
    if (d == 0.0 && std::signbit(d)) {
        rsSetReal(result, d);   /* keeps the negative zero */
        return;
    }
    // Both bounds are exclusive, so the cast also fits where long has 32 bits. A whole number
    // outside them, such as 3000000000, remains a double.
    if (!std::isnan(d) && !std::isinf(d) && d == std::floor(d) && d > -2147483648.0 &&
        d < 2147483647.0)
        rsSetLong(result, (long)d);
    else
        rsSetNumber(result, d);
}

/* The node a function without a node-set argument uses. */
bool nodeArgument(Args &args, const xpathCtx &ctx, const char *fname, xpathState &st,
                  domNode **node, int *rc) {
    *rc = XPATH_OK;
    // A true return with a null *node means an empty node set, for which callers produce an empty
    // string. False means a type error: *rc then holds the code and *node is not set.
    if (args.n() == 0) { *node = ctx.node; return true; }
    xpathResultSet &a = args[0];
    if (a.type == EmptyResult || (a.type == xNodeSetResult && a.nr_nodes == 0)) {
        *node = nullptr;
        return true;
    }
    if (a.type != xNodeSetResult) {
        char buf[100];
        snprintf(buf, sizeof buf, "%s() requires a node set!", fname);
        *rc = funcError(st, buf);
        return false;
    }
    *node = a.nodes[0];
    return true;
}

// Folds only A to Z and compares other bytes exactly, independent of the locale. There is no
// length check, so both buffers must hold at least n bytes.
bool asciiCaseEqual(const char *a, const char *b, size_t n) {
    for (size_t i = 0; i < n; i++) {
        unsigned char x = (unsigned char)a[i], y = (unsigned char)b[i];
        if (x >= 'A' && x <= 'Z') x += 32;
        if (y >= 'A' && y <= 'Z') y += 32;
        if (x != y) return false;
    }
    return true;
}

/* lang(): the nearest xml:lang is the requested language or one of its
 * sublanguages. */
bool langMatches(domNode *node, std::string_view want) {
    domNode *e = node;
    // The search needs an element to start from. An attribute reaches its element through its own
    // parentNode field, while other non-element nodes go through xpathParent.
    if (e->nodeType == ATTRIBUTE_NODE) e = coerceToAttrNode(e)->parentNode;
    else if (e->nodeType != ELEMENT_NODE) e = xpathParent(e);
    for (; e; e = xpathParent(e)) {
        for (domAttrNode *a = e->firstAttr; a; a = a->nextSibling) {
            if (strcmp(a->nodeName, "xml:lang") != 0) continue;
            size_t vl = (size_t)a->valueLength;
            // For the wanted language "en", the values "en" and "EN" match here, and "en-US"
            // matches below because the byte after the prefix is '-'. "eng" has no '-' there and
            // fails.
            if (vl == want.size()) return asciiCaseEqual(a->nodeValue, want.data(), vl);
            if (vl > want.size() && a->nodeValue[want.size()] == '-')
                return asciiCaseEqual(a->nodeValue, want.data(), want.size());
            // The nearest xml:lang decides alone. A mismatch ends the search, even if an element
            // further up would have matched.
            return false;
        }
    }
    return false;
}

} // namespace

/* =========================================================================
 * id()
 * ========================================================================= */

void xpathIdLookup(domNode *node, const char *text, size_t len, xpathResultSet *result) {
    domDocument *doc = xpathDocOf(node);
    // Without an ID table nothing can be found and result is left as it was. Otherwise the text is
    // split at white space, and the elements found are appended to whatever result already holds.
    if (!doc->idTable) return;
    size_t i = 0;
    std::vector<char> tok;
    while (i < len) {
        while (i < len && xpathIsWS((unsigned char)text[i])) i++;
        size_t start = i;
        while (i < len && !xpathIsWS((unsigned char)text[i])) i++;
        // True only when trailing white space, if any, used up the text, so no empty token is
        // looked up.
        if (i == start) break;
        tok.assign(text + start, text + i);
        // The table is searched with a C string, but the token is a slice of text without a
        // terminator. The buffer is reused from one token to the next.
        tok.push_back('\0');
        Tcl_HashEntry *h = Tcl_FindHashEntry(doc->idTable, tok.data());
        if (!h) continue;
        domNode *e = static_cast<domNode *>(Tcl_GetHashValue(h));
        if (!e || (e->nodeFlags & IS_DELETED)) continue;
        // An element without a parent counts only if it is the document element, which keeps a
        // detached element still listed in the table out of the result.
        if (e->parentNode || e == doc->documentElement) rsAddNodeFast(result, e);
    }
}

/* =========================================================================
 * Calls
 * ========================================================================= */

/* Hands a call of a function that is not a core one to the callback. */
int xpathCallback(const char *name, const xpathAst *firstArg, const xpathCtx &ctx,
                  xpathState &st, xpathResultSet *result) {
    if (!st.cbs || !st.cbs->funcCB) {
        // A "::" marks a name that xpathCallFunction joined from a namespace and a local part.
        // Other names are cut to 50 bytes in the message.
        if (strstr(name, "::"))
            *st.errMsg = xpathMsg("Unknown function %s", name);
        else
            *st.errMsg = xpathMsg("Unknown function '%.50s'!", name);
        return XPATH_EVAL_ERR;
    }
    Args args;
    int rc = evalArgs(firstArg, ctx, st, args);
    if (rc) return rc;
    std::vector<xpathResultSet *> argv;
    for (int i = 0; i < args.n(); i++) argv.push_back(&args[i]);
    // The list ends with a null pointer that args.n() does not count. The entries point into args,
    // which therefore must stay alive and unresized until the callback returns.
    argv.push_back(nullptr);
    domNode *one[1] = {ctx.node};
    xpathResultSet single;
    xpathRSBorrowNodes(&single, one, 1);
    // Without a context set the callback gets a set holding just the context node. It lives on
    // this stack frame, so it is valid only during the call.
    xpathResultSet *set = ctx.set ? ctx.set : &single;
    char *msg = nullptr;
    // Drops any earlier value first, so that the callback fills an empty result.
    xpathRSFree(result);
    // Gives the callback access to the argument expressions themselves, next to their values in
    // argv.
    st.cbs->callArgs = firstArg;
    rc = st.cbs->funcCB(st.cbs->funcClientData, const_cast<char *>(name), ctx.node,
                        (int)ctx.pos, set, st.exprContext, args.n(), argv.data(), result, &msg);
    // On failure msg moves into st.errMsg, unless a message is already there, in which case msg is
    // freed. If the callback gave no text, a general message names the function.
    if (rc) {
        if (!*st.errMsg) *st.errMsg = msg ? msg : xpathMsg("XPath function '%s' failed", name);
        else domFree(msg);
        return rc;
    }
    domFree(msg);
    return XPATH_OK;
}

int xpathCallFunction(const xpathAst *t, const xpathCtx &ctx, xpathState &st,
                      xpathResultSet *result) {
    int code = (int)t->intvalue;
    if (code == f_unknown) return xpathCallback(t->strvalue, t->child, ctx, st, result);
    if (code == f_fqfunction) {
        // In a qualified call strvalue holds the part before "::" and the first child holds the
        // function name, so the real arguments start at the second child. "ns" and "f" give
        // "ns::f".
        size_t ul = strlen(t->strvalue), ll = strlen(t->child->strvalue);
        std::vector<char> name(ul + 2 + ll + 1);
        memcpy(name.data(), t->strvalue, ul);
        memcpy(name.data() + ul, "::", 2);
        // Copies ll + 1 bytes to bring the terminating NUL along, for which the buffer has its
        // last byte.
        memcpy(name.data() + ul + 2, t->child->strvalue, ll + 1);
        return xpathCallback(name.data(), t->child->next, ctx, st, result);
    }
    Args args;
    // Arguments are evaluated before their number is checked, so an error inside an argument is
    // reported rather than a wrong count. From here on args frees them on every return.
    int rc = evalArgs(t->child, ctx, st, args);
    if (rc) return rc;
    int n = args.n();
    auto wrongArgs = [&]() { return funcError(st, "wrong number of parameters!"); };

    switch (code) {
    case f_last:
        if (n) return wrongArgs();
        rsSetLong(result, ctx.size);
        return XPATH_OK;
    case f_position:
        if (n) return wrongArgs();
        // ctx.pos counts from 0, XPath positions from 1.
        rsSetLong(result, ctx.pos + 1);
        return XPATH_OK;
    case f_count:
        if (n != 1) return wrongArgs();
        // An expression that produced nothing counts as an empty node set, not as a type error.
        if (args[0].type == EmptyResult) { rsSetLong(result, 0); return XPATH_OK; }
        if (args[0].type != xNodeSetResult) return funcError(st, "count() requires a node set!");
        rsSetLong(result, args[0].nr_nodes);
        return XPATH_OK;
    case f_id: {
        if (n != 1) return wrongArgs();
        // xpathIdLookup appends, so an old value has to go first. This also makes the early return
        // below yield an empty result.
        xpathRSFree(result);
        xpathResultSet &a = args[0];
        if (a.type == EmptyResult) return XPATH_OK;
        if (a.type == xNodeSetResult) {
            // Each node's string value is split into IDs on its own, so every node of the set
            // contributes, not just the first.
            for (int i = 0; i < a.nr_nodes; i++) {
                size_t len;
                char *s = xpathGetStringValue(a.nodes[i], &len);
                xpathIdLookup(ctx.node, s, len, result);
                domFree(s);
            }
        } else {
            Str s(a);
            xpathIdLookup(ctx.node, s.s, s.len, result);
        }
        // Nodes were appended in the order of the tokens, so sorting has to wait until the last
        // lookup is done.
        rsSortNodes(result);
        return XPATH_OK;
    }
    case f_localName:
    case f_name:
    case f_namespaceUri: {
        if (n > 1) return wrongArgs();
        domNode *node;
        const char *fname = code == f_name ? "name" : code == f_localName ? "local-name"
                                                                          : "namespace-uri";
        if (!nodeArgument(args, ctx, fname, st, &node, &rc)) return rc;
        if (!node) { rsSetString(result, ""); return XPATH_OK; }
        switch (node->nodeType) {
        case ELEMENT_NODE:
            // The root node also has the element type here, but in XPath it has no name, so it is
            // caught before nodeName is used.
            if (xpathIsRootNode(node)) { rsSetString(result, ""); break; }
            if (code == f_name) rsSetString(result, node->nodeName);
            else if (code == f_localName) rsSetString(result, xpathLocalPart(node->nodeName));
            else rsSetString(result, xpathNodeURI(node));
            break;
        case ATTRIBUTE_NODE: {
            domAttrNode *a = coerceToAttrNode(node);
            if (a->nodeFlags & IS_NS_DECLARATION) {
                /* a namespace node: its name is the prefix */
                const char *nm = a->nodeName;
                // In "xmlns:foo" byte 5 is ':' and the prefix "foo" starts at byte 6. In plain
                // "xmlns" byte 5 is the terminating NUL, which gives an empty prefix.
                const char *prefix = nm[5] == ':' ? nm + 6 : "";
                rsSetString(result, code == f_namespaceUri ? "" : prefix);
                break;
            }
            if (code == f_name) rsSetString(result, a->nodeName);
            else if (code == f_localName) rsSetString(result, xpathLocalPart(a->nodeName));
            else rsSetString(result, xpathNodeURI(node));
            break;
        }
        case PROCESSING_INSTRUCTION_NODE: {
            domProcessingInstructionNode *pi = coerceToProcessingInstructionNode(node);
            if (code == f_namespaceUri) rsSetString(result, "");
            else rsSetStringLen(result, pi->targetValue, pi->targetLength);
            break;
        }
        default:
            rsSetString(result, "");
        }
        return XPATH_OK;
    }
    case f_generateId: {
        if (n > 1) return wrongArgs();
        domNode *node = ctx.node;
        if (n == 1) {
            xpathResultSet &a = args[0];
            if (a.type == EmptyResult || (a.type == xNodeSetResult && !a.nr_nodes)) {
                rsSetString(result, "");
                return XPATH_OK;
            }
            if (a.type != xNodeSetResult)
                return funcError(st, "generate-id() requires a nodeset or no argument!");
            node = a.nodes[0];
        }
        /* document and node numbers: unique while the node lives, and
         * never a memory address */
        char buf[80];
        if (node->nodeType == ATTRIBUTE_NODE) {
            domAttrNode *a = coerceToAttrNode(node);
            int idx = 0;
            // An attribute is identified by its element's number and its place in the attribute
            // list. The third attribute of node 7 in document 2 gives "d2n7a2", while the element
            // itself gives "d2n7".
            for (domAttrNode *x = a->parentNode->firstAttr; x && x != a; x = x->nextSibling) idx++;
            domNode *el = a->parentNode;
            snprintf(buf, sizeof buf, "d%llun%lua%d",
                     (unsigned long long)el->ownerDocument->documentNumber,
                     (unsigned long)el->nodeNumber, idx);
        } else {
            snprintf(buf, sizeof buf, "d%llun%lu",
                     (unsigned long long)node->ownerDocument->documentNumber,
                     (unsigned long)node->nodeNumber);
        }
        rsSetString(result, buf);
        return XPATH_OK;
    }
    case f_string: {
        if (n > 1) return wrongArgs();
        if (n == 0) {
            size_t len;
            char *s = xpathGetStringValue(ctx.node, &len);
            // The result takes over the buffer, so it is not freed here.
            rsSetStringOwned(result, s, len);
        } else {
            size_t len;
            char *s = xpathFuncStringLen(&args[0], &len);
            rsSetStringOwned(result, s, len);
        }
        return XPATH_OK;
    }
    case f_concat: {
        if (n < 2) return wrongArgs();
        std::vector<char> out;
        for (int i = 0; i < n; i++) {
            Str s(args[i]);
            out.insert(out.end(), s.s, s.s + s.len);
        }
        rsSetStringLen(result, out.data(), out.size());
        return XPATH_OK;
    }
    case f_startsWith:
    case f_contains:
    case f_substringBefore:
    case f_substringAfter: {
        if (n != 2) return wrongArgs();
        // The views point into a and b, which must live until the result is set. Nothing below
        // relies on a terminating NUL, so reading in place is enough.
        StrIn a(args[0]), b(args[1]);
        std::string_view x = a.view(), y = b.view();
        if (code == f_startsWith) {
            // substr shortens the range if x is the shorter string, so the comparison then simply
            // fails. An empty y is a prefix of any string.
            rsSetBool(result, x.substr(0, y.size()) == y);
            return XPATH_OK;
        }
        // Searching bytes is enough: in well-formed UTF-8 a match cannot begin in the middle of a
        // character.
        size_t at = x.find(y);
        if (code == f_contains) { rsSetBool(result, at != std::string_view::npos); return XPATH_OK; }
        if (at == std::string_view::npos) { rsSetString(result, ""); return XPATH_OK; }
        // For "key=val=x" and "=", at is 3. The part before is "key"; the part after starts at
        // byte 4 and has 9 - 3 - 1 = 5 bytes, "val=x".
        if (code == f_substringBefore) rsSetStringLen(result, a.s, at);
        else rsSetStringLen(result, a.s + at + y.size(), x.size() - at - y.size());
        return XPATH_OK;
    }
    case f_substring: {
        if (n != 2 && n != 3) return wrongArgs();
        Str s(args[0]);
        int special;
        // The bounds stay doubles, so infinities work and a NaN bound makes every comparison
        // false, which selects nothing. For substring("hello", 0, 3) start is 0 and end 3, so
        // positions 1 and 2 match and give "he".
        double start = xpathRound(xpathFuncNumber(&args[1], &special));
        double end = INFINITY;
        if (n == 3) end = start + xpathRound(xpathFuncNumber(&args[2], &special));
        const unsigned char *p = reinterpret_cast<const unsigned char *>(s.s);
        size_t i = 0, from = 0, to = 0;
        bool found = false;
        double pos = 1;
        // Positions count code points, while from and to are byte offsets. The loop runs to the
        // end of the text even past the range, so malformed UTF-8 after it is still reported.
        while (i < s.len) {
            uint32_t cp;
            int l = xpathUtf8Decode(p + i, utf8Room(s.len - i), &cp);
            if (!l) return utf8Error(st);
            if (pos >= start && pos < end) {
                if (!found) from = i;
                found = true;
                to = i + (size_t)l;
            }
            i += (size_t)l;
            pos += 1;
        }
        if (!found) rsSetString(result, "");
        else rsSetStringLen(result, s.s + from, to - from);
        return XPATH_OK;
    }
    case f_stringLength: {
        if (n > 1) return wrongArgs();
        long count;
        if (n) {
            StrIn s(args[0]);
            count = xpathUtf8Length(s.s, s.len);
        } else {
            // Wrapping the context node in a borrowed set lets StrIn read its text in place as it
            // does for an argument.
            xpathResultSet self;
            xpathRSBorrowNodes(&self, const_cast<domNode **>(&ctx.node), 1);
            StrIn s(self);
            count = xpathUtf8Length(s.s, s.len);
        }
        // A negative count is how xpathUtf8Length signals malformed text.
        if (count < 0) return utf8Error(st);
        rsSetLong(result, count);
        return XPATH_OK;
    }
    case f_normalize:
    case f_laststring: {
        if (n > 1) return wrongArgs();
        size_t len;
        char *s;
        if (n == 0) {
            s = xpathGetStringValue(ctx.node, &len);
        } else if (code == f_laststring && args[0].type == xNodeSetResult) {
            // Even the empty string must be allocated, because the loop below writes the
            // terminator into s and the result then takes ownership.
            if (args[0].nr_nodes) s = xpathGetStringValue(args[0].nodes[args[0].nr_nodes - 1], &len);
            else { s = domStrdup(""); len = 0; }
        } else {
            s = xpathFuncStringLen(&args[0], &len);
        }
        // Compacts the string within its own buffer. The write offset o cannot overtake i, since a
        // blank is written only after at least one white space byte was skipped.
        size_t o = 0;
        bool space = false;
        for (size_t i = 0; i < len; i++) {
            // A run of white space is only remembered, and only once some text has been written.
            // Leading runs are thus dropped, and a trailing one is never written: "  a \t b "
            // becomes "a b".
            if (xpathIsWS((unsigned char)s[i])) { space = o > 0; continue; }
            if (space) { s[o++] = ' '; space = false; }
            s[o++] = s[i];
        }
        s[o] = '\0';
        rsSetStringOwned(result, s, o);
        return XPATH_OK;
    }
    case f_translate: {
        if (n != 3) return wrongArgs();
        Str a(args[0]), b(args[1]), c(args[2]);
        std::vector<char> out;
        // Only the two mapping strings must be ASCII for the byte table. The text itself may
        // contain other characters, whose bytes are copied through unchanged.
        bool ascii = true;
        for (size_t k = 0; k < b.len && ascii; k++) ascii = (unsigned char)b.s[k] < 0x80;
        for (size_t k = 0; k < c.len && ascii; k++) ascii = (unsigned char)c.s[k] < 0x80;
        if (ascii) {
            /* a byte table: -1 keeps, -2 removes, else the replacement */
            short map[128];
            for (int k = 0; k < 128; k++) map[k] = -1;
            // Runs backwards so that the first occurrence of a repeated character wins. From "aab"
            // to "xyz", 'a' is first set to 'y' and then to 'x'. Characters without a counterpart
            // get -2 and are dropped.
            for (size_t k = b.len; k-- > 0;)
                map[(unsigned char)b.s[k]] = k < c.len ? (short)(unsigned char)c.s[k] : -2;
            out.reserve(a.len);
            for (size_t k = 0; k < a.len; k++) {
                unsigned char ch = (unsigned char)a.s[k];
                if (ch >= 0x80 || map[ch] == -1) out.push_back((char)ch);
                else if (map[ch] >= 0) out.push_back((char)map[ch]);
            }
            // The byte loop does not notice malformed text, so it is checked here, and both paths
            // fail on the same kind of input before a result is set.
            if (!validUtf8(a.s, a.len)) return utf8Error(st);
            rsSetStringLen(result, out.data(), out.size());
            return XPATH_OK;
        }
        std::vector<uint32_t> src, from, to;
        if (!decode(a.s, a.len, src) || !decode(b.s, b.len, from) || !decode(c.s, c.len, to))
            return utf8Error(st);
        std::unordered_map<uint32_t, long> map;
        // emplace leaves an existing key alone, so the first occurrence wins, as in the byte
        // table.
        for (size_t i = 0; i < from.size(); i++) map.emplace(from[i], (long)i);
        for (uint32_t cp : src) {
            auto it = map.find(cp);
            if (it == map.end()) xpathUtf8Append(out, cp);
            else if ((size_t)it->second < to.size()) xpathUtf8Append(out, to[it->second]);
        }
        rsSetStringLen(result, out.data(), out.size());
        return XPATH_OK;
    }
    case f_boolean:
        if (n != 1) return wrongArgs();
        rsSetBool(result, xpathFuncBoolean(&args[0]));
        return XPATH_OK;
    case f_not:
        if (n != 1) return wrongArgs();
        rsSetBool(result, !xpathFuncBoolean(&args[0]));
        return XPATH_OK;
    case f_true:
    case f_false:
        if (n) return wrongArgs();
        rsSetBool(result, code == f_true);
        return XPATH_OK;
    case f_lang: {
        if (n != 1) return wrongArgs();
        Str s(args[0]);
        rsSetBool(result, langMatches(ctx.node, s.view()));
        return XPATH_OK;
    }
    case f_number: {
        if (n > 1) return wrongArgs();
        // The conversion needs this output argument, but it is not read here; the result rests on
        // d alone.
        int special;
        double d;
        if (n == 0) {
            size_t len;
            char *s = xpathGetStringValue(ctx.node, &len);
            d = xpathStringToNumberLen(s, len, &special);
            domFree(s);
        } else {
            d = xpathFuncNumber(&args[0], &special);
        }
        rsSetNumber(result, d);
        return XPATH_OK;
    }
    case f_sum: {
        if (n != 1) return wrongArgs();
        if (args[0].type == EmptyResult) { rsSetLong(result, 0); return XPATH_OK; }
        if (args[0].type != xNodeSetResult) return funcError(st, "sum() requires a node set!");
        double sum = 0;
        // Each node is wrapped in a set of its own, because converting the whole set would use
        // only its first node. One node that is not a number makes the sum NaN; an empty set gives
        // 0.
        for (int i = 0; i < args[0].nr_nodes; i++) {
            xpathResultSet one;
            xpathRSBorrowNodes(&one, &args[0].nodes[i], 1);
            int special;
            sum += xpathFuncNumber(&one, &special);
        }
        rsSetNumber(result, sum);
        return XPATH_OK;
    }
    case f_floor:
    case f_ceiling:
    case f_round: {
        if (n != 1) return wrongArgs();
        int special;
        double d = xpathFuncNumber(&args[0], &special);
        if (code == f_floor) d = std::floor(d);
        else if (code == f_ceiling) d = std::ceil(d);
        else d = xpathRound(d);
        // Goes through setNumberResult, so floor(2.7) is stored as the integer 2 while a negative
        // zero from ceiling or rounding keeps its sign.
        setNumberResult(result, d);
        return XPATH_OK;
    }
    case f_unparsedEntityUri: {
        if (n != 1) return wrongArgs();
        Str s(args[0]);
        domDocument *doc = xpathDocOf(ctx.node);
        const char *uri = "";
        // The lookup stops at the first NUL, so a name with one inside could match a shorter
        // entry. Such names are not looked up and give the empty string, as unknown ones do.
        if (doc->unparsedEntityTable && strlen(s.s) == s.len) {
            Tcl_HashEntry *h = Tcl_FindHashEntry(doc->unparsedEntityTable, s.s);
            if (h && Tcl_GetHashValue(h)) uri = static_cast<const char *>(Tcl_GetHashValue(h));
        }
        rsSetString(result, uri);
        return XPATH_OK;
    }
    default:
        return funcError(st, "unknown core function");
    }
}
