/*
 * parsecmd.cpp --
 *
 *	"dom parse": option scanning, the choice of parser, the expat-driven
 *	XML parse through the tree builder (build.cpp), and the located error
 *	message that every parser front end writes.
 */

#include "script/parsecmd.h"
#include "script/build.h"
#include "script/engines.h"
#include "script/tcldom.h"

#include <cfloat>
#include <cstdio>
#include <string_view>

/* =========================================================================
 * The located error message
 * ========================================================================= */

void tcldom_reportErrorLocation(Tcl_Interp *interp, int before, int after, long line,
                                long column, const char *text, size_t textLength,
                                const char *entity, long long byteIndex,
                                const char *errorText) {
    // The message is formatted in full before the old result is reset. The string is freed last
    // because the result object is built from its bytes and length.
    Tcl_DString msg;
    Tcl_DStringInit(&msg);
    domFormatErrorLocation(&msg, before, after, line, column, text, textLength, entity,
                           byteIndex, errorText);
    Tcl_ResetResult(interp);
    Tcl_SetObjResult(interp, tcldom_NewUtf8Obj(Tcl_DStringValue(&msg), Tcl_DStringLength(&msg)));
    Tcl_DStringFree(&msg);
}

/* =========================================================================
 * Options
 * ========================================================================= */

