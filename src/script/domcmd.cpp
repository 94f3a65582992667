/*
 * domcmd.cpp --
 *
 *	The dom command: document creation, shared documents, per-interpreter
 *	switches, feature queries and the name and character checks.
 */

#include "script/engines.h"
#include "script/nodecmd.h"
#include "script/parsecmd.h"
#include "script/tcldom.h"

#include <expat.h>
#include <cstdio>

#ifndef SYLV_VERSIONHASH
// Defined only if the build has not set it already, so a definition given on the compiler's
// command line wins. The featureinfo subcommand returns this string for "versionhash".
#define SYLV_VERSIONHASH "0000000000000000000000000000000000000000000000000000000000000000"
#endif

/* =========================================================================
 * Check wrappers
 * ========================================================================= */

static int checkFailed(Tcl_Interp *interp, const char *fmt1, const char *what, const char *fmt2,
                       const char *value) {
    // The message is put together as fmt1, what, fmt2, the value and a closing quote. For the root
    // element name "1a" the pieces "Invalid ", "root element", " name '", "1a" and "'" give:
    // Invalid root element name '1a'. The fmt strings are appended as they stand and are not
    // printf formats, so a percent sign in them or in the value has no effect.
    Tcl_Obj *msg = Tcl_NewStringObj(fmt1, -1);
    if (what) Tcl_AppendToObj(msg, what, -1);
    Tcl_AppendToObj(msg, fmt2, -1);
    // Appending the value is the one step that can fail. The message object is still unowned then,
    // so it has to be freed here, and the 0 returned still tells the caller that the check did not
    // pass.
    if (tcldom_AppendUtf8ToObj(interp, msg, value, strlen(value)) != TCL_OK) {
        Tcl_DecrRefCount(msg);   /* the value is too large to quote */
        return 0;
    }
    // The opening quote comes at the end of fmt2 (or of fmt1 when fmt2 is empty), so the strings
    // passed in must end with one to match this.
    Tcl_AppendToObj(msg, "'", 1);
    Tcl_SetObjResult(interp, msg);
    return 0;
}

// Returns 1 for a good name, or 0 with the message in the interpreter. These are truth values and
// not Tcl codes: TCL_OK is 0 as well, so a caller must test with "!" and return TCL_ERROR itself,
// as the create subcommands below do. The same holds for the other check wrappers. With
// isQualified set the name is tested as a QName, otherwise as a plain Name.
int tcldom_nameCheck(Tcl_Interp *interp, const char *name, const char *nameType, int isQualified) {
    if (isQualified ? domIsQNAME(name) : domIsNAME(name)) return 1;
    return checkFailed(interp, "Invalid ", nameType, " name '", name);
}

int tcldom_PINameCheck(Tcl_Interp *interp, const char *name) {
    if (domIsPINAME(name)) return 1;
    return checkFailed(interp, "Invalid processing instruction name '", nullptr, "", name);
}

// The what argument names the kind of value for the message only; it does not change which
// characters are accepted.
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

/* The usage text: every line padded with blanks to its width (a new
 * value). */
Tcl_Obj *tcldom_domUsage(void) {
    // The object is returned with a reference count of zero. A caller either hands it to the
    // interpreter as the result, as usageError does, or takes and drops a reference around its
    // use, as domObjCmd does.
    Tcl_Obj *text = Tcl_NewObj();
    for (int i = 0; usageLines[i]; i++) {
        int len = (int)strlen(usageLines[i]);
        // The star takes the field width from the argument list: 53, or the line's own length when
        // that is greater. "    isName string" has 17 characters and gets 36 blanks, while a line
        // of more than 53 is appended unpadded and uncut.
        Tcl_AppendPrintfToObj(text, "%-*s\n", len > 53 ? len : 53, usageLines[i]);
    }
    return text;
}

// Returns TCL_ERROR so that a subcommand can leave with a single return statement.
static int usageError(Tcl_Interp *interp) {
    Tcl_SetObjResult(interp, tcldom_domUsage());
    return TCL_ERROR;
}

/* =========================================================================
 * Subcommands
 * ========================================================================= */

static const char *const jsonTypeNames[] = {"NONE", "ARRAY", "OBJECT", "NULL", "TRUE",
                                            "FALSE", "STRING", "NUMBER", nullptr};

