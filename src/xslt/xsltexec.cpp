/*
 * xsltexec.cpp --
 *
 *	Running a transformation: the run itself (xsltProcess), the execution
 *	of instruction bodies, attribute value templates, attribute sets, and
 *	the building of the result tree.
 *
 *	Result building appends in constant time: new nodes are linked after
 *	the parent's last child, names are interned in the result document
 *	once per run for literal elements, and text written next to the last
 *	text node grows that node in place (capacity doubled), so a long run
 *	of text never copies what was written before.
 */

#include "xslt/xsltint.h"

#include <climits>
#include <cmath>
#include <cstdio>
#include <pthread.h>
#include <string>
#include <vector>

/* =========================================================================
 * Stack budget
 * ========================================================================= */

void xsltStackSetup(xsltState *st) {
    char here;
    st->stackBase = &here;
    size_t budget = 1u << 20;   /* conservative when the size is unknown */
#if defined(__linux__)
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        void *addr;
        size_t size;
        if (pthread_attr_getstack(&attr, &addr, &size) == 0 && addr) {
            size_t used = (size_t)(&here - static_cast<char *>(addr));
            if (used < size) {
                /* the part still free below us, less a margin for the
                 * XPath evaluator and Tcl callbacks */
                size_t margin = 256 * 1024 + used / 8;
                budget = used > margin ? used - margin : 0;
            }
        }
        pthread_attr_destroy(&attr);
    }
#endif
    st->stackBudget = budget;
}

int xsltStackCheck(xsltState *st, domNode *node) {
    char here;
    if (st->stackBase - &here > (ptrdiff_t)st->stackBudget)
        return xsltError(st, node,
                         "Maximum nesting depth of the C stack reached (potential infinite template recursion?)");
    return XSLT_OK;
}

/* =========================================================================
 * Result building
 * ========================================================================= */

/* A node value holds at most INT_MAX bytes: a longer one fails the run
 * (the error is seen after the instruction). */
static bool tooLong(xsltState *st, size_t have, size_t add) {
    if (add <= (size_t)INT_MAX - have) return false;
    if (!st->err) st->err = domStrdup("a result node's value would be longer than 2 GB");
    return true;
}

namespace {

const auto linkLast = domLinkLastChild;

/* Sends the result to another parent (a fragment or a container) for the
 * life of the scope. */
struct OutputScope {
    xsltState   *st;
    domNode     *parent;
    domTextNode *text;
    int          cap;
    OutputScope(xsltState *s, domNode *to)
        : st(s), parent(s->resultParent), text(s->openText), cap(s->openTextCap) {
        st->resultParent = to;
        st->openText = nullptr;
    }
    ~OutputScope() {
        st->resultParent = parent;
        st->openText = text;
        st->openTextCap = cap;
    }
    OutputScope(const OutputScope &) = delete;
    OutputScope &operator=(const OutputScope &) = delete;
};

/* A new element record of doc.  Result nodes come from the document's
 * arena; the nodes of temporary containers (freed one by one) from the
 * general allocator, whose space is reused. */
domNode *newElement(xsltState *st, domDocument *doc, const char *name) {
    domNode *e;
    if (st->plainAlloc) {
        e = static_cast<domNode *>(domAllocZero(sizeof(domNode)));
        e->nodeType = ELEMENT_NODE;
        e->ownerDocument = doc;
        e->nodeNumber = doc->nextNodeNumber++;
    } else {
        e = domNewElementRecord(doc, 0);
    }
    e->nodeName = name;
    return e;
}

/* The name of a source node interned in the result document doc, looked
 * up in doc's table only once per distinct name and run. */
const char *resultName(xsltState *st, domDocument *doc, domNode *src, bool attr) {
    const char *name = attr ? coerceToAttrNode(src)->nodeName : src->nodeName;
    domDocument *sdoc = attr ? coerceToAttrNode(src)->parentNode->ownerDocument : src->ownerDocument;
    xsltState::NameMapEntry &e = st->nameMap[((uintptr_t)name >> 4) & 255];
    if (e.src == name && e.srcDoc == sdoc->documentNumber && e.dstDoc == doc->documentNumber)
        return e.dst;
    const char *dst = attr ? domInternAttributeName(doc, name) : domInternElementName(doc, name);
    e.src = name;
    e.srcDoc = sdoc->documentNumber;
    e.dstDoc = doc->documentNumber;
    e.dst = dst;
    return dst;
}

/* The entry of the binding prefix -> uri at el, declaring it there when
 * the binding in scope differs. */
domNS *bindAt(domNode *el, const char *prefix, const char *uri) {
    domDocument *doc = el->ownerDocument;
    /* a declaration of the element itself is never doubled */
    for (domAttrNode *a = el->firstAttr; a && (a->nodeFlags & IS_NS_DECLARATION); a = a->nextSibling) {
        const char *p = a->nodeName[5] == ':' ? a->nodeName + 6 : "";
        if (strcmp(p, prefix) != 0) continue;
        if (strcmp(a->nodeValue, uri) == 0) return domGetNamespaceByIndex(doc, a->namespaceIndex);
        return nullptr;
    }
    if (!uri[0] && !prefix[0]) return domAddNSToNode(el, nullptr);
    domNS *entry = domNewNamespace(doc, prefix, uri);
    return domAddNSToNode(el, entry);
}

/* Sets an attribute of el, replacing one of the same expanded name.
 * internedName, when given, is the attribute's name interned already. */
void setAttr(xsltState *st, domNode *el, const char *qname, domNS *ns, const char *value, size_t len,
             const char *internedName = nullptr) {
    if (tooLong(st, 0, len)) return;
    const char *local = xsltLocalPart(qname);
    const char *uri = ns ? ns->uri : "";
    domDocument *doc = el->ownerDocument;
    domAttrNode **tail = &el->firstAttr;
    for (domAttrNode *a = el->firstAttr; a; a = a->nextSibling) {
        tail = &a->nextSibling;
        if (a->nodeFlags & IS_NS_DECLARATION) continue;
        bool same;
        if (!a->namespaceIndex) same = !uri[0] && strcmp(a->nodeName, local) == 0;
        else {
            domNS *ans = domGetNamespaceByIndex(doc, a->namespaceIndex);
            same = uri[0] && ans && strcmp(ans->uri, uri) == 0 &&
                   strcmp(xsltLocalPart(a->nodeName), local) == 0;
        }
        if (same) {
            domSetAttrValue(a, value, (int)len);
            if (strcmp(a->nodeName, qname) != 0) a->nodeName = domInternAttributeName(doc, qname);
            return;
        }
    }
    domAttrNode *a;
    if (st->plainAlloc) {
        a = static_cast<domAttrNode *>(domAllocZero(sizeof(domAttrNode)));
        a->nodeType = ATTRIBUTE_NODE;
        a->nodeValue = domStrndup(value, len);
        a->valueLength = (int)len;
    } else {
        a = domNewAttrRecord(doc, value, (int)len);
    }
    a->nodeName = internedName ? internedName : domInternAttributeName(doc, uri[0] ? qname : local);
    a->parentNode = el;
    a->namespaceIndex = ns && uri[0] ? ns->index : 0;
    *tail = a;
}

/* True when n can take attributes now (an open element). */
bool openElement(domNode *n) {
    return n->nodeType == ELEMENT_NODE && n->ownerDocument->rootNode != n;
}

/* A prefix not bound at el: "ns" and the counter. */
std::string freshPrefix(xsltState *st, domNode *el) {
    char buf[32];
    for (;;) {
        snprintf(buf, sizeof buf, "ns%d", st->nsCounter++);
        if (!domLookupPrefix(el, buf)) return buf;
    }
}

/* Writes an attribute with name (prefix, local) in uri onto the open
 * element; a prefix bound there to another namespace is replaced by a
 * fresh one. */
void writeAttr(xsltState *st, domNode *el, std::string prefix, const char *local,
               const char *uri, const char *value, size_t len) {
    domNS *ns = nullptr;
    if (uri[0]) {
        if (strcmp(uri, XML_NAMESPACE) == 0) {
            prefix = "xml";
        } else if (prefix.empty()) {
            /* an attribute in a namespace needs a prefix */
            domNS *have = domLookupURI(el, uri);
            if (have && have->prefix[0]) prefix = have->prefix;
            else prefix = freshPrefix(st, el);
        } else {
            domNS *bound = domLookupPrefix(el, prefix.c_str());
            if (bound && strcmp(bound->uri, uri) != 0) prefix = freshPrefix(st, el);
        }
        ns = bindAt(el, prefix.c_str(), uri);
        std::string qn = prefix + ":" + local;
        setAttr(st, el, qn.c_str(), ns, value, len);
        return;
    }
    setAttr(st, el, local, nullptr, value, len);
}

} // namespace

