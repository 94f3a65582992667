/*
 * xsltint.h --
 *
 *	Records and helpers shared by the files of the XSLT engine only: the
 *	compiled instruction records, template rules and their index per mode,
 *	variable slots and values, the run state, and the functions one part
 *	of the engine calls in another.
 *
 *	A stylesheet compiles into instruction records that hold everything
 *	the run needs (parsed expressions, split attribute value templates,
 *	resolved names, slots of variables), so that a run never looks at the
 *	stylesheet's attributes or names again.
 */

#ifndef SYLV_XSLTINT_H
#define SYLV_XSLTINT_H

#include "xslt/domxslt.h"

#include <cstdarg>
#include <cstdint>
#include <string>
#include <vector>

struct xsltState;
struct xsltInstr;
struct xsltTemplate;

/* =========================================================================
 * Names
 *
 * Namespace URIs and local names are interned in the state's string table
 * ("" for no namespace), so that names compare as two pointers.
 * ========================================================================= */

struct xsltQName {
    const char *uri;
    const char *local;
};

inline bool xsltSameName(const xsltQName &a, const xsltQName &b) {
    return a.uri == b.uri && a.local == b.local;
}

const char *xsltIntern(xsltState *st, const char *s, int len = -1);

/* =========================================================================
 * Attribute value templates
 * ========================================================================= */

struct xsltAvtPart {
    const char *text;    /* literal text (interned), or null */
    int         len;
    xpathAst   *expr;    /* or an expression */
};

struct xsltAvt {
    xsltAvtPart *parts;
    int          nparts;
    const char  *constant;   /* the whole value when it has no expression */
    int          constLen;
};

/* =========================================================================
 * Instructions
 * ========================================================================= */

enum xsltOp : unsigned char {
    OP_TEXT,             /* literal text (text, textLen) */
    OP_LRE,              /* literal result element */
    OP_APPLY_TEMPLATES,
    OP_APPLY_IMPORTS,
    OP_CALL_TEMPLATE,
    OP_ATTRIBUTE,
    OP_CHOOSE,
    OP_WHEN,
    OP_OTHERWISE,
    OP_COMMENT,
    OP_COPY,
    OP_COPY_OF,
    OP_ELEMENT,
    OP_FOR_EACH,
    OP_IF,
    OP_MESSAGE,
    OP_PI,
    OP_VALUE_OF,
    OP_VARIABLE,
    OP_PARAM,
    OP_FALLBACKS,        /* unknown or extension element: run its xsl:fallback children */
    OP_USE_SETS,         /* use-attribute-sets of an LRE, xsl:element or xsl:copy */
    OP_NUMBER,
    OP_UNAVAILABLE       /* an instruction of a later version (message in text) */
};

/* Instruction flags */
enum : unsigned char {
    XI_DOE       = 0x01,   /* disable-output-escaping="yes" */
    XI_TERMINATE = 0x02,   /* xsl:message terminate="yes" */
    XI_CONTENT   = 0x04,   /* variable or param with content (result tree fragment) */
    XI_SELECT    = 0x08    /* has a select expression */
};

struct xsltNsDecl {
    const char *prefix;   /* interned; "" for the default namespace */
    const char *uri;      /* interned */
};

struct xsltLreAttr {
    const char *qname;    /* interned */
    const char *uri;      /* interned, "" for none */
    xsltAvt    *value;
};

struct xsltAttrSetGroup;

/* A literal result element. */
struct xsltLre {
    const char  *qname;      /* result name (prefix of an alias applied) */
    const char  *prefix;     /* "" when unprefixed */
    const char  *uri;        /* "" for no namespace */
    xsltNsDecl  *decls;      /* declarations copied to the result */
    int          ndecls;
    xsltLreAttr *attrs;
    int          nattrs;
    /* Interned name and namespace entry in the result document of the
     * current run (looked up once per run, not per element). */
    uint64_t     cacheDoc;
    const char  *cacheName;
    int          cacheNsIndex;
};

