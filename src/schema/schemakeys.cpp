/*
 * schemakeys.cpp --
 *
 *	Identity constraints: key spaces (scopes opened and closed by the
 *	walks of the engine, filled by the key and keyref constraints), ID
 *	spaces, and the DOM key constraints domunique and domxpathboolean,
 *	which evaluate XPath expressions on the element being validated.
 */

#include "schema/schemaint.h"

/* =========================================================================
 * Key spaces and ID spaces
 * ========================================================================= */

/* The record of a named space in map, created (zeroed, with its name) on
 * first use. */
template <class Space> static Space *spaceNamed(SchemaMap *map, const char *name, int len) {
    int isNew;
    SchemaMapEntry *e = schemaMapInsert(map, name, len, &isNew);
    if (isNew) {
        // The record is allocated apart from the map entry and keeps its own copy of the name, so
        // the caller's buffer may go away after the call. No constructor runs, so a space type
        // must be usable when all its bytes are zero; for a key space that means closed, with no
        // open references.
        auto *sp = static_cast<Space *>(domAllocZero(sizeof(Space)));
        sp->name = domStrndup(name, (size_t)len);
        e->value = sp;
    }
    return static_cast<Space *>(e->value);
}

// Key spaces and ID spaces live in separate maps, so the same name may be used for one of each
// without conflict.
SchemaKeySpace *schemaKeySpace(SchemaData *s, const char *name, int len) {
    return spaceNamed<SchemaKeySpace>(&s->keySpaces, name, len);
}

SchemaIdSpace *schemaIdSpace(SchemaData *s, const char *name, int len) {
    return spaceNamed<SchemaIdSpace>(&s->idSpaces, name, len);
}

/* A scope opens: the outermost one starts an empty table. */
void schemaKeySpaceActivate(SchemaKeySpace *ks) {
    // Nested scopes share the outermost table and only raise the count. After two opens and one
    // close active is 1, and the keys collected so far are still there.
    if (ks->active > 0) {
        ks->active++;
        return;
    }
    schemaMapClear(&ks->entries, nullptr);
    ks->hasEntries = 1;
    ks->active = 1;
    ks->unknownRefs = 0;
}

/* A scope closes: the outermost one checks that every reference met its
 * key and releases the table.  The count never drops below zero. */
int schemaKeySpaceDeactivate(SchemaData *s, SchemaKeySpace *ks, int action, const char *text,
                             int textLen, int silent) {
    // Closing a space that is not open is a no-op that reports success, so an unmatched close does
    // no harm to a later open.
    if (ks->active <= 0) {
        ks->active = 0;
        return 0;
    }
    if (ks->active > 1) {
        ks->active--;
        return 0;
    }
    int failed = 0;
    // Open references matter only here, at the outermost close, so a keyref may come before its
    // key anywhere in the scope. With silent set they are dropped without a report.
    if (ks->unknownRefs > 0 && !silent) {
        const char *t = nullptr;
        int tl = 0;
        if (action == A_MATCH_ELEMENT_END) {
            t = ks->name;
            tl = (int)strlen(ks->name);
        } else if (action == A_MATCH_TEXT) {
            t = text;
            tl = textLen;
        }
        // The report is forced, so it is not left to an enclosing level. If it recovers the error,
        // failed stays 0; otherwise the error is fatal and no later alternative can overrule it.
        if (!schemaRecover(s, SE_INVALID_KEYREF, action, nullptr, 0, nullptr, 0, t, tl, 0, 1)) {
            schemaFailWith(s, "Invalid key ref.", SF_FATAL);
            failed = 1;
        }
    }
    // The table is released whether or not the check failed, so the next activation starts from a
    // closed space.
    schemaMapClear(&ks->entries, nullptr);
    ks->hasEntries = 0;
    ks->active = 0;
    ks->unknownRefs = 0;
    return failed;
}

// Closes the space whatever its nesting depth, but keeps the record and its name, so pointers
// obtained from schemaKeySpace stay valid.
static int resetKeySpace(SchemaMapEntry *e, void *) {
    auto *ks = static_cast<SchemaKeySpace *>(e->value);
    schemaMapClear(&ks->entries, nullptr);
    ks->hasEntries = 0;
    ks->active = 0;
    ks->unknownRefs = 0;
    return 0;
}

static int resetIdSpace(SchemaMapEntry *e, void *) {
    auto *is = static_cast<SchemaIdSpace *>(e->value);
    schemaMapClear(&is->ids, nullptr);
    is->unknownRefs = 0;
    return 0;
}

