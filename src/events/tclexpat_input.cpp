/*
 * tclexpat_input.cpp --
 *
 *	Input feeding of the parser command: strings (in pieces, a split
 *	surrogate pair carried to the next piece), channels (raw bytes or
 *	characters, checked to be still open between two reads) and files,
 *	for the document and for external entities; one parse call with its
 *	result.
 */

#include "events/tclexpat.h"
#include "utf8/utf8.h"

#include <cstdio>
#include <cstring>

namespace {

/* The file name of a Tcl value in the native encoding; false with the
 * error in the interpreter. */
bool nativeFileName(Tcl_Interp *interp, Tcl_Obj *name, Tcl_DString *ds) {
    if (Tcl_TranslateFileName(interp, Tcl_GetString(name), ds) == nullptr) return false;
    return true;
}

/* Reads chan (raw bytes) into p until its end.  False when that failed:
 * the reason is in `status`, or (*expatFailed) to be read from p. */
bool feedRawChannel(ExpatParserInfo *info, XML_Parser p, Tcl_Channel chan, const char *chanName,
                    bool *expatFailed) {
    Tcl_Interp *interp = info->interp;
    char block[TCLEXPAT_READ_BLOCK];
    for (;;) {
        int n = Tcl_Read(chan, block, TCLEXPAT_READ_BLOCK);
        if (n < 0) {
            TclExpatStopWithMessage(info, Tcl_ObjPrintf("error reading from channel \"%s\": %s",
                                                        chanName, Tcl_PosixError(interp)));
            return false;
        }
        int last = n < TCLEXPAT_READ_BLOCK;
        if (XML_Parse(p, block, n, last) != XML_STATUS_OK) {
            *expatFailed = true;
            return false;
        }
        if (info->status) return false;
        if (last) return true;
        if (!TclExpatChannelStillOpen(interp, chanName, chan)) {
            TclExpatStopWithMessage(info, Tcl_ObjPrintf(
                "channel \"%s\" was closed while it was parsed", chanName));
            return false;
        }
    }
}

/* Reads the file named name into p until its end.  False when that
 * failed: the reason is in `status`, or (*expatFailed) to be read from p. */
bool feedFile(ExpatParserInfo *info, XML_Parser p, Tcl_Obj *name, bool *expatFailed) {
    Tcl_Interp *interp = info->interp;
    Tcl_DString native;
    if (!nativeFileName(interp, name, &native)) {
        TclExpatStopWithMessage(info, Tcl_GetObjResult(interp));
        return false;
    }
    FILE *fp = fopen(Tcl_DStringValue(&native), "rb");
    Tcl_DStringFree(&native);
    if (!fp) {
        TclExpatStopWithMessage(info, Tcl_ObjPrintf("error opening file \"%s\"",
                                                    Tcl_GetString(name)));
        return false;
    }
    bool ok = true;
    for (;;) {
        void *buf = XML_GetBuffer(p, TCLEXPAT_READ_BLOCK);
        if (!buf) {
            TclExpatStopWithMessage(info, Tcl_NewStringObj("Out of memory\n", -1));
            ok = false;
            break;
        }
        size_t n = fread(buf, 1, TCLEXPAT_READ_BLOCK, fp);
        if (n == 0 && ferror(fp)) {
            TclExpatStopWithMessage(info, Tcl_ObjPrintf("error reading from file \"%s\"",
                                                        Tcl_GetString(name)));
            ok = false;
            break;
        }
        if (XML_ParseBuffer(p, (int) n, n == 0) != XML_STATUS_OK) {
            *expatFailed = true;
            ok = false;
            break;
        }
        if (info->status) { ok = false; break; }
        if (n == 0) break;
    }
    fclose(fp);
    return ok;
}

} // namespace

const char *ChunkConverter::convert(const char *s, int len, bool last, int *outLen) {
    if (carryLen == 0) {
        const unsigned char *t = reinterpret_cast<const unsigned char *>(s) + len - 3;
        if (last || len < 3 || !(t[0] == 0xED && t[1] >= 0xA0 && t[1] <= 0xAF)) {
            /* Nothing kept back and nothing to keep: no copy. */
            Tcl_DStringFree(&out);
            return tcldom_TclToUtf8(s, len, &out, outLen);
        }
    }
    Tcl_DStringSetLength(&joined, 0);
    if (carryLen) Tcl_DStringAppend(&joined, carry, carryLen);
    Tcl_DStringAppend(&joined, s, len);
    carryLen = 0;
    const char *p = Tcl_DStringValue(&joined);
    int n = Tcl_DStringLength(&joined);
    if (!last && n >= 3) {
        const unsigned char *t = reinterpret_cast<const unsigned char *>(p) + n - 3;
        if (t[0] == 0xED && t[1] >= 0xA0 && t[1] <= 0xAF) {
            memcpy(carry, t, 3);
            carryLen = 3;
            n -= 3;
        }
    }
    Tcl_DStringFree(&out);
    return tcldom_TclToUtf8(p, n, &out, outLen);
}

