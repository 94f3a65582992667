/*
 * dommodel.cpp --
 *
 *	Creation, numbering, freeing and deletion of documents and nodes, name
 *	interning and the per-document side tables.
 */

#include "dom/domint.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <pthread.h>
#include <sys/mman.h>

/* =========================================================================
 * Allocation
 * ========================================================================= */

static std::atomic<long> liveAllocations{0};

static void outOfMemory(size_t size) {
    DOM_PANIC("unable to allocate %lu bytes", (unsigned long)size);
}

void *domAlloc(size_t size) {
    void *p = malloc(size ? size : 1);
    if (!p) outOfMemory(size);
    liveAllocations.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void *domAllocZero(size_t size) {
    void *p = calloc(1, size ? size : 1);
    if (!p) outOfMemory(size);
    liveAllocations.fetch_add(1, std::memory_order_relaxed);
    return p;
}

void *domRealloc(void *ptr, size_t size) {
    if (!ptr) return domAlloc(size);
    void *p = realloc(ptr, size ? size : 1);
    if (!p) outOfMemory(size);
    return p;
}

void domFree(void *ptr) {
    if (!ptr) return;
    liveAllocations.fetch_sub(1, std::memory_order_relaxed);
    free(ptr);
}

char *domStrndup(const char *s, size_t len) {
    char *p = static_cast<char *>(domAlloc(len + 1));
    memcpy(p, s, len);
    p[len] = '\0';
    return p;
}

char *domStrdup(const char *s) { return domStrndup(s, strlen(s)); }

long domAllocCount(void) { return liveAllocations.load(std::memory_order_relaxed); }

/* =========================================================================
 * Document arenas
 *
 * Parsers create records in bulk; they come from 64 KB chunks carved by a
 * bump pointer instead of one malloc each.  A chunk counts its live records
 * plus one reference held by its arena; whoever drops the count to zero
 * frees it.  So a record moved to another document keeps its chunk alive
 * after the first document is gone.  Space of records freed before their
 * chunk empties is not reused: arenas suit parsed trees, and script-made
 * nodes use the general allocator.  Sanitizer builds use the general
 * allocator for everything, so that every record is checked on its own.
 *
 * The first chunks of a document are allocated one by one; a document
 * that grows beyond them takes its chunks from 2 MB regions mapped at
 * once (with transparent huge pages where the system offers them), which
 * cuts page faults while building and the cost of giving the memory back.
 * A region counts the chunks carved from it that are still alive.  Chunk
 * memory starts zeroed, so records need no clearing.
 *
 * A freed region is kept for the next document, up to kKeptRegions of them
 * in the process, instead of going back to the kernel: a program that
 * parses and deletes documents in turn would otherwise have every page of
 * each new tree faulted in again.  A kept region is zeroed when it is taken.
 * ========================================================================= */

namespace {

constexpr size_t kChunkSize = 64 * 1024;
constexpr size_t kChunkHeader = 64;
constexpr size_t kRegionSize = 2 * 1024 * 1024;
constexpr int kSingleChunks = 8;   /* chunks of a document before regions */

struct ArenaRegion {
    std::atomic<long> chunks;   /* chunks carved and not yet freed */
};

struct ArenaChunk {
    std::atomic<long> refs;
    ArenaChunk *next;
    struct domArena *arena;   /* the arena that carved it */
    ArenaRegion *region;      /* the region it lies in, or null */
    ArenaRegion regionHead;   /* the region record, in its first chunk */
};
static_assert(sizeof(ArenaChunk) <= kChunkHeader, "chunk header");

} /* namespace */

/* The chunk being carved counts its records locally: its reference count
 * holds a large bias instead, so that frees meanwhile can never reach zero,
 * and the bias is exchanged for the real count when the arena moves on. */
struct domArena {
    char *ptr;
    char *end;
    ArenaChunk *chunks;     /* chunks->  is the one being carved */
    long carved;            /* records carved from it so far */
    int singles;            /* chunks allocated one by one */
    int regions;            /* regions taken */
    char *regionNext;       /* the next chunk of the current region */
    char *regionEnd;
    ArenaRegion *region;
};

constexpr long kCarvingBias = 1L << 40;

/* Trades the bias of the chunk being carved for its record count plus the
 * arena's own reference. */
static void settleCarving(domArena *a) {
    if (a->chunks) a->chunks->refs.fetch_add(a->carved + 1 - kCarvingBias, std::memory_order_acq_rel);
    a->carved = 0;
}

/* Regions freed and kept for reuse (256 MB at most), and regions made
 * present ahead of need by a helper thread (a few at most). */
constexpr int kKeptRegions = 128;
constexpr int kFreshRegions = 4;
static std::mutex keptMutex;
static char *keptRegions[kKeptRegions];
static int keptCount;

#ifndef SYLV_NO_ARENA
static char *freshRegions[kFreshRegions];
static int freshCount;
static bool fillWanted;
static int fillTarget;   /* fresh regions the helper keeps ready */
static bool fillerRunning;
/* never destroyed: the helper waits on it until the process ends */
static std::condition_variable &fillCondition = *new std::condition_variable;

/* A zeroed region of kRegionSize bytes aligned to its size, its pages
 * present, straight from the kernel; null when there is no memory. */
static char *newRegion() {
    size_t len = 2 * kRegionSize;
    void *m = mmap(nullptr, len, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (m == MAP_FAILED) return nullptr;
    uintptr_t base = reinterpret_cast<uintptr_t>(m);
    uintptr_t aligned = (base + kRegionSize - 1) & ~(uintptr_t)(kRegionSize - 1);
    if (aligned > base) munmap(m, aligned - base);
    if (aligned + kRegionSize < base + len)
        munmap(reinterpret_cast<void *>(aligned + kRegionSize), base + len - aligned - kRegionSize);
    /* The region will be filled: its pages are made present in one call
     * instead of one fault each. */
#ifdef MADV_POPULATE_WRITE
    madvise(reinterpret_cast<void *>(aligned), kRegionSize, MADV_POPULATE_WRITE);
#endif
    /* Huge pages would cut the faults further, but where the kernel must
     * prepare them on first use (measured here) they cost more than they
     * save; -DSYLV_ARENA_HUGEPAGES asks for them. */
#if defined(MADV_HUGEPAGE) && defined(SYLV_ARENA_HUGEPAGES)
    madvise(reinterpret_cast<void *>(aligned), kRegionSize, MADV_HUGEPAGE);
#endif
    return reinterpret_cast<char *>(aligned);
}

/* The helper: while a growing document asks for them, it keeps a few
 * fresh regions ready, so that the kernel's work of making their pages
 * present runs beside the parse instead of inside it.  Nobody waits for
 * it: when none is ready, the region is made on the spot. */
static void *fillRegions(void *) {
    std::unique_lock<std::mutex> hold(keptMutex);
    for (;;) {
        fillCondition.wait(hold, [] { return fillWanted; });
        while (freshCount < fillTarget) {
            hold.unlock();
            char *r = newRegion();
            hold.lock();
            if (!r) break;
            freshRegions[freshCount++] = r;
        }
        fillWanted = false;
    }
}

/* Asks the helper to keep target fresh regions ready (keptMutex held). */
static void wantFreshRegions(int target) {
    if (target <= 0) return;
    if (target > kFreshRegions) target = kFreshRegions;
    if (fillWanted && fillTarget >= target) return;
    fillTarget = target;
    fillWanted = true;
    if (!fillerRunning) {
        pthread_t t;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        pthread_attr_setstacksize(&attr, 256 * 1024);
        int rc = pthread_create(&t, &attr, fillRegions, nullptr);
        pthread_attr_destroy(&attr);
        if (rc != 0) {
            /* no thread: regions are made on the spot */
            fillWanted = false;
            return;
        }
        fillerRunning = true;
    }
    fillCondition.notify_one();
}

/* A forked child has no helper, and its parent may have held the lock
 * at the fork. */
static void beforeFork() { keptMutex.lock(); }
static void afterForkParent() { keptMutex.unlock(); }
static void afterForkChild() {
    keptMutex.unlock();
    /* the helper's wait does not exist here */
    new (&fillCondition) std::condition_variable;
    fillerRunning = false;
    fillWanted = false;
}
static const int forkHandlers = pthread_atfork(beforeFork, afterForkParent, afterForkChild);

/* A zeroed region of kRegionSize bytes aligned to its size, or null, for
 * an arena that has taken `taken` regions before. */
static char *mapRegion(int taken) {
    (void)forkHandlers;
    char *kept = nullptr;
    bool dirty = false;
    {
        std::lock_guard<std::mutex> hold(keptMutex);
        if (keptCount) {
            kept = keptRegions[--keptCount];
            dirty = true;
        } else {
            if (freshCount) kept = freshRegions[--freshCount];
            /* Regions are made ready ahead only for a document that has
             * grown over a few of them already, and more as it grows: a
             * small one leaves none idle behind. */
            wantFreshRegions(taken < 2 ? 0 : taken / 2);
        }
    }
    if (dirty) memset(kept, 0, kRegionSize);
    return kept ? kept : newRegion();
}
#endif

static void freeRegion(ArenaRegion *r) {
    liveAllocations.fetch_sub(1, std::memory_order_relaxed);
    char *mem = reinterpret_cast<char *>(r) - offsetof(ArenaChunk, regionHead);
    {
        std::lock_guard<std::mutex> hold(keptMutex);
        if (keptCount < kKeptRegions) {
            keptRegions[keptCount++] = mem;
            return;
        }
    }
    munmap(mem, kRegionSize);
}

/* Frees chunk c (its records are gone); its region goes with its last
 * chunk. */
static void freeChunk(ArenaChunk *c) {
    ArenaRegion *r = c->region;
    if (!r) {
        liveAllocations.fetch_sub(1, std::memory_order_relaxed);
        free(c);
    } else if (r->chunks.fetch_sub(1, std::memory_order_acq_rel) == 1) {
        freeRegion(r);
    }
}

static void releaseChunk(ArenaChunk *c) {
    if (c->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) freeChunk(c);
}

#ifndef SYLV_NO_ARENA
/* Starts a new chunk for arena a to carve. */
static void newChunk(domArena *a) {
    char *mem;
    ArenaRegion *region = nullptr;
    if (a->regionNext && a->regionNext < a->regionEnd) {
        mem = a->regionNext;
        region = a->region;
    } else if (a->singles < kSingleChunks || !(mem = mapRegion(a->regions))) {
        mem = static_cast<char *>(aligned_alloc(kChunkSize, kChunkSize));
        if (!mem) outOfMemory(kChunkSize);
        memset(mem, 0, kChunkSize);
        liveAllocations.fetch_add(1, std::memory_order_relaxed);
        a->singles++;
    } else {
        /* a fresh region: its record lives in the header of its first chunk */
        liveAllocations.fetch_add(1, std::memory_order_relaxed);
        region = &reinterpret_cast<ArenaChunk *>(mem)->regionHead;
        new (region) ArenaRegion;
        region->chunks.store(0, std::memory_order_relaxed);
        a->region = region;
        a->regions++;
        a->regionEnd = mem + kRegionSize;
    }
    if (region) {
        region->chunks.fetch_add(1, std::memory_order_relaxed);
        a->regionNext = mem + kChunkSize;
    }
    settleCarving(a);
    ArenaChunk *c = reinterpret_cast<ArenaChunk *>(mem);
    new (&c->refs) std::atomic<long>(kCarvingBias);
    c->next = a->chunks;
    c->arena = a;
    c->region = region;
    a->chunks = c;
    a->ptr = mem + kChunkHeader;
    a->end = mem + kChunkSize;
}

/* A chunk of its own for one record of size bytes, too large for a
 * chunk to carve; it goes into a's list behind the chunk being carved. */
static void *ownChunk(domArena *a, size_t size) {
    if (!a->chunks) newChunk(a);
    size_t total = (size + kChunkHeader + kChunkSize - 1) & ~(kChunkSize - 1);
    char *mem = static_cast<char *>(aligned_alloc(kChunkSize, total));
    if (!mem) outOfMemory(total);
    memset(mem, 0, kChunkHeader + size);
    liveAllocations.fetch_add(1, std::memory_order_relaxed);
    ArenaChunk *c = reinterpret_cast<ArenaChunk *>(mem);
    new (&c->refs) std::atomic<long>(2);   /* the arena's and the record's */
    c->arena = a;
    c->region = nullptr;
    c->next = a->chunks->next;
    a->chunks->next = c;
    return mem + kChunkHeader;
}
#endif

/* Zeroed memory for a record; *inArena tells where it came from. */
static void *arenaAlloc(domDocument *doc, size_t size, bool *inArena) {
#ifndef SYLV_NO_ARENA
    size = (size + 7) & ~size_t(7);
    domArena *a = doc->arena;
    if (!a) a = doc->arena = static_cast<domArena *>(domAllocZero(sizeof(domArena)));
    *inArena = true;
    if ((size_t)(a->end - a->ptr) < size) {
        /* (the rest of a chunk is left when a record does not fit in it) */
        if (size > kChunkSize - kChunkHeader) return ownChunk(a, size);
        newChunk(a);
    }
    void *p = a->ptr;
    a->ptr += size;
    a->carved++;
    return p;
#else
    (void)doc;
    *inArena = false;
    return domAllocZero(size);
#endif
}

static inline ArenaChunk *chunkOf(const void *p) {
    return reinterpret_cast<ArenaChunk *>(reinterpret_cast<uintptr_t>(p) & ~(kChunkSize - 1));
}

static void arenaRelease(void *p) { releaseChunk(chunkOf(p)); }

/* Drops the arena's own references: chunks go when their records have.
 * With allRecordsGone the records still counted in the chunks are taken
 * as freed (the document's tree goes as a whole, and no record of the
 * arena lives anywhere else), so every chunk is freed now. */
static void closeArena(domDocument *doc, bool allRecordsGone) {
    domArena *a = doc->arena;
    if (!a) return;
    settleCarving(a);
    ArenaChunk *c = a->chunks;
    while (c) {
        ArenaChunk *next = c->next;
        if (allRecordsGone) {
            freeChunk(c);
        } else {
            releaseChunk(c);
        }
        c = next;
    }
    domFree(a);
    doc->arena = nullptr;
}

/* Frees a node or attribute record made by either allocator. */
static void freeRecord(void *record, bool inArena) {
    if (inArena) arenaRelease(record);
    else domFree(record);
}

static inline char *inlineStart(domNode *node) {
    return reinterpret_cast<char *>(node) + domNodeRecordSize(node->nodeType) +
           ((node->nodeFlags & HAS_LINE_COLUMN) ? sizeof(domLineColumn) : 0);
}

/* True when value is stored inside node's own record.  The constructors
 * mark such records: an address test alone would also take a separately
 * allocated value that an allocator happens to place right behind the
 * record for an inline one, and never free it. */
static inline bool valueInline(domNode *node, const char *value) {
    if (!(node->nodeFlags & VALUE_INLINE)) return false;
    if (node->nodeType != PROCESSING_INSTRUCTION_NODE) return value == inlineStart(node);
    char *start = inlineStart(node);
    if (value == start) return true;
    return node->nodeType == PROCESSING_INSTRUCTION_NODE &&
           coerceToProcessingInstructionNode(node)->targetValue == start &&
           value == start + coerceToProcessingInstructionNode(node)->targetLength;
}

/* A zeroed node record from the arena with its head filled in and room
 * for a line/column record and extra inline bytes behind it; *size is
 * where the inline bytes start. */
static domNode *newRecord(domDocument *doc, domNodeType type, size_t extra, int withLineColumn,
                          size_t *size) {
    bool inArena;
    *size = domNodeRecordSize(type) + (withLineColumn ? sizeof(domLineColumn) : 0);
    domNode *node = static_cast<domNode *>(arenaAlloc(doc, *size + extra, &inArena));
    node->nodeType = type;
    node->nodeFlags = (withLineColumn ? HAS_LINE_COLUMN : 0) | (inArena ? IN_ARENA : 0);
    node->ownerDocument = doc;
    node->nodeNumber = doc->nextNodeNumber++;
    return node;
}

domNode *domNewElementRecord(domDocument *doc, int withLineColumn) {
    size_t size;
    return newRecord(doc, ELEMENT_NODE, 0, withLineColumn, &size);
}

domTextNode *domNewTextRecord(domDocument *doc, domNodeType type, const char *value, int length,
                              int withLineColumn) {
    size_t size;
    /* room for the value, and at least for the pointer that a later
     * replacement of the value needs */
    size_t fixed = kTextFixedSize + (withLineColumn ? sizeof(domLineColumn) : 0);
    size_t extra = (size_t)length;
    if (fixed + extra < domTextRecordSize(withLineColumn))
        extra = domTextRecordSize(withLineColumn) - fixed;
    domTextNode *node = coerceToTextNode(newRecord(doc, type, extra, withLineColumn, &size));
    if (length) memcpy(reinterpret_cast<char *>(node) + size, value, (size_t)length);
    node->valueLength = length;
    node->nodeFlags |= VALUE_INLINE;
    return node;
}

domProcessingInstructionNode *domNewPIRecord(domDocument *doc, const char *target,
                                             int targetLength, const char *data, int dataLength,
                                             int withLineColumn) {
    size_t size;
    auto *node = coerceToProcessingInstructionNode(
        newRecord(doc, PROCESSING_INSTRUCTION_NODE, (size_t)targetLength + (size_t)dataLength,
                  withLineColumn, &size));
    node->targetValue = reinterpret_cast<char *>(node) + size;
    if (targetLength) memcpy(node->targetValue, target, (size_t)targetLength);
    node->targetLength = targetLength;
    node->dataValue = node->targetValue + targetLength;
    if (dataLength) memcpy(node->dataValue, data, (size_t)dataLength);
    node->dataLength = dataLength;
    node->nodeFlags |= VALUE_INLINE;
    return node;
}

/* Where an attribute record's inline value starts: right behind its last
 * field, in the record's tail padding. */
constexpr size_t kAttrFixedSize = offsetof(domAttrNode, valueLength) + sizeof(int);
static inline char *attrInlineStart(domAttrNode *attr) {
    return reinterpret_cast<char *>(attr) + kAttrFixedSize;
}

domAttrNode *domNewAttrRecord(domDocument *doc, const char *value, int length) {
    bool inArena;
    size_t size = std::max(kAttrFixedSize + (size_t)length + 1, sizeof(domAttrNode));
    domAttrNode *attr = static_cast<domAttrNode *>(arenaAlloc(doc, size, &inArena));
    attr->nodeType = ATTRIBUTE_NODE;
    attr->nodeFlags = (inArena ? ATTR_IN_ARENA : 0) | ATTR_VALUE_INLINE;
    attr->nodeValue = attrInlineStart(attr);
    memcpy(attr->nodeValue, value, (size_t)length);
    attr->nodeValue[length] = '\0';
    attr->valueLength = length;
    return attr;
}

static inline bool attrValueInline(domAttrNode *attr) {
    return (attr->nodeFlags & ATTR_VALUE_INLINE) &&
           attr->nodeValue == attrInlineStart(attr);
}

void domSetAttrValue(domAttrNode *attr, const char *value, int length) {
    if (attr->parentNode) domNoteForeignMemory(attr->parentNode->ownerDocument);
    char *copy = domStrndup(value, (size_t)length);
    if (!attrValueInline(attr)) domFree(attr->nodeValue);
    attr->nodeFlags &= ~ATTR_VALUE_INLINE;
    attr->nodeValue = copy;
    attr->valueLength = length;
}

void domFreeAttr(domAttrNode *attr) {
    if (!attrValueInline(attr)) domFree(attr->nodeValue);
    freeRecord(attr, attr->nodeFlags & ATTR_IN_ARENA);
}

void domFreeNodeValue(domNode *node, char *value) {
    if (valueInline(node, value)) return;
    domFree(value);
}

void domSetTextValue(domTextNode *node, const char *value, int length) {
    char *copy = static_cast<char *>(domAlloc((size_t)length));
    if (length) memcpy(copy, value, (size_t)length);
    domTextTakeValue(node, copy, length);
}

void domTextTakeValue(domTextNode *node, char *value, int length) {
    domNoteForeignMemory(node->ownerDocument);
    if (!(node->nodeFlags & VALUE_INLINE)) domFree(*domTextValueSlot(node));
    node->nodeFlags &= ~VALUE_INLINE;
    *domTextValueSlot(node) = value;
    node->valueLength = length;
}

domTextNode *domAllocTextRecord(int withLineColumn) {
    auto *t = static_cast<domTextNode *>(domAllocZero(domTextRecordSize(withLineColumn)));
    if (withLineColumn) t->nodeFlags |= HAS_LINE_COLUMN;
    return t;
}

/* =========================================================================
 * Process initialisation
 * ========================================================================= */

TCL_DECLARE_MUTEX(initMutex)
static std::atomic<int> domModuleIsInitialized{0};

void (*domForgetHandleHook)(void *record) = nullptr;

/* Registers the lock pool's finalizer once per process. */
void domModuleInitialize(void) {
    if (domModuleIsInitialized.load(std::memory_order_acquire)) return;
    Tcl_MutexLock(&initMutex);
    if (!domModuleIsInitialized.load(std::memory_order_relaxed)) {
        Tcl_CreateExitHandler(domLocksFinalize, nullptr);
        domModuleIsInitialized.store(1, std::memory_order_release);
    }
    Tcl_MutexUnlock(&initMutex);
}

/* =========================================================================
 * Records
 * ========================================================================= */

size_t domNodeRecordSize(domNodeType type) {
    switch (type) {
    case ELEMENT_NODE: return sizeof(domNode);
    case TEXT_NODE:
    case CDATA_SECTION_NODE:
    case COMMENT_NODE: return kTextFixedSize;
    case PROCESSING_INSTRUCTION_NODE: return sizeof(domProcessingInstructionNode);
    default: return sizeof(domNode);
    }
}

domLineColumn *domNodeLineColumn(domNode *node) {
    if (!(node->nodeFlags & HAS_LINE_COLUMN)) return nullptr;
    return reinterpret_cast<domLineColumn *>(reinterpret_cast<char *>(node) +
                                             domNodeRecordSize(node->nodeType));
}

const char *domInternElementName(domDocument *doc, const char *name) {
    int isNew;
    Tcl_HashEntry *h = Tcl_CreateHashEntry(&doc->elementNameTable, name, &isNew);
    return static_cast<const char *>(Tcl_GetHashKey(&doc->elementNameTable, h));
}

const char *domInternAttributeName(domDocument *doc, const char *name) {
    int isNew;
    Tcl_HashEntry *h = Tcl_CreateHashEntry(&doc->attributeNameTable, name, &isNew);
    return static_cast<const char *>(Tcl_GetHashKey(&doc->attributeNameTable, h));
}

static std::atomic<uint64_t> documentCounter{1};

/* An empty document: root node with the xmlns:xml declaration, no
 * document element. */
domDocument *domCreateDoc(const char *baseURI, int storeLineColumn) {
    domDocument *doc = static_cast<domDocument *>(domAllocZero(sizeof(domDocument)));
    doc->nodeType = DOCUMENT_NODE;
    doc->documentNumber = documentCounter.fetch_add(1, std::memory_order_relaxed);
    doc->lastNamespaceIndex = -1;
    doc->namespaceCapacity = 4;
    doc->namespaces = static_cast<domNS **>(domAllocZero(4 * sizeof(domNS *)));
    doc->baseURITable = static_cast<Tcl_HashTable *>(domAlloc(sizeof(Tcl_HashTable)));
    Tcl_InitHashTable(doc->baseURITable, TCL_ONE_WORD_KEYS);
    domLocksAttach(doc);
    Tcl_InitHashTable(&doc->elementNameTable, TCL_STRING_KEYS);
    Tcl_InitHashTable(&doc->attributeNameTable, TCL_STRING_KEYS);

    size_t size = sizeof(domNode) + (storeLineColumn ? sizeof(domLineColumn) : 0);
    domNode *root = static_cast<domNode *>(domAllocZero(size));
    root->nodeType = ELEMENT_NODE;
    if (storeLineColumn) root->nodeFlags |= HAS_LINE_COLUMN;
    root->ownerDocument = doc;
    root->nodeName = domInternElementName(doc, "");
    root->nodeNumber = doc->nextNodeNumber++;
    doc->rootNode = root;
    if (baseURI) domSetNodeBaseURI(root, baseURI);
    domCreateXMLNamespaceNode(root);
    return doc;
}

/* Sets (or replaces) the node's own base URI entry. */
void domSetNodeBaseURI(domNode *node, const char *uri) {
    domDocument *doc = node->ownerDocument;
    int isNew;
    Tcl_HashEntry *h = Tcl_CreateHashEntry(doc->baseURITable, (char *)node, &isNew);
    if (!isNew) domFree(Tcl_GetHashValue(h));
    Tcl_SetHashValue(h, domStrdup(uri));
    node->nodeFlags |= HAS_BASE_URI;
}

const char *domGetBaseURI(domNode *node) {
    domDocument *doc = node->ownerDocument;
    if (node->nodeType == ATTRIBUTE_NODE) node = coerceToAttrNode(node)->parentNode;
    while (node) {
        if (node->nodeFlags & HAS_BASE_URI) {
            Tcl_HashEntry *h = Tcl_FindHashEntry(doc->baseURITable, (char *)node);
            if (h) return static_cast<const char *>(Tcl_GetHashValue(h));
        }
        node = node->parentNode;
    }
    domNode *root = doc->rootNode;
    if (root && (root->nodeFlags & HAS_BASE_URI)) {
        Tcl_HashEntry *h = Tcl_FindHashEntry(doc->baseURITable, (char *)root);
        if (h) return static_cast<const char *>(Tcl_GetHashValue(h));
    }
    return nullptr;
}

domDocInfo *domEnsureDocInfo(domDocument *doc) {
    if (!doc->docInfo) {
        doc->docInfo = static_cast<domDocInfo *>(domAllocZero(sizeof(domDocInfo)));
    }
    return doc->docInfo;
}

domNode *domNewElementNode(domDocument *doc, const char *tagName) {
    domNoteForeignMemory(doc);
    domNode *node = static_cast<domNode *>(domAllocZero(sizeof(domNode)));
    node->nodeType = ELEMENT_NODE;
    node->ownerDocument = doc;
    node->nodeNumber = doc->nextNodeNumber++;
    node->nodeName = domInternElementName(doc, tagName);
    domPushFragment(node);
    return node;
}

domTextNode *domNewTextNode(domDocument *doc, const char *value, int length, domNodeType type) {
    domNoteForeignMemory(doc);
    domTextNode *node = domAllocTextRecord(0);
    node->nodeType = type;
    node->ownerDocument = doc;
    node->nodeNumber = doc->nextNodeNumber++;
    char *copy = static_cast<char *>(domAlloc(length));
    if (length) memcpy(copy, value, length);
    *domTextValueSlot(node) = copy;
    node->valueLength = length;
    domPushFragment(asNode(node));
    return node;
}

domProcessingInstructionNode *domNewProcessingInstructionNode(
    domDocument *doc, const char *target, int targetLength, const char *data, int dataLength) {
    domNoteForeignMemory(doc);
    auto *node = static_cast<domProcessingInstructionNode *>(
        domAllocZero(sizeof(domProcessingInstructionNode)));
    node->nodeType = PROCESSING_INSTRUCTION_NODE;
    node->ownerDocument = doc;
    node->nodeNumber = doc->nextNodeNumber++;
    node->targetValue = static_cast<char *>(domAlloc(targetLength));
    if (targetLength) memcpy(node->targetValue, target, targetLength);
    node->targetLength = targetLength;
    node->dataValue = static_cast<char *>(domAlloc(dataLength));
    if (dataLength) memcpy(node->dataValue, data, dataLength);
    node->dataLength = dataLength;
    domPushFragment(asNode(node));
    return node;
}

void domEscapeCData(const char *value, int length, Tcl_DString *out) {
    int start = 0;
    for (int i = 0; i < length; i++) {
        const char *rep = nullptr;
        switch (value[i]) {
        case '&': rep = "&amp;"; break;
        case '<': rep = "&lt;"; break;
        case '>': rep = "&gt;"; break;
        default: continue;
        }
        Tcl_DStringAppend(out, value + start, i - start);
        Tcl_DStringAppend(out, rep, -1);
        start = i + 1;
    }
    Tcl_DStringAppend(out, value + start, length - start);
}

static void appendBytes(domTextNode *node, const char *value, int length) {
    if (length <= 0) return;
    domNoteForeignMemory(node->ownerDocument);
    char *grown;
    if (node->nodeFlags & VALUE_INLINE) {
        grown = static_cast<char *>(domAlloc((size_t)node->valueLength + length));
        memcpy(grown, domTextValue(node), (size_t)node->valueLength);
        node->nodeFlags &= ~VALUE_INLINE;
    } else {
        grown = static_cast<char *>(
            domRealloc(*domTextValueSlot(node), (size_t)node->valueLength + length));
    }
    *domTextValueSlot(node) = grown;
    memcpy(grown + node->valueLength, value, length);
    node->valueLength += length;
}

/* Appends bytes to a text node, keeping escaped and verbatim pieces apart
 * when output escaping is disabled for some of them. */
int domAppendData(domTextNode *node, const char *value, int length, int disableOutputEscaping) {
    bool marked = node->nodeFlags & DISABLE_OUTPUT_ESCAPING;
    if (!marked && disableOutputEscaping) {
        Tcl_DString esc;
        Tcl_DStringInit(&esc);
        domEscapeCData(domTextValue(node), node->valueLength, &esc);
        domSetTextValue(node, Tcl_DStringValue(&esc), Tcl_DStringLength(&esc));
        Tcl_DStringFree(&esc);
        node->nodeFlags |= DISABLE_OUTPUT_ESCAPING;
        appendBytes(node, value, length);
    } else if (marked && !disableOutputEscaping) {
        Tcl_DString esc;
        Tcl_DStringInit(&esc);
        domEscapeCData(value, length, &esc);
        appendBytes(node, Tcl_DStringValue(&esc), Tcl_DStringLength(&esc));
        Tcl_DStringFree(&esc);
    } else {
        appendBytes(node, value, length);
    }
    return 0;
}

domTextNode *domAppendNewTextNode(domNode *parent, const char *value, int length,
                                  domNodeType type, int disableOutputEscaping) {
    if (length == 0 && type == TEXT_NODE) return nullptr;
    domNode *lastChild = domLastChild(parent);
    if (type == TEXT_NODE && lastChild && lastChild->nodeType == TEXT_NODE) {
        domTextNode *last = coerceToTextNode(lastChild);
        domAppendData(last, value, length, disableOutputEscaping);
        return last;
    }
    domDocument *doc = parent->ownerDocument;
    domNoteForeignMemory(doc);
    domTextNode *node = domAllocTextRecord(0);
    node->nodeType = type;
    if (disableOutputEscaping) node->nodeFlags |= DISABLE_OUTPUT_ESCAPING;
    node->ownerDocument = doc;
    node->nodeNumber = doc->nextNodeNumber++;
    char *copy = static_cast<char *>(domAlloc(length));
    if (length) memcpy(copy, value, length);
    *domTextValueSlot(node) = copy;
    node->valueLength = length;
    domLinkLastChild(parent, asNode(node));
    return node;
}

domNode *domAppendElementNamed(domNode *parent, const char *name) {
    domDocument *doc = parent->ownerDocument;
    domNoteForeignMemory(doc);
    domNode *node = static_cast<domNode *>(domAllocZero(sizeof(domNode)));
    node->nodeType = ELEMENT_NODE;
    node->ownerDocument = doc;
    node->nodeNumber = doc->nextNodeNumber++;
    node->nodeName = domInternElementName(doc, name);
    domLinkLastChild(parent, node);
    return node;
}

domNode *domAppendLiteralNode(domNode *parent, domNode *literal) {
    return parent ? domAppendElementNamed(parent, literal->nodeName) : nullptr;
}

domDocument *domCreateDocument(const char *uri, const char *documentElementName) {
    domDocument *doc = domCreateDoc(nullptr, 0);
    domNode *node = static_cast<domNode *>(domAllocZero(sizeof(domNode)));
    node->nodeType = ELEMENT_NODE;
    node->ownerDocument = doc;
    node->nodeNumber = doc->nextNodeNumber++;
    node->nodeName = domInternElementName(doc, documentElementName);
    doc->rootNode->firstChild = node;
    node->prevLink = node;
    doc->documentElement = node;
    if (uri) {
        Tcl_DString prefix;
        const char *local;
        domSplitQName(documentElementName, &prefix, &local);
        domNS *ns = domNewNamespace(doc, Tcl_DStringValue(&prefix), uri);
        Tcl_DStringFree(&prefix);
        node->namespaceIndex = ns->index;
        domAddNSToNode(node, ns);
    }
    return doc;
}

domNode *domSetDocumentElement(domDocument *doc) {
    doc->documentElement = nullptr;
    for (domNode *n = doc->rootNode->firstChild; n; n = n->nextSibling) {
        if (n->nodeType == ELEMENT_NODE) {
            doc->documentElement = n;
            return n;
        }
    }
    doc->documentElement = doc->rootNode->firstChild;
    return doc->documentElement;
}

domNS *domGetNamespaceByIndex(domDocument *doc, int index) {
    if (index < 1 || index > doc->lastNamespaceIndex + 1) return nullptr;
    return doc->namespaces[index - 1];
}

const char *domException2String(int code) {
    static const char *const names[] = {
        "OK - no exception", "INDEX_SIZE_ERR", "DOMSTRING_SIZE_ERR", "HIERARCHY_REQUEST_ERR",
        "WRONG_DOCUMENT_ERR", "INVALID_CHARACTER_ERR", "NO_DATA_ALLOWED_ERR",
        "NO_MODIFICATION_ALLOWED_ERR", "NOT_FOUND_ERR", "NOT_SUPPORTED_ERR",
        "INUSE_ATTRIBUTE_ERR"};
    if (code < 0 || code > 10) return "unknown exception";
    return names[code];
}

int domGetLineColumn(domNode *node, int *line, int *column, int *byteIndex) {
    *line = *column = -1;
    switch (node->nodeType) {
    case ELEMENT_NODE: case TEXT_NODE: case CDATA_SECTION_NODE:
    case COMMENT_NODE: case PROCESSING_INSTRUCTION_NODE: break;
    default: return -1;
    }
    domLineColumn *lc = domNodeLineColumn(node);
    if (!lc) return -1;
    *line = lc->line;
    *column = lc->column;
    *byteIndex = lc->byteIndex;
    return 0;
}

/* =========================================================================
 * Walking and renumbering
 * ========================================================================= */

/* Renumbers start, its following siblings and all their descendants, in
 * document order, without recursion. */
void domRenumberTree(domNode *start) {
    domDocument *doc = start->ownerDocument;
    for (domNode *s = start; s; s = s->nextSibling) {
        for (domNode *n = s; n; n = domNextInSubtree(n, s)) n->nodeNumber = doc->nextNodeNumber++;
    }
}

/* A full renumbering starts the counter again, so that it never wraps
 * around: the tree first, then the fragment list, so that no two nodes
 * share a number. */
void domRenumberDocument(domDocument *doc) {
    doc->nextNodeNumber = 0;
    domRenumberTree(doc->rootNode);
    if (doc->fragments) domRenumberTree(doc->fragments);
    doc->nodeFlags &= ~NEEDS_RENUMBERING;
}

/* =========================================================================
 * Freeing and deleting
 * ========================================================================= */

static void forgetIds(domNode *element) {
    domDocument *doc = element->ownerDocument;
    if (!doc->idTable) return;
    for (domAttrNode *a = element->firstAttr; a; a = a->nextSibling) {
        if (!(a->nodeFlags & IS_ID_ATTRIBUTE)) continue;
        Tcl_HashEntry *h = Tcl_FindHashEntry(doc->idTable, a->nodeValue);
        if (h && Tcl_GetHashValue(h) == element) Tcl_DeleteHashEntry(h);
    }
}

static void freeRecordOnly(domNode *node) {
    domDocument *doc = node->ownerDocument;
    if ((domHandleFlags(node) & HAS_HANDLE) && domForgetHandleHook) domForgetHandleHook(node);
    if (node->nodeFlags & HAS_BASE_URI) {
        Tcl_HashEntry *h = Tcl_FindHashEntry(doc->baseURITable, (char *)node);
        if (h) {
            domFree(Tcl_GetHashValue(h));
            Tcl_DeleteHashEntry(h);
        }
    }
    switch (node->nodeType) {
    case ELEMENT_NODE: {
        forgetIds(node);
        domAttrNode *a = node->firstAttr;
        while (a) {
            domAttrNode *next = a->nextSibling;
            domFreeAttr(a);
            a = next;
        }
        break;
    }
    case PROCESSING_INSTRUCTION_NODE: {
        auto *pi = coerceToProcessingInstructionNode(node);
        domFreeNodeValue(node, pi->dataValue);
        domFreeNodeValue(node, pi->targetValue);
        break;
    }
    default:
        domFreeNodeValue(node, domTextValue(coerceToTextNode(node)));
        break;
    }
    freeRecord(node, node->nodeFlags & IN_ARENA);
}

/* Runs visit for every node below top (not top itself): children last to
 * first, each before its own children, without recursion. */
template <class Visit> static void eachBelow(domNode *top, Visit visit) {
    auto parentOf = [top](domNode *n) { return n->parentNode ? n->parentNode : top; };
    domNode *c = top->nodeType == ELEMENT_NODE ? domLastChild(top) : nullptr;
    while (c) {
        visit(c);
        if (c->nodeType == ELEMENT_NODE && c->firstChild) {
            c = domLastChild(c);
            continue;
        }
        while (c != top && !domSiblingBefore(c)) c = parentOf(c);
        if (c == top) break;
        c = domSiblingBefore(c);
    }
}

/* Frees (or in walk-only mode visits) node and its subtree.  While the
 * document is shared the records stay and are only marked deleted.  The
 * walk is iterative: children are visited last to first, each child's
 * callback runs before its own children are visited, and a record is freed
 * only after all its children have been. */
void domFreeNode(domNode *node, domFreeCallback cb, void *clientData, int dontFree) {
    if (!node) return;
    domDocument *doc = node->ownerDocument;

    if (node->nodeType == ATTRIBUTE_NODE) {
        if (dontFree) return;
        domAttrNode *attr = coerceToAttrNode(node);
        attr->nodeFlags |= IS_DELETED;
        if (domIsShared(attr->parentNode->ownerDocument)) return;
        domNode *el = attr->parentNode;
        domAttrNode **pp = &el->firstAttr;
        while (*pp && *pp != attr) pp = &(*pp)->nextSibling;
        if (!*pp) return;
        *pp = attr->nextSibling;
        if ((attr->nodeFlags & IS_ID_ATTRIBUTE) && el->ownerDocument->idTable) {
            Tcl_HashEntry *h = Tcl_FindHashEntry(el->ownerDocument->idTable, attr->nodeValue);
            if (h && Tcl_GetHashValue(h) == el) Tcl_DeleteHashEntry(h);
        }
        domFreeAttr(attr);
        return;
    }

    bool keep = dontFree || domIsShared(doc);
    if (!dontFree) node->nodeFlags |= IS_DELETED;
    if (node->nodeType != ELEMENT_NODE) {
        if (!keep) freeRecordOnly(node);
        return;
    }
    /* Only the root node has children without parentNode, and it can only
     * be reached as 'node' itself. */
    auto parentOf = [node](domNode *n) { return n->parentNode ? n->parentNode : node; };

    if (keep) {
        /* Visit every node below 'node'; nothing is unlinked. */
        eachBelow(node, [&](domNode *c) {
            if (cb) cb(c, clientData);
            if (!dontFree) c->nodeFlags |= IS_DELETED;
        });
        return;
    }

    /* Post-order freeing: descend to the last child (running its callback
     * first), free leaves and unlink them from their parent, climb. */
    domNode *n = node;
    for (;;) {
        if (n->nodeType == ELEMENT_NODE && n->firstChild) {
            domNode *c = domLastChild(n);
            if (cb) cb(c, clientData);
            c->nodeFlags |= IS_DELETED;
            n = c;
            continue;
        }
        if (n == node) {
            freeRecordOnly(n);
            return;
        }
        domNode *p = parentOf(n);
        /* n is p's last child */
        if (domNode *prev = domSiblingBefore(n)) {
            prev->nextSibling = nullptr;
            p->firstChild->prevLink = prev;
        } else {
            p->firstChild = nullptr;
        }
        freeRecordOnly(n);
        n = p;
    }
}

/* Adds a node deleted while its document is shared to the document's
 * pending deletions. */
static void parkDeleted(domDocument *doc, domNode *node) {
    if (doc->pendingCount == doc->pendingCapacity) {
        size_t cap = doc->pendingCapacity ? doc->pendingCapacity * 2 : 16;
        doc->pendingDeletes =
            static_cast<domNode **>(domRealloc(doc->pendingDeletes, cap * sizeof(domNode *)));
        doc->pendingCapacity = cap;
    }
    doc->pendingDeletes[doc->pendingCount++] = node;
}

/* Unlinks node from its list, runs the callback and frees (or, while the
 * document is shared, marks and parks) it with its subtree. */
int domDeleteNode(domNode *node, domFreeCallback cb, void *clientData) {
    if (node->nodeType == ATTRIBUTE_NODE) DOM_PANIC("domDeleteNode on an attribute node");
    domDocument *doc = node->ownerDocument;
    domNode *parent = node->parentNode;
    domUnlinkNode(node);
    if (!parent) domSetDocumentElement(doc);
    if (cb) cb(node, clientData);
    if (domIsShared(doc)) {
        /* Parked apart from the tree.  The node keeps its own links: no
         * live node points to it any more, while a walk that stands on it
         * (a script callback deleted the node under an XPath step) goes on
         * from where it stood. */
        node->nodeFlags |= IS_DELETED;
        parkDeleted(doc, node);
        domFreeNode(node, cb, clientData, 0);
        return 0;
    }
    node->prevLink = nullptr;
    node->nextSibling = nullptr;
    domFreeNode(node, cb, clientData, 0);
    return 0;
}

/* The root node with its tree, then the fragment list: the callback before
 * each top node, and freed (or only walked with dontFree) with its subtree. */
static void eachTopNode(domDocument *doc, domFreeCallback cb, void *clientData, int dontFree) {
    if (doc->rootNode) {
        if (cb) cb(doc->rootNode, clientData);
        domFreeNode(doc->rootNode, cb, clientData, dontFree);
    }
    domNode *n = doc->fragments;
    while (n) {
        domNode *next = n->nextSibling;
        if (cb) cb(n, clientData);
        domFreeNode(n, cb, clientData, dontFree);
        n = next;
    }
}

void domWalkDocument(domDocument *doc, domFreeCallback cb, void *clientData) {
    if (cb) eachTopNode(doc, cb, clientData, 1);
}

#ifdef SYLV_CHECK_BULK_FREE
/* Checking builds: a document freed chunk by chunk really has all its
 * records and values inline in its own arena, and handle flags only where
 * the document knows of them. */
static void checkArenaOnly(domDocument *doc, domNode *top) {
    auto own = [doc](const void *record, bool inArena) {
        if (!inArena || chunkOf(record)->arena != doc->arena)
            DOM_PANIC("a record outside the arena of a document freed by chunks");
    };
    for (domNode *n = top; n; n = domNextInSubtree(n, top)) {
        if (n == doc->rootNode) continue;
        own(n, n->nodeFlags & IN_ARENA);
        if (domHandleFlags(n) && !doc->nodeHandlesGiven)
            DOM_PANIC("handle flags the document does not know of");
        switch (n->nodeType) {
        case ELEMENT_NODE:
            for (domAttrNode *a = n->firstAttr; a; a = a->nextSibling) {
                own(a, a->nodeFlags & ATTR_IN_ARENA);
                if (!attrValueInline(a)) DOM_PANIC("an attribute value outside the arena");
            }
            break;
        case PROCESSING_INSTRUCTION_NODE:
            if (!valueInline(n, coerceToProcessingInstructionNode(n)->targetValue) ||
                !valueInline(n, coerceToProcessingInstructionNode(n)->dataValue))
                DOM_PANIC("a value outside the arena");
            break;
        default:
            if (!valueInline(n, domTextValue(coerceToTextNode(n))))
                DOM_PANIC("a value outside the arena");
            break;
        }
    }
}
#endif

/* Runs cb for every node of top's subtree (top too, unless it is the root
 * node, which is freed on its own) that has handle flags, in the order of
 * domFreeNode, and makes the handle layer forget those with handles;
 * nothing is freed or changed. */
static void visitHandled(domNode *top, domFreeCallback cb, void *clientData) {
    auto one = [cb, clientData](domNode *n) {
        unsigned char flags = domHandleFlags(n);
        if (!flags) return;
        if (cb) cb(n, clientData);
        if ((flags & HAS_HANDLE) && domForgetHandleHook) domForgetHandleHook(n);
    };
    if (top != top->ownerDocument->rootNode) one(top);
    eachBelow(top, one);
}

/* Frees the tree of a document whose records all live in its own arena
 * (arenaOnly): only nodes with handle flags get work of their own, the
 * records go with their chunks (closeArena). */
static void freeArenaTree(domDocument *doc, domFreeCallback cb, void *clientData) {
    domNode *root = doc->rootNode;
#ifdef SYLV_CHECK_BULK_FREE
    checkArenaOnly(doc, root);
    for (domNode *n = doc->fragments; n; n = n->nextSibling) checkArenaOnly(doc, n);
#endif
    if (__atomic_load_n(&doc->nodeHandlesGiven, __ATOMIC_RELAXED)) {
        visitHandled(root, cb, clientData);
        for (domNode *n = doc->fragments; n; n = n->nextSibling) visitHandled(n, cb, clientData);
    }
    /* The root node and its attributes come from the general allocator. */
    if (cb) cb(root, clientData);
    freeRecordOnly(root);
}

/* Frees the document with everything it owns. */
void domFreeDocument(domDocument *doc, domFreeCallback cb, void *clientData) {
    /* The shared state does not apply while the document itself goes:
     * nobody else holds or pins it any more. */
    doc->refCount.store(0, std::memory_order_relaxed);
    doc->pinCount.store(0, std::memory_order_relaxed);
    bool byChunks = doc->arenaOnly && doc->rootNode;
    if (byChunks) freeArenaTree(doc, cb, clientData);
    else eachTopNode(doc, cb, clientData, 0);
    doc->rootNode = nullptr;
    doc->fragments = nullptr;

    /* Nodes parked while the document was shared: free them before the side
     * tables go, so that their entries are removed from live tables. */
    for (size_t i = 0; i < doc->pendingCount; i++) {
#ifdef SYLV_CHECK_BULK_FREE
        if (byChunks) checkArenaOnly(doc, doc->pendingDeletes[i]);
#endif
        domFreeNode(doc->pendingDeletes[i], nullptr, nullptr, 0);
    }
    domFree(doc->pendingDeletes);
    doc->pendingDeletes = nullptr;
    doc->pendingCount = doc->pendingCapacity = 0;

    for (int i = 0; i <= doc->lastNamespaceIndex; i++) {
        domFree(doc->namespaces[i]->uri);
        domFree(doc->namespaces[i]->prefix);
        domFree(doc->namespaces[i]);
    }
    domFree(doc->namespaces);
    if (doc->xpathPrefixMappings) {
        for (char **p = doc->xpathPrefixMappings; *p; p++) domFree(*p);
        domFree(doc->xpathPrefixMappings);
    }
    if (doc->docInfo) {
        domDocInfo *di = doc->docInfo;
        domFree(di->publicId);
        domFree(di->systemId);
        domFree(di->internalSubset);
        domFree(di->encoding);
        domFree(di->method);
        domFree(di->mediaType);
        if (di->cdataSectionElements) {
            Tcl_DeleteHashTable(di->cdataSectionElements);
            domFree(di->cdataSectionElements);
        }
        domFree(di);
    }
    Tcl_HashSearch search;
    Tcl_HashEntry *h;
    if (doc->idTable) {
        Tcl_DeleteHashTable(doc->idTable);
        domFree(doc->idTable);
    }
    if (doc->unparsedEntityTable) {
        for (h = Tcl_FirstHashEntry(doc->unparsedEntityTable, &search); h;
             h = Tcl_NextHashEntry(&search))
            domFree(Tcl_GetHashValue(h));
        Tcl_DeleteHashTable(doc->unparsedEntityTable);
        domFree(doc->unparsedEntityTable);
    }
    for (h = Tcl_FirstHashEntry(doc->baseURITable, &search); h; h = Tcl_NextHashEntry(&search))
        domFree(Tcl_GetHashValue(h));
    Tcl_DeleteHashTable(doc->baseURITable);
    domFree(doc->baseURITable);
    if (doc->xpathCache) {
        for (h = Tcl_FirstHashEntry(doc->xpathCache, &search); h; h = Tcl_NextHashEntry(&search))
            if (doc->xpathCacheFree) doc->xpathCacheFree(Tcl_GetHashValue(h));
        Tcl_DeleteHashTable(doc->xpathCache);
        domFree(doc->xpathCache);
    }
    domFree(doc->externalEntityCommand);
    Tcl_DeleteHashTable(&doc->elementNameTable);
    Tcl_DeleteHashTable(&doc->attributeNameTable);
    domLocksDetach(doc);
    closeArena(doc, byChunks);
    domFree(doc);
}
