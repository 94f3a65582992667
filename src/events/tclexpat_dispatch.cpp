/*
 * tclexpat_dispatch.cpp --
 *
 *	Event dispatch of the parser command: every expat event goes to the
 *	script handler sets (with the words of the event), then to the C
 *	handler sets, then to an attached schema; the result code of a script
 *	steers the parse; external entities are resolved through the handler
 *	scripts or C sets and parsed in place.
 *
 *	Once `status` is non-zero every callback returns at once.
 */

#include "events/tclexpat.h"
#include "utf8/utf8.h"

#include <cstring>

/* =========================================================================
 * Stopping the parse
 * ========================================================================= */

/* Stops expat and records why; the first stop wins. */
void TclExpatStopParse(ExpatParserInfo *info, int status, Tcl_Obj *result, Tcl_Obj *options) {
    // Expat may still deliver a callback or two after it has been stopped, so the recorded status
    // is what keeps later handlers quiet. Testing it here also keeps a secondary failure from
    // replacing the first reason.
    if (info->status) return;
    info->status = status;
    TclExpatSetObj(&info->result, result);
    TclExpatSetObj(&info->resultOptions, options);
    // While an external entity is parsed, info->parser is the nested parser, so only that one
    // stops here. externalEntityRef passes the stop on to the parser around it.
    if (info->parser) XML_StopParser(info->parser, XML_FALSE);
}

void TclExpatStopWithError(ExpatParserInfo *info, const char *message, int length) {
    // Outside a running parse (parsingState other than 2) the call has no effect, so a message
    // reported too early or too late does not mark the parser as failed.
    if (info->status || info->parsingState != 2) return;
    TclExpatStopParse(info, EXPAT_STATUS_MESSAGE, tcldom_NewUtf8Obj(message, length), nullptr);
}

