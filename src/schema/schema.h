/*
 * schema.h --
 *
 *	The schema engine: the grammar model (content particles, attribute
 *	declarations, text constraints, key spaces and DOM key constraints),
 *	its interning tables and undo log, the validation engine that matches
 *	element, attribute, text and end events against the grammar, and the
 *	identity constraints.
 *
 *	The engine reads the DOM records of dom/dom.h and uses the XPath
 *	engine for the DOM key constraints; it never touches an interpreter.
 *	Errors are a code plus the message kept in the schema record
 *	(schemaErrorMessage); report commands, "tcl" particles and the text
 *	constraints that run scripts come in through function pointers that
 *	the binding installs (SchemaCallbacks, SchemaTextConstraint.check).
 *
 *	The second half of this header declares the functions through which
 *	the parsers feed a schema (the tree builder of "dom parse -validateCmd",
 *	the parser command, the stub table); they are defined by the schema
 *	command's binding in src/script/.
 */

#ifndef SYLV_SCHEMA_H
#define SYLV_SCHEMA_H

#include "dom/dom.h"
#include "xpath/domxpath.h"

#include <expat.h>
#include <tcl.h>
#include <climits>

struct SchemaData;
struct SchemaCP;

/* =========================================================================
 * String maps
 *
 * A chained hash map from byte strings (pointer and length, not
 * necessarily NUL-terminated) to a pointer and an integer.  Each entry owns
 * a NUL-terminated copy of its key, whose address is stable for the life of
 * the entry: the interning tables hand out these addresses, so that names
 * and namespaces compare by pointer.
 * ========================================================================= */

struct SchemaMapEntry {
    SchemaMapEntry *next;
    uint32_t        hash;
    int             length;
    void           *value;
    long            ivalue;
    char            key[1];     /* length bytes plus a NUL */
};

struct SchemaMap {
    SchemaMapEntry **buckets;
    uint32_t         mask;      /* bucket count - 1 */
    int              count;
};

uint32_t        schemaHash(const char *s, int len);
void            schemaMapInit(SchemaMap *map);
/* Frees every entry (calling freeValue on non-null values when given). */
void            schemaMapClear(SchemaMap *map, void (*freeValue)(void *value));
SchemaMapEntry *schemaMapFind(const SchemaMap *map, const char *key, int len);
SchemaMapEntry *schemaMapFindHashed(const SchemaMap *map, const char *key, int len,
                                    uint32_t hash);
/* Finds or inserts; *isNew tells which (value 0 and ivalue 0 when new). */
SchemaMapEntry *schemaMapInsert(SchemaMap *map, const char *key, int len, int *isNew);
void            schemaMapRemove(SchemaMap *map, SchemaMapEntry *entry);
/* Visits every entry; stops when fn returns non-zero. */
void            schemaMapForEach(const SchemaMap *map, int (*fn)(SchemaMapEntry *e, void *cd),
                                 void *cd);

/* Pointer keys (interned names, particles) use the pointer's bytes. */
inline SchemaMapEntry *schemaMapFindPtr(const SchemaMap *map, const void *p) {
    return schemaMapFind(map, reinterpret_cast<const char *>(&p), (int)sizeof p);
}
inline SchemaMapEntry *schemaMapInsertPtr(SchemaMap *map, const void *p, int *isNew) {
    return schemaMapInsert(map, reinterpret_cast<const char *>(&p), (int)sizeof p, isNew);
}

/* =========================================================================
 * Content particles
 * ========================================================================= */

enum SchemaCPKind : unsigned char {
    CP_ANY            = 0,
    CP_ELEMENT        = 1,
    CP_CHOICE         = 2,
    CP_INTERLEAVE     = 3,
    CP_PATTERN        = 4,
    CP_TEXT           = 5,
    CP_VIRTUAL        = 6,
    CP_KEYSPACE_START = 7,
    CP_KEYSPACE_END   = 8,
    CP_JSON_STRUCTURE = 9
};

