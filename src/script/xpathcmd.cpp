/*
 * xpathcmd.cpp --
 *
 *	The XPath binding: the node and document method selectNodes (with
 *	-namespaces, -cache, -list and the type variable), the document
 *	methods selectNodesNamespaces and deleteXPathCache, the node methods
 *	toXPath and asText, script-defined functions under ::dom::xpathFunc::
 *	and the substitution of Tcl variables while an expression is parsed.
 */

#include "script/xpathcmd.h"

#include <vector>

/* Nested evaluations on one thread (script functions calling selectNodes)
 * are bounded, so that a function calling itself fails cleanly. */
#define MAX_NESTED_EVALUATIONS 200
// Counts the selectNodes calls now active on this thread. It is raised and lowered by NestGuard
// and compared with the limit before a call raises it, so 200 calls may be active and the next
// nested one is refused. Being thread-local it needs no lock, and interpreters running on the same
// thread share it.
static thread_local int nestedEvaluations = 0;

namespace {

/* An array of owned plain UTF-8 strings ended by a null entry. */
struct StringArray {
    // Null when no array is held. An empty list still gives an array, with just the null
    // terminator in it, so a non-null v does not mean that there are strings.
    char **v = nullptr;
    ~StringArray() { clear(); }
    // The null entry is what ends the loop, so the array must be terminated before this runs.
    // Setting v back to null lets the struct be cleared and filled again, and keeps the destructor
    // from freeing the strings twice.
    void clear() {
        if (!v) return;
        for (char **p = v; *p; p++) domFree(*p);
        domFree(v);
        v = nullptr;
    }
};

// The argument wrapper lives until the return, so the text is copied out; the caller owns the copy
// and releases it with domFree.
char *utf8Dup(Tcl_Obj *obj) {
    tcldom_Utf8Arg a(obj);
    return domStrndup(a.str, a.len);
}

void setMessage(Tcl_Interp *interp, const char *msg) {
    Tcl_ResetResult(interp);
    tcldom_SetUtf8Result(interp, msg, (int)strlen(msg));
}

/* A node of a node-set as a Tcl value: the handle, for an attribute the
 * pair {name value}; null, with the message in interp, when the value is
 * too large for a Tcl value. */
Tcl_Obj *nodeValueObj(Tcl_Interp *interp, domNode *n) {
    if (n->nodeType == ATTRIBUTE_NODE) {
        domAttrNode *a = coerceToAttrNode(n);
        // The value is made first because it is the part that can fail. The name object is created
        // after that, so the early return has nothing to release.
        Tcl_Obj *value = tcldom_NewUtf8ObjLarge(interp, a->nodeValue, (size_t)a->valueLength);
        if (!value) return nullptr;
        Tcl_Obj *pair[2] = {tcldom_NewUtf8Obj(a->nodeName, (int)strlen(a->nodeName)), value};
        return Tcl_NewListObj(2, pair);
    }
    return tcldom_returnNodeObj(interp, n);
}

} // namespace

/* =========================================================================
 * Values
 * ========================================================================= */

