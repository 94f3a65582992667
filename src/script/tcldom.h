/*
 * tcldom.h --
 *
 *	Internal header of the script layer: per-interpreter settings, checked
 *	document and node handles, pins, name and text check wrappers, and the
 *	method table shape shared by the document and node commands.  The
 *	Tcl/UTF-8 boundary is utf8/utf8.h, shared with the event parsers.
 */

#ifndef SYLV_TCLDOM_H
#define SYLV_TCLDOM_H

#include "dom/dom.h"
#include "utf8/utf8.h"
#include <tcl.h>
#include <climits>

/* =========================================================================
 * Per-interpreter settings ("sylv_data")
 * ========================================================================= */

struct domInterpData {
    int storeLineColumn;
    int tokensOnly;
    int skipTextCheck;
    int skipNameCheck;
    int objectCommandMode;       /* 0 automatic, 1 command, 2 token */
    /* Node commands this interpreter created: node id -> Tcl_Command.
     * Releasing a document deletes exactly these commands of its nodes. */
    Tcl_HashTable nodeCommands;
    /* Documents held through handles returned in token mode: document
     * number -> document, at most one hold each (see handles.cpp). */
    Tcl_HashTable tokenHolds;
    int isSafe;                  /* loaded through Sylv_SafeInit */
};

domInterpData *tcldom_getInterpData(Tcl_Interp *interp);

/* Sets message (plain ASCII or Tcl's form) as the result; returns
 * TCL_ERROR. */
int tcldom_setError(Tcl_Interp *interp, const char *message);

/* =========================================================================
 * The dom command (domcmd.cpp)
 * ========================================================================= */

int         tcldom_registerDomCommand(Tcl_Interp *interp);
/* Registers "sylv", DOM building on parser commands (sylvcmd.cpp). */
int         tcldom_sylvCmdInit(Tcl_Interp *interp);
/* The usage text of the dom command, the error of a wrong call (a new
 * value). */
Tcl_Obj    *tcldom_domUsage(void);

/* In "automatic" mode the style of returned handles follows the call:
 * object commands and dom -> commands; domDoc/domNode -> tokens. */
inline void tcldom_autoMode(domInterpData *info, int tokens) {
    if (info->objectCommandMode == 0) info->tokensOnly = tokens;
}

/* =========================================================================
 * Handles
 *
 * A handle's identity text is a registry id printed like a pointer
 * ("domNode0x2a").  Ids are never reused, so a handle of a node that is gone
 * can never resolve to another node that reuses its memory.  Node objects
 * of type "sylv-node" cache the id; resolving them is one hash lookup.
 * ========================================================================= */

extern const Tcl_ObjType tcldom_NodeObjType;

/* The registry id of node, registering it (HAS_HANDLE) on first use. */
uintptr_t   tcldom_nodeId(domNode *node);
/* The same for n nodes at once (ids[i] for nodes[i]), under one lock. */
void        tcldom_nodeIds(domNode *const *nodes, size_t n, uintptr_t *ids);
/* A new value of the node type for a registered id (a token handle). */
Tcl_Obj    *tcldom_newNodeToken(uintptr_t id);
/* The live node with that id, or null. */
domNode    *tcldom_nodeById(uintptr_t id);

void        tcldom_createNodeObj(Tcl_Interp *interp, domNode *node, char *nameBuffer);
Tcl_Obj    *tcldom_returnNodeObj(Tcl_Interp *interp, domNode *node);
int         tcldom_setInterpAndReturnVar(Tcl_Interp *interp, domNode *node, int setVariable,
                                         Tcl_Obj *varName);
int         tcldom_returnDocumentObj(Tcl_Interp *interp, domDocument *document, int setVariable,
                                     Tcl_Obj *varName, int trace, int forOwnerDocument);
/* Resolves a node handle; null with the error in the interpreter.  Nodes
 * flagged deleted are rejected ("node has been deleted"). */
domNode    *tcldom_getNodeFromObj(Tcl_Interp *interp, Tcl_Obj *value);
domNode    *tcldom_getNodeFromName(Tcl_Interp *interp, const char *name, const char **errorText);
domDocument *tcldom_getDocumentFromName(Tcl_Interp *interp, const char *name,
                                        const char **errorText);
