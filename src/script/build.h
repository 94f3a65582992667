/*
 * build.h --
 *
 *	The script side of the tree builder: the builder's callbacks as this
 *	layer runs them (progress and external entity scripts, validation
 *	commands, the interpreter's channels), one whole build with its
 *	failure turned into the Tcl result once, and the validation command
 *	record of "dom parse -validateCmd".
 */

#ifndef SYLV_BUILD_H
#define SYLV_BUILD_H

#include "dom/dombuild.h"
#include "script/tcldom.h"

/* A validation command fed while the tree is built (filled by the schema
 * engine's validateCmd entry).  Each probe returns non-zero for "invalid"
 * (its message is in the interpreter). */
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

/* The callbacks' data: who runs the scripts of one build. */
struct tcldom_BuildScripts {
    Tcl_Interp              *interp;
    Tcl_Obj                 *feedbackCmd;   /* null: ::dom::domParseFeedback */
    const domBuildValidator *validator;     /* null: nothing validates */
};

/* The tree builder's callbacks (clientData a tcldom_BuildScripts): the
 * progress script and the document's external entity command run at
 * global level with the interpreter preserved and the document pinned; a
 * script's failure is its result code with the interpreter result as the
 * message.  The validator's probes report the interpreter result as
 * theirs.  A channel counts as open while it is open under its name in
 * the interpreter. */
extern const domBuildCallbacks tcldom_buildCallbacks;

/* One whole build (see domReadDocument) with those callbacks; options.
 * validate is set when validator is given.  TCL_OK with the new document
 * in *docOut; TCL_OK with *docOut null and an empty result when a script
 * stopped the build with break; else TCL_ERROR with the message as the
 * interpreter result (see tcldom_buildError). */
int tcldom_buildDocument(Tcl_Interp *interp, XML_Parser parser, const char *text, size_t length,
                         Tcl_Channel channel, const domBuildOptions *options,
                         Tcl_Obj *feedbackCmd, const domBuildValidator *validator,
                         domDocument **docOut);

/* Turns a failed build into the interpreter result and frees its message:
 * break gives TCL_OK and an empty result; a callback's code its message;
 * bad XML the located message with a window of text (length bytes of
 * plain UTF-8, or null); a message of the builder itself is followed by
 * ", referenced at line L character C".  Returns the command's code. */
int tcldom_buildError(Tcl_Interp *interp, domBuildError *error, const char *text, size_t length);

#endif /* SYLV_BUILD_H */
