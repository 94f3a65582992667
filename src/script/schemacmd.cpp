/*
 * schemacmd.cpp --
 *
 *	The sylv::schema command and its schema objects: creation, method
 *	dispatch, the life cycle (holds, deferred deletion), the methods that
 *	are neither definitions nor sources (event, info, reportcmd, set,
 *	reset, delete), the callbacks through which the engine runs scripts,
 *	and the hooks through which the parser command feeds a schema.
 */

#include "script/schemacmd.h"
#include "script/xpathcmd.h"

#include <cstdlib>

// Binds schema objects to Tcl commands and carries input and callbacks between the interpreter and
// the validation engine. A creation command allocates the engine state plus a SchemaBinding and
// registers a per-schema command, which looks the method up in a table, checks the argument count
// and runs it under a hold. Input reaches the engine's probe calls from script events, parser
// hooks or DOM attributes, and failures come back as the interpreter result. The engine calls out
// through schemaCallbacks, where report, virtual and XPath function scripts run with counters
// raised. Those counters, together with the parser binding count, decide when a definition or a
// new validation is refused and when a schema whose command is gone can be released.
static int schemaInstanceCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);

/* =========================================================================
 * Life cycle
 * ========================================================================= */

static void freeSchemaNow(SchemaData *s) {
    // The binding is fetched before schemaFree because s is the only route to it. It is freed
    // here, together with the text buffer it owns, since domAllocZero in schemaCreateCmd allocated
    // it apart from the schema.
    SchemaBinding *b = schemaBinding(s);
    if (b) {
        domFree(b->textBuf);
        domFree(b);
    }
    schemaFree(s);
}

// Frees a schema only when its command is gone and no hold, bound parser, probe, definition,
// callback or feed is still in progress. After this call the caller may use s only if something
// else is known to keep it alive.
void schemaMaybeFree(SchemaData *s) {
    if (s->deletePending && s->holdCount <= 0 && s->useCount <= 0 && s->inProbe == 0
        && s->defDepth == 0 && s->cbDepth == 0 && s->feeding == 0) {
        freeSchemaNow(s);
    }
}

// Pairs with schemaRelease. While the count is above zero, deleting the command only marks the
// schema and leaves its memory in place.
void schemaHold(SchemaData *s) { s->holdCount++; }

// Drops one hold and frees under the same conditions as schemaMaybeFree, but tells the caller
// about it: 1 means s is gone and must not be touched again, 0 means it still exists. A change to
// the conditions has to be made in both functions.
int schemaRelease(SchemaData *s) {
    s->holdCount--;
    if (s->deletePending && s->holdCount <= 0 && s->useCount <= 0 && s->inProbe == 0
        && s->defDepth == 0 && s->cbDepth == 0 && s->feeding == 0) {
        freeSchemaNow(s);
        return 1;
    }
    return 0;
}

// A bound parser alone does not make the schema busy: useCount counts here only once the
// validation state has left READY. A state other than READY without a bound parser does not count
// either, which is what lets a script send a document as a series of separate event calls.
int schemaIsFeeding(const SchemaData *s) {
    return s->feeding > 0 || s->inProbe > 0
           || (s->useCount > 0 && s->validationState != VALIDATION_READY);
}

/* The command goes; the schema follows when nobody holds it. */
static void schemaInstanceDelete(ClientData cd) {
    // Tcl calls this when the command is deleted, whether by the delete method, by a rename to the
    // empty name or with the interpreter.
    auto *s = static_cast<SchemaData *>(cd);
    SchemaBinding *b = schemaBinding(s);
    // Clearing the token stops a later m_delete, still running on a held schema, from deleting the
    // same command a second time.
    if (b) b->cmd = nullptr;
    s->deletePending = 1;
    schemaMaybeFree(s);
}

// The current schema is kept per interpreter as associated data, so two interpreters do not see
// each other's. The result is null when none has been set.
SchemaData *schemaCurrent(Tcl_Interp *interp) {
    return static_cast<SchemaData *>(Tcl_GetAssocData(interp, "sylv_schema", nullptr));
}

void schemaSetCurrent(Tcl_Interp *interp, SchemaData *s) {
    // No delete procedure is registered: the slot only borrows the pointer, and tearing down the
    // interpreter or setting another schema does not free this one.
    Tcl_SetAssocData(interp, "sylv_schema", nullptr, s);
}

SchemaData *sylvGetSchemadata(Tcl_Interp *interp) { return schemaCurrent(interp); }

/* =========================================================================
 * Messages and callbacks
 * ========================================================================= */

void schemaSetResult(Tcl_Interp *interp, SchemaData *s) {
    // The length is taken from the engine and passed on, so the message does not have to be
    // measured again.
    int len;
    const char *msg = schemaErrorMessage(s, &len);
    Tcl_ResetResult(interp);
    tcldom_SetUtf8Result(interp, msg, len);
}

// Turns a failed callback's completion code into the schema's script error. Only TCL_ERROR has a
// message in the interpreter result; break, continue and custom codes get a text made here, so a
// script ending with code 7 reports "command returned bad code: 7".
void schemaScriptFailed(SchemaData *s, Tcl_Interp *interp, int code) {
    Tcl_Obj *msg;
    switch (code) {
    case TCL_ERROR: msg = Tcl_GetObjResult(interp); break;
    case TCL_BREAK: msg = Tcl_NewStringObj("invoked \"break\" outside of a loop", -1); break;
    case TCL_CONTINUE:
        msg = Tcl_NewStringObj("invoked \"continue\" outside of a loop", -1);
        break;
    default: msg = Tcl_ObjPrintf("command returned bad code: %d", code); break;
    }
    // In the TCL_ERROR case msg is the interpreter's own result object, in the others a new one
    // without references. Taking a reference covers both: the first survives a change of the
    // result, the second is freed by the matching decrement.
    Tcl_IncrRefCount(msg);
    tcldom_Utf8Arg m(msg);
    schemaSetScriptError(s, m.str, m.len);
    Tcl_DecrRefCount(msg);
}

// Copies text into the binding's buffer and adds a null byte, for input that comes as pointer and
// length. The returned pointer belongs to the binding and is overwritten, or moved by a
// reallocation, at the next call for the same schema.
const char *schemaTerminated(SchemaData *s, const char *text, int len) {
    SchemaBinding *b = schemaBinding(s);
    // One byte more than the text is needed for the terminator. A text of 255 bytes fits the first
    // buffer of 256; one of 300 needs 301, so the capacity doubles to 512. The buffer does not
    // shrink here.
    if (len + 1 > b->textCap) {
        int cap = b->textCap ? b->textCap : 256;
        while (cap < len + 1) cap *= 2;
        b->textBuf = static_cast<char *>(domRealloc(b->textBuf, (size_t)cap));
        b->textCap = cap;
    }
    // The copy goes by length, so null bytes inside the text are carried over as well.
    memcpy(b->textBuf, text, (size_t)len);
    b->textBuf[len] = '\0';
    return b->textBuf;
}

