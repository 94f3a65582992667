/*
 * dom.h --
 *
 *	The DOM core: records of documents and nodes, their creation, numbering,
 *	freeing and deletion, tree editing, namespaces, name and character checks,
 *	navigation and the document locks.  Engines (XPath, XSLT, formats, schema)
 *	read and build trees through these records directly.
 *
 *	This header must not include any script-layer header.  Engines never
 *	touch the interpreter except through the Tcl library functions they need
 *	for hash tables, dynamic strings and mutexes.
 */

#ifndef SYLV_DOM_H
#define SYLV_DOM_H

#include <tcl.h>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <atomic>

/* =========================================================================
 * Allocation
 *
 * Every record, value buffer and owned string of the DOM goes through this
 * one pair of functions, so that live allocations can be counted and a pool
 * can be dropped in later.  Out of memory aborts the process, as Tcl's own
 * allocator does.
 * ========================================================================= */

/* An internal invariant does not hold, or memory ran out: the process
 * ends through Tcl_Panic, as Tcl's own allocator does (the arguments are
 * Tcl_Panic's, the format a string literal; abort() after it only tells
 * the compiler that this does not return).  Nothing of the library
 * prints anything otherwise. */
#define DOM_PANIC(...) (Tcl_Panic("sylv: " __VA_ARGS__), abort())

void *domAlloc(size_t size);                 /* uninitialised */
void *domAllocZero(size_t size);             /* zeroed */
void *domRealloc(void *ptr, size_t size);
void  domFree(void *ptr);
char *domStrdup(const char *s);
char *domStrndup(const char *s, size_t len); /* copy plus terminating NUL */
long  domAllocCount(void);                   /* live allocations (for tests) */

/* =========================================================================
 * Node kinds, flags and exception codes
 * ========================================================================= */

enum domNodeType : unsigned char {
    ELEMENT_NODE                = 1,
    ATTRIBUTE_NODE              = 2,
    TEXT_NODE                   = 3,
    CDATA_SECTION_NODE          = 4,
    PROCESSING_INSTRUCTION_NODE = 7,
    COMMENT_NODE                = 8,
    DOCUMENT_NODE               = 9,
    ALL_NODES                   = 100   /* wildcard for navigation walks */
};

/* nodeFlags of element, text, CDATA, comment and PI nodes */
enum : unsigned char {
    HAS_LINE_COLUMN          = 0x01,
    IS_DELETED               = 0x04,
    HAS_BASE_URI             = 0x08,
    DISABLE_OUTPUT_ESCAPING  = 0x10,
    VALUE_INLINE             = 0x20,  /* made by a record constructor: value(s) behind the record */
    IN_ARENA                 = 0x40,  /* the record lives in a document arena */
    IN_FRAGMENT_LIST         = 0x80   /* the node heads a subtree in the fragment list */
};

/* handleFlags of nodes: what the handle layer knows about a node.  Readers
 * of a shared document set them under a read lock while other readers test
 * them, so they live in a byte of their own that is only accessed
 * atomically (domHandleFlags and friends). */
enum : unsigned char {
    HAS_NODE_COMMAND         = 0x01,  /* some interpreter may have a command for it */
    HAS_HANDLE               = 0x02   /* the node is in the handle registry */
};

/* nodeFlags of attribute nodes (IS_DELETED is 0x04 as for nodes) */
enum : unsigned char {
    IS_ID_ATTRIBUTE    = 0x01,
    IS_NS_DECLARATION  = 0x02,
    ATTR_IN_ARENA      = 0x08,  /* the record lives in a document arena */
    ATTR_VALUE_INLINE  = 0x10   /* made by domNewAttrRecord: the value behind the record */
};

/* nodeFlags of the document record.  Whether and by whom a document is
 * held, pinned or being built is not kept here but in its hold fields. */
enum : unsigned char {
    OUTPUT_INDENT        = 0x01,
    NEEDS_RENUMBERING    = 0x02,
    IGNORE_XMLNS         = 0x08
};

/* JSON types kept in the info byte of element and text nodes */
enum : unsigned char {
    JSON_NONE = 0, JSON_ARRAY = 1, JSON_OBJECT = 2, JSON_NULL = 3,
    JSON_TRUE = 4, JSON_FALSE = 5, JSON_STRING = 6, JSON_NUMBER = 7
};