void xsltCloseText(xsltState *st) { st->openText = nullptr; }

void xsltAppendText(xsltState *st, const char *s, size_t len, int doe) {
    if (len == 0) return;
    domNode *parent = st->resultParent;
    domNode *last = domLastChild(parent);
    unsigned char flag = doe ? DISABLE_OUTPUT_ESCAPING : 0;
    if (last && asNode(st->openText) == last && last->nodeType == TEXT_NODE &&
        (last->nodeFlags & DISABLE_OUTPUT_ESCAPING) == flag) {
        domTextNode *t = st->openText;
        if (tooLong(st, (size_t)t->valueLength, len)) return;
        size_t need = (size_t)t->valueLength + len;
        if (need > (size_t)st->openTextCap) {
            size_t cap = (size_t)st->openTextCap * 2;
            if (cap < need) cap = need;
            if (cap > (size_t)INT_MAX) cap = (size_t)INT_MAX;
            *domTextValueSlot(t) = static_cast<char *>(domRealloc(domTextValue(t), cap));
            st->openTextCap = (int)cap;
        }
        memcpy(domTextValue(t) + t->valueLength, s, len);
        t->valueLength = (int)need;
        return;
    }
    if (tooLong(st, 0, len)) return;
    domDocument *doc = parent->ownerDocument;
    domTextNode *t;
    if (st->plainAlloc) {
        t = domAllocTextRecord(0);
        t->nodeType = TEXT_NODE;
        t->ownerDocument = doc;
        t->nodeNumber = doc->nextNodeNumber++;
    } else {
        t = domNewTextRecord(doc, TEXT_NODE, "", 0, 0);
        t->nodeFlags &= ~VALUE_INLINE;   /* its value is the growable buffer below */
    }
    t->nodeFlags |= flag;
    int cap = len < 24 ? 24 : (int)len;
    *domTextValueSlot(t) = static_cast<char *>(domAlloc((size_t)cap));
    memcpy(domTextValue(t), s, len);
    t->valueLength = (int)len;
    linkLast(parent, asNode(t));
    st->openText = t;
    st->openTextCap = cap;
}

/* =========================================================================
 * Evaluation helpers
 * ========================================================================= */

int xsltEval(xsltState *st, domNode *errNode, const xpathAst *expr, domNode *node,
             xpathResultSet *ctxSet, int ctxPos, xpathResultSet *result) {
    domNode *saved = st->currentNode;
    st->currentNode = node;
    char *msg = nullptr;
    int rc = xpathEvalSteps(expr, ctxSet, node, errNode, ctxPos, &st->xcbs, result, &msg);
    st->currentNode = saved;
    if (rc) {
        xpathRSFree(result);
        return xsltErrorOwned(st, errNode, msg);
    }
    domFree(msg);
    return XSLT_OK;
}

int xsltEvalAvt(xsltState *st, domNode *errNode, xsltAvt *avt, domNode *node,
                xpathResultSet *ctxSet, int ctxPos, char **value, size_t *len) {
    if (avt->constant) {
        *value = domStrndup(avt->constant, (size_t)avt->constLen);
        *len = avt->constLen;
        return XSLT_OK;
    }
    std::string out;
    for (int i = 0; i < avt->nparts; i++) {
        xsltAvtPart &p = avt->parts[i];
        if (!p.expr) {
            out.append(p.text, (size_t)p.len);
            continue;
        }
        xpathResultSet r;
        xpathRSInit(&r);
        if (xsltEval(st, errNode, p.expr, node, ctxSet, ctxPos, &r)) return XSLT_ERR;
        size_t l;
        char *owned;
        const char *s = xpathStringTerminated(&r, &l, &owned);
        out.append(s, (size_t)l);
        domFree(owned);
        xpathRSFree(&r);
    }
    *value = domStrndup(out.data(), out.size());
    *len = (int)out.size();
    return XSLT_OK;
}

