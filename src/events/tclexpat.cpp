/*
 * tclexpat.cpp --
 *
 *	The event parser command ("expat", "xml::parser"): creation, the
 *	record's life cycle, configuration (configure, cget, the script
 *	handler sets), the methods of a parser command and the registration
 *	of the commands.  Event dispatch, input feeding and the C handler sets
 *	are in tclexpat_dispatch.cpp, tclexpat_input.cpp and
 *	tclexpat_csets.cpp.
 *
 *	Lifetime rules that keep scripts from crashing the process:
 *	- While a parse call runs (parsingState 2) the record, its script sets
 *	  and its C sets are never freed.  Deleting the command then only marks
 *	  the record; the parse call frees it on its way out.  C sets removed
 *	  while parsing stay linked (with their procedures cleared) until the
 *	  parse call ends.
 *	- Once `status` is non-zero every callback returns at once.
 */

#include "events/tclexpat.h"
#include "utf8/utf8.h"

#include <atomic>
#include <cfloat>
#include <cstdio>
#include <cstring>

namespace {

// Implements the Tcl command that creates an expat parser and the instance command through which
// scripts drive it. TclExpatObjCmd allocates a zeroed record, applies the options while there is
// no expat parser yet, has TclExpatInitializeParser build one, and registers the instance command
// last. TclExpatInstanceCmd then configures, queries, feeds, resets or deletes that record. A
// finished or failed parse marks the record with needsReset instead of resetting it at once. The
// parsingState field guards the methods that must not run inside a callback, and the counter
// declared here, shared by all threads, numbers unnamed parsers.
TCL_DECLARE_MUTEX(parserCounterMutex)
int parserCounter = 0;

/* The schema engine's hooks (null while none is built).  A parser has a
 * schema only when they were there to resolve its command. */
std::atomic<const TclExpatSchemaHooks *> registeredSchemaHooks{nullptr};

} // namespace

// The acquire load pairs with the release store in TclExpat_RegisterSchemaHooks, so a thread that
// sees the pointer also sees the table behind it fully written. Code that holds a non-null
// info->schema uses the result without a test, because -validateCmd stores a schema after finding
// hooks; registering null later would break that.
const TclExpatSchemaHooks *TclExpatGetSchemaHooks(void) {
    return registeredSchemaHooks.load(std::memory_order_acquire);
}

// Called by Tcl when the instance command goes away, whatever caused it. An idle record is freed
// right there; a parsing one is flagged and its parse is stopped, because the stack frames below
// still use the record.
static void deleteCmd(ClientData clientData);
// Releases the record and all it owns: expat parser, Tcl objects, text buffer, converter and both
// handler set lists. It also serves half-built records when creation fails, so parser and schema
// may still be null. The caller must not touch info afterwards.
static void freeRecord(ExpatParserInfo *info);

/* =========================================================================
 * Initialisation
 * ========================================================================= */

/* Hands the stored billion-laughs limits to expat; 0 or the message. */
static const char *applyAmplificationLimits(ExpatParserInfo *info) {
#ifdef SYLV_EVENTS_BILLION_LAUGHS
    // A zero in either field means the option was never given: it fails both tests and expat keeps
    // its built-in limit. The narrowing to float cannot overflow, since configureOptions rejects
    // values above FLT_MAX. Without the build macro this function does nothing, although the
    // options are still checked and stored.
    if (info->maxAmplification >= 1.0
        && !XML_SetBillionLaughsAttackProtectionMaximumAmplification(
               info->parser, (float) info->maxAmplification)) {
        return "The option \"-billionLaughsAttackProtectionMaximumAmplification\" requires "
               "a float >= 1.0 as argument.";
    }
    if (info->activationThreshold >= 1
        && !XML_SetBillionLaughsAttackProtectionActivationThreshold(
               info->parser, (unsigned long long) info->activationThreshold)) {
        return "The \"-billionLaughsAttackProtectionActivationThreshold\" requires a long > 0 "
               "as argument.";
    }
#else
    (void) info;
#endif
    return nullptr;
}

