/*
 * schemadom.cpp --
 *
 *	domvalidate: a walk over an existing tree that feeds the engine, and
 *	the hook through which "dom parse -validateCmd" feeds a schema while
 *	the tree is built.
 *
 *	The walk uses no recursion: it goes down over firstChild, along over
 *	nextSibling and up over a stack of its own.  The document stays pinned
 *	for the walk, so nodes a script deletes are only marked; the walk
 *	registers the nodes it still has to come back to before any script
 *	runs, and after a script checks that each such node is still alive,
 *	still in the document and still under the same parent before it reads
 *	a pointer out of it (an error otherwise).
 */

#include "script/schemacmd.h"
#include "dom/dombuild.h"

int schemaProbeDomAttrList(SchemaData *s, domAttrNode *first);

struct WalkEntry {
    domNode  *node;
    uintptr_t id;      /* registry id once a script could run, else 0 */
};

struct SchemaWalk {
    SchemaData  *s;
    domDocument *doc;
    WalkEntry   *stack;
    int          count, cap;
    int          registered;    /* stack[0 .. registered) have ids */
    domNode     *cur;           /* the node being probed */
    uintptr_t    curId;
    char        *text;          /* NUL-terminated copy of a text node's value */
    int          textCap;
};

void schemaWalkBeforeCallback(SchemaWalk *w) {
    for (int i = w->registered; i < w->count; i++) w->stack[i].id = tcldom_nodeId(w->stack[i].node);
    if (w->registered < w->count) w->registered = w->count;
    if (w->cur && !w->curId) w->curId = tcldom_nodeId(w->cur);
}