/* Applies a handler script's result code for the set that ran it. */
static void applyHandlerResult(ExpatParserInfo *info, TclHandlerSet *ts, int code) {
    // A script's code changes either the state of its own set (ts->status) or that of the whole
    // parse (info->status). Break and continue silence just this set; the other script sets, the C
    // sets and the schema go on receiving events.
    Tcl_Interp *interp = info->interp;
    switch (code) {
    case TCL_OK:
        ts->status = 0;
        Tcl_ResetResult(interp);
        break;
    case TCL_ERROR: {
        Tcl_Obj *options = Tcl_GetReturnOptions(interp, code);
        // This reference keeps the options dictionary alive across the call, also when an earlier
        // stop makes TclExpatStopParse return without storing it.
        Tcl_IncrRefCount(options);
        TclExpatStopParse(info, TCL_ERROR, Tcl_GetObjResult(interp), options);
        Tcl_DecrRefCount(options);
        break;
    }
    case TCL_RETURN:
        // A return ends the parse early with an empty result, whatever value the script returned.
        TclExpatStopParse(info, TCL_RETURN, Tcl_NewObj(), nullptr);
        break;
    case TCL_BREAK:
        // The event functions here skip a set in this state and do not clear it, so its scripts
        // stay silent for the events that follow.
        ts->status = TCL_BREAK;
        Tcl_ResetResult(interp);
        break;
    case TCL_CONTINUE:
        ts->status = TCL_CONTINUE;
        // The count is the number of open elements to skip, starting with the current one.
        // startElement raises it and endElement lowers it, and the set wakes up when it reaches
        // zero.
        ts->continueCount = 1;
        Tcl_ResetResult(interp);
        break;
    default:
        // An unusual code becomes the parse status itself: a script ending with code 7 leaves
        // status 7 along with its result.
        TclExpatStopParse(info, code, Tcl_GetObjResult(interp), nullptr);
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
    // A handler script may delete the interpreter that runs it. This keeps the structure readable
    // until the matching release, so the test after the evaluation can still look at it.
    Tcl_Preserve(interp);
    // On the fast path the whole script value is one command word and no list is parsed. The array
    // has room for that word and three event words, so a slot marked fast must not pass more than
    // three.
    if (slot <= H_CHARACTERDATA && ts->fast[slot]) {
        Tcl_Obj *objv[4];
        objv[0] = script;
        for (int i = 0; i < n; i++) objv[i + 1] = words[i];
        // The script may replace its own handler while it runs. The references taken here keep the
        // command and its arguments alive until the evaluation returns.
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
        // An empty script counts as a successful call, so applyHandlerResult treats it like any
        // handler that returned normally.
        if (code == TCL_OK && len == 0) {
            code = TCL_OK;                       /* nothing to call */
        } else if (code == TCL_OK) {
            Tcl_Obj *small[16];
            // The usual short command fits on the stack. A script of 12 words with the 5 words of
            // an attribute declaration makes 17 and goes to the heap.
            Tcl_Obj **objv = len + n <= 16 ? small
                : reinterpret_cast<Tcl_Obj **>(domAlloc((len + n) * sizeof(Tcl_Obj *)));
            for (int i = 0; i < len; i++) objv[i] = elems[i];
            for (int i = 0; i < n; i++) objv[len + i] = words[i];
            // Each word gets a reference of its own, because the script value may lose its list
            // form during the evaluation, and with it the elems array.
            for (int i = 0; i < len + n; i++) Tcl_IncrRefCount(objv[i]);
            code = Tcl_EvalObjv(interp, len + n, objv, TCL_EVAL_GLOBAL);
            for (int i = 0; i < len + n; i++) Tcl_DecrRefCount(objv[i]);
            if (objv != small) domFree(objv);
        }
        Tcl_DecrRefCount(script);
    }
    // With the interpreter gone no further script can run, so a normal return is turned into an
    // error, which makes the caller stop the parse.
    if (Tcl_InterpDeleted(interp) && code == TCL_OK) code = TCL_ERROR;
    Tcl_Release(interp);
    return code;
}

// Used where break and continue have their ordinary meaning. externalEntityRef calls evalHandler
// directly, since there a continue means that the set declines the entity.
static void callHandler(ExpatParserInfo *info, TclHandlerSet *ts, int slot, int n,
                        Tcl_Obj *const words[]) {
    int code = evalHandler(info, ts, slot, n, words);
    applyHandlerResult(info, ts, code);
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
    // Character data is buffered, so it has to go out before an event that follows it in the
    // document. A text handler may stop the parse, hence the second look at the status.
    if (flushFirst) {
        TclExpatFlushText(info);
        if (info->status) return;
    }
    // The largest event is the entity declaration with 7 words. A build function must not fill
    // more than 8.
    Tcl_Obj *words[8] = {};
    // A negative count means that the words are not built yet. It also makes the release loop
    // below do nothing when no script wanted the event.
    int n = -1;
    for (TclHandlerSet *ts = info->tclHandlerSets; ts; ts = ts->next) {
        if (ts->status == TCL_BREAK || ts->status == TCL_CONTINUE) continue;
        if (!ts->scripts[slot]) continue;
        if (n < 0) {
            /* a failed build has stopped the parse */
            if ((n = build(words)) < 0) return;
            for (int i = 0; i < n; i++) Tcl_IncrRefCount(words[i]);
        }
        callHandler(info, ts, slot, n, words);
        if (info->status) break;
    }
    // Reached after a stop too, so the words are released on either path before the status is
    // tested.
    for (int i = 0; i < n; i++) Tcl_DecrRefCount(words[i]);
    if (info->status) return;
    // A C set removed by its own callback stays linked while the parse runs, so cs->next can still
    // be read afterwards. A set installed by a callback is appended at the tail and therefore
    // still receives this same event.
    for (CHandlerSet *cs = info->cHandlerSets; cs; cs = cs->next) {
        ccall(cs);
        if (info->status) return;
    }
}

/* Event text (character data, markup, an entity's value) as a Tcl value,
 * checked: when it is too large for one, null, and the parse stops with
 * the message. */
static Tcl_Obj *eventText(ExpatParserInfo *info, const char *s, int len) {
    // The text need not be null-terminated; len gives its size in bytes.
    Tcl_Obj *obj = tcldom_NewUtf8ObjLarge(info->interp, s, (size_t)len);
    if (!obj) TclExpatStopParse(info, EXPAT_STATUS_MESSAGE, Tcl_GetObjResult(info->interp), nullptr);
    return obj;
}

/* Schema failure: treated as a script error with the schema's message. */
static void schemaFailed(ExpatParserInfo *info) {
    TclExpatStopParse(info, TCL_ERROR, Tcl_GetObjResult(info->interp), nullptr);
}

/* Text event: delivers the buffered character data once. */
void TclExpatFlushText(ExpatParserInfo *info) {
    // Callers can flush without looking first: an empty buffer yields no event, and after a stop
    // the pending text is not delivered.
    if (info->cdataLen == 0 || info->status) return;
    const char *text = info->cdata;
    int len = (int)info->cdataLen;        /* at most DOM_MAX_TEXT_LENGTH */
    // The white space scan runs at most once per flush and only when a receiver needs the answer:
    // -1 is unknown, 0 is no, anything else is yes. Script sets, C sets and the schema share the
    // result.
    int ws = -1;                          /* unknown yet */
    Tcl_Obj *textObj = nullptr;
    for (TclHandlerSet *ts = info->tclHandlerSets; ts; ts = ts->next) {
        if (ts->status == TCL_BREAK || ts->status == TCL_CONTINUE) continue;
        if (!ts->scripts[H_CHARACTERDATA]) continue;
        if (ts->ignoreWhiteCDATAs) {
            if (ws < 0) ws = TclExpatIsWhiteSpace(text, len);
            if (ws) continue;
        }
        if (!textObj) {
            // A failed conversion has already set the status, so leaving the loop also skips the C
            // sets and the schema.
            if (!(textObj = eventText(info, text, len))) break;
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
                if (ws < 0) ws = TclExpatIsWhiteSpace(text, len);
                if (ws) continue;
            }
            cs->characterdatacommand(cs->userData, text, len);
            if (info->status) break;
        }
    }
    if (!info->status && info->schema) {
        int onlyWS = 0;
        int *wsp = nullptr;
        // The schema hook gets a pointer to the white space answer only when needWSCheck is set,
        // and null otherwise. CHandlerSetInstall sets that flag for a C set that ignores white
        // space.
        if (info->needWSCheck) {
            if (ws < 0) ws = TclExpatIsWhiteSpace(text, len);
            onlyWS = ws;
            wsp = &onlyWS;
        }
        if (TclExpatGetSchemaHooks()->parserText(info->interp, info->schema, text, len, wsp) != 0) {
            schemaFailed(info);
        }
    }
    // Only the length is reset. The allocation stays in place and characterData fills it again
    // from the start.
    info->cdataLen = 0;
}

