/*
 * schemadef.cpp --
 *
 *	The definition methods of a schema (define, defelement, defpattern,
 *	defelementtype, deftexttype, start, prefixns) and the definition
 *	commands in ::sylv::schema (element, ref, choice, interleave, group,
 *	mixed, any, attribute, nsattribute, namespace, text, tcl, self,
 *	associate, jsontype, keyspace, domunique, domxpathboolean).
 *
 *	Each command appends one particle to the definition being built
 *	(SchemaData.current).  A failing definition is rolled back through the
 *	engine's undo log: particles created inside it are freed, and
 *	placeholders it completed are as they were.
 */

#include "script/schemacmd.h"
#include "script/xpathcmd.h"

namespace {

/* =========================================================================
 * Helpers
 * ========================================================================= */

/* The code of a definition script: return counts as success; break and
 * continue outside a loop are errors. */
int scriptCode(Tcl_Interp *interp, int rc) {
    // A plain return in a definition script ends it early and keeps what it has built so far. Any
    // code not handled here passes through unchanged, and callers treat everything but TCL_OK as a
    // failure and roll back or stop.
    if (rc == TCL_RETURN) return TCL_OK;
    if (rc == TCL_BREAK || rc == TCL_CONTINUE) {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("invoked \"%s\" outside of a loop",
                                               rc == TCL_BREAK ? "break" : "continue"));
        return TCL_ERROR;
    }
    return rc;
}

/* The definition state that nested definitions switch. */
struct DefState {
    // The particle that definition commands append to; null directly inside define, where only the
    // def* commands, start and prefixns make sense.
    SchemaCP    *current;
    const char  *defNamespace;
    int          atDefineTop;
    int          inTextScript;
    // Attributes declared so far for the element being defined. The list belongs to the schema
    // state until storeAttrs hands it to the particle, so each nesting level needs a list of its
    // own.
    SchemaAttr **pendingAttrs;
    int          pendingAttrCount, pendingRequired, pendingAttrCapacity;

    // Saving also empties the pending list, without freeing it: the saved copy keeps the pointer.
    // An attribute command in the nested script thus starts a fresh list instead of adding to that
    // of the enclosing element.
    explicit DefState(SchemaData *s)
        : current(s->current), defNamespace(s->defNamespace), atDefineTop(s->atDefineTop),
          inTextScript(s->inTextScript), pendingAttrs(s->pendingAttrs),
          pendingAttrCount(s->pendingAttrCount), pendingRequired(s->pendingRequired),
          pendingAttrCapacity(s->pendingAttrCapacity) {
        s->pendingAttrs = nullptr;
        s->pendingAttrCount = s->pendingRequired = s->pendingAttrCapacity = 0;
    }
    // Overwrites the pending list without freeing it, so storeAttrs has to run first wherever the
    // nested script may have declared attributes.
    void restore(SchemaData *s) const {
        s->current = current;
        s->defNamespace = defNamespace;
        s->atDefineTop = atDefineTop;
        s->inTextScript = inTextScript;
        s->pendingAttrs = pendingAttrs;
        s->pendingAttrCount = pendingAttrCount;
        s->pendingRequired = pendingRequired;
        s->pendingAttrCapacity = pendingAttrCapacity;
    }
};

/* Moves the attribute list built by attribute/nsattribute into cp. */
void storeAttrs(SchemaData *s, SchemaCP *cp) {
    // Count and capacity are separate: with nothing declared, cp keeps the attribute fields it has
    // and just the buffer, if there is one, is released. Either way the state ends empty, so the
    // list has one owner.
    if (s->pendingAttrCount) {
        cp->attrs = s->pendingAttrs;
        cp->attrCount = s->pendingAttrCount;
        cp->requiredCount = s->pendingRequired;
    } else {
        domFree(s->pendingAttrs);
    }
    s->pendingAttrs = nullptr;
    s->pendingAttrCount = s->pendingRequired = s->pendingAttrCapacity = 0;
}

/* Evaluates script at global level in namespace ns. */
int evalInNamespace(Tcl_Interp *interp, const char *ns, Tcl_Obj *script) {
    // The word is written with its full qualifier because ::sylv::schema defines a namespace
    // command of its own, with a different meaning.
    Tcl_Obj *v[4] = {Tcl_NewStringObj("::namespace", -1), Tcl_NewStringObj("eval", -1),
                     Tcl_NewStringObj(ns, -1), script};
    // The script is held as well as the three new words, so it stays alive even if the evaluated
    // code drops the caller's last reference to it.
    for (Tcl_Obj *o : v) Tcl_IncrRefCount(o);
    // TCL_EVAL_GLOBAL hides the variables of a calling proc. The namespace makes short command
    // names such as element or ref resolve to the schema commands first.
    int rc = scriptCode(interp, Tcl_EvalObjv(interp, 4, v, TCL_EVAL_GLOBAL));
    for (Tcl_Obj *o : v) Tcl_DecrRefCount(o);
    return rc;
}

/* A nested definition: script fills cp, in the caller's scope. */
int evalNested(Tcl_Interp *interp, SchemaData *s, SchemaCP *cp, Tcl_Obj *script) {
    DefState saved(s);
    s->current = cp;
    s->defDepth++;
    // Flag 0 evaluates in the current call frame, unlike evalInNamespace, so a nested script
    // inside a proc can use that proc's local variables.
    int rc = scriptCode(interp, Tcl_EvalObjEx(interp, script, 0));
    s->defDepth--;
    // The order matters: storeAttrs takes the list of this level, then restore brings back the
    // list of the enclosing one. It runs for a failed script too, otherwise restore would drop the
    // only pointer to the list.
    storeAttrs(s, cp);
    saved.restore(s);
    return rc;
}

/* A nested definition of cp, a particle made since mark: rolled back when
 * its script fails, else completed and added to the current definition. */
