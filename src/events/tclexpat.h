/*
 * tclexpat.h --
 *
 *	Internal header of the event parsers: the parser command record behind
 *	"expat"/"xml::parser", its script handler sets, the C handler set
 *	functions (exported through the stub table of the script layer), the
 *	pull parser and the entry points the extension's initialisation calls.
 *	The event parsers include no script-layer header; the Tcl/UTF-8
 *	boundary they share with it is utf8/utf8.h.
 */

#ifndef SYLV_TCLEXPAT_H
#define SYLV_TCLEXPAT_H

#include <tcl.h>
/* The billion-laughs setters are declared only under XML_DTD, which the
 * library's own configuration defines but its public header does not. */
#ifndef XML_DTD
#define XML_DTD 1
#endif
#include <expat.h>
#include "sylv.h"
#include "dom/dombuild.h"
#include "utf8/utf8.h"

#if defined(SYLV_HAVE_BILLION_LAUGHS) ||                                   \
    (XML_MAJOR_VERSION > 2 || (XML_MAJOR_VERSION == 2 && XML_MINOR_VERSION >= 4))
#define SYLV_EVENTS_BILLION_LAUGHS 1
#endif

/* =========================================================================
 * Entry points (called from Sylv_Init / Sylv_SafeInit)
 * ========================================================================= */

/* Registers "expat" and "xml::parser". */
int TclExpat_Init(Tcl_Interp *interp, int isSafe);
/* Registers "sylv::pullparser". */
int TclExpatPull_Init(Tcl_Interp *interp, int isSafe);

/* =========================================================================
 * Helpers shared by the event parsers
 * ========================================================================= */

/* Converts Tcl's text form to plain UTF-8 chunk by chunk.  A surrogate
 * pair may be split between two reads; its leading half is kept back and
 * prepended to the next chunk. */
struct ChunkConverter {
    char carry[3];
    int carryLen;
    Tcl_DString joined;
    Tcl_DString out;
    ChunkConverter() : carryLen(0) { Tcl_DStringInit(&joined); Tcl_DStringInit(&out); }
    ~ChunkConverter() { Tcl_DStringFree(&joined); Tcl_DStringFree(&out); }
    /* Plain UTF-8 of the carry plus s, valid until the next call. */
    const char *convert(const char *s, int len, bool last, int *outLen);
    ChunkConverter(const ChunkConverter &) = delete;
    ChunkConverter &operator=(const ChunkConverter &) = delete;
};

/* True while the channel is still open under its name in the interpreter
 * (a script may close it between two reads). */
bool TclExpatChannelStillOpen(Tcl_Interp *interp, const char *name, Tcl_Channel chan);

/* Refuses opening files by name in a safe interpreter (1 = refused, with
 * the message set). */
int TclExpatRefuseFiles(Tcl_Interp *interp, int isSafe, const char *what);

/* =========================================================================
 * Script handler sets
 * ========================================================================= */

enum TclHandlerSlot : int {
    H_ELEMENTSTART = 0, H_ELEMENTEND, H_CHARACTERDATA, H_STARTNAMESPACEDECL,
    H_ENDNAMESPACEDECL, H_PI, H_DEFAULT, H_NOTATIONDECL, H_EXTERNALENTITY,
    H_UNKNOWNENCODING, H_COMMENT, H_NOTSTANDALONE, H_STARTCDATA, H_ENDCDATA,
    H_ELEMENTDECL, H_ATTLISTDECL, H_STARTDOCTYPE, H_ENDDOCTYPE, H_XMLDECL,
    H_ENTITYDECL, H_SLOT_COUNT
};

struct TclHandlerSet {
    TclHandlerSet *next;
    char *name;                  /* owned */
    int status;                  /* 0 active, TCL_BREAK off, TCL_CONTINUE skipping */
    int continueCount;           /* element depth while skipping */
    int ignoreWhiteCDATAs;
    int fastCall;
    Tcl_Obj *scripts[H_SLOT_COUNT];
    /* Start, end and text scripts that name a command with an object
     * procedure are called as a word list (command name plus event words)
     * when fastCall was on when they were set.  The command is looked up
     * by name on every call, so redefining or deleting it is harmless. */
    int fast[3];
};

/* Kept content models, freed at the end of the DOCTYPE. */
struct ExpatContentModel {
    XML_Content *content;
    ExpatContentModel *next;
};

/* =========================================================================
 * The parser command record
 * ========================================================================= */

