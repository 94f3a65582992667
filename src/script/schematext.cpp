/*
 * schematext.cpp --
 *
 *	The text constraint commands in ::sylv::schema::text, the checks of
 *	the constraints that need the interpreter (tcl, split tcl, setvar,
 *	regexp and the tcl forms of integer, number and boolean), and the
 *	stand-alone commands sylv::type::date, dateTime, time and duration.
 *
 *	Document text never becomes script: the tcl constraints get the text
 *	as one more word of a fresh command vector for each evaluation.
 */

#include "script/schemacmd.h"

namespace {

/* The schema whose text constraint script runs. */
SchemaData *textContext(Tcl_Interp *interp) {
    // Each command below calls this first and stops on null, so both messages reach the script as
    // the command's own error.
    SchemaData *s = schemaCurrent(interp);
    if (!s) {
        tcldom_setError(interp, "Command called outside of schema context");
        return nullptr;
    }
    // All three conditions guard addConstraint, which writes through s->current unchecked: a text
    // script must be running, a particle must be open, and it must be a text particle.
    if (!s->inTextScript || !s->current || s->current->kind != CP_TEXT) {
        tcldom_setError(interp, "Command called in invalid schema context");
        return nullptr;
    }
    return s;
}

// Last step of each constraint command; call it only after textContext has accepted the context.
// The check gets data back for every text it tests. Pass a release function only when data belongs
// to the constraint, and null when data is an integer held in the pointer or a particle or space
// that belongs elsewhere.
void addConstraint(SchemaData *s, SchemaCheckProc check, void *data, SchemaReleaseProc release,
                   unsigned char props = 0, SchemaCP *nested = nullptr) {
    SchemaTextConstraint tc{check, release, data, nested, props};
    schemaAddConstraint(s->current, &tc);
    // Changes with each constraint added here, so a generation number taken before the addition no
    // longer compares equal.
    s->defGeneration++;
}

// Drops the one reference that the regexp, tcl or setvar command took on its stored value.
void releaseObj(void *data) { Tcl_DecrRefCount(static_cast<Tcl_Obj *>(data)); }

/* Document text as a Tcl value, checked: null when it is too large for
 * one (the message is then in the interpreter). */
inline Tcl_Obj *textValue(Tcl_Interp *interp, const char *text, int len) {
    // The value is handed over without a reference taken here. The caller takes one before using
    // it and drops it afterwards, or passes the value on in a command vector.
    return tcldom_NewUtf8ObjLarge(interp, text, (size_t)len);
}

/* A fresh command vector: the stored words and the text as last word. */
int evalWithText(SchemaData *s, Tcl_Obj *words, const char *text, int len) {
    Tcl_Obj **v;
    int n;
    Tcl_Obj *value = textValue(s->interp, text, len);
    if (!value) return TCL_ERROR;
    // The callback may run any script, and cmd borrows its words from this list, so the list gets
    // a reference of its own until the call is over.
    Tcl_IncrRefCount(words);
    if (Tcl_ListObjGetElements(nullptr, words, &n, &v) != TCL_OK) {
        // No reference to value has been taken yet, so this single decrement frees it.
        Tcl_DecrRefCount(value);
        Tcl_DecrRefCount(words);
        return TCL_ERROR;
    }
    Tcl_Obj *small[8];
    // Up to seven stored words plus the text fit in the stack array; with eight or more the vector
    // comes from the heap and is freed after the call.
    Tcl_Obj **cmd = n + 1 <= 8 ? small
                               : static_cast<Tcl_Obj **>(domAlloc((size_t)(n + 1) * sizeof(Tcl_Obj *)));
    for (int i = 0; i < n; i++) cmd[i] = v[i];
    // For stored words {check -x} and the text "a b", n is 2 and the vector has three words:
    // check, -x and "a b".
    cmd[n] = value;
    int rc = schemaEvalCallback(s, n + 1, cmd);
    if (cmd != small) domFree(cmd);
    Tcl_DecrRefCount(words);
    return rc;
}

/* =========================================================================
 * Checks that need the interpreter
 * ========================================================================= */

/* tcl cmd ?arg ...?: the command's boolean result. */
int tclImpl(SchemaData *s, void *data, const char *text, int len) {
    if (s->noScripts) return 1;   /* the recording pass runs it */
    Tcl_Interp *interp = s->interp;
    int rc = evalWithText(s, static_cast<Tcl_Obj *>(data), text, len);
    // A command that ends with an explicit return code still delivers a usable result, so only the
    // other codes count as a failed script.
    if (rc != TCL_OK && rc != TCL_RETURN) {
        schemaScriptFailed(s, interp, rc);
        return 0;
    }
    int b;
    // A result that is no boolean makes the text invalid, not the script: "yes" gives 1, while
    // "abc" gives 0 and, with the null interpreter, no message.
    if (Tcl_GetBooleanFromObj(nullptr, Tcl_GetObjResult(interp), &b) != TCL_OK) b = 0;
    // Comes after the result is read, since it replaces the result value. The command's answer
    // would otherwise stay behind in the interpreter.
    Tcl_ResetResult(interp);
    return b;
}

// The data of one split tcl constraint: words carries a reference of its own, nested is only
// pointed to.
struct SplitTcl {
    Tcl_Obj  *words;
    SchemaCP *nested;
};

// Leaves the nested particle alone, as the other nesting constraints do by registering no release
// function at all.
void releaseSplitTcl(void *data) {
    auto *st = static_cast<SplitTcl *>(data);
    Tcl_DecrRefCount(st->words);
    domFree(st);
}

/* split tcl cmd ?arg ...? script: every piece the command returns. */
int splitTclImpl(SchemaData *s, void *data, const char *text, int len) {
    // Passes without running the command, as tclImpl does, so the pieces are not checked in this
    // mode either.
    if (s->noScripts) return 1;
    auto *st = static_cast<SplitTcl *>(data);
    Tcl_Interp *interp = s->interp;
    int rc = evalWithText(s, st->words, text, len);
    if (rc != TCL_OK && rc != TCL_RETURN) {
        schemaScriptFailed(s, interp, rc);
        return 0;
    }
    Tcl_Obj *result = Tcl_GetObjResult(interp);
    // The reference must come before the reset, which may drop the last other one. It also keeps v
    // valid while the nested checks run, since these may evaluate scripts that set a new result.
    Tcl_IncrRefCount(result);
    Tcl_ResetResult(interp);
    Tcl_Obj **v;
    int n;
    int ok = 1;
    // Here a malformed result is an error of the script, with Tcl's list message in the
    // interpreter, unlike the non-boolean result in tclImpl, which merely fails the text.
    if (Tcl_ListObjGetElements(interp, result, &n, &v) != TCL_OK) {
        schemaScriptFailed(s, interp, TCL_ERROR);
        ok = 0;
    } else if (n == 0) {
        // No pieces means failure. The loop alone would let an empty list pass without a single
        // check.
        ok = 0;
    } else {
        // Stops at the first piece that fails: for {a b c} with b invalid, c is never checked.
        for (int i = 0; i < n && ok; i++) {
            tcldom_Utf8Arg piece(v[i]);
            // Nested checks may run scripts of their own, so they work on a private copy and not
            // on the bytes inside the Tcl value. Each copy lives for one piece only.
            char *copy = domStrndup(piece.str, (size_t)piece.len);
            ok = schemaCheckText(s, st->nested, copy, piece.len);
            domFree(copy);
        }
    }
    Tcl_DecrRefCount(result);
    return ok;
}

/* setvar name: the text goes into the variable (in the frame that called
 * the validation). */
int setvarImpl(SchemaData *s, void *data, const char *text, int len) {
    // When recording is off the text passes and the variable keeps its value.
    if (s->noRecord) return 1;
    Tcl_Interp *interp = s->interp;
    SchemaBinding *b = schemaBinding(s);
    // Writing a variable can fire traces, and these can run any script. The write is therefore
    // counted and announced to a running walk like a callback, before anything is changed.
    b->callbacks++;
    if (b->walk) schemaWalkBeforeCallback(b->walk);
    Tcl_Obj *value = textValue(interp, text, len);
    if (!value) {
        schemaScriptFailed(s, interp, TCL_ERROR);
        return 0;
    }
    // A trace may unset or replace the variable during the write, and the write may fail. With its
    // own reference the value stays valid in each case and is released exactly once below.
    Tcl_IncrRefCount(value);
    // Raised only around the write. The decrement stands before the test of r so that the failure
    // path restores the depth too.
    s->cbDepth++;
    // The second name part is null, so Tcl parses the name itself and an array element such as
    // a(b) works. Without a global flag, the name is resolved in the current frame.
    Tcl_Obj *r = Tcl_ObjSetVar2(interp, static_cast<Tcl_Obj *>(data), nullptr, value,
                                TCL_LEAVE_ERR_MSG);
    s->cbDepth--;
    Tcl_DecrRefCount(value);
    if (!r) {
        schemaScriptFailed(s, interp, TCL_ERROR);
        return 0;
    }
    return 1;
}

// The pattern is searched for anywhere in the text: "b" accepts "abc", and a match of the whole
// text needs ^ and $ in the pattern. Tcl keeps the compiled form in the pattern value, so repeated
// checks normally need no new compilation.
int regexpImpl(SchemaData *s, void *data, const char *text, int len) {
    Tcl_Interp *interp = s->interp;
    Tcl_RegExp re = Tcl_GetRegExpFromObj(interp, static_cast<Tcl_Obj *>(data), TCL_REG_ADVANCED);
    if (!re) {
        schemaScriptFailed(s, interp, TCL_ERROR);
        return 0;
    }
    Tcl_Obj *t = textValue(interp, text, len);
    if (!t) {
        schemaScriptFailed(s, interp, TCL_ERROR);
        return 0;
    }
    Tcl_IncrRefCount(t);
    // Starts at offset 0 and asks for no submatch positions, as only the yes or no is used.
    int rc = Tcl_RegExpExecObj(interp, re, t, 0, 0, 0);
    Tcl_DecrRefCount(t);
    if (rc < 0) {
        schemaScriptFailed(s, interp, TCL_ERROR);
        return 0;
    }
    // Errors were handled above, so rc is 1 for a match or 0 for none and can serve as the check's
    // result.
    return rc;
}

/* integer tcl and its signed forms */
int integerTclImpl(SchemaData *, void *data, const char *text, int len) {
    Tcl_Obj *t = textValue(nullptr, text, len);   /* too large: no number */
    if (!t) return 0;
    Tcl_IncrRefCount(t);
    Tcl_WideInt w;
    // Tcl's integer syntax decides here, so "0x10" is accepted as 16. The null interpreter keeps a
    // failed conversion from leaving a message, because a bad number is invalid text and not a
    // script error.
    int ok = Tcl_GetWideIntFromObj(nullptr, t, &w) == TCL_OK;
    Tcl_DecrRefCount(t);
    if (!ok) return 0;
    // Zero belongs to both the non-negative and the non-positive form but to neither strict one.
    // The plain integer form reaches the default and has no sign test.
    switch ((int)(intptr_t)data) {
    case INT_NEGATIVE: return w < 0;
    case INT_NON_NEGATIVE: return w >= 0;
    case INT_NON_POSITIVE: return w <= 0;
    case INT_POSITIVE: return w > 0;
    default: return 1;
    }
}

// Accepts what Tcl converts to a double, "1e3" as well as "12". The value itself is dropped.
int numberTclImpl(SchemaData *, void *, const char *text, int len) {
    Tcl_Obj *t = textValue(nullptr, text, len);   /* too large: no number */
    if (!t) return 0;
    Tcl_IncrRefCount(t);
    double d;
    int ok = Tcl_GetDoubleFromObj(nullptr, t, &d) == TCL_OK;
    Tcl_DecrRefCount(t);
    return ok;
}

// Tests only whether the text reads as a boolean, not which one: "no" and "false" pass just as
// "yes" and "1" do.
int booleanTclImpl(SchemaData *, void *, const char *text, int len) {
    Tcl_Obj *t = textValue(nullptr, text, len);   /* too large: no number */
    if (!t) return 0;
    Tcl_IncrRefCount(t);
    int b;
    int ok = Tcl_GetBooleanFromObj(nullptr, t, &b) == TCL_OK;
    Tcl_DecrRefCount(t);
    return ok;
}

/* =========================================================================
 * Checks without the interpreter (over the engine's tests)
 * ========================================================================= */

int integerImpl(SchemaData *, void *data, const char *t, int len) {
    return schemaIsXsdInteger(t, len, (int)(intptr_t)data);
}
int sizedIntImpl(SchemaData *, void *data, const char *t, int len) {
    // The low byte is the width in bits and the bits above it are the unsigned flag. For
    // unsignedShort the code is 16 | 256 = 272, which gives 272 & 0xFF = 16 and 272 >> 8 = 1; for
    // short the flag is 0.
    int code = (int)(intptr_t)data;
    return schemaIsSizedInteger(t, len, code & 0xFF, code >> 8);
}
int numberImpl(SchemaData *, void *, const char *t, int len) { return schemaIsXsdNumber(t, len); }
int booleanImpl(SchemaData *, void *, const char *t, int len) { return schemaIsXsdBoolean(t, len); }
int dateImpl(SchemaData *, void *, const char *t, int len) { return schemaIsDate(t, len); }
int dateTimeImpl(SchemaData *, void *, const char *t, int len) { return schemaIsDateTime(t, len); }
int timeImpl(SchemaData *, void *, const char *t, int len) { return schemaIsTime(t, len); }
int durationImpl(SchemaData *, void *, const char *t, int len) { return schemaIsDuration(t, len); }
int base64Impl(SchemaData *, void *, const char *t, int len) { return schemaIsBase64(t, len); }
int hexBinaryImpl(SchemaData *, void *, const char *t, int len) { return schemaIsHexBinary(t, len); }
int nmtokenImpl(SchemaData *, void *, const char *t, int len) { return schemaIsNmtoken(t, len); }
int nmtokensImpl(SchemaData *, void *, const char *t, int len) { return schemaIsNmtokens(t, len); }
/* The name checks work on NUL-terminated strings: an embedded NUL fails. */
int nameImpl(SchemaData *, void *, const char *t, int len) {
    return (int)strlen(t) == len && domIsNAME(t);
}
int ncnameImpl(SchemaData *, void *, const char *t, int len) {
    return (int)strlen(t) == len && domIsNCNAME(t);
}
int qnameImpl(SchemaData *, void *, const char *t, int len) {
    return (int)strlen(t) == len && domIsQNAME(t);
}

// Header and bytes share one allocation, with data as the start of a tail of variable size, so
// plain domFree releases it all.
struct Bytes {
    int  len;
    int  nocase;
    char data[1];
};
Bytes *newBytes(Tcl_Obj *obj, int nocase) {
    tcldom_Utf8Arg a(obj);
    // Counts from the offset of data, so the one-byte array in the declaration adds nothing: "abc"
    // takes the offset plus 4 bytes, the last for the closing NUL.
    auto *b = static_cast<Bytes *>(domAlloc(offsetof(Bytes, data) + (size_t)a.len + 1));
    b->len = a.len;
    b->nocase = nocase;
    memcpy(b->data, a.str, (size_t)a.len);
    b->data[a.len] = '\0';
    return b;
}

// Compares bytes, not values, so a fixed "1" rejects "1.0" and " 1". Testing the length first
// keeps memcmp within both buffers, and an empty fixed value accepts only empty text.
int fixedImpl(SchemaData *, void *data, const char *t, int len) {
    auto *b = static_cast<Bytes *>(data);
    return b->len == len && memcmp(b->data, t, (size_t)len) == 0;
}

int matchImpl(SchemaData *, void *data, const char *t, int len) {
    auto *b = static_cast<Bytes *>(data);
    return schemaGlobMatch(b->data, b->len, t, len, b->nocase);
}

// The entries were inserted with a null value, so finding the key is the whole answer.
int enumerationImpl(SchemaData *, void *data, const char *t, int len) {
    return schemaMapFind(static_cast<SchemaMap *>(data), t, len) != nullptr;
}

// The entries hold no values to free, hence the null function. The map structure was allocated
// separately and has to go after its contents.
void releaseMap(void *data) {
    schemaMapClear(static_cast<SchemaMap *>(data), nullptr);
    domFree(data);
}

// A negative count can never match, because lengthTCObjCmd refuses a negative length.
int lengthImpl(SchemaData *, void *data, const char *t, int len) {
    return schemaUtf8Length(t, len) == (int)(intptr_t)data;
}
int minLengthImpl(SchemaData *, void *data, const char *t, int len) {
    int n = schemaUtf8Length(t, len);
    return n >= 0 && n >= (int)(intptr_t)data;
}
// The test for n >= 0 matters here: a negative count would otherwise lie below every maximum and
// pass.
int maxLengthImpl(SchemaData *, void *data, const char *t, int len) {
    int n = schemaUtf8Length(t, len);
    return n >= 0 && n <= (int)(intptr_t)data;
}

/* =========================================================================
 * The constraint commands
 * ========================================================================= */

/* Constraints without arguments. */
struct PlainConstraint {
    const char     *name;
    SchemaCheckProc check;
    // Reaches the check as its data pointer. Only sizedIntImpl reads it, so the other rows hold 0.
    intptr_t        data;
};
// schemaTextInit hands out the addresses of these rows as client data, so the table has to live as
// long as the commands do.
const PlainConstraint plainConstraints[] = {
    {"nmtoken", nmtokenImpl, 0},           {"nmtokens", nmtokensImpl, 0},
    {"name", nameImpl, 0},                 {"ncname", ncnameImpl, 0},
    {"qname", qnameImpl, 0},               {"base64", base64Impl, 0},
    {"hexBinary", hexBinaryImpl, 0},       {"date", dateImpl, 0},
    {"dateTime", dateTimeImpl, 0},         {"time", timeImpl, 0},
    {"duration", durationImpl, 0},         {"byte", sizedIntImpl, 8},
    {"short", sizedIntImpl, 16},           {"int", sizedIntImpl, 32},
    {"long", sizedIntImpl, 64},            {"unsignedByte", sizedIntImpl, 8 | 256},
    {"unsignedShort", sizedIntImpl, 16 | 256}, {"unsignedInt", sizedIntImpl, 32 | 256},
    {"unsignedLong", sizedIntImpl, 64 | 256},
};

// Serves every row of plainConstraints; the client data is the row of the command that was called.
int plainTCObjCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const[]) {
    SchemaData *s = textContext(interp);
    if (!s) return TCL_ERROR;
    if (objc != 1) return tcldom_setError(interp, "No arguments expected");
    auto *pc = static_cast<const PlainConstraint *>(cd);
    addConstraint(s, pc->check, reinterpret_cast<void *>(pc->data), nullptr);
    return TCL_OK;
}