/* Particle flags */
enum : unsigned int {
    F_FORWARD       = 0x01,   /* placeholder for a not yet defined name (counted) */
    F_NAME_ONLY     = 0x02,   /* interns a name used by a local or typed element */
    F_LOCAL         = 0x08,   /* element defined inline */
    F_TEXT_ONLY     = 0x10,   /* content is only constrained text */
    F_MIXED         = 0x20,   /* choice made by mixed (or holding one) */
    F_ELEMENT_TYPE  = 0x40,   /* particle of an element type */
    F_TYPED         = 0x100,  /* element whose content is its element type's */
    F_ANY_NOT       = 0x400,  /* any -not */
    /* Computed by the analysis of the grammar (schemaAnalyze). */
    F_SIDE_EFFECTS  = 0x1000, /* subtree runs scripts or touches key/ID tables */
    F_ON_CYCLE      = 0x2000, /* part of a reference cycle of groups */
    F_ANY_EMPTY_NS  = 0x4000  /* any: elements without namespace are in the set */
};

/* A quantifier: between min and max repetitions (max SCHEMA_UNBOUNDED for
 * none).  Counted quantifiers stay one particle with a repetition counter
 * on the validation stack; they are never expanded into copies. */
enum : int { SCHEMA_UNBOUNDED = INT_MAX, SCHEMA_MAX_COUNT = 1000000000 };
struct SchemaQuant {
    int min;
    int max;
};
inline bool schemaQuantIsOne(SchemaQuant q) { return q.min == 1 && q.max == 1; }

/* The text constraint check: 1 accepted, 0 rejected.  A check that runs
 * a script and fails sets scriptFailed to 1 with its message (see
 * schemaSetScriptError) and returns 0. */
typedef int (*SchemaCheckProc)(SchemaData *schema, void *data, const char *text, int len);
typedef void (*SchemaReleaseProc)(void *data);

/* Constraint properties */
enum : unsigned char {
    TC_SCRIPT  = 0x01,   /* runs a script (tcl, split tcl) */
    TC_RECORDS = 0x02    /* records into a table or variable (id, key, setvar ...) */
};

struct SchemaTextConstraint {
    SchemaCheckProc   check;
    SchemaReleaseProc release;   /* frees data, or null */
    void             *data;
    SchemaCP         *nested;    /* the TEXT particle it checks against, if any */
    unsigned char     props;
};

struct SchemaAttr {
    const char *nsURI;       /* interned, or null */
    const char *name;        /* interned */
    int         required;
    SchemaAttr *nextSameName;
    SchemaCP   *cp;          /* TEXT particle with the value constraints, or null */
    uint32_t    seen;        /* serial of the last probe that met it */
};

struct SchemaKeySpace {
    char     *name;
    int       active;        /* open scopes */
    SchemaMap entries;       /* value -> ivalue 1 defined, 0 referenced only */
    int       hasEntries;
    int       unknownRefs;
};

struct SchemaIdSpace {
    char     *name;
    SchemaMap ids;           /* id -> ivalue 1 defined, 0 referenced only */
    int       unknownRefs;
};

enum : int { DKC_IGNORE_EMPTY_FIELD_SET = 1, DKC_BOOLEAN = 2 };

struct SchemaDomKey {
    char         *name;                 /* owned, or null */
    xpathAst     *selector;
    xpathAst    **fields;
    int           nrFields;
    int           flags;
    char         *emptyFieldSetValue;   /* owned, or null */
    int           emptyFieldSetValueLen;
    SchemaDomKey *next;
};

struct SchemaCP {
    SchemaCPKind  kind;
    unsigned char jsonType;        /* JSON_STRUCTURE: JSON_NONE, JSON_OBJECT, JSON_ARRAY */
    unsigned int  flags;
    const char   *nsURI;           /* interned namespace, or null */
    const char   *name;            /* interned name (elements, patterns, types) */
    SchemaCP     *elementType;     /* typed element: its element type */
    SchemaCP     *sameName;        /* chain of one name's definitions */