int tcldom_xpathResultSet(Tcl_Interp *interp, xpathResultSet *rs, int *type, Tcl_Obj **value) {
    *type = rs->type;
    // On success the new value carries no reference of its own: the caller must take one or hand
    // it to a list. The result set stays the caller's to free. The reported type is the set's own
    // type except for node sets, where it is chosen from the kinds of node found.
    switch (rs->type) {
    case EmptyResult:
        *value = Tcl_NewObj();
        break;
    case BoolResult:
        *value = Tcl_NewIntObj(rs->intvalue ? 1 : 0);
        break;
    case IntResult:
        *value = Tcl_NewWideIntObj((Tcl_WideInt)rs->intvalue);
        break;
    case RealResult:
        *value = Tcl_NewDoubleObj(rs->realvalue);
        break;
    case StringResult:
        /* a string-value may be longer than a Tcl value can be */
        *value = tcldom_NewUtf8ObjLarge(interp, rs->string ? rs->string : "", rs->string_len);
        if (!*value) return TCL_ERROR;
        break;
    // NaN and the infinities become words. tcldom_xpathFuncCallBack accepts the same three
    // spellings in a number result, so a script function can hand such a value back as it received
    // it.
    case NaNResult:
        *value = Tcl_NewStringObj("NaN", -1);
        break;
    case InfResult:
        *value = Tcl_NewStringObj("Infinity", -1);
        break;
    case NInfResult:
        *value = Tcl_NewStringObj("-Infinity", -1);
        break;
    case xNodeSetResult: {
        /* the values in order; with token handles the nodes get their ids
         * from the registry in batches (nullptr slots until then), while
         * the nodes are still in the cache */
        bool tokens = tcldom_getInterpData(interp)->tokensOnly != 0;
        // items keeps the result order. For a token handle a null slot is pushed, the node goes to
        // pending and the slot's index to at. For element, attribute, element this gives items
        // {null, pair, null} and at {0, 2}, and the flush fills slots 0 and 2.
        std::vector<Tcl_Obj *> items;
        std::vector<domNode *> pending;
        std::vector<size_t> at;
        std::vector<uintptr_t> ids;
        items.reserve((size_t)rs->nr_nodes);
        // pending and at run in parallel: at[k] is the slot of pending[k], and so they are cleared
        // together. Fetching the ids in one call takes the registry lock once for the batch
        // instead of once for each node.
        auto flush = [&]() {
            ids.resize(pending.size());
            tcldom_nodeIds(pending.data(), pending.size(), ids.data());
            for (size_t k = 0; k < pending.size(); k++) items[at[k]] = tcldom_newNodeToken(ids[k]);
            pending.clear();
            at.clear();
        };
        // Stays -1 while no live node has been seen, which covers both an empty set and one whose
        // nodes were all deleted meanwhile.
        int firstType = -1;
        bool same = true;
        for (int i = 0; i < rs->nr_nodes; i++) {
            domNode *n = rs->nodes[i];
            /* the nodes were walked long ago: ask for those a few places
             * ahead while this one is looked at */
            if (i + 16 < rs->nr_nodes) __builtin_prefetch(rs->nodes[i + 16]);
            if (domIsDeleted(n)) continue;   /* deleted by a script function */
            if (firstType < 0) firstType = n->nodeType;
            else if (n->nodeType != firstType) same = false;
            if (tokens && n->nodeType != ATTRIBUTE_NODE) {
                at.push_back(items.size());
                pending.push_back(n);
                items.push_back(nullptr);
                // Full batches go out here and the rest after the loop: 600 token nodes are
                // flushed at 256 and 512, and the last 88 follow.
                if (pending.size() == 256) flush();
                continue;
            }
            Tcl_Obj *item = nodeValueObj(interp, n);
            if (!item) {
                // The values gathered so far have a reference count of zero, so raising and then
                // lowering it is what frees them. Null slots are tokens still waiting for a flush
                // and have no value yet.
                for (Tcl_Obj *o : items) {
                    if (!o) continue;
                    Tcl_IncrRefCount(o);
                    Tcl_DecrRefCount(o);
                }
                return TCL_ERROR;
            }
            items.push_back(item);
        }
        // The list constructor below takes the slots as they are, so no null may remain in items
        // at that point.
        if (!pending.empty()) flush();
        Tcl_Obj *list = Tcl_NewListObj((int)items.size(), items.data());
        // Different node types count as mixed even when none is an attribute: an element with a
        // text node gives the mixed type, elements alone the nodes type, attributes alone the
        // attribute type. A list left empty is reported as nodes.
        if (firstType < 0) *type = NodesResultName;
        else if (!same) *type = MixedResultName;
        else *type = firstType == ATTRIBUTE_NODE ? AttrnodesResultName : NodesResultName;
        *value = list;
        break;
    }
    default:
        DOM_PANIC("invalid XPath result type %s", xpathResultType2string(rs->type));
    }
    return TCL_OK;
}

/* =========================================================================
 * Parse-time variables
 * ========================================================================= */

/* Reads "$name", "${name}" or "$name(index)" at at, taking names and
 * indexes literally (nothing is substituted or run), and returns the
 * variable's value as plain UTF-8. */
char *tcldom_xpathResolveVar(void *clientData, const char *at, int *consumed, char **errMsg) {
    // The parser hands in at pointing to the dollar sign, and the client data is the interpreter
    // that Evaluator stored. A null return comes with an allocated message in errMsg. The consumed
    // length is set once the syntax has been accepted, before the variable is looked up, and
    // includes the dollar sign and any braces or parentheses.
    Tcl_Interp *interp = static_cast<Tcl_Interp *>(clientData);
    const char *p = at + 1;
    const char *name = p, *nameEnd;
    const char *index = nullptr, *indexEnd = nullptr;
    // In braces the name runs to the first closing brace and may hold any other character. For
    // "${a b}" the name is "a b" and 6 characters are consumed. An opening parenthesis after the
    // brace is not read as an index.
    if (*p == '{') {
        name = p + 1;
        nameEnd = strchr(name, '}');
        if (!nameEnd) {
            *errMsg = domStrdup("missing close-brace for variable name");
            return nullptr;
        }
        p = nameEnd + 1;
    } else {
        // A bare name takes ASCII letters, digits and underscores, and colons when at least two
        // stand together. A single colon ends it: "$ns::v" names ns::v, while "$a:b" reads the
        // variable a and leaves ":b" to the parser.
        while (true) {
            unsigned char c = (unsigned char)*p;
            if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_') {
                p++;
            } else if (c == ':' && p[1] == ':') {
                p += 2;
                while (*p == ':') p++;
            } else {
                break;
            }
        }
        nameEnd = p;
        if (nameEnd == name) {
            *errMsg = domStrdup("Missing var name after '$'.");
            return nullptr;
        }
        // The index must follow the name directly and ends at the first closing parenthesis, so it
        // cannot contain one. For "$a(x y)[1]" the name is "a", the index "x y" and 7 characters
        // are consumed, which leaves the predicate to the parser.
        if (*p == '(') {
            index = p + 1;
            indexEnd = strchr(index, ')');
            if (!indexEnd) {
                *errMsg = domStrdup("missing )");
                return nullptr;
            }
            p = indexEnd + 1;
        }
    }
    *consumed = (int)(p - at);
    // The name and index are slices of the expression without a terminator and in plain UTF-8. The
    // Tcl call needs terminated strings in Tcl's own encoding, so both are converted into buffers,
    // which are freed whether or not the lookup succeeds.
    Tcl_DString nameDs, indexDs;
    Tcl_DStringInit(&nameDs);
    Tcl_DStringInit(&indexDs);
    Tcl_Obj *value = nullptr;
    if (tcldom_Utf8ToTclDString(name, (size_t)(nameEnd - name), &nameDs) != TCL_OK ||
        (index && tcldom_Utf8ToTclDString(index, (size_t)(indexEnd - index), &indexDs) !=
                      TCL_OK)) {
        tcldom_TooLargeError(interp, (size_t)(p - at));
    } else {
        value = Tcl_GetVar2Ex(interp, Tcl_DStringValue(&nameDs),
                              index ? Tcl_DStringValue(&indexDs) : nullptr, TCL_LEAVE_ERR_MSG);
    }
    Tcl_DStringFree(&nameDs);
    Tcl_DStringFree(&indexDs);
    char *text;
    if (!value) {
        tcldom_Utf8Arg msg(Tcl_GetObjResult(interp));
        *errMsg = domStrndup(msg.str, msg.len);
        text = nullptr;
    } else {
        text = utf8Dup(value);
    }
    // The reset must come after the copies above, since the error text is read from the
    // interpreter's result. The parser gets the message through errMsg, and nothing is left behind
    // in the interpreter.
    Tcl_ResetResult(interp);
    return text;
}

