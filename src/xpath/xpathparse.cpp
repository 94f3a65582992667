/*
 * xpathparse.cpp --
 *
 *	The XPath lexer and the recursive-descent parsers of expressions and
 *	XSLT patterns.  The lexer turns the whole text into an array of tokens
 *	(resolving namespace prefixes and substituting variables as it goes);
 *	the parser builds an xpathAst over that array.  Trees are checked for
 *	depth before they are handed out and are never changed afterwards.
 */

#include "xpath/xpathint.h"

#include <charconv>
#include <string_view>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>

/* =========================================================================
 * Debug names
 * ========================================================================= */

const char *const astType2str[] = {
    "Int", "Real", "Mult", "Div", "Mod", "UnaryMinus", "IsNSElement", "IsNode", "IsComment",
    "IsText", "IsPI", "IsSpecificPI", "IsElement", "IsFQElement", "GetVar", "GetFQVar",
    "Literal", "ExecFunction", "Pred", "EvalSteps", "SelectRoot", "CombineSets", "Add",
    "Subtract", "Less", "LessOrEq", "Greater", "GreaterOrEq", "Equal", "NotEqual", "And", "Or",
    "IsNSAttr", "IsAttr", "AxisAncestor", "AxisAncestorOrSelf", "AxisAttribute", "AxisChild",
    "AxisDescendant", "AxisDescendantOrSelf", "AxisFollowing", "AxisFollowingSibling",
    "AxisNamespace", "AxisParent", "AxisPreceding", "AxisPrecedingSilbing", "AxisSelf",
    "GetContextNode", "GetParentNode", "AxisDescendantOrSelfLit", "AxisDescendantLit",
    "SlashSlash", "CombinePath", "IsRoot", "ToParent", "ToAncestors", "FillNodeList",
    "FillWithCurrentNode", "ExecIdKey"};
// Ties the name table to the node types: adding a type without a name stops the build. The check
// compares the count alone, so a new name must also go in at the same position as its type,
// because xpathPrintAst indexes the table by type.
static_assert(sizeof(astType2str) / sizeof(astType2str[0]) == ExecIdKey + 1, "ast names");

namespace {

// The order of the enumerators is part of the lexer's logic. operatorExpected treats the run from
// SLASH to MULTIPLY as the tokens after which an operand must follow, so a new operator belongs
// inside that run and a new operand outside it. EOS must stay last, since the size check of
// token2str counts up to it.
enum Token : int {
    LPAR, RPAR, LBRACKET, RBRACKET, DOT, DOTDOT, ATTRIBUTEPREFIX, ATTRIBUTE, COMMA, COLONCOLON,
    LITERAL, NSPREFIX, NSWC, INTNUMBER, REALNUMBER, SLASH, SLASHSLASH, PIPE, PLUS, MINUS,
    EQUAL, NOTEQ, LT, LTE, GT, GTE, AND, OR, MOD, DIV, MULTIPLY, FUNCTION, VARIABLE,
    FQVARIABLE, WCARDNAME, COMMENT, TEXT, PI, NODE, AXISNAME, EOS
};

// Indexed by Token when decorate prints the token table of a failed parse, so the entries must
// keep the order of the enum.
const char *const token2str[] = {
    "LPAR", "RPAR", "LBRACKET", "RBRACKET", "DOT", "DOTDOT", "ATTRIBUTEPREFIX", "ATTRIBUTE",
    "COMMA", "COLONCOLON", "LITERAL", "NSPREFIX", "NSWC", "INTNUMBER", "REALNUMBER", "SLASH",
    "SLASHSLASH", "PIPE", "PLUS", "MINUS", "EQUAL", "NOTEQ", "LT", "LTE", "GT", "GTE", "AND",
    "OR", "MOD", "DIV", "MULTIPLY", "FUNCTION", "VARIABLE", "FQVARIABLE", "WCARDNAME",
    "COMMENT", "TEXT", "PI", "NODE", "AXISNAME", "EOS"};
static_assert(sizeof(token2str) / sizeof(token2str[0]) == EOS + 1, "token names");

// One lexical unit. strvalue is owned by the TokenList and is null for punctuation and operators.
// Prefix tokens hold the resolved namespace URI there, not the prefix as written. intvalue carries
// an integer literal, or 1 on a WCARDNAME that came from a substitution. pos is a byte offset into
// the expression, mostly that of the token's last character, and serves the error report.
struct xpathToken {
    Token  token;
    char  *strvalue;
    long   intvalue;
    double realvalue;
    int    pos;
};

// A growing array that owns its tokens and their strings. The parser reads the array directly and
// copies each string it keeps, so the list can go away once parsing and error reporting are done.
struct TokenList {
    xpathToken *t = nullptr;
    int n = 0, cap = 0;
    ~TokenList() {
        for (int i = 0; i < n; i++) domFree(t[i].strvalue);
        domFree(t);
    }
    // Appends a cleared token and returns it so that the caller can fill in the value. The
    // reference holds until the next add, because growing may move the array; callers therefore
    // set strvalue before they add another token.
    xpathToken &add(Token kind, int pos) {
        if (n == cap) {
            // Capacity goes 100, 200, 400 and so on, which keeps the copying cost per token
            // constant on average for long expressions.
            cap = cap ? cap * 2 : 100;
            t = static_cast<xpathToken *>(domRealloc(t, cap * sizeof(xpathToken)));
        }
        xpathToken &k = t[n++];
        k.token = kind;
        // Must be null before anything can fail: the destructor hands the strvalue of every token
        // to domFree, including those that never receive a string.
        k.strvalue = nullptr;
        k.intvalue = 0;
        k.realvalue = 0.0;
        k.pos = pos;
        return k;
    }
};

/* The length of the NCName character at p (a start character when start),
 * or 0.  Colons never belong to an NCName. */
int ncnameChar(const char *p, bool start) {
    // Read as unsigned so that the bytes of multi-byte characters compare as 0x80 and up instead
    // of as negative values.
    unsigned char c = static_cast<unsigned char>(*p);
    // Stopping at the terminating zero keeps ncnameLen inside the string.
    if (c == ':' || c == 0) return 0;
    if (c < 0x80) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_') return 1;
        if (start) return 0;
        // Digits, "-" and "." may continue a name but not start one. So "a-1" is a single name of
        // three bytes, while "a - 1" is a subtraction.
        return ((c >= '0' && c <= '9') || c == '-' || c == '.') ? 1 : 0;
    }
    if (c >= 0xF0) return 0;   /* four-byte characters never belong to a name */
    return start ? domIsNCNameStartChar(p) : domIsNCNameChar(p);
}

/* Length of the NCName at p, or 0. */
int ncnameLen(const char *p) {
    // The first character follows the stricter start rule, the rest the looser one. The length is
    // in bytes: "foo:bar" gives 3 because the colon ends the name, and "1a" gives 0.
    int l = ncnameChar(p, true);
    if (!l) return 0;
    int total = l;
    while ((l = ncnameChar(p + total, false)) > 0) total += l;
    return total;
}

// Stops at the terminating zero as well, since that is not a whitespace character.
const char *skipWS(const char *p) {
    while (xpathIsWS(static_cast<unsigned char>(*p))) p++;
    return p;
}

// Turns the expression into tokens in one pass. The fields expr, exprContext, mappings and varCB
// are set by the caller before run() and are borrowed. When run() returns false, err holds an
// allocated message, and the tokens read so far are still released with the lexer.
struct Lexer {
    const char *expr;
    domNode *exprContext;
    char **mappings;
    xpathParseVarCB *varCB;
    TokenList toks;
    char *err = nullptr;
    bool sawNamespaceAxis = false;

    // When set, receives a prefix and its URI for each prefix resolved, in order of appearance and
    // with repeats. The strings belong to the caller, also when the parse fails later on.
    std::vector<char *> *resolved = nullptr;

    /* Resolves a prefix to its URI (owned copy), or sets the error. */
    char *resolve(const char *prefix, int len) {
        // The prefix sits in the middle of the expression with no terminator, and
        // xpathResolvePrefix compares whole strings, so it needs a copy of its own.
        char *p = domStrndup(prefix, len);
        const char *uri = xpathResolvePrefix(p, exprContext, mappings);
        if (!uri) {
            domFree(p);
            err = xpathMsg("Prefix doesn't resolve");
            return nullptr;
        }
        if (resolved) {
            // The prefix copy moves into the list instead of being freed. The URI is copied
            // separately, because the string returned below ends up in a token and is freed with
            // it.
            resolved->push_back(p);
            resolved->push_back(domStrdup(uri));
        } else {
            domFree(p);
        }
        return domStrdup(uri);
    }

    Token prevToken() const { return toks.n ? toks.t[toks.n - 1].token : EOS; }