// Unresolved references are discarded here without a report, unlike in schemaKeySpaceDeactivate.
void schemaResetKeys(SchemaData *s) {
    schemaMapForEach(&s->keySpaces, resetKeySpace, nullptr);
    schemaMapForEach(&s->idSpaces, resetIdSpace, nullptr);
}

/* =========================================================================
 * DOM key constraints
 * ========================================================================= */

namespace {

/* A growable key buffer. */
struct KeyBuf {
    char *data = nullptr;
    size_t len = 0, cap = 0;
    ~KeyBuf() { domFree(data); }
    void append(const char *s, size_t n) {
        // The extra byte is for the terminator, which len does not count. Appending 3 bytes to an
        // empty buffer needs 4 and allocates 8; one more byte then needs 5 and fits without
        // reallocation.
        if (len + n + 1 > cap) {
            cap = (len + n + 1) * 2;
            data = static_cast<char *>(domRealloc(data, cap));
        }
        memcpy(data + len, s, n);
        len += n;
        data[len] = '\0';
    }
};

// Evaluation context built once per schemaCheckDomKeys call and shared by all constraints of the
// element.
struct Eval {
    SchemaData *s;
    xpathCBs    cbs;
};

/* Evaluates t with node as current node and only context node. */
int evalOn(Eval *ev, const xpathAst *t, domNode *node, xpathResultSet *rs) {
    domNode *ctxNodes[1] = {node};
    xpathResultSet ctx;
    // The context set borrows the array on the stack and is not freed here; the array must live
    // until the evaluation returns.
    xpathRSBorrowNodes(&ctx, ctxNodes, 1);
    xpathRSInit(rs);
    char *err = nullptr;
    int rc = xpathEvalAst(t, &ctx, node, &ev->cbs, rs, &err);
    // A failed evaluation counts as a script error, not as a validation error, and an earlier
    // script error keeps its message. The result set is already freed on this path, so callers
    // free it only after a return of 1.
    if (rc < 0) {
        xpathRSFree(rs);
        if (ev->s->scriptFailed != SF_SCRIPT) {
            schemaSetScriptError(ev->s, err ? err : "XPath evaluation error", -1);
        }
        domFree(err);
        return 0;
    }
    domFree(err);
    return 1;
}

int invalidConstraint(SchemaData *s) {
    schemaSetScriptError(s, "INVALID_DOM_KEYCONSTRAINT", -1);
    return 1;
}

/* A violation of C: 0 when the report recovered it, else 1 (failure). */
int violation(SchemaData *s, const SchemaDomKey *c, int type, const char *text, int textLen,
              const char *msg) {
    const char *name = c->name;
    if (schemaRecover(s, type, A_MATCH_DOM_KEYCONSTRAINT, name, name ? (int)strlen(name) : 0,
                      nullptr, 0, text, textLen, 0, 1))
        return 0;
    // A script error raised while reporting takes precedence and must not be replaced by the
    // constraint's message.
    if (s->scriptFailed != SF_SCRIPT) {
        schemaSetErrorStr(s, msg);
        s->scriptFailed = SF_FATAL;
    }
    return 1;
}

/* One domunique constraint on element. */
int checkUnique(Eval *ev, const SchemaDomKey *c, domNode *element) {
    SchemaData *s = ev->s;
    xpathResultSet sel;
    if (!evalOn(ev, c->selector, element, &sel)) return 1;
    if (sel.type == EmptyResult || (sel.type == xNodeSetResult && sel.nr_nodes == 0)) {
        xpathRSFree(&sel);
        return 0;
    }
    if (sel.type != xNodeSetResult) {
        xpathRSFree(&sel);
        return invalidConstraint(s);
    }
    // Keys seen so far, for this constraint on this element only; another element starts with an
    // empty set.
    SchemaMap seen;
    schemaMapInit(&seen);
    int result = 0;
    for (int i = 0; i < sel.nr_nodes && result == 0; i++) {
        domNode *n = sel.nodes[i];
        if (n->nodeType != ELEMENT_NODE) {
            result = invalidConstraint(s);
            break;
        }
        KeyBuf key;
        // Forces an allocation, so that data is a terminated string even when no field adds
        // anything to the key.
        key.append("", 0);
        bool skip = false, tooMany = false, first = true;
        for (int f = 0; f < c->nrFields; f++) {
            xpathResultSet fr;
            if (!evalOn(ev, c->fields[f], n, &fr)) {
                result = 1;
                break;
            }
            char *value = nullptr;
            size_t valueLen = 0;
            bool empty = false;
            if (fr.type == EmptyResult || (fr.type == xNodeSetResult && fr.nr_nodes == 0)) {
                empty = true;
            } else if (fr.type != xNodeSetResult) {
                xpathRSFree(&fr);
                result = invalidConstraint(s);
                break;
            } else if (fr.nr_nodes > 1) {
                tooMany = true;
            } else {
                domNode *fn = fr.nodes[0];
                if (fn->nodeType == ELEMENT_NODE) {
                    value = xpathGetStringValue(fn, &valueLen);
                } else if (fn->nodeType == ATTRIBUTE_NODE) {
                    domAttrNode *a = coerceToAttrNode(fn);
                    value = domStrndup(a->nodeValue, (size_t)a->valueLength);
                    valueLen = (size_t)a->valueLength;
                } else {
                    xpathRSFree(&fr);
                    result = invalidConstraint(s);
                    break;
                }
            }
            // The value is a separate copy by now, so the node set can go before the value is
            // used.
            xpathRSFree(&fr);
            if (tooMany) break;
            if (empty && (c->flags & DKC_IGNORE_EMPTY_FIELD_SET)) {
                if (c->nrFields == 1) skip = true;
                continue;
            }
            // The separator depends on what was added before, not on the field index. For values
            // a, empty, b and no replacement value, the key is "a::b"; with
            // DKC_IGNORE_EMPTY_FIELD_SET the middle field is passed over and the key is "a:b".
            if (!first) key.append(":", 1);
            first = false;
            if (empty) {
                if (c->emptyFieldSetValue) key.append(c->emptyFieldSetValue, c->emptyFieldSetValueLen);
            } else {
                key.append(value, valueLen);
            }
            domFree(value);
        }
        // The breaks above leave only the field loop; this one ends the node loop, so that the
        // cleanup at the end still runs.
        if (result) break;
        if (tooMany) {
            if (violation(s, c, SE_DOM_KEYCONSTRAINT, nullptr, 0, "DOM_KEYCONSTRAINT")) result = 1;
            break;   /* recovered: the rest of this constraint's nodes are not examined */
        }
        if (skip) continue;
        int isNew;
        schemaMapInsert(&seen, key.data, key.len, &isNew);
        if (!isNew) {
            if (violation(s, c, SE_DOM_KEYCONSTRAINT, key.data, key.len, "DOM_KEYCONSTRAINT"))
                result = 1;
            break;
        }
    }
    schemaMapClear(&seen, nullptr);
    xpathRSFree(&sel);
    return result;
}

} // namespace

