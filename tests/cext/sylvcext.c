/*
 * sylvcext.c --
 *
 *	A small C extension that uses sylv only through its stub table, built
 *	and loaded by the test suite.  It installs C handler sets on parser
 *	commands that log the events they get, and resolves document and node
 *	handles.
 *
 *	Commands (all in ::cext):
 *	    install parser name ?kinds? ?failAt?  install a logging set; kinds
 *	                                         is a list of start end text
 *	                                         comment pi; failAt names an
 *	                                         element whose start tag fails
 *	                                         the parse
 *	    log parser name                      the set's log
 *	    remove parser name                   CHandlerSetRemove's code
 *	    check obj                            CheckExpatParserObj
 *	    freed                                freeProc calls so far
 *	    node handle / doc handle             1, or the lookup's error text
 *	    schemadata                           1 while a schema is being
 *	                                         defined in this interpreter
 */

#define SYLV_STUBS_IMPLEMENTATION
#include <sylv.h>
#include <string.h>
#include <stdlib.h>

/* Per-set state, passed to the callbacks below as userData. It holds one reference each on
   parserObj and log and owns failAt; onFree gives all three back together with the struct. */
typedef struct LogSet {
    Tcl_Interp *interp;
    Tcl_Obj *parserObj;
    /* Flat Tcl list with one entry per logged string. Code that changes it goes through logAppend,
       since a script may hold the same object. */
    Tcl_Obj *log;
    /* Element name compared in onStart, or null when no start tag is to fail. */
    char *failAt;
} LogSet;

/* One counter for the whole process, never reset, so a script that wants the effect of one step
   has to compare the values before and after it. */
static int freed = 0;

/* Adds "kind:s", or just "kind" when s is null. A len of -1 means s ends at its null byte;
   character data has no such terminator, so onText passes the real length. */
static void logAppend(LogSet *ls, const char *kind, const char *s, int len) {
    Tcl_Obj *entry = Tcl_NewStringObj(kind, -1);
    if (s) {
        Tcl_AppendToObj(entry, ":", 1);
        Tcl_AppendToObj(entry, s, len);
    }
    /* LogCmd hands out this very object as its result, and Tcl forbids changing a shared object.
       The log therefore moves to a private copy first, and the list the script got earlier stays
       as it was. */
    if (Tcl_IsShared(ls->log)) {
        Tcl_Obj *copy = Tcl_DuplicateObj(ls->log);
        Tcl_IncrRefCount(copy);
        Tcl_DecrRefCount(ls->log);
        ls->log = copy;
    }
    Tcl_ListObjAppendElement(NULL, ls->log, entry);
}

/* Writes two entries, such as "start:a" and "atts=2 line=5". The parser is looked up through the
   handle kept in the LogSet, because expat's line number is only available from the parser itself. */
static void XMLCALL onStart(void *userData, const XML_Char *name, const XML_Char **atts) {
    LogSet *ls = (LogSet *) userData;
    XML_Parser p = GetExpatParser(ls->interp, ls->parserObj);
    char buf[64];
    int n = 0;
    while (atts[n]) n++;
    logAppend(ls, "start", name, -1);
    /* atts alternates names and values up to a null pointer, so two attributes give n = 4 and are
       logged as 2. */
    sprintf(buf, "atts=%d line=%lu", n / 2, (unsigned long) XML_GetCurrentLineNumber(p));
    logAppend(ls, buf, NULL, 0);
    /* Comes after the logging, so the refused element is still the last start tag seen in the log. */
    if (ls->failAt && strcmp(name, ls->failAt) == 0) {
        CHandlerSetReportError(ls->interp, ls->parserObj, "C set refuses this element");
    }
}

static void XMLCALL onEnd(void *userData, const XML_Char *name) {
    logAppend((LogSet *) userData, "end", name, -1);
}

static void XMLCALL onText(void *userData, const XML_Char *s, int len) {
    logAppend((LogSet *) userData, "text", s, len);
}

static void XMLCALL onComment(void *userData, const XML_Char *s) {
    logAppend((LogSet *) userData, "comment", s, -1);
}