    SchemaCP    **children;
    SchemaQuant  *quants;
    int           childCount;
    int           childCapacity;

    SchemaTextConstraint *constraints;   /* TEXT */
    int           constraintCount;
    int           constraintCapacity;

    Tcl_Obj      *words;           /* VIRTUAL: the command words */
    SchemaMap    *lookup;          /* CHOICE: name -> element; ANY: namespace set */
    SchemaMap    *attrLookup;      /* element: name -> chain of declarations */
    SchemaAttr  **attrs;
    int           attrCount;
    int           requiredCount;
    SchemaDomKey *docKeys;
    SchemaKeySpace *keySpace;      /* KEYSPACE_START / KEYSPACE_END */
    Tcl_Obj      *sourceScript;
    Tcl_Obj      *associated;

    /* Per-event memo of an empty-path check (see the engine). */
    uint32_t      memoSerial;
    signed char   memoMode;
    signed char   memoResult;
    uint32_t      visitSerial;     /* info expected, cycle checks */
    signed char   visitResult;     /* info expected: the group can be passed over */
    int           analysisIndex;
    int           analysisLow;
};

/* The particle whose content an element particle validates with: its
 * element type for typed elements. */
inline SchemaCP *schemaBody(SchemaCP *cp) {
    return (cp->flags & F_TYPED) && cp->elementType ? cp->elementType : cp;
}

/* One interned name with the definitions made under it. */
struct SchemaName {
    const char *str;            /* the interned string (the map key) */
    int         len;
    SchemaCP   *elements;       /* elementDefs chain (one particle per namespace) */
    SchemaCP   *patterns;
    SchemaCP   *elementTypes;
    SchemaCP   *typedUses;
    SchemaCP   *textType;
};

/* =========================================================================
 * Validation state
 * ========================================================================= */

enum SchemaValidationState : int {
    VALIDATION_READY    = 0,
    VALIDATION_ACTIVE   = 1,   /* VALIDATING */
    VALIDATION_ERROR    = 2,
    VALIDATION_FINISHED = 3
};

enum : int { R_VANISH = 1, R_QUIET = 2, R_IGNORE_START = 4, R_IGNORE_END = 8 };

enum SchemaErrorType : int {
    SE_DOM_KEYCONSTRAINT = 0, SE_DOM_XPATH_BOOLEAN, SE_MISSING_ATTRIBUTE, SE_MISSING_ELEMENT,
    SE_UNEXPECTED_TEXT, SE_MISSING_TEXT, SE_UNEXPECTED_ROOT_ELEMENT, SE_UNEXPECTED_ELEMENT,
    SE_UNKNOWN_ATTRIBUTE, SE_INVALID_KEYREF, SE_UNKNOWN_ROOT_ELEMENT, SE_UNKNOWN_GLOBAL_ID,
    SE_UNKNOWN_ID, SE_INVALID_ATTRIBUTE_VALUE, SE_INVALID_VALUE, SE_INVALID_JSON_TYPE
};
const char *schemaErrorTypeName(int type);

enum SchemaAction : int {
    A_NOT_USED = 0, A_MATCH_GLOBAL, A_MATCH_ELEMENT_START, A_MATCH_ELEMENT_END, A_MATCH_TEXT,
    A_MATCH_ATTRIBUTE_TEXT, A_MATCH_DOM_KEYCONSTRAINT, A_MATCH_DOM_XPATH_BOOLEAN
};
const char *schemaActionName(int action);

struct SchemaStackEntry {
    SchemaCP         *particle;
    SchemaStackEntry *next;
    int               position;
    int               count;       /* repetitions of the child at position */
    int              *icounts;     /* INTERLEAVE: repetitions per child */
    int               icapacity;
};

/* Answers of the report command. */
enum : int { REPORT_FAILED = -1, REPORT_OK = 0, REPORT_IGNORE = 1, REPORT_VANISH = 2 };