    /* True when a name or "*" here must be an operator: there is a
     * preceding token that is not "(", "[", ",", "::", "@" or an
     * operator. */
    bool operatorExpected(int before) const {
        // before is -1 for the first token of the text, where an operand has to stand.
        if (before < 0) return false;
        Token k = toks.t[before].token;
        if (k == LPAR || k == LBRACKET || k == COMMA || k == COLONCOLON) return false;
        // Relies on the order of the Token enum: SLASH to MULTIPLY covers path separators, "|" and
        // the arithmetic, comparison and logical operators. This is how "* * *" becomes a name
        // test, a multiplication and a name test, and how "div div div" divides one child element
        // by another.
        if (k >= SLASH && k <= MULTIPLY) return false;
        if (k == ATTRIBUTEPREFIX || k == AXISNAME) return false;
        return true;
    }

    /* Classifies the name just read (text at name, len bytes; p points
     * after it).  before is the index of the token preceding the name (or
     * preceding its prefix). */
    void classifyName(const char *name, int len, const char *p, int pos, bool prefixed,
                      int before) {
        std::string_view nm(name, len);
        // Looks past whitespace, so "text ()" and "child ::" are recognised like their compact
        // forms. The whitespace itself is left for run() to skip.
        const char *q = skipWS(p);
        if (operatorExpected(before)) {
            // A prefixed name cannot be an operator, so "p:and" does not count as one.
            if (!prefixed) {
                Token op = EOS;
                if (nm == "and") op = AND;
                else if (nm == "or") op = OR;
                else if (nm == "mod") op = MOD;
                else if (nm == "div") op = DIV;
                if (op != EOS) { toks.add(op, pos); return; }
            }
            // Two operands in a row, as in "a b". The second becomes a plain name, even with "("
            // behind it; the parser then finds a token it cannot use and reports the error with
            // its position.
            xpathToken &t = toks.add(WCARDNAME, pos);
            t.strvalue = domStrndup(name, len);
            return;
        }
        if (*q == '(') {
            // Node type names are special without a prefix; "p:text(" is an ordinary function
            // call. The tokens carry no string, since their kind says everything.
            if (!prefixed) {
                Token nt = EOS;
                if (nm == "text") nt = TEXT;
                else if (nm == "node") nt = NODE;
                else if (nm == "comment") nt = COMMENT;
                else if (nm == "processing-instruction") nt = PI;
                if (nt != EOS) { toks.add(nt, pos); return; }
            }
            xpathToken &t = toks.add(FUNCTION, pos);
            t.strvalue = domStrndup(name, len);
            return;
        }
        // Any name before "::" is taken as an axis here. Whether the axis exists is decided by
        // step() or stepPattern(), which accept different sets.
        if (!prefixed && q[0] == ':' && q[1] == ':') {
            xpathToken &t = toks.add(AXISNAME, pos);
            t.strvalue = domStrndup(name, len);
            if (nm == "namespace") sawNamespaceAxis = true;
            return;
        }
        xpathToken &t = toks.add(WCARDNAME, pos);
        t.strvalue = domStrndup(name, len);
    }

    /* Calls the variable resolver at p; returns the bytes consumed or -1. */
    int substitute(const char *p, Token kind) {
        // p still points at the "$" or "%", so the resolver sees the marker and its count of
        // consumed bytes includes it. The text it returns becomes the value of one token and is
        // not lexed again: quotes or operators inside it stay plain characters.
        int consumed = 0;
        char *msg = nullptr;
        char *text = varCB->parseVarCB(varCB->parseVarClientData, p, &consumed, &msg);
        if (!text) {
            // Ownership of the resolver's message passes to err, which ends up with the caller of
            // the parse.
            err = msg ? msg : xpathMsg("Variable substitution failed");
            return -1;
        }
        domFree(msg);
        // At least one byte must be consumed, otherwise run() would meet the same marker again
        // without end.
        if (consumed < 1) consumed = 1;
        xpathToken &t = toks.add(kind, (int)(p - expr) + consumed - 1);
        t.strvalue = text;
        // Marks a name that came from a substitution. nodeTest() copies the mark into the
        // IsElement node, where a name written out in the expression has 0.
        if (kind == WCARDNAME) t.intvalue = 1;
        return consumed;
    }

    // Reads digits with at most one dot and moves p behind them. The caller makes sure that a
    // digit, or a dot followed by a digit, stands at p. "5." and ".5" are both accepted; in
    // "1.2.3" the second dot is an error.
    bool lexNumber(const char *&p) {
        const char *start = p;
        bool sawDot = false;
        while (true) {
            if (*p >= '0' && *p <= '9') { p++; continue; }
            if (*p == '.') {
                if (sawDot) {
                    err = xpathMsg("Unexpected character '%c' at position %i", '.',
                                   (int)(p - expr));
                    return false;
                }
                if (p[1] == '.') break;   /* "5.." is 5 followed by ".." */
                sawDot = true;
                p++;
                continue;
            }
            break;
        }
        /* the same conversion as number(): too large is Infinity, too
         * small for a double is 0 */
        int special;
        double d = xpathStringToNumberLen(start, (size_t)(p - start), &special);
        /* An integer stays exact as Int only while a double holds it
         * exactly; beyond 2^53 it is a number like any other. */
        Token kind = REALNUMBER;
        long lv = 0;
        // A dot makes the literal a real even when its value is whole: "5.0" becomes REALNUMBER
        // and so gives no position hint, unlike "5".
        if (!sawDot) {
            // A value too large for long makes from_chars report an error, and the literal stays a
            // real. So 9007199254740992 is still an integer and 9007199254740993 is a real.
            auto ri = std::from_chars(start, p, lv);
            if (ri.ec == std::errc() && lv <= (1L << 53)) kind = INTNUMBER;
        }
        xpathToken &t = toks.add(kind, (int)(p - expr) - 1);
        t.intvalue = kind == INTNUMBER ? lv : 0;
        // Set for both kinds, so an Int node built from the token carries its value as a double
        // too.
        t.realvalue = d;
        return true;
    }