// Creates the expat parser on the first call and resets the existing one on later calls, then
// brings the per-document state of the record back to its start. With fullReset the option fields
// listed near the end also return to their defaults; otherwise they are kept and applied again.
int TclExpatInitializeParser(Tcl_Interp *interp, ExpatParserInfo *info, int fullReset) {
    if (!info->parser) {
        if (info->namespaces) {
            // Expat reads one character through this pointer during the call, so the address of a
            // local is enough. Passing a pointer is what turns namespace processing on, even when
            // the character is 0; the other branch passes null to leave it off.
            XML_Char sep = info->nsSeparator;
            info->parser = XML_ParserCreate_MM(nullptr, nullptr, &sep);
            if (!info->parser) {
                Tcl_SetObjResult(interp, Tcl_NewStringObj("unable to create expat parserNs", -1));
                return TCL_ERROR;
            }
        } else {
            info->parser = XML_ParserCreate_MM(nullptr, nullptr, nullptr);
            if (!info->parser) {
                Tcl_SetObjResult(interp, Tcl_NewStringObj("unable to create expat parser", -1));
                return TCL_ERROR;
            }
        }
    } else {
        TclExpatFreeContentModels(info);
        XML_ParserReset(info->parser, nullptr);
        // The reset procedures can read inFullReset to tell the two kinds of reset apart; it is
        // cleared after the loop so that it holds only while they run. The null test matters
        // because a set removed during a parse can still be linked with its procedures cleared.
        info->inFullReset = fullReset;
        for (CHandlerSet *cs = info->cHandlerSets; cs; cs = cs->next) {
            if (cs->resetProc) cs->resetProc(interp, cs->userData);
        }
        info->inFullReset = 0;
    }
    /* The limits are applied after every reset, since expat's reset
     * forgets them. */
    if (const char *msg = applyAmplificationLimits(info)) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(msg, -1));
        return TCL_ERROR;
    }
    // Clearing status is what makes the callbacks work again, since they return at once while it
    // is non-zero. The error returns above leave before this point, so a failed initialisation
    // does not clear needsReset or pass for a fresh parser.
    info->status = 0;
    TclExpatSetObj(&info->result, nullptr);
    TclExpatSetObj(&info->resultOptions, nullptr);
    info->cdataLen = 0;
    if (info->converter) info->converter->carryLen = 0;
    TclExpatFreeContentModels(info);
    info->needsReset = 0;
    info->parsingState = 0;
    if (info->schema) TclExpatGetSchemaHooks()->reset(info->schema);
    // A full reset puts these options back to the values a new parser starts with and drops a
    // stored base URL. Namespace mode, separator, amplification limits and the handler sets are
    // not touched here.
    if (fullReset) {
        info->final = 1;
        info->needWSCheck = 0;
        info->noexpand = 0;
        info->useForeignDTD = 0;
        info->paramEntityParsing = XML_PARAM_ENTITY_PARSING_NEVER;
        TclExpatSetObj(&info->baseURI, nullptr);
    } else if (info->baseURI) {
        // The stored base URL is handed over once and then dropped; from here on expat holds the
        // value, and cget reads it from there. Expat forgets its base on a reset, so the next
        // document needs a new -baseurl.
        tcldom_Utf8Arg base(info->baseURI);
        XML_SetBase(info->parser, base.str);
        TclExpatSetObj(&info->baseURI, nullptr);
    }
    // An expat reset also drops these two settings and all handlers, so they are applied on every
    // pass. They must be in place before the first input, because expat refuses both settings once
    // parsing has begun.
    XML_SetParamEntityParsing(info->parser, (XML_ParamEntityParsing) info->paramEntityParsing);
    XML_UseForeignDTD(info->parser, info->useForeignDTD ? XML_TRUE : XML_FALSE);
    TclExpatSetHandlers(info, info->parser);
    return TCL_OK;
}

/* =========================================================================
 * Handler sets
 * ========================================================================= */

static TclHandlerSet *createTclHandlerSet(const char *name) {
    // Zeroed memory gives the set null scripts, cleared flags and a null next pointer, which the
    // code that appends to the list relies on. The name is copied because the caller's string
    // belongs to a Tcl object that may go away.
    TclHandlerSet *ts = static_cast<TclHandlerSet *>(domAllocZero(sizeof(TclHandlerSet)));
    ts->name = domStrdup(name);
    return ts;
}

// Drops the references that TclExpatSetObj took for the scripts. It does not unlink the set, so a
// caller walking the list has to read next first, as freeRecord does.
static void freeTclHandlerSet(TclHandlerSet *ts) {
    for (auto &s : ts->scripts) {
        if (s) Tcl_DecrRefCount(s);
    }
    domFree(ts->name);
    domFree(ts);
}

static TclHandlerSet *findTclHandlerSet(ExpatParserInfo *info, const char *name) {
    for (TclHandlerSet *ts = info->tclHandlerSets; ts; ts = ts->next) {
        if (strcmp(ts->name, name) == 0) return ts;
    }
    return nullptr;
}

/* The "default" set at the head of the list, created there if needed. */
static TclHandlerSet *defaultHandlerSet(ExpatParserInfo *info) {
    // Only the head is examined. Putting the new set in front also makes it the one that cget
    // reads when no -handlerset is given, as cget then takes the first set of the list.
    TclHandlerSet *head = info->tclHandlerSets;
    if (head && strcmp(head->name, "default") == 0) return head;
    TclHandlerSet *ts = createTclHandlerSet("default");
    ts->next = head;
    info->tclHandlerSets = ts;
    return ts;
}

/* =========================================================================
 * configure and cget
 * ========================================================================= */