enum domException : int {
    OK                          = 0,
    INDEX_SIZE_ERR              = 1,
    DOMSTRING_SIZE_ERR          = 2,
    HIERARCHY_REQUEST_ERR       = 3,
    WRONG_DOCUMENT_ERR          = 4,
    INVALID_CHARACTER_ERR       = 5,
    NO_DATA_ALLOWED_ERR         = 6,
    NO_MODIFICATION_ALLOWED_ERR = 7,
    NOT_FOUND_ERR               = 8,
    NOT_SUPPORTED_ERR           = 9,
    INUSE_ATTRIBUTE_ERR         = 10
};

/* The XML namespace name bound to the prefix "xml" (36 bytes). */
#define XML_NAMESPACE "http://www.w3.org/XML/1998/namespace"
#define XMLNS_NAMESPACE "http://www.w3.org/2000/xmlns/"

/* =========================================================================
 * Records
 * ========================================================================= */

struct domDocument;
struct domNode;
struct domLockRecord;

struct domLineColumn {
    int line;
    int column;
    int byteIndex;
};

struct domNS {
    char *uri;      /* owned; "" for none */
    char *prefix;   /* owned; "" for the default namespace */
    int   index;    /* 1-based position in the document's table */
};

/* The common head of element, text and PI records. */
#define DOM_NODE_HEAD                 \
    domNodeType   nodeType;           \
    unsigned char nodeFlags;          \
    unsigned char info;               \
    unsigned char handleFlags;        \
    uint32_t      nodeNumber;         \
    domDocument  *ownerDocument;      \
    domNode      *parentNode;         \
    domNode      *prevLink;           \
    domNode      *nextSibling;

/* Sibling lists.  A child list (an element's, or the root node's list of
 * top-level nodes) is linked backwards in a ring: its first node's
 * prevLink is its last node, so an element needs no field for its last
 * child.  The fragment list is a plain list (its head's prevLink is null).
 * Read the links with domSiblingBefore and domLastChild: a node's
 * prevLink is its previous sibling exactly when that one's nextSibling is
 * set, since only the last node of a list has none. */

struct domNode {
    DOM_NODE_HEAD
    const char  *nodeName;        /* interned in elementNameTable */
    int          namespaceIndex;  /* 0 = no namespace */
    domNode     *firstChild;      /* its prevLink is the last child */
    struct domAttrNode *firstAttr;
    /* optional domLineColumn follows when HAS_LINE_COLUMN */
};

/* Text, CDATA and comment records.  Behind the fixed part come an optional
 * domLineColumn (HAS_LINE_COLUMN) and then the value: its valueLength
 * bytes themselves (VALUE_INLINE, records from domNewTextRecord), or at the
 * next multiple of 8 a pointer to an owned buffer of valueLength bytes
 * (not terminated).  Read it with domTextValue, replace it with
 * domSetTextValue or domTextTakeValue; make records that own their value
 * with domAllocTextRecord. */
struct domTextNode {
    DOM_NODE_HEAD
    int   valueLength;
};

struct domProcessingInstructionNode {
    DOM_NODE_HEAD
    char *targetValue;   /* owned, targetLength bytes */
    int   targetLength;
    int   namespaceIndex;  /* always 0 */
    char *dataValue;     /* owned, dataLength bytes */
    int   dataLength;
    /* optional domLineColumn follows when HAS_LINE_COLUMN */
};

struct domAttrNode {
    domNodeType   nodeType;       /* always ATTRIBUTE_NODE */
    unsigned char nodeFlags;
    unsigned char info;
    unsigned char handleFlags;    /* as for nodes; attributes get no handles */
    int           namespaceIndex;
    const char   *nodeName;       /* interned in attributeNameTable */
    char         *nodeValue;      /* owned, NUL-terminated */
    domNode      *parentNode;     /* the owning element, never null */
    domAttrNode  *nextSibling;
    int           valueLength;
    /* a value made by domNewAttrRecord follows right here */
};

