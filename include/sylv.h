/*
 * sylv.h --
 *
 *	The public C interface of the sylv extension: the C handler set record
 *	that other extensions install on parser commands ("expat" and
 *	"xml::parser"), and the stub table through which they reach the
 *	extension's functions without linking against it.
 *
 *	This header compiles as C and as C++.
 *
 *	Use from another extension, built with USE_SYLV_STUBS defined:
 *
 *	    #define SYLV_STUBS_IMPLEMENTATION   (in exactly one source file)
 *	    #include <sylv.h>
 *	    ...
 *	    if (Tcl_InitStubs(interp, "8.6", 0) == NULL) return TCL_ERROR;
 *	    if (Sylv_InitStubs(interp, "0.9.4", 0) == NULL) return TCL_ERROR;
 *
 *	Afterwards the names below (CHandlerSetCreate, CHandlerSetInstall, ...)
 *	call through the table of the loaded sylv package.
 */

#ifndef SYLV_PUBLIC_H
#define SYLV_PUBLIC_H

#include <tcl.h>
#include <expat.h>

#ifdef __cplusplus
extern "C" {
#endif

/* =========================================================================
 * Records that stay opaque to clients
 * ========================================================================= */

typedef struct ExpatParserInfo ExpatParserInfo;   /* behind a parser command */
struct domNode;
struct domDocument;
struct SchemaData;

/* =========================================================================
 * C handler sets
 *
 * A named record of callbacks installed on one parser command.  Sets get
 * every event after the parser's script handler sets, in the order they
 * were installed.  Every procedure pointer may be null.  Event arguments
 * are expat's own (plain UTF-8, expat's attribute and content model
 * records).  Create sets with CHandlerSetCreate only: the record and its
 * name come from Tcl_Alloc, and the parser frees them when the set is
 * removed or the parser is deleted.  A set that could not be installed is
 * freed by its creator: Tcl_Free(set->name); Tcl_Free((char *) set).
 * ========================================================================= */

typedef void (*CHandlerSet_ResetProc)(Tcl_Interp *interp, void *userData);
typedef void (*CHandlerSet_FreeProc)(Tcl_Interp *interp, void *userData);
typedef void (*CHandlerSet_ParserResetProc)(XML_Parser parser, void *userData);
typedef void (*CHandlerSet_InitParseProc)(Tcl_Interp *interp, void *userData);
/* Non-zero: the reference was handled. */
typedef int  (*CHandlerSet_ExternalEntityProc)(void *userData, const XML_Char *context,
                                               const XML_Char *base, const XML_Char *systemId,
                                               const XML_Char *publicId);

typedef struct CHandlerSet {
    struct CHandlerSet *next;        /* next set on the same parser */
    char *name;                      /* owned; unique per parser */
    int ignoreWhiteCDATAs;           /* do not pass whitespace-only text */
    void *userData;                  /* first argument of every procedure */

    CHandlerSet_ResetProc       resetProc;        /* parser reinitialised */
    CHandlerSet_FreeProc        freeProc;         /* set removed / parser deleted */
    CHandlerSet_ParserResetProc parserResetProc;  /* delivering expat parser changes */
    CHandlerSet_InitParseProc   initParseProc;    /* first parse call of a document */

    XML_StartElementHandler          elementstartcommand;
    XML_EndElementHandler            elementendcommand;
    XML_CharacterDataHandler         characterdatacommand;  /* once per text run */
    XML_StartNamespaceDeclHandler    startnamespacedeclcommand;
    XML_EndNamespaceDeclHandler      endnamespacedeclcommand;
    XML_ProcessingInstructionHandler processinginstructioncommand;
    XML_DefaultHandler               defaultcommand;
    XML_NotationDeclHandler          notationdeclcommand;
    CHandlerSet_ExternalEntityProc   externalentitycommand;
    XML_UnknownEncodingHandler       unknownencodingcommand;
    XML_CommentHandler               commentcommand;
    XML_NotStandaloneHandler         notstandalonecommand;
    XML_StartCdataSectionHandler     startcdatasectioncommand;
    XML_EndCdataSectionHandler       endcdatasectioncommand;
    XML_ElementDeclHandler           elementdeclcommand;
    XML_AttlistDeclHandler           attlistdeclcommand;
    XML_StartDoctypeDeclHandler      startdoctypedeclcommand;
    XML_EndDoctypeDeclHandler        enddoctypedeclcommand;
    XML_XmlDeclHandler               xmldeclcommand;
    XML_EntityDeclHandler            entitydeclcommand;
} CHandlerSet;

/* =========================================================================
 * The stub table
 *
 * Entries in a fixed order; new entries are only ever appended.
 * ========================================================================= */

typedef struct SylvStubs {
    int magic;                       /* TCL_STUB_MAGIC */
    const void *hooks;               /* always null */

    int (*tclExpatObjCmd)(ClientData clientData, Tcl_Interp *interp, int objc,
                          Tcl_Obj *const objv[]);
    int (*checkExpatParserObj)(Tcl_Interp *interp, Tcl_Obj *parserObj);
    int (*cHandlerSetInstall)(Tcl_Interp *interp, Tcl_Obj *parserObj, CHandlerSet *set);
    int (*cHandlerSetRemove)(Tcl_Interp *interp, Tcl_Obj *parserObj, const char *name);
    CHandlerSet *(*cHandlerSetCreate)(const char *name);
    CHandlerSet *(*cHandlerSetGet)(Tcl_Interp *interp, Tcl_Obj *parserObj, const char *name);
    void *(*cHandlerSetGetUserData)(Tcl_Interp *interp, Tcl_Obj *parserObj, const char *name);
    ExpatParserInfo *(*getExpatInfo)(Tcl_Interp *interp, Tcl_Obj *parserObj);
    XML_Size (*xmlGetCurrentLineNumber)(XML_Parser parser);
    XML_Size (*xmlGetCurrentColumnNumber)(XML_Parser parser);
    XML_Index (*xmlGetCurrentByteIndex)(XML_Parser parser);
    int (*xmlGetCurrentByteCount)(XML_Parser parser);
    enum XML_Status (*xmlSetBase)(XML_Parser parser, const XML_Char *base);
    const XML_Char *(*xmlGetBase)(XML_Parser parser);
    int (*xmlGetSpecifiedAttributeCount)(XML_Parser parser);
    int (*xmlGetIdAttributeIndex)(XML_Parser parser);
    struct domNode *(*tcldomGetNodeFromName)(Tcl_Interp *interp, const char *name,
                                             const char **errorText);
    struct domDocument *(*tcldomGetDocumentFromName)(Tcl_Interp *interp, const char *name,
                                                     const char **errorText);
    struct SchemaData *(*sylvGetSchemadata)(Tcl_Interp *interp);

    /* Appended entries. */

    /* Stops the running parse of the parser command with message as its
     * error (a C handler set's way to fail a parse).  Returns 0, or 1 when
     * parserObj is not a parser command. */
    int (*cHandlerSetReportError)(Tcl_Interp *interp, Tcl_Obj *parserObj, const char *message);
    /* The expat parser currently delivering events of the parser command,
     * or null when parserObj is not a parser command. */
    XML_Parser (*getExpatParser)(Tcl_Interp *interp, Tcl_Obj *parserObj);
} SylvStubs;

/* Return codes of CHandlerSetInstall and CHandlerSetRemove. */
#define CHANDLERSET_OK          0
#define CHANDLERSET_NO_PARSER   1
#define CHANDLERSET_NAME        2   /* install: name taken; remove: no such set */

#ifdef USE_SYLV_STUBS

extern const SylvStubs *sylvStubsPtr;
const char *Sylv_InitStubs(Tcl_Interp *interp, const char *version, int exact);

#define TclExpatObjCmd                  (sylvStubsPtr->tclExpatObjCmd)
#define CheckExpatParserObj             (sylvStubsPtr->checkExpatParserObj)
#define CHandlerSetInstall              (sylvStubsPtr->cHandlerSetInstall)
#define CHandlerSetRemove               (sylvStubsPtr->cHandlerSetRemove)
#define CHandlerSetCreate               (sylvStubsPtr->cHandlerSetCreate)
#define CHandlerSetGet                  (sylvStubsPtr->cHandlerSetGet)
#define CHandlerSetGetUserData          (sylvStubsPtr->cHandlerSetGetUserData)
#define GetExpatInfo                    (sylvStubsPtr->getExpatInfo)
#define XML_GetCurrentLineNumber        (sylvStubsPtr->xmlGetCurrentLineNumber)
#define XML_GetCurrentColumnNumber      (sylvStubsPtr->xmlGetCurrentColumnNumber)
#define XML_GetCurrentByteIndex         (sylvStubsPtr->xmlGetCurrentByteIndex)
#define XML_GetCurrentByteCount         (sylvStubsPtr->xmlGetCurrentByteCount)
#define XML_SetBase                     (sylvStubsPtr->xmlSetBase)
#define XML_GetBase                     (sylvStubsPtr->xmlGetBase)
#define XML_GetSpecifiedAttributeCount  (sylvStubsPtr->xmlGetSpecifiedAttributeCount)
#define XML_GetIdAttributeIndex         (sylvStubsPtr->xmlGetIdAttributeIndex)
#define tcldom_getNodeFromName          (sylvStubsPtr->tcldomGetNodeFromName)
#define tcldom_getDocumentFromName      (sylvStubsPtr->tcldomGetDocumentFromName)
#define sylvGetSchemadata               (sylvStubsPtr->sylvGetSchemadata)
#define CHandlerSetReportError          (sylvStubsPtr->cHandlerSetReportError)
#define GetExpatParser                  (sylvStubsPtr->getExpatParser)

#ifdef SYLV_STUBS_IMPLEMENTATION
const SylvStubs *sylvStubsPtr = NULL;

/* Requires the sylv package and takes its stub table.  Returns the
 * version provided, or null with an error in the interpreter. */
const char *Sylv_InitStubs(Tcl_Interp *interp, const char *version, int exact) {
    void *clientData = NULL;
    const char *actual = Tcl_PkgRequireEx(interp, "sylv", version, exact, &clientData);
    if (actual == NULL) return NULL;
    if (clientData == NULL || ((const SylvStubs *) clientData)->magic != TCL_STUB_MAGIC) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(
            "the loaded sylv package provides no usable stub table", -1));
        return NULL;
    }
    sylvStubsPtr = (const SylvStubs *) clientData;
    return actual;
}
#endif /* SYLV_STUBS_IMPLEMENTATION */

#endif /* USE_SYLV_STUBS */

#ifdef __cplusplus
}
#endif

#endif /* SYLV_PUBLIC_H */
