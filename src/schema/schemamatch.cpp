/*
 * schemamatch.cpp --
 *
 *	The validation engine: a stack of positions in the grammar, matched
 *	against element start, attribute, text and element end events, one
 *	event at a time.  Matching is deterministic first fit: the first
 *	particle that can take an event takes it, and nothing is undone when a
 *	later event does not fit.
 *
 *	Groups (patterns, interleaves, choices) are entered with a fresh stack
 *	entry and matched recursively; the depth of that recursion is bounded
 *	by the nesting of the grammar, not by the document.  A group reached
 *	again before anything was consumed is passed over (the recursion
 *	guard), and the outcome of matching a fresh group is memoised per event
 *	where that is exact (see schemaAnalyze).
 *
 *	Key space markers passed on the way to a match are collected and
 *	applied when the event commits to that path, so scopes open and close
 *	only on paths that are taken.
 */

#include "schema/schemaint.h"

#include <cstdlib>

namespace {

/* A namespace the schema never mentions: equal to no particle's. */
const char kUnknownNamespace[] = "";

// A group's memo stores one of these in memoMode beside the event serial, and a stored result is
// reused only when both serial and mode agree with the match in hand.
enum : int { MODE_START = 1, MODE_TEXT = 2, MODE_END = 3 };

/* The event being matched. */
struct Ev {
    // Interning lets elementMatches compare pointers instead of strings. With a null name no
    // element particle can match, so such an event can be taken by an any particle alone.
    const char *name;      /* interned, or null when the schema does not know it */
    // Null means the event has no namespace; kUnknownNamespace means it has one that the schema
    // has not interned. The two must stay apart, because an any particle answers them differently
    // (see anyMatches). The comparison is by address.
    const char *ns;        /* interned, null, or kUnknownNamespace */
    const char *text;
    int         textLen;
};

/* Result of matching a choice or a fresh group. */
enum : int { M_FATAL = -2, M_PASS = -1, M_NO = 0, M_YES = 1 };

} // namespace

/* =========================================================================
 * Names of error types and actions
 * ========================================================================= */

const char *schemaErrorTypeName(int type) {
    // Indexed directly by type, so the order has to follow the SE_ constants, with
    // SE_INVALID_JSON_TYPE as the last one. A new error type needs an entry here and a new upper
    // bound in the return below.
    static const char *const names[] = {
        "DOM_KEYCONSTRAINT", "DOM_XPATH_BOOLEAN", "MISSING_ATTRIBUTE", "MISSING_ELEMENT",
        "UNEXPECTED_TEXT", "MISSING_TEXT", "UNEXPECTED_ROOT_ELEMENT", "UNEXPECTED_ELEMENT",
        "UNKNOWN_ATTRIBUTE", "INVALID_KEYREF", "UNKNOWN_ROOT_ELEMENT", "UNKNOWN_GLOBAL_ID",
        "UNKNOWN_ID", "INVALID_ATTRIBUTE_VALUE", "INVALID_VALUE", "INVALID_JSON_TYPE"};
    return (type >= 0 && type <= SE_INVALID_JSON_TYPE) ? names[type] : "UNKNOWN";
}

const char *schemaActionName(int action) {
    // Indexed directly by action, in the order of the A_ constants up to
    // A_MATCH_DOM_XPATH_BOOLEAN. A value outside the table gives the same name as index 0.
    static const char *const names[] = {
        "NOT_USED", "MATCH_GLOBAL", "MATCH_ELEMENT_START", "MATCH_ELEMENT_END", "MATCH_TEXT",
        "MATCH_ATTRIBUTE_TEXT", "MATCH_DOM_KEYCONSTRAINT", "MATCH_DOM_XPATH_BOOLEAN"};
    return (action >= 0 && action <= A_MATCH_DOM_XPATH_BOOLEAN) ? names[action] : "NOT_USED";
}

/* =========================================================================
 * Messages
 * ========================================================================= */

static void errReserve(SchemaData *s, int n) {
    // n leaves out the terminating null, so n + 1 bytes must fit. A first message of 200 bytes
    // needs 201: the capacity starts at 128 and doubles once to 256.
    if (n + 1 <= s->errCapacity) return;
    int cap = s->errCapacity ? s->errCapacity : 128;
    while (cap < n + 1) cap *= 2;
    // The buffer may move here, so a pointer obtained earlier from schemaErrorMessage must not be
    // kept across a call that sets or extends the message.
    s->errMsg = static_cast<char *>(domRealloc(s->errMsg, (size_t)cap));
    s->errCapacity = cap;
}

// Replaces the message without touching scriptFailed; the caller sets the failure level itself. A
// negative len means that msg is null-terminated.
void schemaSetError(SchemaData *s, const char *msg, int len) {
    if (len < 0) len = (int)strlen(msg);
    errReserve(s, len);
    // memmove rather than memcpy, because msg may be a piece of the current message. Such a piece
    // already fits in the buffer, so errReserve does not move it beforehand.
    memmove(s->errMsg, msg, (size_t)len);
    s->errLen = len;
    s->errMsg[len] = '\0';
}

// Extends the message at errLen, whatever bytes lie behind it. After errLen has been set to 0 an
// append therefore starts a new message, which documentEnd relies on.
void schemaAppendError(SchemaData *s, const char *msg, int len) {
    if (len < 0) len = (int)strlen(msg);
    errReserve(s, s->errLen + len);
    memcpy(s->errMsg + s->errLen, msg, (size_t)len);
    s->errLen += len;
    s->errMsg[s->errLen] = '\0';
}

void schemaSetScriptError(SchemaData *s, const char *msg, int len) {
    schemaSetError(s, msg, len);
    // SF_SCRIPT is the level that schemaFailWith and internalError leave alone, so the message set
    // here survives the failures that follow from it while the match unwinds.
    s->scriptFailed = SF_SCRIPT;
}

const char *schemaErrorMessage(const SchemaData *s, int *len) {
    if (len) *len = s->errLen;
    // errLen decides whether there is a message, not the contents of errMsg. Setting errLen to 0
    // is how a message is withdrawn, although the old bytes are still in the buffer.
    return s->errLen ? s->errMsg : "";
}

// Records a failure unless one at SF_SCRIPT or SF_FATAL is already there; an SF_INVALID message
// may be replaced. The result is 0 so that a matcher can return the call directly as M_NO.
int schemaFailWith(SchemaData *s, const char *msg, int level) {
    if (s->scriptFailed == SF_SCRIPT || s->scriptFailed == SF_FATAL) return 0;
    schemaSetErrorStr(s, msg);
    s->scriptFailed = level;
    return 0;
}

static int internalError(SchemaData *s, const char *msg) {
    // Grammar errors are raised at script level, and the first one keeps its message. The 0
    // returned doubles as M_NO or as a failed check.
    if (s->scriptFailed != SF_SCRIPT) schemaSetScriptError(s, msg, -1);
    return 0;
}

/* =========================================================================
 * The stack
 * ========================================================================= */

static void toPool(SchemaData *s, SchemaStackEntry *e) {
    // The entry keeps its icounts array and icapacity while it is pooled, so a later interleave
    // can use the array again. Every other field is set anew by pushEntry.
    e->next = s->stackPool;
    s->stackPool = e;
}

static void releasePopped(SchemaData *s) {
    while (s->popped) {
        SchemaStackEntry *e = s->popped;
        s->popped = e->next;
        toPool(s, e);
    }
    // The mark may point at an entry that has just gone to the pool. As null it makes
    // restorePopped stop at the end of the list instead of looking for an entry that is no longer
    // there.
    s->poppedMark = nullptr;
}

static SchemaStackEntry *pushEntry(SchemaData *s, SchemaCP *cp) {
    // The popped groups describe the content of the element being left behind on the stack. Once a
    // child element opens they are not needed for it, and the list starts afresh for the new
    // element.
    if (cp->kind == CP_ELEMENT) releasePopped(s);
    SchemaStackEntry *e = s->stackPool;
    if (e) {
        s->stackPool = e->next;
    } else {
        // Zeroed memory matters here: icounts is null and icapacity 0, so the first interleave
        // that uses the entry allocates its counters.
        e = static_cast<SchemaStackEntry *>(domAllocZero(sizeof(SchemaStackEntry)));
    }
    e->particle = cp;
    e->position = 0;
    e->count = 0;
    if (cp->kind == CP_INTERLEAVE) {
        int n = cp->childCount > 0 ? cp->childCount : 1;
        // The counters are replaced rather than resized, as they start from zero anyway. An entry
        // with room for 3 is reallocated for an interleave of 5 children, but kept for one of 2,
        // where just the first 2 counters are cleared. An empty interleave still gets one slot.
        if (e->icapacity < n) {
            domFree(e->icounts);
            e->icounts = static_cast<int *>(domAlloc((size_t)n * sizeof(int)));
            e->icapacity = n;
        }
        memset(e->icounts, 0, (size_t)n * sizeof(int));
    }
    e->next = s->stack;
    s->stack = e;
    return e;
}

/* Pops the top.  A group that matched something is kept in popped (for
 * info expected and for undoing a vanished event); an element entry
 * releases them. */
static void popEntry(SchemaData *s) {
    SchemaStackEntry *e = s->stack;
    s->stack = e->next;
    if (e->particle->kind == CP_ELEMENT) {
        releasePopped(s);
        toPool(s, e);
        return;
    }
    // A group with count 0 was merely tried and took nothing, so there is nothing to undo or to
    // list and it goes straight back to the pool.
    if (e->count > 0) {
        e->next = s->popped;
        s->popped = e;
    } else {
        toPool(s, e);
    }
}

/* Puts back the groups popped during this event (the event vanished). */
static void restorePopped(SchemaData *s) {
    // The head of popped is the group popped last, which is the outermost. If A on top and then B
    // below it were popped, the list reads B, A: B is pushed first and A ends on top again, with
    // positions and counters intact. Entries from poppedMark on belong to earlier events and stay.
    while (s->popped && s->popped != s->poppedMark) {
        SchemaStackEntry *e = s->popped;
        s->popped = e->next;
        e->next = s->stack;
        s->stack = e;
    }
}

// The position alone would not do: a match of the first child leaves position 0 with count 1,
// while a fresh entry has 0 and 0.
static inline bool progressed(const SchemaStackEntry *e) { return e->position != 0 || e->count > 0; }

/* The resume rule: a matched child that cannot repeat is passed. */
static inline void resume(const SchemaStackEntry *e, const SchemaCP *body, int *pos, int *count) {
    // Works on copies and leaves the entry as it was, so a scan that fails changes nothing. With
    // position 2 and count 1, a child of max 1 gives position 3 and count 0; with max 3 the scan
    // stays at child 2 with one repetition used. The range test comes before quants is read.
    int p = e->position, c = e->count;
    if (c > 0 && p < body->childCount && c >= body->quants[p].max) {
        p++;
        c = 0;
    }
    *pos = p;
    *count = c;
}

