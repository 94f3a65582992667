/*
 * xsltcmd.cpp --
 *
 *	The XSLT binding: the xslt method of documents and nodes (compile, run
 *	once, free), the document method toXSLTcmd and the stylesheet commands
 *	"XSLTcmd..." that keep a compiled stylesheet for many runs, the message
 *	callback behind -xsltmessagecmd, the loader of imported and included
 *	modules through the stylesheet's -externalentitycommand script, and
 *	the pins and edit refusals of the documents a run uses.
 *
 *	The engine (src/xslt) reports every failure as one owned message; it
 *	becomes the Tcl error here, once.
 */

#include "script/xsltcmd.h"
#include "script/methods.h"
#include "script/parsecmd.h"
#include "script/xpathcmd.h"
#include "xslt/domxslt.h"

#include <atomic>
#include <climits>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

/* =========================================================================
 * Documents in use
 * ========================================================================= */

TCL_DECLARE_MUTEX(inUseMutex)
static std::unordered_map<domDocument *, int> *inUse = nullptr;
static std::atomic<int> inUseCount{0};

static void markInUse(domDocument *doc, int on) {
    Tcl_MutexLock(&inUseMutex);
    if (!inUse) inUse = new std::unordered_map<domDocument *, int>();
    if (on) {
        (*inUse)[doc]++;
        inUseCount++;
    } else {
        auto it = inUse->find(doc);
        if (it != inUse->end()) {
            if (--it->second == 0) inUse->erase(it);
            inUseCount--;
        }
    }
    Tcl_MutexUnlock(&inUseMutex);
}

int tcldom_documentInUse(domDocument *doc) {
    if (inUseCount.load(std::memory_order_relaxed) == 0) return 0;
    if (!doc) return 1;
    Tcl_MutexLock(&inUseMutex);
    int used = inUse && inUse->count(doc) ? 1 : 0;
    Tcl_MutexUnlock(&inUseMutex);
    return used;
}

