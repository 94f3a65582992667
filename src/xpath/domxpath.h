/*
 * domxpath.h --
 *
 *	The XPath 1.0 engine: lexing and parsing expressions and XSLT patterns
 *	into syntax trees, values and their conversions, evaluation over the
 *	DOM, the core function library, pattern matching, default priorities,
 *	node paths and the per-document cache of parsed expressions.
 *
 *	The engine reads the DOM records of dom/dom.h directly and never
 *	touches an interpreter: every function returns a code and, on failure,
 *	an owned message (free it with domFree).  Script-level variables and
 *	functions come in through the callbacks of xpathCBs.
 */

#ifndef SYLV_DOMXPATH_H
#define SYLV_DOMXPATH_H

#include "dom/dom.h"

#include <cstdarg>

/* =========================================================================
 * Result codes and parse modes
 * ========================================================================= */

enum : int {
    XPATH_OK         = 0,
    XPATH_LEX_ERR    = -1,
    XPATH_SYNTAX_ERR = -2,
    XPATH_EVAL_ERR   = -3,
    XPATH_UTF8_ERR   = -5
};

enum xpathParseMode : int {
    XPATH_EXPR              = 0,
    XPATH_NUMBER_PATTERN    = 1,
    XPATH_TEMPLATE_PATTERN  = 2,
    XPATH_KEY_USE_EXPR      = 3,
    XPATH_KEY_MATCH_PATTERN = 4
};

/* Nesting bounds: deeper expressions are refused with a clear message, so
 * that neither the parser nor the evaluator can exhaust the C stack. */
#define XPATH_MAX_PARSE_DEPTH 1000
#define XPATH_MAX_EVAL_DEPTH  2000

/* An owned message (domAlloc) built like printf. */
char *xpathMsg(const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 1, 2)))
#endif
    ;
/* The same with the arguments as a va_list (left unchanged). */
char *xpathMsgV(const char *fmt, va_list ap);

/* =========================================================================
 * Syntax trees
 * ========================================================================= */

enum astType : int {
    Int, Real, Mult, Div, Mod, UnaryMinus, IsNSElement, IsNode, IsComment, IsText,
    IsPI, IsSpecificPI, IsElement, IsFQElement, GetVar, GetFQVar, Literal, ExecFunction,
    Pred, EvalSteps, SelectRoot, CombineSets, Add, Subtract, Less, LessOrEq, Greater,
    GreaterOrEq, Equal, NotEqual, And, Or, IsNSAttr, IsAttr,
    AxisAncestor, AxisAncestorOrSelf, AxisAttribute, AxisChild, AxisDescendant,
    AxisDescendantOrSelf, AxisFollowing, AxisFollowingSibling, AxisNamespace, AxisParent,
    AxisPreceding, AxisPrecedingSibling, AxisSelf,
    GetContextNode, GetParentNode, AxisDescendantOrSelfLit, AxisDescendantLit, SlashSlash,
    CombinePath, IsRoot, ToParent, ToAncestors, FillNodeList, FillWithCurrentNode, ExecIdKey
};

/* Function codes (intvalue of an ExecFunction node). */
enum xpathFunctionCode : int {
    f_unknown = 1, f_boolean, f_ceiling, f_concat, f_contains, f_count, f_false, f_floor,
    f_generateId, f_id, f_lang, f_last, f_laststring, f_localName, f_name, f_namespaceUri,
    f_normalize, f_not, f_number, f_position, f_round, f_startsWith, f_string,
    f_stringLength, f_substring, f_substringAfter, f_substringBefore, f_sum, f_translate,
    f_true, f_unparsedEntityUri, f_fqfunction
};

/* One node of a syntax tree.  A tree is immutable once xpathParse has
 * returned it, so one tree may be evaluated by several readers at once. */
struct xpathAst {
    astType   type;
    xpathAst *child;
    xpathAst *next;
    char     *strvalue;
    long      intvalue;
    double    realvalue;
};

extern const char *const astType2str[];

/* Calls visit(node) for every node of a tree (without recursion); stops
 * and returns false as soon as visit does. */
template <class Visit>
bool xpathVisitAst(const xpathAst *t, Visit visit) {
    const xpathAst *stack[64];
    const xpathAst **sp = stack, **heap = nullptr;
    size_t cap = 64;
    if (t) *sp++ = t;
    bool ok = true;
    while (ok && sp > (heap ? heap : stack)) {
        const xpathAst *a = *--sp;
        for (; a && ok; a = a->next) {
            ok = visit(a);
            if (!a->child) continue;
            const xpathAst **base = heap ? heap : stack;
            if ((size_t)(sp - base) == cap) {
                const xpathAst **grown = static_cast<const xpathAst **>(domAlloc(2 * cap * sizeof(*grown)));
                memcpy(grown, base, cap * sizeof(*grown));
                domFree(heap);
                heap = grown;
                sp = heap + cap;
                cap *= 2;
            }
            *sp++ = a->child;
        }
    }
    domFree(heap);
    return ok;
}