// Runs one callback command and returns its raw completion code, leaving the result in the
// interpreter for the caller to interpret. cbReport and cbVirtual both come through here, so the
// bookkeeping around a script is kept in one place.
int schemaEvalCallback(SchemaData *s, int objc, Tcl_Obj *const objv[]) {
    Tcl_Interp *interp = s->interp;
    SchemaBinding *b = schemaBinding(s);
    b->callbacks++;
    // A walk in progress is told before the script starts, because the script may do things to the
    // tree that the walk has to be prepared for.
    if (b->walk) schemaWalkBeforeCallback(b->walk);
    // The words get references for the length of the call. This keeps borrowed list elements alive
    // if the script changes the list they came from, and it lets the decrement below free words
    // that were created just for this call.
    for (int i = 0; i < objc; i++) Tcl_IncrRefCount(objv[i]);
    // A raised cbDepth makes the definition, event and validation methods refuse this schema while
    // the script runs.
    s->cbDepth++;
    // The script may delete the schema's own command. The hold turns that into a pending deletion,
    // so that s still exists when control returns.
    s->holdCount++;
    // Preserve keeps the interpreter structure allocated even if the script deletes the
    // interpreter.
    Tcl_Preserve(interp);
    // The command runs at global level, so it does not see the local variables of the procedure
    // that started the validation.
    int rc = Tcl_EvalObjv(interp, objc, objv, TCL_EVAL_GLOBAL);
    Tcl_Release(interp);
    // The count is lowered directly and not through schemaRelease, which could free the schema
    // here while the callers and the engine below them still use it. A pending deletion is carried
    // out by a later release or schemaMaybeFree.
    s->holdCount--;
    s->cbDepth--;
    for (int i = 0; i < objc; i++) Tcl_DecrRefCount(objv[i]);
    return rc;
}

/* A fresh command vector: the words of a list, then extra words. */
struct CommandVector {
    // Up to eight words need no allocation. A command prefix of 6 words plus 2 extra stays in this
    // array; 7 plus 2 makes 9 and goes to the heap.
    Tcl_Obj  *small[8];
    Tcl_Obj **v = small;
    int       n = 0;
    // The element pointers are borrowed from the list, so the caller must hold a reference to it
    // for as long as the vector is in use. The extra count must cover every later add, because the
    // array does not grow.
    CommandVector(Tcl_Obj *list, int extra) {
        Tcl_Obj **words;
        int count;
        // A value that does not parse as a list is taken as one single word, the command name.
        // Pointing at the parameter is enough, as the words are copied before the constructor
        // returns.
        if (Tcl_ListObjGetElements(nullptr, list, &count, &words) != TCL_OK) {
            count = 1;
            words = &list;
        }
        if (count + extra > 8) {
            v = static_cast<Tcl_Obj **>(domAlloc((size_t)(count + extra) * sizeof(Tcl_Obj *)));
        }
        for (int i = 0; i < count; i++) v[n++] = words[i];
    }
    // Does not check the capacity; room exists only for the number of extra words announced to the
    // constructor.
    void add(Tcl_Obj *o) { v[n++] = o; }
    ~CommandVector() { if (v != small) domFree(v); }
    CommandVector(const CommandVector &) = delete;
    CommandVector &operator=(const CommandVector &) = delete;
};

// Calls the report command with the schema's command name and the error type name appended, and
// maps its answer to a report code. The engine relies on the distinction between an answer and
// REPORT_FAILED, which means that the script itself failed and its error has been stored in the
// schema.
static int cbReport(SchemaData *s, int type) {
    Tcl_Interp *interp = s->interp;
    Tcl_Obj *cmd = s->reportCommand;
    // The script may call reportcmd and replace s->reportCommand. This reference keeps the old
    // command list, and with it the borrowed words, alive until the call is over.
    Tcl_IncrRefCount(cmd);
    int rc;
    {
        // The inner block ends the vector's life before the reference to the list is dropped.
        CommandVector cv(cmd, 2);
        cv.add(s->commandName);
        cv.add(Tcl_NewStringObj(schemaErrorTypeName(type), -1));
        rc = schemaEvalCallback(s, cv.n, cv.v);
    }
    Tcl_DecrRefCount(cmd);
    // TCL_RETURN counts as success, so a command that ends with a plain return code still has its
    // result read.
    if (rc != TCL_OK && rc != TCL_RETURN) {
        schemaScriptFailed(s, interp, rc);
        return REPORT_FAILED;
    }
    // Only the exact words "ignore" and "vanish" have an effect. An empty result or other text
    // leaves REPORT_OK.
    const char *answer = Tcl_GetString(Tcl_GetObjResult(interp));
    int result = REPORT_OK;
    if (strcmp(answer, "ignore") == 0) result = REPORT_IGNORE;
    else if (strcmp(answer, "vanish") == 0) result = REPORT_VANISH;
    // The answer is meant for the engine; clearing it keeps it from showing up as the result of
    // the method that is running.
    Tcl_ResetResult(interp);
    return result;
}

// Evaluates a virtual constraint's command words as they are, with nothing appended. The result
// value is discarded: 0 means the script completed with TCL_OK or TCL_RETURN, 1 that it failed and
// the script error is set.
static int cbVirtual(SchemaData *s, Tcl_Obj *words) {
    Tcl_Interp *interp = s->interp;
    Tcl_IncrRefCount(words);
    int rc;
    {
        CommandVector cv(words, 0);
        rc = schemaEvalCallback(s, cv.n, cv.v);
    }
    Tcl_DecrRefCount(words);
    if (rc != TCL_OK && rc != TCL_RETURN) {
        schemaScriptFailed(s, interp, rc);
        return 1;
    }
    Tcl_ResetResult(interp);
    return 0;
}

/* Script-defined XPath functions of the DOM key constraints. */
struct XPathFuncData {
    // The schema is needed next to the XPath call data because cbXPathFunc gets only this pointer
    // and has to reach the counters and the binding.
    SchemaData          *s;
    tcldom_XPathCallData cd;
};

// XPath functions are evaluated by tcldom_xpathFuncCallBack and so bypass schemaEvalCallback. The
// callback count, the notice to the walk and cbDepth are therefore repeated here, and a change to
// that bookkeeping has to consider both places.
static int cbXPathFunc(void *clientData, char *functionName, domNode *ctxNode, int position,
                       xpathResultSet *nodeList, domNode *exprContext, int argc,
                       xpathResultSet **args, xpathResultSet *result, char **errMsg) {
    auto *d = static_cast<XPathFuncData *>(clientData);
    SchemaBinding *b = schemaBinding(d->s);
    b->callbacks++;
    if (b->walk) schemaWalkBeforeCallback(b->walk);
    d->s->cbDepth++;
    int rc = tcldom_xpathFuncCallBack(&d->cd, functionName, ctxNode, position, nodeList,
                                      exprContext, argc, args, result, errMsg);
    d->s->cbDepth--;
    return rc;
}

// Allocates the client data that cbXPathFunc receives, tied to the document of the given node. The
// engine has to hand it back to cbXPathDone, which ends the XPath call and frees it.
static void *cbXPathData(SchemaData *s, domNode *node) {
    auto *d = static_cast<XPathFuncData *>(domAllocZero(sizeof(XPathFuncData)));
    d->s = s;
    d->cd.interp = s->interp;
    d->cd.doc = node->ownerDocument;
    d->cd.pinned = 0;
    return d;
}

static void cbXPathDone(SchemaData *, void *data) {
    auto *d = static_cast<XPathFuncData *>(data);
    // Null is accepted, so the engine can call this even if no data was set up.
    if (!d) return;
    tcldom_XPathCallDone(&d->cd);
    domFree(d);
}

// The initializer is positional: its order must match the members of SchemaCallbacks.
const SchemaCallbacks schemaCallbacks = {cbReport, cbVirtual, cbXPathFunc, cbXPathData,
                                         cbXPathDone};

/* =========================================================================
 * Expat events
 * ========================================================================= */

void schemaSplitName(const char *name, int sep, const char **ns, int *nsLen, const char **local,
                     int *localLen) {
    *ns = nullptr;
    *nsLen = 0;
    *local = name;
    // A negative separator means the names carry no namespace, and the whole name is the local
    // part.
    if (sep >= 0) {
        /* The last one: a URI may contain the separator, a local name not. */
        const char *p = strrchr(name, sep);
        // With the separator ':' the name "urn:a:item" splits at the last colon into the namespace
        // "urn:a", length 5, and the local name "item". Without a separator in the name the
        // namespace stays null. The results point into name, and the namespace is not
        // null-terminated, so its length must be used.
        if (p) {
            // A name that starts with the separator has an empty namespace, which is reported as
            // null with length 0.
            if (p > name) {
                *ns = name;
                *nsLen = (int)(p - name);
            }
            *local = p + 1;
        }
    }
    *localLen = (int)strlen(*local);
}