namespace {

// These ids are labels for the switch statements and not row positions: both lookups go from row
// index to row.id. Rows of the table can therefore be moved without touching this list, unlike
// MethodId, whose order matters.
enum SwitchId : int {
    S_FINAL, S_BASEURL, S_ELEMENTSTART, S_ELEMENTEND, S_CHARACTERDATA, S_PI, S_DEFAULT,
    S_NOTATIONDECL, S_EXTERNALENTITY, S_UNKNOWNENCODING, S_STARTNAMESPACEDECL,
    S_ENDNAMESPACEDECL, S_IGNOREWHITECDATA, S_USEFOREIGNDTD, S_NAMESPACE, S_NAMESPACESEPARATOR,
    S_BL_AMPLIFICATION, S_BL_THRESHOLD, S_COMMENT, S_NOTSTANDALONE, S_STARTCDATA, S_ENDCDATA,
    S_ELEMENTDECL, S_ATTLISTDECL, S_STARTDOCTYPE, S_ENDDOCTYPE, S_XMLDECL, S_PARAMENTITYPARSING,
    S_ENTITYDECL, S_IGNOREWHITESPACE, S_HANDLERSET, S_NOEXPAND, S_FASTCALL, S_VALIDATECMD
};

// The name has to stay the first member: Tcl_GetIndexFromObjStruct reads a string pointer at the
// start of each row and steps by sizeof(SwitchRow) until it meets a null name. A slot of 0 or more
// sends the switch down the common script path; -1 leaves it to the switch statements.
struct SwitchRow {
    const char *name;
    int id;
    int slot;             /* script slot, or -1 */
    bool readable;        /* cget knows it */
};

/* Every switch of configure; the readable ones are cget's too. */
constexpr SwitchRow switches[] = {
    {"-final", S_FINAL, -1, true},
    {"-baseurl", S_BASEURL, -1, true},
    {"-elementstartcommand", S_ELEMENTSTART, H_ELEMENTSTART, true},
    {"-elementendcommand", S_ELEMENTEND, H_ELEMENTEND, true},
    {"-characterdatacommand", S_CHARACTERDATA, H_CHARACTERDATA, true},
    {"-processinginstructioncommand", S_PI, H_PI, true},
    {"-defaultcommand", S_DEFAULT, H_DEFAULT, true},
    {"-notationdeclcommand", S_NOTATIONDECL, H_NOTATIONDECL, true},
    {"-externalentitycommand", S_EXTERNALENTITY, H_EXTERNALENTITY, true},
    {"-unknownencodingcommand", S_UNKNOWNENCODING, -1, true},
    {"-startnamespacedeclcommand", S_STARTNAMESPACEDECL, H_STARTNAMESPACEDECL, true},
    {"-endnamespacedeclcommand", S_ENDNAMESPACEDECL, H_ENDNAMESPACEDECL, true},
    {"-ignorewhitecdata", S_IGNOREWHITECDATA, -1, true},
    {"-useForeignDTD", S_USEFOREIGNDTD, -1, true},
    {"-namespace", S_NAMESPACE, -1, true},
    {"-namespaceseparator", S_NAMESPACESEPARATOR, -1, true},
    {"-billionLaughsAttackProtectionMaximumAmplification", S_BL_AMPLIFICATION, -1, false},
    {"-billionLaughsAttackProtectionActivationThreshold", S_BL_THRESHOLD, -1, false},
    {"-commentcommand", S_COMMENT, H_COMMENT, true},
    {"-notstandalonecommand", S_NOTSTANDALONE, H_NOTSTANDALONE, true},
    {"-startcdatasectioncommand", S_STARTCDATA, H_STARTCDATA, true},
    {"-endcdatasectioncommand", S_ENDCDATA, H_ENDCDATA, true},
    {"-elementdeclcommand", S_ELEMENTDECL, H_ELEMENTDECL, true},
    {"-attlistdeclcommand", S_ATTLISTDECL, H_ATTLISTDECL, true},
    {"-startdoctypedeclcommand", S_STARTDOCTYPE, H_STARTDOCTYPE, true},
    {"-enddoctypedeclcommand", S_ENDDOCTYPE, H_ENDDOCTYPE, true},
    {"-xmldeclcommand", S_XMLDECL, H_XMLDECL, true},
    {"-paramentityparsing", S_PARAMENTITYPARSING, -1, true},
    {"-entitydeclcommand", S_ENTITYDECL, H_ENTITYDECL, true},
    {"-ignorewhitespace", S_IGNOREWHITESPACE, -1, true},
    {"-handlerset", S_HANDLERSET, -1, true},
    {"-noexpand", S_NOEXPAND, -1, true},
    {"-fastcall", S_FASTCALL, -1, false},
    {"-validateCmd", S_VALIDATECMD, -1, false},
    {nullptr, 0, 0, false}
};

/* The readable rows in their order, for cget's lookup (and its message
 * of the switches it knows), made from the table at compile time. */
constexpr size_t kSwitchCount = sizeof(switches) / sizeof(switches[0]);
// Sized like the full table, whose count includes the null row, so there is room for a terminator
// even if every switch became readable. At present 30 of the 34 switches are readable, which puts
// the terminator in rows[30] of 35.
struct ReadableSwitches {
    SwitchRow rows[kSwitchCount];
};
// Copies the readable rows in table order. The null row of the source has readable set to false
// and is skipped, so the terminator is written separately after the last copied row.
constexpr ReadableSwitches makeReadableSwitches() {
    ReadableSwitches r{};
    size_t n = 0;
    for (const SwitchRow &row : switches) {
        if (row.readable) r.rows[n++] = row;
    }
    r.rows[n] = SwitchRow{nullptr, 0, 0, false};
    return r;
}
// Tcl caches the table address and the index inside the looked-up object, so this table must keep
// one address and fixed contents for the life of the process. A copy built on the stack for each
// call could make a cached index point at the wrong row.
constexpr ReadableSwitches cgetSwitches = makeReadableSwitches();

// This array and the next are parallel: the index Tcl finds here selects the mode there, so
// \"never\" at index 1 gives XML_PARAM_ENTITY_PARSING_NEVER. Change both together.
const char *const paramEntityParsingValues[] = {"always", "never", "notstandalone", nullptr};
const int paramEntityParsingModes[] = {XML_PARAM_ENTITY_PARSING_ALWAYS,
                                       XML_PARAM_ENTITY_PARSING_NEVER,
                                       XML_PARAM_ENTITY_PARSING_UNLESS_STANDALONE};

const char amplificationMsg[] =
    "The option \"-billionLaughsAttackProtectionMaximumAmplification\" requires a float >= 1.0 "
    "as argument.";
const char thresholdMsg[] =
    "The option \"-billionLaughsAttackProtectionActivationThreshold\" requires a long > 0 as "
    "argument.";

} // namespace

/* Applies options objv[first..objc-1] left to right.  objv is the whole
 * command, for wrong-number-of-arguments messages. */
static int configureOptions(Tcl_Interp *interp, ExpatParserInfo *info, int first, int objc,
                            Tcl_Obj *const objv[]);

// The refresh runs even after an error, because the options to the left of the bad one have
// already taken effect and are not rolled back.
static int configure(Tcl_Interp *interp, ExpatParserInfo *info, int first, int objc,
                     Tcl_Obj *const objv[]) {
    int code = configureOptions(interp, info, first, objc, objv);
    TclExpatUpdateWantText(info);
    return code;
}