/* One xsl:with-param. */
struct xsltWithParam {
    xsltQName  name;
    domNode   *node;
    xpathAst  *select;
    xsltInstr *body;
    int        slotLo, slotHi;
};

/* One xsl:sort. */
struct xsltSortKey {
    domNode  *node;
    xpathAst *select;     /* null: "." */
    xsltAvt  *dataType, *order, *caseOrder, *lang;
};

struct xsltNumber;

struct xsltInstr {
    xsltOp         op;
    unsigned char  flags;
    domNode       *node;       /* the stylesheet node (positions, namespaces) */
    xsltInstr     *next;       /* next sibling in its body */
    xsltInstr     *child;      /* first instruction of the body */
    int            slotLo, slotHi;  /* slots declared directly in the body */
    xpathAst      *expr;       /* select / test */
    xsltAvt       *avt1;       /* name */
    xsltAvt       *avt2;       /* namespace */
    const char    *text;       /* OP_TEXT and messages: interned */
    int            textLen;
    xsltQName      qn;         /* variable, template or mode name */
    int            slot;       /* variable or param slot */
    int            modeId;
    xsltWithParam *params;
    int            nparams;
    xsltSortKey   *sorts;
    int            nsorts;
    xsltLre       *lre;
    xsltAttrSetGroup **useSets;
    int            nUseSets;
    xsltTemplate  *callee;     /* call-template */
    int           *paramSlots; /* call-template: the callee's slot per param, or -1 */
    xsltNumber    *number;     /* xsl:number */
    xsltInstr     *allNext;    /* every instruction, for freeing */
};

/* =========================================================================
 * Templates and the rule index
 * ========================================================================= */

struct xsltModule;

struct xsltTemplate {
    xsltInstr    *body;
    int           nslots;
    xsltQName     name;        /* local null: no name */
    int           modeId;
    int           hasPriority;
    double        priority;
    xsltModule   *module;
    int           serial;      /* declaration order */
    domNode      *node;        /* the xsl:template element */
    xpathAst     *match;       /* the whole pattern (owned) */
    xsltTemplate *allNext;
    int           isRootBody;  /* literal result element used as stylesheet */
    xsltQName    *paramNames;  /* its xsl:param declarations */
    int          *paramSlots;
    int           nparams;
};

/* One alternative of a template's pattern. */
struct xsltRule {
    xsltTemplate   *tpl;
    const xpathAst *pattern;   /* the alternative's chain */
    double          priority;
    int             rank;      /* import precedence (higher wins) */
    int             serial;
    unsigned char   simple;    /* matched by the index hit alone */
    xsltRule       *allNext;
};

/* Rule lists are null-terminated arrays ordered by (rank, priority,
 * serial), all descending. */
struct xsltMode {
    xsltQName  qn;
    xsltRule **anyElement, **anyAttr, **text, **comment, **pi, **root;
    Tcl_HashTable *piTargets;   /* processing-instruction('target') rules, or null */
};

struct xsltNameRec {
    xsltQName  qn;
    xsltRule ***elemRules;   /* per mode, or null */
    xsltRule ***attrRules;
};

/* An import-tree node (a stylesheet level; included documents share it). */
struct xsltModule {
    int         rank;       /* post-order position: higher wins */
    int         lowRank;    /* lowest rank of the modules imported into it */
    xsltModule *parent;
    xsltModule *allNext;
};

/* =========================================================================
 * Variables
 * ========================================================================= */

/* A slot value: an XPath value, possibly holding a result tree fragment
 * (its own document, freed with the value). */
struct xsltValue {
    xpathResultSet rs;
    domDocument   *rtf;
    unsigned char  set;     /* holds a value */
    unsigned char  owned;   /* frees rs when cleared (else borrowed) */
};

struct xsltGlobal {
    xsltQName   name;
    int         isParam;
    domNode    *node;
    xpathAst   *select;
    xsltInstr  *body;
    int         nslots;
    int         rank;
    int         serial;
    /* run state: 0 not evaluated, 1 in progress, 2 done */
    int         state;
    xsltValue   value;
};

