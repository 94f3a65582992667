/*
 * tclpull.cpp --
 *
 *	The pull parser ("sylv::pullparser"): the script asks for one event at
 *	a time.  expat parses the input underneath; every start tag, end tag
 *	and run of text suspends it (resumable stop), and each `next` resumes
 *	it until the following event.  Only elements and text are reported.
 */

#include "events/tclexpat.h"
#include "dom/dom.h"
#include "utf8/utf8.h"

#include <cstdio>
#include <cstring>

namespace {

// Runs expat as a coroutine of the script: the element callbacks record what happened and suspend
// the parser, and the instance command hands the recorded state out. One PullParserInfo belongs to
// each created command and carries the input, the state and up to two queued states. An input
// method must come first; the first step then goes through feed, and later ones go through resume,
// which falls back to feed when expat has used up its buffer. Text is collected until a tag ends
// it, so a single stop can yield a text event, a start tag and an end tag. At the end of the
// document or on an error the input is released at once, and a reset is needed before new input.
enum PullState : int {
    PULL_READY = 0, PULL_START_DOCUMENT, PULL_END_DOCUMENT, PULL_START_TAG, PULL_END_TAG,
    PULL_TEXT, PULL_PARSE_ERROR
};

// Indexed by the PullState value, so both lists must keep the same order.
const char *const stateNames[] = {"READY", "START_DOCUMENT", "END_DOCUMENT", "START_TAG",
                                  "END_TAG", "TEXT", "PARSE_ERROR"};

// MODE_SKIP passes over the rest of the current element, MODE_FIND passes over everything up to a
// start tag with a wanted name. The callbacks check the mode first and return without suspending
// while nothing is to be reported.
enum PullMode : int { MODE_NORMAL = 0, MODE_SKIP = 1, MODE_FIND = 2 };


// Allocated zeroed and released with domFree, so no constructor or destructor runs for its
// members. Zero must stay a valid start value for each field: it means PULL_READY, MODE_NORMAL, no
// input and an empty queue.
struct PullParserInfo {
    XML_Parser parser;
    Tcl_Interp *interp;
    // The token and not the name, so that the delete method still finds the command after a
    // rename.
    Tcl_Command cmd;
    int isSafe;

    /* The input; at most one kind is set. */
    Tcl_Obj *inputString;
    // Owns the bytes inputPos points into if a conversion was needed; otherwise inputPos relies on
    // the reference held in inputString.
    Tcl_DString inputUtf8;         /* converted copy when the string needed one */
    // Next byte to feed. Non-null also marks string input, even when no bytes remain.
    const char *inputPos;
    int inputRemaining;
    Tcl_Channel inputChannel;      /* referenced while held */
    Tcl_Obj *inputChannelName;
    // Set when the channel's encoding is "binary": expat then gets the raw bytes and works out the
    // encoding itself.
    int inputBinary;
    // Created for channel input and used for its decoded characters; it must live across reads, as
    // it may carry half a surrogate pair from one read to the next.
    ChunkConverter *converter;
    FILE *inputFile;
    Tcl_Obj *readBuffer;

