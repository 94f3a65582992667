/*
 * handles.cpp --
 *
 *	Document and node handles: the registry that makes every handle a
 *	checked reference, the "sylv-node" value type, node and document object
 *	commands, traced document variables, the shared-document table with
 *	its holds, and pins.
 */

#include "script/tcldom.h"

#include <cstdio>

/* =========================================================================
 * Per-interpreter settings
 * ========================================================================= */

/* The settings of the interpreter used last on this thread: most calls
 * come from one interpreter, and the associated-data lookup is a string
 * hash lookup.  Cleared when that interpreter's settings go. */
static thread_local Tcl_Interp *cachedInterp = nullptr;
static thread_local domInterpData *cachedInfo = nullptr;

static void releaseTokenHolds(Tcl_Interp *interp, domInterpData *info);

static void freeInterpData(ClientData cd, Tcl_Interp *interp) {
    domInterpData *info = static_cast<domInterpData *>(cd);
    if (cachedInterp == interp || cachedInfo == info) {
        cachedInterp = nullptr;
        cachedInfo = nullptr;
    }
    releaseTokenHolds(interp, info);
    Tcl_DeleteHashTable(&info->tokenHolds);
    /* An interpreter's commands are deleted before its associated data, so
     * no node command (whose record points here) outlives this. */
    Tcl_DeleteHashTable(&info->nodeCommands);
    ckfree(reinterpret_cast<char *>(info));
}

domInterpData *tcldom_getInterpData(Tcl_Interp *interp) {
    if (interp == cachedInterp) return cachedInfo;
    domInterpData *info =
        static_cast<domInterpData *>(Tcl_GetAssocData(interp, "sylv_data", nullptr));
    if (!info) {
        info = reinterpret_cast<domInterpData *>(ckalloc(sizeof(domInterpData)));
        memset(info, 0, sizeof(*info));
        Tcl_InitHashTable(&info->nodeCommands, TCL_ONE_WORD_KEYS);
        Tcl_InitHashTable(&info->tokenHolds, TCL_ONE_WORD_KEYS);
        Tcl_SetAssocData(interp, "sylv_data", freeInterpData, info);
    }
    cachedInterp = interp;
    cachedInfo = info;
    return info;
}

/* =========================================================================
 * The handle registry
 *
 * Node ids are handed out once, in order, and never reused.  A node in the
 * registry carries HAS_HANDLE; when its record is freed the DOM calls
 * forgetHandle, so a stale id finds nothing.  Returning many nodes at once
 * (a node-set of thousands) must cost little per node, so neither map
 * allocates per entry:
 *   id -> node   a direct index: pages of kIdPage slots in a directory; a
 *                page goes when its last id is forgotten, and an id outside
 *                the pages handed out (a forged one) finds nothing
 *   node -> id   an open-addressing table of (node, id) pairs
 * ========================================================================= */

TCL_DECLARE_MUTEX(registryMutex)
static int registryReady = 0;
static uintptr_t nextNodeId = 1;

