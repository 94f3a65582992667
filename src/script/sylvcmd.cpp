/*
 * sylvcmd.cpp --
 *
 *	The "sylv" command: DOM building attached to a parser command.  Once
 *	enabled, every parse of the parser also builds a document from the
 *	same events, through a C handler set named "sylv" whose callbacks are
 *	the tree builder's handlers.  The script takes the document with
 *	`getdoc`.
 */

#include "events/tclexpat.h"
#include "script/build.h"
#include "script/tcldom.h"

#include <cstring>

namespace {

// Key under which enable installs the handler set and by which every later subcommand and remove
// look it up again, so all of them have to use this same string.
const char sylvSetName[] = "sylv";

const char usageText[] =
    "Usage sylv <expat parser obj> <subCommand>, where subCommand can be:\n"
    "           enable             \n"
    "           getdoc             \n"
    "           setStoreLineColumn \n";

/* The handler set's user data: the builder state first, so that the user
 * data is the builder state itself, plus the parser it builds from, the
 * interpreter that runs the entity resolver and the resolver. */
struct SylvBuild {
    // Has to stay the first member: the dom handlers receive the raw user data pointer, while
    // buildOf casts that same pointer to SylvBuild. New fields go after it.
    domReadState st;
    ExpatParserInfo *info;
    // domReadStateInit is given the address of this member, so a SylvBuild must stay at one heap
    // address for its whole life.
    tcldom_BuildScripts scripts;
    // Holds one reference of its own, or null when no resolver is set. It survives resets;
    // sylvInitParse copies its string into each new document.
    Tcl_Obj *externalEntityResolver;
};

inline SylvBuild *buildOf(void *userData) { return static_cast<SylvBuild *>(userData); }

/* A failure inside the builder (it stops expat itself) becomes the parse
 * command's error, with the builder's message. */
void checkStopped(SylvBuild *b) {
    // The status test lets an error that is already recorded win over the builder's message, and
    // the parsingState test limits the report to the state in which a parse is running. The
    // handlers below call this right after handing their event to the builder, so a failure is
    // reported at the event that caused it.
    if (b->st.stopped && b->info->status == 0 && b->info->parsingState == 2) {
        const char *msg = b->st.message;
        TclExpatStopWithError(b->info, msg ? msg : "error while building the document", -1);
    }
}

void XMLCALL sylvStartElement(void *userData, const XML_Char *name, const XML_Char **atts) {
    domStartElementHandler(userData, name, atts);
    checkStopped(buildOf(userData));
}

void XMLCALL sylvEndElement(void *userData, const XML_Char *name) {
    domEndElementHandler(userData, name);
    checkStopped(buildOf(userData));
}

/* Text arrives once per run; dispatched at once so that consecutive runs
 * merge into the last text node.  Inside a kept CDATA section the text is
 * collected until the section ends, so that it becomes one node. */
void XMLCALL sylvCharacterData(void *userData, const XML_Char *s, int len) {
    domCharacterDataHandler(userData, s, len);
    // sylvStartCdata is installed only by keepCDATA, so without that setting CDATA text takes the
    // same path as ordinary text and merges with its neighbours.
    if (!buildOf(userData)->st.inCDATASection) domDispatchPCDATA(&buildOf(userData)->st);
    checkStopped(buildOf(userData));
}

void XMLCALL sylvComment(void *userData, const XML_Char *data) {
    domCommentHandler(userData, data);
    checkStopped(buildOf(userData));
}

void XMLCALL sylvProcessingInstruction(void *userData, const XML_Char *target,
                                       const XML_Char *data) {
    domProcessingInstructionHandler(userData, target, data);
    checkStopped(buildOf(userData));
}

void XMLCALL sylvEntityDecl(void *userData, const XML_Char *entityName, int isParameterEntity,
                            const XML_Char *value, int valueLength, const XML_Char *base,
                            const XML_Char *systemId, const XML_Char *publicId,
                            const XML_Char *notationName) {
    domEntityDeclHandler(userData, entityName, isParameterEntity, value, valueLength, base,
                         systemId, publicId, notationName);
    checkStopped(buildOf(userData));
}

void XMLCALL sylvNotationDecl(void *userData, const XML_Char *notationName, const XML_Char *base,
                              const XML_Char *systemId, const XML_Char *publicId) {
    domNotationDeclHandler(userData, notationName, base, systemId, publicId);
    checkStopped(buildOf(userData));
}

void XMLCALL sylvStartDoctype(void *userData, const XML_Char *doctypeName, const XML_Char *sysid,
                              const XML_Char *pubid, int hasInternalSubset) {
    domStartDoctypeDeclHandler(userData, doctypeName, sysid, pubid, hasInternalSubset);
    checkStopped(buildOf(userData));
}

void XMLCALL sylvEndDoctype(void *userData) {
    domEndDoctypeDeclHandler(userData);
}

void XMLCALL sylvStartCdata(void *userData) {
    domStartCDATAHandler(userData);
    checkStopped(buildOf(userData));
}

void XMLCALL sylvEndCdata(void *userData) {
    domEndCDATAHandler(userData);
    checkStopped(buildOf(userData));
}

/* An external entity reference while a resolver is set: the resolver's
 * answer is parsed into the tree, as dom parse -externalentitycommand
 * does.  Without a resolver the reference is left to the parser's other
 * handlers. */
int sylvExternalEntity(void *userData, const XML_Char *context, const XML_Char *base,
                       const XML_Char *systemId, const XML_Char *publicId) {
    SylvBuild *b = buildOf(userData);
    // The document's own copy of the resolver is tested, not externalEntityResolver, so a resolver
    // set after the parse has begun takes effect with the next document.
    if (!b->st.document || !b->st.document->externalEntityCommand) return 0;
    if (domResolveExternalEntity(&b->st, context, base, systemId, publicId) != XML_STATUS_OK &&
        b->info->status == 0) {
        const char *msg = b->st.message;
        TclExpatStopWithError(b->info, msg ? msg : "error in processing external entity reference",
                              -1);
    }
    // The reference counts as handled even when the resolver failed; the failure reaches the parse
    // command through the stop requested above, not through this return value.
    return 1;
}

/* Frees the document the builder still owns. */
void dropDocument(SylvBuild *b) {
    // The pointer is null before the first parse and after getdoc has handed the tree over, so
    // calling this repeatedly is harmless.
    if (b->st.document) {
        domFreeDocument(b->st.document, nullptr, nullptr);
        b->st.document = nullptr;
    }
}

/* First parse call of a document: a new document to build into. */
void sylvInitParse(Tcl_Interp *interp, void *userData) {
    SylvBuild *b = buildOf(userData);
    // A tree from an earlier parse that getdoc never took is still owned here and would leak once
    // st.document is replaced.
    dropDocument(b);
    XML_Parser p = b->info->parser;
    const char *base = p ? XML_GetBase(p) : nullptr;
    // The options are read here, once per document: storeLineColumn is passed at creation, and the
    // resolver and ignoreXMLNS are copied into the document just below. Later changes to those
    // copies' sources don't reach this document.
    domDocument *doc = domCreateDoc(base, b->st.options.storeLineColumn);
    if (b->externalEntityResolver) {
        doc->externalEntityCommand = domStrdup(Tcl_GetString(b->externalEntityResolver));
    }
    if (b->st.options.ignoreXMLNS) doc->nodeFlags |= IGNORE_XMLNS;
    b->st.parser = p;
    b->scripts.interp = interp;
    domReadStateBegin(&b->st, doc);
    // From here on buildState 2 means that a document has been started; getdoc insists on this
    // value and the property subcommands preserve it.
    b->st.buildState = 2;
    b->st.status = 0;
}

/* The parser object is reinitialised: before the next document, or by its
 * reset method, which also drops the ignorexmlns setting. */
void sylvReset(Tcl_Interp *interp, void *userData) {
    SylvBuild *b = buildOf(userData);
    // Done before the early return, so that a full reset clears the setting even when nothing has
    // been built since the last one.
    if (b->info->inFullReset) b->st.options.ignoreXMLNS = 0;
    // buildState 0 means the reader has not been used or configured since it was enabled or last
    // reset, so there is nothing to tear down.
    if (b->st.buildState == 0) return;
    dropDocument(b);
    domReadStateReset(&b->st);
    b->scripts.interp = interp;
    b->st.buildState = 0;
}

void sylvParserReset(XML_Parser parser, void *userData) {
    // Keeps the builder from holding on to a previous expat parser when the parser object gets
    // another one.
    buildOf(userData)->st.parser = parser;
}

void sylvFree(Tcl_Interp *, void *userData) {
    SylvBuild *b = buildOf(userData);
    // The document goes first, because dropDocument reads it from the builder state that the next
    // call releases. The block itself goes last and is released with domFree, to match the
    // domAllocZero in enable.
    dropDocument(b);
    domReadStateFree(&b->st);
    if (b->externalEntityResolver) Tcl_DecrRefCount(b->externalEntityResolver);
    domFree(b);
}

// The values are indexes into subCommands, so both lists must keep the same order: "getdoc" is
// entry 1 and SC_GETDOC is 1, "keepCDATA" is entry 7 and SC_KEEPCDATA is 7.
enum SubId : int {
    SC_ENABLE, SC_GETDOC, SC_SETSTORELINECOLUMN, SC_SETEXTERNALENTITYRESOLVER, SC_KEEPEMPTIES,
    SC_REMOVE, SC_IGNOREXMLNS, SC_KEEPCDATA
};

const char *const subCommands[] = {"enable", "getdoc", "setStoreLineColumn",
                                   "setExternalEntityResolver", "keepEmpties", "remove",
                                   "ignorexmlns", "keepCDATA", nullptr};

/* setStoreLineColumn / ignorexmlns ?boolean?: the value before the change,
 * then the change. */
int flagProperty(Tcl_Interp *interp, SylvBuild *b, int objc, Tcl_Obj *const objv[], int *flag) {
    // Read before the change because the old value is the result: with the flag at 0, an argument
    // of 1 stores 1 and returns 0. Without an argument the call is a plain query, and an invalid
    // boolean leaves the flag as it was.
    int value = *flag ? 1 : 0;
    if (objc == 4) {
        int newValue;
        if (Tcl_GetBooleanFromObj(interp, objv[3], &newValue) != TCL_OK) return TCL_ERROR;
        *flag = newValue;
    }
    // Maps 0 and 1 to 1 and keeps 2. The 1 makes the next sylvReset do its work instead of
    // returning early; keeping 2 leaves a tree that is already built available to getdoc.
    b->st.buildState = b->st.buildState == 2 ? 2 : 1;
    Tcl_SetObjResult(interp, Tcl_NewIntObj(value));
    return TCL_OK;
}

int notEnabled(Tcl_Interp *interp) {
    Tcl_SetObjResult(interp, Tcl_NewStringObj("parser object isn't sylv enabled.", -1));
    return TCL_ERROR;
}

} // namespace