// Feeds one start tag to the engine: first the element, then its attributes. The list atts holds
// alternating names and values and ends with a null name. A result other than 0 means the
// validation failed; the message stays in the schema, and Sylv_schemaParserStart is what moves it
// to the interpreter.
int schemaProbeExpatStart(SchemaData *s, const char *name, const char **atts, int sep) {
    const char *ns, *local;
    int nsLen, localLen;
    schemaSplitName(name, sep, &ns, &nsLen, &local, &localLen);
    if (schemaProbeElement(s, local, localLen, ns, nsLen)) return 1;
    // Accepting the element may have put the engine into a skipped subtree, where attributes are
    // not checked.
    if (s->skipDepth > 0) return 0;
    // Without attributes the probe is still needed when the schema asks for it, since a missing
    // attribute can only be noticed by looking at an empty list.
    if (!(atts && atts[0]) && !schemaNeedsAttributeProbe(s)) return 0;
    int n = 0;
    while (atts && atts[2 * n]) n++;
    // Elements with up to 16 attributes are handled without an allocation; a 17th moves the array
    // to the heap. The pointer comparison after the probe tells which of the two was used.
    SchemaAttrEvent small[16] = {};
    SchemaAttrEvent *ev = n <= 16 ? small
                                  : static_cast<SchemaAttrEvent *>(
                                        domAlloc((size_t)n * sizeof(SchemaAttrEvent)));
    // Each event points into the parser's strings, so the array is valid only as long as atts is.
    for (int i = 0; i < n; i++) {
        schemaSplitName(atts[2 * i], sep, &ev[i].ns, &ev[i].nsLen, &ev[i].name, &ev[i].nameLen);
        ev[i].value = atts[2 * i + 1];
        ev[i].valueLen = (int)strlen(atts[2 * i + 1]);
    }
    int rc = schemaProbeAttributes(s, ev, n, 0);
    if (ev != small) domFree(ev);
    // A failed attribute probe ends the validation as a whole, and the state records that for
    // later calls.
    if (rc) s->validationState = VALIDATION_ERROR;
    return rc;
}

/* =========================================================================
 * Probe functions by their C-level names
 * ========================================================================= */

int Sylv_probeElement(Tcl_Interp *interp, SchemaData *s, const char *name,
                      const char *namespaceURI) {
    // The length of a null namespace is passed as 0, because strlen cannot be applied to it.
    int rc = schemaProbeElement(s, name, (int)strlen(name), namespaceURI,
                                namespaceURI ? (int)strlen(namespaceURI) : 0);
    // The interpreter result is touched only on failure; after a success the caller finds it as it
    // was, apart from what callbacks did.
    if (rc) schemaSetResult(interp, s);
    return rc;
}

// Same list layout as in schemaProbeExpatStart, but the namespace separator is fixed to the byte
// 0xFF. That byte does not occur in valid UTF-8, so it cannot be mistaken for part of a name.
int Sylv_probeAttributes(Tcl_Interp *interp, SchemaData *s, const char **attr) {
    int n = 0;
    while (attr && attr[2 * n]) n++;
    // One entry more than needed keeps the allocation size above zero when the list is null or
    // empty.
    SchemaAttrEvent *ev =
        static_cast<SchemaAttrEvent *>(domAlloc((size_t)(n + 1) * sizeof(SchemaAttrEvent)));
    for (int i = 0; i < n; i++) {
        schemaSplitName(attr[2 * i], 0xFF, &ev[i].ns, &ev[i].nsLen, &ev[i].name, &ev[i].nameLen);
        ev[i].value = attr[2 * i + 1];
        ev[i].valueLen = (int)strlen(attr[2 * i + 1]);
    }
    int rc = schemaProbeAttributes(s, ev, n, 0);
    domFree(ev);
    if (rc) schemaSetResult(interp, s);
    return rc;
}

/* The attributes of a DOM element as events (namespace declarations are
 * left out). */
static int domAttrEvents(domAttrNode *first, SchemaAttrEvent **out, SchemaAttrEvent *small,
                         int smallCount) {
    // The first pass counts, so that the array can be sized; the second fills it. Both must leave
    // out the same nodes, or the index would run past the end.
    int n = 0;
    for (domAttrNode *a = first; a; a = a->nextSibling) {
        if (!(a->nodeFlags & IS_NS_DECLARATION)) n++;
    }
    // The caller's array is used when it is large enough. Otherwise the caller has to free *out,
    // which it recognizes by comparing it with small.
    SchemaAttrEvent *ev = n <= smallCount ? small
                                          : static_cast<SchemaAttrEvent *>(domAlloc(
                                                (size_t)n * sizeof(SchemaAttrEvent)));
    int i = 0;
    for (domAttrNode *a = first; a; a = a->nextSibling) {
        if (a->nodeFlags & IS_NS_DECLARATION) continue;
        SchemaAttrEvent *e = &ev[i++];
        e->ns = nullptr;
        e->nsLen = 0;
        e->name = a->nodeName;
        // Index 0 stands for no namespace. The name is then passed on as it is written, colon
        // included.
        if (a->namespaceIndex) {
            domNS *ns = domGetNamespaceByIndex(a->parentNode->ownerDocument, a->namespaceIndex);
            if (ns && ns->uri && ns->uri[0]) {
                e->ns = ns->uri;
                e->nsLen = (int)strlen(ns->uri);
                // For a qualified name such as "p:id" only "id" is passed, since the namespace is
                // given by its URI. The prefix is removed only when a non-empty URI was found.
                const char *colon = strchr(a->nodeName, ':');
                if (colon) e->name = colon + 1;
            }
        }
        e->nameLen = (int)strlen(e->name);
        // The value is passed with its stored length and is not copied, so the DOM must keep the
        // attribute until the probe has used it.
        e->value = a->nodeValue;
        e->valueLen = a->valueLength;
    }
    *out = ev;
    return n;
}

int schemaProbeDomAttrList(SchemaData *s, domAttrNode *first) {
    // An empty list still goes to the engine if the schema needs an attribute probe, as in
    // schemaProbeExpatStart.
    if (!first && !schemaNeedsAttributeProbe(s)) return 0;
    SchemaAttrEvent small[16] = {}, *ev;
    int n = domAttrEvents(first, &ev, small, 16);
    int rc = schemaProbeAttributes(s, ev, n, 2);
    if (ev != small) domFree(ev);
    return rc;
}

int Sylv_probeDomAttributes(Tcl_Interp *interp, SchemaData *s, domAttrNode *attr) {
    int rc = schemaProbeDomAttrList(s, attr);
    if (rc) schemaSetResult(interp, s);
    return rc;
}

// The text must be null-terminated, as its length is measured here. Sylv_schemaParserText is the
// variant for text given with a length.
int Sylv_probeText(Tcl_Interp *interp, SchemaData *s, const char *text, int *onlyWhiteSpace) {
    int rc = schemaProbeText(s, text, (int)strlen(text), onlyWhiteSpace);
    if (rc) schemaSetResult(interp, s);
    return rc;
}

int Sylv_probeElementEnd(Tcl_Interp *interp, SchemaData *s) {
    int rc = schemaProbeElementEnd(s);
    if (rc) schemaSetResult(interp, s);
    return rc;
}

// Resets the validation state and then carries out a deletion that was waiting for it. If the
// command is already gone, s may not exist after this call.
void Sylv_schemaReset(SchemaData *s) {
    schemaResetState(s);
    schemaMaybeFree(s);
}

