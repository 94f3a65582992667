/*
 * tclexpat.h --
 *
 *	Internal header of the event parsers: the parser command record behind
 *	"expat"/"xml::parser", its script handler sets, the C handler set
 *	functions exported through the stub table, the pull parser and the
 *	entry points the extension's initialisation calls.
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
int TclPull_Init(Tcl_Interp *interp, int isSafe);
/* Registers "sylv". */
int TclSylvCmd_Init(Tcl_Interp *interp);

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
 * (a script may close it between two reads); see domChannelStillOpen. */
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
 * Pull parser
 * ========================================================================= */

int Sylv_PullParserCmd(ClientData clientData, Tcl_Interp *interp, int objc,
                       Tcl_Obj *const objv[]);

/* =========================================================================
 * Schema validation hooks
 *
 * Provided by the schema engine; declared weak so that the parser command
 * works (without -validateCmd) when the schema engine is not built.
 * ========================================================================= */

/* The schema of a schema instance command named name, or null. */
struct SchemaData *Sylv_schemaFromCommand(Tcl_Interp *interp, const char *name)
    __attribute__((weak));
/* Binds a parser to the schema (use count + 1). Returns 0, or 1 when the
 * schema is busy validating (nothing changes then). */
int  Sylv_schemaBindParser(struct SchemaData *schema, int checkBusy) __attribute__((weak));
/* Unbinds (use count - 1) and resets; may free a schema whose deletion is
 * pending. */
void Sylv_schemaUnbindParser(struct SchemaData *schema) __attribute__((weak));
/* 1 while the schema is validating (not in its ready state). */
int  Sylv_schemaIsBusy(struct SchemaData *schema) __attribute__((weak));
/* Tells the schema which expat parser feeds it (for line/column info). */
void Sylv_schemaSetParser(struct SchemaData *schema, XML_Parser parser) __attribute__((weak));
/* Resets the validation state. */
void Sylv_schemaReset(struct SchemaData *schema) __attribute__((weak));
/* Event feeding: 0 valid, else the message is in the interpreter.  Names
 * are expat's names; with namespace processing the URI and local name
 * are joined by nsSeparator. */
int  Sylv_schemaParserStart(Tcl_Interp *interp, struct SchemaData *schema, const char *name,
                            const char **atts, int nsSeparator) __attribute__((weak));
int  Sylv_schemaParserText(Tcl_Interp *interp, struct SchemaData *schema, const char *text,
                           int length, int *onlyWhiteSpace) __attribute__((weak));
int  Sylv_schemaParserEnd(Tcl_Interp *interp, struct SchemaData *schema) __attribute__((weak));

#endif /* SYLV_TCLEXPAT_H */
