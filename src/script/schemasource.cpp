/*
 * schemasource.cpp --
 *
 *	validate, validatefile and validatechannel: the schema's own expat
 *	parse of a string, a file or a channel, feeding its events to the
 *	engine, with external entities resolved through a script.
 *
 *	Strings and character channels are handed to expat as UTF-8 whatever
 *	their XML declaration says (they are characters already); files are
 *	bytes and follow their declaration.
 */

#include "script/schemacmd.h"

#include <cstdio>

namespace {

enum : int { MAX_ENTITY_DEPTH = 64 };

const char *const entitySyntaxMsg =
    "The -externalentitycommand script has to return a Tcl list with 3 elements.\n"
    "Syntax: {string|channel|filename <baseurl> <data>}\n";

/* The state of one source validation (expat's user data). */
struct Source {
    SchemaData *s;
    Tcl_Interp *interp;
    XML_Parser  parser;        /* the parser delivering events now */
    char       *text;          /* character data since the last tag */
    int         textLen, textCap;
    Tcl_Obj    *extCmd;        /* external entity command, or null */
    int         failed;        /* validation or a handler stopped the parse */
    long        failLine;      /* where: the event that failed */
    long        failColumn;
    int         entityDepth;
};

/* Validation failed at the current event: the parse stops. */
void stopAt(Source *src) {
    src->s->validationState = VALIDATION_ERROR;
    if (!src->failed) {
        src->failLine = (long)XML_GetCurrentLineNumber(src->parser);
        src->failColumn = (long)XML_GetCurrentColumnNumber(src->parser);
    }
    src->failed = 1;
    XML_StopParser(src->parser, XML_FALSE);
}

void flushText(Source *src, bool probe) {
    if (src->textLen == 0) return;
    if (probe && !src->failed) {
        src->text[src->textLen] = '\0';
        if (schemaProbeText(src->s, src->text, src->textLen, nullptr)) stopAt(src);
    }
    src->textLen = 0;
}

void XMLCALL startElement(void *ud, const XML_Char *name, const XML_Char **atts) {
    auto *src = static_cast<Source *>(ud);
    if (src->failed) return;
    SchemaData *s = src->s;
    flushText(src, s->skipDepth == 0 && s->stack);
    if (src->failed) return;
    if (schemaProbeExpatStart(s, name, atts, 0xFF)) stopAt(src);
}

void XMLCALL endElement(void *ud, const XML_Char *) {
    auto *src = static_cast<Source *>(ud);
    if (src->failed) return;
    SchemaData *s = src->s;
    if (s->validationState == VALIDATION_ERROR) return;
    flushText(src, s->skipDepth == 0);
    if (src->failed) return;
    if (schemaProbeElementEnd(s)) stopAt(src);
}

void XMLCALL characterData(void *ud, const XML_Char *data, int len) {
    auto *src = static_cast<Source *>(ud);
    if (src->failed) return;
    if (src->textLen + len + 1 > src->textCap) {
        int cap = src->textCap ? src->textCap : 1024;
        while (cap < src->textLen + len + 1) cap *= 2;
        src->text = static_cast<char *>(domRealloc(src->text, (size_t)cap));
        src->textCap = cap;
    }
    memcpy(src->text + src->textLen, data, (size_t)len);
    src->textLen += len;
}

/* Feeds a string in pieces of 8096 bytes, the last (maybe empty) final. */
XML_Status feedString(Source *src, XML_Parser p, const char *xml, int len) {
    const int piece = 8096;
    int done = 0;
    for (;;) {
        int n = len - done < piece ? len - done : piece;
        bool final = len - done < piece;
        if (XML_Parse(p, xml + done, n, final) != XML_STATUS_OK) return XML_STATUS_ERROR;
        done += n;
        if (final) return XML_STATUS_OK;
        if (src->s->validationState == VALIDATION_ERROR) return XML_STATUS_ERROR;
    }
}

/* A channel kept registered for the call, so that a script closing it
 * cannot free it under the parse; read in blocking mode. */
struct ChannelUse {
    Tcl_Interp *interp;
    Tcl_Channel chan;
    bool        wasNonBlocking = false;
    ChannelUse(Tcl_Interp *i, Tcl_Channel c) : interp(i), chan(c) {
        Tcl_RegisterChannel(nullptr, chan);
        Tcl_DString ds;
        Tcl_DStringInit(&ds);
        if (Tcl_GetChannelOption(nullptr, chan, "-blocking", &ds) == TCL_OK) {
            int b = 1;
            if (Tcl_GetBoolean(nullptr, Tcl_DStringValue(&ds), &b) == TCL_OK && !b) {
                wasNonBlocking = true;
                Tcl_SetChannelOption(nullptr, chan, "-blocking", "1");
            }
        }
        Tcl_DStringFree(&ds);
    }
    ~ChannelUse() {
        if (wasNonBlocking) Tcl_SetChannelOption(nullptr, chan, "-blocking", "0");
        Tcl_UnregisterChannel(nullptr, chan);
    }
    ChannelUse(const ChannelUse &) = delete;
    ChannelUse &operator=(const ChannelUse &) = delete;
};

/* Reads characters in pieces up to the end of the channel (not a short
 * read: a pipe may pause mid-document). */
XML_Status feedChannel(Source *src, XML_Parser p, Tcl_Channel chan, int pieceChars,
                       bool *readFailed) {
    *readFailed = false;
    Tcl_Obj *buf = Tcl_NewObj();
    Tcl_IncrRefCount(buf);
    Tcl_SetObjLength(buf, 6144);
    XML_Status st = XML_STATUS_OK;
    for (;;) {
        int n = Tcl_ReadChars(chan, buf, pieceChars, 0);
        if (n < 0) {
            *readFailed = true;
            st = XML_STATUS_ERROR;
            break;
        }
        bool final = Tcl_Eof(chan) != 0;
        int len;
        const char *bytes = Tcl_GetStringFromObj(buf, &len);
        tcldom_Utf8Arg u(bytes, len);
        if (XML_Parse(p, u.str, u.len, final) != XML_STATUS_OK) {
            st = XML_STATUS_ERROR;
            break;
        }
        if (final) break;
        if (src->s->validationState == VALIDATION_ERROR) {
            st = XML_STATUS_ERROR;
            break;
        }
    }
    Tcl_DecrRefCount(buf);
    return st;
}

/* Stops the parse with msg as the validation message (a script failure
 * when script is set). */
int entityFailed(Source *src, const char *msg, bool script) {
    if (msg) {
        if (script) schemaSetScriptError(src->s, msg, -1);
        else if (!src->s->scriptFailed) schemaSetErrorStr(src->s, msg);
    }
    if (!src->s->scriptFailed) src->s->scriptFailed = 2;
    if (!src->failed) {
        src->failLine = (long)XML_GetCurrentLineNumber(src->parser);
        src->failColumn = (long)XML_GetCurrentColumnNumber(src->parser);
    }
    src->failed = 1;
    return XML_STATUS_ERROR;
}

int XMLCALL externalEntity(XML_Parser parser, const XML_Char *context, const XML_Char *base,
                           const XML_Char *systemId, const XML_Char *publicId) {
    auto *src = static_cast<Source *>(XML_GetUserData(parser));
    if (src->failed) return XML_STATUS_ERROR;
    SchemaData *s = src->s;
    Tcl_Interp *interp = src->interp;
    const char *sys = systemId ? systemId : "";
    if (src->entityDepth >= MAX_ENTITY_DEPTH) {
        Tcl_Obj *m = Tcl_ObjPrintf("Can't read external entity \"%s\": external entities "
                                   "nested deeper than %d levels", sys, MAX_ENTITY_DEPTH);
        Tcl_IncrRefCount(m);
        entityFailed(src, Tcl_GetString(m), false);
        Tcl_DecrRefCount(m);
        return XML_STATUS_ERROR;
    }
    flushText(src, s->skipDepth == 0 && s->stack);
    if (src->failed) return XML_STATUS_ERROR;

    /* A fresh command vector: the command's words, then the three ids. */
    Tcl_Obj **words;
    int n;
    if (Tcl_ListObjGetElements(interp, src->extCmd, &n, &words) != TCL_OK) {
        schemaScriptFailed(s, interp, TCL_ERROR);
        return entityFailed(src, nullptr, false);
    }
    Tcl_Obj **cmd = static_cast<Tcl_Obj **>(domAlloc((size_t)(n + 3) * sizeof(Tcl_Obj *)));
    for (int i = 0; i < n; i++) cmd[i] = words[i];
    cmd[n] = tcldom_NewUtf8Obj(base ? base : "", base ? (int)strlen(base) : 0);
    cmd[n + 1] = tcldom_NewUtf8Obj(sys, (int)strlen(sys));
    cmd[n + 2] = tcldom_NewUtf8Obj(publicId ? publicId : "", publicId ? (int)strlen(publicId) : 0);
    Tcl_Obj *extCmd = src->extCmd;
    Tcl_IncrRefCount(extCmd);
    int rc = schemaEvalCallback(s, n + 3, cmd);
    domFree(cmd);
    Tcl_DecrRefCount(extCmd);
    if (rc != TCL_OK && rc != TCL_RETURN) {
        schemaScriptFailed(s, interp, rc);
        return entityFailed(src, nullptr, false);
    }
    Tcl_Obj *answer = Tcl_GetObjResult(interp);
    Tcl_IncrRefCount(answer);
    Tcl_ResetResult(interp);
    struct AnswerRef {
        Tcl_Obj *o;
        ~AnswerRef() { Tcl_DecrRefCount(o); }
    } answerRef{answer};

    Tcl_Obj **elems;
    int ne;
    if (Tcl_ListObjGetElements(nullptr, answer, &ne, &elems) != TCL_OK || ne != 3) {
        return entityFailed(src, entitySyntaxMsg, true);
    }
    const char *type = Tcl_GetString(elems[0]);
    Tcl_Channel chan = nullptr;
    if (strcmp(type, "string") == 0) {
    } else if (strcmp(type, "channel") == 0) {
        int mode;
        chan = Tcl_GetChannel(interp, Tcl_GetString(elems[2]), &mode);
        if (!chan) {
            Tcl_ResetResult(interp);
            return entityFailed(src, entitySyntaxMsg, true);
        }
        if (!(mode & TCL_READABLE)) {
            Tcl_Obj *m = Tcl_ObjPrintf("Can't read external entity \"%s\": the channel \"%s\" "
                                       "is not open for reading", sys, Tcl_GetString(elems[2]));
            Tcl_IncrRefCount(m);
            entityFailed(src, Tcl_GetString(m), false);
            Tcl_DecrRefCount(m);
            return XML_STATUS_ERROR;
        }
    } else if (strcmp(type, "filename") == 0) {
        Tcl_Obj *m = Tcl_ObjPrintf("Can't read external entity \"%s\": the validator reads no "
                                   "files (return a string or a channel)", sys);
        Tcl_IncrRefCount(m);
        entityFailed(src, Tcl_GetString(m), false);
        Tcl_DecrRefCount(m);
        return XML_STATUS_ERROR;
    } else {
        return entityFailed(src, entitySyntaxMsg, true);
    }

    XML_Parser ep = XML_ExternalEntityParserCreate(parser, context, "UTF-8");
    if (!ep) return entityFailed(src, "unable to create expat external entity parser", false);
    {
        tcldom_Utf8Arg b(elems[1]);
        XML_SetBase(ep, b.len ? b.str : nullptr);
    }
    XML_Parser outer = src->parser;
    src->parser = ep;
    src->entityDepth++;
    XML_Status st;
    bool readFailed = false;
    if (chan) {
        ChannelUse use(interp, chan);
        st = feedChannel(src, ep, chan, 4096, &readFailed);
    } else {
        tcldom_Utf8Arg data(elems[2]);
        st = feedString(src, ep, data.str, data.len);
    }
    if (!src->failed) flushText(src, s->skipDepth == 0 && s->stack);
    int result = XML_STATUS_OK;
    if (st != XML_STATUS_OK || src->failed) {
        if (!src->failed) {
            Tcl_Obj *m = readFailed
                             ? Tcl_ObjPrintf("error reading external entity \"%s\"", sys)
                             : Tcl_ObjPrintf("error \"%s\" in external entity \"%s\" at line %ld "
                                             "character %ld",
                                             XML_ErrorString(XML_GetErrorCode(ep)), sys,
                                             (long)XML_GetCurrentLineNumber(ep),
                                             (long)XML_GetCurrentColumnNumber(ep));
            Tcl_IncrRefCount(m);
            entityFailed(src, Tcl_GetString(m), false);
            Tcl_DecrRefCount(m);
        }
        result = XML_STATUS_ERROR;
    }
    XML_ParserFree(ep);
    src->parser = outer;
    src->entityDepth--;
    return result;
}

} // namespace