/* What the binding gives the engine.  Each callback runs a script; it sets
 * the schema's script error (schemaSetScriptError) when the script fails. */
struct SchemaCallbacks {
    /* The report command for an error of the given type (action fields
     * are set): REPORT_OK, REPORT_IGNORE, REPORT_VANISH or REPORT_FAILED. */
    int (*report)(SchemaData *schema, int errorType);
    /* A "tcl" particle: 0 ok, 1 failed. */
    int (*evalVirtual)(SchemaData *schema, Tcl_Obj *words);
    /* XPath functions defined by scripts, for the DOM key constraints. */
    xpathFuncCallback xpathFunc;
    void *(*xpathFuncData)(SchemaData *schema, domNode *node);   /* per evaluation */
    void  (*xpathFuncDone)(SchemaData *schema, void *data);
};

/* An attribute of an event: namespace (null for none), local name, value. */
struct SchemaAttrEvent {
    const char *ns;
    int         nsLen;
    const char *name;
    int         nameLen;
    const char *value;
    int         valueLen;
};

/* One item of info expected. */
enum : int { EXP_ELEMENT = 0, EXP_ANY, EXP_TEXT, EXP_ELEMENTEND };
struct SchemaExpected {
    int         kind;
    const char *name;       /* EXP_ELEMENT */
    const char *nsURI;      /* EXP_ELEMENT: namespace or null */
    SchemaCP   *any;        /* EXP_ANY */
};

/* One undo record of a definition (see schemaRollback). */
struct SchemaUndo {
    int        kind;
    SchemaCP  *cp;
    SchemaCP **slot;        /* chain head the particle was put in front of */
    SchemaCP  *snapshot;    /* copy of a placeholder before its completion */
};

/* =========================================================================
 * The schema record
 * ========================================================================= */

struct SchemaData {
    /* Identity and binding */
    Tcl_Obj               *commandName;
    Tcl_Interp            *interp;
    void                  *binding;         /* the binding's own record */
    const SchemaCallbacks *cbs;

    /* Start element */
    char       *startName;                  /* own copy, or null */
    const char *startNamespace;

    /* Tables */
    SchemaMap names;                        /* name -> SchemaName* */
    SchemaMap namespaces;                   /* uri -> (interned key) */
    SchemaMap prefixes;                     /* prefix -> interned uri */
    char    **prefixMappings;               /* prefixns list as XPath mappings */
    SchemaMap keySpaces;                    /* name -> SchemaKeySpace* */
    SchemaMap idSpaces;                     /* name -> SchemaIdSpace* */
    SchemaMap docIds;
    int       unknownIdRefs;

    /* Particles (owned) */
    SchemaCP **particles;
    int        particleCount;
    int        particleCapacity;
    int        undefinedCount;

    /* Definition state */
    SchemaUndo *undo;
    int         undoCount;
    int         undoCapacity;
    const char *defNamespace;
    int         atDefineTop;
    int         inTextScript;
    SchemaCP   *current;
    SchemaAttr **pendingAttrs;
    int         pendingAttrCount;
    int         pendingRequired;
    int         pendingAttrCapacity;
    int         defDepth;                   /* nesting of definition scripts */
    int         cbDepth;                    /* nesting of validation callbacks */
    int         choiceHashThreshold;
    int         attributeHashThreshold;
    uint32_t    defGeneration;              /* bumped by every definition change */
    uint32_t    analysisGeneration;

    /* Life cycle */
    int holdCount;                          /* method calls and callbacks in progress */
    int useCount;                           /* parsers bound to it */
    int deletePending;                      /* its command is gone */
    int feeding;                            /* a source method is feeding it */
    int inProbe;                            /* the engine is inside a probe */
    int resetPending;                       /* reset asked for inside a probe */