namespace {

constexpr uintptr_t kIdPage = 4096;

struct IdPage {
    domNode *nodes[kIdPage];
    unsigned live;
};

IdPage **idPages = nullptr;       /* page i holds the ids i * kIdPage ... */
uintptr_t idPageCap = 0;

struct NodeSlot {
    domNode *node;                /* null: empty; kGone: an erased entry */
    uintptr_t id;
};
domNode *const kGone = reinterpret_cast<domNode *>(uintptr_t(1));

NodeSlot *nodeSlots = nullptr;
size_t nodeCap = 0;               /* a power of two */
size_t nodeUsed = 0;              /* live and erased entries */
size_t nodeLive = 0;

inline size_t slotOf(domNode *node) {
    uint64_t h = (uint64_t)reinterpret_cast<uintptr_t>(node) * 0x9E3779B97F4A7C15ull;
    return (size_t)(h >> 20) & (nodeCap - 1);
}

/* (under registryMutex) The slot holding node, or null. */
NodeSlot *findSlot(domNode *node) {
    if (!nodeCap) return nullptr;
    for (size_t i = slotOf(node);; i = (i + 1) & (nodeCap - 1)) {
        NodeSlot *sl = &nodeSlots[i];
        if (sl->node == node) return sl;
        if (!sl->node) return nullptr;
    }
}

void growSlots() {
    size_t cap = 1024;
    while (cap < 4 * (nodeLive + 1)) cap *= 2;
    NodeSlot *old = nodeSlots;
    size_t oldCap = nodeCap;
    nodeSlots = reinterpret_cast<NodeSlot *>(ckalloc(cap * sizeof(NodeSlot)));
    memset(nodeSlots, 0, cap * sizeof(NodeSlot));
    nodeCap = cap;
    nodeUsed = nodeLive;
    for (size_t i = 0; i < oldCap; i++) {
        if (!old[i].node || old[i].node == kGone) continue;
        size_t j = slotOf(old[i].node);
        while (nodeSlots[j].node) j = (j + 1) & (nodeCap - 1);
        nodeSlots[j] = old[i];
    }
    if (old) ckfree(reinterpret_cast<char *>(old));
}

/* (under registryMutex) Enters node, which is not in the table. */
void insertSlot(domNode *node, uintptr_t id) {
    if (4 * (nodeUsed + 1) > 3 * nodeCap) growSlots();
    size_t i = slotOf(node);
    while (nodeSlots[i].node && nodeSlots[i].node != kGone) i = (i + 1) & (nodeCap - 1);
    if (!nodeSlots[i].node) nodeUsed++;
    nodeSlots[i].node = node;
    nodeSlots[i].id = id;
    nodeLive++;
}

/* (under registryMutex) */
void setIdNode(uintptr_t id, domNode *node) {
    uintptr_t page = id / kIdPage;
    if (page >= idPageCap) {
        uintptr_t cap = idPageCap ? 2 * idPageCap : 64;
        while (cap <= page) cap *= 2;
        idPages = reinterpret_cast<IdPage **>(
            ckrealloc(reinterpret_cast<char *>(idPages), cap * sizeof(IdPage *)));
        memset(idPages + idPageCap, 0, (cap - idPageCap) * sizeof(IdPage *));
        idPageCap = cap;
    }
    /* a page whose ids all went while it was being filled goes now */
    if (id % kIdPage == 0 && page > 0 && idPages[page - 1] && idPages[page - 1]->live == 0) {
        ckfree(reinterpret_cast<char *>(idPages[page - 1]));
        idPages[page - 1] = nullptr;
    }
    IdPage *pg = idPages[page];
    if (!pg) {
        pg = reinterpret_cast<IdPage *>(ckalloc(sizeof(IdPage)));
        memset(pg, 0, sizeof(IdPage));
        idPages[page] = pg;
    }
    pg->nodes[id % kIdPage] = node;
    pg->live++;
}

/* (under registryMutex) The node of id, or null for an id forgotten or
 * never handed out. */
domNode *idNode(uintptr_t id) {
    if (id == 0 || id >= nextNodeId) return nullptr;
    IdPage *pg = idPages[id / kIdPage];
    return pg ? pg->nodes[id % kIdPage] : nullptr;
}

/* (under registryMutex) */
void clearId(uintptr_t id) {
    uintptr_t page = id / kIdPage;
    IdPage *pg = page < idPageCap ? idPages[page] : nullptr;
    if (!pg || !pg->nodes[id % kIdPage]) return;
    pg->nodes[id % kIdPage] = nullptr;
    /* the page new ids still go to stays */
    if (--pg->live == 0 && page != nextNodeId / kIdPage) {
        ckfree(reinterpret_cast<char *>(pg));
        idPages[page] = nullptr;
    }
}

} // namespace

static void forgetHandle(void *record) {
    Tcl_MutexLock(&registryMutex);
    NodeSlot *sl = findSlot(static_cast<domNode *>(record));
    if (sl) {
        clearId(sl->id);
        sl->node = kGone;
        sl->id = 0;
        nodeLive--;
    }
    Tcl_MutexUnlock(&registryMutex);
}

static void initRegistry() {
    Tcl_MutexLock(&registryMutex);
    if (!registryReady) {
        registryReady = 1;
        domForgetHandleHook = forgetHandle;
    }
    Tcl_MutexUnlock(&registryMutex);
}

/* (under registryMutex) The id of node, registering it on first use. */
static uintptr_t registerNode(domNode *node) {
    /* HAS_HANDLE is set only here, after the node entered the table */
    NodeSlot *sl = (domHandleFlags(node) & HAS_HANDLE) ? findSlot(node) : nullptr;
    if (sl) return sl->id;
    uintptr_t id = nextNodeId++;
    setIdNode(id, node);
    insertSlot(node, id);
    domSetHandleFlags(node, HAS_HANDLE);
    return id;
}

uintptr_t tcldom_nodeId(domNode *node) {
    Tcl_MutexLock(&registryMutex);
    uintptr_t id = registerNode(node);
    Tcl_MutexUnlock(&registryMutex);
    return id;
}

void tcldom_nodeIds(domNode *const *nodes, size_t n, uintptr_t *ids) {
    Tcl_MutexLock(&registryMutex);
    for (size_t i = 0; i < n; i++) {
        /* the table slots of nodes a few places ahead, asked for early:
         * the nodes of a large result are spread over the table */
        if (i + 8 < n && nodeCap) __builtin_prefetch(&nodeSlots[slotOf(nodes[i + 8])]);
        ids[i] = registerNode(nodes[i]);
    }
    Tcl_MutexUnlock(&registryMutex);
}

domNode *tcldom_nodeById(uintptr_t id) {
    Tcl_MutexLock(&registryMutex);
    domNode *node = idNode(id);
    Tcl_MutexUnlock(&registryMutex);
    return node;
}

/* The id of a node already in the registry, or 0. */
static uintptr_t knownNodeId(domNode *node) {
    if (!(domHandleFlags(node) & HAS_HANDLE)) return 0;
    Tcl_MutexLock(&registryMutex);
    NodeSlot *sl = findSlot(node);
    uintptr_t id = sl ? sl->id : 0;
    Tcl_MutexUnlock(&registryMutex);
    return id;
}

