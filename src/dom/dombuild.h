/*
 * dombuild.h --
 *
 *	The tree builder: turns expat events into a DOM tree.  domReadDocument
 *	runs one whole build (used by "dom parse"); the state record and the
 *	event handlers are exported so that DOM building can also be attached
 *	to a parser command's event stream.
 *
 *	The builder runs scripts (progress, external entities) but does not
 *	know the script layer: the few things it needs from there (pinning the
 *	document, converting strings between Tcl's form and plain UTF-8) come
 *	through domBuildHooks, which the caller fills.
 */

#ifndef SYLV_DOMBUILD_H
#define SYLV_DOMBUILD_H

#include "dom/dom.h"

/* The billion-laughs setters are declared only under XML_DTD, which the
 * library's own configuration defines but its public header does not. */
#ifndef XML_DTD
#define XML_DTD 1
#endif
#include <expat.h>

#if defined(SYLV_HAVE_BILLION_LAUGHS) ||                                   \
    (XML_MAJOR_VERSION > 2 || (XML_MAJOR_VERSION == 2 && XML_MINOR_VERSION >= 4))
#define SYLV_BILLION_LAUGHS_API 1
#endif

/* What the builder needs from the script layer.  Any pointer may be null:
 * then nothing is pinned and strings are taken as they are. */
struct domBuildHooks {
    void (*pinDocument)(domDocument *doc);
    /* 1 when the document went away with the last pin */
    int (*unpinDocument)(Tcl_Interp *interp, domDocument *doc);
    /* Tcl's string form to plain UTF-8; returns s or ds's buffer */
    const char *(*tclToUtf8)(const char *s, int len, Tcl_DString *ds, int *outLen);
    /* a new Tcl value from plain UTF-8 */
    Tcl_Obj *(*newUtf8Obj)(const char *s, int len);
};

/* A validation command fed while the tree is built.  Each probe returns
 * non-zero for "invalid" (its message is in the interpreter). */
struct domBuildValidator {
    void *cmd;
    int (*probeElement)(Tcl_Interp *interp, void *cmd, const char *name, const char *uri);
    int (*probeDomAttributes)(Tcl_Interp *interp, void *cmd, domAttrNode *first);
    int (*probeText)(Tcl_Interp *interp, void *cmd, const char *text, int *onlyWhiteSpace);
    int (*probeElementEnd)(Tcl_Interp *interp, void *cmd);
    /* 1 when the current state wants text events even for empty text */
    int (*wantsText)(void *cmd);
    /* 0 when busy, else marks it in use */
    int (*acquire)(void *cmd);
    /* marks it no longer in use and resets it */
    void (*release)(void *cmd);
};

struct domBaseURIEntry {
    int         depth;
    const char *baseURI;   /* identity of the parser's base string */
};

/* The longest text one node (and one Tcl value) can hold, in bytes. */
constexpr size_t DOM_MAX_TEXT_LENGTH = 0x7fffffff;

/* The message of a build that meets a longer text. */
extern const char domTextTooLongMsg[];

/* Collected character data (kept NUL-terminated). */
struct domTextBuffer {
    char  *data;
    size_t length;
    size_t capacity;
};

/* Appends len bytes; false (nothing appended) when the text would grow
 * beyond DOM_MAX_TEXT_LENGTH.  The capacity grows in 64-bit steps. */
bool domTextBufferAppend(domTextBuffer *buf, const char *s, size_t len);

/* Holds a reference to a channel for the length of its use, so that a
 * script closing it meanwhile cannot free it under the reader; the last
 * release closes a channel the script closed. */
struct domChannelHold {
    Tcl_Channel chan;
    explicit domChannelHold(Tcl_Channel c) : chan(c) {
        if (chan) Tcl_RegisterChannel(nullptr, chan);
    }
    ~domChannelHold() {
        if (chan) Tcl_UnregisterChannel(nullptr, chan);
    }
    domChannelHold(const domChannelHold &) = delete;
    domChannelHold &operator=(const domChannelHold &) = delete;
};

/* True while chan is still open under its name in the interpreter (a
 * script may close it between two reads). */
bool domChannelStillOpen(Tcl_Interp *interp, const char *name, Tcl_Channel chan);

/* A small direct-mapped cache in front of a document's name table, so that
 * repeated names cost one hash over their bytes and one compare. */
enum { DOM_NAME_CACHE_SIZE = 512 };
struct domNameCacheEntry {
    const char *name;      /* interned */
    unsigned    length;
    unsigned    hash;
};
struct domNameCache {
    domDocument      *doc;
    domNameCacheEntry entries[DOM_NAME_CACHE_SIZE];
};

/* Where a build failed: for bad XML the position of the parser that
 * really parsed the input (in forest mode the one derived for the forest),
 * for a handler's failure the position of the event that failed (the start
 * tag, or the entity reference in the document itself). */
struct domParseErrorInfo {
    int       errorCode;   /* enum XML_Error */
    long      line;
    long      column;
    long long byteIndex;
};

/* The former name, still used by some callers. */
typedef domParseErrorInfo domForestError;