namespace {

// The index found in optionNames is cast straight to this enum, so both lists must keep the same
// order and the same #ifdef block. For instance "-html" is entry 2 and o_html is 2, while
// "-forest" is 18 without the expat limits and 20 with them. An entry added to one list alone
// would shift each option after it onto the wrong case.
enum ParseOption {
    o_keepEmpties, o_simple, o_html, o_feedbackAfter, o_channel, o_baseurl,
    o_externalentitycommand, o_useForeignDTD, o_paramentityparsing, o_feedbackcmd, o_json,
    o_jsonroot, o_html5, o_validateCmd, o_jsonmaxnesting, o_ignorexmlns, o_endOfOptions,
    o_keepCDATA,
#ifdef SYLV_BILLION_LAUGHS_API
    o_maxAmplification, o_activationThreshold,
#endif
    o_forest
};

// Tcl_GetIndexFromObj scans up to the closing nullptr and may cache a pointer to the table in the
// looked-up object, so the table has to be static and unchanging.
const char *const optionNames[] = {
    "-keepEmpties", "-simple", "-html", "-feedbackAfter", "-channel", "-baseurl",
    "-externalentitycommand", "-useForeignDTD", "-paramentityparsing", "-feedbackcmd", "-json",
    "-jsonroot", "-html5", "-validateCmd", "-jsonmaxnesting", "-ignorexmlns", "--",
    "-keepCDATA",
#ifdef SYLV_BILLION_LAUGHS_API
    "-billionLaughsAttackProtectionMaximumAmplification",
    "-billionLaughsAttackProtectionActivationThreshold",
#endif
    "-forest", nullptr};

const char *const paramEntityModes[] = {"always", "never", "notstandalone", nullptr};
// Runs parallel to paramEntityModes: the index of the matched word picks the expat constant, so
// "notstandalone" at 2 gives XML_PARAM_ENTITY_PARSING_UNLESS_STANDALONE. It needs no end marker,
// since it is indexed and not searched.
const XML_ParamEntityParsing paramEntityValues[] = {
    XML_PARAM_ENTITY_PARSING_ALWAYS, XML_PARAM_ENTITY_PARSING_NEVER,
    XML_PARAM_ENTITY_PARSING_UNLESS_STANDALONE};

enum Engine { ENGINE_XML, ENGINE_SIMPLE, ENGINE_HTML, ENGINE_HTML5, ENGINE_JSON };

// What scanOptions collects for the rest of the command. The Tcl_Obj pointers are borrowed from
// objv with no reference count taken, so the record must not outlive the command call.
struct ParseOptions {
    /* The builder's settings; baseURL and externalEntityCommand are filled
     * from the two values below once the options are read. */
    domBuildOptions build;
    // Set by -simple and also by -html. While engine is still ENGINE_XML it diverts the parse from
    // expat to the simple parser. With another engine the choice goes by engine, and the flag
    // matters just for refusing -validateCmd and -channel.
    int simple = 0;
    Engine engine = ENGINE_XML;      /* -html, -html5 or -json */
    Tcl_Channel channel = nullptr;
    Tcl_Obj *baseURL = nullptr;
    Tcl_Obj *extEntityCmd = nullptr;
    Tcl_Obj *feedbackCmd = nullptr;
    Tcl_Obj *jsonRoot = nullptr;
    Tcl_Obj *validateCmd = nullptr;
    int jsonMaxNesting = 2000;
    // The two have... flags record that a limit was given, so that parseXML leaves expat's own
    // defaults alone when the option is absent.
    bool haveAmplification = false;
    double maxAmplification = 0;
    bool haveThreshold = false;
    Tcl_WideInt activationThreshold = 0;
};

int usageError(Tcl_Interp *interp) {
    Tcl_SetObjResult(interp, tcldom_domUsage());
    return TCL_ERROR;
}

/* "-html", "-html5" and "-json" pick the parser; only one of them. */
int chooseEngine(Tcl_Interp *interp, ParseOptions *o, Engine e) {
    // Repeating the same option passes, and a second, different one fails: after -html the engine
    // is ENGINE_HTML, so -json is refused in either order. -simple does not come through here and
    // can therefore be combined with any of the three.
    if (o->engine != ENGINE_XML && o->engine != e) {
        return tcldom_setError(interp, "The options -html, -html5 and -json are mutually exclusive.");
    }
    o->engine = e;
    return TCL_OK;
}

/* Reads the options from objv[*pos]; leaves *pos at the first word after
 * them. */
int scanOptions(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[], int *pos,
                ParseOptions *o) {
    int i = *pos;
    while (i < objc) {
        const char *word = Tcl_GetString(objv[i]);
        // The first word without a leading dash ends the options, and so does an empty word. Data
        // that itself starts with a dash, such as the JSON text -5, would be looked up as an
        // option and fail, so it needs "--" before it.
        if (word[0] != '-') break;
        int idx;
        // Flags of 0 allow unique abbreviations, so "-fo" means -forest, while "-f" is ambiguous
        // and fails with Tcl's own message. An exact match wins over a longer name, which keeps
        // "-html" apart from "-html5".
        if (Tcl_GetIndexFromObj(interp, objv[i], optionNames, "option", 0, &idx) != TCL_OK) {
            return TCL_ERROR;
        }
        // From here i points at the word after the option. A case that takes an argument must step
        // over it itself, or the next round would read the argument as an option. With "dom parse
        // -jsonmaxnesting 5 $d", i goes from 2 to 3 here and to 4 in the case, which is the data.
        // hasArg tells only that some word follows, not that it is meant as an argument.
        i++;
        bool hasArg = i < objc;
        switch ((ParseOption)idx) {
        case o_keepEmpties: o->build.ignoreWhiteSpaces = 0; break;
        case o_simple: o->simple = 1; break;
        case o_html:
            if (chooseEngine(interp, o, ENGINE_HTML) != TCL_OK) return TCL_ERROR;
            o->simple = 1;
            break;
        case o_json:
            if (chooseEngine(interp, o, ENGINE_JSON) != TCL_OK) return TCL_ERROR;
            break;
        case o_html5:
            if (chooseEngine(interp, o, ENGINE_HTML5) != TCL_OK) return TCL_ERROR;
            break;
        case o_feedbackAfter: {
            static const char msg[] = "The \"dom parse\" option \"-feedbackAfter\" requires a "
                                      "positive integer as argument.";
            if (!hasArg) return tcldom_setError(interp, msg);
            long v;
            // The null interpreter keeps Tcl's conversion message out of the result, since a
            // message of our own is set. Zero is refused below, which lets tcldom_parseCmd read a
            // nonzero feedbackAfter as "option given".
            if (Tcl_GetLongFromObj(nullptr, objv[i], &v) != TCL_OK) {
                return tcldom_setError(interp, "-feedbackAfter must have an integer argument");
            }
            if (v <= 0) return tcldom_setError(interp, msg);
            o->build.feedbackAfter = v;
            i++;
            break;
        }
        case o_channel: {
            if (!hasArg) {
                return tcldom_setError(interp, "The \"dom parse\" option \"-channel\" requires a Tcl "
                                        "channel as argument.");
            }
            int mode;
            const char *name = Tcl_GetString(objv[i]);
            // Tcl_GetChannel leaves its own message for an unknown name. The mode it reports is
            // checked at once, so a write-only channel fails here and not in the middle of a
            // parse.
            o->channel = Tcl_GetChannel(interp, name, &mode);
            if (!o->channel) return TCL_ERROR;
            if (!(mode & TCL_READABLE)) {
                Tcl_SetObjResult(interp,
                                 Tcl_ObjPrintf("channel \"%s\" wasn't opened for reading", name));
                return TCL_ERROR;
            }
            i++;
            break;
        }
        case o_baseurl:
            if (!hasArg) {
                return tcldom_setError(interp, "The \"dom parse\" option \"-baseurl\" requires the base "
                                        "URL of the document to parse as argument.");
            }
            // Only the object is kept; tcldom_parseCmd converts it after the scan, so when
            // -baseurl is repeated the last one counts.
            o->baseURL = objv[i++];
            break;
        case o_externalentitycommand:
            if (!hasArg) {
                return tcldom_setError(interp, "The \"dom parse\" option \"-externalentitycommand\" "
                                        "requires a script as argument.");
            }
            o->extEntityCmd = objv[i++];
            break;
        case o_useForeignDTD:
            if (!hasArg) return usageError(interp);
            if (Tcl_GetBooleanFromObj(interp, objv[i], &o->build.useForeignDTD) != TCL_OK) {
                return TCL_ERROR;
            }
            i++;
            break;
        case o_paramentityparsing: {
            if (!hasArg) {
                return tcldom_setError(interp, "-paramEntityParsing requires 'always', 'never' or "
                                        "'notstandalone' as argument");
            }
            int m;
            if (Tcl_GetIndexFromObj(interp, objv[i], paramEntityModes, "value", 0, &m) !=
                TCL_OK) {
                return TCL_ERROR;
            }
            o->build.paramEntityParsing = paramEntityValues[m];
            i++;
            break;
        }
        case o_feedbackcmd:
            if (!hasArg) {
                return tcldom_setError(interp, "The \"dom parse\" option \"-feedbackcmd\" requires a "
                                        "script as argument.");
            }
            o->feedbackCmd = objv[i++];
            break;
        case o_jsonroot:
            if (!hasArg) {
                return tcldom_setError(interp, "The \"dom parse\" option \"-jsonroot\" expects the "
                                        "document element name of the DOM tree to create as "
                                        "argument.");
            }
            o->jsonRoot = objv[i++];
            break;
        case o_validateCmd:
            if (!hasArg) {
                return tcldom_setError(interp, "The \"dom parse\" option \"-validateCmd\" requires a "
                                        "Sylv validation command as argument.");
            }
            o->validateCmd = objv[i++];
            break;
        case o_jsonmaxnesting: {
            if (!hasArg) {
                return tcldom_setError(interp, "The \"dom parse\" option \"-jsonmaxnesting\" requires "
                                        "an integer as argument.");
            }
            int v;
            if (Tcl_GetIntFromObj(nullptr, objv[i], &v) != TCL_OK) {
                return tcldom_setError(interp, "-jsonmaxnesting must have an integer argument");
            }
            // Zero is accepted and handed on to the JSON parser as it is.
            if (v < 0) return tcldom_setError(interp, "The value of -jsonmaxnesting cannot be negative");
            o->jsonMaxNesting = v;
            i++;
            break;
        }
        case o_ignorexmlns: o->build.ignoreXMLNS = 1; break;
        // i is already past the "--", so the marker is dropped and the next word is the data even
        // if it starts with a dash.
        case o_endOfOptions: *pos = i; return TCL_OK;
        case o_keepCDATA: o->build.keepCDATA = 1; break;
#ifdef SYLV_BILLION_LAUGHS_API
        case o_maxAmplification: {
            static const char msg[] =
                "The \"dom parse\" option \"-billionLaughsAttackProtectionMaximumAmplification\" "
                "requires a float >= 1.0 as argument.";
            double v;
            // hasArg is tested first so that objv is not read past its end. The negated comparison
            // also rejects a NaN, and the upper bound is checked here because parseXML narrows the
            // value to a float.
            if (!hasArg || Tcl_GetDoubleFromObj(nullptr, objv[i], &v) != TCL_OK || !(v >= 1.0) ||
                v > 3.4028235e38) {
                return tcldom_setError(interp, msg);
            }
            o->haveAmplification = true;
            o->maxAmplification = v;
            i++;
            break;
        }
        case o_activationThreshold: {
            static const char msg[] =
                "The \"dom parse\" option \"-billionLaughsAttackProtectionActivationThreshold\" "
                "requires a long > 0 as argument.";
            Tcl_WideInt v;
            if (!hasArg || Tcl_GetWideIntFromObj(nullptr, objv[i], &v) != TCL_OK || v <= 0) {
                return tcldom_setError(interp, msg);
            }
            o->haveThreshold = true;
            o->activationThreshold = v;
            i++;
            break;
        }
#endif
        case o_forest: o->build.forest = 1; break;
        }
    }
    *pos = i;
    return TCL_OK;
}

/* Frees the expat parser when the scope ends. */
struct ParserGuard {
    XML_Parser parser;
    ~ParserGuard() { if (parser) XML_ParserFree(parser); }
};

/* The expat-driven XML parse of a string (data) or of o->channel. */
int parseXML(Tcl_Interp *interp, ParseOptions *o, Tcl_Obj *data, Tcl_Obj *objVar) {
    // The guards cover each return below and run in reverse order of declaration: the text buffer
    // goes first, then the validator is released, and the parser is freed last.
    ParserGuard guard{XML_ParserCreate(nullptr)};
    XML_Parser parser = guard.parser;
    if (!parser) return tcldom_setError(interp, "unable to create expat parser");

    domBuildValidator validator;
    // Zeroing leaves acquire and release null unless the schema engine fills them in; both are
    // tested before they are called.
    memset(&validator, 0, sizeof validator);
    const domBuildValidator *v = nullptr;
    if (o->validateCmd) {
        const tcldom_SchemaEngine *schema = tcldom_engines.schema;
        if (!schema) return tcldom_notAvailable(interp, "Validation while parsing (-validateCmd)");
        if (schema->validateCmd(interp, o->validateCmd, &validator) != TCL_OK) {
            return TCL_ERROR;
        }
        // The acquire comes before vguard exists, so a refused command returns without a release
        // it has not earned. Once v is set, vguard releases the command on every later return,
        // including the errors from the expat limits.
        if (validator.acquire && !validator.acquire(validator.cmd)) {
            return tcldom_setError(interp, "The configured schema command is busy");
        }
        v = &validator;
    }
    struct ValidatorGuard {
        const domBuildValidator *v;
        ~ValidatorGuard() { if (v && v->release) v->release(v->cmd); }
    } vguard{v};

#ifdef SYLV_BILLION_LAUGHS_API
    // The limits are set before the builder feeds the parser its first byte. Expat can refuse a
    // value itself, in which case the message is the one scanOptions uses.
    if (o->haveAmplification &&
        !XML_SetBillionLaughsAttackProtectionMaximumAmplification(parser,
                                                                  (float)o->maxAmplification)) {
        return tcldom_setError(interp, "The \"dom parse\" option "
                                "\"-billionLaughsAttackProtectionMaximumAmplification\" requires "
                                "a float >= 1.0 as argument.");
    }
    if (o->haveThreshold &&
        !XML_SetBillionLaughsAttackProtectionActivationThreshold(
            parser, (unsigned long long)o->activationThreshold)) {
        return tcldom_setError(interp, "The \"dom parse\" option "
                                "\"-billionLaughsAttackProtectionActivationThreshold\" requires "
                                "a long > 0 as argument.");
    }
#endif

    /* The text as plain UTF-8 (not copied when nothing must change). */
    Tcl_DString textDs;
    // With a channel these stay null and 0, and the builder gets the channel as its source
    // instead.
    const char *text = nullptr;
    int textLen = 0;
    Tcl_DStringInit(&textDs);
    if (!o->channel) {
        int len;
        const char *s = Tcl_GetStringFromObj(data, &len);
        text = tcldom_TclToUtf8(s, len, &textDs, &textLen);
    }
    // text may point into textDs, so the buffer has to last until the build is over. The string
    // was initialised above, which makes freeing it valid even when nothing was written to it.
    struct DsGuard {
        Tcl_DString *ds;
        ~DsGuard() { Tcl_DStringFree(ds); }
    } dsGuard{&textDs};

    o->build.storeLineColumn = tcldom_getInterpData(interp)->storeLineColumn;
    domDocument *doc;
    // The outcome is judged by doc: without a document the builder's return code goes back
    // unchanged, whatever it is.
    int rc = tcldom_buildDocument(interp, parser, text, (size_t)textLen, o->channel, &o->build,
                                  o->feedbackCmd, v, &doc);
    if (!doc) return rc;
    return tcldom_returnDocumentObj(interp, doc, objVar != nullptr, objVar, 1, 0);
}

} /* namespace */

