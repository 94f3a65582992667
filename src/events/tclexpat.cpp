/*
 * tclexpat.cpp --
 *
 *	The event parser command ("expat", "xml::parser"): parser objects that
 *	drive expat over strings, channels and files and hand every event to
 *	named script handler sets, to C handler sets installed by other C code,
 *	and to an attached schema.  Also the C handler set functions exported
 *	through the stub table.
 *
 *	Lifetime rules that keep scripts from crashing the process:
 *	- While a parse call runs (parsingState 2) the record, its script sets
 *	  and its C sets are never freed.  Deleting the command then only marks
 *	  the record; the parse call frees it on its way out.  C sets removed
 *	  while parsing stay linked (with their procedures cleared) until the
 *	  parse call ends.
 *	- Once `status` is non-zero every callback returns at once.
 */

#include "events/tclexpat.h"
#include "dom/dom.h"
#include "script/tcldom.h"

#include <cstdio>
#include <cstring>
#include <cerrno>
#include <cfloat>
#include <cmath>

/* =========================================================================
 * Small helpers
 * ========================================================================= */

namespace {

enum : int { STRING_CHUNK = 8096, READ_BLOCK = 8192, READ_CHARS = 1024 };

/* Sets a value slot, keeping one reference. */
void setObj(Tcl_Obj **slot, Tcl_Obj *value) {
    if (value) Tcl_IncrRefCount(value);
    if (*slot) Tcl_DecrRefCount(*slot);
    *slot = value;
}

Tcl_Obj *utf8Obj(const char *s) {
    if (!s) return Tcl_NewObj();
    return tcldom_NewUtf8Obj(s, -1);
}

/* Whitespace-only in the sense of the handler sets: empty, or only space,
 * tab, line feed and carriage return. */
bool isWhiteSpace(const char *s, int len) {
    for (int i = 0; i < len; i++) {
        char c = s[i];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    }
    return true;
}

/* The file name of a Tcl value in the native encoding; false with the
 * error in the interpreter. */
bool nativeFileName(Tcl_Interp *interp, Tcl_Obj *name, Tcl_DString *ds) {
    if (Tcl_TranslateFileName(interp, Tcl_GetString(name), ds) == nullptr) return false;
    return true;
}

bool refuseFiles(Tcl_Interp *interp, int isSafe, const char *what) {
    return TclExpatRefuseFiles(interp, isSafe, what) != 0;
}

bool channelStillOpen(Tcl_Interp *interp, const char *name, Tcl_Channel chan) {
    return TclExpatChannelStillOpen(interp, name, chan);
}

TCL_DECLARE_MUTEX(parserCounterMutex)
int parserCounter = 0;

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
    return domChannelStillOpen(interp, name, chan);
}

int TclExpatRefuseFiles(Tcl_Interp *interp, int isSafe, const char *what) {
    if (!isSafe && !Tcl_IsSafe(interp)) return 0;
    Tcl_SetObjResult(interp, Tcl_ObjPrintf("%s is not available in a safe interpreter", what));
    return 1;
}

/* =========================================================================
 * Forward declarations
 * ========================================================================= */

static void TclExpatDeleteCmd(ClientData clientData);
static void TclExpatFreeRecord(ExpatParserInfo *info);
static int  TclExpatInitializeParser(Tcl_Interp *interp, ExpatParserInfo *info, int fullReset);
static void flushText(ExpatParserInfo *info);
static void setAllHandlers(ExpatParserInfo *info, XML_Parser parser);
static void setDefaultHandler(ExpatParserInfo *info);
static void freeCHandlerSetRecord(CHandlerSet *cs);

/* =========================================================================
 * Stopping the parse
 * ========================================================================= */

/* Stops expat and records why; the first stop wins. */
static void stopParse(ExpatParserInfo *info, int status, Tcl_Obj *result, Tcl_Obj *options) {
    if (info->status) return;
    info->status = status;
    setObj(&info->result, result);
    setObj(&info->resultOptions, options);
    if (info->parser) XML_StopParser(info->parser, XML_FALSE);
}

void TclExpatStopWithError(ExpatParserInfo *info, const char *message, int length) {
    if (info->status || info->parsingState != 2) return;
    stopParse(info, EXPAT_STATUS_MESSAGE, tcldom_NewUtf8Obj(message, length), nullptr);
}

/* Applies a handler script's result code for the set that ran it. */
static void TclExpatHandlerResult(ExpatParserInfo *info, TclHandlerSet *ts, int code) {
    Tcl_Interp *interp = info->interp;
    switch (code) {
    case TCL_OK:
        ts->status = 0;
        Tcl_ResetResult(interp);
        break;
    case TCL_ERROR: {
        Tcl_Obj *options = Tcl_GetReturnOptions(interp, code);
        Tcl_IncrRefCount(options);
        stopParse(info, TCL_ERROR, Tcl_GetObjResult(interp), options);
        Tcl_DecrRefCount(options);
        break;
    }
    case TCL_RETURN:
        stopParse(info, TCL_RETURN, Tcl_NewObj(), nullptr);
        break;
    case TCL_BREAK:
        ts->status = TCL_BREAK;
        Tcl_ResetResult(interp);
        break;
    case TCL_CONTINUE:
        ts->status = TCL_CONTINUE;
        ts->continueCount = 1;
        Tcl_ResetResult(interp);
        break;
    default:
        stopParse(info, code, Tcl_GetObjResult(interp), nullptr);
        break;
    }
}

/* Runs one script of a set with the event's words appended and returns
 * the Tcl result code (not yet applied). */
static int evalHandler(ExpatParserInfo *info, TclHandlerSet *ts, int slot, int n,
                       Tcl_Obj *const words[]) {
    Tcl_Interp *interp = info->interp;
    Tcl_Obj *script = ts->scripts[slot];
    int code;
    Tcl_Preserve(interp);
    if (slot <= H_CHARACTERDATA && ts->fast[slot]) {
        Tcl_Obj *objv[4];
        objv[0] = script;
        for (int i = 0; i < n; i++) objv[i + 1] = words[i];
        for (int i = 0; i <= n; i++) Tcl_IncrRefCount(objv[i]);
        code = Tcl_EvalObjv(interp, n + 1, objv, TCL_EVAL_GLOBAL);
        for (int i = 0; i <= n; i++) Tcl_DecrRefCount(objv[i]);
    } else {
        /* The script's words with the event's words appended, evaluated as
         * one command: what evaluating the extended list does, without
         * building that list. */
        Tcl_IncrRefCount(script);
        int len;
        Tcl_Obj **elems;
        code = Tcl_ListObjGetElements(interp, script, &len, &elems);
        if (code == TCL_OK && len == 0) {
            code = TCL_OK;                       /* nothing to call */
        } else if (code == TCL_OK) {
            Tcl_Obj *small[16];
            Tcl_Obj **objv = len + n <= 16 ? small
                : reinterpret_cast<Tcl_Obj **>(domAlloc((len + n) * sizeof(Tcl_Obj *)));
            for (int i = 0; i < len; i++) objv[i] = elems[i];
            for (int i = 0; i < n; i++) objv[len + i] = words[i];
            for (int i = 0; i < len + n; i++) Tcl_IncrRefCount(objv[i]);
            code = Tcl_EvalObjv(interp, len + n, objv, TCL_EVAL_GLOBAL);
            for (int i = 0; i < len + n; i++) Tcl_DecrRefCount(objv[i]);
            if (objv != small) domFree(objv);
        }
        Tcl_DecrRefCount(script);
    }
    if (Tcl_InterpDeleted(interp) && code == TCL_OK) code = TCL_ERROR;
    Tcl_Release(interp);
    return code;
}

static void callHandler(ExpatParserInfo *info, TclHandlerSet *ts, int slot, int n,
                        Tcl_Obj *const words[]) {
    int code = evalHandler(info, ts, slot, n, words);
    TclExpatHandlerResult(info, ts, code);
}

/* =========================================================================
 * Event dispatch
 * ========================================================================= */

/* Delivers one ordinary event: flushes text if asked, runs the Tcl sets'
 * scripts for slot (words built once, on first need) and then the C sets. */
template <typename Build, typename CCall>
static void dispatchEvent(ExpatParserInfo *info, int slot, bool flushFirst, Build build,
                          CCall ccall) {
    if (info->status) return;
    if (flushFirst) {
        flushText(info);
        if (info->status) return;
    }
    Tcl_Obj *words[8] = {};
    int n = -1;
    for (TclHandlerSet *ts = info->tclHandlerSets; ts; ts = ts->next) {
        if (ts->status == TCL_BREAK || ts->status == TCL_CONTINUE) continue;
        if (!ts->scripts[slot]) continue;
        if (n < 0) {
            n = build(words);
            for (int i = 0; i < n; i++) Tcl_IncrRefCount(words[i]);
        }
        callHandler(info, ts, slot, n, words);
        if (info->status) break;
    }
    for (int i = 0; i < n; i++) Tcl_DecrRefCount(words[i]);
    if (info->status) return;
    for (CHandlerSet *cs = info->cHandlerSets; cs; cs = cs->next) {
        ccall(cs);
        if (info->status) return;
    }
}

/* Schema failure: treated as a script error with the schema's message. */
static void schemaFailed(ExpatParserInfo *info) {
    stopParse(info, TCL_ERROR, Tcl_GetObjResult(info->interp), nullptr);
}

/* Text event: delivers the buffered character data once. */
static void flushText(ExpatParserInfo *info) {
    if (info->cdataLen == 0 || info->status) return;
    const char *text = info->cdata;
    int len = (int)info->cdataLen;        /* at most DOM_MAX_TEXT_LENGTH */
    int ws = -1;                          /* unknown yet */
    Tcl_Obj *textObj = nullptr;
    for (TclHandlerSet *ts = info->tclHandlerSets; ts; ts = ts->next) {
        if (ts->status == TCL_BREAK || ts->status == TCL_CONTINUE) continue;
        if (!ts->scripts[H_CHARACTERDATA]) continue;
        if (ts->ignoreWhiteCDATAs) {
            if (ws < 0) ws = isWhiteSpace(text, len);
            if (ws) continue;
        }
        if (!textObj) {
            textObj = tcldom_NewUtf8Obj(text, len);
            Tcl_IncrRefCount(textObj);
        }
        callHandler(info, ts, H_CHARACTERDATA, 1, &textObj);
        if (info->status) break;
    }
    if (textObj) Tcl_DecrRefCount(textObj);
    if (!info->status) {
        for (CHandlerSet *cs = info->cHandlerSets; cs; cs = cs->next) {
            if (!cs->characterdatacommand) continue;
            if (cs->ignoreWhiteCDATAs) {
                if (ws < 0) ws = isWhiteSpace(text, len);
                if (ws) continue;
            }
            cs->characterdatacommand(cs->userData, text, len);
            if (info->status) break;
        }
    }
    if (!info->status && info->schema && Sylv_schemaParserText) {
        int onlyWS = 0;
        int *wsp = nullptr;
        if (info->needWSCheck) {
            if (ws < 0) ws = isWhiteSpace(text, len);
            onlyWS = ws;
            wsp = &onlyWS;
        }
        if (Sylv_schemaParserText(info->interp, info->schema, text, len, wsp) != 0) {
            schemaFailed(info);
        }
    }
    info->cdataLen = 0;
}