namespace {

enum : int { WALK_VALID = 0, WALK_INVALID = 1, WALK_BROKEN = 2 };

void push(SchemaWalk *w, domNode *n, uintptr_t id) {
    if (w->count == w->cap) {
        w->cap = w->cap ? w->cap * 2 : 64;
        w->stack = static_cast<WalkEntry *>(domRealloc(w->stack, (size_t)w->cap * sizeof(WalkEntry)));
    }
    w->stack[w->count++] = WalkEntry{n, id};
}

void pop(SchemaWalk *w) {
    w->count--;
    if (w->registered > w->count) w->registered = w->count;
}

/* Whether a node the walk comes back to is as the walk left it.  Without
 * an id no script ran since the walk reached it. */
bool intact(SchemaWalk *w, domNode *n, uintptr_t id, domNode *parent) {
    if (!id) return true;
    if (tcldom_nodeById(id) != n) return false;
    if (n->nodeFlags & IS_DELETED) return false;
    if (n->ownerDocument != w->doc) return false;
    return n->parentNode == parent;
}

/* path ": " message */
int failAt(SchemaWalk *w, domNode *node) {
    SchemaData *s = w->s;
    int len;
    const char *msg = schemaErrorMessage(s, &len);
    char *copy = domStrndup(msg, (size_t)len);
    char *path = xpathNodeToXPath(node, 0);
    schemaSetErrorStr(s, path);
    schemaAppendError(s, ": ", 2);
    schemaAppendError(s, copy, len);
    domFree(path);
    domFree(copy);
    return WALK_INVALID;
}

const char *localName(domNode *node, const char **uri) {
    *uri = domNamespaceURI(node);
    if (*uri && !(*uri)[0]) *uri = nullptr;
    const char *name = node->nodeName;
    if (*uri) {
        const char *colon = strchr(name, ':');
        if (colon) name = colon + 1;
    }
    return name;
}

int walkTree(SchemaWalk *w, domNode *start) {
    SchemaData *s = w->s;
    SchemaBinding *b = schemaBinding(s);
    uint32_t seen = b->callbacks;
    /* After a script ran: is the node still where the walk left it? */
    auto changed = [&]() {
        if (b->callbacks == seen) return false;
        seen = b->callbacks;
        return true;
    };
    domNode *startParent = start->parentNode;
    domNode *node = start;
    for (;;) {
        /* ---- an element starts */
        domNode *parent = w->count ? w->stack[w->count - 1].node : startParent;
        w->cur = node;
        w->curId = 0;
        s->currentNode = node;
        const char *uri;
        const char *local = localName(node, &uri);
        int rc = schemaProbeElement(s, local, (int)strlen(local), uri, uri ? (int)strlen(uri) : 0);
        if (changed() && !intact(w, node, w->curId, parent)) return WALK_BROKEN;
        if (rc) return failAt(w, node);
        /* the document element itself skipped (unknown or wrong, recovered) */
        if (!s->stack && w->count == 0) return WALK_VALID;
        if (s->skipDepth == 0) {
            rc = schemaProbeDomAttrList(s, node->firstAttr);
            if (changed() && !intact(w, node, w->curId, parent)) return WALK_BROKEN;
            if (rc) return failAt(w, node);
            rc = schemaCheckDomKeys(s, node);
            if (changed() && !intact(w, node, w->curId, parent)) return WALK_BROKEN;
            if (rc) return failAt(w, node);
        }
        push(w, node, w->curId);
        s->insideNode = node;
        domNode *child = node->firstChild;

        /* ---- its content, and the ends of the elements that finish */
        for (;;) {
            while (child && child->nodeType != ELEMENT_NODE) {
                domNode *top = w->stack[w->count - 1].node;
                switch (child->nodeType) {
                case TEXT_NODE:
                case CDATA_SECTION_NODE: {
                    if (s->skipDepth) break;
                    domTextNode *t = coerceToTextNode(child);
                    if (t->valueLength + 1 > w->textCap) {
                        w->textCap = (t->valueLength + 1) * 2;
                        w->text = static_cast<char *>(domRealloc(w->text, (size_t)w->textCap));
                    }
                    memcpy(w->text, t->nodeValue, (size_t)t->valueLength);
                    w->text[t->valueLength] = '\0';
                    w->cur = child;
                    w->curId = 0;
                    s->currentTextNode = child;
                    rc = schemaProbeText(s, w->text, t->valueLength, nullptr);
                    s->currentTextNode = nullptr;
                    if (changed() && !intact(w, child, w->curId, top)) return WALK_BROKEN;
                    if (rc) return failAt(w, child);
                    break;
                }
                case COMMENT_NODE:
                case PROCESSING_INSTRUCTION_NODE:
                    break;
                default:
                    schemaSetErrorStr(s, "Unexpected node type in validateDOM!");
                    return failAt(w, child);
                }
                child = child->nextSibling;
            }
            if (child) break;   /* an element child: enter it */
            /* ---- the element on the top ends */
            WalkEntry top = w->stack[w->count - 1];
            domNode *above = w->count > 1 ? w->stack[w->count - 2].node : startParent;
            w->cur = nullptr;
            s->currentNode = top.node;
            rc = schemaProbeElementEnd(s);
            if (changed()) {
                /* the entry got its id when the script ran */
                top = w->stack[w->count - 1];
                if (!intact(w, top.node, top.id, above)) return WALK_BROKEN;
            }
            if (rc) return WALK_INVALID;
            pop(w);
            if (w->count == 0) return WALK_VALID;
            s->insideNode = w->stack[w->count - 1].node;
            s->currentNode = s->insideNode;
            child = top.node->nextSibling;
        }
        node = child;
    }
}

} // namespace

