/*
 * nodecmd.cpp --
 *
 *	Node commands: the commands made by "dom createNodeCmd", which append
 *	one kind of node to the current node, the commands sylv::fsnewNode and
 *	sylv::fsinsertNode, and appendFromScript / insertBeforeFromScript, which
 *	make a node current and run a script of such commands.
 *
 *	The current node is the top of a per-interpreter build stack
 *	("sylv_stk").  A script may do anything to the tree meanwhile: delete
 *	the node being built, move it to another document, or delete the whole
 *	document.  So the document is pinned while a script runs (deleted nodes
 *	are then only marked, and freeing the document is deferred), every
 *	frame remembers the registry id of its node, and a node is used after a
 *	script only when the id still resolves to it and it is not deleted.
 */

#include "script/nodecmd.h"
#include "formats/domjson.h"

#include <string_view>

namespace {

/* =========================================================================
 * The build stack
 * ========================================================================= */

struct StackFrame {
    domNode    *node;
    uintptr_t   id;      /* registry id of node */
    StackFrame *next;
    StackFrame *prev;
};

struct NodeStack {
    StackFrame *first;
    StackFrame *top;
};

const char *const stackKey = "sylv_stk";

void finalizeStack(ClientData cd, Tcl_Interp *) {
    NodeStack *stack = static_cast<NodeStack *>(cd);
    StackFrame *f = stack->first;
    while (f) {
        StackFrame *next = f->next;
        ckfree(reinterpret_cast<char *>(f));
        f = next;
    }
    ckfree(reinterpret_cast<char *>(stack));
}

NodeStack *getStack(Tcl_Interp *interp) {
    NodeStack *stack = static_cast<NodeStack *>(Tcl_GetAssocData(interp, stackKey, nullptr));
    if (!stack) {
        stack = reinterpret_cast<NodeStack *>(ckalloc(sizeof(NodeStack)));
        stack->first = stack->top = nullptr;
        Tcl_SetAssocData(interp, stackKey, finalizeStack, stack);
    }
    return stack;
}

/* Frames are kept for reuse: a push moves top to the next frame (made only
 * when there is none). */
void stackPush(Tcl_Interp *interp, domNode *node, uintptr_t id) {
    NodeStack *stack = getStack(interp);
    StackFrame *f;
    if (!stack->top) {
        if (!stack->first) {
            f = reinterpret_cast<StackFrame *>(ckalloc(sizeof(StackFrame)));
            memset(f, 0, sizeof(*f));
            stack->first = f;
        }
        f = stack->first;
    } else if (stack->top->next) {
        f = stack->top->next;
    } else {
        f = reinterpret_cast<StackFrame *>(ckalloc(sizeof(StackFrame)));
        memset(f, 0, sizeof(*f));
        f->prev = stack->top;
        stack->top->next = f;
    }
    f->node = node;
    f->id = id;
    stack->top = f;
}

void stackPop(Tcl_Interp *interp) {
    NodeStack *stack = getStack(interp);
    StackFrame *f = stack->top;
    if (!f) return;
    f->node = nullptr;
    f->id = 0;
    stack->top = f->prev;   /* null at the first frame */
}

/* node, if the registry id still names it and it is not deleted. */
inline domNode *liveNode(domNode *node, uintptr_t id) {
    if (!node || tcldom_nodeById(id) != node) return nullptr;
    if (node->nodeFlags & IS_DELETED) return nullptr;
    return node;
}

/* The part of name after its last "::" (all of it when there is none). */
const char *nameTail(const char *name) {
    const char *tail = name;
    for (const char *p = name; *p; p++) {
        if (p[0] == ':' && p[1] == ':') tail = p + 2;
    }
    return tail;
}

/* =========================================================================
 * Node command records
 * ========================================================================= */

/* Kind codes: the node made and the checks run. */
enum : int {
    ELEMENT_NODE_ANAME_CHK   = 10000,
    ELEMENT_NODE_AVALUE_CHK  = 10001,
    ELEMENT_NODE_CHK         = 10002,
    TEXT_NODE_CHK            = 10003,
    COMMENT_NODE_CHK         = 10004,
    CDATA_SECTION_NODE_CHK   = 10005,
    PROCESSING_INSTRUCTION_NODE_NAME_CHK  = 10006,
    PROCESSING_INSTRUCTION_NODE_VALUE_CHK = 10007,
    PROCESSING_INSTRUCTION_NODE_CHK       = 10008,
    PARSER_NODE              = 9999
};

struct NodeCmdInfo {
    int   type;        /* kind code, negated with -returnNodeCmd */
    char *namespace_;  /* plain UTF-8 or null (element kinds) */
    int   jsonType;
    char *tagName;     /* plain UTF-8 or null (element kinds) */
};

void nodeCmdDeleteProc(ClientData cd) {
    NodeCmdInfo *info = static_cast<NodeCmdInfo *>(cd);
    if (info->namespace_) ckfree(info->namespace_);
    if (info->tagName) ckfree(info->tagName);
    ckfree(reinterpret_cast<char *>(info));
}

/* A copy (ckalloc) of a Tcl value's string in plain UTF-8. */
char *copyUtf8(Tcl_Obj *obj) {
    tcldom_Utf8Arg a(obj);
    char *s = static_cast<char *>(ckalloc(a.len + 1));
    memcpy(s, a.str, a.len);
    s[a.len] = '\0';
    return s;
}

/* =========================================================================
 * Attributes and script words
 * ========================================================================= */

/* Sets one attribute with the checks asked for. */
int setOneAttribute(Tcl_Interp *interp, domNode *node, Tcl_Obj *nameObj, Tcl_Obj *valueObj,
                    int checkName, int checkValue) {
    tcldom_Utf8Arg name(nameObj);
    tcldom_Utf8Arg value(valueObj);
    const char *n = name.str;
    if (*n == '-') n++;
    if (checkName && !tcldom_nameCheck(interp, n, "attribute", 0)) return TCL_ERROR;
    if (checkValue && !tcldom_textCheck(interp, value.str, "attribute")) return TCL_ERROR;
    domSetAttribute(node, n, value.str);
    return TCL_OK;
}

/* Reads the words after the tag (or command) word as attribute pairs and
 * an optional script.  k counts the words including the tag word:
 *   k even:  pairs, then the script;
 *   k == 3:  a list of pairs (0 or at least 2 elements) and the script, or
 *            (no list, or a list of one element) one pair without script;
 *   k odd:   pairs only. */
int processAttributes(Tcl_Interp *interp, domNode *node, int checkName, int checkValue, int k,
                      Tcl_Obj *const words[], Tcl_Obj **script) {
    *script = nullptr;
    if (k == 3) {
        int len;
        Tcl_Obj **elems;
        if (Tcl_ListObjGetElements(nullptr, words[1], &len, &elems) == TCL_OK && len != 1) {
            if (len % 2) return tcldom_setError(interp, "list must have an even number of elements");
            Tcl_Obj *list = words[1];
            Tcl_IncrRefCount(list);
            int rc = TCL_OK;
            for (int i = 0; i < len && rc == TCL_OK; i += 2)
                rc = setOneAttribute(interp, node, elems[i], elems[i + 1], checkName, checkValue);
            Tcl_DecrRefCount(list);
            if (rc != TCL_OK) return rc;
            *script = words[2];
            return TCL_OK;
        }
        return setOneAttribute(interp, node, words[1], words[2], checkName, checkValue);
    }
    int pairsEnd = k;
    if (k % 2 == 0) {
        *script = words[k - 1];
        pairsEnd = k - 1;
    }
    for (int i = 1; i + 1 < pairsEnd; i += 2) {
        if (setOneAttribute(interp, node, words[i], words[i + 1], checkName, checkValue) != TCL_OK)
            return TCL_ERROR;
    }
    return TCL_OK;
}

/* =========================================================================
 * Running a script on a node
 * ========================================================================= */

/* Deletes the children of node after last (all of them when last is
 * null), with their commands.  When last is no longer a child of node the
 * boundary is lost and nothing is removed. */
void rollBack(Tcl_Interp *interp, domNode *node, domNode *last) {
    domNode *c;
    if (last) {
        c = domLastChild(node);
        while (c && c != last) c = domSiblingBefore(c);
        if (!c) return;
        c = last->nextSibling;
    } else {
        c = node->firstChild;
    }
    while (c) {
        domNode *next = c->nextSibling;
        tcldom_deleteNodeAndCommands(interp, c);
        c = next;
    }
}

/* The core of appendFromScript.  *liveOut receives node when it is still
 * usable afterwards (not deleted, not freed), else null; *lastOut the last
 * child node had before the script. */
int runScript(Tcl_Interp *interp, domNode *node, Tcl_Obj *script, domNode **liveOut,
              domNode **lastOut) {
    *liveOut = nullptr;
    if (lastOut) *lastOut = nullptr;
    if (node->nodeType != ELEMENT_NODE) {
        tcldom_setError(interp, "NOT_AN_ELEMENT : can't append nodes");
        return NODECMD_ERROR;
    }
    domDocument *doc = node->ownerDocument;
    domNode *last = domLastChild(node);
    if (lastOut) *lastOut = last;
    uintptr_t id = tcldom_nodeId(node);

    tcldom_pinDocument(doc);
    int builder = tcldom_beginBuild(interp, doc);
    stackPush(interp, node, id);

    Tcl_IncrRefCount(script);
    Tcl_AllowExceptions(interp);
    int rc = Tcl_EvalObjEx(interp, script, 0);
    Tcl_DecrRefCount(script);
    /* The script's error survives what follows (removing its nodes and
     * their commands, deleting the document), which may run traces. */
    Tcl_InterpState error = nullptr;
    if (rc == TCL_ERROR) error = Tcl_SaveInterpState(interp, rc);
    else Tcl_ResetResult(interp);

    stackPop(interp);
    domNode *live = liveNode(node, id);
    if (rc == TCL_ERROR && live) rollBack(interp, live, last);

    /* Releases asked for during the script happen now (the document then
     * goes when our pin goes). */
    int gone = builder && tcldom_endBuild(interp, doc);
    if (tcldom_unpinDocument(interp, doc)) gone = 1;
    if (error) {
        /* A failing script fails the call, also when it deleted the
         * document on its way. */
        Tcl_RestoreInterpState(interp, error);
        if (!gone) *liveOut = liveNode(node, id);
        return NODECMD_ERROR;
    }
    if (gone) {
        Tcl_ResetResult(interp);
        return NODECMD_DOC_DELETED;
    }
    *liveOut = liveNode(node, id);
    switch (rc) {
    case TCL_OK:
    case TCL_BREAK:
        return NODECMD_OK;
    default:
        return rc;
    }
}

/* Moves the children of node after last in front of ref (a child of node
 * not among them). */
void moveTailBefore(domNode *node, domNode *last, domNode *ref) {
    domNode *first = last->nextSibling;
    if (!first) return;
    domNode *end = domLastChild(node);
    /* cut first..end off the ring: last becomes the last child */
    last->nextSibling = nullptr;
    node->firstChild->prevLink = last;
    /* and link them in front of ref */
    domNode *prev = domSiblingBefore(ref);
    if (prev) {
        prev->nextSibling = first;
        first->prevLink = prev;
    } else {
        first->prevLink = ref->prevLink;   /* the last child */
        node->firstChild = first;
    }
    end->nextSibling = ref;
    ref->prevLink = end;
}

/* =========================================================================
 * Node commands
 * ========================================================================= */

/* Appends a text-like node (text, CDATA, comment) made from value. */
domTextNode *appendTextLike(domNode *parent, domNodeType type, const char *value, int len) {
    domTextNode *t = domNewTextNode(parent->ownerDocument, value, len, type);
    domAppendChild(parent, asNode(t));
    return t;
}

/* The handler of every command made by dom createNodeCmd. */
int nodeCommandCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    NodeCmdInfo *info = static_cast<NodeCmdInfo *>(cd);
    domNode *parent = tcldom_currentNode(interp);
    if (!parent) return tcldom_setError(interp, "called outside domNode context");
    domDocument *doc = parent->ownerDocument;
    int type = info->type < 0 ? -info->type : info->type;
    int returnNode = info->type < 0;