namespace {

/* =========================================================================
 * Callbacks of one run
 * ========================================================================= */

/* The documents of one compiled stylesheet that the engine made or keeps
 * (result tree fragments, loaded documents, stylesheet modules) and that
 * a script has seen through an XPath function: pinned and kept from edits
 * until the engine lets go of them, when they pass to the handles the
 * scripts made for them (or are freed). */
struct Exposed {
    std::unordered_set<domDocument *> docs;
};

struct RunData {
    Tcl_Interp *interp;
    Tcl_Obj *messageCmd;          /* or null */
    tcldom_XPathCallData xpathData;
    std::vector<domDocument *> pinned;   /* script documents the run uses */
    std::unordered_set<domDocument *> pinnedSet;
    Exposed *exposed;
    domDocument *lastSeen;        /* the document exposure looked at last */
};

void setUtf8Message(char **errMsg, Tcl_Obj *obj) {
    tcldom_Utf8Arg s(obj);
    *errMsg = domStrndup(s.str, s.len);
}

/* xsl:message: the script with the text and the terminate flag appended,
 * at global level; its result code steers the run. */
int messageCB(void *clientData, const char *text, size_t len, int terminate, char **errMsg) {
    RunData *rd = static_cast<RunData *>(clientData);
    if (!rd->messageCmd) return 0;
    Tcl_Interp *interp = rd->interp;
    Tcl_Obj *cmd = Tcl_DuplicateObj(rd->messageCmd);
    Tcl_IncrRefCount(cmd);
    if (Tcl_ListObjAppendElement(interp, cmd, tcldom_NewUtf8Obj(text, len > INT_MAX ? INT_MAX : (int)len)) != TCL_OK ||
        Tcl_ListObjAppendElement(interp, cmd, Tcl_NewBooleanObj(terminate)) != TCL_OK) {
        Tcl_DecrRefCount(cmd);
        *errMsg = domStrdup("Error while executing message callback. Message callback result code: 1");
        return 1;
    }
    Tcl_Preserve(interp);
    int rc = Tcl_EvalObjEx(interp, cmd, TCL_EVAL_GLOBAL);
    Tcl_DecrRefCount(cmd);
    if (rc == TCL_ERROR) {
        tcldom_Utf8Arg res(Tcl_GetObjResult(interp));
        std::string m = "Error while executing message callback. Message callback result code: 1\n";
        m.append(res.str, (size_t)res.len);
        *errMsg = domStrndup(m.data(), m.size());
    }
    Tcl_ResetResult(interp);
    Tcl_Release(interp);
    return rc;
}

/* Pins the documents a run uses and refuses their edits meanwhile. */
void useCB(void *clientData, domDocument *doc, int on) {
    RunData *rd = static_cast<RunData *>(clientData);
    if (on) {
        tcldom_pinDocument(doc);
        markInUse(doc, 1);
        rd->pinned.push_back(doc);
        rd->pinnedSet.insert(doc);
    } else {
        for (size_t i = rd->pinned.size(); i-- > 0;) {
            if (rd->pinned[i] != doc) continue;
            rd->pinned.erase(rd->pinned.begin() + (long)i);
            rd->pinnedSet.erase(doc);
            rd->lastSeen = nullptr;
            markInUse(doc, 0);
            tcldom_unpinDocument(rd->interp, doc);
            break;
        }
    }
}

domDocument *docOf(domNode *n) {
    return n->nodeType == ATTRIBUTE_NODE ? coerceToAttrNode(n)->parentNode->ownerDocument
                                         : n->ownerDocument;
}

/* A node a script is about to see: a document the run does not hold for
 * a script already is one the engine made or keeps, pinned and kept from
 * edits (and deletion deferred) from now on. */
void expose(RunData *rd, domNode *n) {
    domDocument *doc = docOf(n);
    if (doc == rd->lastSeen) return;
    rd->lastSeen = doc;
    if (rd->pinnedSet.count(doc) || rd->exposed->docs.count(doc)) return;
    tcldom_pinDocument(doc);
    markInUse(doc, 1);
    rd->exposed->docs.insert(doc);
}

void exposeSet(RunData *rd, const xpathResultSet *rs) {
    if (!rs || rs->type != xNodeSetResult) return;
    for (int i = 0; i < rs->nr_nodes; i++) expose(rd, rs->nodes[i]);
}

/* The engine lets go of (or asks about) a document it made or keeps: one
 * a script has seen passes to the script's handles. */
int releaseCB(void *clientData, domDocument *doc) {
    RunData *rd = static_cast<RunData *>(clientData);
    if (!rd->exposed->docs.erase(doc)) return 0;
    rd->lastSeen = nullptr;
    markInUse(doc, 0);
    tcldom_handOverDocument(rd->interp, doc);
    return 1;
}

/* Before a compiled stylesheet goes: the documents it keeps that a script
 * has seen pass to the script's handles. */
void releaseKept(Tcl_Interp *interp, xsltState *state, Exposed *ex) {
    for (domDocument *doc : ex->docs) {
        markInUse(doc, 0);
        if (xsltDisownDocument(state, doc)) tcldom_handOverDocument(interp, doc);
        else tcldom_unpinDocument(interp, doc);
    }
    ex->docs.clear();
}

/* Script-defined XPath functions.  The documents of the nodes a script
 * gets are kept for the run (those the engine made, until it lets go);
 * the documents of the nodes a script returns are pinned and kept from
 * edits for the rest of the run, as the source is, since the run may hold
 * those nodes until it ends. */
int funcCB(void *clientData, char *functionName, domNode *ctxNode, int position,
           xpathResultSet *nodeList, domNode *exprContext, int argc, xpathResultSet **args,
           xpathResultSet *result, char **errMsg) {
    RunData *rd = static_cast<RunData *>(clientData);
    expose(rd, ctxNode);
    exposeSet(rd, nodeList);
    for (int i = 0; i < argc; i++) exposeSet(rd, args[i]);
    int rc = tcldom_xpathFuncCallBack(&rd->xpathData, functionName, ctxNode, position, nodeList,
                                      exprContext, argc, args, result, errMsg);
    if (rc || result->type != xNodeSetResult) return rc;
    for (int i = 0; i < result->nr_nodes; i++) {
        domDocument *doc = docOf(result->nodes[i]);
        if (!rd->pinnedSet.count(doc) && !rd->exposed->docs.count(doc)) useCB(rd, doc, 1);
    }
    return rc;
}

/* Imported and included modules: through the stylesheet's
 * -externalentitycommand script only. */
domDocument *loadCB(void *clientData, domDocument *stylesheet, const char *baseURI,
                    const char *href, int asStylesheet, char **resolvedURI, char **errMsg) {
    (void)asStylesheet;
    Tcl_Interp *interp = static_cast<Tcl_Interp *>(clientData);
    if (!stylesheet->externalEntityCommand) {
        *errMsg = domStrdup("need resolver Script to include Stylesheet! (use \"-externalentitycommand\")");
        return nullptr;
    }
    Tcl_Obj *cmd = Tcl_NewStringObj(stylesheet->externalEntityCommand, -1);
    Tcl_IncrRefCount(cmd);
    Tcl_ListObjAppendElement(interp, cmd, tcldom_NewUtf8Obj(baseURI, -1));
    Tcl_ListObjAppendElement(interp, cmd, tcldom_NewUtf8Obj(href, -1));
    Tcl_ListObjAppendElement(interp, cmd, Tcl_NewObj());
    Tcl_Preserve(interp);
    int rc = Tcl_EvalObjEx(interp, cmd, TCL_EVAL_GLOBAL);
    Tcl_DecrRefCount(cmd);
    Tcl_Release(interp);
    if (rc != TCL_OK) {
        setUtf8Message(errMsg, Tcl_GetObjResult(interp));
        Tcl_ResetResult(interp);
        return nullptr;
    }
    Tcl_Obj *answer = Tcl_GetObjResult(interp);
    Tcl_IncrRefCount(answer);
    Tcl_ResetResult(interp);
    struct Release {
        Tcl_Obj *o;
        ~Release() { Tcl_DecrRefCount(o); }
    } release{answer};
    int n;
    Tcl_Obj **el;
    if (Tcl_ListObjGetElements(nullptr, answer, &n, &el) != TCL_OK || n != 3) {
        setUtf8Message(errMsg, answer);
        return nullptr;
    }
    std::string type = Tcl_GetString(el[0]);
    Tcl_Channel chan = nullptr;
    if (type == "channel") {
        int mode;
        chan = Tcl_GetChannel(interp, Tcl_GetString(el[2]), &mode);
        if (!chan) {
            setUtf8Message(errMsg, Tcl_GetObjResult(interp));
            Tcl_ResetResult(interp);
            return nullptr;
        }
        if (!(mode & TCL_READABLE)) {
            *errMsg = domStrdup("-externalentitycommand returned a channel that wasn't opened for reading");
            return nullptr;
        }
    } else if (type == "filename") {
        *errMsg = domStrdup("-externalentitycommand result type \"filename\" not yet implemented");
        return nullptr;
    } else if (type != "string") {
        setUtf8Message(errMsg, answer);
        return nullptr;
    }
    tcldom_Utf8Arg base(el[1]);
    tcldom_Utf8Arg data(el[2]);
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (!parser) {
        *errMsg = domStrdup("unable to create expat parser");
        return nullptr;
    }
    /* The module keeps its whitespace; its own entities are resolved by
     * the same command. */
    domBuildOptions options;
    options.ignoreWhiteSpaces = 0;
    /* Modules keep positions when the interpreter asks for them or the
     * stylesheet that loads them has its own. */
    domNode *top = stylesheet->documentElement;
    options.storeLineColumn = tcldom_getInterpData(interp)->storeLineColumn ||
                              (top && (top->nodeFlags & HAS_LINE_COLUMN));
    options.baseURL = base.len ? base.str : nullptr;
    options.externalEntityCommand = stylesheet->externalEntityCommand;
    options.paramEntityParsing = XML_PARAM_ENTITY_PARSING_NEVER;
    tcldom_BuildScripts scripts{interp, nullptr, nullptr};
    domBuildError error;
    domDocument *doc =
        domReadDocument(parser, chan ? nullptr : data.str, chan ? 0 : (size_t)data.len, chan,
                        &options, &tcldom_buildCallbacks, &scripts, &error);
    XML_ParserFree(parser);
    if (!doc) {
        std::string m = std::string("Error while processing external entity \"") + href + "\":\n";
        if (error.message) {
            m += error.message;
        } else {
            m += "At line " + std::to_string(error.line) + " character " +
                 std::to_string(error.column) + ": " +
                 XML_ErrorString((XML_Error)error.errorCode);
        }
        domFree(error.message);
        Tcl_ResetResult(interp);
        *errMsg = domStrndup(m.data(), m.size());
        return nullptr;
    }
    *resolvedURI = domStrndup(base.len ? base.str : href, base.len ? (size_t)base.len : strlen(href));
    return doc;
}

/* =========================================================================
 * Options
 * ========================================================================= */

struct Options {
    std::vector<std::string> params;   /* name, value, ... */
    bool haveParams = false;
    int ignoreUndeclared = 0;
    int maxApplyDepth = XSLT_DEFAULT_MAX_APPLY_DEPTH;
    Tcl_Obj *messageCmd = nullptr;
};

enum OptResult { OPT_OK, OPT_ERROR, OPT_USAGE };

/* Reads options from objv[*i] while words begin with "-". */
OptResult parseOptions(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int *i, Options &o) {
    static const char *const names[] = {"-parameters", "-ignoreUndeclaredParameters",
                                        "-maxApplyDepth", "-xsltmessagecmd", nullptr};
    enum { P, IGNORE, DEPTH, MSG };
    while (*i < objc && Tcl_GetString(objv[*i])[0] == '-') {
        int idx;
        if (Tcl_GetIndexFromObj(interp, objv[*i], names, "option", 0, &idx) != TCL_OK) return OPT_ERROR;
        (*i)++;
        if (idx == IGNORE) {
            o.ignoreUndeclared = 1;
            continue;
        }
        if (*i >= objc) return OPT_USAGE;
        Tcl_Obj *v = objv[(*i)++];
        switch (idx) {
        case P: {
            if (o.haveParams) {
                Tcl_SetObjResult(interp, Tcl_NewStringObj("only one -parameters option allowed", -1));
                return OPT_ERROR;
            }
            int n;
            Tcl_Obj **el;
            if (Tcl_ListObjGetElements(nullptr, v, &n, &el) != TCL_OK) {
                Tcl_SetObjResult(interp, Tcl_NewStringObj(
                    "ill-formed parameters list: the -parameters option needs a list of parameter "
                    "name and parameter value pairs", -1));
                return OPT_ERROR;
            }
            if (n % 2) {
                Tcl_SetObjResult(interp, Tcl_NewStringObj(
                    "parameter value missing: the -parameters option needs a list of parameter "
                    "name and parameter value pairs", -1));
                return OPT_ERROR;
            }
            o.haveParams = true;
            for (int k = 0; k < n; k++) {
                tcldom_Utf8Arg s(el[k]);
                o.params.emplace_back(s.str, (size_t)s.len);
            }
            break;
        }
        case DEPTH: {
            int d;
            if (Tcl_GetIntFromObj(nullptr, v, &d) != TCL_OK || d < 1) {
                Tcl_SetObjResult(interp,
                                 Tcl_NewStringObj("-maxApplyDepth requires a positive integer as argument", -1));
                return OPT_ERROR;
            }
            o.maxApplyDepth = d;
            break;
        }
        case MSG:
            o.messageCmd = v;
            break;
        }
    }
    return OPT_OK;
}

/* The engine's message (owned; freed here) as the Tcl error; a result
 * variable is set to the empty string. */
int failWith(Tcl_Interp *interp, char *msg, Tcl_Obj *varName) {
    Tcl_ResetResult(interp);
    tcldom_SetUtf8Result(interp, msg ? msg : "", msg ? (int)strlen(msg) : 0);
    domFree(msg);
    if (varName) {
        Tcl_Obj *res = Tcl_GetObjResult(interp);
        Tcl_IncrRefCount(res);
        Tcl_UnsetVar(interp, Tcl_GetString(varName), 0);
        Tcl_SetVar(interp, Tcl_GetString(varName), "", 0);
        Tcl_SetObjResult(interp, res);
        Tcl_DecrRefCount(res);
    }
    return TCL_ERROR;
}

/* Runs state (or, without one, xsltDoc compiled for this run) on source
 * and returns the result document as a handle (stored in varName). */
int runTransform(Tcl_Interp *interp, xsltState *state, Exposed *exposed, domDocument *xsltDoc,
                 domNode *source, const Options &o, Tcl_Obj *varName) {
    std::vector<const char *> params;
    for (const std::string &s : o.params) params.push_back(s.c_str());
    params.push_back(nullptr);
    params.push_back(nullptr);
    Exposed once;
    RunData rd{interp, o.messageCmd, {interp, source->ownerDocument, 0}, {}, {},
               exposed ? exposed : &once, nullptr};
    if (rd.messageCmd) Tcl_IncrRefCount(rd.messageCmd);
    xsltCallbacks cbs;
    cbs.messageCB = messageCB;
    cbs.messageClientData = &rd;
    cbs.funcCB = funcCB;
    cbs.funcClientData = &rd;
    cbs.useCB = useCB;
    cbs.useClientData = &rd;
    cbs.releaseCB = releaseCB;
    cbs.releaseClientData = &rd;
    if (xsltDoc->externalEntityCommand) {
        cbs.loadCB = loadCB;
        cbs.loadClientData = interp;
    }
    domDocument *result = nullptr;
    char *msg = nullptr;
    int rc;
    if (state) {
        rc = xsltProcess(state, source, params.data(), o.ignoreUndeclared, o.maxApplyDepth, &cbs,
                         &result, &msg);
    } else {
        /* compiled for this call: what a script saw of it is handed over
         * before it goes */
        xsltState *st = xsltCompileStylesheet(xsltDoc, &cbs, 1, &msg);
        rc = XSLT_ERR;
        if (st) {
            domFree(msg);
            msg = nullptr;
            rc = xsltProcess(st, source, params.data(), o.ignoreUndeclared, o.maxApplyDepth, &cbs,
                             &result, &msg);
            releaseKept(interp, st, &once);
            xsltFreeState(st);
        }
    }
    /* documents the run left pinned (a failure before it took them into
     * use cannot leave any, but be sure) */
    while (!rd.pinned.empty()) useCB(&rd, rd.pinned.back(), 0);
    tcldom_XPathCallDone(&rd.xpathData);
    if (rd.messageCmd) Tcl_DecrRefCount(rd.messageCmd);
    if (rc) return failWith(interp, msg, varName);
    domFree(msg);
    return tcldom_returnDocumentObj(interp, result, varName != nullptr, varName, 1, 0);
}

/* =========================================================================
 * Stylesheet commands
 * ========================================================================= */

struct XsltCmd {
    xsltState   *state;
    domDocument *doc;
    Tcl_Interp  *interp;
    Tcl_Command  token;
    Exposed     *exposed;
};

void freeXsltCmd(char *data) {
    XsltCmd *c = reinterpret_cast<XsltCmd *>(data);
    releaseKept(c->interp, c->state, c->exposed);
    delete c->exposed;
    xsltFreeState(c->state);
    tcldom_unpinDocument(c->interp, c->doc);
    ckfree(data);
}

void xsltCmdDeleted(ClientData cd) {
    Tcl_EventuallyFree(cd, freeXsltCmd);
}

const char *const kTransformUsage =
    "?-parameters parameterList? ?-ignoreUndeclaredParameters? ?-maxApplyDepth int? "
    "?-xsltmessagecmd cmd? <xmlDocObj> ?objVar?";

/* XSLTcmd... ?transform? ?options? xmlDocObj ?objVar?
 * XSLTcmd... delete */
int xsltObjCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    XsltCmd *c = static_cast<XsltCmd *>(cd);
    if (objc < 2 || objc > 11) {
        Tcl_WrongNumArgs(interp, 1, objv, "option ?arg ...?");
        return TCL_ERROR;
    }
    int first = 1;
    const char *w = Tcl_GetString(objv[1]);
    const char *err;
    if (w[0] != '-' && !tcldom_getDocumentFromName(interp, w, &err)) {
        static const char *const methods[] = {"transform", "delete", nullptr};
        int idx;
        if (Tcl_GetIndexFromObj(interp, objv[1], methods, "option", 0, &idx) != TCL_OK)
            return TCL_ERROR;
        if (idx == 1) {
            if (objc != 2) {
                Tcl_WrongNumArgs(interp, 2, objv, "");
                return TCL_ERROR;
            }
            Tcl_DeleteCommandFromToken(interp, c->token);
            return TCL_OK;
        }
        first = 2;
    }
    Options o;
    int i = first;
    OptResult r = parseOptions(interp, objc, objv, &i, o);
    if (r == OPT_ERROR) return TCL_ERROR;
    if (r == OPT_USAGE || objc - i < 1 || objc - i > 2) {
        Tcl_ResetResult(interp);
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("wrong # args: should be \"%s\"", kTransformUsage));
        return TCL_ERROR;
    }
    domDocument *src = tcldom_getDocumentFromName(interp, Tcl_GetString(objv[i]), &err);
    if (!src) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(err, -1));
        return TCL_ERROR;
    }
    if (xsltIsRunning(c->state)) {
        Tcl_SetObjResult(interp,
                         Tcl_NewStringObj("stylesheet command is already running a transformation", -1));
        return TCL_ERROR;
    }
    Tcl_Preserve(c);
    int rc = runTransform(interp, c->state, c->exposed, c->doc, src->rootNode, o,
                          i + 1 < objc ? objv[i + 1] : nullptr);
    Tcl_Release(c);
    return rc;
}

} // namespace