    /* Validation */
    SchemaValidationState validationState;
    SchemaStackEntry *stack;
    SchemaStackEntry *stackPool;
    SchemaStackEntry *popped;
    SchemaStackEntry *poppedMark;           /* popped at the start of the event */
    int         skipDepth;
    int         recoveryFlags;
    Tcl_Obj    *reportCommand;
    int         actionKind;
    const char *actionName;
    int         actionNameLen;
    const char *actionNamespace;
    int         actionNamespaceLen;
    const char *actionText;
    int         actionTextLen;
    int         scriptFailed;
    char       *errMsg;                     /* plain UTF-8, errLen bytes */
    int         errLen;
    int         errCapacity;
    domNode    *currentNode;
    domNode    *insideNode;
    domNode    *currentTextNode;
    XML_Parser  parser;

    /* Evaluation bookkeeping */
    uint32_t    eventSerial;
    uint32_t    attrSerial;
    uint32_t    visitSerial;
    int         noRecord;                   /* constraints check without recording */
    int         noScripts;                  /* script constraints count as accepting */
    int         matchDepth;
    int         checkDepth;
    SchemaCP  **pendingMarkers;             /* key space markers on the path */
    int         pendingMarkerCount;
    int         pendingMarkerCapacity;
};

/* Bounds of nested grammar walks (groups within groups, text types within
 * text types); deeper grammars fail with a clear message. */
enum : int { SCHEMA_MAX_NESTING = 2000, SCHEMA_MAX_TEXT_NESTING = 1000 };

/* =========================================================================
 * Model (schemamodel.cpp)
 * ========================================================================= */

SchemaData *schemaCreate(void);
void        schemaFree(SchemaData *schema);

/* Interning: the returned pointers live as long as the schema. */
SchemaName *schemaInternName(SchemaData *schema, const char *name, int len);
SchemaName *schemaFindName(const SchemaData *schema, const char *name, int len);
const char *schemaInternNamespace(SchemaData *schema, const char *uri, int len);
/* The interned namespace, or null when the schema never mentions it. */
const char *schemaFindNamespace(const SchemaData *schema, const char *uri, int len);

/* A new particle, appended to particles. */
SchemaCP   *schemaNewParticle(SchemaData *schema, SchemaCPKind kind, const char *name,
                              const char *nsURI);
/* Adds child to parent with quantifier q, wrapping it as the grammar
 * requires (choices of choices, quantified alternatives). */
void        schemaAddToContent(SchemaData *schema, SchemaCP *parent, SchemaCP *child,
                               SchemaQuant q);
void        schemaAddConstraint(SchemaCP *textCp, const SchemaTextConstraint *tc);
/* Builds the lookup tables of a completed particle when over threshold. */
void        schemaFinishParticle(SchemaData *schema, SchemaCP *cp);
/* The declaration of attribute (name, ns) in body, or null. */
SchemaAttr *schemaFindAttr(SchemaCP *body, const char *name, const char *nsURI);
/* Frees what a particle owns (not the particle). */
void        schemaFreeParticleContent(SchemaCP *cp);

/* Undo log of definitions.  A mark taken before a definition step can be
 * rolled back to; the log is dropped when the outermost definition ends. */
struct SchemaMark {
    int undoCount;
    int particleCount;
};
SchemaMark  schemaMark(const SchemaData *schema);
/* Records that cp was put in front of the chain at slot (slot may be null). */
void        schemaLogCreated(SchemaData *schema, SchemaCP *cp, SchemaCP **slot);
/* Records a placeholder's state before it is completed. */
void        schemaLogCompletion(SchemaData *schema, SchemaCP *cp);
void        schemaRollback(SchemaData *schema, SchemaMark mark);
void        schemaCommitDefinitions(SchemaData *schema);

/* 1 when the text type particle can reach itself through "type" and
 * nested constraints. */
int         schemaTextTypeHasCycle(SchemaData *schema, SchemaCP *textCp);

/* Computes F_SIDE_EFFECTS and F_ON_CYCLE after definitions changed. */
void        schemaAnalyze(SchemaData *schema);

/* =========================================================================
 * Messages and state (schemamatch.cpp)
 * ========================================================================= */

