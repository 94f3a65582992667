/*
 * domcmd.cpp --
 *
 *	The dom command: document creation, shared documents, per-interpreter
 *	switches, feature queries and the name and character checks.
 */

#include "script/tcldom.h"

#include <expat.h>
#include <cstdio>

/* Entry points of other commands' engines; absent until they are built. */
extern int tcldom_parseCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[])
    __attribute__((weak));
extern int nodecmd_createNodeCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[],
                                 int checkName, int checkCharData) __attribute__((weak));
extern int TclPull_Init(Tcl_Interp *interp, int isSafe) __attribute__((weak));
extern int Sylv_SchemaInit(Tcl_Interp *interp) __attribute__((weak));
extern int tcldom_html5Available(void) __attribute__((weak));

#ifndef SYLV_VERSIONHASH
#define SYLV_VERSIONHASH "0000000000000000000000000000000000000000000000000000000000000000"
#endif

/* =========================================================================
 * Check wrappers
 * ========================================================================= */

static int checkFailed(Tcl_Interp *interp, const char *fmt1, const char *what, const char *fmt2,
                       const char *value) {
    Tcl_Obj *msg = Tcl_NewStringObj(fmt1, -1);
    if (what) Tcl_AppendToObj(msg, what, -1);
    Tcl_AppendToObj(msg, fmt2, -1);
    tcldom_AppendUtf8ToObj(msg, value, -1);
    Tcl_AppendToObj(msg, "'", 1);
    Tcl_SetObjResult(interp, msg);
    return 0;
}

int tcldom_nameCheck(Tcl_Interp *interp, const char *name, const char *nameType, int isQualified) {
    if (isQualified ? domIsQNAME(name) : domIsNAME(name)) return 1;
    return checkFailed(interp, "Invalid ", nameType, " name '", name);
}

int tcldom_PINameCheck(Tcl_Interp *interp, const char *name) {
    if (domIsPINAME(name)) return 1;
    return checkFailed(interp, "Invalid processing instruction name '", nullptr, "", name);
}

int tcldom_textCheck(Tcl_Interp *interp, const char *text, const char *what) {
    if (domIsChar(text)) return 1;
    return checkFailed(interp, "Invalid ", what, " value '", text);
}

int tcldom_commentCheck(Tcl_Interp *interp, const char *text) {
    if (domIsComment(text)) return 1;
    return checkFailed(interp, "Invalid comment value '", nullptr, "", text);
}

int tcldom_CDATACheck(Tcl_Interp *interp, const char *text) {
    if (domIsCDATA(text)) return 1;
    return checkFailed(interp, "Invalid CDATA section value '", nullptr, "", text);
}

int tcldom_PIValueCheck(Tcl_Interp *interp, const char *text) {
    if (domIsPIValue(text)) return 1;
    return checkFailed(interp, "Invalid processing instruction value '", nullptr, "", text);
}

/* =========================================================================
 * Usage text
 * ========================================================================= */

static const char *const usageLines[] = {
    "Usage dom <subCommand> <args>, where subCommand can be:    ",
    "    parse ?-keepEmpties? ?-channel <channel> ?-baseurl <baseurl>?  ",
    "        ?-feedbackAfter <#Bytes>?",
    "        ?-feedbackcmd <cmd>?",
    "        ?-externalentitycommand <cmd>?",
    "        ?-useForeignDTD <boolean>?",
    "        ?-paramentityparsing <none|always|standalone>",
    "        ?-simple? ?-html? ?-html5? ?-json?",
    "        ?-jsonmaxnesting <#nr>?",
    "        ?-jsonroot name?",
    "        ?<xml|html|json>? ?<objVar>?",
    "    createDocument docElemName ?objVar?",
    "    createDocumentNS uri docElemName ?objVar?",
    "    createDocumentNode ?objVar?",
    "    attachDocument domDoc ?objVar?",
    "    detachDocument domDoc",
    "    createNodeCmd ?-returnNodeCmd? ?-tagName name? ?-jsonType jsonType? ?-namespace URI? "
    "(element|comment|text|cdata|pi)Node cmdName ",
    "    setStoreLineColumn ?boolean?",
    "    setNameCheck ?boolean?",
    "    setTextCheck ?boolean?",
    "    setObjectCommands ?(automatic|token|command)?",
    "    isCharData string",
    "    clearString ?-replace ?replacement?? string",
    "    isBMPCharData string",
    "    isComment string",
    "    isCDATA string",
    "    isPIValue string",
    "    isName string",
    "    isQName string",
    "    isNCName string",
    "    isPIName string",
    "    isHTML5CustomName string",
    "    featureinfo feature",
    nullptr};