/* =========================================================================
 * Script-defined functions
 * ========================================================================= */

static Tcl_Obj *typeNameObj(int type) {
    return Tcl_NewStringObj(xpathResultType2string(type), -1);
}

// Gives back the one pin that the script functions of an evaluation share. The flag is cleared
// first, so a second call does nothing. Returns 1 when the document was freed by this, after which
// the caller must not touch the document or its nodes.
int tcldom_XPathCallDone(tcldom_XPathCallData *cd) {
    if (!cd->pinned) return 0;
    cd->pinned = 0;
    return tcldom_unpinDocument(cd->interp, cd->doc);
}

// Runs the Tcl command of an extension function. Its words are the command, the context node, the
// position, then a type and a value for the node list and for each argument: 3 + 2 * (argc + 1)
// words, so 7 for one argument. Errors are returned as allocated text in errMsg, and the
// interpreter's result is cleared.
int tcldom_xpathFuncCallBack(void *clientData, char *functionName, domNode *ctxNode,
                             int position, xpathResultSet *nodeList, domNode *exprContext,
                             int argc, xpathResultSet **args, xpathResultSet *result,
                             char **errMsg) {
    (void)exprContext;
    tcldom_XPathCallData *cd = static_cast<tcldom_XPathCallData *>(clientData);
    Tcl_Interp *interp = cd->interp;
    size_t nameLen = strlen(functionName);
    if (nameLen > 200) {
        Tcl_DString ds;
        Tcl_DStringInit(&ds);
        Tcl_DStringAppend(&ds, "Unreasonable long XPath function name: \"", -1);
        Tcl_DStringAppend(&ds, functionName, -1);
        Tcl_DStringAppend(&ds, "\"!", -1);
        *errMsg = domStrdup(Tcl_DStringValue(&ds));
        Tcl_DStringFree(&ds);
        return XPATH_EVAL_ERR;
    }
    Tcl_DString cmd;
    Tcl_DStringInit(&cmd);
    Tcl_DStringAppend(&cmd, "::dom::xpathFunc::", -1);
    Tcl_CmdInfo info;
    /* (the name has at most 200 bytes: it always converts) */
    if (tcldom_Utf8ToTclDString(functionName, nameLen, &cmd) != TCL_OK ||
        !Tcl_GetCommandInfo(interp, Tcl_DStringValue(&cmd), &info)) {
        *errMsg = xpathMsg("Unknown XPath function: \"%s\"!", functionName);
        Tcl_DStringFree(&cmd);
        return XPATH_EVAL_ERR;
    }
    // A command registered through Tcl's older string interface is refused; procedures written in
    // Tcl are object commands and pass.
    if (!info.isNativeObjectProc) {
        *errMsg = domStrdup("can't access Tcl level method!");
        Tcl_DStringFree(&cmd);
        return XPATH_EVAL_ERR;
    }
    if (argc > 22) {
        *errMsg = domStrdup("too many args for Tcl level method!");
        Tcl_DStringFree(&cmd);
        return XPATH_EVAL_ERR;
    }
    /* The document stays in memory until the whole evaluation is over,
     * whatever the script deletes. */
    if (!cd->pinned && cd->doc) {
        // Taken at the first script call of an evaluation, so a query that calls no script
        // function costs no pin. Later calls find the flag set, which keeps it at one pin for
        // tcldom_XPathCallDone to drop.
        tcldom_pinDocument(cd->doc);
        cd->pinned = 1;
    }
    std::vector<Tcl_Obj *> words;
    words.push_back(Tcl_NewStringObj(Tcl_DStringValue(&cmd), Tcl_DStringLength(&cmd)));
    Tcl_DStringFree(&cmd);
    // An attribute as context node is passed as the pair of its element's handle and its name.
    // This differs from attributes in a node-set value, which are passed as name and value.
    if (ctxNode->nodeType == ATTRIBUTE_NODE) {
        domAttrNode *a = coerceToAttrNode(ctxNode);
        Tcl_Obj *pair[2] = {tcldom_returnNodeObj(interp, a->parentNode),
                            tcldom_NewUtf8Obj(a->nodeName, (int)strlen(a->nodeName))};
        words.push_back(Tcl_NewListObj(2, pair));
    } else {
        words.push_back(tcldom_returnNodeObj(interp, ctxNode));
    }
    words.push_back(Tcl_NewIntObj(position));
    // These words get their reference here, and the pairs added below get theirs as they are
    // pushed. Each entry of words thus holds exactly one reference at any exit, and one loop can
    // release them all.
    for (Tcl_Obj *w : words) Tcl_IncrRefCount(w);
    int type;
    Tcl_Obj *value;
    // Index -1 stands for the node list, so that it takes the same conversion and error path as
    // the arguments that follow it.
    for (int i = -1; i < argc; i++) {
        if (tcldom_xpathResultSet(interp, i < 0 ? nodeList : args[i], &type, &value) !=
            TCL_OK) {
            tcldom_Utf8Arg res(Tcl_GetObjResult(interp));
            *errMsg = domStrndup(res.str, res.len);
            Tcl_ResetResult(interp);
            for (Tcl_Obj *w : words) Tcl_DecrRefCount(w);
            return XPATH_EVAL_ERR;
        }
        Tcl_Obj *pair[2] = {typeNameObj(type), value};
        for (Tcl_Obj *w : pair) {
            Tcl_IncrRefCount(w);
            words.push_back(w);
        }
    }
    // The words are passed as ready values, so Tcl does not parse or substitute their contents
    // again. The function runs at global level and does not see the local variables of the
    // procedure that called selectNodes. The words are released before the return code is checked,
    // which covers both outcomes.
    int rc = Tcl_EvalObjv(interp, (int)words.size(), words.data(), TCL_EVAL_GLOBAL);
    for (Tcl_Obj *w : words) Tcl_DecrRefCount(w);
    if (rc != TCL_OK) {
        tcldom_Utf8Arg res(Tcl_GetObjResult(interp));
        *errMsg = xpathMsg("Tcl error while executing XPath extension function '%s':\n%.*s",
                           functionName, res.len, res.str);
        Tcl_ResetResult(interp);
        return XPATH_EVAL_ERR;
    }
    Tcl_Obj *res = Tcl_GetObjResult(interp);
    // The reference must be held until the conversion is over: the reset below drops the
    // interpreter's own, and elems points into this list.
    Tcl_IncrRefCount(res);
    Tcl_ResetResult(interp);
    int code = XPATH_OK;
    int n;
    Tcl_Obj **elems;
    // The length of the list decides how the result is read. One element is a string, two are a
    // type and a value, and any other length, zero included, is an error. A function returning the
    // plain text "hello world" therefore fails with "hello" as an unknown type, whereas "hello"
    // alone works.
    if (Tcl_ListObjGetElements(interp, res, &n, &elems) != TCL_OK) {
        *errMsg = xpathMsg("result of XPath extension function '%s' is not a valid list",
                           functionName);
        code = XPATH_EVAL_ERR;
    } else if (n == 1) {
        tcldom_Utf8Arg s(elems[0]);
        rsSetStringLen(result, s.str, s.len);
    } else if (n == 2) {
        const char *t = Tcl_GetString(elems[0]);
        if (strcmp(t, "bool") == 0) {
            int b;
            if (Tcl_GetBooleanFromObj(interp, elems[1], &b) != TCL_OK) {
                *errMsg = xpathMsg("%s", Tcl_GetStringResult(interp));
                code = XPATH_EVAL_ERR;
            } else {
                rsSetBool(result, b);
            }
        } else if (strcmp(t, "number") == 0) {
            Tcl_WideInt w;
            double d;
            // Integers are tried first, with no interpreter, so that a failure leaves no message.
            // The attempt as a double does leave one, and that is the text reported when the value
            // is not one of the special words either.
            if (Tcl_GetWideIntFromObj(nullptr, elems[1], &w) == TCL_OK) {
                /* XPath numbers are doubles: an integer a double cannot
                 * hold exactly becomes the nearest double */
                const Tcl_WideInt exact = (Tcl_WideInt)1 << 53;
                // The limit is 9007199254740992 on either side of zero. The value 5 stays an
                // integer, while 9007199254740993 is turned into the double 9007199254740992.
                if (w > exact || w < -exact) rsSetNumber(result, (double)w);
                else rsSetLong(result, (long)w);
            } else if (Tcl_GetDoubleFromObj(interp, elems[1], &d) == TCL_OK) {
                rsSetNumber(result, d);
            } else {
                const char *v = Tcl_GetString(elems[1]);
                if (strcmp(v, "NaN") == 0) rsSetNaN(result);
                else if (strcmp(v, "Infinity") == 0) rsSetInf(result);
                else if (strcmp(v, "-Infinity") == 0) rsSetNInf(result);
                else {
                    *errMsg = xpathMsg("%s", Tcl_GetStringResult(interp));
                    code = XPATH_EVAL_ERR;
                }
            }
        } else if (strcmp(t, "string") == 0 || strcmp(t, "attrvalues") == 0) {
            tcldom_Utf8Arg s(elems[1]);
            rsSetStringLen(result, s.str, s.len);
        } else if (strcmp(t, "nodes") == 0) {
            int nn;
            Tcl_Obj **nodes;
            if (Tcl_ListObjGetElements(nullptr, elems[1], &nn, &nodes) != TCL_OK) {
                *errMsg = domStrdup("value not a node list!");
                code = XPATH_EVAL_ERR;
            } else {
                // The set is emptied first because nodes are then appended one by one. They arrive
                // in whatever order the script listed them, so they are sorted once at the end. A
                // handle that does not resolve stops the loop, and the unsorted set is left with
                // an error code.
                xpathRSFree(result);
                for (int i = 0; i < nn; i++) {
                    domNode *node = tcldom_getNodeFromObj(interp, nodes[i]);
                    if (!node) {
                        *errMsg = xpathMsg("%s", Tcl_GetStringResult(interp));
                        code = XPATH_EVAL_ERR;
                        break;
                    }
                    rsAddNodeFast(result, node);
                }
                if (code == XPATH_OK) rsSortNodes(result);
            }
        } else if (strcmp(t, "attrnodes") == 0) {
            *errMsg = domStrdup("attrnodes not implemented yet!");
            code = XPATH_EVAL_ERR;
        } else {
            *errMsg = xpathMsg("Unknown type of return value \"%s\" from Tcl coded XPath "
                               "function \"%s\"!", t, functionName);
            code = XPATH_EVAL_ERR;
        }
    } else {
        *errMsg = domStrdup("wrong return tuple; must be {type value}!");
        code = XPATH_EVAL_ERR;
    }
    Tcl_DecrRefCount(res);
    Tcl_ResetResult(interp);
    return code;
}