void        schemaSetError(SchemaData *schema, const char *msg, int len);
void        schemaAppendError(SchemaData *schema, const char *msg, int len);
inline void schemaSetErrorStr(SchemaData *s, const char *msg) { schemaSetError(s, msg, (int)strlen(msg)); }
inline void schemaAppendErrorStr(SchemaData *s, const char *msg) { schemaAppendError(s, msg, (int)strlen(msg)); }
/* A script failed with msg: scriptFailed 1 and the message kept. */
void        schemaSetScriptError(SchemaData *schema, const char *msg, int len);
const char *schemaErrorMessage(const SchemaData *schema, int *len);

/* =========================================================================
 * Validation engine (schemamatch.cpp)
 *
 * Each probe returns 0 when the event is valid or was recovered and 1 when
 * validation failed (the message is schemaErrorMessage).  Names and text
 * are plain UTF-8 of the given length; the engine never writes into them.
 * ========================================================================= */

int  schemaProbeElement(SchemaData *schema, const char *name, int nameLen, const char *ns,
                        int nsLen);
/* style 0: parser and DOM attributes; 1: the event method (a shorter
 * message for missing attributes). */
int  schemaProbeAttributes(SchemaData *schema, const SchemaAttrEvent *atts, int count,
                           int style);
int  schemaProbeText(SchemaData *schema, const char *text, int len, const int *onlyWhiteSpace);
int  schemaProbeElementEnd(SchemaData *schema);
/* The DOM key constraints of element (its particle is on the top). */
int  schemaCheckDomKeys(SchemaData *schema, domNode *element);
void schemaResetState(SchemaData *schema);

/* The particle of the element on the top of the stack (or null). */
SchemaCP *schemaTopElement(const SchemaData *schema);
/* Whether the element just probed needs its attributes probed even when it
 * has none (its particle declares required attributes). */
int  schemaNeedsAttributeProbe(const SchemaData *schema);
/* The items of info expected (out grows by domRealloc; returns the count). */
int  schemaExpected(SchemaData *schema, int ignoreMatched, int onlyMandatory,
                    SchemaExpected **out);

/* 1 when the text particle accepts the text (no-record mode optional). */
int  schemaCheckText(SchemaData *schema, SchemaCP *textCp, const char *text, int len);

/* Key spaces (schemakeys.cpp) */
SchemaKeySpace *schemaKeySpace(SchemaData *schema, const char *name, int len);
SchemaIdSpace  *schemaIdSpace(SchemaData *schema, const char *name, int len);
void            schemaKeySpaceActivate(SchemaKeySpace *ks);
/* 0 ok, 1 failed (message set); silent skips the reference check. */
int             schemaKeySpaceDeactivate(SchemaData *schema, SchemaKeySpace *ks, int action,
                                         const char *text, int textLen, int silent);
void            schemaResetKeys(SchemaData *schema);
void            schemaFreeDomKeys(SchemaDomKey *keys);

/* =========================================================================
 * Text constraint checks (datatypes.cpp)
 *
 * The checks of the constraints that run no script; the definition
 * commands pick one and hand it its data.
 * ========================================================================= */

enum SchemaIntForm : int {
    INT_INTEGER = 0, INT_NEGATIVE, INT_NON_NEGATIVE, INT_NON_POSITIVE, INT_POSITIVE
};
int schemaIsXsdInteger(const char *text, int len, int form);
/* Sized integers: bits 8, 16, 32, 64; unsigned or signed. */
int schemaIsSizedInteger(const char *text, int len, int bits, int isUnsigned);
int schemaIsXsdNumber(const char *text, int len);
int schemaIsXsdBoolean(const char *text, int len);
int schemaIsDate(const char *text, int len);
int schemaIsDateTime(const char *text, int len);
int schemaIsTime(const char *text, int len);
int schemaIsDuration(const char *text, int len);
int schemaIsBase64(const char *text, int len);
int schemaIsHexBinary(const char *text, int len);
int schemaIsNmtoken(const char *text, int len);
int schemaIsNmtokens(const char *text, int len);
/* Characters (UTF-8 sequences by lead byte), or -1 for a bad lead byte. */
int schemaUtf8Length(const char *text, int len);
/* Glob match of the whole text: '*', '?', "[a-z]", "\x"; case-insensitive
 * with nocase.  Backtracks only to the last star: O(text x pattern). */