/* The usage text: every line padded with blanks to its width. */
static const char *domUsage() {
    static char text[2400];
    static const bool built = [] {
        char *p = text;
        for (int i = 0; usageLines[i]; i++) {
            int len = (int)strlen(usageLines[i]);
            int width = len > 53 ? len : 53;
            p += sprintf(p, "%-*s\n", width, usageLines[i]);
        }
        return true;
    }();
    (void)built;
    return text;
}

const char *tcldom_domUsage(void) { return domUsage(); }

static int usageError(Tcl_Interp *interp) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj(domUsage(), -1));
    return TCL_ERROR;
}

/* =========================================================================
 * Subcommands
 * ========================================================================= */

static const char *const jsonTypeNames[] = {"NONE", "ARRAY", "OBJECT", "NULL", "TRUE",
                                            "FALSE", "STRING", "NUMBER", nullptr};

/* createDocument docElemName ?newObjVar? */
static int createDocumentCmd(Tcl_Interp *interp, domInterpData *info, int objc,
                             Tcl_Obj *const objv[]) {
    if (objc < 3 || objc > 4) {
        Tcl_WrongNumArgs(interp, 2, objv, "docElemName ?newObjVar?");
        return TCL_ERROR;
    }
    tcldom_Utf8Arg name(objv[2]);
    if (!info->skipNameCheck && !tcldom_nameCheck(interp, name.str, "root element", 0))
        return TCL_ERROR;
    domDocument *doc = domCreateDocument(nullptr, name.str);
    return tcldom_returnDocumentObj(interp, doc, objc == 4, objc == 4 ? objv[3] : nullptr, 1, 0);
}

/* createDocumentNS uri docElemName ?newObjVar? */
static int createDocumentNSCmd(Tcl_Interp *interp, domInterpData *info, int objc,
                               Tcl_Obj *const objv[]) {
    if (objc < 4 || objc > 5) {
        Tcl_WrongNumArgs(interp, 2, objv, "uri docElemName ?newObjVar?");
        return TCL_ERROR;
    }
    tcldom_Utf8Arg uri(objv[2]);
    tcldom_Utf8Arg name(objv[3]);
    if (!info->skipNameCheck && !tcldom_nameCheck(interp, name.str, "root element", 1))
        return TCL_ERROR;
    domDocument *doc;
    if (uri.len == 0) {
        if (!info->skipNameCheck && !domIsNCNAME(name.str)) {
            Tcl_SetObjResult(interp,
                             Tcl_NewStringObj("Missing URI in Namespace declaration", -1));
            return TCL_ERROR;
        }
        doc = domCreateDocument(nullptr, name.str);
    } else {
        if (const char *msg = domCheckNSElementName(name.str, uri.str)) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj(msg, -1));
            return TCL_ERROR;
        }
        doc = domCreateDocument(uri.str, name.str);
    }
    return tcldom_returnDocumentObj(interp, doc, objc == 5, objc == 5 ? objv[4] : nullptr, 1, 0);
}

/* createDocumentNode ?-jsonType jsonType? ?newObjVar? */
static int createDocumentNodeCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    int jsonType = 0;
    Tcl_Obj *var = nullptr;
    if (objc > 5) {
        Tcl_WrongNumArgs(interp, 2, objv, "?-jsonType jsonType? ?newObjVar?");
        return TCL_ERROR;
    }
    if (objc >= 4) {
        static const char *const opts[] = {"-jsonType", nullptr};
        int idx;
        if (Tcl_GetIndexFromObj(interp, objv[2], opts, "option", 0, &idx) != TCL_OK)
            return TCL_ERROR;
        if (Tcl_GetIndexFromObj(interp, objv[3], jsonTypeNames, "jsonType", 1, &jsonType) !=
            TCL_OK)
            return TCL_ERROR;
        if (objc == 5) var = objv[4];
    } else if (objc == 3) {
        var = objv[2];
    }
    domDocument *doc = domCreateDoc(nullptr, 0);
    doc->rootNode->info = (unsigned char)jsonType;
    return tcldom_returnDocumentObj(interp, doc, var != nullptr, var, 1, 0);
}

/* setStoreLineColumn / setNameCheck / setTextCheck ?boolean? */
static int boolSwitch(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int *field,
                      int inverted) {
    if (objc == 3) {
        int b;
        if (Tcl_GetBooleanFromObj(interp, objv[2], &b) != TCL_OK) return TCL_ERROR;
        *field = inverted ? !b : b;
    }
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(inverted ? !*field : *field));
    return TCL_OK;
}

/* setObjectCommands ?(automatic|token|command)? */
static int setObjectCommandsCmd(Tcl_Interp *interp, domInterpData *info, int objc,
                                Tcl_Obj *const objv[]) {
    static const char *const modes[] = {"automatic", "command", "token", nullptr};
    if (objc == 3) {
        int mode;
        if (Tcl_GetIndexFromObj(interp, objv[2], modes, "mode value", 0, &mode) != TCL_OK)
            return TCL_ERROR;
        info->objectCommandMode = mode;
        info->tokensOnly = mode == 2;
    }
    Tcl_SetObjResult(interp, Tcl_NewStringObj(modes[info->objectCommandMode], -1));
    return TCL_OK;
}