int addNested(Tcl_Interp *interp, SchemaData *s, SchemaMark mark, SchemaCP *cp, Tcl_Obj *script,
              SchemaQuant q) {
    // The caller takes mark before it creates cp, so a roll-back covers cp itself as well as
    // everything its script created.
    int rc = evalNested(interp, s, cp, script);
    if (rc != TCL_OK) {
        schemaRollback(s, mark);
        return rc;
    }
    schemaFinishParticle(s, cp);
    // evalNested has restored the state by now, so s->current is the enclosing particle again and
    // not cp. Adding cp only after success means the enclosing content never refers to a particle
    // that was rolled back.
    schemaAddToContent(s, s->current, cp, q);
    // Drops whatever the nested script left as its result, so that a successful definition command
    // returns an empty string.
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/* Quantifiers: "!", "?", "*", "+", n, {min max}, {min *}. */
enum { Q_VALID, Q_INVALID, Q_TOO_LARGE };
// Q_INVALID is not always an error: element and any take a word that is no quantifier as a script
// or a namespace list. Q_TOO_LARGE is kept apart so that a number beyond the limit is reported
// instead of being run as a script. The interpreter result is left alone here.
int parseQuant(Tcl_Obj *obj, SchemaQuant *q) {
    int len;
    const char *str = Tcl_GetStringFromObj(obj, &len);
    // Only the four sign characters are decided here. Another single character, such as the digit
    // 3, goes on to the list parsing below and becomes {3, 3}.
    if (len == 1) {
        switch (str[0]) {
        case '!': *q = SchemaQuant{1, 1}; return Q_VALID;
        case '?': *q = SchemaQuant{0, 1}; return Q_VALID;
        case '*': *q = SchemaQuant{0, SCHEMA_UNBOUNDED}; return Q_VALID;
        case '+': *q = SchemaQuant{1, SCHEMA_UNBOUNDED}; return Q_VALID;
        default: break;
        }
    }
    Tcl_Obj **v;
    int n;
    if (Tcl_ListObjGetElements(nullptr, obj, &n, &v) != TCL_OK) return Q_INVALID;
    Tcl_WideInt a, b;
    if (n == 1) {
        // A single count has to be at least 1, so "0" is no quantifier, while the pair form
        // accepts a minimum of 0, as in {0 4}.
        if (Tcl_GetWideIntFromObj(nullptr, v[0], &a) != TCL_OK || a < 1) return Q_INVALID;
        if (a > SCHEMA_MAX_COUNT) return Q_TOO_LARGE;
        *q = SchemaQuant{(int)a, (int)a};
        return Q_VALID;
    }
    if (n != 2) return Q_INVALID;
    if (Tcl_GetWideIntFromObj(nullptr, v[0], &a) != TCL_OK || a < 0) return Q_INVALID;
    if (strcmp(Tcl_GetString(v[1]), "*") == 0) {
        // The open end skips the size check that a numeric maximum gets; the minimum is still
        // checked below. So {2 *} gives min 2 and max SCHEMA_UNBOUNDED.
        b = SCHEMA_UNBOUNDED;
    } else {
        // The order of the bounds is tested before their size: {5 2} is invalid, and so is a huge
        // minimum with a small maximum. Equal bounds pass, so {2 2} means the same as 2.
        if (Tcl_GetWideIntFromObj(nullptr, v[1], &b) != TCL_OK || b < a) return Q_INVALID;
        if (b > SCHEMA_MAX_COUNT) return Q_TOO_LARGE;
    }
    // Needed for {min *}; with a numeric maximum, a minimum above the limit has already failed
    // through the maximum. Wide integers are read first so that this test comes before the
    // narrowing casts.
    if (a > SCHEMA_MAX_COUNT) return Q_TOO_LARGE;
    *q = SchemaQuant{(int)a, (int)b};
    return Q_VALID;
}

// Expects Q_INVALID or Q_TOO_LARGE and returns TCL_ERROR for both, so callers can return its value
// directly.
int quantError(Tcl_Interp *interp, int r) {
    if (r == Q_TOO_LARGE) {
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("Quantifier bound too large (at most %d)",
                                               SCHEMA_MAX_COUNT));
        return TCL_ERROR;
    }
    return tcldom_setError(interp, "Invalid quant specifier");
}

/* The schema whose definition runs, for a definition-context command. */
SchemaData *contextSchema(Tcl_Interp *interp) {
    // The commands are global to the interpreter and carry no schema of their own. They find it
    // through the current schema, which define and the direct definition methods set while their
    // script runs.
    SchemaData *s = schemaCurrent(interp);
    if (!s) {
        tcldom_setError(interp, "Command called outside of schema context");
        return nullptr;
    }
    // Set by schemaEvalConstraints. It keeps structure commands out of constraint scripts, where
    // s->current is a text particle.
    if (s->inTextScript) {
        tcldom_setError(interp, "Command called in invalid schema context");
        return nullptr;
    }
    // After this test callers may use s->current without a null check.
    if (s->atDefineTop || !s->current) {
        tcldom_setError(interp, "Command not allowed at top level in schema define evaluation");
        return nullptr;
    }
    return s;
}

// Returns the schema's entry for a name, which holds the chains of global elements, element types,
// patterns and typed uses and the one text type of that name. The same word can therefore name an
// element and a pattern without a clash.
SchemaName *internObj(SchemaData *s, Tcl_Obj *obj) {
    tcldom_Utf8Arg a(obj);
    return schemaInternName(s, a.str, a.len);
}

// Namespaces are compared by address, so ns has to be null (no namespace) or a pointer interned by
// this schema, as schemaResolveNamespace returns it. A URI held in another buffer would never
// match.
SchemaCP *findInChain(SchemaCP *chain, const char *ns) {
    for (SchemaCP *cp = chain; cp; cp = cp->sameName) {
        if (cp->nsURI == ns) return cp;
    }
    return nullptr;
}

/* A new particle put first in the chain at slot (logged for roll-back). */
SchemaCP *newChained(SchemaData *s, SchemaCP **slot, SchemaCPKind kind, const char *name,
                     const char *ns, unsigned int flags) {
    SchemaCP *cp = schemaNewParticle(s, kind, name, ns);
    cp->flags |= flags;
    // Only F_FORWARD placeholders count as undefined. The def methods lower the count again when
    // they complete such a particle.
    if (flags & F_FORWARD) s->undefinedCount++;
    cp->sameName = *slot;
    *slot = cp;
    // The log gets the slot along with the particle, since a roll-back has to take it out of the
    // chain as well as free it.
    schemaLogCreated(s, cp, slot);
    return cp;
}

} // namespace

const char *schemaResolveNamespace(SchemaData *s, Tcl_Obj *obj) {
    tcldom_Utf8Arg a(obj);
    // The empty string means no namespace and gives null, the value that particles without a
    // namespace carry.
    if (a.len == 0) return nullptr;
    // A mapped prefix wins over a URI with the same spelling. After prefixns {a urn:x}, the word a
    // gives the interned urn:x, while an unmapped b becomes the namespace "b". The mapping is
    // applied at the time of the call; particles already made keep their namespace.
    SchemaMapEntry *e = schemaMapFind(&s->prefixes, a.str, a.len);
    if (e) return static_cast<const char *>(e->value);
    return schemaInternNamespace(s, a.str, a.len);
}

// Both the namespace and the state differ from a structural script: names resolve in
// ::sylv::schema::text, and inTextScript makes contextSchema refuse element, choice and the like.
// A failure is not rolled back here; callers do that with a mark of their own where they need it.
int schemaEvalConstraints(Tcl_Interp *interp, SchemaData *s, SchemaCP *textCp, Tcl_Obj *script) {
    DefState saved(s);
    s->current = textCp;
    s->inTextScript = 1;
    s->atDefineTop = 0;
    s->defDepth++;
    int rc = evalInNamespace(interp, "::sylv::schema::text", script);
    s->defDepth--;
    storeAttrs(s, textCp);
    saved.restore(s);
    return rc;
}

SchemaCP *schemaNestedTextParticle(Tcl_Interp *interp, SchemaData *s, Tcl_Obj *script) {
    // Marked before the particle exists, so a failing script removes the particle together with
    // anything made inside it. The caller gets a particle that is not yet part of any content.
    SchemaMark mark = schemaMark(s);
    SchemaCP *cp = schemaNewParticle(s, CP_TEXT, nullptr, nullptr);
    if (schemaEvalConstraints(interp, s, cp, script) != TCL_OK) {
        schemaRollback(s, mark);
        return nullptr;
    }
    return cp;
}