static int configureOptions(Tcl_Interp *interp, ExpatParserInfo *info, int first, int objc,
                            Tcl_Obj *const objv[]) {
    // The set that script and whitespace options act on. It stays null until one of them needs it,
    // and then becomes the default set unless -handlerset chose another. For example,
    // \"-commentcommand a -handlerset x -commentcommand b\" puts a into the default set and b into
    // x.
    TclHandlerSet *current = nullptr;
    for (int i = first; i < objc; i++) {
        int index;
        // The flags argument of 0 lets Tcl accept unique abbreviations, so \"-fin\" means -final.
        // An exact match wins over a longer name, which keeps -namespace apart from
        // -namespaceseparator.
        if (Tcl_GetIndexFromObjStruct(interp, objv[i], switches, sizeof(SwitchRow), "switch", 0,
                                      &index) != TCL_OK) {
            return TCL_ERROR;
        }
        const SwitchRow &row = switches[index];
        // This is the one switch without a value, so it is handled before the check for a
        // following word. Expat fixes namespace mode when the parser is created, so on an existing
        // parser the switch is accepted without effect.
        if (row.id == S_NAMESPACE) {
            if (!info->parser) info->namespaces = 1;
            continue;
        }
        if (i + 1 >= objc) {
            Tcl_WrongNumArgs(interp, i + 1, objv, "<value>");
            return TCL_ERROR;
        }
        Tcl_Obj *value = objv[++i];
        if (row.slot >= 0) {
            if (!current) current = defaultHandlerSet(info);
            /* An empty script removes the handler. */
            TclExpatSetObj(&current->scripts[row.slot], Tcl_GetCharLength(value) ? value : nullptr);
            // The fast flag is worked out when a script is stored, so -fastcall has to come before
            // the script: \"-fastcall 1 -elementstartcommand cmd\" can set it, the reverse order
            // leaves it 0. The whole value is looked up as one command name, so a script with
            // extra words such as \"cmd arg\" normally stays on the ordinary path.
            if (row.slot <= H_CHARACTERDATA) {
                current->fast[row.slot] = 0;
                if (current->fastCall) {
                    Tcl_CmdInfo ci;
                    if (Tcl_GetCommandInfo(interp, Tcl_GetString(value), &ci)
                        && ci.isNativeObjectProc) {
                        current->fast[row.slot] = 1;
                    }
                }
            }
            continue;
        }
        int flag;
        switch (row.id) {
        case S_FINAL:
            if (Tcl_GetBooleanFromObj(interp, value, &flag) != TCL_OK) return TCL_ERROR;
            info->final = flag;
            break;
        case S_BASEURL:
            // With a live parser expat takes the base URL at once. Before creation, or when a
            // reset is due that would wipe it, the value waits in baseURI until
            // TclExpatInitializeParser hands it over.
            if (info->parser && !info->needsReset) {
                tcldom_Utf8Arg base(value);
                if (XML_SetBase(info->parser, base.str) != XML_STATUS_OK) {
                    Tcl_SetObjResult(interp, Tcl_NewStringObj("unable to set base URL", -1));
                    return TCL_ERROR;
                }
            } else {
                TclExpatSetObj(&info->baseURI, value);
            }
            break;
        case S_UNKNOWNENCODING:
            break;                                /* accepted and ignored */
        case S_IGNOREWHITECDATA:
        case S_IGNOREWHITESPACE:
            if (Tcl_GetBooleanFromObj(interp, value, &flag) != TCL_OK) return TCL_ERROR;
            if (!current) current = defaultHandlerSet(info);
            // Both spellings of the switch share one flag per set. needWSCheck belongs to the
            // whole parser, so it is raised here but not lowered when a set turns its flag off:
            // another set may still need the check.
            current->ignoreWhiteCDATAs = flag;
            if (flag) info->needWSCheck = 1;
            break;
        case S_USEFOREIGNDTD:
            if (Tcl_GetBooleanFromObj(interp, value, &flag) != TCL_OK) return TCL_ERROR;
            /* Stored in any case: every initialisation applies it; expat
             * refuses the change only once parsing has begun. */
            info->useForeignDTD = flag;
            if (info->parser) XML_UseForeignDTD(info->parser, flag ? XML_TRUE : XML_FALSE);
            break;
        case S_NAMESPACESEPARATOR: {
            int len;
            const char *s = Tcl_GetStringFromObj(value, &len);
            char sep;
            if (len == 0) {
                sep = 0;
            } else {
                // Exactly one character up to 255 is accepted, or an empty value, which stores 0.
                // For \"::\" one byte is used out of a length of 2, so it is refused; character
                // 233 takes two UTF-8 bytes, both used, and is kept as a single char.
                Tcl_UniChar ch;
                int used = Tcl_UtfToUniChar(s, &ch);
                if (used != len || ch > 255) {
                    Tcl_SetObjResult(interp,
                                     Tcl_NewStringObj("invalid -namespaceseparator argument", -1));
                    return TCL_ERROR;
                }
                sep = (char) ch;
            }
            // The value is checked in any case but stored only while there is no parser, as expat
            // takes the separator at creation.
            if (!info->parser) info->nsSeparator = sep;
            break;
        }
        case S_BL_AMPLIFICATION: {
            double d;
            // Writing the test as !(d >= 1.0) also rejects NaN, which d < 1.0 would let through.
            // The upper bound keeps the later cast to float in range. Passing a null interpreter
            // suppresses Tcl's own message so that the one below is reported.
            if (Tcl_GetDoubleFromObj(nullptr, value, &d) != TCL_OK || !(d >= 1.0)
                || d > (double) FLT_MAX) {
                Tcl_SetObjResult(interp, Tcl_NewStringObj(amplificationMsg, -1));
                return TCL_ERROR;
            }
            info->maxAmplification = d;
#ifdef SYLV_EVENTS_BILLION_LAUGHS
            if (info->parser
                && !XML_SetBillionLaughsAttackProtectionMaximumAmplification(info->parser,
                                                                             (float) d)) {
                Tcl_SetObjResult(interp, Tcl_NewStringObj(amplificationMsg, -1));
                return TCL_ERROR;
            }
#endif
            break;
        }
        case S_BL_THRESHOLD: {
            long l;
            if (Tcl_GetLongFromObj(nullptr, value, &l) != TCL_OK || l <= 0) {
                Tcl_SetObjResult(interp, Tcl_NewStringObj(thresholdMsg, -1));
                return TCL_ERROR;
            }
            info->activationThreshold = l;
#ifdef SYLV_EVENTS_BILLION_LAUGHS
            if (info->parser
                && !XML_SetBillionLaughsAttackProtectionActivationThreshold(
                       info->parser, (unsigned long long) l)) {
                Tcl_SetObjResult(interp, Tcl_NewStringObj(thresholdMsg, -1));
                return TCL_ERROR;
            }
#endif
            break;
        }
        case S_PARAMENTITYPARSING: {
            int which;
            if (Tcl_GetIndexFromObj(interp, value, paramEntityParsingValues, "value", 0, &which)
                != TCL_OK) {
                return TCL_ERROR;
            }
            // The mode is stored as well as applied, because before creation there is no parser to
            // tell and after a reset expat has forgotten it.
            info->paramEntityParsing = paramEntityParsingModes[which];
            if (info->parser) {
                XML_SetParamEntityParsing(info->parser,
                                          (XML_ParamEntityParsing) info->paramEntityParsing);
            }
            break;
        }
        case S_HANDLERSET: {
            const char *name = Tcl_GetString(value);
            // An unknown name is no error here: the set is created and appended at the tail. cget,
            // in contrast, refuses unknown names. The options that follow in the same call go to
            // this set.
            TclHandlerSet *ts = findTclHandlerSet(info, name);
            if (!ts) {
                ts = createTclHandlerSet(name);
                TclHandlerSet **link = &info->tclHandlerSets;
                while (*link) link = &(*link)->next;
                *link = ts;
            }
            current = ts;
            break;
        }
        case S_NOEXPAND:
            if (Tcl_GetBooleanFromObj(interp, value, &flag) != TCL_OK) return TCL_ERROR;
            info->noexpand = flag;
            if (info->parser) TclExpatSetDefaultHandler(info);
            break;
        case S_FASTCALL:
            if (Tcl_GetBooleanFromObj(interp, value, &flag) != TCL_OK) return TCL_ERROR;
            if (!current) current = defaultHandlerSet(info);
            // Scripts already stored in the set keep the fast flag they were given; only those set
            // after this switch are looked up again.
            current->fastCall = flag;
            break;
        case S_VALIDATECMD: {
            /* The schema is fed by the parse: it cannot change under it. */
            if (info->parsingState == 2) {
                Tcl_SetObjResult(interp, Tcl_NewStringObj(
                    "The -validateCmd option cannot be changed from within a callback", -1));
                return TCL_ERROR;
            }
            // The old binding goes first, so an empty name simply detaches the schema. It also
            // means that when the new name turns out to be unusable, the parser is left with no
            // schema and not with the previous one.
            if (info->schema) {
                TclExpatGetSchemaHooks()->unbindParser(info->schema);
                info->schema = nullptr;
            }
            const char *name = Tcl_GetString(value);
            if (name[0] == '\0') break;
            const TclExpatSchemaHooks *hooks = TclExpatGetSchemaHooks();
            SchemaData *schema = hooks ? hooks->fromCommand(interp, name) : nullptr;
            if (!schema) {
                Tcl_SetObjResult(interp, Tcl_ObjPrintf(
                    "The \"-validateCmd\" argument \"%s\" is not a Sylv validation command.",
                    name));
                return TCL_ERROR;
            }
            // A non-zero result means the schema refused the binding. info->schema is set only
            // after success, so the later unbind calls release nothing that was not bound.
            if (hooks->bindParser(schema, 1)) {
                Tcl_SetObjResult(interp,
                                 Tcl_NewStringObj("The configured schema command is busy", -1));
                return TCL_ERROR;
            }
            info->schema = schema;
            break;
        }
        default:
            break;
        }
    }
    return TCL_OK;
}

