/*
 * nodemethods.cpp --
 *
 *	The methods of node commands.
 */

#include "script/tcldom.h"

extern const char *const tcldom_nodeUsage =
    "Usage nodeObj <method> <args>, where method can be:\n"
    "    nodeType\n"
    "    nodeName\n"
    "    parentNode ?nodeObjVar?\n"
    "    ownerDocument ?docObjVar?\n"
    "    delete\n"
    "    readlock script\n"
    "    writelock script\n";

/* nodeType */
static TCLDOM_METHOD(nodeType) {
    (void)objc; (void)objv;
    const char *name;
    switch (ctx->node->nodeType) {
    case ELEMENT_NODE: name = "ELEMENT_NODE"; break;
    case ATTRIBUTE_NODE: name = "ATTRIBUTE_NODE"; break;
    case TEXT_NODE: name = "TEXT_NODE"; break;
    case CDATA_SECTION_NODE: name = "CDATA_SECTION_NODE"; break;
    case PROCESSING_INSTRUCTION_NODE: name = "PROCESSING_INSTRUCTION_NODE"; break;
    case COMMENT_NODE: name = "COMMENT_NODE"; break;
    default:
        Tcl_SetObjResult(ctx->interp, Tcl_NewStringObj("unknown nodeType!", -1));
        return TCL_ERROR;
    }
    Tcl_SetObjResult(ctx->interp, Tcl_NewStringObj(name, -1));
    return TCL_OK;
}

/* nodeName */
static TCLDOM_METHOD(nodeName) {
    (void)objc; (void)objv;
    domNode *node = ctx->node;
    switch (node->nodeType) {
    case ELEMENT_NODE:
        tcldom_SetUtf8Result(ctx->interp, node->nodeName, -1);
        break;
    case TEXT_NODE: Tcl_SetResult(ctx->interp, const_cast<char *>("#text"), TCL_STATIC); break;
    case CDATA_SECTION_NODE:
        Tcl_SetResult(ctx->interp, const_cast<char *>("#cdata-section"), TCL_STATIC);
        break;
    case COMMENT_NODE: Tcl_SetResult(ctx->interp, const_cast<char *>("#comment"), TCL_STATIC); break;
    case PROCESSING_INSTRUCTION_NODE: {
        auto *pi = coerceToProcessingInstructionNode(node);
        tcldom_SetUtf8Result(ctx->interp, pi->targetValue, pi->targetLength);
        break;
    }
    default: break;
    }
    return TCL_OK;
}

/* parentNode ?nodeObjVar? */
static TCLDOM_METHOD(nodeParent) {
    return tcldom_setInterpAndReturnVar(ctx->interp, ctx->node->parentNode, objc == 3,
                                        objc == 3 ? objv[2] : nullptr);
}

/* ownerDocument ?docObjVar? */
static TCLDOM_METHOD(nodeOwnerDocument) {
    return tcldom_returnDocumentObj(ctx->interp, ctx->doc, objc == 3, objc == 3 ? objv[2] : nullptr,
                                    0, 1);
}

/* delete */
static TCLDOM_METHOD(nodeDelete) {
    (void)objc; (void)objv;
    tcldom_deleteNodeAndCommands(ctx->interp, ctx->node);
    return TCL_OK;
}

/* readlock script / writelock script: runs the script holding the
 * document's lock, with the document pinned. */
static int lockedEval(tcldom_MethodCtx *ctx, Tcl_Obj *script, int how) {
    domDocument *doc = ctx->doc;
    if (domLocksHeldByCaller(doc->lock)) {
        Tcl_SetObjResult(ctx->interp,
                         Tcl_NewStringObj("document is already locked by this thread", -1));
        return TCL_ERROR;
    }
    tcldom_DocPin pin(ctx->interp, doc);
    domLockRecord *lock = doc->lock;
    domLocksLock(lock, how);
    int rc = Tcl_EvalObjEx(ctx->interp, script, 0);
    domLocksUnlock(lock);
    if (rc == TCL_ERROR) {
        Tcl_AddErrorInfo(ctx->interp, how ? "\n    (writelock script)" : "\n    (readlock script)");
    }
    return rc;
}

TCLDOM_METHOD(tcldom_m_readlock) { (void)objc; return lockedEval(ctx, objv[2], 0); }
TCLDOM_METHOD(tcldom_m_writelock) { (void)objc; return lockedEval(ctx, objv[2], 1); }

extern const tcldom_MethodRow tcldom_nodeMethods[] = {
    {"nodeType", nodeType, 0, 0, ""},
    {"nodeName", nodeName, 0, 0, ""},
    {"parentNode", nodeParent, 0, 1, "?nodeObjVar?"},
    {"ownerDocument", nodeOwnerDocument, 0, 1, "?docObjVar?"},
    {"delete", nodeDelete, 0, 0, ""},
    {"readlock", tcldom_m_readlock, 1, 1, "script"},
    {"writelock", tcldom_m_writelock, 1, 1, "script"},
    {nullptr, nullptr, 0, 0, nullptr}};
