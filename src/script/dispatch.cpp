/*
 * dispatch.cpp --
 *
 *	The document and node object commands, the generic domDoc and domNode
 *	commands, and the table-driven method dispatch they share.
 */

#include "script/methods.h"

// Runs the commands behind document and node handles. Both entry points bring the two call forms,
// the handle as command and a generic command with the handle as first argument, to one shape:
// objv[0] is the handle, objv[1] the method, arguments start at objv[2]. The method word is looked
// up in a table; if no row fits, a command under ::dom::domDoc or ::dom::domNode is tried, then
// the usage text is the error. A row that fits is checked against running transformations and for
// its argument count before its function runs.
extern const tcldom_MethodRow tcldom_docMethods[];
extern const tcldom_MethodRow tcldom_nodeMethods[];
// A const object at namespace scope has internal linkage in C++, so the definitions must say
// extern as well or the linker would not find them.
extern const char *const tcldom_docUsage;
extern const char *const tcldom_nodeUsage;

// Null means "no built-in method" and leaves no message, so the caller can go on to script
// methods. Flags 0 lets Tcl accept a unique abbreviation: "renum" finds renumber, "ren" is
// ambiguous with renameNode and finds nothing, and "createElement" is an exact match although
// createElementNS begins with it. A script method whose name abbreviates a single row is therefore
// never reached.
const tcldom_MethodRow *tcldom_findMethod(const tcldom_MethodRow *table, Tcl_Obj *word) {
    int index;
    // Tcl steps through the rows by the given size, reads the name at the start of each and stops
    // at a null name. It may also cache the table's address in the word, so the table has to be
    // static.
    if (Tcl_GetIndexFromObjStruct(nullptr, word, table, sizeof(tcldom_MethodRow), "method", 0,
                                  &index) != TCL_OK) {
        return nullptr;
    }
    return &table[index];
}

/* A usage that begins with the command word is the whole expected text. */
static bool wholeUsage(const char *usage) {
    // The counts are the lengths of the two prefixes, 9 and 4. The space in "dom " keeps a usage
    // that begins with "domDoc" from matching.
    return strncmp(usage, "<domDoc> ", 9) == 0 || strncmp(usage, "dom ", 4) == 0;
}

int tcldom_callMethod(const tcldom_MethodRow *row, tcldom_MethodCtx *ctx, int objc,
                      Tcl_Obj *const objv[]) {
    // The handle and the method word are not arguments. For createElement (1 to 2 arguments) objc
    // must thus be 3 or 4; a negative maxArgs sets no upper limit.
    int nargs = objc - 2;
    if (nargs < row->minArgs || (row->maxArgs >= 0 && nargs > row->maxArgs)) {
        if (wholeUsage(row->usage)) {
            Tcl_SetObjResult(ctx->interp,
                             Tcl_ObjPrintf("wrong # args: should be \"%s\"", row->usage));
            Tcl_SetErrorCode(ctx->interp, "TCL", "WRONGARGS", nullptr);
            return TCL_ERROR;
        }
        return tcldom_wrongArgs(ctx->interp, objv, row->usage);
    }
    // A method that sets no result, such as renumber, then returns an empty string.
    Tcl_ResetResult(ctx->interp);
    return row->fn(ctx, objc, objv);
}

// Looks for the command ns + method, or ns + element + "::" + method when an element is given.
// Returns -1, which is not one of Tcl's own result codes, when there is no such command; otherwise
// the command's code or TCL_ERROR with a message.
int tcldom_callScriptMethod(Tcl_Interp *interp, const char *ns, const char *element,
                            const char *method, int objc, Tcl_Obj *const objv[]) {
    Tcl_DString name;
    Tcl_DStringInit(&name);
    Tcl_DStringAppend(&name, ns, -1);
    if (element && tcldom_Utf8ToTclDString(element, strlen(element), &name) != TCL_OK) {
        Tcl_DStringFree(&name);
        return -1;   /* no command has such a name */
    }
    if (element) Tcl_DStringAppend(&name, "::", 2);
    Tcl_DStringAppend(&name, method, -1);
    Tcl_CmdInfo ci;
    int found = Tcl_GetCommandInfo(interp, Tcl_DStringValue(&name), &ci);
    // The lookup was the last use of the name, so freeing it here covers each return below.
    Tcl_DStringFree(&name);
    if (!found) return -1;
    if (!ci.isNativeObjectProc) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("can't access Tcl level method!", -1));
        return TCL_ERROR;
    }
    if (objc > 49) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("too many args to call Tcl level method!", -1));
        return TCL_ERROR;
    }
    return ci.objProc(ci.objClientData, interp, objc, const_cast<Tcl_Obj **>(objv));
}