/* Whether anybody receives text events; without receivers character data
 * is not even buffered. */
void TclExpatUpdateWantText(ExpatParserInfo *info) {
    // The answer is cached in wantText, so this has to run after each change to the handler sets
    // or the schema, as CHandlerSetInstall and CHandlerSetRemove do. With a stale zero,
    // characterData would drop text that a new receiver expects.
    int want = info->schema != nullptr;
    for (TclHandlerSet *ts = info->tclHandlerSets; ts && !want; ts = ts->next) {
        if (ts->scripts[H_CHARACTERDATA]) want = 1;
    }
    // A C set removed during the parse is still in this list, but its procedures are cleared, so
    // it does not count as a receiver.
    for (CHandlerSet *cs = info->cHandlerSets; cs && !want; cs = cs->next) {
        if (cs->characterdatacommand) want = 1;
    }
    info->wantText = want;
}

/* Collects character data; a run longer than one Tcl value can hold
 * stops the parse. */
static void XMLCALL characterData(void *userData, const XML_Char *s, int len) {
    // Expat may split one run of text over several calls, for instance at line ends and entity
    // references. Gathering the pieces here lets TclExpatFlushText hand them out as a single
    // event.
    ExpatParserInfo *info = static_cast<ExpatParserInfo *>(userData);
    if (info->status || !info->wantText || len <= 0) return;
    // The buffered length never exceeds DOM_MAX_TEXT_LENGTH, so the subtraction cannot wrap,
    // whereas adding first might overflow.
    if ((size_t)len > DOM_MAX_TEXT_LENGTH - info->cdataLen) {
        TclExpatStopParse(info, EXPAT_STATUS_MESSAGE,
                          Tcl_ObjPrintf("%s at line %ld character %ld", domTextTooLongMsg,
                                        (long) XML_GetCurrentLineNumber(info->parser),
                                        (long) XML_GetCurrentColumnNumber(info->parser)),
                          nullptr);
        return;
    }
    size_t need = info->cdataLen + (size_t)len;
    if (need > info->cdataCap) {
        // Doubling keeps the number of reallocations low. With a capacity of 256, 200 bytes
        // buffered and 900 arriving, 1100 are needed and the capacity goes through 512 and 1024 to
        // 2048.
        size_t cap = info->cdataCap ? info->cdataCap : 256;
        while (cap < need) cap *= 2;
        // Clamping cannot make the buffer too small, because the length test above has already
        // ensured that need is within the same limit.
        if (cap > DOM_MAX_TEXT_LENGTH) cap = DOM_MAX_TEXT_LENGTH;
        info->cdata = static_cast<char *>(domRealloc(info->cdata, cap));
        info->cdataCap = cap;
    }
    memcpy(info->cdata + info->cdataLen, s, (size_t)len);
    info->cdataLen = need;
}