/* integer / negativeInteger / ... ?xsd|tcl?, number, boolean */
enum { FORM_NUMBER = 100, FORM_BOOLEAN = 101 };
// The client data is an INT_ code or one of the FORM_ values. The FORM_ values must stay different
// from all INT_ codes, since one switch value carries both.
int formTCObjCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    SchemaData *s = textContext(interp);
    if (!s) return TCL_ERROR;
    int which = (int)(intptr_t)cd;
    // Index into forms and flag at once: 0 for xsd, also the default without an argument, and 1
    // for tcl.
    int tcl = 0;
    if (objc > 2) return tcldom_setError(interp, "?xsd|tcl?");
    if (objc == 2) {
        static const char *const forms[] = {"xsd", "tcl", nullptr};
        // Flag 0 lets Tcl accept unique abbreviations, so "t" selects tcl. The usage text below
        // takes the place of Tcl's own message.
        if (Tcl_GetIndexFromObj(nullptr, objv[1], forms, "type", 0, &tcl) != TCL_OK) {
            return tcldom_setError(interp, "?xsd|tcl?");
        }
    }
    void *data = reinterpret_cast<void *>((intptr_t)which);
    if (which == FORM_NUMBER) addConstraint(s, tcl ? numberTclImpl : numberImpl, nullptr, nullptr);
    else if (which == FORM_BOOLEAN) addConstraint(s, tcl ? booleanTclImpl : booleanImpl, nullptr, nullptr);
    else addConstraint(s, tcl ? integerTclImpl : integerImpl, data, nullptr);
    return TCL_OK;
}

int fixedTCObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    SchemaData *s = textContext(interp);
    if (!s) return TCL_ERROR;
    if (objc != 2) return tcldom_setError(interp, "Expected: <fixed value>");
    // newBytes copies the value, so the constraint does not depend on the argument after the
    // command returns.
    addConstraint(s, fixedImpl, newBytes(objv[1], 0), domFree);
    return TCL_OK;
}

int enumerationTCObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    SchemaData *s = textContext(interp);
    if (!s) return TCL_ERROR;
    if (objc != 2) return tcldom_setError(interp, "Expected: <value list>");
    Tcl_Obj **v;
    int n;
    // Parsed before the map is allocated, so a malformed list leaves nothing to free.
    if (Tcl_ListObjGetElements(nullptr, objv[1], &n, &v) != TCL_OK) {
        return tcldom_setError(interp, "The argument must be a valid tcl list");
    }
    auto *map = static_cast<SchemaMap *>(domAlloc(sizeof(SchemaMap)));
    schemaMapInit(map);
    // An empty list is allowed and leaves the map empty; the constraint then rejects every text.
    for (int i = 0; i < n; i++) {
        tcldom_Utf8Arg a(v[i]);
        schemaMapInsert(map, a.str, a.len, nullptr);
    }
    addConstraint(s, enumerationImpl, map, releaseMap);
    return TCL_OK;
}

int matchTCObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    SchemaData *s = textContext(interp);
    if (!s) return TCL_ERROR;
    static const char *usage = "Expected: ?-nocase? <match pattern>";
    if (objc < 2 || objc > 3) return tcldom_setError(interp, usage);
    // The option has to be spelled out in full, and with two words "-nocase" is itself the
    // pattern.
    if (objc == 3 && strcmp(Tcl_GetString(objv[1]), "-nocase") != 0) return tcldom_setError(interp, usage);
    // The pattern is the last word in both forms. For "match -nocase a*" objc is 3, so objv[2] is
    // the pattern and the comparison yields the nocase flag 1.
    addConstraint(s, matchImpl, newBytes(objv[objc - 1], objc == 3), domFree);
    return TCL_OK;
}

int regexpTCObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    SchemaData *s = textContext(interp);
    if (!s) return TCL_ERROR;
    if (objc != 2) return tcldom_setError(interp, "Expected: <regexp>");
    /* The pattern's own copy, compiled now so that a bad one fails here. */
    Tcl_Obj *pattern = Tcl_DuplicateObj(objv[1]);
    Tcl_IncrRefCount(pattern);
    // Uses the same flags as regexpImpl, so the form Tcl caches here fits the later checks. On
    // failure Tcl's message stays in the interpreter as the command's error.
    if (!Tcl_GetRegExpFromObj(interp, pattern, TCL_REG_ADVANCED)) {
        Tcl_DecrRefCount(pattern);
        return TCL_ERROR;
    }
    // The reference taken above passes to the constraint, and releaseObj drops it.
    addConstraint(s, regexpImpl, pattern, releaseObj);
    return TCL_OK;
}