/* True for a call that changes a tree: rows that always do, and property
 * rows given a new value.  While a running transformation uses the
 * document (or the node a call would move out of it), such calls are
 * refused. */
static bool editRefused(Tcl_Interp *interp, const tcldom_MethodRow *row, domDocument *doc,
                        int isDoc, int objc, Tcl_Obj *const objv[]) {
    if (!tcldom_documentUsedByXslt(nullptr)) return false;   /* no transformation runs */
    static const char *const always[] = {
        "appendChild", "removeChild", "insertBefore", "replaceChild", "appendFromList",
        "appendXML", "appendFromScript", "insertBeforeFromScript", "setAttribute",
        "setAttributeNS", "removeAttribute", "removeAttributeNS", "delete", "normalize",
        "renameNode", "renumber"};
    static const char *const withValue[] = {"nodeValue", "disableOutputEscaping", "jsonType",
                                            "baseURI"};
    // The comparison uses the row's full name and not the word typed, so an abbreviated method is
    // caught too.
    bool edit = false;
    for (const char *n : always) edit = edit || strcmp(row->name, n) == 0;
    // With two words, as in "handle nodeValue", the call just reads; a third word is the new
    // value.
    if (objc > 2)
        for (const char *n : withValue) edit = edit || strcmp(row->name, n) == 0;
    /* deleting a document only drops a hold: the run keeps it until it ends */
    if (isDoc && strcmp(row->name, "delete") == 0) edit = false;
    if (!edit) return false;
    if (row->fn == tcldom_m_appendChild || row->fn == tcldom_m_insertBefore ||
        row->fn == tcldom_m_replaceChild) {
        /* the node moved in leaves its own document */
        const char *ignored;
        // A word that names no node is not reported here; unless the target document itself is in
        // use, the method runs and deals with it.
        domNode *moved = objc > 2 ? tcldom_getNodeFromName(interp, Tcl_GetString(objv[2]), &ignored)
                                  : nullptr;
        if (moved && tcldom_documentUsedByXslt(moved->ownerDocument)) goto refuse;
    }
    // Another document may be in use while this one is not; edits to this one then go ahead.
    if (!tcldom_documentUsedByXslt(doc)) return false;
refuse:
    Tcl_SetObjResult(interp, Tcl_NewStringObj(TCLDOM_IN_USE_MSG, -1));
    return true;
}

/* =========================================================================
 * Documents
 * ========================================================================= */

/* Object form: "handle method ?arg ...?"; generic form (clientData null):
 * "domDoc handle method ?arg ...?". */
int tcldom_DocObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    domInterpData *info = tcldom_getInterpData(interp);
    domDocument *doc;
    int generic = clientData == nullptr;
    tcldom_autoMode(info, generic);
    if (generic) {
        if (objc < 3) return tcldom_setError(interp, tcldom_docUsage);
        const char *err;
        doc = tcldom_getDocumentFromName(interp, Tcl_GetString(objv[1]), &err);
        if (!doc) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj(err, -1));
            return TCL_ERROR;
        }
        // Dropping the leading command word gives the generic form the same positions as the
        // object form, on which the argument counts and the methods rely.
        objc--;
        objv++;
    } else {
        if (objc < 2) return tcldom_setError(interp, tcldom_docUsage);
        doc = static_cast<domDocCmdData *>(clientData)->document;
        if (!doc) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj("parameter not a shared domDoc!", -1));
            return TCL_ERROR;
        }
    }
    // The root node stands in as the context node, which lets documents share the node methods;
    // the 1 marks the call as one on a document.
    tcldom_MethodCtx ctx{interp, info, doc, doc->rootNode, 1, objv[0]};
    const tcldom_MethodRow *row = tcldom_findMethod(tcldom_docMethods, objv[1]);
    if (!row) {
        int rc = tcldom_callScriptMethod(interp, "::dom::domDoc::", nullptr,
                                         Tcl_GetString(objv[1]), objc, objv);
        if (rc == -1) return tcldom_setError(interp, tcldom_docUsage);
        return rc;
    }
    // The count includes the handle and the method, so at most 8 arguments pass, even for rows
    // without an upper limit; xslt is exempt.
    if (objc > 10 && row->fn != tcldom_m_xslt) {
        Tcl_WrongNumArgs(interp, 1, objv, tcldom_docUsage);
        return TCL_ERROR;
    }
    if (editRefused(interp, row, doc, 1, objc, objv)) return TCL_ERROR;
    if (!tcldom_docMethodChangesTree(row)) return tcldom_callMethod(row, &ctx, objc, objv);
    /* A tree-changing method on the root node: handles come back as
     * tokens when called through domDoc in automatic mode, and the
     * document element is recomputed afterwards -- unless a script run by
     * the method deleted the document (it is then no longer registered
     * under its number, which is never reused). */
    int tokenCall = generic && info->objectCommandMode == 0;
    // The mode is changed for this one call and put back below whether the method succeeds or
    // fails; a return added in between would leave the interpreter in mode 2.
    if (tokenCall) info->objectCommandMode = 2;
    // Read before the call, because the document may be gone afterwards and must not be
    // dereferenced then.
    uint64_t number = doc->documentNumber;
    int rc = tcldom_callMethod(row, &ctx, objc, objv);
    if (tokenCall) {
        info->objectCommandMode = 0;
        info->tokensOnly = 0;
    }
    // The pointer is compared with the registered one before it is used.
    if (rc == TCL_OK && tcldom_lookupSharedDoc(number) == doc) domSetDocumentElement(doc);
    return rc;
}

