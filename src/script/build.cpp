/*
 * build.cpp --
 *
 *	The script side of the tree builder (see build.h): the callbacks that
 *	run the progress and external entity scripts and feed a validation
 *	command, and one whole build whose failure becomes the Tcl result.
 */

#include "script/build.h"
#include "script/parsecmd.h"

#include <string_view>

namespace {

inline tcldom_BuildScripts *scriptsOf(void *clientData) {
    return static_cast<tcldom_BuildScripts *>(clientData);
}

/* The interpreter result as an owned message in plain UTF-8, or null when
 * it is empty. */
char *resultMessage(Tcl_Interp *interp) {
    int len;
    const char *s = Tcl_GetStringFromObj(Tcl_GetObjResult(interp), &len);
    if (len == 0) return nullptr;
    Tcl_DString ds;
    int outLen;
    const char *u = tcldom_TclToUtf8(s, len, &ds, &outLen);
    char *msg = domStrndup(u, (size_t)outLen);
    Tcl_DStringFree(&ds);
    return msg;
}

/* An owned copy of a Tcl value's string in plain UTF-8. */
char *utf8Copy(Tcl_Obj *value, size_t *length) {
    tcldom_Utf8Arg u(value);
    if (length) *length = (size_t)u.len;
    return domStrndup(u.str, (size_t)u.len);
}

Tcl_Obj *utf8Obj(const char *s) { return s ? tcldom_NewUtf8Obj(s, -1) : Tcl_NewObj(); }

/* Evaluates a callback script at global level.  A "return" in it ends it
 * as a return ends a procedure body: "return -code break" counts as break,
 * a plain return as ok. */
int evalCallback(Tcl_Interp *interp, Tcl_Obj *script, int flags) {
    int rc = Tcl_EvalObjEx(interp, script, TCL_EVAL_GLOBAL | flags);
    if (rc != TCL_RETURN) return rc;
    Tcl_Obj *opts = Tcl_GetReturnOptions(interp, rc);
    Tcl_IncrRefCount(opts);
    Tcl_Obj *key = Tcl_NewStringObj("-level", -1), *value;
    Tcl_IncrRefCount(key);
    int level = 1, code = TCL_OK;
    if (Tcl_DictObjGet(nullptr, opts, key, &value) == TCL_OK && value) {
        Tcl_GetIntFromObj(nullptr, value, &level);
    }
    Tcl_SetStringObj(key, "-code", -1);
    if (Tcl_DictObjGet(nullptr, opts, key, &value) == TCL_OK && value) {
        Tcl_GetIntFromObj(nullptr, value, &code);
    }
    Tcl_DecrRefCount(key);
    Tcl_DecrRefCount(opts);
    return level <= 1 ? code : rc;
}

/* Runs a script of the build with the interpreter preserved and the
 * document pinned; *doc becomes null when the document went away with the
 * pin.  A failure's message is the interpreter result, which stays. */
int runScript(tcldom_BuildScripts *bs, domDocument **doc, Tcl_Obj *script, int flags,
              char **message) {
    Tcl_Interp *interp = bs->interp;
    Tcl_IncrRefCount(script);
    Tcl_Preserve(interp);
    tcldom_pinDocument(*doc);
    int rc = evalCallback(interp, script, flags);
    if (tcldom_unpinDocument(interp, *doc)) *doc = nullptr;
    Tcl_Release(interp);
    Tcl_DecrRefCount(script);
    if (rc != TCL_OK) *message = resultMessage(interp);
    return rc;
}

/* The progress script (-feedbackcmd, else ::dom::domParseFeedback). */
int progress(void *clientData, domDocument **doc, char **message) {
    tcldom_BuildScripts *bs = scriptsOf(clientData);
    Tcl_Obj *script = bs->feedbackCmd ? bs->feedbackCmd
                                      : Tcl_NewStringObj("::dom::domParseFeedback", -1);
    int rc = runScript(bs, doc, script, 0, message);
    if (rc == TCL_OK) Tcl_ResetResult(bs->interp);
    return rc;
}

const char entitySyntaxMsg[] =
    "The -externalentitycommand script has to return a Tcl list with 3 elements.\n"
    "Syntax: {string|channel|filename <baseurl> <data>}\n";

int entitySyntaxError(Tcl_Interp *interp, char **message) {
    Tcl_ResetResult(interp);
    *message = domStrdup(entitySyntaxMsg);
    return TCL_ERROR;
}

/* The document's external entity command with base, systemId and publicId
 * appended; its answer {string|channel|filename baseURL data}.  Files are
 * read only by the command itself (as a channel): "filename" and a channel
 * not open for reading are refused without a message. */
int externalEntity(void *clientData, domDocument **doc, const char *base, const char *systemId,
                   const char *publicId, domEntityInput *input, char **message) {
    tcldom_BuildScripts *bs = scriptsOf(clientData);
    Tcl_Interp *interp = bs->interp;
    Tcl_Obj *cmd = Tcl_NewStringObj((*doc)->externalEntityCommand, -1);
    Tcl_IncrRefCount(cmd);
    Tcl_ListObjAppendElement(interp, cmd, utf8Obj(base));
    Tcl_ListObjAppendElement(interp, cmd, utf8Obj(systemId));
    Tcl_ListObjAppendElement(interp, cmd, utf8Obj(publicId));
    int rc = runScript(bs, doc, cmd, TCL_EVAL_DIRECT, message);
    Tcl_DecrRefCount(cmd);
    if (rc != TCL_OK || !*doc) return rc;

    Tcl_Obj *answer = Tcl_GetObjResult(interp);
    Tcl_IncrRefCount(answer);
    struct Release {
        Tcl_Obj *obj;
        ~Release() { Tcl_DecrRefCount(obj); }
    } release{answer};
    Tcl_Obj **elems;
    int nElems;
    if (Tcl_ListObjGetElements(nullptr, answer, &nElems, &elems) != TCL_OK || nElems != 3) {
        return entitySyntaxError(interp, message);
    }
    std::string_view type(Tcl_GetString(elems[0]));
    if (type == "string") {
        input->kind = DOM_ENTITY_STRING;
        input->data = utf8Copy(elems[2], &input->length);
    } else if (type == "channel") {
        int mode;
        Tcl_Channel chan = Tcl_GetChannel(interp, Tcl_GetString(elems[2]), &mode);
        if (!chan) return entitySyntaxError(interp, message);
        if (!(mode & TCL_READABLE)) {
            Tcl_ResetResult(interp);
            return TCL_OK;
        }
        input->kind = DOM_ENTITY_CHANNEL;
        input->channel = chan;
    } else if (type == "filename") {
        Tcl_ResetResult(interp);
        return TCL_OK;
    } else {
        return entitySyntaxError(interp, message);
    }
    input->base = utf8Copy(elems[1], nullptr);
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/* The channel is still open under its name (a script may close it). */
int channelOpen(void *clientData, Tcl_Channel chan) {
    Tcl_Interp *interp = scriptsOf(clientData)->interp;
    if (Tcl_GetChannel(interp, Tcl_GetChannelName(chan), nullptr) != chan) {
        Tcl_ResetResult(interp);
        return 0;
    }
    return 1;
}

/* A probe's verdict: the interpreter result is the message of "invalid". */
int probeResult(tcldom_BuildScripts *bs, int invalid, char **message) {
    if (invalid) *message = resultMessage(bs->interp);
    return invalid ? 1 : 0;
}

int probeElement(void *clientData, const char *name, const char *uri, char **message) {
    tcldom_BuildScripts *bs = scriptsOf(clientData);
    const domBuildValidator *v = bs->validator;
    if (!v || !v->probeElement) return 0;
    return probeResult(bs, v->probeElement(bs->interp, v->cmd, name, uri), message);
}

int probeDomAttributes(void *clientData, domAttrNode *first, char **message) {
    tcldom_BuildScripts *bs = scriptsOf(clientData);
    const domBuildValidator *v = bs->validator;
    if (!v || !v->probeDomAttributes) return 0;
    return probeResult(bs, v->probeDomAttributes(bs->interp, v->cmd, first), message);
}

int probeText(void *clientData, const char *text, int *onlyWhiteSpace, char **message) {
    tcldom_BuildScripts *bs = scriptsOf(clientData);
    const domBuildValidator *v = bs->validator;
    if (!v || !v->probeText) return 0;
    return probeResult(bs, v->probeText(bs->interp, v->cmd, text, onlyWhiteSpace), message);
}

int probeElementEnd(void *clientData, char **message) {
    tcldom_BuildScripts *bs = scriptsOf(clientData);
    const domBuildValidator *v = bs->validator;
    if (!v || !v->probeElementEnd) return 0;
    return probeResult(bs, v->probeElementEnd(bs->interp, v->cmd), message);
}

int wantsText(void *clientData) {
    const domBuildValidator *v = scriptsOf(clientData)->validator;
    return v && v->wantsText && v->wantsText(v->cmd);
}

} // namespace

const domBuildCallbacks tcldom_buildCallbacks = {
    progress, externalEntity, channelOpen, probeElement, probeDomAttributes, probeText,
    probeElementEnd, wantsText,
};

int tcldom_buildError(Tcl_Interp *interp, domBuildError *error, const char *text, size_t length) {
    int rc = TCL_ERROR;
    if (error->code == TCL_BREAK) {
        Tcl_ResetResult(interp);
        rc = TCL_OK;
    } else if (error->code != 0) {
        Tcl_SetObjResult(interp, error->message ? tcldom_NewUtf8Obj(error->message, -1)
                                                : Tcl_NewObj());
    } else if (!error->message) {
        tcldom_reportErrorLocation(interp, 20, 40, error->line, error->column, text, length,
                                   nullptr, error->byteIndex,
                                   XML_ErrorString((XML_Error)error->errorCode));
    } else {
        /* the builder's own message (a namespace error, a validation) */
        Tcl_Obj *msg = tcldom_NewUtf8Obj(error->message, -1);
        Tcl_AppendPrintfToObj(msg, ", referenced at line %ld character %ld", error->line,
                              error->column);
        Tcl_SetObjResult(interp, msg);
    }
    domFree(error->message);
    error->message = nullptr;
    return rc;
}

int tcldom_buildDocument(Tcl_Interp *interp, XML_Parser parser, const char *text, size_t length,
                         Tcl_Channel channel, const domBuildOptions *options,
                         Tcl_Obj *feedbackCmd, const domBuildValidator *validator,
                         domDocument **docOut) {
    tcldom_BuildScripts scripts{interp, feedbackCmd, validator};
    domBuildOptions o = *options;
    if (validator) o.validate = 1;
    Tcl_ResetResult(interp);
    domBuildError error;
    *docOut = domReadDocument(parser, text, length, channel, &o, &tcldom_buildCallbacks, &scripts,
                              &error);
    if (*docOut) return TCL_OK;
    return tcldom_buildError(interp, &error, text, length);
}