int schemaGlobMatch(const char *pattern, int patLen, const char *text, int len, int nocase);

/* Ready-made checks; data as noted. */
int schemaCheckNested(SchemaData *s, void *data, const char *text, int len);   /* SchemaCP* */
int schemaCheckAllOf(SchemaData *s, void *data, const char *text, int len);    /* SchemaCP* */
int schemaCheckOneOf(SchemaData *s, void *data, const char *text, int len);
int schemaCheckNot(SchemaData *s, void *data, const char *text, int len);
int schemaCheckStrip(SchemaData *s, void *data, const char *text, int len);
int schemaCheckWsReplace(SchemaData *s, void *data, const char *text, int len);
int schemaCheckWsCollapse(SchemaData *s, void *data, const char *text, int len);
int schemaCheckSplitWs(SchemaData *s, void *data, const char *text, int len);
int schemaCheckKey(SchemaData *s, void *data, const char *text, int len);       /* SchemaKeySpace* */
int schemaCheckKeyref(SchemaData *s, void *data, const char *text, int len);
int schemaCheckId(SchemaData *s, void *data, const char *text, int len);        /* SchemaIdSpace* or null */
int schemaCheckIdref(SchemaData *s, void *data, const char *text, int len);
int schemaCheckJsonType(SchemaData *s, void *data, const char *text, int len);  /* (void*)(intptr_t) type */

/* =========================================================================
 * Feeding a schema (defined by the binding, src/script/schema*.cpp)
 *
 * The probe functions by their C-level names: 0 valid, 1 invalid with the
 * message in the interpreter result.
 * ========================================================================= */

int  Sylv_SchemaInit(Tcl_Interp *interp);
int  Sylv_probeElement(Tcl_Interp *interp, SchemaData *schema, const char *name,
                       const char *namespaceURI);
/* expat's attribute array; namespaced names are "URI" 0xFF "local". */
int  Sylv_probeAttributes(Tcl_Interp *interp, SchemaData *schema, const char **attr);
int  Sylv_probeDomAttributes(Tcl_Interp *interp, SchemaData *schema, domAttrNode *attr);
int  Sylv_probeText(Tcl_Interp *interp, SchemaData *schema, const char *text,
                    int *onlyWhiteSpace);
int  Sylv_probeElementEnd(Tcl_Interp *interp, SchemaData *schema);
void Sylv_schemaReset(SchemaData *schema);

/* The schema being defined in this interpreter, or null (stub table). */
SchemaData *sylvGetSchemadata(Tcl_Interp *interp);

/* The parser command's hooks. */
SchemaData *Sylv_schemaFromCommand(Tcl_Interp *interp, const char *name);
int  Sylv_schemaBindParser(SchemaData *schema, int checkBusy);
void Sylv_schemaUnbindParser(SchemaData *schema);
int  Sylv_schemaIsBusy(SchemaData *schema);
void Sylv_schemaSetParser(SchemaData *schema, XML_Parser parser);
int  Sylv_schemaParserStart(Tcl_Interp *interp, SchemaData *schema, const char *name,
                            const char **atts, int nsSeparator);
int  Sylv_schemaParserText(Tcl_Interp *interp, SchemaData *schema, const char *text,
                           int length, int *onlyWhiteSpace);
int  Sylv_schemaParserEnd(Tcl_Interp *interp, SchemaData *schema);

/* The tree builder's hook of "dom parse -validateCmd". */
struct domBuildValidator;
int  tcldom_validateCmdHook(Tcl_Interp *interp, Tcl_Obj *cmdName, domBuildValidator *out);

#endif /* SYLV_SCHEMA_H */