SchemaCP *schemaTextTypeRef(SchemaData *s, Tcl_Obj *nameObj) {
    SchemaName *n = internObj(s, nameObj);
    if (n->textType) return n->textType;
    // The placeholder is the same object that deftexttype fills later, so references made before
    // the definition need no patching.
    return newChained(s, &n->textType, CP_TEXT, n->str, nullptr, F_FORWARD);
}

/* =========================================================================
 * Definition methods
 * ========================================================================= */

/* define script */
int schemaDefineMethod(Tcl_Interp *interp, SchemaData *s, int objc, Tcl_Obj *const objv[]) {
    (void)objc;
    // Catches a define of the schema whose script is running right now. A define of another schema
    // inside the script is allowed, which is why the previous current schema is kept and put back.
    if (schemaCurrent(interp) == s) {
        return tcldom_setError(interp, "Recursive call of schema command is not allowed");
    }
    SchemaData *prev = schemaCurrent(interp);
    schemaSetCurrent(interp, s);
    DefState saved(s);
    s->defNamespace = nullptr;
    s->current = nullptr;
    s->atDefineTop = 1;
    s->inTextScript = 0;
    // Marks the state before the script, so that one failing command undoes all definitions of
    // this define call and not just the last one.
    SchemaMark mark = schemaMark(s);
    s->defDepth++;
    int rc = evalInNamespace(interp, "::sylv::schema", objv[2]);
    s->defDepth--;
    if (rc != TCL_OK) {
        // The roll-back and commit come before the saved state returns, and rc is passed on with
        // the result that the script left.
        schemaRollback(s, mark);
    } else if (s->defDepth == 0) {
        schemaCommitDefinitions(s);
    }
    saved.restore(s);
    schemaSetCurrent(interp, prev);
    return rc;
}