static inline void markProgress(SchemaData *s, SchemaStackEntry *e, int j) {
    // An event that is going to vanish must not advance the grammar. finishEvent puts back popped
    // groups but no counters, so nothing may be counted in the first place.
    if (s->recoveryFlags & R_VANISH) return;
    // The count test separates a repeated match from the first one: on a fresh entry position is 0
    // as well, and a match of child 0 has to set the count to 1 by the other branch.
    if (e->position == j && e->count > 0) {
        if (e->count < SCHEMA_UNBOUNDED) e->count++;
    } else {
        e->position = j;
        e->count = 1;
    }
}

static inline void markInterleave(SchemaData *s, SchemaStackEntry *e, int k) {
    if (s->recoveryFlags & R_VANISH) return;
    // The scans of an interleave go by icounts alone. The total in count makes the entry show as
    // progressed and keeps it in the popped list when it is popped; position just remembers the
    // child matched last.
    if (e->icounts[k] < SCHEMA_UNBOUNDED) e->icounts[k]++;
    e->position = k;
    if (e->count < SCHEMA_UNBOUNDED) e->count++;
}

/* The recursion guard: the group cp already has a fresh entry above the
 * last entry that made progress. */
static bool guarded(const SchemaData *s, const SchemaCP *cp) {
    // Walks down from the top and gives up at an element or at an entry with progress, because
    // something was consumed there and a new visit is legitimate. If A begins with B and B begins
    // with A, trying A again finds the fresh A below B and answers true; without this the
    // recursion would run to SCHEMA_MAX_NESTING.
    for (const SchemaStackEntry *e = s->stack; e; e = e->next) {
        if (e->particle->kind == CP_ELEMENT || progressed(e)) return false;
        if (e->particle == cp) return true;
    }
    return false;
}

static inline bool memoUsable(const SchemaData *s, const SchemaCP *cp) {
    // A pending recovery flag can change what a match does, a side effect has to happen on every
    // trial, and on a reference cycle the outcome depends on which groups are already on the stack
    // through guarded. In those cases a stored result would be wrong.
    return s->recoveryFlags == 0 && !(cp->flags & (F_SIDE_EFFECTS | F_ON_CYCLE));
}

static inline SchemaCP *bodyOfEntry(const SchemaStackEntry *e) {
    return e->particle->kind == CP_ELEMENT ? schemaBody(e->particle) : e->particle;
}

SchemaCP *schemaTopElement(const SchemaData *s) {
    for (SchemaStackEntry *e = s->stack; e; e = e->next) {
        // Groups lying above the element are passed, so this gives the element whose content is
        // being matched, or null when none is open.
        if (e->particle->kind == CP_ELEMENT) return e->particle;
    }
    return nullptr;
}

void schemaInnermostNames(const SchemaData *s, const char **name, int *nameLen, const char **ns,
                          int *nsLen) {
    // The results point at the strings of the particle and are not copies. Without an open element
    // both pointers are null and both lengths 0.
    SchemaCP *el = schemaTopElement(s);
    *name = el ? el->name : nullptr;
    *nameLen = el && el->name ? (int)strlen(el->name) : 0;
    *ns = el ? el->nsURI : nullptr;
    *nsLen = el && el->nsURI ? (int)strlen(el->nsURI) : 0;
}

/* =========================================================================
 * Key space markers on the path
 * ========================================================================= */

static void addPendingMarker(SchemaData *s, SchemaCP *m) {
    // Markers wait in this list in the order the path meets them. A caller that gives up a path
    // cuts the list back to the length it had saved, so order and count must reflect the path
    // exactly.
    if (s->pendingMarkerCount == s->pendingMarkerCapacity) {
        s->pendingMarkerCapacity = s->pendingMarkerCapacity ? s->pendingMarkerCapacity * 2 : 16;
        s->pendingMarkers = static_cast<SchemaCP **>(domRealloc(
            s->pendingMarkers, (size_t)s->pendingMarkerCapacity * sizeof(SchemaCP *)));
    }
    s->pendingMarkers[s->pendingMarkerCount++] = m;
}

/* Applies the markers collected on the committed path; 1 when closing a
 * scope failed (message set). */
static int commitMarkers(SchemaData *s, int action, const char *text, int textLen, int silent) {
    int n = s->pendingMarkerCount;
    // The list is emptied before the markers are applied, so a failure halfway does not leave
    // markers behind that would be applied a second time. The markers before the failing one stay
    // applied and those after it are dropped.
    s->pendingMarkerCount = 0;
    for (int i = 0; i < n; i++) {
        SchemaCP *m = s->pendingMarkers[i];
        if (m->kind == CP_KEYSPACE_START) {
            schemaKeySpaceActivate(m->keySpace);
        } else if (schemaKeySpaceDeactivate(s, m->keySpace, action, text, textLen, silent)) {
            return 1;
        }
    }
    return 0;
}

/* =========================================================================
 * Recovery
 * ========================================================================= */

/* After an unexpected element: the current element is given up.  The key
 * space markers still ahead are passed silently (so the counters stay
 * balanced) and the entries are popped up to and including the element. */
static void finalizeElement(SchemaData *s, int index) {
    // First come the markers passed before the particle that failed, then, in the loop, those
    // behind it. Together they cover the rest of the element, so each scope it opened is also
    // closed.
    commitMarkers(s, A_MATCH_ELEMENT_START, nullptr, 0, 1);
    int from = index + 1;
    while (s->stack) {
        SchemaStackEntry *e = s->stack;
        SchemaCP *b = bodyOfEntry(e);
        // An interleave cannot hold key space markers (matchInterleaveStart reports them as
        // misplaced), and its position gives no order either, so there is nothing to walk.
        if (b->kind != CP_INTERLEAVE) {
            for (int k = from; k < b->childCount; k++) {
                SchemaCP *c = b->children[k];
                if (c->kind == CP_KEYSPACE_START) schemaKeySpaceActivate(c->keySpace);
                else if (c->kind == CP_KEYSPACE_END)
                    schemaKeySpaceDeactivate(s, c->keySpace, A_MATCH_ELEMENT_START, nullptr, 0, 1);
            }
        }
        // Read before popEntry, which hands the entry over to the pool or to the popped list.
        bool isElement = e->particle->kind == CP_ELEMENT;
        popEntry(s);
        if (isElement) break;
        // The entry below records the child through which the popped group was entered. If that
        // was child 2, its remaining markers start at child 3.
        from = s->stack ? s->stack->position + 1 : 0;
    }
}

static void unexpectedElementAnswer(SchemaData *s, int answer, int index) {
    if (answer == REPORT_VANISH) {
        // The element is treated as if it had not been there: the grammar position is kept, and a
        // skip depth of 1 covers the content up to the element's own end.
        s->recoveryFlags |= R_VANISH;
        s->skipDepth = 1;
    } else {
        finalizeElement(s, index);
        // Two ends are still to come: that of the unexpected element and that of the given-up
        // element, whose entry is already popped. If a further sibling follows, its start raises
        // the depth from 1 to 2 and its end lowers it to 1 again; the end of the given-up element
        // then brings it to 0.
        s->skipDepth = 2;
    }
}

// Offers an error to the report command. 1 means the error was dealt with and matching goes on as
// the recovery flags say; 0 means the caller has to fail, with or without a message already set.
// index is the child at which the scan stood, used by finalizeElement.
int schemaRecover(SchemaData *s, int type, int action, const char *name, int nameLen,
                  const char *ns, int nsLen, const char *text, int textLen, int index,
                  int force) {
    if (!s->reportCommand || !s->cbs || !s->cbs->report || s->scriptFailed) return 0;
    // Set by an earlier answer at the same element end: further errors of that end count as
    // accepted and are not reported. schemaProbeElementEnd clears the flag once the end has been
    // checked.
    if (s->recoveryFlags & R_QUIET) return 1;
    const SchemaStackEntry *top = s->stack;
    // A fresh group on top is just a trial. Its failure is not an error yet, since an enclosing
    // scan may find another way; that scan reports if it does not. Reporting here would announce
    // errors for alternatives that were never taken.
    if (!force && top && top->particle->kind != CP_ELEMENT && !progressed(top)) return 0;

    // These errors concern the element that is open rather than the one arriving, so the names
    // passed in are replaced by those of the innermost element.
    if (type == SE_MISSING_TEXT || type == SE_INVALID_KEYREF || type == SE_INVALID_VALUE
        || type == SE_INVALID_JSON_TYPE
        || (type == SE_MISSING_ELEMENT && action == A_MATCH_ELEMENT_END)) {
        schemaInnermostNames(s, &name, &nameLen, &ns, &nsLen);
    }
    /* The names shown to the report command are the error's own; the
     * event's names are put back afterwards, for a later report of the
     * same event (a missing text names the enclosing element, the element
     * that arrived must still be named after it). */
    const char *eventName = s->actionName, *eventNamespace = s->actionNamespace;
    int eventNameLen = s->actionNameLen, eventNamespaceLen = s->actionNamespaceLen;
    s->actionKind = action;
    s->actionName = name;
    s->actionNameLen = name ? nameLen : 0;
    s->actionNamespace = name ? ns : nullptr;
    s->actionNamespaceLen = name && ns ? nsLen : 0;
    s->actionText = text;
    s->actionTextLen = textLen;
    // The action fields are valid for the duration of this call. The callback reads what happened
    // from them, and its answer is one of the REPORT_ values.
    int answer = s->cbs->report(s, type);
    s->actionKind = A_NOT_USED;
    s->actionText = nullptr;
    s->actionTextLen = 0;
    s->actionName = eventName;
    s->actionNameLen = eventNameLen;
    s->actionNamespace = eventNamespace;
    s->actionNamespaceLen = eventNamespaceLen;
    if (answer == REPORT_FAILED) {
        // A message that the report command set itself at script level is kept; the general one is
        // the fallback.
        if (s->scriptFailed != SF_SCRIPT) schemaSetScriptError(s, "report command failed", -1);
        return 0;
    }
    switch (type) {
    case SE_UNEXPECTED_TEXT:
        // Whatever the answer, unexpected text is dropped: with this flag the position stays as it
        // was and finishEvent brings back the groups popped on the way.
        s->recoveryFlags |= R_VANISH;
        break;
    case SE_MISSING_ELEMENT:
        if (action == A_MATCH_ELEMENT_START) {
            // To ignore a missing element means to count it as present and offer the same event
            // again. With content a, b, c and c arriving after a, b is reported and marked as
            // matched, and the next round of schemaProbeElement matches c.
            if (answer == REPORT_IGNORE) s->recoveryFlags |= R_IGNORE_START;
            else unexpectedElementAnswer(s, answer, index);
        } else {
            s->recoveryFlags |= answer == REPORT_IGNORE ? R_IGNORE_END : R_QUIET;
        }
        break;
    case SE_MISSING_TEXT:
        if (action == A_MATCH_ELEMENT_END) {
            // With ignore the missing part is marked and the end is checked again, which allows
            // another report. With any other answer the rest of this end is accepted quietly.
            s->recoveryFlags |= answer == REPORT_IGNORE ? R_IGNORE_END : R_QUIET;
        }
        break;
    case SE_UNEXPECTED_ELEMENT:
        unexpectedElementAnswer(s, answer, index);
        break;
    // The remaining types need no flag. Their callers carry on from the return value alone, for
    // example by skipping an attribute or by taking an invalid value as matched.
    default:
        break;
    }
    return 1;
}