void tcldom_docName(domDocument *doc, char *buf) {
    sprintf(buf, "domDoc%p", reinterpret_cast<void *>((uintptr_t)doc->documentNumber));
}

/* Parses the identity after a handle prefix: one "%p" and nothing else. */
static int parseIdentity(const char *text, uintptr_t *id) {
    void *p = nullptr;
    int consumed = -1;
    if (text[0] == '\0') return 0;
    if (sscanf(text, "%p%n", &p, &consumed) != 1 || consumed < 0 || text[consumed] != '\0')
        return 0;
    *id = reinterpret_cast<uintptr_t>(p);
    return *id != 0;
}

/* =========================================================================
 * The "sylv-node" value type
 * ========================================================================= */

static void updateNodeString(Tcl_Obj *obj);
static int setSylvNodeFromAny(Tcl_Interp *interp, Tcl_Obj *obj);

const Tcl_ObjType tcldom_NodeObjType = {
    "sylv-node", nullptr, nullptr, updateNodeString, setSylvNodeFromAny};

static void updateNodeString(Tcl_Obj *obj) {
    char buf[48];
    uintptr_t id = reinterpret_cast<uintptr_t>(obj->internalRep.twoPtrValue.ptr1);
    int len = sprintf(buf, "domNode%p", reinterpret_cast<void *>(id));
    obj->bytes = static_cast<char *>(ckalloc(len + 1));
    memcpy(obj->bytes, buf, len + 1);
    obj->length = len;
}

/* Node command record: the node's id and the interpreter's settings. */
struct NodeCmdRec {
    uintptr_t      id;
    domInterpData *info;
};

/* Resolves a handle text (and, failing that, a command of that name) to a
 * live node id.  Returns 1 on success; 0 with *badCommand set when the name
 * is a command of another kind. */
static int resolveNodeName(Tcl_Interp *interp, const char *name, uintptr_t *id, int *badCommand) {
    *badCommand = 0;
    if (strncmp(name, "domNode", 7) != 0) return 0;
    if (parseIdentity(name + 7, id) && tcldom_nodeById(*id)) return 1;
    Tcl_CmdInfo ci;
    if (interp && Tcl_GetCommandInfo(interp, name, &ci)) {
        if (ci.isNativeObjectProc && ci.objProc == tcldom_NodeObjCmd && ci.objClientData) {
            *id = static_cast<NodeCmdRec *>(ci.objClientData)->id;
            return 1;
        }
        *badCommand = 1;
    }
    return 0;
}

static int setSylvNodeFromAny(Tcl_Interp *interp, Tcl_Obj *obj) {
    if (obj->typePtr == &tcldom_NodeObjType) return TCL_OK;
    const char *name = Tcl_GetString(obj);
    uintptr_t id;
    int bad;
    if (!resolveNodeName(interp, name, &id, &bad)) {
        if (interp) {
            Tcl_SetObjResult(interp, Tcl_ObjPrintf(bad ? "Parameter \"%s\" is not a domNode object command"
                                                       : "Parameter \"%s\" is not a domNode.",
                                                   name));
        }
        return TCL_ERROR;
    }
    if (obj->typePtr && obj->typePtr->freeIntRepProc) obj->typePtr->freeIntRepProc(obj);
    obj->internalRep.twoPtrValue.ptr1 = reinterpret_cast<void *>(id);
    obj->internalRep.twoPtrValue.ptr2 = nullptr;
    obj->typePtr = &tcldom_NodeObjType;
    return TCL_OK;
}

static domNode *checkLive(Tcl_Interp *interp, domNode *node, const char *name) {
    if (!node) {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("Parameter \"%s\" is not a domNode.", name));
        return nullptr;
    }
    if (node->nodeFlags & IS_DELETED) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("node has been deleted", -1));
        return nullptr;
    }
    return node;
}

domNode *tcldom_getNodeFromObj(Tcl_Interp *interp, Tcl_Obj *value) {
    if (value->typePtr == &tcldom_NodeObjType) {
        uintptr_t id = reinterpret_cast<uintptr_t>(value->internalRep.twoPtrValue.ptr1);
        return checkLive(interp, tcldom_nodeById(id), Tcl_GetString(value));
    }
    domInterpData *info = tcldom_getInterpData(interp);
    if (info->tokensOnly) {
        if (setSylvNodeFromAny(interp, value) != TCL_OK) return nullptr;
        uintptr_t id = reinterpret_cast<uintptr_t>(value->internalRep.twoPtrValue.ptr1);
        return checkLive(interp, tcldom_nodeById(id), Tcl_GetString(value));
    }
    const char *name = Tcl_GetString(value);
    uintptr_t id;
    int bad;
    if (!resolveNodeName(interp, name, &id, &bad)) {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf(bad ? "Parameter \"%s\" is not a domNode object command."
                                                   : "Parameter \"%s\" is not a domNode.",
                                               name));
        return nullptr;
    }
    return checkLive(interp, tcldom_nodeById(id), name);
}

