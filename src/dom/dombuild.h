/*
 * dombuild.h --
 *
 *	The tree builder: turns expat events into a DOM tree.  domReadDocument
 *	runs one whole build (used by "dom parse", appendXML and document
 *	loaders); the state record and the event handlers are exported so that
 *	DOM building can also be attached to a parser command's event stream.
 *
 *	The builder does not talk to the interpreter.  Its settings come in a
 *	domBuildOptions record; what needs scripts (progress, external
 *	entities, validation) goes through a table of callbacks that the
 *	caller fills (src/script/build.cpp for the script layer), each
 *	returning a code and an owned message.  A failed build hands back its
 *	code, its message and where it failed in a domBuildError; the caller
 *	turns that into its own error once.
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

/* Settings of one build.  The HTML, HTML5 and simple XML parsers take the
 * same record (fields they have no use for are ignored). */
struct domBuildOptions {
    int         ignoreWhiteSpaces = 1;   /* drop whitespace-only text */
    int         keepCDATA = 0;           /* CDATA sections as CDATA section nodes */
    int         storeLineColumn = 0;     /* record line, column and byte index of nodes */
    int         ignoreXMLNS = 0;         /* build without namespaces */
    long        feedbackAfter = 0;       /* progress callback every so many bytes; 0 none */
    const char *baseURL = nullptr;       /* base URI of the document (plain UTF-8) */
    /* Stored with the document; external entities are resolved (through
     * the externalEntity callback) only when it is set. */
    const char *externalEntityCommand = nullptr;
    int         useForeignDTD = 0;
    int         paramEntityParsing = XML_PARAM_ENTITY_PARSING_ALWAYS;
    int         forest = 0;              /* any sequence of top-level nodes */
    int         validate = 0;            /* feed the callbacks' validation probes */
};

/* An external entity's text as the externalEntity callback hands it over:
 * a string (owned copy) or a channel to read, with the entity's base URI. */
enum domEntityKind : int {
    DOM_ENTITY_NONE = 0,     /* refused without a message: the reference fails as XML */
    DOM_ENTITY_STRING = 1,
    DOM_ENTITY_CHANNEL = 2
};
struct domEntityInput {
    domEntityKind kind;
    char         *data;      /* DOM_ENTITY_STRING: owned (domAlloc), plain UTF-8 */
    size_t        length;
    Tcl_Channel   channel;   /* DOM_ENTITY_CHANNEL: open for reading */
    char         *base;      /* owned (domAlloc), plain UTF-8; null or empty: none */
};

/* What the builder calls out of the DOM core.  Codes are Tcl result codes:
 * TCL_OK goes on; any other code stops the build with that code (a build
 * stopped with TCL_BREAK ends without document and without error).  A
 * callback may hand back a message (plain UTF-8, allocated with domAlloc;
 * the builder owns it then).  The document being built comes as *doc; a
 * callback that finds it deleted by a script sets *doc to null, and the
 * build stops without touching it.  A null entry is left out: no progress
 * reports, external entities refused, channels taken as open, no
 * validation. */
struct domBuildCallbacks {
    /* The build has read another feedbackAfter bytes. */
    int (*progress)(void *clientData, domDocument **doc, char **message);
    /* Resolves an external entity (the document's externalEntityCommand
     * is set) into *input. */
    int (*externalEntity)(void *clientData, domDocument **doc, const char *base,
                          const char *systemId, const char *publicId, domEntityInput *input,
                          char **message);
    /* 1 while chan is still open for the caller (a script may close a
     * channel between two reads). */
    int (*channelOpen)(void *clientData, Tcl_Channel chan);
    /* Validation probes (with options.validate): 0 valid, 1 invalid with
     * *message (the build stops with code 0 then). */
    int (*probeElement)(void *clientData, const char *name, const char *uri, char **message);
    int (*probeDomAttributes)(void *clientData, domAttrNode *first, char **message);
    int (*probeText)(void *clientData, const char *text, int *onlyWhiteSpace, char **message);
    int (*probeElementEnd)(void *clientData, char **message);
    /* 1 when the validation wants text events even for empty text */
    int (*wantsText)(void *clientData);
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

/* How a build failed.  code 0 with no message: the input is no
 * well-formed XML (errorCode says why); code 0 with a message: a check of
 * the builder or a validation probe failed; any other code: a callback
 * stopped the build with it (and maybe a message).  The position is that
 * of the parser that really parsed the input (in forest mode the one
 * derived for the forest), for a handler's failure the position of the
 * event that failed (the start tag, or the entity reference in the
 * document itself). */
struct domBuildError {
    int       code;
    char     *message;     /* owned (domFree), or null */
    int       errorCode;   /* enum XML_Error */
    long      line;
    long      column;
    long long byteIndex;
};

/* The state of one build, expat's user data. */
struct domReadState {
    XML_Parser    parser;              /* parser delivering events now */
    domDocument  *document;
    domNode      *currentNode;         /* receives new children; null at top */
    int           depth;
    domBuildOptions options;
    const domBuildCallbacks *callbacks;
    void         *callbackData;
    int           inCDATASection;
    domTextBuffer textBuffer;
    int           textOnlyWhiteSpace;  /* textBuffer holds only whitespace */
    long long     nextFeedbackPosition;
    domActiveNS  *activeNamespaces;
    int           activeNSsize;
    int           activeNSpos;         /* top index, -1 when empty */
    domBaseURIEntry *baseURIStack;
    int           baseURIstackSize;
    int           baseURIstackPos;
    int           insideDTD;
    int           status;              /* the code that stopped the build */
    char         *message;             /* owned: why it stopped, or null */
    int           stopped;             /* the parser was stopped: ignore events */
    int           entityDepth;         /* nesting of external entities */
    int           failRecorded;        /* failLine... hold a handler's failure */
    long          failLine;
    long          failColumn;
    long long     failByteIndex;
    /* Used when the builder is attached to a parser command. */
    int           buildState;          /* 0 clean, 1 settings changed, 2 document exists */
    domNameCache  elementNames;
    domNameCache  attributeNames;
};

/* Deepest nesting of external entities. */
enum { DOM_MAX_ENTITY_DEPTH = 64 };

/* Initialises a state for parser (not yet with a document), with the
 * default options and the callbacks to use. */
void domReadStateInit(domReadState *state, XML_Parser parser, const domBuildCallbacks *callbacks,
                      void *callbackData);
/* Starts a document build on an initialised state: the stacks are emptied
 * and the base URI stack holds the parser's current base. */
void domReadStateBegin(domReadState *state, domDocument *doc);
/* Clears the per-build state (stacks, text, flags, message); the document
 * pointer is dropped, not freed. */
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
 * channel, into a new document with the settings of options.  Null on
 * failure, with *error filled (its message is the caller's to free). */
domDocument *domReadDocument(XML_Parser parser, const char *xml, size_t length,
                             Tcl_Channel channel, const domBuildOptions *options,
                             const domBuildCallbacks *callbacks, void *callbackData,
                             domBuildError *error);

/* The located error message (see tcldom_reportErrorLocation), in plain
 * UTF-8, appended to out.  text may be null; the window never reaches
 * outside text[0..textLength) and never splits a character. */
void domFormatErrorLocation(Tcl_DString *out, int before, int after, long line, long column,
                            const char *text, size_t textLength, const char *entity,
                            long long byteIndex, const char *errorText);

#endif /* SYLV_DOMBUILD_H */
