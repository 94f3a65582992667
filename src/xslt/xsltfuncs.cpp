/*
 * xsltfuncs.cpp --
 *
 *	The XSLT functions the XPath engine hands to the function callback
 *	during a run: current(), key(), format-number(), document(),
 *	system-property(), element-available() and function-available();
 *	every other name goes on to the script-defined functions.
 *	(generate-id() and unparsed-entity-uri() are core functions of the
 *	XPath engine.)
 */

#include "xslt/xsltint.h"

#include <string>

namespace {

/* The expanded name of a QName argument written at ctx. */
bool argQName(const char *text, size_t len, domNode *ctx, std::string &uri, std::string &local,
              bool defaultNS) {
    // The argument is copied because the trimming and splitting below change it. " xsl:if "
    // becomes "xsl:if", then prefix "xsl" and local "if".
    std::string t(text, len);
    size_t s = 0;
    while (s < t.size() && xsltIsWS((unsigned char)t[s])) s++;
    t.erase(0, s);
    while (!t.empty() && xsltIsWS((unsigned char)t.back())) t.pop_back();
    size_t colon = t.find(':');
    if (colon == std::string::npos) {
        // Without a colon the name is in no namespace unless the caller asks for the default one.
        // An empty argument also succeeds, with an empty local name, so callers that need a name
        // must test for it.
        uri.clear();
        local = t;
        if (defaultNS && ctx) {
            /* element names take the default namespace */
            domNS *ns = domLookupPrefix(ctx, "");
            if (ns && ns->uri) uri = ns->uri;
        }
        return true;
    }
    // The split is at the first colon, so "a:b:c" gives prefix "a" and local "b:c".
    std::string prefix = t.substr(0, colon);
    local = t.substr(colon + 1);
    // The xml prefix is bound by definition and needs no declaration in scope at ctx.
    if (prefix == "xml") { uri = XML_NAMESPACE; return true; }
    domNS *ns = ctx ? domLookupPrefix(ctx, prefix.c_str()) : nullptr;
    // A prefix with no binding, or with no node to look it up from, is an error rather than a name
    // in no namespace.
    if (!ns || !ns->uri || !ns->uri[0]) return false;
    uri = ns->uri;
    return true;
}

/* The name argument as an expanded name; false with the message set. */
bool nameArg(xpathResultSet *arg, domNode *ctx, std::string &uri, std::string &local,
             bool defaultNS, char **errMsg) {
    size_t len;
    char *owned;
    const char *s = xpathStringTerminated(arg, &len, &owned);
    bool ok = argQName(s, len, ctx, uri, local, defaultNS);
    // uri and local hold their own copies by now, so the argument's string can go on success and
    // failure alike.
    domFree(owned);
    if (!ok) *errMsg = domStrdup("There isn't a namespace bound to the prefix.");
    return ok;
}

// Local names in the XSLT namespace that may stand in a template body. Top-level elements such as
// xsl:template are absent, so the table does not make them available.
const char *const kInstructions[] = {
    "apply-imports", "apply-templates", "attribute", "call-template", "choose", "comment",
    "copy", "copy-of", "element", "fallback", "for-each", "if", "message", "number",
    "processing-instruction", "text", "value-of", "variable"};

// Consulted for names without a namespace only. A function added to xsltFunctionCall belongs here
// too, or function-available() denies it unless the script answers.
const char *const kFunctions[] = {
    "boolean", "ceiling", "concat", "contains", "count", "current", "document",
    "element-available", "false", "floor", "format-number", "function-available",
    "generate-id", "id", "key", "lang", "last", "local-name", "name", "namespace-uri",
    "normalize-space", "not", "number", "position", "round", "starts-with", "string",
    "string-length", "substring", "substring-after", "substring-before", "sum",
    "system-property", "translate", "true", "unparsed-entity-uri"};

// Serves three functions, told apart by the first letter of fn: 'e' element-available, 'f'
// function-available, 's' system-property. Another function sent here needs a different first
// letter or a full comparison.
int availability(xsltState *st, const char *fn, char *functionName, domNode *ctxNode,
                 int position, xpathResultSet *nodeList, domNode *exprContext, int argc,
                 xpathResultSet **args, xpathResultSet *result, char **errMsg) {
    if (argc != 1) {
        *errMsg = xpathMsg("%s() needs one argument", fn);
        return XPATH_EVAL_ERR;
    }
    std::string uri, local;
    // Only element-available() resolves an unprefixed name through the default namespace: "if"
    // counts as xsl:if where the default namespace is the XSLT one.
    if (!nameArg(args[0], exprContext, uri, local, fn[0] == 'e', errMsg)) return XPATH_EVAL_ERR;
    if (fn[0] == 's') {
        // The version is set as a number, the other properties as strings. An unknown property
        // gives the empty string, not an error.
        if (uri == XSLT_NAMESPACE && local == "version") rsSetNumber(result, 1.0);
        else if (uri == XSLT_NAMESPACE && local == "vendor") rsSetString(result, "sylv");
        else rsSetString(result, "");
        return XPATH_OK;
    }
    bool known = false;
    if (fn[0] == 'e') {
        if (uri == XSLT_NAMESPACE)
            for (const char *n : kInstructions) known = known || local == n;
    } else if (uri.empty()) {
        for (const char *n : kFunctions) known = known || local == n;
    }
    // The script is asked only about names the tables lack, so it cannot deny a built-in one. It
    // receives the name of the calling function and finds the name in question in args.
    if (!known && st->cbs.funcCB) {
        /* a script definition may answer */
        char *msg = nullptr;
        // The script fills a separate set, so a failed call leaves result as it was.
        xpathResultSet r;
        xpathRSInit(&r);
        int rc = st->cbs.funcCB(st->cbs.funcClientData, functionName, ctxNode, position,
                                nodeList, exprContext, argc, args, &r, &msg);
        // A failure here means the script has no answer. Its message is dropped and the function
        // returns false instead of raising an error.
        domFree(msg);
        if (rc == XPATH_OK) {
            // The struct copy hands the contents of r to result, so r must not be freed on this
            // path.
            xpathRSFree(result);
            *result = r;
            return XPATH_OK;
        }
        xpathRSFree(&r);
    }
    rsSetBool(result, known);
    return XPATH_OK;
}

int keyFunction(xsltState *st, domNode *ctxNode, domNode *exprContext, int argc,
                xpathResultSet **args, xpathResultSet *result, char **errMsg) {
    if (argc != 2) {
        *errMsg = domStrdup("key() needs two arguments!");
        return XPATH_EVAL_ERR;
    }
    std::string uri, local;
    if (!nameArg(args[0], exprContext, uri, local, false, errMsg)) return XPATH_EVAL_ERR;
    xsltKey *key = xsltFindKey(st, uri.c_str(), local.c_str());
    if (!key) {
        *errMsg = domStrdup("Unknown key in key() function call!");
        return XPATH_EVAL_ERR;
    }
    // The two nodes have different jobs: exprContext resolved the prefix of the key's name, while
    // ctxNode selects the document that is searched.
    return xsltKeyLookup(st, key, ctxNode, args[1], result, errMsg);
}

int formatNumberFunction(xsltState *st, domNode *exprContext, int argc, xpathResultSet **args,
                         xpathResultSet *result, char **errMsg) {
    if (argc < 2 || argc > 3) {
        *errMsg = domStrdup("format-number: wrong # parameters: format-number(number, string, ?string?)!");
        return XPATH_EVAL_ERR;
    }
    // With two arguments the head of the list applies, which is the default format.
    xsltDecimalFormat *df = st->decimalFormats;
    if (argc == 3) {
        std::string uri, local;
        if (!nameArg(args[2], exprContext, uri, local, false, errMsg)) return XPATH_EVAL_ERR;
        // A named format never falls back to the default one. A blank third argument fails as
        // well, since the default's empty name cannot be asked for.
        df = nullptr;
        if (!local.empty()) {
            // The loop does not stop at a hit, so the last record of that name in the list is
            // used.
            for (xsltDecimalFormat *f = st->decimalFormats; f; f = f->next)
                if (f->name.local[0] && uri == f->name.uri && local == f->name.local) df = f;
        }
        if (!df) {
            *errMsg = domStrdup("There isn't a decimal format with this name.");
            return XPATH_EVAL_ERR;
        }
    }
    int special;
    double d = xpathFuncNumber(args[0], &special);
    size_t plen;
    char *owned;
    const char *pattern = xpathStringTerminated(args[1], &plen, &owned);
    char *out;
    size_t outLen;
    int rc = xsltFormatNumber(st, d, pattern, plen, df, &out, &outLen, errMsg);
    // The pattern may lie in this buffer, so it is released only after formatting, and before the
    // error return so that both paths free it.
    domFree(owned);
    if (rc) return XPATH_EVAL_ERR;
    rsSetStringOwned(result, out, outLen);
    return XPATH_OK;
}

} // namespace