/* createDocument docElemName ?newObjVar? */
static TCLDOM_METHOD(domCreateDocumentCmd) {
    Tcl_Interp *interp = ctx->interp;
    tcldom_Utf8Arg name(objv[2]);
    // The check runs before the document is created, so a refused name leaves nothing to free. The
    // per-interpreter switch is stored as "skip", so zeroed settings mean that names are checked.
    if (!ctx->info->skipNameCheck && !tcldom_nameCheck(interp, name.str, "root element", 0))
        return TCL_ERROR;
    domDocument *doc = domCreateDocument(nullptr, name.str);
    // Four words mean that a variable was named. The handle is then stored in it as well, and the
    // 1 asks for a trace: when a document command is made for the handle, writing to the variable
    // fails with "var is read-only", and unsetting it deletes the command, which releases its hold
    // on the document.
    return tcldom_returnDocumentObj(interp, doc, objc == 4, objc == 4 ? objv[3] : nullptr, 1, 0);
}

/* createDocumentNS uri docElemName ?newObjVar? */
static TCLDOM_METHOD(domCreateDocumentNSCmd) {
    Tcl_Interp *interp = ctx->interp;
    int check = !ctx->info->skipNameCheck;
    tcldom_Utf8Arg uri(objv[2]);
    tcldom_Utf8Arg name(objv[3]);
    // The name may carry a prefix here, hence the qualified form of the check. How prefix and URI
    // fit together is decided in the branches below.
    if (check && !tcldom_nameCheck(interp, name.str, "root element", 1)) return TCL_ERROR;
    domDocument *doc;
    if (uri.len == 0) {
        // The name has passed as a QName already, so failing as an NCName means that it has a
        // prefix, which an empty URI cannot bind. An empty URI with "a:b" is thus an error, while
        // "b" creates a document without a namespace. With name checking switched off this test is
        // skipped too.
        if (check && !domIsNCNAME(name.str)) {
            return tcldom_setError(interp, "Missing URI in Namespace declaration");
        }
        doc = domCreateDocument(nullptr, name.str);
    } else {
        // This test does not depend on the name check switch: a name and URI that do not go
        // together are refused even when names are otherwise not checked.
        if (const char *msg = domCheckNSElementName(name.str, uri.str)) {
            return tcldom_setError(interp, msg);
        }
        doc = domCreateDocument(uri.str, name.str);
    }
    return tcldom_returnDocumentObj(interp, doc, objc == 5, objc == 5 ? objv[4] : nullptr, 1, 0);
}

/* createDocumentNode ?-jsonType jsonType? ?newObjVar? */
static TCLDOM_METHOD(domCreateDocumentNodeCmd) {
    Tcl_Interp *interp = ctx->interp;
    int jsonType = 0;
    Tcl_Obj *var = nullptr;
    // The word count alone decides the reading: four or five words must start with an option and
    // its value, and a fifth is the variable. A single word after the subcommand is always taken
    // as the variable name.
    if (objc >= 4) {
        static const char *const opts[] = {"-jsonType", nullptr};
        int idx;
        if (Tcl_GetIndexFromObj(interp, objv[2], opts, "option", 0, &idx) != TCL_OK)
            return TCL_ERROR;
        // The flag 1 is TCL_EXACT, so the type must be written in full, whereas the option name
        // before it may be abbreviated.
        if (Tcl_GetIndexFromObj(interp, objv[3], jsonTypeNames, "jsonType", 1, &jsonType) !=
            TCL_OK)
            return TCL_ERROR;
        if (objc == 5) var = objv[4];
    } else if (objc == 3) {
        var = objv[2];
    }
    // Created only after the options have been parsed, so that the error returns above have no
    // document to clean up.
    domDocument *doc = domCreateDoc(nullptr, 0);
    // The position in jsonTypeNames is itself the stored value (NONE is 0, ARRAY 1, NUMBER 7), so
    // the order of that table must not change.
    doc->rootNode->info = (unsigned char)jsonType;
    return tcldom_returnDocumentObj(interp, doc, var != nullptr, var, 1, 0);
}

/* createNodeCmd ?option ...? nodeType cmdName */
static TCLDOM_METHOD(domCreateNodeCmdCmd) {
    // The settings say what to skip, the called function expects what to check, hence the
    // negations.
    return tcldom_createNodeCmd(ctx->interp, objc, objv, !ctx->info->skipNameCheck,
                                !ctx->info->skipTextCheck);
}