/* cget ?-handlerset name? switch */
static int cget(Tcl_Interp *interp, ExpatParserInfo *info, int objc,
                Tcl_Obj *const objv[]) {
    // Without -handlerset the first set of the list is read. It may be null when no option has
    // needed a set yet; the code below then treats it as an empty set with its flags off.
    TclHandlerSet *ts = info->tclHandlerSets;
    Tcl_Obj *switchObj;
    if (objc == 5) {
        if (strcmp(Tcl_GetString(objv[2]), "-handlerset") != 0) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj(
                "usage: parserObj cget ?-handlerset handlersetname? switch", -1));
            return TCL_ERROR;
        }
        const char *name = Tcl_GetString(objv[3]);
        ts = findTclHandlerSet(info, name);
        // The default set is created on demand, so asking for it before it exists is valid and
        // gives empty scripts. Any other unknown name is an error.
        if (!ts && strcmp(name, "default") != 0) {
            Tcl_SetObjResult(interp, Tcl_ObjPrintf("invalid handlerset name: %s", name));
            return TCL_ERROR;
        }
        switchObj = objv[4];
    } else {
        switchObj = objv[2];
    }
    int index;
    if (Tcl_GetIndexFromObjStruct(interp, switchObj, cgetSwitches.rows, sizeof(SwitchRow),
                                  "switch", 0, &index) != TCL_OK) {
        return TCL_ERROR;
    }
    const SwitchRow &row = cgetSwitches.rows[index];
    if (row.slot >= 0) {
        // An unset script leaves the result alone; Tcl clears it before running a command, so the
        // caller gets an empty string.
        if (ts && ts->scripts[row.slot]) Tcl_SetObjResult(interp, ts->scripts[row.slot]);
        return TCL_OK;
    }
    switch (row.id) {
    case S_FINAL:
        Tcl_SetObjResult(interp, Tcl_NewBooleanObj(info->final));
        break;
    case S_BASEURL:
        // Uses the same condition as configure: while a reset is due, expat still holds the base
        // of the previous document, so the stored value is the one to report.
        if (info->parser && !info->needsReset) {
            const char *base = XML_GetBase(info->parser);
            if (base) Tcl_SetObjResult(interp, TclExpatUtf8Obj(base));
        } else if (info->baseURI) {
            Tcl_SetObjResult(interp, info->baseURI);
        }
        break;
    case S_UNKNOWNENCODING:
        break;
    case S_IGNOREWHITECDATA:
    case S_IGNOREWHITESPACE:
        Tcl_SetObjResult(interp, Tcl_NewBooleanObj(ts ? ts->ignoreWhiteCDATAs : 0));
        break;
    case S_USEFOREIGNDTD:
        Tcl_SetObjResult(interp, Tcl_NewIntObj(info->useForeignDTD));
        break;
    case S_NOEXPAND:
        Tcl_SetObjResult(interp, Tcl_NewIntObj(info->noexpand));
        break;
    case S_NAMESPACE:
        Tcl_SetObjResult(interp, Tcl_NewIntObj(info->namespaces));
        break;
    case S_PARAMENTITYPARSING:
        Tcl_SetObjResult(interp, Tcl_NewStringObj(
            info->paramEntityParsing == XML_PARAM_ENTITY_PARSING_ALWAYS ? "always"
            : info->paramEntityParsing == XML_PARAM_ENTITY_PARSING_UNLESS_STANDALONE
                ? "notstandalone" : "never", -1));
        break;
    case S_NAMESPACESEPARATOR:
        if (info->nsSeparator) {
            // Going through unsigned char keeps characters 128 to 255 intact where char is signed;
            // 233 would otherwise widen from -23.
            Tcl_UniChar ch = (unsigned char) info->nsSeparator;
            Tcl_SetObjResult(interp, Tcl_NewUnicodeObj(&ch, 1));
        }
        break;
    case S_HANDLERSET:
        Tcl_SetObjResult(interp, Tcl_NewStringObj("the -handlerset switch cannot be read", -1));
        return TCL_ERROR;
    default:
        break;
    }
    return TCL_OK;
}