domNode *tcldom_getNodeFromName(Tcl_Interp *interp, const char *name, const char **errorText) {
    uintptr_t id;
    int bad;
    if (!resolveNodeName(interp, name, &id, &bad)) {
        *errorText = bad ? "parameter not a domNode object command!" : "parameter not a domNode!";
        return nullptr;
    }
    domNode *node = tcldom_nodeById(id);
    if (!node) {
        *errorText = "parameter not a domNode!";
        return nullptr;
    }
    if (node->nodeFlags & IS_DELETED) {
        *errorText = "node has been deleted";
        return nullptr;
    }
    return node;
}

/* =========================================================================
 * Node commands
 * ========================================================================= */

static void nodeCmdDeleteProc(ClientData cd) {
    NodeCmdRec *rec = static_cast<NodeCmdRec *>(cd);
    Tcl_HashEntry *h =
        Tcl_FindHashEntry(&rec->info->nodeCommands, reinterpret_cast<char *>(rec->id));
    if (h) Tcl_DeleteHashEntry(h);
    ckfree(reinterpret_cast<char *>(rec));
}

uintptr_t tcldom_nodeCmdId(ClientData cd) { return static_cast<NodeCmdRec *>(cd)->id; }

void tcldom_createNodeObj(Tcl_Interp *interp, domNode *node, char *nameBuffer) {
    uintptr_t id = tcldom_nodeId(node);
    sprintf(nameBuffer, "domNode%p", reinterpret_cast<void *>(id));
    domInterpData *info = tcldom_getInterpData(interp);
    if (info->tokensOnly) return;
    if (Tcl_FindHashEntry(&info->nodeCommands, reinterpret_cast<char *>(id))) return;
    /* A command of that name that is not ours is left alone: replacing it
     * would run its delete traces while the caller walks the tree.  The
     * handle still resolves through domNode. */
    Tcl_CmdInfo ci;
    if (Tcl_GetCommandInfo(interp, nameBuffer, &ci)) return;
    NodeCmdRec *rec = reinterpret_cast<NodeCmdRec *>(ckalloc(sizeof(NodeCmdRec)));
    rec->id = id;
    rec->info = info;
    Tcl_Command cmd = Tcl_CreateObjCommand(interp, nameBuffer, tcldom_NodeObjCmd, rec,
                                           nodeCmdDeleteProc);
    int isNew;
    Tcl_HashEntry *h =
        Tcl_CreateHashEntry(&info->nodeCommands, reinterpret_cast<char *>(id), &isNew);
    Tcl_SetHashValue(h, cmd);
    domSetHandleFlags(node, HAS_NODE_COMMAND);
}

Tcl_Obj *tcldom_newNodeToken(uintptr_t id) {
    Tcl_Obj *obj = Tcl_NewObj();
    Tcl_InvalidateStringRep(obj);
    obj->internalRep.twoPtrValue.ptr1 = reinterpret_cast<void *>(id);
    obj->internalRep.twoPtrValue.ptr2 = nullptr;
    obj->typePtr = &tcldom_NodeObjType;
    return obj;
}

Tcl_Obj *tcldom_returnNodeObj(Tcl_Interp *interp, domNode *node) {
    if (!node) return Tcl_NewObj();
    domInterpData *info = tcldom_getInterpData(interp);
    uintptr_t id;
    if (!info->tokensOnly) {
        char buf[48];
        tcldom_createNodeObj(interp, node, buf);
        id = knownNodeId(node);
    } else {
        id = tcldom_nodeId(node);
    }
    return tcldom_newNodeToken(id);
}

int tcldom_setInterpAndReturnVar(Tcl_Interp *interp, domNode *node, int setVariable,
                                 Tcl_Obj *varName) {
    Tcl_Obj *value = node ? tcldom_returnNodeObj(interp, node) : Tcl_NewObj();
    Tcl_IncrRefCount(value);
    if (setVariable && !Tcl_ObjSetVar2(interp, varName, nullptr, value, TCL_LEAVE_ERR_MSG)) {
        Tcl_DecrRefCount(value);
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, value);
    Tcl_DecrRefCount(value);
    return TCL_OK;
}

tcldom_CommandSweep::tcldom_CommandSweep(Tcl_Interp *i)
    : interp(i), info(tcldom_getInterpData(i)) {}

tcldom_CommandSweep::~tcldom_CommandSweep() {
    run();
    ckfree(reinterpret_cast<char *>(ids));
}

void tcldom_CommandSweep::note(domNode *node, void *clientData) {
    if (!(domHandleFlags(node) & HAS_NODE_COMMAND)) return;
    tcldom_CommandSweep *sw = static_cast<tcldom_CommandSweep *>(clientData);
    uintptr_t id = knownNodeId(node);
    if (!id) return;
    if (sw->count == sw->capacity) {
        sw->capacity = sw->capacity ? 2 * sw->capacity : 16;
        sw->ids = reinterpret_cast<uintptr_t *>(
            ckrealloc(reinterpret_cast<char *>(sw->ids), sw->capacity * sizeof(uintptr_t)));
    }
    sw->ids[sw->count++] = id;
    /* other interpreters may still have commands for a shared node */
    if (!domIsShared(node->ownerDocument)) domClearHandleFlags(node, HAS_NODE_COMMAND);
}