struct domDocInfo {
    char          *publicId;
    char          *systemId;
    char          *internalSubset;
    char          *encoding;
    int            omitXMLDeclaration;
    int            standalone;
    Tcl_HashTable *cdataSectionElements;
    char          *method;
    char          *mediaType;
};

struct domDocument {
    domNodeType     nodeType;      /* always DOCUMENT_NODE */
    unsigned char   nodeFlags;
    uint64_t        documentNumber;
    domNode        *documentElement;
    domNode        *fragments;
    /* Nodes deleted while the document was shared (domIsShared): marked
     * IS_DELETED and kept until the document is freed.  They are held in
     * an array of their own, never chained through their links, so that
     * no walk of the tree can step from a live node into them. */
    domNode       **pendingDeletes;
    size_t          pendingCount;
    size_t          pendingCapacity;
    domNS         **namespaces;
    int             lastNamespaceIndex;
    int             namespaceCapacity;
    char          **xpathPrefixMappings;
    uint32_t        nextNodeNumber;
    domNode        *rootNode;
    Tcl_HashTable  *idTable;
    Tcl_HashTable  *unparsedEntityTable;
    Tcl_HashTable  *baseURITable;
    Tcl_HashTable  *xpathCache;
    char           *externalEntityCommand;
    domDocInfo     *docInfo;
    Tcl_HashTable   elementNameTable;
    Tcl_HashTable   attributeNameTable;
    /* Holds: the handles that hold the document across interpreters. */
    std::atomic<unsigned int> refCount;
    domLockRecord  *lock;
    /* Pins: script callbacks and locked scripts that work on this document
     * hold a pin; while pinned the document counts as shared (deleted nodes
     * are only marked) and a release of the last hold is deferred until the
     * last pin goes (deletePending).
     *
     * The hold fields are changed only by the handle layer under its
     * shared-document mutex; the two counts are atomic because domIsShared
     * reads them without it.  buildOwner is the interpreter that runs a
     * build script (appendFromScript) on the document; releases of its own
     * holds wait in deferredReleases until that script returns. */
    std::atomic<unsigned int> pinCount;
    const void     *buildOwner;
    unsigned int    deferredReleases;
    unsigned char   deletePending;
    /* Free function for xpathCache values, installed by the XPath engine. */
    void          (*xpathCacheFree)(void *ast);
    /* Bump allocator for records built in bulk (see domNewElementRecord). */
    struct domArena *arena;
    /* Every record and value below the root node (the tree, the fragment
     * list, parked deletions) lives inline in this document's own arena.
     * Set by the tree builder for the documents it makes; cleared for good
     * (domNoteForeignMemory) by whatever brings other memory in or lets
     * records out.  Such a document is freed chunk by chunk, not node by
     * node. */
    unsigned char arenaOnly;
    /* Some node of the document was given handle flags (set once, in
     * domSetHandleFlags); without it no node needs work when the document
     * is freed.  Accessed atomically. */
    unsigned char nodeHandlesGiven;
};

/* The document may hold records or values from outside its own arena (or
 * its records may have gone to another document): it is freed node by
 * node. */
inline void domNoteForeignMemory(domDocument *doc) {
    if (doc) doc->arenaOnly = 0;
}

static_assert(offsetof(domNode, nodeNumber) == offsetof(domTextNode, nodeNumber), "node head");
static_assert(offsetof(domNode, nextSibling) == offsetof(domTextNode, nextSibling), "node head");
static_assert(offsetof(domNode, nextSibling) == offsetof(domProcessingInstructionNode, nextSibling),
              "node head");
static_assert(offsetof(domAttrNode, nodeFlags) == offsetof(domNode, nodeFlags), "attr head");
static_assert(offsetof(domAttrNode, handleFlags) == offsetof(domNode, handleFlags), "attr head");
static_assert(sizeof(std::atomic<unsigned int>) == sizeof(unsigned int) &&
                  std::atomic<unsigned int>::is_always_lock_free,
              "hold counts in zeroed records");

/* Typed views, no checks. */
inline domAttrNode *coerceToAttrNode(void *n) { return static_cast<domAttrNode *>(n); }
inline domTextNode *coerceToTextNode(void *n) { return static_cast<domTextNode *>(n); }

