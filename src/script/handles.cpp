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

static void freeInterpData(ClientData cd, Tcl_Interp *interp) {
    domInterpData *info = static_cast<domInterpData *>(cd);
    if (cachedInterp == interp || cachedInfo == info) {
        cachedInterp = nullptr;
        cachedInfo = nullptr;
    }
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
        Tcl_SetAssocData(interp, "sylv_data", freeInterpData, info);
    }
    cachedInterp = interp;
    cachedInfo = info;
    return info;
}

/* =========================================================================
 * The handle registry
 *
 * Node ids are handed out once and never reused.  idTable maps id -> node,
 * nodeTable node -> id.  A node in the registry carries HAS_HANDLE; when its
 * record is freed the DOM calls forgetHandle, so a stale id finds nothing.
 * ========================================================================= */

TCL_DECLARE_MUTEX(registryMutex)
static Tcl_HashTable idTable, nodeTable;
static int registryReady = 0;
static uintptr_t nextNodeId = 1;

static void forgetHandle(void *record) {
    Tcl_MutexLock(&registryMutex);
    Tcl_HashEntry *h = Tcl_FindHashEntry(&nodeTable, static_cast<char *>(record));
    if (h) {
        uintptr_t id = reinterpret_cast<uintptr_t>(Tcl_GetHashValue(h));
        Tcl_DeleteHashEntry(h);
        Tcl_HashEntry *h2 = Tcl_FindHashEntry(&idTable, reinterpret_cast<char *>(id));
        if (h2) Tcl_DeleteHashEntry(h2);
    }
    Tcl_MutexUnlock(&registryMutex);
}

static void initRegistry() {
    Tcl_MutexLock(&registryMutex);
    if (!registryReady) {
        Tcl_InitHashTable(&idTable, TCL_ONE_WORD_KEYS);
        Tcl_InitHashTable(&nodeTable, TCL_ONE_WORD_KEYS);
        registryReady = 1;
        domForgetHandleHook = forgetHandle;
    }
    Tcl_MutexUnlock(&registryMutex);
}

uintptr_t tcldom_nodeId(domNode *node) {
    uintptr_t id;
    int isNew;
    Tcl_MutexLock(&registryMutex);
    Tcl_HashEntry *h = Tcl_CreateHashEntry(&nodeTable, reinterpret_cast<char *>(node), &isNew);
    if (isNew) {
        id = nextNodeId++;
        Tcl_SetHashValue(h, reinterpret_cast<ClientData>(id));
        Tcl_HashEntry *h2 = Tcl_CreateHashEntry(&idTable, reinterpret_cast<char *>(id), &isNew);
        Tcl_SetHashValue(h2, node);
        node->nodeFlags |= HAS_HANDLE;
    } else {
        id = reinterpret_cast<uintptr_t>(Tcl_GetHashValue(h));
    }
    Tcl_MutexUnlock(&registryMutex);
    return id;
}

domNode *tcldom_nodeById(uintptr_t id) {
    Tcl_MutexLock(&registryMutex);
    Tcl_HashEntry *h = Tcl_FindHashEntry(&idTable, reinterpret_cast<char *>(id));
    domNode *node = h ? static_cast<domNode *>(Tcl_GetHashValue(h)) : nullptr;
    Tcl_MutexUnlock(&registryMutex);
    return node;
}

/* The id of a node already in the registry, or 0. */
static uintptr_t knownNodeId(domNode *node) {
    if (!(node->nodeFlags & HAS_HANDLE)) return 0;
    Tcl_MutexLock(&registryMutex);
    Tcl_HashEntry *h = Tcl_FindHashEntry(&nodeTable, reinterpret_cast<char *>(node));
    uintptr_t id = h ? reinterpret_cast<uintptr_t>(Tcl_GetHashValue(h)) : 0;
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
    node->nodeFlags |= HAS_NODE_COMMAND;
}

Tcl_Obj *tcldom_returnNodeObj(Tcl_Interp *interp, domNode *node) {
    if (!node) return Tcl_NewObj();
    domInterpData *info = tcldom_getInterpData(interp);
    Tcl_Obj *obj = Tcl_NewObj();
    uintptr_t id;
    if (!info->tokensOnly) {
        char buf[48];
        tcldom_createNodeObj(interp, node, buf);
        id = knownNodeId(node);
    } else {
        id = tcldom_nodeId(node);
    }
    Tcl_InvalidateStringRep(obj);
    obj->internalRep.twoPtrValue.ptr1 = reinterpret_cast<void *>(id);
    obj->internalRep.twoPtrValue.ptr2 = nullptr;
    obj->typePtr = &tcldom_NodeObjType;
    return obj;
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
    if (!(node->nodeFlags & HAS_NODE_COMMAND)) return;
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
    if (!domIsShared(node->ownerDocument)) node->nodeFlags &= ~HAS_NODE_COMMAND;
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
 * ========================================================================= */

TCL_DECLARE_MUTEX(tableMutex)
static Tcl_HashTable sharedDocs;
static int sharedDocsReady = 0;

static void tcldom_Finalize(ClientData) {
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
        Tcl_CreateExitHandler(tcldom_Finalize, nullptr);
    }
    Tcl_MutexUnlock(&tableMutex);
}