// The values also index the usage messages in lengthTCObjCmd, so both must keep the same order.
enum { LEN_EXACT = 0, LEN_MIN = 1, LEN_MAX = 2 };
int lengthTCObjCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    SchemaData *s = textContext(interp);
    if (!s) return TCL_ERROR;
    int which = (int)(intptr_t)cd;
    static const char *const usage[] = {"Expected: <length as integer>",
                                        "Expected: <minimum length as integer>",
                                        "Expected: <maximal length as integer>"};
    int n;
    if (objc != 2 || Tcl_GetIntFromObj(nullptr, objv[1], &n) != TCL_OK) {
        return tcldom_setError(interp, usage[which]);
    }
    // An exact length of 0 is allowed and demands empty text, while minimum and maximum start at
    // 1.
    if (which == LEN_EXACT && n < 0) return tcldom_setError(interp, "The length must be at least 0");
    if (which == LEN_MIN && n < 1) return tcldom_setError(interp, "The minimum length must be at least 1");
    if (which == LEN_MAX && n < 1) return tcldom_setError(interp, "The maximum length must be at least 1");
    SchemaCheckProc check = which == LEN_EXACT ? lengthImpl : which == LEN_MIN ? minLengthImpl
                                                                               : maxLengthImpl;
    // The limit travels in the pointer itself, so there is nothing to release.
    addConstraint(s, check, reinterpret_cast<void *>((intptr_t)n), nullptr);
    return TCL_OK;
}

int tclTCObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    SchemaData *s = textContext(interp);
    if (!s) return TCL_ERROR;
    if (objc < 2) return tcldom_setError(interp, "Expected: tclcmd ?arg arg ...?");
    // Keeps the words after the command name: "tcl check -x" stores {check -x}, and evalWithText
    // adds the text behind them.
    Tcl_Obj *words = Tcl_NewListObj(objc - 1, objv + 1);
    Tcl_IncrRefCount(words);
    addConstraint(s, tclImpl, words, releaseObj, TC_SCRIPT);
    return TCL_OK;
}

int setvarTCObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    SchemaData *s = textContext(interp);
    if (!s) return TCL_ERROR;
    if (objc != 2) return tcldom_setError(interp, "<tcl variable name>");
    // A private copy keeps whatever Tcl caches in the name during the writes out of the caller's
    // argument.
    Tcl_Obj *name = Tcl_DuplicateObj(objv[1]);
    Tcl_IncrRefCount(name);
    // TC_RECORDS marks the constraints that leave something behind beyond their verdict, here a
    // variable; the id and key commands set it too. TC_SCRIPT goes with those that evaluate a
    // stored command.
    addConstraint(s, setvarImpl, name, releaseObj, TC_RECORDS);
    return TCL_OK;
}

int typeTCObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    SchemaData *s = textContext(interp);
    if (!s) return TCL_ERROR;
    if (objc != 2) return tcldom_setError(interp, "Expected: <text type name>");
    SchemaCP *cp = schemaTextTypeRef(s, objv[1]);
    // The particle is passed twice: as the untyped data the check receives, and as the typed
    // nested pointer of the constraint. It has no release function because the constraint does not
    // own it.
    addConstraint(s, schemaCheckNested, cp, nullptr, 0, cp);
    return TCL_OK;
}

int jsontypeTCObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    SchemaData *s = textContext(interp);
    if (!s) return TCL_ERROR;
    if (objc != 2) return tcldom_setError(interp, "Expected: <JSON type>");
    static const char *const types[] = {"NULL", "TRUE", "FALSE", "STRING", "NUMBER", nullptr};
    // Runs parallel to types: the index found there picks the code here, so a new name needs its
    // code at the same position.
    static const unsigned char codes[] = {JSON_NULL, JSON_TRUE, JSON_FALSE, JSON_STRING,
                                          JSON_NUMBER};
    int idx;
    // Only the exact upper-case names count: "NUM" is refused, unlike the abbreviations that the
    // xsd, tcl and whitespace mode words allow. Tcl's message lists the choices.
    if (Tcl_GetIndexFromObj(interp, objv[1], types, "jsontype", TCL_EXACT, &idx) != TCL_OK) {
        return TCL_ERROR;
    }
    addConstraint(s, schemaCheckJsonType, reinterpret_cast<void *>((intptr_t)codes[idx]), nullptr);
    return TCL_OK;
}

/* id ?space?, idref ?space? */
int idTCObjCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    SchemaData *s = textContext(interp);
    if (!s) return TCL_ERROR;
    if (objc > 2) return tcldom_setError(interp, "?key_space?");
    // Stays null when no space is named, and the check then receives null as its data.
    SchemaIdSpace *space = nullptr;
    if (objc == 2) {
        tcldom_Utf8Arg n(objv[1]);
        space = schemaIdSpace(s, n.str, n.len);
    }
    // Non-null client data makes this the idref command, null the id command.
    addConstraint(s, cd ? schemaCheckIdref : schemaCheckId, space, nullptr, TC_RECORDS);
    return TCL_OK;
}