/* Attribute sets of one name, all definitions merged in precedence order. */
struct xsltAttrSetDef {
    domNode        *node;
    xsltInstr      *body;
    int             nslots;
    xsltAttrSetGroup **useSets;
    int             nUseSets;
    int             rank, serial;
    xsltAttrSetDef *next;
};

struct xsltAttrSetGroup {
    xsltQName       name;
    xsltAttrSetDef *defs;    /* lowest precedence first */
    int             inUse;
    xsltAttrSetGroup *allNext;
};

/* =========================================================================
 * Whitespace rules and output settings
 * ========================================================================= */

struct xsltSpaceRule {
    const char *uri;      /* interned; null for "*" */
    const char *local;    /* interned; null for "*" and "p:*" */
    int         strip;
    int         rank;
    double      priority; /* -0.5 "*", -0.25 "p:*", 0 QName */
    int         serial;
};

struct xsltOutput {
    char *method, *encoding, *doctypePublic, *doctypeSystem, *mediaType;
    int   methodRank, encodingRank, publicRank, systemRank, mediaRank;
    int   omitXMLDeclaration, standalone, indent;   /* -1 unset */
    int   omitRank, standaloneRank, indentRank;
    char **cdata;        /* "uri:local" or "local", null-terminated */
    int   ncdata;
};

/* Source-name resolution cache of one document: interned node name pointer
 * -> the stylesheet's record of that expanded name (or none). */
struct xsltNameHit {
    int          nsIndex;
    xsltNameRec *rec;
    xsltNameHit *next;
};

struct xsltDocNames {
    uint64_t      docNumber;
    Tcl_HashTable map;
    xsltDocNames *next;
};

/* Loaded stylesheet modules, owned by the state. */
struct xsltDocEntry {
    domDocument  *doc;
    char         *uri;
    int           owned;
    xsltDocEntry *next;
};

/* =========================================================================
 * Keys, numbering and decimal formats
 * ========================================================================= */

/* Node kinds a pattern alternative can match, for prefiltering. */
enum : unsigned {
    XK_ELEM = 1, XK_ATTR = 2, XK_TEXT = 4, XK_COMMENT = 8, XK_PI = 16, XK_ROOT = 32,
    XK_NS = 64, XK_ALL = 127
};

/* What the alternatives of a pattern can match: any node of the kinds in
 * kinds, and besides the elements and attributes of the names listed.
 * simple: a node that passes is known to match (no alternative has more
 * than its one name or kind test). */
struct xsltNodeFilter {
    unsigned   kinds;
    xsltQName *elems;
    int        nelems;
    xsltQName *attrs;
    int        nattrs;
    int        simple;
};

/* One xsl:key declaration. */
struct xsltKeyDef {
    domNode       *node;
    xpathAst      *match;
    xpathAst      *use;
    xsltNodeFilter filter;
    xsltKeyDef    *next;      /* of the same key, in declaration order */
};

/* The declarations of one key name. */
struct xsltKey {
    xsltQName   name;
    int         id;
    xsltKeyDef *defs;
    unsigned    kinds;        /* union of the declarations' filters */
    int         anyNames;     /* some declaration lists element names */
    int         anyAttrNames;
    xsltKey    *next;
};

/* xsl:decimal-format (the default one has the empty local name). */
struct xsltDecimalFormat {
    xsltQName   name;
    uint32_t    decimalSep, groupSep, minus, percent, perMille, zero, digit, patternSep;
    const char *infinity;     /* interned */
    const char *nan;
    domNode    *node;         /* null for the built-in default */
    xsltDecimalFormat *next;
};

/* A parsed xsl:number format. */
struct xsltNumberToken {
    int         kind;         /* 0 decimal, 1 "A", 2 "a", 3 "I", 4 "i" */
    int         minWidth;
    uint32_t    zero;         /* decimal: the digit zero of its digits */
    const char *sep;          /* the separator after it (into text), or null */
    int         sepLen;
};
struct xsltNumberFormat {
    char            *text;    /* a copy of the format; the parts point into it */
    const char      *prefix, *suffix;
    int              prefixLen, suffixLen;
    xsltNumberToken *tokens;
    int              ntokens;
};