/* defelement / defpattern / defelementtype name ?namespace? script */
int schemaDefNamedMethod(Tcl_Interp *interp, SchemaData *s, SchemaCPKind kind, int isType,
                         int nargs, Tcl_Obj *const args[], int viaCommand) {
    // Handles three kinds of global particle with one path; kind and isType only choose the chain
    // and the error text. With three arguments the middle one is the namespace, and the last is
    // always the script.
    SchemaName *n = internObj(s, args[0]);
    const char *ns = nargs == 3 ? schemaResolveNamespace(s, args[1]) : nullptr;
    Tcl_Obj *script = args[nargs - 1];
    SchemaCP **slot = isType ? &n->elementTypes : kind == CP_PATTERN ? &n->patterns : &n->elements;
    SchemaCP *cp = findInChain(*slot, ns);
    SchemaMark mark = schemaMark(s);
    bool completing = false;
    if (cp) {
        // A particle already in the chain may still be filled when it is just a placeholder, made
        // by a reference or a local use. Without either flag it is a finished definition and a
        // second one is refused, before anything has changed.
        if (!(cp->flags & (F_FORWARD | F_NAME_ONLY))) {
            return tcldom_setError(interp, isType                ? "Element type already defined in this namespace"
                                    : kind == CP_PATTERN ? "Pattern already defined in this namespace"
                                                         : "Element already defined in this namespace");
        }
        // Has to come before the script touches cp, because the log entry is what lets a roll-back
        // return the placeholder to its earlier state. The particle keeps its address, so contents
        // that refer to it see the definition at once.
        schemaLogCompletion(s, cp);
        completing = true;
    } else {
        // The particle joins the chain before its script runs, so a recursive definition such as
        // defelement a {element a ?} finds itself instead of creating a placeholder.
        cp = newChained(s, slot, kind, n->str, ns, isType ? (unsigned int)F_ELEMENT_TYPE : 0u);
    }
    SchemaData *prev = schemaCurrent(interp);
    // As a command inside define the schema is current already. Called directly as a method, it
    // has to become current for the definition commands to find it, and the previous one returns
    // afterwards.
    if (!viaCommand) schemaSetCurrent(interp, s);
    DefState saved(s);
    s->atDefineTop = 0;
    s->inTextScript = 0;
    // Nested element and ref commands look up their names in this namespace until a namespace
    // command changes it. Without a namespace argument it is null, whatever surrounds the call.
    s->defNamespace = ns;
    s->current = cp;
    s->defDepth++;
    int rc = evalInNamespace(interp, "::sylv::schema", script);
    s->defDepth--;
    storeAttrs(s, cp);
    saved.restore(s);
    if (!viaCommand) schemaSetCurrent(interp, prev);
    // The roll-back leaves the interpreter result alone, as it has to carry the script's error to
    // the caller.
    if (rc != TCL_OK) {
        schemaRollback(s, mark);
        return rc;
    }
    schemaFinishParticle(s, cp);
    if (completing) {
        // A name-only particle was never counted as undefined, so the count may drop only for a
        // forward one. Both flags are cleared after the script has succeeded; until then the
        // particle still reads as a placeholder.
        if (cp->flags & F_FORWARD) s->undefinedCount--;
        cp->flags &= ~(F_FORWARD | F_NAME_ONLY);
    }
    if (cp->sourceScript) Tcl_DecrRefCount(cp->sourceScript);
    cp->sourceScript = script;
    // The particle holds its own reference to the script, as the argument may be released once the
    // command returns.
    Tcl_IncrRefCount(script);
    // True for a direct method call. Inside define the depth is still at least 1, and define
    // commits everything at its end.
    if (s->defDepth == 0) schemaCommitDefinitions(s);
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/* deftexttype name script */
int schemaDefTextTypeMethod(Tcl_Interp *interp, SchemaData *s, int nargs, Tcl_Obj *const args[],
                            int viaCommand) {
    (void)nargs;
    SchemaName *n = internObj(s, args[0]);
    SchemaCP *cp = n->textType;
    SchemaMark mark = schemaMark(s);
    bool completing = false;
    // Text types have no namespace, so there is one particle per name and no chain to search.
    if (cp) {
        if (!(cp->flags & F_FORWARD)) {
            return tcldom_setError(interp, "There is already a text type definition with this name");
        }
        schemaLogCompletion(s, cp);
        completing = true;
    } else {
        cp = newChained(s, &n->textType, CP_TEXT, n->str, nullptr, 0);
    }
    SchemaData *prev = schemaCurrent(interp);
    if (!viaCommand) schemaSetCurrent(interp, s);
    int rc = schemaEvalConstraints(interp, s, cp, args[1]);
    if (!viaCommand) schemaSetCurrent(interp, prev);
    if (rc != TCL_OK) {
        schemaRollback(s, mark);
        return rc;
    }
    if (completing) {
        if (cp->flags & F_FORWARD) s->undefinedCount--;
        cp->flags &= ~F_FORWARD;
    }
    // Can be tested only now, with the constraints in place. A loop may close through a
    // placeholder: a refers to the undefined b, and defining b with a reference back to a
    // completes the circle. The roll-back comes before the message is set.
    if (schemaTextTypeHasCycle(s, cp)) {
        schemaRollback(s, mark);
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("The text type \"%s\" refers to itself", n->str));
        return TCL_ERROR;
    }
    s->defGeneration++;
    if (s->defDepth == 0) schemaCommitDefinitions(s);
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/* start documentElement ?namespace? */
int schemaStartMethod(Tcl_Interp *interp, SchemaData *s, int nargs, Tcl_Obj *const args[]) {
    tcldom_Utf8Arg name(args[0]);
    // The old start element is dropped first, so each call replaces both name and namespace. A
    // single empty argument stops after that and leaves the schema without a fixed start element.
    domFree(s->startName);
    s->startName = nullptr;
    s->startNamespace = nullptr;
    if (nargs == 1 && name.len == 0) {
        Tcl_ResetResult(interp);
        return TCL_OK;
    }
    s->startName = domStrndup(name.str, (size_t)name.len);
    // startName is a private copy, freed by the next call, but the namespace is an interned
    // pointer that must not be freed here. With one argument it stays null.
    if (nargs == 2) s->startNamespace = schemaResolveNamespace(s, args[1]);
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/* prefixns ?prefixUriList? */
int schemaPrefixnsMethod(Tcl_Interp *interp, SchemaData *s, int nargs, Tcl_Obj *const args[]) {
    // With an argument the mapping is replaced as a whole, not extended; without one the method
    // just reports it. Both return the mapping now in force.
    if (nargs == 1) {
        // Parses the list before the lookup map is cleared, so a list that is rejected leaves the
        // map as it was.
        if (tcldom_prefixNSlist(&s->prefixMappings, interp, args[0], "prefixns") != TCL_OK) {
            return TCL_ERROR;
        }
        schemaMapClear(&s->prefixes, nullptr);
        // The array alternates prefix and URI and ends with a null: {a u1 b u2} is stored as a,
        // u1, b, u2, null. The map gets interned URIs, because namespaces are later compared by
        // address.
        for (char **p = s->prefixMappings; p && p[0] && p[1]; p += 2) {
            const char *uri = schemaInternNamespace(s, p[1], (int)strlen(p[1]));
            SchemaMapEntry *e = schemaMapInsert(&s->prefixes, p[0], (int)strlen(p[0]), nullptr);
            e->value = const_cast<char *>(uri);
        }
    }
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    // Steps by one string, not by pairs, so the result is a flat list that can be passed to
    // prefixns again.
    for (char **p = s->prefixMappings; p && *p; p++) {
        Tcl_ListObjAppendElement(nullptr, list, tcldom_NewUtf8Obj(*p, (int)strlen(*p)));
    }
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

/* =========================================================================
 * The definition methods as commands inside define
 * ========================================================================= */

namespace {

// The values travel as client data and index the counts table in defMethodCmd, so both have to
// keep the same order.
enum DefCommand { DC_DEFELEMENT, DC_DEFELEMENTTYPE, DC_DEFPATTERN, DC_DEFTEXTTYPE, DC_START,
                  DC_PREFIXNS };

int defMethodCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    int which = (int)(intptr_t)cd;
    SchemaData *s = schemaCurrent(interp);
    if (!s) return tcldom_setError(interp, "Command called outside of schema context");
    if (s->inTextScript) return tcldom_setError(interp, "Command called in invalid schema context");
    // These commands work only directly in a define script. In an element inside define the depth
    // is 2 or more and the nested message appears; in a script given straight to the defelement
    // method the depth is 1 and the other one does.
    if (!s->atDefineTop) {
        return tcldom_setError(interp, s->defDepth > 1 ? "Command not allowed in nested schema define script"
                                                : "Command only allowed at lop level");
    }
    static const struct { int min, max; const char *usage; } counts[] = {
        {2, 3, "<name> ?<namespace>? pattern"},
        {2, 3, "<type_name>  ?<namespace>? pattern"},
        {2, 3, "<name> ?<namespace>? pattern"},
        {2, 2, "<name> <constraints script>"},
        {1, 2, "<documentElement> ?<namespace>?"},
        {0, 1, "?prefixUriList?"}};
    // The methods expect just the words after the command name and read them by position, so the
    // count is checked here before the call.
    int nargs = objc - 1;
    if (nargs < counts[which].min || nargs > counts[which].max) {
        Tcl_WrongNumArgs(interp, 1, objv, counts[which].usage);
        return TCL_ERROR;
    }
    switch (which) {
    case DC_DEFELEMENT: return schemaDefNamedMethod(interp, s, CP_ELEMENT, 0, nargs, objv + 1, 1);
    case DC_DEFELEMENTTYPE:
        return schemaDefNamedMethod(interp, s, CP_ELEMENT, 1, nargs, objv + 1, 1);
    case DC_DEFPATTERN: return schemaDefNamedMethod(interp, s, CP_PATTERN, 0, nargs, objv + 1, 1);
    case DC_DEFTEXTTYPE: return schemaDefTextTypeMethod(interp, s, nargs, objv + 1, 1);
    case DC_START: return schemaStartMethod(interp, s, nargs, objv + 1);
    default: return schemaPrefixnsMethod(interp, s, nargs, objv + 1);
    }
}

/* =========================================================================
 * Definition-context commands
 * ========================================================================= */

/* element elementName ?quant? ?(script | type typename)? */
int elementCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    SchemaData *s = contextSchema(interp);
    if (!s) return TCL_ERROR;
    static const char *usage = "Expected: elementName ?quant? ?(pattern|\"type\" typename)?";
    // REF points to the global element of that name, LOCAL defines an element on the spot, and
    // TYPED uses a separately defined element type.
    enum { REF, LOCAL, TYPED } form = REF;
    SchemaQuant q{1, 1};
    Tcl_Obj *script = nullptr, *typeName = nullptr;
    int r;
    switch (objc - 1) {
    case 1:
        break;
    case 2:
        // One extra word may be a quantifier or a script. "element a *" refers to the global a any
        // number of times, while "element a {ref b}" is no quantifier and defines a local a. An
        // empty word counts as a script too, giving a local element with no content.
        r = parseQuant(objv[2], &q);
        if (r == Q_TOO_LARGE) return quantError(interp, r);
        if (r == Q_INVALID) {
            form = LOCAL;
            script = objv[2];
            q = SchemaQuant{1, 1};
        }
        break;
    case 3:
        // Two extra words are either quantifier and script or the word type and a name. The
        // quantifier is tried first; type itself never parses as one, so the two forms cannot be
        // confused.
        r = parseQuant(objv[2], &q);
        if (r == Q_TOO_LARGE) return quantError(interp, r);
        if (r == Q_VALID) {
            form = LOCAL;
            script = objv[3];
        } else if (strcmp(Tcl_GetString(objv[2]), "type") == 0) {
            form = TYPED;
            typeName = objv[3];
            q = SchemaQuant{1, 1};
        } else {
            return tcldom_setError(interp, usage);
        }
        break;
    case 4:
        r = parseQuant(objv[2], &q);
        if (r == Q_TOO_LARGE) return quantError(interp, r);
        if (r != Q_VALID || strcmp(Tcl_GetString(objv[3]), "type") != 0) {
            return tcldom_setError(interp, usage);
        }
        form = TYPED;
        typeName = objv[4];
        break;
    default:
        return tcldom_setError(interp, usage);
    }
    SchemaName *n = internObj(s, objv[1]);
    const char *ns = s->defNamespace;
    SchemaMark mark = schemaMark(s);
    if (form == REF) {
        SchemaCP *cp = findInChain(n->elements, ns);
        // An unknown element becomes a counted placeholder, so definitions may come in any order.
        // All references share this particle; the quantifier is stored with each use in the
        // content and not in the particle.
        if (!cp) cp = newChained(s, &n->elements, CP_ELEMENT, n->str, ns, F_FORWARD);
        schemaAddToContent(s, s->current, cp, q);
        return TCL_OK;
    }
    // Gives a name that has no global element an entry in the chain. It is not F_FORWARD, so it
    // does not add to the undefined count, and a later defelement may still fill it.
    if (!n->elements) newChained(s, &n->elements, CP_ELEMENT, n->str, ns, F_NAME_ONLY);
    if (form == LOCAL) {
        // A local element is not put in the chain of its name, so other elements cannot refer to
        // it, and several local elements may share a name with different contents. The mark was
        // taken earlier, so a failing script removes the name entry as well.
        SchemaCP *cp = schemaNewParticle(s, CP_ELEMENT, n->str, ns);
        cp->flags |= F_LOCAL;
        return addNested(interp, s, mark, cp, script, q);
    }
    SchemaName *tn = internObj(s, typeName);
    // The type is looked up in the namespace in force, like the element itself, and becomes a
    // forward placeholder when it is not defined yet.
    SchemaCP *type = findInChain(tn->elementTypes, ns);
    if (!type) {
        type = newChained(s, &tn->elementTypes, CP_ELEMENT, tn->str, ns, F_ELEMENT_TYPE | F_FORWARD);
    }
    SchemaCP *inst = nullptr;
    // The same name, namespace and type share one particle. Using "element a type T" in two places
    // adds the same instance twice, each with its own quantifier, while another type for a gets a
    // separate instance.
    for (SchemaCP *cp = n->typedUses; cp; cp = cp->sameName) {
        if (cp->nsURI == ns && cp->elementType == type) {
            inst = cp;
            break;
        }
    }
    if (!inst) {
        inst = newChained(s, &n->typedUses, CP_ELEMENT, n->str, ns, F_TYPED);
        inst->flags &= ~F_TEXT_ONLY;
        // The instance carries the name and namespace, and the type stays a separate particle.
        // Filling a placeholder type later therefore reaches every instance made before.
        inst->elementType = type;
    }
    schemaAddToContent(s, s->current, inst, q);
    return TCL_OK;
}

/* ref patternName ?quant? */
int refCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    SchemaData *s = contextSchema(interp);
    if (!s) return TCL_ERROR;
    if (objc < 2 || objc > 3) return tcldom_setError(interp, "Expected: patternName ?quant?");
    SchemaQuant q{1, 1};
    if (objc == 3) {
        int r = parseQuant(objv[2], &q);
        // Unlike in element, the second word cannot be a script here, so anything that is no
        // quantifier is an error.
        if (r != Q_VALID) return quantError(interp, r);
    }
    SchemaName *n = internObj(s, objv[1]);
    // The lookup uses the namespace in force, so a pattern defined with a namespace is found only
    // from a definition or namespace script in that namespace.
    SchemaCP *cp = findInChain(n->patterns, s->defNamespace);
    if (!cp) cp = newChained(s, &n->patterns, CP_PATTERN, n->str, s->defNamespace, F_FORWARD);
    schemaAddToContent(s, s->current, cp, q);
    return TCL_OK;
}

/* choice / interleave / group / mixed ?quant? script */
enum GroupKind { GK_CHOICE, GK_INTERLEAVE, GK_GROUP, GK_MIXED };
int groupCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    SchemaData *s = contextSchema(interp);
    if (!s) return TCL_ERROR;
    int kind = (int)(intptr_t)cd;
    if (objc < 2 || objc > 3) return tcldom_setError(interp, "Expected: ?quant? definition");
    // mixed is a choice that may repeat without limit unless a quantifier is given; the other
    // three default to exactly once.
    SchemaQuant q = kind == GK_MIXED ? SchemaQuant{0, SCHEMA_UNBOUNDED} : SchemaQuant{1, 1};
    if (objc == 3) {
        int r = parseQuant(objv[1], &q);
        if (r != Q_VALID) return quantError(interp, r);
    }
    SchemaMark mark = schemaMark(s);
    // A group is an unnamed pattern. Commands that ask for a sequential context, such as tcl and
    // keyspace, therefore work inside it, while attribute, which wants an element, does not.
    SchemaCPKind ck = kind == GK_INTERLEAVE ? CP_INTERLEAVE : kind == GK_GROUP ? CP_PATTERN : CP_CHOICE;
    SchemaCP *cp = schemaNewParticle(s, ck, nullptr, nullptr);
    if (kind == GK_MIXED) cp->flags |= F_MIXED;
    return addNested(interp, s, mark, cp, objv[objc - 1], q);
}