    // Reads tokens until the end of the text. On success the last token is EOS, which the parser
    // depends on to stop, as it does no bounds checks of its own. An error leaves the list without
    // EOS, so the tokens must not be parsed then.
    bool run() {
        const char *p = expr;
        while (true) {
            p = skipWS(p);
            int pos = (int)(p - expr);
            unsigned char c = static_cast<unsigned char>(*p);
            switch (c) {
            case '\0':
                toks.add(EOS, pos);
                return true;
            case '!':
                if (p[1] != '=') { err = xpathMsg("Unexpected token '!'"); return false; }
                toks.add(NOTEQ, pos + 1);
                p += 2;
                continue;
            case '"': case '\'': {
                // There are no escapes: a string ends at the next quote of the same kind and may
                // contain the other kind. An empty string gives a token with an empty value.
                const char *end = strchr(p + 1, c);
                if (!end) { err = xpathMsg("Undetermined string"); return false; }
                xpathToken &t = toks.add(LITERAL, (int)(end - expr));
                t.strvalue = domStrndup(p + 1, end - p - 1);
                p = end + 1;
                continue;
            }
            case '$': {
                // With a resolver every "$" is replaced at once by a literal, so no variable token
                // reaches the parser. Without one the reference stays in the tree as GetVar or
                // GetFQVar.
                if (varCB && varCB->parseVarCB) {
                    int used = substitute(p, LITERAL);
                    if (used < 0) return false;
                    p += used;
                    continue;
                }
                int l = ncnameLen(p + 1);
                if (!l) { err = xpathMsg("Expected variable name"); return false; }
                const char *after = p + 1 + l;
                // A single colon makes the name a prefix; a double colon is left for the "::"
                // token.
                if (after[0] == ':' && after[1] != ':') {
                    char *uri = resolve(p + 1, l);
                    if (!uri) return false;
                    // A prefixed variable becomes two tokens, FQVARIABLE with the URI and VARIABLE
                    // with the local name. filterExpr() expects them next to each other.
                    xpathToken &t = toks.add(FQVARIABLE, (int)(after - expr));
                    t.strvalue = uri;
                    int l2 = ncnameLen(after + 1);
                    if (!l2) { err = xpathMsg("Illegal variable name"); return false; }
                    // after is the colon, so adding the length of the local name gives its last
                    // byte. In "$p:xy" the colon is at 2 and the name 2 bytes long, which gives 4,
                    // the "y".
                    xpathToken &v = toks.add(VARIABLE, (int)(after - expr) + l2);
                    v.strvalue = domStrndup(after + 1, l2);
                    p = after + 1 + l2;
                } else {
                    xpathToken &t = toks.add(VARIABLE, (int)(after - expr) - 1);
                    t.strvalue = domStrndup(p + 1, l);
                    p = after;
                }
                continue;
            }
            case '%':
                // "%" has a meaning only with a resolver, where it stands for a name, whereas "$"
                // stands for a string.
                if (varCB && varCB->parseVarCB) {
                    int used = substitute(p, WCARDNAME);
                    if (used < 0) return false;
                    p += used;
                    continue;
                }
                err = xpathMsg("Unexpected char '%%'");
                return false;
            case '(': toks.add(LPAR, pos); p++; continue;
            case ')': toks.add(RPAR, pos); p++; continue;
            case '[': toks.add(LBRACKET, pos); p++; continue;
            case ']': toks.add(RBRACKET, pos); p++; continue;
            case ',': toks.add(COMMA, pos); p++; continue;
            case '|': toks.add(PIPE, pos); p++; continue;
            case '+': toks.add(PLUS, pos); p++; continue;
            case '-': toks.add(MINUS, pos); p++; continue;
            case '=': toks.add(EQUAL, pos); p++; continue;
            case '*':
                if (operatorExpected(toks.n - 1)) {
                    toks.add(MULTIPLY, pos);
                } else {
                    xpathToken &t = toks.add(WCARDNAME, pos);
                    t.strvalue = domStrdup("*");
                }
                p++;
                continue;
            case '.':
                if (p[1] == '.') { toks.add(DOTDOT, pos + 1); p += 2; continue; }
                // A dot before a digit starts a number such as ".5". This must be tested before
                // the single dot is taken as the context node.
                if (p[1] >= '0' && p[1] <= '9') {
                    if (!lexNumber(p)) return false;
                    continue;
                }
                toks.add(DOT, pos);
                p++;
                continue;
            case '/':
                if (p[1] == '/') { toks.add(SLASHSLASH, pos + 1); p += 2; }
                else { toks.add(SLASH, pos); p++; }
                continue;
            case ':':
                if (p[1] == ':') { toks.add(COLONCOLON, pos + 1); p += 2; continue; }
                err = xpathMsg("Unexpected token ':'");
                return false;
            case '<':
                if (p[1] == '=') { toks.add(LTE, pos + 1); p += 2; }
                else { toks.add(LT, pos); p++; }
                continue;
            case '>':
                if (p[1] == '=') { toks.add(GTE, pos + 1); p += 2; }
                else { toks.add(GT, pos); p++; }
                continue;
            case '@': {
                // Whitespace is allowed between "@" and the name, so positions are computed from q
                // and not from the "@".
                const char *q = skipWS(p + 1);
                if (*q == '*') {
                    xpathToken &t = toks.add(ATTRIBUTE, (int)(q - expr));
                    t.strvalue = domStrdup("*");
                    p = q + 1;
                    continue;
                }
                int l = ncnameLen(q);
                if (!l) { err = xpathMsg("Expected attribute name"); return false; }
                const char *after = q + l;
                std::string_view nm(q, l);
                if ((nm == "node" || nm == "text" || nm == "comment" ||
                     nm == "processing-instruction") && *skipWS(after) == '(') {
                    /* "@node()" is the attribute axis with a node type test */
                    xpathToken &a = toks.add(AXISNAME, pos);
                    a.strvalue = domStrdup("attribute");
                    toks.add(COLONCOLON, pos);
                    // p stays at the node type name. The next round reads it with "::" as the
                    // preceding token, so classifyName() sees an operand followed by "(" and gives
                    // the node type token.
                    p = q;
                    continue;
                }
                if (after[0] == ':' && after[1] != ':') {
                    char *uri = resolve(q, l);
                    if (!uri) return false;
                    // Holds the namespace URI. An ATTRIBUTE token with the local name or "*"
                    // follows directly, and abbreviatedAttribute() reads the two as a pair.
                    xpathToken &t = toks.add(ATTRIBUTEPREFIX, (int)(after - expr));
                    t.strvalue = uri;
                    if (after[1] == '*') {
                        xpathToken &a = toks.add(ATTRIBUTE, (int)(after - expr) + 1);
                        a.strvalue = domStrdup("*");
                        p = after + 2;
                        continue;
                    }
                    int l2 = ncnameLen(after + 1);
                    if (!l2) { err = xpathMsg("Illegal attribute name"); return false; }
                    xpathToken &a = toks.add(ATTRIBUTE, (int)(after - expr) + l2);
                    a.strvalue = domStrndup(after + 1, l2);
                    p = after + 1 + l2;
                    continue;
                }
                xpathToken &t = toks.add(ATTRIBUTE, (int)(after - expr) - 1);
                t.strvalue = domStrndup(q, l);
                p = after;
                continue;
            }
            default:
                break;
            }
            if (c >= '0' && c <= '9') {
                if (!lexNumber(p)) return false;
                continue;
            }
            int l = ncnameLen(p);
            if (!l) {
                err = xpathMsg("Unexpected character '%c' at position %i", c, pos);
                return false;
            }
            const char *after = p + l;
            // Taken before a prefix token is added. Whether "p:name" stands in operand position
            // depends on what comes before the prefix, not on the prefix.
            int before = toks.n - 1;
            // "p:*" becomes one token with the URI. It has to be tested before the general prefix
            // case, which demands a local name after the colon.
            if (after[0] == ':' && after[1] == '*') {
                char *uri = resolve(p, l);
                if (!uri) return false;
                xpathToken &t = toks.add(NSWC, (int)(after - expr) + 1);
                t.strvalue = uri;
                p = after + 2;
                continue;
            }
            // The test for a second colon keeps the axis in "child::a" from being resolved as a
            // prefix.
            if (after[0] == ':' && after[1] != ':') {
                char *uri = resolve(p, l);
                if (!uri) return false;
                // Directly followed by the token of the local name, which is FUNCTION or
                // WCARDNAME. pathExpr() looks one token ahead to tell a call from a step.
                xpathToken &t = toks.add(NSPREFIX, (int)(after - expr));
                t.strvalue = uri;
                const char *local = after + 1;
                int l2 = ncnameLen(local);
                if (!l2) { err = xpathMsg("Illegal character in localname"); return false; }
                classifyName(local, l2, local + l2, (int)(local - expr) + l2 - 1, true, before);
                p = local + l2;
                continue;
            }
            classifyName(p, l, after, (int)(after - expr) - 1, false, before);
            p = after;
        }
    }
};

/* =========================================================================
 * Tree building helpers
 * ========================================================================= */

xpathAst *newAst(astType type) {
    // The memory is zeroed, so next, child and strvalue start as null and the numbers as 0. Code
    // that builds nodes sets just the fields it needs.
    xpathAst *a = static_cast<xpathAst *>(domAllocZero(sizeof(xpathAst)));
    a->type = type;
    return a;
}

xpathAst *newAstStr(astType type, const char *s) {
    xpathAst *a = newAst(type);
    // The string is copied because the token it usually comes from is freed with the lexer, while
    // the tree lives on.
    a->strvalue = domStrdup(s);
    return a;
}

// a must not be null. The walk is linear in the chain, so loops that append many pieces use
// ChainTail instead.
xpathAst *lastOf(xpathAst *a) {
    while (a->next) a = a->next;
    return a;
}

void appendChain(xpathAst *&head, xpathAst *tail) {
    if (!head) head = tail;
    else lastOf(head)->next = tail;
}

/* A chain that remembers its last node, so that appending to a long chain
 * (a step with thousands of predicates, a call with thousands of
 * arguments) costs the same for every node appended. */
struct ChainTail {
    // A reference to the caller's own head pointer, so the first append to an empty chain also
    // updates the caller. The variable must outlive the ChainTail, and nothing else may append to
    // the chain meanwhile, or last would no longer be the end.
    xpathAst *&head;
    xpathAst *last;
    explicit ChainTail(xpathAst *&h) : head(h), last(h ? lastOf(h) : nullptr) {}
    /* Appends piece (itself a chain) and moves to its end. */
    void append(xpathAst *piece) {
        if (last) last->next = piece;
        else head = piece;
        // piece may be more than one node, for example a step with its predicates, so its end has
        // to be looked up.
        last = lastOf(piece);
    }
};

/* A chain of more than one node becomes one EvalSteps node. */
xpathAst *wrap(xpathAst *chain) {
    // next links steps inside a path but also operands and arguments below a parent. A path of
    // several steps must therefore be folded into one node before it gets a sibling. In "a/b + 1"
    // the two steps go below EvalSteps, and Add has exactly two children. A single node or null is
    // returned unchanged.
    if (!chain || !chain->next) return chain;
    xpathAst *w = newAst(EvalSteps);
    w->child = chain;
    return w;
}

void appendChild(xpathAst *parent, xpathAst *child) {
    if (!parent->child) parent->child = child;
    else lastOf(parent->child)->next = child;
}

// Takes over both operands, which must not be null. Wrapping comes first because a->next is then
// overwritten with b; on an unwrapped path that would cut off its later steps and leak them.
xpathAst *binary(astType type, xpathAst *a, xpathAst *b) {
    xpathAst *n = newAst(type);
    a = wrap(a);
    b = wrap(b);
    n->child = a;
    a->next = b;
    return n;
}

// Copies one node without its child and next links; stepPattern() rebuilds the levels it needs.
xpathAst *copyNode(const xpathAst *a) {
    xpathAst *c = newAst(a->type);
    c->intvalue = a->intvalue;
    c->realvalue = a->realvalue;
    if (a->strvalue) c->strvalue = domStrdup(a->strvalue);
    return c;
}

