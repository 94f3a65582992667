/*
 * xsltdoc.cpp --
 *
 *	document(): external documents fetched through the caller's loader
 *	(the stylesheet's external entity script), URI references resolved
 *	against their base, and the documents of a run.
 *
 *	Loaded documents are found again by the resolved absolute URI of the
 *	reference (or the base URI the loader answered).  A document named by
 *	a literal string in the stylesheet is kept for every later run of the
 *	compiled stylesheet; every other one is kept for the run and freed
 *	with it, so a long-lived stylesheet command does not grow.  Each
 *	loaded document is stripped of whitespace once, when it arrives.
 */

#include "xslt/xsltint.h"

#include <string>
#include <vector>

/* =========================================================================
 * URI references
 * ========================================================================= */

namespace {

struct UriParts {
    std::string scheme, authority, path, query;
    bool hasScheme = false, hasAuthority = false, hasQuery = false;
};

UriParts parseUri(const std::string &s0) {
    UriParts u;
    std::string s = s0.substr(0, s0.find('#'));
    size_t i = 0;
    /* scheme ":" -- a letter, then letters, digits, "+", "-", "." */
    if (!s.empty() && isalpha((unsigned char)s[0])) {
        size_t j = 1;
        while (j < s.size() && (isalnum((unsigned char)s[j]) || s[j] == '+' || s[j] == '-' || s[j] == '.')) j++;
        if (j < s.size() && s[j] == ':') {
            u.scheme = s.substr(0, j);
            u.hasScheme = true;
            i = j + 1;
        }
    }
    if (s.compare(i, 2, "//") == 0) {
        size_t j = i + 2;
        while (j < s.size() && s[j] != '/' && s[j] != '?') j++;
        u.authority = s.substr(i + 2, j - i - 2);
        u.hasAuthority = true;
        i = j;
    }
    size_t q = s.find('?', i);
    if (q == std::string::npos) {
        u.path = s.substr(i);
    } else {
        u.path = s.substr(i, q - i);
        u.query = s.substr(q + 1);
        u.hasQuery = true;
    }
    return u;
}

/* RFC 3986, 5.2.4 */
std::string removeDots(std::string in) {
    std::string out;
    auto dropLast = [&out]() {
        size_t cut = out.rfind('/');
        out.erase(cut == std::string::npos ? 0 : cut);
    };
    while (!in.empty()) {
        if (in.compare(0, 3, "../") == 0) in.erase(0, 3);
        else if (in.compare(0, 2, "./") == 0) in.erase(0, 2);
        else if (in.compare(0, 3, "/./") == 0) in.erase(0, 2);
        else if (in == "/.") in = "/";
        else if (in.compare(0, 4, "/../") == 0) { in.erase(0, 3); dropLast(); }
        else if (in == "/..") { in = "/"; dropLast(); }
        else if (in == "." || in == "..") in.clear();
        else {
            size_t j = in.find('/', 1);
            if (j == std::string::npos) j = in.size();
            out.append(in, 0, j);
            in.erase(0, j);
        }
    }
    return out;
}

} // namespace

std::string xsltResolveURI(const char *base, const char *ref) {
    UriParts r = parseUri(ref ? ref : "");
    UriParts b = parseUri(base ? base : "");
    UriParts t;
    if (r.hasScheme) {
        t = r;
        t.path = removeDots(r.path);
    } else {
        if (r.hasAuthority) {
            t.authority = r.authority;
            t.hasAuthority = true;
            t.path = removeDots(r.path);
            t.query = r.query;
            t.hasQuery = r.hasQuery;
        } else {
            if (r.path.empty()) {
                t.path = b.path;
                t.query = r.hasQuery ? r.query : b.query;
                t.hasQuery = r.hasQuery || b.hasQuery;
            } else {
                if (r.path[0] == '/') {
                    t.path = removeDots(r.path);
                } else {
                    std::string merged;
                    if (b.hasAuthority && b.path.empty()) {
                        merged = "/" + r.path;
                    } else {
                        size_t slash = b.path.rfind('/');
                        merged = slash == std::string::npos ? r.path : b.path.substr(0, slash + 1) + r.path;
                    }
                    t.path = removeDots(merged);
                }
                t.query = r.query;
                t.hasQuery = r.hasQuery;
            }
            t.authority = b.authority;
            t.hasAuthority = b.hasAuthority;
        }
        t.scheme = b.scheme;
        t.hasScheme = b.hasScheme;
    }
    std::string out;
    if (t.hasScheme) out += t.scheme + ":";
    if (t.hasAuthority) out += "//" + t.authority;
    out += t.path;
    if (t.hasQuery) out += "?" + t.query;
    return out;
}