/* any ?-not? ?--? ?namespaceList? ?quant? */
int anyCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    SchemaData *s = contextSchema(interp);
    if (!s) return TCL_ERROR;
    static const char *const options[] = {"-not", "--", nullptr};
    unsigned int flags = 0;
    int i = 1;
    while (i < objc) {
        const char *w = Tcl_GetString(objv[i]);
        int idx;
        // Stops at the first word that is no option. Flag 0 accepts unique abbreviations, so -n
        // works as -not. A namespace that looks like an option has to follow "--".
        if (w[0] != '-' || Tcl_GetIndexFromObj(nullptr, objv[i], options, "option", 0, &idx) != TCL_OK) {
            break;
        }
        i++;
        if (idx == 1) break;
        flags |= F_ANY_NOT;
    }
    int rest = objc - i;
    SchemaQuant q{1, 1};
    Tcl_Obj *nsList = nullptr;
    if (rest == 1) {
        // A single word is tried as a quantifier first: "any *" sets the count and leaves the
        // namespace open, while "any urn:x" is a namespace list with the default count of one.
        int r = parseQuant(objv[i], &q);
        if (r == Q_TOO_LARGE) return quantError(interp, r);
        if (r == Q_INVALID) {
            nsList = objv[i];
            q = SchemaQuant{1, 1};
        }
    } else if (rest == 2) {
        nsList = objv[i];
        int r = parseQuant(objv[i + 1], &q);
        if (r != Q_VALID) return quantError(interp, r);
    } else if (rest > 2) {
        return tcldom_setError(interp, "(options? ?namespace list? ?quant?");
    }
    Tcl_Obj **v = nullptr;
    int n = 0;
    if (nsList && Tcl_ListObjGetElements(nullptr, nsList, &n, &v) != TCL_OK) {
        return tcldom_setError(interp, "The <namespace list> argument must be a valid tcl list");
    }
    // Created only after all arguments have been checked, so the error returns above leave no
    // particle behind.
    SchemaCP *cp = schemaNewParticle(s, CP_ANY, nullptr, nullptr);
    cp->flags |= flags;
    if (nsList) {
        // One namespace is kept directly in nsURI; for other lengths the names go into a set keyed
        // by address. The empty string has no pointer to store and becomes a flag: {urn:x {}}
        // gives a set with urn:x plus F_ANY_EMPTY_NS.
        if (n == 1) {
            const char *ns = schemaResolveNamespace(s, v[0]);
            if (ns) cp->nsURI = ns;
            else cp->flags |= F_ANY_EMPTY_NS;
        } else {
            cp->lookup = static_cast<SchemaMap *>(domAlloc(sizeof(SchemaMap)));
            schemaMapInit(cp->lookup);
            for (int k = 0; k < n; k++) {
                const char *ns = schemaResolveNamespace(s, v[k]);
                if (ns) schemaMapInsertPtr(cp->lookup, ns, nullptr);
                else cp->flags |= F_ANY_EMPTY_NS;
            }
        }
    }
    schemaAddToContent(s, s->current, cp, q);
    return TCL_OK;
}