/* =========================================================================
 * Helpers of the walks
 * ========================================================================= */

/* Whether a text particle accepts the empty string: a pass-over check,
 * which records nothing (IDs, keys and variables stay as they are). */
static int acceptsEmpty(SchemaData *s, SchemaCP *textCp) {
    if (textCp->constraintCount == 0) return 1;
    // noRecord is a counter, not a switch, as this check can run while a caller has already turned
    // recording off.
    s->noRecord++;
    int ok = schemaCheckText(s, textCp, "", 0);
    s->noRecord--;
    return ok;
}

/* Checks delivered text against a text particle, committing the path's
 * key space markers first.  Constraints that record are first checked
 * without recording, so that a rejected text leaves no trace. */
static int textAccepts(SchemaData *s, SchemaCP *textCp, const Ev *ev, int *commitFailed) {
    *commitFailed = 0;
    if (textCp->flags & F_SIDE_EFFECTS) {
        // A dry run: neither recording nor scripts, so that a text refused here has changed
        // nothing and the caller can still try another alternative.
        s->noRecord++;
        s->noScripts++;
        int ok = schemaCheckText(s, textCp, ev->text, ev->textLen);
        s->noScripts--;
        s->noRecord--;
        if (!ok) return 0;
        // The markers go between the two runs. The recording run must see the scopes as they are
        // at this point of the path, yet they may not be switched before the text is known to fit.
        // On failure commitFailed tells the caller to stop, because scopes may already have
        // changed and no other alternative can be tried.
        if (commitMarkers(s, A_MATCH_TEXT, ev->text, ev->textLen, 0)) {
            *commitFailed = 1;
            return 0;
        }
        return schemaCheckText(s, textCp, ev->text, ev->textLen);
    }
    // Without side effects one check is enough, and the markers follow once it has succeeded.
    if (!schemaCheckText(s, textCp, ev->text, ev->textLen)) return 0;
    if (commitMarkers(s, A_MATCH_TEXT, ev->text, ev->textLen, 0)) {
        *commitFailed = 1;
        return 0;
    }
    return 1;
}

static int evalVirtual(SchemaData *s, SchemaCP *cp) {
    // Returns 1 for failure and 0 for success, the other way round from checkJson. Without a
    // callback the constraint counts as fulfilled.
    if (!s->cbs || !s->cbs->evalVirtual) return 0;
    if (s->cbs->evalVirtual(s, cp->words)) {
        if (s->scriptFailed != SF_SCRIPT) schemaSetScriptError(s, "tcl constraint failed", -1);
        return 1;
    }
    return 0;
}

/* The JSON structure of the element whose content is walked (DOM only). */
static int checkJson(SchemaData *s, SchemaCP *cp, int action) {
    domNode *node = s->insideNode;
    // With no DOM node at hand there is no JSON type to compare, and the check passes.
    if (!node) return 1;
    unsigned char want = cp->jsonType;
    if (want != JSON_NONE && want != JSON_OBJECT && want != JSON_ARRAY) {
        return internalError(s, "Internal error: invalid JSON structure type!");
    }
    // An exact comparison, so a particle that wants JSON_NONE refuses a node marked as an object
    // or an array.
    if (node->info == want) return 1;
    const char *ns = domNamespaceURI(node);
    const char *local = domGetLocalName(node->nodeName);
    if (schemaRecover(s, SE_INVALID_JSON_TYPE, action, local, (int)strlen(local), ns,
                      ns ? (int)strlen(ns) : 0, nullptr, 0, 0))
        return 1;
    if (s->scriptFailed == SF_SCRIPT) return 0;
    // Reached when the error was not recovered and no script failed. The message is the XPath of
    // the node followed by the complaint; the path string belongs to this function and is freed
    // after it has been copied.
    char *path = xpathNodeToXPath(node, 0);
    schemaSetErrorStr(s, path);
    schemaAppendErrorStr(s, ": Wrong JSON type");
    domFree(path);
    s->scriptFailed = SF_FATAL;
    return 0;
}

static bool anyMatches(const SchemaCP *any, const char *ns) {
    bool r;
    // No namespace, no set of namespaces and no flag for the empty one: the particle is
    // unrestricted and takes everything.
    if (!any->nsURI && !any->lookup && !(any->flags & F_ANY_EMPTY_NS)) return true;
    if (any->lookup) {
        // With a set, an event namespace has to be found in it by pointer. The unknown namespace
        // is ruled out before the lookup, and an event without a namespace is decided by
        // F_ANY_EMPTY_NS alone.
        r = ns ? (ns != kUnknownNamespace && schemaMapFindPtr(any->lookup, ns) != nullptr)
               : (any->flags & F_ANY_EMPTY_NS) != 0;
    } else {
        r = ns ? ns == any->nsURI : (any->flags & F_ANY_EMPTY_NS) != 0;
    }
    // F_ANY_NOT turns the answer round after it is complete. For a negated any on namespace N, an
    // element in N gives true and is refused; one in a namespace the schema does not know gives
    // false and is accepted.
    return (any->flags & F_ANY_NOT) ? !r : r;
}

static inline bool elementMatches(const SchemaCP *cp, const Ev *ev) {
    // Both comparisons are by pointer, which works because the event's strings come from the same
    // interning as the particle's. The first test keeps a null event name from equalling a
    // particle without a name.
    return ev->name && cp->name == ev->name && cp->nsURI == ev->ns;
}

static int nestingTooDeep(SchemaData *s) {
    return internalError(s, "Schema groups nested too deeply");
}

/* =========================================================================
 * Element start
 * ========================================================================= */

static int matchStartEntry(SchemaData *s, const Ev *ev, int depth);

/* An element or any accepted: the path commits. */
static int acceptElement(SchemaData *s, SchemaStackEntry *e, int j, SchemaCP *element) {
    // From here on the path is settled: scopes on it are switched first, and if that fails neither
    // progress nor the stack is touched.
    if (commitMarkers(s, A_MATCH_ELEMENT_START, nullptr, 0, 0)) return M_FATAL;
    if (e) markProgress(s, e, j);
    if (element) {
        // The element becomes the new top, so the attributes, text and children that follow are
        // matched against its content. Progress was recorded on e beforehand, as e is no longer
        // the top afterwards.
        pushEntry(s, element);
    } else {
        s->skipDepth = 1;   /* any: the content is not validated */
    }
    return M_YES;
}

/* A fresh group g: pushed and matched by match (the start or the text
 * matcher).  M_YES (it stays on the stack), M_NO, M_PASS (it can be passed
 * over empty) or M_FATAL.  The outcome of a group without side effects
 * outside reference cycles is the same whenever it is tried freshly in one
 * event, so it is memoised for the event. */
static int tryGroup(SchemaData *s, const Ev *ev, SchemaCP *g, int depth, int mode,
                    int (*match)(SchemaData *, const Ev *, int)) {
    // A group met again with nothing consumed in between could add nothing new, so it counts as
    // empty and the scan moves on.
    if (guarded(s, g)) return M_PASS;
    bool memo = memoUsable(s, g);
    // Just M_NO and M_PASS are ever stored; M_YES and M_FATAL return before the memo is written.
    if (memo && g->memoSerial == s->eventSerial && g->memoMode == mode) return g->memoResult;
    // Remembers how many markers the path had before the group. If the group does not match, those
    // collected inside are dropped; if it is passed over empty they stay, since the path really
    // leads through it.
    int marks = s->pendingMarkerCount;
    pushEntry(s, g);
    int r = match(s, ev, depth + 1);
    if (r == M_YES) return M_YES;
    popEntry(s);
    if (schemaFatal(s)) return M_FATAL;
    if (r == M_NO) {
        s->pendingMarkerCount = marks;
        // An SF_INVALID left by the failed trial says nothing about the alternatives still to
        // come. If it stayed, schemaRecover would refuse to report for the rest of the event.
        if (s->scriptFailed == SF_INVALID) s->scriptFailed = 0;
    }
    if (memo) {
        g->memoSerial = s->eventSerial;
        g->memoMode = (signed char)mode;
        g->memoResult = (signed char)r;
    }
    return r;
}

static int tryGroupStart(SchemaData *s, const Ev *ev, SchemaCP *g, int depth) {
    return tryGroup(s, ev, g, depth, MODE_START, matchStartEntry);
}

/* A particle that the grammar cannot place where it is (in a choice or an
 * interleave, reached through a pattern): an internal error. */
static int misplaced(SchemaData *s, SchemaCPKind kind, bool inChoice) {
    switch (kind) {
    case CP_CHOICE:
        internalError(s, inChoice ? "MIXED or CHOICE child of MIXED or CHOICE"
                                  : "MIXED or CHOICE child of INTERLEAVE");
        break;
    case CP_VIRTUAL:
        internalError(s, inChoice ? "Virtual constrain in MIXED or CHOICE"
                                  : "Virtual constraint child of INTERLEAVE");
        break;
    case CP_KEYSPACE_START:
    case CP_KEYSPACE_END:
        internalError(s, inChoice ? "Keyspace constrain in MIXED or CHOICE"
                                  : "Keyspace constraint child of INTERLEAVE");
        break;
    case CP_JSON_STRUCTURE:
        // In a choice this is raised at SF_FATAL, in an interleave through internalError at
        // SF_SCRIPT. Either way the message is set, and M_FATAL keeps the caller from trying
        // further alternatives.
        if (inChoice) schemaFailWith(s, "JSON structure constrain in MIXED or CHOICE", SF_FATAL);
        else internalError(s, "JSON structure constraint child of INTERLEAVE");
        break;
    default:
        internalError(s, "Invalid CTYPE in MIXED or CHOICE");
        break;
    }
    return M_FATAL;
}

/* A choice at element start. */
static int matchChoiceStart(SchemaData *s, const Ev *ev, SchemaStackEntry *e, int j,
                            SchemaCP *ch, int depth) {
    // A choice with a lookup is decided by the map alone, without a walk over its children. The
    // map is keyed by name, so the namespace still has to be compared, and a mismatch means that
    // the choice does not fit.
    if (ch->lookup) {
        if (!ev->name) return M_NO;
        SchemaMapEntry *me = schemaMapFindPtr(ch->lookup, ev->name);
        if (me) {
            SchemaCP *cand = static_cast<SchemaCP *>(me->value);
            if (cand->nsURI == ev->ns) return acceptElement(s, e, j, cand);
        }
        return M_NO;
    }
    // An alternative that can be empty is noted but does not end the search: a later one may take
    // the element, and that has precedence over passing the choice.
    bool passable = false;
    for (int k = 0; k < ch->childCount; k++) {
        SchemaCP *a = ch->children[k];
        switch (a->kind) {
        case CP_ANY:
            if (anyMatches(a, ev->ns)) return acceptElement(s, e, j, nullptr);
            break;
        case CP_ELEMENT:
            if (elementMatches(a, ev)) return acceptElement(s, e, j, a);
            break;
        case CP_TEXT:
            break;
        case CP_PATTERN:
        case CP_INTERLEAVE: {
            int r = tryGroupStart(s, ev, a, depth);
            if (r == M_YES) {
                // Progress is counted for the choice as child j of e, not for the alternative. Its
                // quantifier thus counts rounds of the choice, and each round may pick a different
                // alternative.
                markProgress(s, e, j);
                return M_YES;
            }
            if (r == M_FATAL) return M_FATAL;
            if (r == M_PASS) passable = true;
            break;
        }
        default:
            return misplaced(s, a->kind, true);
        }
    }
    return passable ? M_PASS : M_NO;
}