/* Where a text record's value (or the pointer to it) is. */
constexpr size_t kTextFixedSize = offsetof(domTextNode, valueLength) + sizeof(int);
inline size_t domTextValueOffset(const domTextNode *t) {
    return kTextFixedSize + ((t->nodeFlags & HAS_LINE_COLUMN) ? sizeof(domLineColumn) : 0);
}
/* Where the pointer to a value kept elsewhere is: the next multiple of 8. */
constexpr size_t domTextSlotOffset(size_t valueOffset) { return (valueOffset + 7) & ~size_t(7); }
inline char **domTextValueSlot(const domTextNode *t) {
    return reinterpret_cast<char **>(const_cast<char *>(reinterpret_cast<const char *>(t)) +
                                     domTextSlotOffset(domTextValueOffset(t)));
}
/* The value of a text, CDATA or comment node: valueLength bytes, not
 * terminated, never null. */
inline char *domTextValue(const domTextNode *t) {
    if (t->nodeFlags & VALUE_INLINE)
        return const_cast<char *>(reinterpret_cast<const char *>(t)) + domTextValueOffset(t);
    char *v = *domTextValueSlot(t);
    return v ? v : const_cast<char *>("");
}
/* Bytes of a text record with room for the pointer to its value. */
inline size_t domTextRecordSize(int withLineColumn) {
    return domTextSlotOffset(kTextFixedSize + (withLineColumn ? sizeof(domLineColumn) : 0)) +
           sizeof(char *);
}
/* A zeroed text record (general allocator) whose value is to be set with
 * domTextTakeValue; the caller fills in the head. */
domTextNode *domAllocTextRecord(int withLineColumn);
/* Makes value (owned, from domAlloc, length bytes) t's value; the old one
 * is freed unless it is inline. */
void domTextTakeValue(domTextNode *t, char *value, int length);
inline domProcessingInstructionNode *coerceToProcessingInstructionNode(void *n) {
    return static_cast<domProcessingInstructionNode *>(n);
}
inline domNode *asNode(void *n) { return static_cast<domNode *>(n); }

/* The line/column record directly behind a node record (HAS_LINE_COLUMN). */
domLineColumn *domNodeLineColumn(domNode *node);
size_t domNodeRecordSize(domNodeType type);

/* True for a node deleted while its document was shared (the record stays
 * until the document is freed); for an attribute also when its element
 * was deleted. */
inline bool domIsDeleted(const domNode *n) {
    if (n->nodeType == ATTRIBUTE_NODE) {
        const domAttrNode *a = reinterpret_cast<const domAttrNode *>(n);
        return (a->nodeFlags & IS_DELETED) || (a->parentNode->nodeFlags & IS_DELETED);
    }
    return (n->nodeFlags & IS_DELETED) != 0;
}

/* True while deleted nodes must only be marked, never freed. */
inline bool domIsShared(const domDocument *doc) {
    return doc->refCount.load(std::memory_order_relaxed) > 1 ||
           doc->pinCount.load(std::memory_order_relaxed) > 0;
}

/* The handle flags of a node, read and changed atomically. */
inline unsigned char domHandleFlags(const domNode *node) {
    return __atomic_load_n(&node->handleFlags, __ATOMIC_RELAXED);
}
inline void domSetHandleFlags(domNode *node, unsigned char flags) {
    __atomic_fetch_or(&node->handleFlags, flags, __ATOMIC_RELAXED);
    domDocument *doc = node->nodeType == ATTRIBUTE_NODE
                           ? reinterpret_cast<domAttrNode *>(node)->parentNode->ownerDocument
                           : node->ownerDocument;
    if (!__atomic_load_n(&doc->nodeHandlesGiven, __ATOMIC_RELAXED))
        __atomic_store_n(&doc->nodeHandlesGiven, 1, __ATOMIC_RELAXED);
}
inline void domClearHandleFlags(domNode *node, unsigned char flags) {
    __atomic_fetch_and(&node->handleFlags, static_cast<unsigned char>(~flags), __ATOMIC_RELAXED);
}

/* Record constructors for bulk builders (parsers).  Records come from the
 * document's arena and carry their value inline behind the record; they
 * are zeroed except for what the constructor sets (type, owner, number,
 * value).  withLineColumn leaves room for a domLineColumn and sets
 * HAS_LINE_COLUMN.  Values are replaced and records freed only through the
 * functions below, which know about inline values and arenas. */