/* validate / validatefile / validatechannel ?options? source ?resultVarName? */
int schemaValidateSource(Tcl_Interp *interp, SchemaData *s, int kind, int objc,
                         Tcl_Obj *const objv[]) {
    static const char *const options[] = {"-baseurl", "-externalentitycommand",
                                          "-paramentityparsing", "-useForeignDTD", "-forest",
                                          nullptr};
    enum { O_BASEURL, O_EXTCMD, O_PARAM, O_FOREIGN, O_FOREST };
    Tcl_Obj *baseURL = nullptr, *extCmd = nullptr;
    bool extCmdGiven = false;
    int paramMode = XML_PARAM_ENTITY_PARSING_ALWAYS;
    int useForeignDTD = 0;
    int i = 2;
    while (objc - i > 2) {
        int opt;
        if (Tcl_GetIndexFromObj(interp, objv[i], options, "option", 0, &opt) != TCL_OK) {
            return TCL_ERROR;
        }
        Tcl_Obj *value = objv[i + 1];
        switch (opt) {
        case O_BASEURL: baseURL = value; break;
        case O_EXTCMD: extCmd = value; extCmdGiven = true; break;
        case O_PARAM: {
            static const char *const modes[] = {"always", "never", "notstandalone", nullptr};
            int m;
            if (Tcl_GetIndexFromObj(interp, value, modes, "value", 0, &m) != TCL_OK) {
                return TCL_ERROR;
            }
            paramMode = m == 0   ? XML_PARAM_ENTITY_PARSING_ALWAYS
                        : m == 1 ? XML_PARAM_ENTITY_PARSING_NEVER
                                 : XML_PARAM_ENTITY_PARSING_UNLESS_STANDALONE;
            break;
        }
        case O_FOREIGN:
            if (Tcl_GetBooleanFromObj(interp, value, &useForeignDTD) != TCL_OK) return TCL_ERROR;
            break;
        case O_FOREST: {
            int b;
            if (Tcl_GetBooleanFromObj(interp, value, &b) != TCL_OK) return TCL_ERROR;
            break;
        }
        }
        i += 2;
    }
    Tcl_Obj *sourceObj = objv[i];
    Tcl_Obj *resultVar = i + 1 < objc ? objv[i + 1] : nullptr;
    if (extCmdGiven) {
        int len;
        Tcl_GetStringFromObj(extCmd, &len);
        if (len == 0) extCmd = nullptr;
    } else {
        /* The library's default resolver, only when it exists now. */
        Tcl_CmdInfo ci;
        if (Tcl_GetCommandInfo(interp, "::sylv::extRefHandler", &ci)) {
            extCmd = Tcl_NewStringObj("::sylv::extRefHandler", -1);
        }
    }

    /* Open the input before anything is set up. */
    FILE *fp = nullptr;
    Tcl_Channel chan = nullptr;
    Tcl_DString native;
    Tcl_DStringInit(&native);
    if (kind == SOURCE_FILE) {
        if (Tcl_IsSafe(interp)) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj(
                                         "validatefile is not available in a safe interpreter", -1));
            return TCL_ERROR;
        }
        if (!Tcl_TranslateFileName(interp, Tcl_GetString(sourceObj), &native)) return TCL_ERROR;
        fp = fopen(Tcl_DStringValue(&native), "rb");
        if (!fp) {
            Tcl_DStringFree(&native);
            Tcl_SetObjResult(interp, Tcl_ObjPrintf("error opening file \"%s\"",
                                                   Tcl_GetString(sourceObj)));
            return TCL_ERROR;
        }
    } else if (kind == SOURCE_CHANNEL) {
        int mode;
        chan = Tcl_GetChannel(interp, Tcl_GetString(sourceObj), &mode);
        if (!chan) {
            Tcl_ResetResult(interp);
            Tcl_SetObjResult(interp,
                             Tcl_NewStringObj("The channel argument isn't a tcl channel", -1));
            return TCL_ERROR;
        }
    }

    XML_Parser parser = XML_ParserCreateNS(kind == SOURCE_FILE ? nullptr : "UTF-8", '\xFF');
    if (!parser) {
        if (fp) fclose(fp);
        Tcl_DStringFree(&native);
        Tcl_SetObjResult(interp, Tcl_NewStringObj("unable to create expat parser", -1));
        return TCL_ERROR;
    }
    Source src{};
    src.s = s;
    src.interp = interp;
    src.parser = parser;
    src.extCmd = extCmd;
    if (extCmd) Tcl_IncrRefCount(extCmd);
    XML_SetUserData(parser, &src);
    XML_SetElementHandler(parser, startElement, endElement);
    XML_SetCharacterDataHandler(parser, characterData);
    if (extCmd) XML_SetExternalEntityRefHandler(parser, externalEntity);
    XML_UseForeignDTD(parser, useForeignDTD ? XML_TRUE : XML_FALSE);
    XML_SetParamEntityParsing(parser, (XML_ParamEntityParsing)paramMode);
    if (baseURL) {
        tcldom_Utf8Arg b(baseURL);
        XML_SetBase(parser, b.str);
    }

    schemaResetState(s);
    s->parser = parser;
    s->feeding++;
    Tcl_ResetResult(interp);

    XML_Status st = XML_STATUS_OK;
    const char *ioError = nullptr;
    if (kind == SOURCE_STRING) {
        tcldom_Utf8Arg xml(sourceObj);
        st = feedString(&src, parser, xml.str, xml.len);
    } else if (kind == SOURCE_FILE) {
        for (;;) {
            void *buf = XML_GetBuffer(parser, 8192);
            if (!buf) {
                ioError = "Out of memory\n";
                st = XML_STATUS_ERROR;
                break;
            }
            size_t n = fread(buf, 1, 8192, fp);
            if (ferror(fp)) {
                ioError = "read";
                st = XML_STATUS_ERROR;
                break;
            }
            if (XML_ParseBuffer(parser, (int)n, n == 0) != XML_STATUS_OK) {
                st = XML_STATUS_ERROR;
                break;
            }
            if (n == 0) break;
            if (s->validationState == VALIDATION_ERROR) {
                st = XML_STATUS_ERROR;
                break;
            }
        }
        fclose(fp);
    } else {
        ChannelUse use(interp, chan);
        bool readFailed;
        st = feedChannel(&src, parser, chan, 1024, &readFailed);
        if (readFailed) ioError = "channel";
    }

    int result = 1;
    int code = TCL_OK;
    Tcl_Obj *msg = nullptr;
    if (ioError && !src.failed) {
        if (strcmp(ioError, "read") == 0) {
            msg = Tcl_ObjPrintf("error reading from file \"%s\"", Tcl_GetString(sourceObj));
        } else if (strcmp(ioError, "channel") == 0) {
            msg = Tcl_ObjPrintf("error reading from channel \"%s\"", Tcl_GetString(sourceObj));
        } else {
            msg = Tcl_NewStringObj(ioError, -1);
        }
        code = TCL_ERROR;
    } else if (st != XML_STATUS_OK || src.failed || s->validationState == VALIDATION_ERROR) {
        Tcl_Obj *m;
        if (src.failed || s->validationState == VALIDATION_ERROR) {
            int len;
            const char *text = schemaErrorMessage(s, &len);
            m = tcldom_NewUtf8Obj(text, len);
        } else {
            m = Tcl_NewStringObj(XML_ErrorString(XML_GetErrorCode(parser)), -1);
        }
        Tcl_IncrRefCount(m);
        msg = Tcl_NewStringObj("error \"", -1);
        Tcl_AppendObjToObj(msg, m);
        Tcl_DecrRefCount(m);
        long line = src.failed ? src.failLine : (long)XML_GetCurrentLineNumber(parser);
        long column = src.failed ? src.failColumn : (long)XML_GetCurrentColumnNumber(parser);
        Tcl_AppendPrintfToObj(msg, "\" at line %ld character %ld", line, column);
        result = 0;
        if (s->scriptFailed == 1) code = TCL_ERROR;
    }
    if (!msg) msg = Tcl_NewObj();
    Tcl_IncrRefCount(msg);
    XML_ParserFree(parser);
    domFree(src.text);
    if (src.extCmd) Tcl_DecrRefCount(src.extCmd);
    Tcl_DStringFree(&native);
    s->feeding--;
    schemaResetState(s);

    if (code == TCL_ERROR) {
        Tcl_SetObjResult(interp, msg);
        Tcl_DecrRefCount(msg);
        return TCL_ERROR;
    }
    /* The result variable is set last. */
    if (result == 0 && resultVar) {
        if (!Tcl_ObjSetVar2(interp, resultVar, nullptr, msg, TCL_LEAVE_ERR_MSG)) {
            Tcl_DecrRefCount(msg);
            return TCL_ERROR;
        }
    }
    Tcl_DecrRefCount(msg);
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(result));
    return TCL_OK;
}