/* =========================================================================
 * The parser command's hooks
 * ========================================================================= */

SchemaData *Sylv_schemaFromCommand(Tcl_Interp *interp, const char *name) {
    // The command is recognized by its procedure: another command of that name, or no command,
    // gives null. The returned pointer carries no hold, so the caller has to bind or hold the
    // schema before running scripts.
    Tcl_CmdInfo info;
    if (!Tcl_GetCommandInfo(interp, name, &info) || info.objProc != schemaInstanceCmd) {
        return nullptr;
    }
    return static_cast<SchemaData *>(info.objClientData);
}

// Returns 1 and changes nothing when the check is requested and the schema is in use; otherwise it
// counts the parser in and returns 0. A successful call must be matched by one
// Sylv_schemaUnbindParser, or the schema cannot be freed.
int Sylv_schemaBindParser(SchemaData *s, int checkBusy) {
    if (checkBusy && (s->validationState != VALIDATION_READY || schemaIsFeeding(s)
                      || s->defDepth > 0)) {
        return 1;
    }
    s->useCount++;
    return 0;
}

void Sylv_schemaUnbindParser(SchemaData *s) {
    // The count goes down first, since the reset that follows frees a deleted schema only when
    // useCount has reached zero.
    s->useCount--;
    Sylv_schemaReset(s);
}

// Stricter than schemaIsFeeding: a state other than READY is enough here, with or without a bound
// parser.
int Sylv_schemaIsBusy(SchemaData *s) {
    return s->validationState != VALIDATION_READY || s->feeding > 0 || s->inProbe > 0
           || s->defDepth > 0;
}

// The parser is what the info subcommands line, column and byteIndex ask for the position. It is
// borrowed, so it must be cleared before the parser is freed.
void Sylv_schemaSetParser(SchemaData *s, XML_Parser parser) { s->parser = parser; }

int Sylv_schemaParserStart(Tcl_Interp *interp, SchemaData *s, const char *name,
                           const char **atts, int nsSeparator) {
    int rc = schemaProbeExpatStart(s, name, atts, nsSeparator);
    if (rc) schemaSetResult(interp, s);
    return rc;
}

int Sylv_schemaParserText(Tcl_Interp *interp, SchemaData *s, const char *text, int length,
                          int *onlyWhiteSpace) {
    // The parser hands over a pointer and a length; the engine gets a null-terminated copy. It
    // lives in the schema's shared buffer until the next text arrives.
    const char *t = schemaTerminated(s, text, length);
    int rc = schemaProbeText(s, t, length, onlyWhiteSpace);
    if (rc) schemaSetResult(interp, s);
    return rc;
}

int Sylv_schemaParserEnd(Tcl_Interp *interp, SchemaData *s) {
    int rc = schemaProbeElementEnd(s);
    if (rc) schemaSetResult(interp, s);
    return rc;
}

/* =========================================================================
 * Methods: checks
 * ========================================================================= */

/* Definitions may not change the grammar under a running validation or
 * from inside one of the schema's callbacks. */
static int checkDefinable(Tcl_Interp *interp, SchemaData *s, int isDefine) {
    // checkDefinable is asked with isDefine 1 for the define method and 0 for the methods that can
    // also be reached from a definition script.
    if (schemaIsFeeding(s)) return tcldom_setError(interp, "The schema command is busy");
    if (s->cbDepth > 0 || (isDefine && s->defDepth > 0)) {
        return tcldom_setError(interp, "This method is not allowed in nested evaluation");
    }
    // While a schema is the interpreter's current one, its own definition methods are refused,
    // which stops a definition script from calling back into the schema it is defining.
    if (!isDefine && schemaCurrent(interp) == s) {
        return tcldom_setError(interp, "This recursive call is not allowed");
    }
    return TCL_OK;
}

// Allows events while a validation started by earlier events is under way, because schemaIsFeeding
// ignores the state when no parser is bound. An event from inside a definition or a callback of
// the same schema is refused.
static int checkEventable(Tcl_Interp *interp, SchemaData *s) {
    if (schemaIsFeeding(s)) return tcldom_setError(interp, "The schema command is busy");
    if (s->defDepth > 0 || s->cbDepth > 0) {
        return tcldom_setError(interp, "This method is not allowed in nested evaluation");
    }
    return TCL_OK;
}

// Unlike checkEventable this demands the READY state: a complete document cannot start in the
// middle of one begun with event calls. Until a reset, or until the state returns to READY, such a
// schema answers that it is busy.
static int checkValidatable(Tcl_Interp *interp, SchemaData *s) {
    if (s->defDepth > 0) return tcldom_setError(interp, "This method is not allowed in nested evaluation");
    if (s->validationState != VALIDATION_READY || schemaIsFeeding(s) || s->cbDepth > 0) {
        return tcldom_setError(interp, "The schema command is busy");
    }
    return TCL_OK;
}

/* =========================================================================
 * Methods
 * ========================================================================= */

typedef int SchemaMethodFn(Tcl_Interp *interp, SchemaData *s, int objc, Tcl_Obj *const objv[]);

static int m_defelement(Tcl_Interp *interp, SchemaData *s, int objc, Tcl_Obj *const objv[]) {
    if (checkDefinable(interp, s, 0) != TCL_OK) return TCL_ERROR;
    // The command and method words are stripped, so the callee sees the name, an optional
    // namespace and the pattern script. The table has already limited these to two or three.
    return schemaDefNamedMethod(interp, s, CP_ELEMENT, 0, objc - 2, objv + 2, 0);
}

static int m_defpattern(Tcl_Interp *interp, SchemaData *s, int objc, Tcl_Obj *const objv[]) {
    if (checkDefinable(interp, s, 0) != TCL_OK) return TCL_ERROR;
    return schemaDefNamedMethod(interp, s, CP_PATTERN, 0, objc - 2, objv + 2, 0);
}

static int m_defelementtype(Tcl_Interp *interp, SchemaData *s, int objc, Tcl_Obj *const objv[]) {
    if (checkDefinable(interp, s, 0) != TCL_OK) return TCL_ERROR;
    // Uses the same particle kind as m_defelement; the 1 is what makes it an element type.
    return schemaDefNamedMethod(interp, s, CP_ELEMENT, 1, objc - 2, objv + 2, 0);
}

static int m_deftexttype(Tcl_Interp *interp, SchemaData *s, int objc, Tcl_Obj *const objv[]) {
    if (checkDefinable(interp, s, 0) != TCL_OK) return TCL_ERROR;
    return schemaDefTextTypeMethod(interp, s, objc - 2, objv + 2, 0);
}

static int m_start(Tcl_Interp *interp, SchemaData *s, int objc, Tcl_Obj *const objv[]) {
    if (checkDefinable(interp, s, 0) != TCL_OK) return TCL_ERROR;
    return schemaStartMethod(interp, s, objc - 2, objv + 2);
}

static int m_prefixns(Tcl_Interp *interp, SchemaData *s, int objc, Tcl_Obj *const objv[]) {
    // Only the form with an argument changes the prefix map and needs the check. Asking for the
    // current map is possible at other times too, such as from a callback.
    if (objc == 3 && checkDefinable(interp, s, 0) != TCL_OK) return TCL_ERROR;
    return schemaPrefixnsMethod(interp, s, objc - 2, objv + 2);
}

static int m_define(Tcl_Interp *interp, SchemaData *s, int objc, Tcl_Obj *const objv[]) {
    if (checkDefinable(interp, s, 1) != TCL_OK) return TCL_ERROR;
    // Passes the full argument vector, unlike the neighbouring definition methods, which strip the
    // first two words.
    return schemaDefineMethod(interp, s, objc, objv);
}