/* attribute name ?attquant? ?(script | type typename)?
 * nsattribute name namespace ?attquant? ?(script | type typename)? */
int attributeCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    int isNs = (int)(intptr_t)cd;
    SchemaData *s = contextSchema(interp);
    if (!s) return TCL_ERROR;
    // Attributes belong to the element whose script is running, so a choice or group inside it
    // does not accept them. A namespace script does, because it leaves s->current unchanged.
    if (s->current->kind != CP_ELEMENT) {
        return tcldom_setError(interp, "The commands attribute and nsattribute are only allowed toplevel "
                                "in element definition scripts");
    }
    const char *usage =
        isNs ? "Expected:  name namespace | name namespace attquant | name namespace ?attquant? "
               "<constraint script> | name namespace ?attquant? \"type\" typename"
             : "Expected:  name | name attquant | name ?attquant? <constraint script> | name "
               "?attquant? \"type\" typename";
    int base = isNs ? 3 : 2;
    if (objc < base) return tcldom_setError(interp, usage);
    int rest = objc - base;
    int required = 1;
    Tcl_Obj *quant = nullptr, *script = nullptr, *typeName = nullptr;
    switch (rest) {
    case 0:
        break;
    case 1: {
        int len;
        Tcl_GetStringFromObj(objv[base], &len);
        // The length decides for a single word: one character is taken as the quantifier and
        // checked below, anything else, including the empty string, is a constraint script.
        if (len == 1) quant = objv[base];
        else script = objv[base];
        break;
    }
    case 2:
        if (strcmp(Tcl_GetString(objv[base]), "type") == 0) {
            typeName = objv[base + 1];
        } else {
            quant = objv[base];
            script = objv[base + 1];
        }
        break;
    case 3:
        if (strcmp(Tcl_GetString(objv[base + 1]), "type") != 0) return tcldom_setError(interp, usage);
        quant = objv[base];
        typeName = objv[base + 2];
        break;
    default:
        return tcldom_setError(interp, usage);
    }
    if (quant) {
        const char *qs = Tcl_GetString(quant);
        // Only "?" and "!" make sense, as an attribute occurs at most once. Without a quantifier
        // it is required.
        if (strcmp(qs, "?") == 0) required = 0;
        else if (strcmp(qs, "!") != 0) return tcldom_setError(interp, "Invalid attribute quant");
    }
    SchemaName *n = internObj(s, objv[1]);
    const char *ns = isNs ? schemaResolveNamespace(s, objv[2]) : nullptr;
    // The first declaration wins. A repeated one returns quietly, before its type is looked up or
    // its script is run. Both name and namespace are interned, so comparing addresses is enough.
    for (int i = 0; i < s->pendingAttrCount; i++) {
        if (s->pendingAttrs[i]->name == n->str && s->pendingAttrs[i]->nsURI == ns) return TCL_OK;
    }
    SchemaCP *typeCp = nullptr;
    if (typeName) {
        tcldom_Utf8Arg t(typeName);
        // Uses a lookup that does not create the name: the type has to be known already, if only
        // as a placeholder. This is stricter than "text type", which makes a placeholder itself.
        SchemaName *tn = schemaFindName(s, t.str, t.len);
        typeCp = tn ? tn->textType : nullptr;
        if (!typeCp) {
            Tcl_SetObjResult(interp, Tcl_ObjPrintf("Unknown text type \"%s\"", Tcl_GetString(typeName)));
            return TCL_ERROR;
        }
    }
    auto *decl = static_cast<SchemaAttr *>(domAllocZero(sizeof(SchemaAttr)));
    decl->name = n->str;
    decl->nsURI = ns;
    decl->required = required;
    decl->cp = typeCp;
    if (s->pendingAttrCount == s->pendingAttrCapacity) {
        // Grows by doubling from 4: 4, 8, 16 and so on. DefState sets the capacity to 0 for each
        // nested definition, so a new list starts with a null pointer that domRealloc allocates.
        s->pendingAttrCapacity = s->pendingAttrCapacity ? s->pendingAttrCapacity * 2 : 4;
        s->pendingAttrs = static_cast<SchemaAttr **>(
            domRealloc(s->pendingAttrs, (size_t)s->pendingAttrCapacity * sizeof(SchemaAttr *)));
    }
    s->pendingAttrs[s->pendingAttrCount++] = decl;
    // Counted along with the list so that storeAttrs can hand the number of required attributes to
    // the element.
    if (required) s->pendingRequired++;
    if (script) {
        // decl is owned by the pending list by now. The constraint script runs under its own
        // DefState, which sets that list aside and puts it back afterwards.
        decl->cp = schemaNewParticle(s, CP_TEXT, nullptr, nullptr);
        /* The declaration stays even when the script fails. */
        return schemaEvalConstraints(interp, s, decl->cp, script);
    }
    return TCL_OK;
}

/* namespace uri script */
int namespaceCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    SchemaData *s = contextSchema(interp);
    if (!s) return TCL_ERROR;
    if (objc != 3) return tcldom_setError(interp, "Expected: namespace pattern");
    // Only the namespace changes; s->current and the pending attributes stay, so the script adds
    // straight to the enclosing particle. The old value returns on failure as well.
    const char *saved = s->defNamespace;
    s->defNamespace = schemaResolveNamespace(s, objv[1]);
    s->defDepth++;
    // Runs in the caller's frame like other nested scripts, and the script's own result is kept as
    // the result of the command.
    int rc = scriptCode(interp, Tcl_EvalObjEx(interp, objv[2], 0));
    s->defDepth--;
    s->defNamespace = saved;
    return rc;
}

