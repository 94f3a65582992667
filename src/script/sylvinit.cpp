/*
 * sylvinit.cpp --
 *
 *	The package entry points: stub initialisation, one-time process
 *	set-up, command registration and the package with its stub table.
 */

#include "script/engines.h"
#include "script/nodecmd.h"
#include "script/tcldom.h"
#include "events/tclexpat.h"
#include "sylv.h"

extern "C" const SylvStubs sylvStubs;

/* ::sylv::_allocations -- the number of live DOM allocations, so that tests
 * can see that an operation leaves nothing behind. */
static int allocationsCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (objc != 1) {
        Tcl_WrongNumArgs(interp, 1, objv, "");
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Tcl_NewWideIntObj(domAllocCount()));
    return TCL_OK;
}

static int initInterp(Tcl_Interp *interp, int isSafe) {
#ifdef USE_TCL_STUBS
    if (Tcl_InitStubs(interp, "8.4", 0) == nullptr) return TCL_ERROR;
#endif
    domModuleInitialize();
    tcldom_initialize();
    domInterpData *info = tcldom_getInterpData(interp);
    info->isSafe = isSafe;

    tcldom_registerDomCommand(interp);
    Tcl_CreateObjCommand(interp, "domDoc", tcldom_DocObjCmd, nullptr, nullptr);
    Tcl_CreateObjCommand(interp, "domNode", tcldom_NodeObjCmd, nullptr, nullptr);
    if (tcldom_sylvCmdInit(interp) != TCL_OK) return TCL_ERROR;
    if (TclExpat_Init(interp, isSafe) != TCL_OK) return TCL_ERROR;
    if (TclExpatPull_Init(interp, isSafe) != TCL_OK) return TCL_ERROR;
    if (tcldom_nodeCmdInit(interp) != TCL_OK) return TCL_ERROR;
    /* the optional engines built in (engines.cpp) */
    if (tcldom_initEngines(interp) != TCL_OK) return TCL_ERROR;
    Tcl_CreateObjCommand(interp, "::sylv::_allocations", allocationsCmd, nullptr, nullptr);

    return Tcl_PkgProvideEx(interp, "sylv", SYLV_VERSION,
                            const_cast<void *>(static_cast<const void *>(&sylvStubs)));
}

extern "C" __attribute__((visibility("default"))) int Sylv_Init(Tcl_Interp *interp) {
    return initInterp(interp, 0);
}

extern "C" __attribute__((visibility("default"))) int Sylv_SafeInit(Tcl_Interp *interp) {
    return initInterp(interp, 1);
}