    switch (type) {
    case ELEMENT_NODE:
    case ELEMENT_NODE_ANAME_CHK:
    case ELEMENT_NODE_AVALUE_CHK:
    case ELEMENT_NODE_CHK: {
        domNode *node;
        if (info->tagName) {
            node = domAppendNewElementNode(parent, info->tagName, info->namespace_);
        } else {
            tcldom_Utf8Arg word(objv[0]);
            const char *tag = nameTail(word.str);
            /* A -namespace command named after its tag checks the binding
             * here; one with -tagName did so when it was made. */
            if (info->namespace_) {
                if (const char *msg = domCheckNSElementName(tag, info->namespace_))
                    return tcldom_setError(interp, msg);
            }
            node = domAppendNewElementNode(parent, tag, info->namespace_);
        }
        node->info = (unsigned char)info->jsonType;
        doc->nodeFlags |= NEEDS_RENUMBERING;
        int checkName = type == ELEMENT_NODE_ANAME_CHK || type == ELEMENT_NODE_CHK;
        int checkValue = type == ELEMENT_NODE_AVALUE_CHK || type == ELEMENT_NODE_CHK;
        Tcl_Obj *script;
        if (processAttributes(interp, node, checkName, checkValue, objc, objv, &script) != TCL_OK)
            return TCL_ERROR;
        uintptr_t id = returnNode ? tcldom_nodeId(node) : 0;
        if (script) {
            domNode *live;
            int rc = runScript(interp, node, script, &live, nullptr);
            switch (rc) {
            case NODECMD_OK: break;
            case NODECMD_ERROR: return TCL_ERROR;
            case NODECMD_DOC_DELETED: return TCL_OK;
            default: return rc;
            }
        }
        if (returnNode) {
            domNode *live = liveNode(node, id);
            if (live) return tcldom_setInterpAndReturnVar(interp, live, 0, nullptr);
        }
        return TCL_OK;
    }
    case TEXT_NODE:
    case TEXT_NODE_CHK:
    case CDATA_SECTION_NODE:
    case CDATA_SECTION_NODE_CHK:
    case COMMENT_NODE:
    case COMMENT_NODE_CHK: {
        bool isText = type == TEXT_NODE || type == TEXT_NODE_CHK;
        int disableEscaping = 0;
        Tcl_Obj *valueObj;
        if (objc == 2) {
            valueObj = objv[1];
        } else if (objc == 3 && isText && strcmp(Tcl_GetString(objv[1]), "-disableOutputEscaping") == 0) {
            disableEscaping = 1;
            valueObj = objv[2];
        } else {
            Tcl_WrongNumArgs(interp, 1, objv,
                             (objc == 3 && isText) ? "?-disableOutputEscaping? text" : "text");
            return TCL_ERROR;
        }
        tcldom_Utf8Arg value(valueObj);
        domNodeType kind = isText ? TEXT_NODE
                           : (type == CDATA_SECTION_NODE || type == CDATA_SECTION_NODE_CHK)
                               ? CDATA_SECTION_NODE
                               : COMMENT_NODE;
        switch (type) {
        case TEXT_NODE_CHK:
            if (!tcldom_textCheck(interp, value.str, "text")) return TCL_ERROR;
            break;
        case CDATA_SECTION_NODE_CHK:
            if (!tcldom_CDATACheck(interp, value.str)) return TCL_ERROR;
            break;
        case COMMENT_NODE_CHK:
            if (!tcldom_commentCheck(interp, value.str)) return TCL_ERROR;
            break;
        default: break;
        }
        domTextNode *t = appendTextLike(parent, kind, value.str, value.len);
        if (kind == TEXT_NODE) t->info = (unsigned char)info->jsonType;
        if (disableEscaping) t->nodeFlags |= DISABLE_OUTPUT_ESCAPING;
        doc->nodeFlags |= NEEDS_RENUMBERING;
        return TCL_OK;
    }
    case PROCESSING_INSTRUCTION_NODE:
    case PROCESSING_INSTRUCTION_NODE_NAME_CHK:
    case PROCESSING_INSTRUCTION_NODE_VALUE_CHK:
    case PROCESSING_INSTRUCTION_NODE_CHK: {
        if (objc != 3) {
            Tcl_WrongNumArgs(interp, 1, objv, "target data");
            return TCL_ERROR;
        }
        tcldom_Utf8Arg target(objv[1]);
        tcldom_Utf8Arg data(objv[2]);
        if ((type == PROCESSING_INSTRUCTION_NODE_NAME_CHK || type == PROCESSING_INSTRUCTION_NODE_CHK)
            && !tcldom_PINameCheck(interp, target.str))
            return TCL_ERROR;
        if ((type == PROCESSING_INSTRUCTION_NODE_VALUE_CHK || type == PROCESSING_INSTRUCTION_NODE_CHK)
            && !tcldom_PIValueCheck(interp, data.str))
            return TCL_ERROR;
        domProcessingInstructionNode *pi =
            domNewProcessingInstructionNode(doc, target.str, target.len, data.str, data.len);
        domAppendChild(parent, asNode(pi));
        doc->nodeFlags |= NEEDS_RENUMBERING;
        if (returnNode) return tcldom_setInterpAndReturnVar(interp, asNode(pi), 0, nullptr);
        return TCL_OK;
    }
    case PARSER_NODE: {
        if (objc != 2) {
            Tcl_WrongNumArgs(interp, 1, objv, "markup");
            return TCL_ERROR;
        }
        doc->nodeFlags |= NEEDS_RENUMBERING;
        return tcldom_appendXML(interp, parent, objv[1]);
    }
    default:
        return tcldom_setError(interp, "Invalid/unexpected node type");
    }
}

