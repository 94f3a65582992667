/*
 * sylvstubs.cpp --
 *
 *	The stub table handed to Tcl with the package, through which other
 *	extensions reach the parser command functions, the expat position
 *	queries of the expat this extension uses, the handle lookups and the
 *	schema accessor.  Entries keep their order; new ones are appended.
 */

#include "events/tclexpat.h"
#include "script/engines.h"
#include "script/tcldom.h"

extern "C" __attribute__((visibility("default"))) const SylvStubs sylvStubs;

extern "C" const SylvStubs sylvStubs = {
    TCL_STUB_MAGIC,
    nullptr,
    TclExpatObjCmd,
    CheckExpatParserObj,
    CHandlerSetInstall,
    CHandlerSetRemove,
    CHandlerSetCreate,
    CHandlerSetGet,
    CHandlerSetGetUserData,
    GetExpatInfo,
    XML_GetCurrentLineNumber,
    XML_GetCurrentColumnNumber,
    XML_GetCurrentByteIndex,
    XML_GetCurrentByteCount,
    XML_SetBase,
    XML_GetBase,
    XML_GetSpecifiedAttributeCount,
    XML_GetIdAttributeIndex,
    tcldom_getNodeFromName,
    tcldom_getDocumentFromName,
    tcldom_getSchemadata,
    CHandlerSetReportError,
    GetExpatParser,
};

static_assert(offsetof(SylvStubs, tclExpatObjCmd) == 2 * sizeof(void *),
              "the function entries follow the magic number and the hooks pointer");
static_assert(offsetof(SylvStubs, sylvGetSchemadata) == offsetof(SylvStubs, tclExpatObjCmd)
                                                            + 18 * sizeof(void *),
              "nineteen entries in their fixed order");