static int matchInterleaveStart(SchemaData *s, const Ev *ev, SchemaStackEntry *e, int depth) {
    SchemaCP *p = e->particle;
    // The order of children is free, so a child that is still required is no error until every
    // other child has been tried. Just the first of them is remembered for the report.
    int firstMissing = -1;
    for (int k = 0; k < p->childCount; k++) {
        SchemaCP *c = p->children[k];
        SchemaQuant q = p->quants[k];
        int n = e->icounts[k];
        // A child that has reached its maximum cannot take the event and cannot be missing either.
        if (n >= q.max) continue;
        bool passed = false;
        switch (c->kind) {
        case CP_ANY:
            if (anyMatches(c, ev->ns)) {
                if (commitMarkers(s, A_MATCH_ELEMENT_START, nullptr, 0, 0)) return M_NO;
                markInterleave(s, e, k);
                s->skipDepth = 1;
                return M_YES;
            }
            break;
        case CP_ELEMENT:
            if (elementMatches(c, ev)) {
                if (commitMarkers(s, A_MATCH_ELEMENT_START, nullptr, 0, 0)) return M_NO;
                markInterleave(s, e, k);
                pushEntry(s, c);
                return M_YES;
            }
            break;
        case CP_PATTERN:
        case CP_INTERLEAVE: {
            int r = tryGroupStart(s, ev, c, depth);
            if (r == M_YES) {
                markInterleave(s, e, k);
                return M_YES;
            }
            // The failure is already recorded, so M_NO is enough: tryGroup looks at schemaFatal
            // after the match and turns it into M_FATAL for the levels above.
            if (r == M_FATAL) return M_NO;
            if (r == M_PASS) passed = true;
            break;
        }
        case CP_TEXT:
            if (acceptsEmpty(s, c)) passed = true;
            if (schemaFatal(s)) return M_NO;
            break;
        default:
            misplaced(s, c->kind, false);
            return M_NO;
        }
        // An unmet minimum counts as missing unless the child can be empty. With a, b and c
        // required once each and a already matched, an unknown element leaves firstMissing at 1,
        // the index of b.
        if (!passed && n < q.min && firstMissing < 0) firstMissing = k;
    }
    // Nothing required is open, so the interleave may end here and the enclosing entry gets the
    // event.
    if (firstMissing < 0) return M_PASS;
    if (!schemaRecover(s, SE_MISSING_ELEMENT, A_MATCH_ELEMENT_START, s->actionName,
                       s->actionNameLen, s->actionNamespace, s->actionNamespaceLen, nullptr, 0,
                       firstMissing))
        return M_NO;
    // The ignored child is counted as if it had come, so the next round reports the following gap
    // or lets the group end. Without the count the same child would be reported for ever.
    if ((s->recoveryFlags & R_IGNORE_START) && s->stack == e) markInterleave(s, e, firstMissing);
    return M_YES;
}

/* Where a scan of the top entry starts: its body, the child and the
 * repetitions of it (the resume rule).  SCAN_INTERLEAVE for an interleave,
 * which is scanned as a whole; SCAN_FAILED with the message set. */
enum { SCAN_SEQUENCE, SCAN_INTERLEAVE, SCAN_FAILED };
static int beginScan(SchemaData *s, int depth, SchemaStackEntry **e, SchemaCP **b, int *j,
                     int *c) {
    // depth counts groups entered within one event, not document levels. The comma expression sets
    // the message and still yields the scan's own failure code.
    if (depth > SCHEMA_MAX_NESTING) return nestingTooDeep(s), SCAN_FAILED;
    *e = s->stack;
    SchemaCP *p = (*e)->particle;
    // b, j and c are not filled in for an interleave, so the caller must not use them in that
    // case.
    if (p->kind == CP_INTERLEAVE) return SCAN_INTERLEAVE;
    if (p->kind != CP_ELEMENT && p->kind != CP_PATTERN) {
        internalError(s, "Invalid CTYPE onto the validation stack!");
        return SCAN_FAILED;
    }
    *b = bodyOfEntry(*e);
    resume(*e, *b, j, c);
    return SCAN_SEQUENCE;
}

/* Matches an element start at the top entry: M_YES, M_NO, or M_PASS (a
 * group that cannot take it but may end here). */
static int matchStartEntry(SchemaData *s, const Ev *ev, int depth) {
    SchemaStackEntry *e;
    SchemaCP *b;
    int j, c;
    switch (beginScan(s, depth, &e, &b, &j, &c)) {
    case SCAN_INTERLEAVE: return matchInterleaveStart(s, ev, e, depth);
    case SCAN_FAILED: return M_NO;
    default: break;
    }
    SchemaCP *p = e->particle;
    // c holds the repetitions of the child at which the scan resumes. Children after it have not
    // been matched yet, hence the reset to 0 at every step.
    for (; j < b->childCount; j++, c = 0) {
        SchemaCP *child = b->children[j];
        SchemaQuant q = b->quants[j];
        bool passed = false;
        switch (child->kind) {
        case CP_ANY:
            // acceptElement gives M_YES or M_FATAL, and the comparison turns these into 1 and 0,
            // which are M_YES and M_NO. The cause of a failure is kept in the schema data.
            if (anyMatches(child, ev->ns)) return acceptElement(s, e, j, nullptr) == M_YES;
            break;
        case CP_ELEMENT:
            if (elementMatches(child, ev)) return acceptElement(s, e, j, child) == M_YES;
            break;
        case CP_CHOICE: {
            int r = matchChoiceStart(s, ev, e, j, child, depth);
            if (r == M_YES) return M_YES;
            if (r == M_FATAL) return M_NO;
            if (r == M_PASS) passed = true;
            break;
        }
        case CP_PATTERN:
        case CP_INTERLEAVE: {
            int r = tryGroupStart(s, ev, child, depth);
            if (r == M_YES) {
                markProgress(s, e, j);
                return M_YES;
            }
            if (r == M_FATAL) return M_NO;
            if (r == M_PASS) passed = true;
            break;
        }
        case CP_TEXT:
            if (acceptsEmpty(s, child)) {
                passed = true;
            } else {
                if (schemaFatal(s)) return M_NO;
                // An element arrives where text is required. If the report command accepts this,
                // the scan goes on to the next child within the same call, so the element can
                // still be matched.
                if (!schemaRecover(s, SE_MISSING_TEXT, A_MATCH_ELEMENT_START, nullptr, 0,
                                   nullptr, 0, nullptr, 0, j))
                    return M_NO;
                passed = true;
            }
            break;
        case CP_VIRTUAL:
            if (evalVirtual(s, child)) return M_NO;
            passed = true;
            break;
        case CP_KEYSPACE_START:
        case CP_KEYSPACE_END:
            // Not applied yet: this scan may fail or end in another branch. The marker takes
            // effect when an element or text is accepted further along the path.
            addPendingMarker(s, child);
            passed = true;
            break;
        case CP_JSON_STRUCTURE:
            if (!checkJson(s, child, A_MATCH_ELEMENT_START)) return M_NO;
            passed = true;
            break;
        }
        // The child could not take the element and cannot be passed. With a minimum of 2, a count
        // of 1 ends up here, while with a count of 2 the scan moves on to the next child.
        if (!passed && c < q.min) {
            if (!schemaRecover(s, SE_MISSING_ELEMENT, A_MATCH_ELEMENT_START, s->actionName,
                               s->actionNameLen, s->actionNamespace, s->actionNamespaceLen,
                               nullptr, 0, j))
                return M_NO;
            // Progress is marked just for an ignored gap. After the other answers the element is
            // either vanishing or already given up, and in the latter case e has been popped and
            // must not be touched.
            if ((s->recoveryFlags & R_IGNORE_START) && !(s->recoveryFlags & R_VANISH)
                && s->stack == e)
                markProgress(s, e, j);
            // M_YES stands for handled, not necessarily for matched. schemaProbeElement looks at
            // R_IGNORE_START to find out whether the same element has to be offered again.
            return M_YES;
        }
    }
    // An element, unlike a group, cannot simply end here, since its end is a separate event; the
    // arriving child is therefore unexpected. The index behind the last child tells
    // finalizeElement that no markers are left in this entry.
    if (p->kind == CP_ELEMENT) {
        return schemaRecover(s, SE_UNEXPECTED_ELEMENT, A_MATCH_ELEMENT_START, s->actionName,
                             s->actionNameLen, s->actionNamespace, s->actionNamespaceLen,
                             nullptr, 0, b->childCount)
                   ? M_YES
                   : M_NO;
    }
    return M_PASS;
}

/* =========================================================================
 * Event set-up
 * ========================================================================= */

static void beginEvent(SchemaData *s) {
    // Changed definitions make the results of the analysis stale, and the matchers depend on them
    // through the flags read by memoUsable. The refresh has to come before the first match of the
    // event.
    if (s->analysisGeneration != s->defGeneration) schemaAnalyze(s);
    // Raising the serial invalidates the memos of the previous event at once, without visiting the
    // particles.
    s->eventSerial++;
    if (s->eventSerial == 0) {
        /* wrapped: forget every memo */
        for (int i = 0; i < s->particleCount; i++) s->particles[i]->memoSerial = 0;
        s->eventSerial = 1;
    }
    // Groups popped from now on lie above this mark, which is how restorePopped tells this event's
    // groups from older ones.
    s->poppedMark = s->popped;
    s->pendingMarkerCount = 0;
    s->scriptFailed = 0;   /* a new event: earlier failures were reported */
}

/* The end of an event that was accepted: a vanished event leaves no trace. */
static void finishEvent(SchemaData *s) {
    // Groups that passed the event on were popped before it was found to be unwanted. Bringing
    // them back lets the next event start from the same place as this one.
    if (s->recoveryFlags & R_VANISH) {
        restorePopped(s);
        s->recoveryFlags &= ~R_VANISH;
    }
    s->pendingMarkerCount = 0;
    if (s->scriptFailed == SF_INVALID) s->scriptFailed = 0;
}

/* Failing a probe: the message stays; returns 1. */
static int probeFailed(SchemaData *s, const char *msg) {
    // A failure recorded deeper down has the more precise message, so the general text is used
    // only when there is none.
    if (msg && !s->scriptFailed) {
        schemaSetErrorStr(s, msg);
        s->scriptFailed = SF_INVALID;
    }
    return 1;
}

// Marks the schema as busy while a probe runs. Callbacks may call back into the schema: new probes
// are refused at their entry, and a reset is put off by schemaResetState and carried out here when
// the outermost scope ends, so the stack is not torn down under a running match.
struct ProbeScope {
    SchemaData *s;
    explicit ProbeScope(SchemaData *sd) : s(sd) { s->inProbe++; }
    ~ProbeScope() {
        if (--s->inProbe == 0 && s->resetPending) schemaResetState(s);
    }
};