/* =========================================================================
 * sylv::fsnewNode and sylv::fsinsertNode
 * ========================================================================= */

const char *const fsnewNodeUsage =
    "::sylv::fsnewNode \n\t?-jsonType <jsonType>?\n\t?-namespace <namespace>?\n"
    " tagName ?attributes? ?script?";

/* sylv::fsnewNode ?-jsonType jsonType? ?-namespace uri? ?--? tagName
 *     ?attributes? ?script?
 * Appends an element to the current node; "--" ends the options. */
int fsnewNodeCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    domInterpData *settings = tcldom_getInterpData(interp);
    Tcl_ResetResult(interp);
    domNode *parent = tcldom_currentNode(interp);
    if (!parent) return tcldom_setError(interp, "called outside domNode context");
    if (objc < 2) {
        Tcl_WrongNumArgs(interp, 0, nullptr, fsnewNodeUsage);
        return TCL_ERROR;
    }
    domDocument *doc = parent->ownerDocument;
    if (objc == 2) {
        tcldom_Utf8Arg tag(objv[1]);
        domAppendNewElementNode(parent, tag.str, nullptr);
        doc->nodeFlags |= NEEDS_RENUMBERING;
        return TCL_OK;
    }
    static const char *const options[] = {"-jsonType", "-namespace", "--", nullptr};
    enum { O_JSONTYPE, O_NAMESPACE, O_END };
    int i = 1, jsonType = -1;
    Tcl_Obj *nsObj = nullptr;
    while (objc - i > 1 && Tcl_GetString(objv[i])[0] == '-') {
        int idx;
        if (Tcl_GetIndexFromObj(interp, objv[i], options, "option", 0, &idx) != TCL_OK)
            return TCL_ERROR;
        if (idx == O_END) {
            i++;
            break;
        }
        if (idx == O_JSONTYPE) {
            if (Tcl_GetIndexFromObj(interp, objv[i + 1], domJSONTypeNames, "jsonType", TCL_EXACT,
                                    &jsonType) != TCL_OK)
                return TCL_ERROR;
        } else {
            nsObj = objv[i + 1];
        }
        i += 2;
    }
    if (i >= objc) {
        Tcl_WrongNumArgs(interp, 0, nullptr, fsnewNodeUsage);
        return TCL_ERROR;
    }
    domNode *node;
    {
        tcldom_Utf8Arg tag(objv[i]);
        if (nsObj) {
            tcldom_Utf8Arg ns(nsObj);
            node = domAppendNewElementNode(parent, tag.str, ns.str);
        } else {
            node = domAppendNewElementNode(parent, tag.str, nullptr);
        }
    }
    doc->nodeFlags |= NEEDS_RENUMBERING;
    int checkName = 0, checkValue = 0;
    if (jsonType >= 0) {
        node->info = (unsigned char)jsonType;
    } else {
        checkName = !settings->skipNameCheck;
        checkValue = !settings->skipTextCheck;
    }
    Tcl_Obj *script;
    if (processAttributes(interp, node, checkName, checkValue, objc - i, objv + i, &script) !=
        TCL_OK)
        return TCL_ERROR;
    if (!script) return TCL_OK;
    domNode *live;
    int rc = runScript(interp, node, script, &live, nullptr);
    switch (rc) {
    case NODECMD_OK:
    case NODECMD_DOC_DELETED:
        return TCL_OK;
    case NODECMD_ERROR:
        return TCL_ERROR;
    default:
        return rc;
    }
}