    // The current event and the two queued behind it, 0 meaning none. For "hi<b/>" one stop leaves
    // TEXT, START_TAG, END_TAG here, and two calls of next shift them forward without touching
    // expat.
    int state, nextState, nextNextState;
    domTextBuffer text;            /* collected character data, plain UTF-8 */
    int textTooLong;               /* the text grew beyond a Tcl value: the parse failed */
    Tcl_HashTable tagNames;        /* name -> interned Tcl_Obj */
    // Borrowed from tagNames, which holds the reference. In state TEXT it already names the tag
    // that follows the text.
    Tcl_Obj *currentTag;
    // Expat's own array, not copied. It is read in state START_TAG only, while the parser is still
    // suspended at that tag.
    const char **attributes;
    // Result values for the three frequent states, shared by all events instead of being built
    // anew each time.
    Tcl_Obj *startTagObj, *endTagObj, *textObj;
    int ignoreWhiteCData;
    int mode;
    // Number of elements opened inside the skipped one and not yet closed.
    int skipDepth;
    char **findNames;
    int findNameCount;
};

// Returns one shared value per distinct name. The table owns a reference until the command is
// deleted, also across a reset, so callers may keep the pointer without counting.
Tcl_Obj *internTag(PullParserInfo *pi, const char *name) {
    int isNew;
    Tcl_HashEntry *h = Tcl_CreateHashEntry(&pi->tagNames, name, &isNew);
    if (isNew) {
        Tcl_Obj *obj = tcldom_NewUtf8Obj(name, -1);
        Tcl_IncrRefCount(obj);
        Tcl_SetHashValue(h, obj);
    }
    return static_cast<Tcl_Obj *>(Tcl_GetHashValue(h));
}

// Tells a callback whether an earlier callback has already stopped the parser, since expat may
// still deliver one after a resumable stop.
bool isSuspended(XML_Parser p) {
    XML_ParsingStatus st;
    XML_GetParsingStatus(p, &st);
    return st.parsing == XML_SUSPENDED;
}

// Only appends and doesn't suspend, as expat may deliver one run in several calls. Comments have
// no handler here, so "x<!--c-->y" becomes a single text "xy".
void XMLCALL pullCharacterData(void *userData, const XML_Char *s, int len) {
    PullParserInfo *pi = static_cast<PullParserInfo *>(userData);
    if (!domTextBufferAppend(&pi->text, s, (size_t)len)) {
        pi->textTooLong = 1;
        // A stop that can't be resumed makes the running parse call return an error; parseError
        // then sees textTooLong and reports the real reason.
        XML_StopParser(pi->parser, XML_FALSE);
    }
}

void XMLCALL pullEndElement(void *userData, const XML_Char *name);

/* Whether the collected text becomes an event of its own. */
bool textCounts(PullParserInfo *pi) {
    size_t len = pi->text.length;
    if (len == 0) return false;
    // The dropped white space must also leave the buffer, or it would be put in front of the next
    // text.
    if (pi->ignoreWhiteCData && TclExpatIsWhiteSpace(pi->text.data, len)) {
        pi->text.length = 0;
        return false;
    }
    return true;
}

// Suspends at the tag, with the text before it as the first event if there is any. In skip mode it
// only counts the depth, in find mode it ignores names that aren't wanted.
void XMLCALL pullStartElement(void *userData, const XML_Char *name, const XML_Char **atts) {
    PullParserInfo *pi = static_cast<PullParserInfo *>(userData);
    if (pi->mode == MODE_SKIP) {
        pi->skipDepth++;
        return;
    }
    if (pi->mode == MODE_FIND) {
        bool match = false;
        for (int i = 0; i < pi->findNameCount && !match; i++) {
            match = strcmp(pi->findNames[i], name) == 0;
        }
        if (!match) return;
        pi->mode = MODE_NORMAL;
        // The search had removed both handlers. They must be back before the stop, so that the end
        // and the text of the found element are reported.
        XML_SetCharacterDataHandler(pi->parser, pullCharacterData);
        XML_SetEndElementHandler(pi->parser, pullEndElement);
    }
    if (textCounts(pi)) {
        pi->state = PULL_TEXT;
        // The tag is queued behind the text; its name and attributes are stored now, because expat
        // won't call again for it.
        pi->nextState = PULL_START_TAG;
    } else {
        pi->state = PULL_START_TAG;
    }
    pi->currentTag = internTag(pi, name);
    pi->attributes = atts;
    XML_StopParser(pi->parser, XML_TRUE);
}

// Counterpart of pullStartElement. It ends a skip, queues the end of an empty element, or suspends
// with the end tag and any text before it.
void XMLCALL pullEndElement(void *userData, const XML_Char *name) {
    PullParserInfo *pi = static_cast<PullParserInfo *>(userData);
    if (pi->mode == MODE_SKIP) {
        // Skipping a in "<a><b/></a>": b raises the depth to 1 and its end lowers it to 0. The
        // next end finds 0, so it belongs to a itself and is reported as END_TAG.
        if (pi->skipDepth > 0) {
            pi->skipDepth--;
            return;
        }
        pi->mode = MODE_NORMAL;
        XML_SetCharacterDataHandler(pi->parser, pullCharacterData);
    }
    if (isSuspended(pi->parser)) {
        /* An empty element: its end follows its start at once. */
        if (pi->nextState == 0) pi->nextState = PULL_END_TAG;
        else pi->nextNextState = PULL_END_TAG;
        return;
    }
    if (textCounts(pi)) {
        pi->state = PULL_TEXT;
        pi->nextState = PULL_END_TAG;
    } else {
        pi->state = PULL_END_TAG;
    }
    pi->currentTag = internTag(pi, name);
    XML_StopParser(pi->parser, XML_TRUE);
}

// Needed after creation and again after each XML_ParserReset, which clears the handlers and the
// user data the callbacks cast back to PullParserInfo.
void setHandlers(PullParserInfo *pi) {
    XML_SetUserData(pi->parser, pi);
    XML_SetElementHandler(pi->parser, pullStartElement, pullEndElement);
    XML_SetCharacterDataHandler(pi->parser, pullCharacterData);
}

// Drops whichever input is set and clears each field, so it can run again, for example on an
// error, then on reset, then on delete.
void releaseInput(PullParserInfo *pi) {
    if (pi->inputString) {
        Tcl_DecrRefCount(pi->inputString);
        pi->inputString = nullptr;
    }
    Tcl_DStringFree(&pi->inputUtf8);
    pi->inputPos = nullptr;
    pi->inputRemaining = 0;
    if (pi->inputChannel) {
        // Gives back the reference taken with a null interpreter when the channel was set.
        Tcl_UnregisterChannel(nullptr, pi->inputChannel);
        pi->inputChannel = nullptr;
    }
    if (pi->inputChannelName) {
        Tcl_DecrRefCount(pi->inputChannelName);
        pi->inputChannelName = nullptr;
    }
    if (pi->converter) {
        delete pi->converter;
        pi->converter = nullptr;
    }
    if (pi->inputFile) {
        fclose(pi->inputFile);
        pi->inputFile = nullptr;
    }
}

void freeFindNames(PullParserInfo *pi) {
    for (int i = 0; i < pi->findNameCount; i++) domFree(pi->findNames[i]);
    domFree(pi->findNames);
    pi->findNames = nullptr;
    pi->findNameCount = 0;
}

/* Sets the parse error state and message. */
int parseError(Tcl_Interp *interp, PullParserInfo *pi) {
    XML_Parser p = pi->parser;
    // After the stop in pullCharacterData expat's own error code would only say that parsing was
    // aborted.
    if (pi->textTooLong) {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("%s at line %ld character %ld", domTextTooLongMsg,
                                               (long) XML_GetCurrentLineNumber(p),
                                               (long) XML_GetCurrentColumnNumber(p)));
    } else {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("error \"%s\" at line %ld character %ld",
                                               XML_ErrorString(XML_GetErrorCode(p)),
                                               (long) XML_GetCurrentLineNumber(p),
                                               (long) XML_GetCurrentColumnNumber(p)));
    }
    // The parser itself stays, so line and column can still be asked for after the error.
    releaseInput(pi);
    pi->state = PULL_PARSE_ERROR;
    pi->nextState = pi->nextNextState = 0;
    pi->mode = MODE_NORMAL;
    return TCL_ERROR;
}