struct ExpatParserInfo {
    XML_Parser parser;           /* current expat parser (entity parser while
                                    an external entity is parsed) */
    Tcl_Interp *interp;
    Tcl_Obj *name;
    int final;
    int needWSCheck;
    int status;                  /* 0 parsing; else the code that stopped it */
    Tcl_Obj *result;             /* saved error or return value */
    Tcl_Obj *resultOptions;      /* return options saved with an error */
    /* Character data not yet delivered (plain UTF-8). */
    char *cdata;
    size_t cdataLen;             /* at most DOM_MAX_TEXT_LENGTH */
    size_t cdataCap;
    ExpatContentModel *contentModels;
    int namespaces;
    Tcl_Obj *baseURI;
    int needsReset;
    int parsingState;            /* 0 fresh, 1 idle, 2 inside a parse call */
    char nsSeparator;
    double maxAmplification;     /* 0: not set */
    long activationThreshold;    /* 0: not set */
    int paramEntityParsing;
    int noexpand;
    int useForeignDTD;
    const char *currentMarkup;
    int currentMarkupLength;
    struct SchemaData *schema;
    TclHandlerSet *tclHandlerSets;
    CHandlerSet *cHandlerSets;

    /* Bookkeeping of the command itself. */
    Tcl_Command cmd;
    int isSafe;                  /* created in a safe interpreter */
    int deleted;                 /* command deleted while parsing: free later */
    int entityDepth;             /* nesting of external entities being parsed */
    int cSetsRemoved;            /* C sets removed while parsing, still linked */
    ChunkConverter *converter;   /* string input: carries a split surrogate pair */
    int wantText;                /* some set or the schema receives text */
    int inFullReset;             /* C sets' resetProc runs for the reset method */
};

/* =========================================================================
 * Internals shared by the parser command's files: tclexpat.cpp (creation,
 * configuration, methods), tclexpat_dispatch.cpp (events),
 * tclexpat_input.cpp (feeding the input), tclexpat_csets.cpp (C handler
 * sets)
 * ========================================================================= */

/* Input is fed in pieces of these sizes (bytes; characters for channels
 * read as characters). */
enum : int { TCLEXPAT_STRING_CHUNK = 8096, TCLEXPAT_READ_BLOCK = 8192, TCLEXPAT_READ_CHARS = 1024 };

/* Sets a value slot, keeping one reference. */
inline void TclExpatSetObj(Tcl_Obj **slot, Tcl_Obj *value) {
    if (value) Tcl_IncrRefCount(value);
    if (*slot) Tcl_DecrRefCount(*slot);
    *slot = value;
}

/* A Tcl value of plain UTF-8 (a name, a URI), the empty value for null. */
inline Tcl_Obj *TclExpatUtf8Obj(const char *s) {
    return s ? tcldom_NewUtf8Obj(s, -1) : Tcl_NewObj();
}

/* Whitespace-only in the sense of the handler sets: empty, or only space,
 * tab, line feed and carriage return. */
inline bool TclExpatIsWhiteSpace(const char *s, size_t len) {
    for (size_t i = 0; i < len; i++) {
        char c = s[i];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    }
    return true;
}

/* The schema engine's hooks, or null (see TclExpat_RegisterSchemaHooks). */
struct TclExpatSchemaHooks;
const TclExpatSchemaHooks *TclExpatGetSchemaHooks(void);

/* (Re)initialises the expat parser of the record for the next document;
 * fullReset for the reset method, which also forgets the settings. */
int  TclExpatInitializeParser(Tcl_Interp *interp, ExpatParserInfo *info, int fullReset);

/* ---- events (tclexpat_dispatch.cpp) ---- */

/* Installs the event handlers on parser (the record's or an entity's). */
void TclExpatSetHandlers(ExpatParserInfo *info, XML_Parser parser);
/* The default handler, with or without entity expansion (-noexpand). */
void TclExpatSetDefaultHandler(ExpatParserInfo *info);
/* Delivers the buffered character data as one text event. */
void TclExpatFlushText(ExpatParserInfo *info);
/* Whether anybody receives text events; without receivers character data
 * is not even buffered. */
void TclExpatUpdateWantText(ExpatParserInfo *info);
/* Stops expat and records why; the first stop wins. */
void TclExpatStopParse(ExpatParserInfo *info, int status, Tcl_Obj *result, Tcl_Obj *options);
/* The same with a message of its own (EXPAT_STATUS_MESSAGE). */
void TclExpatStopWithMessage(ExpatParserInfo *info, Tcl_Obj *message);
/* Frees the content models kept until the end of the DOCTYPE. */
void TclExpatFreeContentModels(ExpatParserInfo *info);
/* The message of an external entity script's answer that is no
 * {string|channel|filename baseURL data}. */
extern const char TclExpatEntitySyntaxMsg[];

/* ---- input (tclexpat_input.cpp) ---- */

enum TclExpatInputKind { PARSE_STRING, PARSE_CHANNEL, PARSE_FILE };