/* Replaces "$..." or "%..." while lexing: returns an owned replacement text
 * (domAlloc) and the number of bytes consumed, or null with an owned
 * message. */
typedef char *(*xpathParseVarProc)(void *clientData, const char *at, int *consumed,
                                   char **errMsg);
struct xpathParseVarCB {
    xpathParseVarProc parseVarCB;
    void             *parseVarClientData;
};

int  xpathParse(const char *xpath, domNode *exprContext, xpathParseMode mode,
                char **prefixMappings, xpathParseVarCB *varParseCB, xpathAst **t,
                char **errMsg);
void xpathFreeAst(xpathAst *t);
int  xpathUsesPositionInformation(const xpathAst *t);
#ifdef SYLV_DEBUG_DUMPS
/* Debug dump of a tree to the standard error stream (build option). */
void xpathPrintAst(int depth, const xpathAst *t);
#endif

/* =========================================================================
 * Values
 * ========================================================================= */

enum xpathResultType : int {
    UnknownResult = 0, EmptyResult, BoolResult, IntResult, RealResult, StringResult,
    xNodeSetResult, NaNResult, InfResult, NInfResult
};

/* The binding's descriptions of node-sets (never the type of a set). */
enum : int { NodesResultName = 10, AttrnodesResultName = 11, MixedResultName = 12 };

/* A value.  Usually a local variable of its user; owns its string and its
 * node array, unless intvalue (the "nodes borrowed" flag) is set on a
 * node-set, in which case the array belongs to someone else and the set
 * copies it before its first change.  String lengths are 64-bit: a
 * string-value may join more than 2 GiB of text. */
struct xpathResultSet {
    xpathResultType type;
    char      *string;
    size_t     string_len;
    long       intvalue;
    double     realvalue;
    domNode  **nodes;
    int        nr_nodes;
    int        allocated;
};

inline void xpathRSInit(xpathResultSet *rs) { memset(rs, 0, sizeof(*rs)); rs->type = EmptyResult; }
/* A node-set that borrows n nodes from the caller's array (never freed or
 * changed through the set; it is copied before any change). */
inline void xpathRSBorrowNodes(xpathResultSet *rs, domNode **nodes, int n) {
    xpathRSInit(rs);
    rs->type = xNodeSetResult;
    rs->nodes = nodes;
    rs->nr_nodes = n;
    rs->allocated = n;
    rs->intvalue = 1;
}

void  rsSetBool(xpathResultSet *rs, long value);
void  rsSetLong(xpathResultSet *rs, long value);
void  rsSetReal(xpathResultSet *rs, double value);
/* A double stored with its class: NaNResult, InfResult, NInfResult or
 * RealResult. */
void  rsSetNumber(xpathResultSet *rs, double value);
void  rsSetNaN(xpathResultSet *rs);
void  rsSetInf(xpathResultSet *rs);
void  rsSetNInf(xpathResultSet *rs);
void  rsSetString(xpathResultSet *rs, const char *s);
void  rsSetStringLen(xpathResultSet *rs, const char *s, size_t len);
/* The string value of rs, NUL-terminated, without a copy where it is
 * stored that way (strings, attribute values); otherwise a copy, returned
 * in *owned too for the caller to free. */
const char *xpathStringTerminated(const xpathResultSet *rs, size_t *len, char **owned);
/* Refers to s without copying it; s must outlive the result (text of the
 * parsed expression). */
void  rsSetStringBorrowed(xpathResultSet *rs, const char *s, size_t len);
/* Takes ownership of s (domAlloc'd, len bytes plus a NUL). */
void  rsSetStringOwned(xpathResultSet *rs, char *s, size_t len);
void  rsAddNode(xpathResultSet *rs, domNode *node);
void  rsAddNodeFast(xpathResultSet *rs, domNode *node);
void  rsCopy(xpathResultSet *to, const xpathResultSet *from);
void  xpathRSReset(xpathResultSet *rs, domNode *node);
void  xpathRSFree(xpathResultSet *rs);
/* Sorts a node-set into document order and removes duplicates. */
void  rsSortNodes(xpathResultSet *rs);
const char *xpathResultType2string(int type);
#ifdef SYLV_DEBUG_DUMPS
/* Debug dump of a value to the standard error stream (build option). */
void  rsPrint(const xpathResultSet *rs);
#endif

int    xpathFuncBoolean(const xpathResultSet *rs);
double xpathFuncNumber(const xpathResultSet *rs, int *NaN);
char  *xpathFuncString(const xpathResultSet *rs);
/* The same with the length of the returned string. */
char  *xpathFuncStringLen(const xpathResultSet *rs, size_t *len);
double xpathStringToNumber(const char *str, int *NaN);
double xpathStringToNumberLen(const char *str, size_t len, int *NaN);
char  *xpathGetStringValue(domNode *node, size_t *strLen);
char  *xpathFuncStringForNode(domNode *node);
double xpathRound(double r);
/* Formats a number as XPath's string() does; buf needs 400 bytes.
 * Returns the length. */