// For failures of reading rather than of the XML; it leaves the same final state as parseError,
// with the given message as the result.
int inputError(Tcl_Interp *interp, PullParserInfo *pi, Tcl_Obj *message) {
    Tcl_SetObjResult(interp, message);
    releaseInput(pi);
    pi->state = PULL_PARSE_ERROR;
    pi->nextState = pi->nextNextState = 0;
    pi->mode = MODE_NORMAL;
    return TCL_ERROR;
}

/* Feeds input until expat suspends on an event, fails or finishes. */
int feed(Tcl_Interp *interp, PullParserInfo *pi) {
    for (;;) {
        enum XML_Status st;
        bool last;
        if (pi->inputPos) {
            int n = pi->inputRemaining > TCLEXPAT_STRING_CHUNK - 1 ? TCLEXPAT_STRING_CHUNK : pi->inputRemaining;
            // A rest of exactly TCLEXPAT_STRING_CHUNK bytes is sent with last false; the next
            // round has n = 0 and ends the document. An empty string ends it in the first round.
            last = n == pi->inputRemaining && n < TCLEXPAT_STRING_CHUNK;
            st = XML_Parse(pi->parser, pi->inputPos, n, last);
            // Moves on even if expat suspended inside the piece: it has taken the whole piece and
            // keeps the unparsed part for XML_ResumeParser.
            pi->inputPos += n;
            pi->inputRemaining -= n;
        } else if (pi->inputFile) {
            void *buf = XML_GetBuffer(pi->parser, TCLEXPAT_READ_BLOCK);
            if (!buf) return inputError(interp, pi, Tcl_NewStringObj("Out of memory\n", -1));
            size_t n = fread(buf, 1, TCLEXPAT_READ_BLOCK, pi->inputFile);
            if (n == 0 && ferror(pi->inputFile)) {
                return inputError(interp, pi, Tcl_NewStringObj("error reading from file", -1));
            }
            // A short read doesn't count as the end; one further read of 0 bytes closes the
            // document.
            last = n == 0;
            st = XML_ParseBuffer(pi->parser, (int) n, last);
        } else if (pi->inputChannel) {
            const char *name = Tcl_GetString(pi->inputChannelName);
            // The script runs between two events and may have closed the channel or reused its
            // name, so the name is looked up again before each read.
            if (!TclExpatChannelStillOpen(interp, name, pi->inputChannel)) {
                return inputError(interp, pi, Tcl_ObjPrintf(
                    "channel \"%s\" was closed while it was parsed", name));
            }
            if (pi->inputBinary) {
                char block[TCLEXPAT_READ_BLOCK];
                int n = Tcl_Read(pi->inputChannel, block, TCLEXPAT_READ_BLOCK);
                if (n < 0) {
                    return inputError(interp, pi, Tcl_ObjPrintf(
                        "error reading from channel \"%s\": %s", name, Tcl_PosixError(interp)));
                }
                // Taken from the channel's end-of-file state, so a read that returns less than
                // asked for doesn't end the document.
                last = Tcl_Eof(pi->inputChannel) != 0;
                st = XML_Parse(pi->parser, block, n, last);
            } else {
                int n = Tcl_ReadChars(pi->inputChannel, pi->readBuffer, TCLEXPAT_READ_CHARS, 0);
                if (n < 0) {
                    return inputError(interp, pi, Tcl_ObjPrintf(
                        "error reading from channel \"%s\": %s", name, Tcl_PosixError(interp)));
                }
                last = Tcl_Eof(pi->inputChannel) != 0;
                int blen, ulen;
                const char *bytes = Tcl_GetStringFromObj(pi->readBuffer, &blen);
                const char *u = pi->converter->convert(bytes, blen, last, &ulen);
                st = XML_Parse(pi->parser, u, ulen, last);
            }
        } else {
            /* Nothing left to read: end the document. */
            last = true;
            st = XML_Parse(pi->parser, "", 0, 1);
        }
        if (st == XML_STATUS_ERROR) return parseError(interp, pi);
        // Must be tested before last: a stop inside the final piece is an event, and the end is
        // then found by resume.
        if (st == XML_STATUS_SUSPENDED) return TCL_OK;
        if (last) {
            releaseInput(pi);
            pi->state = PULL_END_DOCUMENT;
            pi->mode = MODE_NORMAL;
            return TCL_OK;
        }
    }
}