void tcldom_CommandSweep::run() {
    int n = count;
    count = 0;
    if (Tcl_InterpDeleted(interp)) return;
    for (int i = 0; i < n; i++) {
        Tcl_HashEntry *h =
            Tcl_FindHashEntry(&info->nodeCommands, reinterpret_cast<char *>(ids[i]));
        if (h) Tcl_DeleteCommandFromToken(interp, static_cast<Tcl_Command>(Tcl_GetHashValue(h)));
    }
}

int tcldom_deleteNodeAndCommands(Tcl_Interp *interp, domNode *node) {
    tcldom_CommandSweep sweep(interp);
    return domDeleteNode(node, sweep.callback(), &sweep);
}

/* =========================================================================
 * The shared-document table and holds
 *
 * Every change of a document's hold fields, and every decision taken on
 * them (is this the last hold? may it be freed now?), happens under
 * tableMutex in one step.  A document found in the table by name gets its
 * new hold in the same step, so that the last holder cannot free it in
 * between.  What one call needs to remember (which interpreter's commands
 * go, whether the tree is only walked) stays in that call, never in the
 * shared record.
 * ========================================================================= */

TCL_DECLARE_MUTEX(tableMutex)
static Tcl_HashTable sharedDocs;
static int sharedDocsReady = 0;

static void finalizeSharedDocs(ClientData) {
    Tcl_MutexLock(&tableMutex);
    if (sharedDocsReady) {
        Tcl_DeleteHashTable(&sharedDocs);
        sharedDocsReady = 0;
    }
    Tcl_MutexUnlock(&tableMutex);
}

void tcldom_initialize(void) {
    initRegistry();
    Tcl_MutexLock(&tableMutex);
    if (!sharedDocsReady) {
        Tcl_InitHashTable(&sharedDocs, TCL_ONE_WORD_KEYS);
        sharedDocsReady = 1;
        Tcl_CreateExitHandler(finalizeSharedDocs, nullptr);
    }
    Tcl_MutexUnlock(&tableMutex);
}

static inline char *docKey(uint64_t id) { return reinterpret_cast<char *>((uintptr_t)id); }

/* (under tableMutex) */
static domDocument *findShared(uint64_t id) {
    Tcl_HashEntry *h = sharedDocsReady ? Tcl_FindHashEntry(&sharedDocs, docKey(id)) : nullptr;
    return h ? static_cast<domDocument *>(Tcl_GetHashValue(h)) : nullptr;
}

domDocument *tcldom_lookupSharedDoc(uint64_t id) {
    Tcl_MutexLock(&tableMutex);
    domDocument *doc = findShared(id);
    Tcl_MutexUnlock(&tableMutex);
    return doc;
}

/* (under tableMutex) The last hold of doc is gone: it leaves the table and
 * is freed now (true) or, while pinned or built, with the last pin. */
static bool lastHoldGone(domDocument *doc) {
    Tcl_HashEntry *h =
        sharedDocsReady ? Tcl_FindHashEntry(&sharedDocs, docKey(doc->documentNumber)) : nullptr;
    doc->refCount.store(0, std::memory_order_relaxed);
    if (!h) return false;   /* never entered, or the table is gone at exit */
    Tcl_DeleteHashEntry(h);
    if (doc->pinCount.load(std::memory_order_relaxed) > 0 || doc->buildOwner) {
        doc->deletePending = 1;
        return false;
    }
    return true;
}

/* Deletes this interpreter's node commands of every node of doc: the tree
 * and the fragment list, walked without changing anything.  The caller's
 * hold keeps the document alive; the read lock keeps writers of other
 * threads out of the tree meanwhile (unless this thread holds the lock
 * already, in a locked script).  The commands go after the walk, with the
 * lock released, for their delete traces may run any script. */
static void deleteInterpNodeCommands(Tcl_Interp *interp, domDocument *doc) {
    if (Tcl_InterpDeleted(interp)) return;
    tcldom_CommandSweep sweep(interp);
    if (!sweep.callback()) return;
    bool lock = !domLocksHeldByCaller(doc->lock);
    if (lock) domLocksLock(doc->lock, 0);
    domWalkDocument(doc, sweep.callback(), &sweep);
    if (lock) domLocksUnlock(doc->lock);
}

static void freeDocumentNow(Tcl_Interp *interp, domDocument *doc) {
    if (!interp || Tcl_InterpDeleted(interp)) {
        domFreeDocument(doc, nullptr, nullptr);
        return;
    }
    tcldom_CommandSweep sweep(interp);
    domFreeDocument(doc, sweep.callback(), &sweep);
}