/* Whether anybody receives text events; without receivers character data
 * is not even buffered. */
static void updateWantText(ExpatParserInfo *info) {
    int want = info->schema != nullptr;
    for (TclHandlerSet *ts = info->tclHandlerSets; ts && !want; ts = ts->next) {
        if (ts->scripts[H_CHARACTERDATA]) want = 1;
    }
    for (CHandlerSet *cs = info->cHandlerSets; cs && !want; cs = cs->next) {
        if (cs->characterdatacommand) want = 1;
    }
    info->wantText = want;
}

/* Collects character data; a run longer than one Tcl value can hold
 * stops the parse. */
static void XMLCALL characterData(void *userData, const XML_Char *s, int len) {
    ExpatParserInfo *info = static_cast<ExpatParserInfo *>(userData);
    if (info->status || !info->wantText || len <= 0) return;
    if ((size_t)len > DOM_MAX_TEXT_LENGTH - info->cdataLen) {
        stopParse(info, EXPAT_STATUS_MESSAGE,
                  Tcl_ObjPrintf("%s at line %ld character %ld", domTextTooLongMsg,
                                (long) XML_GetCurrentLineNumber(info->parser),
                                (long) XML_GetCurrentColumnNumber(info->parser)),
                  nullptr);
        return;
    }
    size_t need = info->cdataLen + (size_t)len;
    if (need > info->cdataCap) {
        size_t cap = info->cdataCap ? info->cdataCap : 256;
        while (cap < need) cap *= 2;
        if (cap > DOM_MAX_TEXT_LENGTH) cap = DOM_MAX_TEXT_LENGTH;
        info->cdata = static_cast<char *>(domRealloc(info->cdata, cap));
        info->cdataCap = cap;
    }
    memcpy(info->cdata + info->cdataLen, s, (size_t)len);
    info->cdataLen = need;
}

static Tcl_Obj *attributeList(const char **atts) {
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    for (const char **a = atts; a && a[0]; a += 2) {
        Tcl_ListObjAppendElement(nullptr, list, utf8Obj(a[0]));
        Tcl_ListObjAppendElement(nullptr, list, utf8Obj(a[1]));
    }
    return list;
}

static void XMLCALL startElement(void *userData, const XML_Char *name, const XML_Char **atts) {
    ExpatParserInfo *info = static_cast<ExpatParserInfo *>(userData);
    if (info->status) return;
    flushText(info);
    if (info->status) return;
    Tcl_Obj *words[2] = {nullptr, nullptr};
    for (TclHandlerSet *ts = info->tclHandlerSets; ts; ts = ts->next) {
        if (ts->status == TCL_CONTINUE) {
            ts->continueCount++;
            continue;
        }
        if (ts->status == TCL_BREAK || !ts->scripts[H_ELEMENTSTART]) continue;
        if (!words[0]) {
            words[0] = utf8Obj(name);
            words[1] = attributeList(atts);
            Tcl_IncrRefCount(words[0]);
            Tcl_IncrRefCount(words[1]);
        }
        callHandler(info, ts, H_ELEMENTSTART, 2, words);
        if (info->status) break;
    }
    if (words[0]) {
        Tcl_DecrRefCount(words[0]);
        Tcl_DecrRefCount(words[1]);
    }
    if (info->status) return;
    for (CHandlerSet *cs = info->cHandlerSets; cs; cs = cs->next) {
        if (!cs->elementstartcommand) continue;
        cs->elementstartcommand(cs->userData, name, atts);
        if (info->status) return;
    }
    if (info->schema && Sylv_schemaParserStart) {
        if (Sylv_schemaParserStart(info->interp, info->schema, name, atts,
                                   info->namespaces ? (unsigned char) info->nsSeparator : -1)) {
            schemaFailed(info);
        }
    }
}

static void XMLCALL endElement(void *userData, const XML_Char *name) {
    ExpatParserInfo *info = static_cast<ExpatParserInfo *>(userData);
    if (info->status) return;
    flushText(info);
    if (info->status) return;
    Tcl_Obj *nameObj = nullptr;
    for (TclHandlerSet *ts = info->tclHandlerSets; ts; ts = ts->next) {
        if (ts->status == TCL_CONTINUE) {
            if (--ts->continueCount > 0) continue;
            ts->status = 0;
        }
        if (ts->status == TCL_BREAK || !ts->scripts[H_ELEMENTEND]) continue;
        if (!nameObj) {
            nameObj = utf8Obj(name);
            Tcl_IncrRefCount(nameObj);
        }
        callHandler(info, ts, H_ELEMENTEND, 1, &nameObj);
        if (info->status) break;
    }
    if (nameObj) Tcl_DecrRefCount(nameObj);
    if (info->status) return;
    for (CHandlerSet *cs = info->cHandlerSets; cs; cs = cs->next) {
        if (!cs->elementendcommand) continue;
        cs->elementendcommand(cs->userData, name);
        if (info->status) return;
    }
    if (info->schema && Sylv_schemaParserEnd) {
        if (Sylv_schemaParserEnd(info->interp, info->schema)) schemaFailed(info);
    }
}

static void XMLCALL startNamespaceDecl(void *userData, const XML_Char *prefix,
                                       const XML_Char *uri) {
    ExpatParserInfo *info = static_cast<ExpatParserInfo *>(userData);
    dispatchEvent(info, H_STARTNAMESPACEDECL, false,
        [&](Tcl_Obj **w) { w[0] = utf8Obj(prefix); w[1] = utf8Obj(uri); return 2; },
        [&](CHandlerSet *cs) {
            if (cs->startnamespacedeclcommand) cs->startnamespacedeclcommand(cs->userData, prefix, uri);
        });
}

static void XMLCALL endNamespaceDecl(void *userData, const XML_Char *prefix) {
    ExpatParserInfo *info = static_cast<ExpatParserInfo *>(userData);
    dispatchEvent(info, H_ENDNAMESPACEDECL, false,
        [&](Tcl_Obj **w) { w[0] = utf8Obj(prefix); return 1; },
        [&](CHandlerSet *cs) {
            if (cs->endnamespacedeclcommand) cs->endnamespacedeclcommand(cs->userData, prefix);
        });
}

static void XMLCALL processingInstruction(void *userData, const XML_Char *target,
                                          const XML_Char *data) {
    ExpatParserInfo *info = static_cast<ExpatParserInfo *>(userData);
    dispatchEvent(info, H_PI, true,
        [&](Tcl_Obj **w) { w[0] = utf8Obj(target); w[1] = utf8Obj(data); return 2; },
        [&](CHandlerSet *cs) {
            if (cs->processinginstructioncommand)
                cs->processinginstructioncommand(cs->userData, target, data);
        });
}

static void XMLCALL defaultHandler(void *userData, const XML_Char *s, int len) {
    ExpatParserInfo *info = static_cast<ExpatParserInfo *>(userData);
    dispatchEvent(info, H_DEFAULT, true,
        [&](Tcl_Obj **w) { w[0] = tcldom_NewUtf8Obj(s, len); return 1; },
        [&](CHandlerSet *cs) {
            if (cs->defaultcommand) cs->defaultcommand(cs->userData, s, len);
        });
}

static void XMLCALL notationDecl(void *userData, const XML_Char *name, const XML_Char *base,
                                 const XML_Char *systemId, const XML_Char *publicId) {
    ExpatParserInfo *info = static_cast<ExpatParserInfo *>(userData);
    dispatchEvent(info, H_NOTATIONDECL, true,
        [&](Tcl_Obj **w) {
            w[0] = utf8Obj(name); w[1] = utf8Obj(base);
            w[2] = utf8Obj(systemId); w[3] = utf8Obj(publicId);
            return 4;
        },
        [&](CHandlerSet *cs) {
            if (cs->notationdeclcommand)
                cs->notationdeclcommand(cs->userData, name, base, systemId, publicId);
        });
}

static void XMLCALL commentHandler(void *userData, const XML_Char *data) {
    ExpatParserInfo *info = static_cast<ExpatParserInfo *>(userData);
    dispatchEvent(info, H_COMMENT, true,
        [&](Tcl_Obj **w) { w[0] = utf8Obj(data); return 1; },
        [&](CHandlerSet *cs) {
            if (cs->commentcommand) cs->commentcommand(cs->userData, data);
        });
}

static int XMLCALL notStandalone(void *userData) {
    ExpatParserInfo *info = static_cast<ExpatParserInfo *>(userData);
    dispatchEvent(info, H_NOTSTANDALONE, true,
        [&](Tcl_Obj **) { return 0; },
        [&](CHandlerSet *cs) {
            if (cs->notstandalonecommand) cs->notstandalonecommand(cs->userData);
        });
    return 1;
}

static void XMLCALL startCdata(void *userData) {
    ExpatParserInfo *info = static_cast<ExpatParserInfo *>(userData);
    dispatchEvent(info, H_STARTCDATA, true,
        [&](Tcl_Obj **) { return 0; },
        [&](CHandlerSet *cs) {
            if (cs->startcdatasectioncommand) cs->startcdatasectioncommand(cs->userData);
        });
}

static void XMLCALL endCdata(void *userData) {
    ExpatParserInfo *info = static_cast<ExpatParserInfo *>(userData);
    dispatchEvent(info, H_ENDCDATA, true,
        [&](Tcl_Obj **) { return 0; },
        [&](CHandlerSet *cs) {
            if (cs->endcdatasectioncommand) cs->endcdatasectioncommand(cs->userData);
        });
}

/* The content model as a nested list {type quantifier name children},
 * built with an explicit stack so that deep models cannot overflow the C
 * stack. */
