/*
 * tclexpat_csets.cpp --
 *
 *	C handler sets of the parser command: the functions exported through
 *	the stub table, with which other C code installs, finds and removes
 *	named sets of C callbacks on a parser command.  Sets removed while a
 *	parse runs stay linked (with their procedures cleared) until the
 *	parse call ends.
 */

#include "events/tclexpat.h"

#include <cstring>

/* =========================================================================
 * C handler sets
 * ========================================================================= */

/* Unlinks and frees C sets removed while a parse ran. */
void TclExpatSweepRemovedCSets(ExpatParserInfo *info) {
    if (!info->cSetsRemoved) return;
    CHandlerSet **link = &info->cHandlerSets;
    while (*link) {
        CHandlerSet *cs = *link;
        if (!cs->name) {
            *link = cs->next;
            Tcl_Free(reinterpret_cast<char *>(cs));
        } else {
            link = &cs->next;
        }
    }
    info->cSetsRemoved = 0;
}

/* The parser record behind the command named by parserObj, or null when
 * that is no parser command. */
static ExpatParserInfo *parserFromObj(Tcl_Interp *interp, Tcl_Obj *parserObj) {
    if (!interp || !parserObj) return nullptr;
    Tcl_CmdInfo ci;
    if (!Tcl_GetCommandInfo(interp, Tcl_GetString(parserObj), &ci)) return nullptr;
    if (!ci.isNativeObjectProc || ci.objProc != TclExpatInstanceCmd) return nullptr;
    return static_cast<ExpatParserInfo *>(ci.objClientData);
}

int CheckExpatParserObj(Tcl_Interp *interp, Tcl_Obj *parserObj) {
    return parserFromObj(interp, parserObj) != nullptr;
}

/* Sets and their names are allocated with Tcl's allocator: a client whose
 * set could not be installed frees them with Tcl_Free. */
CHandlerSet *CHandlerSetCreate(const char *name) {
    CHandlerSet *cs = reinterpret_cast<CHandlerSet *>(Tcl_Alloc(sizeof(CHandlerSet)));
    memset(cs, 0, sizeof(*cs));
    if (!name) name = "";
    size_t len = strlen(name);
    cs->name = Tcl_Alloc((unsigned) len + 1);
    memcpy(cs->name, name, len + 1);
    return cs;
}

void TclExpatFreeCHandlerSet(CHandlerSet *cs) {
    if (cs->name) Tcl_Free(cs->name);
    Tcl_Free(reinterpret_cast<char *>(cs));
}

static CHandlerSet *findCHandlerSet(ExpatParserInfo *info, const char *name) {
    for (CHandlerSet *cs = info->cHandlerSets; cs; cs = cs->next) {
        if (cs->name && strcmp(cs->name, name) == 0) return cs;
    }
    return nullptr;
}

int CHandlerSetInstall(Tcl_Interp *interp, Tcl_Obj *parserObj, CHandlerSet *set) {
    ExpatParserInfo *info = parserFromObj(interp, parserObj);
    if (!info) return CHANDLERSET_NO_PARSER;
    if (!set || !set->name || findCHandlerSet(info, set->name)) return CHANDLERSET_NAME;
    set->next = nullptr;
    CHandlerSet **link = &info->cHandlerSets;
    while (*link) link = &(*link)->next;
    *link = set;
    if (set->ignoreWhiteCDATAs) info->needWSCheck = 1;
    TclExpatUpdateWantText(info);
    return CHANDLERSET_OK;
}

int CHandlerSetRemove(Tcl_Interp *interp, Tcl_Obj *parserObj, const char *name) {
    ExpatParserInfo *info = parserFromObj(interp, parserObj);
    if (!info) return CHANDLERSET_NO_PARSER;
    CHandlerSet *cs = name ? findCHandlerSet(info, name) : nullptr;
    if (!cs) return CHANDLERSET_NAME;
    Tcl_Free(cs->name);
    cs->name = nullptr;
    CHandlerSet_FreeProc freeProc = cs->freeProc;
    void *userData = cs->userData;
    if (info->parsingState == 2) {
        /* Still linked until the parse call ends: clear what it would call. */
        CHandlerSet *next = cs->next;
        memset(cs, 0, sizeof(*cs));
        cs->next = next;
        info->cSetsRemoved = 1;
    } else {
        CHandlerSet **link = &info->cHandlerSets;
        while (*link != cs) link = &(*link)->next;
        *link = cs->next;
        TclExpatFreeCHandlerSet(cs);
    }
    TclExpatUpdateWantText(info);
    if (freeProc) freeProc(interp, userData);
    return CHANDLERSET_OK;
}

CHandlerSet *CHandlerSetGet(Tcl_Interp *interp, Tcl_Obj *parserObj, const char *name) {
    ExpatParserInfo *info = parserFromObj(interp, parserObj);
    if (!info || !name) return nullptr;
    return findCHandlerSet(info, name);
}

void *CHandlerSetGetUserData(Tcl_Interp *interp, Tcl_Obj *parserObj, const char *name) {
    CHandlerSet *cs = CHandlerSetGet(interp, parserObj, name);
    return cs ? cs->userData : nullptr;
}

ExpatParserInfo *GetExpatInfo(Tcl_Interp *interp, Tcl_Obj *parserObj) {
    return parserFromObj(interp, parserObj);
}

int CHandlerSetReportError(Tcl_Interp *interp, Tcl_Obj *parserObj, const char *message) {
    ExpatParserInfo *info = parserFromObj(interp, parserObj);
    if (!info) return CHANDLERSET_NO_PARSER;
    TclExpatStopWithError(info, message ? message : "", -1);
    return CHANDLERSET_OK;
}

XML_Parser GetExpatParser(Tcl_Interp *interp, Tcl_Obj *parserObj) {
    ExpatParserInfo *info = parserFromObj(interp, parserObj);
    return info ? info->parser : nullptr;
}