// Exact, case-sensitive comparison. A name that is not in the table is no error here: it gets
// f_unknown, and the node keeps the name in strvalue, which checkMode() uses to find key() and
// current().
int functionCode(const char *name) {
    static const struct { const char *name; int code; } table[] = {
        {"boolean", f_boolean}, {"ceiling", f_ceiling}, {"concat", f_concat},
        {"contains", f_contains}, {"count", f_count}, {"false", f_false},
        {"floor", f_floor}, {"generate-id", f_generateId}, {"id", f_id}, {"lang", f_lang},
        {"last", f_last}, {"laststring", f_laststring}, {"local-name", f_localName},
        {"name", f_name}, {"namespace-uri", f_namespaceUri},
        {"normalize-space", f_normalize}, {"not", f_not}, {"number", f_number},
        {"position", f_position}, {"round", f_round}, {"starts-with", f_startsWith},
        {"string", f_string}, {"string-length", f_stringLength},
        {"substring", f_substring}, {"substring-after", f_substringAfter},
        {"substring-before", f_substringBefore}, {"sum", f_sum},
        {"translate", f_translate}, {"true", f_true},
        {"unparsed-entity-uri", f_unparsedEntityUri}};
    for (auto &e : table)
        if (strcmp(e.name, name) == 0) return e.code;
    return f_unknown;
}

/* The position hint a predicate expression gives its step. */
long positionHint(const xpathAst *pred) {
    // Gives 0 when no hint can be derived. "[3]" and "[position() = 3]" give 3. An upper bound
    // gives the first position that is out of range: "[position() < 4]", "[position() <= 3]" and
    // "[4 > position()]" all give 4. "[position() > 3]" gives 0, as it sets no upper bound.
    if (!pred) return 0;
    if (pred->type == Int) return pred->intvalue;
    const xpathAst *a = pred->child;
    // The remaining cases compare two operands; a node with fewer children cannot match them.
    if (!a || !a->next) return 0;
    const xpathAst *b = a->next;
    // A call with arguments does not count as position() here.
    bool aPos = a->type == ExecFunction && a->intvalue == f_position && !a->child;
    bool bPos = b->type == ExecFunction && b->intvalue == f_position && !b->child;
    switch (pred->type) {
    case Less: if (aPos && b->type == Int) return b->intvalue; break;
    case Greater: if (bPos && a->type == Int) return a->intvalue; break;
    case LessOrEq:
        // The bound is raised by one, so the largest long is excluded to avoid overflow and gives
        // no hint.
        if (aPos && b->type == Int && b->intvalue < LONG_MAX) return b->intvalue + 1;
        break;
    case GreaterOrEq:
        if (bPos && a->type == Int && a->intvalue < LONG_MAX) return a->intvalue + 1;
        break;
    case Equal:
        if (aPos && b->type == Int) return b->intvalue;
        if (bPos && a->type == Int) return a->intvalue;
        break;
    default: break;
    }
    return 0;
}

/* =========================================================================
 * Parser
 * ========================================================================= */

struct Parser {
    // Borrowed from the lexer's list, which must stay alive and unchanged while the parser runs.
    xpathToken *tok;
    // Index of the next unread token. After a failure it stays near the offending token, and
    // decorate() marks that row with an arrow.
    int cur = 0;
    // The first message recorded, owned by the parser until xpathParseResolving() takes it over. A
    // method that returns null has recorded a reason here, directly or through a method it called.
    char *err = nullptr;
    int depth = 0;
    xpathParseMode mode;

    // There is no bounds check. The final EOS is never consumed, and an offset of 1 is used only
    // on NSPREFIX, which is always followed by another token.
    Token peek(int off = 0) const { return tok[cur + off].token; }
    bool failed() const { return err != nullptr; }
    void expected(const char *rule, const char *what) {
        // Later messages are dropped. The innermost rule fails first and knows most about the
        // problem, so callers can report their own failure without hiding it.
        if (!err) err = xpathMsg("%s: Expected \"%s\"", rule, what);
    }
    void message(const char *msg) {
        if (!err) err = xpathMsg("%s", msg);
    }
    bool enter() {
        // On failure the count stays raised. That does no harm, because each caller gives up at
        // once and the whole parse ends.
        if (++depth > XPATH_MAX_PARSE_DEPTH) {
            message("XPath expression nested too deeply");
            return false;
        }
        return true;
    }

    /* The binary operators of OrExpr, AndExpr, EqualityExpr,
     * RelationalExpr, AdditiveExpr and MultiplicativeExpr with their
     * precedence level (1 binds loosest); all are left-associative. */
    struct BinaryOp {
        Token   token;
        astType type;
        int     level;
    };
    static constexpr BinaryOp binaryOps[] = {
        {OR, Or, 1},         {AND, And, 2},
        {EQUAL, Equal, 3},   {NOTEQ, NotEqual, 3},
        {LT, Less, 4},       {LTE, LessOrEq, 4},     {GT, Greater, 4}, {GTE, GreaterOrEq, 4},
        {PLUS, Add, 5},      {MINUS, Subtract, 5},
        {MULTIPLY, Mult, 6}, {DIV, Div, 6},          {MOD, Mod, 6},
    };

    // Null means that the token is no binary operator. That includes ")", "]", "," and EOS, and so
    // ends the loop in binaryExpr().
    static const BinaryOp *binaryOp(Token k) {
        for (const BinaryOp &op : binaryOps) {
            if (op.token == k) return &op;
        }
        return nullptr;
    }

    /* Expr ::= OrExpr; OrExpr ::= AndExpr ('or' AndExpr)* and so on down
     * to MultiplicativeExpr ::= UnaryExpr (('*' | 'div' | 'mod') UnaryExpr)*.
     * The parse-depth bound counts each (nested) Expr. */
    xpathAst *orExpr() {
        // Entry point for a full expression, also inside parentheses, predicates and function
        // arguments. Recursion through nested expressions passes here, which is why the depth is
        // counted at this place. The result may be a chain of several steps, and callers wrap it
        // where they need a single node.
        if (!enter()) return nullptr;
        xpathAst *a = binaryExpr(1);
        depth--;
        return a;
    }

    /* The operands and operators of levels minLevel and up, by precedence
     * climbing: a run of operators of one level is one loop, so long flat
     * expressions parse in linear time and the recursion is bounded by the
     * number of levels. */
    xpathAst *binaryExpr(int minLevel) {
        xpathAst *a = unaryExpr();
        while (a) {
            const BinaryOp *op = binaryOp(peek());
            // An operator that binds more loosely is left unread for the caller that handles its
            // level.
            if (!op || op->level < minLevel) break;
            cur++;
            // The right operand takes only operators that bind more tightly, which makes equal
            // levels group to the left. In "8 - 3 - 2" the right side of the first minus is just
            // 3, and the loop then builds (8 - 3) - 2. In "1 + 2 * 3" the right side of "+" takes
            // all of 2 * 3.
            xpathAst *b = binaryExpr(op->level + 1);
            if (!b) {
                xpathFreeAst(a);
                return nullptr;
            }
            a = binary(op->type, a, b);
        }
        return a;
    }

    /* UnaryExpr ::= UnionExpr | '-' UnaryExpr.  A run of minus signs is
     * counted; an odd count negates (number literals in place). */
    xpathAst *unaryExpr() {
        long minus = 0;
        // A loop instead of recursion, so a long run of minus signs does not use up the stack.
        while (peek() == MINUS) { cur++; minus++; }
        // The minus applies to the whole union: "-a|b" negates the number of a|b, not of a alone.
        xpathAst *a = unionExpr();
        if (!a) {
            // Takes effect only if the operand has not recorded a message already.
            if (minus) message("UnaryExpr: Expected \"UnionExpr\"");
            return nullptr;
        }
        if (minus == 0) return a;
        if (minus % 2 == 0) {
            // "--5" is simply 5. A literal with a predicate behind it has a next node and is not
            // folded here or below, since the sign belongs to the result of the whole chain.
            if ((a->type == Int || a->type == Real) && !a->next) return a;
            /* an even count still converts to a number */
            xpathAst *n = newAst(UnaryMinus);
            xpathAst *m = newAst(UnaryMinus);
            m->child = wrap(a);
            n->child = m;
            return n;
        }
        if (a->type == Int && !a->next) {
            if (a->intvalue == 0) {
                /* -0 is the negative zero */
                a->type = Real;
                a->realvalue = -0.0;
            } else if (a->intvalue == LONG_MIN) {
                a->type = Real;
                a->realvalue = -(double)a->intvalue;
            } else {
                // Both values change sign together so that they keep describing the same number.
                // "-5" becomes an Int node holding -5 instead of an operator over 5.
                a->intvalue = -a->intvalue;
                a->realvalue = -a->realvalue;
            }
            return a;
        }
        if (a->type == Real && !a->next) {
            a->realvalue = -a->realvalue;
            return a;
        }
        xpathAst *n = newAst(UnaryMinus);
        n->child = wrap(a);
        return n;
    }