/* =========================================================================
 * selectNodes
 * ========================================================================= */

namespace {

// Bundles what parsing and evaluating a query need, for all queries of one selectNodes call. The
// callback data points at the member cd, so an Evaluator must be passed by reference: a copy would
// still lead to the cd of the original.
struct Evaluator {
    Tcl_Interp *interp;
    domDocument *doc;
    // Borrowed: either the array of the -namespaces option or the document's own, which may be
    // null. It is not freed here.
    char **mappings;
    bool cache;
    xpathCBs cbs;
    xpathParseVarCB varCB;
    tcldom_XPathCallData cd;

    Evaluator(Tcl_Interp *i, domDocument *d, char **m, bool c)
        : interp(i), doc(d), mappings(m), cache(c) {
        cd.interp = i;
        cd.doc = d;
        cd.pinned = 0;
        // No variable callback is given for evaluation, because variables are replaced while the
        // query is parsed, through varCB below.
        cbs.varCB = nullptr;
        cbs.varClientData = nullptr;
        cbs.funcCB = tcldom_xpathFuncCallBack;
        cbs.funcClientData = &cd;
        varCB.parseVarCB = tcldom_xpathResolveVar;
        varCB.parseVarClientData = i;
    }
};

/* A parsed query: through the cache, or owned. */
struct Query {
    // At most one of the two pointers is set, by parseQuery. The destructor gives a cache entry
    // back or frees an owned tree, so the Query must outlive the use of what ast() returns.
    xpathCacheEntry *entry = nullptr;
    xpathAst *own = nullptr;
    const xpathAst *ast() const { return entry ? xpathCacheEntryAst(entry) : own; }
    ~Query() {
        if (entry) xpathCacheRelease(entry);
        if (own) xpathFreeAst(own);
    }
};

// Returns nonzero on failure, with the text in errMsg for the caller to free. On success q holds
// the parsed query.
int parseQuery(Evaluator &ev, domNode *node, const char *xpath, Query &q, char **errMsg) {
    if (ev.cache)
        return xpathCacheParse(ev.doc, xpath, node, ev.mappings, &ev.varCB, &q.entry, errMsg);
    return xpathParse(xpath, node, XPATH_EXPR, ev.mappings, &ev.varCB, &q.own, errMsg);
}

int evalQuery(Evaluator &ev, domNode *node, const xpathAst *ast, xpathResultSet *rs,
              char **errMsg) {
    return xpathEvalSteps(ast, nullptr, node, node, 0, &ev.cbs, rs, errMsg);
}

const char *typeName(int type) { return xpathResultType2string(type); }

/* -list: each query runs on every node the previous one selected; the
 * values of the last query are collected.  Walked with an explicit stack
 * of levels. */
int selectNodesQueryList(Evaluator &ev, domNode *node, Tcl_Obj *const *queries, int count,
                         Tcl_Obj *resultList, int *type) {
    Tcl_Interp *interp = ev.interp;
    // Sized once and not grown afterwards. Copying a Query would make two destructors release the
    // same tree.
    std::vector<Query> parsed((size_t)count);
    std::vector<bool> have((size_t)count, false);
    struct Level { xpathResultSet rs; int next; };
    // Entry k holds the nodes that one run of query k selected, so the stack's size is the index
    // of the query to run next. With three queries, the first fills entry 0, the second runs on
    // each of its nodes and fills entry 1, and the third only adds values. The walk is depth first
    // and the stack stays below count entries.
    std::vector<Level> stack;
    int rc = TCL_OK;
    *type = -1;

    // A query is parsed when the first context node reaches it and is then reused for the others.
    // If an earlier query selects nothing, the later ones are not parsed, and a syntax error in
    // them goes unreported.
    auto ensureParsed = [&](int level, domNode *ctx) -> bool {
        if (have[level]) return true;
        tcldom_Utf8Arg q(queries[level]);
        char *msg = nullptr;
        if (parseQuery(ev, ctx, q.str, parsed[level], &msg)) {
            Tcl_ResetResult(interp);
            Tcl_Obj *m = Tcl_NewStringObj("invalid XPath query '", -1);
            Tcl_AppendObjToObj(m, queries[level]);
            Tcl_AppendToObj(m, "': ", -1);
            if (tcldom_AppendUtf8ToObj(interp, m, msg ? msg : "", msg ? strlen(msg) : 0) ==
                TCL_OK) {
                Tcl_SetObjResult(interp, m);
            } else {
                Tcl_DecrRefCount(m);
            }
            domFree(msg);
            return false;
        }
        have[level] = true;
        return true;
    };
    // Keeps the type while all parts agree and turns it into the mixed type at the first
    // difference. Two booleans stay boolean; a string after them makes it mixed.
    auto mergeType = [&](int t) {
        if (*type < 0) *type = t;
        else if (*type != t) *type = MixedResultName;
    };
    /* Evaluates query level on ctx and either collects the value or
     * pushes it as the context list of the next level. */
    auto step = [&](int level, domNode *ctx) -> bool {
        if (!ensureParsed(level, ctx)) return false;
        xpathResultSet rs;
        xpathRSInit(&rs);
        char *msg = nullptr;
        if (evalQuery(ev, ctx, parsed[level].ast(), &rs, &msg)) {
            xpathRSFree(&rs);
            Tcl_ResetResult(interp);
            Tcl_Obj *m = Tcl_NewStringObj("invalid XPath query: '", -1);
            if (tcldom_AppendUtf8ToObj(interp, m, msg ? msg : "", msg ? strlen(msg) : 0) ==
                TCL_OK) {
                Tcl_AppendToObj(m, "'", -1);
                Tcl_SetObjResult(interp, m);
            } else {
                Tcl_DecrRefCount(m);
            }
            domFree(msg);
            return false;
        }
        domFree(msg);
        if (level < count - 1) {
            if (rs.type != xNodeSetResult && rs.type != EmptyResult) {
                xpathRSFree(&rs);
                setMessage(interp, "only the last XPath query in the query list is allowed "
                                   "to select something else then nodes");
                return false;
            }
            if (rs.type == EmptyResult || rs.nr_nodes == 0) {
                // A branch that ends early counts as an empty result, so if another branch yields
                // a string, the overall type is mixed although the list holds strings alone.
                mergeType(EmptyResult);
                xpathRSFree(&rs);
                return true;
            }
            // The level takes over the node array of rs, which is why rs is not freed on this
            // path. It is released when the level is popped or by the final loop.
            stack.push_back(Level{rs, 0});
            return true;
        }
        int t;
        Tcl_Obj *value;
        int vrc = tcldom_xpathResultSet(interp, &rs, &t, &value);
        xpathRSFree(&rs);
        if (vrc != TCL_OK) return false;
        mergeType(t);
        // Each run of the last query adds one element, so two context nodes with a node-set query
        // give a list of two lists.
        Tcl_ListObjAppendElement(interp, resultList, value);
        return true;
    };

    // With a single query this collects the value directly, the stack stays empty and the loop
    // below does not run.
    if (!step(0, node)) rc = TCL_ERROR;
    while (rc == TCL_OK && !stack.empty()) {
        Level &top = stack.back();
        if (top.next >= top.rs.nr_nodes) {
            xpathRSFree(&top.rs);
            stack.pop_back();
            continue;
        }
        // The node is fetched and the position advanced before step runs, because step may push a
        // level and move the stack's storage, which makes the reference top invalid.
        domNode *ctx = top.rs.nodes[top.next++];
        int level = (int)stack.size();
        if (domIsDeleted(ctx)) continue;
        if (!step(level, ctx)) rc = TCL_ERROR;
    }
    // Finds levels left over after an error; after a normal end the stack is already empty.
    for (Level &l : stack) xpathRSFree(&l.rs);
    // Reached with -1 when every context node of a level had been deleted before it could be used.
    // The caller needs a valid type to name.
    if (*type < 0) *type = EmptyResult;
    return rc;
}

// Ties the count to a scope, so that each of the many returns in selectNodes lowers it again.
struct NestGuard {
    NestGuard() { nestedEvaluations++; }
    ~NestGuard() { nestedEvaluations--; }
};

} // namespace