/* =========================================================================
 * The documents of a run
 * ========================================================================= */

int xsltKnownDocument(xsltState *st, domDocument *doc) {
    if (st->startNode && st->startNode->ownerDocument == doc) return 1;
    if (doc == st->xsltDoc) return 1;
    for (xsltDocEntry *e = st->docs; e; e = e->next)
        if (e->doc == doc) return 1;
    for (xsltLoaded *l = st->runDocs; l; l = l->next)
        if (l->doc == doc) return 1;
    for (xsltLoaded *l = st->fixedDocs; l; l = l->next)
        if (l->doc == doc) return 1;
    return 0;
}

void xsltReleaseDocument(xsltState *st, domDocument *doc) {
    if (st->cbs.releaseCB && st->cbs.releaseCB(st->cbs.releaseClientData, doc)) return;
    domFreeDocument(doc, nullptr, nullptr);
}

static void freeLoaded(xsltLoaded *l) {
    domFree(l->uri);
    domFree(l->base);
    domFree(l);
}

void xsltEndRunDocuments(xsltState *st) {
    for (xsltLoaded *l = st->runDocs; l;) {
        xsltLoaded *next = l->next;
        xsltReleaseDocument(st, l->doc);
        freeLoaded(l);
        l = next;
    }
    st->runDocs = nullptr;
    /* a kept document a script has seen belongs to the caller now */
    for (xsltLoaded **pp = &st->fixedDocs; *pp;) {
        xsltLoaded *l = *pp;
        if (st->cbs.releaseCB && st->cbs.releaseCB(st->cbs.releaseClientData, l->doc)) {
            *pp = l->next;
            freeLoaded(l);
        } else {
            pp = &l->next;
        }
    }
}

int xsltDisownDocument(xsltState *st, domDocument *doc) {
    for (xsltDocEntry *e = st->docs; e; e = e->next) {
        if (e->doc == doc && e->owned) {
            e->owned = 0;
            return 1;
        }
    }
    for (xsltLoaded **pp = &st->fixedDocs; *pp; pp = &(*pp)->next) {
        xsltLoaded *l = *pp;
        if (l->doc != doc) continue;
        *pp = l->next;
        freeLoaded(l);
        return 1;
    }
    return 0;
}

void xsltFreeFixedDocuments(xsltState *st) {
    for (xsltLoaded *l = st->fixedDocs; l;) {
        xsltLoaded *next = l->next;
        domFreeDocument(l->doc, nullptr, nullptr);
        freeLoaded(l);
        l = next;
    }
    st->fixedDocs = nullptr;
}

/* =========================================================================
 * document()
 * ========================================================================= */