struct xsltNumber {
    int        level;         /* 0 single, 1 multiple, 2 any */
    xpathAst  *count, *from, *value;
    xsltAvt   *format, *lang, *letterValue, *groupSep, *groupSize;
    xsltNumberFormat *fixed;  /* the format, parsed once when it is literal */
    int        memo;          /* counts may be remembered during a run */
};

/* A document loaded by document(). */
struct xsltLoaded {
    domDocument *doc;
    char        *uri;         /* the resolved reference */
    char        *base;        /* the base URI the script answered, or null */
    int          fixed;       /* kept for all runs of the compiled state */
    xsltLoaded  *next;
};

struct xsltKeyRun;
struct xsltNumberRun;
struct xsltFormatRun;

/* =========================================================================
 * The state
 * ========================================================================= */

struct xsltState {
    domDocument   *xsltDoc;
    int            guarded;
    Tcl_HashTable  strings;       /* interned strings */
    Tcl_HashTable  nameRecs;      /* "uri\x01local" -> xsltNameRec */
    Tcl_HashTable  namedTemplates;/* "uri\x01local" -> xsltTemplate */
    xsltMode      *modes;
    int            nmodes;
    Tcl_HashTable  modeIds;       /* "uri\x01local" -> id + 1 */
    xsltTemplate  *templates;     /* all, for freeing */
    xsltRule      *rules;
    xsltInstr     *instrs;
    xsltModule    *modules;
    xsltAttrSetGroup *attrSets;
    xsltGlobal   **globals;
    int            nglobals;
    xsltSpaceRule *spaceRules;
    int            nspaceRules;
    xsltOutput     output;
    xsltDocEntry  *docs;
    xsltKey       *keys;
    int            nkeys;
    xsltDecimalFormat *decimalFormats;   /* the default one first */
    xsltLoaded    *fixedDocs;     /* document() loads kept for all runs */
    xsltCallbacks  cbs;
    int            serialCounter;
    int            hasRootTemplateOnly;

    /* ---- run state ---- */
    int            running;
    int            freeWhenDone;
    char          *err;            /* the first error of the run */
    domDocument   *result;
    domNode       *resultParent;
    domTextNode   *openText;       /* last text node appended, growable */
    int            openTextCap;
    xsltValue     *slots;
    int            nslotsTop, slotsCap;
    int            frameBase;
    domNode       *currentNode;    /* current() */
    xsltTemplate  *currentTemplate;
    domNode       *startNode;
    int            applyDepth, maxApplyDepth, callDepth;
    char          *stackBase;
    size_t         stackBudget;
    int            nsCounter;
    xsltDocNames  *docNames;
    domDocument   *strippedCopy;   /* private stripped copy of the source */
    xpathCBs       xcbs;
    int            globalsInProgress;
    int            rtfCount;       /* live result tree fragments (tests) */
    xsltLoaded    *runDocs;        /* document() loads of this run */
    xsltKeyRun    *keyRun;         /* key indexes of this run */
    xsltNumberRun *numberRun;      /* xsl:number memos of this run */
    xsltFormatRun *formatRun;      /* format-number() pictures of this run */
    int            plainAlloc;     /* > 0: result records from the general allocator */
    /* Source node names to their interned copies in a result document:
     * direct-mapped by the source name's address, checked by documents. */
    struct NameMapEntry {
        const char *src;
        uint64_t    srcDoc, dstDoc;
        const char *dst;
    } nameMap[256];
};

/* =========================================================================
 * Shared functions
 * ========================================================================= */

/* Records the first error of a compilation or run, prefixed with the
 * position of node (when given).  Returns XSLT_ERR. */
int xsltError(xsltState *st, domNode *node, const char *fmt, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 3, 4)))
#endif
    ;
/* Takes an owned message (e.g. from the XPath engine) as the error. */
int xsltErrorOwned(xsltState *st, domNode *node, char *msg);