static Tcl_Obj *contentModelList(XML_Content *root) {
    static const char *const types[] = {"", "EMPTY", "ANY", "MIXED", "NAME", "CHOICE", "SEQ"};
    static const char *const quants[] = {"", "?", "*", "+"};
    struct Frame {
        XML_Content *c;
        unsigned int next;
        Tcl_Obj *children;
    };
    int cap = 16, top = 0;
    Frame *stack = static_cast<Frame *>(domAlloc(cap * sizeof(Frame)));
    stack[0] = {root, 0, nullptr};
    Tcl_Obj *result = nullptr;
    while (top >= 0) {
        Frame *f = &stack[top];
        if (f->next < f->c->numchildren) {
            XML_Content *child = &f->c->children[f->next++];
            if (top + 1 == cap) {
                cap *= 2;
                stack = static_cast<Frame *>(domRealloc(stack, cap * sizeof(Frame)));
            }
            stack[++top] = {child, 0, nullptr};
            continue;
        }
        unsigned type = f->c->type, quant = f->c->quant;
        Tcl_Obj *elems[4];
        elems[0] = Tcl_NewStringObj(type < 7 ? types[type] : "", -1);
        elems[1] = Tcl_NewStringObj(quant < 4 ? quants[quant] : "", -1);
        elems[2] = utf8Obj(f->c->name);
        elems[3] = f->children ? f->children : Tcl_NewObj();
        Tcl_Obj *model = Tcl_NewListObj(4, elems);
        top--;
        if (top < 0) {
            result = model;
        } else {
            Frame *parent = &stack[top];
            if (!parent->children) parent->children = Tcl_NewListObj(0, nullptr);
            Tcl_ListObjAppendElement(nullptr, parent->children, model);
        }
    }
    domFree(stack);
    return result;
}

static void freeContentModels(ExpatParserInfo *info) {
    ExpatContentModel *m = info->contentModels;
    while (m) {
        ExpatContentModel *next = m->next;
        if (info->parser) XML_FreeContentModel(info->parser, m->content);
        domFree(m);
        m = next;
    }
    info->contentModels = nullptr;
}

static void XMLCALL elementDecl(void *userData, const XML_Char *name, XML_Content *model) {
    ExpatParserInfo *info = static_cast<ExpatParserInfo *>(userData);
    /* Kept (and freed later) whatever happens to this event. */
    ExpatContentModel *keep = static_cast<ExpatContentModel *>(domAlloc(sizeof(*keep)));
    keep->content = model;
    keep->next = info->contentModels;
    info->contentModels = keep;
    dispatchEvent(info, H_ELEMENTDECL, true,
        [&](Tcl_Obj **w) { w[0] = utf8Obj(name); w[1] = contentModelList(model); return 2; },
        [&](CHandlerSet *cs) {
            if (cs->elementdeclcommand) cs->elementdeclcommand(cs->userData, name, model);
        });
}

static void XMLCALL attlistDecl(void *userData, const XML_Char *elname, const XML_Char *attname,
                                const XML_Char *attType, const XML_Char *dflt, int isrequired) {
    ExpatParserInfo *info = static_cast<ExpatParserInfo *>(userData);
    dispatchEvent(info, H_ATTLISTDECL, true,
        [&](Tcl_Obj **w) {
            w[0] = utf8Obj(elname); w[1] = utf8Obj(attname); w[2] = utf8Obj(attType);
            w[3] = utf8Obj(dflt); w[4] = Tcl_NewIntObj(isrequired);
            return 5;
        },
        [&](CHandlerSet *cs) {
            if (cs->attlistdeclcommand)
                cs->attlistdeclcommand(cs->userData, elname, attname, attType, dflt, isrequired);
        });
}

static void XMLCALL startDoctypeDecl(void *userData, const XML_Char *doctypeName,
                                     const XML_Char *sysid, const XML_Char *pubid,
                                     int hasInternalSubset) {
    ExpatParserInfo *info = static_cast<ExpatParserInfo *>(userData);
    dispatchEvent(info, H_STARTDOCTYPE, true,
        [&](Tcl_Obj **w) {
            w[0] = utf8Obj(doctypeName);
            w[1] = sysid ? utf8Obj(sysid) : Tcl_NewStringObj("NULL", 4);
            w[2] = pubid ? utf8Obj(pubid) : Tcl_NewStringObj("NULL", 4);
            w[3] = Tcl_NewIntObj(hasInternalSubset);
            return 4;
        },
        [&](CHandlerSet *cs) {
            if (cs->startdoctypedeclcommand)
                cs->startdoctypedeclcommand(cs->userData, doctypeName, sysid, pubid,
                                            hasInternalSubset);
        });
}

static void XMLCALL endDoctypeDecl(void *userData) {
    ExpatParserInfo *info = static_cast<ExpatParserInfo *>(userData);
    dispatchEvent(info, H_ENDDOCTYPE, true,
        [&](Tcl_Obj **) { return 0; },
        [&](CHandlerSet *cs) {
            if (cs->enddoctypedeclcommand) cs->enddoctypedeclcommand(cs->userData);
        });
    freeContentModels(info);
}

static void XMLCALL xmlDecl(void *userData, const XML_Char *version, const XML_Char *encoding,
                            int standalone) {
    ExpatParserInfo *info = static_cast<ExpatParserInfo *>(userData);
    dispatchEvent(info, H_XMLDECL, false,
        [&](Tcl_Obj **w) {
            w[0] = utf8Obj(version); w[1] = utf8Obj(encoding);
            w[2] = standalone < 0 ? Tcl_NewObj() : Tcl_NewIntObj(standalone);
            return 3;
        },
        [&](CHandlerSet *cs) {
            if (cs->xmldeclcommand) cs->xmldeclcommand(cs->userData, version, encoding, standalone);
        });
}

static void XMLCALL entityDecl(void *userData, const XML_Char *entityName, int isParameterEntity,
                               const XML_Char *value, int valueLength, const XML_Char *base,
                               const XML_Char *systemId, const XML_Char *publicId,
                               const XML_Char *notationName) {
    ExpatParserInfo *info = static_cast<ExpatParserInfo *>(userData);
    dispatchEvent(info, H_ENTITYDECL, true,
        [&](Tcl_Obj **w) {
            w[0] = utf8Obj(entityName);
            w[1] = Tcl_NewIntObj(isParameterEntity);
            w[2] = value ? tcldom_NewUtf8Obj(value, valueLength) : Tcl_NewObj();
            w[3] = utf8Obj(base); w[4] = utf8Obj(systemId); w[5] = utf8Obj(publicId);
            w[6] = utf8Obj(notationName);
            return 7;
        },
        [&](CHandlerSet *cs) {
            if (cs->entitydeclcommand)
                cs->entitydeclcommand(cs->userData, entityName, isParameterEntity, value,
                                      valueLength, base, systemId, publicId, notationName);
        });
}

/* Unknown encodings: refused when any script handler set exists; else
 * accepted only when a C set fills in the encoding record. */
static int XMLCALL unknownEncoding(void *encodingHandlerData, const XML_Char *name,
                                   XML_Encoding *encInfo) {
    ExpatParserInfo *info = static_cast<ExpatParserInfo *>(encodingHandlerData);
    if (info->status) return XML_STATUS_ERROR;
    flushText(info);
    if (info->status) return XML_STATUS_ERROR;
    if (info->tclHandlerSets) {
        Tcl_SetObjResult(info->interp, Tcl_NewStringObj("not implemented", -1));
        return XML_STATUS_ERROR;
    }
    int accepted = XML_STATUS_ERROR;
    for (CHandlerSet *cs = info->cHandlerSets; cs; cs = cs->next) {
        if (!cs->unknownencodingcommand) continue;
        if (cs->unknownencodingcommand(cs->userData, name, encInfo) == XML_STATUS_OK) {
            accepted = XML_STATUS_OK;
            break;
        }
        if (info->status) return XML_STATUS_ERROR;
    }
    return accepted;
}

/* Captures the markup of the current event (currentmarkup method). */
static void XMLCALL captureMarkup(void *userData, const XML_Char *s, int len) {
    ExpatParserInfo *info = static_cast<ExpatParserInfo *>(userData);
    info->currentMarkup = s;
    info->currentMarkupLength = len;
}

/* =========================================================================
 * External entities
 * ========================================================================= */

static void announceParser(ExpatParserInfo *info, XML_Parser parser) {
    for (CHandlerSet *cs = info->cHandlerSets; cs; cs = cs->next) {
        if (cs->parserResetProc) cs->parserResetProc(parser, cs->userData);
    }
}

static void stopWithMessage(ExpatParserInfo *info, Tcl_Obj *message) {
    stopParse(info, EXPAT_STATUS_MESSAGE, message, nullptr);
}

static const char entitySyntaxMsg[] =
    "The -externalentitycommand script has to return a Tcl list with 3 elements.\n"
    "Syntax: {string|channel|filename <baseurl> <data>}\n";

/* Parses the entity data a script returned with the entity parser ep.
 * Returns false when parsing failed (the reason is either in `status` or
 * to be read from ep). */