int xsltFunctionCall(void *clientData, char *functionName, domNode *ctxNode, int position,
                     xpathResultSet *nodeList, domNode *exprContext, int argc,
                     xpathResultSet **args, xpathResultSet *result, char **errMsg) {
    xsltState *st = static_cast<xsltState *>(clientData);
    const xpathAst *callArgs = st->xcbs.callArgs;
    const char *fn = functionName;
    // Compared before the switch because they share one handler.
    if (strcmp(fn, "element-available") == 0 || strcmp(fn, "function-available") == 0 ||
        strcmp(fn, "system-property") == 0)
        return availability(st, fn, functionName, ctxNode, position, nodeList, exprContext, argc,
                            args, result, errMsg);
    // The first letter only narrows the choice. A name like "concat-all" enters case 'c', fails
    // the comparison and goes on to the script callback.
    switch (fn[0]) {
    case 'c':
        if (strcmp(fn, "current") == 0) {
            if (argc != 0) {
                *errMsg = domStrdup("current() must not have any arguments");
                return XPATH_EVAL_ERR;
            }
            xpathRSFree(result);
            // Inside a predicate ctxNode is the node being tested, while current() stays the node
            // the instruction works on: in item[@id = current()/@ref] the two differ. ctxNode
            // serves only when no current node is set.
            rsAddNodeFast(result, st->currentNode ? st->currentNode : ctxNode);
            return XPATH_OK;
        }
        break;
    case 'd':
        if (strcmp(fn, "document") == 0) {
            int literal = callArgs && callArgs->type == Literal;
            return xsltDocumentFunction(st, exprContext, argc, args, literal, result, errMsg);
        }
        break;
    case 'f':
        if (strcmp(fn, "format-number") == 0)
            return formatNumberFunction(st, exprContext, argc, args, result, errMsg);
        break;
    case 'k':
        if (strcmp(fn, "key") == 0) return keyFunction(st, ctxNode, exprContext, argc, args, result, errMsg);
        break;
    default:
        break;
    }
    // Each built-in branch has returned by now, so a script cannot replace key() or document().
    if (st->cbs.funcCB)
        return st->cbs.funcCB(st->cbs.funcClientData, functionName, ctxNode, position, nodeList,
                              exprContext, argc, args, result, errMsg);
    *errMsg = xpathMsg("Unknown XPath function: \"%s\"!", functionName);
    return XPATH_EVAL_ERR;
}