/* =========================================================================
 * The instance command
 * ========================================================================= */

/* Captures the markup of the current event (currentmarkup method). */
static void XMLCALL captureMarkup(void *userData, const XML_Char *s, int len) {
    // Only the pointer and length are kept. The text is expat's and has no terminating NUL, so the
    // currentmarkup method must use it before control returns to expat.
    ExpatParserInfo *info = static_cast<ExpatParserInfo *>(userData);
    info->currentMarkup = s;
    info->currentMarkupLength = len;
}


namespace {

// The order must match the options array below, because the index Tcl returns is cast straight to
// this type. Insert a new method at the same position in both.
enum MethodId : int {
    M_CONFIGURE, M_CGET, M_CURRENTMARKUP, M_FREE, M_GET, M_PARSE, M_PARSECHANNEL, M_PARSEFILE,
    M_RESET, M_DELETE
};

const char *const options[] = {"configure", "cget", "currentmarkup", "free", "get", "parse",
                               "parsechannel", "parsefile", "reset", "delete", nullptr};

// The positions are the literal case numbers 0 to 4 in the get method, so new switches belong at
// the end, before the null.
const char *const getSwitches[] = {"-specifiedattributecount", "-currentbytecount",
                                   "-currentlinenumber", "-currentcolumnnumber",
                                   "-currentbyteindex", nullptr};

} // namespace