static bool parseEntityData(ExpatParserInfo *info, XML_Parser ep, int type, Tcl_Obj *data,
                            bool *expatFailed) {
    Tcl_Interp *interp = info->interp;
    *expatFailed = false;
    if (type == 0) {                                  /* string */
        tcldom_Utf8Arg arg(data);
        const char *p = arg.str;
        int rem = arg.len;
        while (rem > STRING_CHUNK - 1) {
            if (XML_Parse(ep, p, STRING_CHUNK, 0) != XML_STATUS_OK) {
                *expatFailed = true;
                return false;
            }
            p += STRING_CHUNK;
            rem -= STRING_CHUNK;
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
            stopWithMessage(info, Tcl_NewStringObj(entitySyntaxMsg, -1));
            return false;
        }
        domChannelHold hold(chan);
        if (!(mode & TCL_READABLE)) {
            Tcl_UnregisterChannel(interp, chan);
            stopWithMessage(info, Tcl_ObjPrintf(
                "channel \"%s\" returned by the externalentitycommand wasn't opened for reading",
                chanName));
            return false;
        }
        Tcl_Obj *buf = Tcl_NewObj();
        Tcl_IncrRefCount(buf);
        bool ok = true;
        for (;;) {
            Tcl_SetByteArrayLength(buf, 0);
            char block[READ_BLOCK];
            int n = Tcl_Read(chan, block, READ_BLOCK);
            if (n < 0) {
                stopWithMessage(info, Tcl_ObjPrintf("error reading from channel \"%s\": %s",
                                                    chanName, Tcl_PosixError(interp)));
                ok = false;
                break;
            }
            int last = n < READ_BLOCK;
            if (XML_Parse(ep, block, n, last) != XML_STATUS_OK) {
                *expatFailed = true;
                ok = false;
                break;
            }
            if (info->status) { ok = false; break; }
            if (last) break;
            if (!channelStillOpen(interp, chanName, chan)) {
                stopWithMessage(info, Tcl_ObjPrintf(
                    "channel \"%s\" was closed while it was parsed", chanName));
                ok = false;
                break;
            }
        }
        Tcl_DecrRefCount(buf);
        if (channelStillOpen(interp, chanName, chan)) Tcl_UnregisterChannel(interp, chan);
        return ok;
    }
    /* filename */
    if (refuseFiles(interp, info->isSafe, "loading external entities from files")) {
        stopWithMessage(info, Tcl_GetObjResult(interp));
        return false;
    }
    Tcl_DString native;
    if (!nativeFileName(interp, data, &native)) {
        stopWithMessage(info, Tcl_GetObjResult(interp));
        return false;
    }
    FILE *fp = fopen(Tcl_DStringValue(&native), "rb");
    Tcl_DStringFree(&native);
    if (!fp) {
        stopWithMessage(info, Tcl_ObjPrintf("error opening file \"%s\"", Tcl_GetString(data)));
        return false;
    }
    bool ok = true;
    for (;;) {
        void *buf = XML_GetBuffer(ep, READ_BLOCK);
        if (!buf) {
            stopWithMessage(info, Tcl_NewStringObj("Out of memory\n", -1));
            ok = false;
            break;
        }
        size_t n = fread(buf, 1, READ_BLOCK, fp);
        if (n == 0 && ferror(fp)) {
            stopWithMessage(info, Tcl_ObjPrintf("error reading from file \"%s\"",
                                                Tcl_GetString(data)));
            ok = false;
            break;
        }
        if (XML_ParseBuffer(ep, (int) n, n == 0) != XML_STATUS_OK) {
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

static int XMLCALL externalEntityRef(XML_Parser p, const XML_Char *context, const XML_Char *base,
                                     const XML_Char *systemId, const XML_Char *publicId) {
    ExpatParserInfo *info = static_cast<ExpatParserInfo *>(XML_GetUserData(p));
    Tcl_Interp *interp = info->interp;
    if (info->status) return XML_STATUS_ERROR;
    flushText(info);
    if (info->status) return XML_STATUS_ERROR;

    Tcl_Obj *words[3] = {nullptr, nullptr, nullptr};
    int handled = 0;
    for (TclHandlerSet *ts = info->tclHandlerSets; ts; ts = ts->next) {
        if (ts->status == TCL_BREAK || ts->status == TCL_CONTINUE) continue;
        if (!ts->scripts[H_EXTERNALENTITY]) continue;
        if (!words[0]) {
            words[0] = utf8Obj(base);
            words[1] = utf8Obj(systemId);
            words[2] = utf8Obj(publicId);
            for (auto &w : words) Tcl_IncrRefCount(w);
        }
        int code = evalHandler(info, ts, H_EXTERNALENTITY, 3, words);
        if (info->status) { handled = -1; break; }     /* e.g. deleted meanwhile */
        if (code == TCL_CONTINUE) {
            Tcl_ResetResult(interp);
            continue;
        }
        if (code == TCL_ERROR) {
            stopWithMessage(info, Tcl_GetObjResult(interp));
            handled = -1;
            break;
        }
        if (code != TCL_OK) {
            TclExpatHandlerResult(info, ts, code);
            handled = -1;
            break;
        }
        /* {type baseURL data} */
        Tcl_Obj *res = Tcl_GetObjResult(interp);
        Tcl_IncrRefCount(res);
        Tcl_ResetResult(interp);
        int len;
        Tcl_Obj **elems;
        static const char *const types[] = {"string", "channel", "filename", nullptr};
        int type = -1;
        if (Tcl_ListObjGetElements(nullptr, res, &len, &elems) != TCL_OK || len != 3
            || Tcl_GetIndexFromObj(nullptr, elems[0], types, "type", TCL_EXACT, &type)
                   != TCL_OK) {
            Tcl_DecrRefCount(res);
            stopWithMessage(info, Tcl_NewStringObj(entitySyntaxMsg, -1));
            handled = -1;
            break;
        }
        if (info->entityDepth >= EXPAT_MAX_ENTITY_DEPTH) {
            Tcl_DecrRefCount(res);
            stopWithMessage(info, Tcl_ObjPrintf(
                "external entities nested more than %d levels deep", EXPAT_MAX_ENTITY_DEPTH));
            handled = -1;
            break;
        }
        XML_Parser ep = XML_ExternalEntityParserCreate(p, context, nullptr);
        if (!ep) {
            Tcl_DecrRefCount(res);
            stopWithMessage(info,
                            Tcl_NewStringObj("unable to create expat external entity parser", -1));
            handled = -1;
            break;
        }
        {
            tcldom_Utf8Arg baseArg(elems[1]);
            XML_SetBase(ep, baseArg.str);
        }
        XML_Parser outer = info->parser;
        info->parser = ep;
        info->entityDepth++;
        announceParser(info, ep);
        bool expatFailed = false;
        bool ok = parseEntityData(info, ep, type, elems[2], &expatFailed);
        if (!ok && expatFailed && info->status == 0) {
            stopWithMessage(info, Tcl_ObjPrintf(
                "Not wellformed error \"%s\" while parsing external entity: \n\t%s\n"
                "at line %ld character %ld",
                XML_ErrorString(XML_GetErrorCode(ep)), systemId ? systemId : "",
                (long) XML_GetCurrentLineNumber(ep), (long) XML_GetCurrentColumnNumber(ep)));
        }
        if (info->status == 0) flushText(info);
        Tcl_DecrRefCount(res);
        info->entityDepth--;
        info->parser = outer;
        XML_ParserFree(ep);
        announceParser(info, outer);
        if (info->status) {
            /* The outer parser stops as well. */
            XML_StopParser(outer, XML_FALSE);
            handled = -1;
            break;
        }
        ts->status = 0;
        handled = 1;
        break;
    }
    if (words[0]) for (auto &w : words) Tcl_DecrRefCount(w);
    if (handled < 0 || info->status) return XML_STATUS_ERROR;
    if (handled) return XML_STATUS_OK;
    for (CHandlerSet *cs = info->cHandlerSets; cs; cs = cs->next) {
        if (!cs->externalentitycommand) continue;
        if (cs->externalentitycommand(cs->userData, context, base, systemId, publicId)) {
            return info->status ? XML_STATUS_ERROR : XML_STATUS_OK;
        }
        if (info->status) return XML_STATUS_ERROR;
    }
    return XML_STATUS_ERROR;
}

/* =========================================================================
 * Handler installation and initialisation
 * ========================================================================= */

static void setDefaultHandler(ExpatParserInfo *info) {
    if (info->noexpand) {
        XML_SetDefaultHandler(info->parser, defaultHandler);
    } else {
        XML_SetDefaultHandlerExpand(info->parser, defaultHandler);
    }
}

static void setAllHandlers(ExpatParserInfo *info, XML_Parser parser) {
    XML_SetElementHandler(parser, startElement, endElement);
    XML_SetNamespaceDeclHandler(parser, startNamespaceDecl, endNamespaceDecl);
    XML_SetCharacterDataHandler(parser, characterData);
    XML_SetProcessingInstructionHandler(parser, processingInstruction);
    XML_SetNotationDeclHandler(parser, notationDecl);
    XML_SetExternalEntityRefHandler(parser, externalEntityRef);
    XML_SetUnknownEncodingHandler(parser, unknownEncoding, info);
    XML_SetCommentHandler(parser, commentHandler);
    XML_SetNotStandaloneHandler(parser, notStandalone);
    XML_SetCdataSectionHandler(parser, startCdata, endCdata);
    XML_SetElementDeclHandler(parser, elementDecl);
    XML_SetAttlistDeclHandler(parser, attlistDecl);
    XML_SetDoctypeDeclHandler(parser, startDoctypeDecl, endDoctypeDecl);
    XML_SetXmlDeclHandler(parser, xmlDecl);
    XML_SetEntityDeclHandler(parser, entityDecl);
    setDefaultHandler(info);
    XML_SetUserData(parser, info);
}

/* Hands the stored billion-laughs limits to expat; 0 or the message. */
static const char *applyAmplificationLimits(ExpatParserInfo *info) {
#ifdef SYLV_EVENTS_BILLION_LAUGHS
    if (info->maxAmplification >= 1.0
        && !XML_SetBillionLaughsAttackProtectionMaximumAmplification(
               info->parser, (float) info->maxAmplification)) {
        return "The option \"-billionLaughsAttackProtectionMaximumAmplification\" requires "
               "a float >= 1.0 as argument.";
    }
    if (info->activationThreshold >= 1
        && !XML_SetBillionLaughsAttackProtectionActivationThreshold(
               info->parser, (unsigned long long) info->activationThreshold)) {
        return "The \"-billionLaughsAttackProtectionActivationThreshold\" requires a long > 0 "
               "as argument.";
    }
#else
    (void) info;
#endif
    return nullptr;
}

static int TclExpatInitializeParser(Tcl_Interp *interp, ExpatParserInfo *info, int fullReset) {
    if (!info->parser) {
        if (info->namespaces) {
            XML_Char sep = info->nsSeparator;
            info->parser = XML_ParserCreate_MM(nullptr, nullptr, &sep);
            if (!info->parser) {
                Tcl_SetObjResult(interp, Tcl_NewStringObj("unable to create expat parserNs", -1));
                return TCL_ERROR;
            }
        } else {
            info->parser = XML_ParserCreate_MM(nullptr, nullptr, nullptr);
            if (!info->parser) {
                Tcl_SetObjResult(interp, Tcl_NewStringObj("unable to create expat parser", -1));
                return TCL_ERROR;
            }
        }
    } else {
        freeContentModels(info);
        XML_ParserReset(info->parser, nullptr);
        info->inFullReset = fullReset;
        for (CHandlerSet *cs = info->cHandlerSets; cs; cs = cs->next) {
            if (cs->resetProc) cs->resetProc(interp, cs->userData);
        }
        info->inFullReset = 0;
    }
    /* The limits are applied after every reset, since expat's reset
     * forgets them. */
    if (const char *msg = applyAmplificationLimits(info)) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(msg, -1));
        return TCL_ERROR;
    }
    info->status = 0;
    setObj(&info->result, nullptr);
    setObj(&info->resultOptions, nullptr);
    info->cdataLen = 0;
    if (info->converter) info->converter->carryLen = 0;
    freeContentModels(info);
    info->needsReset = 0;
    info->parsingState = 0;
    if (info->schema && Sylv_schemaReset) Sylv_schemaReset(info->schema);
    if (fullReset) {
        info->final = 1;
        info->needWSCheck = 0;
        info->noexpand = 0;
        info->useForeignDTD = 0;
        info->paramEntityParsing = XML_PARAM_ENTITY_PARSING_NEVER;
        setObj(&info->baseURI, nullptr);
    } else if (info->baseURI) {
        tcldom_Utf8Arg base(info->baseURI);
        XML_SetBase(info->parser, base.str);
        setObj(&info->baseURI, nullptr);
    }
    XML_SetParamEntityParsing(info->parser, (XML_ParamEntityParsing) info->paramEntityParsing);
    XML_UseForeignDTD(info->parser, info->useForeignDTD ? XML_TRUE : XML_FALSE);
    setAllHandlers(info, info->parser);
    return TCL_OK;
}

/* =========================================================================
 * Handler sets
 * ========================================================================= */

static TclHandlerSet *CreateTclHandlerSet(const char *name) {
    TclHandlerSet *ts = static_cast<TclHandlerSet *>(domAllocZero(sizeof(TclHandlerSet)));
    ts->name = domStrdup(name);
    return ts;
}

static void freeTclHandlerSet(TclHandlerSet *ts) {
    for (auto &s : ts->scripts) {
        if (s) Tcl_DecrRefCount(s);
    }
    domFree(ts->name);
    domFree(ts);
}

static TclHandlerSet *findTclHandlerSet(ExpatParserInfo *info, const char *name) {
    for (TclHandlerSet *ts = info->tclHandlerSets; ts; ts = ts->next) {
        if (strcmp(ts->name, name) == 0) return ts;
    }
    return nullptr;
}

/* The "default" set at the head of the list, created there if needed. */
static TclHandlerSet *defaultHandlerSet(ExpatParserInfo *info) {
    TclHandlerSet *head = info->tclHandlerSets;
    if (head && strcmp(head->name, "default") == 0) return head;
    TclHandlerSet *ts = CreateTclHandlerSet("default");
    ts->next = head;
    info->tclHandlerSets = ts;
    return ts;
}

/* Unlinks and frees C sets removed while a parse ran. */
static void sweepRemovedCSets(ExpatParserInfo *info) {
    if (!info->cSetsRemoved) return;
    CHandlerSet **link = &info->cHandlerSets;
    while (*link) {
        CHandlerSet *cs = *link;
        if (!cs->name) {
            *link = cs->next;
            Tcl_Free(reinterpret_cast<char *>(cs));
        } else {
            link = &cs->next;
        }
    }
    info->cSetsRemoved = 0;
}

/* =========================================================================
 * configure and cget
 * ========================================================================= */

namespace {

enum SwitchId : int {
    S_FINAL, S_BASEURL, S_ELEMENTSTART, S_ELEMENTEND, S_CHARACTERDATA, S_PI, S_DEFAULT,
    S_NOTATIONDECL, S_EXTERNALENTITY, S_UNKNOWNENCODING, S_STARTNAMESPACEDECL,
    S_ENDNAMESPACEDECL, S_IGNOREWHITECDATA, S_USEFOREIGNDTD, S_NAMESPACE, S_NAMESPACESEPARATOR,
    S_BL_AMPLIFICATION, S_BL_THRESHOLD, S_COMMENT, S_NOTSTANDALONE, S_STARTCDATA, S_ENDCDATA,
    S_ELEMENTDECL, S_ATTLISTDECL, S_STARTDOCTYPE, S_ENDDOCTYPE, S_XMLDECL, S_PARAMENTITYPARSING,
    S_ENTITYDECL, S_IGNOREWHITESPACE, S_HANDLERSET, S_NOEXPAND, S_FASTCALL, S_VALIDATECMD
};

struct SwitchRow {
    const char *name;
    int id;
    int slot;             /* script slot, or -1 */
};

const SwitchRow switches[] = {
    {"-final", S_FINAL, -1},
    {"-baseurl", S_BASEURL, -1},
    {"-elementstartcommand", S_ELEMENTSTART, H_ELEMENTSTART},
    {"-elementendcommand", S_ELEMENTEND, H_ELEMENTEND},
    {"-characterdatacommand", S_CHARACTERDATA, H_CHARACTERDATA},
    {"-processinginstructioncommand", S_PI, H_PI},
    {"-defaultcommand", S_DEFAULT, H_DEFAULT},
    {"-notationdeclcommand", S_NOTATIONDECL, H_NOTATIONDECL},
    {"-externalentitycommand", S_EXTERNALENTITY, H_EXTERNALENTITY},
    {"-unknownencodingcommand", S_UNKNOWNENCODING, -1},
    {"-startnamespacedeclcommand", S_STARTNAMESPACEDECL, H_STARTNAMESPACEDECL},
    {"-endnamespacedeclcommand", S_ENDNAMESPACEDECL, H_ENDNAMESPACEDECL},
    {"-ignorewhitecdata", S_IGNOREWHITECDATA, -1},
    {"-useForeignDTD", S_USEFOREIGNDTD, -1},
    {"-namespace", S_NAMESPACE, -1},
    {"-namespaceseparator", S_NAMESPACESEPARATOR, -1},
    {"-billionLaughsAttackProtectionMaximumAmplification", S_BL_AMPLIFICATION, -1},
    {"-billionLaughsAttackProtectionActivationThreshold", S_BL_THRESHOLD, -1},
    {"-commentcommand", S_COMMENT, H_COMMENT},
    {"-notstandalonecommand", S_NOTSTANDALONE, H_NOTSTANDALONE},
    {"-startcdatasectioncommand", S_STARTCDATA, H_STARTCDATA},
    {"-endcdatasectioncommand", S_ENDCDATA, H_ENDCDATA},
    {"-elementdeclcommand", S_ELEMENTDECL, H_ELEMENTDECL},
    {"-attlistdeclcommand", S_ATTLISTDECL, H_ATTLISTDECL},
    {"-startdoctypedeclcommand", S_STARTDOCTYPE, H_STARTDOCTYPE},
    {"-enddoctypedeclcommand", S_ENDDOCTYPE, H_ENDDOCTYPE},
    {"-xmldeclcommand", S_XMLDECL, H_XMLDECL},
    {"-paramentityparsing", S_PARAMENTITYPARSING, -1},
    {"-entitydeclcommand", S_ENTITYDECL, H_ENTITYDECL},
    {"-ignorewhitespace", S_IGNOREWHITESPACE, -1},
    {"-handlerset", S_HANDLERSET, -1},
    {"-noexpand", S_NOEXPAND, -1},
    {"-fastcall", S_FASTCALL, -1},
    {"-validateCmd", S_VALIDATECMD, -1},
    {nullptr, 0, 0}
};

/* The readable switches (cget). */
const SwitchRow cgetSwitches[] = {
    {"-final", S_FINAL, -1},
    {"-baseurl", S_BASEURL, -1},
    {"-elementstartcommand", S_ELEMENTSTART, H_ELEMENTSTART},
    {"-elementendcommand", S_ELEMENTEND, H_ELEMENTEND},
    {"-characterdatacommand", S_CHARACTERDATA, H_CHARACTERDATA},
    {"-processinginstructioncommand", S_PI, H_PI},
    {"-defaultcommand", S_DEFAULT, H_DEFAULT},
    {"-notationdeclcommand", S_NOTATIONDECL, H_NOTATIONDECL},
    {"-externalentitycommand", S_EXTERNALENTITY, H_EXTERNALENTITY},
    {"-unknownencodingcommand", S_UNKNOWNENCODING, -1},
    {"-startnamespacedeclcommand", S_STARTNAMESPACEDECL, H_STARTNAMESPACEDECL},
    {"-endnamespacedeclcommand", S_ENDNAMESPACEDECL, H_ENDNAMESPACEDECL},
    {"-ignorewhitecdata", S_IGNOREWHITECDATA, -1},
    {"-useForeignDTD", S_USEFOREIGNDTD, -1},
    {"-namespace", S_NAMESPACE, -1},
    {"-namespaceseparator", S_NAMESPACESEPARATOR, -1},
    {"-commentcommand", S_COMMENT, H_COMMENT},
    {"-notstandalonecommand", S_NOTSTANDALONE, H_NOTSTANDALONE},
    {"-startcdatasectioncommand", S_STARTCDATA, H_STARTCDATA},
    {"-endcdatasectioncommand", S_ENDCDATA, H_ENDCDATA},
    {"-elementdeclcommand", S_ELEMENTDECL, H_ELEMENTDECL},
    {"-attlistdeclcommand", S_ATTLISTDECL, H_ATTLISTDECL},
    {"-startdoctypedeclcommand", S_STARTDOCTYPE, H_STARTDOCTYPE},
    {"-enddoctypedeclcommand", S_ENDDOCTYPE, H_ENDDOCTYPE},
    {"-xmldeclcommand", S_XMLDECL, H_XMLDECL},
    {"-paramentityparsing", S_PARAMENTITYPARSING, -1},
    {"-entitydeclcommand", S_ENTITYDECL, H_ENTITYDECL},
    {"-ignorewhitespace", S_IGNOREWHITESPACE, -1},
    {"-handlerset", S_HANDLERSET, -1},
    {"-noexpand", S_NOEXPAND, -1},
    {nullptr, 0, 0}
};

const char *const paramEntityParsingValues[] = {"always", "never", "notstandalone", nullptr};
const int paramEntityParsingModes[] = {XML_PARAM_ENTITY_PARSING_ALWAYS,
                                       XML_PARAM_ENTITY_PARSING_NEVER,
                                       XML_PARAM_ENTITY_PARSING_UNLESS_STANDALONE};

const char amplificationMsg[] =
    "The option \"-billionLaughsAttackProtectionMaximumAmplification\" requires a float >= 1.0 "
    "as argument.";
const char thresholdMsg[] =
    "The option \"-billionLaughsAttackProtectionActivationThreshold\" requires a long > 0 as "
    "argument.";

} // namespace

/* Applies options objv[first..objc-1] left to right.  objv is the whole
 * command, for wrong-number-of-arguments messages. */
static int configureOptions(Tcl_Interp *interp, ExpatParserInfo *info, int first, int objc,
                            Tcl_Obj *const objv[]);

static int TclExpatConfigure(Tcl_Interp *interp, ExpatParserInfo *info, int first, int objc,
                             Tcl_Obj *const objv[]) {
    int code = configureOptions(interp, info, first, objc, objv);
    updateWantText(info);
    return code;
}

static int configureOptions(Tcl_Interp *interp, ExpatParserInfo *info, int first, int objc,
                            Tcl_Obj *const objv[]) {
    TclHandlerSet *current = nullptr;
    for (int i = first; i < objc; i++) {
        int index;
        if (Tcl_GetIndexFromObjStruct(interp, objv[i], switches, sizeof(SwitchRow), "switch", 0,
                                      &index) != TCL_OK) {
            return TCL_ERROR;
        }
        const SwitchRow &row = switches[index];
        if (row.id == S_NAMESPACE) {
            if (!info->parser) info->namespaces = 1;
            continue;
        }
        if (i + 1 >= objc) {
            Tcl_WrongNumArgs(interp, i + 1, objv, "<value>");
            return TCL_ERROR;
        }
        Tcl_Obj *value = objv[++i];
        if (row.slot >= 0) {
            if (!current) current = defaultHandlerSet(info);
            /* An empty script removes the handler. */
            setObj(&current->scripts[row.slot], Tcl_GetCharLength(value) ? value : nullptr);
            if (row.slot <= H_CHARACTERDATA) {
                current->fast[row.slot] = 0;
                if (current->fastCall) {
                    Tcl_CmdInfo ci;
                    if (Tcl_GetCommandInfo(interp, Tcl_GetString(value), &ci)
                        && ci.isNativeObjectProc) {
                        current->fast[row.slot] = 1;
                    }
                }
            }
            continue;
        }
        int flag;
        switch (row.id) {
        case S_FINAL:
            if (Tcl_GetBooleanFromObj(interp, value, &flag) != TCL_OK) return TCL_ERROR;
            info->final = flag;
            break;
        case S_BASEURL:
            if (info->parser && !info->needsReset) {
                tcldom_Utf8Arg base(value);
                if (XML_SetBase(info->parser, base.str) != XML_STATUS_OK) {
                    Tcl_SetObjResult(interp, Tcl_NewStringObj("unable to set base URL", -1));
                    return TCL_ERROR;
                }
            } else {
                setObj(&info->baseURI, value);
            }
            break;
        case S_UNKNOWNENCODING:
            break;                                /* accepted and ignored */
        case S_IGNOREWHITECDATA:
        case S_IGNOREWHITESPACE:
            if (Tcl_GetBooleanFromObj(interp, value, &flag) != TCL_OK) return TCL_ERROR;
            if (!current) current = defaultHandlerSet(info);
            current->ignoreWhiteCDATAs = flag;
            if (flag) info->needWSCheck = 1;
            break;
        case S_USEFOREIGNDTD:
            if (Tcl_GetBooleanFromObj(interp, value, &flag) != TCL_OK) return TCL_ERROR;
            /* Stored in any case: every initialisation applies it; expat
             * refuses the change only once parsing has begun. */
            info->useForeignDTD = flag;
            if (info->parser) XML_UseForeignDTD(info->parser, flag ? XML_TRUE : XML_FALSE);
            break;
        case S_NAMESPACESEPARATOR: {
            int len;
            const char *s = Tcl_GetStringFromObj(value, &len);
            char sep;
            if (len == 0) {
                sep = 0;
            } else {
                Tcl_UniChar ch;
                int used = Tcl_UtfToUniChar(s, &ch);
                if (used != len || ch > 255) {
                    Tcl_SetObjResult(interp,
                                     Tcl_NewStringObj("invalid -namespaceseparator argument", -1));
                    return TCL_ERROR;
                }
                sep = (char) ch;
            }
            if (!info->parser) info->nsSeparator = sep;
            break;
        }
        case S_BL_AMPLIFICATION: {
            double d;
            if (Tcl_GetDoubleFromObj(nullptr, value, &d) != TCL_OK || !(d >= 1.0)
                || d > (double) FLT_MAX) {
                Tcl_SetObjResult(interp, Tcl_NewStringObj(amplificationMsg, -1));
                return TCL_ERROR;
            }
            info->maxAmplification = d;
#ifdef SYLV_EVENTS_BILLION_LAUGHS
            if (info->parser
                && !XML_SetBillionLaughsAttackProtectionMaximumAmplification(info->parser,
                                                                             (float) d)) {
                Tcl_SetObjResult(interp, Tcl_NewStringObj(amplificationMsg, -1));
                return TCL_ERROR;
            }
#endif
            break;
        }
        case S_BL_THRESHOLD: {
            long l;
            if (Tcl_GetLongFromObj(nullptr, value, &l) != TCL_OK || l <= 0) {
                Tcl_SetObjResult(interp, Tcl_NewStringObj(thresholdMsg, -1));
                return TCL_ERROR;
            }
            info->activationThreshold = l;
#ifdef SYLV_EVENTS_BILLION_LAUGHS
            if (info->parser
                && !XML_SetBillionLaughsAttackProtectionActivationThreshold(
                       info->parser, (unsigned long long) l)) {
                Tcl_SetObjResult(interp, Tcl_NewStringObj(thresholdMsg, -1));
                return TCL_ERROR;
            }
#endif
            break;
        }
        case S_PARAMENTITYPARSING: {
            int which;
            if (Tcl_GetIndexFromObj(interp, value, paramEntityParsingValues, "value", 0, &which)
                != TCL_OK) {
                return TCL_ERROR;
            }
            info->paramEntityParsing = paramEntityParsingModes[which];
            if (info->parser) {
                XML_SetParamEntityParsing(info->parser,
                                          (XML_ParamEntityParsing) info->paramEntityParsing);
            }
            break;
        }
        case S_HANDLERSET: {
            const char *name = Tcl_GetString(value);
            TclHandlerSet *ts = findTclHandlerSet(info, name);
            if (!ts) {
                ts = CreateTclHandlerSet(name);
                TclHandlerSet **link = &info->tclHandlerSets;
                while (*link) link = &(*link)->next;
                *link = ts;
            }
            current = ts;
            break;
        }
        case S_NOEXPAND:
            if (Tcl_GetBooleanFromObj(interp, value, &flag) != TCL_OK) return TCL_ERROR;
            info->noexpand = flag;
            if (info->parser) setDefaultHandler(info);
            break;
        case S_FASTCALL:
            if (Tcl_GetBooleanFromObj(interp, value, &flag) != TCL_OK) return TCL_ERROR;
            if (!current) current = defaultHandlerSet(info);
            current->fastCall = flag;
            break;
        case S_VALIDATECMD: {
            /* The schema is fed by the parse: it cannot change under it. */
            if (info->parsingState == 2) {
                Tcl_SetObjResult(interp, Tcl_NewStringObj(
                    "The -validateCmd option cannot be changed from within a callback", -1));
                return TCL_ERROR;
            }
            if (info->schema) {
                if (Sylv_schemaUnbindParser) Sylv_schemaUnbindParser(info->schema);
                info->schema = nullptr;
            }
            const char *name = Tcl_GetString(value);
            if (name[0] == '\0') break;
            SchemaData *schema = Sylv_schemaFromCommand ? Sylv_schemaFromCommand(interp, name)
                                                        : nullptr;
            if (!schema || !Sylv_schemaBindParser) {
                Tcl_SetObjResult(interp, Tcl_ObjPrintf(
                    "The \"-validateCmd\" argument \"%s\" is not a Sylv validation command.",
                    name));
                return TCL_ERROR;
            }
            if (Sylv_schemaBindParser(schema, 1)) {
                Tcl_SetObjResult(interp,
                                 Tcl_NewStringObj("The configured schema command is busy", -1));
                return TCL_ERROR;
            }
            info->schema = schema;
            break;
        }
        default:
            break;
        }
    }
    return TCL_OK;
}

/* cget ?-handlerset name? switch */
static int TclExpatCget(Tcl_Interp *interp, ExpatParserInfo *info, int objc,
                        Tcl_Obj *const objv[]) {
    TclHandlerSet *ts = info->tclHandlerSets;
    Tcl_Obj *switchObj;
    if (objc == 5) {
        if (strcmp(Tcl_GetString(objv[2]), "-handlerset") != 0) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj(
                "usage: parserObj cget ?-handlerset handlersetname? switch", -1));
            return TCL_ERROR;
        }
        const char *name = Tcl_GetString(objv[3]);
        ts = findTclHandlerSet(info, name);
        if (!ts && strcmp(name, "default") != 0) {
            Tcl_SetObjResult(interp, Tcl_ObjPrintf("invalid handlerset name: %s", name));
            return TCL_ERROR;
        }
        switchObj = objv[4];
    } else {
        switchObj = objv[2];
    }
    int index;
    if (Tcl_GetIndexFromObjStruct(interp, switchObj, cgetSwitches, sizeof(SwitchRow), "switch",
                                  0, &index) != TCL_OK) {
        return TCL_ERROR;
    }
    const SwitchRow &row = cgetSwitches[index];
    if (row.slot >= 0) {
        if (ts && ts->scripts[row.slot]) Tcl_SetObjResult(interp, ts->scripts[row.slot]);
        return TCL_OK;
    }
    switch (row.id) {
    case S_FINAL:
        Tcl_SetObjResult(interp, Tcl_NewBooleanObj(info->final));
        break;
    case S_BASEURL:
        if (info->parser && !info->needsReset) {
            const char *base = XML_GetBase(info->parser);
            if (base) Tcl_SetObjResult(interp, utf8Obj(base));
        } else if (info->baseURI) {
            Tcl_SetObjResult(interp, info->baseURI);
        }
        break;
    case S_UNKNOWNENCODING:
        break;
    case S_IGNOREWHITECDATA:
    case S_IGNOREWHITESPACE:
        Tcl_SetObjResult(interp, Tcl_NewBooleanObj(ts ? ts->ignoreWhiteCDATAs : 0));
        break;
    case S_USEFOREIGNDTD:
        Tcl_SetObjResult(interp, Tcl_NewIntObj(info->useForeignDTD));
        break;
    case S_NOEXPAND:
        Tcl_SetObjResult(interp, Tcl_NewIntObj(info->noexpand));
        break;
    case S_NAMESPACE:
        Tcl_SetObjResult(interp, Tcl_NewIntObj(info->namespaces));
        break;
    case S_PARAMENTITYPARSING:
        Tcl_SetObjResult(interp, Tcl_NewStringObj(
            info->paramEntityParsing == XML_PARAM_ENTITY_PARSING_ALWAYS ? "always"
            : info->paramEntityParsing == XML_PARAM_ENTITY_PARSING_UNLESS_STANDALONE
                ? "notstandalone" : "never", -1));
        break;
    case S_NAMESPACESEPARATOR:
        if (info->nsSeparator) {
            Tcl_UniChar ch = (unsigned char) info->nsSeparator;
            Tcl_SetObjResult(interp, Tcl_NewUnicodeObj(&ch, 1));
        }
        break;
    case S_HANDLERSET:
        Tcl_SetObjResult(interp, Tcl_NewStringObj("the -handlerset switch cannot be read", -1));
        return TCL_ERROR;
    default:
        break;
    }
    return TCL_OK;
}