static int m_delete(Tcl_Interp *interp, SchemaData *s, int, Tcl_Obj *const[]) {
    SchemaBinding *b = schemaBinding(s);
    // Deleting the command runs schemaInstanceDelete at once, which marks the schema for deletion.
    // The hold taken by schemaInstanceCmd keeps s valid until this method has returned. The token
    // is null if the command went away earlier.
    if (b->cmd) Tcl_DeleteCommandFromToken(interp, b->cmd);
    Tcl_ResetResult(interp);
    return TCL_OK;
}

static int m_reset(Tcl_Interp *interp, SchemaData *s, int, Tcl_Obj *const[]) {
    if (checkEventable(interp, s) != TCL_OK) return TCL_ERROR;
    // Resets without the freeing step of Sylv_schemaReset; the release in schemaInstanceCmd takes
    // care of a pending deletion.
    schemaResetState(s);
    Tcl_ResetResult(interp);
    return TCL_OK;
}

static int m_validate(Tcl_Interp *interp, SchemaData *s, int objc, Tcl_Obj *const objv[]) {
    if (checkValidatable(interp, s) != TCL_OK) return TCL_ERROR;
    return schemaValidateSource(interp, s, SOURCE_STRING, objc, objv);
}

static int m_validatefile(Tcl_Interp *interp, SchemaData *s, int objc, Tcl_Obj *const objv[]) {
    if (checkValidatable(interp, s) != TCL_OK) return TCL_ERROR;
    return schemaValidateSource(interp, s, SOURCE_FILE, objc, objv);
}

static int m_validatechannel(Tcl_Interp *interp, SchemaData *s, int objc,
                             Tcl_Obj *const objv[]) {
    if (checkValidatable(interp, s) != TCL_OK) return TCL_ERROR;
    return schemaValidateSource(interp, s, SOURCE_CHANNEL, objc, objv);
}

static int m_domvalidate(Tcl_Interp *interp, SchemaData *s, int objc, Tcl_Obj *const objv[]) {
    if (checkValidatable(interp, s) != TCL_OK) return TCL_ERROR;
    return schemaDomValidate(interp, s, objc, objv);
}

/* reportcmd ?command? */
static int m_reportcmd(Tcl_Interp *interp, SchemaData *s, int objc, Tcl_Obj *const objv[]) {
    if (objc == 3) {
        int len;
        Tcl_GetStringFromObj(objv[2], &len);
        // The argument vector holds its own reference, so setting the same object again survives
        // this decrement.
        if (s->reportCommand) Tcl_DecrRefCount(s->reportCommand);
        s->reportCommand = nullptr;
        // An empty command switches reporting off: the field stays null instead of holding an
        // empty word list.
        if (len) {
            s->reportCommand = objv[2];
            Tcl_IncrRefCount(s->reportCommand);
        }
    }
    Tcl_SetObjResult(interp, s->reportCommand ? s->reportCommand : Tcl_NewObj());
    return TCL_OK;
}

/* set setting ?value? */
static int m_set(Tcl_Interp *interp, SchemaData *s, int objc, Tcl_Obj *const objv[]) {
    static const char *const settings[] = {"choiceHashThreshold", "attributeHashThreshold",
                                           nullptr};
    int idx;
    // objv[2] exists because the method table requires at least one argument.
    if (Tcl_GetIndexFromObj(interp, objv[2], settings, "setting", 0, &idx) != TCL_OK) {
        return TCL_ERROR;
    }
    // Both settings are plain integers, so one pointer serves reading and writing. The result is
    // the value in force after the call.
    int *field = idx == 0 ? &s->choiceHashThreshold : &s->attributeHashThreshold;
    if (objc == 4) {
        int v;
        // The conversion gets no interpreter, so that a non-number and a negative number give the
        // same message. Zero is accepted.
        if (Tcl_GetIntFromObj(nullptr, objv[3], &v) != TCL_OK || v < 0) {
            return tcldom_setError(interp, "Invalid threshold value");
        }
        *field = v;
    }
    Tcl_SetObjResult(interp, Tcl_NewIntObj(*field));
    return TCL_OK;
}