/* =========================================================================
 * Bodies into fragments and strings
 * ========================================================================= */

int xsltBodyToRtf(xsltState *st, xsltInstr *body, int slotLo, int slotHi, domNode *node,
                  xpathResultSet *ctxSet, int ctxPos, xsltValue *out) {
    memset(out, 0, sizeof *out);
    xpathRSInit(&out->rs);
    domDocument *doc = domCreateDoc(nullptr, 0);
    st->rtfCount++;
    int rc;
    {
        OutputScope scope(st, doc->rootNode);
        rc = xsltExecBody(st, body, slotLo, slotHi, node, ctxSet, ctxPos);
    }
    if (rc) {
        domFreeDocument(doc, nullptr, nullptr);
        st->rtfCount--;
        return XSLT_ERR;
    }
    domSetDocumentElement(doc);
    out->rtf = doc;
    rsAddNodeFast(&out->rs, doc->rootNode);
    out->set = out->owned = 1;
    return XSLT_OK;
}

int xsltBodyToString(xsltState *st, xsltInstr *in, domNode *node, xpathResultSet *ctxSet,
                     int ctxPos, const char *what, char **text, size_t *len) {
    *text = nullptr;
    *len = 0;
    xsltInstr *b = in->child;
    /* the common bodies need no container */
    if (!b) {
        *text = domStrdup("");
        return XSLT_OK;
    }
    if (!b->next && b->op == OP_TEXT) {
        *text = domStrndup(b->text, (size_t)b->textLen);
        *len = b->textLen;
        return XSLT_OK;
    }
    if (!b->next && b->op == OP_VALUE_OF) {
        xpathResultSet r;
        xpathRSInit(&r);
        if (xsltEval(st, b->node, b->expr, node, ctxSet, ctxPos, &r)) return XSLT_ERR;
        *text = xpathFuncStringLen(&r, len);
        xpathRSFree(&r);
        return XSLT_OK;
    }
    domDocument *doc = st->resultParent->ownerDocument;
    st->plainAlloc++;
    domNode *container = newElement(st, doc, domInternElementName(doc, ""));
    int rc;
    {
        OutputScope scope(st, container);
        rc = xsltExecBody(st, in->child, in->slotLo, in->slotHi, node, ctxSet, ctxPos);
    }
    if (!rc && what) {
        for (domNode *c = container->firstChild; c; c = c->nextSibling) {
            if (c->nodeType != TEXT_NODE && c->nodeType != CDATA_SECTION_NODE) {
                rc = xsltError(st, in->node, "%s must not create nodes other than text nodes.", what);
                break;
            }
        }
    }
    if (!rc) *text = xpathGetStringValue(container, len);
    domFreeNode(container, nullptr, nullptr, 0);
    st->plainAlloc--;
    return rc;
}

/* =========================================================================
 * Attribute sets
 * ========================================================================= */

int xsltApplyAttrSets(xsltState *st, xsltAttrSetGroup **sets, int n, domNode *node,
                      xpathResultSet *ctxSet, int ctxPos, domNode *errNode) {
    for (int i = 0; i < n; i++) {
        xsltAttrSetGroup *g = sets[i];
        if (g->inUse) return xsltError(st, errNode, "Circular reference to attribute set");
        if (xsltStackCheck(st, errNode)) return XSLT_ERR;
        g->inUse = 1;
        int rc = XSLT_OK;
        for (xsltAttrSetDef *d = g->defs; d && !rc; d = d->next) {
            rc = xsltApplyAttrSets(st, d->useSets, d->nUseSets, node, ctxSet, ctxPos, d->node);
            if (rc) break;
            int base = xsltPushFrame(st, d->nslots);
            int savedBase = st->frameBase;
            st->frameBase = base;
            rc = xsltExecBody(st, d->body, 0, 0, node, ctxSet, ctxPos);
            st->frameBase = savedBase;
            xsltPopFrame(st, base);
        }
        g->inUse = 0;
        if (rc) return rc;
    }
    return XSLT_OK;
}

/* =========================================================================
 * Instructions
 * ========================================================================= */