/* =========================================================================
 * Feeding the input
 * ========================================================================= */

enum ParseKind { PARSE_STRING, PARSE_CHANNEL, PARSE_FILE };

/* Feeds the input to expat; a string ends the document when final is set
 * (channels and files always end it).  Returns false when expat reported a
 * failure (including a stop by a handler). */
static bool feedInput(Tcl_Interp *interp, ExpatParserInfo *info, ParseKind kind, Tcl_Obj *data,
                      bool freshDocument, int final) {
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
        while (rem > STRING_CHUNK - 1) {
            if (XML_Parse(info->parser, p, STRING_CHUNK, 0) != XML_STATUS_OK) return false;
            p += STRING_CHUNK;
            rem -= STRING_CHUNK;
        }
        return XML_Parse(info->parser, p, rem, final) == XML_STATUS_OK;
    }
    case PARSE_CHANNEL: {
        const char *chanName = Tcl_GetString(data);
        int mode;
        Tcl_Channel chan = Tcl_GetChannel(interp, chanName, &mode);
        if (!chan) {
            stopWithMessage(info, Tcl_ObjPrintf("\"%s\" isn't a Tcl channel in this interpreter",
                                                chanName));
            return false;
        }
        if (!(mode & TCL_READABLE)) {
            stopWithMessage(info, Tcl_ObjPrintf("channel \"%s\" wasn't opened for reading",
                                                chanName));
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
        if (binary) {
            char block[READ_BLOCK];
            for (;;) {
                int n = Tcl_Read(chan, block, READ_BLOCK);
                if (n < 0) {
                    stopWithMessage(info, Tcl_ObjPrintf("error reading from channel \"%s\": %s",
                                                        chanName, Tcl_PosixError(interp)));
                    return false;
                }
                int last = n < READ_BLOCK;
                if (XML_Parse(info->parser, block, n, last) != XML_STATUS_OK) return false;
                if (last) break;
                if (!channelStillOpen(interp, chanName, chan)) {
                    stopWithMessage(info, Tcl_ObjPrintf(
                        "channel \"%s\" was closed while it was parsed", chanName));
                    return false;
                }
            }
            return true;
        }
        if (freshDocument) XML_SetEncoding(info->parser, "UTF-8");
        Tcl_Obj *buf = Tcl_NewObj();
        Tcl_IncrRefCount(buf);
        Tcl_SetObjLength(buf, 6144);
        Tcl_SetObjLength(buf, 0);
        ChunkConverter conv;
        for (;;) {
            int n = Tcl_ReadChars(chan, buf, READ_CHARS, 0);
            if (n < 0) {
                stopWithMessage(info, Tcl_ObjPrintf("error reading from channel \"%s\": %s",
                                                    chanName, Tcl_PosixError(interp)));
                ok = false;
                break;
            }
            int last = n < READ_CHARS;
            int blen;
            const char *bytes = Tcl_GetStringFromObj(buf, &blen);
            int ulen;
            const char *u = conv.convert(bytes, blen, last, &ulen);
            if (XML_Parse(info->parser, u, ulen, last) != XML_STATUS_OK) {
                ok = false;
                break;
            }
            if (last) break;
            if (!channelStillOpen(interp, chanName, chan)) {
                stopWithMessage(info, Tcl_ObjPrintf(
                    "channel \"%s\" was closed while it was parsed", chanName));
                ok = false;
                break;
            }
        }
        Tcl_DecrRefCount(buf);
        return ok;
    }
    case PARSE_FILE: {
        Tcl_DString native;
        if (!nativeFileName(interp, data, &native)) {
            stopWithMessage(info, Tcl_GetObjResult(interp));
            return false;
        }
        FILE *fp = fopen(Tcl_DStringValue(&native), "rb");
        Tcl_DStringFree(&native);
        if (!fp) {
            stopWithMessage(info, Tcl_ObjPrintf("error opening file \"%s\"", Tcl_GetString(data)));
            return false;
        }
        bool ok = true;
        for (;;) {
            void *buf = XML_GetBuffer(info->parser, READ_BLOCK);
            if (!buf) {
                stopWithMessage(info, Tcl_NewStringObj("Out of memory\n", -1));
                ok = false;
                break;
            }
            size_t n = fread(buf, 1, READ_BLOCK, fp);
            if (n == 0 && ferror(fp)) {
                stopWithMessage(info, Tcl_ObjPrintf("error reading from file \"%s\"",
                                                    Tcl_GetString(data)));
                ok = false;
                break;
            }
            if (XML_ParseBuffer(info->parser, (int) n, n == 0) != XML_STATUS_OK) {
                ok = false;
                break;
            }
            if (n == 0) break;
        }
        fclose(fp);
        return ok;
    }
    }
    return false;
}