    xpathAst *unionExpr() {
        // Unions group to the left: "a|b|c" becomes CombineSets over CombineSets(a, b) and c.
        xpathAst *a = pathExpr();
        while (a && peek() == PIPE) {
            cur++;
            xpathAst *b = pathExpr();
            if (!b) { xpathFreeAst(a); return nullptr; }
            a = binary(CombineSets, a, b);
        }
        return a;
    }

    // Used after a leading "/" to tell the root node on its own from the start of a path. In "/ |
    // a" the token after the slash begins no step, so the slash is the complete operand.
    static bool beginsStep(Token k) {
        return k == WCARDNAME || k == COMMENT || k == TEXT || k == PI || k == NODE ||
               k == AXISNAME || k == NSPREFIX || k == NSWC || k == DOT || k == DOTDOT ||
               k == ATTRIBUTEPREFIX || k == ATTRIBUTE || k == MULTIPLY;
    }

    /* PathExpr ::= LocationPath | FilterExpr (('/' | '//') RelativeLocationPath)? */
    xpathAst *pathExpr() {
        Token k = peek();
        if (k == SLASH) {
            cur++;
            // An absolute path is a chain that starts at the root node: "/a/b" becomes SelectRoot
            // followed by two AxisChild steps.
            xpathAst *root = newAst(SelectRoot);
            if (beginsStep(peek())) {
                xpathAst *rel = relativeLocationPath();
                if (!rel) { xpathFreeAst(root); return nullptr; }
                root->next = rel;
            }
            return root;
        }
        if (k == SLASHSLASH) {
            cur++;
            xpathAst *root = newAst(SelectRoot);
            // Unlike "/", a leading "//" cannot stand alone, so a missing step is an error.
            xpathAst *rel = relativeLocationPath();
            if (!rel) { xpathFreeAst(root); return nullptr; }
            root->next = slashSlash(rel);
            return root;
        }
        // The first token is enough to choose between a filter expression and a location path,
        // except for a prefix, which starts a call in "p:f()" and a step in "p:a".
        if (k == VARIABLE || k == FQVARIABLE || k == LPAR || k == LITERAL || k == INTNUMBER ||
            k == REALNUMBER || k == FUNCTION || (k == NSPREFIX && peek(1) == FUNCTION)) {
            xpathAst *f = filterExpr();
            if (!f) return nullptr;
            if (peek() == SLASH || peek() == SLASHSLASH) {
                bool ss = peek() == SLASHSLASH;
                cur++;
                xpathAst *rel = relativeLocationPath();
                if (!rel) { xpathFreeAst(f); return nullptr; }
                // The path steps are chained after the primary expression and its predicates, so
                // "id('x')/a" is one chain whose first node is the call.
                appendChain(f, ss ? slashSlash(rel) : rel);
            }
            return f;
        }
        return relativeLocationPath();
    }

    /* The "//" rewrite of the step that follows it. */
    static xpathAst *slashSlash(xpathAst *step) {
        // "//a" becomes one descendant step in place, keeping its test, hint and predicates. Other
        // steps get an extra node in front: "//@x" is AxisDescendantOrSelf followed by
        // AxisAttribute. A written-out "descendant::" has its own type, AxisDescendantLit, so the
        // tree still tells the two spellings apart.
        if (step->type == AxisChild) {
            step->type = AxisDescendant;
            return step;
        }
        xpathAst *dos = newAst(AxisDescendantOrSelf);
        dos->next = step;
        return dos;
    }

    /* FilterExpr ::= PrimaryExpr Predicate* */
    xpathAst *filterExpr() {
        xpathAst *prim = nullptr;
        switch (peek()) {
        case VARIABLE:
            prim = newAstStr(GetVar, tok[cur].strvalue);
            cur++;
            break;
        case FQVARIABLE:
            prim = newAstStr(GetFQVar, tok[cur].strvalue);
            cur++;
            if (peek() != VARIABLE) {
                expected("FilterExpr", "VARIABLE");
                xpathFreeAst(prim);
                return nullptr;
            }
            // The URI sits on the outer node and the local name on its child, the shape that
            // prefixed functions and element tests use too.
            prim->child = newAstStr(GetVar, tok[cur].strvalue);
            cur++;
            break;
        case LPAR: {
            cur++;
            xpathAst *e = orExpr();
            if (!e) return nullptr;
            if (peek() != RPAR) {
                expected("FilterExpr", "RPAR");
                xpathFreeAst(e);
                return nullptr;
            }
            cur++;
            // Parentheses always give an EvalSteps node, even around a single node, so that
            // predicates which follow apply to the whole result. In "(a/b)[1]" the Pred comes
            // after the group, while in "a/b[1]" it follows the last step.
            prim = newAst(EvalSteps);
            prim->child = e;
            break;
        }
        case LITERAL:
            prim = newAstStr(Literal, tok[cur].strvalue);
            cur++;
            break;
        case INTNUMBER:
            prim = newAst(Int);
            prim->intvalue = tok[cur].intvalue;
            prim->realvalue = tok[cur].realvalue;
            cur++;
            break;
        case REALNUMBER:
            prim = newAst(Real);
            prim->realvalue = tok[cur].realvalue;
            cur++;
            break;
        case FUNCTION:
        case NSPREFIX: {
            xpathAst *argsOwner;
            if (peek() == NSPREFIX) {
                // For a prefixed call the node holds the URI, and its first child holds the local
                // name. The real arguments start at the second child, unlike in a call without
                // prefix.
                prim = newAstStr(ExecFunction, tok[cur].strvalue);
                prim->intvalue = f_fqfunction;
                cur++;
                xpathAst *local = newAstStr(ExecFunction, tok[cur].strvalue);
                local->intvalue = f_unknown;
                cur++;
                prim->child = local;
            } else {
                prim = newAstStr(ExecFunction, tok[cur].strvalue);
                prim->intvalue = functionCode(tok[cur].strvalue);
                cur++;
            }
            argsOwner = prim;
            // Starts at the end of the existing children, so arguments of a prefixed call are
            // added after the local name.
            ChainTail args(argsOwner->child);
            if (peek() != LPAR) {
                expected("FilterExpr", "LPAR");
                xpathFreeAst(prim);
                return nullptr;
            }
            cur++;
            if (peek() != RPAR) {
                while (true) {
                    // Counted in addition to the level that orExpr() counts itself, so each nested
                    // call uses two levels of the depth limit, while a pair of parentheses uses
                    // one.
                    if (!enter()) { xpathFreeAst(prim); return nullptr; }
                    xpathAst *arg = orExpr();
                    depth--;
                    if (!arg) { xpathFreeAst(prim); return nullptr; }
                    // Wrapping makes each argument exactly one node in the child list; without it
                    // the steps of a path argument would look like further arguments.
                    args.append(wrap(arg));
                    if (peek() == COMMA) { cur++; continue; }
                    break;
                }
            }
            if (peek() != RPAR) {
                expected("FilterExpr", "RPAR");
                xpathFreeAst(prim);
                return nullptr;
            }
            cur++;
            break;
        }
        default:
            expected("FilterExpr", "$var or (expr) or literal or number or func");
            return nullptr;
        }
        // Predicates follow the primary expression in the same chain. No position hint is stored
        // for them, unlike in step().
        ChainTail chain(prim);
        while (peek() == LBRACKET) {
            xpathAst *pr = predicate();
            if (!pr) { xpathFreeAst(prim); return nullptr; }
            chain.append(pr);
        }
        return prim;
    }

    /* Predicate ::= '[' Expr ']' */
    xpathAst *predicate() {
        if (peek() != LBRACKET) { expected("Predicate", "LBRACKET"); return nullptr; }
        cur++;
        xpathAst *e = orExpr();
        if (!e) return nullptr;
        if (peek() != RBRACKET) {
            expected("Predicate", "RBRACKET");
            xpathFreeAst(e);
            return nullptr;
        }
        cur++;
        xpathAst *p = newAst(Pred);
        // The condition is folded into one node, so code that looks at the child of a Pred, such
        // as positionHint(), sees the complete expression there.
        p->child = wrap(e);
        return p;
    }

    /* RelativeLocationPath ::= Step (('/' | '//') Step)* */
    xpathAst *relativeLocationPath() {
        xpathAst *chain = step();
        if (!chain) return nullptr;
        // step() may return a step with predicates, so the end of the chain is looked up once here
        // and then kept up to date.
        ChainTail tail(chain);
        while (peek() == SLASH || peek() == SLASHSLASH) {
            bool ss = peek() == SLASHSLASH;
            cur++;
            xpathAst *s = step();
            if (!s) { xpathFreeAst(chain); return nullptr; }
            // A missing step has already been handled above, so slashSlash() gets a valid node. It
            // may return one node more than it was given, which append() allows for.
            tail.append(ss ? slashSlash(s) : s);
        }
        return chain;
    }