/* featureinfo feature */
static int featureinfoCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    static const char *const features[] = {
        "expatversion", "expatmajorversion", "expatminorversion", "expatmicroversion",
        "dtd", "ns", "unknown", "sylvalloc", "lessns", "html5", "jsonmaxnesting",
        "versionhash", "pullparser", "TCL_UTF_MAX", "schema", nullptr};
    if (objc != 3) {
        Tcl_WrongNumArgs(interp, 2, objv, "feature");
        return TCL_ERROR;
    }
    int idx;
    if (Tcl_GetIndexFromObj(interp, objv[2], features, "feature", 0, &idx) != TCL_OK)
        return TCL_ERROR;
    XML_Expat_Version v = XML_ExpatVersionInfo();
    Tcl_Obj *r;
    switch (idx) {
    case 0: r = Tcl_NewStringObj(XML_ExpatVersion(), -1); break;
    case 1: r = Tcl_NewIntObj(v.major); break;
    case 2: r = Tcl_NewIntObj(v.minor); break;
    case 3: r = Tcl_NewIntObj(v.micro); break;
    case 4: case 5: r = Tcl_NewBooleanObj(1); break;
    case 6: case 7: case 8: r = Tcl_NewBooleanObj(0); break;
    case 9: r = Tcl_NewBooleanObj(tcldom_html5Available && tcldom_html5Available()); break;
    case 10: r = Tcl_NewIntObj(2000); break;
    case 11: r = Tcl_NewStringObj(SYLV_VERSIONHASH, -1); break;
    case 12: r = Tcl_NewBooleanObj(TclPull_Init != nullptr); break;
    case 13: r = Tcl_NewIntObj(TCL_UTF_MAX); break;
    default: r = Tcl_NewBooleanObj(Sylv_SchemaInit != nullptr); break;
    }
    Tcl_SetObjResult(interp, r);
    return TCL_OK;
}

/* clearString ?-replace ?replacement?? string */
static int clearStringCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (objc < 3 || objc > 5) {
        Tcl_WrongNumArgs(interp, 2, objv, "?-replace ?replacement?? string");
        return TCL_ERROR;
    }
    Tcl_Obj *strObj = objv[objc - 1];
    Tcl_Obj *replObj = objc == 5 ? objv[3] : nullptr;
    if (objc > 3) {
        const char *opt = Tcl_GetString(objv[2]);
        if (strncmp(opt, "-r", 2) != 0) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj(
                                         "expected: clearString ?-replace ?replacement? string", -1));
            return TCL_ERROR;
        }
        static const char *const opts[] = {"-replace", nullptr};
        int idx;
        if (Tcl_GetIndexFromObj(interp, objv[2], opts, "option", 0, &idx) != TCL_OK)
            return TCL_ERROR;
    }
    /* no replacement: illegal characters are dropped; -replace alone: U+FFFD */
    tcldom_Utf8Arg repl(replObj ? Tcl_GetString(replObj) : (objc == 4 ? "\xEF\xBF\xBD" : ""),
                        replObj ? replObj->length : (objc == 4 ? 3 : 0));
    tcldom_Utf8Arg str(strObj);
    Tcl_DString cleared;
    int changed = 0;
    domClearString(str.str, repl.str, repl.len, &cleared, &changed);
    if (changed) {
        tcldom_SetUtf8Result(interp, Tcl_DStringValue(&cleared), Tcl_DStringLength(&cleared));
        Tcl_DStringFree(&cleared);
    } else {
        Tcl_SetObjResult(interp, strObj);
    }
    return TCL_OK;
}

/* attachDocument domDoc ?objVar? */
static int attachDocumentCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (objc < 3) return usageError(interp);
    return tcldom_attachDocument(interp, Tcl_GetString(objv[2]), objc >= 4 ? objv[3] : nullptr);
}

/* detachDocument domDoc */
static int detachDocumentCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (objc < 3) return usageError(interp);
    return tcldom_releaseDocument(interp, Tcl_GetString(objv[2]), nullptr);
}

typedef int (*checkFn)(const char *);