/* Parses one input and sets the command result.  final is what the input
 * is fed with: a handler changing -final meanwhile changes the next parse. */
static int TclExpatParse(Tcl_Interp *interp, ExpatParserInfo *info, ParseKind kind,
                         Tcl_Obj *data, int final) {
    Tcl_ResetResult(interp);
    if (info->needsReset) {
        if (TclExpatInitializeParser(interp, info, 0) != TCL_OK) return TCL_ERROR;
    }
    updateWantText(info);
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
    if (ok && final && info->status == 0) flushText(info);
    info->parsingState = 1;
    sweepRemovedCSets(info);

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

/* =========================================================================
 * The instance command
 * ========================================================================= */

namespace {

enum MethodId : int {
    M_CONFIGURE, M_CGET, M_CURRENTMARKUP, M_FREE, M_GET, M_PARSE, M_PARSECHANNEL, M_PARSEFILE,
    M_RESET, M_DELETE
};

const char *const options[] = {"configure", "cget", "currentmarkup", "free", "get", "parse",
                               "parsechannel", "parsefile", "reset", "delete", nullptr};

const char *const getSwitches[] = {"-specifiedattributecount", "-currentbytecount",
                                   "-currentlinenumber", "-currentcolumnnumber",
                                   "-currentbyteindex", nullptr};

} // namespace

int TclExpatInstanceCmd(ClientData clientData, Tcl_Interp *interp, int objc,
                        Tcl_Obj *const objv[]) {
    ExpatParserInfo *info = static_cast<ExpatParserInfo *>(clientData);
    if (objc < 2) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(
            "wrong # args: should be \"parserCmd method ?arg ...?\"", -1));
        return TCL_ERROR;
    }
    int method;
    if (Tcl_GetIndexFromObj(interp, objv[1], options, "option", 0, &method) != TCL_OK) {
        return TCL_ERROR;
    }
    switch ((MethodId) method) {
    case M_CONFIGURE:
        if (objc < 3) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj(
                "wrong # args: should be \"parserCmd configure <option> ?value ...?\"", -1));
            return TCL_ERROR;
        }
        return TclExpatConfigure(interp, info, 2, objc, objv);
    case M_CGET:
        if (objc != 3 && objc != 5) {
            Tcl_WrongNumArgs(interp, 2, objv, "?-handlerset handlersetname? switch");
            return TCL_ERROR;
        }
        return TclExpatCget(interp, info, objc, objv);
    case M_CURRENTMARKUP:
        if (objc != 2) {
            Tcl_WrongNumArgs(interp, 2, objv, nullptr);
            return TCL_ERROR;
        }
        if (info->parsingState == 2 && info->cdataLen == 0 && info->parser) {
            info->currentMarkup = nullptr;
            info->currentMarkupLength = 0;
            XML_SetDefaultHandlerExpand(info->parser, captureMarkup);
            XML_DefaultCurrent(info->parser);
            if (info->currentMarkup) {
                Tcl_SetObjResult(interp,
                                 tcldom_NewUtf8Obj(info->currentMarkup, info->currentMarkupLength));
            }
            info->currentMarkup = nullptr;
            info->currentMarkupLength = 0;
            setDefaultHandler(info);
        }
        return TCL_OK;
    case M_FREE:
    case M_DELETE:
        if (objc != 2) {
            Tcl_WrongNumArgs(interp, 2, objv, nullptr);
            return TCL_ERROR;
        }
        /* Refused from the parser's own handlers; deletion by other means
         * (rename, namespace or interpreter deletion) while parsing only
         * marks the record, and the parse call frees it when it returns. */
        if (info->parsingState == 2) {
            Tcl_SetObjResult(interp,
                             Tcl_NewStringObj("parser delete not allowed from within callback", -1));
            return TCL_ERROR;
        }
        if (info->schema) {
            if (Sylv_schemaUnbindParser) Sylv_schemaUnbindParser(info->schema);
            info->schema = nullptr;
        }
        Tcl_DeleteCommandFromToken(interp, info->cmd);
        return TCL_OK;
    case M_GET: {
        if (objc != 3) {
            Tcl_WrongNumArgs(interp, 2, objv, "<option>");
            return TCL_ERROR;
        }
        int which;
        if (Tcl_GetIndexFromObj(interp, objv[2], getSwitches, "switch", 0, &which) != TCL_OK) {
            return TCL_ERROR;
        }
        XML_Parser p = info->parser;
        switch (which) {
        case 0:
            Tcl_SetObjResult(interp, Tcl_NewIntObj(XML_GetSpecifiedAttributeCount(p)));
            break;
        case 1:
            Tcl_SetObjResult(interp, Tcl_NewWideIntObj(XML_GetCurrentByteCount(p)));
            break;
        case 2:
            Tcl_SetObjResult(interp, Tcl_NewWideIntObj((Tcl_WideInt) XML_GetCurrentLineNumber(p)));
            break;
        case 3:
            Tcl_SetObjResult(interp,
                             Tcl_NewWideIntObj((Tcl_WideInt) XML_GetCurrentColumnNumber(p)));
            break;
        case 4:
            Tcl_SetObjResult(interp, Tcl_NewWideIntObj((Tcl_WideInt) XML_GetCurrentByteIndex(p)));
            break;
        }
        return TCL_OK;
    }
    case M_PARSE:
    case M_PARSECHANNEL:
    case M_PARSEFILE: {
        if (objc != 3) {
            Tcl_WrongNumArgs(interp, 2, objv,
                             method == M_PARSE ? "<XML-String>"
                             : method == M_PARSECHANNEL ? "<Tcl-Channel>" : "<filename>");
            return TCL_ERROR;
        }
        if (info->parsingState == 2) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj("Parser already in use.", -1));
            return TCL_ERROR;
        }
        if (method == M_PARSEFILE && refuseFiles(interp, info->isSafe, "parsefile")) {
            return TCL_ERROR;
        }
        if (info->schema) {
            if (info->parsingState == 0 && Sylv_schemaIsBusy && Sylv_schemaIsBusy(info->schema)) {
                Tcl_SetObjResult(interp,
                                 Tcl_NewStringObj("The configured schema command is busy", -1));
                return TCL_ERROR;
            }
            if (Sylv_schemaSetParser) Sylv_schemaSetParser(info->schema, info->parser);
        }
        ParseKind kind = method == M_PARSE ? PARSE_STRING
                         : method == M_PARSECHANNEL ? PARSE_CHANNEL : PARSE_FILE;
        /* The document ends with this input when it is fed as final; that
         * decides the reset, whatever a handler sets -final to meanwhile. */
        int fedFinal = kind == PARSE_STRING ? info->final : 1;
        int result = TclExpatParse(interp, info, kind, objv[2], fedFinal);
        if (info->deleted) {
            /* Deleted by a handler: the error (or other result) is in the
             * interpreter; now the record goes. */
            TclExpatFreeRecord(info);
            return result;
        }
        if (result == TCL_ERROR) info->final = 1;
        if (result != TCL_OK || fedFinal || info->status) {
            info->needsReset = 1;
            if (info->schema && Sylv_schemaReset) Sylv_schemaReset(info->schema);
        }
        return result;
    }
    case M_RESET:
        if (objc != 2) {
            Tcl_WrongNumArgs(interp, 2, objv, nullptr);
            return TCL_ERROR;
        }
        if (info->parsingState == 2) {
            Tcl_SetObjResult(interp,
                             Tcl_NewStringObj("parser reset not allowed from within callback", -1));
            return TCL_ERROR;
        }
        return TclExpatInitializeParser(interp, info, 1);
    }
    return TCL_OK;
}