int    xpathFormatNumber(double d, char *buf);

/* =========================================================================
 * Evaluation
 * ========================================================================= */

typedef int (*xpathVarCallback)(void *clientData, char *variableName, char *varURI,
                                xpathResultSet *result, char **errMsg);
typedef int (*xpathFuncCallback)(void *clientData, char *functionName, domNode *ctxNode,
                                 int position, xpathResultSet *nodeList,
                                 domNode *exprContext, int argc, xpathResultSet **args,
                                 xpathResultSet *result, char **errMsg);

/* A variable reference its caller resolved before evaluation: XSLT marks
 * the GetVar (or GetFQVar) node with a nonzero intvalue, and such nodes
 * are handed to this callback (with varClientData) instead of varCB. */
typedef int (*xpathVarRefCallback)(void *clientData, const xpathAst *ref,
                                   xpathResultSet *result, char **errMsg);

/* Caches of pattern matching for one run of many matches (XSLT): the
 * filtered sibling lists of positional steps, the answers of ancestor
 * steps, and the node-sets of id() and key() patterns.  Valid while the
 * documents matched against do not change. */
struct xpathPatternCache;
xpathPatternCache *xpathPatternCacheNew(void);
void xpathPatternCacheFree(xpathPatternCache *cache);

struct xpathCBs {
    xpathVarCallback    varCB = nullptr;
    void               *varClientData = nullptr;
    xpathFuncCallback   funcCB = nullptr;
    void               *funcClientData = nullptr;
    xpathVarRefCallback varRefCB = nullptr;
    xpathPatternCache  *patterns = nullptr;
    /* Set by the evaluator just before funcCB runs: the first argument
     * expression of that call (its siblings follow through next), so that
     * a callback can tell a literal argument from a computed one. */
    const xpathAst     *callArgs = nullptr;
};

int xpathEval(domNode *node, domNode *exprContext, const char *xpath, char **prefixMappings,
              xpathCBs *cbs, xpathParseVarCB *parseVarCB, Tcl_HashTable *cache,
              char **errMsg, xpathResultSet *result);
/* Evaluates a parsed expression with node as current node, position
 * (0-based) in contextSet. */
int xpathEvalSteps(const xpathAst *steps, xpathResultSet *contextSet, domNode *currentNode,
                   domNode *exprContext, int position, xpathCBs *cbs, xpathResultSet *result,
                   char **errMsg);
int xpathEvalAst(const xpathAst *t, xpathResultSet *contextSet, domNode *exprContext,
                 xpathCBs *cbs, xpathResultSet *result, char **errMsg);
/* 1 when node passes the node test of step (its first child). */
int xpathNodeTest(domNode *node, const xpathAst *step);

/* =========================================================================
 * Patterns and node paths
 * ========================================================================= */

int    xpathMatches(const xpathAst *steps, domNode *exprContext, domNode *nodeToMatch,
                    xpathCBs *cbs, char **errMsg);
double xpathGetPrio(const xpathAst *steps);
/* The location path of node, owned (domAlloc). */
char  *xpathNodeToXPath(domNode *node, int legacy);

/* =========================================================================
 * The cache of parsed expressions
 *
 * A document's xpathCache maps the expression text together with the
 * prefix mappings it was parsed with to a shared, reference-counted parsed
 * form.  An entry also remembers how each prefix resolved, and is used only
 * where the same prefixes resolve alike.  Access is serialised by one
 * process-wide mutex, so readers of a shared document may use the cache at
 * once; an entry stays alive while an evaluation holds it even when the
 * cache drops it meanwhile.
 * ========================================================================= */

struct xpathCacheEntry;

/* Parses through doc's cache (creating the table on first use and
 * installing its free function).  On success *entry holds a reference. */
int  xpathCacheParse(domDocument *doc, const char *xpath, domNode *exprContext,
                     char **prefixMappings, xpathParseVarCB *parseVarCB,
                     xpathCacheEntry **entry, char **errMsg);
/* The same through any table of such entries (its values are freed with
 * xpathCacheFreeEntry). */
int  xpathCacheParseIn(Tcl_HashTable *table, const char *xpath, domNode *exprContext,
                       char **prefixMappings, xpathParseVarCB *parseVarCB,
                       xpathCacheEntry **entry, char **errMsg);
void xpathCacheFreeEntry(void *entry);
const xpathAst *xpathCacheEntryAst(xpathCacheEntry *entry);
void xpathCacheRelease(xpathCacheEntry *entry);
/* Drops the entries for one expression text (xpath non-null) or all. */
void xpathCacheDelete(domDocument *doc, const char *xpath);

#endif /* SYLV_DOMXPATH_H */