/* Parses one input (a string, a channel's name, a file name) and sets the
 * command result.  final is what the input is fed with: a handler changing
 * -final meanwhile changes the next parse. */
int  TclExpatParseInput(Tcl_Interp *interp, ExpatParserInfo *info, TclExpatInputKind kind,
                        Tcl_Obj *data, int final);
/* Parses the data an external entity script returned (type 0 string,
 * 1 channel, 2 file name) with the entity parser ep.  False when parsing
 * failed: the reason is in `status`, or (*expatFailed) to be read from ep. */
bool TclExpatParseEntityData(ExpatParserInfo *info, XML_Parser ep, int type, Tcl_Obj *data,
                             bool *expatFailed);

/* ---- C handler sets (tclexpat_csets.cpp) ---- */

/* Unlinks and frees C sets removed while a parse ran. */
void TclExpatSweepRemovedCSets(ExpatParserInfo *info);
/* Frees a set record and its name. */
void TclExpatFreeCHandlerSet(CHandlerSet *cs);

/* Status value: the message for the parse error is already in `result`. */
enum { EXPAT_STATUS_MESSAGE = 5 };

/* Maximum nesting of external entities. */
enum { EXPAT_MAX_ENTITY_DEPTH = 64 };

/* The parser command procedures. */
int TclExpatObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]);
int TclExpatInstanceCmd(ClientData clientData, Tcl_Interp *interp, int objc,
                        Tcl_Obj *const objv[]);

/* =========================================================================
 * C handler sets (exported through the stub table)
 * ========================================================================= */

int CheckExpatParserObj(Tcl_Interp *interp, Tcl_Obj *parserObj);
int CHandlerSetInstall(Tcl_Interp *interp, Tcl_Obj *parserObj, CHandlerSet *set);
int CHandlerSetRemove(Tcl_Interp *interp, Tcl_Obj *parserObj, const char *name);
CHandlerSet *CHandlerSetCreate(const char *name);
CHandlerSet *CHandlerSetGet(Tcl_Interp *interp, Tcl_Obj *parserObj, const char *name);
void *CHandlerSetGetUserData(Tcl_Interp *interp, Tcl_Obj *parserObj, const char *name);
ExpatParserInfo *GetExpatInfo(Tcl_Interp *interp, Tcl_Obj *parserObj);
int CHandlerSetReportError(Tcl_Interp *interp, Tcl_Obj *parserObj, const char *message);
XML_Parser GetExpatParser(Tcl_Interp *interp, Tcl_Obj *parserObj);

/* Stops the running parse with message (plain UTF-8) as its error, unless
 * the parse is already stopping. */
void TclExpatStopWithError(ExpatParserInfo *info, const char *message, int length);

/* =========================================================================
 * Schema validation of parser commands (-validateCmd)
 *
 * The schema engine is optional.  When it is built, the package's init
 * registers its hooks here; without them -validateCmd accepts only the
 * empty value.
 * ========================================================================= */

struct TclExpatSchemaHooks {
    /* The schema of a schema instance command named name, or null. */
    struct SchemaData *(*fromCommand)(Tcl_Interp *interp, const char *name);
    /* Binds a parser to the schema (use count + 1).  Returns 0, or 1 when
     * the schema is busy validating (nothing changes then). */
    int  (*bindParser)(struct SchemaData *schema, int checkBusy);
    /* Unbinds (use count - 1) and resets; may free a schema whose
     * deletion is pending. */
    void (*unbindParser)(struct SchemaData *schema);
    /* 1 while the schema is validating (not in its ready state). */
    int  (*isBusy)(struct SchemaData *schema);
    /* Tells the schema which expat parser feeds it (for line/column info). */
    void (*setParser)(struct SchemaData *schema, XML_Parser parser);
    /* Resets the validation state. */
    void (*reset)(struct SchemaData *schema);
    /* Event feeding: 0 valid, else the message is in the interpreter.
     * Names are expat's names; with namespace processing the URI and
     * local name are joined by nsSeparator. */
    int  (*parserStart)(Tcl_Interp *interp, struct SchemaData *schema, const char *name,
                        const char **atts, int nsSeparator);
    int  (*parserText)(Tcl_Interp *interp, struct SchemaData *schema, const char *text,
                       int length, int *onlyWhiteSpace);
    int  (*parserEnd)(Tcl_Interp *interp, struct SchemaData *schema);
};

/* Registers the schema engine's hooks (the same record from every
 * interpreter's init); null leaves parser commands without validation. */
void TclExpat_RegisterSchemaHooks(const TclExpatSchemaHooks *hooks);

#endif /* SYLV_TCLEXPAT_H */