// Replaces the array behind prefixns with copies of the list's words. The list is checked before
// the old array is freed, so a malformed list leaves the former mappings in force.
int tcldom_prefixNSlist(char ***prefixns, Tcl_Interp *interp, Tcl_Obj *list,
                        const char *methodName) {
    int n;
    Tcl_Obj **elems;
    if (Tcl_ListObjGetElements(interp, list, &n, &elems) != TCL_OK || n % 2) {
        Tcl_ResetResult(interp);
        Tcl_SetObjResult(interp, Tcl_ObjPrintf("The optional argument to %s must be a "
                                               "'prefix namespace' pairs list", methodName));
        return TCL_ERROR;
    }
    if (*prefixns) {
        for (char **p = *prefixns; *p; p++) domFree(*p);
        domFree(*prefixns);
        *prefixns = nullptr;
    }
    // An empty list leaves the pointer null, which removes the mappings. Otherwise the array is
    // flat: two pairs give four strings and the terminator, five pointers in all.
    if (n == 0) return TCL_OK;
    char **v = static_cast<char **>(domAlloc((n + 1) * sizeof(char *)));
    for (int i = 0; i < n; i++) v[i] = utf8Dup(elems[i]);
    v[n] = nullptr;
    *prefixns = v;
    return TCL_OK;
}