/* text ?script? | text type name */
int textCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    SchemaData *s = contextSchema(interp);
    if (!s) return TCL_ERROR;
    if (objc > 3) return tcldom_setError(interp, "?<definition script>? | type <name>");
    if (objc == 1) {
        SchemaCP *cp = schemaNewParticle(s, CP_TEXT, nullptr, nullptr);
        // Plain text may be absent, hence 0 to 1. The constrained forms below use exactly 1, so
        // their constraints are part of what the content requires.
        schemaAddToContent(s, s->current, cp, SchemaQuant{0, 1});
        return TCL_OK;
    }
    if (objc == 3) {
        if (strcmp(Tcl_GetString(objv[1]), "type") != 0) {
            return tcldom_setError(interp, "Expected: ?<definition script>? | type <name>");
        }
        // The type may still be undefined; the placeholder goes into the content and is filled by
        // a later deftexttype.
        schemaAddToContent(s, s->current, schemaTextTypeRef(s, objv[2]), SchemaQuant{1, 1});
        return TCL_OK;
    }
    SchemaCP *cp = schemaNestedTextParticle(interp, s, objv[1]);
    if (!cp) return TCL_ERROR;
    schemaAddToContent(s, s->current, cp, SchemaQuant{1, 1});
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/* tcl cmd ?arg ...? */
int tclCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    SchemaData *s = contextSchema(interp);
    if (!s) return TCL_ERROR;
    if (objc < 2) return tcldom_setError(interp, "Expected: <tclcmd> ?arg? ?arg? ...");
    if (s->current->kind != CP_ELEMENT && s->current->kind != CP_PATTERN) {
        return tcldom_setError(interp, "The \"tcl\" schema definition command is only allowed in "
                                "sequential context (defelement, element, group or defpattern)");
    }
    SchemaCP *cp = schemaNewParticle(s, CP_VIRTUAL, nullptr, nullptr);
    // The words are stored as a list and not run now. The definition script has already
    // substituted variables in them, so the list holds the values from definition time.
    cp->words = Tcl_NewListObj(objc - 1, objv + 1);
    Tcl_IncrRefCount(cp->words);
    schemaAddToContent(s, s->current, cp, SchemaQuant{1, 1});
    return TCL_OK;
}

/* self */
int selfCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const[]) {
    // Does not go through contextSchema, because the command also has to work directly inside
    // define, where no particle is being defined.
    SchemaData *s = schemaCurrent(interp);
    if (!s) return tcldom_setError(interp, "Command called outside of schema context");
    if (s->inTextScript) return tcldom_setError(interp, "Command called in invalid schema context");
    if (objc != 1) return tcldom_setError(interp, "No argument expected");
    Tcl_SetObjResult(interp, s->commandName);
    return TCL_OK;
}

/* associate data */
int associateCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    SchemaData *s = contextSchema(interp);
    if (!s) return TCL_ERROR;
    if (objc != 2) return tcldom_setError(interp, "Expected: data");
    SchemaCPKind k = s->current->kind;
    // An element, an interleave or a pattern can carry data, and so can a group, which is an
    // unnamed pattern. A choice or mixed is refused.
    if (k != CP_ELEMENT && k != CP_INTERLEAVE && k != CP_PATTERN) {
        return tcldom_setError(interp, "The associate schema definition command is only allowed inside "
                                "of global or local element, pattern or interleval context");
    }
    // One value per particle: a second associate replaces the first and releases it.
    if (s->current->associated) Tcl_DecrRefCount(s->current->associated);
    s->current->associated = objv[1];
    Tcl_IncrRefCount(objv[1]);
    return TCL_OK;
}

/* jsontype NONE|OBJECT|ARRAY */
int jsontypeCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    SchemaData *s = contextSchema(interp);
    if (!s) return TCL_ERROR;
    if (s->current->kind != CP_ELEMENT) {
        return tcldom_setError(interp,
                        "The command jsontype is only allowed toplevel in element definition scripts");
    }
    if (objc != 2) return tcldom_setError(interp, "Expected: <JSON type>");
    static const char *const types[] = {"NONE", "OBJECT", "ARRAY", nullptr};
    int idx;
    // TCL_EXACT rules out abbreviations, so "OBJ" is an error. Tcl leaves the message with the
    // valid values in the interpreter. The index follows the order of types.
    if (Tcl_GetIndexFromObj(interp, objv[1], types, "jsontype", TCL_EXACT, &idx) != TCL_OK) {
        return TCL_ERROR;
    }
    SchemaCP *cp = schemaNewParticle(s, CP_JSON_STRUCTURE, nullptr, nullptr);
    cp->jsonType = idx == 0 ? JSON_NONE : idx == 1 ? JSON_OBJECT : JSON_ARRAY;
    // The type is recorded as a particle in the element's content and not as a field of the
    // element.
    schemaAddToContent(s, s->current, cp, SchemaQuant{1, 1});
    return TCL_OK;
}