static int documentEnd(SchemaData *s);

int schemaProbeElement(SchemaData *s, const char *name, int nameLen, const char *ns, int nsLen) {
    if (s->inProbe) return probeFailed(s, "The schema command is busy");
    // Inside skipped content elements are merely counted, so that the matching end can be
    // recognised. Returns 0 when the event is accepted and 1 when it fails.
    if (s->skipDepth > 0) {
        s->skipDepth++;
        return 0;
    }
    if (s->validationState == VALIDATION_FINISHED) {
        schemaSetErrorStr(s, "Validation finished.");
        return 1;
    }
    if (s->validationState == VALIDATION_ERROR) return 1;
    ProbeScope scope(s);
    beginEvent(s);

    Ev ev;
    ev.text = nullptr;
    ev.textLen = 0;
    s->actionName = name;
    s->actionNameLen = nameLen;
    s->actionNamespace = nsLen ? ns : nullptr;
    s->actionNamespaceLen = nsLen;
    SchemaName *sn = nullptr;
    if (nsLen) {
        ev.ns = schemaFindNamespace(s, ns, nsLen);
        // The namespace is given but unknown. The name lookup below is then left out, since no
        // element particle could match, and ev.name stays null.
        if (!ev.ns) ev.ns = kUnknownNamespace;
    } else {
        ev.ns = nullptr;
    }
    if (ev.ns != kUnknownNamespace) sn = schemaFindName(s, name, nameLen);
    ev.name = sn ? sn->str : nullptr;

    if (s->validationState == VALIDATION_READY) {
        s->validationState = VALIDATION_ACTIVE;
        if (s->startName) {
            // name comes with a length and is compared by length and bytes, as it need not be
            // null-terminated.
            bool nameDiffers = nameLen != (int)strlen(s->startName)
                               || memcmp(name, s->startName, (size_t)nameLen) != 0;
            // The first part compares having a namespace with having none, the second the interned
            // pointers. An unknown namespace is not null, so it differs from a start element
            // without a namespace as well as from one with any known namespace.
            bool nsDiffers = (s->startNamespace == nullptr) != (ev.ns == nullptr)
                             || (ev.ns && ev.ns != s->startNamespace);
            if (nameDiffers || nsDiffers) {
                if (schemaRecover(s, SE_UNEXPECTED_ROOT_ELEMENT, A_MATCH_ELEMENT_START, name,
                                  nameLen, s->actionNamespace, nsLen, nullptr, 0, 0)) {
                    /* The wrong document element is skipped with its
                     * content; its end finishes the validation. */
                    s->skipDepth = 1;
                    return 0;
                }
                return probeFailed(s, nameDiffers ? "Root element doesn't match"
                                                  : "Root element namespace doesn't match");
            }
        }
        // Elements that share the name are chained through sameName. The first one with the right
        // namespace that is neither a forward declaration nor a mere name becomes the document
        // element.
        for (SchemaCP *cp = sn ? sn->elements : nullptr; cp; cp = cp->sameName) {
            if (cp->nsURI == ev.ns && !(cp->flags & (F_FORWARD | F_NAME_ONLY))) {
                pushEntry(s, cp);
                return 0;
            }
        }
        if (schemaRecover(s, SE_UNKNOWN_ROOT_ELEMENT, A_MATCH_ELEMENT_START, name, nameLen,
                          s->actionNamespace, nsLen, nullptr, 0, 0)) {
            // The stack stays empty while the unknown element is skipped. schemaProbeElementEnd
            // recognises this state when the depth is back at 0 and finishes the document from
            // there.
            s->skipDepth = 1;
            return 0;
        }
        return probeFailed(s, "Unknown element");
    }

    // Each round offers the element to the top entry. A group that may end is popped and its
    // parent tried; an ignored gap has moved the position on and the same entry is tried again.
    // Markers collected in one round are kept for the next, as they lie on the same path.
    for (;;) {
        if (!s->stack) return probeFailed(s, "Validation finished.");
        int r = matchStartEntry(s, &ev, 0);
        if (r == M_PASS) {
            popEntry(s);
            continue;
        }
        if (r == M_YES) {
            if (s->recoveryFlags & R_IGNORE_START) {
                s->recoveryFlags &= ~R_IGNORE_START;
                continue;
            }
            finishEvent(s);
            return 0;
        }
        if (s->scriptFailed) return 1;
        // Reached when no message has been set deeper down. It takes the form: Element "ns:name"
        // doesn't match, with the prefix left out when there is no namespace.
        schemaSetErrorStr(s, "Element \"");
        if (nsLen) {
            schemaAppendError(s, ns, nsLen);
            schemaAppendError(s, ":", 1);
        }
        schemaAppendError(s, name, nameLen);
        schemaAppendErrorStr(s, "\" doesn't match");
        s->scriptFailed = SF_INVALID;
        return 1;
    }
}

/* =========================================================================
 * Attributes
 * ========================================================================= */

static void appendQName(SchemaData *s, const char *ns, int nsLen, const char *name, int nameLen) {
    if (ns && nsLen) {
        schemaAppendError(s, ns, nsLen);
        schemaAppendError(s, ":", 1);
    }
    schemaAppendError(s, name, nameLen);
}

int schemaNeedsAttributeProbe(const SchemaData *s) {
    // True just for an element on top of the stack that has required attributes. The question
    // makes sense directly after the element's start, before text or children put a group on top.
    if (s->skipDepth > 0 || !s->stack) return 0;
    SchemaCP *top = s->stack->particle;
    if (top->kind != CP_ELEMENT) return 0;
    return schemaBody(top)->requiredCount > 0;
}

int schemaProbeAttributes(SchemaData *s, const SchemaAttrEvent *atts, int count, int style) {
    // Belongs between the start of an element and its content, while that element is the top
    // entry. If the element is being skipped or a group is on top, nothing is checked and the
    // result is 0.
    if (s->inProbe) return probeFailed(s, "The schema command is busy");
    if (s->skipDepth > 0 || !s->stack || s->validationState != VALIDATION_ACTIVE) return 0;
    SchemaCP *top = s->stack->particle;
    if (top->kind != CP_ELEMENT) return 0;
    ProbeScope scope(s);
    SchemaCP *b = schemaBody(top);
    // A declaration counts as seen when its seen field equals this serial, so the marks of the
    // previous call need no clearing. When the serial wraps to 0 they are cleared once and
    // counting starts at 1.
    uint32_t serial = ++s->attrSerial;
    if (serial == 0) {
        for (int i = 0; i < s->particleCount; i++) {
            for (int k = 0; k < s->particles[i]->attrCount; k++) s->particles[i]->attrs[k]->seen = 0;
        }
        serial = s->attrSerial = 1;
    }
    /* Every failure leaves the schema in its error state. */
    auto failed = [s]() {
        if (!s->scriptFailed) s->scriptFailed = SF_INVALID;
        s->validationState = VALIDATION_ERROR;
        return 1;
    };
    int found = 0;
    for (int i = 0; i < count; i++) {
        const SchemaAttrEvent *a = &atts[i];
        SchemaAttr *decl = nullptr;
        const char *ns = nullptr;
        bool known = true;
        // An attribute namespace that the schema does not know rules out a declaration at once;
        // the attribute is then treated as unknown rather than looked up without its namespace.
        if (a->ns && a->nsLen) {
            ns = schemaFindNamespace(s, a->ns, a->nsLen);
            if (!ns) known = false;
        }
        if (known) {
            SchemaName *n = schemaFindName(s, a->name, a->nameLen);
            if (n) decl = schemaFindAttr(b, n->str, ns);
        }
        if (!decl) {
            if (schemaRecover(s, SE_UNKNOWN_ATTRIBUTE, A_MATCH_ELEMENT_START, a->name, a->nameLen,
                              a->nsLen ? a->ns : nullptr, a->nsLen, nullptr, 0, 0))
                continue;
            if (s->scriptFailed) return failed();
            schemaSetErrorStr(s, "Unknown attribute \"");
            appendQName(s, a->ns, a->nsLen, a->name, a->nameLen);
            schemaAppendError(s, "\"", 1);
            return failed();
        }
        // A declaration without constraints takes any value. If a bad value is accepted by the
        // report command, the attribute still counts as present below, so it is not reported a
        // second time as missing.
        if (decl->cp && decl->cp->constraintCount
            && !schemaCheckText(s, decl->cp, a->value, a->valueLen)) {
            if (s->scriptFailed == SF_SCRIPT) return failed();
            if (!schemaRecover(s, SE_INVALID_ATTRIBUTE_VALUE, A_MATCH_ATTRIBUTE_TEXT, a->name,
                               a->nameLen, a->nsLen ? a->ns : nullptr, a->nsLen, a->value,
                               a->valueLen, 0)) {
                /* a failed report command keeps its own message */
                if (s->scriptFailed) return failed();
                schemaSetErrorStr(s, "Attribute value doesn't match for attribute '");
                appendQName(s, a->ns, a->nsLen, a->name, a->nameLen);
                schemaAppendError(s, "'", 1);
                return failed();
            }
        }
        /* Each declaration counts once, however often it is given. */
        if (decl->required && decl->seen != serial) {
            decl->seen = serial;
            found++;
        }
    }
    // Each required declaration was counted once at most, so equal numbers mean that none is
    // missing and the search for names can be left out.
    if (found == b->requiredCount) return 0;
    if (style == 1) {
        /* the event method */
        schemaSetErrorStr(s, "Missing mandatory attribute(s)");
        return failed();
    }
    bool missing = false;
    // The message is begun before it is known whether any name will follow. With two attributes
    // missing it ends up as: Missing mandatory attribute(s): id ns:ref.
    schemaSetErrorStr(s, "Missing mandatory attribute(s):");
    for (int i = 0; i < b->attrCount; i++) {
        SchemaAttr *d = b->attrs[i];
        if (!d->required || d->seen == serial) continue;
        int nsLen = d->nsURI ? (int)strlen(d->nsURI) : 0;
        if (schemaRecover(s, SE_MISSING_ATTRIBUTE, A_MATCH_ELEMENT_START, d->name,
                          (int)strlen(d->name), d->nsURI, nsLen, nullptr, 0, 0))
            continue;
        if (s->scriptFailed == SF_SCRIPT) return failed();
        schemaAppendError(s, " ", 1);
        appendQName(s, d->nsURI, nsLen, d->name, (int)strlen(d->name));
        missing = true;
    }
    // Every missing attribute was accepted by the report command, so the message begun above is
    // withdrawn again.
    if (!missing) {
        s->errLen = 0;
        return 0;
    }
    return failed();
}

/* =========================================================================
 * Text
 * ========================================================================= */

static int matchTextEntry(SchemaData *s, const Ev *ev, int depth);

static int unexpectedText(SchemaData *s, const Ev *ev) {
    // M_YES means that the text is dropped, not matched: schemaRecover has set R_VANISH. Otherwise
    // the result of schemaFailWith is 0, which is M_NO.
    if (schemaRecover(s, SE_UNEXPECTED_TEXT, A_MATCH_TEXT, nullptr, 0, nullptr, 0, ev->text,
                      ev->textLen, 0))
        return M_YES;
    return schemaFailWith(s, "Unexpected text content");
}