namespace {

/* The element of a literal result element with its namespaces, attribute
 * sets and attributes (the body is run by execLre). */
__attribute__((noinline)) int startLre(xsltState *st, xsltInstr *in, domNode *node,
                                       xpathResultSet *ctxSet, int pos, domNode **out) {
    xsltLre *lre = in->lre;
    domNode *parent = st->resultParent;
    domDocument *doc = parent->ownerDocument;
    if (lre->cacheDoc != doc->documentNumber) {
        lre->cacheDoc = doc->documentNumber;
        lre->cacheName = domInternElementName(doc, lre->qname);
    }
    domNode *el = newElement(st, doc, lre->cacheName);
    linkLast(parent, el);
    st->openText = nullptr;
    domNS *ns = bindAt(el, lre->prefix, lre->uri);
    el->namespaceIndex = ns ? ns->index : 0;
    for (int i = 0; i < lre->ndecls; i++) bindAt(el, lre->decls[i].prefix, lre->decls[i].uri);
    if (in->nUseSets) {
        st->resultParent = el;
        int rc = xsltApplyAttrSets(st, in->useSets, in->nUseSets, node, ctxSet, pos, in->node);
        st->resultParent = parent;
        if (rc) return rc;
    }
    for (int i = 0; i < lre->nattrs; i++) {
        xsltLreAttr &a = lre->attrs[i];
        char *v;
        size_t len;
        if (xsltEvalAvt(st, in->node, a.value, node, ctxSet, pos, &v, &len)) return XSLT_ERR;
        if (a.uri[0]) {
            const char *colon = strchr(a.qname, ':');
            std::string prefix(a.qname, colon ? (size_t)(colon - a.qname) : 0);
            writeAttr(st, el, prefix, xsltLocalPart(a.qname), a.uri, v, len);
        } else {
            setAttr(st, el, a.qname, nullptr, v, len);
        }
        domFree(v);
    }
    *out = el;
    return XSLT_OK;
}

__attribute__((noinline)) int execLre(xsltState *st, xsltInstr *in, domNode *node,
                                      xpathResultSet *ctxSet, int pos) {
    domNode *parent = st->resultParent;
    domNode *el;
    if (startLre(st, in, node, ctxSet, pos, &el)) return XSLT_ERR;
    if (!in->child) return XSLT_OK;
    st->resultParent = el;
    int rc = xsltExecBody(st, in->child, in->slotLo, in->slotHi, node, ctxSet, pos);
    st->resultParent = parent;
    st->openText = nullptr;
    return rc;
}

/* The name of xsl:element or xsl:attribute (an attribute value template),
 * which must be a QName. */
int evalName(xsltState *st, xsltInstr *in, domNode *node, xpathResultSet *ctxSet, int pos,
             const char *msg, std::string &qn) {
    char *name;
    size_t nlen;
    if (xsltEvalAvt(st, in->node, in->avt1, node, ctxSet, pos, &name, &nlen)) return XSLT_ERR;
    qn.assign(name, (size_t)nlen);
    domFree(name);
    while (!qn.empty() && xsltIsWS((unsigned char)qn.back())) qn.pop_back();
    size_t s = 0;
    while (s < qn.size() && xsltIsWS((unsigned char)qn[s])) s++;
    qn = qn.substr(s);
    if (!domIsQNAME(qn.c_str())) return xsltError(st, in->node, "%s", msg);
    return XSLT_OK;
}

__attribute__((noinline)) int execAttribute(xsltState *st, xsltInstr *in, domNode *node, xpathResultSet *ctxSet, int pos) {
    std::string qn;
    if (evalName(st, in, node, ctxSet, pos, "xsl:attribute: Attribute name is not a valid QName.", qn))
        return XSLT_ERR;
    std::string nsText;
    bool haveNS = false;
    if (in->avt2) {
        char *v;
        size_t l;
        if (xsltEvalAvt(st, in->node, in->avt2, node, ctxSet, pos, &v, &l)) return XSLT_ERR;
        nsText.assign(v, (size_t)l);
        domFree(v);
        haveNS = true;
    }
    size_t colon = qn.find(':');
    std::string prefix = colon == std::string::npos ? "" : qn.substr(0, colon);
    std::string local = colon == std::string::npos ? qn : qn.substr(colon + 1);
    std::string uri;
    if (prefix.empty() && local == "xmlns") return XSLT_OK;   /* never an attribute */
    if (prefix == "xmlns") {
        prefix.clear();
        if (haveNS) uri = nsText;
    } else if (haveNS) {
        uri = nsText;
        if (uri.empty()) prefix.clear();
    } else if (!prefix.empty()) {
        domNS *ns = domLookupPrefix(in->node, prefix.c_str());
        const char *u = prefix == "xml" ? XML_NAMESPACE : ns && ns->uri && ns->uri[0] ? ns->uri : nullptr;
        if (!u)
            return xsltError(st, in->node,
                             "xsl:attribute: there isn't a URI associated with the prefix of the attribute name.");
        uri = u;
    }
    domNode *parent = st->resultParent;
    if (!openElement(parent)) {
        if (parent->ownerDocument->rootNode == parent)
            return xsltError(st, in->node, "Cannot write an attribute when there is no open start tag");
        return XSLT_OK;
    }
    char *value;
    size_t vlen;
    if (xsltBodyToString(st, in, node, ctxSet, pos, nullptr, &value, &vlen)) return XSLT_ERR;
    /* children written meanwhile or before: the attribute is ignored */
    if (!parent->firstChild) writeAttr(st, parent, prefix, local.c_str(), uri.c_str(), value, vlen);
    domFree(value);
    return XSLT_OK;
}

__attribute__((noinline)) int execElement(xsltState *st, xsltInstr *in, domNode *node, xpathResultSet *ctxSet, int pos) {
    std::string qn;
    if (evalName(st, in, node, ctxSet, pos, "xsl:element: Element name is not a valid QName.", qn))
        return XSLT_ERR;
    size_t colon = qn.find(':');
    std::string prefix = colon == std::string::npos ? "" : qn.substr(0, colon);
    std::string uri;
    if (in->avt2) {
        char *v;
        size_t l;
        if (xsltEvalAvt(st, in->node, in->avt2, node, ctxSet, pos, &v, &l)) return XSLT_ERR;
        uri.assign(v, (size_t)l);
        domFree(v);
        if (uri.empty() && !prefix.empty()) {
            qn = qn.substr(colon + 1);
            prefix.clear();
        }
    } else {
        domNS *ns = domLookupPrefix(in->node, prefix.c_str());
        if (prefix == "xml") uri = XML_NAMESPACE;
        else if (ns && ns->uri) uri = ns->uri;
        else if (!prefix.empty())
            return xsltError(st, in->node,
                             "xsl:element: there isn't a URI associated with the prefix of the element name.");
        if (!prefix.empty() && uri.empty())
            return xsltError(st, in->node,
                             "xsl:element: there isn't a URI associated with the prefix of the element name.");
    }
    domNode *parent = st->resultParent;
    domDocument *doc = parent->ownerDocument;
    domNode *el = newElement(st, doc, domInternElementName(doc, qn.c_str()));
    linkLast(parent, el);
    st->openText = nullptr;
    domNS *ns = bindAt(el, prefix.c_str(), uri.c_str());
    el->namespaceIndex = ns ? ns->index : 0;
    st->resultParent = el;
    int rc = XSLT_OK;
    if (in->nUseSets) rc = xsltApplyAttrSets(st, in->useSets, in->nUseSets, node, ctxSet, pos, in->node);
    if (!rc && in->child) rc = xsltExecBody(st, in->child, in->slotLo, in->slotHi, node, ctxSet, pos);
    st->resultParent = parent;
    st->openText = nullptr;
    return rc;
}

/* Adds the namespaces in scope at the source element to its copy (those
 * the copy does not have in scope already). */
void copyNamespaces(domNode *src, domNode *el) {
    std::vector<const char *> seen;
    for (domNode *e = src; e; e = e->parentNode) {
        for (domAttrNode *a = e->firstAttr; a && (a->nodeFlags & IS_NS_DECLARATION); a = a->nextSibling) {
            const char *p = a->nodeName[5] == ':' ? a->nodeName + 6 : "";
            bool dup = false;
            for (const char *s : seen) dup = dup || strcmp(s, p) == 0;
            if (dup) continue;
            seen.push_back(p);
            if (strcmp(p, "xml") == 0) continue;
            if (!a->nodeValue[0] && !p[0]) continue;
            bindAt(el, p, a->nodeValue);
        }
    }
}

/* Copies attribute (or namespace declaration) a onto the open element. */
int copyAttrTo(xsltState *st, domAttrNode *a, domNode *errNode) {
    domNode *parent = st->resultParent;
    if (!openElement(parent)) {
        if (parent->ownerDocument->rootNode == parent)
            return xsltError(st, errNode, "Cannot write an attribute when there is no open start tag");
        return XSLT_OK;
    }
    if (parent->firstChild) return XSLT_OK;
    if (a->nodeFlags & IS_NS_DECLARATION) {
        const char *prefix = a->nodeName[5] == ':' ? a->nodeName + 6 : "";
        if (strcmp(prefix, "xml") == 0) return XSLT_OK;
        /* a namespace node never changes the element's own namespace */
        const char *own = strchr(parent->nodeName, ':');
        std::string ownPrefix(parent->nodeName, own ? (size_t)(own - parent->nodeName) : 0);
        if (ownPrefix == prefix) {
            domNS *cur = parent->namespaceIndex
                             ? domGetNamespaceByIndex(parent->ownerDocument, parent->namespaceIndex)
                             : nullptr;
            if (strcmp(cur ? cur->uri : "", a->nodeValue) != 0) return XSLT_OK;
        }
        bindAt(parent, prefix, a->nodeValue);
        return XSLT_OK;
    }
    const char *uri = xsltNodeURI(reinterpret_cast<domNode *>(a));
    if (!uri[0]) {
        setAttr(st, parent, a->nodeName, nullptr, a->nodeValue, a->valueLength,
                resultName(st, parent->ownerDocument, reinterpret_cast<domNode *>(a), true));
        return XSLT_OK;
    }
    const char *colon = strchr(a->nodeName, ':');
    std::string prefix(a->nodeName, colon ? (size_t)(colon - a->nodeName) : 0);
    writeAttr(st, parent, prefix, xsltLocalPart(a->nodeName), uri, a->nodeValue, a->valueLength);
    return XSLT_OK;
}

/* Deep copy of a node (not an attribute) to the result. */
void copyNode(xsltState *st, domNode *n) {
    domNode *parent = st->resultParent;
    switch (n->nodeType) {
    case TEXT_NODE:
    case CDATA_SECTION_NODE: {
        domTextNode *t = coerceToTextNode(n);
        xsltAppendText(st, domTextValue(t), t->valueLength, (t->nodeFlags & DISABLE_OUTPUT_ESCAPING) != 0);
        return;
    }
    case ELEMENT_NODE: {
        if (xsltIsRoot(n)) {
            for (domNode *c = n->firstChild; c; c = c->nextSibling) copyNode(st, c);
            return;
        }
        st->openText = nullptr;
        domCopyTo(n, parent, 1);
        domNode *copy = domLastChild(parent);
        if (copy && copy->nodeType == ELEMENT_NODE && !copy->namespaceIndex) {
            domNS *def = domLookupPrefix(copy, "");
            if (def && def->uri[0]) domAddNSToNode(copy, nullptr);
        }
        return;
    }
    case COMMENT_NODE:
    case PROCESSING_INSTRUCTION_NODE:
        st->openText = nullptr;
        domCopyTo(n, parent, 0);
        return;
    default:
        return;
    }
}

__attribute__((noinline)) int execCopy(xsltState *st, xsltInstr *in, domNode *node, xpathResultSet *ctxSet, int pos) {
    domNode *parent = st->resultParent;
    switch (node->nodeType) {
    case ELEMENT_NODE: {
        if (xsltIsRoot(node)) return xsltExecBody(st, in->child, in->slotLo, in->slotHi, node, ctxSet, pos);
        domDocument *doc = parent->ownerDocument;
        domNode *el = newElement(st, doc, resultName(st, doc, node, false));
        linkLast(parent, el);
        st->openText = nullptr;
        /* the namespaces in scope at the source element */
        const char *uri = xsltNodeURI(node);
        const char *colon = strchr(node->nodeName, ':');
        std::string prefix(node->nodeName, colon ? (size_t)(colon - node->nodeName) : 0);
        domNS *ns = bindAt(el, prefix.c_str(), uri);
        el->namespaceIndex = ns ? ns->index : 0;
        copyNamespaces(node, el);
        st->resultParent = el;
        int rc = XSLT_OK;
        if (in->nUseSets) rc = xsltApplyAttrSets(st, in->useSets, in->nUseSets, node, ctxSet, pos, in->node);
        if (!rc && in->child) rc = xsltExecBody(st, in->child, in->slotLo, in->slotHi, node, ctxSet, pos);
        st->resultParent = parent;
        st->openText = nullptr;
        return rc;
    }
    case ATTRIBUTE_NODE:
        return copyAttrTo(st, coerceToAttrNode(node), in->node);
    case TEXT_NODE:
    case CDATA_SECTION_NODE:
    case COMMENT_NODE:
    case PROCESSING_INSTRUCTION_NODE:
        copyNode(st, node);
        return XSLT_OK;
    default:
        return XSLT_OK;
    }
}

/* Appends the string value of r to the result. */
void appendStringValue(xsltState *st, const xpathResultSet *r, int doe) {
    size_t len;
    char *owned;
    const char *s = xpathStringTerminated(r, &len, &owned);
    xsltAppendText(st, s, len, doe);
    domFree(owned);
}

/* The boolean value of the test of xsl:if or xsl:when. */
int evalTest(xsltState *st, xsltInstr *in, domNode *node, xpathResultSet *ctxSet, int pos,
             bool *yes) {
    xpathResultSet r;
    xpathRSInit(&r);
    if (xsltEval(st, in->node, in->expr, node, ctxSet, pos, &r)) return XSLT_ERR;
    *yes = xpathFuncBoolean(&r) != 0;
    xpathRSFree(&r);
    return XSLT_OK;
}

__attribute__((noinline)) int execCopyOf(xsltState *st, xsltInstr *in, domNode *node, xpathResultSet *ctxSet, int pos) {
    xpathResultSet r;
    xpathRSInit(&r);
    if (xsltEval(st, in->node, in->expr, node, ctxSet, pos, &r)) return XSLT_ERR;
    int rc = XSLT_OK;
    if (r.type == xNodeSetResult) {
        for (int i = 0; i < r.nr_nodes && !rc; i++) {
            domNode *n = r.nodes[i];
            if (n->nodeType == ATTRIBUTE_NODE) rc = copyAttrTo(st, coerceToAttrNode(n), in->node);
            else copyNode(st, n);
        }
    } else if (r.type != EmptyResult) {
        appendStringValue(st, &r, 0);
    }
    xpathRSFree(&r);
    return rc;
}

int nodeSetOf(xsltState *st, xsltInstr *in, domNode *node, xpathResultSet *ctxSet, int pos,
              xpathResultSet *r, const char *msg) {
    if (xsltEval(st, in->node, in->expr, node, ctxSet, pos, r)) return XSLT_ERR;
    if (r->type == EmptyResult) return XSLT_OK;
    if (r->type != xNodeSetResult) {
        xpathRSFree(r);
        return xsltError(st, in->node, "%s", msg);
    }
    return XSLT_OK;
}

__attribute__((noinline)) int execMessage(xsltState *st, xsltInstr *in, domNode *node, xpathResultSet *ctxSet, int pos) {
    char *text;
    size_t len;
    if (xsltBodyToString(st, in, node, ctxSet, pos, nullptr, &text, &len)) return XSLT_ERR;
    int terminate = (in->flags & XI_TERMINATE) ? 1 : 0;
    int code = 0;
    char *msg = nullptr;
    if (st->cbs.messageCB) code = st->cbs.messageCB(st->cbs.messageClientData, text, len, terminate, &msg);
    domFree(text);
    if (st->err) {   /* something in the callback already failed the run */
        domFree(msg);
        return XSLT_ERR;
    }
    /* a failing callback keeps its own text; then terminate="yes"; then
     * break (3) stops the run with an empty message */
    if (code != 0 && code != 2 && code != 3 && code != 4) {
        if (!msg) msg = xpathMsg("Error while executing message callback. Message callback result code: %d", code);
        st->err = msg;
        return XSLT_ERR;
    }
    domFree(msg);
    if (terminate) return xsltError(st, in->node, "xsl:message with attribute \"terminate\"=\"yes\"");
    if (code == 3) {
        st->err = domStrdup("");
        return XSLT_ERR;
    }
    return XSLT_OK;
}

__attribute__((noinline)) int execValueOf(xsltState *st, xsltInstr *in, domNode *node,
                                              xpathResultSet *ctxSet, int pos) {
    xpathResultSet r;
    xpathRSInit(&r);
    if (xsltEval(st, in->node, in->expr, node, ctxSet, pos, &r)) return XSLT_ERR;
    appendStringValue(st, &r, in->flags & XI_DOE);
    xpathRSFree(&r);
    return XSLT_OK;
}

__attribute__((noinline)) int execApplyTemplates(xsltState *st, xsltInstr *in, domNode *node,
                                                     xpathResultSet *ctxSet, int pos) {
    xpathResultSet r;
    xpathRSInit(&r);
    if (in->expr) {
        if (nodeSetOf(st, in, node, ctxSet, pos, &r,
                      "The \"select\" expression of xsl:apply-templates elements must evaluate to a node set."))
            return XSLT_ERR;
    } else if (node->nodeType == ELEMENT_NODE && node->firstChild) {
        for (domNode *c = node->firstChild; c; c = c->nextSibling) rsAddNodeFast(&r, c);
    }
    int rc = XSLT_OK;
    if (r.type == xNodeSetResult && r.nr_nodes) {
        if (in->nsorts) rc = xsltSortNodes(st, in, &r);
        if (!rc) rc = xsltApplyTemplates(st, in, &r, in->modeId, node, ctxSet, pos);
    }
    xpathRSFree(&r);
    return rc;
}

__attribute__((noinline)) int execForEach(xsltState *st, xsltInstr *in, domNode *node,
                                              xpathResultSet *ctxSet, int pos) {
    xpathResultSet r;
    xpathRSInit(&r);
    if (nodeSetOf(st, in, node, ctxSet, pos, &r,
                  "The \"select\" expression of xsl:for-each elements must evaluate to a node set."))
        return XSLT_ERR;
    int rc = XSLT_OK;
    if (r.type == xNodeSetResult && r.nr_nodes) {
        if (in->nsorts) rc = xsltSortNodes(st, in, &r);
        xsltTemplate *savedTpl = st->currentTemplate;
        st->currentTemplate = nullptr;
        for (int i = 0; i < r.nr_nodes && !rc; i++)
            rc = xsltExecBody(st, in->child, in->slotLo, in->slotHi, r.nodes[i], &r, i);
        st->currentTemplate = savedTpl;
    }
    xpathRSFree(&r);
    return rc;
}

__attribute__((noinline)) int execIf(xsltState *st, xsltInstr *in, domNode *node,
                                         xpathResultSet *ctxSet, int pos) {
    if (in->expr) {
        bool yes;
        if (evalTest(st, in, node, ctxSet, pos, &yes)) return XSLT_ERR;
        if (!yes) return XSLT_OK;
    }
    return xsltExecBody(st, in->child, in->slotLo, in->slotHi, node, ctxSet, pos);
}

__attribute__((noinline)) int execChoose(xsltState *st, xsltInstr *in, domNode *node,
                                             xpathResultSet *ctxSet, int pos) {
    for (xsltInstr *br = in->child; br; br = br->next) {
        if (br->op == OP_WHEN) {
            bool yes;
            if (evalTest(st, br, node, ctxSet, pos, &yes)) return XSLT_ERR;
            if (!yes) continue;
        }
        return xsltExecBody(st, br->child, br->slotLo, br->slotHi, node, ctxSet, pos);
    }
    return XSLT_OK;
}

__attribute__((noinline)) int execComment(xsltState *st, xsltInstr *in, domNode *node,
                                              xpathResultSet *ctxSet, int pos) {
    char *text;
    size_t len;
    if (xsltBodyToString(st, in, node, ctxSet, pos, "xsl:comment", &text, &len)) return XSLT_ERR;
    std::string t(text, (size_t)len);
    domFree(text);
    if (!domIsComment(t.c_str())) return xsltError(st, in->node, "Invalid comment value");
    domDocument *doc = st->resultParent->ownerDocument;
    domTextNode *c = domAllocTextRecord(0);
    c->nodeType = COMMENT_NODE;
    c->ownerDocument = doc;
    c->nodeNumber = doc->nextNodeNumber++;
    *domTextValueSlot(c) = domStrndup(t.data(), t.size());
    c->valueLength = (int)t.size();
    linkLast(st->resultParent, asNode(c));
    st->openText = nullptr;
    return XSLT_OK;
}

__attribute__((noinline)) int execPI(xsltState *st, xsltInstr *in, domNode *node,
                                         xpathResultSet *ctxSet, int pos) {
    char *name;
    size_t nlen;
    if (xsltEvalAvt(st, in->node, in->avt1, node, ctxSet, pos, &name, &nlen)) return XSLT_ERR;
    std::string target(name, (size_t)nlen);
    domFree(name);
    while (!target.empty() && xsltIsWS((unsigned char)target.back())) target.pop_back();
    if (!domIsPINAME(target.c_str()) || !domIsNCNAME(target.c_str()))
        return xsltError(st, in->node, "xsl:processing-instruction: Processing instruction name is invalid.");
    char *text;
    size_t len;
    if (xsltBodyToString(st, in, node, ctxSet, pos, "xsl:processing-instruction", &text, &len))
        return XSLT_ERR;
    std::string data(text, (size_t)len);
    domFree(text);
    if (!domIsPIValue(data.c_str())) return xsltError(st, in->node, "Invalid processing instruction value");
    size_t s = 0;
    while (s < data.size() && xsltIsWS((unsigned char)data[s])) s++;
    data = data.substr(s);
    domDocument *doc = st->resultParent->ownerDocument;
    domProcessingInstructionNode *pi = domNewProcessingInstructionNode(
        doc, target.data(), (int)target.size(), data.data(), (int)data.size());
    domPopFragmentHead(asNode(pi));
    linkLast(st->resultParent, asNode(pi));
    st->openText = nullptr;
    return XSLT_OK;
}

__attribute__((noinline)) int execFallbacks(xsltState *st, xsltInstr *in, domNode *node,
                                                xpathResultSet *ctxSet, int pos) {
    for (xsltInstr *fb = in->child; fb; fb = fb->next) {
        if (xsltExecBody(st, fb->child, fb->slotLo, fb->slotHi, node, ctxSet, pos)) return XSLT_ERR;
    }
    return XSLT_OK;
}

int execOne(xsltState *st, xsltInstr *in, domNode *node, xpathResultSet *ctxSet, int pos) {
    switch (in->op) {
    case OP_TEXT:
        xsltAppendText(st, in->text, in->textLen, in->flags & XI_DOE);
        return XSLT_OK;
    case OP_LRE:
        return execLre(st, in, node, ctxSet, pos);
    case OP_VALUE_OF:
        return execValueOf(st, in, node, ctxSet, pos);
    case OP_APPLY_TEMPLATES:
        return execApplyTemplates(st, in, node, ctxSet, pos);
    case OP_FOR_EACH:
        return execForEach(st, in, node, ctxSet, pos);
    case OP_IF:
        return execIf(st, in, node, ctxSet, pos);
    case OP_CHOOSE:
        return execChoose(st, in, node, ctxSet, pos);
    case OP_CALL_TEMPLATE:
        return xsltCallTemplate(st, in, node, ctxSet, pos);
    case OP_APPLY_IMPORTS:
        return xsltApplyImports(st, in, node, ctxSet, pos);
    case OP_VARIABLE:
    case OP_PARAM:
        return xsltSetVariable(st, in, node, ctxSet, pos);
    case OP_ATTRIBUTE:
        return execAttribute(st, in, node, ctxSet, pos);
    case OP_ELEMENT:
        return execElement(st, in, node, ctxSet, pos);
    case OP_COPY:
        return execCopy(st, in, node, ctxSet, pos);
    case OP_COPY_OF:
        return execCopyOf(st, in, node, ctxSet, pos);
    case OP_COMMENT:
        return execComment(st, in, node, ctxSet, pos);
    case OP_PI:
        return execPI(st, in, node, ctxSet, pos);
    case OP_MESSAGE:
        return execMessage(st, in, node, ctxSet, pos);
    case OP_FALLBACKS:
        return execFallbacks(st, in, node, ctxSet, pos);
    case OP_NUMBER:
        return xsltExecNumber(st, in, node, ctxSet, pos);
    case OP_UNAVAILABLE:
        return xsltError(st, in->node, "%s", in->text);
    default:
        return XSLT_OK;
    }
}

} // namespace

