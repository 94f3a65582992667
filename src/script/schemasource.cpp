/*
 * schemasource.cpp --
 *
 *	The sources that feed a schema: validate, validatefile and
 *	validatechannel (the schema's own expat parse of a string, a file or a
 *	channel, with external entities resolved through a script), domvalidate
 *	(a walk over an existing tree), and the hook through which "dom parse
 *	-validateCmd" feeds a schema while the tree is built.
 *
 *	Strings and character channels are handed to expat as UTF-8 whatever
 *	their XML declaration says (they are characters already); files are
 *	bytes and follow their declaration.
 *
 *	The DOM walk uses no recursion: it goes down over firstChild, along
 *	over nextSibling and up over a stack of its own.  The document stays
 *	pinned for the walk, so nodes a script deletes are only marked; the
 *	walk registers the nodes it still has to come back to before any
 *	script runs, and after a script checks that each such node is still
 *	alive, still in the document and still under the same parent before it
 *	reads a pointer out of it (an error otherwise).
 */

#include "script/schemacmd.h"
#include "script/build.h"

#include <cstdio>

namespace {

// Each nested entity runs a further expat parse inside externalEntity, so nesting costs C stack.
// With this limit the entity that would open level 65 is refused.
enum : int { MAX_ENTITY_DEPTH = 64 };

const char *const entitySyntaxMsg =
    "The -externalentitycommand script has to return a Tcl list with 3 elements.\n"
    "Syntax: {string|channel|filename <baseurl> <data>}\n";

/* The state of one source validation (expat's user data). */
struct Source {
    SchemaData *s;
    Tcl_Interp *interp;
    // externalEntity points this at the entity's parser while that runs and puts the outer one
    // back afterwards, so positions and XML_StopParser apply to the input being read.
    XML_Parser  parser;        /* the parser delivering events now */
    // Not NUL-terminated while it grows; flushText adds the terminator just before probing.
    char       *text;          /* character data since the last tag */
    int         textLen, textCap;
    Tcl_Obj    *extCmd;        /* external entity command, or null */
    // Once set, the handlers return at once, because expat can still deliver a few events after
    // XML_StopParser.
    int         failed;        /* validation or a handler stopped the parse */
    long        failLine;      /* where: the event that failed */
    long        failColumn;
    int         entityDepth;
};

/* Validation failed at the current event: the parse stops. */
void stopAt(Source *src) {
    src->s->validationState = VALIDATION_ERROR;
    // The first failure keeps its position; a later one while the parse unwinds does not move it.
    if (!src->failed) {
        src->failLine = (long)XML_GetCurrentLineNumber(src->parser);
        src->failColumn = (long)XML_GetCurrentColumnNumber(src->parser);
    }
    src->failed = 1;
    // XML_FALSE makes the stop final rather than a suspension, so the running XML_Parse or
    // XML_ParseBuffer call returns an error to the feeding loop.
    XML_StopParser(src->parser, XML_FALSE);
}

// Hands the collected text to the schema as one piece, or drops it when probe is false. The length
// goes back to 0 in both cases, so text never carries over into the next run. A failed probe stops
// the parse, so callers test src->failed afterwards.
void flushText(Source *src, bool probe) {
    if (src->textLen == 0) return;
    if (probe && !src->failed) {
        // The terminator fits because characterData reserves one byte more than the text.
        src->text[src->textLen] = '\0';
        if (schemaProbeText(src->s, src->text, src->textLen, nullptr)) stopAt(src);
    }
    src->textLen = 0;
}

void XMLCALL startElement(void *ud, const XML_Char *name, const XML_Char **atts) {
    auto *src = static_cast<Source *>(ud);
    if (src->failed) return;
    SchemaData *s = src->s;
    // The pending text stands before this tag and belongs to the parent, so it has to be probed
    // before the new element is opened. Outside any open element, or inside a skipped one, it is
    // dropped.
    flushText(src, s->skipDepth == 0 && s->stack);
    if (src->failed) return;
    // 0xFF is the separator given to XML_ParserCreateNS in schemaValidateSource; expat puts it
    // between namespace URI and local name, so the two values have to stay equal.
    if (schemaProbeExpatStart(s, name, atts, 0xFF)) stopAt(src);
}

void XMLCALL endElement(void *ud, const XML_Char *) {
    auto *src = static_cast<Source *>(ud);
    if (src->failed) return;
    SchemaData *s = src->s;
    if (s->validationState == VALIDATION_ERROR) return;
    // Text before the end tag is still content of the closing element, so it is probed before the
    // element ends.
    flushText(src, s->skipDepth == 0);
    if (src->failed) return;
    if (schemaProbeElementEnd(s)) stopAt(src);
}

// Expat may split one run of text over several calls, at line ends or buffer borders for instance.
// The pieces are only collected here, and the schema sees them joined at the next tag or entity
// border.
void XMLCALL characterData(void *ud, const XML_Char *data, int len) {
    auto *src = static_cast<Source *>(ud);
    if (src->failed) return;
    if (src->textLen + len + 1 > src->textCap) {
        // Capacity doubles from 1024 until text and terminator fit: 3000 bytes into an empty
        // buffer need 3001, so it goes 1024, 2048, 4096.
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
        // A piece is final only when fewer than 8096 bytes remain. 10000 bytes go as 8096 and a
        // final 1904; exactly 8096 go as one full piece and a final empty one; an empty string
        // makes a single final call, which expat reports as a document without an element.
        bool final = len - done < piece;
        if (XML_Parse(p, xml + done, n, final) != XML_STATUS_OK) return XML_STATUS_ERROR;
        done += n;
        if (final) return XML_STATUS_OK;
        // Ends the feed between pieces when the schema is in its error state, even if expat itself
        // reported no error.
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
        // Registering with a null interpreter adds a reference that belongs to no interpreter; the
        // destructor gives it back.
        Tcl_RegisterChannel(nullptr, chan);
        Tcl_DString ds;
        Tcl_DStringInit(&ds);
        if (Tcl_GetChannelOption(nullptr, chan, "-blocking", &ds) == TCL_OK) {
            int b = 1;
            // The switch is made only when the option could be read and is off, so a channel that
            // was blocking already is left untouched.
            if (Tcl_GetBoolean(nullptr, Tcl_DStringValue(&ds), &b) == TCL_OK && !b) {
                wasNonBlocking = true;
                Tcl_SetChannelOption(nullptr, chan, "-blocking", "1");
            }
        }
        Tcl_DStringFree(&ds);
    }
    ~ChannelUse() {
        // The mode is restored before the reference is dropped, since dropping the last reference
        // closes the channel.
        if (wasNonBlocking) Tcl_SetChannelOption(nullptr, chan, "-blocking", "0");
        Tcl_UnregisterChannel(nullptr, chan);
    }
    ChannelUse(const ChannelUse &) = delete;
    ChannelUse &operator=(const ChannelUse &) = delete;
};

/* 1 when a channel delivers bytes (encoding "binary"): the document's own
 * declaration or byte order mark then decides how they are decoded;
 * other channels deliver characters, which are parsed as UTF-8. */
bool channelIsBinary(Tcl_Channel chan) {
    Tcl_DString enc;
    Tcl_DStringInit(&enc);
    // If the encoding cannot be queried, the channel counts as one that delivers characters.
    bool binary = Tcl_GetChannelOption(nullptr, chan, "-encoding", &enc) == TCL_OK &&
                  strcmp(Tcl_DStringValue(&enc), "binary") == 0;
    Tcl_DStringFree(&enc);
    return binary;
}

/* Reads the channel in pieces up to its end (not a short read: a pipe may
 * pause mid-document): bytes from a binary channel, else characters. */
XML_Status feedChannel(Source *src, XML_Parser p, Tcl_Channel chan, int pieceChars,
                       bool *readFailed) {
    *readFailed = false;
    // The encoding is looked up once, so the whole input is read in one way even if a script
    // reconfigures the channel meanwhile. The parser's encoding was chosen by the same test when
    // it was created.
    bool binary = channelIsBinary(chan);
    Tcl_Obj *buf = Tcl_NewObj();
    Tcl_IncrRefCount(buf);
    Tcl_SetObjLength(buf, 6144);
    XML_Status st = XML_STATUS_OK;
    for (;;) {
        int n;
        if (binary) {
            // Bytes are read straight into expat's own buffer, which XML_ParseBuffer then consumes
            // without a copy. Each XML_GetBuffer has to be followed by its parse call before the
            // next one.
            void *into = XML_GetBuffer(p, pieceChars);
            if (!into) {
                st = XML_STATUS_ERROR;
                break;
            }
            n = Tcl_Read(chan, static_cast<char *>(into), pieceChars);
        } else {
            // pieceChars counts characters here, so the UTF-8 form can be longer; the byte length
            // is taken from the object below. The 0 makes each read replace the previous content
            // instead of appending to it.
            n = Tcl_ReadChars(chan, buf, pieceChars, 0);
        }
        if (n < 0) {
            *readFailed = true;
            st = XML_STATUS_ERROR;
            break;
        }
        // End of file is asked after the read, so the last data can go out together with the final
        // flag. If the end shows only on the next read, an empty final piece closes the parse.
        bool final = Tcl_Eof(chan) != 0;
        if (binary) {
            if (XML_ParseBuffer(p, n, final) != XML_STATUS_OK) {
                st = XML_STATUS_ERROR;
                break;
            }
        } else {
            int len;
            const char *bytes = Tcl_GetStringFromObj(buf, &len);
            tcldom_Utf8Arg u(bytes, len);
            if (XML_Parse(p, u.str, u.len, final) != XML_STATUS_OK) {
                st = XML_STATUS_ERROR;
                break;
            }
        }
        // After the final piece the status stays OK even when the schema is in its error state,
        // which is why the callers also look at src->failed or validationState.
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
    // A null msg means that the caller has already stored the error through schemaScriptFailed.
    if (msg) {
        if (script) schemaSetScriptError(src->s, msg, -1);
        else if (!src->s->scriptFailed) schemaSetErrorStr(src->s, msg);
    }
    // The value 2 marks a failure that schemaValidateSource reports as an invalid document, while
    // 1 becomes a Tcl error there. A value set earlier is kept.
    if (!src->s->scriptFailed) src->s->scriptFailed = 2;
    if (!src->failed) {
        src->failLine = (long)XML_GetCurrentLineNumber(src->parser);
        src->failColumn = (long)XML_GetCurrentColumnNumber(src->parser);
    }
    src->failed = 1;
    // XML_STATUS_ERROR is 0, which is also what expat expects from an entity handler that failed,
    // so externalEntity can return this directly.
    return XML_STATUS_ERROR;
}

// Resolves one external entity: it calls the script with base, system id and public id, takes a
// list of type, base URL and data as the answer, and parses the data with a child parser that
// feeds the same Source. Entities inside that data come back here recursively. Returning 0 makes
// the enclosing parse fail too, so a failure at any depth travels up to schemaValidateSource.
int XMLCALL externalEntity(XML_Parser parser, const XML_Char *context, const XML_Char *base,
                           const XML_Char *systemId, const XML_Char *publicId) {
    // A child parser inherits the user data of its parent, so nested entities reach the same
    // Source.
    auto *src = static_cast<Source *>(XML_GetUserData(parser));
    if (src->failed) return XML_STATUS_ERROR;
    SchemaData *s = src->s;
    Tcl_Interp *interp = src->interp;
    // Expat passes a null system id when -useForeignDTD asks for an external subset that the
    // document does not name; the script then gets an empty string.
    const char *sys = systemId ? systemId : "";
    if (src->entityDepth >= MAX_ENTITY_DEPTH) {
        Tcl_Obj *m = Tcl_ObjPrintf("Can't read external entity \"%s\": external entities "
                                   "nested deeper than %d levels", sys, MAX_ENTITY_DEPTH);
        Tcl_IncrRefCount(m);
        entityFailed(src, Tcl_GetString(m), false);
        Tcl_DecrRefCount(m);
        return XML_STATUS_ERROR;
    }
    // Text before the reference is probed ahead of the entity's content, and a failure is recorded
    // at a position in the outer input.
    flushText(src, s->skipDepth == 0 && s->stack);
    if (src->failed) return XML_STATUS_ERROR;

    /* A fresh command vector: the command's words, then the three ids. */
    Tcl_Obj **words;
    int n;
    if (Tcl_ListObjGetElements(interp, src->extCmd, &n, &words) != TCL_OK) {
        schemaScriptFailed(s, interp, TCL_ERROR);
        return entityFailed(src, nullptr, false);
    }
    // Only the pointer array is allocated here: the script's own words followed by three new
    // objects. A command of two words gives a vector of five.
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
    // TCL_RETURN counts as success, so a script may hand over its answer with a plain return.
    if (rc != TCL_OK && rc != TCL_RETURN) {
        schemaScriptFailed(s, interp, rc);
        return entityFailed(src, nullptr, false);
    }
    Tcl_Obj *answer = Tcl_GetObjResult(interp);
    // The reference is taken before Tcl_ResetResult, which drops the interpreter's own hold on the
    // object.
    Tcl_IncrRefCount(answer);
    Tcl_ResetResult(interp);
    // Releases the answer on each of the returns below. The list has to live until the feed is
    // over, because elems points into it.
    struct AnswerRef {
        Tcl_Obj *o;
        ~AnswerRef() { Tcl_DecrRefCount(o); }
    } answerRef{answer};

    Tcl_Obj **elems;
    int ne;
    // The null interpreter keeps Tcl's own list error out of the result; a wrong count and a
    // malformed list get the same syntax message.
    if (Tcl_ListObjGetElements(nullptr, answer, &ne, &elems) != TCL_OK || ne != 3) {
        return entityFailed(src, entitySyntaxMsg, true);
    }
    const char *type = Tcl_GetString(elems[0]);
    Tcl_Channel chan = nullptr;
    // Nothing to prepare: the third element is the entity text, and chan staying null selects
    // feedString below.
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
        // The filename form gets a message of its own instead of the syntax error, and nothing is
        // opened.
        Tcl_Obj *m = Tcl_ObjPrintf("Can't read external entity \"%s\": the validator reads no "
                                   "files (return a string or a channel)", sys);
        Tcl_IncrRefCount(m);
        entityFailed(src, Tcl_GetString(m), false);
        Tcl_DecrRefCount(m);
        return XML_STATUS_ERROR;
    } else {
        return entityFailed(src, entitySyntaxMsg, true);
    }

    XML_Parser ep =
        XML_ExternalEntityParserCreate(parser, context, chan && channelIsBinary(chan) ? nullptr : "UTF-8");
    if (!ep) return entityFailed(src, "unable to create expat external entity parser", false);
    {
        tcldom_Utf8Arg b(elems[1]);
        // An empty base URL is passed as null, so the entity then has no base. Expat keeps its own
        // copy, so b may go out of scope.
        XML_SetBase(ep, b.len ? b.str : nullptr);
    }
    // From here to the restore below, stopAt and entityFailed stop and locate the entity's parser.
    // No return may come between the two, or src->parser would be left pointing at a freed parser.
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
    // Text at the end of the entity is probed while src->parser is still the entity's, so it is
    // not joined with outer text and a failure gets a position inside the entity. The parse may
    // already have ended well by then, hence the test of src->failed beside st below.
    if (!src->failed) flushText(src, s->skipDepth == 0 && s->stack);
    int result = XML_STATUS_OK;
    if (st != XML_STATUS_OK || src->failed) {
        // With failed still unset, the cause is the entity's syntax or its channel. If a
        // validation error or a deeper entity has set it, the first message and position stay.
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
    // The child parser is freed before control returns to the parent, which expat requires to
    // outlive it.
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
    // The order follows the options table above, because Tcl_GetIndexFromObj returns the index
    // into it.
    enum { O_BASEURL, O_EXTCMD, O_PARAM, O_FOREIGN, O_FOREST };
    Tcl_Obj *baseURL = nullptr, *extCmd = nullptr;
    bool extCmdGiven = false;
    int paramMode = XML_PARAM_ENTITY_PARSING_ALWAYS;
    int useForeignDTD = 0;
    int i = 2;
    // Options are taken in pairs while more than two words remain, so the last one or two are the
    // source and the result variable. With "validate -baseurl u xml var" objc is 6: i goes from 2
    // to 4 and leaves xml and var. At least three words remain inside the loop, so objv[i + 1]
    // exists.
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
        // An explicit empty command switches resolution off altogether; the default handler below
        // is considered only when the option is absent.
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
    // The safe interpreter test comes before the name is even translated, so such an interpreter
    // learns nothing about the file system.
    if (kind == SOURCE_FILE) {
        if (Tcl_IsSafe(interp)) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj(
                                         "validatefile is not available in a safe interpreter", -1));
            return TCL_ERROR;
        }
        // Translation handles a leading tilde and native separators. The result may live in the
        // DString, which is therefore freed only after use.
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

    // For bytes the encoding is left to expat, which follows a byte order mark or the XML
    // declaration. For characters "UTF-8" overrides the declaration, so a string declaring
    // iso-8859-1 is not decoded a second time.
    bool bytes = kind == SOURCE_FILE || (kind == SOURCE_CHANNEL && channelIsBinary(chan));
    // The separator is a byte that does not occur in UTF-8 text, so it cannot be mistaken for part
    // of a URI or name.
    XML_Parser parser = XML_ParserCreateNS(bytes ? nullptr : "UTF-8", '\xFF');
    if (!parser) {
        if (fp) fclose(fp);
        Tcl_DStringFree(&native);
        Tcl_SetObjResult(interp, Tcl_NewStringObj("unable to create expat parser", -1));
        return TCL_ERROR;
    }
    // Lives on this stack frame and is expat's user data, so the parser has to be freed before the
    // function returns.
    Source src{};
    src.s = s;
    src.interp = interp;
    src.parser = parser;
    src.extCmd = extCmd;
    if (extCmd) Tcl_IncrRefCount(extCmd);
    XML_SetUserData(parser, &src);
    XML_SetElementHandler(parser, startElement, endElement);
    XML_SetCharacterDataHandler(parser, characterData);
    // Without a handler expat passes over external entity references, and their content is not
    // validated.
    if (extCmd) XML_SetExternalEntityRefHandler(parser, externalEntity);
    XML_UseForeignDTD(parser, useForeignDTD ? XML_TRUE : XML_FALSE);
    XML_SetParamEntityParsing(parser, (XML_ParamEntityParsing)paramMode);
    if (baseURL) {
        tcldom_Utf8Arg b(baseURL);
        XML_SetBase(parser, b.str);
    }

    schemaResetState(s);
    s->parser = parser;
    // Marks the schema as being fed while handlers and scripts run; it has to be lowered on the
    // one common way out below, so no return may be added in between.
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
            // Tested before parsing, so that a read error is not taken for the end of the file.
            if (ferror(fp)) {
                ioError = "read";
                st = XML_STATUS_ERROR;
                break;
            }
            // The read that returns 0 bytes becomes the final, empty call; that is where expat
            // reports a document that stops too early.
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
        // "read" and "channel" are only markers that choose a message below; other values of
        // ioError are the message itself.
        if (readFailed) ioError = "channel";
    }