    /* The node test of the attribute axis compares attribute names. */
    static xpathAst *attributeTest(xpathAst *test) {
        // Changes the element tests made by nodeTest() in place, so that "attribute::a" yields the
        // same tree as "@a". Tests such as node() or text() pass through unchanged.
        if (test->type == IsElement) {
            test->type = IsAttr;
        } else if (test->type == IsFQElement) {
            test->type = IsNSAttr;
            test->child->type = IsAttr;
        } else if (test->type == IsNSElement) {
            // "p:*" has no child in its element form. The added "*" child gives it the same shape
            // as the tree for "@p:*".
            test->type = IsNSAttr;
            test->child = newAstStr(IsAttr, "*");
        }
        return test;
    }

    /* '@' NodeTest at an ATTRIBUTE or ATTRIBUTEPREFIX token (rule names
     * the production in a message). */
    xpathAst *abbreviatedAttribute(const char *rule) {
        xpathAst *s = newAst(AxisAttribute);
        if (peek() == ATTRIBUTE) {
            s->child = newAstStr(IsAttr, tok[cur].strvalue);
            cur++;
            return s;
        }
        // The node carries the namespace URI; the local name or "*" follows as its child.
        xpathAst *t = newAstStr(IsNSAttr, tok[cur].strvalue);
        s->child = t;
        cur++;
        if (peek() != ATTRIBUTE) {
            expected(rule, "ATTRIBUTE");
            xpathFreeAst(s);
            return nullptr;
        }
        t->child = newAstStr(IsAttr, tok[cur].strvalue);
        cur++;
        return s;
    }

    /* Step ::= AxisSpecifier NodeTest Predicate* | '.' | '..' */
    xpathAst *step() {
        Token k = peek();
        xpathAst *s = nullptr;
        // The abbreviations return at once and take no predicates. In ".[1]" the bracket is left
        // unread, and the caller reports it as an error.
        if (k == DOT) { cur++; return newAst(GetContextNode); }
        if (k == DOTDOT) { cur++; return newAst(GetParentNode); }
        if (k == ATTRIBUTE || k == ATTRIBUTEPREFIX) {
            if (!(s = abbreviatedAttribute("AbbreviatedBasis"))) return nullptr;
        } else if (k == AXISNAME) {
            // "descendant" and "descendant-or-self" map to the Lit types, which keeps them
            // distinct from the steps that slashSlash() creates.
            static const struct { const char *name; astType type; } axes[] = {
                {"ancestor", AxisAncestor}, {"ancestor-or-self", AxisAncestorOrSelf},
                {"attribute", AxisAttribute}, {"child", AxisChild},
                {"descendant", AxisDescendantLit},
                {"descendant-or-self", AxisDescendantOrSelfLit},
                {"following", AxisFollowing}, {"following-sibling", AxisFollowingSibling},
                {"namespace", AxisNamespace}, {"parent", AxisParent},
                {"preceding", AxisPreceding}, {"preceding-sibling", AxisPrecedingSibling},
                {"self", AxisSelf}};
            int found = -1;
            for (int i = 0; i < (int)(sizeof(axes) / sizeof(axes[0])); i++)
                if (strcmp(axes[i].name, tok[cur].strvalue) == 0) found = i;
            if (found < 0) { expected("Basis", "correct axis name"); return nullptr; }
            cur++;
            if (peek() != COLONCOLON) { expected("Basis", "COLONCOLON"); return nullptr; }
            cur++;
            xpathAst *t = nodeTest();
            if (!t) return nullptr;
            s = newAst(axes[found].type);
            s->child = s->type == AxisAttribute ? attributeTest(t) : t;
        } else {
            xpathAst *t = nodeTest();
            if (!t) return nullptr;
            // A step without an axis uses the child axis.
            s = newAst(AxisChild);
            s->child = t;
        }
        xpathAst *chain = s;
        ChainTail tail(chain);
        bool first = true;
        while (peek() == LBRACKET) {
            xpathAst *pr = predicate();
            if (!pr) { xpathFreeAst(chain); return nullptr; }
            // Only the first predicate counts positions among the nodes the step itself selects;
            // later ones count within what is left. So "a[3][2]" stores 3 on the step.
            if (first) s->intvalue = positionHint(pr->child);
            first = false;
            tail.append(pr);
        }
        return chain;
    }

    /* NodeTest ::= NameTest | NodeType '(' ')' | 'processing-instruction' '(' Literal ')' */
    xpathAst *nodeTest() {
        Token k = peek();
        switch (k) {
        case NSPREFIX: {
            xpathAst *t = newAstStr(IsFQElement, tok[cur].strvalue);
            cur++;
            // Rejects a prefixed name that is followed by "(" in a place where a test is needed,
            // as in "child::p:f()".
            if (peek() != WCARDNAME) {
                expected("NodeTest", "WCARDNAME");
                xpathFreeAst(t);
                return nullptr;
            }
            t->child = newAstStr(IsElement, tok[cur].strvalue);
            cur++;
            return t;
        }
        case NSWC: {
            xpathAst *t = newAstStr(IsNSElement, tok[cur].strvalue);
            cur++;
            return t;
        }
        case MULTIPLY:
            cur++;
            return newAstStr(IsElement, "*");
        case WCARDNAME: {
            xpathAst *t = newAstStr(IsElement, tok[cur].strvalue);
            // Carries over the mark that substitute() sets on substituted names; it is 0 for names
            // written in the expression.
            t->intvalue = tok[cur].intvalue;
            cur++;
            return t;
        }
        case COMMENT: case TEXT: case NODE: case PI: {
            cur++;
            if (peek() != LPAR) { expected("NodeTest", "LPAR"); return nullptr; }
            cur++;
            xpathAst *t;
            // processing-instruction() is the one node type that takes an argument, and that
            // argument must be a string literal.
            if (k == PI && peek() == LITERAL) {
                t = newAstStr(IsSpecificPI, tok[cur].strvalue);
                cur++;
            } else {
                t = newAst(k == COMMENT ? IsComment : k == TEXT ? IsText : k == NODE ? IsNode : IsPI);
            }
            if (peek() != RPAR) {
                expected("NodeTest", "RPAR");
                xpathFreeAst(t);
                return nullptr;
            }
            cur++;
            return t;
        }
        default:
            expected("NodeTest", "WCARDNAME");
            return nullptr;
        }
    }

    /* ---------------------------------------------------------------
     * Patterns (xsl:template match, xsl:key match, xsl:number count/from)
     * --------------------------------------------------------------- */

    /* Pattern ::= LocationPathPattern ('|' LocationPathPattern)* */
    xpathAst *pattern() {
        xpathAst *a = locationPathPattern();
        while (a && peek() == PIPE) {
            cur++;
            xpathAst *b = locationPathPattern();
            if (!b) { xpathFreeAst(a); return nullptr; }
            xpathAst *c = newAst(CombinePath);
            // Both sides are wrapped even when they are single nodes, unlike in binary(), so each
            // alternative always sits below an EvalSteps node. Further alternatives nest to the
            // left, and each adds two levels to the depth that astDepth() measures.
            xpathAst *wa = newAst(EvalSteps), *wb = newAst(EvalSteps);
            wa->child = a;
            wb->child = b;
            c->child = wa;
            wa->next = wb;
            a = c;
        }
        return a;
    }

    xpathAst *locationPathPattern() {
        Token k = peek();
        if (k == SLASH) {
            cur++;
            // "/" on its own, also as one alternative of several, matches the root node.
            if (peek() == EOS || peek() == PIPE) return newAst(IsRoot);
            xpathAst *rel = relativePathPattern();
            if (!rel) return nullptr;
            // Patterns are laid out from the tested node upwards, so the root test goes last: "/a"
            // becomes the test for a, ToParent, IsRoot. With "//" the link is ToAncestors instead.
            appendChain(rel, newAst(ToParent));
            appendChain(rel, newAst(IsRoot));
            return rel;
        }
        if (k == SLASHSLASH) {
            cur++;
            xpathAst *rel = relativePathPattern();
            if (!rel) return nullptr;
            appendChain(rel, newAst(ToAncestors));
            appendChain(rel, newAst(IsRoot));
            return rel;
        }
        // id() and key() can only open a pattern. A prefixed name arrives as NSPREFIX first and
        // does not get here.
        if (k == FUNCTION && (strcmp(tok[cur].strvalue, "id") == 0 ||
                              strcmp(tok[cur].strvalue, "key") == 0)) {
            bool isId = strcmp(tok[cur].strvalue, "id") == 0;
            cur++;
            xpathAst *ik = newAstStr(ExecIdKey, isId ? "id" : "key");
            if (isId) ik->intvalue = f_id;
            if (peek() != LPAR) { expected("IdKeyPattern", "LPAR"); xpathFreeAst(ik); return nullptr; }
            cur++;
            // Arguments have to be string literals, one for id() and two for key(). Expressions
            // are not accepted in this place.
            if (peek() != LITERAL) { expected("IdKeyPattern", "LITERAL"); xpathFreeAst(ik); return nullptr; }
            appendChild(ik, newAstStr(Literal, tok[cur].strvalue));
            cur++;
            if (!isId) {
                if (peek() != COMMA) { expected("IdKeyPattern", "COMMA"); xpathFreeAst(ik); return nullptr; }
                cur++;
                if (peek() != LITERAL) { expected("IdKeyPattern", "LITERAL"); xpathFreeAst(ik); return nullptr; }
                appendChild(ik, newAstStr(Literal, tok[cur].strvalue));
                cur++;
            }
            if (peek() != RPAR) { expected("IdKeyPattern", "RPAR"); xpathFreeAst(ik); return nullptr; }
            cur++;
            if (peek() == SLASH || peek() == SLASHSLASH) {
                bool ss = peek() == SLASHSLASH;
                cur++;
                xpathAst *rel = relativePathPattern();
                if (!rel) { xpathFreeAst(ik); return nullptr; }
                appendChain(rel, newAst(ss ? ToAncestors : ToParent));
                // The call stands leftmost in the text, so it becomes the last node: "id('x')/a"
                // gives the test for a, ToParent, ExecIdKey. From here on rel owns ik.
                appendChain(rel, ik);
                return rel;
            }
            return ik;
        }
        return relativePathPattern();
    }