/* Resumes a suspended parser; continues feeding when it consumed its
 * buffer without stopping again. */
int resume(Tcl_Interp *interp, PullParserInfo *pi) {
    enum XML_Status st = XML_ResumeParser(pi->parser);
    if (st == XML_STATUS_ERROR) return parseError(interp, pi);
    if (st == XML_STATUS_SUSPENDED) return TCL_OK;
    XML_ParsingStatus ps;
    XML_GetParsingStatus(pi->parser, &ps);
    // The buffer that was resumed was the final one, so expat is done. Feeding again after that
    // would be an error.
    if (ps.parsing == XML_FINISHED || ps.finalBuffer) {
        releaseInput(pi);
        pi->state = PULL_END_DOCUMENT;
        pi->mode = MODE_NORMAL;
        return TCL_OK;
    }
    return feed(interp, pi);
}

/* Moves the parser on to the next event (from START_DOCUMENT, START_TAG
 * or END_TAG). */
int advance(Tcl_Interp *interp, PullParserInfo *pi) {
    // Before the first parse call nothing is suspended that could be resumed. In the other states
    // next gets here only with an empty queue, with expat suspended at the current tag.
    if (pi->state == PULL_START_DOCUMENT) return feed(interp, pi);
    return resume(interp, pi);
}

void setStateResult(Tcl_Interp *interp, PullParserInfo *pi) {
    switch (pi->state) {
    case PULL_START_TAG: Tcl_SetObjResult(interp, pi->startTagObj); break;
    case PULL_END_TAG: Tcl_SetObjResult(interp, pi->endTagObj); break;
    case PULL_TEXT: Tcl_SetObjResult(interp, pi->textObj); break;
    default: Tcl_SetObjResult(interp, Tcl_NewStringObj(stateNames[pi->state], -1)); break;
    }
}

// The values are indexes into methods, so both must keep the same order.
enum MethodId : int {
    PM_INPUT, PM_INPUTCHANNEL, PM_INPUTFILE, PM_NEXT, PM_STATE, PM_TAG, PM_ATTRIBUTES, PM_TEXT,
    PM_DELETE, PM_RESET, PM_SKIP, PM_FIND_ELEMENT, PM_LINE, PM_COLUMN
};