/* dom subCommand ?arg ...? */
static int domObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    static const char *const subCommands[] = {
        "createDocument", "createDocumentNS", "createNodeCmd", "parse", "setStoreLineColumn",
        "isCharData", "isName", "isPIName", "isQName", "isComment", "isCDATA", "isPIValue",
        "isNCName", "createDocumentNode", "setNameCheck", "setTextCheck", "setObjectCommands",
        "featureinfo", "isBMPCharData", "clearString", "isHTML5CustomName", "attachDocument",
        "detachDocument", nullptr};
    enum {
        m_createDocument, m_createDocumentNS, m_createNodeCmd, m_parse, m_setStoreLineColumn,
        m_isCharData, m_isName, m_isPIName, m_isQName, m_isComment, m_isCDATA, m_isPIValue,
        m_isNCName, m_createDocumentNode, m_setNameCheck, m_setTextCheck, m_setObjectCommands,
        m_featureinfo, m_isBMPCharData, m_clearString, m_isHTML5CustomName, m_attachDocument,
        m_detachDocument
    };
    domInterpData *info = tcldom_getInterpData(interp);
    if (info->objectCommandMode == 0) info->tokensOnly = 0;
    if (objc < 2) return usageError(interp);

    int idx;
    if (Tcl_GetIndexFromObj(nullptr, objv[1], subCommands, "method", 0, &idx) != TCL_OK) {
        const char *sub = Tcl_GetString(objv[1]);
        size_t len = strlen(sub);
        if (len < 1 || len > 270) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj("method name too long!", -1));
            return TCL_ERROR;
        }
        Tcl_DString name;
        Tcl_DStringInit(&name);
        Tcl_DStringAppend(&name, "::dom::DOMImplementation::", -1);
        Tcl_DStringAppend(&name, sub, (int)len);
        Tcl_CmdInfo ci;
        int found = Tcl_GetCommandInfo(interp, Tcl_DStringValue(&name), &ci);
        Tcl_DStringFree(&name);
        if (!found) return usageError(interp);
        if (!ci.isNativeObjectProc) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj("can't access Tcl level method!", -1));
            return TCL_ERROR;
        }
        if (objc > 49) {
            Tcl_SetObjResult(interp,
                             Tcl_NewStringObj("too many args to call Tcl level method!", -1));
            return TCL_ERROR;
        }
        return ci.objProc(ci.objClientData, interp, objc, const_cast<Tcl_Obj **>(objv));
    }
    if (objc > 12) {
        Tcl_WrongNumArgs(interp, 1, objv, domUsage());
        return TCL_ERROR;
    }

    static const checkFn checks[] = {
        /* indexed by subcommand, null for the others */
        nullptr, nullptr, nullptr, nullptr, nullptr, domIsChar, domIsNAME, domIsPINAME,
        domIsQNAME, domIsComment, domIsCDATA, domIsPIValue, domIsNCNAME, nullptr, nullptr,
        nullptr, nullptr, nullptr, domIsBMPChar, nullptr, domIsHTML5CustomName, nullptr, nullptr};

    switch (idx) {
    case m_createDocument: return createDocumentCmd(interp, info, objc, objv);
    case m_createDocumentNS: return createDocumentNSCmd(interp, info, objc, objv);
    case m_createNodeCmd:
        if (!nodecmd_createNodeCmd) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj("createNodeCmd is not available in this build", -1));
            return TCL_ERROR;
        }
        return nodecmd_createNodeCmd(interp, objc, objv, !info->skipNameCheck,
                                     !info->skipTextCheck);
    case m_parse:
        if (!tcldom_parseCmd) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj("parse is not available in this build", -1));
            return TCL_ERROR;
        }
        return tcldom_parseCmd(interp, objc, objv);
    case m_setStoreLineColumn: return boolSwitch(interp, objc, objv, &info->storeLineColumn, 0);
    case m_setNameCheck: return boolSwitch(interp, objc, objv, &info->skipNameCheck, 1);
    case m_setTextCheck: return boolSwitch(interp, objc, objv, &info->skipTextCheck, 1);
    case m_setObjectCommands: return setObjectCommandsCmd(interp, info, objc, objv);
    case m_createDocumentNode: return createDocumentNodeCmd(interp, objc, objv);
    case m_featureinfo: return featureinfoCmd(interp, objc, objv);
    case m_clearString: return clearStringCmd(interp, objc, objv);
    case m_attachDocument: return attachDocumentCmd(interp, objc, objv);
    case m_detachDocument: return detachDocumentCmd(interp, objc, objv);
    default: {
        if (objc != 3) {
            Tcl_WrongNumArgs(interp, 2, objv, "string");
            return TCL_ERROR;
        }
        tcldom_Utf8Arg str(objv[2]);
        /* The checks run on NUL-terminated text; an embedded NUL byte (not
         * possible from Tcl, which uses C0 80) would end the string early. */
        Tcl_SetObjResult(interp, Tcl_NewBooleanObj(checks[idx](str.str)));
        return TCL_OK;
    }
    }
}

int tcldom_registerDomCommand(Tcl_Interp *interp) {
    Tcl_CreateObjCommand(interp, "dom", domObjCmd, nullptr, nullptr);
    return TCL_OK;
}