/* selectNodes ?-namespaces prefixUriList? ?-cache boolean? ?-list? xpathQuery ?typeVar? */
TCLDOM_METHOD(tcldom_m_selectNodes) {
    Tcl_Interp *interp = ctx->interp;
    static const char *const options[] = {"-namespaces", "-cache", "-list", nullptr};
    enum { O_NAMESPACES, O_CACHE, O_LIST };
    if (objc < 3) {
        setMessage(interp, "Wrong # of arguments.");
        return TCL_ERROR;
    }
    StringArray nsOption;
    bool haveNs = false, cache = false, list = false;
    int i = 2;
    // Options end at the first word that has no dash or is not recognised, and that word is taken
    // as the query. An expression such as "-1" is therefore evaluated and not rejected as a bad
    // option. Unique abbreviations of the options are accepted.
    while (i < objc) {
        const char *w = Tcl_GetString(objv[i]);
        int idx;
        if (w[0] != '-' ||
            Tcl_GetIndexFromObj(nullptr, objv[i], options, "option", 0, &idx) != TCL_OK)
            break;
        if (idx == O_LIST) { list = true; i++; continue; }
        if (i + 1 >= objc) {
            setMessage(interp, "Wrong # of arguments.");
            return TCL_ERROR;
        }
        if (idx == O_NAMESPACES) {
            int n;
            Tcl_Obj **elems;
            if (Tcl_ListObjGetElements(nullptr, objv[i + 1], &n, &elems) != TCL_OK || n % 2) {
                setMessage(interp, "The \"-namespaces\" option requires a 'prefix namespace' "
                                   "pairs list as argument");
                return TCL_ERROR;
            }
            // The option may be given more than once; the array of the earlier one is freed and
            // the last one counts.
            nsOption.clear();
            nsOption.v = static_cast<char **>(domAlloc((n + 1) * sizeof(char *)));
            for (int k = 0; k < n; k++) nsOption.v[k] = utf8Dup(elems[k]);
            nsOption.v[n] = nullptr;
            haveNs = true;
        } else {
            int b;
            if (Tcl_GetBooleanFromObj(interp, objv[i + 1], &b) != TCL_OK) return TCL_ERROR;
            cache = b != 0;
        }
        i += 2;
    }
    // What remains is the query and perhaps the type variable. For "$node selectNodes -cache 1 //a
    // t" objc is 6 and i is 4, which leaves 2.
    int rest = objc - i;
    if (rest < 1 || rest > 2) {
        setMessage(interp, "Wrong # of arguments.");
        return TCL_ERROR;
    }
    if (nestedEvaluations >= MAX_NESTED_EVALUATIONS) {
        setMessage(interp, "too many nested XPath evaluations");
        return TCL_ERROR;
    }
    NestGuard nest;
    domNode *node = ctx->node;
    domDocument *doc = ctx->doc;
    Tcl_Obj *typeVar = rest == 2 ? objv[i + 1] : nullptr;
    // The option replaces the document's mappings for this call and is not merged with them. An
    // empty -namespaces list still sets haveNs, so it hides them too.
    char **mappings = haveNs ? nsOption.v : doc->xpathPrefixMappings;
    Evaluator ev(interp, doc, mappings, cache);
    Tcl_Obj *value = nullptr;
    int type = EmptyResult;
    int rc = TCL_OK;

    if (list) {
        int nq;
        Tcl_Obj **queries;
        if (Tcl_ListObjGetElements(nullptr, objv[i], &nq, &queries) != TCL_OK) {
            setMessage(interp, "If the -list option is given the xpathQuery argument must be "
                               "a valid Tcl list of XPath expressions.");
            return TCL_ERROR;
        }
        value = Tcl_NewListObj(0, nullptr);
        // Both branches leave value with one reference on success, so the exits below can release
        // it in the same way.
        Tcl_IncrRefCount(value);
        if (nq > 0) {
            /* hold the words: a script function may change the list value */
            std::vector<Tcl_Obj *> words(queries, queries + nq);
            for (Tcl_Obj *w : words) Tcl_IncrRefCount(w);
            rc = selectNodesQueryList(ev, node, words.data(), (int)nq, value, &type);
            for (Tcl_Obj *w : words) Tcl_DecrRefCount(w);
        }
    } else {
        tcldom_Utf8Arg query(objv[i]);
        Query q;
        char *msg = nullptr;
        xpathResultSet rs;
        xpathRSInit(&rs);
        int xrc = parseQuery(ev, node, query.str, q, &msg);
        if (!xrc) xrc = evalQuery(ev, node, q.ast(), &rs, &msg);
        if (xrc) {
            xpathRSFree(&rs);
            setMessage(interp, msg ? msg : "XPath evaluation failed");
            domFree(msg);
            rc = TCL_ERROR;
        } else {
            domFree(msg);
            // The values must be built before the result set is freed, and while a pin taken by a
            // script function still keeps the nodes in memory.
            if (tcldom_xpathResultSet(interp, &rs, &type, &value) == TCL_OK)
                Tcl_IncrRefCount(value);
            else
                rc = TCL_ERROR;   /* the message is in the result */
            xpathRSFree(&rs);
        }
    }
    // Must run after the result sets are gone and also when the evaluation failed, or a pin would
    // stay on the document. When this frees the document, the collected handles lead nowhere, so
    // the error replaces any value or earlier message.
    if (tcldom_XPathCallDone(&ev.cd)) {
        if (value) Tcl_DecrRefCount(value);
        setMessage(interp, "the document was deleted during the XPath evaluation");
        return TCL_ERROR;
    }
    if (rc != TCL_OK) {
        if (value) Tcl_DecrRefCount(value);
        return rc;
    }
    if (typeVar) {
        // Done before the result is set: a failed assignment leaves its own message there, and the
        // value is then just released.
        if (!Tcl_ObjSetVar2(interp, typeVar, nullptr, Tcl_NewStringObj(typeName(type), -1),
                            TCL_LEAVE_ERR_MSG)) {
            Tcl_DecrRefCount(value);
            return TCL_ERROR;
        }
    }
    Tcl_SetObjResult(interp, value);
    Tcl_DecrRefCount(value);
    return TCL_OK;
}