/* =========================================================================
 * Creation and deletion
 * ========================================================================= */

static void TclExpatFreeRecord(ExpatParserInfo *info) {
    Tcl_Interp *interp = info->interp;
    if (info->schema) {
        if (Sylv_schemaUnbindParser) Sylv_schemaUnbindParser(info->schema);
        info->schema = nullptr;
    }
    freeContentModels(info);
    if (info->parser) XML_ParserFree(info->parser);
    info->parser = nullptr;
    setObj(&info->name, nullptr);
    setObj(&info->result, nullptr);
    setObj(&info->resultOptions, nullptr);
    setObj(&info->baseURI, nullptr);
    domFree(info->cdata);
    delete info->converter;
    TclHandlerSet *ts = info->tclHandlerSets;
    while (ts) {
        TclHandlerSet *next = ts->next;
        freeTclHandlerSet(ts);
        ts = next;
    }
    CHandlerSet *cs = info->cHandlerSets;
    info->cHandlerSets = nullptr;
    while (cs) {
        CHandlerSet *next = cs->next;
        if (cs->name && cs->freeProc) cs->freeProc(interp, cs->userData);
        freeCHandlerSetRecord(cs);
        cs = next;
    }
    domFree(info);
}

static void TclExpatDeleteCmd(ClientData clientData) {
    ExpatParserInfo *info = static_cast<ExpatParserInfo *>(clientData);
    info->cmd = nullptr;
    if (info->parsingState == 2) {
        info->deleted = 1;
        stopParse(info, EXPAT_STATUS_MESSAGE,
                  Tcl_NewStringObj("parser deleted while it was parsing", -1), nullptr);
        return;
    }
    TclExpatFreeRecord(info);
}