/* Releases one hold of this interpreter on the document (its command's or
 * its token hold); frees the document when that was the last hold. */
void        tcldom_deleteDoc(Tcl_Interp *interp, domDocument *document);
/* dom attachDocument: finds the shared document named and takes this
 * interpreter's hold on it in one step; returns its handle (and sets
 * varName when given). */
int         tcldom_attachDocument(Tcl_Interp *interp, const char *name, Tcl_Obj *varName);
/* The delete method and dom detachDocument: releases this interpreter's
 * hold on the document named (doc when already resolved, else null):
 * deletes the document command of that name or of the document's handle,
 * else gives back its token hold.  Result empty; an error only for a name
 * that is not a shared document. */
int         tcldom_releaseDocument(Tcl_Interp *interp, const char *name, domDocument *doc);
void        tcldom_docCmdDeleteProc(ClientData cmdData);
/* 1 when name is a document object command of this interpreter. */
int         tcldom_isDocCommand(Tcl_Interp *interp, const char *name);
/* The registry id behind a node command's client data. */
uintptr_t   tcldom_nodeCmdId(ClientData cmdData);
/* Deletes a node with its subtree and this interpreter's commands for it. */
int         tcldom_deleteNodeAndCommands(Tcl_Interp *interp, domNode *node);

/* Node commands of nodes that go away, deleted only after the DOM
 * operation is complete: deleting a command runs its delete traces, and a
 * trace script may delete the document or edit the tree, which must not
 * happen while the operation is still walking it.  Pass callback() and the
 * sweep as the free callback of a DOM operation; the commands go when run()
 * is called or the sweep ends.  They are found again by node id, so a trace
 * that deletes another of them does no harm. */
struct tcldom_CommandSweep {
    Tcl_Interp    *interp;
    domInterpData *info;
    uintptr_t     *ids = nullptr;
    int            count = 0, capacity = 0;
    explicit tcldom_CommandSweep(Tcl_Interp *i);
    ~tcldom_CommandSweep();
    tcldom_CommandSweep(const tcldom_CommandSweep &) = delete;
    tcldom_CommandSweep &operator=(const tcldom_CommandSweep &) = delete;
    /* The free callback: notes the node's command. */
    static void note(domNode *node, void *sweep);
    /* The callback to pass: none while this interpreter has no node
     * commands at all. */
    domFreeCallback callback() const { return info->nodeCommands.numEntries ? note : nullptr; }
    void run();
};

/* The handle text of a document into buf (at least 40 bytes). */
void        tcldom_docName(domDocument *doc, char *buf);

/* The document method handler (object command procedure) and the node
 * method handler; their identity tells handles of ours from other
 * commands. */
int tcldom_DocObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int tcldom_NodeObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);

/* Document command record. */
struct domDocCmdData {
    domDocument *document;
    Tcl_Interp  *interp;
    char        *traceVarName;
    Tcl_Command  cmd;          /* the command, for deletion by token */
};

/* Process-wide shared-document table. */
void tcldom_initialize(void);
/* Document registered under that identity, or null (under the table mutex). */
domDocument *tcldom_lookupSharedDoc(uint64_t id);

/* =========================================================================
 * Pins
 *
 * A script callback or locked script that works on a document pins it.
 * While pinned, deleted nodes are only marked (their memory stays) and a
 * release of the last hold is deferred until the last pin goes.
 * ========================================================================= */

void tcldom_pinDocument(domDocument *doc);
/* Drops a pin; frees the document when its deletion was deferred and this
 * was the last pin.  Returns 1 when the document is gone. */
int  tcldom_unpinDocument(Tcl_Interp *interp, domDocument *doc);
/* Drops the pin taken on a document an engine made and now lets go of
 * (a result tree fragment a script has seen): the handles scripts made
 * for it own it from now on; without any it is freed, now or with the
 * last other pin.  Returns 1 when it was freed now. */
int  tcldom_handOverDocument(Tcl_Interp *interp, domDocument *doc);

/* A build script (appendFromScript) of interp runs on doc: releases of this
 * interpreter's holds wait until it returns.  beginBuild returns 1 when it
 * made interp the builder (no build ran yet); only that call ends it.
 * endBuild carries out the waiting releases and returns 1 when there were
 * any (the document is then gone for this interpreter). */