bool TclExpatChannelStillOpen(Tcl_Interp *interp, const char *name, Tcl_Channel chan) {
    if (Tcl_GetChannel(interp, name, nullptr) != chan) {
        Tcl_ResetResult(interp);
        return false;
    }
    return true;
}

int TclExpatRefuseFiles(Tcl_Interp *interp, int isSafe, const char *what) {
    if (!isSafe && !Tcl_IsSafe(interp)) return 0;
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("%s is not available in a safe interpreter", what));
    return 1;
}

/* Parses the entity data a script returned with the entity parser ep.
 * Returns false when parsing failed (the reason is either in `status` or
 * to be read from ep). */
bool TclExpatParseEntityData(ExpatParserInfo *info, XML_Parser ep, int type, Tcl_Obj *data,
                             bool *expatFailed) {
    Tcl_Interp *interp = info->interp;
    *expatFailed = false;
    if (type == 0) {                                  /* string */
        tcldom_Utf8Arg arg(data);
        const char *p = arg.str;
        int rem = arg.len;
        while (rem > TCLEXPAT_STRING_CHUNK - 1) {
            if (XML_Parse(ep, p, TCLEXPAT_STRING_CHUNK, 0) != XML_STATUS_OK) {
                *expatFailed = true;
                return false;
            }
            p += TCLEXPAT_STRING_CHUNK;
            rem -= TCLEXPAT_STRING_CHUNK;
            if (info->status) return false;
        }
        if (XML_Parse(ep, p, rem, 1) != XML_STATUS_OK) {
            *expatFailed = true;
            return false;
        }
        return info->status == 0;
    }
    if (type == 1) {                                  /* channel */
        const char *chanName = Tcl_GetString(data);
        int mode;
        Tcl_Channel chan = Tcl_GetChannel(interp, chanName, &mode);
        if (!chan) {
            TclExpatStopWithMessage(info, Tcl_NewStringObj(TclExpatEntitySyntaxMsg, -1));
            return false;
        }
        domChannelHold hold(chan);
        if (!(mode & TCL_READABLE)) {
            Tcl_UnregisterChannel(interp, chan);
            TclExpatStopWithMessage(info, Tcl_ObjPrintf(
                "channel \"%s\" returned by the externalentitycommand wasn't opened for reading",
                chanName));
            return false;
        }
        bool ok = feedRawChannel(info, ep, chan, chanName, expatFailed);
        if (TclExpatChannelStillOpen(interp, chanName, chan)) Tcl_UnregisterChannel(interp, chan);
        return ok;
    }
    /* filename */
    if (TclExpatRefuseFiles(interp, info->isSafe, "loading external entities from files")) {
        TclExpatStopWithMessage(info, Tcl_GetObjResult(interp));
        return false;
    }
    return feedFile(info, ep, data, expatFailed);
}

/* =========================================================================
 * Feeding the input
 * ========================================================================= */

/* Feeds the input to expat; a string ends the document when final is set
 * (channels and files always end it).  Returns false when expat reported a
 * failure (including a stop by a handler). */