namespace {

/* The base URI of a node: that of its element (an attribute's owner, a
 * text's parent). */
const char *baseOf(domNode *n) {
    if (n->nodeType == ATTRIBUTE_NODE) n = coerceToAttrNode(n)->parentNode;
    else if (n->nodeType != ELEMENT_NODE) n = n->parentNode ? n->parentNode : n->ownerDocument->rootNode;
    const char *b = domGetBaseURI(n);
    return b ? b : "";
}

/* The root node of the document named by href, fetched now unless the
 * run knows it already. */
int fetch(xsltState *st, domNode *exprContext, const char *base, const char *href, bool fixed,
          bool ownModule, domNode **root, char **errMsg) {
    std::string resolved = xsltResolveURI(base, href);
    /* "" names the stylesheet module the expression is written in */
    if (ownModule && !href[0] && exprContext) {
        *root = exprContext->ownerDocument->rootNode;
        return XSLT_OK;
    }
    /* the stylesheet modules and the source by their URIs */
    const char *sb = domGetBaseURI(st->xsltDoc->rootNode);
    if (sb && sb[0] && xsltResolveURI(sb, "") == resolved) {
        *root = st->xsltDoc->rootNode;
        return XSLT_OK;
    }
    for (xsltDocEntry *e = st->docs; e; e = e->next) {
        if (e->uri && xsltResolveURI(e->uri, "") == resolved) {
            *root = e->doc->rootNode;
            return XSLT_OK;
        }
    }
    if (st->startNode) {
        const char *src = domGetBaseURI(st->startNode);
        if (src && src[0] && xsltResolveURI(src, "") == resolved) {
            *root = st->startNode;
            return XSLT_OK;
        }
    }
    for (int k = 0; k < 2; k++) {
        for (xsltLoaded *l = k ? st->fixedDocs : st->runDocs; l; l = l->next) {
            if (resolved == l->uri || (l->base && resolved == l->base)) {
                *root = l->doc->rootNode;
                return XSLT_OK;
            }
        }
    }
    if (!st->cbs.loadCB) {
        *errMsg = domStrdup("Need resolver script for document() calls. (Use \"-externalentitycommand\")");
        return XSLT_ERR;
    }
    char *answered = nullptr, *msg = nullptr;
    domDocument *doc = st->cbs.loadCB(st->cbs.loadClientData, st->xsltDoc, base, href, 0, &answered, &msg);
    if (!doc) {
        domFree(answered);
        *errMsg = msg ? msg : xpathMsg("could not load \"%s\"", href);
        return XSLT_ERR;
    }
    domFree(msg);
    if (doc->nodeFlags & NEEDS_RENUMBERING) domRenumberDocument(doc);
    if (st->nspaceRules) xsltStripInPlace(st, doc);
    xsltLoaded *l = static_cast<xsltLoaded *>(domAllocZero(sizeof(xsltLoaded)));
    l->doc = doc;
    l->uri = domStrndup(resolved.data(), resolved.size());
    if (answered) {
        std::string b = xsltResolveURI(answered, "");
        l->base = domStrndup(b.data(), b.size());
    }
    domFree(answered);
    l->fixed = fixed;
    xsltLoaded **list = fixed ? &st->fixedDocs : &st->runDocs;
    l->next = *list;
    *list = l;
    *root = doc->rootNode;
    return XSLT_OK;
}

} // namespace

int xsltDocumentFunction(xsltState *st, domNode *exprContext, int argc, xpathResultSet **args,
                         int literal, xpathResultSet *result, char **errMsg) {
    if (argc < 1 || argc > 2) {
        *errMsg = domStrdup("wrong # of args in document() call!");
        return XPATH_EVAL_ERR;
    }
    std::string base2;
    if (argc == 2) {
        xpathResultSet *b = args[1];
        if (b->type != xNodeSetResult && b->type != EmptyResult) {
            *errMsg = domStrdup("second arg of document() has to be a nodeset!");
            return XPATH_EVAL_ERR;
        }
        if (b->type == xNodeSetResult && b->nr_nodes) base2 = baseOf(b->nodes[0]);
    }
    std::vector<domNode *> roots;
    xpathResultSet *a = args[0];
    if (a->type == xNodeSetResult || a->type == EmptyResult) {
        for (int i = 0; a->type == xNodeSetResult && i < a->nr_nodes; i++) {
            domNode *n = a->nodes[i];
            size_t len;
            char *ref = xpathGetStringValue(n, &len);
            domNode *root;
            int rc = fetch(st, exprContext, argc == 2 ? base2.c_str() : baseOf(n), ref, false,
                           false, &root, errMsg);
            domFree(ref);
            if (rc) return XPATH_EVAL_ERR;
            roots.push_back(root);
        }
    } else {
        size_t len;
        char *owned;
        const char *ref = xpathStringTerminated(a, &len, &owned);
        const char *base = argc == 2 ? base2.c_str() : exprContext ? baseOf(exprContext) : "";
        domNode *root;
        int rc = fetch(st, exprContext, base, ref, literal && argc == 1, argc == 1, &root, errMsg);
        domFree(owned);
        if (rc) return XPATH_EVAL_ERR;
        roots.push_back(root);
    }
    xpathRSFree(result);
    for (domNode *r : roots) rsAddNodeFast(result, r);
    rsSortNodes(result);
    return XPATH_OK;
}