/* sylv::fsinsertNode node
 * Appends an existing node to the current node; returns its handle. */
int fsinsertNodeCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 0, nullptr, "::sylv::fsinsertNode <node>");
        return TCL_ERROR;
    }
    domNode *parent = tcldom_currentNode(interp);
    if (!parent) return tcldom_setError(interp, "called outside domNode context");
    domNode *node = tcldom_getNodeFromObj(interp, objv[1]);
    if (!node) return TCL_ERROR;
    int code = domAppendChild(parent, node);
    if (code != OK) return tcldom_setError(interp, domException2String(code));
    return tcldom_setInterpAndReturnVar(interp, node, 0, nullptr);
}

} // namespace

/* =========================================================================
 * Entry points
 * ========================================================================= */

domNode *tcldom_currentNode(Tcl_Interp *interp) {
    NodeStack *stack = static_cast<NodeStack *>(Tcl_GetAssocData(interp, stackKey, nullptr));
    if (!stack || !stack->top) return nullptr;
    return liveNode(stack->top->node, stack->top->id);
}

int tcldom_nodeCmdInit(Tcl_Interp *interp) {
    getStack(interp);
    Tcl_CreateObjCommand(interp, "sylv::fsnewNode", fsnewNodeCmd, nullptr, nullptr);
    Tcl_CreateObjCommand(interp, "sylv::fsinsertNode", fsinsertNodeCmd, nullptr, nullptr);
    return TCL_OK;
}