/* domvalidate documentOrElement ?resultVarName? */
int schemaDomValidate(Tcl_Interp *interp, SchemaData *s, int objc, Tcl_Obj *const objv[]) {
    const char *name = Tcl_GetString(objv[2]);
    const char *err = nullptr;
    domNode *start = nullptr;
    domDocument *doc = tcldom_getDocumentFromName(interp, name, &err);
    if (doc) {
        start = doc->documentElement;
    } else {
        domNode *n = tcldom_getNodeFromName(interp, name, &err);
        if (n && n->nodeType == ELEMENT_NODE) start = n;
    }
    if (!start || start->nodeType != ELEMENT_NODE) {
        Tcl_ResetResult(interp);
        Tcl_SetObjResult(interp, Tcl_NewStringObj(
                                     "The second argument must be either a document or a element node",
                                     -1));
        return TCL_ERROR;
    }
    doc = start->ownerDocument;
    Tcl_Obj *resultVar = objc == 4 ? objv[3] : nullptr;

    tcldom_DocPin pin(interp, doc);
    SchemaWalk w{};
    w.s = s;
    w.doc = doc;
    SchemaBinding *b = schemaBinding(s);
    schemaResetState(s);
    b->walk = &w;
    s->feeding++;
    int rc = walkTree(&w, start);
    s->feeding--;
    b->walk = nullptr;
    domFree(w.stack);
    domFree(w.text);

    Tcl_Obj *msg = nullptr;
    if (rc == WALK_INVALID) {
        int len;
        const char *m = schemaErrorMessage(s, &len);
        msg = tcldom_NewUtf8Obj(m, len);
    }
    schemaResetState(s);
    pin.release();
    if (rc == WALK_BROKEN) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(
                                     "domvalidate: a node being validated was deleted or moved "
                                     "by a script during the validation",
                                     -1));
        return TCL_ERROR;
    }
    if (!msg) msg = Tcl_NewObj();
    Tcl_IncrRefCount(msg);
    /* The result variable is set last. */
    if (resultVar && !Tcl_ObjSetVar2(interp, resultVar, nullptr, msg, TCL_LEAVE_ERR_MSG)) {
        Tcl_DecrRefCount(msg);
        return TCL_ERROR;
    }
    Tcl_DecrRefCount(msg);
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(rc == WALK_VALID));
    return TCL_OK;
}

/* =========================================================================
 * dom parse -validateCmd
 * ========================================================================= */

namespace {

int buildProbeElement(Tcl_Interp *interp, void *cmd, const char *name, const char *uri) {
    auto *s = static_cast<SchemaData *>(cmd);
    const char *local = name;
    if (uri && !uri[0]) uri = nullptr;
    if (uri) {
        const char *colon = strchr(name, ':');
        if (colon) local = colon + 1;
    }
    return Sylv_probeElement(interp, s, local, uri);
}

int buildProbeDomAttributes(Tcl_Interp *interp, void *cmd, domAttrNode *first) {
    auto *s = static_cast<SchemaData *>(cmd);
    if (s->skipDepth > 0) return 0;
    return Sylv_probeDomAttributes(interp, s, first);
}

int buildProbeText(Tcl_Interp *interp, void *cmd, const char *text, int *onlyWhiteSpace) {
    return Sylv_probeText(interp, static_cast<SchemaData *>(cmd), text, onlyWhiteSpace);
}

int buildProbeElementEnd(Tcl_Interp *interp, void *cmd) {
    return Sylv_probeElementEnd(interp, static_cast<SchemaData *>(cmd));
}

int buildAcquire(void *cmd) {
    auto *s = static_cast<SchemaData *>(cmd);
    if (s->validationState != VALIDATION_READY || schemaIsFeeding(s) || s->defDepth > 0
        || s->cbDepth > 0) {
        return 0;
    }
    s->useCount++;
    s->feeding++;
    return 1;
}

void buildRelease(void *cmd) {
    auto *s = static_cast<SchemaData *>(cmd);
    s->feeding--;
    s->useCount--;
    Sylv_schemaReset(s);
}

} // namespace

int tcldom_validateCmdHook(Tcl_Interp *interp, Tcl_Obj *cmdName, domBuildValidator *out) {
    SchemaData *s = Sylv_schemaFromCommand(interp, Tcl_GetString(cmdName));
    if (!s) {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("The \"-validateCmd\" argument \"%s\" is not a "
                                               "Sylv validation command.",
                                               Tcl_GetString(cmdName)));
        return TCL_ERROR;
    }
    memset(out, 0, sizeof *out);
    out->cmd = s;
    out->probeElement = buildProbeElement;
    out->probeDomAttributes = buildProbeDomAttributes;
    out->probeText = buildProbeText;
    out->probeElementEnd = buildProbeElementEnd;
    out->wantsText = nullptr;
    out->acquire = buildAcquire;
    out->release = buildRelease;
    return TCL_OK;
}