/* Compilation (xsltcompile.cpp) */
void xsltFreeAvt(xsltAvt *avt);
void xsltFreeCompiled(xsltState *st);

/* Patterns, template selection, whitespace (xsltmatch.cpp) */
int  xsltBuildIndex(xsltState *st);
void xsltFreeIndex(xsltState *st);
int  xsltApplyTemplates(xsltState *st, xsltInstr *in, xpathResultSet *nodes, int modeId,
                        domNode *currentNode, xpathResultSet *ctxSet, int ctxPos);
int  xsltApplyImports(xsltState *st, xsltInstr *in, domNode *node, xpathResultSet *ctxSet,
                      int ctxPos);
int  xsltCallTemplate(xsltState *st, xsltInstr *in, domNode *node, xpathResultSet *ctxSet,
                      int ctxPos);
/* 1 when a space rule would strip whitespace text under element. */
int  xsltStripsElement(xsltState *st, domNode *element);
/* The document the run reads: source itself, or a stripped private copy. */
int  xsltPrepareSource(xsltState *st, domDocument *src, domDocument **use);
void xsltFreeDocNames(xsltState *st);
int  xsltRunTemplate(xsltState *st, xsltTemplate *tpl, domNode *node, xpathResultSet *ctxSet,
                     int ctxPos, xsltValue *passed, xsltWithParam *passedDefs, int npassed);

/* Instructions (xsltexec.cpp) */
int  xsltExecBody(xsltState *st, xsltInstr *first, int slotLo, int slotHi, domNode *node,
                  xpathResultSet *ctxSet, int ctxPos);
int  xsltEval(xsltState *st, domNode *errNode, const xpathAst *expr, domNode *node,
              xpathResultSet *ctxSet, int ctxPos, xpathResultSet *result);
int  xsltEvalAvt(xsltState *st, domNode *errNode, xsltAvt *avt, domNode *node,
                 xpathResultSet *ctxSet, int ctxPos, char **value, size_t *len);
/* Records where the stack is now and how much of it may be used. */
void xsltStackSetup(xsltState *st);
/* Checks the remaining C stack; fails with the nesting message. */
int  xsltStackCheck(xsltState *st, domNode *node);
void xsltAppendText(xsltState *st, const char *s, size_t len, int doe);
void xsltCloseText(xsltState *st);
/* Runs a body into a new result tree fragment document. */
int  xsltBodyToRtf(xsltState *st, xsltInstr *body, int slotLo, int slotHi, domNode *node,
                   xpathResultSet *ctxSet, int ctxPos, xsltValue *out);
/* Runs a body and returns the string value of what it made (text only
 * unless anyNodes); for comments, PIs, messages and attributes. */
int  xsltBodyToString(xsltState *st, xsltInstr *in, domNode *node, xpathResultSet *ctxSet,
                      int ctxPos, const char *what, char **text, size_t *len);
int  xsltApplyAttrSets(xsltState *st, xsltAttrSetGroup **sets, int n, domNode *node,
                       xpathResultSet *ctxSet, int ctxPos, domNode *errNode);

/* Variables (xsltvars.cpp) */
void xsltValueClear(xsltState *st, xsltValue *v);
void xsltBorrow(const xpathResultSet *from, xpathResultSet *to);
int  xsltPushFrame(xsltState *st, int nslots);
void xsltPopFrame(xsltState *st, int base);
void xsltClearSlots(xsltState *st, int lo, int hi);
/* Runs xsl:variable or xsl:param (a passed parameter keeps its value). */
int  xsltSetVariable(xsltState *st, xsltInstr *in, domNode *node, xpathResultSet *ctxSet,
                     int ctxPos);
int  xsltInitGlobals(xsltState *st, const char **parameters, int ignoreUndeclared);
void xsltFreeGlobalValues(xsltState *st);
void xsltSetupXPathCallbacks(xsltState *st);
/* The variable slot index of a local declared in the current frame. */
inline xsltValue *xsltSlot(xsltState *st, int slot) { return &st->slots[st->frameBase + slot]; }