const char *const methods[] = {"input", "inputchannel", "inputfile", "next", "state", "tag",
                               "attributes", "text", "delete", "reset", "skip", "find-element",
                               "line", "column", nullptr};

const char *const findelement_options[] = {"-names", nullptr};

// expected counts the command and method words too. An empty usage becomes null, so the message
// names just those two words.
int wrongArgs(Tcl_Interp *interp, Tcl_Obj *const objv[], int objc, int expected,
              const char *usage) {
    if (objc == expected) return TCL_OK;
    Tcl_WrongNumArgs(interp, 2, objv, usage[0] ? usage : nullptr);
    return TCL_ERROR;
}

} // namespace

// Runs whenever the command goes away, by the delete method, by a rename to the empty name or with
// its interpreter. currentTag needs no release of its own, as its reference is in the table.
static void pullDeleteCmd(ClientData clientData) {
    PullParserInfo *pi = static_cast<PullParserInfo *>(clientData);
    XML_ParserFree(pi->parser);
    releaseInput(pi);
    domFree(pi->text.data);
    if (pi->readBuffer) Tcl_DecrRefCount(pi->readBuffer);
    Tcl_HashSearch search;
    for (Tcl_HashEntry *h = Tcl_FirstHashEntry(&pi->tagNames, &search); h;
         h = Tcl_NextHashEntry(&search)) {
        Tcl_DecrRefCount(static_cast<Tcl_Obj *>(Tcl_GetHashValue(h)));
    }
    Tcl_DeleteHashTable(&pi->tagNames);
    Tcl_DecrRefCount(pi->startTagObj);
    Tcl_DecrRefCount(pi->endTagObj);
    Tcl_DecrRefCount(pi->textObj);
    freeFindNames(pi);
    domFree(pi);
}