static bool feedInput(Tcl_Interp *interp, ExpatParserInfo *info, TclExpatInputKind kind,
                      Tcl_Obj *data, bool freshDocument, int final) {
    switch (kind) {
    case PARSE_STRING: {
        /* Decoded text is UTF-8 whatever its declaration says. */
        if (freshDocument) XML_SetEncoding(info->parser, "UTF-8");
        /* A script feeding pieces may split a surrogate pair between two
         * calls: the converter keeps a trailing half for the next one. */
        int slen;
        const char *s = Tcl_GetStringFromObj(data, &slen);
        if (!info->converter) info->converter = new ChunkConverter();
        const char *p = info->converter->convert(s, slen, final != 0, &slen);
        int rem = slen;
        while (rem > TCLEXPAT_STRING_CHUNK - 1) {
            if (XML_Parse(info->parser, p, TCLEXPAT_STRING_CHUNK, 0) != XML_STATUS_OK) return false;
            p += TCLEXPAT_STRING_CHUNK;
            rem -= TCLEXPAT_STRING_CHUNK;
        }
        return XML_Parse(info->parser, p, rem, final) == XML_STATUS_OK;
    }
    case PARSE_CHANNEL: {
        const char *chanName = Tcl_GetString(data);
        int mode;
        Tcl_Channel chan = Tcl_GetChannel(interp, chanName, &mode);
        if (!chan) {
            TclExpatStopWithMessage(
                info, Tcl_ObjPrintf("\"%s\" isn't a Tcl channel in this interpreter", chanName));
            return false;
        }
        if (!(mode & TCL_READABLE)) {
            TclExpatStopWithMessage(
                info, Tcl_ObjPrintf("channel \"%s\" wasn't opened for reading", chanName));
            return false;
        }
        domChannelHold hold(chan);
        Tcl_DString enc;
        Tcl_DStringInit(&enc);
        Tcl_GetChannelOption(interp, chan, "-encoding", &enc);
        bool binary = strcmp(Tcl_DStringValue(&enc), "binary") == 0;
        Tcl_DStringFree(&enc);
        Tcl_ResetResult(interp);
        bool ok = true;
        bool expatFailed;
        if (binary) return feedRawChannel(info, info->parser, chan, chanName, &expatFailed);
        if (freshDocument) XML_SetEncoding(info->parser, "UTF-8");
        Tcl_Obj *buf = Tcl_NewObj();
        Tcl_IncrRefCount(buf);
        Tcl_SetObjLength(buf, 6144);
        Tcl_SetObjLength(buf, 0);
        ChunkConverter conv;
        for (;;) {
            int n = Tcl_ReadChars(chan, buf, TCLEXPAT_READ_CHARS, 0);
            if (n < 0) {
                TclExpatStopWithMessage(info,
                                        Tcl_ObjPrintf("error reading from channel \"%s\": %s",
                                                      chanName, Tcl_PosixError(interp)));
                ok = false;
                break;
            }
            int last = n < TCLEXPAT_READ_CHARS;
            int blen;
            const char *bytes = Tcl_GetStringFromObj(buf, &blen);
            int ulen;
            const char *u = conv.convert(bytes, blen, last, &ulen);
            if (XML_Parse(info->parser, u, ulen, last) != XML_STATUS_OK) {
                ok = false;
                break;
            }
            if (last) break;
            if (!TclExpatChannelStillOpen(interp, chanName, chan)) {
                TclExpatStopWithMessage(info, Tcl_ObjPrintf(
                    "channel \"%s\" was closed while it was parsed", chanName));
                ok = false;
                break;
            }
        }
        Tcl_DecrRefCount(buf);
        return ok;
    }
    case PARSE_FILE: {
        bool expatFailed;
        return feedFile(info, info->parser, data, &expatFailed);
    }
    }
    return false;
}

/* Parses one input and sets the command result.  final is what the input
 * is fed with: a handler changing -final meanwhile changes the next parse. */
int TclExpatParseInput(Tcl_Interp *interp, ExpatParserInfo *info, TclExpatInputKind kind,
                       Tcl_Obj *data, int final) {
    Tcl_ResetResult(interp);
    if (info->needsReset) {
        if (TclExpatInitializeParser(interp, info, 0) != TCL_OK) return TCL_ERROR;
    }
    TclExpatUpdateWantText(info);
    bool freshDocument = info->parsingState == 0;
    /* From here on C sets may stop the parse (also from initParseProc). */
    info->parsingState = 2;
    if (freshDocument) {
        for (CHandlerSet *cs = info->cHandlerSets; cs; cs = cs->next) {
            if (cs->initParseProc) cs->initParseProc(interp, cs->userData);
            if (cs->ignoreWhiteCDATAs) info->needWSCheck = 1;
        }
        for (TclHandlerSet *ts = info->tclHandlerSets; ts; ts = ts->next) {
            if (ts->ignoreWhiteCDATAs) info->needWSCheck = 1;
        }
    }
    bool ok = info->status == 0 && feedInput(interp, info, kind, data, freshDocument, final);
    if (ok && final && info->status == 0) TclExpatFlushText(info);
    info->parsingState = 1;
    TclExpatSweepRemovedCSets(info);

    if (info->status) {
        Tcl_Obj *result = info->result ? info->result : Tcl_NewObj();
        switch (info->status) {
        case TCL_RETURN:
            Tcl_ResetResult(interp);
            return TCL_OK;
        case TCL_ERROR:
            Tcl_SetObjResult(interp, result);
            if (info->resultOptions) {
                Tcl_IncrRefCount(result);
                Tcl_SetReturnOptions(interp, info->resultOptions);
                Tcl_SetObjResult(interp, result);
                Tcl_DecrRefCount(result);
            }
            return TCL_ERROR;
        case EXPAT_STATUS_MESSAGE:
            Tcl_SetObjResult(interp, result);
            return TCL_ERROR;
        default:
            Tcl_SetObjResult(interp, result);
            return info->status;
        }
    }
    if (!ok) {
        XML_Parser p = info->parser;
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("error \"%s\" at line %ld character %ld",
                                               XML_ErrorString(XML_GetErrorCode(p)),
                                               (long) XML_GetCurrentLineNumber(p),
                                               (long) XML_GetCurrentColumnNumber(p)));
        return TCL_ERROR;
    }
    return TCL_OK;
}