int tcldom_appendFromScript(Tcl_Interp *interp, domNode *node, Tcl_Obj *script) {
    domNode *live;
    return runScript(interp, node, script, &live, nullptr);
}

int tcldom_insertBeforeFromScript(Tcl_Interp *interp, domNode *node, Tcl_Obj *script,
                                  domNode *refChild) {
    if (!refChild) return tcldom_appendFromScript(interp, node, script);
    if (node->nodeType != ELEMENT_NODE) {
        tcldom_setError(interp, "NOT_AN_ELEMENT : can't append nodes");
        return NODECMD_ERROR;
    }
    if (!domIsChildOf(node, refChild)) {
        tcldom_setError(interp, "NOT_FOUND_ERR");
        return NODECMD_ERROR;
    }
    /* The script appends at the end, so the tree stays consistent while it
     * runs; afterwards its nodes are moved in front of refChild. */
    uintptr_t refId = tcldom_nodeId(refChild);
    domNode *live, *last;
    int rc = runScript(interp, node, script, &live, &last);
    if (rc == NODECMD_ERROR || rc == NODECMD_DOC_DELETED || !live) return rc;
    domNode *ref = liveNode(refChild, refId);
    if (!ref || !domIsChildOf(live, ref)) return rc;
    /* last must still be a child, and ref must not be among the new nodes. */
    domNode *c = domLastChild(live);
    while (c && c != last) {
        if (c == ref) return rc;
        c = domSiblingBefore(c);
    }
    if (!c) return rc;
    moveTailBefore(live, last, ref);
    live->ownerDocument->nodeFlags |= NEEDS_RENUMBERING;
    return rc;
}