domNode     *domNewElementRecord(domDocument *doc, int withLineColumn);
domTextNode *domNewTextRecord(domDocument *doc, domNodeType type, const char *value, int length,
                              int withLineColumn);
domProcessingInstructionNode *domNewPIRecord(domDocument *doc, const char *target,
                                             int targetLength, const char *data, int dataLength,
                                             int withLineColumn);
domAttrNode *domNewAttrRecord(domDocument *doc, const char *value, int length);
/* The node before node in its list, or null. */
inline domNode *domSiblingBefore(const domNode *node) {
    domNode *p = node->prevLink;
    return (p && p->nextSibling) ? p : nullptr;
}
/* The last child of an element (or of the root node), or null. */
inline domNode *domLastChild(const domNode *element) {
    return element->firstChild ? element->firstChild->prevLink : nullptr;
}
/* Takes node, which was just created, off the front of the fragment list. */
void domPopFragmentHead(domNode *node);
/* Links child (in no list) as the last child of parent; children of the
 * root node keep parentNode null. */
inline void domLinkLastChild(domNode *parent, domNode *child) {
    child->parentNode = (parent == parent->ownerDocument->rootNode) ? nullptr : parent;
    child->nextSibling = nullptr;
    domNode *first = parent->firstChild;
    if (first) {
        domNode *last = first->prevLink;
        last->nextSibling = child;
        child->prevLink = last;
        first->prevLink = child;
    } else {
        parent->firstChild = child;
        child->prevLink = child;
    }
}
/* Replace a value (copying it); the old one is freed unless it is inline. */
void         domSetAttrValue(domAttrNode *attr, const char *value, int length);
void         domSetTextValue(domTextNode *node, const char *value, int length);
/* Frees an attribute record with its value (not unlinked here). */
void         domFreeAttr(domAttrNode *attr);
/* Frees a value buffer of a node unless it is stored inline. */
void         domFreeNodeValue(domNode *node, char *value);

/* Callback run for every node that goes away. */
typedef void (*domFreeCallback)(domNode *node, void *clientData);

/* =========================================================================
 * Model (records, creation, freeing)
 * ========================================================================= */

void        domModuleInitialize(void);
domDocument *domCreateDoc(const char *baseURI, int storeLineColumn);
domDocument *domCreateDocument(const char *uri, const char *documentElementName);
domNode    *domSetDocumentElement(domDocument *doc);
const char *domInternElementName(domDocument *doc, const char *name);
const char *domInternAttributeName(domDocument *doc, const char *name);

domNode    *domNewElementNode(domDocument *doc, const char *tagName);
domTextNode *domNewTextNode(domDocument *doc, const char *value, int length, domNodeType type);
domProcessingInstructionNode *domNewProcessingInstructionNode(
    domDocument *doc, const char *target, int targetLength, const char *data, int dataLength);
domTextNode *domAppendNewTextNode(domNode *parent, const char *value, int length,
                                  domNodeType type, int disableOutputEscaping);
int         domAppendData(domTextNode *node, const char *value, int length,
                          int disableOutputEscaping);
domNode    *domAppendLiteralNode(domNode *parent, domNode *literal);
void        domEscapeCData(const char *value, int length, Tcl_DString *out);

void        domFreeNode(domNode *node, domFreeCallback cb, void *clientData, int dontFree);
int         domDeleteNode(domNode *node, domFreeCallback cb, void *clientData);
void        domFreeDocument(domDocument *doc, domFreeCallback cb, void *clientData);
/* Runs cb for every node of the document (the root node, its tree and the
 * fragment list) without changing anything. */
void        domWalkDocument(domDocument *doc, domFreeCallback cb, void *clientData);
int         domGetLineColumn(domNode *node, int *line, int *column, int *byteIndex);
void        domRenumberTree(domNode *node);
void        domRenumberDocument(domDocument *doc);
domNS      *domGetNamespaceByIndex(domDocument *doc, int index);
const char *domException2String(int code);