/* =========================================================================
 * Methods
 * ========================================================================= */

/* xslt ?options? xsltDocNode ?varname? -- transforms the node's document
 * with a stylesheet compiled for this call. */
TCLDOM_METHOD(tcldom_xsltMethod) {
    Tcl_Interp *interp = ctx->interp;
    static const char *const usage =
        "wrong # args: should be \"nodeObj xslt ?-parameters parameterList? "
        "?-ignoreUndeclaredParameters? ?-maxApplyDepth int? ?-xsltmessagecmd cmd? xsltDocNode "
        "?varname?\"";
    Options o;
    int i = 2;
    OptResult r = parseOptions(interp, objc, objv, &i, o);
    if (r == OPT_ERROR) return TCL_ERROR;
    if (r == OPT_USAGE || objc - i < 1 || objc - i > 2) {
        Tcl_ResetResult(interp);
        Tcl_SetObjResult(interp, Tcl_NewStringObj(usage, -1));
        return TCL_ERROR;
    }
    const char *err;
    domDocument *xsltDoc = tcldom_getDocumentFromName(interp, Tcl_GetString(objv[i]), &err);
    if (!xsltDoc) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(err, -1));
        return TCL_ERROR;
    }
    return runTransform(interp, nullptr, nullptr, xsltDoc, ctx->node, o,
                        i + 1 < objc ? objv[i + 1] : nullptr);
}