/* parse ?option ...? ?data? ?objVar? */
static TCLDOM_METHOD(domParseCmd) { return tcldom_parseCmd(ctx->interp, objc, objv); }

/* setStoreLineColumn / setNameCheck / setTextCheck ?boolean? -- the
 * setting after the change (further words are ignored) */
static int boolSwitch(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int *field,
                      int inverted) {
    // The setting changes only when exactly one value follows the subcommand. With none or
    // several, the current setting is just reported.
    if (objc == 3) {
        int b;
        if (Tcl_GetBooleanFromObj(interp, objv[2], &b) != TCL_OK) return TCL_ERROR;
        *field = inverted ? !b : b;
    }
    // Reads the field back through the same inversion. For "setNameCheck 0" the field
    // skipNameCheck becomes 1 and the result is 0, so the script sees the sense of the
    // subcommand's name and not that of the field.
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(inverted ? !*field : *field));
    return TCL_OK;
}
static TCLDOM_METHOD(domSetStoreLineColumnCmd) {
    return boolSwitch(ctx->interp, objc, objv, &ctx->info->storeLineColumn, 0);
}
static TCLDOM_METHOD(domSetNameCheckCmd) {
    return boolSwitch(ctx->interp, objc, objv, &ctx->info->skipNameCheck, 1);
}
static TCLDOM_METHOD(domSetTextCheckCmd) {
    return boolSwitch(ctx->interp, objc, objv, &ctx->info->skipTextCheck, 1);
}

/* setObjectCommands ?(automatic|token|command)? */
static TCLDOM_METHOD(domSetObjectCommandsCmd) {
    static const char *const modes[] = {"automatic", "command", "token", nullptr};
    domInterpData *info = ctx->info;
    if (objc == 3) {
        int mode;
        if (Tcl_GetIndexFromObj(ctx->interp, objv[2], modes, "mode value", 0, &mode) != TCL_OK)
            return TCL_ERROR;
        // The mode is stored as an index into modes and is used as one again for the result, so
        // the order of the table matters: domObjCmd tests for 0 (automatic), and 2 (token) is
        // tested below.
        info->objectCommandMode = mode;
        // The handle functions look at tokensOnly and not at the mode, so both have to be set
        // together.
        info->tokensOnly = mode == 2;
    }
    Tcl_SetObjResult(ctx->interp, Tcl_NewStringObj(modes[info->objectCommandMode], -1));
    return TCL_OK;
}

/* featureinfo feature -- the optional engines answer from tcldom_engines */
static TCLDOM_METHOD(domFeatureinfoCmd) {
    (void)objc;
    Tcl_Interp *interp = ctx->interp;
    static const char *const features[] = {
        "expatversion", "expatmajorversion", "expatminorversion", "expatmicroversion",
        "dtd", "ns", "unknown", "sylvalloc", "lessns", "html5", "jsonmaxnesting",
        "versionhash", "pullparser", "TCL_UTF_MAX", "schema", nullptr};
    int idx;
    // The index selects the case below, so the features table and the switch must be kept in the
    // same order. A name added at the end without its own case would get the schema answer from
    // the default branch.
    if (Tcl_GetIndexFromObj(interp, objv[2], features, "feature", 0, &idx) != TCL_OK)
        return TCL_ERROR;
    // Asks the expat library in use at run time, which may differ from the version of the header
    // compiled against.
    XML_Expat_Version v = XML_ExpatVersionInfo();
    Tcl_Obj *r;
    switch (idx) {
    case 0: r = Tcl_NewStringObj(XML_ExpatVersion(), -1); break;
    case 1: r = Tcl_NewIntObj(v.major); break;
    case 2: r = Tcl_NewIntObj(v.minor); break;
    case 3: r = Tcl_NewIntObj(v.micro); break;
    case 4: case 5: r = Tcl_NewBooleanObj(1); break;
    case 6: case 7: case 8: r = Tcl_NewBooleanObj(0); break;
    case 9: {
        // The html member is null when that engine is not built in. The test comes first so that
        // the answer is then 0 and no call goes through a null record.
        const tcldom_HtmlEngine *html = tcldom_engines.html;
        r = Tcl_NewBooleanObj(html && html->html5Available());
        break;
    }
    // A fixed answer, which does not follow a -jsonmaxnesting value given to a parse.
    case 10: r = Tcl_NewIntObj(2000); break;
    case 11: r = Tcl_NewStringObj(SYLV_VERSIONHASH, -1); break;
    case 12: r = Tcl_NewBooleanObj(1); break;
    case 13: r = Tcl_NewIntObj(TCL_UTF_MAX); break;
    default: r = Tcl_NewBooleanObj(tcldom_engines.schema != nullptr); break;
    }
    Tcl_SetObjResult(interp, r);
    return TCL_OK;
}