int schemaCheckDomKeys(SchemaData *s, domNode *element) {
    SchemaCP *top = schemaTopElement(s);
    if (!top || s->skipDepth > 0) return 0;
    SchemaCP *b = schemaBody(top);
    if (!b->docKeys) return 0;
    Eval ev;
    ev.s = s;
    ev.cbs.varCB = nullptr;
    ev.cbs.varClientData = nullptr;
    ev.cbs.funcCB = s->cbs ? s->cbs->xpathFunc : nullptr;
    ev.cbs.funcClientData = (s->cbs && s->cbs->xpathFuncData) ? s->cbs->xpathFuncData(s, element)
                                                              : nullptr;
    int result = 0;
    // A recovered violation leaves result at 0 and the next constraint is still checked; the first
    // failure ends the loop.
    for (SchemaDomKey *c = b->docKeys; c && !result; c = c->next) {
        if (c->flags & DKC_BOOLEAN) {
            xpathResultSet rs;
            if (!evalOn(&ev, c->selector, element, &rs)) {
                result = 1;
                break;
            }
            // The result is converted by the XPath boolean rules, so an expression that selects no
            // nodes counts as false and violates the constraint.
            int ok = xpathFuncBoolean(&rs);
            xpathRSFree(&rs);
            if (!ok && violation(s, c, SE_DOM_XPATH_BOOLEAN, nullptr, 0,
                                 "INVALID_DOM_XPATH_BOOLEAN"))
                result = 1;
            continue;
        }
        result = checkUnique(&ev, c, element);
    }
    // Pairs with xpathFuncData above, so the loop must be left by break, not by return.
    if (s->cbs && s->cbs->xpathFuncDone) s->cbs->xpathFuncDone(s, ev.cbs.funcClientData);
    return result;
}