/* The state of one build, expat's user data. */
struct domReadState {
    XML_Parser    parser;              /* parser delivering events now */
    domDocument  *document;
    domNode      *currentNode;         /* receives new children; null at top */
    int           depth;
    int           ignoreWhiteSpaces;
    int           inCDATASection;
    domTextBuffer textBuffer;
    int           textOnlyWhiteSpace;  /* textBuffer holds only whitespace */
    int           storeLineColumn;
    int           ignoreXMLNS;
    long          feedbackAfter;
    Tcl_Obj      *feedbackCmd;
    long long     nextFeedbackPosition;
    Tcl_Interp   *interp;
    domActiveNS  *activeNamespaces;
    int           activeNSsize;
    int           activeNSpos;         /* top index, -1 when empty */
    domBaseURIEntry *baseURIStack;
    int           baseURIstackSize;
    int           baseURIstackPos;
    int           insideDTD;
    const domBuildValidator *validateCmd;
    int           status;              /* script result code for the caller */
    int           stopped;             /* the parser was stopped: ignore events */
    int           forest;
    int           entityDepth;         /* nesting of external entities */
    int           failRecorded;        /* failLine... hold a handler's failure */
    long          failLine;
    long          failColumn;
    long long     failByteIndex;
    const domBuildHooks *hooks;
    /* Used when the builder is attached to a parser command. */
    int           buildState;          /* 0 clean, 1 settings changed, 2 document exists */
    Tcl_Obj      *externalEntityResolver;
    domNameCache  elementNames;
    domNameCache  attributeNames;
};

/* Deepest nesting of external entities. */
enum { DOM_MAX_ENTITY_DEPTH = 64 };

/* Initialises a state for parser (not yet with a document). */
void domReadStateInit(domReadState *state, XML_Parser parser, Tcl_Interp *interp,
                      const domBuildHooks *hooks);
/* Starts a document build on an initialised state: the stacks are emptied
 * and the base URI stack holds the parser's current base. */
void domReadStateBegin(domReadState *state, domDocument *doc);
/* Clears the per-build state (stacks, text, flags); the document pointer is
 * dropped, not freed. */
void domReadStateReset(domReadState *state);
/* Frees what the state owns (not the document). */
void domReadStateFree(domReadState *state);

/* Event handlers (userData is the domReadState). */
void domStartElementHandler(void *userData, const XML_Char *name, const XML_Char **atts);
void domEndElementHandler(void *userData, const XML_Char *name);
void domCharacterDataHandler(void *userData, const XML_Char *s, int len);
void domStartCDATAHandler(void *userData);
void domEndCDATAHandler(void *userData);
void domCommentHandler(void *userData, const XML_Char *data);
void domProcessingInstructionHandler(void *userData, const XML_Char *target,
                                     const XML_Char *data);
void domEntityDeclHandler(void *userData, const XML_Char *entityName, int isParameterEntity,
                          const XML_Char *value, int valueLength, const XML_Char *base,
                          const XML_Char *systemId, const XML_Char *publicId,
                          const XML_Char *notationName);
/* Only checks the name (no colon with namespaces). */
void domNotationDeclHandler(void *userData, const XML_Char *notationName, const XML_Char *base,
                            const XML_Char *systemId, const XML_Char *publicId);
void domStartDoctypeDeclHandler(void *userData, const XML_Char *doctypeName,
                                const XML_Char *sysid, const XML_Char *pubid,
                                int hasInternalSubset);
void domEndDoctypeDeclHandler(void *userData);
int  domExternalEntityRefHandler(XML_Parser parser, const XML_Char *context,
                                 const XML_Char *base, const XML_Char *systemId,
                                 const XML_Char *publicId);
/* Resolves an external entity through the document's external entity
 * command and parses it into the tree at the current node (the work of
 * domExternalEntityRefHandler, for callers that hold the state). */
int  domResolveExternalEntity(domReadState *state, const XML_Char *context, const XML_Char *base,
                              const XML_Char *systemId, const XML_Char *publicId);
/* Turns collected character data into a node (see the handlers). */
void domDispatchPCDATA(domReadState *state);

/* Parses xml (length bytes of plain UTF-8) or, when channel is given, the
 * channel, into a new document.  Null on failure: *resultCode is the
 * script result code that stopped the build (0 for bad XML, whose message
 * the caller writes; a handler's message is then in the interpreter). */
domDocument *domReadDocument(XML_Parser parser, const char *xml, size_t length,
                             int ignoreWhiteSpaces, int keepCDATA, int storeLineColumn,
                             int ignoreXMLNS, long feedbackAfter, Tcl_Obj *feedbackCmd,
                             Tcl_Channel channel, const char *baseURL,
                             Tcl_Obj *externalEntityCommand, int useForeignDTD, int forest,
                             int paramEntityParsing, const domBuildValidator *validateCmd,
                             Tcl_Interp *interp, const domBuildHooks *hooks,
                             domParseErrorInfo *errorInfo, int *resultCode);

/* The located error message (see tcldom_reportErrorLocation), in plain
 * UTF-8, appended to out.  text may be null; the window never reaches
 * outside text[0..textLength) and never splits a character. */
void domFormatErrorLocation(Tcl_DString *out, int before, int after, long line, long column,
                            const char *text, size_t textLength, const char *entity,
                            long long byteIndex, const char *errorText);

#endif /* SYLV_DOMBUILD_H */