/* expat ?name? ?-option value ...? */
int TclExpatObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    ExpatParserInfo *info = static_cast<ExpatParserInfo *>(domAllocZero(sizeof(ExpatParserInfo)));
    if (!info) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("unable to create parser", -1));
        return TCL_ERROR;
    }
    info->interp = interp;
    info->final = 1;
    info->nsSeparator = ':';
    info->paramEntityParsing = XML_PARAM_ENTITY_PARSING_NEVER;
    info->isSafe = clientData != nullptr || Tcl_IsSafe(interp);

    int first = 1;
    if (objc > 1 && Tcl_GetString(objv[1])[0] != '-') {
        setObj(&info->name, objv[1]);
        first = 2;
    } else {
        char buf[40];
        Tcl_CmdInfo ci;
        do {
            Tcl_MutexLock(&parserCounterMutex);
            int n = parserCounter++;
            Tcl_MutexUnlock(&parserCounterMutex);
            snprintf(buf, sizeof buf, "xmlparser%d", n);
        } while (Tcl_GetCommandInfo(interp, buf, &ci));
        setObj(&info->name, Tcl_NewStringObj(buf, -1));
    }
    if (TclExpatConfigure(interp, info, first, objc, objv) != TCL_OK
        || TclExpatInitializeParser(interp, info, 0) != TCL_OK) {
        TclExpatFreeRecord(info);
        return TCL_ERROR;
    }
    info->cmd = Tcl_CreateObjCommand(interp, Tcl_GetString(info->name), TclExpatInstanceCmd, info,
                                     TclExpatDeleteCmd);
    Tcl_SetObjResult(interp, info->name);
    return TCL_OK;
}

/* =========================================================================
 * C handler sets
 * ========================================================================= */

/* The parser record behind the command named by parserObj, or null when
 * that is no parser command. */
static ExpatParserInfo *parserFromObj(Tcl_Interp *interp, Tcl_Obj *parserObj) {
    if (!interp || !parserObj) return nullptr;
    Tcl_CmdInfo ci;
    if (!Tcl_GetCommandInfo(interp, Tcl_GetString(parserObj), &ci)) return nullptr;
    if (!ci.isNativeObjectProc || ci.objProc != TclExpatInstanceCmd) return nullptr;
    return static_cast<ExpatParserInfo *>(ci.objClientData);
}

int CheckExpatParserObj(Tcl_Interp *interp, Tcl_Obj *parserObj) {
    return parserFromObj(interp, parserObj) != nullptr;
}

/* Sets and their names are allocated with Tcl's allocator: a client whose
 * set could not be installed frees them with Tcl_Free. */
CHandlerSet *CHandlerSetCreate(const char *name) {
    CHandlerSet *cs = reinterpret_cast<CHandlerSet *>(Tcl_Alloc(sizeof(CHandlerSet)));
    memset(cs, 0, sizeof(*cs));
    if (!name) name = "";
    size_t len = strlen(name);
    cs->name = Tcl_Alloc((unsigned) len + 1);
    memcpy(cs->name, name, len + 1);
    return cs;
}

static void freeCHandlerSetRecord(CHandlerSet *cs) {
    if (cs->name) Tcl_Free(cs->name);
    Tcl_Free(reinterpret_cast<char *>(cs));
}

static CHandlerSet *findCHandlerSet(ExpatParserInfo *info, const char *name) {
    for (CHandlerSet *cs = info->cHandlerSets; cs; cs = cs->next) {
        if (cs->name && strcmp(cs->name, name) == 0) return cs;
    }
    return nullptr;
}

int CHandlerSetInstall(Tcl_Interp *interp, Tcl_Obj *parserObj, CHandlerSet *set) {
    ExpatParserInfo *info = parserFromObj(interp, parserObj);
    if (!info) return CHANDLERSET_NO_PARSER;
    if (!set || !set->name || findCHandlerSet(info, set->name)) return CHANDLERSET_NAME;
    set->next = nullptr;
    CHandlerSet **link = &info->cHandlerSets;
    while (*link) link = &(*link)->next;
    *link = set;
    if (set->ignoreWhiteCDATAs) info->needWSCheck = 1;
    updateWantText(info);
    return CHANDLERSET_OK;
}

int CHandlerSetRemove(Tcl_Interp *interp, Tcl_Obj *parserObj, const char *name) {
    ExpatParserInfo *info = parserFromObj(interp, parserObj);
    if (!info) return CHANDLERSET_NO_PARSER;
    CHandlerSet *cs = name ? findCHandlerSet(info, name) : nullptr;
    if (!cs) return CHANDLERSET_NAME;
    Tcl_Free(cs->name);
    cs->name = nullptr;
    CHandlerSet_FreeProc freeProc = cs->freeProc;
    void *userData = cs->userData;
    if (info->parsingState == 2) {
        /* Still linked until the parse call ends: clear what it would call. */
        CHandlerSet *next = cs->next;
        memset(cs, 0, sizeof(*cs));
        cs->next = next;
        info->cSetsRemoved = 1;
    } else {
        CHandlerSet **link = &info->cHandlerSets;
        while (*link != cs) link = &(*link)->next;
        *link = cs->next;
        freeCHandlerSetRecord(cs);
    }
    updateWantText(info);
    if (freeProc) freeProc(interp, userData);
    return CHANDLERSET_OK;
}

CHandlerSet *CHandlerSetGet(Tcl_Interp *interp, Tcl_Obj *parserObj, const char *name) {
    ExpatParserInfo *info = parserFromObj(interp, parserObj);
    if (!info || !name) return nullptr;
    return findCHandlerSet(info, name);
}

void *CHandlerSetGetUserData(Tcl_Interp *interp, Tcl_Obj *parserObj, const char *name) {
    CHandlerSet *cs = CHandlerSetGet(interp, parserObj, name);
    return cs ? cs->userData : nullptr;
}

ExpatParserInfo *GetExpatInfo(Tcl_Interp *interp, Tcl_Obj *parserObj) {
    return parserFromObj(interp, parserObj);
}

int CHandlerSetReportError(Tcl_Interp *interp, Tcl_Obj *parserObj, const char *message) {
    ExpatParserInfo *info = parserFromObj(interp, parserObj);
    if (!info) return CHANDLERSET_NO_PARSER;
    TclExpatStopWithError(info, message ? message : "", -1);
    return CHANDLERSET_OK;
}

XML_Parser GetExpatParser(Tcl_Interp *interp, Tcl_Obj *parserObj) {
    ExpatParserInfo *info = parserFromObj(interp, parserObj);
    return info ? info->parser : nullptr;
}

/* =========================================================================
 * Registration
 * ========================================================================= */

int TclExpat_Init(Tcl_Interp *interp, int isSafe) {
    /* Non-null client data marks a safe interpreter. */
    ClientData cd = isSafe ? (ClientData) interp : nullptr;
    Tcl_CreateObjCommand(interp, "expat", TclExpatObjCmd, cd, nullptr);
    Tcl_CreateObjCommand(interp, "xml::parser", TclExpatObjCmd, cd, nullptr);
    return TCL_OK;
}