    // There are three outcomes: valid (result 1), invalid (result 0 with a message for the
    // variable) and a Tcl error (code TCL_ERROR with the message as result).
    int result = 1;
    int code = TCL_OK;
    Tcl_Obj *msg = nullptr;
    // A validation failure recorded earlier takes precedence over an input error.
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
        // The schema's message is used when validation or a script stopped the parse; otherwise
        // the document is malformed and expat's text explains it.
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
        // The recorded position is needed because the failure may lie inside an entity whose
        // parser is gone by now; the main parser would give the place of the reference.
        long line = src.failed ? src.failLine : (long)XML_GetCurrentLineNumber(parser);
        long column = src.failed ? src.failColumn : (long)XML_GetCurrentColumnNumber(parser);
        Tcl_AppendPrintfToObj(msg, "\" at line %ld character %ld", line, column);
        result = 0;
        // Only here does a failed script become a Tcl error. This has to be read, and the message
        // copied into msg, before schemaResetState below.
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

/* =========================================================================
 * domvalidate
 * ========================================================================= */

struct WalkEntry {
    domNode  *node;
    uintptr_t id;      /* registry id once a script could run, else 0 */
};

// State of one walk, living on the stack of schemaDomValidate and reachable through the binding's
// walk pointer while the walk runs. The stack holds the open elements from the start element down
// to the current parent.
struct SchemaWalk {
    SchemaData  *s;
    domDocument *doc;
    WalkEntry   *stack;
    int          count, cap;
    // Ids are given lazily, so a walk during which no script runs registers no nodes.
    int          registered;    /* stack[0 .. registered) have ids */
    domNode     *cur;           /* the node being probed */
    uintptr_t    curId;
    char        *text;          /* NUL-terminated copy of a text node's value */
    int          textCap;
};

// Has to run before a script can touch the tree, while the pointers are still known to be good.
// Only entries above the registered prefix get an id, so repeated callbacks at the same depth do
// no further work on the stack.
void schemaWalkBeforeCallback(SchemaWalk *w) {
    for (int i = w->registered; i < w->count; i++) w->stack[i].id = tcldom_nodeId(w->stack[i].node);
    if (w->registered < w->count) w->registered = w->count;
    // cur is null while an element ends; that node is then the top of the stack and gets its id in
    // the loop.
    if (w->cur && !w->curId) w->curId = tcldom_nodeId(w->cur);
}

namespace {

// WALK_INVALID means that the schema holds a message; WALK_BROKEN means that a script changed the
// tree under the walk, which schemaDomValidate turns into a Tcl error.
enum : int { WALK_VALID = 0, WALK_INVALID = 1, WALK_BROKEN = 2 };

// The id is the one the node got while it was probed, or 0 if no script ran. Capacity starts at 64
// entries and doubles, so pointers into the stack do not survive a push.
void push(SchemaWalk *w, domNode *n, uintptr_t id) {
    if (w->count == w->cap) {
        w->cap = w->cap ? w->cap * 2 : 64;
        w->stack = static_cast<WalkEntry *>(domRealloc(w->stack, (size_t)w->cap * sizeof(WalkEntry)));
    }
    w->stack[w->count++] = WalkEntry{n, id};
}

void pop(SchemaWalk *w) {
    w->count--;
    // Without this a new entry pushed into the freed slot would count as registered and keep id 0,
    // and intact would accept it unchecked. With three registered entries, a pop lowers the mark
    // to 2, so the next push is registered at the next callback.
    if (w->registered > w->count) w->registered = w->count;
}

/* Whether a node the walk comes back to is as the walk left it.  Without
 * an id no script ran since the walk reached it. */
bool intact(SchemaWalk *w, domNode *n, uintptr_t id, domNode *parent) {
    if (!id) return true;
    // The registry is asked first and only the pointer value is compared; the node is read only
    // after its id has been found to lead to it.
    if (tcldom_nodeById(id) != n) return false;
    if (n->nodeFlags & IS_DELETED) return false;
    if (n->ownerDocument != w->doc) return false;
    return n->parentNode == parent;
}

/* path ": " message */
int failAt(SchemaWalk *w, domNode *node) {
    SchemaData *s = w->s;
    int len;
    const char *msg = schemaErrorMessage(s, &len);
    // Copied first, because schemaSetErrorStr below replaces the schema's message, which msg may
    // point into.
    char *copy = domStrndup(msg, (size_t)len);
    char *path = xpathNodeToXPath(node, 0);
    schemaSetErrorStr(s, path);
    schemaAppendError(s, ": ", 2);
    schemaAppendError(s, copy, len);
    domFree(path);
    domFree(copy);
    return WALK_INVALID;
}

// Gives the name and namespace as the schema expects them. The prefix is cut only for a node in a
// namespace: "p:item" with a URI becomes "item", and without one it stays "p:item". The result
// points into the node's own name.
const char *localName(domNode *node, const char **uri) {
    *uri = domNamespaceURI(node);
    if (*uri && !(*uri)[0]) *uri = nullptr;
    const char *name = node->nodeName;
    if (*uri) {
        const char *colon = strchr(name, ':');
        if (colon) name = colon + 1;
    }
    return name;
}

// Feeds the subtree of start to the schema in document order. The outer loop opens one element;
// the inner loop probes its text, closes finished elements and leaves as soon as it finds an
// element child to open. After each probe the tree is checked before the result is looked at,
// since failAt and the next step read the node.
int walkTree(SchemaWalk *w, domNode *start) {
    SchemaData *s = w->s;
    SchemaBinding *b = schemaBinding(s);
    // Compared with the binding's callback counter to tell whether a script ran. changed also
    // moves the mark forward, so it answers once for each probe.
    uint32_t seen = b->callbacks;
    /* After a script ran: is the node still where the walk left it? */
    auto changed = [&]() {
        if (b->callbacks == seen) return false;
        seen = b->callbacks;
        return true;
    };
    // start may be an inner element, so its real parent is remembered; it is what intact compares
    // with when the stack is empty.
    domNode *startParent = start->parentNode;
    domNode *node = start;
    for (;;) {
        /* ---- an element starts */
        domNode *parent = w->count ? w->stack[w->count - 1].node : startParent;
        w->cur = node;
        // Cleared together with the new cur, otherwise the id of the previous node would be kept
        // and compared with this one.
        w->curId = 0;
        s->currentNode = node;
        const char *uri;
        const char *local = localName(node, &uri);
        int rc = schemaProbeElement(s, local, (int)strlen(local), uri, uri ? (int)strlen(uri) : 0);
        if (changed() && !intact(w, node, w->curId, parent)) return WALK_BROKEN;
        if (rc) return failAt(w, node);
        /* the document element itself skipped (unknown or wrong, recovered) */
        if (!s->stack && w->count == 0) return WALK_VALID;
        // Within a skipped subtree attributes and keys are not checked, but the walk still
        // descends, so the schema sees a matching start and end for each element.
        if (s->skipDepth == 0) {
            rc = schemaProbeDomAttrList(s, node->firstAttr);
            if (changed() && !intact(w, node, w->curId, parent)) return WALK_BROKEN;
            if (rc) return failAt(w, node);
            rc = schemaCheckDomKeys(s, node);
            if (changed() && !intact(w, node, w->curId, parent)) return WALK_BROKEN;
            if (rc) return failAt(w, node);
        }
        // The element goes on the stack only after its attributes and keys passed; until then cur
        // and curId stand for it.
        push(w, node, w->curId);
        s->insideNode = node;
        domNode *child = node->firstChild;

        /* ---- its content, and the ends of the elements that finish */
        for (;;) {
            while (child && child->nodeType != ELEMENT_NODE) {
                domNode *top = w->stack[w->count - 1].node;
                switch (child->nodeType) {
                case TEXT_NODE:
                case CDATA_SECTION_NODE: {
                    // Leaves the switch only, so the walk goes on with the next sibling.
                    if (s->skipDepth) break;
                    domTextNode *t = coerceToTextNode(child);
                    // Grows to twice the need, terminator included: a value of 10 bytes in an
                    // empty buffer needs 11 and gets 22. The buffer is reused for later text
                    // nodes.
                    if (t->valueLength + 1 > w->textCap) {
                        w->textCap = (t->valueLength + 1) * 2;
                        w->text = static_cast<char *>(domRealloc(w->text, (size_t)w->textCap));
                    }
                    // The schema gets a copy, so the probed string does not depend on the node if
                    // a script alters it, and it can be terminated.
                    memcpy(w->text, domTextValue(t), (size_t)t->valueLength);
                    w->text[t->valueLength] = '\0';
                    w->cur = child;
                    w->curId = 0;
                    s->currentTextNode = child;
                    rc = schemaProbeText(s, w->text, t->valueLength, nullptr);
                    s->currentTextNode = nullptr;
                    // The child has to be intact here because its nextSibling is read next.
                    if (changed() && !intact(w, child, w->curId, top)) return WALK_BROKEN;
                    if (rc) return failAt(w, child);
                    break;
                }
                case COMMENT_NODE:
                case PROCESSING_INSTRUCTION_NODE:
                    break;
                default:
                    schemaSetErrorStr(s, "Unexpected node type in validateDOM!");
                    return failAt(w, child);
                }
                child = child->nextSibling;
            }
            if (child) break;   /* an element child: enter it */
            /* ---- the element on the top ends */
            WalkEntry top = w->stack[w->count - 1];
            domNode *above = w->count > 1 ? w->stack[w->count - 2].node : startParent;
            // The ending element is already on the stack, so there is no separate current node to
            // register.
            w->cur = nullptr;
            s->currentNode = top.node;
            rc = schemaProbeElementEnd(s);
            if (changed()) {
                /* the entry got its id when the script ran */
                top = w->stack[w->count - 1];
                if (!intact(w, top.node, top.id, above)) return WALK_BROKEN;
            }
            // A failure at the end keeps the schema's message as it is, without the path that
            // failAt puts in front.
            if (rc) return WALK_INVALID;
            pop(w);
            // Returning before the sibling is read keeps the walk inside the subtree of start.
            if (w->count == 0) return WALK_VALID;
            s->insideNode = w->stack[w->count - 1].node;
            s->currentNode = s->insideNode;
            // top is a copy, so it stays usable after the pop. A null sibling makes the inner loop
            // end the parent next, and in this way the walk climbs without recursion.
            child = top.node->nextSibling;
        }
        node = child;
    }
}

} // namespace

/* domvalidate documentOrElement ?resultVarName? */
int schemaDomValidate(Tcl_Interp *interp, SchemaData *s, int objc, Tcl_Obj *const objv[]) {
    const char *name = Tcl_GetString(objv[2]);
    const char *err = nullptr;
    domNode *start = nullptr;
    // The name is tried as a document first and as a node second; a document stands for its
    // document element.
    domDocument *doc = tcldom_getDocumentFromName(interp, name, &err);
    if (doc) {
        start = doc->documentElement;
    } else {
        domNode *n = tcldom_getNodeFromName(interp, name, &err);
        if (n && n->nodeType == ELEMENT_NODE) start = n;
    }
    if (!start || start->nodeType != ELEMENT_NODE) {
        // Removes what the failed lookups may have left in the result.
        Tcl_ResetResult(interp);
        Tcl_SetObjResult(interp, Tcl_NewStringObj(
                                     "The second argument must be either a document or a element node",
                                     -1));
        return TCL_ERROR;
    }
    doc = start->ownerDocument;
    Tcl_Obj *resultVar = objc == 4 ? objv[3] : nullptr;

    tcldom_DocPin pin(interp, doc);
    SchemaWalk w{};
    w.s = s;
    w.doc = doc;
    SchemaBinding *b = schemaBinding(s);
    schemaResetState(s);
    // Set only for the time of the walk and cleared right after it, because w is a local variable.
    b->walk = &w;
    s->feeding++;
    int rc = walkTree(&w, start);
    s->feeding--;
    b->walk = nullptr;
    domFree(w.stack);
    domFree(w.text);

    Tcl_Obj *msg = nullptr;
    if (rc == WALK_INVALID) {
        int len;
        const char *m = schemaErrorMessage(s, &len);
        // The message is taken out before schemaResetState below.
        msg = tcldom_NewUtf8Obj(m, len);
    }
    schemaResetState(s);
    // Released before the result variable is set, since writing it can run trace scripts; no node
    // is read any more from here on.
    pin.release();
    if (rc == WALK_BROKEN) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(
                                     "domvalidate: a node being validated was deleted or moved "
                                     "by a script during the validation",
                                     -1));
        return TCL_ERROR;
    }
    // A valid tree stores an empty message in the result variable. After WALK_BROKEN the variable
    // is not touched.
    if (!msg) msg = Tcl_NewObj();
    Tcl_IncrRefCount(msg);
    /* The result variable is set last. */
    if (resultVar && !Tcl_ObjSetVar2(interp, resultVar, nullptr, msg, TCL_LEAVE_ERR_MSG)) {
        Tcl_DecrRefCount(msg);
        return TCL_ERROR;
    }
    Tcl_DecrRefCount(msg);
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(rc == WALK_VALID));
    return TCL_OK;
}