static int tryGroupText(SchemaData *s, const Ev *ev, SchemaCP *g, int depth) {
    return tryGroup(s, ev, g, depth, MODE_TEXT, matchTextEntry);
}

/* Text against a text particle at child j of e. */
static int takeText(SchemaData *s, const Ev *ev, SchemaStackEntry *e, int j, SchemaCP *t) {
    int commitFailed;
    if (t->constraintCount == 0) {
        if (commitMarkers(s, A_MATCH_TEXT, ev->text, ev->textLen, 0)) return M_NO;
        markProgress(s, e, j);
        return M_YES;
    }
    if (textAccepts(s, t, ev, &commitFailed)) {
        markProgress(s, e, j);
        return M_YES;
    }
    // After a failed marker commit or a fatal error the text must not be offered for recovery, as
    // the message and the state already belong to that failure.
    if (commitFailed || schemaFatal(s)) return M_NO;
    if (s->scriptFailed) return M_NO;
    if (schemaRecover(s, SE_INVALID_VALUE, A_MATCH_TEXT, nullptr, 0, nullptr, 0, ev->text,
                      ev->textLen, j)) {
        // An invalid value that the report command accepts still fills the place of the text
        // particle; otherwise the same particle would be reported as missing later on.
        markProgress(s, e, j);
        return M_YES;
    }
    return schemaFailWith(s, "Invalid text content");
}

static int matchChoiceText(SchemaData *s, const Ev *ev, SchemaStackEntry *e, int j, SchemaCP *ch,
                           int depth) {
    bool passable = false;
    for (int k = 0; k < ch->childCount; k++) {
        SchemaCP *a = ch->children[k];
        switch (a->kind) {
        case CP_ANY:
        case CP_ELEMENT:
            break;
        case CP_TEXT: {
            int commitFailed;
            // commitFailed is written by textAccepts alone. The check further down is reached just
            // when textAccepts ran and refused the text, so the value is set by then.
            if (a->constraintCount == 0 || textAccepts(s, a, ev, &commitFailed)) {
                // textAccepts applies the markers itself. An unconstrained text does not go
                // through it and has to commit them here, or the scopes on the path would stay
                // unswitched.
                if (a->constraintCount == 0
                    && commitMarkers(s, A_MATCH_TEXT, ev->text, ev->textLen, 0))
                    return M_FATAL;
                markProgress(s, e, j);
                return M_YES;
            }
            if (commitFailed || schemaFatal(s)) return M_FATAL;
            break;
        }
        case CP_PATTERN:
        case CP_INTERLEAVE: {
            int r = tryGroupText(s, ev, a, depth);
            if (r == M_YES) {
                markProgress(s, e, j);
                return M_YES;
            }
            if (r == M_FATAL) return M_FATAL;
            if (r == M_PASS) passable = true;
            break;
        }
        default:
            return misplaced(s, a->kind, true);
        }
    }
    return passable ? M_PASS : M_NO;
}

static int matchInterleaveText(SchemaData *s, const Ev *ev, SchemaStackEntry *e, int depth) {
    SchemaCP *p = e->particle;
    bool incomplete = false;
    for (int k = 0; k < p->childCount; k++) {
        SchemaCP *c = p->children[k];
        SchemaQuant q = p->quants[k];
        int n = e->icounts[k];
        if (n >= q.max) continue;
        bool passed = false;
        switch (c->kind) {
        case CP_PATTERN:
        case CP_INTERLEAVE: {
            int r = tryGroupText(s, ev, c, depth);
            if (r == M_YES) {
                markInterleave(s, e, k);
                return M_YES;
            }
            if (r == M_FATAL) return M_NO;
            if (r == M_PASS) passed = true;
            break;
        }
        case CP_TEXT: {
            int commitFailed = 0;
            if (c->constraintCount == 0 || textAccepts(s, c, ev, &commitFailed)) {
                if (c->constraintCount == 0
                    && commitMarkers(s, A_MATCH_TEXT, ev->text, ev->textLen, 0))
                    return M_NO;
                markInterleave(s, e, k);
                return M_YES;
            }
            if (commitFailed || schemaFatal(s)) return M_NO;
            // The text did not fit this particle, but a particle that accepts the empty string can
            // be left unused, so it does not make the interleave incomplete.
            if (acceptsEmpty(s, c)) passed = true;
            break;
        }
        case CP_CHOICE:
        case CP_KEYSPACE_START:
        case CP_KEYSPACE_END:
        case CP_JSON_STRUCTURE:
            misplaced(s, c->kind, false);
            return M_NO;
        default:
            break;
        }
        if (!passed && n < q.min) incomplete = true;
    }
    // No child could take the text and at least one is still required, so the group cannot end and
    // hand the text to its parent either.
    if (incomplete) return unexpectedText(s, ev);
    return M_PASS;
}

static int matchTextEntry(SchemaData *s, const Ev *ev, int depth) {
    SchemaStackEntry *e;
    SchemaCP *b;
    int j, c;
    switch (beginScan(s, depth, &e, &b, &j, &c)) {
    case SCAN_INTERLEAVE: return matchInterleaveText(s, ev, e, depth);
    case SCAN_FAILED: return M_NO;
    default: break;
    }
    SchemaCP *p = e->particle;
    for (; j < b->childCount; j++, c = 0) {
        SchemaCP *child = b->children[j];
        SchemaQuant q = b->quants[j];
        switch (child->kind) {
        case CP_ANY:
        case CP_ELEMENT:
            // A required element or any particle stands in the way of the text. An optional or
            // already satisfied one is passed, and the text is tried against what comes next.
            if (c < q.min) return unexpectedText(s, ev);
            break;
        case CP_CHOICE: {
            // Mixed content takes any text directly, without trying its alternatives, and the text
            // counts as one round of the choice.
            if (child->flags & F_MIXED) {
                if (commitMarkers(s, A_MATCH_TEXT, ev->text, ev->textLen, 0)) return M_NO;
                markProgress(s, e, j);
                return M_YES;
            }
            /* a choice or group that can be empty is passed over, as at
             * an element start */
            int r = matchChoiceText(s, ev, e, j, child, depth);
            if (r == M_YES) return M_YES;
            if (r == M_FATAL) return M_NO;
            if (r != M_PASS && c < q.min) return unexpectedText(s, ev);
            break;
        }
        case CP_PATTERN:
        case CP_INTERLEAVE: {
            int r = tryGroupText(s, ev, child, depth);
            if (r == M_YES) {
                markProgress(s, e, j);
                return M_YES;
            }
            if (r == M_FATAL) return M_NO;
            if (r != M_PASS && c < q.min) return unexpectedText(s, ev);
            break;
        }
        case CP_TEXT:
            // The first text particle reached decides. If it refuses the text, the scan does not
            // go on to later particles of the same content.
            return takeText(s, ev, e, j, child);
        case CP_VIRTUAL:
            if (evalVirtual(s, child)) return M_NO;
            break;
        case CP_KEYSPACE_START:
        case CP_KEYSPACE_END:
            addPendingMarker(s, child);
            break;
        case CP_JSON_STRUCTURE:
            if (!checkJson(s, child, A_MATCH_TEXT)) return M_NO;
            break;
        }
    }
    if (p->kind == CP_ELEMENT) return unexpectedText(s, ev);
    return M_PASS;
}

static inline bool onlyWhiteSpace(const char *t, int len) {
    // Text of length 0 counts as white space too. The four characters are the ones XML defines as
    // white space.
    for (int i = 0; i < len; i++) {
        char c = t[i];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
    }
    return true;
}

int schemaProbeText(SchemaData *s, const char *text, int len, const int *onlyWS) {
    if (s->inProbe) return probeFailed(s, "The schema command is busy");
    if (s->skipDepth > 0) return 0;
    if (s->validationState == VALIDATION_READY) {
        schemaSetErrorStr(s, "No validation started");
        return 1;
    }
    if (s->validationState == VALIDATION_FINISHED) {
        schemaSetErrorStr(s, "Validation finished");
        return 1;
    }
    if (s->validationState == VALIDATION_ERROR) return 1;
    if (!s->stack) return 0;
    SchemaCP *b = bodyOfEntry(s->stack);
    // In an element with text content alone, white space is data and has to be checked. Elsewhere
    // text that is just white space is taken as layout and ignored, without starting an event.
    // onlyWS, when given, replaces the test of the characters.
    if (b->flags & F_TEXT_ONLY && s->stack->particle->kind == CP_ELEMENT) {
        if (len == 0 && b->childCount == 0) return 0;
    } else if (onlyWS ? *onlyWS : onlyWhiteSpace(text, len)) {
        return 0;
    }
    ProbeScope scope(s);
    beginEvent(s);
    // A text event has no name of its own; the fields are cleared so that a report does not show
    // the name of an earlier element.
    s->actionName = nullptr;
    s->actionNameLen = 0;
    s->actionNamespace = nullptr;
    s->actionNamespaceLen = 0;
    Ev ev{nullptr, nullptr, text, len};
    for (;;) {
        int r = matchTextEntry(s, &ev, 0);
        // The group on top may end, so the text goes to the entry below it. An element entry never
        // gives M_PASS: it takes the text, reports it as unexpected or fails.
        if (r == M_PASS) {
            popEntry(s);
            if (!s->stack) return probeFailed(s, "Text content doesn't match");
            continue;
        }
        if (r == M_YES) {
            finishEvent(s);
            return 0;
        }
        return probeFailed(s, "Text content doesn't match");
    }
}

/* =========================================================================
 * Element end
 * ========================================================================= */

static int checkEndEntry(SchemaData *s, int depth);

/* Whether a choice can be passed over at an element end. */
static int choiceCanBeEmpty(SchemaData *s, SchemaCP *ch, int depth) {
    if (ch->flags & F_MIXED) {
        /* mixed content: only text alternatives can be empty */
    }
    // The first alternative that can be empty settles the question. The result is 1 if there is
    // one, 0 if there is none and M_FATAL after an error.
    for (int k = 0; k < ch->childCount; k++) {
        SchemaCP *a = ch->children[k];
        switch (a->kind) {
        case CP_ANY:
        case CP_ELEMENT:
            break;
        case CP_TEXT:
            if (acceptsEmpty(s, a)) return 1;
            if (schemaFatal(s)) return M_FATAL;
            break;
        case CP_PATTERN:
        case CP_INTERLEAVE: {
            if (guarded(s, a)) return 1;
            bool memo = memoUsable(s, a);
            if (memo && a->memoSerial == s->eventSerial && a->memoMode == MODE_END) {
                if (a->memoResult == M_PASS) return 1;
                break;
            }
            int marks = s->pendingMarkerCount;
            pushEntry(s, a);
            int r = checkEndEntry(s, depth + 1);
            // At an element end a group is pushed just to look at it, so it is popped again
            // whatever the result.
            popEntry(s);
            if (schemaFatal(s)) return M_FATAL;
            // The markers of a group count just when it is the alternative passed over empty;
            // those of a rejected alternative are not on the path.
            if (r != -1) s->pendingMarkerCount = marks;
            if (memo) {
                a->memoSerial = s->eventSerial;
                a->memoMode = MODE_END;
                a->memoResult = (signed char)(r == -1 ? M_PASS : M_NO);
            }
            if (r == -1) return 1;
            break;
        }
        default:
            internalError(s, "Invalid CTYPE in MIXED or CHOICE");
            return M_FATAL;
        }
    }
    return 0;
}

