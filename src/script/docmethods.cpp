/*
 * docmethods.cpp --
 *
 *	The methods of document commands.
 */

#include "script/tcldom.h"

TCLDOM_METHOD(tcldom_m_readlock);
TCLDOM_METHOD(tcldom_m_writelock);

extern const char *const tcldom_docUsage =
    "Usage domDoc <method> <args>, where method can be:\n"
    "    documentElement ?objVar?\n"
    "    delete\n"
    "    readlock script\n"
    "    writelock script\n";

/* documentElement ?objVar? */
static TCLDOM_METHOD(docDocumentElement) {
    return tcldom_setInterpAndReturnVar(ctx->interp, ctx->doc->documentElement, objc == 3,
                                        objc == 3 ? objv[2] : nullptr);
}

/* delete */
static TCLDOM_METHOD(docDelete) {
    (void)objc;
    Tcl_Interp *interp = ctx->interp;
    const char *name = Tcl_GetString(objv[0]);
    if (tcldom_isDocCommand(interp, name)) {
        Tcl_DeleteCommand(interp, name);
    } else {
        char handle[48];
        tcldom_docName(ctx->doc, handle);
        if (tcldom_isDocCommand(interp, handle)) {
            Tcl_DeleteCommand(interp, handle);
        } else if (ctx->doc->nodeFlags & SCRIPT_BUILD_ACTIVE) {
            ctx->doc->nodeFlags |= DELETE_PENDING;
        } else {
            tcldom_deleteDoc(interp, ctx->doc);
        }
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

extern const tcldom_MethodRow tcldom_docMethods[] = {
    {"documentElement", docDocumentElement, 0, 1, "?objVar?"},
    {"delete", docDelete, 0, 0, ""},
    {"readlock", tcldom_m_readlock, 1, 1, "script"},
    {"writelock", tcldom_m_writelock, 1, 1, "script"},
    {nullptr, nullptr, 0, 0, nullptr}};