    /* RelativePathPattern ::= StepPattern (('/' | '//') StepPattern)*, built
     * from the last step towards the first. */
    xpathAst *relativePathPattern() {
        xpathAst *chain = stepPattern();
        if (!chain) return nullptr;
        while (peek() == SLASH || peek() == SLASHSLASH) {
            bool ss = peek() == SLASHSLASH;
            cur++;
            xpathAst *s = stepPattern();
            if (!s) { xpathFreeAst(chain); return nullptr; }
            // The new step goes in front of everything read so far. For "a/b" the chain starts as
            // a, and after the second step it is b, ToParent, a. Each append walks just the new
            // step and its predicates, so the cost does not grow with the length of the path read
            // before.
            appendChain(s, newAst(ss ? ToAncestors : ToParent));
            appendChain(s, chain);
            chain = s;
        }
        return chain;
    }

    // Tells whether a predicate may depend on the node's position among its siblings. Kinds that
    // are not listed count as yes, which costs work but loses nothing. "[3]" and "[position() >
    // 1]" need the position, "[@x = '1']" and "[a]" do not. "[a/b]" is an EvalSteps node and falls
    // under the cautious default.
    static bool predNeedsPosition(const xpathAst *p) {
        switch (p->type) {
        case Int: return true;
        case IsNode: case IsComment: case IsText: case IsPI: case IsSpecificPI: case IsElement:
        case Literal:
            return false;
        case ExecFunction: return xpathUsesPositionInformation(p) != 0;
        case Less: case LessOrEq: case Greater: case GreaterOrEq: case Equal: case NotEqual:
        case And: case Or:
            if (positionHint(p)) return true;
            // Starting at the first operand is enough, because the walk follows next and so covers
            // the second operand too.
            return xpathUsesPositionInformation(p->child) != 0;
        default:
            // A range test, so it depends on the order of the node types. By the name table at the
            // top it also takes in GetContextNode and GetParentNode.
            if (p->type >= AxisAncestor && p->type <= AxisDescendantLit) return false;
            return true;
        }
    }

    // Builds the test of one pattern step, followed by its predicates if there are any. A bare
    // name gives the test node directly, while an axis or "@" gives an axis node with the test
    // below it. Without predicates nothing else is added.
    xpathAst *stepPattern() {
        Token k = peek();
        xpathAst *s = nullptr;
        if (k == AXISNAME) {
            const char *ax = tok[cur].strvalue;
            astType t;
            if (strcmp(ax, "child") == 0) t = AxisChild;
            else if (strcmp(ax, "attribute") == 0) t = AxisAttribute;
            else { expected("StepPattern", "correct axis name (child/attribute)"); return nullptr; }
            cur++;
            if (peek() != COLONCOLON) { expected("StepPattern", "COLONCOLON"); return nullptr; }
            cur++;
            xpathAst *nt = nodeTest();
            if (!nt) return nullptr;
            s = newAst(t);
            s->child = t == AxisAttribute ? attributeTest(nt) : nt;
        } else if (k == ATTRIBUTE || k == ATTRIBUTEPREFIX) {
            if (!(s = abbreviatedAttribute("StepPattern"))) return nullptr;
        } else {
            s = nodeTest();
            // nodeTest() has already recorded the more precise message, which stays in place.
            if (!s) { expected("StepPattern", "StepPattern"); return nullptr; }
        }
        if (peek() != LBRACKET) return s;
        xpathAst *preds = nullptr;
        ChainTail tail(preds);
        bool needsPos = false;
        long hint = 0;
        bool first = true;
        while (peek() == LBRACKET) {
            xpathAst *pr = predicate();
            // The predicates are not linked to the step yet, so both chains have to be freed.
            if (!pr) { xpathFreeAst(s); xpathFreeAst(preds); return nullptr; }
            if (first) hint = positionHint(pr->child);
            first = false;
            // One positional predicate is enough to need the node list for all predicates of the
            // step.
            if (!needsPos && predNeedsPosition(pr->child)) needsPos = true;
            tail.append(pr);
        }
        xpathAst *fill;
        if (needsPos) {
            fill = newAst(FillNodeList);
            fill->intvalue = hint;
            // The test is duplicated below the fill node instead of shared, since xpathFreeAst()
            // frees each node where it finds it and would free a shared one twice. Three levels
            // cover the deepest shape built above: an axis, a namespace test and a local name.
            xpathAst *copy = copyNode(s);
            if (s->child) {
                copy->child = copyNode(s->child);
                if (s->child->child) copy->child->child = copyNode(s->child->child);
            }
            fill->child = copy;
        } else {
            fill = newAst(FillWithCurrentNode);
        }
        // The finished order is the test, the fill node and then the predicates, so the predicates
        // are reached after the node itself has been tested.
        s->next = fill;
        fill->next = preds;
        return s;
    }
};

/* Checks what a mode forbids; returns a message or null. */
const char *checkMode(const xpathAst *root, xpathParseMode mode) {
    // Uses a stack of its own for children and a plain loop for siblings, so deep trees are no
    // danger to the call stack. The order of the visit does not matter, since any match ends the
    // search. The messages returned are constants and must not be freed; Parser::message() makes
    // the copy.
    std::vector<const xpathAst *> stack;
    if (root) stack.push_back(root);
    while (!stack.empty()) {
        const xpathAst *a = stack.back();
        stack.pop_back();
        for (; a; a = a->next) {
            if (a->type == ExecFunction && a->intvalue == f_unknown && a->strvalue) {
                if (strcmp(a->strvalue, "key") == 0 &&
                    (mode == XPATH_KEY_USE_EXPR || mode == XPATH_KEY_MATCH_PATTERN))
                    return "The 'key' function is not allowed in the use and match attribute "
                           "pattern of xsl:key.";
                if (strcmp(a->strvalue, "current") == 0 &&
                    (mode == XPATH_NUMBER_PATTERN || mode == XPATH_TEMPLATE_PATTERN ||
                     mode == XPATH_KEY_MATCH_PATTERN))
                    return "The 'current' function is not allowed in Pattern.";
            }
            // In a pattern, a leading key() is an ExecIdKey node and not a function call, so it
            // needs its own test.
            if (a->type == ExecIdKey && a->strvalue && strcmp(a->strvalue, "key") == 0 &&
                mode == XPATH_KEY_MATCH_PATTERN)
                return "The 'key' function is not allowed in the use and match attribute "
                       "pattern of xsl:key.";
            if (a->type == GetVar || a->type == GetFQVar) {
                if (mode == XPATH_KEY_USE_EXPR || mode == XPATH_KEY_MATCH_PATTERN)
                    return "Variable references are not allowed in the use and match "
                           "attribute of xsl:key.";
                if (mode == XPATH_TEMPLATE_PATTERN)
                    return "Variable references are not allowed in the match attribute of "
                           "xsl:template.";
            }
            if (a->child) stack.push_back(a->child);
        }
    }
    return nullptr;
}

/* The nesting depth of a tree through child links. */
int astDepth(const xpathAst *root) {
    // Siblings share a level, so a path of many steps is not deep: "a/b/c" has depth 2, the steps
    // and their tests.
    std::vector<std::pair<const xpathAst *, int>> stack;
    int maxDepth = 0;
    if (root) stack.push_back({root, 1});
    while (!stack.empty()) {
        auto [a, d] = stack.back();
        stack.pop_back();
        if (d > maxDepth) maxDepth = d;
        // Stops as soon as the limit is exceeded. The result is then the first depth over the
        // limit, not the real maximum, which is enough for the caller's comparison.
        if (d > XPATH_MAX_EVAL_DEPTH) return d;
        for (; a; a = a->next)
            if (a->child) stack.push_back({a->child, d + 1});
    }
    return maxDepth;
}