int  tcldom_beginBuild(Tcl_Interp *interp, domDocument *doc);
int  tcldom_endBuild(Tcl_Interp *interp, domDocument *doc);

/* RAII pin for the edges (callbacks). */
struct tcldom_DocPin {
    Tcl_Interp *interp;
    domDocument *doc;
    tcldom_DocPin(Tcl_Interp *i, domDocument *d) : interp(i), doc(d) { tcldom_pinDocument(d); }
    ~tcldom_DocPin() { if (doc) tcldom_unpinDocument(interp, doc); }
    /* Releases the pin now; returns 1 when the document is gone. */
    int release() { int gone = tcldom_unpinDocument(interp, doc); doc = nullptr; return gone; }
    tcldom_DocPin(const tcldom_DocPin &) = delete;
    tcldom_DocPin &operator=(const tcldom_DocPin &) = delete;
};

/* =========================================================================
 * Check wrappers: 1 when the value passes, else 0 with the message set.
 * ========================================================================= */

int tcldom_nameCheck(Tcl_Interp *interp, const char *name, const char *nameType, int isQualified);
int tcldom_PINameCheck(Tcl_Interp *interp, const char *name);
int tcldom_textCheck(Tcl_Interp *interp, const char *text, const char *what);
int tcldom_commentCheck(Tcl_Interp *interp, const char *text);
int tcldom_CDATACheck(Tcl_Interp *interp, const char *text);
int tcldom_PIValueCheck(Tcl_Interp *interp, const char *text);

/* =========================================================================
 * Method tables of the document and node commands
 *
 * One row per method: name, function, word counts and usage.  Counts are of
 * the words after the method name.  The dispatcher checks them and builds
 * the wrong-number-of-arguments message from usage.  A method shared by
 * documents and nodes is one function listed in both tables; it receives
 * the node (for a document: its root node) and the document.
 * ========================================================================= */

struct tcldom_MethodCtx {
    Tcl_Interp    *interp;
    domInterpData *info;
    domDocument   *doc;       /* the document (of the node) */
    domNode       *node;      /* the node; for document methods the root node */
    int            isDoc;     /* called as a document method */
    Tcl_Obj       *self;      /* the handle word */
};

/* objv[0] is the handle word, objv[1] the method name, arguments follow. */
typedef int tcldom_MethodFn(tcldom_MethodCtx *ctx, int objc, Tcl_Obj *const objv[]);

struct tcldom_MethodRow {
    const char      *name;
    tcldom_MethodFn *fn;
    int              minArgs;
    int              maxArgs;      /* -1: no upper limit */
    const char      *usage;        /* arguments after the method name */
};

/* Method functions are named tcldom_m_<method> (a '-' in a method name
 * becomes '_'); a document-only variant of a method that nodes also have is
 * tcldom_dm_<method>.  Each is declared in the header of the part of the
 * script layer that defines it. */
#define TCLDOM_METHOD(fname) \
    int fname(tcldom_MethodCtx *ctx, int objc, Tcl_Obj *const objv[])

/* The row of a method word in a table (unique abbreviations accepted), or
 * null: the caller then tries the script-level extensions. */
const tcldom_MethodRow *tcldom_findMethod(const tcldom_MethodRow *table, Tcl_Obj *word);

/* Runs the method of row for objv (handle or command word, method, args):
 * the word counts are checked against the row, the wrong-number-of-
 * arguments message built from its usage (a usage beginning with the
 * command word, "<domDoc> ..." or "dom ...", is the whole expected text). */
int tcldom_callMethod(const tcldom_MethodRow *row, tcldom_MethodCtx *ctx, int objc,
                      Tcl_Obj *const objv[]);

/* Calls a script-level extension method, the command ns + method (with
 * element: ns + element + "::" + method), with the words of this call.
 * Returns -1 when there is no such command. */
int tcldom_callScriptMethod(Tcl_Interp *interp, const char *ns, const char *element,
                            const char *method, int objc, Tcl_Obj *const objv[]);

/* Sets "wrong # args: should be \"<objv0> <method> <usage>\"". */
int tcldom_wrongArgs(Tcl_Interp *interp, Tcl_Obj *const objv[], const char *usage);

#endif /* SYLV_TCLDOM_H */