int TclExpatInstanceCmd(ClientData clientData, Tcl_Interp *interp, int objc,
                        Tcl_Obj *const objv[]) {
    ExpatParserInfo *info = static_cast<ExpatParserInfo *>(clientData);
    if (objc < 2) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj(
            "wrong # args: should be \"parserCmd method ?arg ...?\"", -1));
        return TCL_ERROR;
    }
    int method;
    if (Tcl_GetIndexFromObj(interp, objv[1], options, "option", 0, &method) != TCL_OK) {
        return TCL_ERROR;
    }
    switch ((MethodId) method) {
    case M_CONFIGURE:
        if (objc < 3) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj(
                "wrong # args: should be \"parserCmd configure <option> ?value ...?\"", -1));
            return TCL_ERROR;
        }
        return configure(interp, info, 2, objc, objv);
    case M_CGET:
        if (objc != 3 && objc != 5) {
            Tcl_WrongNumArgs(interp, 2, objv, "?-handlerset handlersetname? switch");
            return TCL_ERROR;
        }
        return cget(interp, info, objc, objv);
    case M_CURRENTMARKUP:
        if (objc != 2) {
            Tcl_WrongNumArgs(interp, 2, objv, nullptr);
            return TCL_ERROR;
        }
        // Outside a callback, or while buffered character data is pending, the method succeeds
        // with an empty result.
        if (info->parsingState == 2 && info->cdataLen == 0 && info->parser) {
            info->currentMarkup = nullptr;
            info->currentMarkupLength = 0;
            // XML_DefaultCurrent passes the markup of the current event to the default handler, so
            // captureMarkup is installed just for that call. The result code is kept in rc so that
            // the regular default handler is put back on failure too; otherwise later events would
            // end up in captureMarkup.
            XML_SetDefaultHandlerExpand(info->parser, captureMarkup);
            XML_DefaultCurrent(info->parser);
            int rc = TCL_OK;
            if (info->currentMarkup) {
                rc = tcldom_SetUtf8ResultLarge(interp, info->currentMarkup,
                                               (size_t)info->currentMarkupLength);
            }
            info->currentMarkup = nullptr;
            info->currentMarkupLength = 0;
            TclExpatSetDefaultHandler(info);
            return rc;
        }
        return TCL_OK;
    case M_FREE:
    case M_DELETE:
        if (objc != 2) {
            Tcl_WrongNumArgs(interp, 2, objv, nullptr);
            return TCL_ERROR;
        }
        /* Refused from the parser's own handlers; deletion by other means
         * (rename, namespace or interpreter deletion) while parsing only
         * marks the record, and the parse call frees it when it returns. */
        if (info->parsingState == 2) {
            Tcl_SetObjResult(interp,
                             Tcl_NewStringObj("parser delete not allowed from within callback", -1));
            return TCL_ERROR;
        }
        // Deleting the command below runs deleteCmd, which frees the record, so info must not be
        // used after that call. Nulling the schema here keeps freeRecord from unbinding it a
        // second time.
        if (info->schema) {
            TclExpatGetSchemaHooks()->unbindParser(info->schema);
            info->schema = nullptr;
        }
        Tcl_DeleteCommandFromToken(interp, info->cmd);
        return TCL_OK;
    case M_GET: {
        if (objc != 3) {
            Tcl_WrongNumArgs(interp, 2, objv, "<option>");
            return TCL_ERROR;
        }
        int which;
        if (Tcl_GetIndexFromObj(interp, objv[2], getSwitches, "switch", 0, &which) != TCL_OK) {
            return TCL_ERROR;
        }
        // The parser cannot be null here, because the instance command is registered only after
        // TclExpatInitializeParser has succeeded.
        XML_Parser p = info->parser;
        switch (which) {
        case 0:
            Tcl_SetObjResult(interp, Tcl_NewIntObj(XML_GetSpecifiedAttributeCount(p)));
            break;
        case 1:
            Tcl_SetObjResult(interp, Tcl_NewWideIntObj(XML_GetCurrentByteCount(p)));
            break;
        case 2:
            Tcl_SetObjResult(interp, Tcl_NewWideIntObj((Tcl_WideInt) XML_GetCurrentLineNumber(p)));
            break;
        case 3:
            Tcl_SetObjResult(interp,
                             Tcl_NewWideIntObj((Tcl_WideInt) XML_GetCurrentColumnNumber(p)));
            break;
        case 4:
            Tcl_SetObjResult(interp, Tcl_NewWideIntObj((Tcl_WideInt) XML_GetCurrentByteIndex(p)));
            break;
        }
        return TCL_OK;
    }
    case M_PARSE:
    case M_PARSECHANNEL:
    case M_PARSEFILE: {
        if (objc != 3) {
            Tcl_WrongNumArgs(interp, 2, objv,
                             method == M_PARSE ? "<XML-String>"
                             : method == M_PARSECHANNEL ? "<Tcl-Channel>" : "<filename>");
            return TCL_ERROR;
        }
        if (info->parsingState == 2) {
            Tcl_SetObjResult(interp, Tcl_NewStringObj("Parser already in use.", -1));
            return TCL_ERROR;
        }
        if (method == M_PARSEFILE && TclExpatRefuseFiles(interp, info->isSafe, "parsefile")) {
            return TCL_ERROR;
        }
        if (info->schema) {
            // The busy test is limited to parsingState 0, the value an initialisation leaves
            // behind. The schema then receives the expat parser before any input is fed.
            if (info->parsingState == 0 && TclExpatGetSchemaHooks()->isBusy(info->schema)) {
                Tcl_SetObjResult(interp,
                                 Tcl_NewStringObj("The configured schema command is busy", -1));
                return TCL_ERROR;
            }
            TclExpatGetSchemaHooks()->setParser(info->schema, info->parser);
        }
        TclExpatInputKind kind = method == M_PARSE ? PARSE_STRING
                         : method == M_PARSECHANNEL ? PARSE_CHANNEL : PARSE_FILE;
        /* The document ends with this input when it is fed as final; that
         * decides the reset, whatever a handler sets -final to meanwhile. */
        int fedFinal = kind == PARSE_STRING ? info->final : 1;
        int result = TclExpatParseInput(interp, info, kind, objv[2], fedFinal);
        // This has to be the first use of info after the parse. When a handler deletes the
        // command, deleteCmd can only set the flag, and the free is left to this call; result is a
        // local copy, so it outlives the record.
        if (info->deleted) {
            /* Deleted by a handler: the error (or other result) is in the
             * interpreter; now the record goes. */
            freeRecord(info);
            return result;
        }
        // An error ends the document, so a script that was feeding pieces with -final 0 gets the
        // default back and its next string counts as a whole document.
        if (result == TCL_ERROR) info->final = 1;
        // Only a successful piece fed with -final 0 and with status still 0 leaves the parser open
        // for more input. Everything else marks it for a reset. Since the expat parser itself is
        // not reset here, the get method can still report where the parse ended.
        if (result != TCL_OK || fedFinal || info->status) {
            info->needsReset = 1;
            if (info->schema) TclExpatGetSchemaHooks()->reset(info->schema);
        }
        return result;
    }
    case M_RESET:
        if (objc != 2) {
            Tcl_WrongNumArgs(interp, 2, objv, nullptr);
            return TCL_ERROR;
        }
        if (info->parsingState == 2) {
            Tcl_SetObjResult(interp,
                             Tcl_NewStringObj("parser reset not allowed from within callback", -1));
            return TCL_ERROR;
        }
        return TclExpatInitializeParser(interp, info, 1);
    }
    return TCL_OK;
}

/* =========================================================================
 * Creation and deletion
 * ========================================================================= */