/* The decorated message of a parse failure. */
char *decorate(const char *msg, const char *expr, const TokenList &toks, int stopAt) {
    // Builds the message, the expression and a table with one row per token; stopAt is the
    // parser's position, and its row gets the arrow. EOS is not listed, so a parse that failed at
    // the end of the text shows no arrow. The result is allocated and msg stays with the caller.
    std::vector<char> out;
    auto put = [&](const char *s, size_t n) { out.insert(out.end(), s, s + n); };
    put(msg, strlen(msg));
    put(" for '", 6);
    put(expr, strlen(expr));
    put("' ", 2);
    char buf[200];
    for (int i = 0; i < toks.n && toks.t[i].token != EOS; i++) {
        const xpathToken &t = toks.t[i];
        int n = snprintf(buf, sizeof buf, "%s\n%3s%3d %-12s %5ld %09.3g %5d  ",
                         i == 0 ? "\n\nParsed symbols:" : "", i == stopAt ? "-->" : "   ", i,
                         token2str[t.token], t.intvalue, t.realvalue, t.pos);
        // snprintf returns the length it would have needed, so the count is cut down to what the
        // buffer really holds.
        if (n > 0) put(buf, (size_t)n < sizeof buf ? (size_t)n : sizeof buf - 1);
        // Added outside the fixed buffer because a token's string can be of any length.
        if (t.strvalue) put(t.strvalue, strlen(t.strvalue));
    }
    out.push_back('\0');
    return domStrndup(out.data(), out.size() - 1);
}

} // namespace

/* =========================================================================
 * Interfaces
 * ========================================================================= */

char *xpathMsgV(const char *fmt, va_list ap) {
    va_list count;
    // Formatting uses up a va_list, and the text is formatted twice, first to measure and then to
    // write. Each pass works on its own copy, so the caller's ap is not consumed.
    va_copy(count, ap);
    int n = vsnprintf(nullptr, 0, fmt, count);
    va_end(count);
    // A formatting error gives an empty string instead of a wrong allocation size. The result is
    // always allocated and is to be released with domFree.
    if (n < 0) n = 0;
    char *s = static_cast<char *>(domAlloc((size_t)n + 1));
    va_list write;
    va_copy(write, ap);
    vsnprintf(s, (size_t)n + 1, fmt, write);
    va_end(write);
    return s;
}

char *xpathMsg(const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    char *s = xpathMsgV(fmt, ap);
    va_end(ap);
    return s;
}

const char *xpathResolvePrefix(const char *prefix, domNode *ctx, char **mappings) {
    // Explicit mappings win over declarations in the document. The array alternates prefix and URI
    // and ends with a null entry; a last prefix without a URI is ignored.
    if (mappings) {
        for (int i = 0; mappings[i] && mappings[i + 1]; i += 2)
            if (strcmp(mappings[i], prefix) == 0) return mappings[i + 1];
    }
    if (ctx) {
        domNode *n = ctx;
        // Lookup starts at an element: the owner of an attribute, or the parent of a text, comment
        // or other non-element node. A node without a parent skips the lookup.
        if (n->nodeType == ATTRIBUTE_NODE) n = coerceToAttrNode(n)->parentNode;
        else if (n->nodeType != ELEMENT_NODE) n = n->parentNode;
        if (n) {
            domNS *ns = domLookupPrefix(n, prefix);
            if (ns && ns->uri) return ns->uri;
        }
    }
    // The fallback for the reserved prefix comes last, so it works without any context or mapping,
    // yet an explicit mapping is still found first.
    if (strcmp(prefix, "xml") == 0) return XML_NAMESPACE;
    return nullptr;
}

/* Parses xpath into a tree (mode chooses expression or pattern grammar). */
int xpathParse(const char *xpath, domNode *exprContext, xpathParseMode mode,
               char **prefixMappings, xpathParseVarCB *varParseCB, xpathAst **t,
               char **errMsg) {
    return xpathParseResolving(xpath, exprContext, mode, prefixMappings, varParseCB, t, errMsg,
                               nullptr);
}

int xpathParseResolving(const char *xpath, domNode *exprContext, xpathParseMode mode,
                        char **prefixMappings, xpathParseVarCB *varParseCB, xpathAst **t,
                        char **errMsg, std::vector<char *> *resolved) {
    *t = nullptr;
    *errMsg = nullptr;
    // Owns the tokens until this function returns. The tree holds copies of the strings, so it
    // does not depend on the lexer afterwards.
    Lexer lx;
    lx.resolved = resolved;
    lx.expr = xpath;
    lx.exprContext = exprContext;
    lx.mappings = prefixMappings;
    lx.varCB = varParseCB;
    // Lexical errors return the plain message without a token table. Ownership of the message
    // passes to the caller.
    if (!lx.run()) {
        *errMsg = lx.err ? lx.err : xpathMsg("Lexical error");
        return XPATH_LEX_ERR;
    }
    Parser ps;
    // Taken after run() because the array may move while tokens are being added.
    ps.tok = lx.toks.t;
    ps.mode = mode;
    // The "use" expression of a key is not in this list: it is parsed as an expression, but
    // checkMode() still applies its restrictions.
    bool pattern = mode == XPATH_NUMBER_PATTERN || mode == XPATH_TEMPLATE_PATTERN ||
                   mode == XPATH_KEY_MATCH_PATTERN;
    xpathAst *tree = pattern ? ps.pattern() : ps.orExpr();
    // The grammar rules stop at the first token they cannot use, so leftover text such as the
    // second name in "a b" is noticed only here.
    if (tree && ps.peek() != EOS) {
        ps.message("Unexpected tokens (beyond end)!");
        xpathFreeAst(tree);
        tree = nullptr;
    }
    if (tree) {
        const char *m = nullptr;
        if (mode != XPATH_EXPR) m = checkMode(tree, mode);
        // Needed besides the parser's own limit. A flat text like "1+1+1+1" is parsed in a loop
        // and uses little parse depth, but each operator puts the tree so far one level lower.
        // Without this check a long sum would give a very deep tree.
        if (!m && astDepth(tree) > XPATH_MAX_EVAL_DEPTH) m = "XPath expression nested too deeply";
        if (m) {
            ps.message(m);
            xpathFreeAst(tree);
            tree = nullptr;
        }
    }
    if (!tree) {
        if (!ps.err) ps.err = xpathMsg("Syntax error");
        // The message is recognised by its text, so this string must stay identical to the one in
        // Parser::enter() and the one used a few lines above.
        if (strcmp(ps.err, "XPath expression nested too deeply") == 0) {
            /* the token report of such a text would be huge */
            *errMsg = ps.err;
        } else {
            *errMsg = decorate(ps.err, xpath, lx.toks, ps.cur);
            domFree(ps.err);
        }
        return XPATH_SYNTAX_ERR;
    }
    *t = tree;
    return XPATH_OK;
}

/* Frees a whole tree without recursion. */
void xpathFreeAst(xpathAst *t) {
    // Siblings are freed in the loop and children wait on the stack, so the depth of the tree does
    // not matter. That is important because trees rejected for being too deep are freed here as
    // well. Null is accepted.
    std::vector<xpathAst *> stack;
    if (t) stack.push_back(t);
    while (!stack.empty()) {
        xpathAst *a = stack.back();
        stack.pop_back();
        while (a) {
            // next and child must be read before the node is freed.
            xpathAst *next = a->next;
            if (a->child) stack.push_back(a->child);
            domFree(a->strvalue);
            domFree(a);
            a = next;
        }
    }
}

/* 1 when the tree calls position(), last(), laststring() or a function
 * that is not a core one. */
int xpathUsesPositionInformation(const xpathAst *t) {
    // Looks at t, the siblings after it and everything below them, including nested predicates. A
    // function that is not a core one counts as yes, since it might use the position. A prefixed
    // call is caught through its local-name child, which filterExpr() marks as f_unknown.
    std::vector<const xpathAst *> stack;
    if (t) stack.push_back(t);
    while (!stack.empty()) {
        const xpathAst *a = stack.back();
        stack.pop_back();
        for (; a; a = a->next) {
            if (a->type == ExecFunction &&
                (a->intvalue == f_unknown || a->intvalue == f_last ||
                 a->intvalue == f_laststring || a->intvalue == f_position))
                return 1;
            if (a->child) stack.push_back(a->child);
        }
    }
    return 0;
}

#ifdef SYLV_DEBUG_DUMPS
// Prints one node per line, with three spaces of indentation per level. Siblings share a level,
// and the recursion into children ends at the evaluation depth limit.
void xpathPrintAst(int depth, const xpathAst *t) {
    for (; t; t = t->next) {
        for (int i = 0; i < depth; i++) fputs("   ", stderr);
        fprintf(stderr, "%s ", astType2str[t->type]);
        switch (t->type) {
        case Int: fprintf(stderr, "%ld", t->intvalue); break;
        case Real: fprintf(stderr, "%f", t->realvalue); break;
        case IsElement: case IsFQElement: case GetVar: case GetFQVar: case Literal:
        case ExecFunction: case IsNSAttr: case IsAttr:
            fprintf(stderr, "'%s'", t->strvalue ? t->strvalue : "");
            break;
        default: break;
        }
        fputc('\n', stderr);
        if (t->child && depth < XPATH_MAX_EVAL_DEPTH) xpathPrintAst(depth + 1, t->child);
    }
}
#endif