void tcldom_deleteDoc(Tcl_Interp *interp, domDocument *doc) {
    Tcl_MutexLock(&tableMutex);
    if (doc->refCount.load(std::memory_order_relaxed) == 0) {
        Tcl_MutexUnlock(&tableMutex);   /* no hold left to release */
        return;
    }
    if (doc->buildOwner == interp) {
        /* A build script of this interpreter runs on the document: the
         * release happens when it returns. */
        doc->deferredReleases++;
        Tcl_MutexUnlock(&tableMutex);
        return;
    }
    if (doc->refCount.load(std::memory_order_relaxed) == 1) {
        bool freeIt = lastHoldGone(doc);
        Tcl_MutexUnlock(&tableMutex);
        if (freeIt) freeDocumentNow(interp, doc);
        return;
    }
    Tcl_MutexUnlock(&tableMutex);
    /* Other holders remain: only this interpreter's node commands go.  The
     * hold is dropped after that, and whoever drops the last one frees. */
    deleteInterpNodeCommands(interp, doc);
    Tcl_MutexLock(&tableMutex);
    bool freeIt = false;
    if (doc->refCount.fetch_sub(1, std::memory_order_relaxed) == 1) freeIt = lastHoldGone(doc);
    Tcl_MutexUnlock(&tableMutex);
    if (freeIt) freeDocumentNow(interp, doc);
}

void tcldom_pinDocument(domDocument *doc) {
    Tcl_MutexLock(&tableMutex);
    doc->pinCount.fetch_add(1, std::memory_order_relaxed);
    Tcl_MutexUnlock(&tableMutex);
}

int tcldom_unpinDocument(Tcl_Interp *interp, domDocument *doc) {
    Tcl_MutexLock(&tableMutex);
    unsigned int pins = doc->pinCount.load(std::memory_order_relaxed);
    if (pins > 0) doc->pinCount.store(--pins, std::memory_order_relaxed);
    bool freeIt = pins == 0 && doc->deletePending && !doc->buildOwner &&
                  doc->refCount.load(std::memory_order_relaxed) == 0;
    if (freeIt) doc->deletePending = 0;
    Tcl_MutexUnlock(&tableMutex);
    if (freeIt) freeDocumentNow(interp, doc);
    return freeIt ? 1 : 0;
}

int tcldom_handOverDocument(Tcl_Interp *interp, domDocument *doc) {
    Tcl_MutexLock(&tableMutex);
    unsigned int pins = doc->pinCount.load(std::memory_order_relaxed);
    if (pins > 0) doc->pinCount.store(--pins, std::memory_order_relaxed);
    bool held = doc->refCount.load(std::memory_order_relaxed) > 0;
    bool freeIt = !held && pins == 0 && !doc->buildOwner;
    if (freeIt) doc->deletePending = 0;
    else if (!held) doc->deletePending = 1;   /* the last pin frees it */
    Tcl_MutexUnlock(&tableMutex);
    if (freeIt) freeDocumentNow(interp, doc);
    return freeIt ? 1 : 0;
}

int tcldom_beginBuild(Tcl_Interp *interp, domDocument *doc) {
    Tcl_MutexLock(&tableMutex);
    int mine = doc->buildOwner == nullptr;
    if (mine) doc->buildOwner = interp;
    Tcl_MutexUnlock(&tableMutex);
    return mine;
}

int tcldom_endBuild(Tcl_Interp *interp, domDocument *doc) {
    Tcl_MutexLock(&tableMutex);
    doc->buildOwner = nullptr;
    unsigned int n = doc->deferredReleases;
    doc->deferredReleases = 0;
    Tcl_MutexUnlock(&tableMutex);
    for (unsigned int i = 0; i < n; i++) tcldom_deleteDoc(interp, doc);
    return n > 0;
}

/* Counts one more hold on doc and enters it in the table. */
static void addHold(domDocument *doc) {
    Tcl_MutexLock(&tableMutex);
    int isNew;
    Tcl_HashEntry *h = Tcl_CreateHashEntry(&sharedDocs, docKey(doc->documentNumber), &isNew);
    Tcl_SetHashValue(h, doc);
    doc->refCount.fetch_add(1, std::memory_order_relaxed);
    doc->deletePending = 0;
    Tcl_MutexUnlock(&tableMutex);
}

/* The shared document with that number with one more hold on it, found
 * and held in one step; null when there is none. */
static domDocument *holdShared(uint64_t id) {
    Tcl_MutexLock(&tableMutex);
    domDocument *doc = findShared(id);
    if (doc) doc->refCount.fetch_add(1, std::memory_order_relaxed);
    Tcl_MutexUnlock(&tableMutex);
    return doc;
}

/* Gives back a hold taken by holdShared that turned out not to be needed
 * (the interpreter holds the document already, so it is not the last). */
static void dropSpareHold(domDocument *doc) {
    Tcl_MutexLock(&tableMutex);
    if (doc->refCount.load(std::memory_order_relaxed) > 1)
        doc->refCount.fetch_sub(1, std::memory_order_relaxed);
    Tcl_MutexUnlock(&tableMutex);
}

/* =========================================================================
 * Token holds
 *
 * A handle returned in token mode holds the document without a command
 * that could release it.  Each interpreter keeps its token holds, one per
 * document, so that "delete" and "dom detachDocument" release only a hold
 * it has, and the interpreter's deletion releases the rest.
 * ========================================================================= */

