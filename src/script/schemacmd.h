/*
 * schemacmd.h --
 *
 *	The schema command's binding: the sylv::schema command and its schema
 *	objects, the definition commands, the text constraint commands, the
 *	sources that feed a schema (strings, files, channels, DOM trees, the
 *	tree builder and the parser command) and the callbacks that run the
 *	scripts of a schema.  The engine itself is src/schema/.
 */

#ifndef SYLV_SCHEMACMD_H
#define SYLV_SCHEMACMD_H

#include "schema/schema.h"
#include "script/tcldom.h"

/* What the binding keeps per schema (SchemaData.binding). */
struct SchemaWalk;
struct SchemaBinding {
    Tcl_Command  cmd;
    uint32_t     callbacks;      /* scripts run so far (report, tcl, setvar ...) */
    SchemaWalk  *walk;           /* the DOM walk in progress, or null */
    char        *textBuf;        /* NUL-terminated copies of text handed to the engine */
    int          textCap;
};

inline SchemaBinding *schemaBinding(SchemaData *s) {
    return static_cast<SchemaBinding *>(s->binding);
}

/* ---- life cycle (schemacmd.cpp) ----------------------------------------- */

/* A method call or a user holds the schema; the last release frees a
 * schema whose command is gone.  schemaRelease returns 1 when it freed it. */
void schemaHold(SchemaData *s);
int  schemaRelease(SchemaData *s);
/* Frees the schema when its command is gone and nobody holds it. */
void schemaMaybeFree(SchemaData *s);
/* A validation feeds the schema (sources, parsers in a document). */
int  schemaIsFeeding(const SchemaData *s);
/* Sets the interpreter result to the engine's message. */
void schemaSetResult(Tcl_Interp *interp, SchemaData *s);
/* Keeps a script's error: the interpreter result becomes the message. */
void schemaScriptFailed(SchemaData *s, Tcl_Interp *interp, int code);
/* Runs objv at global level as a callback of s (the DOM walk is told
 * first, so that it can check its nodes afterwards).  Returns the code. */
int  schemaEvalCallback(SchemaData *s, int objc, Tcl_Obj *const objv[]);
/* A NUL-terminated copy of text in the binding's buffer. */
const char *schemaTerminated(SchemaData *s, const char *text, int len);

/* The schema being defined in this interpreter ("sylv_schema"). */
SchemaData *schemaCurrent(Tcl_Interp *interp);
void        schemaSetCurrent(Tcl_Interp *interp, SchemaData *s);

/* ---- definitions (schemadef.cpp) ---------------------------------------- */

int  schemaDefinitionInit(Tcl_Interp *interp);
/* define: objv[0] the command, objv[1] the method, objv[2] the script. */
int  schemaDefineMethod(Tcl_Interp *interp, SchemaData *s, int objc, Tcl_Obj *const objv[]);
/* The other definition methods get their arguments only (the words after
 * the method name or command name); viaCommand when called as a command
 * inside define. */
int  schemaDefNamedMethod(Tcl_Interp *interp, SchemaData *s, SchemaCPKind kind, int isType,
                          int nargs, Tcl_Obj *const args[], int viaCommand);
int  schemaDefTextTypeMethod(Tcl_Interp *interp, SchemaData *s, int nargs, Tcl_Obj *const args[],
                             int viaCommand);
int  schemaStartMethod(Tcl_Interp *interp, SchemaData *s, int nargs, Tcl_Obj *const args[]);
int  schemaPrefixnsMethod(Tcl_Interp *interp, SchemaData *s, int nargs, Tcl_Obj *const args[]);
/* Namespace resolution: a prefix of prefixns, else the URI itself. */
const char *schemaResolveNamespace(SchemaData *s, Tcl_Obj *obj);
/* Evaluates a text constraint script into textCp. */
int  schemaEvalConstraints(Tcl_Interp *interp, SchemaData *s, SchemaCP *textCp, Tcl_Obj *script);
/* A new text particle filled by a constraint script (null, with the
 * error in the interpreter and nothing left behind, when it fails). */
SchemaCP *schemaNestedTextParticle(Tcl_Interp *interp, SchemaData *s, Tcl_Obj *script);
/* The text type placeholder or definition of name (creating a placeholder). */
SchemaCP *schemaTextTypeRef(SchemaData *s, Tcl_Obj *nameObj);

/* ---- text constraints (schematext.cpp) ---------------------------------- */

int  schemaTextInit(Tcl_Interp *interp);

/* ---- sources (schemasource.cpp) ------------------------------------------ */

int  schemaValidateSource(Tcl_Interp *interp, SchemaData *s, int kind, int objc,
                          Tcl_Obj *const objv[]);
enum : int { SOURCE_STRING = 0, SOURCE_FILE = 1, SOURCE_CHANNEL = 2 };
int  schemaDomValidate(Tcl_Interp *interp, SchemaData *s, int objc, Tcl_Obj *const objv[]);
/* Before a script runs during a DOM walk: the walk registers its nodes. */
void schemaWalkBeforeCallback(SchemaWalk *w);
/* The callbacks the engine gets. */
extern const SchemaCallbacks schemaCallbacks;

/* Splits an expat name "URI" sep "local" (sep < 0: no namespaces). */
void schemaSplitName(const char *name, int sep, const char **ns, int *nsLen, const char **local,
                     int *localLen);
/* Probes an expat start tag with its attributes: 0, or 1 with the message
 * in the engine. */
int  schemaProbeExpatStart(SchemaData *s, const char *name, const char **atts, int sep);
/* Probes the attributes of a DOM element (namespace declarations left out)
 * when it has some or its particle requires some. */
int  schemaProbeDomAttrList(SchemaData *s, domAttrNode *first);

#endif /* SYLV_SCHEMACMD_H */
