/*
 * xpointer.cpp --
 *
 *	The node methods child, descendant, ancestor, fsibling and psibling:
 *	argument decoding over the navigation walkers of the DOM core, and the
 *	callback that collects the selected nodes' handles.
 */

#include "script/xpointer.h"

/* Appends the handle of node to the interpreter result list. */
int tcldom_xpointerAddCallback(domNode *node, void *clientData) {
    Tcl_Interp *interp = static_cast<Tcl_Interp *>(clientData);
    Tcl_Obj *handle = tcldom_returnNodeObj(interp, node);
    Tcl_Obj *result = Tcl_GetObjResult(interp);
    if (Tcl_IsShared(result)) {
        result = Tcl_DuplicateObj(result);
        Tcl_SetObjResult(interp, result);
    }
    if (Tcl_ListObjAppendElement(interp, result, handle) != TCL_OK) {
        Tcl_DecrRefCount(handle);
        return TCL_ERROR;
    }
    return 0;
}

/* handle method instance ?type? ?attrName ?attrValue??
 *
 * instance: "all" or an integer (negative counts from the far end);
 * type: "#text", "#cdata", "#all", "#element" or an element name. */
int tcldom_xpointerSearch(Tcl_Interp *interp, int mode, domNode *node, int objc,
                          Tcl_Obj *const objv[]) {
    if (objc < 3 || objc > 6) return tcldom_wrongArgs(interp, objv, XPOINTER_USAGE);

    int all = 0, instance = 0;
    if (strcmp(Tcl_GetString(objv[2]), "all") == 0) {
        all = 1;
    } else if (Tcl_GetIntFromObj(nullptr, objv[2], &instance) != TCL_OK) {
        return tcldom_setError(interp, "instance must be integer or 'all'");
    }

    int type = ELEMENT_NODE;
    const char *element = nullptr;
    Tcl_DString elementDs;
    Tcl_DStringInit(&elementDs);
    if (objc > 3) {
        const char *t = Tcl_GetString(objv[3]);
        if (t[0] == '#') {
            if (strcmp(t, "#text") == 0 || strcmp(t, "#cdata") == 0) {
                if (objc > 4) return tcldom_setError(interp, "Attribute search only for element nodes");
                type = t[1] == 't' ? TEXT_NODE : CDATA_SECTION_NODE;
            } else if (strcmp(t, "#all") == 0) {
                type = ALL_NODES;
            } else if (strcmp(t, "#element") != 0) {
                return tcldom_setError(interp, "wrong node type");
            }
        } else {
            int len;
            Tcl_GetStringFromObj(objv[3], &len);
            element = tcldom_TclToUtf8(t, len, &elementDs, &len);
        }
    }

    /* Names and values are compared as the DOM stores them (plain UTF-8);
     * the conversion initialises the strings again, which frees nothing. */
    Tcl_DString nameDs, valueDs;
    Tcl_DStringInit(&nameDs);
    Tcl_DStringInit(&valueDs);
    const char *attrName = nullptr;
    const char *attrValue = nullptr;
    int attrValueLength = 0;
    if (objc > 4) {
        int len;
        const char *s = Tcl_GetStringFromObj(objv[4], &len);
        attrName = tcldom_TclToUtf8(s, len, &nameDs, &len);
        if (objc > 5) {
            s = Tcl_GetStringFromObj(objv[5], &len);
            attrValue = tcldom_TclToUtf8(s, len, &valueDs, &attrValueLength);
        } else {
            attrValue = "*";
            attrValueLength = 1;
        }
    }

    Tcl_ResetResult(interp);
    int counter = 0;
    int rc = 0;
    switch (mode) {
    case XPOINTER_CHILD:
        rc = domXPointerChild(node, all, instance, type, element, attrName, attrValue,
                              attrValueLength, tcldom_xpointerAddCallback, interp);
        break;
    case XPOINTER_DESCENDANT:
        rc = domXPointerDescendant(node, all, instance, &counter, type, element, attrName,
                                   attrValue, attrValueLength, tcldom_xpointerAddCallback, interp);
        break;
    case XPOINTER_ANCESTOR:
        rc = domXPointerAncestor(node, all, instance, &counter, type, element, attrName,
                                 attrValue, attrValueLength, tcldom_xpointerAddCallback, interp);
        break;
    case XPOINTER_FSIBLING:
    case XPOINTER_PSIBLING:
        rc = domXPointerXSibling(node, mode == XPOINTER_FSIBLING, all, instance, type, element,
                                 attrName, attrValue, attrValueLength,
                                 tcldom_xpointerAddCallback, interp);
        break;
    default:
        break;
    }
    Tcl_DStringFree(&elementDs);
    Tcl_DStringFree(&nameDs);
    Tcl_DStringFree(&valueDs);
    return rc ? TCL_ERROR : TCL_OK;
}

/* nodeObj child|descendant|ancestor|fsibling|psibling instance|all ?type? ?attr value? */
TCLDOM_METHOD(tcldom_m_child) {
    return tcldom_xpointerSearch(ctx->interp, XPOINTER_CHILD, ctx->node, objc, objv);
}
TCLDOM_METHOD(tcldom_m_descendant) {
    return tcldom_xpointerSearch(ctx->interp, XPOINTER_DESCENDANT, ctx->node, objc, objv);
}
TCLDOM_METHOD(tcldom_m_ancestor) {
    return tcldom_xpointerSearch(ctx->interp, XPOINTER_ANCESTOR, ctx->node, objc, objv);
}
TCLDOM_METHOD(tcldom_m_fsibling) {
    return tcldom_xpointerSearch(ctx->interp, XPOINTER_FSIBLING, ctx->node, objc, objv);
}
TCLDOM_METHOD(tcldom_m_psibling) {
    return tcldom_xpointerSearch(ctx->interp, XPOINTER_PSIBLING, ctx->node, objc, objv);
}