/* Takes note of a token hold; 0 when the interpreter has one already. */
static int noteTokenHold(domInterpData *info, domDocument *doc) {
    int isNew;
    Tcl_HashEntry *h =
        Tcl_CreateHashEntry(&info->tokenHolds, docKey(doc->documentNumber), &isNew);
    if (isNew) Tcl_SetHashValue(h, doc);
    return isNew;
}

static void releaseTokenHold(Tcl_Interp *interp, uint64_t id) {
    domInterpData *info = tcldom_getInterpData(interp);
    Tcl_HashEntry *h = Tcl_FindHashEntry(&info->tokenHolds, docKey(id));
    if (!h) return;
    domDocument *doc = static_cast<domDocument *>(Tcl_GetHashValue(h));
    Tcl_DeleteHashEntry(h);
    tcldom_deleteDoc(interp, doc);
}

static void releaseTokenHolds(Tcl_Interp *interp, domInterpData *info) {
    Tcl_HashSearch search;
    for (Tcl_HashEntry *h = Tcl_FirstHashEntry(&info->tokenHolds, &search); h;
         h = Tcl_FirstHashEntry(&info->tokenHolds, &search)) {
        domDocument *doc = static_cast<domDocument *>(Tcl_GetHashValue(h));
        Tcl_DeleteHashEntry(h);
        tcldom_deleteDoc(interp, doc);
    }
}

/* =========================================================================
 * Document commands and variables
 * ========================================================================= */

void tcldom_docCmdDeleteProc(ClientData cd) {
    domDocCmdData *dinfo = static_cast<domDocCmdData *>(cd);
    domDocument *doc = dinfo->document;
    /* The command stays callable until this returns, and the release runs
     * scripts (delete traces of node commands): they find the command
     * without a document. */
    dinfo->document = nullptr;
    if (doc) tcldom_deleteDoc(dinfo->interp, doc);
    dinfo->cmd = nullptr;
    if (dinfo->traceVarName) return;   /* the trace frees the record */
    ckfree(reinterpret_cast<char *>(dinfo));
}

static char *docTrace(ClientData cd, Tcl_Interp *interp, const char *name1,
                      const char *name2, int flags) {
    domDocCmdData *dinfo = static_cast<domDocCmdData *>(cd);
    if (!dinfo->document) {
        if (!(flags & TCL_INTERP_DESTROYED) && !(flags & TCL_TRACE_UNSETS) &&
            dinfo->traceVarName) {
            Tcl_UntraceVar2(interp, dinfo->traceVarName, nullptr,
                            TCL_TRACE_WRITES | TCL_TRACE_UNSETS, docTrace, cd);
        }
        ckfree(dinfo->traceVarName);
        dinfo->traceVarName = nullptr;
        /* The command is gone and only the record was left for us; or it
         * is being deleted right now and its delete procedure frees the
         * record. */
        if (!dinfo->cmd) ckfree(reinterpret_cast<char *>(dinfo));
        return nullptr;
    }
    if (flags & TCL_TRACE_WRITES) {
        char handle[48];
        tcldom_docName(dinfo->document, handle);
        Tcl_SetVar2(interp, name1, name2, handle, 0);
        return const_cast<char *>("var is read-only");
    }
    if (flags & TCL_TRACE_UNSETS) {
        /* The trace goes with the variable.  Deleting the command releases
         * the document; with no trace name left, its delete procedure frees
         * the record. */
        ckfree(dinfo->traceVarName);
        dinfo->traceVarName = nullptr;
        Tcl_DeleteCommandFromToken(interp, dinfo->cmd);
    }
    return nullptr;
}

int tcldom_isDocCommand(Tcl_Interp *interp, const char *name) {
    Tcl_CmdInfo ci;
    return Tcl_GetCommandInfo(interp, name, &ci) && ci.objProc == tcldom_DocObjCmd &&
           ci.objClientData != nullptr;
}

/* How a returned document handle holds the document. */
enum class HoldMode {
    Take,      /* a new holder (command or token hold) takes a hold */
    Taken,     /* the caller took one already; given back if not needed */
    Owner      /* ownerDocument: only a new command holds */
};

static int returnDocument(Tcl_Interp *interp, domDocument *document, int setVariable,
                          Tcl_Obj *varName, int trace, HoldMode mode) {
    domInterpData *info = tcldom_getInterpData(interp);
    char handle[48];
    tcldom_docName(document, handle);
    int counts = 0;
    domDocCmdData *dinfo = nullptr;
    if (!info->tokensOnly) {
        /* Deleting a document command releases one hold, so every command
         * holds one, also one made for ownerDocument; a command that exists
         * already holds the document for this interpreter. */
        if (!tcldom_isDocCommand(interp, handle)) {
            counts = 1;
            dinfo = reinterpret_cast<domDocCmdData *>(ckalloc(sizeof(domDocCmdData)));
            dinfo->document = document;
            dinfo->interp = interp;
            dinfo->traceVarName = nullptr;
            dinfo->cmd = Tcl_CreateObjCommand(interp, handle, tcldom_DocObjCmd, dinfo,
                                              tcldom_docCmdDeleteProc);
        }
    } else if (mode != HoldMode::Owner) {
        counts = noteTokenHold(info, document);
    }
    if (mode == HoldMode::Taken) {
        if (!counts) dropSpareHold(document);
    } else if (counts) {
        addHold(document);
    }
    if (setVariable) {
        const char *var = Tcl_GetString(varName);
        if (!info->tokensOnly) Tcl_UnsetVar(interp, var, 0);
        if (!Tcl_SetVar(interp, var, handle, TCL_LEAVE_ERR_MSG)) return TCL_ERROR;
        if (trace && dinfo) {
            dinfo->traceVarName = strcpy(static_cast<char *>(ckalloc(strlen(var) + 1)), var);
            Tcl_TraceVar2(interp, var, nullptr, TCL_TRACE_WRITES | TCL_TRACE_UNSETS,
                          docTrace, dinfo);
        }
    }
    Tcl_SetObjResult(interp, Tcl_NewStringObj(handle, -1));
    return TCL_OK;
}