static inline char *docKey(uint64_t id) { return reinterpret_cast<char *>((uintptr_t)id); }

domDocument *tcldom_lookupSharedDoc(uint64_t id) {
    Tcl_MutexLock(&tableMutex);
    Tcl_HashEntry *h = sharedDocsReady ? Tcl_FindHashEntry(&sharedDocs, docKey(id)) : nullptr;
    domDocument *doc = h ? static_cast<domDocument *>(Tcl_GetHashValue(h)) : nullptr;
    Tcl_MutexUnlock(&tableMutex);
    return doc;
}

/* Deletes this interpreter's node commands of every node of doc: the tree
 * and the fragment list, walked without freeing anything. */
static void deleteInterpNodeCommands(Tcl_Interp *interp, domDocument *doc) {
    if (Tcl_InterpDeleted(interp)) return;
    tcldom_CommandSweep sweep(interp);
    if (!sweep.callback()) return;
    doc->nodeFlags |= KEEP_ON_FREE;
    domFreeDocument(doc, sweep.callback(), &sweep);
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
    if (doc->refCount > 1) {
        Tcl_MutexUnlock(&tableMutex);
        deleteInterpNodeCommands(interp, doc);
        Tcl_MutexLock(&tableMutex);
        doc->refCount--;
        Tcl_MutexUnlock(&tableMutex);
        return;
    }
    Tcl_HashEntry *h = sharedDocsReady ? Tcl_FindHashEntry(&sharedDocs, docKey(doc->documentNumber))
                                       : nullptr;
    if (doc->pinCount > 0 || (doc->nodeFlags & SCRIPT_BUILD_ACTIVE)) {
        /* The last hold goes while a callback or build still works on the
         * document: nobody can reach it by name any more, and it is freed
         * when the last pin goes. */
        doc->nodeFlags |= DELETE_PENDING;
        if (h) Tcl_DeleteHashEntry(h);
        doc->refCount = 0;
        Tcl_MutexUnlock(&tableMutex);
        return;
    }
    if (!h) {
        Tcl_MutexUnlock(&tableMutex);
        return;
    }
    Tcl_DeleteHashEntry(h);
    doc->refCount = 0;
    Tcl_MutexUnlock(&tableMutex);
    freeDocumentNow(interp, doc);
}

void tcldom_pinDocument(domDocument *doc) {
    Tcl_MutexLock(&tableMutex);
    doc->pinCount++;
    Tcl_MutexUnlock(&tableMutex);
}

int tcldom_unpinDocument(Tcl_Interp *interp, domDocument *doc) {
    Tcl_MutexLock(&tableMutex);
    if (doc->pinCount > 0) doc->pinCount--;
    bool freeIt = doc->pinCount == 0 && (doc->nodeFlags & DELETE_PENDING) && doc->refCount == 0 &&
                  !(doc->nodeFlags & SCRIPT_BUILD_ACTIVE);
    if (freeIt) doc->nodeFlags &= ~DELETE_PENDING;
    Tcl_MutexUnlock(&tableMutex);
    if (freeIt) freeDocumentNow(interp, doc);
    return freeIt ? 1 : 0;
}

/* Counts one more hold on doc and enters it in the table. */
static void addHold(domDocument *doc) {
    Tcl_MutexLock(&tableMutex);
    int isNew;
    Tcl_HashEntry *h = Tcl_CreateHashEntry(&sharedDocs, docKey(doc->documentNumber), &isNew);
    Tcl_SetHashValue(h, doc);
    doc->refCount++;
    doc->nodeFlags &= ~DELETE_PENDING;
    Tcl_MutexUnlock(&tableMutex);
}

/* =========================================================================
 * Document commands and variables
 * ========================================================================= */

void tcldom_docCmdDeleteProc(ClientData cd) {
    domDocCmdData *dinfo = static_cast<domDocCmdData *>(cd);
    domDocument *doc = dinfo->document;
    int hasTrace = dinfo->traceVarName != nullptr;
    if (doc) {
        if (doc->nodeFlags & SCRIPT_BUILD_ACTIVE) {
            doc->nodeFlags |= DELETE_PENDING;
        } else {
            tcldom_deleteDoc(dinfo->interp, doc);
        }
    }
    if (hasTrace) {
        dinfo->document = nullptr;   /* the trace frees the record */
    } else {
        ckfree(reinterpret_cast<char *>(dinfo));
    }
}