/* Base URI of a node: its own entry or the nearest ancestor's (or null). */
const char *domGetBaseURI(domNode *node);
void        domSetNodeBaseURI(domNode *node, const char *uri);
domDocInfo *domEnsureDocInfo(domDocument *doc);

/* Called when a node with HAS_HANDLE is freed; installed by the handle
 * layer so that stale handles can never resolve to reused memory. */
extern void (*domForgetHandleHook)(void *record);

/* =========================================================================
 * Tree editing
 * ========================================================================= */

int          domAppendChild(domNode *parent, domNode *child);
int          domInsertBefore(domNode *parent, domNode *child, domNode *refChild);
int          domReplaceChild(domNode *parent, domNode *newChild, domNode *oldChild);
int          domRemoveChild(domNode *parent, domNode *child);
void         domSetDocument(domNode *node, domDocument *doc);
domNode     *domCloneNode(domNode *node, int deep);
int          domCopyTo(domNode *node, domNode *parent, int copyNS);
void         domNormalize(domNode *node, int forXPath, domFreeCallback cb, void *clientData);
domAttrNode *domSetAttribute(domNode *element, const char *name, const char *value);
int          domRemoveAttribute(domNode *element, const char *name);
int          domRemoveAttributeNS(domNode *element, const char *uri, const char *localName);
int          domSetNodeValue(domNode *node, const char *value, int length);
int          domPrecedes(domNode *node, domNode *other);
domNode     *domSiblingListOwner(domNode *node);
/* Enters element in the document's ID table under value when no element
 * has that ID yet; 1 when it did. */
int          domRegisterId(domDocument *doc, domNode *element, const char *value);
/* True when child is a child of parent (for the root node as parent: one
 * of the top-level nodes of its document); false for an attribute. */
bool         domIsChildOf(domNode *parent, domNode *child);
domNode     *domNextSibling(domNode *node);
domNode     *domPreviousSibling(domNode *node);
domAttrNode *domGetAttributeNode(domNode *element, const char *name);

/* =========================================================================
 * Namespaces
 * ========================================================================= */

/* One entry of the tree builder's declaration stack. */
struct domActiveNS {
    int    depth;
    domNS *ns;
};

domNS       *domNewNamespace(domDocument *doc, const char *prefix, const char *uri);
domNS       *domLookupNamespace(domDocument *doc, const char *prefix, const char *uri);
/* Splits qname at the first colon.  The prefix is returned through a
 * dynamic string (no fixed-size buffer), so no prefix is ever truncated. */
int          domSplitQName(const char *qname, Tcl_DString *prefix, const char **localName);
const char  *domGetLocalName(const char *qname);
/* The prefix a declaration attribute declares: "" for "xmlns", the part
 * after "xmlns:" otherwise. */
const char  *domDeclaredPrefix(const domAttrNode *attr);
const char  *domNamespaceURI(domNode *node);
const char  *domNamespacePrefix(domNode *node);
domNS       *domLookupPrefix(domNode *node, const char *prefix);
const char  *domLookupPrefixWithMappings(domNode *node, const char *prefix, char **mappings);
domNS       *domLookupURI(domNode *node, const char *uri);
int          domIsNamespaceInScope(domActiveNS *stack, int top, const char *prefix,
                                   const char *uri);
domAttrNode *domGetAttributeNodeNS(domNode *element, const char *uri, const char *localName);
domNS       *domAddNSToNode(domNode *element, domNS *entry);
void         domCopyNS(domNode *from, domNode *to);
domNode     *domNewElementNodeNS(domDocument *doc, const char *tagName, const char *uri);
domNode     *domAppendNewElementNode(domNode *parent, const char *tagName, const char *uri);
domAttrNode *domSetAttributeNS(domNode *element, const char *qualifiedName, const char *value,
                               const char *uri, int createNSIfNeeded);
domAttrNode *domCreateXMLNamespaceNode(domNode *rootNode);
/* Why binding the prefix (prefixLen bytes; empty = the default namespace)
 * to uri breaks the rules for the reserved prefixes "xml" and "xmlns" and
 * their namespaces, or null when it does not.  An empty uri is not checked
 * (the callers decide about undeclarations). */