/* selectNodesNamespaces ?prefixUriList? */
TCLDOM_METHOD(tcldom_dm_selectNodesNamespaces) {
    Tcl_Interp *interp = ctx->interp;
    domDocument *doc = ctx->doc;
    if (objc == 3) {
        if (tcldom_prefixNSlist(&doc->xpathPrefixMappings, interp, objv[2],
                                "selectNodesNamespaces") != TCL_OK)
            return TCL_ERROR;
        Tcl_SetObjResult(interp, objv[2]);
        return TCL_OK;
    }
    // Without an argument the current mappings are returned as one flat list, in the shape the
    // setter accepts.
    Tcl_Obj *list = Tcl_NewListObj(0, nullptr);
    if (doc->xpathPrefixMappings) {
        for (char **p = doc->xpathPrefixMappings; *p; p++)
            Tcl_ListObjAppendElement(interp, list, tcldom_NewUtf8Obj(*p, (int)strlen(*p)));
    }
    Tcl_SetObjResult(interp, list);
    return TCL_OK;
}

/* deleteXPathCache ?xpathQuery? */
TCLDOM_METHOD(tcldom_dm_deleteXPathCache) {
    if (objc > 3) {
        Tcl_ResetResult(ctx->interp);
        Tcl_WrongNumArgs(ctx->interp, 1, objv, "deleteXPathCache ?xpathQuery?");
        return TCL_ERROR;
    }
    if (objc == 3) {
        // The query is converted to plain UTF-8 just as selectNodes converts it before parsing, so
        // the cache gets the same text from both.
        tcldom_Utf8Arg q(objv[2]);
        xpathCacheDelete(ctx->doc, q.str);
    } else {
        xpathCacheDelete(ctx->doc, nullptr);
    }
    Tcl_ResetResult(ctx->interp);
    return TCL_OK;
}