static char *tcldom_docTrace(ClientData cd, Tcl_Interp *interp, const char *name1,
                             const char *name2, int flags) {
    domDocCmdData *dinfo = static_cast<domDocCmdData *>(cd);
    if (!dinfo->document) {
        /* The command is gone; only the record was left for us. */
        if (!(flags & TCL_INTERP_DESTROYED) && !(flags & TCL_TRACE_UNSETS) &&
            dinfo->traceVarName) {
            Tcl_UntraceVar2(interp, dinfo->traceVarName, nullptr,
                            TCL_TRACE_WRITES | TCL_TRACE_UNSETS, tcldom_docTrace, cd);
        }
        ckfree(dinfo->traceVarName);
        ckfree(reinterpret_cast<char *>(dinfo));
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
    domInterpData *info = tcldom_getInterpData(interp);
    char handle[48];
    tcldom_docName(document, handle);
    int counts = !forOwnerDocument;
    domDocCmdData *dinfo = nullptr;
    if (!info->tokensOnly) {
        if (tcldom_isDocCommand(interp, handle)) {
            /* This interpreter already holds the document through its
             * command: a second hold could never be released. */
            counts = 0;
        } else {
            /* Deleting a document command releases one hold, so every
             * command holds one, also one made for ownerDocument. */
            counts = 1;
            dinfo = reinterpret_cast<domDocCmdData *>(ckalloc(sizeof(domDocCmdData)));
            dinfo->document = document;
            dinfo->interp = interp;
            dinfo->traceVarName = nullptr;
            document->nodeFlags |= HAS_DOC_COMMAND;
            dinfo->cmd = Tcl_CreateObjCommand(interp, handle, tcldom_DocObjCmd, dinfo,
                                              tcldom_docCmdDeleteProc);
        }
    }
    if (counts) addHold(document);
    if (setVariable) {
        const char *var = Tcl_GetString(varName);
        if (!info->tokensOnly) Tcl_UnsetVar(interp, var, 0);
        if (!Tcl_SetVar(interp, var, handle, TCL_LEAVE_ERR_MSG)) return TCL_ERROR;
        if (trace && dinfo) {
            document->nodeFlags |= HAS_VAR_TRACE;
            dinfo->traceVarName = strcpy(static_cast<char *>(ckalloc(strlen(var) + 1)), var);
            Tcl_TraceVar2(interp, var, nullptr, TCL_TRACE_WRITES | TCL_TRACE_UNSETS,
                          tcldom_docTrace, dinfo);
        }
    }
    Tcl_SetObjResult(interp, Tcl_NewStringObj(handle, -1));
    return TCL_OK;
}

domDocument *tcldom_getDocumentFromName(Tcl_Interp *interp, const char *name,
                                        const char **errorText) {
    if (strncmp(name, "domDoc", 6) != 0) {
        *errorText = "parameter not a domDoc!";
        return nullptr;
    }
    uintptr_t id;
    domDocument *doc = nullptr;
    if (parseIdentity(name + 6, &id)) {
        doc = tcldom_lookupSharedDoc(id);
    } else {
        Tcl_CmdInfo ci;
        if (!interp || !Tcl_GetCommandInfo(interp, name, &ci)) {
            *errorText = "parameter not a domDoc!";
            return nullptr;
        }
        if (ci.objProc != tcldom_DocObjCmd || !ci.objClientData) {
            *errorText = "parameter not a domDoc object command!";
            return nullptr;
        }
        domDocument *d = static_cast<domDocCmdData *>(ci.objClientData)->document;
        if (d) doc = tcldom_lookupSharedDoc(d->documentNumber);
    }
    if (!doc) {
        *errorText = "parameter not a shared domDoc!";
        return nullptr;
    }
    return doc;
}

/* =========================================================================
 * Shared helpers of the commands
 * ========================================================================= */

int tcldom_wrongArgs(Tcl_Interp *interp, Tcl_Obj *const objv[], const char *usage) {
    Tcl_Obj *msg = Tcl_ObjPrintf("wrong # args: should be \"%s %s%s%s\"", Tcl_GetString(objv[0]),
                                 Tcl_GetString(objv[1]), usage && *usage ? " " : "",
                                 usage ? usage : "");
    Tcl_SetObjResult(interp, msg);
    Tcl_SetErrorCode(interp, "TCL", "WRONGARGS", nullptr);
    return TCL_ERROR;
}