const char  *domCheckNSBinding(const char *prefix, size_t prefixLen, const char *uri);
/* The same for an element named qname in the namespace uri. */
const char  *domCheckNSElementName(const char *qname, const char *uri);
/* The same for domSetAttributeNS (element, qname, value, uri): a
 * declaration ("xmlns", "xmlns:p" with an empty uri) is checked as the
 * binding it makes, a prefixed name with a uri as the binding it needs;
 * "xmlns:p" with an empty value fails too.  Other misfits are left to
 * domSetAttributeNS. */
const char  *domCheckNSAttribute(const char *qname, const char *value, const char *uri);

/* =========================================================================
 * Name and character checks (all return 1 or 0; never allocate)
 * ========================================================================= */

int  domIsNAME(const char *str);
int  domIsPINAME(const char *str);
int  domIsNCNAME(const char *str);
int  domIsQNAME(const char *str);
int  domIsChar(const char *str);
int  domIsComment(const char *str);
int  domIsCDATA(const char *str);
int  domIsPIValue(const char *str);
int  domIsBMPChar(const char *str);
int  domIsHTML5CustomName(const char *str);
void domClearString(const char *str, const char *replacement, int repllen,
                    Tcl_DString *clearedstr, int *changed);
/* Single-character tests over UTF-8 bytes (for scanners and the schema):
 * the length of the name (start) character at p, or 0 if it is none. */
int  domIsNameStartChar(const char *p);
int  domIsNameChar(const char *p);
int  domIsNCNameStartChar(const char *p);
int  domIsNCNameChar(const char *p);

/* =========================================================================
 * XPointer-style navigation
 * ========================================================================= */

typedef int (*domAddCallback)(domNode *node, void *clientData);

int domXPointerChild(domNode *node, int all, int instance, int type, const char *element,
                     const char *attrName, const char *attrValue, int attrValueLength,
                     domAddCallback addCallback, void *clientData);
int domXPointerDescendant(domNode *node, int all, int instance, int *i, int type,
                          const char *element, const char *attrName, const char *attrValue,
                          int attrValueLength, domAddCallback addCallback, void *clientData);
int domXPointerAncestor(domNode *node, int all, int instance, int *i, int type,
                        const char *element, const char *attrName, const char *attrValue,
                        int attrValueLength, domAddCallback addCallback, void *clientData);
int domXPointerXSibling(domNode *node, int forward_mode, int all, int instance, int type,
                        const char *element, const char *attrName, const char *attrValue,
                        int attrValueLength, domAddCallback addCallback, void *clientData);

/* =========================================================================
 * Document locks
 * ========================================================================= */

struct domLockRecord {
    domDocument   *doc;
    int            numReadersWaiting;
    int            numWritersWaiting;
    int            lockCount;
    Tcl_Mutex      mutex;
    Tcl_Condition  readCondition;
    Tcl_Condition  writeCondition;
    domLockRecord *next;
};

void domLocksAttach(domDocument *doc);
void domLocksDetach(domDocument *doc);
void domLocksLock(domLockRecord *lock, int how);   /* 0 read, 1 write */
void domLocksUnlock(domLockRecord *lock);
void domLocksFinalize(ClientData dummy);
/* 1 when the calling thread holds lock (read or write). */
int  domLocksHeldByCaller(domLockRecord *lock);

/* =========================================================================
 * Tree walking without recursion
 * ========================================================================= */

/* Next node in document order within the subtree of top, or null.
 *
 * A walk may stand on a node that a script callback deleted meanwhile (the
 * document is then shared, so the record stays).  A deleted node keeps the
 * links it had when it was unlinked, so the walk goes on from where the
 * node stood; it never enters the deleted node's subtree nor steps onto
 * another deleted node.  Live nodes never link to deleted ones. */
inline domNode *domNextInSubtree(domNode *node, domNode *top) {
    if (node->nodeType == ELEMENT_NODE && node->firstChild && !(node->nodeFlags & IS_DELETED))
        return node->firstChild;
    while (node && node != top) {
        domNode *next = node->nextSibling;
        while (next && (next->nodeFlags & IS_DELETED)) next = next->nextSibling;
        if (next) return next;
        node = node->parentNode;
    }
    return nullptr;
}

#endif /* SYLV_DOM_H */