/* key space, keyref space */
int keyTCObjCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    SchemaData *s = textContext(interp);
    if (!s) return TCL_ERROR;
    if (objc != 2) return tcldom_setError(interp, "key_space");
    tcldom_Utf8Arg n(objv[1]);
    SchemaKeySpace *ks = schemaKeySpace(s, n.str, n.len);
    // As with id, the client data selects the referring form. The space name is mandatory here, so
    // ks comes from a lookup in each case.
    addConstraint(s, cd ? schemaCheckKeyref : schemaCheckKey, ks, nullptr, TC_RECORDS);
    return TCL_OK;
}

/* allOf / oneOf / not / strip script */
int nestingTCObjCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    SchemaData *s = textContext(interp);
    if (!s) return TCL_ERROR;
    if (objc != 2) return tcldom_setError(interp, "Expected: <text constraint script>");
    // Builds the particle from the nested script first. If that fails, nothing is added to the
    // outer text and the error passes through.
    SchemaCP *cp = schemaNestedTextParticle(interp, s, objv[1]);
    if (!cp) return TCL_ERROR;
    // The client data is the check function itself. The constraint goes to s->current, which must
    // be the outer text particle again once the nested script has ended.
    addConstraint(s, reinterpret_cast<SchemaCheckProc>(cd), cp, nullptr, 0, cp);
    // Removes whatever the nested script left as its result, so the command returns an empty
    // string.
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/* whitespace preserve|replace|collapse script */
int whitespaceTCObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    SchemaData *s = textContext(interp);
    if (!s) return TCL_ERROR;
    static const char *usage = "(\"preserve\"|\"replace\"|\"collapse\") <text constraint script>";
    if (objc != 3) return tcldom_setError(interp, usage);
    static const char *const modes[] = {"preserve", "replace", "collapse", nullptr};
    int mode;
    // Checked before the nested script is evaluated, so a wrong mode has no side effects. Unique
    // abbreviations such as "c" for collapse are accepted.
    if (Tcl_GetIndexFromObj(nullptr, objv[1], modes, "mode", 0, &mode) != TCL_OK) {
        return tcldom_setError(interp, usage);
    }
    SchemaCP *cp = schemaNestedTextParticle(interp, s, objv[2]);
    if (!cp) return TCL_ERROR;
    // Preserve leaves the text as it is, so it comes down to requiring all nested constraints, the
    // same check that allOf uses.
    SchemaCheckProc check = mode == 0   ? schemaCheckAllOf
                            : mode == 1 ? schemaCheckWsReplace
                                        : schemaCheckWsCollapse;
    addConstraint(s, check, cp, nullptr, 0, cp);
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/* split ?type ?args?? script */
int splitTCObjCmd(ClientData, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    SchemaData *s = textContext(interp);
    if (!s) return TCL_ERROR;
    if (objc < 2) return tcldom_setError(interp, "Expected: ?type ?args?? <text constraint script>");
    // Without a type word the split is by whitespace.
    int type = 0;
    if (objc > 2) {
        static const char *const types[] = {"whitespace", "tcl", nullptr};
        if (Tcl_GetIndexFromObj(interp, objv[1], types, "type", 0, &type) != TCL_OK) {
            return TCL_ERROR;
        }
        // The word count depends on the type: "split whitespace script" has exactly 3 words,
        // "split tcl cmd script" at least 4. So the type can be left out only when the script is
        // the sole argument.
        if (type == 0 && objc > 3) return tcldom_setError(interp, "Type whitespace expects no argument.");
        if (type == 1 && objc < 4) {
            return tcldom_setError(interp, "Expected: ?type ?args?? <text constraint script>");
        }
    }
    SchemaCP *cp = schemaNestedTextParticle(interp, s, objv[objc - 1]);
    if (!cp) return TCL_ERROR;
    if (type == 0) {
        addConstraint(s, schemaCheckSplitWs, cp, nullptr, 0, cp);
    } else {
        auto *st = static_cast<SplitTcl *>(domAlloc(sizeof(SplitTcl)));
        // Takes the words between the type and the script. "split tcl cut -n script" has objc 5,
        // so two words from objv[2] on are stored: cut and -n. The check above ensures at least
        // one.
        st->words = Tcl_NewListObj(objc - 3, objv + 2);
        Tcl_IncrRefCount(st->words);
        // The struct needs the particle as well, since splitTclImpl gets only this data and not
        // the constraint's nested pointer.
        st->nested = cp;
        addConstraint(s, splitTclImpl, st, releaseSplitTcl, TC_SCRIPT, cp);
    }
    Tcl_ResetResult(interp);
    return TCL_OK;
}

