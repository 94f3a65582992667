/*
 * xsltvars.cpp --
 *
 *	Variables and parameters: slots and frames, values and result tree
 *	fragments, top-level variables evaluated on demand with cycle
 *	detection, and the variable callback the XPath engine calls during a
 *	run (variable references by slot).
 *
 *	Variable references are resolved when the stylesheet is compiled: each
 *	reference in an expression carries the slot of its local variable in
 *	the running template's frame or the index of its global.  A reference
 *	hands out a borrowed view of the value (the node array and the string
 *	stay with the variable), so using a variable costs the same whatever
 *	its size.  Values of an inner scope never outlive those of the scopes
 *	around it, which makes the borrowing safe.
 */

#include "xslt/xsltint.h"

#include <climits>
#include <cmath>
#include <string>

/* =========================================================================
 * Values and frames
 * ========================================================================= */

void xsltBorrow(const xpathResultSet *from, xpathResultSet *to) {
    *to = *from;
    if (from->type == StringResult || from->type == xNodeSetResult) to->intvalue = 1;
    to->allocated = from->type == xNodeSetResult ? from->nr_nodes : from->allocated;
}

void xsltValueClear(xsltState *st, xsltValue *v) {
    if (v->owned) xpathRSFree(&v->rs);
    else xpathRSInit(&v->rs);
    if (v->rtf) {
        xsltReleaseDocument(st, v->rtf);
        st->rtfCount--;
        v->rtf = nullptr;
    }
    v->set = v->owned = 0;
}

int xsltPushFrame(xsltState *st, int nslots) {
    int base = st->nslotsTop;
    if (base + nslots > st->slotsCap) {
        int cap = st->slotsCap ? st->slotsCap : 64;
        while (cap < base + nslots) cap *= 2;
        st->slots = static_cast<xsltValue *>(domRealloc(st->slots, (size_t)cap * sizeof(xsltValue)));
        st->slotsCap = cap;
    }
    for (int i = 0; i < nslots; i++) {
        xsltValue &v = st->slots[base + i];
        memset(&v, 0, sizeof v);
        xpathRSInit(&v.rs);
    }
    st->nslotsTop = base + nslots;
    return base;
}

void xsltPopFrame(xsltState *st, int base) {
    for (int i = st->nslotsTop; i-- > base;) xsltValueClear(st, &st->slots[i]);
    st->nslotsTop = base;
}

void xsltClearSlots(xsltState *st, int lo, int hi) {
    for (int i = hi; i-- > lo;) xsltValueClear(st, &st->slots[st->frameBase + i]);
}

/* Computes the value of a variable, parameter or with-param instruction
 * into *out. */
static int computeValue(xsltState *st, xsltInstr *in, domNode *node, xpathResultSet *ctxSet,
                        int ctxPos, xsltValue *out) {
    memset(out, 0, sizeof *out);
    xpathRSInit(&out->rs);
    if (in->flags & XI_SELECT) {
        if (xsltEval(st, in->node, in->expr, node, ctxSet, ctxPos, &out->rs)) {
            xpathRSFree(&out->rs);
            return XSLT_ERR;
        }
        out->set = out->owned = 1;
        return XSLT_OK;
    }
    if (in->flags & XI_CONTENT)
        return xsltBodyToRtf(st, in->child, in->slotLo, in->slotHi, node, ctxSet, ctxPos, out);
    rsSetString(&out->rs, "");
    out->set = out->owned = 1;
    return XSLT_OK;
}

int xsltSetVariable(xsltState *st, xsltInstr *in, domNode *node, xpathResultSet *ctxSet,
                    int ctxPos) {
    if (in->op == OP_PARAM && xsltSlot(st, in->slot)->set) return XSLT_OK;   /* passed */
    xsltValue v;
    if (computeValue(st, in, node, ctxSet, ctxPos, &v)) return XSLT_ERR;
    xsltValue *dst = xsltSlot(st, in->slot);   /* after the evaluation: slots may have moved */
    xsltValueClear(st, dst);
    *dst = v;
    return XSLT_OK;
}

/* =========================================================================
 * Global variables
 * ========================================================================= */