/* toXPath ?-legacy? */
TCLDOM_METHOD(tcldom_m_toXPath) {
    int legacy = 0;
    if (objc == 3) {
        // The option must be spelled out in full, unlike those of selectNodes, which may be
        // abbreviated.
        if (strcmp(Tcl_GetString(objv[2]), "-legacy") != 0) {
            setMessage(ctx->interp, "unknown option! Options: ?-legacy?");
            return TCL_ERROR;
        }
        legacy = 1;
    } else if (objc > 3) {
        setMessage(ctx->interp, "unknown option! Options: ?-legacy?");
        return TCL_ERROR;
    }
    // The path is an allocated string that belongs to this method, and it is freed once the result
    // has been set from it.
    char *path = xpathNodeToXPath(ctx->node, legacy);
    tcldom_SetUtf8Result(ctx->interp, path, (int)strlen(path));
    domFree(path);
    return TCL_OK;
}

/* asText: the XPath string-value of the node. */
TCLDOM_METHOD(tcldom_m_asText) {
    (void)objc;
    (void)objv;
    size_t len;
    char *s = xpathGetStringValue(ctx->node, &len);
    // The reset comes before the conversion, since a string too long for a Tcl value leaves its
    // error message in the result. The string is freed before the check, so neither outcome keeps
    // it.
    Tcl_ResetResult(ctx->interp);
    Tcl_Obj *value = tcldom_NewUtf8ObjLarge(ctx->interp, s, len);
    domFree(s);
    if (!value) return TCL_ERROR;
    Tcl_SetObjResult(ctx->interp, value);
    return TCL_OK;
}