/* =========================================================================
 * Nodes
 * ========================================================================= */

int tcldom_NodeObjCmd(ClientData clientData, Tcl_Interp *interp, int objc,
                      Tcl_Obj *const objv[]) {
    domInterpData *info = tcldom_getInterpData(interp);
    domNode *node;
    int generic = clientData == nullptr;
    tcldom_autoMode(info, generic);
    if (generic) {
        if (objc < 3) return tcldom_setError(interp, tcldom_nodeUsage);
        node = tcldom_getNodeFromObj(interp, objv[1]);
        if (!node) return TCL_ERROR;
        objc--;
        objv++;
    } else {
        if (objc < 2) return tcldom_setError(interp, tcldom_nodeUsage);
        // The command refers to its node by id, so a node that no longer exists shows up as a null
        // lookup and not as a stale pointer.
        node = tcldom_nodeById(tcldom_nodeCmdId(clientData));
        if (!node) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj("node has been deleted", -1));
            return TCL_ERROR;
        }
    }
    const tcldom_MethodRow *row = tcldom_findMethod(tcldom_nodeMethods, objv[1]);
    if (!row) {
        const char *method = Tcl_GetString(objv[1]);
        if (method[0] == '@') {
            // This branch returns before the general test for deleted nodes further down, so it
            // makes its own.
            if (node->nodeFlags & IS_DELETED) {
                Tcl_SetObjResult(interp, Tcl_NewStringObj("node has been deleted", -1));
                return TCL_ERROR;
            }
            if (objc != 2 && objc != 3) {
                Tcl_WrongNumArgs(interp, 1, objv, "@<attributeName> ?defaultvalue?");
                return TCL_ERROR;
            }
            if (node->nodeType != ELEMENT_NODE) {
                Tcl_SetObjResult(interp,
                                 Tcl_NewStringObj("NOT_AN_ELEMENT : there are no attributes", -1));
                return TCL_ERROR;
            }
            tcldom_Utf8Arg name(method + 1, -1);
            // Names are compared whole, including a prefix. An attribute that is present with an
            // empty value counts as found, so the default is not used for it.
            domAttrNode *attr = node->firstAttr;
            while (attr && strcmp(attr->nodeName, name.str) != 0) attr = attr->nextSibling;
            if (attr) {
                return tcldom_SetUtf8ResultLarge(interp, attr->nodeValue,
                                                 (size_t)attr->valueLength);
            }
            if (objc == 3) {
                Tcl_SetObjResult(interp, objv[2]);
                return TCL_OK;
            }
            Tcl_SetObjResult(interp, Tcl_ObjPrintf("Attribute \"%s\" not found!", method + 1));
            return TCL_ERROR;
        }
        /* the element-specific method first */
        int rc = -1;
        // For method "price" on an element "item", ::dom::domNode::item::price is tried first,
        // then ::dom::domNode::price. The second try depends on -1 alone: an error from a command
        // that was found is returned as it is.
        if (node->nodeType == ELEMENT_NODE) {
            rc = tcldom_callScriptMethod(interp, "::dom::domNode::", node->nodeName, method,
                                         objc, objv);
        }
        if (rc == -1) {
            rc = tcldom_callScriptMethod(interp, "::dom::domNode::", nullptr, method, objc, objv);
        }
        if (rc == -1) return tcldom_setError(interp, tcldom_nodeUsage);
        return rc;
    }
    // Must come before the owner document is used below.
    if (node->nodeFlags & IS_DELETED) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("node has been deleted", -1));
        return TCL_ERROR;
    }
    if (editRefused(interp, row, node->ownerDocument, 0, objc, objv)) return TCL_ERROR;
    tcldom_MethodCtx ctx{interp, info, node->ownerDocument, node, 0, objv[0]};
    return tcldom_callMethod(row, &ctx, objc, objv);
}
