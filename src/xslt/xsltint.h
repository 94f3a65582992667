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
    xsltAvt  *dataType, *order, *caseOrder;
};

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

/* Small helpers */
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