/* =========================================================================
 * dom parse
 * ========================================================================= */

/* dom parse ?option ...? ?data? ?objVar? */
int tcldom_parseCmd(Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    ParseOptions o;
    // Words 0 and 1 are "dom" and "parse". After the scan pos is the first word that is not an
    // option.
    int pos = 2;
    if (scanOptions(interp, objc, objv, &pos, &o) != TCL_OK) return TCL_ERROR;

    // Checked after the whole scan, so the order of the two options does not matter. Without
    // -feedbackcmd an existing ::dom::domParseFeedback command is enough.
    if (o.build.feedbackAfter && !o.feedbackCmd) {
        Tcl_CmdInfo ci;
        if (!Tcl_GetCommandInfo(interp, "::dom::domParseFeedback", &ci)) {
            return tcldom_setError(interp, "If -feedbackAfter is used, -feedbackcmd must also be used.");
        }
    }

    /* the base URL and the entity command in plain UTF-8, for every parser */
    Tcl_DString baseDs;
    // build.baseURL may point into this string, so it belongs to the whole function and is freed
    // after whichever parser has run.
    Tcl_DStringInit(&baseDs);
    struct BaseGuard {
        Tcl_DString *ds;
        ~BaseGuard() { Tcl_DStringFree(ds); }
    } baseGuard{&baseDs};
    if (o.baseURL) {
        int len, outLen;
        const char *s = Tcl_GetStringFromObj(o.baseURL, &len);
        o.build.baseURL = tcldom_TclToUtf8(s, len, &baseDs, &outLen);
    }
    if (o.extEntityCmd) o.build.externalEntityCommand = Tcl_GetString(o.extEntityCmd);

    // The simple flag and the engine are both tested, so this refuses -simple, -html, -html5 and
    // -json alike, and does so before any input is looked at.
    if (o.validateCmd && (o.simple || o.engine != ENGINE_XML)) {
        return tcldom_setError(interp, "-validateCmd is only supported by the XML parser");
    }

    Tcl_Obj *data = nullptr;
    Tcl_Obj *objVar = nullptr;
    // A channel replaces the data word, so at most one word, the variable name, may follow. "dom
    // parse -channel $f doc" has objc 5 and pos 4, which makes doc the variable; one word more is
    // a usage error.
    if (o.channel) {
        if (objc - pos > 1) return usageError(interp);
        if (objc - pos == 1) objVar = objv[pos];
        if (o.simple || o.engine != ENGINE_XML) {
            return tcldom_setError(interp, "simple, JSON and HTML parser  don't support channel reading");
        }
        return parseXML(interp, &o, nullptr, objVar);
    }
    if (pos >= objc) return usageError(interp);
    data = objv[pos];
    // With "dom parse $xml doc", pos is 2, so the data is word 2 and the variable name word 3.
    if (pos + 1 < objc) objVar = objv[pos + 1];

    domDocument *doc = nullptr;
    // This pointer is null when no HTML engine is registered. The cases that go through it test it
    // first; JSON and the expat parse do not depend on it.
    const tcldom_HtmlEngine *html = tcldom_engines.html;
    int rc;
    switch (o.engine) {
    case ENGINE_HTML5:
        if (!html) return tcldom_notAvailable(interp, "HTML5 input (-html5)");
        rc = html->parseHTML5(interp, data, &o.build, &doc);
        break;
    case ENGINE_JSON:
        rc = tcldom_parseJSON(interp, data, o.jsonRoot, o.jsonMaxNesting, &doc);
        break;
    case ENGINE_HTML:
        if (!html) return tcldom_notAvailable(interp, "HTML input (-html)");
        rc = html->parseHTML(interp, data, &o.build, &doc);
        break;
    default:
        // parseXML makes the command result itself, so its code is returned directly. The other
        // parsers just fill doc and share the ending below.
        if (!o.simple) return parseXML(interp, &o, data, objVar);
        if (!html) return tcldom_notAvailable(interp, "The simple XML parser (-simple)");
        rc = html->parseSimple(interp, data, &o.build, &doc);
        break;
    }
    if (rc != TCL_OK) return TCL_ERROR;
    return tcldom_returnDocumentObj(interp, doc, objVar != nullptr, objVar, 1, 0);
}