/* sylv parserObj subCommand ?arg? */
static int sylvObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (objc < 3 || objc > 4) {
        Tcl_WrongNumArgs(interp, 1, objv, usageText);
        return TCL_ERROR;
    }
    Tcl_Obj *parserObj = objv[1];
    if (!CheckExpatParserObj(interp, parserObj)) {
        Tcl_SetObjResult(interp,
                         Tcl_NewStringObj("First argument has to be a expat parser object", -1));
        return TCL_ERROR;
    }
    int sub;
    // The null interpreter suppresses Tcl's own message in favour of the usage text. Flags of 0
    // allow unique abbreviations: "rem" selects remove, while "keep" matches two entries and is
    // rejected.
    if (Tcl_GetIndexFromObj(nullptr, objv[2], subCommands, "subcommand", 0, &sub) != TCL_OK) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(usageText, -1));
        return TCL_ERROR;
    }
    ExpatParserInfo *info = GetExpatInfo(interp, parserObj);
    CHandlerSet *set = CHandlerSetGet(interp, parserObj, sylvSetName);
    // b is null exactly when the parser has no such handler set, so the null checks on b below
    // also cover the uses of set.
    SylvBuild *b = set ? buildOf(set->userData) : nullptr;
    int flag;

    switch ((SubId) sub) {
    case SC_ENABLE: {
        if (info->parsingState != 0) {
            Tcl_SetObjResult(interp,
                             Tcl_NewStringObj("Parser is not in init or reset state.", -1));
            return TCL_ERROR;
        }
        if (set) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj(
                "expat parser obj already has a C handler set named \"sylv\"", -1));
            return TCL_ERROR;
        }
        // Zeroed memory gives a null externalEntityResolver, which sylvInitParse and sylvFree both
        // test for.
        SylvBuild *nb = static_cast<SylvBuild *>(domAllocZero(sizeof(SylvBuild)));
        nb->scripts.interp = interp;
        domReadStateInit(&nb->st, info->parser, &tcldom_buildCallbacks, &nb->scripts);
        nb->info = info;
        CHandlerSet *cs = CHandlerSetCreate(sylvSetName);
        // Paired with the builder's ignoreWhiteSpaces option; keepEmpties changes the two
        // together.
        cs->ignoreWhiteCDATAs = 1;
        cs->userData = nb;
        cs->resetProc = sylvReset;
        cs->freeProc = sylvFree;
        cs->parserResetProc = sylvParserReset;
        cs->initParseProc = sylvInitParse;
        cs->elementstartcommand = sylvStartElement;
        cs->elementendcommand = sylvEndElement;
        cs->characterdatacommand = sylvCharacterData;
        cs->commentcommand = sylvComment;
        cs->processinginstructioncommand = sylvProcessingInstruction;
        cs->entitydeclcommand = sylvEntityDecl;
        cs->notationdeclcommand = sylvNotationDecl;
        cs->externalentitycommand = sylvExternalEntity;
        cs->startdoctypedeclcommand = sylvStartDoctype;
        cs->enddoctypedeclcommand = sylvEndDoctype;
        if (CHandlerSetInstall(interp, parserObj, cs) != CHANDLERSET_OK) {
            /* Not reachable after the checks above; freed all the same. */
            Tcl_Free(cs->name);
            Tcl_Free(reinterpret_cast<char *>(cs));
            sylvFree(interp, nb);
            Tcl_SetObjResult(interp, Tcl_NewStringObj("could not install the handler set", -1));
            return TCL_ERROR;
        }
        return TCL_OK;
    }
    case SC_GETDOC: {
        if (!b) return notEnabled(interp);
        if (b->st.buildState != 2 || !b->st.document || !info->needsReset) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj("No DOM tree available.", -1));
            return TCL_ERROR;
        }
        domDocument *doc = b->st.document;
        domSetDocumentElement(doc);
        // Ownership passes to the returned document object. Clearing the pointer stops the next
        // reset, parse or free from destroying a tree the script now holds, and makes a second
        // getdoc report that no tree is available.
        b->st.document = nullptr;
        // Would otherwise still point into the tree that was just given away.
        b->st.currentNode = nullptr;
        return tcldom_returnDocumentObj(interp, doc, 0, nullptr, 0, 0);
    }
    case SC_SETSTORELINECOLUMN:
        if (!b) return notEnabled(interp);
        return flagProperty(interp, b, objc, objv, &b->st.options.storeLineColumn);
    case SC_SETEXTERNALENTITYRESOLVER:
        if (objc != 4) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj(
                "You must name a Tcl command as external entity resolver for "
                "setExternalEntityResolver.", -1));
            return TCL_ERROR;
        }
        if (!b) return notEnabled(interp);
        // The old reference is released before the new one is taken. That holds even if both are
        // the same object, since the argument vector keeps its own reference during the call.
        if (b->externalEntityResolver) Tcl_DecrRefCount(b->externalEntityResolver);
        b->externalEntityResolver = nullptr;
        // An empty name takes the resolver away, and references are then left to the parser's
        // other handlers again.
        if (Tcl_GetString(objv[3])[0] != '\0') {
            b->externalEntityResolver = objv[3];
            Tcl_IncrRefCount(objv[3]);
        }
        b->st.buildState = b->st.buildState == 2 ? 2 : 1;
        return TCL_OK;
    case SC_KEEPEMPTIES:
        if (objc != 4) {
            Tcl_SetObjResult(interp,
                             Tcl_NewStringObj("wrong # of args for method keepEmpties.", -1));
            return TCL_ERROR;
        }
        if (!b) return notEnabled(interp);
        if (Tcl_GetBooleanFromObj(interp, objv[3], &flag) != TCL_OK) return TCL_ERROR;
        Tcl_SetObjResult(interp, Tcl_NewIntObj(b->st.options.ignoreWhiteSpaces ? 1 : 0));
        // Both levels have to agree, since white space is filtered by the handler set as well as
        // by the builder: keepEmpties 1 sets both to 0, keepEmpties 0 sets both to 1.
        b->st.options.ignoreWhiteSpaces = !flag;
        set->ignoreWhiteCDATAs = !flag;
        b->st.buildState = b->st.buildState == 2 ? 2 : 1;
        return TCL_OK;
    case SC_REMOVE:
        // Needs no check of b, because a missing set is reported by the removal itself. Neither b
        // nor set may be used after it succeeds.
        if (CHandlerSetRemove(interp, parserObj, sylvSetName) != CHANDLERSET_OK) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj(
                "expat parser obj hasn't a C handler set named \"sylv\"", -1));
            return TCL_ERROR;
        }
        return TCL_OK;
    case SC_IGNOREXMLNS:
        if (!b) return notEnabled(interp);
        return flagProperty(interp, b, objc, objv, &b->st.options.ignoreXMLNS);
    case SC_KEEPCDATA:
        if (objc != 4) {
            Tcl_SetObjResult(interp,
                             Tcl_NewStringObj("wrong # of args for method keepCDATA.", -1));
            return TCL_ERROR;
        }
        if (!b) return notEnabled(interp);
        if (Tcl_GetBooleanFromObj(interp, objv[3], &flag) != TCL_OK) return TCL_ERROR;
        // The two callbacks are switched as a pair, so that a section the builder sees opening is
        // also seen closing. While they are null, the builder isn't told about CDATA boundaries.
        set->startcdatasectioncommand = flag ? sylvStartCdata : nullptr;
        set->endcdatasectioncommand = flag ? sylvEndCdata : nullptr;
        b->st.buildState = b->st.buildState == 2 ? 2 : 1;
        return TCL_OK;
    }
    return TCL_OK;
}

int tcldom_sylvCmdInit(Tcl_Interp *interp) {
    // No client data is registered: all state belongs to the handler set of the individual parser,
    // so one command serves any number of parsers.
    Tcl_CreateObjCommand(interp, "sylv", sylvObjCmd, nullptr, nullptr);
    return TCL_OK;
}