/* event start|end|text ?data? */
static int m_event(Tcl_Interp *interp, SchemaData *s, int objc, Tcl_Obj *const objv[]) {
    // The order of this table defines the values of type tested below: 0 start, 1 end, 2 text.
    static const char *const types[] = {"start", "end", "text", nullptr};
    int type;
    if (Tcl_GetIndexFromObj(interp, objv[2], types, "keyword", 0, &type) != TCL_OK) {
        return TCL_ERROR;
    }
    if (checkEventable(interp, s) != TCL_OK) return TCL_ERROR;
    int rc = 0;
    if (type == 1) {
        // The method table sets no upper limit for event, so each type checks its own argument
        // count.
        if (objc != 3) {
            Tcl_WrongNumArgs(interp, 3, objv, "No arguments expected.");
            return TCL_ERROR;
        }
        rc = schemaProbeElementEnd(s);
    } else if (type == 2) {
        if (objc != 4) {
            Tcl_WrongNumArgs(interp, 3, objv, "<text>");
            return TCL_ERROR;
        }
        tcldom_Utf8Arg text(objv[3]);
        // The length is passed along with the terminated copy; the white space answer is not
        // wanted here, hence the null.
        const char *t = schemaTerminated(s, text.str, text.len);
        rc = schemaProbeText(s, t, text.len, nullptr);
    } else {
        if (objc < 4 || objc > 6) {
            Tcl_WrongNumArgs(interp, 3, objv, "<elementname>?<attInfo>? ?<namespace>?");
            return TCL_ERROR;
        }
        Tcl_Obj *attInfo = nullptr, *nsObj = nullptr;
        if (objc == 6) {
            attInfo = objv[4];
            nsObj = objv[5];
        } else if (objc == 5) {
            int len;
            // With a single optional argument the length decides what it is. A list of one word,
            // like "urn:a", or a value that is no list is the namespace; "id 1" has two words and
            // is taken as attributes, as is an empty list.
            if (Tcl_ListObjLength(nullptr, objv[4], &len) != TCL_OK || len == 1) nsObj = objv[4];
            else attInfo = objv[4];
        }
        Tcl_Obj **atts = nullptr;
        int attCount = 0;
        if (attInfo) {
            // Attributes come as alternating names and values, so an odd number of words is
            // refused before anything is allocated or probed.
            if (Tcl_ListObjGetElements(nullptr, attInfo, &attCount, &atts) != TCL_OK
                || attCount % 2) {
                return tcldom_setError(interp, "Invalid attribute information");
            }
        }
        const char *ns = nsObj ? schemaResolveNamespace(s, nsObj) : nullptr;
        tcldom_Utf8Arg name(objv[3]);
        /* Copies of the attribute names, namespaces and values. */
        int n = attCount / 2;
        SchemaAttrEvent *ev =
            static_cast<SchemaAttrEvent *>(domAllocZero((size_t)(n + 1) * sizeof(SchemaAttrEvent)));
        // Two slots per attribute, name at 2i and value at 2i + 1. The array starts zeroed, so
        // when a bad name ends the loop early the slots not reached hold null at the cleanup.
        char **owned = static_cast<char **>(domAllocZero((size_t)(2 * n + 1) * sizeof(char *)));
        int bad = 0;
        for (int i = 0; i < n && !bad; i++) {
            Tcl_Obj *nameObj = atts[2 * i];
            Tcl_Obj **parts;
            int np;
            // An attribute name is itself a list of one or two words: the local name and an
            // optional namespace.
            if (Tcl_ListObjGetElements(nullptr, nameObj, &np, &parts) != TCL_OK || np < 1
                || np > 2) {
                bad = 1;
                break;
            }
            tcldom_Utf8Arg an(parts[0]);
            // The converted string belongs to a temporary that ends with this iteration, while the
            // events are used after the loop; hence the copy.
            owned[2 * i] = domStrndup(an.str, (size_t)an.len);
            ev[i].name = owned[2 * i];
            ev[i].nameLen = an.len;
            if (np == 2) {
                const char *uri = schemaResolveNamespace(s, parts[1]);
                ev[i].ns = uri;
                ev[i].nsLen = uri ? (int)strlen(uri) : 0;
            }
            tcldom_Utf8Arg av(atts[2 * i + 1]);
            owned[2 * i + 1] = domStrndup(av.str, (size_t)av.len);
            ev[i].value = owned[2 * i + 1];
            ev[i].valueLen = av.len;
        }
        // The probe runs only after the whole list has been converted, so malformed attribute data
        // leaves the validation state unchanged.
        if (!bad) {
            rc = schemaProbeElement(s, name.str, name.len, ns, ns ? (int)strlen(ns) : 0);
            // Attributes are left out when the element was rejected or lies in a skipped subtree,
            // the same order as in schemaProbeExpatStart.
            if (!rc && s->skipDepth == 0) rc = schemaProbeAttributes(s, ev, n, 1);
        }
        // Cleanup is shared by the good and the bad path, which is why the loop sets a flag
        // instead of returning.
        for (int i = 0; i < 2 * n; i++) domFree(owned[i]);
        domFree(owned);
        domFree(ev);
        if (bad) return tcldom_setError(interp, "Invalid attribute information");
    }
    if (rc) {
        schemaSetResult(interp, s);
        return TCL_ERROR;
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/* ---- info --------------------------------------------------------------- */

static Tcl_Obj *utf8(const char *s) { return tcldom_NewUtf8Obj(s, s ? (int)strlen(s) : 0); }

/* {name ?namespace?} */
static Tcl_Obj *nameNs(const char *name, const char *ns) {
    // Without a namespace the list has one element and not an empty second one. The new object has
    // no reference yet; the caller gives it to a list or a result.
    Tcl_Obj *l = Tcl_NewListObj(0, nullptr);
    Tcl_ListObjAppendElement(nullptr, l, utf8(name));
    if (ns) Tcl_ListObjAppendElement(nullptr, l, utf8(ns));
    return l;
}

// The array elements are object pointers, so qsort passes pointers to pointers.
static int compareObjStrings(const void *a, const void *b) {
    return strcmp(Tcl_GetString(*static_cast<Tcl_Obj *const *>(a)),
                  Tcl_GetString(*static_cast<Tcl_Obj *const *>(b)));
}

/* The definitions of one table as {name ?namespace?} pairs. */
static Tcl_Obj *definedList(SchemaData *s, int which) {
    // The argument which is the subcommand's offset from I_ELEMENTS: 0 elements, 1 element types,
    // 2 patterns. The list follows the order of the particle array.
    Tcl_Obj *l = Tcl_NewListObj(0, nullptr);
    for (int i = 0; i < s->particleCount; i++) {
        SchemaCP *cp = s->particles[i];
        // Particles without a name and those flagged as forward, name only, local or typed are not
        // listed, so a name merely referred to does not appear as defined.
        if (!cp->name || (cp->flags & (F_FORWARD | F_NAME_ONLY | F_LOCAL | F_TYPED))) continue;
        bool want = false;
        switch (which) {
        case 0: want = cp->kind == CP_ELEMENT && !(cp->flags & F_ELEMENT_TYPE); break;
        case 1: want = cp->kind == CP_ELEMENT && (cp->flags & F_ELEMENT_TYPE); break;
        case 2: want = cp->kind == CP_PATTERN; break;
        }
        if (want) Tcl_ListObjAppendElement(nullptr, l, nameNs(cp->name, cp->nsURI));
    }
    return l;
}

// Builds the script form of one expected item: a name with optional namespace for elements,
// "#text" with an empty second word, "<elementend>", or "<any>" with a list of its namespaces.
static Tcl_Obj *expectedItem(const SchemaExpected *e) {
    switch (e->kind) {
    case EXP_ELEMENT: return nameNs(e->name, e->nsURI);
    case EXP_TEXT: {
        Tcl_Obj *w[2] = {Tcl_NewStringObj("#text", -1), Tcl_NewObj()};
        return Tcl_NewListObj(2, w);
    }
    case EXP_ELEMENTEND: return Tcl_NewStringObj("<elementend>", -1);
    default: {
        SchemaCP *any = e->any;
        Tcl_Obj *nsl = Tcl_NewListObj(0, nullptr);
        if (any->nsURI) Tcl_ListObjAppendElement(nullptr, nsl, utf8(any->nsURI));
        // The empty namespace is shown as an empty word, to tell it from a wildcard without a
        // namespace restriction, whose list stays empty.
        if (any->flags & F_ANY_EMPTY_NS) Tcl_ListObjAppendElement(nullptr, nsl, Tcl_NewObj());
        if (any->lookup) {
            Tcl_Obj *set = Tcl_NewListObj(0, nullptr);
            // The mask is the highest bucket index, so the loop includes it; a mask of 7 means 8
            // buckets. A table that has no buckets yet is skipped.
            for (uint32_t i = 0; any->lookup->buckets && i <= any->lookup->mask; i++) {
                for (SchemaMapEntry *me = any->lookup->buckets[i]; me; me = me->next) {
                    const char *ns;
                    // The key bytes hold the namespace pointer itself and not its characters, so
                    // the pointer is copied out with memcpy.
                    memcpy(&ns, me->key, sizeof ns);
                    Tcl_ListObjAppendElement(nullptr, set, utf8(ns));
                }
            }
            Tcl_Obj **v;
            int n;
            Tcl_ListObjGetElements(nullptr, set, &n, &v);
            // Bucket order says nothing to a script; sorting by string gives the same list for the
            // same set of namespaces.
            if (n > 1) qsort(v, (size_t)n, sizeof(Tcl_Obj *), compareObjStrings);
            // Appending adds a reference to each element, so they outlive the temporary list
            // dropped next.
            for (int i = 0; i < n; i++) Tcl_ListObjAppendElement(nullptr, nsl, v[i]);
            Tcl_DecrRefCount(set);
        }
        Tcl_Obj *w[2] = {Tcl_NewStringObj("<any>", -1), nsl};
        return Tcl_NewListObj(2, w);
    }
    }
}

static SchemaCP *findDefinition(SchemaData *s, int which, Tcl_Obj *nameObj, Tcl_Obj *nsObj) {
    tcldom_Utf8Arg name(nameObj);
    // An unknown name ends the search before a namespace is resolved.
    SchemaName *n = schemaFindName(s, name.str, name.len);
    if (!n) return nullptr;
    const char *ns = nsObj ? schemaResolveNamespace(s, nsObj) : nullptr;
    SchemaCP *chain = which == 0 ? n->elements : which == 1 ? n->elementTypes : n->patterns;
    for (SchemaCP *cp = chain; cp; cp = cp->sameName) {
        // Namespaces are compared as pointers, so the match depends on schemaResolveNamespace
        // returning the pointer stored in the definition. No namespace argument means null and
        // finds only definitions without one. Entries that are just placeholders for a name are
        // passed over.
        if (cp->nsURI == ns && !(cp->flags & (F_FORWARD | F_NAME_ONLY))) return cp;
    }
    return nullptr;
}

static int m_info(Tcl_Interp *interp, SchemaData *s, int objc, Tcl_Obj *const objv[]) {
    static const char *const subs[] = {
        "validationstate", "vstate", "definedElements", "definedElementtypes",
        "definedPatterns", "stack", "toplevel", "expected", "definition", "typedefinition",
        "patterndefinition", "validationaction", "vaction", "line", "column", "byteIndex",
        "domNode", "nrForwardDefinitions", nullptr};
    // The enumerators must stay in the order of the strings above, since the index found there is
    // used directly in the switch.
    enum {
        I_VSTATE, I_VSTATE2, I_ELEMENTS, I_TYPES, I_PATTERNS, I_STACK, I_TOPLEVEL, I_EXPECTED,
        I_DEFINITION, I_TYPEDEF, I_PATTERNDEF, I_VACTION, I_VACTION2, I_LINE, I_COLUMN,
        I_BYTEINDEX, I_DOMNODE, I_FORWARD
    };
    int sub;
    if (Tcl_GetIndexFromObj(interp, objv[2], subs, "method", 0, &sub) != TCL_OK) return TCL_ERROR;
    int args = objc - 3;
    auto noArgs = [&]() {
        if (args == 0) return true;
        Tcl_WrongNumArgs(interp, 3, objv, nullptr);
        return false;
    };
    switch (sub) {
    case I_VSTATE:
    case I_VSTATE2: {
        if (!noArgs()) return TCL_ERROR;
        // The state itself is the index into this table. The error state returns before the lookup
        // and so does not reach the null entry.
        static const char *const names[] = {"READY", "VALIDATING", nullptr, "FINISHED"};
        if (s->validationState == VALIDATION_ERROR) {
            return tcldom_setError(interp, "Internal error: Invalid validation state");
        }
        Tcl_SetObjResult(interp, Tcl_NewStringObj(names[s->validationState], -1));
        return TCL_OK;
    }
    case I_ELEMENTS:
    case I_TYPES:
    case I_PATTERNS:
        if (!noArgs()) return TCL_ERROR;
        Tcl_SetObjResult(interp, definedList(s, sub - I_ELEMENTS));
        return TCL_OK;
    case I_STACK: {
        if (args != 1) {
            Tcl_WrongNumArgs(interp, 3, objv, "top|inside");
            return TCL_ERROR;
        }
        static const char *const which[] = {"top", "inside", "associated", nullptr};
        int w;
        if (Tcl_GetIndexFromObj(interp, objv[3], which, "option", 0, &w) != TCL_OK) {
            return TCL_ERROR;
        }
        // The object associated with the innermost particle, or an empty result if the stack is
        // empty or nothing is associated.
        if (w == 2) {
            SchemaCP *top = s->stack ? s->stack->particle : nullptr;
            Tcl_SetObjResult(interp, top && top->associated ? top->associated : Tcl_NewObj());
            return TCL_OK;
        }
        if (w == 0) {
            SchemaCP *el = schemaTopElement(s);
            Tcl_SetObjResult(interp, el ? nameNs(el->name, el->nsURI) : Tcl_NewObj());
            return TCL_OK;
        }
        Tcl_Obj *res = Tcl_NewListObj(0, nullptr);
        // The stack is linked from the innermost entry outwards, so the current element comes
        // first. Entries of other particle kinds, such as patterns, are left out.
        for (SchemaStackEntry *e = s->stack; e; e = e->next) {
            if (e->particle->kind == CP_ELEMENT) {
                Tcl_ListObjAppendElement(nullptr, res, nameNs(e->particle->name, e->particle->nsURI));
            }
        }
        Tcl_SetObjResult(interp, res);
        return TCL_OK;
    }
    case I_TOPLEVEL: {
        if (!noArgs()) return TCL_ERROR;
        // Definition and callback nesting are added up. With defDepth 1 and cbDepth 0 the sum is 1
        // and the answer is true; from 2 on it depends on atDefineTop alone.
        int depth = s->defDepth + s->cbDepth;
        if (depth == 0) return tcldom_setError(interp, "not called while schema evaluation");
        Tcl_SetObjResult(interp, Tcl_NewBooleanObj(s->atDefineTop || depth == 1));
        return TCL_OK;
    }
    case I_EXPECTED: {
        static const char *const opts[] = {"-ignorematched", "-onlymandatory", nullptr};
        int ignoreMatched = 0, onlyMandatory = 0;
        if (args > 2) {
            Tcl_WrongNumArgs(interp, 3, objv, "?-ignorematched? ?-onlymandatory?");
            return TCL_ERROR;
        }
        for (int i = 3; i < objc; i++) {
            int o;
            if (Tcl_GetIndexFromObj(interp, objv[i], opts, "option", 0, &o) != TCL_OK) {
                return TCL_ERROR;
            }
            if (o == 0) ignoreMatched = 1;
            else onlyMandatory = 1;
        }
        SchemaExpected *items;
        int n = schemaExpected(s, ignoreMatched, onlyMandatory, &items);
        Tcl_Obj *res = Tcl_NewListObj(0, nullptr);
        Tcl_HashTable seen;
        Tcl_InitHashTable(&seen, TCL_STRING_KEYS);
        // Different particles can lead to the same item. The string form is the key, so the first
        // occurrence is kept and the engine's order is preserved.
        for (int i = 0; i < n; i++) {
            Tcl_Obj *item = expectedItem(&items[i]);
            // The reference lets the decrement below free a duplicate, while an item that was
            // appended lives on through the list.
            Tcl_IncrRefCount(item);
            int isNew;
            Tcl_CreateHashEntry(&seen, Tcl_GetString(item), &isNew);
            if (isNew) Tcl_ListObjAppendElement(nullptr, res, item);
            Tcl_DecrRefCount(item);
        }
        Tcl_DeleteHashTable(&seen);
        // schemaExpected allocates the array and leaves it to the caller to free.
        domFree(items);
        Tcl_SetObjResult(interp, res);
        return TCL_OK;
    }
    case I_DEFINITION:
    case I_TYPEDEF:
    case I_PATTERNDEF: {
        if (args < 1 || args > 2) {
            Tcl_WrongNumArgs(interp, 3, objv, "name ?namespace?");
            return TCL_ERROR;
        }
        int which = sub == I_DEFINITION ? 0 : sub == I_TYPEDEF ? 1 : 2;
        SchemaCP *cp = findDefinition(s, which, objv[3], args == 2 ? objv[4] : nullptr);
        if (!cp) {
            return tcldom_setError(interp, which == 0   ? "Unknown element definition"
                                : which == 1 ? "Unknown elementtype definition"
                                             : "Unknown pattern definition");
        }
        // The answer has the form of the defining command, for example: defelement, the name, the
        // namespace if there is one, and the script. A missing script becomes an empty word.
        Tcl_Obj *res = Tcl_NewListObj(0, nullptr);
        Tcl_ListObjAppendElement(nullptr, res,
                                 Tcl_NewStringObj(which == 0   ? "defelement"
                                                  : which == 1 ? "defelementtype"
                                                               : "defpattern",
                                                  -1));
        Tcl_ListObjAppendElement(nullptr, res, utf8(cp->name));
        if (cp->nsURI) Tcl_ListObjAppendElement(nullptr, res, utf8(cp->nsURI));
        Tcl_ListObjAppendElement(nullptr, res, cp->sourceScript ? cp->sourceScript : Tcl_NewObj());
        Tcl_SetObjResult(interp, res);
        return TCL_OK;
    }
    case I_VACTION:
    case I_VACTION2: {
        if (args > 1) {
            Tcl_WrongNumArgs(interp, 3, objv, "?name|namespace|text?");
            return TCL_ERROR;
        }
        // Outside an action the answer is NONE even when a field was asked for, and the field name
        // is not checked.
        if (s->actionKind == A_NOT_USED) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj("NONE", -1));
            return TCL_OK;
        }
        if (args == 0) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj(schemaActionName(s->actionKind), -1));
            return TCL_OK;
        }
        static const char *const fields[] = {"name", "namespace", "text", nullptr};
        int f;
        if (Tcl_GetIndexFromObj(interp, objv[3], fields, "field", 0, &f) != TCL_OK) {
            return TCL_ERROR;
        }
        const char *str = f == 0 ? s->actionName : f == 1 ? s->actionNamespace : s->actionText;
        int len = f == 0 ? s->actionNameLen : f == 1 ? s->actionNamespaceLen : s->actionTextLen;
        Tcl_SetObjResult(interp, str ? tcldom_NewUtf8Obj(str, len) : Tcl_NewObj());
        return TCL_OK;
    }
    case I_LINE:
    case I_COLUMN:
    case I_BYTEINDEX: {
        if (!noArgs()) return TCL_ERROR;
        // -1 marks an unknown position and ends as an empty result, so a script can tell it from
        // position 0.
        Tcl_WideInt v = -1;
        if (s->parser) {
            v = sub == I_LINE     ? (Tcl_WideInt)XML_GetCurrentLineNumber(s->parser)
                : sub == I_COLUMN ? (Tcl_WideInt)XML_GetCurrentColumnNumber(s->parser)
                                  : (Tcl_WideInt)XML_GetCurrentByteIndex(s->parser);
        } else if (s->currentNode && !(s->currentNode->nodeFlags & IS_DELETED)) {
            // Without a parser the position comes from the DOM node in use, provided the node is
            // not marked as deleted and its position was recorded; a return value of 0 is the sign
            // for that.
            int line, column, byteIndex;
            if (domGetLineColumn(s->currentNode, &line, &column, &byteIndex) == 0) {
                v = sub == I_LINE ? line : sub == I_COLUMN ? column : byteIndex;
            }
        }
        Tcl_SetObjResult(interp, v >= 0 ? Tcl_NewWideIntObj(v) : Tcl_NewObj());
        return TCL_OK;
    }
    case I_DOMNODE: {
        if (!noArgs()) return TCL_ERROR;
        // During an action the node it concerns is reported if there is one; otherwise the node
        // the validation is inside of.
        domNode *n = s->actionKind != A_NOT_USED && s->currentNode ? s->currentNode
                                                                    : s->insideNode;
        if (n && !(n->nodeFlags & IS_DELETED)) {
            Tcl_SetObjResult(interp, tcldom_returnNodeObj(interp, n));
        } else {
            Tcl_ResetResult(interp);
        }
        return TCL_OK;
    }
    case I_FORWARD:
        if (!noArgs()) return TCL_ERROR;
        Tcl_SetObjResult(interp, Tcl_NewIntObj(s->undefinedCount));
        return TCL_OK;
    }
    return TCL_OK;
}