int xsltExecBody(xsltState *st, xsltInstr *first, int slotLo, int slotHi, domNode *node,
                 xpathResultSet *ctxSet, int ctxPos) {
    if (!first) return XSLT_OK;
    if (xsltStackCheck(st, first->node)) return XSLT_ERR;
    int rc = XSLT_OK;
    for (xsltInstr *in = first; in && !rc; in = in->next) {
        rc = execOne(st, in, node, ctxSet, ctxPos);
        if (!rc && st->err) rc = XSLT_ERR;   /* failed without a code (too long a value) */
    }
    if (slotHi > slotLo) xsltClearSlots(st, slotLo, slotHi);
    return rc;
}

/* =========================================================================
 * The run
 * ========================================================================= */

static void copyOutputSettings(xsltState *st, domDocument *result) {
    xsltOutput &o = st->output;
    domDocInfo *info = domEnsureDocInfo(result);
    if (o.doctypeSystem) info->systemId = domStrdup(o.doctypeSystem);
    if (o.doctypePublic) info->publicId = domStrdup(o.doctypePublic);
    if (o.encoding) info->encoding = domStrdup(o.encoding);
    if (o.mediaType) info->mediaType = domStrdup(o.mediaType);
    if (o.standalone >= 0) info->standalone = o.standalone;
    if (o.omitXMLDeclaration >= 0) info->omitXMLDeclaration = o.omitXMLDeclaration;
    if (o.indent == 1) result->nodeFlags |= OUTPUT_INDENT;
    if (o.ncdata) {
        info->cdataSectionElements = static_cast<Tcl_HashTable *>(domAlloc(sizeof(Tcl_HashTable)));
        Tcl_InitHashTable(info->cdataSectionElements, TCL_STRING_KEYS);
        for (int i = 0; i < o.ncdata; i++) {
            int isNew;
            Tcl_CreateHashEntry(info->cdataSectionElements, o.cdata[i], &isNew);
        }
    }
}