/* toXSLTcmd ?objVar? -- compiles the document into a stylesheet command
 * that owns it from then on. */
TCLDOM_METHOD(tcldom_toXSLTcmdMethod) {
    Tcl_Interp *interp = ctx->interp;
    domDocument *doc = ctx->doc;
    Tcl_Obj *var = objc > 2 ? objv[2] : nullptr;
    xsltCallbacks cbs;
    if (doc->externalEntityCommand) {
        cbs.loadCB = loadCB;
        cbs.loadClientData = interp;
    }
    char *msg = nullptr;
    xsltState *st = xsltCompileStylesheet(doc, &cbs, 1, &msg);
    if (!st) return failWith(interp, msg, var);
    domFree(msg);
    char handle[48];
    tcldom_docName(doc, handle);
    std::string name = std::string("XSLTcmd") + (handle + 6);
    XsltCmd *c = reinterpret_cast<XsltCmd *>(ckalloc(sizeof(XsltCmd)));
    c->state = st;
    c->doc = doc;
    c->interp = interp;
    c->exposed = new Exposed();
    /* the command keeps the document: the pin outlives every handle */
    tcldom_pinDocument(doc);
    if (tcldom_isDocCommand(interp, handle)) Tcl_DeleteCommand(interp, handle);
    else tcldom_deleteDoc(interp, doc);
    c->token = Tcl_CreateObjCommand(interp, name.c_str(), xsltObjCmd, c, xsltCmdDeleted);
    if (var) {
        Tcl_UnsetVar(interp, Tcl_GetString(var), 0);
        Tcl_SetVar(interp, Tcl_GetString(var), name.c_str(), 0);
    }
    Tcl_SetObjResult(interp, Tcl_NewStringObj(name.c_str(), -1));
    return TCL_OK;
}