/* =========================================================================
 * The schema object command
 * ========================================================================= */

#define VALIDATE_USAGE                                                                          \
    "?-baseurl <baseurl>? ?-externalentitycommand <cmd>? ?-paramentityparsing "                \
    "(always|never|standalone? <xml> ?resultVarName?"

struct SchemaMethodRow {
    // The name must be the first member: Tcl_GetIndexFromObjStruct reads a string pointer at
    // offset 0 of each row, stepping by the row size.
    const char     *name;
    SchemaMethodFn *fn;
    // Both limits count the words after the method name. A maximum of -1 means no upper limit, and
    // the method then checks the rest itself.
    int             minArgs;
    int             maxArgs;
    const char     *usage;
};

// The row with the null name ends the lookup and must stay last.
static const SchemaMethodRow schemaInstanceMethods[] = {
    {"defelement", m_defelement, 2, 3, "<name> ?<namespace>? pattern"},
    {"defpattern", m_defpattern, 2, 3, "<name> ?<namespace>? pattern"},
    {"start", m_start, 1, 2, "<documentElement> ?<namespace>?"},
    {"event", m_event, 1, -1, "<eventType> ?<type specific data>?"},
    {"delete", m_delete, 0, 0, ""},
    {"reset", m_reset, 0, 0, ""},
    {"define", m_define, 1, 1, "<definition commands>"},
    {"validate", m_validate, 1, -1, VALIDATE_USAGE},
    {"domvalidate", m_domvalidate, 1, 2, "<xml> ?resultVarName?"},
    {"deftexttype", m_deftexttype, 2, 2, "<name> <constraints script>"},
    {"info", m_info, 1, -1, "subcommand ?arguments?"},
    {"reportcmd", m_reportcmd, 0, 1, "<tcl-cmd>"},
    {"prefixns", m_prefixns, 0, 1, "?prefixUriList?"},
    {"validatefile", m_validatefile, 1, -1, VALIDATE_USAGE},
    {"validatechannel", m_validatechannel, 1, -1, VALIDATE_USAGE},
    {"defelementtype", m_defelementtype, 2, 3, "<type_name>  ?<namespace>? pattern"},
    {"set", m_set, 1, 2, "setting ?value?"},
    {nullptr, nullptr, 0, 0, nullptr}};

