/*
 * dombuild.cpp --
 *
 *	The tree builder over expat: start and end tags, character data, CDATA
 *	sections, comments, processing instructions, the document type and
 *	entity declarations become DOM records; namespace declarations are
 *	resolved on a stack as tags open and close; external entities are
 *	resolved and progress is reported through the caller's callbacks.
 *
 *	Every handler is iterative and does bounded work per event, so deep
 *	documents cost no stack.  Character data is collected in one buffer and
 *	turned into one node per run.
 */

#include "dom/dombuild.h"
#include "utf8/utf8.h"

#include <cstdio>
#include <string_view>

/* Input piece sizes.  Strings go to expat in pieces so that expat's own
 * buffer stays small; raw channel reads go straight into expat's buffer. */
enum {
    STRING_PIECE       = 8096,
    CHANNEL_RAW_PIECE  = 65536,
    CHANNEL_CHAR_PIECE = 16384,
    ENTITY_RAW_PIECE   = 4096
};

/* =========================================================================
 * Small helpers
 * ========================================================================= */

namespace {

inline bool isXmlSpace(unsigned char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline domReadState *stateOf(void *userData) { return static_cast<domReadState *>(userData); }

/* Interns name through the cache in front of table. */
const char *internCached(domNameCache *cache, domDocument *doc, Tcl_HashTable *table,
                         const char *name) {
    if (cache->doc != doc) {
        memset(cache->entries, 0, sizeof(cache->entries));
        cache->doc = doc;
    }
    /* The slot is picked by the length and the first and last bytes (read
     * as words): names are short, and a clash only costs a table lookup. */
    size_t n = strlen(name);
    uint64_t head = 0, tail = 0;
    if (n >= 8) {
        memcpy(&head, name, 8);
        memcpy(&tail, name + n - 8, 8);
    } else if (n >= 4) {
        uint32_t h4, t4;
        memcpy(&h4, name, 4);
        memcpy(&t4, name + n - 4, 4);
        head = h4;
        tail = t4;
    } else if (n > 0) {
        head = (unsigned char)name[0] | (unsigned)(unsigned char)name[n / 2] << 8 |
               (unsigned)(unsigned char)name[n - 1] << 16;
    }
    uint64_t mix = (head * 0x9E3779B97F4A7C15ull) ^ (tail * 0xC2B2AE3D27D4EB4Full) ^ n;
    unsigned h = (unsigned)(mix >> 32) ^ (unsigned)mix;
    unsigned len = (unsigned)n;
    domNameCacheEntry &e = cache->entries[(h ^ (h >> 15)) & (DOM_NAME_CACHE_SIZE - 1)];
    if (e.name && e.hash == h && e.length == len && memcmp(e.name, name, len) == 0) {
        return e.name;
    }
    int isNew;
    Tcl_HashEntry *he = Tcl_CreateHashEntry(table, name, &isNew);
    e.name = static_cast<const char *>(Tcl_GetHashKey(table, he));
    e.length = len;
    e.hash = h;
    return e.name;
}

void textClear(domReadState *st) {
    st->textBuffer.length = 0;
    if (st->textBuffer.data) st->textBuffer.data[0] = '\0';
    st->textOnlyWhiteSpace = 1;
}

/* The parent that receives a node made now (comments, PIs, elements). */
inline domNode *receivingParent(domReadState *st) {
    if (st->depth == 0 || !st->currentNode) return st->document->rootNode;
    return st->currentNode;
}

void storePosition(domReadState *st, domNode *node) {
    if (!st->options.storeLineColumn) return;
    node->nodeFlags |= HAS_LINE_COLUMN;
    domLineColumn *lc = domNodeLineColumn(node);
    lc->line = (int)XML_GetCurrentLineNumber(st->parser);
    lc->column = (int)XML_GetCurrentColumnNumber(st->parser);
    lc->byteIndex = (int)XML_GetCurrentByteIndex(st->parser);
}

/* Gives node its own base URI entry when the parser's base differs from
 * the one in effect (inside external entities). */
bool noteBaseURI(domReadState *st, domNode *node) {
    /* Outside external entities the base of the private parser of a whole
     * build stays the one the build began with. */
    if (st->entityDepth == 0 && st->buildState == 0) return false;
    const char *base = XML_GetBase(st->parser);
    if (base == st->baseURIStack[st->baseURIstackPos].baseURI || !base) return false;
    domSetNodeBaseURI(node, base);
    return true;
}

void pushBaseURI(domReadState *st, int depth, const char *base) {
    if (st->baseURIstackPos + 1 >= st->baseURIstackSize) {
        st->baseURIstackSize *= 2;
        st->baseURIStack = static_cast<domBaseURIEntry *>(domRealloc(
            st->baseURIStack, sizeof(domBaseURIEntry) * (size_t)st->baseURIstackSize));
    }
    st->baseURIstackPos++;
    st->baseURIStack[st->baseURIstackPos].depth = depth;
    st->baseURIStack[st->baseURIstackPos].baseURI = base;
}

void pushNamespace(domReadState *st, domNS *ns) {
    if (st->activeNSpos + 1 >= st->activeNSsize) {
        st->activeNSsize *= 2;
        st->activeNamespaces = static_cast<domActiveNS *>(domRealloc(
            st->activeNamespaces, sizeof(domActiveNS) * (size_t)st->activeNSsize));
    }
    st->activeNSpos++;
    st->activeNamespaces[st->activeNSpos].depth = st->depth;
    st->activeNamespaces[st->activeNSpos].ns = ns;
}

/* The innermost declaration of prefix on the stack, or null. */
domNS *findOnStack(domReadState *st, std::string_view prefix) {
    for (int i = st->activeNSpos; i >= 0; i--) {
        domNS *ns = st->activeNamespaces[i].ns;
        if (prefix == ns->prefix) return ns;
    }
    return nullptr;
}

int xmlNamespaceIndex(domDocument *doc) {
    domAttrNode *a = doc->rootNode->firstAttr;
    return a ? a->namespaceIndex : 0;
}

/* Why the build stops: msg (owned, from a callback) replaces any earlier
 * message; an empty one counts as none. */
void takeMessage(domReadState *st, char *msg) {
    domFree(st->message);
    st->message = nullptr;
    if (msg && msg[0]) st->message = msg;
    else domFree(msg);
}

void setMessage(domReadState *st, const char *msg) { takeMessage(st, domStrdup(msg)); }

/* A callback's message counts when its code stops the build. */
void keepMessage(domReadState *st, int code, char *msg) {
    if (code != TCL_OK) takeMessage(st, msg);
    else domFree(msg);
}

/* Notes where a handler failed (kept by the outermost parser). */
void recordFailure(domReadState *st, XML_Parser p) {
    st->failRecorded = 1;
    st->failLine = (long)XML_GetCurrentLineNumber(p);
    st->failColumn = (long)XML_GetCurrentColumnNumber(p);
    st->failByteIndex = (long long)XML_GetCurrentByteIndex(p);
}

/* Stops the parser because of an error in a handler (msg: why, unless it
 * is given already). */
void failBuild(domReadState *st, const char *msg) {
    if (msg) setMessage(st, msg);
    recordFailure(st, st->parser);
    st->stopped = 1;
    XML_StopParser(st->parser, XML_FALSE);
}

/* A validation probe found the document invalid: the build stops with its
 * message (and code 0). */
void probeFailed(domReadState *st, char *msg) {
    takeMessage(st, msg);
    failBuild(st, nullptr);
}

/* Stops the build with a message naming something of the input:
 * before + name + after, the name in plain UTF-8. */
void failBuildNamed(domReadState *st, const char *before, const char *name, const char *after) {
    Tcl_DString msg;
    Tcl_DStringInit(&msg);
    Tcl_DStringAppend(&msg, before, -1);
    Tcl_DStringAppend(&msg, name, -1);
    Tcl_DStringAppend(&msg, after, -1);
    failBuild(st, Tcl_DStringValue(&msg));
    Tcl_DStringFree(&msg);
}

/* A name that expat read as a Name and that has a colon is a qualified
 * name when that colon is its only one, with a prefix before it and a
 * local part that begins as an NCName does. */
inline bool isQName(const char *name, const char *colon) {
    if (colon == name) return false;
    for (const char *p = colon + 1; *p; p++) {
        if (*p == ':') return false;
    }
    unsigned char c = (unsigned char)colon[1];
    if (c < 0x80) return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    return domIsNCNameStartChar(colon + 1) != 0;
}

/* Fails the build for a name with a colon that is no qualified name.
 * True when it failed. */
void failNotQName(domReadState *st, const char *name) {
    failBuildNamed(st, "\"", name, "\" is not a qualified name");
}
inline bool failIfNotQName(domReadState *st, const char *name, const char *colon) {
    if (isQName(name, colon)) return false;
    failNotQName(st, name);
    return true;
}

/* Fails the build, with namespaces, for a name that may hold no colon
 * (what begins the message: the kind of name).  True when it failed. */
bool failIfColon(domReadState *st, const char *what, const char *name) {
    if (st->options.ignoreXMLNS || !strchr(name, ':')) return false;
    failBuildNamed(st, what, name, "\" contains a colon");
    return true;
}

/* An attribute of the start tag being built that is in a namespace. */
struct NSAttr {
    const char *local;
    const domNS *ns;
    const char *name;
};

/* The attributes of one start tag in a namespace, collected for the check
 * that no two of them have the same namespace and local name (plain
 * duplicates are expat's).  A few are compared pairwise, many through a
 * table. */
struct NSAttrList {
    enum { FEW = 16 };
    NSAttr few[FEW];
    int count = 0;
    Tcl_HashTable *many = nullptr;   /* with key, only after FEW */
    Tcl_DString key;
    const char *clash[2] = {nullptr, nullptr};
    NSAttrList() {}
    ~NSAttrList() {
        if (many) {
            Tcl_DStringFree(&key);
            Tcl_DeleteHashTable(many);
            domFree(many);
        }
    }
    NSAttrList(const NSAttrList &) = delete;
    NSAttrList &operator=(const NSAttrList &) = delete;

    /* Adds one; false when it clashes with one added before. */
    bool add(const char *name, const char *local, const domNS *ns) {
        if (count < FEW) {
            for (int i = 0; i < count; i++) {
                const NSAttr &o = few[i];
                if (strcmp(o.local, local) == 0 && (o.ns == ns || strcmp(o.ns->uri, ns->uri) == 0))
                    return clashes(o.name, name);
            }
            few[count++] = NSAttr{local, ns, name};
            if (count < FEW) return true;
            /* from now on through the table, which takes the few first */
            many = static_cast<Tcl_HashTable *>(domAlloc(sizeof(Tcl_HashTable)));
            Tcl_InitHashTable(many, TCL_STRING_KEYS);
            Tcl_DStringInit(&key);
            for (int i = 0; i < FEW; i++) enter(few[i]);
            return true;
        }
        count++;
        return enter(NSAttr{local, ns, name});
    }

  private:
    bool clashes(const char *a, const char *b) {
        clash[0] = a;
        clash[1] = b;
        return false;
    }
    /* key: local name, a blank (never part of a name), the URI */
    bool enter(const NSAttr &a) {
        Tcl_DStringSetLength(&key, 0);
        Tcl_DStringAppend(&key, a.local, -1);
        Tcl_DStringAppend(&key, " ", 1);
        Tcl_DStringAppend(&key, a.ns->uri, -1);
        int isNew;
        Tcl_HashEntry *h = Tcl_CreateHashEntry(many, Tcl_DStringValue(&key), &isNew);
        if (!isNew) return clashes(static_cast<const char *>(Tcl_GetHashValue(h)), a.name);
        Tcl_SetHashValue(h, const_cast<char *>(a.name));
        return true;
    }
};

void failDuplicateNSAttributes(domReadState *st, const NSAttrList &list) {
    Tcl_DString names;
    Tcl_DStringInit(&names);
    Tcl_DStringAppend(&names, list.clash[0], -1);
    Tcl_DStringAppend(&names, "\" and \"", -1);
    Tcl_DStringAppend(&names, list.clash[1], -1);
    failBuildNamed(st, "The attributes \"", Tcl_DStringValue(&names),
                   "\" have the same namespace and local name");
    Tcl_DStringFree(&names);
}

/* Runs the progress callback; false when it stopped the build. */
bool runFeedback(domReadState *st) {
    long long index = XML_GetCurrentByteIndex(st->parser);
    char *msg = nullptr;
    int rc = st->callbacks->progress ? st->callbacks->progress(st->callbackData, &st->document,
                                                               &msg)
                                     : TCL_OK;
    keepMessage(st, rc, msg);
    if (!st->document) {
        st->status = TCL_ERROR;
        failBuild(st, "the document was deleted during the parse");
        return false;
    }
    if (rc != TCL_OK) {
        st->status = rc;
        st->stopped = 1;
        XML_StopParser(st->parser, XML_TRUE);
        return false;
    }
    st->nextFeedbackPosition = index + st->options.feedbackAfter;
    return true;
}

/* Feeds a string in pieces; the last piece (possibly empty) is final. */
XML_Status feedString(XML_Parser p, const char *xml, size_t length) {
    while (length >= STRING_PIECE) {
        XML_Status s = XML_Parse(p, xml, STRING_PIECE, 0);
        if (s != XML_STATUS_OK) return s;
        xml += STRING_PIECE;
        length -= STRING_PIECE;
    }
    return XML_Parse(p, xml, (int)length, 1);
}

/* How a channel is read: raw bytes (the document's declaration decides the
 * encoding) or characters (parsed as UTF-8). */
struct ChannelMode {
    bool ok;
    bool raw;
};

ChannelMode channelMode(Tcl_Channel chan) {
    Tcl_DString enc;
    Tcl_DStringInit(&enc);
    ChannelMode m{false, false};
    if (Tcl_GetChannelOption(nullptr, chan, "-encoding", &enc) == TCL_OK) {
        m.ok = true;
        std::string_view e(Tcl_DStringValue(&enc));
        m.raw = e == "utf-8" || e == "binary";
    }
    Tcl_DStringFree(&enc);
    return m;
}

/* The message of the build: fmt with its two %s filled with a and b
 * (null: empty). */
void setMessagef(domReadState *st, const char *fmt, const char *a, const char *b) {
    if (!a) a = "";
    if (!b) b = "";
    size_t len = strlen(fmt) + strlen(a) + strlen(b) + 1;
    char *msg = static_cast<char *>(domAlloc(len));
    snprintf(msg, len, fmt, a, b);
    takeMessage(st, msg);
}

/* The encoding of a channel could not be read (status 1 and the message). */
void failChannelMode(domReadState *st, Tcl_Channel chan) {
    setMessagef(st, "cannot read the encoding of channel \"%s\"%s", Tcl_GetChannelName(chan),
                nullptr);
    st->status = TCL_ERROR;
}

/* Feeds a channel until Tcl_Eof.  A failed read, or a channel that a
 * script closed between two reads, is an error (status 1 and the
 * message); returns XML_STATUS_ERROR then.  The channel is held for the
 * whole feed, so a script closing it never frees it under the reader. */
XML_Status feedChannel(domReadState *st, XML_Parser p, Tcl_Channel chan, bool raw,
                       int rawPiece, bool *readFailed) {
    *readFailed = false;
    domChannelHold hold(chan);
    const char *name = Tcl_GetChannelName(chan);
    /* A non-blocking channel is read blocking for the parse, so that a
     * short read is never taken as the end. */
    Tcl_DString blocking;
    Tcl_DStringInit(&blocking);
    bool restore = false;
    if (Tcl_GetChannelOption(nullptr, chan, "-blocking", &blocking) == TCL_OK &&
        strcmp(Tcl_DStringValue(&blocking), "0") == 0) {
        restore = Tcl_SetChannelOption(nullptr, chan, "-blocking", "1") == TCL_OK;
    }
    Tcl_DStringFree(&blocking);

    XML_Status s = XML_STATUS_OK;
    Tcl_Obj *chars = nullptr;
    if (!raw) {
        chars = Tcl_NewObj();
        Tcl_IncrRefCount(chars);
    }
    for (;;) {
        int n;
        int final;
        if (raw) {
            void *buf = XML_GetBuffer(p, rawPiece);
            if (!buf) { s = XML_STATUS_ERROR; break; }
            n = Tcl_Read(chan, static_cast<char *>(buf), rawPiece);
            if (n < 0) { *readFailed = true; break; }
            final = Tcl_Eof(chan);
            s = XML_ParseBuffer(p, n, final);
        } else {
            n = Tcl_ReadChars(chan, chars, CHANNEL_CHAR_PIECE, 0);
            if (n < 0) { *readFailed = true; break; }
            final = Tcl_Eof(chan);
            int len;
            const char *str = Tcl_GetStringFromObj(chars, &len);
            Tcl_DString ds;
            str = tcldom_TclToUtf8(str, len, &ds, &len);
            s = XML_Parse(p, str, len, final);
            Tcl_DStringFree(&ds);
        }
        if (s != XML_STATUS_OK || final) break;
        if (st->callbacks->channelOpen && !st->callbacks->channelOpen(st->callbackData, chan)) {
            setMessagef(st, "channel \"%s\" was closed while it was parsed%s", name, nullptr);
            st->status = TCL_ERROR;
            s = XML_STATUS_ERROR;
            break;
        }
    }
    if (*readFailed) {
        setMessagef(st, "error reading \"%s\": %s", Tcl_GetChannelName(chan),
                    Tcl_ErrnoMsg(Tcl_GetErrno()));
        st->status = TCL_ERROR;
        s = XML_STATUS_ERROR;
    }
    if (chars) Tcl_DecrRefCount(chars);
    if (restore) Tcl_SetChannelOption(nullptr, chan, "-blocking", "0");
    return s;
}

/* Creates a text, CDATA or comment node as last child of parent. */
domTextNode *newTextChild(domReadState *st, domNode *parent, domNodeType type, const char *value,
                          int length) {
    domDocument *doc = st->document;
    domTextNode *node = domNewTextRecord(doc, type, value, length, st->options.storeLineColumn);
    domLinkLastChild(parent, asNode(node));
    noteBaseURI(st, asNode(node));
    storePosition(st, asNode(node));
    return node;
}

} /* namespace */

/* =========================================================================
 * Shared helpers
 * ========================================================================= */

const char domTextTooLongMsg[] =
    "text exceeds the maximum size of a Tcl value (2147483647 bytes)";

bool domTextBufferAppend(domTextBuffer *buf, const char *s, size_t len) {
    if (len > DOM_MAX_TEXT_LENGTH - buf->length) return false;
    size_t need = buf->length + len + 1;
    if (need > buf->capacity) {
        size_t cap = buf->capacity ? buf->capacity : 256;
        while (cap < need) cap *= 2;
        /* no more than the longest text needs */
        if (cap > DOM_MAX_TEXT_LENGTH + 1) cap = DOM_MAX_TEXT_LENGTH + 1;
        buf->data = static_cast<char *>(domRealloc(buf->data, cap));
        buf->capacity = cap;
    }
    memcpy(buf->data + buf->length, s, len);
    buf->length += len;
    buf->data[buf->length] = '\0';
    return true;
}

/* =========================================================================
 * State
 * ========================================================================= */

void domReadStateInit(domReadState *state, XML_Parser parser, const domBuildCallbacks *callbacks,
                      void *callbackData) {
    memset(static_cast<void *>(state), 0, sizeof(*state));
    state->parser = parser;
    state->options = domBuildOptions();
    state->callbacks = callbacks;
    state->callbackData = callbackData;
    state->textOnlyWhiteSpace = 1;
    state->activeNSsize = 8;
    state->activeNamespaces =
        static_cast<domActiveNS *>(domAlloc(sizeof(domActiveNS) * (size_t)state->activeNSsize));
    state->activeNSpos = -1;
    state->baseURIstackSize = 4;
    state->baseURIStack = static_cast<domBaseURIEntry *>(
        domAlloc(sizeof(domBaseURIEntry) * (size_t)state->baseURIstackSize));
    state->baseURIstackPos = 0;
    state->baseURIStack[0].depth = 0;
    state->baseURIStack[0].baseURI = parser ? XML_GetBase(parser) : nullptr;
}

void domReadStateBegin(domReadState *state, domDocument *doc) {
    domReadStateReset(state);
    state->document = doc;
    state->baseURIStack[0].baseURI = state->parser ? XML_GetBase(state->parser) : nullptr;
    /* Cached names belong to the previous document. */
    state->elementNames.doc = nullptr;
    state->attributeNames.doc = nullptr;
}

void domReadStateReset(domReadState *state) {
    state->document = nullptr;
    state->currentNode = nullptr;
    state->depth = 0;
    state->inCDATASection = 0;
    textClear(state);
    state->activeNSpos = -1;
    state->baseURIstackPos = 0;
    state->insideDTD = 0;
    state->status = 0;
    domFree(state->message);
    state->message = nullptr;
    state->stopped = 0;
    state->entityDepth = 0;
    state->failRecorded = 0;
    state->elementNames.doc = nullptr;
    state->attributeNames.doc = nullptr;
}

void domReadStateFree(domReadState *state) {
    domFree(state->textBuffer.data);
    state->textBuffer.data = nullptr;
    state->textBuffer.length = state->textBuffer.capacity = 0;
    domFree(state->activeNamespaces);
    state->activeNamespaces = nullptr;
    domFree(state->baseURIStack);
    state->baseURIStack = nullptr;
    domFree(state->message);
    state->message = nullptr;
}

/* =========================================================================
 * Character data
 * ========================================================================= */

/* Turns the collected character data into a node: merged into a trailing
 * text node, dropped when only whitespace (unless kept), else a new TEXT
 * or CDATA section node. */
void domDispatchPCDATA(domReadState *st) {
    const domBuildCallbacks *cb = st->options.validate ? st->callbacks : nullptr;
    int len = (int)st->textBuffer.length;   /* at most DOM_MAX_TEXT_LENGTH */
    if (len == 0 && !st->inCDATASection) {
        if (!(cb && cb->wantsText && cb->wantsText(st->callbackData))) return;
    }
    domNode *parent = st->currentNode;
    if (!parent || !st->document) return;
    const char *text = len ? st->textBuffer.data : "";
    int onlyWhiteSpace = 0;
    domNode *last = domLastChild(parent);
    if (last && last->nodeType == TEXT_NODE && !st->inCDATASection) {
        domTextNode *t = coerceToTextNode(last);
        if ((size_t)len > DOM_MAX_TEXT_LENGTH - (size_t)t->valueLength) {
            failBuild(st, domTextTooLongMsg);
            textClear(st);
            return;
        }
        if (len) domAppendData(t, text, len, 0);
    } else if (st->options.ignoreWhiteSpaces && st->textOnlyWhiteSpace) {
        onlyWhiteSpace = 1;
    } else {
        newTextChild(st, parent, st->inCDATASection ? CDATA_SECTION_NODE : TEXT_NODE, text, len);
    }
    if (cb && cb->probeText) {
        char *msg = nullptr;
        if (cb->probeText(st->callbackData, text, &onlyWhiteSpace, &msg)) probeFailed(st, msg);
    }
    textClear(st);
}

/* Collects character data; whitespace-only runs are noticed on the way. */
void domCharacterDataHandler(void *userData, const XML_Char *s, int len) {
    domReadState *st = stateOf(userData);
    if (st->stopped || len <= 0) return;
    if (st->textOnlyWhiteSpace) {
        const unsigned char *p = reinterpret_cast<const unsigned char *>(s);
        for (int i = 0; i < len; i++) {
            if (!isXmlSpace(p[i])) { st->textOnlyWhiteSpace = 0; break; }
        }
    }
    if (!domTextBufferAppend(&st->textBuffer, s, (size_t)len)) failBuild(st, domTextTooLongMsg);
}

void domStartCDATAHandler(void *userData) {
    domReadState *st = stateOf(userData);
    if (st->stopped) return;
    domDispatchPCDATA(st);
    st->inCDATASection = 1;
}

void domEndCDATAHandler(void *userData) {
    domReadState *st = stateOf(userData);
    if (st->stopped) return;
    domDispatchPCDATA(st);
    st->inCDATASection = 0;
}

/* =========================================================================
 * Tags
 * ========================================================================= */

void domStartElementHandler(void *userData, const XML_Char *name, const XML_Char **atts) {
    domReadState *st = stateOf(userData);
    if (st->stopped) return;
    if (st->options.feedbackAfter > 0 &&
        XML_GetCurrentByteIndex(st->parser) >= st->nextFeedbackPosition) {
        if (!runFeedback(st)) return;
    }
    domDispatchPCDATA(st);
    domDocument *doc = st->document;
    if (!doc) return;

    domNode *node = domNewElementRecord(doc, st->options.storeLineColumn);
    node->nodeName = internCached(&st->elementNames, doc, &doc->elementNameTable, name);
    if (noteBaseURI(st, node)) pushBaseURI(st, st->depth, XML_GetBase(st->parser));
    domLinkLastChild(receivingParent(st), node);
    st->currentNode = node;
    storePosition(st, node);

    domAttrNode **tail = &node->firstAttr;
    const bool ns = !st->options.ignoreXMLNS;

    /* Namespace declarations: exactly "xmlns" or "xmlns:" + prefix. */
    if (ns) {
        for (const XML_Char **a = atts; a[0]; a += 2) {
            const char *an = a[0];
            if (an[0] != 'x' || strncmp(an, "xmlns", 5) != 0) continue;
            domNS *decl;
            if (an[5] == ':') {
                const char *prefix = an + 6;
                if (!prefix[0]) {
                    failBuild(st, "Missing prefix in Namespace declaration");
                    return;
                }
                if (failIfNotQName(st, an, an + 5)) return;
                if (!a[1][0]) {
                    failBuild(st, "Missing URI in Namespace declaration");
                    return;
                }
                if (const char *msg = domCheckNSBinding(prefix, strlen(prefix), a[1])) {
                    failBuild(st, msg);
                    return;
                }
                domNS *inScope = findOnStack(st, prefix);
                if (inScope && strcmp(inScope->uri, a[1]) == 0) {
                    decl = inScope;
                } else {
                    decl = domNewNamespace(doc, prefix, a[1]);
                    pushNamespace(st, decl);
                }
            } else if (an[5] == '\0') {
                if (const char *msg = domCheckNSBinding("", 0, a[1])) {
                    failBuild(st, msg);
                    return;
                }
                decl = domNewNamespace(doc, "", a[1]);
                pushNamespace(st, decl);
            } else {
                continue;
            }
            domAttrNode *attr = domNewAttrRecord(doc, a[1], (int)strlen(a[1]));
            attr->nodeFlags |= IS_NS_DECLARATION;
            attr->namespaceIndex = decl->index;
            attr->nodeName = internCached(&st->attributeNames, doc, &doc->attributeNameTable, an);
            attr->parentNode = node;
            *tail = attr;
            tail = &attr->nextSibling;
        }

        /* The element's own namespace. */
        const char *colon = strchr(name, ':');
        if (colon) {
            if (failIfNotQName(st, name, colon)) return;
            std::string_view prefix(name, (size_t)(colon - name));
            domNS *found = findOnStack(st, prefix);
            if (found) {
                node->namespaceIndex = found->index;
            } else if (prefix == "xml") {
                node->namespaceIndex = xmlNamespaceIndex(doc);
            } else {
                failBuild(st, prefix == "xmlns" ? domCheckNSBinding(name, 5, nullptr)
                                                : "Namespace prefix is not defined");
                return;
            }
        } else if (st->activeNSpos >= 0) {
            domNS *def = findOnStack(st, std::string_view());
            if (def && def->uri[0]) node->namespaceIndex = def->index;
        }
    }

    /* Ordinary attributes, after the declarations; a prefixed one takes the
     * namespace its prefix is bound to. */
    int idIndex = XML_GetIdAttributeIndex(st->parser);
    NSAttrList inNamespace;
    for (int i = 0; atts[i]; i += 2) {
        const char *an = atts[i];
        if (ns && an[0] == 'x' && strncmp(an, "xmlns", 5) == 0 && (an[5] == ':' || !an[5])) {
            continue;
        }
        int nsIndex = 0;
        const char *colon = ns ? strchr(an, ':') : nullptr;
        if (colon) {
            if (failIfNotQName(st, an, colon)) return;
            std::string_view prefix(an, (size_t)(colon - an));
            domNS *found = findOnStack(st, prefix);
            if (!found && prefix == "xml") {
                found = domGetNamespaceByIndex(doc, xmlNamespaceIndex(doc));
            }
            if (!found) {
                failBuild(st, "Namespace prefix is not defined");
                return;
            }
            if (!inNamespace.add(an, colon + 1, found)) {
                failDuplicateNSAttributes(st, inNamespace);
                return;
            }
            nsIndex = found->index;
        }
        domAttrNode *attr = domNewAttrRecord(doc, atts[i + 1], (int)strlen(atts[i + 1]));
        attr->nodeName = internCached(&st->attributeNames, doc, &doc->attributeNameTable, an);
        attr->parentNode = node;
        if (i == idIndex) {
            attr->nodeFlags |= IS_ID_ATTRIBUTE;
            domRegisterId(doc, node, attr->nodeValue);
        }
        attr->namespaceIndex = nsIndex;
        *tail = attr;
        tail = &attr->nextSibling;
    }

    if (st->options.validate) {
        const domBuildCallbacks *cb = st->callbacks;
        char *msg = nullptr;
        if ((cb->probeElement &&
             cb->probeElement(st->callbackData, name, domNamespaceURI(node), &msg)) ||
            (cb->probeDomAttributes &&
             cb->probeDomAttributes(st->callbackData, node->firstAttr, &msg))) {
            probeFailed(st, msg);
            return;
        }
    }
    st->depth++;
}

void domEndElementHandler(void *userData, const XML_Char *) {
    domReadState *st = stateOf(userData);
    if (st->stopped) return;
    domDispatchPCDATA(st);
    st->depth--;
    if (!st->options.ignoreXMLNS) {
        while (st->activeNSpos >= 0 && st->activeNamespaces[st->activeNSpos].depth >= st->depth) {
            st->activeNSpos--;
        }
    }
    domNode *cur = st->currentNode;
    if (st->depth <= 0) {
        if (st->depth < 0) st->depth = 0;
        st->currentNode = st->options.forest ? st->document->rootNode : nullptr;
    } else {
        st->currentNode = cur ? cur->parentNode : nullptr;
    }
    if (st->depth != 0 && st->baseURIstackPos > 0 &&
        st->baseURIStack[st->baseURIstackPos].depth == st->depth) {
        st->baseURIstackPos--;
    }
    const domBuildCallbacks *cb = st->options.validate ? st->callbacks : nullptr;
    char *msg = nullptr;
    if (cb && cb->probeElementEnd && cb->probeElementEnd(st->callbackData, &msg)) {
        probeFailed(st, msg);
    }
}

/* =========================================================================
 * Comments, processing instructions, declarations
 * ========================================================================= */

void domCommentHandler(void *userData, const XML_Char *data) {
    domReadState *st = stateOf(userData);
    if (st->stopped || st->insideDTD || !st->document) return;
    domDispatchPCDATA(st);
    newTextChild(st, receivingParent(st), COMMENT_NODE, data, (int)strlen(data));
}

void domProcessingInstructionHandler(void *userData, const XML_Char *target,
                                     const XML_Char *data) {
    domReadState *st = stateOf(userData);
    if (st->stopped || !st->document) return;
    if (failIfColon(st, "The processing instruction target \"", target)) return;
    if (st->insideDTD) return;
    domDispatchPCDATA(st);
    domDocument *doc = st->document;
    auto *node = domNewPIRecord(doc, target, (int)strlen(target), data, (int)strlen(data),
                                st->options.storeLineColumn);
    domLinkLastChild(receivingParent(st), asNode(node));
    noteBaseURI(st, asNode(node));
    storePosition(st, asNode(node));
}

void domStartDoctypeDeclHandler(void *userData, const XML_Char *, const XML_Char *sysid,
                                const XML_Char *pubid, int) {
    domReadState *st = stateOf(userData);
    if (st->stopped || !st->document) return;
    if (pubid || sysid) {
        domDocInfo *info = domEnsureDocInfo(st->document);
        if (pubid) {
            domFree(info->publicId);
            info->publicId = domStrdup(pubid);
        }
        if (sysid) {
            domFree(info->systemId);
            info->systemId = domStrdup(sysid);
        }
    }
    st->insideDTD = 1;
}

void domEndDoctypeDeclHandler(void *userData) { stateOf(userData)->insideDTD = 0; }

void domEntityDeclHandler(void *userData, const XML_Char *entityName, int, const XML_Char *,
                          int, const XML_Char *, const XML_Char *systemId, const XML_Char *,
                          const XML_Char *notationName) {
    domReadState *st = stateOf(userData);
    if (st->stopped || !st->document) return;
    if (failIfColon(st, "The entity name \"", entityName)) return;
    if (!notationName) return;
    domDocument *doc = st->document;
    if (!doc->unparsedEntityTable) {
        doc->unparsedEntityTable = static_cast<Tcl_HashTable *>(domAlloc(sizeof(Tcl_HashTable)));
        Tcl_InitHashTable(doc->unparsedEntityTable, TCL_STRING_KEYS);
    }
    int isNew;
    Tcl_HashEntry *h = Tcl_CreateHashEntry(doc->unparsedEntityTable, entityName, &isNew);
    if (isNew) Tcl_SetHashValue(h, domStrdup(systemId ? systemId : ""));
}

void domNotationDeclHandler(void *userData, const XML_Char *notationName, const XML_Char *,
                            const XML_Char *, const XML_Char *) {
    domReadState *st = stateOf(userData);
    if (st->stopped || !st->document) return;
    failIfColon(st, "The notation name \"", notationName);
}

/* =========================================================================
 * External entities
 * ========================================================================= */

/* Resolves an external entity through the document's command and parses
 * the answer with an entity parser in place of the current parser. */
static int resolveEntity(domReadState *st, const XML_Char *context, const XML_Char *base,
                         const XML_Char *systemId, const XML_Char *publicId);

int domExternalEntityRefHandler(XML_Parser parser, const XML_Char *context,
                                const XML_Char *base, const XML_Char *systemId,
                                const XML_Char *publicId) {
    domReadState *st = stateOf(XML_GetUserData(parser));
    XML_Parser outer = st->parser;
    int rc = resolveEntity(st, context, base, systemId, publicId);
    /* The reference is where the document failed. */
    if (rc != XML_STATUS_OK) recordFailure(st, outer);
    return rc;
}

int domResolveExternalEntity(domReadState *st, const XML_Char *context, const XML_Char *base,
                             const XML_Char *systemId, const XML_Char *publicId) {
    XML_Parser outer = st->parser;
    int rc = resolveEntity(st, context, base, systemId, publicId);
    if (rc != XML_STATUS_OK) recordFailure(st, outer);
    return rc;
}

/* Appends text (plain UTF-8) to the message of the build. */
void appendToMessage(domReadState *st, const char *text) {
    size_t have = strlen(st->message), add = strlen(text);
    st->message = static_cast<char *>(domRealloc(st->message, have + add + 1));
    memcpy(st->message + have, text, add + 1);
}

static int resolveEntity(domReadState *st, const XML_Char *context, const XML_Char *base,
                         const XML_Char *systemId, const XML_Char *publicId) {
    if (st->stopped || !st->document) return XML_STATUS_ERROR;
    const char *sysName = systemId ? systemId : "";
    char num[96];

    if (!st->document->externalEntityCommand) {
        setMessagef(st, "Can't read external entity \"%s\": No -externalentitycommand given%s",
                    sysName, nullptr);
        return XML_STATUS_ERROR;
    }
    if (st->entityDepth >= DOM_MAX_ENTITY_DEPTH) {
        snprintf(num, sizeof num, "%d", DOM_MAX_ENTITY_DEPTH);
        setMessagef(st, "Can't read external entity \"%s\": external entities nested deeper "
                        "than %s levels", sysName, num);
        st->status = TCL_ERROR;
        return XML_STATUS_ERROR;
    }
    domDispatchPCDATA(st);

    domEntityInput input;
    memset(&input, 0, sizeof input);
    char *msg = nullptr;
    int rc = st->callbacks->externalEntity
                 ? st->callbacks->externalEntity(st->callbackData, &st->document, base, systemId,
                                                 publicId, &input, &msg)
                 : TCL_OK;   /* without a resolver: refused */
    keepMessage(st, rc, msg);
    struct InputGuard {
        domEntityInput *in;
        ~InputGuard() { domFree(in->data); domFree(in->base); }
    } inputGuard{&input};
    if (!st->document) {
        st->status = TCL_ERROR;
        failBuild(st, "the document was deleted during the parse");
        return XML_STATUS_ERROR;
    }
    if (rc != TCL_OK) {
        st->status = rc;
        return XML_STATUS_ERROR;
    }
    if (input.kind == DOM_ENTITY_NONE) return XML_STATUS_ERROR;

    bool isString = input.kind == DOM_ENTITY_STRING;
    bool raw = false;
    if (!isString) {
        ChannelMode m = channelMode(input.channel);
        if (!m.ok) {
            failChannelMode(st, input.channel);
            return XML_STATUS_ERROR;
        }
        raw = m.raw;
    }
    XML_Parser entityParser =
        XML_ExternalEntityParserCreate(st->parser, context, raw ? nullptr : "UTF-8");
    if (!entityParser) {
        setMessage(st, "unable to create expat external entity parser");
        return XML_STATUS_ERROR;
    }
    XML_SetBase(entityParser, input.base && input.base[0] ? input.base : nullptr);
    XML_Parser outer = st->parser;
    long long savedFeedback = st->nextFeedbackPosition;
    st->parser = entityParser;
    st->nextFeedbackPosition = st->options.feedbackAfter;
    st->entityDepth++;

    XML_Status s;
    if (isString) {
        s = feedString(entityParser, input.data ? input.data : "", input.length);
    } else {
        bool readFailed;
        s = feedChannel(st, entityParser, input.channel, raw, ENTITY_RAW_PIECE, &readFailed);
    }

    int result;
    if (s == XML_STATUS_ERROR) {
        long line = (long)XML_GetCurrentLineNumber(entityParser);
        long column = (long)XML_GetCurrentColumnNumber(entityParser);
        if (!st->message) {
            const char *err = XML_ErrorString(XML_GetErrorCode(entityParser));
            Tcl_DString located;
            Tcl_DStringInit(&located);
            if (isString) {
                domFormatErrorLocation(&located, 20, 40, line, column, input.data, input.length,
                                       sysName, XML_GetCurrentByteIndex(entityParser), err);
            } else {
                domFormatErrorLocation(&located, 0, 0, line, column, nullptr, 0, sysName, 0, err);
            }
            setMessage(st, Tcl_DStringValue(&located));
            Tcl_DStringFree(&located);
        } else {
            appendToMessage(st, ", referenced in entity \"");
            appendToMessage(st, sysName);
            snprintf(num, sizeof num, "\" at line %ld character %ld", line, column);
            appendToMessage(st, num);
        }
        result = XML_STATUS_ERROR;
    } else {
        if (s == XML_STATUS_SUSPENDED) XML_StopParser(outer, XML_TRUE);
        domDispatchPCDATA(st);
        result = XML_STATUS_OK;
    }
    XML_ParserFree(entityParser);
    st->parser = outer;
    st->nextFeedbackPosition = savedFeedback;
    st->entityDepth--;
    return result;
}

/* =========================================================================
 * One whole build
 * ========================================================================= */

domDocument *domReadDocument(XML_Parser parser, const char *xml, size_t length,
                             Tcl_Channel channel, const domBuildOptions *options,
                             const domBuildCallbacks *callbacks, void *callbackData,
                             domBuildError *error) {
    memset(error, 0, sizeof *error);
    bool raw = false;
    if (channel) {
        ChannelMode m = channelMode(channel);
        if (!m.ok) {
            error->code = TCL_ERROR;
            size_t len = strlen(Tcl_GetChannelName(channel)) + 48;
            error->message = static_cast<char *>(domAlloc(len));
            snprintf(error->message, len, "cannot read the encoding of channel \"%s\"",
                     Tcl_GetChannelName(channel));
            return nullptr;
        }
        raw = m.raw;
    }
    const domBuildOptions &o = *options;

    domDocument *doc = domCreateDoc(o.baseURL, o.storeLineColumn);
#ifndef SYLV_NO_ARENA
    /* Every record below the root node comes from the arena (until an edit
     * brings other memory in): the document is freed by its chunks. */
    doc->arenaOnly = 1;
#endif
    if (o.externalEntityCommand) doc->externalEntityCommand = domStrdup(o.externalEntityCommand);
    if (o.ignoreXMLNS) doc->nodeFlags |= IGNORE_XMLNS;

    /* The state is large (name caches); keep it off the stack. */
    domReadState *st = static_cast<domReadState *>(domAlloc(sizeof(domReadState)));
    domReadStateInit(st, parser, callbacks, callbackData);
    st->options = o;
    st->nextFeedbackPosition = o.feedbackAfter;

    XML_SetUserData(parser, st);
    XML_SetBase(parser, o.baseURL);
    XML_UseForeignDTD(parser, o.useForeignDTD ? XML_TRUE : XML_FALSE);
    XML_SetElementHandler(parser, domStartElementHandler, domEndElementHandler);
    XML_SetCharacterDataHandler(parser, domCharacterDataHandler);
    XML_SetCommentHandler(parser, domCommentHandler);
    XML_SetProcessingInstructionHandler(parser, domProcessingInstructionHandler);
    XML_SetEntityDeclHandler(parser, domEntityDeclHandler);
    XML_SetNotationDeclHandler(parser, domNotationDeclHandler);
    if (o.externalEntityCommand) {
        XML_SetExternalEntityRefHandler(parser, domExternalEntityRefHandler);
    }
    XML_SetParamEntityParsing(parser, (XML_ParamEntityParsing)o.paramEntityParsing);
    XML_SetDoctypeDeclHandler(parser, domStartDoctypeDeclHandler, domEndDoctypeDeclHandler);
    if (o.keepCDATA) {
        XML_SetCdataSectionHandler(parser, domStartCDATAHandler, domEndCDATAHandler);
    }
    /* Decoded text (a string, a channel read as characters) is UTF-8
     * whatever its declaration says. */
    if (!raw) XML_SetEncoding(parser, "UTF-8");

    XML_Parser p = parser;
    if (o.forest) {
        p = XML_ExternalEntityParserCreate(parser, "forest", raw ? nullptr : "UTF-8");
        if (!p) {
            error->code = TCL_ERROR;
            error->message = domStrdup("unable to create expat parser");
            XML_SetUserData(parser, nullptr);
            domReadStateFree(st);
            domFree(st);
            domFreeDocument(doc, nullptr, nullptr);
            return nullptr;
        }
        XML_SetBase(p, o.baseURL);
        st->parser = p;
    }
    domReadStateBegin(st, doc);
    if (o.forest) st->currentNode = doc->rootNode;

    XML_Status s;
    if (channel) {
        bool readFailed;
        s = feedChannel(st, p, channel, raw, CHANNEL_RAW_PIECE, &readFailed);
    } else {
        s = feedString(p, xml, length);
    }

    domDocument *result = nullptr;
    if (s == XML_STATUS_OK && !st->stopped && st->document) {
        if (o.forest) {
            st->currentNode = doc->rootNode;
            domDispatchPCDATA(st);
            for (domNode *c = doc->rootNode->firstChild; c; c = c->nextSibling) {
                c->parentNode = nullptr;
            }
        }
        domSetDocumentElement(doc);
        result = doc;
    } else {
        error->code = st->status;
        error->message = st->message;
        st->message = nullptr;
        error->errorCode = (int)XML_GetErrorCode(p);
        if (st->failRecorded) {
            error->line = st->failLine;
            error->column = st->failColumn;
            error->byteIndex = st->failByteIndex;
        } else {
            error->line = (long)XML_GetCurrentLineNumber(p);
            error->column = (long)XML_GetCurrentColumnNumber(p);
            error->byteIndex = (long long)XML_GetCurrentByteIndex(p);
        }
        if (st->document) domFreeDocument(doc, nullptr, nullptr);
    }
    if (o.forest) XML_ParserFree(p);
    XML_SetUserData(parser, nullptr);
    domReadStateFree(st);
    domFree(st);
    return result;
}

/* =========================================================================
 * The located error message
 * ========================================================================= */

static inline bool isContinuation(unsigned char c) { return (c & 0xC0) == 0x80; }

void domFormatErrorLocation(Tcl_DString *out, int before, int after, long line, long column,
                            const char *text, size_t textLength, const char *entity,
                            long long byteIndex, const char *errorText) {
    char num[64];
    Tcl_DStringAppend(out, "error \"", 7);
    Tcl_DStringAppend(out, errorText ? errorText : "", -1);
    Tcl_DStringAppend(out, "\"", 1);
    if (entity) {
        Tcl_DStringAppend(out, " in entity \"", -1);
        Tcl_DStringAppend(out, entity, -1);
        Tcl_DStringAppend(out, "\"", 1);
    }
    if (line) {
        snprintf(num, sizeof num, " at line %ld character %ld", line, column);
    } else {
        snprintf(num, sizeof num, " at position %lld", byteIndex);
    }
    Tcl_DStringAppend(out, num, -1);
    if (!text) return;
    Tcl_DStringAppend(out, "\n\"", 2);
    const unsigned char *t = reinterpret_cast<const unsigned char *>(text);
    size_t end = 0;   /* one past the error character */
    if (byteIndex >= 0 && textLength > 0) {
        size_t at = (size_t)byteIndex < textLength ? (size_t)byteIndex : textLength - 1;
        size_t start = at > (size_t)(before > 0 ? before : 0) ? at - (size_t)before : 0;
        while (start < at && isContinuation(t[start])) start++;
        end = at + 1;
        while (end < textLength && isContinuation(t[end])) end++;
        Tcl_DStringAppend(out, text + start, (int)(end - start));
    }
    Tcl_DStringAppend(out, " <--Error-- ", -1);
    if (byteIndex >= 0 && end < textLength && after > 1) {
        size_t stop = end + (size_t)(after - 1);
        if (stop > textLength) stop = textLength;
        if (stop < textLength) {
            while (stop > end && isContinuation(t[stop])) stop--;
        }
        Tcl_DStringAppend(out, text + end, (int)(stop - end));
    }
    Tcl_DStringAppend(out, "\"", 1);
}