/* dom createNodeCmd ?-returnNodeCmd? ?-jsonType t? ?-tagName n? ?-namespace uri?
 *     nodeType cmdName */
int tcldom_createNodeCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int checkName,
                         int checkCharData) {
    static const char *const usage =
        "dom createNodeCmd\n\t?-returnNodeCmd?\n\t?-jsonType <jsonType>?\n\t?-tagName <tagName>?\n"
        " nodeType cmdName";
    static const char *const options[] = {"-returnNodeCmd", "-jsonType", "-tagName", "-namespace",
                                          nullptr};
    enum { O_RETURNNODECMD, O_JSONTYPE, O_TAGNAME, O_NAMESPACE };
    static const char *const nodeTypes[] = {"elementNode", "textNode", "cdataNode", "commentNode",
                                            "piNode", "parserNode", nullptr};
    enum { T_ELEMENT, T_TEXT, T_CDATA, T_COMMENT, T_PI, T_PARSER };

    /* Words counted from "createNodeCmd". */
    objc--;
    objv++;
    if (objc < 3) {
        Tcl_WrongNumArgs(interp, 0, nullptr, usage);
        return TCL_ERROR;
    }
    int returnNodeCmd = 0, jsonType = -1;
    Tcl_Obj *tagNameObj = nullptr, *nsObj = nullptr;
    while (objc > 3) {
        int idx;
        if (Tcl_GetIndexFromObj(interp, objv[1], options, "option", 0, &idx) != TCL_OK)
            return TCL_ERROR;
        if (idx == O_RETURNNODECMD) {
            returnNodeCmd = 1;
            objc--;
            objv++;
            continue;
        }
        if (objc < 5) {
            Tcl_WrongNumArgs(interp, 0, nullptr, usage);
            return TCL_ERROR;
        }
        switch (idx) {
        case O_JSONTYPE:
            if (Tcl_GetIndexFromObj(interp, objv[2], domJSONTypeNames, "jsonType", TCL_EXACT,
                                    &jsonType) != TCL_OK)
                return TCL_ERROR;
            break;
        case O_TAGNAME: tagNameObj = objv[2]; break;
        default: nsObj = objv[2]; break;
        }
        objc -= 2;
        objv += 2;
    }
    if (objc < 3) {
        Tcl_WrongNumArgs(interp, 0, nullptr, usage);
        return TCL_ERROR;
    }
    int nodeType;
    if (Tcl_GetIndexFromObj(interp, objv[1], nodeTypes, "nodeType", 0, &nodeType) != TCL_OK)
        return TCL_ERROR;

    /* The full command name: the current namespace, "::", the name. */
    if (Tcl_EvalEx(interp, "namespace current", -1, 0) != TCL_OK) return TCL_ERROR;
    Tcl_Obj *cmdName = Tcl_DuplicateObj(Tcl_GetObjResult(interp));
    Tcl_IncrRefCount(cmdName);
    if (strcmp(Tcl_GetString(cmdName), "::") != 0) Tcl_AppendToObj(cmdName, "::", 2);
    Tcl_AppendObjToObj(cmdName, objv[2]);
    Tcl_ResetResult(interp);

    int type;
    int rc = TCL_OK;
    switch (nodeType) {
    case T_ELEMENT:
        if (jsonType >= 0) {
            if (jsonType > JSON_OBJECT) {
                tcldom_setError(interp, "For an element node the jsonType argument must be one out of "
                                 "this list: ARRAY OBJECT NONE.");
                rc = TCL_ERROR;
            }
            type = ELEMENT_NODE;
        } else {
            tcldom_Utf8Arg name(objv[2]);
            if (!tcldom_nameCheck(interp, nameTail(name.str), "tag", 0)) rc = TCL_ERROR;
            if (checkName && checkCharData) type = ELEMENT_NODE_CHK;
            else if (checkName) type = ELEMENT_NODE_ANAME_CHK;
            else if (checkCharData) type = ELEMENT_NODE_AVALUE_CHK;
            else type = ELEMENT_NODE;
        }
        break;
    case T_TEXT:
        if (jsonType >= 0) {
            if (jsonType == JSON_ARRAY || jsonType == JSON_OBJECT) {
                tcldom_setError(interp, "For a text node the jsonType argument must be one out of this "
                                 "list: TRUE FALSE NULL NUMBER STRING NONE");
                rc = TCL_ERROR;
            }
            type = TEXT_NODE;
        } else {
            type = checkCharData ? (int)TEXT_NODE_CHK : (int)TEXT_NODE;
        }
        break;
    case T_CDATA: type = checkCharData ? (int)CDATA_SECTION_NODE_CHK : (int)CDATA_SECTION_NODE; break;
    case T_COMMENT: type = checkCharData ? (int)COMMENT_NODE_CHK : (int)COMMENT_NODE; break;
    case T_PI:
        if (checkName && checkCharData) type = PROCESSING_INSTRUCTION_NODE_CHK;
        else if (checkName) type = PROCESSING_INSTRUCTION_NODE_NAME_CHK;
        else if (checkCharData) type = PROCESSING_INSTRUCTION_NODE_VALUE_CHK;
        else type = PROCESSING_INSTRUCTION_NODE;
        break;
    default: type = PARSER_NODE; break;
    }
    if (rc == TCL_OK && nodeType != T_ELEMENT) {
        if (tagNameObj) {
            tcldom_setError(interp, "The -tagName option is allowed only for element node commands.");
            rc = TCL_ERROR;
        } else if (nsObj) {
            tcldom_setError(interp, "The -namespace option is allowed only for element node commands.");
            rc = TCL_ERROR;
        } else if (jsonType >= 0 && nodeType != T_TEXT) {
            tcldom_setError(interp, "Only element and text nodes may have a JSON type.");
            rc = TCL_ERROR;
        }
    }
    if (rc == TCL_OK && nsObj && tagNameObj) {
        tcldom_Utf8Arg tag(tagNameObj);
        tcldom_Utf8Arg uri(nsObj);
        if (const char *msg = domCheckNSElementName(tag.str, uri.str)) {
            tcldom_setError(interp, msg);
            rc = TCL_ERROR;
        }
    }
    if (rc != TCL_OK) {
        Tcl_DecrRefCount(cmdName);
        return rc;
    }

    NodeCmdInfo *info = reinterpret_cast<NodeCmdInfo *>(ckalloc(sizeof(NodeCmdInfo)));
    info->type = returnNodeCmd ? -type : type;
    info->jsonType = jsonType >= 0 ? jsonType : JSON_NONE;
    info->tagName = tagNameObj ? copyUtf8(tagNameObj) : nullptr;
    info->namespace_ = nsObj ? copyUtf8(nsObj) : nullptr;
    Tcl_CreateObjCommand(interp, Tcl_GetString(cmdName), nodeCommandCmd, info, nodeCmdDeleteProc);
    Tcl_SetObjResult(interp, cmdName);
    Tcl_DecrRefCount(cmdName);
    return TCL_OK;
}