int tcldom_returnDocumentObj(Tcl_Interp *interp, domDocument *document, int setVariable,
                             Tcl_Obj *varName, int trace, int forOwnerDocument) {
    if (!document) {
        if (setVariable) {
            Tcl_UnsetVar(interp, Tcl_GetString(varName), 0);
            Tcl_SetVar(interp, Tcl_GetString(varName), "", 0);
        }
        Tcl_ResetResult(interp);
        return TCL_OK;
    }
    return returnDocument(interp, document, setVariable, varName, trace,
                          forOwnerDocument ? HoldMode::Owner : HoldMode::Take);
}

/* The document number a document name stands for: the handle text, or a
 * document command of this interpreter.  0 with *errorText set when the
 * name is neither. */
static uint64_t docNumberFromName(Tcl_Interp *interp, const char *name, const char **errorText) {
    if (strncmp(name, "domDoc", 6) != 0) {
        *errorText = "parameter not a domDoc!";
        return 0;
    }
    uintptr_t id;
    if (parseIdentity(name + 6, &id)) return id;
    Tcl_CmdInfo ci;
    if (!interp || !Tcl_GetCommandInfo(interp, name, &ci)) {
        *errorText = "parameter not a domDoc!";
        return 0;
    }
    if (ci.objProc != tcldom_DocObjCmd || !ci.objClientData) {
        *errorText = "parameter not a domDoc object command!";
        return 0;
    }
    /* The command's document is held by this interpreter (or is null once
     * the command is being deleted). */
    domDocument *d = static_cast<domDocCmdData *>(ci.objClientData)->document;
    if (!d) *errorText = "parameter not a shared domDoc!";
    return d ? d->documentNumber : 0;
}

domDocument *tcldom_getDocumentFromName(Tcl_Interp *interp, const char *name,
                                        const char **errorText) {
    uint64_t id = docNumberFromName(interp, name, errorText);
    if (!id) return nullptr;
    domDocument *doc = tcldom_lookupSharedDoc(id);
    if (!doc) *errorText = "parameter not a shared domDoc!";
    return doc;
}

int tcldom_attachDocument(Tcl_Interp *interp, const char *name, Tcl_Obj *varName) {
    const char *err = "parameter not a shared domDoc!";
    uint64_t id = docNumberFromName(interp, name, &err);
    domDocument *doc = id ? holdShared(id) : nullptr;
    if (!doc) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(err, -1));
        return TCL_ERROR;
    }
    return returnDocument(interp, doc, varName != nullptr, varName, 1, HoldMode::Taken);
}

int tcldom_releaseDocument(Tcl_Interp *interp, const char *name, domDocument *doc) {
    const char *err = "parameter not a shared domDoc!";
    uint64_t id = doc ? doc->documentNumber : docNumberFromName(interp, name, &err);
    if (!id || (!doc && !tcldom_lookupSharedDoc(id))) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(err, -1));
        return TCL_ERROR;
    }
    char handle[48];
    sprintf(handle, "domDoc%p", reinterpret_cast<void *>((uintptr_t)id));
    if (tcldom_isDocCommand(interp, name)) {
        Tcl_DeleteCommand(interp, name);
    } else if (tcldom_isDocCommand(interp, handle)) {
        Tcl_DeleteCommand(interp, handle);
    } else {
        releaseTokenHold(interp, id);
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/* =========================================================================
 * Shared helpers of the commands
 * ========================================================================= */

int tcldom_setError(Tcl_Interp *interp, const char *message) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj(message, -1));
    return TCL_ERROR;
}

int tcldom_wrongArgs(Tcl_Interp *interp, Tcl_Obj *const objv[], const char *usage) {
    Tcl_Obj *msg = Tcl_ObjPrintf("wrong # args: should be \"%s %s%s%s\"", Tcl_GetString(objv[0]),
                                 Tcl_GetString(objv[1]), usage && *usage ? " " : "",
                                 usage ? usage : "");
    Tcl_SetObjResult(interp, msg);
    Tcl_SetErrorCode(interp, "TCL", "WRONGARGS", nullptr);
    return TCL_ERROR;
}