/* Checks the end of the top entry: 1 element complete, -1 group complete,
 * 2 recovered by "ignore" (check again), 0 failure. */
static int checkEndEntry(SchemaData *s, int depth) {
    if (depth > SCHEMA_MAX_NESTING) return nestingTooDeep(s);
    SchemaStackEntry *e = s->stack;
    SchemaCP *p = e->particle;
    bool interleave = p->kind == CP_INTERLEAVE;
    SchemaCP *b = bodyOfEntry(e);
    int j, c;
    if (interleave) {
        if (b->childCount == 0) return -1;
        // An interleave has no current child. Every child is checked from the first on, against
        // its own counter, which the loop loads from icounts.
        j = 0;
        c = 0;
    } else {
        resume(e, b, &j, &c);
    }
    for (; j < b->childCount; j++, c = 0) {
        if (interleave) c = e->icounts[j];
        SchemaCP *child = b->children[j];
        SchemaQuant q = b->quants[j];
        if (c >= q.min) continue;
        bool missing = false;
        switch (child->kind) {
        case CP_ANY:
        case CP_ELEMENT:
            missing = true;
            break;
        case CP_CHOICE: {
            int r = choiceCanBeEmpty(s, child, depth);
            if (r == M_FATAL) return 0;
            missing = r == 0;
            break;
        }
        case CP_PATTERN:
        case CP_INTERLEAVE: {
            // Met again with nothing consumed, the group counts as empty here as well, so it is
            // not missing.
            if (guarded(s, child)) break;
            bool memo = memoUsable(s, child);
            int r;
            if (memo && child->memoSerial == s->eventSerial && child->memoMode == MODE_END) {
                r = child->memoResult == M_PASS ? -1 : 0;
            } else {
                int marks = s->pendingMarkerCount;
                pushEntry(s, child);
                r = checkEndEntry(s, depth + 1);
                popEntry(s);
                if (schemaFatal(s)) return 0;
                // A gap inside the nested group was ignored. The group's own entry is gone by now,
                // so the gap is recorded by counting the whole group as matched in e, and the
                // check starts over.
                if (r == 2) {
                    markProgress(s, e, j);
                    return 2;
                }
                if (r != -1) {
                    s->pendingMarkerCount = marks;
                    if (s->scriptFailed == SF_INVALID) s->scriptFailed = 0;
                }
                if (memo) {
                    child->memoSerial = s->eventSerial;
                    child->memoMode = MODE_END;
                    child->memoResult = (signed char)(r == -1 ? M_PASS : M_NO);
                }
            }
            if (r == -1) break;
            // An entry that has begun must be completed, so here the gap is a real error. A fresh
            // group is a mere trial and returns 0 without a report; the entry that tried it
            // decides what this means.
            if (p->kind == CP_ELEMENT || progressed(e)) {
                missing = true;
                break;
            }
            return 0;
        }
        case CP_TEXT:
            if (acceptsEmpty(s, child)) break;
            if (schemaFatal(s)) return 0;
            if (!schemaRecover(s, SE_MISSING_TEXT, A_MATCH_ELEMENT_END, nullptr, 0, nullptr, 0,
                               nullptr, 0, j))
                return 0;
            // The text is accepted as missing and the loop simply goes on to the next child. The
            // flag is removed so that it is not mistaken for an ignored element further on.
            s->recoveryFlags &= ~R_IGNORE_END;
            break;
        case CP_VIRTUAL:
            if (evalVirtual(s, child)) return 0;
            break;
        case CP_KEYSPACE_START:
        case CP_KEYSPACE_END:
            addPendingMarker(s, child);
            break;
        case CP_JSON_STRUCTURE:
            if (!checkJson(s, child, A_MATCH_ELEMENT_END)) return 0;
            break;
        }
        if (!missing) continue;
        if (!schemaRecover(s, SE_MISSING_ELEMENT, A_MATCH_ELEMENT_END, nullptr, 0, nullptr, 0,
                           nullptr, 0, j))
            return 0;
        // Say the content is a, b, c and the element ends after a. With ignore, b is reported and
        // marked, the new check starts behind it and reports c, and the third check succeeds: one
        // report per gap. With another answer R_QUIET is set, nothing is marked, the loop goes on
        // and c is accepted without a report.
        if (s->recoveryFlags & R_IGNORE_END) {
            if (interleave) markInterleave(s, e, j);
            else markProgress(s, e, j);
            return 2;
        }
    }
    return p->kind == CP_ELEMENT ? 1 : -1;
}

/* The document element ended: references to IDs that never came. */
struct IdList {
    // The strings are the keys of the map and stay its property; just the array belongs to the
    // list.
    const char **ids;
    int count, cap;
};
static int collectUnknown(SchemaMapEntry *e, void *cd) {
    // An entry with a nonzero value is an ID that turned up in the document; 0 is left for those
    // that were just referred to.
    if (e->ivalue != 0) return 0;
    auto *l = static_cast<IdList *>(cd);
    if (l->count == l->cap) {
        l->cap = l->cap ? l->cap * 2 : 16;
        l->ids = static_cast<const char **>(domRealloc(l->ids, (size_t)l->cap * sizeof(char *)));
    }
    l->ids[l->count++] = e->key;
    return 0;
}
static int compareStrings(const void *a, const void *b) {
    return strcmp(*static_cast<const char *const *>(a), *static_cast<const char *const *>(b));
}
static void appendUnknownIds(SchemaData *s, const SchemaMap *map) {
    IdList l{nullptr, 0, 0};
    schemaMapForEach(map, collectUnknown, &l);
    // Sorting makes the message independent of the order in which the map yields its entries.
    if (l.count > 1) qsort(l.ids, (size_t)l.count, sizeof(char *), compareStrings);
    for (int i = 0; i < l.count; i++) {
        schemaAppendError(s, " '", 2);
        schemaAppendErrorStr(s, l.ids[i]);
        schemaAppendError(s, "'", 1);
    }
    domFree(l.ids);
}

struct SpaceList {
    // As with IdList, the array is owned and the ID spaces it points to are borrowed from the
    // schema's map.
    SchemaIdSpace **v;
    int count, cap;
};
static int collectSpaces(SchemaMapEntry *e, void *cd) {
    auto *l = static_cast<SpaceList *>(cd);
    auto *is = static_cast<SchemaIdSpace *>(e->value);
    if (is->unknownRefs <= 0) return 0;
    if (l->count == l->cap) {
        l->cap = l->cap ? l->cap * 2 : 8;
        l->v = static_cast<SchemaIdSpace **>(domRealloc(l->v, (size_t)l->cap * sizeof(void *)));
    }
    l->v[l->count++] = is;
    return 0;
}
static int compareSpaces(const void *a, const void *b) {
    return strcmp((*static_cast<SchemaIdSpace *const *>(a))->name,
                  (*static_cast<SchemaIdSpace *const *>(b))->name);
}

static int documentEnd(SchemaData *s) {
    bool failed = false;
    // Starts with an empty message, because the parts below are appended to it and errLen is used
    // to tell whether a separating line break is needed.
    s->errLen = 0;
    if (s->unknownIdRefs > 0) {
        // The document's own IDs give a single report for all unknown references together, whereas
        // the ID spaces below are reported one by one, in order of name and with the name as text.
        if (!schemaRecover(s, SE_UNKNOWN_ID, A_MATCH_GLOBAL, nullptr, 0, nullptr, 0, nullptr, 0,
                           0)) {
            if (s->scriptFailed == SF_SCRIPT) {
                s->validationState = VALIDATION_ERROR;
                return 1;
            }
            schemaSetErrorStr(s, "References to unknown IDs:");
            appendUnknownIds(s, &s->docIds);
            failed = true;
        }
    }
    SpaceList spaces{nullptr, 0, 0};
    schemaMapForEach(&s->idSpaces, collectSpaces, &spaces);
    if (spaces.count > 1) qsort(spaces.v, (size_t)spaces.count, sizeof(void *), compareSpaces);
    for (int i = 0; i < spaces.count; i++) {
        SchemaIdSpace *is = spaces.v[i];
        if (schemaRecover(s, SE_UNKNOWN_GLOBAL_ID, A_MATCH_GLOBAL, nullptr, 0, nullptr, 0,
                          is->name, (int)strlen(is->name), 0))
            continue;
        // A failing report command ends the check at once and keeps its own message. The array has
        // to be freed on this way out too.
        if (s->scriptFailed == SF_SCRIPT) {
            domFree(spaces.v);
            s->validationState = VALIDATION_ERROR;
            return 1;
        }
        if (s->errLen) schemaAppendError(s, "\n", 1);
        schemaAppendErrorStr(s, "References to unknown IDs in ID space '");
        schemaAppendErrorStr(s, is->name);
        schemaAppendErrorStr(s, "':");
        appendUnknownIds(s, &is->ids);
        failed = true;
    }
    domFree(spaces.v);
    // Unrecovered problems are collected over all ID spaces first, so that one message names them
    // all. A document whose problems were all accepted finishes as valid.
    if (failed) {
        s->scriptFailed = SF_INVALID;
        s->validationState = VALIDATION_ERROR;
        return 1;
    }
    s->validationState = VALIDATION_FINISHED;
    return 0;
}

int schemaProbeElementEnd(SchemaData *s) {
    if (s->inProbe) return probeFailed(s, "The schema command is busy");
    if (s->skipDepth > 0) {
        s->skipDepth--;
        // The depth is back at 0 with an empty stack: the skipped element was the document element
        // itself, or the document element was given up. No further end will come, so the document
        // is finished here.
        if (s->skipDepth == 0 && !s->stack && s->validationState == VALIDATION_ACTIVE) {
            ProbeScope scope(s);
            return documentEnd(s);
        }
        return 0;
    }
    if (s->validationState == VALIDATION_READY) {
        schemaSetErrorStr(s, "No validation started");
        return 1;
    }
    if (s->validationState == VALIDATION_FINISHED) {
        schemaSetErrorStr(s, "Validation finished");
        return 1;
    }
    if (s->validationState == VALIDATION_ERROR) return 1;
    if (!s->stack) return 0;
    ProbeScope scope(s);
    beginEvent(s);
    // An end event brings no name, so reports during it use the name of the element that ends.
    schemaInnermostNames(s, &s->actionName, &s->actionNameLen, &s->actionNamespace,
                         &s->actionNamespaceLen);
    for (;;) {
        // Taken anew in every round, so markers from groups that ended in earlier rounds are kept
        // and just those of the current scan can be dropped.
        int marks = s->pendingMarkerCount;
        int r = checkEndEntry(s, 0);
        if (r == -1) {
            popEntry(s);
            if (!s->stack) return probeFailed(s, "Missing mandatory content");
            continue;
        }
        // Quiet acceptance applies to this one element end. If the flag stayed set, errors of
        // later events would pass without a report.
        s->recoveryFlags &= ~R_QUIET;
        if (r == 2) {
            s->recoveryFlags &= ~R_IGNORE_END;
            // The scan broke off at an ignored gap and will run again from the recorded progress;
            // the markers it had collected are dropped before that.
            s->pendingMarkerCount = marks;
            continue;
        }
        if (r == 0) {
            probeFailed(s, "Missing mandatory content");
            s->validationState = VALIDATION_ERROR;
            return 1;
        }
        const char *ksText = nullptr;
        // Closing a scope can itself fail, for instance on a key constraint, and the message is
        // then already set. This comes before the pop, while the ending element is still the
        // innermost one for reports.
        if (commitMarkers(s, A_MATCH_ELEMENT_END, ksText, 0, 0)) {
            s->validationState = VALIDATION_ERROR;
            return 1;
        }
        popEntry(s);
        finishEvent(s);
        // An empty stack means that the document element has ended, and then the open ID
        // references are checked. Otherwise the parent goes on from the position recorded when
        // this element was accepted.
        if (s->stack) return 0;
        if (s->scriptFailed) return 1;
        return documentEnd(s);
    }
}