/* cmd method ?arg ...? -- the schema is held for the whole call. */
static int schemaInstanceCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    auto *s = static_cast<SchemaData *>(cd);
    if (objc < 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "subcommand ?arguments?");
        return TCL_ERROR;
    }
    int idx;
    // Unique abbreviations are accepted. "validate" is found by its exact match although two
    // longer names begin with it, while "val" is ambiguous and gives an error.
    if (Tcl_GetIndexFromObjStruct(interp, objv[1], schemaInstanceMethods, sizeof(SchemaMethodRow),
                                  "method", 0, &idx) != TCL_OK) {
        return TCL_ERROR;
    }
    const SchemaMethodRow *row = &schemaInstanceMethods[idx];
    int args = objc - 2;
    // For defelement the limits 2 and 3 mean a whole command of four or five words.
    if (args < row->minArgs || (row->maxArgs >= 0 && args > row->maxArgs)) {
        Tcl_WrongNumArgs(interp, 2, objv, row->usage[0] ? row->usage : nullptr);
        return TCL_ERROR;
    }
    // Needed because a method can delete the command, directly or through a callback script, and
    // still works with s afterwards.
    schemaHold(s);
    int rc = row->fn(interp, s, objc, objv);
    // This may free the schema, so nothing after it may use s; only the saved return code is
    // passed on.
    schemaRelease(s);
    return rc;
}

/* sylv::schema ?create? cmdName */
static int schemaCreateCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (objc < 2 || objc > 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "subcommand ?argument?");
        return TCL_ERROR;
    }
    if (objc == 3) {
        static const char *const methods[] = {"create", nullptr};
        int idx;
        if (Tcl_GetIndexFromObj(interp, objv[1], methods, "method", 0, &idx) != TCL_OK) {
            return TCL_ERROR;
        }
    }
    // The name is the last word in both forms, with or without "create".
    Tcl_Obj *name = objv[objc - 1];
    SchemaData *s = schemaCreate();
    auto *b = static_cast<SchemaBinding *>(domAllocZero(sizeof(SchemaBinding)));
    // The binding must be in place before the command exists, since the command's procedures rely
    // on it.
    s->binding = b;
    s->interp = interp;
    s->cbs = &schemaCallbacks;
    s->commandName = name;
    // The schema keeps the name object for report callbacks, which get it as an argument, so it
    // needs a reference of its own.
    Tcl_IncrRefCount(name);
    // An existing command of the same name is replaced. If it was a schema, its delete procedure
    // runs and that schema is freed once it is no longer in use.
    b->cmd = Tcl_CreateObjCommand(interp, Tcl_GetString(name), schemaInstanceCmd, s,
                                  schemaInstanceDelete);
    Tcl_SetObjResult(interp, name);
    return TCL_OK;
}

// Registers the creation command, then sets up the definition and the text constraint commands.
// The first step that fails determines the result.
int Sylv_SchemaInit(Tcl_Interp *interp) {
    Tcl_CreateObjCommand(interp, "::sylv::schema", schemaCreateCmd, nullptr, nullptr);
    if (schemaDefinitionInit(interp) != TCL_OK) return TCL_ERROR;
    return schemaTextInit(interp);
}