/* Sorting (xsltsort.cpp) */
int  xsltSortNodes(xsltState *st, xsltInstr *in, xpathResultSet *nodes);

/* Numbering and number formatting (xsltnumber.cpp, xsltformat.cpp) */
int  xsltParseNumberFormat(const char *text, size_t len, xsltNumberFormat **out,
                           const char **errMsg);
void xsltFreeNumberFormat(xsltNumberFormat *f);
int  xsltExecNumber(xsltState *st, xsltInstr *in, domNode *node, xpathResultSet *ctxSet,
                    int ctxPos);
void xsltFreeNumberRun(xsltState *st);
void xsltFreeNumber(xsltNumber *n);
/* format-number(number, pattern, format) into an owned string; -1 with
 * *errMsg (owned) for a bad pattern. */
int  xsltFormatNumber(xsltState *st, double number, const char *pattern, size_t patternLen,
                      xsltDecimalFormat *df, char **out, size_t *outLen, char **errMsg);
void xsltFreeFormatRun(xsltState *st);

/* Keys (xsltkeys.cpp) */
xsltKey *xsltFindKey(xsltState *st, const char *uri, const char *local);
/* key(): the nodes of node's document whose key value is one of values. */
int  xsltKeyLookup(xsltState *st, xsltKey *key, domNode *node, const xpathResultSet *values,
                   xpathResultSet *result, char **errMsg);
void xsltFreeKeyRun(xsltState *st);
/* The alternatives of a pattern ("a|b/c"), each the chain that tests the
 * matched node first, in the order written. */
void xsltPatternAlternatives(const xpathAst *pattern, std::vector<const xpathAst *> &out);
/* What the alternatives of a pattern can match. */
void xsltPatternFilter(xsltState *st, const xpathAst *pattern, xsltNodeFilter *out);
void xsltFreeFilter(xsltNodeFilter *f);

/* Functions and documents (xsltfuncs.cpp, xsltdoc.cpp) */
int  xsltFunctionCall(void *clientData, char *functionName, domNode *ctxNode, int position,
                      xpathResultSet *nodeList, domNode *exprContext, int argc,
                      xpathResultSet **args, xpathResultSet *result, char **errMsg);
/* document(): the root nodes of the documents named, added to result. */
int  xsltDocumentFunction(xsltState *st, domNode *exprContext, int argc, xpathResultSet **args,
                          int literal, xpathResultSet *result, char **errMsg);
/* 1 when doc is one the run knows (the source, a stylesheet module, a
 * loaded document): key() works on those only. */
int  xsltKnownDocument(xsltState *st, domDocument *doc);
/* The end of a run: loaded documents of the run freed, kept ones offered
 * to the caller. */
void xsltEndRunDocuments(xsltState *st);
void xsltFreeFixedDocuments(xsltState *st);
/* Lets go of a document the engine made (fragment or loaded document). */
void xsltReleaseDocument(xsltState *st, domDocument *doc);
/* Removes the whitespace text that the space rules strip from a document
 * the engine owns. */
void xsltStripInPlace(xsltState *st, domDocument *doc);
/* Resolves a URI reference against a base (RFC 3986), fragment dropped. */
std::string xsltResolveURI(const char *base, const char *ref);

/* Small helpers */
/* Decodes one UTF-8 character at p (len bytes left): its length, or 0 for
 * a byte that starts no character of at most 4 bytes. */
int  xsltUtf8Decode(const char *p, size_t len, uint32_t *cp);
void xsltUtf8Append(std::string &out, uint32_t cp);
inline bool xsltIsWS(unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool xsltAllWS(const char *s, int len);
/* The namespace URI of an element or attribute ("" for none). */
const char *xsltNodeURI(domNode *n);
inline const char *xsltLocalPart(const char *qname) {
    const char *c = strchr(qname, ':');
    return c ? c + 1 : qname;
}
inline bool xsltIsRoot(const domNode *n) {
    return n->nodeType == ELEMENT_NODE && n->ownerDocument->rootNode == n;
}

#endif /* SYLV_XSLTINT_H */