/* =========================================================================
 * Methods
 * ========================================================================= */

/* The method result of a script run: the node itself, or empty when the
 * document was deleted meanwhile. */
static int scriptMethodResult(tcldom_MethodCtx *ctx, domNode *node, uintptr_t id, int rc) {
    Tcl_Interp *interp = ctx->interp;
    if (rc == NODECMD_ERROR) return TCL_ERROR;
    if (rc == NODECMD_DOC_DELETED) {
        Tcl_ResetResult(interp);
        return TCL_OK;
    }
    domNode *live = liveNode(node, id);
    if (live && live == live->ownerDocument->rootNode) domSetDocumentElement(live->ownerDocument);
    if (rc != NODECMD_OK) return rc;
    if (!live) {
        Tcl_ResetResult(interp);
        return TCL_OK;
    }
    return tcldom_setInterpAndReturnVar(interp, live, 0, nullptr);
}

/* $node appendFromScript script */
TCLDOM_METHOD(tcldom_m_appendFromScript) {
    (void)objc;
    domNode *node = ctx->node;
    uintptr_t id = tcldom_nodeId(node);
    int rc = tcldom_appendFromScript(ctx->interp, node, objv[2]);
    return scriptMethodResult(ctx, node, id, rc);
}

/* $node insertBeforeFromScript script refChild */
TCLDOM_METHOD(tcldom_m_insertBeforeFromScript) {
    (void)objc;
    Tcl_Interp *interp = ctx->interp;
    domNode *node = ctx->node;
    domNode *ref = nullptr;
    int len;
    Tcl_GetStringFromObj(objv[3], &len);
    if (len > 0) {
        ref = tcldom_getNodeFromObj(interp, objv[3]);
        if (!ref) return TCL_ERROR;
    }
    uintptr_t id = tcldom_nodeId(node);
    int rc = tcldom_insertBeforeFromScript(interp, node, objv[2], ref);
    return scriptMethodResult(ctx, node, id, rc);
}