static void XMLCALL onPI(void *userData, const XML_Char *target, const XML_Char *data) {
    (void) data;
    logAppend((LogSet *) userData, "pi", target, -1);
}

static void onInitParse(Tcl_Interp *interp, void *userData) {
    (void) interp;
    logAppend((LogSet *) userData, "init", NULL, 0);
}

/* Only leaves a mark; the log is not emptied, so entries from before and after a reset stand in
   one list. */
static void onReset(Tcl_Interp *interp, void *userData) {
    (void) interp;
    logAppend((LogSet *) userData, "reset", NULL, 0);
}

/* Releases what the LogSet owns, but not the CHandlerSet or its name. InstallCmd also calls it
   directly when an install fails. */
static void onFree(Tcl_Interp *interp, void *userData) {
    LogSet *ls = (LogSet *) userData;
    (void) interp;
    freed++;
    Tcl_DecrRefCount(ls->log);
    Tcl_DecrRefCount(ls->parserObj);
    free(ls->failAt);
    free(ls);
}

static int InstallCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    CHandlerSet *set;
    LogSet *ls;
    Tcl_Obj **kinds;
    int nkinds = 0, i, code;
    static const char *const defaultKinds[] = {"start", "end", "text", "comment", "pi"};
    (void) cd;
    if (objc < 3 || objc > 5) {
        Tcl_WrongNumArgs(interp, 1, objv, "parser name ?kinds? ?failAt?");
        return TCL_ERROR;
    }
    /* Parsed before anything is allocated, so a malformed list can return without cleanup. */
    if (objc >= 4 && Tcl_ListObjGetElements(interp, objv[3], &nkinds, &kinds) != TCL_OK) {
        return TCL_ERROR;
    }
    set = CHandlerSetCreate(Tcl_GetString(objv[2]));
    /* Zeroed memory leaves failAt null when the argument is missing, which both onStart and free
       accept. */
    ls = (LogSet *) calloc(1, sizeof(LogSet));
    ls->interp = interp;
    /* A duplicate gives the set its own handle object, independent of what the caller does with
       the argument. */
    ls->parserObj = Tcl_DuplicateObj(objv[1]);
    Tcl_IncrRefCount(ls->parserObj);
    ls->log = Tcl_NewListObj(0, NULL);
    Tcl_IncrRefCount(ls->log);
    if (objc == 5) ls->failAt = strdup(Tcl_GetString(objv[4]));
    set->userData = ls;
    set->initParseProc = onInitParse;
    set->resetProc = onReset;
    set->freeProc = onFree;
    /* Without a kinds argument the five defaults apply. An empty list installs no event handlers,
       only the init, reset and free procs. Unknown words are skipped, and "ignorewhite" sets a
       flag instead of a handler. */
    for (i = 0; i < (objc >= 4 ? nkinds : 5); i++) {
        const char *k = objc >= 4 ? Tcl_GetString(kinds[i]) : defaultKinds[i];
        if (strcmp(k, "start") == 0) set->elementstartcommand = onStart;
        else if (strcmp(k, "end") == 0) set->elementendcommand = onEnd;
        else if (strcmp(k, "text") == 0) set->characterdatacommand = onText;
        else if (strcmp(k, "comment") == 0) set->commentcommand = onComment;
        else if (strcmp(k, "pi") == 0) set->processinginstructioncommand = onPI;
        else if (strcmp(k, "ignorewhite") == 0) set->ignoreWhiteCDATAs = 1;
    }
    code = CHandlerSetInstall(interp, objv[1], set);
    if (code != 0) {
        /* Not installed: the set is still ours to free. */
        onFree(interp, ls);
        /* Takes back the increment made by onFree, so that this cleanup does not show up in
           cext::freed. */
        freed--;
        Tcl_Free(set->name);
        Tcl_Free((char *) set);
    }
    /* A refused install is still TCL_OK; the script reads the code from the result, where 0 means
       installed. */
    Tcl_SetObjResult(interp, Tcl_NewIntObj(code));
    return TCL_OK;
}