/* =========================================================================
 * dom parse -validateCmd
 * ========================================================================= */

namespace {

// Applies the same naming rule as localName to the name and URI given while the tree is built: an
// empty URI counts as none, and a prefix is cut only when there is a URI.
int buildProbeElement(Tcl_Interp *interp, void *cmd, const char *name, const char *uri) {
    auto *s = static_cast<SchemaData *>(cmd);
    const char *local = name;
    if (uri && !uri[0]) uri = nullptr;
    if (uri) {
        const char *colon = strchr(name, ':');
        if (colon) local = colon + 1;
    }
    return Sylv_probeElement(interp, s, local, uri);
}

int buildProbeDomAttributes(Tcl_Interp *interp, void *cmd, domAttrNode *first) {
    auto *s = static_cast<SchemaData *>(cmd);
    // Returning 0 lets the build go on; attributes of a skipped element are not checked.
    if (s->skipDepth > 0) return 0;
    return Sylv_probeDomAttributes(interp, s, first);
}

int buildProbeText(Tcl_Interp *interp, void *cmd, const char *text, int *onlyWhiteSpace) {
    return Sylv_probeText(interp, static_cast<SchemaData *>(cmd), text, onlyWhiteSpace);
}

int buildProbeElementEnd(Tcl_Interp *interp, void *cmd) {
    return Sylv_probeElementEnd(interp, static_cast<SchemaData *>(cmd));
}

// Takes the schema for one parse and returns 1, or returns 0 and changes nothing when it is in
// use, being defined, running a callback or not ready. Only a successful call may be paired with
// buildRelease, otherwise both counters would drop too far.
int buildAcquire(void *cmd) {
    auto *s = static_cast<SchemaData *>(cmd);
    if (s->validationState != VALIDATION_READY || schemaIsFeeding(s) || s->defDepth > 0
        || s->cbDepth > 0) {
        return 0;
    }
    // useCount and feeding stay raised for the whole parse, and buildRelease lowers both.
    s->useCount++;
    s->feeding++;
    return 1;
}

void buildRelease(void *cmd) {
    auto *s = static_cast<SchemaData *>(cmd);
    s->feeding--;
    s->useCount--;
    // Runs after the counters are lowered and drops the state of this parse, whether it ended well
    // or not.
    Sylv_schemaReset(s);
}

} // namespace

// Fills the table of callbacks through which the tree builder drives the schema. The schema is
// only looked up here; nothing is counted as in use until acquire is called.
int tcldom_validateCmdHook(Tcl_Interp *interp, Tcl_Obj *cmdName, domBuildValidator *out) {
    SchemaData *s = Sylv_schemaFromCommand(interp, Tcl_GetString(cmdName));
    if (!s) {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("The \"-validateCmd\" argument \"%s\" is not a "
                                               "Sylv validation command.",
                                               Tcl_GetString(cmdName)));
        return TCL_ERROR;
    }
    memset(out, 0, sizeof *out);
    // This pointer comes back as the cmd argument of the functions above, which cast it to
    // SchemaData.
    out->cmd = s;
    out->probeElement = buildProbeElement;
    out->probeDomAttributes = buildProbeDomAttributes;
    out->probeText = buildProbeText;
    out->probeElementEnd = buildProbeElementEnd;
    out->wantsText = nullptr;
    out->acquire = buildAcquire;
    out->release = buildRelease;
    return TCL_OK;
}