static void freeRecord(ExpatParserInfo *info) {
    // Copied out first because the free procedures of the C sets receive it while the record is
    // being taken apart.
    Tcl_Interp *interp = info->interp;
    if (info->schema) {
        TclExpatGetSchemaHooks()->unbindParser(info->schema);
        info->schema = nullptr;
    }
    // The content models go before the parser, since expat releases such a model through the
    // parser that built it.
    TclExpatFreeContentModels(info);
    if (info->parser) XML_ParserFree(info->parser);
    info->parser = nullptr;
    TclExpatSetObj(&info->name, nullptr);
    TclExpatSetObj(&info->result, nullptr);
    TclExpatSetObj(&info->resultOptions, nullptr);
    TclExpatSetObj(&info->baseURI, nullptr);
    domFree(info->cdata);
    delete info->converter;
    TclHandlerSet *ts = info->tclHandlerSets;
    while (ts) {
        TclHandlerSet *next = ts->next;
        freeTclHandlerSet(ts);
        ts = next;
    }
    CHandlerSet *cs = info->cHandlerSets;
    // The list is detached before any free procedure runs, so code called from one finds no
    // half-freed sets through the record.
    info->cHandlerSets = nullptr;
    while (cs) {
        CHandlerSet *next = cs->next;
        if (cs->name && cs->freeProc) cs->freeProc(interp, cs->userData);
        TclExpatFreeCHandlerSet(cs);
        cs = next;
    }
    domFree(info);
}

static void deleteCmd(ClientData clientData) {
    ExpatParserInfo *info = static_cast<ExpatParserInfo *>(clientData);
    // The token is dead once Tcl calls this, so it is cleared before anything else can use it.
    info->cmd = nullptr;
    if (info->parsingState == 2) {
        info->deleted = 1;
        // Stopping the parse makes the remaining callbacks return at once and gives the parse call
        // an error to report. The record is freed when that call checks the deleted flag.
        TclExpatStopParse(info, EXPAT_STATUS_MESSAGE,
                          Tcl_NewStringObj("parser deleted while it was parsing", -1), nullptr);
        return;
    }
    freeRecord(info);
}

/* expat ?name? ?-option value ...? */
int TclExpatObjCmd(ClientData clientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    // The zero fill carries meaning: a null parser makes TclExpatInitializeParser create one, zero
    // limits count as not set, and the lists start empty. The assignments below cover the defaults
    // that are not zero.
    ExpatParserInfo *info = static_cast<ExpatParserInfo *>(domAllocZero(sizeof(ExpatParserInfo)));
    if (!info) {
        Tcl_SetObjResult(interp, Tcl_NewStringObj("unable to create parser", -1));
        return TCL_ERROR;
    }
    info->interp = interp;
    info->final = 1;
    info->nsSeparator = ':';
    info->paramEntityParsing = XML_PARAM_ENTITY_PARSING_NEVER;
    // Either sign is enough: the client data given at registration, or Tcl's own view of the
    // interpreter at this moment. The flag later makes the parsefile method refuse to run.
    info->isSafe = clientData != nullptr || Tcl_IsSafe(interp);

    int first = 1;
    // A first word that does not begin with a dash is the command name. \"expat p -final 0\"
    // starts the options at index 2, while \"expat -final 0\" starts them at 1 and gets a
    // generated name.
    if (objc > 1 && Tcl_GetString(objv[1])[0] != '-') {
        TclExpatSetObj(&info->name, objv[1]);
        first = 2;
    } else {
        char buf[40];
        Tcl_CmdInfo ci;
        // The counter is shared by the process, but command names belong to one interpreter, so
        // names already taken here are skipped: if xmlparser0 exists, the next number is tried.
        // The lock covers just the increment and not the lookup.
        do {
            Tcl_MutexLock(&parserCounterMutex);
            int n = parserCounter++;
            Tcl_MutexUnlock(&parserCounterMutex);
            snprintf(buf, sizeof buf, "xmlparser%d", n);
        } while (Tcl_GetCommandInfo(interp, buf, &ci));
        TclExpatSetObj(&info->name, Tcl_NewStringObj(buf, -1));
    }
    // Options come first because namespace mode and separator can be set only while there is no
    // expat parser. If either step fails, freeRecord also undoes a schema binding made by
    // -validateCmd.
    if (configure(interp, info, first, objc, objv) != TCL_OK
        || TclExpatInitializeParser(interp, info, 0) != TCL_OK) {
        freeRecord(info);
        return TCL_ERROR;
    }
    // Registered last, so a failed creation leaves no command pointing at a freed record. From
    // here on Tcl triggers the cleanup through deleteCmd. An existing command with an explicitly
    // given name is replaced.
    info->cmd = Tcl_CreateObjCommand(interp, Tcl_GetString(info->name), TclExpatInstanceCmd, info,
                                     deleteCmd);
    Tcl_SetObjResult(interp, info->name);
    return TCL_OK;
}

/* =========================================================================
 * Registration
 * ========================================================================= */

void TclExpat_RegisterSchemaHooks(const TclExpatSchemaHooks *hooks) {
    // Only the pointer is stored, so the table has to stay valid for as long as parsers may call
    // through it.
    registeredSchemaHooks.store(hooks, std::memory_order_release);
}

int TclExpat_Init(Tcl_Interp *interp, int isSafe) {
    /* Non-null client data marks a safe interpreter. */
    ClientData cd = isSafe ? (ClientData) interp : nullptr;
    // Both names run the same procedure and draw on the same counter. The client data is compared
    // with null and not dereferenced, so the interpreter pointer serves purely as a flag.
    Tcl_CreateObjCommand(interp, "expat", TclExpatObjCmd, cd, nullptr);
    Tcl_CreateObjCommand(interp, "xml::parser", TclExpatObjCmd, cd, nullptr);
    return TCL_OK;
}