static int pullInstanceCmd(ClientData clientData, Tcl_Interp *interp, int objc,
                           Tcl_Obj *const objv[]) {
    PullParserInfo *pi = static_cast<PullParserInfo *>(clientData);
    if (objc < 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "method ?arg ...?");
        return TCL_ERROR;
    }
    int method;
    if (Tcl_GetIndexFromObj(interp, objv[1], methods, "method", 0, &method) != TCL_OK) {
        return TCL_ERROR;
    }
    switch ((MethodId) method) {
    case PM_INPUT:
    case PM_INPUTCHANNEL:
    case PM_INPUTFILE: {
        if (wrongArgs(interp, objv, objc, 3,
                      method == PM_INPUT ? "<xml>"
                      : method == PM_INPUTCHANNEL ? "<channel>" : "<filename>") != TCL_OK) {
            return TCL_ERROR;
        }
        // Also refuses new input after END_DOCUMENT or an error; reset leads back to READY.
        if (pi->state != PULL_READY) {
            Tcl_SetObjResult(interp,
                             Tcl_NewStringObj("Can't change input while already parsing.", -1));
            return TCL_ERROR;
        }
        if (method == PM_INPUT) {
            pi->inputString = objv[2];
            // Keeps the string alive between calls, as inputPos may point straight into it.
            Tcl_IncrRefCount(pi->inputString);
            int len;
            const char *s = Tcl_GetStringFromObj(pi->inputString, &len);
            Tcl_DStringFree(&pi->inputUtf8);
            pi->inputPos = tcldom_TclToUtf8(s, len, &pi->inputUtf8, &pi->inputRemaining);
            // The text is decoded already, so an encoding named in the XML declaration must not be
            // applied to it.
            XML_SetEncoding(pi->parser, "UTF-8");
        } else if (method == PM_INPUTCHANNEL) {
            const char *name = Tcl_GetString(objv[2]);
            int mode;
            Tcl_Channel chan = Tcl_GetChannel(interp, name, &mode);
            if (!chan) {
                Tcl_SetObjResult(interp, Tcl_ObjPrintf(
                    "\"%s\" isn't a Tcl channel in this interpreter", name));
                return TCL_ERROR;
            }
            if (!(mode & TCL_READABLE)) {
                Tcl_SetObjResult(interp, Tcl_ObjPrintf(
                    "channel \"%s\" wasn't opened for reading", name));
                return TCL_ERROR;
            }
            Tcl_DString enc;
            Tcl_DStringInit(&enc);
            Tcl_GetChannelOption(interp, chan, "-encoding", &enc);
            pi->inputBinary = strcmp(Tcl_DStringValue(&enc), "binary") == 0;
            Tcl_DStringFree(&enc);
            if (!pi->inputBinary) XML_SetEncoding(pi->parser, "UTF-8");
            // Keeps the channel structure valid even if the script closes the channel between two
            // events; feed notices that by the name.
            Tcl_RegisterChannel(nullptr, chan);
            pi->inputChannel = chan;
            pi->inputChannelName = objv[2];
            Tcl_IncrRefCount(pi->inputChannelName);
            pi->converter = new ChunkConverter();
        } else {
            // Checked before the name is translated or opened. Strings and channels need no such
            // check, as the script already holds them.
            if (TclExpatRefuseFiles(interp, pi->isSafe, "inputfile")) return TCL_ERROR;
            Tcl_DString native;
            if (Tcl_TranslateFileName(interp, Tcl_GetString(objv[2]), &native) == nullptr) {
                return TCL_ERROR;
            }
            pi->inputFile = fopen(Tcl_DStringValue(&native), "rb");
            Tcl_DStringFree(&native);
            if (!pi->inputFile) {
                Tcl_SetObjResult(interp, Tcl_ObjPrintf("error opening file \"%s\"",
                                                       Tcl_GetString(objv[2])));
                return TCL_ERROR;
            }
        }
        // Reached only when the input was set up; after a failure the state is still READY and
        // another input can be tried.
        pi->state = PULL_START_DOCUMENT;
        Tcl_ResetResult(interp);
        return TCL_OK;
    }
    case PM_NEXT: {
        if (wrongArgs(interp, objv, objc, 2, "") != TCL_OK) return TCL_ERROR;
        // The text has been handed out, so the next run starts empty. The buffer's memory is kept
        // for reuse.
        if (pi->state == PULL_TEXT) pi->text.length = 0;
        // Queued events come first and don't move expat. TEXT always has a tag queued behind it,
        // so the switch below never meets that state.
        if (pi->nextState) {
            pi->state = pi->nextState;
            pi->nextState = pi->nextNextState;
            pi->nextNextState = 0;
            setStateResult(interp, pi);
            return TCL_OK;
        }
        switch (pi->state) {
        case PULL_READY:
            Tcl_SetObjResult(interp, Tcl_NewStringObj("No input", -1));
            return TCL_ERROR;
        case PULL_END_DOCUMENT:
            Tcl_SetObjResult(interp, Tcl_NewStringObj("No next event after END_DOCUMENT", -1));
            return TCL_ERROR;
        case PULL_PARSE_ERROR:
            Tcl_SetObjResult(interp,
                             Tcl_NewStringObj("Parsing stopped with XML parsing error.", -1));
            return TCL_ERROR;
        default:
            break;
        }
        if (advance(interp, pi) != TCL_OK) return TCL_ERROR;
        setStateResult(interp, pi);
        return TCL_OK;
    }
    case PM_STATE:
        if (wrongArgs(interp, objv, objc, 2, "") != TCL_OK) return TCL_ERROR;
        setStateResult(interp, pi);
        return TCL_OK;
    case PM_TAG:
        if (wrongArgs(interp, objv, objc, 2, "") != TCL_OK) return TCL_ERROR;
        if (pi->state != PULL_START_TAG && pi->state != PULL_END_TAG) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj("Invalid state", -1));
            return TCL_ERROR;
        }
        Tcl_SetObjResult(interp, pi->currentTag);
        return TCL_OK;
    case PM_ATTRIBUTES: {
        if (wrongArgs(interp, objv, objc, 2, "") != TCL_OK) return TCL_ERROR;
        if (pi->state != PULL_START_TAG) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj(
                "Invalid state - attribute method is only valid in state START_TAG.", -1));
            return TCL_ERROR;
        }
        Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
        // Names and values alternate up to a null name: "<a x="1" y="2">" gives the list "x 1 y
        // 2".
        for (const char **a = pi->attributes; a && a[0]; a += 2) {
            Tcl_Obj *value = tcldom_NewUtf8ObjLarge(interp, a[1], strlen(a[1]));
            if (!value) {
                // The list was never handed to anyone, so this frees it together with the pairs
                // collected so far.
                Tcl_DecrRefCount(list);
                return TCL_ERROR;
            }
            Tcl_ListObjAppendElement(nullptr, list, tcldom_NewUtf8Obj(a[0], -1));
            Tcl_ListObjAppendElement(nullptr, list, value);
        }
        Tcl_SetObjResult(interp, list);
        return TCL_OK;
    }
    case PM_TEXT:
        if (wrongArgs(interp, objv, objc, 2, "") != TCL_OK) return TCL_ERROR;
        // Not tied to a state; the data pointer is null until the first text arrives, hence the
        // empty string.
        return tcldom_SetUtf8ResultLarge(interp, pi->text.data ? pi->text.data : "",
                                         pi->text.length);
    case PM_DELETE:
        if (wrongArgs(interp, objv, objc, 2, "") != TCL_OK) return TCL_ERROR;
        // This calls pullDeleteCmd, which may free pi, so pi must not be touched afterwards.
        Tcl_DeleteCommandFromToken(interp, pi->cmd);
        return TCL_OK;
    case PM_RESET:
        if (wrongArgs(interp, objv, objc, 2, "") != TCL_OK) return TCL_ERROR;
        releaseInput(pi);
        pi->state = PULL_READY;
        pi->nextState = pi->nextNextState = 0;
        pi->mode = MODE_NORMAL;
        pi->skipDepth = 0;
        pi->text.length = 0;
        pi->textTooLong = 0;
        // Lets the same command parse another document. It also clears the encoding that string or
        // channel input had set, so a file can follow and be read by its own declaration.
        if (!XML_ParserReset(pi->parser, nullptr)) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj("Parser reset failed!", -1));
            return TCL_ERROR;
        }
        // Also brings back handlers that an unfinished skip or search had taken out.
        setHandlers(pi);
        return TCL_OK;
    case PM_SKIP:
        if (wrongArgs(interp, objv, objc, 2, "") != TCL_OK) return TCL_ERROR;
        if (pi->state != PULL_START_TAG) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj(
                "Invalid state - skip method is only valid in state START_TAG.", -1));
            return TCL_ERROR;
        }
        // For "<a/>" the end is queued already. Resuming here would run on into the following
        // content and miss it.
        if (pi->nextState == PULL_END_TAG) {
            pi->nextState = pi->nextNextState = 0;
            pi->state = PULL_END_TAG;
        } else {
            pi->text.length = 0;
            pi->mode = MODE_SKIP;
            pi->skipDepth = 0;
            // Skipped text isn't collected at all; pullEndElement puts the handler back when the
            // element ends.
            XML_SetCharacterDataHandler(pi->parser, nullptr);
            if (resume(interp, pi) != TCL_OK) return TCL_ERROR;
        }
        setStateResult(interp, pi);
        return TCL_OK;
    case PM_FIND_ELEMENT: {
        Tcl_Obj *namesObj;
        if (objc == 3) {
            // The option word may be left out: "find-element {a b}" is the same as "find-element
            // -names {a b}".
            namesObj = objv[2];
        } else if (objc == 4) {
            int opt;
            if (Tcl_GetIndexFromObj(interp, objv[2], findelement_options, "option", 0, &opt)
                != TCL_OK) {
                return TCL_ERROR;
            }
            namesObj = objv[3];
        } else {
            Tcl_WrongNumArgs(interp, 2, objv, "-names list");
            return TCL_ERROR;
        }
        if (pi->state != PULL_START_DOCUMENT && pi->state != PULL_START_TAG
            && pi->state != PULL_END_TAG) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj(
                "Invalid state - find-element method is only valid in states START_DOCUMENT, "
                "START_TAG and END_TAG.", -1));
            return TCL_ERROR;
        }
        int count;
        Tcl_Obj **elems;
        // A malformed list returns here, before the old names or the queue are touched.
        if (Tcl_ListObjGetElements(interp, namesObj, &count, &elems) != TCL_OK) return TCL_ERROR;
        freeFindNames(pi);
        // One extra slot, so an empty list doesn't ask for 0 bytes. Such a list matches nothing,
        // and the search runs to the end of the document.
        pi->findNames = static_cast<char **>(domAlloc((count + 1) * sizeof(char *)));
        for (int i = 0; i < count; i++) {
            tcldom_Utf8Arg name(elems[i]);
            pi->findNames[i] = domStrndup(name.str, name.len);
        }
        pi->findNameCount = count;
        /* Queued events belong to the element the search leaves behind. */
        pi->nextState = pi->nextNextState = 0;
        pi->mode = MODE_FIND;
        pi->text.length = 0;
        XML_SetCharacterDataHandler(pi->parser, nullptr);
        XML_SetEndElementHandler(pi->parser, nullptr);
        // The search starts behind the current tag and goes on through the whole rest of the
        // document, at any depth, not just inside the current element.
        int code = advance(interp, pi);
        if (pi->mode == MODE_FIND) {
            /* Not found (or failed): normal callbacks again. */
            pi->mode = MODE_NORMAL;
            XML_SetCharacterDataHandler(pi->parser, pullCharacterData);
            XML_SetEndElementHandler(pi->parser, pullEndElement);
        }
        if (code != TCL_OK) return TCL_ERROR;
        setStateResult(interp, pi);
        return TCL_OK;
    }
    case PM_LINE:
    case PM_COLUMN:
        if (wrongArgs(interp, objv, objc, 2, "") != TCL_OK) return TCL_ERROR;
        if (pi->state == PULL_READY) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj("No input", -1));
            return TCL_ERROR;
        }
        // The parser already stands at the tag behind the text, so its position wouldn't be that
        // of the text.
        if (pi->state == PULL_TEXT) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj("Invalid state", -1));
            return TCL_ERROR;
        }
        if (pi->state == PULL_START_DOCUMENT) {
            Tcl_SetObjResult(interp, Tcl_NewIntObj(0));
        } else {
            Tcl_SetObjResult(interp, Tcl_NewWideIntObj((Tcl_WideInt) (
                method == PM_LINE ? XML_GetCurrentLineNumber(pi->parser)
                                  : XML_GetCurrentColumnNumber(pi->parser))));
        }
        return TCL_OK;
    }
    return TCL_OK;
}