/* =========================================================================
 * Reset
 * ========================================================================= */

void schemaResetState(SchemaData *s) {
    // A callback asked for the reset while a match is walking the stack. It is merely noted, and
    // ProbeScope carries it out when the probe is over.
    if (s->inProbe) {
        s->resetPending = 1;
        return;
    }
    s->resetPending = 0;
    while (s->stack) {
        SchemaStackEntry *e = s->stack;
        s->stack = e->next;
        toPool(s, e);
    }
    releasePopped(s);
    /* A deep document leaves many entries in the pool: keep a few. */
    int kept = 0;
    for (SchemaStackEntry **pp = &s->stackPool; *pp;) {
        // With 1000 entries in the pool the first 256 stay and the other 744 are freed together
        // with their counters. pp always points at the link to change, so unlinking needs no
        // special case for the head.
        if (++kept <= 256) {
            pp = &(*pp)->next;
            continue;
        }
        SchemaStackEntry *e = *pp;
        *pp = e->next;
        domFree(e->icounts);
        domFree(e);
    }
    s->recoveryFlags = 0;
    s->validationState = VALIDATION_READY;
    s->skipDepth = 0;
    s->scriptFailed = 0;
    s->actionKind = A_NOT_USED;
    s->actionName = s->actionNamespace = s->actionText = nullptr;
    s->actionNameLen = s->actionNamespaceLen = s->actionTextLen = 0;
    s->errLen = 0;
    // IDs, key spaces and counters belong to a single document and would otherwise make the next
    // one fail on duplicates or on references from this one. The grammar itself is left untouched.
    schemaMapClear(&s->docIds, nullptr);
    s->unknownIdRefs = 0;
    schemaResetKeys(s);
    s->currentNode = s->insideNode = s->currentTextNode = nullptr;
    s->parser = nullptr;
    s->pendingMarkerCount = 0;
    s->noRecord = 0;
    s->noScripts = 0;
    s->checkDepth = 0;
}

/* =========================================================================
 * info expected
 * ========================================================================= */

namespace {

// The state of one listing. serial marks the groups already visited in this listing, and the two
// flags are the caller's wishes, which narrow down what is listed.
struct ExpCtx {
    SchemaExpected *items;
    int count, cap;
    uint32_t serial;
    int ignoreMatched, onlyMandatory;
};

void addItem(ExpCtx *x, int kind, const char *name, const char *ns, SchemaCP *any) {
    if (x->count == x->cap) {
        x->cap = x->cap ? x->cap * 2 : 16;
        x->items = static_cast<SchemaExpected *>(
            domRealloc(x->items, (size_t)x->cap * sizeof(SchemaExpected)));
    }
    // name and ns are stored as pointers, so an item is valid just as long as the schema's strings
    // are.
    x->items[x->count++] = SchemaExpected{kind, name, ns, any};
}

} // namespace

static int expectWorker(SchemaData *s, SchemaCP *p, int position, int count, const int *icounts,
                        ExpCtx *x, int listing, int depth);

/* Lists what child can take; returns whether it can be passed over. */
static int expectChild(SchemaData *s, SchemaCP *child, ExpCtx *x, int listing, int depth) {
    switch (child->kind) {
    case CP_ANY:
        if (listing) addItem(x, EXP_ANY, nullptr, nullptr, child);
        return 0;
    case CP_ELEMENT:
        if (listing) addItem(x, EXP_ELEMENT, child->name, child->nsURI, nullptr);
        return 0;
    case CP_TEXT:
        if (listing) addItem(x, EXP_TEXT, nullptr, nullptr, nullptr);
        // Text is listed even when it may be empty, but an empty one does not hide what follows,
        // so later particles are listed as well.
        return acceptsEmpty(s, child);
    case CP_CHOICE: {
        int passable = 0;
        if ((child->flags & F_MIXED) && listing) addItem(x, EXP_TEXT, nullptr, nullptr, nullptr);
        for (int k = 0; k < child->childCount; k++) {
            // Unlike a match, a listing visits every alternative and does not stop at the first
            // one that can be passed.
            if (expectChild(s, child->children[k], x, listing, depth + 1)) passable = 1;
        }
        return passable;
    }
    case CP_PATTERN:
    case CP_INTERLEAVE:
        // A group reached a second time is not listed again, and its earlier result is reused. On
        // a reference cycle this is the provisional 1, which corresponds to the recursion guard
        // passing such a group during a match.
        if (child->visitSerial == x->serial) return child->visitResult;
        child->visitSerial = x->serial;
        child->visitResult = 1;   /* provisional, while it is being walked */
        child->visitResult = (signed char)expectWorker(s, child, 0, 0, nullptr, x, listing,
                                                       depth + 1);
        return child->visitResult;
    default:
        return 1;
    }
}

static int expectWorker(SchemaData *s, SchemaCP *p, int position, int count, const int *icounts,
                        ExpCtx *x, int listing, int depth) {
    if (depth > SCHEMA_MAX_NESTING) return 1;
    SchemaCP *b = p->kind == CP_ELEMENT ? schemaBody(p) : p;
    // Both modes leave out children that have been matched already, even if these could still
    // repeat.
    bool passMatched = x->ignoreMatched || x->onlyMandatory;
    if (p->kind == CP_INTERLEAVE) {
        int passable = 1;
        for (int k = 0; k < b->childCount; k++) {
            int c = icounts ? icounts[k] : 0;
            SchemaQuant q = b->quants[k];
            if (c >= q.max || (passMatched && c > 0)) continue;
            int mand = c < q.min;
            // Optional children are not listed when just mandatory ones are wanted. They are still
            // walked, because what can be passed over determines how far the listing reaches.
            int lst = listing && (!x->onlyMandatory || mand);
            if (!expectChild(s, b->children[k], x, lst, depth) && mand) passable = 0;
        }
        return passable;
    }
    int j = position, c = count;
    // With a repeatable child matched twice, the plain listing starts at that child, as a third
    // one may follow. With matched particles left out, it starts at the next child.
    if (c > 0 && j < b->childCount && (c >= b->quants[j].max || passMatched)) {
        j++;
        c = 0;
    }
    for (; j < b->childCount; j++, c = 0) {
        SchemaQuant q = b->quants[j];
        int mand = c < q.min;
        int lst = listing && (!x->onlyMandatory || mand);
        // A mandatory child that cannot be empty ends the listing: nothing behind it can come
        // next. The 0 tells the caller not to go on to the enclosing entry either.
        if (!expectChild(s, b->children[j], x, lst, depth) && mand) return 0;
    }
    // The walk got through the whole content, so the end tag of the element is possible now.
    if (p->kind == CP_ELEMENT && listing) addItem(x, EXP_ELEMENTEND, nullptr, nullptr, nullptr);
    return 1;
}

int schemaExpected(SchemaData *s, int ignoreMatched, int onlyMandatory, SchemaExpected **out) {
    // The array passes to the caller through out, which stays null when nothing was listed; the
    // return value is the number of items.
    ExpCtx x{nullptr, 0, 0, 0, ignoreMatched, onlyMandatory};
    *out = nullptr;
    if (s->validationState == VALIDATION_READY && !s->stack) {
        if (s->startName) {
            // The item needs a name that outlives this call, so the interned string is used and
            // not a copy.
            SchemaName *n = schemaInternName(s, s->startName, (int)strlen(s->startName));
            addItem(&x, EXP_ELEMENT, n->str, s->startNamespace, nullptr);
        } else {
            for (int i = 0; i < s->particleCount; i++) {
                SchemaCP *cp = s->particles[i];
                // Before the document element any globally declared, complete element can come.
                // Forward declarations, bare names, local and typed elements and element types
                // cannot start a document.
                if (cp->kind != CP_ELEMENT || (cp->flags & (F_FORWARD | F_NAME_ONLY | F_LOCAL
                                                            | F_TYPED | F_ELEMENT_TYPE)))
                    continue;
                if (!cp->name) continue;
                addItem(&x, EXP_ELEMENT, cp->name, cp->nsURI, nullptr);
            }
        }
        *out = x.items;
        return x.count;
    }
    if (s->validationState != VALIDATION_ACTIVE) return 0;
    /* Text constraints may run scripts: while they do, the schema counts
     * as busy, so that they cannot change the stack walked here. */
    ProbeScope scope(s);
    x.serial = ++s->visitSerial;
    // Listing text particles runs their constraints on the empty string, which must not enter IDs
    // or keys. The counter is taken back at the end.
    s->noRecord++;
    /* Groups popped since the element entry, oldest first. */
    int n = 0;
    for (SchemaStackEntry *e = s->popped; e; e = e->next) n++;
    bool stop = false;
    // The list holds the newest group first, while the listing has to start with the oldest, so
    // the entries are copied into an array and walked from its far end. A popped group is listed
    // too, because it may have been able to take more when it was left.
    if (n) {
        auto **v = static_cast<SchemaStackEntry **>(domAlloc((size_t)n * sizeof(void *)));
        int i = 0;
        for (SchemaStackEntry *e = s->popped; e; e = e->next) v[i++] = e;
        for (i = n - 1; i >= 0 && !stop; i--) {
            SchemaStackEntry *e = v[i];
            if (!expectWorker(s, e->particle, e->position, e->count, e->icounts, &x, 1, 0)) {
                stop = true;
            }
        }
        domFree(v);
    }
    for (SchemaStackEntry *e = s->stack; e && !stop; e = e->next) {
        bool isElement = e->particle->kind == CP_ELEMENT;
        // A group that has taken nothing has no progress of its own to list from; what it could
        // take is reached through the entry below.
        if (!isElement && e->count == 0) continue;
        int r = expectWorker(s, e->particle, e->position, e->count,
                             e->particle->kind == CP_INTERLEAVE ? e->icounts : nullptr, &x, 1, 0);
        // The walk goes outwards as long as each group can end, and stops at the innermost
        // element: what may follow that element cannot come before its end.
        if (isElement || !r) break;
    }
    s->noRecord--;
    *out = x.items;
    return x.count;
}