/* The output method when xsl:output names none: "html" for a first
 * element named html (any case) in no namespace. */
static void defaultMethod(xsltState *st, domDocument *result) {
    domDocInfo *info = domEnsureDocInfo(result);
    if (st->output.method) {
        info->method = domStrdup(st->output.method);
        return;
    }
    for (domNode *c = result->rootNode->firstChild; c; c = c->nextSibling) {
        if (c->nodeType == TEXT_NODE) {
            domTextNode *t = coerceToTextNode(c);
            if (xsltAllWS(domTextValue(t), t->valueLength)) continue;
            return;
        }
        if (c->nodeType != ELEMENT_NODE) continue;
        if (!c->namespaceIndex || !xsltNodeURI(c)[0]) {
            const char *n = c->nodeName;
            if ((n[0] | 32) == 'h' && (n[1] | 32) == 't' && (n[2] | 32) == 'm' &&
                (n[3] | 32) == 'l' && !n[4])
                info->method = domStrdup("html");
        }
        return;
    }
}

int xsltProcess(xsltState *st, domNode *source, const char **parameters,
                int ignoreUndeclaredParameters, int maxApplyDepth, xsltCallbacks *cbs,
                domDocument **resultDoc, char **errMsg) {
    *resultDoc = nullptr;
    *errMsg = nullptr;
    if (st->running) {
        *errMsg = domStrdup("stylesheet command is already running a transformation");
        return XSLT_ERR;
    }
    st->running = 1;
    domFree(st->err);
    st->err = nullptr;
    if (cbs) st->cbs = *cbs;
    xsltSetupXPathCallbacks(st);
    xpathPatternCache *patterns = xpathPatternCacheNew();
    st->xcbs.patterns = patterns;
    xsltStackSetup(st);
    st->maxApplyDepth = maxApplyDepth > 0 ? maxApplyDepth : XSLT_DEFAULT_MAX_APPLY_DEPTH;
    st->applyDepth = st->callDepth = 0;
    st->nsCounter = 0;
    st->currentTemplate = nullptr;
    st->frameBase = 0;
    st->nslotsTop = 0;

    domDocument *src = source->nodeType == ATTRIBUTE_NODE
                           ? coerceToAttrNode(source)->parentNode->ownerDocument
                           : source->ownerDocument;
    if (src->nodeFlags & NEEDS_RENUMBERING) domRenumberDocument(src);
    if (st->cbs.useCB) {
        st->cbs.useCB(st->cbs.useClientData, src, 1);
        st->cbs.useCB(st->cbs.useClientData, st->xsltDoc, 1);
    }
    domDocument *use = src;
    int rc = xsltPrepareSource(st, src, &use);
    domDocument *result = domCreateDoc(nullptr, 0);
    st->result = result;
    st->resultParent = result->rootNode;
    st->openText = nullptr;
    copyOutputSettings(st, result);
    st->startNode = use->rootNode;
    st->currentNode = st->startNode;
    if (!rc) rc = xsltInitGlobals(st, parameters, ignoreUndeclaredParameters);
    if (!rc) {
        xpathResultSet start;
        xpathRSInit(&start);
        rsAddNodeFast(&start, st->startNode);
        rc = xsltApplyTemplates(st, nullptr, &start, 0, st->startNode, &start, 0);
        xpathRSFree(&start);
    }
    st->openText = nullptr;
    /* cleanup, on every path */
    xsltPopFrame(st, 0);
    xsltFreeGlobalValues(st);
    xsltFreeKeyRun(st);
    xsltFreeNumberRun(st);
    xsltFreeFormatRun(st);
    xsltEndRunDocuments(st);
    xsltFreeDocNames(st);
    st->xcbs.patterns = nullptr;
    xpathPatternCacheFree(patterns);
    if (st->strippedCopy) {
        xsltReleaseDocument(st, st->strippedCopy);
        st->strippedCopy = nullptr;
    }
    if (st->cbs.useCB) {
        st->cbs.useCB(st->cbs.useClientData, src, 0);
        st->cbs.useCB(st->cbs.useClientData, st->xsltDoc, 0);
    }
    if (rc) {
        domFreeDocument(result, nullptr, nullptr);
        *errMsg = st->err ? st->err : domStrdup("transformation failed");
        st->err = nullptr;
    } else {
        defaultMethod(st, result);
        domSetDocumentElement(result);
        *resultDoc = result;
    }
    st->result = nullptr;
    st->resultParent = nullptr;
    st->startNode = nullptr;
    st->currentNode = nullptr;
    st->running = 0;
    if (st->freeWhenDone) xsltFreeState(st);
    return rc ? XSLT_ERR : XSLT_OK;
}

int xsltTransformOnce(domDocument *xsltDoc, domNode *source, const char **parameters,
                      int ignoreUndeclaredParameters, int maxApplyDepth, xsltCallbacks *cbs,
                      domDocument **resultDoc, char **errMsg) {
    *resultDoc = nullptr;
    xsltState *st = xsltCompileStylesheet(xsltDoc, cbs, 1, errMsg);
    if (!st) return XSLT_ERR;
    int rc = xsltProcess(st, source, parameters, ignoreUndeclaredParameters, maxApplyDepth, cbs,
                         resultDoc, errMsg);
    xsltFreeState(st);
    return rc;
}