static int LogCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    LogSet *ls;
    CHandlerSet *set;
    (void) cd;
    if (objc != 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "parser name");
        return TCL_ERROR;
    }
    set = CHandlerSetGet(interp, objv[1], Tcl_GetString(objv[2]));
    ls = (LogSet *) CHandlerSetGetUserData(interp, objv[1], Tcl_GetString(objv[2]));
    /* Both lookups must agree: the user data fetched by name has to be the pointer stored in the
       set fetched by the same name. */
    if (!set || !ls || set->userData != ls) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("no such set", -1));
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, ls->log);
    return TCL_OK;
}

static int RemoveCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    (void) cd;
    if (objc != 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "parser name");
        return TCL_ERROR;
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(CHandlerSetRemove(interp, objv[1],
                                                             Tcl_GetString(objv[2]))));
    return TCL_OK;
}

static int CheckCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    (void) cd;
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "obj");
        return TCL_ERROR;
    }
    /* Gives 1 only if both calls accept the object; GetExpatInfo is not reached when the first
       check fails. */
    Tcl_SetObjResult(interp, Tcl_NewIntObj(CheckExpatParserObj(interp, objv[1])
                                           && GetExpatInfo(interp, objv[1]) != NULL));
    return TCL_OK;
}

static int FreedCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    (void) cd; (void) objc; (void) objv;
    Tcl_SetObjResult(interp, Tcl_NewIntObj(freed));
    return TCL_OK;
}

/* Serves two commands: a non-null cd looks up a node, a null one a document. A failed lookup is
   not a Tcl error, its message becomes the ordinary result. */
static int HandleCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    const char *err = NULL;
    int found;
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "handle");
        return TCL_ERROR;
    }
    if (cd) {
        found = tcldom_getNodeFromName(interp, Tcl_GetString(objv[1]), &err) != NULL;
    } else {
        found = tcldom_getDocumentFromName(interp, Tcl_GetString(objv[1]), &err) != NULL;
    }
    Tcl_SetObjResult(interp, Tcl_NewStringObj(found ? "1" : (err ? err : "not found"), -1));
    return TCL_OK;
}

static int SchemaDataCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    (void) cd;
    (void) objv;
    if (objc != 1) {
        Tcl_WrongNumArgs(interp, 1, objv, "");
        return TCL_ERROR;
    }
    /* The pointer is only tested against NULL, its contents are not touched. */
    Tcl_SetObjResult(interp, Tcl_NewIntObj(sylvGetSchemadata(interp) != NULL));
    return TCL_OK;
}

#ifdef __cplusplus
/* Tcl's load command finds the init function by its plain name, which C++ name mangling would
   hide. */
extern "C"
#endif
int Sylvcext_Init(Tcl_Interp *interp) {
    /* Has to come first: in a stubs build the other Tcl calls go through the table that this one
       fills. */
    if (Tcl_InitStubs(interp, "8.6", 0) == NULL) return TCL_ERROR;
    if (Sylv_InitStubs(interp, "0.9.4", 0) == NULL) return TCL_ERROR;
    Tcl_CreateObjCommand(interp, "cext::install", InstallCmd, NULL, NULL);
    Tcl_CreateObjCommand(interp, "cext::log", LogCmd, NULL, NULL);
    Tcl_CreateObjCommand(interp, "cext::remove", RemoveCmd, NULL, NULL);
    Tcl_CreateObjCommand(interp, "cext::check", CheckCmd, NULL, NULL);
    Tcl_CreateObjCommand(interp, "cext::freed", FreedCmd, NULL, NULL);
    /* The 1 is just a flag that HandleCmd tests, never a pointer to follow. */
    Tcl_CreateObjCommand(interp, "cext::node", HandleCmd, (ClientData) 1, NULL);
    Tcl_CreateObjCommand(interp, "cext::doc", HandleCmd, NULL, NULL);
    Tcl_CreateObjCommand(interp, "cext::schemadata", SchemaDataCmd, NULL, NULL);
    return Tcl_PkgProvide(interp, "sylvcext", "1.0");
}