/* sylv::type::date text (and dateTime, time, duration) */
int typeTestCmd(ClientData cd, Tcl_Interp *interp, int objc, Tcl_Obj *const objv[]) {
    if (objc != 2) {
        Tcl_WrongNumArgs(interp, 1, objv, "<text>");
        return TCL_ERROR;
    }
    // The client data is one of the test functions registered in schemaTextInit, and the signature
    // in this cast must match theirs.
    auto test = reinterpret_cast<int (*)(const char *, int)>(cd);
    tcldom_Utf8Arg t(objv[1]);
    // Needs no schema context. Text that fails the test gives the result 0, not a Tcl error.
    Tcl_SetObjResult(interp, Tcl_NewBooleanObj(test(t.str, t.len)));
    return TCL_OK;
}

} // namespace

// Creates the constraint commands and the stand-alone type tests. No command gets a delete
// procedure, because the client data are integers, functions or static table rows.
int schemaTextInit(Tcl_Interp *interp) {
    Tcl_DString name;
    Tcl_DStringInit(&name);
    // One buffer serves all names: it is emptied, then filled with the namespace and the name, as
    // in ::sylv::schema::text::length. Tcl keeps its own copy of the name, so the buffer can be
    // reused at once.
    auto create = [&](const char *n, Tcl_ObjCmdProc *proc, ClientData cd) {
        Tcl_DStringSetLength(&name, 0);
        Tcl_DStringAppend(&name, "::sylv::schema::text::", -1);
        Tcl_DStringAppend(&name, n, -1);
        Tcl_CreateObjCommand(interp, Tcl_DStringValue(&name), proc, cd, nullptr);
    };
    for (const PlainConstraint &pc : plainConstraints) {
        // The loop variable has to be a reference: the address of a copy would dangle as soon as
        // the loop moved on.
        create(pc.name, plainTCObjCmd, const_cast<PlainConstraint *>(&pc));
    }
    static const struct { const char *name; intptr_t form; } forms[] = {
        {"integer", INT_INTEGER}, {"negativeInteger", INT_NEGATIVE},
        {"nonNegativeInteger", INT_NON_NEGATIVE}, {"nonPositiveInteger", INT_NON_POSITIVE},
        {"positiveInteger", INT_POSITIVE}, {"number", FORM_NUMBER}, {"boolean", FORM_BOOLEAN}};
    for (const auto &f : forms) create(f.name, formTCObjCmd, reinterpret_cast<ClientData>(f.form));
    create("fixed", fixedTCObjCmd, nullptr);
    create("enumeration", enumerationTCObjCmd, nullptr);
    create("match", matchTCObjCmd, nullptr);
    create("regexp", regexpTCObjCmd, nullptr);
    // The three length commands share one procedure, and the client data selects limit rule,
    // message and check.
    create("length", lengthTCObjCmd, reinterpret_cast<ClientData>((intptr_t)LEN_EXACT));
    create("minLength", lengthTCObjCmd, reinterpret_cast<ClientData>((intptr_t)LEN_MIN));
    create("maxLength", lengthTCObjCmd, reinterpret_cast<ClientData>((intptr_t)LEN_MAX));
    create("tcl", tclTCObjCmd, nullptr);
    create("setvar", setvarTCObjCmd, nullptr);
    create("type", typeTCObjCmd, nullptr);
    create("jsontype", jsontypeTCObjCmd, nullptr);
    create("id", idTCObjCmd, nullptr);
    // Any non-null value would do; idTCObjCmd tests only whether it is null.
    create("idref", idTCObjCmd, reinterpret_cast<ClientData>((intptr_t)1));
    create("key", keyTCObjCmd, nullptr);
    create("keyref", keyTCObjCmd, reinterpret_cast<ClientData>((intptr_t)1));
    create("allOf", nestingTCObjCmd, reinterpret_cast<ClientData>(schemaCheckAllOf));
    create("oneOf", nestingTCObjCmd, reinterpret_cast<ClientData>(schemaCheckOneOf));
    create("not", nestingTCObjCmd, reinterpret_cast<ClientData>(schemaCheckNot));
    create("strip", nestingTCObjCmd, reinterpret_cast<ClientData>(schemaCheckStrip));
    create("whitespace", whitespaceTCObjCmd, nullptr);
    create("split", splitTCObjCmd, nullptr);
    Tcl_DStringFree(&name);

    static const struct { const char *name; int (*test)(const char *, int); } types[] = {
        {"::sylv::type::date", schemaIsDate},
        {"::sylv::type::dateTime", schemaIsDateTime},
        {"::sylv::type::time", schemaIsTime},
        {"::sylv::type::duration", schemaIsDuration}};
    for (const auto &t : types) {
        Tcl_CreateObjCommand(interp, t.name, typeTestCmd, reinterpret_cast<ClientData>(t.test),
                             nullptr);
    }
    return TCL_OK;
}