/* keyspace names script */
int keyspaceCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    SchemaData *s = contextSchema(interp);
    if (!s) return TCL_ERROR;
    if (objc != 3) return tcldom_setError(interp, "Expected: <keyspace-name list> pattern");
    if (s->current->kind != CP_ELEMENT && s->current->kind != CP_PATTERN) {
        return tcldom_setError(interp, "The keyspace schema definition command is only allowed in "
                                "sequential context (defelement, element or defpattern)");
    }
    Tcl_Obj **names;
    int n;
    if (Tcl_ListObjGetElements(nullptr, objv[1], &n, &names) != TCL_OK) {
        return tcldom_setError(interp, "The <keyspace-name list> argument must be a valid tcl list");
    }
    SchemaCP *current = s->current;
    // Two passes put the markers around the script's content. For the names {a b} the content
    // becomes start a, start b, the particles of the script, end a, end b. The end markers come in
    // the same order as the start markers, not reversed.
    for (int pass = 0; pass < 2; pass++) {
        for (int i = 0; i < n; i++) {
            tcldom_Utf8Arg name(names[i]);
            SchemaKeySpace *ks = schemaKeySpace(s, name.str, name.len);
            SchemaCP *m = schemaNewParticle(s, pass ? CP_KEYSPACE_END : CP_KEYSPACE_START,
                                            ks->name, nullptr);
            m->keySpace = ks;
            schemaAddToContent(s, current, m, SchemaQuant{1, 1});
        }
        if (pass == 0) {
            s->defDepth++;
            // Runs between the passes with s->current unchanged, so its particles land in the same
            // content, after the start markers.
            int rc = scriptCode(interp, Tcl_EvalObjEx(interp, objv[2], 0));
            s->defDepth--;
            if (rc != TCL_OK) return rc;
        }
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/* Parses an XPath expression of a DOM key constraint. */
xpathAst *parseKeyXPath(Tcl_Interp *interp, SchemaData *s, Tcl_Obj *expr, const char *what) {
    tcldom_Utf8Arg e(expr);
    xpathAst *ast = nullptr;
    char *err = nullptr;
    // Prefixes in the expression are resolved with the mapping in force now, so prefixns has to
    // come before the constraints that use its prefixes.
    if (xpathParse(e.str, nullptr, XPATH_EXPR, s->prefixMappings, nullptr, &ast, &err) < 0) {
        Tcl_Obj *msg = Tcl_NewStringObj(what, -1);
        // When the parser's text cannot be appended, the interpreter keeps the error of that
        // conversion and the unused message object is freed.
        if (err && tcldom_AppendUtf8ToObj(interp, msg, err, strlen(err)) != TCL_OK) {
            Tcl_DecrRefCount(msg);
        } else {
            Tcl_SetObjResult(interp, msg);
        }
        domFree(err);
        if (ast) xpathFreeAst(ast);
        return nullptr;
    }
    domFree(err);
    return ast;
}

// Walks to the null link and stores there, so keys keep the order of their definition and an empty
// list needs no special case. The element takes ownership of k.
void appendDomKey(SchemaCP *cp, SchemaDomKey *k) {
    SchemaDomKey **pp = &cp->docKeys;
    while (*pp) pp = &(*pp)->next;
    *pp = k;
}

// Returns a copy that the key owns, since the Tcl object may be gone long before the schema is.
// len receives the length of that copy and may be null.
char *utf8Copy(Tcl_Obj *obj, int *len) {
    tcldom_Utf8Arg a(obj);
    if (len) *len = a.len;
    return domStrndup(a.str, (size_t)a.len);
}

/* domunique selector fieldlist ?name? ?flag ?value?? */
int domuniqueCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    SchemaData *s = contextSchema(interp);
    if (!s) return TCL_ERROR;
    if (objc < 3 || objc > 6) {
        return tcldom_setError(interp, "Expected: <selector> <fieldlist> ?<name>? "
                                "?\"IGNORE_EMPTY_FIELD_SET\"|(?\"EMPTY_FIELD_SET_VALUE\" "
                                "<emptyFieldSetValue?)");
    }
    if (s->current->kind != CP_ELEMENT) {
        return tcldom_setError(interp, "The domunique schema definition command is only allowed as "
                                "direct child of an element.");
    }
    Tcl_Obj **fields;
    int nf;
    if (Tcl_ListObjGetElements(nullptr, objv[2], &nf, &fields) != TCL_OK) {
        return tcldom_setError(interp, "The <fieldlist> argument must be a valid tcl list");
    }
    if (nf == 0) return tcldom_setError(interp, "Non empty fieldlist argument expected.");
    int flags = 0;
    Tcl_Obj *emptyValue = nullptr;
    // A flag can only follow a name, so the word count tells the forms apart: four words end with
    // the name, five add IGNORE_EMPTY_FIELD_SET, and six add EMPTY_FIELD_SET_VALUE with its value.
    if (objc == 5) {
        if (strcmp(Tcl_GetString(objv[4]), "IGNORE_EMPTY_FIELD_SET") != 0) {
            Tcl_SetObjResult(interp, Tcl_ObjPrintf("Unknown flag '%s'", Tcl_GetString(objv[4])));
            return TCL_ERROR;
        }
        flags |= DKC_IGNORE_EMPTY_FIELD_SET;
    } else if (objc == 6) {
        if (strcmp(Tcl_GetString(objv[4]), "EMPTY_FIELD_SET_VALUE") != 0) {
            Tcl_SetObjResult(interp, Tcl_ObjPrintf("Unknown flag '%s'", Tcl_GetString(objv[4])));
            return TCL_ERROR;
        }
        emptyValue = objv[5];
    }
    // Parsed before the key is allocated, so a bad selector has nothing to clean up. The key joins
    // the element only at the very end, when all its parts are valid.
    xpathAst *selector = parseKeyXPath(interp, s, objv[1], "Error in selector xpath: '");
    if (!selector) return TCL_ERROR;
    auto *k = static_cast<SchemaDomKey *>(domAllocZero(sizeof(SchemaDomKey)));
    k->selector = selector;
    // Zeroed, because the key may be released halfway: if the second of three fields fails to
    // parse, the second and third entries are null at that point.
    k->fields = static_cast<xpathAst **>(domAllocZero((size_t)nf * sizeof(xpathAst *)));
    k->nrFields = nf;
    for (int i = 0; i < nf; i++) {
        k->fields[i] = parseKeyXPath(interp, s, fields[i], "Error in field xpath: '");
        if (!k->fields[i]) {
            schemaFreeDomKeys(k);
            return TCL_ERROR;
        }
    }
    k->flags = flags;
    if (objc >= 4) k->name = utf8Copy(objv[3], nullptr);
    if (emptyValue) k->emptyFieldSetValue = utf8Copy(emptyValue, &k->emptyFieldSetValueLen);
    appendDomKey(s->current, k);
    return TCL_OK;
}

/* domxpathboolean selector ?name? */
int domxpathbooleanCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    SchemaData *s = contextSchema(interp);
    if (!s) return TCL_ERROR;
    if (objc < 2 || objc > 3) return tcldom_setError(interp, "Expected: <selector> ?<name>?");
    if (s->current->kind != CP_ELEMENT) {
        return tcldom_setError(interp, "The domxpathboolean schema definition command is only allowed "
                                "as direct child of an element.");
    }
    xpathAst *selector = parseKeyXPath(interp, s, objv[1], "Error in selector xpath: '");
    if (!selector) return TCL_ERROR;
    // Shares the key structure and the list with domunique. DKC_BOOLEAN tells them apart, and
    // fields stays null with a count of 0.
    auto *k = static_cast<SchemaDomKey *>(domAllocZero(sizeof(SchemaDomKey)));
    k->selector = selector;
    k->flags = DKC_BOOLEAN;
    if (objc == 3) k->name = utf8Copy(objv[2], nullptr);
    appendDomKey(s->current, k);
    return TCL_OK;
}

} // namespace

int schemaDefinitionInit(Tcl_Interp *interp) {
    // One procedure serves several commands, and the last column tells it which one was called.
    // Inside a definition script these names hide Tcl commands of the same name: namespace means
    // the schema command there, and Tcl's own has to be written ::namespace.
    static const struct { const char *name; Tcl_ObjCmdProc *proc; intptr_t cd; } cmds[] = {
        {"::sylv::schema::defelement", defMethodCmd, DC_DEFELEMENT},
        {"::sylv::schema::defelementtype", defMethodCmd, DC_DEFELEMENTTYPE},
        {"::sylv::schema::defpattern", defMethodCmd, DC_DEFPATTERN},
        {"::sylv::schema::deftexttype", defMethodCmd, DC_DEFTEXTTYPE},
        {"::sylv::schema::start", defMethodCmd, DC_START},
        {"::sylv::schema::prefixns", defMethodCmd, DC_PREFIXNS},
        {"::sylv::schema::element", elementCmd, 0},
        {"::sylv::schema::ref", refCmd, 0},
        {"::sylv::schema::choice", groupCmd, GK_CHOICE},
        {"::sylv::schema::interleave", groupCmd, GK_INTERLEAVE},
        {"::sylv::schema::group", groupCmd, GK_GROUP},
        {"::sylv::schema::mixed", groupCmd, GK_MIXED},
        {"::sylv::schema::any", anyCmd, 0},
        {"::sylv::schema::attribute", attributeCmd, 0},
        {"::sylv::schema::nsattribute", attributeCmd, 1},
        {"::sylv::schema::namespace", namespaceCmd, 0},
        {"::sylv::schema::text", textCmd, 0},
        {"::sylv::schema::tcl", tclCmd, 0},
        {"::sylv::schema::self", selfCmd, 0},
        {"::sylv::schema::associate", associateCmd, 0},
        {"::sylv::schema::jsontype", jsontypeCmd, 0},
        {"::sylv::schema::keyspace", keyspaceCmd, 0},
        {"::sylv::schema::domunique", domuniqueCmd, 0},
        {"::sylv::schema::domxpathboolean", domxpathbooleanCmd, 0},
    };
    for (const auto &c : cmds) {
        // The client data is a small number and not a pointer, so there is nothing to free and no
        // delete procedure is given.
        Tcl_CreateObjCommand(interp, c.name, c.proc, reinterpret_cast<ClientData>(c.cd), nullptr);
    }
    return TCL_OK;
}