/* clearString ?-replace ?replacement?? string */
static TCLDOM_METHOD(domClearStringCmd) {
    Tcl_Interp *interp = ctx->interp;
    // The string is the last word in all three forms, and a replacement is present only in the
    // longest one, with five words.
    Tcl_Obj *strObj = objv[objc - 1];
    Tcl_Obj *replObj = objc == 5 ? objv[3] : nullptr;
    if (objc > 3) {
        const char *opt = Tcl_GetString(objv[2]);
        // Anything that does not begin with "-r" gets the message with the whole syntax. The
        // lookup below then accepts abbreviations such as "-rep" and rejects words such as "-rx".
        if (strncmp(opt, "-r", 2) != 0) {
            return tcldom_setError(interp, "expected: clearString ?-replace ?replacement? string");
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
    // An unchanged string is returned as the very object passed in, without a copy. The buffer is
    // read and freed only when something was replaced or dropped.
    if (changed) {
        tcldom_SetUtf8Result(interp, Tcl_DStringValue(&cleared), Tcl_DStringLength(&cleared));
        Tcl_DStringFree(&cleared);
    } else {
        Tcl_SetObjResult(interp, strObj);
    }
    return TCL_OK;
}

/* attachDocument domDoc ?objVar? */
static TCLDOM_METHOD(domAttachDocumentCmd) {
    // The row of this subcommand sets no word limits, so the count has to be checked here before
    // objv[2] is read.
    if (objc < 3) return usageError(ctx->interp);
    // Finding the document and taking a hold on it happen in one step there, so another thread
    // cannot free it in between. If this interpreter already holds the document, the extra hold is
    // given back.
    return tcldom_attachDocument(ctx->interp, Tcl_GetString(objv[2]),
                                 objc >= 4 ? objv[3] : nullptr);
}

/* detachDocument domDoc */
static TCLDOM_METHOD(domDetachDocumentCmd) {
    if (objc < 3) return usageError(ctx->interp);
    // The null document means that it is looked up by name. The release goes through this
    // interpreter's document command if there is one, otherwise through its token hold; the
    // document lives on while others hold it.
    return tcldom_releaseDocument(ctx->interp, Tcl_GetString(objv[2]), nullptr);
}

/* isCharData / isName / ... string -- one name or character check */
template <int (*check)(const char *)>
static TCLDOM_METHOD(domCheckCmd) {
    (void)objc;
    // The check is a template argument, so each row of domCommands gets a function of its own with
    // the ordinary method signature. A string that fails gives the result 0 and not a Tcl error.
    tcldom_Utf8Arg str(objv[2]);
    /* The checks run on NUL-terminated text; an embedded NUL byte (not
     * possible from Tcl, which uses C0 80) would end the string early. */
    Tcl_SetObjResult(ctx->interp, Tcl_NewBooleanObj(check(str.str)));
    return TCL_OK;
}

/* =========================================================================
 * The dom command
 * ========================================================================= */

/* The subcommands in their documented order.  Usages are the whole
 * expected texts; subcommands with their own argument rules take any
 * number of words. */
static const tcldom_MethodRow domCommands[] = {
    {"createDocument", domCreateDocumentCmd, 1, 2, "dom createDocument docElemName ?newObjVar?"},
    {"createDocumentNS", domCreateDocumentNSCmd, 2, 3,
     "dom createDocumentNS uri docElemName ?newObjVar?"},
    {"createNodeCmd", domCreateNodeCmdCmd, 0, -1, ""},
    {"parse", domParseCmd, 0, -1, ""},
    {"setStoreLineColumn", domSetStoreLineColumnCmd, 0, -1, ""},
    {"isCharData", domCheckCmd<domIsChar>, 1, 1, "dom isCharData string"},
    {"isName", domCheckCmd<domIsNAME>, 1, 1, "dom isName string"},
    {"isPIName", domCheckCmd<domIsPINAME>, 1, 1, "dom isPIName string"},
    {"isQName", domCheckCmd<domIsQNAME>, 1, 1, "dom isQName string"},
    {"isComment", domCheckCmd<domIsComment>, 1, 1, "dom isComment string"},
    {"isCDATA", domCheckCmd<domIsCDATA>, 1, 1, "dom isCDATA string"},
    {"isPIValue", domCheckCmd<domIsPIValue>, 1, 1, "dom isPIValue string"},
    {"isNCName", domCheckCmd<domIsNCNAME>, 1, 1, "dom isNCName string"},
    {"createDocumentNode", domCreateDocumentNodeCmd, 0, 3,
     "dom createDocumentNode ?-jsonType jsonType? ?newObjVar?"},
    {"setNameCheck", domSetNameCheckCmd, 0, -1, ""},
    {"setTextCheck", domSetTextCheckCmd, 0, -1, ""},
    {"setObjectCommands", domSetObjectCommandsCmd, 0, -1, ""},
    {"featureinfo", domFeatureinfoCmd, 1, 1, "dom featureinfo feature"},
    {"isBMPCharData", domCheckCmd<domIsBMPChar>, 1, 1, "dom isBMPCharData string"},
    {"clearString", domClearStringCmd, 1, 3, "dom clearString ?-replace ?replacement?? string"},
    {"isHTML5CustomName", domCheckCmd<domIsHTML5CustomName>, 1, 1,
     "dom isHTML5CustomName string"},
    {"attachDocument", domAttachDocumentCmd, 0, -1, ""},
    {"detachDocument", domDetachDocumentCmd, 0, -1, ""},
    {nullptr, nullptr, 0, 0, nullptr}};

/* dom subCommand ?arg ...?  An unknown subcommand is tried as a
 * script-level one in ::dom::DOMImplementation. */
static int domObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    domInterpData *info = tcldom_getInterpData(interp);
    // In automatic mode tokensOnly is reset at every dom call, so a value left from earlier does
    // not carry over. In the other two modes it stays as setObjectCommands set it.
    if (info->objectCommandMode == 0) info->tokensOnly = 0;
    if (objc < 2) return usageError(interp);

    // The table is searched first, so a script-level command cannot replace a built-in subcommand
    // of the same name.
    const tcldom_MethodRow *row = tcldom_findMethod(domCommands, objv[1]);
    if (!row) {
        const char *sub = Tcl_GetString(objv[1]);
        size_t len = strlen(sub);
        if (len < 1 || len > 270) return tcldom_setError(interp, "method name too long!");
        int rc = tcldom_callScriptMethod(interp, "::dom::DOMImplementation::", nullptr, sub,
                                         objc, objv);
        // A return of -1 is turned into the usage error; any other code is passed on with the
        // result that the script command left.
        return rc == -1 ? usageError(interp) : rc;
    }
    // The limit counts "dom" and the subcommand too, which leaves room for ten arguments.
    // Script-level subcommands have returned above and are not bound by it.
    if (objc > 12) {
        Tcl_Obj *usage = tcldom_domUsage();
        // The reference keeps the text alive while Tcl_WrongNumArgs copies it into its message,
        // and dropping it frees the object.
        Tcl_IncrRefCount(usage);
        Tcl_WrongNumArgs(interp, 1, objv, Tcl_GetString(usage));
        Tcl_DecrRefCount(usage);
        return TCL_ERROR;
    }
    // The record lives on the stack for this one call, so a method must not keep its address. The
    // subcommands in this table use only the interpreter and its settings from it.
    tcldom_MethodCtx ctx{interp, info, nullptr, nullptr, 0, objv[0]};
    return tcldom_callMethod(row, &ctx, objc, objv);
}

int tcldom_registerDomCommand(Tcl_Interp *interp) {
    // No client data and no delete procedure are needed, because domObjCmd fetches the settings
    // from the interpreter at each call and they are freed along with it.
    Tcl_CreateObjCommand(interp, "dom", domObjCmd, nullptr, nullptr);
    return TCL_OK;
}