/* sylv::pullparser cmdName ?-ignorewhitecdata? */
static int pullParserCmd(ClientData clientData, Tcl_Interp *interp, int objc,
                         Tcl_Obj *const objv[]) {
    static const char *const flags[] = {"-ignorewhitecdata", nullptr};
    if (objc != 2 && objc != 3) {
        Tcl_WrongNumArgs(interp, 1, objv, "cmdName ?-ignorewhitecdata?");
        return TCL_ERROR;
    }
    int ignoreWhite = 0;
    if (objc == 3) {
        int flag;
        if (Tcl_GetIndexFromObj(interp, objv[2], flags, "flag", 0, &flag) != TCL_OK) {
            return TCL_ERROR;
        }
        ignoreWhite = 1;
    }
    // Zeroed memory supplies the state READY, the normal mode and the null input fields that
    // releaseInput tests.
    PullParserInfo *pi = static_cast<PullParserInfo *>(domAllocZero(sizeof(PullParserInfo)));
    // Without a namespace separator expat does no namespace processing: "p:a" is reported, and
    // must be searched for, as written.
    pi->parser = XML_ParserCreate_MM(nullptr, nullptr, nullptr);
    if (!pi->parser) {
        domFree(pi);
        Tcl_SetObjResult(interp, Tcl_NewStringObj("unable to create expat parser", -1));
        return TCL_ERROR;
    }
    pi->interp = interp;
    // Fixed at creation; either the flag given at registration or a safe interpreter is enough to
    // refuse files.
    pi->isSafe = clientData != nullptr || Tcl_IsSafe(interp);
    pi->ignoreWhiteCData = ignoreWhite;
    Tcl_DStringInit(&pi->inputUtf8);
    Tcl_InitHashTable(&pi->tagNames, TCL_STRING_KEYS);
    pi->readBuffer = Tcl_NewObj();
    Tcl_IncrRefCount(pi->readBuffer);
    // Reserves room once and then empties the value again, so the reads of decoded characters
    // start with a buffer of useful size.
    Tcl_SetObjLength(pi->readBuffer, 6144);
    Tcl_SetObjLength(pi->readBuffer, 0);
    pi->startTagObj = Tcl_NewStringObj("START_TAG", -1);
    pi->endTagObj = Tcl_NewStringObj("END_TAG", -1);
    pi->textObj = Tcl_NewStringObj("TEXT", -1);
    Tcl_IncrRefCount(pi->startTagObj);
    Tcl_IncrRefCount(pi->endTagObj);
    Tcl_IncrRefCount(pi->textObj);
    setHandlers(pi);
    // An existing command of that name is replaced, and its own delete procedure runs.
    pi->cmd = Tcl_CreateObjCommand(interp, Tcl_GetString(objv[1]), pullInstanceCmd, pi,
                                   pullDeleteCmd);
    Tcl_SetObjResult(interp, objv[1]);
    return TCL_OK;
}

int TclExpatPull_Init(Tcl_Interp *interp, int isSafe) {
    // The client data serves as a mere flag: the interpreter pointer is used because it is
    // non-null, and pullParserCmd doesn't dereference it.
    Tcl_CreateObjCommand(interp, "sylv::pullparser", pullParserCmd,
                         isSafe ? (ClientData) interp : nullptr, nullptr);
    return TCL_OK;
}