static Tcl_Obj *attributeList(const char **atts) {
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    // Expat passes names and values alternately and ends the array with a null name. The result is
    // a flat list, so a="1" b="2" becomes {a 1 b 2}, and an empty list when there are no
    // attributes.
    for (const char **a = atts; a && a[0]; a += 2) {
        Tcl_ListObjAppendElement(nullptr, list, TclExpatUtf8Obj(a[0]));
        Tcl_ListObjAppendElement(nullptr, list, TclExpatUtf8Obj(a[1]));
    }
    return list;
}

static void XMLCALL startElement(void *userData, const XML_Char *name, const XML_Char **atts) {
    ExpatParserInfo *info = static_cast<ExpatParserInfo *>(userData);
    if (info->status) return;
    // Text in front of the tag belongs before the element event, and a handler run by this flush
    // may stop the parse.
    TclExpatFlushText(info);
    if (info->status) return;
    Tcl_Obj *words[2] = {nullptr, nullptr};
    // This does not go through dispatchEvent because a set that is skipping an element has to
    // count the nested start tags, even if it has no start script.
    for (TclHandlerSet *ts = info->tclHandlerSets; ts; ts = ts->next) {
        if (ts->status == TCL_CONTINUE) {
            ts->continueCount++;
            continue;
        }
        if (ts->status == TCL_BREAK || !ts->scripts[H_ELEMENTSTART]) continue;
        if (!words[0]) {
            words[0] = TclExpatUtf8Obj(name);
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
    if (info->schema) {
        // The cast matters where char is signed: a separator byte of 0xFF would otherwise become
        // -1, the value that tells the schema hook that namespaces are off.
        int sep = info->namespaces ? (unsigned char) info->nsSeparator : -1;
        if (TclExpatGetSchemaHooks()->parserStart(info->interp, info->schema, name, atts, sep)) {
            schemaFailed(info);
        }
    }
}

static void XMLCALL endElement(void *userData, const XML_Char *name) {
    ExpatParserInfo *info = static_cast<ExpatParserInfo *>(userData);
    if (info->status) return;
    TclExpatFlushText(info);
    if (info->status) return;
    Tcl_Obj *nameObj = nullptr;
    for (TclHandlerSet *ts = info->tclHandlerSets; ts; ts = ts->next) {
        if (ts->status == TCL_CONTINUE) {
            // If the start script of a returns continue in <a><b/></a>, the count is 1, b raises
            // it to 2, the end of b lowers it to 1 and is skipped, and the end of a brings it to
            // 0. The set is then active again, so its end script does run for a itself.
            if (--ts->continueCount > 0) continue;
            ts->status = 0;
        }
        if (ts->status == TCL_BREAK || !ts->scripts[H_ELEMENTEND]) continue;
        if (!nameObj) {
            nameObj = TclExpatUtf8Obj(name);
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
    // The schema comes last and only sees the end tag if no script or C handler stopped the parse.
    if (info->schema) {
        if (TclExpatGetSchemaHooks()->parserEnd(info->interp, info->schema)) schemaFailed(info);
    }
}

static void XMLCALL startNamespaceDecl(void *userData, const XML_Char *prefix,
                                       const XML_Char *uri) {
    ExpatParserInfo *info = static_cast<ExpatParserInfo *>(userData);
    // Pending text is not flushed here. Expat reports namespace declarations ahead of their
    // element's start event, and startElement does the flush.
    dispatchEvent(info, H_STARTNAMESPACEDECL, false,
        [&](Tcl_Obj **w) { w[0] = TclExpatUtf8Obj(prefix); w[1] = TclExpatUtf8Obj(uri); return 2; },
        [&](CHandlerSet *cs) {
            if (cs->startnamespacedeclcommand) cs->startnamespacedeclcommand(cs->userData, prefix, uri);
        });
}

static void XMLCALL endNamespaceDecl(void *userData, const XML_Char *prefix) {
    ExpatParserInfo *info = static_cast<ExpatParserInfo *>(userData);
    // No flush is needed, as expat reports the end of a namespace scope after the end tag, and
    // endElement has emptied the buffer by then.
    dispatchEvent(info, H_ENDNAMESPACEDECL, false,
        [&](Tcl_Obj **w) { w[0] = TclExpatUtf8Obj(prefix); return 1; },
        [&](CHandlerSet *cs) {
            if (cs->endnamespacedeclcommand) cs->endnamespacedeclcommand(cs->userData, prefix);
        });
}

static void XMLCALL processingInstruction(void *userData, const XML_Char *target,
                                          const XML_Char *data) {
    ExpatParserInfo *info = static_cast<ExpatParserInfo *>(userData);
    dispatchEvent(info, H_PI, true,
        [&](Tcl_Obj **w) { w[0] = TclExpatUtf8Obj(target); w[1] = TclExpatUtf8Obj(data); return 2; },
        [&](CHandlerSet *cs) {
            if (cs->processinginstructioncommand)
                cs->processinginstructioncommand(cs->userData, target, data);
        });
}

static void XMLCALL defaultHandler(void *userData, const XML_Char *s, int len) {
    ExpatParserInfo *info = static_cast<ExpatParserInfo *>(userData);
    // The length of this text is not bounded in advance, so it is converted with the size check.
    // On failure the build function returns -1, which tells dispatchEvent that the parse has been
    // stopped.
    dispatchEvent(info, H_DEFAULT, true,
        [&](Tcl_Obj **w) { return (w[0] = eventText(info, s, len)) ? 1 : -1; },
        [&](CHandlerSet *cs) {
            if (cs->defaultcommand) cs->defaultcommand(cs->userData, s, len);
        });
}

static void XMLCALL notationDecl(void *userData, const XML_Char *name, const XML_Char *base,
                                 const XML_Char *systemId, const XML_Char *publicId) {
    ExpatParserInfo *info = static_cast<ExpatParserInfo *>(userData);
    dispatchEvent(info, H_NOTATIONDECL, true,
        [&](Tcl_Obj **w) {
            w[0] = TclExpatUtf8Obj(name); w[1] = TclExpatUtf8Obj(base);
            w[2] = TclExpatUtf8Obj(systemId); w[3] = TclExpatUtf8Obj(publicId);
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
        [&](Tcl_Obj **w) { w[0] = TclExpatUtf8Obj(data); return 1; },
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
    // Zero would make expat fail with a not-standalone error. A handler that wants to end the
    // parse does so through the status and XML_StopParser instead.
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
    // Both tables are indexed by expat's enum values, in which content types start at 1, hence the
    // empty first entry. Values outside the tables are written as an empty string.
    static const char *const types[] = {"", "EMPTY", "ANY", "MIXED", "NAME", "CHOICE", "SEQ"};
    static const char *const quants[] = {"", "?", "*", "+"};
    // One node whose children are being converted: next is the index of the child to visit next,
    // and children collects the finished sublists and stays null until the first one is done.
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
        // Fetched anew on each round, because growing the stack may move the frames.
        Frame *f = &stack[top];
        if (f->next < f->c->numchildren) {
            XML_Content *child = &f->c->children[f->next++];
            if (top + 1 == cap) {
                cap *= 2;
                // This may invalidate f. The child pointer stays good since it points into expat's
                // model and not into the stack.
                stack = static_cast<Frame *>(domRealloc(stack, cap * sizeof(Frame)));
            }
            stack[++top] = {child, 0, nullptr};
            continue;
        }
        // All children of this node are done, so its own list can be built. For (a,b*) the SEQ
        // frame is pushed, then a is pushed, finished and appended to it, then b, and at last SEQ
        // itself is finished with nothing below it and becomes the result.
        unsigned type = f->c->type, quant = f->c->quant;
        Tcl_Obj *elems[4];
        elems[0] = Tcl_NewStringObj(type < 7 ? types[type] : "", -1);
        elems[1] = Tcl_NewStringObj(quant < 4 ? quants[quant] : "", -1);
        elems[2] = TclExpatUtf8Obj(f->c->name);
        // The fourth element is always present; a node without children gets an empty one, so
        // scripts can rely on four elements at each level.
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

void TclExpatFreeContentModels(ExpatParserInfo *info) {
    ExpatContentModel *m = info->contentModels;
    while (m) {
        // The link is read before the node is freed.
        ExpatContentModel *next = m->next;
        // The model was allocated by expat and has to go back through expat's own function, while
        // the list node around it came from domAlloc.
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
    // Expat hands ownership of the model to this handler. It is linked before the dispatch because
    // dispatchEvent returns early after a stop, and the model would then be lost.
    keep->content = model;
    keep->next = info->contentModels;
    info->contentModels = keep;
    dispatchEvent(info, H_ELEMENTDECL, true,
        [&](Tcl_Obj **w) { w[0] = TclExpatUtf8Obj(name); w[1] = contentModelList(model); return 2; },
        [&](CHandlerSet *cs) {
            if (cs->elementdeclcommand) cs->elementdeclcommand(cs->userData, name, model);
        });
}

static void XMLCALL attlistDecl(void *userData, const XML_Char *elname, const XML_Char *attname,
                                const XML_Char *attType, const XML_Char *dflt, int isrequired) {
    ExpatParserInfo *info = static_cast<ExpatParserInfo *>(userData);
    dispatchEvent(info, H_ATTLISTDECL, true,
        [&](Tcl_Obj **w) {
            w[0] = TclExpatUtf8Obj(elname); w[1] = TclExpatUtf8Obj(attname); w[2] = TclExpatUtf8Obj(attType);
            w[3] = TclExpatUtf8Obj(dflt); w[4] = Tcl_NewIntObj(isrequired);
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
    // A missing system or public identifier is passed to scripts as the word NULL, which keeps it
    // distinct from one that is present but empty.
    dispatchEvent(info, H_STARTDOCTYPE, true,
        [&](Tcl_Obj **w) {
            w[0] = TclExpatUtf8Obj(doctypeName);
            w[1] = sysid ? TclExpatUtf8Obj(sysid) : Tcl_NewStringObj("NULL", 4);
            w[2] = pubid ? TclExpatUtf8Obj(pubid) : Tcl_NewStringObj("NULL", 4);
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
    // The models are freed only after the end-of-doctype handlers have run, so a C set may use the
    // pointers it got from its element declaration callback up to that point. This also happens
    // when the parse has been stopped.
    TclExpatFreeContentModels(info);
}

static void XMLCALL xmlDecl(void *userData, const XML_Char *version, const XML_Char *encoding,
                            int standalone) {
    ExpatParserInfo *info = static_cast<ExpatParserInfo *>(userData);
    // No flush is needed: the declaration opens the document or an external entity, and
    // externalEntityRef flushes before it starts on an entity.
    dispatchEvent(info, H_XMLDECL, false,
        [&](Tcl_Obj **w) {
            w[0] = TclExpatUtf8Obj(version); w[1] = TclExpatUtf8Obj(encoding);
            // Expat reports -1 when the declaration has no standalone part, and scripts then get
            // an empty word instead of 0 or 1.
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
            // The value is built first because it is the only word whose creation can fail; at
            // that point no other word exists that would need releasing. It is null for entities
            // without a literal value, which gives an empty word.
            if (!(w[2] = value ? eventText(info, value, valueLength) : Tcl_NewObj())) return -1;
            w[0] = TclExpatUtf8Obj(entityName);
            w[1] = Tcl_NewIntObj(isParameterEntity);
            w[3] = TclExpatUtf8Obj(base); w[4] = TclExpatUtf8Obj(systemId); w[5] = TclExpatUtf8Obj(publicId);
            w[6] = TclExpatUtf8Obj(notationName);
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
    TclExpatFlushText(info);
    if (info->status) return XML_STATUS_ERROR;
    // The mere presence of a script set is enough to refuse, whatever scripts it holds, and the C
    // sets are then not asked.
    if (info->tclHandlerSets) {
        Tcl_SetObjResult(info->interp, Tcl_NewStringObj("not implemented", -1));
        return XML_STATUS_ERROR;
    }
    int accepted = XML_STATUS_ERROR;
    // C sets are asked in order of installation, and the first one that returns XML_STATUS_OK
    // settles the matter. If none accepts, the error return makes expat fail the parse.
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

/* =========================================================================
 * External entities
 * ========================================================================= */

static void announceParser(ExpatParserInfo *info, XML_Parser parser) {
    // Called with the nested parser before an external entity is parsed and with the outer one
    // afterwards, so a C set that keeps a parser pointer can always switch to the one in use.
    for (CHandlerSet *cs = info->cHandlerSets; cs; cs = cs->next) {
        if (cs->parserResetProc) cs->parserResetProc(parser, cs->userData);
    }
}

void TclExpatStopWithMessage(ExpatParserInfo *info, Tcl_Obj *message) {
    TclExpatStopParse(info, EXPAT_STATUS_MESSAGE, message, nullptr);
}

extern const char TclExpatEntitySyntaxMsg[] =
    "The -externalentitycommand script has to return a Tcl list with 3 elements.\n"
    "Syntax: {string|channel|filename <baseurl> <data>}\n";

static int XMLCALL externalEntityRef(XML_Parser p, const XML_Char *context, const XML_Char *base,
                                     const XML_Char *systemId, const XML_Char *publicId) {
    // Script sets are asked first, one after the other, and C sets only if no script took the
    // entity. The parser p may itself belong to an external entity, so this function can recurse
    // through TclExpatParseEntityData.
    ExpatParserInfo *info = static_cast<ExpatParserInfo *>(XML_GetUserData(p));
    Tcl_Interp *interp = info->interp;
    if (info->status) return XML_STATUS_ERROR;
    TclExpatFlushText(info);
    if (info->status) return XML_STATUS_ERROR;

    Tcl_Obj *words[3] = {nullptr, nullptr, nullptr};
    // Zero means that no script has taken the entity, 1 that it was parsed completely, and -1 that
    // the outer parse has to fail.
    int handled = 0;
    for (TclHandlerSet *ts = info->tclHandlerSets; ts; ts = ts->next) {
        if (ts->status == TCL_BREAK || ts->status == TCL_CONTINUE) continue;
        if (!ts->scripts[H_EXTERNALENTITY]) continue;
        if (!words[0]) {
            words[0] = TclExpatUtf8Obj(base);
            words[1] = TclExpatUtf8Obj(systemId);
            words[2] = TclExpatUtf8Obj(publicId);
            for (auto &w : words) Tcl_IncrRefCount(w);
        }
        int code = evalHandler(info, ts, H_EXTERNALENTITY, 3, words);
        if (info->status) { handled = -1; break; }     /* e.g. deleted meanwhile */
        // The set declines, and the next one is asked. Unlike in applyHandlerResult, no element is
        // skipped.
        if (code == TCL_CONTINUE) {
            Tcl_ResetResult(interp);
            continue;
        }
        if (code == TCL_ERROR) {
            TclExpatStopWithMessage(info, Tcl_GetObjResult(interp));
            handled = -1;
            break;
        }
        if (code != TCL_OK) {
            applyHandlerResult(info, ts, code);
            handled = -1;
            break;
        }
        /* {type baseURL data} */
        Tcl_Obj *res = Tcl_GetObjResult(interp);
        // Resetting the interpreter drops its hold on the result, so a reference is taken first.
        // The elems array points into this list, and elems[2] is needed until the entity has been
        // parsed.
        Tcl_IncrRefCount(res);
        Tcl_ResetResult(interp);
        int len;
        Tcl_Obj **elems;
        static const char *const types[] = {"string", "channel", "filename", nullptr};
        int type = -1;
        // The type word must match exactly, without abbreviations; its position in the table (0, 1
        // or 2) is what TclExpatParseEntityData receives.
        if (Tcl_ListObjGetElements(nullptr, res, &len, &elems) != TCL_OK || len != 3
            || Tcl_GetIndexFromObj(nullptr, elems[0], types, "type", TCL_EXACT, &type)
                   != TCL_OK) {
            Tcl_DecrRefCount(res);
            TclExpatStopWithMessage(info, Tcl_NewStringObj(TclExpatEntitySyntaxMsg, -1));
            handled = -1;
            break;
        }
        // Each level adds several C stack frames, so the depth is limited before another parser is
        // created.
        if (info->entityDepth >= EXPAT_MAX_ENTITY_DEPTH) {
            Tcl_DecrRefCount(res);
            TclExpatStopWithMessage(info, Tcl_ObjPrintf(
                "external entities nested more than %d levels deep", EXPAT_MAX_ENTITY_DEPTH));
            handled = -1;
            break;
        }
        // Expat gives the new parser the handlers and user data of p, so events inside the entity
        // arrive at these same callbacks with the same info.
        XML_Parser ep = XML_ExternalEntityParserCreate(p, context, nullptr);
        if (!ep) {
            Tcl_DecrRefCount(res);
            TclExpatStopWithMessage(
                info, Tcl_NewStringObj("unable to create expat external entity parser", -1));
            handled = -1;
            break;
        }
        {
            tcldom_Utf8Arg baseArg(elems[1]);
            // Expat copies the base string, which is why the converted argument may go out of
            // scope right after the call.
            XML_SetBase(ep, baseArg.str);
        }
        // Stops, error positions and handler changes all work on info->parser, so it has to name
        // the nested parser during the nested parse and be put back before that parser is freed.
        XML_Parser outer = info->parser;
        info->parser = ep;
        info->entityDepth++;
        announceParser(info, ep);
        bool expatFailed = false;
        bool ok = TclExpatParseEntityData(info, ep, type, elems[2], &expatFailed);
        // If the status is already set, a handler stopped the parse and has recorded its own
        // reason; the error that expat reports is then merely a consequence of that stop.
        if (!ok && expatFailed && info->status == 0) {
            TclExpatStopWithMessage(info, Tcl_ObjPrintf(
                "Not wellformed error \"%s\" while parsing external entity: \n\t%s\n"
                "at line %ld character %ld",
                XML_ErrorString(XML_GetErrorCode(ep)), systemId ? systemId : "",
                (long) XML_GetCurrentLineNumber(ep), (long) XML_GetCurrentColumnNumber(ep)));
        }
        // Text at the end of the entity is delivered while its parser is still current, so it does
        // not run together with text that follows the reference.
        if (info->status == 0) TclExpatFlushText(info);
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
    // The first C set that returns non-zero has handled the entity, and the remaining ones are not
    // asked. A set returning zero passes it on.
    for (CHandlerSet *cs = info->cHandlerSets; cs; cs = cs->next) {
        if (!cs->externalentitycommand) continue;
        if (cs->externalentitycommand(cs->userData, context, base, systemId, publicId)) {
            return info->status ? XML_STATUS_ERROR : XML_STATUS_OK;
        }
        if (info->status) return XML_STATUS_ERROR;
    }
    // Nobody took the entity, and the error return makes the outer parse fail at the reference.
    return XML_STATUS_ERROR;
}

/* =========================================================================
 * Handler installation
 * ========================================================================= */

void TclExpatSetDefaultHandler(ExpatParserInfo *info) {
    // With the plain default handler expat does not expand internal entity references but passes
    // them to the handler as they stand; the other variant leaves expansion on.
    if (info->noexpand) {
        XML_SetDefaultHandler(info->parser, defaultHandler);
    } else {
        XML_SetDefaultHandlerExpand(info->parser, defaultHandler);
    }
}

void TclExpatSetHandlers(ExpatParserInfo *info, XML_Parser parser) {
    XML_SetElementHandler(parser, startElement, endElement);
    XML_SetNamespaceDeclHandler(parser, startNamespaceDecl, endNamespaceDecl);
    XML_SetCharacterDataHandler(parser, characterData);
    XML_SetProcessingInstructionHandler(parser, processingInstruction);
    XML_SetNotationDeclHandler(parser, notationDecl);
    XML_SetExternalEntityRefHandler(parser, externalEntityRef);
    // This handler does not receive the parser's user data, so info is registered with it
    // separately.
    XML_SetUnknownEncodingHandler(parser, unknownEncoding, info);
    XML_SetCommentHandler(parser, commentHandler);
    XML_SetNotStandaloneHandler(parser, notStandalone);
    XML_SetCdataSectionHandler(parser, startCdata, endCdata);
    XML_SetElementDeclHandler(parser, elementDecl);
    XML_SetAttlistDeclHandler(parser, attlistDecl);
    XML_SetDoctypeDeclHandler(parser, startDoctypeDecl, endDoctypeDecl);
    XML_SetXmlDeclHandler(parser, xmlDecl);
    XML_SetEntityDeclHandler(parser, entityDecl);
    // This call uses info->parser and not the parameter, so info->parser has to be set to the same
    // parser before this function is called.
    TclExpatSetDefaultHandler(info);
    // The other callbacks get info through this pointer, and externalEntityRef, which is passed
    // the parser itself, reads it back with XML_GetUserData.
    XML_SetUserData(parser, info);
}