static int evalGlobal(xsltState *st, xsltGlobal *g) {
    if (g->state == 2) return XSLT_OK;
    if (g->state == 1)
        return xsltError(st, g->node, "circular top level variabale definition detected");
    g->state = 1;
    int savedBase = st->frameBase;
    xsltTemplate *savedTpl = st->currentTemplate;
    domNode *savedCurrent = st->currentNode;
    st->currentTemplate = nullptr;
    int base = xsltPushFrame(st, g->nslots);
    st->frameBase = base;
    domNode *one[1] = {st->startNode};
    xpathResultSet ctx;
    xpathRSBorrowNodes(&ctx, one, 1);
    xsltValue v;
    memset(&v, 0, sizeof v);
    xpathRSInit(&v.rs);
    int rc = XSLT_OK;
    st->globalsInProgress++;
    if (g->select) {
        rc = xsltEval(st, g->node, g->select, st->startNode, &ctx, 0, &v.rs);
        v.set = v.owned = 1;
    } else if (g->body) {
        rc = xsltBodyToRtf(st, g->body, 0, 0, st->startNode, &ctx, 0, &v);
    } else {
        rsSetString(&v.rs, "");
        v.set = v.owned = 1;
    }
    st->globalsInProgress--;
    xsltPopFrame(st, base);
    st->frameBase = savedBase;
    st->currentTemplate = savedTpl;
    st->currentNode = savedCurrent;
    if (rc) {
        xsltValueClear(st, &v);
        g->state = 0;
        return XSLT_ERR;
    }
    g->value = v;
    g->state = 2;
    return XSLT_OK;
}

void xsltFreeGlobalValues(xsltState *st) {
    for (int i = st->nglobals; i-- > 0;) {
        xsltGlobal *g = st->globals[i];
        xsltValueClear(st, &g->value);
        g->state = 0;
    }
}

int xsltInitGlobals(xsltState *st, const char **parameters, int ignoreUndeclared) {
    domNode *sheet = st->xsltDoc->documentElement;
    for (const char **p = parameters; p && p[0] && p[1]; p += 2) {
        const char *name = p[0];
        const char *colon = strchr(name, ':');
        const char *uri = "";
        const char *local = name;
        if (colon) {
            std::string prefix(name, (size_t)(colon - name));
            domNS *ns = sheet ? domLookupPrefix(sheet, prefix.c_str()) : nullptr;
            if (!ns || !ns->uri || !ns->uri[0])
                return xsltError(st, nullptr, "No namespace bound to prefix (passed parameter \"%s\")", name);
            uri = ns->uri;
            local = colon + 1;
        }
        xsltGlobal *g = nullptr;
        for (int i = 0; i < st->nglobals; i++) {
            xsltGlobal *x = st->globals[i];
            if (strcmp(x->name.uri, uri) == 0 && strcmp(x->name.local, local) == 0) { g = x; break; }
        }
        if (!g) {
            if (ignoreUndeclared) continue;
            return xsltError(st, nullptr,
                             "There isn't a parameter named \"%s\" defined at top level in the stylesheet.",
                             name);
        }
        if (!g->isParam)
            return xsltError(st, nullptr, "\"%s\" is defined as variable, not as parameter.", name);
        xsltValueClear(st, &g->value);
        rsSetString(&g->value.rs, p[1]);
        g->value.set = g->value.owned = 1;
        g->state = 2;
    }
    /* the others in declaration order; references evaluate earlier ones */
    for (int i = 0; i < st->nglobals; i++) {
        if (evalGlobal(st, st->globals[i])) return XSLT_ERR;
    }
    return XSLT_OK;
}

/* =========================================================================
 * XPath callbacks
 * ========================================================================= */

namespace {

int varRef(void *clientData, const xpathAst *ref, xpathResultSet *result, char **errMsg) {
    xsltState *st = static_cast<xsltState *>(clientData);
    long id = ref->intvalue;
    const char *name = ref->type == GetVar ? ref->strvalue : (ref->child ? ref->child->strvalue : "");
    if (id > 0) {
        xsltValue *v = &st->slots[st->frameBase + id - 1];
        if (!v->set) {
            *errMsg = xpathMsg("Variable \"%s\" has not been declared.", name);
            return XPATH_EVAL_ERR;
        }
        xpathRSFree(result);
        xsltBorrow(&v->rs, result);
        return XPATH_OK;
    }
    if (id != LONG_MIN) {
        xsltGlobal *g = st->globals[-id - 1];
        if (g->state != 2) {
            if (evalGlobal(st, g)) {
                *errMsg = domStrdup(st->err ? st->err : "variable evaluation failed");
                return XPATH_EVAL_ERR;
            }
        }
        xpathRSFree(result);
        xsltBorrow(&g->value.rs, result);
        return XPATH_OK;
    }
    *errMsg = xpathMsg("Variable \"%s\" has not been declared.", name);
    return XPATH_EVAL_ERR;
}

} // namespace

void xsltSetupXPathCallbacks(xsltState *st) {
    st->xcbs = xpathCBs();
    st->xcbs.varRefCB = varRef;
    st->xcbs.varClientData = st;
    st->xcbs.funcCB = xsltFunctionCall;
    st->xcbs.funcClientData = st;
}
